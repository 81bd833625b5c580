// cardctl load: its words, its requests and the lines it prints. Pure; the
// run itself, with its connection, is load_run.cpp.
#ifndef CARDLINK_CARDCTL_LOAD_H
#define CARDLINK_CARDCTL_LOAD_H

#include <cstddef>
#include <cstdint>

#include "cardctl/card_file.h"

struct CardctlArgs;

// How far a download got.
struct LoadOutcome {
  size_t acknowledged = 0;  // set-cards acknowledged
  size_t total = 0;         // cards in the file
  bool cleared = false;     // --clear, acknowledged
  bool reconnected = false;
  bool event_pending = false;  // at the final poll, so the list waits to be saved
  double seconds = 0;
};

// "load [--clear] FILE", the words after the command.
int ParseLoadWords(char* const* words, int count, CardctlArgs* args);

// The set-card request of one card.
size_t SetCardRequest(uint8_t address, const CardEntry& card, uint8_t* out);

// The progress bar, drawn over itself: "\r 4711/10000 [#########-----------]
//   3920 cards/s,     1 s left". Padded, so that each drawing covers the last.
void FormatProgress(size_t done, size_t total, double seconds, char* out, size_t size);

// Each of these gives, with json, the whole line for standard output, else
// the message for standard error (without "cardctl: ").
//   "cards.csv line 7: user 10000 is above 9999"
void FormatBadLine(const char* name, const BadLine& bad, bool json, char* out, size_t size);
//   "cards.csv: 3 bad lines, nothing sent"
void FormatBadCount(const char* name, size_t bad_count, bool json, char* out, size_t size);
//   "download not finished (4711 of 10000 cards acknowledged): <problem>"
void FormatLoadStopped(const LoadOutcome& outcome, const char* problem, bool json, char* out,
                       size_t size);
//   "<problem>; connecting again for card 4712 of 10000" (what: "card 4712 of 10000")
void FormatReconnect(const LoadOutcome& outcome, const char* problem, const char* what, bool json,
                     char* out, size_t size);

// The closing lines for standard output: the note of an event pending, then
// "10000 cards sent in 2.4 s" (or its JSON line).
void FormatLoadDone(const LoadOutcome& outcome, bool json, char* out, size_t size);

#endif
