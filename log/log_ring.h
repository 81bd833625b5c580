// What the log pump holds of one output stream while its reader is slow or
// stalled: whole lines only, so that what it drops and what it passes on
// are whole lines too.
#ifndef CARDLINK_LOG_LOG_RING_H
#define CARDLINK_LOG_LOG_RING_H

#include <cstddef>

struct LogRing {
  char* bytes;
  size_t capacity;
  size_t first;        // where the oldest byte held is
  size_t held;         // bytes held
  size_t open;         // of them, the last line's, which has no line feed yet
  int dropping;        // the line coming in is dropped up to its line feed
  unsigned long lost;  // lines dropped since the last report
};

void LogRingInit(LogRing* ring, char* bytes, size_t capacity);

// Takes bytes as they come, in pieces of any size. A line that cannot be
// held whole (the ring is full, or the line is longer than the ring) is
// dropped whole, what of it was held included, and counted in lost.
void LogRingAccept(LogRing* ring, const char* data, size_t size);

// Bytes of whole lines held: what LogRingTake can hand out.
size_t LogRingReady(const LogRing* ring);

// Moves the next chunk into out: as many whole lines as fit in most bytes,
// or, when the first line is longer than that, its first most bytes. Sets
// *line_ends when the chunk ends at a line feed. Returns its length, 0 when
// no whole line is held.
size_t LogRingTake(LogRing* ring, char* out, size_t most, int* line_ends);

// The report of lines lost on a stream ("standard output"), with its line
// feed, into out; returns its length (cut to size - 1).
size_t FormatLostLines(unsigned long lines, const char* stream, char* out, size_t size);

// Whether a standard output or error of this st_mode can stall or lose its
// reader (a pipe, FIFO or socket), and so gets the pump.
int LogNeedsPump(unsigned mode);

#endif
