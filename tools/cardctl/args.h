// cardctl's command line, turned into the request to send and the reply it
// calls for. Pure: it reads nothing but the arguments, the time given and
// the time zone that local time needs, and prints nothing.
#ifndef CARDLINK_TOOLS_CARDCTL_ARGS_H
#define CARDLINK_TOOLS_CARDCTL_ARGS_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "tools/cardctl/reply.h"

// Room for deliberately oversized test messages, beyond the daemon's buffer.
constexpr size_t kRequestMax = 4096;
constexpr double kTimeoutMax = 86400.0;
constexpr int kExitUsage = 2;

// The --help text.
extern const char kCardctlUsage[];

// With the defaults of a command line that gives no option.
struct CardctlArgs {
  bool help = false;  // --help: print kCardctlUsage, send nothing
  const char* host = "127.0.0.1";
  unsigned port = 1888;
  unsigned address = 1;
  double timeout = 3;              // seconds, for connecting and the whole reply
  const char* timeout_text = "3";  // as given, for the messages
  const char* command = "";        // its name, for the messages
  ExpectedReply expect = kExpectAck;
  uint8_t request[kRequestMax] = {};
  size_t request_size = 0;
  char error[512] = "";  // the reason of a usage error, one line
};

// Fills args from argv (strings it points into, so argv must outlive it);
// now is the moment a write-clock request carries, in local time. Returns 0,
// or kExitUsage with the reason in args->error. Uses getopt_long, so it
// resets optind and must not run beside another getopt caller.
int ParseArguments(int argc, char* const* argv, time_t now, CardctlArgs* args);

#endif
