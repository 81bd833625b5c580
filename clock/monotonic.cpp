#include "clock/monotonic.h"

#include <time.h>

static long long Ms(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long MonotonicMs() { return Ms(CLOCK_MONOTONIC); }

long long CoarseMonotonicMs() { return Ms(CLOCK_MONOTONIC_COARSE); }
