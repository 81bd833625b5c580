#include "log/log_ring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes every chunk the ring hands out, "|" between chunks.
std::string TakeAll(LogRing* ring, size_t most) {
  std::string taken;
  char out[64];
  for (;;) {
    // Neither 0 nor 1, so a call that leaves the flag unset fails the comparison below.
    int line_ends = -1;
    size_t n = LogRingTake(ring, out, most, &line_ends);
    if (n == 0) break;
    EXPECT_LE(n, most);
    EXPECT_EQ(line_ends, out[n - 1] == '\n');
    if (!taken.empty()) taken += "|";
    taken.append(out, n);
  }
  // Must be 0 even while the start of a line is still held: after "ab" nothing can be taken, yet
  // those bytes come out later with "c" and the line feed.
  EXPECT_EQ(LogRingReady(ring), 0u);
  return taken;
}

TEST(LogRing, HoldsWholeLinesAndDropsWholeLines) {
  struct Step {
    const char* in;
    const char* taken;  // what the ring hands out right after; nullptr: nothing is taken
  };
  struct Case {
    const char* name;
    size_t capacity, most;
    std::vector<Step> steps;
    // Total over all steps. With 4 bytes, "aaaa" and its line feed need 5 and are dropped, "bb"
    // takes 3, and "cc" and "d" no longer fit in the 1 left: 3 lost.
    unsigned long lost;
  } cases[] = {
      {"whole lines pass as they came", 64, 64, {{"ab\ncd\n", "ab\ncd\n"}}, 0},
      {"a line in pieces waits for its end", 64, 64, {{"ab", ""}, {"c", ""}, {"\nd", "abc\n"}}, 0},
      {"a chunk ends at the last line feed that fits",
       64,
       9,
       {{"aaa\nbbb\nccc\n", "aaa\nbbb\n|ccc\n"}},
       0},
      {"a line longer than a chunk goes in pieces",
       64,
       4,
       {{"abcdefghij\nk\n", "abcd|efgh|ij\n|k\n"}},
       0},
      {"a line exactly the ring's size fits", 8, 8, {{"1234567\n", "1234567\n"}}, 0},
      {"a full ring drops the line that comes",
       8,
       8,
       {{"1234\n", nullptr}, {"5678\n", nullptr}, {"9\n", "1234\n9\n"}},
       1},
      {"a dropped line loses its start held already",
       8,
       8,
       {{"1234\n56", nullptr}, {"789\n", nullptr}, {"x\n", "1234\nx\n"}},
       1},
      {"the drop lasts to the line's end over pieces",
       8,
       8,
       {{"1234\n5678", nullptr}, {"9", nullptr}, {"0\ny\n", "1234\ny\n"}},
       1},
      {"a line longer than the ring never fits", 8, 8, {{"123456789\nok\n", "ok\n"}}, 1},
      {"each dropped line counts once", 4, 4, {{"aaaa\nbb\ncc\nd\n", "bb\n"}}, 3},
      {"room made by taking is used again",
       8,
       8,
       {{"123\n", "123\n"}, {"4567\n", "4567\n"}, {"89ab\n", "89ab\n"}, {"cdefgh\n", "cdefgh\n"}},
       0},
      {"lines wrap around the ring's end",
       8,
       3,
       {{"12\n3", "12\n"}, {"456\n", "345|6\n"}, {"ab\ncd\n", "ab\n|cd\n"}},
       0},
  };
  for (const Case& c : cases) {
    std::vector<char> bytes(c.capacity);
    LogRing ring;
    LogRingInit(&ring, bytes.data(), c.capacity);
    for (const Step& s : c.steps) {
      LogRingAccept(&ring, s.in, strlen(s.in));
      // A step that takes nothing leaves its lines in the ring: "1234" holds 5 of 8 bytes, so
      // "5678" finds 3 free and is dropped, while "9" with its line feed still fits.
      if (s.taken != nullptr) {
        EXPECT_EQ(TakeAll(&ring, c.most), s.taken) << c.name << ", after " << s.in;
      }
    }
    EXPECT_EQ(ring.lost, c.lost) << c.name;
  }
}

TEST(LogRing, ReportsLostLinesInOneLine) {
  struct Case {
    unsigned long lines;
    const char* stream;
    // The limit passed to the call, not the size of the buffer, and it includes the terminator: 10
    // leaves the 9 characters of "log: 123 ".
    size_t size;
    const char* text;
  } cases[] = {
      {1, "standard output", 96, "log: 1 line of standard output lost while it was not read\n"},
      {123, "standard error", 96, "log: 123 lines of standard error lost while it was not read\n"},
      {4294967295ul, "standard output", 96,
       "log: 4294967295 lines of standard output lost while it was not read\n"},
      {123, "standard output", 10, "log: 123 "},
  };
  for (const Case& c : cases) {
    char out[96];
    size_t n = FormatLostLines(c.lines, c.stream, out, c.size);
    // The result is the length really written; snprintf would return the length of the uncut text.
    EXPECT_EQ(std::string(out, n), c.text) << c.lines << " in " << c.size;
    EXPECT_EQ(out[n], '\0');
  }
}

TEST(LogRing, PumpsWhatCanStallOrLoseItsReader) {
  struct Case {
    const char* name;
    unsigned mode;
    int terminal;
    int pumped;
  } cases[] = {
      {"pipe or FIFO", S_IFIFO | 0600, 0, 1},
      {"socket", S_IFSOCK | 0777, 0, 1},
      {"terminal, which Ctrl-S stops", S_IFCHR | 0620, 1, 1},
      {"/dev/null, a character device but no terminal", S_IFCHR | 0666, 0, 0},
      {"regular file", S_IFREG | 0644, 0, 0},
      {"block device", S_IFBLK | 0660, 0, 0},
      {"directory (a placeholder for a closed descriptor)", S_IFDIR | 0755, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(LogNeedsPump(c.mode, c.terminal), c.pumped) << c.name;
}

TEST(LogRing, DiscardCountsEveryLineHeldAndLeavesRoom) {
  struct Case {
    const char* name;
    const char* taken_first;  // accepted and taken before: where the ring starts
    const char* in;
    unsigned long lost;  // lost before the discard included
  } cases[] = {
      {"nothing held", "", "", 0},
      {"whole lines", "", "ab\ncd\n", 2},
      {"a last line without its end counts too", "", "ab\ncd", 2},
      {"lines that wrap around the ring's end", "12345\n", "ab\nc\nd\n", 3},
      {"with lines dropped before", "", "1234567\n89\nab\n", 3},
  };
  for (const Case& c : cases) {
    char bytes[8];
    LogRing ring;
    LogRingInit(&ring, bytes, sizeof bytes);
    LogRingAccept(&ring, c.taken_first, strlen(c.taken_first));
    TakeAll(&ring, sizeof bytes);
    LogRingAccept(&ring, c.in, strlen(c.in));
    LogRingDiscard(&ring);
    EXPECT_EQ(ring.lost, c.lost) << c.name;
    EXPECT_EQ(LogRingReady(&ring), 0u) << c.name;
    LogRingAccept(&ring, "1234567\n", 8);
    EXPECT_EQ(TakeAll(&ring, 8), "1234567\n") << c.name << ": the whole ring is free again";
  }
}

TEST(LogRing, ALossIsToldWithinASecondThenEveryFiveSecondsAtMostAndAtOnceAtTheEnd) {
  struct Case {
    const char* name;
    unsigned long long lost;
    long long lost_since, told, repeat, now;
    int ending;
    long long due_in;
  } cases[] = {
      {"nothing lost", 0, 0, -1, 0, 5000, 0, -1},
      {"nothing lost, at the end", 0, 0, -1, 0, 5000, 1, -1},
      {"the first loss waits for the rest of its burst", 3, 10000, -1, 0, 10000, 0, 1000},
      {"and is due a second after it came", 3, 10000, -1, 0, 11000, 0, 0},
      {"however slowly the log then flows", 376000, 10000, -1, 0, 900000, 0, 0},
      {"a loss soon after a count waits 5 s from it", 1, 20000, 19000, 5000, 20000, 0, 4000},
      {"a loss long after a count waits its second only", 1, 40000, 19000, 5000, 40500, 0, 500},
      {"a loss that goes on waits as long as the last wait", 1, 19001, 19000, 80000, 90000, 0,
       9000},
      {"at the end every count is due", 7, 10000, 9900, 600000, 10000, 1, 0},
      {"a clock that starts at 0", 1, 0, -1, 0, 0, 0, 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LossCountDueIn(c.lost, c.lost_since, c.told, c.repeat, c.now, c.ending), c.due_in)
        << c.name;
  }
}

TEST(LogRing, WhileTheLossGoesOnTheCountsComeEverMoreRarelyUpToTenMinutes) {
  // A logger that never reads again, and lines lost all the while: each
  // count is told as soon as it is due, the next loss a moment after it.
  long long told = -1, repeat = 0, now = 0;
  std::vector<long long> at;
  for (int i = 0; i < 14; i++) {
    long long lost_since = told < 0 ? 0 : told + 1;
    now += LossCountDueIn(1, lost_since, told, repeat, now, 0);
    at.push_back(now / 1000);
    repeat = NextLossRepeat(lost_since, told, repeat);
    told = now;
  }
  EXPECT_EQ(at, (std::vector<long long>{1, 6, 16, 36, 76, 156, 316, 636, 1236, 1836, 2436, 3036,
                                        3636, 4236}));
  // Once a whole wait has gone by without a loss, a new burst starts again at 5 s.
  EXPECT_EQ(NextLossRepeat(told + 600000, told, 600000), 5000);
  EXPECT_EQ(NextLossRepeat(told + 599999, told, 600000), 600000);
}

TEST(LogRing, TheCountOfLostLinesNeverWraps) {
  // On a 32-bit unit a day of a flood at a stalled logger is more than 2^32 lines.
  char bytes[8];
  LogRing ring;
  LogRingInit(&ring, bytes, sizeof bytes);
  ring.lost = 0xFFFFFFFFull;
  LogRingAccept(&ring, "0123456789\n", 11);
  EXPECT_EQ(ring.lost, 0x100000000ull);
  char line[96];
  size_t n = FormatLostLines(ring.lost, "standard output", line, sizeof line);
  EXPECT_EQ(std::string(line, n),
            "log: 4294967296 lines of standard output lost while it was not read\n");
}

}  // namespace
