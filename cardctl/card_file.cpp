/*
 * Walks a card list line by line, turning each good line into an entry and each bad one into a
 * counted reason. ParseCardFile cuts out a line and settles, at the first line with fields, which
 * form the text is in; DataLine then checks the fields through Number or CardNumber and stores the
 * result. They all write into the caller's CardFile, and a check that fails has already recorded
 * its reason through Bad, so its caller just returns. Fields are slices of the input with no NUL
 * at their end, so the length must go along with the pointer.
 */
#include "cardctl/card_file.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Settled once for a text and not changed after that: a header further down is judged as data and
// is bad.
enum Form {
  kFormUnknown,     // no line with fields yet
  kFormSiteCard,    // after the header user,site,card
  kFormCardNumber,  // user,cardnumber, with or without its header
};

struct Field {
  const char* text;
  size_t len;
};

// Fields kept for a look; a line with more is bad anyway, and only counted.
constexpr size_t kFieldsKept = 4;
// How much of a field a reason quotes.
constexpr int kQuoted = 24;
constexpr unsigned long kSiteCardMax = 65535;

bool Blank(char c) { return c == ' ' || c == '\t'; }

void Trim(Field* f) {
  while (f->len > 0 && Blank(f->text[0])) {
    f->text++;
    f->len--;
  }
  while (f->len > 0 && Blank(f->text[f->len - 1])) f->len--;
}

// Splits at commas and trims each field; returns how many there are.
size_t Split(const char* line, size_t len, Field* fields) {
  size_t count = 0;
  size_t start = 0;
  // Runs one step past the end so that the last field is closed as if by a comma: "7,1,2" gives
  // three fields, and "7,1," gives three with the last one empty.
  for (size_t i = 0; i <= len; i++) {
    if (i < len && line[i] != ',') continue;
    if (count < kFieldsKept) {
      fields[count] = Field{line + start, i - start};
      Trim(&fields[count]);
    }
    count++;
    start = i + 1;
  }
  return count;
}

bool Named(const Field& f, const char* name) {
  size_t n = strlen(name);
  // Comparing the lengths first keeps strncasecmp inside the field. Letter case does not matter,
  // so USER names the same column as user.
  return f.len == n && strncasecmp(f.text, name, n) == 0;
}

// Decimal digits only. A value past any limit stops growing, so a long run
// of digits cannot overflow into a small number.
bool Decimal(const char* text, size_t len, unsigned long* value) {
  if (len == 0) return false;
  unsigned long v = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    // The largest result is 999999 * 10 + 9 = 9999999, above the limits used here and small enough
    // for 32 bits. Later digits are still checked, just not added.
    if (v < 1000000) v = v * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  *value = v;
  return true;
}

// The precision for %.*s, which must be an int and stops printf at the end of the field.
int Quoted(const Field& f) { return f.len < kQuoted ? static_cast<int>(f.len) : kQuoted; }

void Bad(CardFile* out, unsigned line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Bad(CardFile* out, unsigned line, const char* fmt, ...) {
  // Only the reason is dropped once the array is full. The count goes on, since ParseCardFile's
  // result rests on it.
  if (out->bad_count < kBadLinesKept) {
    BadLine* b = &out->bad[out->bad_count];
    b->line = line;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b->reason, sizeof b->reason, fmt, ap);
    va_end(ap);
  }
  out->bad_count++;
}

// A number field: name it in the reason when it is none or too big.
bool Number(CardFile* out, unsigned line, const Field& f, const char* name, unsigned long max,
            unsigned long* value) {
  if (!Decimal(f.text, f.len, value)) {
    Bad(out, line, "%s '%.*s' is not a number", name, Quoted(f), f.text);
    return false;
  }
  if (*value > max) {
    Bad(out, line, "%s %.*s is above %lu", name, Quoted(f), f.text, max);
    return false;
  }
  return true;
}

// The 10-digit card number: site the first five digits, card the last five.
bool CardNumber(CardFile* out, unsigned line, const Field& f, unsigned long* site,
                unsigned long* card) {
  unsigned long whole;
  // Only the digit check matters here; whole may have stopped growing and is not used. It has to
  // pass before the loop below, which takes each byte to be a digit.
  if (!Decimal(f.text, f.len, &whole)) {
    Bad(out, line, "card number '%.*s' is not a number", Quoted(f), f.text);
    return false;
  }
  // Leading zeros count: 0012345678 is site 123 and card 45678, while 12345678 is refused.
  if (f.len != 10) {
    Bad(out, line, "card number %.*s is not 10 digits", Quoted(f), f.text);
    return false;
  }
  *site = 0;
  *card = 0;
  for (size_t i = 0; i < 5; i++) {
    *site = *site * 10 + static_cast<unsigned long>(f.text[i] - '0');
    *card = *card * 10 + static_cast<unsigned long>(f.text[i + 5] - '0');
  }
  // Five digits reach 99999, but an entry holds 16 bits. 0012370000 is refused for card 70000;
  // when both halves are too big, the site is named.
  const char* part = *site > kSiteCardMax ? "site" : *card > kSiteCardMax ? "card" : nullptr;
  if (part) {
    Bad(out, line, "card number %.10s: %s %.5s is above 65535", f.text, part,
        f.text + (*site > kSiteCardMax ? 0 : 5));
    return false;
  }
  return true;
}

void DataLine(CardFile* out, unsigned line, Form form, bool header, const Field* f, size_t count) {
  size_t wanted = form == kFormSiteCard ? 3 : 2;
  // Comes before any use of f, because elements past count are not set.
  if (count != wanted) {
    const char* s = count == 1 ? "" : "s";
    if (form == kFormSiteCard) {
      Bad(out, line, "%zu field%s, expected 3 (user,site,card)", count, s);
    } else if (count == 3 && !header) {
      Bad(out, line,
          "3 fields, expected 2 (user,cardnumber); user,site,card lines need that header");
    } else {
      Bad(out, line, "%zu field%s, expected 2 (user,cardnumber)", count, s);
    }
    return;
  }
  unsigned long user, site, card;
  // This limit also keeps user a valid index into user_line below.
  if (!Number(out, line, f[0], "user", kCardUsers - 1, &user)) return;
  if (form == kFormSiteCard) {
    if (!Number(out, line, f[1], "site", kSiteCardMax, &site)) return;
    if (!Number(out, line, f[2], "card", kSiteCardMax, &card)) return;
  } else if (!CardNumber(out, line, f[1], &site, &card)) {
    return;
  }
  // Lines count from 1, so 0 can stand for a user not seen yet. A duplicate is refused and the
  // first good line stands.
  if (out->user_line[user] != 0) {
    Bad(out, line, "user %lu is already on line %u", user, out->user_line[user]);
    return;
  }
  // Set only after every check, so a bad line does not claim its user and a later good one can
  // still give it. At most one entry a user keeps count within entries.
  out->user_line[user] = line;
  out->entries[out->count++] = CardEntry{static_cast<uint16_t>(user), static_cast<uint16_t>(site),
                                         static_cast<uint16_t>(card), line};
}

}  // namespace

bool ParseCardFile(const char* text, size_t n, CardFile* out) {
  memset(out, 0, sizeof *out);
  Form form = kFormUnknown;
  bool header = false;
  unsigned line = 0;
  for (size_t at = 0; at < n;) {
    const char* end = static_cast<const char*>(memchr(text + at, '\n', n - at));
    size_t len = end ? static_cast<size_t>(end - (text + at)) : n - at;
    Field whole{text + at, len};
    // Steps over the newline too. Without one this lands at n + 1, which ends the loop; a newline
    // at the very end starts no further line.
    at += len + 1;
    line++;
    // Must come before Trim, which does not take CR for a blank and would leave the spaces in
    // front of it.
    if (whole.len > 0 && whole.text[whole.len - 1] == '\r') whole.len--;
    // Spreadsheets save CSV with a byte order mark.
    if (line == 1 && whole.len >= 3 && memcmp(whole.text, "\xEF\xBB\xBF", 3) == 0) {
      whole.text += 3;
      whole.len -= 3;
    }
    Trim(&whole);
    // Skipped lines have been counted above, so reasons give line numbers as an editor shows them.
    if (whole.len == 0 || whole.text[0] == '#') continue;
    Field f[kFieldsKept];
    size_t count = Split(whole.text, whole.len, f);
    if (form == kFormUnknown) {
      if (count == 3 && Named(f[0], "user") && Named(f[1], "site") && Named(f[2], "card")) {
        form = kFormSiteCard;
        header = true;
        continue;
      }
      // Without the three-column header the other form holds, and unless this line is that form's
      // header it goes on to DataLine as the first data.
      form = kFormCardNumber;
      if (count == 2 && Named(f[0], "user") && Named(f[1], "cardnumber")) {
        header = true;
        continue;
      }
    }
    DataLine(out, line, form, header, f, count);
  }
  return out->bad_count == 0;
}
