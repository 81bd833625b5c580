// The reader thread: waits on the serial line and records card swipes.
#ifndef CARDLINK_READER_READER_THREAD_H
#define CARDLINK_READER_READER_THREAD_H

#include <cstddef>

// The line's inter-byte timeout (VTIME 10 in serial_port.cpp): a read that
// returns fewer bytes than it asked for has seen the line quiet this long.
constexpr long long kLineQuietMs = 1000;

// How long a header's start that a read left may still wait for the rest
// of its frame, in ms from now: none (-1) after a short read, whose own
// wait was the line's timeout; after a full one, what the timeout leaves
// since came_from, the earliest its last byte can have come (0: look
// once), and none once it has passed or when came_from is not known (-1).
long long RestWaitMs(bool read_filled, long long came_from, long long now);

// The earliest a read's last byte can have come: as the read returned
// (read_at) when it had to wait for it, the line's queue holding fewer
// bytes than it asked for, or when the queue can't be counted (queued -1);
// else when the queue was last seen empty (empty_at, -1: not known). Bytes
// that waited in the queue while a script ran can't tell when they came,
// nor how long the line was quiet between them.
long long LastByteCameFrom(int queued, size_t asked, long long empty_at, long long read_at);

// Thread entry; the argument is ignored. Never returns; a failed wait on
// the line ends the process with status 255.
void* SerialReaderThread(void* unused);

#endif
