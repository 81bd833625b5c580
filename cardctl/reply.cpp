/*
 * Judging runs in stages: the kind of frame is settled first, from its start byte, size and type
 * byte, then its check bytes, then whether the request allows that kind. JudgeReply does this and
 * records the outcome in a ReplyJudgement; DecodeReply calls it and puts the result into words.
 * ReplyBytesWanted serves the reading side, giving the size to wait for as bytes arrive, and
 * DescribeIncomplete words the case where they stop short. No state is kept between calls, and all
 * text goes into buffers the caller owns.
 */
#include "cardctl/reply.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "frames/frames.h"
#include "hex/hex.h"

namespace {

// Appends to a fixed buffer; output that does not fit is cut, never overrun.
void Append(char* out, size_t size, size_t* used, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// used stays at most size - 1, so a full buffer turns later calls into no-ops. With size 10 and
// used 6, an 8-character piece leaves 3 characters and the terminator, used becomes 9, and the
// next call returns at once.
void Append(char* out, size_t size, size_t* used, const char* fmt, ...) {
  if (*used + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out + *used, size - *used, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  *used += static_cast<size_t>(n) < size - *used ? static_cast<size_t>(n) : size - *used - 1;
}

ReplyKind ClassifyReply(const uint8_t* r, size_t n) {
  if (n == 0 || r[0] != kFrameStart) return kReplyNotFrame;
  // Must come before the tests below, which read r[3].
  if (n < 4) return kReplyOther;
  if (n == kAckFrameSize && r[3] == kTypeAck) return kReplyAck;
  if (n == kRelayReplySize && r[3] == kTypeData) return kReplyRelay;
  // Relay and clock replies carry the same type byte, so only their exact size tells them apart.
  // An event also may carry kTypeData, which then marks it as refused.
  if (n == kClockReplySize && r[3] == kTypeData) return kReplyClock;
  if (n == kEventFrameSize && (r[3] == kTypeAccepted || r[3] == kTypeData)) return kReplyEvent;
  return kReplyOther;
}

const char* KindName(ReplyKind kind) {
  switch (kind) {
    case kReplyNotFrame:
      return "no frame";
    case kReplyAck:
      return "an acknowledgement";
    case kReplyRelay:
      return "a relay reply";
    case kReplyClock:
      return "a clock reply";
    case kReplyEvent:
      return "an event report";
    case kReplyOther:
      break;
  }
  return "an unknown frame";
}

bool KindExpected(ExpectedReply expect, ReplyKind kind) {
  // There is no default here, so that a compiler can warn about an unhandled enumerator;
  // kExpectAck leaves the switch for the final return.
  switch (expect) {
    case kExpectAnyFrame:
      return kind != kReplyNotFrame;
    case kExpectRelay:
      return kind == kReplyRelay;
    case kExpectClock:
      return kind == kReplyClock;
    case kExpectEventOrAck:
      return kind == kReplyEvent || kind == kReplyAck;
    case kExpectAck:
      break;
  }
  return kind == kReplyAck;
}

const char* ExpectedName(ExpectedReply expect) {
  switch (expect) {
    case kExpectAnyFrame:
      return "a frame";
    case kExpectRelay:
      return KindName(kReplyRelay);
    case kExpectClock:
      return KindName(kReplyClock);
    case kExpectEventOrAck:
      return "an event report or an acknowledgement";
    case kExpectAck:
      break;
  }
  return KindName(kReplyAck);
}

// "2024-03-05 14:07:09 (Tuesday)" from a time block; values out of range are
// shown as they came, since spotting them is the point of a bench tool.
void AppendTimeBlock(char* out, size_t size, size_t* used, const uint8_t* t) {
  static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  char when[32];
  FormatTimeBlock(t, when, sizeof when);
  Append(out, size, used, "%s ", when);
  // The weekday byte counts from 1 for Sunday, so 3 picks kDays[2], Tuesday. The range test also
  // keeps 0 from indexing before the table.
  if (t[3] >= 1 && t[3] <= 7) {
    Append(out, size, used, "(%s)", kDays[t[3] - 1]);
  } else {
    Append(out, size, used, "(weekday %u?)", t[3]);
  }
}

}  // namespace

size_t ReplyBytesWanted(const uint8_t* reply, size_t have) {
  if (have == 0) return 1;
  if (reply[0] != kFrameStart) return 0;
  if (have == 1) return 2;
  // The length byte leaves out two bytes of the frame: 7E 04 means 6 in all. The largest, 255,
  // gives 257, which still fits kReplyMax.
  return static_cast<size_t>(reply[1]) + 2;
}

// Needs n from 1 to kReplyMax, since r[0] is printed for a non-frame and the frame is copied
// below. The reset leaves the verdict at kVerdictWrong, so each early return is a failure and only
// the last line grants kVerdictGood.
void JudgeReply(ExpectedReply expect, const char* command, const uint8_t* r, size_t n,
                ReplyJudgement* j) {
  *j = ReplyJudgement();
  j->kind = ClassifyReply(r, n);
  if (j->kind == kReplyNotFrame) {
    snprintf(j->problem, sizeof j->problem, "reply is not a frame (first byte 0x%02X)", r[0]);
    return;
  }
  if (n < 4) {
    j->check = kCheckMissing;
  } else if (!CheckBytesValid(r, n)) {
    // The right check bytes are worked out on a copy, because FillCheckBytes writes over the last
    // two and the received ones must still be shown to the user.
    uint8_t right[kReplyMax];
    memcpy(right, r, n);
    FillCheckBytes(right, n);
    j->check = kCheckWrong;
    j->expected_check[0] = right[n - 2];
    j->expected_check[1] = right[n - 1];
  } else {
    j->check = kCheckGood;
  }
  // Tested before the kind, so a damaged frame is reported as damaged and not as a mismatch
  // resting on bytes that may be corrupt.
  if (j->check != kCheckGood) {
    snprintf(j->problem, sizeof j->problem, "reply has wrong check bytes");
    return;
  }
  if (!KindExpected(expect, j->kind)) {
    snprintf(j->problem, sizeof j->problem, "%s expects %s, got %s", command, ExpectedName(expect),
             KindName(j->kind));
    return;
  }
  j->verdict = kVerdictGood;
}

unsigned EventUser(const uint8_t* r) {
  // High byte first: 0x03 0xE7 gives user 999.
  return static_cast<unsigned>(r[kEventUserHigh] << 8 | r[kEventUserLow]);
}

void EventCardNumber(const uint8_t* r, char* out, size_t size) {
  unsigned high = static_cast<unsigned>(r[kEventIdHighHigh] << 8 | r[kEventIdHighLow]);
  unsigned low = static_cast<unsigned>(r[kEventIdLowHigh] << 8 | r[kEventIdLowLow]);
  // FormatCardNumber takes no size, so it writes to a buffer of its full length and snprintf then
  // cuts the copy to what the caller has.
  char number[kCardNumberSize];
  FormatCardNumber(high, low, number);
  snprintf(out, size, "%s", number);
}

void FormatTimeBlock(const uint8_t* block, char* out, size_t size) {
  const uint8_t* t = block;
  // The block runs from seconds up to year, with the weekday at t[3] left out here. The year
  // counts from 2000, so 24 prints as 2024.
  snprintf(out, size, "%04u-%02u-%02u %02u:%02u:%02u", 2000u + t[6], t[5], t[4], t[2], t[1], t[0]);
}

Verdict DecodeReply(ExpectedReply expect, const char* command, const uint8_t* r, size_t n,
                    char* text, size_t text_size, char* problem, size_t problem_size) {
  ReplyJudgement j;
  JudgeReply(expect, command, r, n, &j);
  size_t used = 0;
  // Makes text a valid string even if nothing gets appended; text_size must be at least 1.
  text[0] = '\0';
  snprintf(problem, problem_size, "%s", j.problem);
  Append(text, text_size, &used, "reply: ");
  AppendHex(text, text_size, &used, r, n);
  Append(text, text_size, &used, "\n");

  // Decoding goes on when the verdict is bad, so a frame with wrong check bytes or of an
  // unexpected kind still has its fields shown. Only a non-frame returns early, having no check
  // bytes to report.
  switch (j.kind) {
    case kReplyNotFrame:
      Append(text, text_size, &used, "not a frame: first byte 0x%02X, not 0x7E\n", r[0]);
      return j.verdict;
    case kReplyAck:
      Append(text, text_size, &used, "acknowledgement%s\n",
             expect == kExpectEventOrAck ? " (no event pending)" : "");
      break;
    case kReplyRelay:
      Append(text, text_size, &used, "relay reply\n");
      break;
    case kReplyClock:
      Append(text, text_size, &used, "clock: ");
      AppendTimeBlock(text, text_size, &used, r + kTimeBlockStart);
      Append(text, text_size, &used, ", address 0x%02X\n", r[4]);
      break;
    case kReplyEvent: {
      char card[16];
      EventCardNumber(r, card, sizeof card);
      Append(text, text_size, &used, "event: %s, user %u, card %s, ",
             r[kEventType] == kTypeAccepted ? "accepted" : "refused", EventUser(r), card);
      AppendTimeBlock(text, text_size, &used, r + kTimeBlockStart);
      Append(text, text_size, &used, ", address 0x%02X\n", r[kEventAddress1]);
      break;
    }
    case kReplyOther:
      if (n >= 4) {
        Append(text, text_size, &used, "frame of type 0x%02X, %zu bytes\n", r[3], n);
      } else {
        Append(text, text_size, &used, "frame of %zu bytes, too short to carry check bytes\n", n);
      }
      break;
  }

  // kCheckWrong is set only for n of 4 or more, so r[n - 2] is within the reply.
  if (j.check == kCheckWrong) {
    Append(text, text_size, &used, "check bytes: wrong (%02X %02X, expected %02X %02X)\n", r[n - 2],
           r[n - 1], j.expected_check[0], j.expected_check[1]);
  } else if (j.check == kCheckMissing) {
    Append(text, text_size, &used, "check bytes: missing\n");
  } else {
    Append(text, text_size, &used, "check bytes: good\n");
  }
  return j.verdict;
}

Verdict DescribeIncomplete(const uint8_t* reply, size_t have, const char* peer, const char* why,
                           char* problem, size_t problem_size) {
  char got[kReplyMax * 3 + 32] = "";
  size_t used = 0;
  // After one byte the length is still unknown, so no total is given. With 7E 04 00 the length
  // byte is in and the text reads "got 3 of 6 bytes".
  if (have == 1) {
    Append(got, sizeof got, &used, " (got 1 byte: ");
  } else if (have > 1) {
    Append(got, sizeof got, &used, " (got %zu of %zu bytes: ", have, ReplyBytesWanted(reply, have));
  }
  if (have > 0) {
    AppendHex(got, sizeof got, &used, reply, have);
    Append(got, sizeof got, &used, ")");
  }
  snprintf(problem, problem_size, "%s from %s%s%s", have > 0 ? "no whole reply" : "no reply", peer,
           why, got);
  // The verdict is the same in each case, returned so that a caller can describe the failure and
  // pass on the exit status in one step.
  return kVerdictIncomplete;
}
