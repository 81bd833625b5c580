// cardctl --json: one JSON object a line, built in a fixed buffer. Pure.
#ifndef CARDLINK_CARDCTL_JSON_H
#define CARDLINK_CARDCTL_JSON_H

#include <cstddef>
#include <cstdint>

#include "cardctl/reply.h"

// Room for the longest line: a raw request of 4096 bytes as hex, a whole
// reply, and an error message in which every byte needed escaping.
constexpr size_t kJsonLineMax = 24576;

struct JsonLine {
  char* out;
  size_t size;
  size_t used;
  bool any;  // a field written already, so the next needs its comma
};

// "{" into out; each field appends "key":value; JsonEnd closes with "}\n".
// What does not fit is cut, never overrun, so size the buffer to its line.
void JsonBegin(JsonLine* j, char* out, size_t size);
// Control characters and bytes that are not UTF-8 are escaped, so the line
// stays valid whatever a host name, a file or a reply held.
void JsonText(JsonLine* j, const char* key, const char* value);
void JsonNumber(JsonLine* j, const char* key, unsigned long value);
void JsonSeconds(JsonLine* j, const char* key, double value);  // three decimals
void JsonBool(JsonLine* j, const char* key, bool value);
void JsonHex(JsonLine* j, const char* key, const uint8_t* bytes, size_t n);  // "7E 04 ..."
void JsonEnd(JsonLine* j);

// The fields of a reply, judged against what the request expects: "reply"
// (hex), "kind" (ack, relay, clock, event, frame, not_frame), "check_bytes",
// the decoded fields of its kind, and "error" unless it is good.
Verdict JsonReplyFields(JsonLine* j, ExpectedReply expect, const char* command,
                        const uint8_t* reply, size_t n);

// A whole line for one request and its reply; request may be null (watch's
// polls). Returns the verdict, as DecodeReply does.
Verdict ReplyJson(ExpectedReply expect, const char* command, const uint8_t* request,
                  size_t request_size, const uint8_t* reply, size_t n, char* out, size_t size);

// {"command":...,"error":...}; an empty command is left out.
void ErrorJson(const char* command, const char* error, char* out, size_t size);

#endif
