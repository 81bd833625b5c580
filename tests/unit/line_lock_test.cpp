/*
 * Checks, with tables of cases, the functions that decide whether a serial line's lock file still
 * counts. The tests follow the order of the decision: a pid is read from the file's bytes, process
 * stat text is parsed, an ended process is told from a live one, and the gathered facts give a
 * verdict. Each table is walked by one loop, and every row carries its own input and expected
 * result. No lock file or process is touched: inputs are literals, or facts built in memory.
 */
#include "reader/line_lock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The bytes are copied in the machine's own order, so the string may hold NULs and has to be
// passed on with its size, not as a C string.
std::string Binary(int pid) {
  std::string bytes(sizeof pid, '\0');
  memcpy(&bytes[0], &pid, sizeof pid);
  return bytes;
}

// What the machine's int of these four bytes is.
int IntOf(const std::string& bytes) {
  // Copying avoids an aligned int read from character data. The string must hold at least
  // sizeof(int) bytes. On a little-endian machine "12\0\0" gives 50 * 256 + 49 = 12849.
  int value;
  memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// A result of 0 means no usable pid. Length alone can't tell the two forms apart: "123\n" and
// Binary(123) are both four bytes, yet the first has to be read as text and the second as an int.
TEST(LineLockFile, PidOfItsBytes) {
  struct Case {
    std::string bytes;
    int pid;
  } cases[] = {
      {"       123\n", 123},  // as "%10d\n" writes it
      {"   4194304\n", kMaxPid},
      {"123\n", 123},  // unpadded, four bytes that are also text
      {"123", 123},
      {"  77  \r\n\n", 77},
      {"\t9\n", 9},
      {Binary(123), 123},  // the older form, the machine's int
      {Binary(kMaxPid), kMaxPid},
      {std::string("12\0\0", 4), IntOf(std::string("12\0\0", 4))},  // not text: an int
      {"", 0},
      {"\n", 0},
      {"          \n", 0},
      {"         0\n", 0},
      {"        -5\n", 0},
      {Binary(-5), 0},
      {Binary(0), 0},
      {"   4194305\n", 0},  // above any pid
      {"99999999999999999999999\n", 0},
      {Binary(kMaxPid + 1), 0},
      {"12ab\n", 0},
      {"1 2\n", 0},
      {"+12\n", 0},
      {"0x1f\n", 0},
      {std::string("       123\n\0", 12), 0},
      {"abcdefgh", 0},
      {"12345", 12345},
      {"\xff\xff", 0},
  };
  for (const auto& c : cases) {
    int pid =
        ParseLockFilePid(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(pid, c.pid) << '"' << c.bytes << '"';
  }
}

// The buffer gets exactly eleven bytes, ten for the padded number and one for the newline, so the
// strings are built from a size rather than a terminator. The last check feeds the written bytes
// back to the parser.
TEST(LineLockFile, ItsOwnBytes) {
  char out[kLockFileSize];
  FormatLockFile(123, out);
  EXPECT_EQ(std::string(out, sizeof out), "       123\n");
  FormatLockFile(kMaxPid, out);
  EXPECT_EQ(std::string(out, sizeof out), "   4194304\n");
  EXPECT_EQ(ParseLockFilePid(reinterpret_cast<const unsigned char*>(out), sizeof out), kMaxPid);
}

// Most rows number the values after the state, so positions can be read off: the thread count is
// the 17th and the start the 19th. A row that stops at 18 therefore has no start and must fail.
TEST(LineLockFile, ProcessStat) {
  struct Case {
    std::string text;
    bool parsed;
    char state;
    long threads;
    unsigned long long start_ticks;
  } cases[] = {
      {"123 (microcom) S 1 123 123 34816 123 4194560 100 0 0 0 0 0 0 0 20 0 1 0 4567 2424832 "
       "67 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n",
       true, 'S', 1, 4567},
      // A name may hold spaces and parentheses: the fields follow the last ')'.
      {"9 (a) (b) Z 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99 1\n", true, 'Z', 17, 99},
      {"9 (x) Z 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99 1\n", true, 'Z', 17, 99},
      {"9 (x) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 42", true, 'R', 17, 42},
      {"9 (x) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n", false, 0, 0, 0},  // cut short
      {"9 (x) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4x2\n", false, 0, 0, 0},
      {"9 (x) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 1x 18 42\n", false, 0, 0, 0},
      {"9 (x) RR 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 42\n", false, 0, 0, 0},
      {"9 x R 1 2 3\n", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // A new value for each row keeps one parse from supplying fields to the next.
    ProcessStat stat{};
    ASSERT_EQ(ParseProcessStat(c.text.data(), c.text.size(), &stat), c.parsed) << c.text;
    // Rows that must fail have only placeholder fields, so nothing is asked of stat after a failed
    // parse.
    if (!c.parsed) continue;
    EXPECT_EQ(stat.state, c.state) << c.text;
    EXPECT_EQ(stat.threads, c.threads) << c.text;
    EXPECT_EQ(stat.start_ticks, c.start_ticks) << c.text;
  }
}

// State alone doesn't settle it: 'Z' with one thread has ended, 'Z' with two has not.
TEST(LineLockFile, ProcessEnded) {
  struct Case {
    const char* what;
    char state;
    long threads;
    bool ended;
  } cases[] = {
      {"running", 'R', 1, false},
      {"sleeping, several threads", 'S', 3, false},
      {"a zombie", 'Z', 1, true},
      {"dead", 'X', 1, true},
      // Its first thread ended (pthread_exit in main); the others run on.
      {"a zombie first thread", 'Z', 2, false},
  };
  for (const auto& c : cases) {
    ProcessStat stat{};
    stat.state = c.state;
    stat.threads = c.threads;
    EXPECT_EQ(ProcessEnded(stat), c.ended) << c.what;
  }
}

// A live process of pid that wrote its file at once and is off the line,
// with change applied.
template <typename Change>
LockFileFacts Facts(int pid, Change change) {
  LockFileFacts facts{};
  facts.pid = pid;
  facts.own_pid = 500;
  facts.exists = true;
  facts.holds_line = Known::kNo;
  facts.started_ms = 10000;  // began 10 s after boot
  facts.written_ms = 10100;
  // Runs last, so a case can override any default above. With no change the process began 100 ms
  // before its file was written.
  change(facts);
  return facts;
}

// Leaves the facts as Facts set them, for cases where the pid alone matters.
void Same(LockFileFacts&) {}

// Late starts are judged against written_ms, 10100. A start at 12000 is 1900 ms late and still in
// use; one at 3600000 is stale, unless the process holds the line or that is unknown. A file
// written long after the start is no sign of a reused pid.
TEST(LineLockFile, Verdict) {
  const auto in_use = LockFileVerdict::kInUse;
  const auto stale = LockFileVerdict::kStale;
  const long long hour = 3600000;
  struct Case {
    const char* what;
    LockFileFacts facts;
    LockFileVerdict verdict;
  } cases[] = {
      {"a live owner, off the line (microcom between its lock and its open)", Facts(42, Same),
       in_use},
      {"a live owner on the line", Facts(42, [](LockFileFacts& f) { f.holds_line = Known::kYes; }),
       in_use},
      {"a live owner whose descriptors can't be read",
       Facts(42, [](LockFileFacts& f) { f.holds_line = Known::kUnknown; }), in_use},
      {"the owner has ended", Facts(42, [](LockFileFacts& f) { f.exists = false; }), stale},
      {"a zombie", Facts(42, [](LockFileFacts& f) { f.zombie = true; }), stale},
      {"our own pid: an earlier run of ours", Facts(500, Same), stale},
      {"no pid, first look", Facts(0, Same), LockFileVerdict::kLookAgain},
      {"no pid, second look", Facts(0, [](LockFileFacts& f) { f.second_look = true; }), stale},
      {"began an hour after the file: a reused pid",
       Facts(42, [&](LockFileFacts& f) { f.started_ms = hour; }), stale},
      {"began after the file, within the margin",
       Facts(42, [](LockFileFacts& f) { f.started_ms = 12000; }), in_use},
      {"began an hour after the file, but on the line",
       Facts(42,
             [&](LockFileFacts& f) {
               f.started_ms = hour;
               f.holds_line = Known::kYes;
             }),
       in_use},
      {"began an hour after the file, descriptors unknown",
       Facts(42,
             [&](LockFileFacts& f) {
               f.started_ms = hour;
               f.holds_line = Known::kUnknown;
             }),
       in_use},
      {"start not known", Facts(42, [](LockFileFacts& f) { f.started_ms = -1; }), in_use},
      {"written after a clock step back, long after the process began",
       Facts(42, [&](LockFileFacts& f) { f.written_ms = 2 * hour; }), in_use},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideLockFile(c.facts), c.verdict) << c.what;
  }
}

}  // namespace
