/*
 * The option parser stores the polling interval in CardctlArgs, and the formatters fill a caller's
 * buffer for RunWatch to print. Event fields are taken apart by the helpers of reply.h, so watch
 * shows them as the single-request commands do. Nothing here counts events; the caller passes the
 * total in.
 */
#include "cardctl/watch.h"

#include <cstdio>
#include <cstring>

#include "cardctl/json.h"
#include "cardctl/reply.h"
#include "cardctl/words.h"
#include "frames/frames.h"

namespace {

const char* Plural(unsigned long n) { return n == 1 ? "" : "s"; }

}  // namespace

int ParseWatchWords(char* const* words, int count, CardctlArgs* args) {
  static const char kInterval[] = "--interval";
  const size_t kIntervalLen = sizeof kInterval - 1;
  for (int i = 0; i < count; i++) {
    const char* w = words[i];
    const char* value;
    if (strcmp(w, kInterval) == 0) {
      if (i + 1 == count) return Usage(args, "watch: --interval needs a value");
      // The next word is consumed whatever it looks like, even one starting with a dash; the
      // number check below then judges it.
      value = words[++i];
    } else if (strncmp(w, kInterval, kIntervalLen) == 0 && w[kIntervalLen] == '=') {
      // The prefix is 10 characters, so "--interval=500" has its '=' at index 10 and its value
      // from 11. "--intervals" fails the '=' test and ends up as an unknown option.
      value = w + kIntervalLen + 1;
    } else if (w[0] == '-') {
      return Usage(args, "watch: unknown option '%s' (see --help)", w);
    } else {
      return Usage(args, "watch: unexpected argument '%s'", w);
    }
    unsigned long ms;
    // Zero is refused because the watch would then poll without any pause. When the option is
    // repeated, the last value wins.
    if (!ParseNumber(value, kWatchIntervalMax, &ms) || ms == 0) {
      return Usage(args, "watch: --interval: '%s' is not a number of milliseconds 1..%u", value,
                   kWatchIntervalMax);
    }
    args->interval_ms = static_cast<unsigned>(ms);
  }
  return 0;
}

// report must be a whole frame of kEventFrameSize bytes already judged to be an event, so the
// verdict of ReplyJson is not looked at.
void FormatWatchEvent(const uint8_t* report, bool json, char* out, size_t size) {
  if (json) {
    ReplyJson(kExpectEventOrAck, "watch", nullptr, 0, report, kEventFrameSize, out, size);
    return;
  }
  char when[32];
  char card[16];
  FormatTimeBlock(report + kTimeBlockStart, when, sizeof when);
  EventCardNumber(report, card, sizeof card);
  snprintf(out, size, "%s %s user %u card %s\n", when,
           report[kEventType] == kTypeAccepted ? "accepted" : "refused", EventUser(report), card);
}

void FormatWatchEnd(unsigned long events, bool json, char* out, size_t size) {
  if (!json) {
    snprintf(out, size, "watch ended: %lu event%s seen\n", events, Plural(events));
    return;
  }
  JsonLine j;
  JsonBegin(&j, out, size);
  JsonText(&j, "command", "watch");
  JsonNumber(&j, "events", events);
  JsonEnd(&j);
}

void FormatWatchStopped(unsigned long events, const char* problem, bool json, char* out,
                        size_t size) {
  if (!json) {
    // No newline here, unlike FormatWatchEnd, because this text goes to Fail and not to Print. The
    // count includes an event that was printed but whose removal then failed.
    snprintf(out, size, "%s (%lu event%s seen)", problem, events, Plural(events));
    return;
  }
  JsonLine j;
  JsonBegin(&j, out, size);
  JsonText(&j, "command", "watch");
  JsonText(&j, "error", problem);
  JsonNumber(&j, "events", events);
  JsonEnd(&j);
}
