// cardctl load: the file checked whole, then one set-card after another on
// one connection, each acknowledged, and a poll that lets the unit save.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cardctl/card_file.h"
#include "cardctl/io.h"
#include "cardctl/json.h"
#include "cardctl/load.h"
#include "cardctl/reply.h"
#include "frames/frames.h"
#include "hex/hex.h"

namespace {

// Ten thousand cards with comments fit many times over; a larger file is no
// card list, and reading it would only cost the unit its memory.
constexpr size_t kCardTextMax = 16u << 20;
// The unit saves a changed list at most once a second, counted from the
// start of the last save, so a poll this long after the last change saves it.
constexpr double kSaveDelay = 1.1;
constexpr double kBarPeriod = 0.1;

struct Session {
  const CardctlArgs* a;
  char peer[300];
  int fd;
  LoadOutcome outcome;
  bool bar;       // stdout is a terminal: draw the progress bar
  bool bar_open;  // a bar ends the line, so anything else starts a new one
  double bar_drawn;
  double since;  // the first card's send
  char line[kJsonLineMax];
};

Session session;  // static: the JSON line makes it too big for the stack
CardFile card_file;

// Reads the whole file, or standard input for "-". Returns a malloc'd text.
char* ReadAll(const char* path, const char* name, size_t* n, char* problem, size_t size) {
  bool from_stdin = strcmp(path, "-") == 0;
  FILE* f = from_stdin ? stdin : fopen(path, "re");
  if (!f) {
    snprintf(problem, size, "cannot open %s: %s", name, strerror(errno));
    return nullptr;
  }
  size_t capacity = 0;
  char* text = nullptr;
  *n = 0;
  for (;;) {
    if (*n == capacity) {
      if (capacity >= kCardTextMax) {
        snprintf(problem, size, "%s is larger than %zu MiB, too big for a card list", name,
                 kCardTextMax >> 20);
        break;
      }
      capacity = capacity ? 2 * capacity : 1u << 16;
      char* bigger = static_cast<char*>(realloc(text, capacity));
      if (!bigger) {
        snprintf(problem, size, "cannot read %s: out of memory", name);
        break;
      }
      text = bigger;
    }
    size_t got = fread(text + *n, 1, capacity - *n, f);
    *n += got;
    if (got > 0) continue;
    if (!ferror(f)) {
      if (!from_stdin) fclose(f);
      return text;
    }
    snprintf(problem, size, "cannot read %s: %s", name, strerror(errno));
    break;
  }
  if (!from_stdin) fclose(f);
  free(text);
  return nullptr;
}

void CloseBar(Session* s) {
  if (!s->bar_open) return;
  Print("\n");
  s->bar_open = false;
}

void Draw(Session* s, bool always) {
  double now = Now();
  if (!s->bar || (!always && now - s->bar_drawn < kBarPeriod)) return;
  FormatProgress(s->outcome.acknowledged, s->outcome.total, now - s->since, s->line,
                 sizeof s->line);
  Print(s->line);
  s->bar_drawn = now;
  s->bar_open = true;
}

// Text messages go to standard error; with --json a line to standard output.
void Say(Session* s, const char* formatted) {
  CloseBar(s);
  if (s->a->json) {
    Print(formatted);
  } else {
    Fail("%s", formatted);
  }
}

int Stopped(Session* s, const char* problem, int status) {
  FormatLoadStopped(s->outcome, problem, s->a->json, s->line, sizeof s->line);
  Say(s, s->line);
  if (s->fd >= 0) close(s->fd);
  return status;
}

// One request and its reply, judged. A link that fails is made once more in
// the whole run, and the request sent again: set-card, clear and poll do the
// same the second time. Returns 0, or the exit status after saying why.
int Ask(Session* s, const uint8_t* request, size_t n, const char* what, const char* command,
        ExpectedReply expect, uint8_t* reply, ReplyKind* kind) {
  char problem[kProblemMax];
  size_t got;
  while ((got = Exchange(s->fd, *s->a, s->peer, request, n, reply, problem, sizeof problem)) == 0) {
    close(s->fd);
    s->fd = -1;
    if (s->outcome.reconnected) return Stopped(s, problem, kVerdictIncomplete);
    s->outcome.reconnected = true;
    FormatReconnect(s->outcome, problem, what, s->a->json, s->line, sizeof s->line);
    Say(s, s->line);
    s->fd = Connect(*s->a, s->peer, Now() + s->a->timeout, problem, sizeof problem);
    if (s->fd < 0) return Stopped(s, problem, kVerdictIncomplete);
  }
  ReplyJudgement judged;
  JudgeReply(expect, command, reply, got, &judged);
  if (judged.verdict != kVerdictGood) {
    char message[kProblemMax + 64];
    int used = snprintf(message, sizeof message, "%s: %s (reply: ", what, judged.problem);
    size_t at = used > 0 ? static_cast<size_t>(used) : 0;
    AppendHex(message, sizeof message, &at, reply, got);
    snprintf(message + at, sizeof message - at, ")");
    return Stopped(s, message, judged.verdict);
  }
  *kind = judged.kind;
  return 0;
}

int BadFile(Session* s, const char* name) {
  for (size_t i = 0; i < card_file.bad_count && i < kBadLinesKept; i++) {
    FormatBadLine(name, card_file.bad[i], s->a->json, s->line, sizeof s->line);
    Say(s, s->line);
  }
  FormatBadCount(name, card_file.bad_count, s->a->json, s->line, sizeof s->line);
  Say(s, s->line);
  return kExitUsage;
}

}  // namespace

int RunLoad(const CardctlArgs& a) {
  Session* s = &session;
  s->a = &a;
  s->fd = -1;
  const char* name = strcmp(a.card_file, "-") == 0 ? "standard input" : a.card_file;
  char problem[kProblemMax];
  size_t n = 0;
  char* text = ReadAll(a.card_file, name, &n, problem, sizeof problem);
  if (!text) {
    ReportProblem(a, problem);
    return kExitUsage;
  }
  bool good = ParseCardFile(text, n, &card_file);
  free(text);
  if (!good) return BadFile(s, name);

  s->outcome.total = card_file.count;
  double start = Now();
  FormatPeer(a, s->peer, sizeof s->peer);
  s->fd = Connect(a, s->peer, start + a.timeout, problem, sizeof problem);
  if (s->fd < 0) return Stopped(s, problem, kVerdictIncomplete);

  uint8_t request[32];
  uint8_t reply[kReplyMax];
  ReplyKind kind = kReplyNotFrame;
  bool changed = false;
  double last_change = 0;
  if (a.clear_first) {
    size_t len = BuildRequest(static_cast<uint8_t>(a.address), kCmdClear, nullptr, 0, request);
    int status = Ask(s, request, len, "clear", "clear", kExpectAck, reply, &kind);
    if (status != 0) return status;
    s->outcome.cleared = true;
    changed = true;
    last_change = Now();
  }
  s->bar = !a.json && s->outcome.total > 0 && isatty(STDOUT_FILENO);
  s->since = Now();
  Draw(s, true);
  for (size_t i = 0; i < card_file.count; i++) {
    const CardEntry& card = card_file.entries[i];
    size_t len = SetCardRequest(static_cast<uint8_t>(a.address), card, request);
    char what[96];
    snprintf(what, sizeof what, "card %zu of %zu (line %u, user %u)", i + 1, card_file.count,
             card.line, card.user);
    int status = Ask(s, request, len, what, "set-card", kExpectAck, reply, &kind);
    if (status != 0) return status;
    s->outcome.acknowledged++;
    changed = true;
    last_change = Now();
    Draw(s, s->outcome.acknowledged == s->outcome.total);
  }
  CloseBar(s);

  if (changed) SleepUntil(last_change + kSaveDelay);
  size_t len = BuildRequest(static_cast<uint8_t>(a.address), kCmdPoll, nullptr, 0, request);
  int status = Ask(s, request, len, "the final poll", "poll", kExpectEventOrAck, reply, &kind);
  if (status != 0) return status;
  close(s->fd);
  s->fd = -1;
  s->outcome.event_pending = kind == kReplyEvent;
  s->outcome.seconds = Now() - start;
  FormatLoadDone(s->outcome, a.json, s->line, sizeof s->line);
  Print(s->line);
  return 0;
}
