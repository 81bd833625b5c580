// cardctl's command line, turned into the request to send and the reply it
// calls for. Pure: it reads nothing but the arguments, the time given and
// the time zone that local time needs, and prints nothing.
#ifndef CARDLINK_CARDCTL_ARGS_H
#define CARDLINK_CARDCTL_ARGS_H

#include <ctime>

#include "cardctl/words.h"

// The --help text (usage.cpp).
extern const char kCardctlUsage[];

// Fills args from argv (strings it points into, so argv must outlive it);
// now is the moment a write-clock request carries, in local time. Returns 0,
// or kExitUsage with the reason in args->error. Uses getopt_long, so it
// resets optind and must not run beside another getopt caller.
int ParseArguments(int argc, char* const* argv, time_t now, CardctlArgs* args);

#endif
