/*
 * Converts hex text to bytes and bytes back to hex text, working in the caller's buffers and
 * stopping at their bounds.
 */
#include "hex/hex.h"

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

HexResult ParseHexWords(const char* const* words, int count, uint8_t* out, size_t capacity,
                        size_t* length, int* bad_word) {
  size_t n = 0;
  for (int w = 0; w < count; w++) {
    const char* p = words[w];
    for (;;) {
      while (IsBlank(*p)) p++;
      if (*p == '\0') break;
      int high = HexDigit(p[0]);
      // p[1] is read only when p[0] is a digit, so the read never passes the terminator.
      int low = high < 0 ? -1 : HexDigit(p[1]);
      if (low < 0) {
        *bad_word = w;
        // "7E 4" gives kHexOddDigits, "7G" gives kHexBadDigit.
        return high >= 0 && (p[1] == '\0' || IsBlank(p[1])) ? kHexOddDigits : kHexBadDigit;
      }
      // Tested only once another pair has parsed, so input that exactly fills out still succeeds.
      if (n == capacity) {
        *bad_word = w;
        return kHexTooMany;
      }
      out[n++] = static_cast<uint8_t>(high << 4 | low);
      p += 2;
    }
  }
  if (n == 0) return kHexEmpty;
  *length = n;
  return kHexOk;
}

void AppendHex(char* out, size_t size, size_t* used, const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; i++) {
    char three[3] = {' ', kDigits[bytes[i] >> 4], kDigits[bytes[i] & 0x0F]};
    for (size_t k = i ? 0 : 1; k < 3; k++) {
      // Keeps room for the NUL; the cut may split a byte: size 5 from empty leaves "7E 0".
      if (*used + 1 >= size) return;
      out[(*used)++] = three[k];
      out[*used] = '\0';
    }
  }
}
