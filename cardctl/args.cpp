#include "cardctl/args.h"

#include <errno.h>
#include <getopt.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cardctl/load.h"
#include "cardctl/watch.h"
#include "cardctl/words.h"
#include "frames/frames.h"
#include "hex/hex.h"

namespace {

struct CommandInfo {
  const char* name;
  uint8_t code;  // 0 for raw, load and watch, which build their own requests
  ExpectedReply expect;
  CardctlMode mode;
};

const CommandInfo kCommands[] = {
    {"ack", kCmdAck, kExpectAck, kModeRequest},
    {"relay", kCmdRelay, kExpectRelay, kModeRequest},
    {"clock", kCmdReadClock, kExpectClock, kModeRequest},
    {"write-clock", kCmdWriteClock, kExpectAck, kModeRequest},
    {"poll", kCmdPoll, kExpectEventOrAck, kModeRequest},
    {"remove", kCmdRemove, kExpectAck, kModeRequest},
    {"set-card", kCmdSetCard, kExpectAck, kModeRequest},
    {"clear", kCmdClear, kExpectAck, kModeRequest},
    {"raw", 0, kExpectAnyFrame, kModeRequest},
    {"load", 0, kExpectAck, kModeLoad},
    {"watch", 0, kExpectEventOrAck, kModeWatch},
};

// Above any character, so no code getopt_long returns can be mistaken for one.
enum OptionCode {
  kOptionHost = 256,
  kOptionPort,
  kOptionAddress,
  kOptionTimeout,
  kOptionJson,
  kOptionHelp,
};

const struct option kOptions[] = {
    {"host", required_argument, nullptr, kOptionHost},
    {"port", required_argument, nullptr, kOptionPort},
    {"address", required_argument, nullptr, kOptionAddress},
    {"timeout", required_argument, nullptr, kOptionTimeout},
    {"json", no_argument, nullptr, kOptionJson},
    {"help", no_argument, nullptr, kOptionHelp},
    {nullptr, 0, nullptr, 0},
};

const char* OptionName(int code) {
  for (const struct option& o : kOptions) {
    if (o.name && o.val == code) return o.name;
  }
  return "";
}

// getopt_long also takes abbreviations such as --ho; cardctl takes options
// only in full, so an abbreviation in a script cannot come to mean another
// option once one is added.
bool InFull(const char* arg, const char* name) {
  size_t len = strlen(name);
  return strncmp(arg, "--", 2) == 0 && strncmp(arg + 2, name, len) == 0 &&
         (arg[2 + len] == '\0' || arg[2 + len] == '=');
}

// Seconds as a plain decimal ("0.5", "3") or a 0x-hex whole number.
bool ParseSeconds(const char* text, double* value) {
  unsigned long whole;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (!ParseNumber(text, static_cast<unsigned long>(kTimeoutMax), &whole)) return false;
    *value = static_cast<double>(whole);
  } else {
    // Checked first: strtod would also take "inf", "1e3" and " -2".
    const char* point = strchr(text, '.');
    size_t points = point ? 1 + (strchr(point + 1, '.') != nullptr) : 0;
    if (text[strspn(text, "0123456789.")] != '\0' || points > 1) return false;
    if (strlen(text) == points) return false;  // no digit at all
    *value = strtod(text, nullptr);
  }
  return std::isfinite(*value) && *value > 0 && *value <= kTimeoutMax;
}

int TakeOption(int code, const char* value, CardctlArgs* args) {
  unsigned long n;
  switch (code) {
    case kOptionHost:
      if (*value == '\0') return Usage(args, "--host needs a value");
      args->host = value;
      break;
    case kOptionPort:
      if (!ParseNumber(value, 65535, &n) || n == 0) {
        return Usage(args, "--port: '%s' is not a port 1..65535", value);
      }
      args->port = static_cast<unsigned>(n);
      break;
    case kOptionAddress:
      if (!ParseNumber(value, 255, &n)) {
        return Usage(args, "--address: '%s' is not a number 0..255", value);
      }
      args->address = static_cast<unsigned>(n);
      break;
    case kOptionJson:
      args->json = true;
      break;
    case kOptionHelp:
      args->help = true;
      break;
    default:
      if (!ParseSeconds(value, &args->timeout)) {
        return Usage(args, "--timeout: '%s' is not a number of seconds above 0 up to %.0f", value,
                     kTimeoutMax);
      }
      args->timeout_text = value;
      break;
  }
  return 0;
}

// The options before the command; *first is then the command's index.
int ParseOptions(int argc, char* const* argv, CardctlArgs* args, int* first) {
  optind = 0;  // a fresh scan, also when called again
  opterr = 0;  // the messages are cardctl's own
  for (;;) {
    int at = optind > 0 ? optind : 1;
    // "+": options end at the command, so "set-card -1 ..." is no option.
    int code = getopt_long(argc, argv, "+:", kOptions, nullptr);
    if (code == -1) {
      // A "--" it stepped over, or a lone "-" it took for the command:
      // cardctl has no end marker and no command of that name.
      if (optind > at) return Usage(args, "unknown option '%s' (see --help)", argv[at]);
      if (optind < argc && argv[optind][0] == '-') {
        return Usage(args, "unknown option '%s' (see --help)", argv[optind]);
      }
      break;
    }
    const char* arg = argv[at];
    if (code == '?' && strcmp(arg, "-h") == 0) {
      code = kOptionHelp;
    } else if (code == '?' || !InFull(arg, OptionName(code == ':' ? optopt : code))) {
      return Usage(args, "unknown option '%s' (see --help)", arg);
    }
    if (code == ':') return Usage(args, "--%s needs a value", OptionName(optopt));
    int status = TakeOption(code, optarg, args);
    if (status != 0 || args->help) return status;
  }
  *first = optind;
  return 0;
}

// The request's payload starts at byte 4, one byte before the reply layout
// FillTimeBlockAt writes, hence the scratch frame.
void TimeBlockAt(time_t when, uint8_t* block) {
  uint8_t scratch[kTimeBlockStart + kTimeBlockSize];
  FillTimeBlockAt(scratch, when);
  memcpy(block, scratch + kTimeBlockStart, kTimeBlockSize);
}

int ParseRaw(char* const* words, int count, CardctlArgs* args) {
  int bad = 0;
  HexResult result =
      ParseHexWords(words, count, args->request, sizeof args->request, &args->request_size, &bad);
  if (result == kHexOk) return 0;
  if (result == kHexEmpty) return Usage(args, "raw needs at least one byte");
  if (result == kHexTooMany) return Usage(args, "raw: more than %zu bytes", sizeof args->request);
  return Usage(args, "raw: bad hex '%s'", words[bad]);  // odd digits count as bad hex here
}

}  // namespace

int ParseArguments(int argc, char* const* argv, time_t now, CardctlArgs* args) {
  *args = CardctlArgs();
  int i = 0;
  int status = ParseOptions(argc, argv, args, &i);
  if (status != 0 || args->help) return status;
  if (i == argc) return Usage(args, "no command given (see --help)");
  const CommandInfo* info = nullptr;
  for (const CommandInfo& c : kCommands) {
    if (strcmp(argv[i], c.name) == 0) info = &c;
  }
  if (!info) return Usage(args, "unknown command '%s' (see --help)", argv[i]);
  args->command = info->name;
  args->expect = info->expect;
  args->mode = info->mode;
  char* const* words = argv + i + 1;
  int nwords = argc - i - 1;
  if (info->mode == kModeLoad) return ParseLoadWords(words, nwords, args);
  if (info->mode == kModeWatch) return ParseWatchWords(words, nwords, args);
  if (info->code == 0) return ParseRaw(words, nwords, args);

  int wanted = 0;
  uint8_t payload[kTimeBlockSize];
  size_t payload_size = 0;
  switch (info->code) {
    case kCmdRelay:
      if (nwords >= 1 && strcmp(words[0], "on") != 0 && strcmp(words[0], "off") != 0) {
        return Usage(args, "relay: '%s' is neither 'on' nor 'off'", words[0]);
      }
      wanted = nwords >= 1 ? 1 : 0;
      payload[0] = nwords >= 1 && strcmp(words[0], "on") == 0 ? kRelayOn : 0x00;
      payload_size = 1;
      break;
    case kCmdSetCard: {
      static const char* const kFields[] = {"USER", "SITE", "CARD"};
      wanted = 3;
      if (nwords < wanted) return Usage(args, "set-card needs USER SITE CARD");
      for (size_t f = 0; f < 3; f++) {
        unsigned long v;
        if (!ParseNumber(words[f], 65535, &v)) {
          return Usage(args, "set-card: %s '%s' is not a number 0..65535", kFields[f], words[f]);
        }
        payload[2 * f] = static_cast<uint8_t>(v >> 8);
        payload[2 * f + 1] = static_cast<uint8_t>(v);
      }
      payload_size = 6;
      break;
    }
    case kCmdWriteClock:
      TimeBlockAt(now, payload);
      payload_size = kTimeBlockSize;
      break;
    default:
      break;
  }
  if (nwords > wanted)
    return Usage(args, "%s: unexpected argument '%s'", info->name, words[wanted]);
  args->request_size = BuildRequest(static_cast<uint8_t>(args->address), info->code, payload,
                                    payload_size, args->request);
  return 0;
}
