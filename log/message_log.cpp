#include "log/message_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

size_t FormatDumpItems(const uint8_t* message, int first, int count, bool last, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  char* p = out;
  for (int i = first; i < first + count; i++) {
    // "[%d]=0x%02X, " without a printf call per byte
    *p++ = '[';
    char digits[12];
    int nd = 0;
    unsigned v = static_cast<unsigned>(i);
    do {
      digits[nd++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (nd > 0) *p++ = digits[--nd];
    *p++ = ']';
    *p++ = '=';
    *p++ = '0';
    *p++ = 'x';
    *p++ = kHex[message[i] >> 4];
    *p++ = kHex[message[i] & 0x0F];
    *p++ = ',';
    *p++ = ' ';
  }
  if (last) *p++ = '\n';
  return static_cast<size_t>(p - out);
}

[[maybe_unused]] static inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__ARM_ARCH) && __ARM_ARCH >= 7)
  __asm__ __volatile__("yield");
#endif
}

// Takes stdout's lock, trying for a moment before sleeping on it. It is held
// for a copy into the buffer, or now and then one write of the full buffer:
// shorter than a futex sleep and wake-up, and with many controllers those
// sleeps queued the handlers one behind the other. The pauses between tries
// double, so that the holder's cache line is left alone; a few tens of
// microseconds in all. On one core the holder cannot run meanwhile, so there
// is no trying.
// Cores online, 1 or 2 for more, 0 until looked up: no function-local
// static, whose guard would need the C++ runtime. Threads that look it up at
// once agree.
static std::atomic<int> cores_online{0};

static void LockStdout() {
#ifdef CARDLINK_PLAIN_STDOUT_LOCK
  flockfile(stdout);
#else
  constexpr int kTries = 25;
  constexpr int kMostPauses = 64;
  int cores = cores_online.load(std::memory_order_relaxed);
  if (cores == 0) {
    cores = sysconf(_SC_NPROCESSORS_ONLN) > 1 ? 2 : 1;
    cores_online.store(cores, std::memory_order_relaxed);
  }
  if (cores > 1) {
    int pauses = 1;
    for (int i = 0; i < kTries; i++) {
      if (ftrylockfile(stdout) == 0) return;
      for (int k = 0; k < pauses; k++) CpuRelax();
      if (pauses < kMostPauses) pauses *= 2;
    }
  }
  flockfile(stdout);
#endif
}

// With many controllers polling, the turns at stdout's lock, not the
// formatting, were the cost: one turn a message.
void LogMessageTurn(const uint8_t* message, int read_size, const char* lines, size_t size) {
  // Bounded stack use: the dump is formatted in slices of at most 256 items.
  constexpr int kSlice = 256;
  char text[kSlice * 13 + 2 + kMessageLinesSize];
  if (size > kMessageLinesSize) size = kMessageLinesSize;
  LockStdout();
  size_t len = 0;
  for (int first = 0; first < read_size; first += kSlice) {
    int count = read_size - first < kSlice ? read_size - first : kSlice;
    bool last = first + count == read_size;
    len = FormatDumpItems(message, first, count, last, text);
    if (!last) fwrite(text, 1, len, stdout);
  }
  memcpy(text + len, lines, size);
  fwrite(text, 1, len + size, stdout);
  funlockfile(stdout);
}
