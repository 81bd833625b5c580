// cardctl's side of the link: sockets, clocks and where its lines go. The
// judging and wording of what comes back is in the pure parts.
#ifndef CARDLINK_CARDCTL_IO_H
#define CARDLINK_CARDCTL_IO_H

#include <cstddef>
#include <cstdint>

#include "cardctl/args.h"

// Room for a problem line: an error and the bytes of a reply.
constexpr size_t kProblemMax = 1024;

double Now();  // monotonic seconds
void SleepUntil(double when);

// "cardctl: ..." on standard error, after what is on standard output.
void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text for standard output, at once: a pipe's reader wants each line as it comes.
void Print(const char* text);
// A problem, as an error object with --json, else as Fail does.
void ReportProblem(const CardctlArgs& a, const char* problem);

// "host:port", or "[v6]:port".
void FormatPeer(const CardctlArgs& a, char* out, size_t size);

// Each returns its result, or a failure with the reason in problem: a
// connected non-blocking descriptor or -1; true when all is sent; the
// reply's size or 0. A reply is one frame by its length byte, or what came
// before a quiet spell when it is no frame.
int Connect(const CardctlArgs& a, const char* peer, double deadline, char* problem, size_t size);
bool SendAll(int fd, const uint8_t* data, size_t n, double deadline, const CardctlArgs& a,
             const char* peer, char* problem, size_t size);
size_t ReadReply(int fd, const CardctlArgs& a, const char* peer, double deadline, uint8_t* reply,
                 char* problem, size_t size);
// Both, within one timeout from now.
size_t Exchange(int fd, const CardctlArgs& a, const char* peer, const uint8_t* request, size_t n,
                uint8_t* reply, char* problem, size_t size);

int RunLoad(const CardctlArgs& a);   // load_run.cpp
int RunWatch(const CardctlArgs& a);  // watch_run.cpp

#endif
