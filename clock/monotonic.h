// The daemon's one clock for bounds, intervals and ages: milliseconds of the
// monotonic clock, which no change of the time of day moves.
#ifndef CARDLINK_CLOCK_MONOTONIC_H
#define CARDLINK_CLOCK_MONOTONIC_H

long long MonotonicMs();

// The same at the resolution of a kernel tick (1 to 10 ms), read without
// asking the clock source: for figures taken on every request.
long long CoarseMonotonicMs();

#endif
