// The reader thread: waits on the serial line and records card swipes.
#ifndef CARDLINK_READER_READER_THREAD_H
#define CARDLINK_READER_READER_THREAD_H

// The line's inter-byte timeout (VTIME 10 in serial_port.cpp): a read that
// returns fewer bytes than it asked for has seen the line quiet this long.
constexpr long long kLineQuietMs = 1000;

// How long a header's start that a read left may still wait for the rest
// of its frame, in ms from now: none (-1) after a short read, whose own
// wait was the line's timeout; after a full one, what the timeout leaves
// since the read returned at read_at (0: look once).
long long RestWaitMs(bool read_filled, long long read_at, long long now);

// Thread entry; the argument is ignored. Never returns; a failed wait on
// the line ends the process with status 255.
void* SerialReaderThread(void* unused);

#endif
