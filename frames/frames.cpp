#include "frames/frames.h"

#include <cstdio>
#include <cstring>

const uint8_t ack_frame[kAckFrameSize] = {0x7E, 0x04, 0x00, 0x04, 0xFB, 0xFF};

const uint8_t relay_reply_frame[kRelayReplySize] = {0x7E, 0x09, 0x00, 0x03, 0x01, 0x66,
                                                    0x01, 0x00, 0x00, 0xFF, 0xFF};

const uint8_t clock_reply_frame[kClockReplySize] = {0x7E, 0x11, 0x00, 0x03, 0x01, 0x01, 0x02,
                                                    0x03, 0x05, 0x03, 0x08, 0x11, 0x66, 0x01,
                                                    0x01, 0x00, 0x22, 0xFF, 0xFF};

void StoreSwipeCard(uint8_t* event, unsigned high, unsigned low) {
  event[kEventIdHighHigh] = static_cast<uint8_t>(high >> 8);
  event[kEventIdHighLow] = static_cast<uint8_t>(high);
  event[kEventIdLowHigh] = static_cast<uint8_t>(low >> 8);
  event[kEventIdLowLow] = static_cast<uint8_t>(low);
  event[kEventType] = kTypeData;
}

void StoreAcceptedUser(uint8_t* event, int user_number) {
  unsigned u = static_cast<unsigned>(user_number);
  event[kEventType] = kTypeAccepted;
  event[kEventUserHigh] = static_cast<uint8_t>(u >> 8);
  event[kEventUserLow] = static_cast<uint8_t>(u);
}

// The XOR byte over bytes 2 .. n-3, and the sum byte over 2 .. n-3 and it.
static void CheckBytesOf(const uint8_t* frame, size_t n, uint8_t* x, uint8_t* sum) {
  *x = 0xFF;
  *sum = 0;
  for (size_t i = 2; i + 2 < n; i++) {
    *x = static_cast<uint8_t>(*x ^ frame[i]);
    *sum = static_cast<uint8_t>(*sum + frame[i]);
  }
  *sum = static_cast<uint8_t>(*sum + *x);
}

void FillCheckBytes(uint8_t* frame, size_t n) {
  CheckBytesOf(frame, n, &frame[n - 2], &frame[n - 1]);
}

// 32-bit units are built with _TIME_BITS=64; a C library that ignores it
// would turn the clock reply wrong in January 2038 without a word.
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (_TIME_BITS=64 not honoured)");

void FillTimeBlockAt(uint8_t* frame, time_t when) {
  struct tm t {};
  tzset();                 // a changed time zone counts from the next reply, not the next start
  localtime_r(&when, &t);  // own storage: handler threads call this at once
  // Plain numbers, low 8 bits each: sec min hour weekday(1..7) day month year-2000
  uint8_t* block = frame + kTimeBlockStart;
  block[0] = static_cast<uint8_t>(t.tm_sec);
  block[1] = static_cast<uint8_t>(t.tm_min);
  block[2] = static_cast<uint8_t>(t.tm_hour);
  block[3] = static_cast<uint8_t>(t.tm_wday + 1);
  block[4] = static_cast<uint8_t>(t.tm_mday);
  block[5] = static_cast<uint8_t>(t.tm_mon + 1);
  block[6] = static_cast<uint8_t>(t.tm_year - 100);
}

void FillTimeBlock(uint8_t* frame) { FillTimeBlockAt(frame, time(nullptr)); }

int CheckBytesValid(const uint8_t* frame, size_t n) {
  if (n < 4) return 0;
  uint8_t x = 0, sum = 0;
  CheckBytesOf(frame, n, &x, &sum);
  return frame[n - 2] == x && frame[n - 1] == sum;
}

int IsCardFrame(const uint8_t* frame) {
  return memcmp(frame, kReaderHeader, kReaderHeaderSize) == 0;
}

size_t HeaderStartAfter(const uint8_t* bytes, size_t count) {
  for (size_t at = 1; at < count; at++) {
    size_t n = count - at < kReaderHeaderSize ? count - at : kReaderHeaderSize;
    if (memcmp(bytes + at, kReaderHeader, n) == 0) return at;
  }
  return 0;
}

ReaderRead JudgeReaderRead(const uint8_t frame[kReaderFrameSize], size_t have, size_t* start) {
  *start = 0;
  if (IsCardFrame(frame)) return ReaderRead::kCard;
  size_t at = HeaderStartAfter(frame, have < kReaderFrameSize ? have : kReaderFrameSize);
  if (at == 0) return ReaderRead::kNoise;
  *start = at;
  return ReaderRead::kHeaderStart;
}

size_t PlaceReaderRead(uint8_t frame[kReaderFrameSize], size_t kept_from, size_t kept,
                       const uint8_t* got, size_t count) {
  bool completes = kept > 0 && kept < kReaderFrameSize && kept_from <= kReaderFrameSize - kept &&
                   count == kReaderFrameSize - kept;
  if (completes) {
    memmove(frame, frame + kept_from, kept);
    memcpy(frame + kept, got, count);
    return kReaderFrameSize;
  }
  if (count > kReaderFrameSize) count = kReaderFrameSize;
  // A read of nothing may come with no buffer at all.
  if (count > 0) memcpy(frame, got, count);
  return count;
}

unsigned CardHigh(const uint8_t* frame) {
  return frame[kReaderIdStart + 3] * 256u + frame[kReaderIdStart + 2];
}
unsigned CardLow(const uint8_t* frame) {
  return frame[kReaderIdStart + 1] * 256u + frame[kReaderIdStart];
}

void BuildCardFrame(const uint8_t id_bytes[4], uint8_t frame[kReaderFrameSize]) {
  memset(frame, 0, kReaderFrameSize);
  memcpy(frame, kReaderHeader, kReaderHeaderSize);
  memcpy(frame + kReaderIdStart, id_bytes, 4);
}

void FormatCardNumber(unsigned high, unsigned low, char out[kCardNumberSize]) {
  memset(out, 0, kCardNumberSize);
  snprintf(out, kCardNumberSize, "%05u%05u", high & 0xFFFF, low & 0xFFFF);
}
