// Hex bytes on a command line, and back to text, for cardctl and cardsim.
#ifndef CARDLINK_HEX_H
#define CARDLINK_HEX_H

#include <cstddef>
#include <cstdint>

enum HexResult {
  kHexOk,
  kHexOddDigits,  // a digit with no partner before a blank or the word's end
  kHexBadDigit,   // anything else that is not a pair of hex digits
  kHexTooMany,    // more bytes than out holds
  kHexEmpty,      // no byte at all
};

// 0..15, or -1 for a character that is no hex digit.
int HexDigit(char c);

// Reads hex pairs from every word into out; blanks (space, tab) may stand
// between bytes, never inside one. On failure *bad_word is the index of the
// word at fault (for kHexOddDigits, kHexBadDigit, kHexTooMany) and out may
// hold the bytes before it.
HexResult ParseHexWords(const char* const* words, int count, uint8_t* out, size_t capacity,
                        size_t* length, int* bad_word);

// Appends the bytes as "7E 04 00" to out[*used..]; what does not fit is cut,
// never overrun, and out stays terminated.
void AppendHex(char* out, size_t size, size_t* used, const uint8_t* bytes, size_t n);

#endif
