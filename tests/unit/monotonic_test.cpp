/*
 * Replaces clock_gettime with a reader that fails for one chosen clock and checks that ClockMs
 * still gives the time in milliseconds. The coarse monotonic clock falls back to the plain one,
 * and that one to the real-time clock; the result must lie between two direct reads of the
 * fallback. Standard error is captured around the whole table, so the single expected message
 * covers both failing reads.
 */
#include "clock/monotonic.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <string>

namespace {

// A clock_gettime whose reads of failing_clock fail with EINVAL.
clockid_t failing_clock;
int FailingRead(clockid_t clock, struct timespec* ts) {
  if (clock == failing_clock) {
    errno = EINVAL;
    return -1;
  }
  return clock_gettime(clock, ts);
}

long long RealMs(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(ClockMs, AFailedReadIsReportedOnceAndTheClockStillMoves) {
  struct Case {
    clockid_t fails;
    clockid_t read;
    clockid_t fallback;  // what the failed read gives instead
  } cases[] = {
      {CLOCK_MONOTONIC_COARSE, CLOCK_MONOTONIC_COARSE, CLOCK_MONOTONIC},
      {CLOCK_MONOTONIC, CLOCK_MONOTONIC, CLOCK_REALTIME},
      {CLOCK_MONOTONIC, CLOCK_MONOTONIC_COARSE, CLOCK_REALTIME},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    failing_clock = c.fails;
    long long before = RealMs(c.fallback);
    long long got = ClockMs(FailingRead, c.read);
    long long after = RealMs(c.fallback);
    // The failing clock is not the one asked for here, so ClockMs must stay on the requested clock
    // and not use the fallback.
    if (c.fails != c.read) {
      EXPECT_EQ(ClockMs(FailingRead, c.read) / 1000, RealMs(c.read) / 1000) << c.read;
      continue;
    }
    EXPECT_GE(got, before) << c.fails;
    EXPECT_LE(got, after) << c.fails;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "clock_gettime: " + std::string(strerror(EINVAL)) + "\n");
}

}  // namespace
