// cardctl's judgement of a reply: which frame came, whether it is the one the
// request calls for, and the lines that say so. Pure: no I/O.
#ifndef CARDLINK_CARDCTL_REPLY_H
#define CARDLINK_CARDCTL_REPLY_H

#include <cstddef>
#include <cstdint>

// A length byte allows 255 + 2; anything not framed is cut at this size.
constexpr size_t kReplyMax = 258;

// What a request calls for.
enum ExpectedReply {
  kExpectAck,
  kExpectRelay,
  kExpectClock,
  kExpectEventOrAck,  // poll: an event report, or an acknowledgement when none is pending
  kExpectAnyFrame,    // raw: whatever frame comes
};

// Each verdict is cardctl's exit status for it.
enum Verdict {
  kVerdictGood = 0,
  kVerdictWrong = 1,  // wrong check bytes, not a frame, or not the kind expected
  kVerdictIncomplete = 3,
};

// The frames cardctl tells apart.
enum ReplyKind {
  kReplyNotFrame,
  kReplyAck,
  kReplyRelay,
  kReplyClock,
  kReplyEvent,
  kReplyOther,
};

enum CheckBytes { kCheckGood, kCheckWrong, kCheckMissing };

// What a reply is, before any of it is put into words.
struct ReplyJudgement {
  ReplyKind kind = kReplyNotFrame;
  CheckBytes check = kCheckMissing;  // also for no frame, which has none to check
  uint8_t expected_check[2] = {};    // the right XOR and sum, when check is kCheckWrong
  Verdict verdict = kVerdictWrong;
  char problem[256] = "";  // the line for standard error, "" when good
};

// How many bytes the reply has in all, as far as the first have bytes tell:
// the start byte, then the length byte, then the whole frame. 0 when the
// first byte is no frame start, so there is no length to wait for.
size_t ReplyBytesWanted(const uint8_t* reply, size_t have);

// Judges a reply as received, whole (framed) or as much as came (unframed).
// command names the request in the problem line.
void JudgeReply(ExpectedReply expect, const char* command, const uint8_t* reply, size_t n,
                ReplyJudgement* judgement);

// The fields of an event report: the user number, and the card number as the
// unit stores it (FormatCardNumber of the identifier halves; out holds 11 bytes).
unsigned EventUser(const uint8_t* report);
void EventCardNumber(const uint8_t* report, char* out, size_t size);

// "2024-03-05 14:07:09" from a time block, fields out of range as they came.
void FormatTimeBlock(const uint8_t* block, char* out, size_t size);

// A reply as received, whole (framed) or as much as came (unframed): fills
// text with the lines for standard output ("reply: 7E 04 ...\n" and the
// decoded lines) and, unless good, problem with the one line for standard
// error. command names the request in that line ("clock expects ...").
Verdict DecodeReply(ExpectedReply expect, const char* command, const uint8_t* reply, size_t n,
                    char* text, size_t text_size, char* problem, size_t problem_size);

// The line for a reply that did not come whole, from the bytes that did:
// "no whole reply from PEER<why> (got 3 of 6 bytes: 7E 04 00)". why is how
// the wait ended: " within 3 s", ": connection closed", ": <error>".
Verdict DescribeIncomplete(const uint8_t* reply, size_t have, const char* peer, const char* why,
                           char* problem, size_t problem_size);

#endif
