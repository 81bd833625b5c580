#include "clock/monotonic.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <string>

// The unit tests link with clock_gettime wrapped (tests/CMakeLists.txt).
extern "C" int __real_clock_gettime(clockid_t clock, struct timespec* ts);
static int failing_clock = -1;  // reads of this clock fail with EINVAL
extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec* ts) {
  if (clock == failing_clock) {
    errno = EINVAL;
    return -1;
  }
  return __real_clock_gettime(clock, ts);
}

namespace {

long long RealMs(clockid_t clock) {
  struct timespec ts;
  __real_clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(MonotonicMs, AFailedReadIsReportedOnceAndTheClockStillMoves) {
  struct Case {
    clockid_t fails;
    long long (*read)();
    clockid_t fallback;  // what the failed read gives instead
  } cases[] = {
      {CLOCK_MONOTONIC_COARSE, CoarseMonotonicMs, CLOCK_MONOTONIC},
      {CLOCK_MONOTONIC, MonotonicMs, CLOCK_REALTIME},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    failing_clock = c.fails;
    long long before = RealMs(c.fallback);
    long long got = c.read();
    long long after = RealMs(c.fallback);
    failing_clock = -1;
    EXPECT_GE(got, before) << c.fails;
    EXPECT_LE(got, after) << c.fails;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "clock_gettime: " + std::string(strerror(EINVAL)) + "\n");
  EXPECT_GT(MonotonicMs(), 0);
}

}  // namespace
