// cardctl: sends one request to a unit's controller port and shows the reply.
//
// Built for bench work on the daemon: every exchange is one connection, one
// request, one reply, so a script can judge the unit by the exit status alone.
// load and watch are the exceptions, doing a controller's work on one
// connection (load_run.cpp, watch_run.cpp).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "cardctl/args.h"
#include "cardctl/io.h"
#include "cardctl/json.h"
#include "cardctl/reply.h"
#include "hex/hex.h"

namespace {

// Static: a raw request of kRequestMax bytes makes these too big for the stack.
char json_line[kJsonLineMax];

// With --json the error object carries the request that got no reply.
int RequestFailed(const CardctlArgs& a, const char* problem) {
  if (a.json) {
    JsonLine j;
    JsonBegin(&j, json_line, sizeof json_line);
    JsonText(&j, "command", a.command);
    JsonHex(&j, "request", a.request, a.request_size);
    JsonText(&j, "error", problem);
    JsonEnd(&j);
    Print(json_line);
  } else {
    Fail("%s", problem);
  }
  return kVerdictIncomplete;
}

int Run(const CardctlArgs& a) {
  char peer[300];
  FormatPeer(a, peer, sizeof peer);
  char problem[kProblemMax];
  double deadline = Now() + a.timeout;
  int fd = Connect(a, peer, deadline, problem, sizeof problem);
  if (fd < 0) return RequestFailed(a, problem);
  if (!SendAll(fd, a.request, a.request_size, deadline, a, peer, problem, sizeof problem)) {
    close(fd);
    return RequestFailed(a, problem);
  }
  if (!a.json) {
    char line[kRequestMax * 3 + 16] = "request: ";
    size_t used = strlen(line);
    AppendHex(line, sizeof line, &used, a.request, a.request_size);
    puts(line);
  }
  uint8_t reply[kReplyMax];
  size_t n = ReadReply(fd, a, peer, deadline, reply, problem, sizeof problem);
  close(fd);
  if (n == 0) return RequestFailed(a, problem);

  if (a.json) {
    Verdict verdict = ReplyJson(a.expect, a.command, a.request, a.request_size, reply, n, json_line,
                                sizeof json_line);
    Print(json_line);
    return verdict;
  }
  char text[4096];
  Verdict verdict =
      DecodeReply(a.expect, a.command, reply, n, text, sizeof text, problem, sizeof problem);
  fputs(text, stdout);
  if (verdict != kVerdictGood) Fail("%s", problem);
  return verdict;
}

}  // namespace

int main(int argc, char** argv) {
  static CardctlArgs args;  // the request buffer is too big to want on the stack
  int status = ParseArguments(argc, argv, time(nullptr), &args);
  if (status != 0) {
    ReportProblem(args, args.error);
    return status;
  }
  if (args.help) {
    fputs(kCardctlUsage, stdout);
    return 0;
  }
  if (args.mode == kModeLoad) return RunLoad(args);
  if (args.mode == kModeWatch) return RunWatch(args);
  return Run(args);
}
