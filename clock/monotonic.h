// The daemon's one clock for bounds, intervals and ages: milliseconds of the
// monotonic clock, which no change of the time of day moves.
#ifndef CARDLINK_CLOCK_MONOTONIC_H
#define CARDLINK_CLOCK_MONOTONIC_H

#include <time.h>

long long MonotonicMs();

// The same at the resolution of a kernel tick (1 to 10 ms), read without
// asking the clock source: for figures taken on every request.
long long CoarseMonotonicMs();

// Milliseconds of clock as read (clock_gettime's signature). A failed read
// is reported once on standard error, for the whole process, and the fine
// clock, then the time of day, stand in: a clock that stood still would
// leave every bound and every script's deadline waiting for ever.
using ClockRead = int (*)(clockid_t, struct timespec*);
long long ClockMs(ClockRead read, clockid_t clock);

#endif
