/*
 * Turns the words of a command line into checked numbers, records why a command line was refused,
 * and wraps a payload in a request frame.
 */
#include "cardctl/words.h"

#include <errno.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frames/frames.h"
#include "hex/hex.h"

// Decimal or 0x-hex, nothing else: strtoul alone would also take a sign,
// leading blanks and a hex number without its 0x.
bool ParseNumber(const char* text, unsigned long max, unsigned long* value) {
  int base = 10;
  const char* digits = text;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits += 2;
  }
  if (*digits == '\0') return false;
  for (const char* p = digits; *p; p++) {
    int digit = HexDigit(*p);
    if (digit < 0 || digit >= base) return false;
  }
  // strtoul reports overflow through errno and leaves it alone on success, so an old ERANGE would
  // refuse a good number.
  errno = 0;
  unsigned long v = strtoul(digits, nullptr, base);
  if (errno == ERANGE || v > max) return false;
  *value = v;
  return true;
}

int Usage(CardctlArgs* args, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(args->error, sizeof args->error, fmt, ap);
  va_end(ap);
  return kExitUsage;
}

size_t BuildRequest(uint8_t address, uint8_t code, const uint8_t* payload, size_t payload_size,
                    uint8_t* out) {
  size_t n = payload_size + 6;
  out[0] = kFrameStart;
  // The length byte is payload plus four: 10 gives 14 in a 16-byte frame. Past 251 it wraps, while
  // n keeps the full size.
  out[1] = static_cast<uint8_t>(payload_size + 4);
  out[2] = address;
  out[3] = code;
  if (payload_size) memcpy(out + 4, payload, payload_size);
  FillCheckBytes(out, n);
  return n;
}
