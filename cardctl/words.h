// What every command's words share: the parsed command line, numbers, the
// usage error and the request frame. The top of the parse (args.cpp) calls
// the commands' own parsers (load.cpp, watch.cpp); they call only this.
#ifndef CARDLINK_CARDCTL_WORDS_H
#define CARDLINK_CARDCTL_WORDS_H

#include <cstddef>
#include <cstdint>

#include "cardctl/reply.h"

// Room for deliberately oversized test messages, beyond the daemon's buffer.
constexpr size_t kRequestMax = 4096;
constexpr double kTimeoutMax = 86400.0;
constexpr int kExitUsage = 2;

// One request and its reply, or one of the commands that hold a connection.
enum CardctlMode { kModeRequest, kModeLoad, kModeWatch };

constexpr unsigned kWatchIntervalMax = 3600000;  // ms

// With the defaults of a command line that gives no option.
struct CardctlArgs {
  bool help = false;  // --help: print kCardctlUsage, send nothing
  const char* host = "127.0.0.1";
  unsigned port = 1888;
  unsigned address = 1;
  double timeout = 3;              // seconds, for connecting and the whole reply
  const char* timeout_text = "3";  // as given, for the messages
  bool json = false;               // --json: one JSON object a line, errors included
  const char* command = "";        // its name, for the messages
  CardctlMode mode = kModeRequest;
  ExpectedReply expect = kExpectAck;
  uint8_t request[kRequestMax] = {};
  size_t request_size = 0;
  const char* card_file = "";  // load: the path, or "-" for standard input
  bool clear_first = false;    // load --clear
  unsigned interval_ms = 500;  // watch --interval
  char error[512] = "";        // the reason of a usage error, one line
};

// A number in decimal or 0x-hex, at most max.
bool ParseNumber(const char* text, unsigned long max, unsigned long* value);
// Puts the reason into args->error and returns kExitUsage.
int Usage(CardctlArgs* args, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A whole request frame with its check bytes; returns its size (payload + 6).
size_t BuildRequest(uint8_t address, uint8_t code, const uint8_t* payload, size_t payload_size,
                    uint8_t* out);

#endif
