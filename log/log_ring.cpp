#include "log/log_ring.h"

#include <sys/stat.h>

#include <cstring>

// Offset i past first, wrapped once: first < capacity and i <= capacity. No
// division: on 32-bit ARM without a divide instruction it needs libgcc_s.
static size_t Wrap(const LogRing* ring, size_t i) {
  size_t at = ring->first + i;
  return at >= ring->capacity ? at - ring->capacity : at;
}

void LogRingInit(LogRing* ring, char* bytes, size_t capacity) {
  ring->bytes = bytes;
  ring->capacity = capacity;
  ring->first = 0;
  ring->held = 0;
  ring->open = 0;
  ring->dropping = 0;
  ring->lost = 0;
}

static void CopyIn(LogRing* ring, const char* data, size_t size) {
  // With capacity 8, first 5 and held 2, at is 7: one byte goes there and the rest from index 0.
  // The caller has checked that size fits.
  size_t at = Wrap(ring, ring->held);
  size_t part = ring->capacity - at < size ? ring->capacity - at : size;
  memcpy(ring->bytes + at, data, part);
  memcpy(ring->bytes, data + part, size - part);
  ring->held += size;
}

void LogRingAccept(LogRing* ring, const char* data, size_t size) {
  while (size > 0) {
    const char* end = static_cast<const char*>(memchr(data, '\n', size));
    size_t n = end != nullptr ? static_cast<size_t>(end - data) + 1 : size;
    if (!ring->dropping && ring->held + n > ring->capacity) {
      // The open bytes are the newest held, so shrinking held is enough to take them back.
      ring->held -= ring->open;
      ring->open = 0;
      ring->dropping = 1;
      ring->lost++;
    }
    if (!ring->dropping) {
      CopyIn(ring, data, n);
      ring->open = end != nullptr ? 0 : ring->open + n;
    } else if (end != nullptr) {
      ring->dropping = 0;
    }
    data += n;
    size -= n;
  }
}

size_t LogRingReady(const LogRing* ring) { return ring->held - ring->open; }

static char At(const LogRing* ring, size_t i) { return ring->bytes[Wrap(ring, i)]; }

void LogRingDiscard(LogRing* ring) {
  size_t ready = LogRingReady(ring);
  for (size_t i = 0; i < ready; i++) {
    if (At(ring, i) == '\n') ring->lost++;
  }
  if (ring->open > 0) ring->lost++;
  ring->first = Wrap(ring, ring->held);
  ring->held = 0;
  ring->open = 0;
}

size_t LogRingTake(LogRing* ring, char* out, size_t most, int* line_ends) {
  size_t ready = LogRingReady(ring);
  size_t n = ready < most ? ready : most;
  // Back to the last line feed within n, unless the first line is longer.
  size_t cut = n;
  while (cut > 0 && At(ring, cut - 1) != '\n') cut--;
  // With no line feed in reach, n stays as it is and the long line goes out in pieces.
  if (cut > 0) n = cut;
  *line_ends = n > 0 && At(ring, n - 1) == '\n';
  size_t part = ring->capacity - ring->first < n ? ring->capacity - ring->first : n;
  memcpy(out, ring->bytes + ring->first, part);
  memcpy(out + part, ring->bytes, n - part);
  ring->first = Wrap(ring, n);
  ring->held -= n;
  return n;
}

static char* AppendText(char* p, char* end, const char* text) {
  while (*text != '\0' && p < end) *p++ = *text++;
  return p;
}

size_t FormatLostLines(unsigned long long lines, const char* stream, char* out, size_t size) {
  if (size == 0) return 0;
  char digits[24];
  int nd = 0;
  unsigned long long v = lines;
  do {
    digits[nd++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char number[24];
  for (int i = 0; i < nd; i++) number[i] = digits[nd - 1 - i];
  number[nd] = '\0';
  char* p = out;
  char* end = out + size - 1;
  p = AppendText(p, end, "log: ");
  p = AppendText(p, end, number);
  p = AppendText(p, end, lines == 1 ? " line of " : " lines of ");
  p = AppendText(p, end, stream);
  p = AppendText(p, end, " lost while it was not read\n");
  *p = '\0';
  return static_cast<size_t>(p - out);
}

int LogNeedsPump(unsigned mode, int terminal) {
  return S_ISFIFO(mode) || S_ISSOCK(mode) || (S_ISCHR(mode) && terminal);
}

// A burst is told in one line; a logger that stays stopped costs stderr a
// line every few seconds at first, then ever fewer.
constexpr long long kLossGatherMs = 1000;
constexpr long long kLossRepeatMs = 5000;
constexpr long long kLossRepeatMostMs = 600000;

long long LossCountDueIn(unsigned long long lost, long long lost_since, long long told,
                         long long repeat, long long now, int ending) {
  if (lost == 0) return -1;
  if (ending) return 0;
  long long due = lost_since + kLossGatherMs;
  if (told >= 0 && told + repeat > due) due = told + repeat;
  return due > now ? due - now : 0;
}

long long NextLossRepeat(long long lost_since, long long told, long long repeat) {
  if (told < 0 || lost_since >= told + repeat) return kLossRepeatMs;
  return repeat * 2 < kLossRepeatMostMs ? repeat * 2 : kLossRepeatMostMs;
}
