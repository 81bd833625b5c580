// The card list that cardctl load downloads: CSV text with a user,site,card
// header and USER,SITE,CARD lines, or USER,CARDNUMBER lines with the 10-digit
// number the unit stores. Pure: it reads only the text it is given.
#ifndef CARDLINK_CARDCTL_CARD_FILE_H
#define CARDLINK_CARDCTL_CARD_FILE_H

#include <cstddef>
#include <cstdint>

constexpr unsigned kCardUsers = 10000;  // user numbers 0..9999, a slot each
// Bad lines kept word for word; the rest are only counted.
constexpr size_t kBadLinesKept = 20;

struct CardEntry {
  uint16_t user;
  uint16_t site;  // the first five digits of the card number
  uint16_t card;  // the last five
  unsigned line;  // 1 for the first line of the text
};

struct BadLine {
  unsigned line;
  char reason[128];
};

struct CardFile {
  // In the order of the file; users are unique, so kCardUsers is room enough.
  CardEntry entries[kCardUsers];
  size_t count;
  BadLine bad[kBadLinesKept];
  size_t bad_count;                // every bad line, also those past kBadLinesKept
  unsigned user_line[kCardUsers];  // where each user came, 0 for nowhere yet
};

// Parses the whole text (n bytes, NULs and all); lines end with LF or CRLF.
// Returns true when no line is bad. Every line is looked at, so that all bad
// ones are counted; bad lines leave no entry.
bool ParseCardFile(const char* text, size_t n, CardFile* out);

#endif
