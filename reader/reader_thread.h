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

// What the reader knows of when the bytes still in the line's input queue
// came, from counting it: all came after drained_at, when it was last seen
// drained, and those past the first ahead_left came after ahead_at (-1:
// not known). No read can tell when bytes came that waited in the queue
// while a script ran, nor how long the line was quiet between them.
struct LineSeen {
  long long drained_at = -1;
  long long ahead_at = -1;
  int ahead_left = 0;
};
// The queue counted empty at a moment, or right after a read of count bytes
// that returned at read_at, holding queued_after (-1: can't tell). A count
// of more than are still ahead of the last one waits until those are read.
void SeeDrained(LineSeen* seen, long long at);
void SeeRead(LineSeen* seen, int count, int queued_after, long long read_at);

// The earliest the last byte of a read that asked for asked bytes can have
// come: as it returned (read_at) when it had to wait for it, the queue
// holding fewer bytes than it asked for as it began (queued), or when the
// queue can't be counted (queued -1); else what seen tells, -1 if nothing.
long long LastByteCameFrom(const LineSeen& seen, int queued, size_t asked, long long read_at);

// Thread entry; the argument is ignored. Never returns; a failed wait on
// the line ends the process with status 255.
void* SerialReaderThread(void* unused);

#endif
