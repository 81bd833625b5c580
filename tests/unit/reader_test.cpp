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

// Bytes 0..11 of the frame as a pass sees it after a read, and how many of
// them from byte 0 this read and the kept bytes filled.
TEST(ReaderFrame, WhatAReadHolds) {
  const std::vector<uint8_t> card = {0x04, 0x0C, 0x02, 0x20, 0x00, 0, 0, 0x39, 0x30, 0x01, 0, 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    size_t have;
    ReaderRead read;
    size_t start;
  } cases[] = {
      {"a card", card, 12, ReaderRead::kCard, 0},
      {"the header of a short read, zeros behind",
       {0x04, 0x0C, 0x02, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0},
       7,
       ReaderRead::kCard,
       0},
      // A failed frame stays and a short read overwrites only its start:
      // the header test sees the mixture, and so does this.
      {"one byte before an earlier frame's rest",
       {0x04, 0x0C, 0x02, 0x20, 0x00, 0, 0, 0x39, 0x30, 0x01, 0, 0},
       1,
       ReaderRead::kCard,
       0},
      {"a stray byte before a card",
       {0x55, 0x04, 0x0C, 0x02, 0x20, 0x00, 0, 0, 0x39, 0x30, 0x01, 0},
       12,
       ReaderRead::kHeaderStart,
       1},
      {"noise that ends in a header",
       {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x04, 0x0C, 0x02, 0x20, 0},
       12,
       ReaderRead::kHeaderStart,
       7},
      {"a lone 04 last",
       {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x04},
       12,
       ReaderRead::kHeaderStart,
       11},
      {"a short read that ends in a header's start",
       {0x55, 0x55, 0x04, 0x0C, 0x02, 0x20, 0x00, 0, 0, 0, 0, 0},
       7,
       ReaderRead::kHeaderStart,
       2},
      {"pure noise",
       {0x55, 0x0C, 0x02, 0x20, 0x00, 0x13, 0x37, 0x42, 0x20, 0x00, 0x0C, 0xFF},
       12,
       ReaderRead::kNoise,
       0},
      {"a failed header whose card bytes stay",
       {0x04, 0x0C, 0x02, 0x20, 0x01, 0, 0, 0x39, 0x30, 0x01, 0, 0},
       12,
       ReaderRead::kNoise,
       0},
      // The next read overwrites byte 0 on: a header begun there and broken
      // by the bytes behind the read makes no card.
      {"a header's start at byte 0 only",
       {0x04, 0x0C, 0x77, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0},
       2,
       ReaderRead::kNoise,
       0},
      // Only what this read filled may be kept, never the bytes behind it.
      {"a header's start behind the bytes read",
       {0x55, 0x55, 0x55, 0x04, 0x0C, 0x02, 0x20, 0x00, 0, 0, 0, 0},
       3,
       ReaderRead::kNoise,
       0},
      {"a failed read over zeros", std::vector<uint8_t>(12), 0, ReaderRead::kNoise, 0},
  };
  for (const auto& c : cases) {
    size_t start = 99;
    EXPECT_EQ(JudgeReaderRead(c.frame.data(), c.have, &start), c.read) << c.what;
    EXPECT_EQ(start, c.start) << c.what;
  }
}

TEST(ReaderFrame, WhereAReadGoes) {
  // What a failed frame left, its header's start kept from byte 7 on.
  const std::vector<uint8_t> left = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                                     0x55, 0x04, 0x0C, 0x02, 0x20, 0x00};
  const std::vector<uint8_t> card = {0x04, 0x0C, 0x02, 0x20, 0x00, 0, 0, 0x39, 0x30, 0x01, 0, 0};
  struct Case {
    const char* what;
    size_t kept_from;
    size_t kept;
    std::vector<uint8_t> got;
    std::vector<uint8_t> frame;
    size_t have;
  } cases[] = {
      {"a whole frame", 0, 0, card, card, 12},
      {"a short read over the frame as it is",
       0,
       0,
       {0x04, 0x0C},
       {0x04, 0x0C, 0x55, 0x55, 0x55, 0x55, 0x55, 0x04, 0x0C, 0x02, 0x20, 0x00},
       2},
      {"the rest of the kept bytes",
       7,
       5,
       {0, 0, 0x39, 0x30, 0x01, 0, 0},
       {0x04, 0x0C, 0x02, 0x20, 0x00, 0, 0, 0x39, 0x30, 0x01, 0, 0},
       12},
      // The line fell quiet before the frame was whole: the kept bytes have
      // waited out its timeout, and this read is a frame of its own.
      {"less than the rest",
       7,
       5,
       {0x39, 0x30},
       {0x39, 0x30, 0x55, 0x55, 0x55, 0x55, 0x55, 0x04, 0x0C, 0x02, 0x20, 0x00},
       2},
      {"a failed read", 7, 5, {}, left, 0},
      {"nothing kept, a failed read", 0, 0, {}, left, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> frame = left;
    EXPECT_EQ(PlaceReaderRead(frame.data(), c.kept_from, c.kept, c.got.data(), c.got.size()),
              c.have)
        << c.what;
    EXPECT_EQ(frame, c.frame) << c.what;
  }
}

TEST(ReaderFrame, HowLongAHeadersStartWaitsForTheRest) {
  struct Case {
    const char* what;
    bool read_filled;
    long long came_from;
    long long now;
    long long wait;
  } cases[] = {
      // A short read returned only once the line had been quiet a second.
      {"after a short read", false, 5000, 5000, -1},
      {"after a short read, later", false, 5000, 5300, -1},
      {"right after a full read", true, 5000, 5000, 1000},
      {"0.4 s after a full read", true, 5000, 5400, 600},
      {"at the second's end: look once", true, 5000, 6000, 0},
      {"held back past it: its quiet may have passed", true, 5000, 9000, -1},
      {"a clock that starts low", true, 0, 1, 999},
      // Bytes that waited in the line's queue while a script ran may have
      // waited out the line's quiet there.
      {"its last byte's time not known", true, -1, 5000, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RestWaitMs(c.read_filled, c.came_from, c.now), c.wait) << c.what;
  }
}

// What counting the line's queue tells of when a read's last byte came.
TEST(ReaderFrame, WhenAReadsLastByteCame) {
  struct Read {
    int count;
    int queued_after;  // -1: not counted
    long long at;
  };
  struct Case {
    const char* what;
    long long drained_at;  // the queue seen empty then (-1: never)
    std::vector<Read> reads;
    int queued;  // as this read began
    size_t asked;
    long long came_from;  // it returns at 9000
  } cases[] = {
      {"the read waited for its last byte", 6000, {}, 5, 12, 9000},
      {"the rest of kept bytes, not all there yet", 6000, {}, 3, 5, 9000},
      {"the queue can't be counted", 6000, {}, -1, 12, 9000},
      {"a burst into an empty queue", 6000, {}, 13, 12, 6000},
      {"a burst, its third read", 6000, {{12, 30, 6001}, {12, 18, 6002}}, 18, 12, 6000},
      {"a read behind the line by a few bytes", 6000, {{12, 2, 8000}}, 14, 12, 8000},
      {"the rest of kept bytes, all there", 6000, {{12, 2, 8000}}, 5, 5, 8000},
      {"bytes that came while a script ran", 6000, {{12, 0, 8000}}, 24, 12, 8000},
      {"a backlog, still ahead of the last count", 6000, {{12, 300, 8000}}, 300, 12, 6000},
      // Read past the count: they came after it.
      {"a backlog read past its count",
       6000,
       {{12, 20, 8000}, {12, 30, 8010}, {12, 40, 8020}},
       40,
       12,
       8000},
      {"never counted", -1, {{12, 30, 8000}}, 30, 12, -1},
  };
  for (const auto& c : cases) {
    LineSeen seen;
    if (c.drained_at >= 0) SeeDrained(&seen, c.drained_at);
    for (const auto& r : c.reads) SeeRead(&seen, r.count, r.queued_after, r.at);
    EXPECT_EQ(LastByteCameFrom(seen, c.queued, c.asked, 9000), c.came_from) << c.what;
  }
}

}  // namespace
