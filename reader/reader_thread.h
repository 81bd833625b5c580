// The reader thread: waits on the serial line and records card swipes.
#ifndef CARDLINK_READER_READER_THREAD_H
#define CARDLINK_READER_READER_THREAD_H

// Thread entry; the argument is ignored. Never returns; a failed wait on
// the line ends the process with status 255.
void* SerialReaderThread(void* unused);

#endif
