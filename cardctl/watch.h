// cardctl watch: its words and the lines it prints. Pure; the polling itself
// is watch_run.cpp.
#ifndef CARDLINK_CARDCTL_WATCH_H
#define CARDLINK_CARDCTL_WATCH_H

#include <cstddef>
#include <cstdint>

struct CardctlArgs;

// "watch [--interval MS]", the words after the command.
int ParseWatchWords(char* const* words, int count, CardctlArgs* args);

// An event report as one line for standard output:
// "2024-03-05 14:07:09 accepted user 5 card 0466022136\n", or its JSON line.
void FormatWatchEvent(const uint8_t* report, bool json, char* out, size_t size);

// The closing line after Ctrl-C: "watch ended: 3 events seen\n".
void FormatWatchEnd(unsigned long events, bool json, char* out, size_t size);

// A watch that failed: with json the whole line, else the message for
// standard error, "<problem> (3 events seen)".
void FormatWatchStopped(unsigned long events, const char* problem, bool json, char* out,
                        size_t size);

#endif
