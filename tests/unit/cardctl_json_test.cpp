/*
 * Pins the exact JSON and plain-text lines cardctl writes for replies, errors and watched events.
 * Frames are given as hex text and turned into bytes with Bytes, and the same hex text is then
 * expected back inside the JSON. The middle tests drive the JSON writer directly: JsonBegin ties a
 * JsonLine to a buffer, the member calls append in order, and JsonEnd closes the line. The
 * comparisons depend on a NUL-terminated result in the caller's buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cardctl/json.h"
#include "cardctl/reply.h"
#include "cardctl/watch.h"
#include "tests/unit/test_bytes.h"
#include "tests/unit/test_replies.h"

namespace {

// The check bytes can be worked out by hand: XOR the bytes after the length byte into 0xFF, then
// add those bytes and that result, keeping the low eight bits. For 7E 04 01 20 that is FF^01^20 =
// DE and 01+20+DE = FF. The reply 7E 04 00 04 FA FF should therefore end in FB FF, which is what
// expected_check reports.
TEST(CardctlJson, Replies) {
  struct Case {
    const char* command;
    ExpectedReply expect;
    const char* request;  // null: left out, as watch's polls are
    const char* reply;
    Verdict verdict;
    const char* kind;
    // Starts with a comma because it is pasted straight after the kind value. The weekday counts
    // from Sunday as 1: 2024-03-05, a Tuesday, is 3 and 2025-03-01, a Saturday, is 7.
    const char* fields;  // after "kind"
  } cases[] = {
      {"ack", kExpectAck, "7E 04 01 20 DE FF", kAck, kVerdictGood, "ack",
       ",\"check_bytes\":\"good\""},
      {"poll", kExpectEventOrAck, "7E 04 01 25 DB 01", kAck, kVerdictGood, "ack",
       ",\"check_bytes\":\"good\""},
      {"relay", kExpectRelay, "7E 05 01 21 84 5B 01", kRelayReply, kVerdictGood, "relay",
       ",\"check_bytes\":\"good\""},
      {"clock", kExpectClock, "7E 04 01 24 DA FF", kClockReply, kVerdictGood, "clock",
       ",\"time\":\"2024-03-05 14:07:09\",\"weekday\":3,\"address\":1,\"check_bytes\":\"good\""},
      {"poll", kExpectEventOrAck, "7E 04 01 25 DB 01", kAcceptedEvent, kVerdictGood, "event",
       ",\"event\":\"accepted\",\"user\":5,\"card\":\"0466022136\",\"time\":\"2024-03-05 "
       "14:07:09\",\"weekday\":3,\"address\":1,\"check_bytes\":\"good\""},
      {"watch", kExpectEventOrAck, nullptr, kRefusedEvent, kVerdictGood, "event",
       ",\"event\":\"refused\",\"user\":258,\"card\":\"0000000007\",\"time\":\"2025-03-01 "
       "08:30:00\",\"weekday\":7,\"address\":7,\"check_bytes\":\"good\""},
      {"raw", kExpectAnyFrame, "7E 04 01 20 DE FF", kOddFrame, kVerdictGood, "frame",
       ",\"type\":9,\"size\":7,\"check_bytes\":\"good\""},
      // Bad replies keep their fields and add the error.
      {"clock", kExpectClock, "7E 04 01 24 DA FF", kAck, kVerdictWrong, "ack",
       ",\"check_bytes\":\"good\",\"error\":\"clock expects a clock reply, got an "
       "acknowledgement\""},
      {"ack", kExpectAck, "7E 04 01 20 DE FF", "7E 04 00 04 FA FF", kVerdictWrong, "ack",
       ",\"check_bytes\":\"wrong\",\"expected_check\":\"FB FF\",\"error\":\"reply has wrong check "
       "bytes\""},
      {"clear", kExpectAck, "7E 04 01 86 78 FF", "7E 00", kVerdictWrong, "frame",
       ",\"size\":2,\"check_bytes\":\"missing\",\"error\":\"reply has wrong check bytes\""},
      {"ack", kExpectAck, "7E 04 01 20 DE FF", "48 45 4C 4C 4F", kVerdictWrong, "not_frame",
       ",\"error\":\"reply is not a frame (first byte 0x48)\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.reply);
    std::vector<uint8_t> request = Bytes(c.request ? c.request : "");
    std::vector<uint8_t> reply = Bytes(c.reply);
    char out[kJsonLineMax];
    // The null is passed explicitly, since data() of an empty vector need not be a null pointer.
    EXPECT_EQ(ReplyJson(c.expect, c.command, c.request ? request.data() : nullptr, request.size(),
                        reply.data(), reply.size(), out, sizeof out),
              c.verdict);
    // The order of members is fixed: command, request if there is one, reply, kind, then the rest.
    // A bad verdict does not shorten the line; the error goes last.
    std::string expected = std::string("{\"command\":\"") + c.command + "\"";
    if (c.request) expected += std::string(",\"request\":\"") + c.request + "\"";
    expected += std::string(",\"reply\":\"") + c.reply + "\",\"kind\":\"" + c.kind + "\"" +
                c.fields + "}\n";
    EXPECT_EQ(out, expected);
  }
}

// Of the control bytes tried, only newline gets a short escape; the others below 0x20 become a
// four-digit uppercase hex escape, and 0x7F goes through untouched. A broken sequence costs one
// U+FFFD per bad byte and does not swallow what follows: E2 82 z gives two replacements and then
// z.
TEST(CardctlJson, TextIsEscapedAndStaysUtf8) {
  struct Case {
    const char* text;
    const char* json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\unit", "\"C:\\\\unit\""},
      {"two\nlines\r\n", "\"two\\nlines\\u000D\\n\""},
      {"tab\there\x01\x1F", "\"tab\\u0009here\\u0001\\u001F\""},
      {"\x7F", "\"\x7F\""},
      // UTF-8 passes as it is, in all its lengths.
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91\""},
      // Anything else becomes U+FFFD, a byte at a time.
      {"\xFF", "\"\\uFFFD\""},
      {"a\x80z", "\"a\\uFFFDz\""},
      {"\xC0\x80", "\"\\uFFFD\\uFFFD\""},                        // overlong NUL
      {"\xE0\x80\x80", "\"\\uFFFD\\uFFFD\\uFFFD\""},             // overlong
      {"\xED\xA0\x80", "\"\\uFFFD\\uFFFD\\uFFFD\""},             // a surrogate
      {"\xF4\x90\x80\x80", "\"\\uFFFD\\uFFFD\\uFFFD\\uFFFD\""},  // past U+10FFFF
      {"\xE2\x82", "\"\\uFFFD\\uFFFD\""},                        // cut short
      {"\xE2\x82z", "\"\\uFFFD\\uFFFDz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[256];
    JsonLine j;
    JsonBegin(&j, out, sizeof out);
    JsonText(&j, "k", c.text);
    JsonEnd(&j);
    EXPECT_EQ(std::string(out), std::string("{\"k\":") + c.json + "}\n");
  }
}

TEST(CardctlJson, FieldsAndCutting) {
  char out[256];
  JsonLine j;
  JsonBegin(&j, out, sizeof out);
  JsonNumber(&j, "n", 4294967295UL);
  JsonBool(&j, "yes", true);
  JsonBool(&j, "no", false);
  // Seconds are rounded to three decimals, so 1.23456 becomes 1.235, and a negative time is
  // written as 0.000.
  JsonSeconds(&j, "s", 1.23456);
  JsonSeconds(&j, "neg", -0.5);
  const uint8_t bytes[] = {0x7E, 0x04, 0x00};
  JsonHex(&j, "hex", bytes, sizeof bytes);
  // A length of zero still writes the member, with an empty string as its value.
  JsonHex(&j, "none", bytes, 0);
  JsonEnd(&j);
  EXPECT_STREQ(out,
               "{\"n\":4294967295,\"yes\":true,\"no\":false,\"s\":1.235,\"neg\":0.000,"
               "\"hex\":\"7E 04 00\",\"none\":\"\"}\n");

  // A line too long for its buffer is cut, never overrun.
  for (size_t size : {1, 2, 8, 17}) {
    SCOPED_TRACE(size);
    char small[32];
    // The filler makes a write past the limit visible: small[size] must still be x afterwards. The
    // largest size, 17, lies inside the 32 bytes, so that index is valid.
    memset(small, 'x', sizeof small);
    JsonBegin(&j, small, size);
    JsonText(&j, "error", "a long message that does not fit");
    JsonHex(&j, "hex", bytes, sizeof bytes);
    JsonEnd(&j);
    // A cut line fills its buffer: size 8 holds seven characters and the NUL, size 1 just the NUL.
    // JsonHex and JsonEnd still run once it is full and must leave the length alone.
    EXPECT_EQ(strlen(small), size - 1);
    EXPECT_EQ(small[size], 'x');
  }
}

TEST(CardctlJson, Errors) {
  char out[256];
  ErrorJson("ack", "cannot connect to 127.0.0.1:1888: Connection refused", out, sizeof out);
  EXPECT_STREQ(out,
               "{\"command\":\"ack\",\"error\":\"cannot connect to 127.0.0.1:1888: Connection "
               "refused\"}\n");
  ErrorJson("", "unknown command 'x' (see --help)", out, sizeof out);
  EXPECT_STREQ(out, "{\"error\":\"unknown command 'x' (see --help)\"}\n");
}

TEST(CardctlWatch, Lines) {
  std::vector<uint8_t> accepted = Bytes(kAcceptedEvent);
  std::vector<uint8_t> refused = Bytes(kRefusedEvent);
  char out[kJsonLineMax];
  // FormatWatchEvent gets no frame length, so the caller has to hand it a complete event frame.
  FormatWatchEvent(accepted.data(), false, out, sizeof out);
  EXPECT_STREQ(out, "2024-03-05 14:07:09 accepted user 5 card 0466022136\n");
  FormatWatchEvent(refused.data(), false, out, sizeof out);
  EXPECT_STREQ(out, "2025-03-01 08:30:00 refused user 258 card 0000000007\n");
  FormatWatchEvent(accepted.data(), true, out, sizeof out);
  // The members match the watch case in the Replies test; there is no request member here either.
  EXPECT_EQ(std::string(out),
            std::string("{\"command\":\"watch\",\"reply\":\"") + kAcceptedEvent +
                "\",\"kind\":\"event\",\"event\":\"accepted\",\"user\":5,\"card\":\"0466022136\","
                "\"time\":\"2024-03-05 14:07:09\",\"weekday\":3,\"address\":1,"
                "\"check_bytes\":\"good\"}\n");

  struct Case {
    unsigned long events;
    const char* end;
    const char* end_json;
    // The plain stopped text has no newline, unlike the plain end text, so whoever prints it must
    // add one. Both JSON forms bring their own.
    const char* stopped;
    const char* stopped_json;
  } cases[] = {
      {0, "watch ended: 0 events seen\n", "{\"command\":\"watch\",\"events\":0}\n",
       "lost (0 events seen)", "{\"command\":\"watch\",\"error\":\"lost\",\"events\":0}\n"},
      {1, "watch ended: 1 event seen\n", "{\"command\":\"watch\",\"events\":1}\n",
       "lost (1 event seen)", "{\"command\":\"watch\",\"error\":\"lost\",\"events\":1}\n"},
      {3, "watch ended: 3 events seen\n", "{\"command\":\"watch\",\"events\":3}\n",
       "lost (3 events seen)", "{\"command\":\"watch\",\"error\":\"lost\",\"events\":3}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    FormatWatchEnd(c.events, false, out, sizeof out);
    EXPECT_STREQ(out, c.end);
    FormatWatchEnd(c.events, true, out, sizeof out);
    EXPECT_STREQ(out, c.end_json);
    FormatWatchStopped(c.events, "lost", false, out, sizeof out);
    EXPECT_STREQ(out, c.stopped);
    FormatWatchStopped(c.events, "lost", true, out, sizeof out);
    EXPECT_STREQ(out, c.stopped_json);
  }
}

}  // namespace
