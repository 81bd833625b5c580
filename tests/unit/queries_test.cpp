#include "scripts/queries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

constexpr int kUntouched = -777;

TEST(InterpretCardAnswer, Table) {
  struct Case {
    std::string answer;
    int result;
    int user;
  } cases[] = {
      {"OK\n", 1, 1},
      {"OK:5\n", 1, 1},  // the number after OK is ignored
      {"OKAY", 1, 1},
      {"25\n", 1, 25},
      {"25:x", 1, 25},
      {":25\n", 1, 25},
      {"::25:7\n", 1, 25},
      {"  42 rest\n", 1, 42},
      {"+9\n", 1, 9},
      {"-1\n", 1, -1},
      {"-70000:x\n", 1, -70000},
      {"70000\n", 1, 70000},
      {"99999999999\n", 1, 2147483647},  // clamped
      {"Error\n", 0, kUntouched},
      {"Error: unknown card\n", 0, kUntouched},
      {"Errors", 0, kUntouched},
      {"ERROR\n", 1, 0},
      {"error\n", 1, 0},
      {"hello\n", 1, 0},
      {"Ok\n", 1, 0},
      {"7", 0, kUntouched},  // one character is no answer
      {"7\n", 1, 7},
      {"\n", 0, kUntouched},
      {"", 0, kUntouched},
      {"::", 1, kUntouched},  // no piece: the user number stays
      {":::\n", 1, 0},        // the line feed is a piece of its own
      {" OK\n", 1, 0},        // prefixes match only at the very start
  };
  for (const auto& c : cases) {
    int user = kUntouched;
    EXPECT_EQ(InterpretCardAnswer(c.answer.c_str(), &user), c.result) << "'" << c.answer << "'";
    EXPECT_EQ(user, c.user) << "'" << c.answer << "'";
  }
}

TEST(InterpretControlAnswer, Table) {
  struct Case {
    const char* answer;
    int disabled;
  } cases[] = {
      {"DISABLE\n", 1}, {"DISABLE", 1},   {"DISABLEX\n", 1}, {"DISABLED", 1},
      {"ENABLE\n", 0},  {"ENABLED\n", 0}, {"disable\n", 0},  {"DIS\n", 0},
      {"", 0},          {"\n", 0},        {"D", 0},          {" DISABLE\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(InterpretControlAnswer(c.answer), c.disabled) << c.answer;
}

TEST(InterpretCardAnswer, OnlyTheFirst255CharactersCount) {
  // The reader keeps 255 bytes; what lies behind them never reaches the rules.
  std::string digits(255, '1');
  int user = kUntouched;
  EXPECT_EQ(InterpretCardAnswer(digits.c_str(), &user), 1);
  EXPECT_EQ(user, 2147483647);
}

TEST(CheckRfidCard, MissingArgumentsAndNonDigitsRunNothing) {
  char sentinel[] = "/tmp/cardlink-query-sentinel-XXXXXX";
  int fd = mkstemp(sentinel);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(sentinel);
  // Were the digit guard ever to go, this runs a harmless touch, not a reboot.
  std::string injection = std::string("1\"; touch ") + sentinel + "; \"";
  int user = kUntouched;
  EXPECT_EQ(CheckRfidCard(nullptr, &user), 0);
  EXPECT_EQ(CheckRfidCard("0000112345", nullptr), 0);
  EXPECT_EQ(CheckRfidCard(injection.c_str(), &user), 0);
  EXPECT_EQ(user, kUntouched);
  EXPECT_NE(access(sentinel, F_OK), 0) << "the card number reached the shell";
}

}  // namespace
