/*
 * Reads load's own arguments, builds the request that stores one card, and words the messages of a
 * download as text or JSON. Nothing here sends or prints: the Format functions only fill the
 * buffer they are given, from the counts and flags passed in. The problem and warning messages go
 * through OpenMessage, which finishes the text form by itself but leaves a JSON object open for
 * more fields and JsonEnd. Their text has no newline at the end, while each JSON line brings its
 * own.
 */
#include "cardctl/load.h"

#include <cstdio>
#include <cstring>

#include "cardctl/json.h"
#include "cardctl/words.h"
#include "frames/frames.h"

namespace {

constexpr size_t kBarWidth = 20;

const char kPendingNote[] =
    "an event is pending: it is left for the controller, and the unit saves the list all the "
    "same";

const char* Plural(size_t n) { return n == 1 ? "" : "s"; }

// Both ways of starting a JSON line come through here, so "command" is always the first field.
void LoadJson(JsonLine* j, char* out, size_t size) {
  JsonBegin(j, out, size);
  JsonText(j, "command", "load");
}

void CountFields(JsonLine* j, const LoadOutcome& o) {
  JsonNumber(j, "acknowledged", o.acknowledged);
  JsonNumber(j, "total", o.total);
}

}  // namespace

int ParseLoadWords(char* const* words, int count, CardctlArgs* args) {
  for (int i = 0; i < count; i++) {
    const char* w = words[i];
    // Options may stand before or after the file. A lone - is not one: the test for a second
    // character lets it through as the file name.
    if (strcmp(w, "--clear") == 0) {
      args->clear_first = true;
    } else if (w[0] == '-' && w[1] != '\0') {
      return Usage(args, "load: unknown option '%s' (see --help)", w);
    } else if (args->card_file[0] != '\0') {
      return Usage(args, "load: unexpected argument '%s'", w);
    } else if (w[0] == '\0') {
      // Must be refused, because an empty card_file is how this loop and the check after it tell
      // that no file was given.
      return Usage(args, "load: empty file name");
    } else {
      args->card_file = w;
    }
  }
  if (args->card_file[0] == '\0') return Usage(args, "load needs FILE (- for standard input)");
  return 0;
}

size_t SetCardRequest(uint8_t address, const CardEntry& card, uint8_t* out) {
  // High byte first: user 1234 goes as 04 D2, site 123 as 00 7B and card 45678 as B2 6E.
  const uint8_t payload[6] = {
      static_cast<uint8_t>(card.user >> 8), static_cast<uint8_t>(card.user),
      static_cast<uint8_t>(card.site >> 8), static_cast<uint8_t>(card.site),
      static_cast<uint8_t>(card.card >> 8), static_cast<uint8_t>(card.card),
  };
  return BuildRequest(address, kCmdSetCard, payload, sizeof payload, out);
}

void FormatProgress(size_t done, size_t total, double seconds, char* out, size_t size) {
  char count[24];
  // The digits of total set the width for done, so 250 of 1000 is padded to four places and the
  // line keeps its length.
  int width = snprintf(count, sizeof count, "%zu", total);
  // Rounds down, so the bar fills up only when all is done: 999 of 1000 gives 19 of 20. An empty
  // list counts as full, which also avoids a division by zero.
  size_t filled = total == 0 ? kBarWidth : done * kBarWidth / total;
  char bar[kBarWidth + 1];
  for (size_t i = 0; i < kBarWidth; i++) bar[i] = i < filled ? '#' : '-';
  bar[kBarWidth] = '\0';
  char rate[24] = "-";
  char left[24] = "-";
  // Until there is a rate, both stay a dash. 250 of 1000 in 5 s is 50 cards/s, and 750 / 50 gives
  // 15 s left. done must not exceed total, or the unsigned difference wraps.
  if (done > 0 && seconds > 0) {
    double per_second = static_cast<double>(done) / seconds;
    snprintf(rate, sizeof rate, "%.0f", per_second);
    snprintf(left, sizeof left, "%.0f", static_cast<double>(total - done) / per_second);
  }
  // The carriage return with no newline lets each call draw over the last one, and the padding
  // wipes what a longer number left.
  snprintf(out, size, "\r%*zu/%zu [%s] %6s cards/s, %5s s left", width, done, total, bar, rate,
           left);
}

// Text: the message alone. JSON: an object that opens with the message under
// key; true then, and the caller adds its fields and ends it.
static bool OpenMessage(JsonLine* j, const char* key, const char* message, bool json, char* out,
                        size_t size) {
  if (!json) {
    snprintf(out, size, "%s", message);
    return false;
  }
  LoadJson(j, out, size);
  JsonText(j, key, message);
  return true;
}

void FormatBadLine(const char* name, const BadLine& bad, bool json, char* out, size_t size) {
  char message[512];
  // A very long name cuts this message short, but the JSON form repeats the name and the reason in
  // fields of their own.
  snprintf(message, sizeof message, "%s line %u: %s", name, bad.line, bad.reason);
  JsonLine j;
  if (!OpenMessage(&j, "error", message, json, out, size)) return;
  JsonText(&j, "file", name);
  JsonNumber(&j, "line", bad.line);
  JsonText(&j, "reason", bad.reason);
  JsonEnd(&j);
}

void FormatBadCount(const char* name, size_t bad_count, bool json, char* out, size_t size) {
  char message[512];
  // Past the limit the user sees fewer reasons than there are bad lines, so 35 bad lines are
  // reported with a note that the first 20 are shown.
  if (bad_count > kBadLinesKept) {
    snprintf(message, sizeof message, "%s: %zu bad lines (the first %zu shown), nothing sent", name,
             bad_count, kBadLinesKept);
  } else {
    snprintf(message, sizeof message, "%s: %zu bad line%s, nothing sent", name, bad_count,
             Plural(bad_count));
  }
  JsonLine j;
  if (!OpenMessage(&j, "error", message, json, out, size)) return;
  JsonText(&j, "file", name);
  JsonNumber(&j, "bad_lines", bad_count);
  JsonEnd(&j);
}

void FormatLoadStopped(const LoadOutcome& o, const char* problem, bool json, char* out,
                       size_t size) {
  char message[kJsonLineMax / 4];
  // The noun follows the total, not the acknowledged count: "0 of 1 card", "1 of 5 cards".
  snprintf(message, sizeof message, "download not finished (%zu of %zu card%s acknowledged): %s",
           o.acknowledged, o.total, Plural(o.total), problem);
  JsonLine j;
  if (!OpenMessage(&j, "error", message, json, out, size)) return;
  CountFields(&j, o);
  JsonBool(&j, "cleared", o.cleared);
  JsonEnd(&j);
}

void FormatReconnect(const LoadOutcome& o, const char* problem, const char* what, bool json,
                     char* out, size_t size) {
  char message[kJsonLineMax / 4];
  snprintf(message, sizeof message, "%s; connecting again for %s", problem, what);
  JsonLine j;
  // The key is "warning", not "error", so a reader of the JSON can tell a new attempt from a
  // download that stopped.
  if (!OpenMessage(&j, "warning", message, json, out, size)) return;
  CountFields(&j, o);
  JsonEnd(&j);
}

void FormatLoadDone(const LoadOutcome& o, bool json, char* out, size_t size) {
  if (json) {
    JsonLine j;
    LoadJson(&j, out, size);
    // "sent" holds the acknowledged count, the same number the text form gives.
    JsonNumber(&j, "sent", o.acknowledged);
    JsonBool(&j, "cleared", o.cleared);
    JsonBool(&j, "reconnected", o.reconnected);
    JsonBool(&j, "event_pending", o.event_pending);
    if (o.event_pending) JsonText(&j, "note", kPendingNote);
    JsonSeconds(&j, "seconds", o.seconds);
    JsonEnd(&j);
    return;
  }
  // A pending event puts the note on a line of its own first. The rest reads, for example, "list
  // cleared, 250 cards sent in 5.0 s (connected again once)", with the first and last parts only
  // when they apply.
  snprintf(out, size, "%s%s%s%zu card%s sent in %.1f s%s\n", o.event_pending ? kPendingNote : "",
           o.event_pending ? "\n" : "", o.cleared ? "list cleared, " : "", o.acknowledged,
           Plural(o.acknowledged), o.seconds, o.reconnected ? " (connected again once)" : "");
}
