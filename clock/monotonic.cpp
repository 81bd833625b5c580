#include "clock/monotonic.h"

#include <errno.h>
#include <time.h>

#include <atomic>

#include "log/report.h"

static std::atomic<int> clock_failed{0};

// Reads the clock; when it fails (a kernel or emulator without the coarse
// clock, a sandbox that filters it) says so once, and falls back to the fine
// clock and then the time of day: a clock that stood still would leave every
// bound and every script's deadline waiting for ever.
static long long Ms(clockid_t clock) {
  struct timespec ts;
  if (clock_gettime(clock, &ts) != 0) {
    int err = errno;
    if (clock_failed.exchange(1) == 0) ReportSystemError("clock_gettime", err);
    if ((clock == CLOCK_MONOTONIC || clock_gettime(CLOCK_MONOTONIC, &ts) != 0) &&
        clock_gettime(CLOCK_REALTIME, &ts) != 0) {
      ts.tv_sec = time(nullptr);
      ts.tv_nsec = 0;
    }
  }
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long MonotonicMs() { return Ms(CLOCK_MONOTONIC); }

long long CoarseMonotonicMs() { return Ms(CLOCK_MONOTONIC_COARSE); }
