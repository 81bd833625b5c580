/*
 * Checks the steps that lead from a card reader's serial line to an event: what a lock attempt
 * means for the line, how a frame is recognised or found again behind stray bytes, and how its
 * identifier is passed on. The identifier lies low byte first in frame bytes 7 to 10. CardHigh and
 * CardLow split it into 16-bit halves, which FormatCardNumber prints as five digits each and
 * StoreSwipeCard stores high byte first.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "frames/frames.h"
#include "reader/reader_thread.h"
#include "reader/serial_port.h"

namespace {

TEST(ReaderLine, LockOutcome) {
  struct Case {
    // The errno of the lock attempt, or 0 when it succeeded.
    int flock_error;
    LineLock outcome;
  } cases[] = {
      {0, LineLock::kHeld},
      {EWOULDBLOCK, LineLock::kInUse},
      {EAGAIN, LineLock::kInUse},
      // A line that can't be locked is read all the same.
      {ENOLCK, LineLock::kNotLockable},
      {EINVAL, LineLock::kNotLockable},
      {EBADF, LineLock::kNotLockable},
      {ENOSYS, LineLock::kNotLockable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LineLockOutcome(c.flock_error), c.outcome) << c.flock_error;
  }
}

TEST(ReaderFrame, CardNumberAndEventBytes) {
  struct Case {
    std::vector<uint8_t> id;  // frame bytes 7..10
    const char* number;
    std::vector<uint8_t> event;  // event bytes 19, 20, 23, 24
  } cases[] = {
      {{0x39, 0x30, 0x01, 0x00}, "0000112345", {0x00, 0x01, 0x30, 0x39}},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "6553565535", {0xFF, 0xFF, 0xFF, 0xFF}},
      {{0x00, 0x00, 0x00, 0x00}, "0000000000", {0x00, 0x00, 0x00, 0x00}},
      {{0x78, 0x56, 0x34, 0x12}, "0466022136", {0x12, 0x34, 0x56, 0x78}},
  };
  for (const auto& c : cases) {
    uint8_t frame[kReaderFrameSize] = {0x04, 0x0C, 0x02, 0x20, 0x00};
    std::copy(c.id.begin(), c.id.end(), frame + 7);
    char number[kCardNumberSize];
    // For 39 30 01 00 the high half is 0x0001 and the low half 0x3039, which is 12345, so the
    // number reads 00001 followed by 12345.
    FormatCardNumber(CardHigh(frame), CardLow(frame), number);
    EXPECT_STREQ(number, c.number);
    uint8_t event[kEventFrameSize] = {};
    // Starts with another type, so the check for 0x03 below proves that StoreSwipeCard sets the
    // type as well as the card bytes.
    event[kEventType] = 0x0B;
    StoreSwipeCard(event, CardHigh(frame), CardLow(frame));
    EXPECT_EQ((std::vector<uint8_t>{event[19], event[20], event[23], event[24]}), c.event);
    EXPECT_EQ(event[kEventType], 0x03);
  }
}

TEST(ReaderFrame, HeaderTest) {
  // The 9s lie outside both header and identifier; the frame must pass whatever those bytes hold.
  const uint8_t good[kReaderFrameSize] = {0x04, 0x0C, 0x02, 0x20, 0x00, 9, 9, 1, 2, 3, 4, 9};
  EXPECT_TRUE(IsCardFrame(good));
  for (int i = 0; i < 5; i++) {
    uint8_t bad[kReaderFrameSize];
    memcpy(bad, good, sizeof bad);
    // One flipped bit in any of the five header bytes is enough to refuse the frame.
    bad[i] ^= 0x01;
    EXPECT_FALSE(IsCardFrame(bad)) << "byte " << i;
  }
}

TEST(ReaderFrame, BuiltFramesPassTheHeaderTestAndCarryTheirIdentifier) {
  const uint8_t id[4] = {0x39, 0x30, 0x01, 0x00};
  uint8_t frame[kReaderFrameSize];
  // Filled with a value that the expected frame holds nowhere, so a byte BuildCardFrame failed to
  // write would show in the comparison.
  memset(frame, 0xAA, sizeof frame);
  BuildCardFrame(id, frame);
  const uint8_t want[kReaderFrameSize] = {0x04, 0x0C, 0x02, 0x20, 0x00, 0,
                                          0,    0x39, 0x30, 0x01, 0x00, 0};
  EXPECT_EQ(memcmp(frame, want, sizeof want), 0);
  EXPECT_TRUE(IsCardFrame(frame));
  char number[kCardNumberSize];
  FormatCardNumber(CardHigh(frame), CardLow(frame), number);
  EXPECT_STREQ(number, "0000112345");
  FormatCardNumber(0x1FFFF, 0x10000, number);  // past 16 bits: the low 16 only
  EXPECT_STREQ(number, "6553500000");
}

TEST(ReaderFrame, HeaderStartAfter) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // Where the next header starts, looking from byte 1 on; a header cut off by the end of the
    // data counts too. Since byte 0 is never a result, 0 can mean that there is none.
    size_t at;
  } cases[] = {
      {"one stray byte", {0x55, 0x04, 0x0C, 0x02, 0x20, 0x00, 0, 0, 0x39, 0x30, 0x01, 0x00}, 1},
      {"a stray 04", {0x04, 0x04, 0x0C, 0x02, 0x20, 0x00, 0, 0, 0x39, 0x30, 0x01, 0x00}, 1},
      {"the start of a header at the end",
       {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x04, 0x0C},
       10},
      {"a lone 04 last", {0x0C, 0x02, 0x20, 0x00, 0, 0, 0x39, 0x30, 0x01, 0x00, 0x00, 0x04}, 11},
      {"a header broken later",
       {0x55, 0x04, 0x0C, 0x02, 0x21, 0x00, 0x04, 0x0C, 0x02, 0x20, 0x00, 0x00},
       6},
      {"none", {0x04, 0x0C, 0x02, 0x20, 0x01, 0x00, 0x00, 0x39, 0x30, 0x01, 0x00, 0x00}, 0},
      {"only the first byte starts one", {0x04, 0x0C, 0x02}, 0},
      {"a short read", {0x55, 0x04}, 1},
      {"one byte", {0x04}, 0},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    // data() of an empty vector may be null, so a size of 0 has to be answered without reading a
    // byte.
    EXPECT_EQ(HeaderStartAfter(c.bytes.data(), c.bytes.size()), c.at) << c.what;
  }
}

}  // namespace
