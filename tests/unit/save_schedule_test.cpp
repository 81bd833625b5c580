/*
 * Checks that unsaved changes are written at once if no save has started yet, and otherwise no
 * sooner than 1000 ms after the last start.
 */
#include "cards/save_schedule.h"

#include <gtest/gtest.h>

namespace {

TEST(SaveIsDue, AtMostOneSaveStartASecond) {
  struct Case {
    const char* name;
    int dirty;
    // In milliseconds; -1 means no save yet and needs its own rule, as 0 - (-1) = 1 would
    // otherwise look like a save started 1 ms ago.
    long long now, last_start;
    int due;
  } cases[] = {
      {"nothing changed", 0, 5000, -1, 0},
      {"nothing changed, long after a save", 0, 50000, 1000, 0},
      {"the first save after start is never delayed", 1, 0, -1, 1},
      {"a change right after a save waits", 1, 1200, 1000, 0},
      {"one millisecond short of the second", 1, 1999, 1000, 0},
      {"a second after the last start", 1, 2000, 1000, 1},
      {"long after", 1, 90000, 1000, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(SaveIsDue(c.dirty, c.now, c.last_start), c.due) << c.name;
}

}  // namespace
