#include "log/standard_fds.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace {

TEST(StandardFds, OnlyThoseThatAreClosedAreFilled) {
  struct Case {
    const char* name;
    int getfd_errno[3];
    unsigned closed;
  } cases[] = {
      {"all three open", {0, 0, 0}, 0},
      {"standard input closed", {EBADF, 0, 0}, 1},
      {"standard output closed", {0, EBADF, 0}, 2},
      {"standard error closed", {0, 0, EBADF}, 4},
      {"all three closed", {EBADF, EBADF, EBADF}, 7},
  };
  for (const Case& c : cases) EXPECT_EQ(ClosedStandardFds(c.getfd_errno), c.closed) << c.name;
}

}  // namespace
