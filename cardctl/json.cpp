/*
 * Builds JSON lines by appending to a fixed buffer, and turns judged replies into such lines. A
 * line starts with JsonBegin, takes fields in the order of the calls and closes with JsonEnd; the
 * JsonLine carries the fill level and the comma state between them. Field names go through Key,
 * and text through Put, which keeps it in bounds; hex bytes go through AppendHex. ReplyJson wraps
 * JsonReplyFields, which returns the same verdict from JudgeReply that decided the fields, so line
 * and result agree.
 */
#include "cardctl/json.h"

#include <cstdio>
#include <cstring>

#include "frames/frames.h"
#include "hex/hex.h"

namespace {

void Put(JsonLine* j, const char* s, size_t n) {
  // One byte is kept for the NUL. With size 10 and used 7, a piece of five is cut to two and used
  // becomes 9; after that Put adds nothing more, so a later short piece cannot slip in behind the
  // gap.
  if (j->used + 1 >= j->size) return;
  size_t room = j->size - j->used - 1;
  if (n > room) n = room;
  memcpy(j->out + j->used, s, n);
  j->used += n;
  j->out[j->used] = '\0';
}

void Put(JsonLine* j, const char* s) { Put(j, s, strlen(s)); }

// The key is written without escaping, so it must hold no quote, backslash or control character.
void Key(JsonLine* j, const char* key) {
  if (j->any) Put(j, ",");
  j->any = true;
  Put(j, "\"");
  Put(j, key);
  Put(j, "\":");
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence at s (n bytes left), 0 when there is none:
// no overlong forms, no surrogates, nothing past U+10FFFF.
size_t Utf8Length(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  // C0, C1 and F5 to FF start no valid sequence. ASCII gives 0 as well, so the caller has to deal
  // with it first.
  size_t len = c >= 0xC2 && c <= 0xDF   ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
  // A sequence cut off by the end of the string counts as none, and nothing past the end is read.
  if (len == 0 || len > n) return 0;
  for (size_t i = 1; i < len; i++) {
    if (!Continuation(s[i])) return 0;
  }
  // The lead byte alone leaves these open: E0 80 would be overlong, and ED A0 80 would be the
  // surrogate U+D800.
  if ((c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] > 0x9F)) return 0;
  // Likewise F0 80 would be overlong, and F4 90 80 80 would be U+110000, one past the last code
  // point.
  if ((c == 0xF0 && s[1] < 0x90) || (c == 0xF4 && s[1] > 0x8F)) return 0;
  return len;
}

const char* KindKey(ReplyKind kind) {
  switch (kind) {
    case kReplyNotFrame:
      return "not_frame";
    case kReplyAck:
      return "ack";
    case kReplyRelay:
      return "relay";
    case kReplyClock:
      return "clock";
    case kReplyEvent:
      return "event";
    // Shares the name after the switch. There is no default, so a compiler that checks switches
    // over enums can point out a kind added later.
    case kReplyOther:
      break;
  }
  return "frame";
}

void TimeFields(JsonLine* j, const uint8_t* block, uint8_t address) {
  char when[32];
  FormatTimeBlock(block, when, sizeof when);
  JsonText(j, "time", when);
  JsonNumber(j, "weekday", block[3]);  // 1 for Sunday, as the unit counts
  JsonNumber(j, "address", address);
}

}  // namespace

void JsonBegin(JsonLine* j, char* out, size_t size) {
  *j = JsonLine{out, size, 0, false};
  // With a size of 1 Put has no room at all, so the empty string must be set here.
  if (size > 0) out[0] = '\0';
  Put(j, "{");
}

void JsonText(JsonLine* j, const char* key, const char* value) {
  Key(j, key);
  Put(j, "\"");
  // Where plain char is signed, bytes from 80 up would be negative and pass for control characters
  // below.
  const unsigned char* s = reinterpret_cast<const unsigned char*>(value);
  size_t n = strlen(value);
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    char esc[8];
    if (c == '"' || c == '\\') {
      snprintf(esc, sizeof esc, "\\%c", c);
      Put(j, esc);
    } else if (c == '\n') {
      Put(j, "\\n");
    } else if (c < 0x20) {
      snprintf(esc, sizeof esc, "\\u%04X", c);
      Put(j, esc);
    } else if (c < 0x80) {
      Put(j, value + i, 1);
    } else {
      size_t len = Utf8Length(s + i, n - i);
      if (len == 0) {
        Put(j, "\\uFFFD");
        i++;
        continue;
      }
      Put(j, value + i, len);
      i += len;
      continue;
    }
    i++;
  }
  Put(j, "\"");
}

void JsonNumber(JsonLine* j, const char* key, unsigned long value) {
  char text[24];
  snprintf(text, sizeof text, "%lu", value);
  Key(j, key);
  Put(j, text);
}

void JsonSeconds(JsonLine* j, const char* key, double value) {
  char text[32];
  // NaN fails the comparison too and becomes 0.000, as JSON has no way to write it.
  snprintf(text, sizeof text, "%.3f", value >= 0 ? value : 0.0);
  Key(j, key);
  Put(j, text);
}

void JsonBool(JsonLine* j, const char* key, bool value) {
  Key(j, key);
  Put(j, value ? "true" : "false");
}

void JsonHex(JsonLine* j, const char* key, const uint8_t* bytes, size_t n) {
  Key(j, key);
  Put(j, "\"");
  // Put keeps used below any size but 0, so this skips only a buffer of no size. AppendHex moves
  // used on itself.
  if (j->used < j->size) AppendHex(j->out, j->size, &j->used, bytes, n);
  Put(j, "\"");
}

void JsonEnd(JsonLine* j) { Put(j, "}\n"); }

Verdict JsonReplyFields(JsonLine* j, ExpectedReply expect, const char* command, const uint8_t* r,
                        size_t n) {
  ReplyJudgement judged;
  JudgeReply(expect, command, r, n, &judged);
  JsonHex(j, "reply", r, n);
  JsonText(j, "kind", KindKey(judged.kind));
  // The fixed offsets here and for events have no length test of their own; they count on
  // JudgeReply to name these kinds only for replies long enough.
  if (judged.kind == kReplyClock) TimeFields(j, r + kTimeBlockStart, r[4]);
  if (judged.kind == kReplyEvent) {
    char card[16];
    EventCardNumber(r, card, sizeof card);
    JsonText(j, "event", r[kEventType] == kTypeAccepted ? "accepted" : "refused");
    JsonNumber(j, "user", EventUser(r));
    JsonText(j, "card", card);
    TimeFields(j, r + kTimeBlockStart, r[kEventAddress1]);
  }
  // A frame of another kind may be shorter than this, so the type byte is read only when it is
  // there.
  if (judged.kind == kReplyOther && n >= 4) JsonNumber(j, "type", r[3]);
  if (judged.kind == kReplyOther) JsonNumber(j, "size", n);
  if (judged.kind != kReplyNotFrame) {
    // Indexed by judged.check, so the order must stay that of its enum.
    static const char* const kCheck[] = {"good", "wrong", "missing"};
    JsonText(j, "check_bytes", kCheck[judged.check]);
    if (judged.check == kCheckWrong) JsonHex(j, "expected_check", judged.expected_check, 2);
  }
  if (judged.verdict != kVerdictGood) JsonText(j, "error", judged.problem);
  return judged.verdict;
}

Verdict ReplyJson(ExpectedReply expect, const char* command, const uint8_t* request,
                  size_t request_size, const uint8_t* reply, size_t n, char* out, size_t size) {
  JsonLine j;
  JsonBegin(&j, out, size);
  JsonText(&j, "command", command);
  if (request) JsonHex(&j, "request", request, request_size);
  Verdict verdict = JsonReplyFields(&j, expect, command, reply, n);
  JsonEnd(&j);
  return verdict;
}

void ErrorJson(const char* command, const char* error, char* out, size_t size) {
  JsonLine j;
  JsonBegin(&j, out, size);
  if (command[0] != '\0') JsonText(&j, "command", command);
  JsonText(&j, "error", error);
  JsonEnd(&j);
}
