/*
 * Checks how a command line becomes a request frame, how the bytes that come back become text and
 * a verdict, and how hex is parsed and printed. The tests run tables of cases: words go through
 * CommandLine into ParseArguments, which fills a CardctlArgs, and that result's expect and command
 * then steer DecodeReply. The result points into the words, so a CommandLine has to outlive it.
 * One test changes the process-wide TZ variable and puts it back at its end, because later tests
 * share it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cardctl/args.h"
#include "cardctl/reply.h"
#include "hex/hex.h"
#include "tests/unit/test_bytes.h"
#include "tests/unit/test_replies.h"

namespace {

// Writes bytes as upper-case hex pairs with a blank between them, so {0x7E, 0x04} gives "7E 04"
// and no bytes give "". Tables can then hold frames as readable text, and a failed comparison
// prints both frames that way.
std::string Spaced(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    // Room for the longest piece: a blank, two digits and the terminating NUL. A uint8_t can't
    // need a third digit.
    char two[4];
    snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
    out += two;
  }
  return out;
}

// Brackets keep empty words and blanks visible in a failure trace: {"raw", ""} shows as "[raw][]",
// {"raw"} as "[raw]".
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += "[" + w + "]";
  return out;
}

// argv as main gets it, kept alive while the parsed arguments point into it.
struct CommandLine {
  // Owns the characters argv points to. Changing these strings after construction would leave the
  // pointers stale, and a copied CommandLine would have an argv that still points into its source.
  std::vector<std::string> words;
  std::vector<char*> argv;

  explicit CommandLine(const std::vector<std::string>& args) : words(args) {
    // The program name has to go in before the pointers are taken. Inserting shifts the strings
    // and may reallocate the vector, and a short string usually keeps its characters inside the
    // object itself.
    words.insert(words.begin(), "cardctl");
    // For an empty word this points at the terminating NUL, so "" arrives as an empty argument and
    // not as a null pointer.
    for (std::string& w : words) argv.push_back(&w[0]);
    // C and C++ promise main a null at argv[argc], so the parser gets one too. Parse leaves it out
    // of the count.
    argv.push_back(nullptr);
  }
  // The time goes into the write-clock frame, so it is passed in to keep the expected bytes fixed.
  // Tests that don't compare that frame leave it at 0.
  int Parse(CardctlArgs* args, time_t now = 0) {
    return ParseArguments(static_cast<int>(words.size()), argv.data(), now, args);
  }
};

// Numbers are tried just past their limits in decimal and hex: 65536 and 0x10000 for 16-bit
// values, 0x15181 (86401) for the timeout. Signs, a leading blank, an exponent and a bare 0x make
// a word no number.
TEST(CardctlArgs, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // Compared in full. The message quotes the whole offending word, so "7E 0" is reported as
    // given and not just its stray digit. For a joined option it quotes the value alone: "--port="
    // reports ''.
    const char* error;
  } cases[] = {
      {{}, "no command given (see --help)"},
      {{"frobnicate"}, "unknown command 'frobnicate' (see --help)"},
      {{"ACK"}, "unknown command 'ACK' (see --help)"},
      {{""}, "unknown command '' (see --help)"},
      {{"ack", "extra"}, "ack: unexpected argument 'extra'"},
      {{"ack", "--help"}, "ack: unexpected argument '--help'"},
      {{"clock", "now"}, "clock: unexpected argument 'now'"},
      {{"poll", "1"}, "poll: unexpected argument '1'"},
      {{"write-clock", "12:00"}, "write-clock: unexpected argument '12:00'"},
      {{"relay", "maybe"}, "relay: 'maybe' is neither 'on' nor 'off'"},
      {{"relay", "ON"}, "relay: 'ON' is neither 'on' nor 'off'"},
      {{"relay", "on", "off"}, "relay: unexpected argument 'off'"},
      {{"set-card"}, "set-card needs USER SITE CARD"},
      {{"set-card", "5", "1"}, "set-card needs USER SITE CARD"},
      {{"set-card", "5", "1", "2", "3"}, "set-card: unexpected argument '3'"},
      {{"set-card", "70000", "1", "2"}, "set-card: USER '70000' is not a number 0..65535"},
      {{"set-card", "5", "65536", "2"}, "set-card: SITE '65536' is not a number 0..65535"},
      {{"set-card", "5", "1", "0x10000"}, "set-card: CARD '0x10000' is not a number 0..65535"},
      {{"set-card", "-1", "1", "2"}, "set-card: USER '-1' is not a number 0..65535"},
      {{"set-card", "5x", "1", "2"}, "set-card: USER '5x' is not a number 0..65535"},
      {{"set-card", "", "1", "2"}, "set-card: USER '' is not a number 0..65535"},
      {{"set-card", "0x", "1", "2"}, "set-card: USER '0x' is not a number 0..65535"},
      {{"set-card", "0X1G", "1", "2"}, "set-card: USER '0X1G' is not a number 0..65535"},
      {{"set-card", "99999999999999999999999", "1", "2"},
       "set-card: USER '99999999999999999999999' is not a number 0..65535"},
      {{"raw"}, "raw needs at least one byte"},
      {{"raw", ""}, "raw needs at least one byte"},
      {{"raw", " \t "}, "raw needs at least one byte"},
      {{"raw", "7G"}, "raw: bad hex '7G'"},
      {{"raw", "7E0"}, "raw: bad hex '7E0'"},
      {{"raw", "7E 0"}, "raw: bad hex '7E 0'"},
      {{"raw", "7E", "0"}, "raw: bad hex '0'"},
      {{"raw", "0x7E"}, "raw: bad hex '0x7E'"},
      {{"raw", "7E,04"}, "raw: bad hex '7E,04'"},
      {{"raw", std::string(2 * (kRequestMax + 1), 'A')}, "raw: more than 4096 bytes"},
      {{"--address", "256", "ack"}, "--address: '256' is not a number 0..255"},
      {{"--address", "0x100", "ack"}, "--address: '0x100' is not a number 0..255"},
      {{"--address", "-1", "ack"}, "--address: '-1' is not a number 0..255"},
      {{"--address", "1.5", "ack"}, "--address: '1.5' is not a number 0..255"},
      {{"--address=", "ack"}, "--address: '' is not a number 0..255"},
      {{"--port", "0", "ack"}, "--port: '0' is not a port 1..65535"},
      {{"--port", "65536", "ack"}, "--port: '65536' is not a port 1..65535"},
      {{"--port", "0x10000", "ack"}, "--port: '0x10000' is not a port 1..65535"},
      {{"--port", "ab", "ack"}, "--port: 'ab' is not a port 1..65535"},
      {{"--port", "+1", "ack"}, "--port: '+1' is not a port 1..65535"},
      {{"--port", " 1", "ack"}, "--port: ' 1' is not a port 1..65535"},
      {{"--port", "0x", "ack"}, "--port: '0x' is not a port 1..65535"},
      {{"--port=", "ack"}, "--port: '' is not a port 1..65535"},
      {{"--port", "0", "--help"}, "--port: '0' is not a port 1..65535"},
      {{"--timeout", "0", "ack"}, "--timeout: '0' is not a number of seconds above 0 up to 86400"},
      {{"--timeout", "-1", "ack"},
       "--timeout: '-1' is not a number of seconds above 0 up to 86400"},
      {{"--timeout", "abc", "ack"},
       "--timeout: 'abc' is not a number of seconds above 0 up to 86400"},
      {{"--timeout", "inf", "ack"},
       "--timeout: 'inf' is not a number of seconds above 0 up to 86400"},
      {{"--timeout", "1e3", "ack"},
       "--timeout: '1e3' is not a number of seconds above 0 up to 86400"},
      {{"--timeout", "1.2.3", "ack"},
       "--timeout: '1.2.3' is not a number of seconds above 0 up to 86400"},
      {{"--timeout", "1000000", "ack"},
       "--timeout: '1000000' is not a number of seconds above 0 up to 86400"},
      {{"--timeout", "86400.5", "ack"},
       "--timeout: '86400.5' is not a number of seconds above 0 up to 86400"},
      {{"--timeout", "0x0", "ack"},
       "--timeout: '0x0' is not a number of seconds above 0 up to 86400"},
      {{"--timeout", "0x15181", "ack"},
       "--timeout: '0x15181' is not a number of seconds above 0 up to 86400"},
      {{"--timeout", ".", "ack"}, "--timeout: '.' is not a number of seconds above 0 up to 86400"},
      {{"--timeout", "", "ack"}, "--timeout: '' is not a number of seconds above 0 up to 86400"},
      {{"--timeout=", "ack"}, "--timeout: '' is not a number of seconds above 0 up to 86400"},
      {{"--host", "", "ack"}, "--host needs a value"},
      {{"--host=", "ack"}, "--host needs a value"},
      {{"--host"}, "--host needs a value"},
      {{"--port"}, "--port needs a value"},
      {{"--address"}, "--address needs a value"},
      {{"--timeout"}, "--timeout needs a value"},
      {{"--bogus", "ack"}, "unknown option '--bogus' (see --help)"},
      // Options count only in full, whatever they would abbreviate.
      {{"--addr"}, "unknown option '--addr' (see --help)"},
      {{"--ho", "x", "ack"}, "unknown option '--ho' (see --help)"},
      {{"--port=1", "--h", "ack"}, "unknown option '--h' (see --help)"},
      {{"--hel"}, "unknown option '--hel' (see --help)"},
      {{"--help=1"}, "unknown option '--help=1' (see --help)"},
      // No end marker, no short options but -h, no clusters.
      {{"--", "ack"}, "unknown option '--' (see --help)"},
      {{"-", "ack"}, "unknown option '-' (see --help)"},
      {{"--port", "1", "-"}, "unknown option '-' (see --help)"},
      {{"-x", "ack"}, "unknown option '-x' (see --help)"},
      {{"-hx"}, "unknown option '-hx' (see --help)"},
      {{"--json"}, "no command given (see --help)"},
      {{"--json=1", "ack"}, "unknown option '--json=1' (see --help)"},
      {{"--js", "ack"}, "unknown option '--js' (see --help)"},
      {{"ack", "--json"}, "ack: unexpected argument '--json'"},
      // load and watch take their own options after the command, in full.
      {{"load"}, "load needs FILE (- for standard input)"},
      {{"load", "--clear"}, "load needs FILE (- for standard input)"},
      {{"load", "a.csv", "b.csv"}, "load: unexpected argument 'b.csv'"},
      {{"load", ""}, "load: empty file name"},
      {{"load", "--bogus", "a.csv"}, "load: unknown option '--bogus' (see --help)"},
      {{"load", "--json", "a.csv"}, "load: unknown option '--json' (see --help)"},
      {{"load", "--clear=1", "a.csv"}, "load: unknown option '--clear=1' (see --help)"},
      {{"load", "-c", "a.csv"}, "load: unknown option '-c' (see --help)"},
      {{"watch", "5"}, "watch: unexpected argument '5'"},
      {{"watch", "--interval"}, "watch: --interval needs a value"},
      {{"watch", "--interval", "0"},
       "watch: --interval: '0' is not a number of milliseconds 1..3600000"},
      {{"watch", "--interval=3600001"},
       "watch: --interval: '3600001' is not a number of milliseconds 1..3600000"},
      {{"watch", "--interval", "1.5"},
       "watch: --interval: '1.5' is not a number of milliseconds 1..3600000"},
      {{"watch", "--interval="},
       "watch: --interval: '' is not a number of milliseconds 1..3600000"},
      {{"watch", "--int", "5"}, "watch: unknown option '--int' (see --help)"},
      {{"watch", "--interval", "5", "x"}, "watch: unexpected argument 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    // Declared before args, so it is destroyed after it and the pointers in args stay good through
    // the checks.
    CommandLine line(c.args);
    CardctlArgs args;
    // EXPECT and not ASSERT, so that one failing row doesn't hide the rows after it. The trace
    // names the row.
    EXPECT_EQ(line.Parse(&args), kExitUsage);
    EXPECT_STREQ(args.error, c.error);
    // This holds for --port 0 --help as well: the words are taken from left to right, and the bad
    // port ends the parse before --help counts.
    EXPECT_FALSE(args.help);
  }
}

TEST(CardctlArgs, UsageErrorIsCutToItsLine) {
  CommandLine line({std::string(600, 'x')});
  CardctlArgs args;
  EXPECT_EQ(line.Parse(&args), kExitUsage);
  // error is an array, so sizeof gives its capacity, with one place kept for the NUL. A length of
  // exactly one less shows that the 600 characters were cut at the end of the buffer and not
  // earlier.
  EXPECT_EQ(strlen(args.error), sizeof args.error - 1);
  // A backward search from position 0 can match at 0 alone, which makes rfind a prefix test. The
  // start of the message has to survive the cut.
  EXPECT_EQ(std::string(args.error).rfind("unknown command 'xxx", 0), 0u);
}

// Help ends the parse with success at once. An unknown option, port 0 or an unknown command after
// it goes unnoticed, while options before it are still checked, as the --port 0 --help row in
// UsageErrors shows.
TEST(CardctlArgs, Help) {
  const std::vector<std::string> cases[] = {
      {"--help"},
      {"--help", "ack"},
      {"--port", "1234", "--help"},
      {"-h"},
      {"--help", "--bogus"},
      {"--help", "--port", "0"},
      {"--host", "x", "-h", "frobnicate"},
  };
  for (const std::vector<std::string>& c : cases) {
    SCOPED_TRACE(Joined(c));
    CommandLine line(c);
    CardctlArgs args;
    EXPECT_EQ(line.Parse(&args), 0);
    EXPECT_TRUE(args.help);
    // No frame is built, even when a command such as ack follows --help.
    EXPECT_EQ(args.request_size, 0u);
  }
  // Commands, options and headings the usage text has to mention. Adding a new command here makes
  // the test fail if its help is forgotten.
  const char* words[] = {"--host",     "--port",  "--address", "--timeout",  "--json",
                         "--help",     "ack",     "relay",     "clock",      "write-clock",
                         "poll",       "remove",  "set-card",  "clear",      "raw",
                         "load",       "--clear", "watch",     "--interval", "user,site,card",
                         "exit status"};
  for (const char* w : words) EXPECT_NE(strstr(kCardctlUsage, w), nullptr) << w;
  EXPECT_EQ(std::string(kCardctlUsage).rfind("usage: cardctl [OPTIONS] COMMAND [ARGS]\n", 0), 0u);
}

// A built frame is 7E, a length, the address, the command code, its data and two check bytes. The
// length counts the bytes after it, so 04 means 6 in total. The first check byte is FF XORed with
// the bytes from the address on, the second is the low byte of their sum including the first check
// byte. For ack, FF^01^20 = DE and 01+20+DE = FF.
TEST(CardctlArgs, EachCommandBuildsItsFrame) {
  struct Case {
    std::vector<std::string> args;
    // Numbers go out high byte first. set-card 258 772 1286 gives 01 02 03 04 05 06, six different
    // bytes, so a swapped byte or field would show.
    const char* request;
    // The kind of reply the parser asks for. poll has two rows because it takes an event or an
    // acknowledgement, and raw takes any frame, whatever command its bytes carry.
    ExpectedReply expect;
    const char* reply;  // one the command takes as good
  } cases[] = {
      {{"ack"}, "7E 04 01 20 DE FF", kExpectAck, kAck},
      {{"relay"}, "7E 05 01 21 00 DF 01", kExpectRelay, kRelayReply},
      {{"relay", "off"}, "7E 05 01 21 00 DF 01", kExpectRelay, kRelayReply},
      {{"relay", "on"}, "7E 05 01 21 84 5B 01", kExpectRelay, kRelayReply},
      {{"clock"}, "7E 04 01 24 DA FF", kExpectClock, kClockReply},
      {{"poll"}, "7E 04 01 25 DB 01", kExpectEventOrAck, kAck},
      {{"poll"}, "7E 04 01 25 DB 01", kExpectEventOrAck, kAcceptedEvent},
      {{"remove"}, "7E 04 01 37 C9 01", kExpectAck, kAck},
      {{"clear"}, "7E 04 01 86 78 FF", kExpectAck, kAck},
      {{"set-card", "5", "1", "2"}, "7E 0A 01 83 00 05 00 01 00 02 7B 07", kExpectAck, kAck},
      {{"set-card", "0x5", "0x1", "0x0002"},
       "7E 0A 01 83 00 05 00 01 00 02 7B 07",
       kExpectAck,
       kAck},
      {{"set-card", "65535", "0", "0xFFFF"},
       "7E 0A 01 83 FF FF 00 00 FF FF 7D FD",
       kExpectAck,
       kAck},
      {{"set-card", "258", "772", "1286"}, "7E 0A 01 83 01 02 03 04 05 06 7A 13", kExpectAck, kAck},
      {{"--address", "0x05", "ack"}, "7E 04 05 20 DA FF", kExpectAck, kAck},
      {{"--address", "5", "relay", "on"}, "7E 05 05 21 84 5F 09", kExpectRelay, kRelayReply},
      {{"--address=0", "clock"}, "7E 04 00 24 DB FF", kExpectClock, kClockReply},
      {{"--address", "255", "set-card", "1", "2", "3"},
       "7E 0A FF 83 00 01 00 02 00 03 83 0B",
       kExpectAck,
       kAck},
      {{"raw", "7E", "04", "01", "20", "DE", "FF"}, "7E 04 01 20 DE FF", kExpectAnyFrame, kAck},
      {{"raw", "7e 04 01 20 de ff"}, "7E 04 01 20 DE FF", kExpectAnyFrame, kAck},
      {{"raw", "7E0401", "20DEFF"}, "7E 04 01 20 DE FF", kExpectAnyFrame, kAck},
      {{"raw", "7E040120DEFF"}, "7E 04 01 20 DE FF", kExpectAnyFrame, kAck},
      // Codes outside the command set go out as well.
      {{"raw", "7E 04 03 99 65 01"}, "7E 04 03 99 65 01", kExpectAnyFrame, kAck},
      // Raw bytes go out as given: the address option and framing stay out of it.
      {{"--address", "9", "raw", "7E 04 01 20 00 00"}, "7E 04 01 20 00 00", kExpectAnyFrame, kAck},
      {{"raw", "01 02 03"}, "01 02 03", kExpectAnyFrame, kAck},
      {{"raw", "7E 04 01 24 DA FF"}, "7E 04 01 24 DA FF", kExpectAnyFrame, kClockReply},
      {{"raw", "7E 04 01 20 DE FF"}, "7E 04 01 20 DE FF", kExpectAnyFrame, kOddFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    CommandLine line(c.args);
    CardctlArgs args;
    // Stops the test here, because after a failed parse the request and command would tell nothing
    // in the checks below.
    ASSERT_EQ(line.Parse(&args), 0) << args.error;
    EXPECT_FALSE(args.help);
    // The size marks the end of the request. A terminator could not, since frames such as the one
    // for relay off contain 00 bytes.
    EXPECT_EQ(Spaced(args.request, args.request_size), c.request);
    EXPECT_EQ(args.expect, c.expect);
    // Where the command stands in the row: 2 after "--address" "5", 1 after the joined
    // "--address=0", 0 without an option. It copes with a single leading option, so a row with two
    // would need another rule.
    size_t at = c.args[0] == "--address" ? 2 : c.args[0].rfind("--", 0) == 0 ? 1 : 0;
    EXPECT_STREQ(args.command, c.args[at].c_str());
    std::vector<uint8_t> reply = Bytes(c.reply);
    char text[4096];
    char problem[1024];
    // Feeds the parser's own expect and command to the decoder, so this also fails if the two
    // disagree on what a command takes as a good reply.
    EXPECT_EQ(DecodeReply(args.expect, args.command, reply.data(), reply.size(), text, sizeof text,
                          problem, sizeof problem),
              kVerdictGood)
        << problem;
  }
  // Two digits make a byte, so this is exactly kRequestMax bytes, the largest request accepted.
  // UsageErrors has the neighbouring case, one byte more, which is refused.
  CommandLine most({"raw", std::string(2 * kRequestMax, 'a')});
  CardctlArgs args;
  ASSERT_EQ(most.Parse(&args), 0) << args.error;
  EXPECT_EQ(args.request_size, kRequestMax);
}

// The plain ack row pins the defaults. Of a repeated option the last one counts, so --port 1
// --port 0X10 gives 16. Leading zeros don't mean octal: 00080 is 80.
TEST(CardctlArgs, Options) {
  struct Case {
    std::vector<std::string> args;
    const char* host;
    unsigned port;
    double timeout;
    // The timeout as it was typed, kept beside the number: "0x15180" stays as it is while the
    // number becomes 86400.
    const char* timeout_text;
  } cases[] = {
      {{"ack"}, "127.0.0.1", 1888, 3, "3"},
      {{"--host", "localhost", "ack"}, "localhost", 1888, 3, "3"},
      {{"--host=127.0.0.1", "--port=0xA1B2", "--timeout=1.5", "ack"},
       "127.0.0.1",
       0xA1B2,
       1.5,
       "1.5"},
      {{"--port", "65535", "--timeout", "86400", "ack"}, "127.0.0.1", 65535, 86400, "86400"},
      {{"--port", "1", "--port", "0X10", "ack"}, "127.0.0.1", 16, 3, "3"},
      {{"--timeout", ".5", "--host", "::1", "clock"}, "::1", 1888, 0.5, ".5"},
      {{"--timeout", "5.", "ack"}, "127.0.0.1", 1888, 5, "5."},
      {{"--timeout", "0x15180", "ack"}, "127.0.0.1", 1888, 86400, "0x15180"},
      {{"--timeout=007", "--port", "00080", "ack"}, "127.0.0.1", 80, 7, "007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    CommandLine line(c.args);
    CardctlArgs args;
    ASSERT_EQ(line.Parse(&args), 0) << args.error;
    EXPECT_STREQ(args.host, c.host);
    EXPECT_EQ(args.port, c.port);
    // Comparing doubles exactly works because 0.5, 1.5 and whole numbers have exact binary forms.
    // A row with 0.1 would depend on how it is rounded.
    EXPECT_EQ(args.timeout, c.timeout);
    EXPECT_STREQ(args.timeout_text, c.timeout_text);
  }
}

// --clear may stand before or after the file name, and giving it twice changes nothing. The last
// --interval wins. --json belongs to the general options and has to come before the command.
TEST(CardctlArgs, LoadAndWatch) {
  struct Case {
    std::vector<std::string> args;
    CardctlMode mode;
    bool json;
    // An empty string and not null when the command takes no file, which EXPECT_STREQ tells apart.
    // "-" is passed on unchanged.
    const char* card_file;
    bool clear_first;
    // 500 is the default, and it stands in the results of load and poll as well.
    unsigned interval_ms;
  } cases[] = {
      {{"load", "cards.csv"}, kModeLoad, false, "cards.csv", false, 500},
      {{"load", "--clear", "-"}, kModeLoad, false, "-", true, 500},
      {{"load", "-", "--clear"}, kModeLoad, false, "-", true, 500},
      {{"--json", "load", "--clear", "--clear", "x"}, kModeLoad, true, "x", true, 500},
      {{"watch"}, kModeWatch, false, "", false, 500},
      {{"--json", "watch", "--interval", "50"}, kModeWatch, true, "", false, 50},
      {{"watch", "--interval=0x10"}, kModeWatch, false, "", false, 16},
      {{"watch", "--interval", "1", "--interval", "3600000"},
       kModeWatch,
       false,
       "",
       false,
       3600000},
      {{"--port", "9", "--json", "poll"}, kModeRequest, true, "", false, 500},
      {{"poll"}, kModeRequest, false, "", false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    CommandLine line(c.args);
    CardctlArgs args;
    ASSERT_EQ(line.Parse(&args), 0) << args.error;
    EXPECT_EQ(args.mode, c.mode);
    EXPECT_EQ(args.json, c.json);
    EXPECT_STREQ(args.card_file, c.card_file);
    EXPECT_EQ(args.clear_first, c.clear_first);
    EXPECT_EQ(args.interval_ms, c.interval_ms);
  }
}

// Zones without tzdata, so that local time visibly differs from UTC.
TEST(CardctlArgs, WriteClockCarriesTheLocalTimeGiven) {
  const char* saved = getenv("TZ");
  // Copied because the pointer from getenv may go stale once setenv replaces the variable. After
  // that, saved serves just to tell whether TZ was set.
  std::string before = saved ? saved : "";
  struct Case {
    // POSIX counts the offset westwards, so XST-9 is nine hours ahead of UTC and YST+5:30 is five
    // and a half hours behind.
    const char* tz;
    std::vector<std::string> args;
    // The data runs seconds, minutes, hours, weekday with Sunday as 1, day, month, year less 2000.
    // So 09 07 0E 03 05 03 18 is 14:07:09 on Tuesday 5 March 2024, and five and a half hours
    // earlier it starts 09 25 08 for 08:37:09.
    const char* request;
  } cases[] = {
      {"UTC0", {"write-clock"}, "7E 0B 01 23 09 07 0E 03 05 03 18 C0 25"},
      {"UTC0", {"--address", "7", "write-clock"}, "7E 0B 07 23 09 07 0E 03 05 03 18 C6 31"},
      // 23:07:09 the same day, and 08:37:09.
      {"XST-9", {"write-clock"}, "7E 0B 01 23 09 07 17 03 05 03 18 D9 47"},
      {"YST+5:30", {"write-clock"}, "7E 0B 01 23 09 25 08 03 05 03 18 E4 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // No tzset follows, so ParseArguments has to take up the new zone by itself.
    setenv("TZ", c.tz, 1);
    CommandLine line(c.args);
    CardctlArgs args;
    ASSERT_EQ(line.Parse(&args, 1709647629), 0) << args.error;  // 2024-03-05 14:07:09 UTC
    EXPECT_EQ(Spaced(args.request, args.request_size), c.request);
    EXPECT_EQ(args.expect, kExpectAck);
  }
  // An unset TZ and an empty one can select different zones, so a variable that was unset is
  // removed again and not set to "".
  if (saved) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library take up the restored zone, or the table's last one could linger into the
  // next test in this process.
  tzset();
}

// Text and verdict are checked apart. A frame of the wrong kind or with wrong check bytes is still
// decoded and shown, and the verdict and problem then say why it isn't accepted.
TEST(CardctlReply, Decoded) {
  struct Case {
    std::vector<std::string> args;
    // An event carries its card as two 16-bit numbers, printed as five digits each: 12 34 is 04660
    // and 56 78 is 22136, which join to 0466022136.
    std::string reply;
    // The expected check bytes are worked out from the frame's contents, not from the pair
    // received. After FA FF the sum is still given as FF, from 00+04+FB. With the hour changed
    // from 0E to 0F, both bytes move, from A4 73 to A5 75.
    const char* lines;  // after the "reply: ..." line
    // A good verdict needs the kind of frame the command expects and matching check bytes. Field
    // values don't count: weekday 0 or 9 is shown as odd, yet the reply is good.
    Verdict verdict;
    // Empty with a good verdict. A frame too short for check bytes is reported as having wrong
    // ones, whereas bytes that don't start with 7E are reported as no frame.
    const char* problem;
  } cases[] = {
      {{"clock"},
       kClockReply,
       "clock: 2024-03-05 14:07:09 (Tuesday), address 0x01\ncheck bytes: good\n",
       kVerdictGood,
       ""},
      {{"clock"},
       kClockReplyEdges,
       "clock: 2000-12-31 23:59:59 (Sunday), address 0x05\ncheck bytes: good\n",
       kVerdictGood,
       ""},
      {{"poll"},
       kAcceptedEvent,
       "event: accepted, user 5, card 0466022136, 2024-03-05 14:07:09 (Tuesday), address 0x01\n"
       "check bytes: good\n",
       kVerdictGood,
       ""},
      {{"poll"},
       kRefusedEvent,
       "event: refused, user 258, card 0000000007, 2025-03-01 08:30:00 (Saturday), address 0x07\n"
       "check bytes: good\n",
       kVerdictGood,
       ""},
      {{"poll"}, kAck, "acknowledgement (no event pending)\ncheck bytes: good\n", kVerdictGood, ""},
      {{"relay", "on"}, kRelayReply, "relay reply\ncheck bytes: good\n", kVerdictGood, ""},
      {{"ack"}, kAck, "acknowledgement\ncheck bytes: good\n", kVerdictGood, ""},
      {{"write-clock"}, kAck, "acknowledgement\ncheck bytes: good\n", kVerdictGood, ""},
      // Raw takes any frame whose check bytes hold.
      {{"raw", "7E 04 01 24 DA FF"},
       kClockReply,
       "clock: 2024-03-05 14:07:09 (Tuesday), address 0x01\ncheck bytes: good\n",
       kVerdictGood,
       ""},
      {{"raw", "7E 04 01 25 D9 FF"},
       kAcceptedEvent,
       "event: accepted, user 5, card 0466022136, 2024-03-05 14:07:09 (Tuesday), address 0x01\n"
       "check bytes: good\n",
       kVerdictGood,
       ""},
      {{"raw", "7E 04 01 20 DE FF"},
       kOddFrame,
       "frame of type 0x09, 7 bytes\ncheck bytes: good\n",
       kVerdictGood,
       ""},
      {{"raw", "7E"},
       "7E 02 FF FF",
       "frame of type 0xFF, 4 bytes\ncheck bytes: good\n",
       kVerdictGood,
       ""},
      // Out of range time fields are shown as they came.
      {{"poll"},
       "7E 1D 00 0B 01 09 07 0E 00 05 03 18 01 00 05 00 00 00 00 12 34 01 80 56 78 00 00 00 00 66 "
       "4B",
       "event: accepted, user 5, card 0466022136, 2024-03-05 14:07:09 (weekday 0?), address 0x01\n"
       "check bytes: good\n",
       kVerdictGood,
       ""},
      {{"clock"},
       "7E 11 00 03 01 09 07 0E 09 05 03 18 66 01 01 00 22 AE 83",
       "clock: 2024-03-05 14:07:09 (weekday 9?), address 0x01\ncheck bytes: good\n",
       kVerdictGood,
       ""},
      // The wrong kind for the command, with sound check bytes.
      {{"clock"},
       kAck,
       "acknowledgement\ncheck bytes: good\n",
       kVerdictWrong,
       "clock expects a clock reply, got an acknowledgement"},
      {{"ack"},
       kClockReply,
       "clock: 2024-03-05 14:07:09 (Tuesday), address 0x01\ncheck bytes: good\n",
       kVerdictWrong,
       "ack expects an acknowledgement, got a clock reply"},
      {{"relay"},
       kAck,
       "acknowledgement\ncheck bytes: good\n",
       kVerdictWrong,
       "relay expects a relay reply, got an acknowledgement"},
      {{"poll"},
       kRelayReply,
       "relay reply\ncheck bytes: good\n",
       kVerdictWrong,
       "poll expects an event report or an acknowledgement, got a relay reply"},
      {{"poll"},
       kClockReply,
       "clock: 2024-03-05 14:07:09 (Tuesday), address 0x01\ncheck bytes: good\n",
       kVerdictWrong,
       "poll expects an event report or an acknowledgement, got a clock reply"},
      {{"set-card", "1", "2", "3"},
       kAcceptedEvent,
       "event: accepted, user 5, card 0466022136, 2024-03-05 14:07:09 (Tuesday), address 0x01\n"
       "check bytes: good\n",
       kVerdictWrong,
       "set-card expects an acknowledgement, got an event report"},
      {{"remove"},
       kOddFrame,
       "frame of type 0x09, 7 bytes\ncheck bytes: good\n",
       kVerdictWrong,
       "remove expects an acknowledgement, got an unknown frame"},
      // Right kind, wrong check bytes.
      {{"ack"},
       "7E 04 00 04 FA FF",
       "acknowledgement\ncheck bytes: wrong (FA FF, expected FB FF)\n",
       kVerdictWrong,
       "reply has wrong check bytes"},
      {{"ack"},
       "7E 04 00 04 FB 00",
       "acknowledgement\ncheck bytes: wrong (FB 00, expected FB FF)\n",
       kVerdictWrong,
       "reply has wrong check bytes"},
      {{"clock"},
       "7E 11 00 03 01 09 07 0E 03 05 03 18 66 01 01 00 22 A4 74",
       "clock: 2024-03-05 14:07:09 (Tuesday), address 0x01\n"
       "check bytes: wrong (A4 74, expected A4 73)\n",
       kVerdictWrong,
       "reply has wrong check bytes"},
      {{"clock"},
       "7E 11 00 03 01 09 07 0F 03 05 03 18 66 01 01 00 22 A4 73",
       "clock: 2024-03-05 15:07:09 (Tuesday), address 0x01\n"
       "check bytes: wrong (A4 73, expected A5 75)\n",
       kVerdictWrong,
       "reply has wrong check bytes"},
      {{"poll"},
       "7E 1D 00 0B 01 09 07 0E 03 05 03 18 01 00 05 00 00 00 00 12 34 01 80 56 78 00 00 00 00 00 "
       "4D",
       "event: accepted, user 5, card 0466022136, 2024-03-05 14:07:09 (Tuesday), address 0x01\n"
       "check bytes: wrong (00 4D, expected 65 4D)\n",
       kVerdictWrong,
       "reply has wrong check bytes"},
      {{"raw", "7E 04 01 20 DE FF"},
       "7E 04 00 04 FB FE",
       "acknowledgement\ncheck bytes: wrong (FB FE, expected FB FF)\n",
       kVerdictWrong,
       "reply has wrong check bytes"},
      // Too short to carry check bytes at all.
      {{"raw", "7E 04 01 20 DE FF"},
       "7E 01 00",
       "frame of 3 bytes, too short to carry check bytes\ncheck bytes: missing\n",
       kVerdictWrong,
       "reply has wrong check bytes"},
      {{"clear"},
       "7E 00",
       "frame of 2 bytes, too short to carry check bytes\ncheck bytes: missing\n",
       kVerdictWrong,
       "reply has wrong check bytes"},
      // No frame at all: raw takes no such reply either.
      {{"raw", "7E 04 01 20 DE FF"},
       "48 45 4C 4C 4F",
       "not a frame: first byte 0x48, not 0x7E\n",
       kVerdictWrong,
       "reply is not a frame (first byte 0x48)"},
      {{"ack"},
       "48 45 4C 4C 4F",
       "not a frame: first byte 0x48, not 0x7E\n",
       kVerdictWrong,
       "reply is not a frame (first byte 0x48)"},
  };
  for (const Case& c : cases) {
    // The reply is part of the trace because several rows share the same command.
    SCOPED_TRACE(Joined(c.args) + " " + c.reply);
    CommandLine line(c.args);
    CardctlArgs args;
    ASSERT_EQ(line.Parse(&args), 0) << args.error;
    std::vector<uint8_t> reply = Bytes(c.reply);
    char text[4096];
    char problem[1024];
    EXPECT_EQ(DecodeReply(args.expect, args.command, reply.data(), reply.size(), text, sizeof text,
                          problem, sizeof problem),
              c.verdict);
    // Shown in full before the verdict, to see what went wrong.
    EXPECT_EQ(text, "reply: " + Spaced(reply.data(), reply.size()) + "\n" + c.lines);
    EXPECT_STREQ(problem, c.problem);
  }
}

TEST(CardctlReply, Incomplete) {
  struct Case {
    std::string got;
    // Placed straight after the address, so it brings its own separator: a blank before "within",
    // a colon before a cause.
    const char* why;
    // The total can be named only once the length byte is in. 7E alone gives "got 1 byte", while
    // 7E 04 gives "2 of 6", the length 4 plus the two bytes before the counted part.
    const char* line;
  } cases[] = {
      {"", " within 0.6 s", "no reply from 127.0.0.1:1888 within 0.6 s"},
      {"", ": connection closed", "no reply from 127.0.0.1:1888: connection closed"},
      {"7E", " within 3 s", "no whole reply from 127.0.0.1:1888 within 3 s (got 1 byte: 7E)"},
      {"7E 04", ": Connection reset by peer",
       "no whole reply from 127.0.0.1:1888: Connection reset by peer (got 2 of 6 bytes: 7E 04)"},
      {"7E 04 00", " within 0.6 s",
       "no whole reply from 127.0.0.1:1888 within 0.6 s (got 3 of 6 bytes: 7E 04 00)"},
      {"7E 02 00", ": connection closed",
       "no whole reply from 127.0.0.1:1888: connection closed (got 3 of 4 bytes: 7E 02 00)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.got);
    std::vector<uint8_t> got = Bytes(c.got);
    char problem[1024];
    EXPECT_EQ(DescribeIncomplete(got.data(), got.size(), "127.0.0.1:1888", c.why, problem,
                                 sizeof problem),
              kVerdictIncomplete);
    EXPECT_STREQ(problem, c.line);
  }
  // Pins the plain numbers. The verdicts and the usage error come from different headers'
  // functions but share the range 0..3 without overlap, so renumbering one could make two outcomes
  // look alike.
  EXPECT_EQ(kVerdictGood, 0);
  EXPECT_EQ(kVerdictWrong, 1);
  EXPECT_EQ(kExitUsage, 2);
  EXPECT_EQ(kVerdictIncomplete, 3);
}

TEST(CardctlReply, BytesWanted) {
  struct Case {
    std::string got;
    // The size of the whole reply as far as it can be told, not what is still missing. It is 1 for
    // nothing, 2 after 7E, then the length plus 2, so FF gives 257. 7E 00 is already complete at 2
    // bytes. 0 means that the first byte isn't 7E and waiting for more is pointless.
    size_t wanted;
  } cases[] = {
      {"", 1},      {"7E", 2},      {"7E 04", 6}, {"7E 04 00 04", 6},
      {"7E 00", 2}, {"7E FF", 257}, {"48", 0},    {"48 45 4C", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.got);
    std::vector<uint8_t> got = Bytes(c.got);
    EXPECT_EQ(ReplyBytesWanted(got.data(), got.size()), c.wanted);
  }
}

TEST(HexWords, Parse) {
  // Digits of either case count, blanks and tabs may surround them, and one word may hold several
  // bytes. A comma or the x of a 0x prefix is a bad digit.
  struct Case {
    std::vector<std::string> words;
    // Counted in bytes, not digits: "0102" just fits into 2, and a third byte gives kHexTooMany.
    size_t capacity;
    HexResult result;
    const char* bytes;  // on success
    // Counted from 0. With room for two bytes, {"0102", "03"} blames word 1, the one that no
    // longer fits.
    int bad_word;       // on failure, but for kHexEmpty
  } cases[] = {
      {{"7E", "04", "01"}, 8, kHexOk, "7E 04 01", 0},
      {{"7e 04 de"}, 8, kHexOk, "7E 04 DE", 0},
      {{"7E0401", "20DEFF"}, 8, kHexOk, "7E 04 01 20 DE FF", 0},
      {{"\t7E\t", " 0c "}, 8, kHexOk, "7E 0C", 0},
      {{"0102"}, 2, kHexOk, "01 02", 0},
      {{}, 8, kHexEmpty, "", 0},
      {{""}, 8, kHexEmpty, "", 0},
      {{" \t ", ""}, 8, kHexEmpty, "", 0},
      {{"7E0"}, 8, kHexOddDigits, "", 0},
      {{"7E", "0"}, 8, kHexOddDigits, "", 1},
      {{"7E 0"}, 8, kHexOddDigits, "", 0},
      {{"04", "0 7E"}, 8, kHexOddDigits, "", 1},
      {{"7G"}, 8, kHexBadDigit, "", 0},
      {{"G7"}, 8, kHexBadDigit, "", 0},
      {{"04", "0x7E"}, 8, kHexBadDigit, "", 1},
      {{"7E,04"}, 8, kHexBadDigit, "", 0},
      {{"01 02 03"}, 2, kHexTooMany, "", 0},
      {{"0102", "03"}, 2, kHexTooMany, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.words));
    std::vector<const char*> words;
    for (const std::string& w : c.words) words.push_back(w.c_str());
    uint8_t out[8];
    size_t length = 0;
    // Matches no index in the table, so a failure that leaves it unset shows up even where word 0
    // is expected.
    int bad = -1;
    // Protects the test's own buffer: a row that claims more room than out has would let the
    // parser write past the array.
    ASSERT_LE(c.capacity, sizeof out);
    EXPECT_EQ(
        ParseHexWords(words.data(), static_cast<int>(words.size()), out, c.capacity, &length, &bad),
        c.result);
    // Bytes and length are compared on success alone, the word index on failure. With kHexEmpty no
    // single word is to blame, so the index is left unchecked.
    if (c.result == kHexOk) {
      EXPECT_EQ(Spaced(out, length), c.bytes);
    } else if (c.result != kHexEmpty) {
      EXPECT_EQ(bad, c.bad_word);
    }
  }
}

TEST(HexWords, Append) {
  const uint8_t bytes[] = {0x7E, 0x04, 0x00, 0xAB};
  struct Case {
    const char* before;
    size_t n;
    // Includes the NUL. 6 holds "7E 04" and its NUL, 7 also takes the blank but not the next
    // digits, and 3 leaves no room after "ab".
    size_t size;
    const char* after;
  } cases[] = {
      {"", 4, 64, "7E 04 00 AB"},
      {"reply: ", 2, 64, "reply: 7E 04"},
      {"", 0, 64, ""},
      {"", 1, 64, "7E"},
      {"", 4, 6, "7E 04"},  // cut, never overrun
      {"", 4, 7, "7E 04 "},
      {"ab", 4, 3, "ab"},
      {"", 4, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " " + std::to_string(c.n) + " " + std::to_string(c.size));
    // The array is larger than the small sizes the rows claim, so a write just past the claimed
    // end stays inside it and shows in the comparison.
    char out[64];
    snprintf(out, sizeof out, "%s", c.before);
    size_t used = strlen(out);
    AppendHex(out, c.size, &used, bytes, c.n);
    EXPECT_STREQ(out, c.after);
    // used has to match what was stored, not what was asked for. After the cut at size 6 it is 5,
    // the place where the next append would go on.
    EXPECT_EQ(used, strlen(c.after));
  }
}

}  // namespace
