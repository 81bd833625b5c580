// The reader thread: waits on the serial line and records card swipes.
#ifndef CARDLINK_READER_READER_THREAD_H
#define CARDLINK_READER_READER_THREAD_H

// Thread entry; the argument is ignored. Never returns.
void* SerialReaderThread(void* unused);

#endif
