// cardctl: sends one request to a unit's controller port and shows the reply.
//
// Built for bench work on the daemon: every exchange is one connection, one
// request, one reply, so a script can judge the unit by the exit status alone.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "controller/frames.h"

namespace {

// Turns a command line into one request frame, exchanges it for one reply over TCP and judges that
// reply by its framing, check bytes and kind. ParseArguments fills an Options that the later steps
// read but do not change; Run then connects, sends, reads and decodes. One deadline, taken before
// connecting, is handed down through Connect, SendAll and ReadReply, so time spent in one step is
// gone for the next. Parsing and decoding write their reason for failure to a caller's buffer,
// while the network helpers report through Fail themselves, so their callers add no second
// message.
constexpr int kExitGood = 0;
constexpr int kExitBadReply = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoReply = 3;

// A length byte allows 255 + 2; anything not framed is cut at this size.
constexpr size_t kReplyMax = 258;
// Room for deliberately oversized test messages, beyond the daemon's buffer.
constexpr size_t kRequestMax = 4096;
// A reply that is not a frame has no length to wait for: take what comes
// until the line has been quiet this long.
constexpr int kUnframedQuietMs = 100;
// Keeps the millisecond count in MsLeft within an int: 86400 s is 86,400,000 ms, well under
// 2,147,483,647.
constexpr double kTimeoutMax = 86400.0;

const char kUsage[] =
    "usage: cardctl [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Sends one request to a unit's controller port, reads its one reply, prints\n"
    "it as hex and decoded, and checks its check bytes.\n"
    "\n"
    "options (before COMMAND):\n"
    "  --host H      unit's address or name (default 127.0.0.1)\n"
    "  --port P      TCP port, 1..65535 (default 1888)\n"
    "  --address A   address byte of the request, 0..255 (default 1)\n"
    "  --timeout S   seconds for connecting and the whole reply, fractions\n"
    "                allowed, up to 86400 (default 3)\n"
    "  --help        this text\n"
    "  Options also take the form --port=P. Numbers are decimal or 0x-hex.\n"
    "\n"
    "commands:\n"
    "  ack                     acknowledgement request (0x20)\n"
    "  relay [on|off]          relay request (0x21): on sends 0x84, else 0x00;\n"
    "                          expects the relay reply\n"
    "  clock                   read the unit's clock (0x24); expects a clock reply\n"
    "  write-clock             send this machine's local time (0x23)\n"
    "  poll                    ask for the next event (0x25); expects an event\n"
    "                          report, or an acknowledgement when none is pending\n"
    "  remove                  remove request (0x37)\n"
    "  set-card USER SITE CARD store a card (0x83), each 0..65535\n"
    "  clear                   clear request (0x86)\n"
    "  raw HEX...              send these bytes exactly, e.g. raw 7E 04 01 20 DE FF\n"
    "                          or raw 7E040120DEFF; any reply with right check\n"
    "                          bytes counts as good\n"
    "  Commands without a stated reply expect the acknowledgement.\n"
    "\n"
    "exit status:\n"
    "  0  good reply\n"
    "  1  reply with wrong check bytes, or of the wrong kind for the command\n"
    "  2  usage error\n"
    "  3  cannot connect, or no whole reply within the timeout\n";

// Drives two choices: the payload built in ParseArguments and the reply kinds that KindExpected
// accepts. A new value that falls into the defaults there is sent without a payload and must be
// answered by an acknowledgement.
enum Command {
  kCommandAck,
  kCommandRelay,
  kCommandClock,
  kCommandWriteClock,
  kCommandPoll,
  kCommandRemove,
  kCommandSetCard,
  kCommandClear,
  kCommandRaw,
};

// One row per command word. ParseArguments compares the whole name, so abbreviations are refused,
// and the same string later opens the message about a reply of the wrong kind.
struct CommandInfo {
  const char* name;
  Command command;
  uint8_t code;  // unused for raw
};

const CommandInfo kCommands[] = {
    {"ack", kCommandAck, kCmdAck},
    {"relay", kCommandRelay, kCmdRelay},
    {"clock", kCommandClock, kCmdReadClock},
    {"write-clock", kCommandWriteClock, kCmdWriteClock},
    {"poll", kCommandPoll, kCmdReport},
    {"remove", kCommandRemove, kCmdRemove},
    {"set-card", kCommandSetCard, kCmdSetCard},
    {"clear", kCommandClear, kCmdClear},
    {"raw", kCommandRaw, 0},
};

// What the reply looks like from its start byte, size and type byte alone. Whether its check bytes
// are right is a separate question that DecodeReply settles afterwards.
enum ReplyKind {
  kReplyNotFrame,
  kReplyAck,
  kReplyRelay,
  kReplyClock,
  kReplyEvent,
  kReplyOther,
};

// The strings point at literals or into argv, so they hold as long as argv does. timeout_text
// keeps the user's spelling for messages: a timeout given as 0x10 is reported as 0x10 while
// timeout holds 16.
struct Options {
  const char* host;
  const char* port_text;
  unsigned port;
  unsigned address;
  const char* timeout_text;
  double timeout;
  Command command;
  const char* command_name;
  uint8_t request[kRequestMax];
  size_t request_size;
};

// ---- text helpers -------------------------------------------------------

// Appends to a fixed buffer; output that does not fit is cut, never overrun.
void Append(char* out, size_t size, size_t* used, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void Append(char* out, size_t size, size_t* used, const char* fmt, ...) {
  // *used stays below size, which leaves room for the terminating zero. Once that zero's place is
  // all that is left, further calls do nothing.
  if (*used + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length the full text would have had, so the update below clamps it. With
  // size 10, *used 8 and five characters to add, one character fits and *used becomes 9, not 13.
  int n = vsnprintf(out + *used, size - *used, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  *used += static_cast<size_t>(n) < size - *used ? static_cast<size_t>(n) : size - *used - 1;
}

// Two digits per byte and a space between bytes: n bytes take 3n - 1 characters. ReadReply and Run
// size their line buffers by this, as 3 times the byte count plus room for their own words.
void AppendHex(char* out, size_t size, size_t* used, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; i++) Append(out, size, used, i ? " %02X" : "%02X", bytes[i]);
}

void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* fmt, ...) {
  // A longer message, for instance one quoting a very long argument, is cut to 1023 characters.
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fflush(stdout);  // keep the order of the two streams on a shared terminal
  fprintf(stderr, "cardctl: %s\n", line);
}

// ---- argument parsing (pure) ----------------------------------------------

// Decimal or 0x-hex, nothing else: no sign, no spaces, no octal surprises.
bool ParseNumber(const char* text, unsigned long max, unsigned long* value) {
  // *value is written on success alone. A leading zero without x stays decimal, so "010" is 10.
  int base = 10;
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // Catches both an empty string and a bare "0x".
  if (*p == '\0') return false;
  unsigned long v = 0;
  for (; *p; p++) {
    int digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (base == 16 && *p >= 'a' && *p <= 'f') {
      digit = *p - 'a' + 10;
    } else if (base == 16 && *p >= 'A' && *p <= 'F') {
      digit = *p - 'A' + 10;
    } else {
      return false;
    }
    // Tests before multiplying, so v can neither pass max nor wrap. With max 65535, the text
    // "65536" reaches v = 6553 and digit 6; (65535 - 6) / 10 is 6552, so it is refused, while a
    // last digit of 5 gives 6553 and passes. The subtraction needs max to be at least 15, the
    // largest digit.
    if (v > (max - static_cast<unsigned long>(digit)) / static_cast<unsigned long>(base)) {
      return false;
    }
    v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
  }
  *value = v;
  return true;
}

// Seconds as a plain decimal ("0.5", "3") or a 0x-hex whole number.
bool ParseSeconds(const char* text, double* value) {
  unsigned long whole;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (!ParseNumber(text, static_cast<unsigned long>(kTimeoutMax), &whole)) return false;
    *value = static_cast<double>(whole);
  } else {
    // Checked by hand first: strtod would also take "inf", "1e3" and " -2".
    int digits = 0, points = 0;
    for (const char* p = text; *p; p++) {
      if (*p >= '0' && *p <= '9') {
        digits++;
      } else if (*p == '.') {
        points++;
      } else {
        return false;
      }
    }
    // Lets "5." and ".5" through but not "." alone or "1.2.3". The size of the number is judged at
    // the return.
    if (digits == 0 || points > 1) return false;
    *value = strtod(text, nullptr);
  }
  // Zero is refused here, as is a digit string so long that strtod returns infinity. *value may
  // already be overwritten when this returns false, so it counts only on true.
  return std::isfinite(*value) && *value > 0 && *value <= kTimeoutMax;
}

// Returns 0..15, or -1 for any other character, the terminating zero included. ParseHexWords
// relies on that to stop at the end of a word with an odd digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whitespace may separate bytes but never split one. On failure the reason
// goes to why.
bool ParseHexWords(char* const* words, int count, uint8_t* out, size_t max, size_t* n, char* why,
                   size_t why_size) {
  *n = 0;
  // Each word is parsed on its own, so "7E04" and "7E" "04" give the same two bytes, but "7" and
  // "E" as separate words fail: the second digit of a byte must follow the first directly.
  for (int w = 0; w < count; w++) {
    const char* p = words[w];
    for (;;) {
      while (*p == ' ' || *p == '\t') p++;
      if (*p == '\0') break;
      int hi = HexDigit(p[0]);
      int lo = hi < 0 ? -1 : HexDigit(p[1]);
      if (hi < 0 || lo < 0) {
        snprintf(why, why_size, "raw: bad hex '%s'", words[w]);
        return false;
      }
      // Tested when there is another byte to store, so exactly max bytes are still accepted.
      if (*n == max) {
        snprintf(why, why_size, "raw: more than %zu bytes", max);
        return false;
      }
      out[(*n)++] = static_cast<uint8_t>(hi << 4 | lo);
      p += 2;
    }
  }
  if (*n == 0) {
    snprintf(why, why_size, "raw needs at least one byte");
    return false;
  }
  return true;
}

// The length byte counts everything after itself, check bytes included: an empty payload gives 4
// in a frame of 6 bytes, the 6 payload bytes of set-card give 10 in a frame of 12. out must hold
// payload_size + 6 bytes, and payload_size must stay at or below 251 for the length to fit its
// byte.
size_t BuildRequest(uint8_t address, uint8_t code, const uint8_t* payload, size_t payload_size,
                    uint8_t* out) {
  size_t n = payload_size + 6;
  out[0] = kFrameStart;
  out[1] = static_cast<uint8_t>(payload_size + 4);
  out[2] = address;
  out[3] = code;
  if (payload_size) memcpy(out + 4, payload, payload_size);
  // Must come last, because the check bytes depend on the bytes filled in above.
  FillCheckBytes(out, n);
  return n;
}

// The request's payload starts at byte 4, one byte before the reply layout
// FillTimeBlockAt writes, hence the scratch frame.
void TimeBlockAt(time_t when, uint8_t* block) {
  // The scratch frame ends where the time block ends. The bytes before kTimeBlockStart are not
  // copied, so they need no values.
  uint8_t scratch[kTimeBlockStart + kTimeBlockSize];
  FillTimeBlockAt(scratch, when);
  memcpy(block, scratch + kTimeBlockStart, kTimeBlockSize);
}

// Fills opts from argv; false after writing the one-line reason to why.
// *help is set when the usage text was asked for.
bool ParseArguments(int argc, char** argv, time_t now, Options* opts, bool* help, char* why,
                    size_t why_size) {
  // Defaults go in first, so an option overwrites just what it names and a repeated one keeps its
  // last value. kUsage states the same defaults and must change with them.
  opts->host = "127.0.0.1";
  opts->port_text = "1888";
  opts->port = 1888;
  opts->address = 1;
  opts->timeout_text = "3";
  opts->timeout = 3;
  *help = false;
  int i = 1;
  // Options end at the first word without a dash. What follows the command belongs to it, so
  // --help placed there is handled as an argument, not as a request for help.
  for (; i < argc && argv[i][0] == '-'; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      *help = true;
      return true;
    }
    static const char* const kValued[] = {"--host", "--port", "--address", "--timeout"};
    const char* value = nullptr;
    const char* name = nullptr;
    for (const char* option : kValued) {
      size_t len = strlen(option);
      // A matching prefix is not enough: "--portx" begins with "--port" but has neither '=' nor
      // the end of the string after it, so it is passed over and ends as an unknown option.
      if (strncmp(arg, option, len) != 0) continue;
      if (arg[len] == '=') {
        value = arg + len + 1;
      } else if (arg[len] == '\0') {
        if (i + 1 == argc) {
          snprintf(why, why_size, "%s needs a value", option);
          return false;
        }
        // Takes the next word as it stands, even one that starts with a dash, and moves i past it
        // so that the loop does not read it as an option.
        value = argv[++i];
      } else {
        continue;
      }
      name = option;
      break;
    }
    if (!name) {
      snprintf(why, why_size, "unknown option '%s' (see --help)", arg);
      return false;
    }
    unsigned long n;
    if (strcmp(name, "--host") == 0) {
      if (*value == '\0') {
        snprintf(why, why_size, "--host needs a value");
        return false;
      }
      opts->host = value;
    } else if (strcmp(name, "--port") == 0) {
      if (!ParseNumber(value, 65535, &n) || n == 0) {
        snprintf(why, why_size, "--port: '%s' is not a port 1..65535", value);
        return false;
      }
      opts->port = static_cast<unsigned>(n);
      opts->port_text = value;
    } else if (strcmp(name, "--address") == 0) {
      if (!ParseNumber(value, 255, &n)) {
        snprintf(why, why_size, "--address: '%s' is not a number 0..255", value);
        return false;
      }
      opts->address = static_cast<unsigned>(n);
    } else {
      if (!ParseSeconds(value, &opts->timeout)) {
        snprintf(why, why_size, "--timeout: '%s' is not a number of seconds above 0 up to %.0f",
                 value, kTimeoutMax);
        return false;
      }
      opts->timeout_text = value;
    }
  }
  if (i == argc) {
    snprintf(why, why_size, "no command given (see --help)");
    return false;
  }
  const CommandInfo* info = nullptr;
  for (const CommandInfo& c : kCommands) {
    if (strcmp(argv[i], c.name) == 0) info = &c;
  }
  if (!info) {
    snprintf(why, why_size, "unknown command '%s' (see --help)", argv[i]);
    return false;
  }
  opts->command = info->command;
  opts->command_name = info->name;
  char* const* args = argv + i + 1;
  int nargs = argc - i - 1;
  uint8_t address = static_cast<uint8_t>(opts->address);

  // raw bypasses BuildRequest: the bytes go out as typed, with no check bytes added, and --address
  // has no effect on them.
  if (info->command == kCommandRaw) {
    return ParseHexWords(args, nargs, opts->request, sizeof opts->request, &opts->request_size, why,
                         why_size);
  }
  // The number of arguments the command takes; the first one beyond it is refused after the
  // switch. Commands without arguments or payload can therefore share the empty default.
  int wanted = 0;
  uint8_t payload[kTimeBlockSize];
  size_t payload_size = 0;
  switch (info->command) {
    case kCommandRelay:
      if (nargs >= 1 && strcmp(args[0], "on") != 0 && strcmp(args[0], "off") != 0) {
        snprintf(why, why_size, "relay: '%s' is neither 'on' nor 'off'", args[0]);
        return false;
      }
      // The argument is optional: a bare relay sends 0x00, the same request as relay off.
      wanted = nargs >= 1 ? 1 : 0;
      payload[0] = nargs >= 1 && strcmp(args[0], "on") == 0 ? kRelayOn : 0x00;
      payload_size = 1;
      break;
    case kCommandSetCard: {
      static const char* const kFields[] = {"USER", "SITE", "CARD"};
      wanted = 3;
      if (nargs < wanted) {
        snprintf(why, why_size, "set-card needs USER SITE CARD");
        return false;
      }
      for (size_t f = 0; f < 3; f++) {
        unsigned long v;
        if (!ParseNumber(args[f], 65535, &v)) {
          snprintf(why, why_size, "set-card: %s '%s' is not a number 0..65535", kFields[f],
                   args[f]);
          return false;
        }
        // High byte first: a USER of 258 goes out as 01 02. ParseNumber has limited v to 16 bits,
        // so the two bytes together keep the whole value.
        payload[2 * f] = static_cast<uint8_t>(v >> 8);
        payload[2 * f + 1] = static_cast<uint8_t>(v);
      }
      payload_size = 6;
      break;
    }
    case kCommandWriteClock:
      // The moment is handed in, not read here, so it is fixed before the connection is made and
      // does not move with network delays.
      TimeBlockAt(now, payload);
      payload_size = kTimeBlockSize;
      break;
    default:
      break;
  }
  if (nargs > wanted) {
    snprintf(why, why_size, "%s: unexpected argument '%s'", info->name, args[wanted]);
    return false;
  }
  opts->request_size = BuildRequest(address, info->code, payload, payload_size, opts->request);
  return true;
}

// ---- reply decoding (pure) ------------------------------------------------

ReplyKind ClassifyReply(const uint8_t* r, size_t n) {
  if (n == 0 || r[0] != kFrameStart) return kReplyNotFrame;
  // The type sits in r[3], so shorter frames are sorted out before it is read. They arise from a
  // length byte of 0 or 1, which ReadReply takes at its word.
  if (n < 4) return kReplyOther;
  if (n == kAckFrameSize && r[3] == kTypeAck) return kReplyAck;
  // Relay replies, clock replies and refused events share kTypeData, so the size has to tell them
  // apart. A frame whose size fits none of the known kinds ends as kReplyOther whatever its type.
  if (n == kRelayReplySize && r[3] == kTypeData) return kReplyRelay;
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
  // Reached by kReplyOther. The switch has no default, so a compiler can warn when a new kind is
  // left out.
  return "an unknown frame";
}

// raw takes whatever is framed, even kReplyOther. poll takes an acknowledgement as well, since
// that is the answer when no event is pending. ExpectedName puts the same choices into words, so
// the two must change together.
bool KindExpected(Command command, ReplyKind kind) {
  switch (command) {
    case kCommandRaw:
      return kind != kReplyNotFrame;
    case kCommandRelay:
      return kind == kReplyRelay;
    case kCommandClock:
      return kind == kReplyClock;
    case kCommandPoll:
      return kind == kReplyEvent || kind == kReplyAck;
    default:
      return kind == kReplyAck;
  }
}

const char* ExpectedName(Command command) {
  switch (command) {
    case kCommandRaw:
      return "a frame";
    case kCommandRelay:
      return KindName(kReplyRelay);
    case kCommandClock:
      return KindName(kReplyClock);
    case kCommandPoll:
      return "an event report or an acknowledgement";
    default:
      return KindName(kReplyAck);
  }
}

// "2024-03-05 14:07:09 (Tuesday)" from a time block; values out of range are
// shown as they came, since spotting them is the point of a bench tool.
void AppendTimeBlock(char* out, size_t size, size_t* used, const uint8_t* t) {
  static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  // The block runs second, minute, hour, weekday, day, month, year since 2000. The bytes 09 07 0E
  // 03 05 03 18 therefore print as 2024-03-05 14:07:09 (Tuesday).
  Append(out, size, used, "%04u-%02u-%02u %02u:%02u:%02u ", 2000u + t[6], t[5], t[4], t[2], t[1],
         t[0]);
  // Weekdays count from 1 for Sunday, hence the - 1 in the lookup. The range test keeps a 0 or an
  // 8 from indexing outside kDays.
  if (t[3] >= 1 && t[3] <= 7) {
    Append(out, size, used, "(%s)", kDays[t[3] - 1]);
  } else {
    Append(out, size, used, "(weekday %u?)", t[3]);
  }
}

// Turns the reply into the text for standard output and the exit status; on
// a bad reply the one-line reason goes to problem.
int DecodeReply(Command command, const char* command_name, const uint8_t* r, size_t n, char* text,
                size_t text_size, char* problem, size_t problem_size) {
  // Expects 1 to kReplyMax bytes: r[0] is read without a test, and expect below holds kReplyMax.
  // The decoded text is built whatever the verdict, so a bad reply can still be inspected.
  // Failures are ranked as no frame, wrong check bytes, wrong kind, and the first one found is
  // reported.
  size_t used = 0;
  text[0] = '\0';
  problem[0] = '\0';
  Append(text, text_size, &used, "reply: ");
  AppendHex(text, text_size, &used, r, n);
  Append(text, text_size, &used, "\n");

  ReplyKind kind = ClassifyReply(r, n);
  switch (kind) {
    case kReplyNotFrame:
      Append(text, text_size, &used, "not a frame: first byte 0x%02X, not 0x7E\n", r[0]);
      snprintf(problem, problem_size, "reply is not a frame (first byte 0x%02X)", r[0]);
      return kExitBadReply;
    case kReplyAck:
      Append(text, text_size, &used, "acknowledgement%s\n",
             command == kCommandPoll ? " (no event pending)" : "");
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
      unsigned user = static_cast<unsigned>(r[kEventUserHigh] << 8 | r[kEventUserLow]);
      // The card number is two 16-bit halves, each high byte first and printed as five decimal
      // digits: 12 34 and 56 78 are 04660 and 22136, so the card reads 0466022136.
      unsigned high = static_cast<unsigned>(r[kEventIdHighHigh] << 8 | r[kEventIdHighLow]);
      unsigned low = static_cast<unsigned>(r[kEventIdLowHigh] << 8 | r[kEventIdLowLow]);
      // ClassifyReply lets two types through as events, so whatever is not kTypeAccepted here is
      // kTypeData, a refusal.
      Append(text, text_size, &used, "event: %s, user %u, card %05u%05u, ",
             r[kEventType] == kTypeAccepted ? "accepted" : "refused", user, high, low);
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

  if (!CheckBytesValid(r, n)) {
    if (n >= 4) {
      // The right check bytes are worked out on a copy, so that received and expected values can
      // be shown side by side and r stays as it came.
      uint8_t expect[kReplyMax];
      memcpy(expect, r, n);
      FillCheckBytes(expect, n);
      Append(text, text_size, &used, "check bytes: wrong (%02X %02X, expected %02X %02X)\n",
             r[n - 2], r[n - 1], expect[n - 2], expect[n - 1]);
    } else {
      Append(text, text_size, &used, "check bytes: missing\n");
    }
    snprintf(problem, problem_size, "reply has wrong check bytes");
    return kExitBadReply;
  }
  Append(text, text_size, &used, "check bytes: good\n");
  // A frame with good check bytes can still be the wrong answer, such as an acknowledgement where
  // clock needs the time. That is exit status 1 as well.
  if (!KindExpected(command, kind)) {
    snprintf(problem, problem_size, "%s expects %s, got %s", command_name, ExpectedName(command),
             KindName(kind));
    return kExitBadReply;
  }
  return kExitGood;
}

// ---- the exchange ----------------------------------------------------------

double Now() {
  // The monotonic clock does not jump when the system time is set, so a deadline made from it
  // keeps its length.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Milliseconds left, rounded up so that poll never wakes just short of it.
int MsLeft(double deadline) {
  double left = deadline - Now();
  // With 0, poll looks once and returns without blocking; a negative timeout would make it wait
  // without limit.
  if (left <= 0) return 0;
  return static_cast<int>(std::ceil(left * 1000.0));
}

// 1 ready, 0 deadline passed, -1 error (errno set).
int WaitFor(int fd, short events, int ms) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    // An error or hang-up on the socket also counts as ready. The caller's following SO_ERROR
    // check, send or recv finds out what happened.
    int rc = poll(&p, 1, ms);
    if (rc >= 0) return rc;
    if (errno != EINTR) return -1;
  }
}

void FormatPeer(const Options& o, char* out, size_t size) {
  if (strchr(o.host, ':')) {
    snprintf(out, size, "[%s]:%u", o.host, o.port);  // IPv6: keep the port readable
  } else {
    snprintf(out, size, "%s:%u", o.host, o.port);
  }
}

// Returns a connected non-blocking socket, or -1 after reporting why.
int Connect(const Options& o, double deadline) {
  char peer[300];
  FormatPeer(o, peer, sizeof peer);
  char service[8];
  snprintf(service, sizeof service, "%u", o.port);
  // AF_UNSPEC asks for IPv4 and IPv6 addresses alike, and AI_NUMERICSERV keeps the port from being
  // looked up as a service name.
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  int rc = getaddrinfo(o.host, service, &hints, &list);
  if (rc != 0) {
    Fail("cannot resolve host '%s': %s", o.host, gai_strerror(rc));
    return -1;
  }
  int err = 0;
  bool timed_out = false;
  int fd = -1;
  // Addresses are tried in list order until one connects. A failure leaves its reason in err and
  // moves on, so the message at the end gives the reason of the last one tried.
  for (struct addrinfo* a = list; a && fd < 0; a = a->ai_next) {
    int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      err = errno;
      continue;
    }
    if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      fd = s;
      break;
    }
    // On a non-blocking socket EINPROGRESS means that the connection is still being set up;
    // another error is final for this address.
    if (errno != EINPROGRESS) {
      err = errno;
      close(s);
      continue;
    }
    int ready = WaitFor(s, POLLOUT, MsLeft(deadline));
    if (ready == 0) {
      // The remaining addresses share the same deadline, so there is no time left to try them.
      timed_out = true;
      close(s);
      break;
    }
    socklen_t len = sizeof err;
    // Ready does not mean connected: a refused connection also ends the wait. SO_ERROR holds the
    // outcome, 0 on success, and overwrites an err left by an earlier address.
    if (ready < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (ready > 0 && err == 0) {
      fd = s;
    } else {
      close(s);
    }
  }
  freeaddrinfo(list);
  if (fd < 0) {
    if (timed_out) {
      Fail("cannot connect to %s: no answer within %s s", peer, o.timeout_text);
    } else {
      Fail("cannot connect to %s: %s", peer, strerror(err));
    }
    return -1;
  }
  // Lets a small request go out at once instead of being held back by TCP to merge with later
  // data. The result is ignored, as the exchange works without it.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const uint8_t* data, size_t n, double deadline, const Options& o,
             const char* peer) {
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL turns a send on a closed connection into an EPIPE error. Otherwise SIGPIPE
    // could end the process before it reports the failure and returns exit status 3.
    ssize_t w = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full send buffer shows as EAGAIN, and the wait happens in poll, where the deadline
      // applies. If poll itself fails, control drops to the general message below with poll's
      // errno.
      int ready = WaitFor(fd, POLLOUT, MsLeft(deadline));
      if (ready > 0) continue;
      if (ready == 0) {
        Fail("%s took no whole request within %s s", peer, o.timeout_text);
        return false;
      }
    }
    Fail("cannot send to %s: %s", peer, strerror(errno));
    return false;
  }
  return true;
}

// Reads up to want bytes into buf[*have..]; 1 when complete, 0 on the
// deadline, -1 when the peer closed, -2 on an error (errno set).
int ReadUpTo(int fd, uint8_t* buf, size_t* have, size_t want, double deadline) {
  // Reads first and waits when nothing is there, so bytes that have already arrived count even if
  // the deadline has just passed. *have keeps its progress on a failing return, which lets
  // ReadReply show the part received. Asking for no more than want leaves bytes behind the frame
  // unread.
  while (*have < want) {
    ssize_t r = recv(fd, buf + *have, want - *have, 0);
    if (r > 0) {
      *have += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -2;
    int ready = WaitFor(fd, POLLIN, MsLeft(deadline));
    if (ready == 0) return 0;
    if (ready < 0) return -2;
  }
  return 1;
}

// Reads one reply by its length byte. Returns its size, or 0 after
// reporting why there is none.
size_t ReadReply(int fd, const Options& o, double deadline, uint8_t* buf) {
  char peer[300];
  FormatPeer(o, peer, sizeof peer);
  size_t have = 0;
  size_t want = 2;
  // buf must hold kReplyMax bytes. Reading goes in steps: the first byte decides whether this is a
  // frame at all, the second gives the length, and the amount still to come follows from that.
  int rc = ReadUpTo(fd, buf, &have, 1, deadline);
  if (rc == 1 && buf[0] != kFrameStart) {
    // Unframed: whatever arrives before a short quiet spell is the reply.
    while (have < kReplyMax) {
      ssize_t r = recv(fd, buf + have, kReplyMax - have, 0);
      if (r > 0) {
        have += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
      int ms = MsLeft(deadline);
      // Waits for the quiet time or for what is left until the deadline, whichever is shorter.
      // Silence, a failed poll, a close or a full buffer ends the reply as it stands. have is at
      // least 1 here, so the result cannot be mistaken for the 0 that means no reply.
      if (WaitFor(fd, POLLIN, ms < kUnframedQuietMs ? ms : kUnframedQuietMs) != 1) break;
    }
    return have;
  }
  if (rc == 1) rc = ReadUpTo(fd, buf, &have, want, deadline);
  if (rc == 1) {
    // A length byte of 04 makes want 6, and hex 11 makes it 19. The largest value, FF, gives 257,
    // which fits kReplyMax. With 00 the two bytes already read are the whole reply.
    want = static_cast<size_t>(buf[1]) + 2;
    rc = ReadUpTo(fd, buf, &have, want, deadline);
  }
  int err = errno;  // before the formatting below can touch it
  if (rc == 1) return have;

  char got[kReplyMax * 3 + 32] = "";
  size_t used = 0;
  // After a single byte the length is not yet known, so no total can be named. From two bytes on,
  // want holds the size the frame announced.
  if (have == 1) {
    Append(got, sizeof got, &used, " (got 1 byte: ");
  } else if (have > 1) {
    Append(got, sizeof got, &used, " (got %zu of %zu bytes: ", have, want);
  }
  if (have > 0) {
    AppendHex(got, sizeof got, &used, buf, have);
    Append(got, sizeof got, &used, ")");
  }
  const char* what = have > 0 ? "no whole reply" : "no reply";
  if (rc == 0) {
    Fail("%s from %s within %s s%s", what, peer, o.timeout_text, got);
  } else if (rc == -1) {
    Fail("%s from %s: connection closed%s", what, peer, got);
  } else {
    Fail("%s from %s: %s%s", what, peer, strerror(err), got);
  }
  return 0;
}

int Run(const Options& o) {
  double deadline = Now() + o.timeout;
  int fd = Connect(o, deadline);
  if (fd < 0) return kExitNoReply;
  char peer[300];
  FormatPeer(o, peer, sizeof peer);
  if (!SendAll(fd, o.request, o.request_size, deadline, o, peer)) {
    close(fd);
    return kExitNoReply;
  }
  {
    // Printed once the whole request has been sent and before the reply is awaited, so the request
    // is on record even when no reply comes.
    char line[kRequestMax * 3 + 16];
    size_t used = 0;
    Append(line, sizeof line, &used, "request: ");
    AppendHex(line, sizeof line, &used, o.request, o.request_size);
    puts(line);
  }
  uint8_t reply[kReplyMax];
  size_t n = ReadReply(fd, o, deadline, reply);
  close(fd);
  if (n == 0) return kExitNoReply;

  char text[4096];
  char problem[256];
  int status =
      DecodeReply(o.command, o.command_name, reply, n, text, sizeof text, problem, sizeof problem);
  fputs(text, stdout);
  if (status != kExitGood) Fail("%s", problem);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  static Options opts;  // the request buffer is too big to want on the stack
  bool help = false;
  char why[512];
  // A usage error ends with status 2 before a socket is opened, which lets a script tell a
  // mistyped call from a silent unit, status 3.
  if (!ParseArguments(argc, argv, time(nullptr), &opts, &help, why, sizeof why)) {
    Fail("%s", why);
    return kExitUsage;
  }
  // For --help, ParseArguments returns true before it has built a request, so this test must stay
  // ahead of Run.
  if (help) {
    fputs(kUsage, stdout);
    return kExitGood;
  }
  return Run(opts);
}
