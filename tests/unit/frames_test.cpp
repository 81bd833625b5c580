/*
 * Checks the bytes of the daemon's frames: the stored templates, the two check bytes, the time
 * block and the user number in an event. The time block depends on the process-wide TZ variable,
 * so those tests use a fixture that sets UTC before each of them. A frame's check bytes cover its
 * other contents, so they have to be filled in last.
 */
#include "frames/frames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/test_bytes.h"

namespace {

class UtcClock : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, which also undoes a zone left behind by the one before.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Epoch seconds of a UTC date, without relying on timegm's range.
time_t Utc(int year, int mon, int day, int h, int m, int s) {
  struct tm t {};
  // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ says, so the tests that switch zones still start
  // from a known instant.
  return timegm(&t);
}

TEST(FillCheckBytes, FixedFramesAndExamples) {
  struct Case {
    const char* name;
    const char* stored;  // check bytes of the stored frame are placeholders
    const char* sent;
  } cases[] = {
      {"ack unchanged", "7E 04 00 04 FB FF", "7E 04 00 04 FB FF"},
      {"relay reply", "7E 09 00 03 01 66 01 00 00 FF FF", "7E 09 00 03 01 66 01 00 00 9A 05"},
      {"clock 2024", "7E 11 00 03 01 09 07 0E 03 05 03 18 66 01 01 00 22 00 00",
       "7E 11 00 03 01 09 07 0E 03 05 03 18 66 01 01 00 22 A4 73"},
      {"clock 1970", "7E 11 00 03 05 00 00 00 05 01 01 E2 66 01 01 00 22 00 00",
       "7E 11 00 03 05 00 00 00 05 01 01 E2 66 01 01 00 22 5A D5"},
      {"event report",
       "7E 1D 00 0B 01 09 07 0E 03 05 03 18 01 00 05 00 00 00 00 12 34 01 80 56 78 00 00 00 00 "
       "00 00",
       "7E 1D 00 0B 01 09 07 0E 03 05 03 18 01 00 05 00 00 00 00 12 34 01 80 56 78 00 00 00 00 "
       "65 4D"},
  };
  for (const auto& c : cases) {
    auto frame = Bytes(c.stored);
    // For the relay reply, FF XORed with 00 03 01 66 01 00 00 gives 9A, and the sum of those bytes
    // and 9A is 0x105, stored as 05. The 7E and the length byte stay out of both.
    FillCheckBytes(frame.data(), frame.size());
    EXPECT_EQ(frame, Bytes(c.sent)) << c.name;
    EXPECT_TRUE(CheckBytesValid(frame.data(), frame.size())) << c.name;
  }
}

TEST(FillCheckBytes, TouchesOnlyTheLastTwoBytes) {
  // The length byte is AA here too and doesn't fit 31 bytes, so the place of the check bytes has
  // to come from the size passed.
  std::vector<uint8_t> frame(31, 0xAA);
  auto before = frame;
  FillCheckBytes(frame.data(), frame.size());
  EXPECT_TRUE(std::equal(frame.begin(), frame.end() - 2, before.begin()));
}

TEST(CheckBytesValid, RejectsAWrongXorOrSum) {
  auto good = Bytes("7E 09 00 03 01 66 01 00 00 9A 05");
  auto bad_xor = good;
  // One bit in one check byte at a time, so each of the two has to be compared.
  bad_xor[9] ^= 1;
  auto bad_sum = good;
  bad_sum[10] ^= 1;
  EXPECT_TRUE(CheckBytesValid(good.data(), good.size()));
  EXPECT_FALSE(CheckBytesValid(bad_xor.data(), bad_xor.size()));
  EXPECT_FALSE(CheckBytesValid(bad_sum.data(), bad_sum.size()));
}

// The acknowledgement is stored with its final check bytes. The other two end in FF FF, which
// stays wrong until FillCheckBytes has run.
TEST(FixedFrames, HoldTheirStoredBytes) {
  EXPECT_EQ(std::vector<uint8_t>(ack_frame, ack_frame + kAckFrameSize), Bytes("7E 04 00 04 FB FF"));
  EXPECT_EQ(std::vector<uint8_t>(relay_reply_frame, relay_reply_frame + kRelayReplySize),
            Bytes("7E 09 00 03 01 66 01 00 00 FF FF"));
  EXPECT_EQ(std::vector<uint8_t>(clock_reply_frame, clock_reply_frame + kClockReplySize),
            Bytes("7E 11 00 03 01 01 02 03 05 03 08 11 66 01 01 00 22 FF FF"));
}

TEST_F(UtcClock, TimeBlockAtKnownDates) {
  struct Case {
    const char* name;
    time_t when;
    // Weekdays run from Sunday as 1 to Saturday as 7. The year is taken less 2000 in one byte, so
    // 1970 gives -30, stored as E2.
    const char* block;  // bytes 5..11
  } cases[] = {
      {"Tue 5 Mar 2024 14:07:09", Utc(2024, 3, 5, 14, 7, 9), "09 07 0E 03 05 03 18"},
      {"Thu 1 Jan 1970, never set", 0, "00 00 00 05 01 01 E2"},
      {"Sat 31 Dec 2022 23:59:59", Utc(2022, 12, 31, 23, 59, 59), "3B 3B 17 07 1F 0C 16"},
      {"Sun 19 Jan 2038, past 32-bit time", Utc(2038, 1, 19, 3, 14, 8), "08 0E 03 03 13 01 26"},
  };
  for (const auto& c : cases) {
    // The filler shows up a write outside the block: bytes 4 and 12, its neighbours, must still be
    // EE.
    std::vector<uint8_t> frame(kClockReplySize, 0xEE);
    FillTimeBlockAt(frame.data(), c.when);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 5, frame.begin() + 12), Bytes(c.block))
        << c.name;
    EXPECT_EQ(frame[4], 0xEE) << c.name;
    EXPECT_EQ(frame[12], 0xEE) << c.name;
  }
}

TEST_F(UtcClock, YearByteWrapsAfter2255) {
  if (sizeof(time_t) < 8) GTEST_SKIP() << "32-bit time_t cannot reach 2255";
  uint8_t frame[kClockReplySize] = {};
  // 2255 less 2000 is 255, the last year that fits the byte. 2256 comes out as 00, the same as
  // 2000.
  FillTimeBlockAt(frame, Utc(2255, 6, 1, 0, 0, 0));
  EXPECT_EQ(frame[11], 0xFF);
  FillTimeBlockAt(frame, Utc(2256, 6, 1, 0, 0, 0));
  EXPECT_EQ(frame[11], 0x00);
}

TEST_F(UtcClock, TimeBlockFollowsTheTimeZone) {
  setenv("TZ", "CET-1", 1);
  tzset();
  uint8_t frame[kClockReplySize] = {};
  // CET-1 is one hour ahead of UTC, so this instant falls on the next local day, and weekday and
  // date must move with the hour.
  FillTimeBlockAt(frame, Utc(2024, 3, 5, 23, 30, 0));
  EXPECT_EQ(frame[7], 0);  // half past midnight local time
  EXPECT_EQ(frame[9], 6);  // on the 6th
  EXPECT_EQ(frame[8], 4);  // a Wednesday
}

TEST_F(UtcClock, ATimeZoneChangeCountsFromTheNextTimeBlock) {
  // No tzset of the caller's own: a unit whose zone is changed while the
  // daemon runs must not need a restart.
  uint8_t frame[kClockReplySize] = {};
  time_t when = Utc(2024, 3, 5, 12, 0, 0);
  FillTimeBlockAt(frame, when);
  EXPECT_EQ(frame[7], 12);
  setenv("TZ", "JST-9", 1);
  // The same instant as before, so the step from 12 to 21 can come from the new zone alone.
  FillTimeBlockAt(frame, when);
  EXPECT_EQ(frame[7], 21);
  setenv("TZ", "UTC", 1);
  FillTimeBlockAt(frame, when);
  EXPECT_EQ(frame[7], 12);
}

TEST(EventReport, AcceptedUserKeepsItsLow16Bits) {
  struct Case {
    int user;
    uint8_t high, low;
  } cases[] = {
      {5, 0x00, 0x05}, {258, 0x01, 0x02}, {70000, 0x11, 0x70}, {-1, 0xFF, 0xFF}, {0, 0, 0}};
  for (const auto& c : cases) {
    // Starts zeroed, so the type 0x0B checked below must have been written by StoreAcceptedUser.
    uint8_t event[kEventFrameSize] = {};
    StoreAcceptedUser(event, c.user);
    EXPECT_EQ(event[kEventType], 0x0B);
    // High byte first. 70000 is 0x11170 and keeps 11 70, and -1 becomes FF FF.
    EXPECT_EQ(event[13], c.high) << c.user;
    EXPECT_EQ(event[14], c.low) << c.user;
  }
}

}  // namespace
