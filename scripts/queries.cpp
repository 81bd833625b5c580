#include "scripts/queries.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "builtin/unit_names.h"
#include "log/report.h"
#include "scripts/runner.h"

// atoi-like: leading blanks, a sign, digits; no digit gives 0. Values out
// of the int range are clamped.
static int ParseUserNumber(const char* text) {
  errno = 0;
  long long v = strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int InterpretCardAnswer(const char* answer, int* user_number) {
  if (strlen(answer) <= 1) return 0;
  if (strncmp(answer, "Error", 5) == 0) return 0;
  if (strncmp(answer, "OK", 2) == 0) {
    *user_number = 1;
    return 1;
  }
  // The first ":"-separated piece, leading ":"s skipped, is the user number.
  const char* piece = answer + strspn(answer, ":");
  if (*piece != '\0') *user_number = ParseUserNumber(piece);
  return 1;
}

int InterpretControlAnswer(const char* answer) {
  if (strlen(answer) <= 1) return 0;
  if (strncmp(answer, "ENABLE", 6) == 0) return 0;
  return strncmp(answer, "DISABLE", 7) == 0;
}

// A script that did not end in time says why, on standard error; its caller
// then takes the safe default. Returns 1 when it ended in time.
static int EndedInTime(const char* what, ScriptEnd end, int err) {
  char msg[64];
  switch (end) {
    case kScriptEnded:
      return 1;
    case kScriptNoPipe:
      snprintf(msg, sizeof msg, "%s: no pipe", what);
      ReportSystemError(msg, err);
      return 0;
    case kScriptNoProcess:
      snprintf(msg, sizeof msg, "%s: could not start the script", what);
      ReportSystemError(msg, err);
      return 0;
    case kScriptTimedOut:
      ReportLine("%s: no end within %d ms, killed", what, kScriptTimeoutMs);
      return 0;
    case kScriptNotWaited:
      snprintf(msg, sizeof msg, "%s: could not wait for the script", what);
      ReportSystemError(msg, err);
      return 0;
  }
  return 0;
}

static int AskScript(const char* what, const char* command, char* answer, size_t size) {
  int err = 0;
  ScriptEnd end = RunScriptForLine(command, kQueryDelayUs, answer, size, kScriptTimeoutMs, &err);
  return EndedInTime(what, end, err);
}

int CheckRfidCard(const char* card_number, int* user_number) {
  if (card_number == nullptr || user_number == nullptr) return 0;
  // It goes onto a shell command line: digits only.
  for (const char* p = card_number; *p; p++) {
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  }
  char buffer[kCardAnswerSize] = {};
  char command[kCardAnswerSize] = {};
  snprintf(command, sizeof command, kCheckCardFormat, card_number);
  if (!AskScript("card check", command, buffer, sizeof buffer)) return 0;
  return InterpretCardAnswer(buffer, user_number);
}

int IsRfidDisabled() {
  char buffer[kControlAnswerSize] = {};
  if (!AskScript("reading switch", kReaderControlCommand, buffer, sizeof buffer)) return 0;
  return InterpretControlAnswer(buffer);
}

void RunCardNotification(const char* command) {
  int err = 0;
  EndedInTime("card notification", RunScriptFor(command, kScriptTimeoutMs, &err), err);
}
