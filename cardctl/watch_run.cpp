// cardctl watch: a controller's polling for an installer without one. Each
// event is printed, then removed, so the next swipe can be seen.
#include <signal.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>

#include "cardctl/io.h"
#include "cardctl/json.h"
#include "cardctl/reply.h"
#include "cardctl/watch.h"
#include "frames/frames.h"
#include "hex/hex.h"

namespace {

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

char line[kJsonLineMax];

// SIGINT stays blocked but in the pause between polls, so an exchange is
// never cut short, and a Ctrl-C that came during one ends the next pause at
// once instead of being missed.
void Pause(unsigned ms, const sigset_t* open) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  pselect(0, nullptr, nullptr, nullptr, &ts, open);
}

int Stopped(const CardctlArgs& a, unsigned long events, const char* problem, int status) {
  FormatWatchStopped(events, problem, a.json, line, sizeof line);
  if (a.json) {
    Print(line);
  } else {
    Fail("%s", line);
  }
  return status;
}

// The problem of a reply that is not the one asked for, with its bytes.
void WrongReply(const ReplyJudgement& judged, const uint8_t* reply, size_t n, char* out,
                size_t size) {
  int used = snprintf(out, size, "%s (reply: ", judged.problem);
  size_t at = used > 0 ? static_cast<size_t>(used) : 0;
  AppendHex(out, size, &at, reply, n);
  if (at + 1 < size) snprintf(out + at, size - at, ")");
}

// One exchange; 0, or the exit status, with problem saying why.
int Ask(int fd, const CardctlArgs& a, const char* peer, const uint8_t* request, size_t n,
        const char* command, ExpectedReply expect, uint8_t* reply, ReplyKind* kind, char* problem,
        size_t size) {
  size_t got = Exchange(fd, a, peer, request, n, reply, problem, size);
  if (got == 0) return kVerdictIncomplete;
  ReplyJudgement judged;
  JudgeReply(expect, command, reply, got, &judged);
  if (judged.verdict != kVerdictGood) {
    WrongReply(judged, reply, got, problem, size);
    return judged.verdict;
  }
  *kind = judged.kind;
  return 0;
}

}  // namespace

int RunWatch(const CardctlArgs& a) {
  sigset_t block;
  sigset_t open;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &open);
  sigdelset(&open, SIGINT);
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = OnInterrupt;
  sigemptyset(&on_interrupt.sa_mask);
  sigaction(SIGINT, &on_interrupt, nullptr);

  char peer[300];
  FormatPeer(a, peer, sizeof peer);
  char problem[kProblemMax];
  unsigned long events = 0;
  int fd = Connect(a, peer, Now() + a.timeout, problem, sizeof problem);
  if (fd < 0) return Stopped(a, events, problem, kVerdictIncomplete);

  const uint8_t address = static_cast<uint8_t>(a.address);
  uint8_t poll_request[8];
  uint8_t remove_request[8];
  size_t poll_size = BuildRequest(address, kCmdPoll, nullptr, 0, poll_request);
  size_t remove_size = BuildRequest(address, kCmdRemove, nullptr, 0, remove_request);
  uint8_t reply[kReplyMax];
  ReplyKind kind = kReplyNotFrame;
  while (!interrupted) {
    int status = Ask(fd, a, peer, poll_request, poll_size, "poll", kExpectEventOrAck, reply, &kind,
                     problem, sizeof problem);
    if (status == 0 && kind == kReplyEvent) {
      FormatWatchEvent(reply, a.json, line, sizeof line);
      Print(line);
      events++;
      status = Ask(fd, a, peer, remove_request, remove_size, "remove", kExpectAck, reply, &kind,
                   problem, sizeof problem);
    }
    if (status != 0) {
      close(fd);
      return Stopped(a, events, problem, status);
    }
    if (!interrupted) Pause(a.interval_ms, &open);
  }
  close(fd);
  FormatWatchEnd(events, a.json, line, sizeof line);
  Print(line);
  return 0;
}
