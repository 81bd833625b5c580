/*
 * Reads a clock through the function it is given and returns whole milliseconds, trying other
 * clocks when the read fails so that callers get a time, not an error.
 */
#include "clock/monotonic.h"

#include <errno.h>

#include <atomic>

#include "log/report.h"

static std::atomic<int> clock_failed{0};

long long ClockMs(ClockRead read, clockid_t clock) {
  struct timespec ts;
  if (read(clock, &ts) != 0) {
    // Saved before the report, which may itself change errno.
    int err = errno;
    // A kernel or emulator without the coarse clock, a sandbox that filters it.
    if (clock_failed.exchange(1) == 0) ReportSystemError("clock_gettime", err);
    if ((clock == CLOCK_MONOTONIC || read(CLOCK_MONOTONIC, &ts) != 0) &&
        read(CLOCK_REALTIME, &ts) != 0) {
      ts.tv_sec = time(nullptr);
      ts.tv_nsec = 0;
    }
  }
  // 2 s and 345678901 ns give 2345; the fraction is cut, not rounded.
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long MonotonicMs() { return ClockMs(clock_gettime, CLOCK_MONOTONIC); }

long long CoarseMonotonicMs() { return ClockMs(clock_gettime, CLOCK_MONOTONIC_COARSE); }
