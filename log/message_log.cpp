#include "log/message_log.h"

#include <cstdio>
#include <cstring>

size_t FormatDumpItems(const uint8_t* message, int first, int count, bool last, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  char* p = out;
  for (int i = first; i < first + count; i++) {
    // "[%d]=0x%02X, " without a printf call per byte
    *p++ = '[';
    char digits[12];
    int nd = 0;
    unsigned v = static_cast<unsigned>(i);
    do {
      digits[nd++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (nd > 0) *p++ = digits[--nd];
    *p++ = ']';
    *p++ = '=';
    *p++ = '0';
    *p++ = 'x';
    *p++ = kHex[message[i] >> 4];
    *p++ = kHex[message[i] & 0x0F];
    *p++ = ',';
    *p++ = ' ';
  }
  if (last) *p++ = '\n';
  return static_cast<size_t>(p - out);
}

// With many controllers polling, the turns at stdout's lock, not the
// formatting, were the cost: one turn a message.
void LogMessageTurn(const uint8_t* message, int read_size, const char* lines, size_t size) {
  // Bounded stack use: the dump is formatted in slices of at most 256 items.
  constexpr int kSlice = 256;
  char text[kSlice * 13 + 2 + kMessageLinesSize];
  if (size > kMessageLinesSize) size = kMessageLinesSize;
  // One turn at stdout per message, with no other thread's line inside it.
  flockfile(stdout);
  size_t len = 0;
  for (int first = 0; first < read_size; first += kSlice) {
    int count = read_size - first < kSlice ? read_size - first : kSlice;
    bool last = first + count == read_size;
    len = FormatDumpItems(message, first, count, last, text);
    if (!last) fwrite(text, 1, len, stdout);
  }
  memcpy(text + len, lines, size);
  fwrite(text, 1, len + size, stdout);
  funlockfile(stdout);
}
