// What the log pump holds of one output stream while its reader is slow or
// stalled: whole lines only, so that what it drops and what it passes on
// are whole lines too.
#ifndef CARDLINK_LOG_LOG_RING_H
#define CARDLINK_LOG_LOG_RING_H

#include <cstddef>

struct LogRing {
  char* bytes;
  size_t capacity;
  size_t first;             // where the oldest byte held is
  size_t held;              // bytes held
  size_t open;              // of them, the last line's, which has no line feed yet
  int dropping;             // the line coming in is dropped up to its line feed
  unsigned long long lost;  // lines dropped since the last report: never wraps
};

void LogRingInit(LogRing* ring, char* bytes, size_t capacity);

// Takes bytes as they come, in pieces of any size. A line that cannot be
// held whole (the ring is full, or the line is longer than the ring) is
// dropped whole, what of it was held included, and counted in lost.
void LogRingAccept(LogRing* ring, const char* data, size_t size);

// Drops everything held, a last line without its end too, and counts the
// lines in lost: what will never be passed on.
void LogRingDiscard(LogRing* ring);

// Bytes of whole lines held: what LogRingTake can hand out.
size_t LogRingReady(const LogRing* ring);

// Moves the next chunk into out: as many whole lines as fit in most bytes,
// or, when the first line is longer than that, its first most bytes. Sets
// *line_ends when the chunk ends at a line feed. Returns its length, 0 when
// no whole line is held.
size_t LogRingTake(LogRing* ring, char* out, size_t most, int* line_ends);

// The report of lines lost on a stream ("standard output"), with its line
// feed, into out; returns its length (cut to size - 1).
size_t FormatLostLines(unsigned long long lines, const char* stream, char* out, size_t size);

// Whether a standard output or error of this st_mode, a terminal or not
// (isatty), can stall or lose its reader, and so gets the pump: a pipe, FIFO,
// socket or terminal (which Ctrl-S stops). A file or /dev/null takes a line
// at once.
int LogNeedsPump(unsigned mode, int terminal);

// In how many ms the count of a stream's lost lines is due: 0 now, -1 when
// nothing is to be told. lost_since: when its first untold loss came;
// told: when its count was last told, -1 never; repeat: what NextLossRepeat
// gave then. The first count waits a second for the rest of its burst; a
// later one comes repeat ms after the last at the soonest; at the end
// (ending) every count is due.
long long LossCountDueIn(unsigned long long lost, long long lost_since, long long told,
                         long long repeat, long long now, int ending);

// The least time from a count told now to the next: 5 s after a burst;
// while the loss goes on (it came within repeat of the last count), twice
// the last, up to 10 minutes. A logger stalled for days costs the system
// log a line every 10 minutes, not one every 5 s.
long long NextLossRepeat(long long lost_since, long long told, long long repeat);

#endif
