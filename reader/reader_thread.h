// The reader thread: waits on the serial line and records card swipes.
#ifndef CARDLINK_READER_READER_THREAD_H
#define CARDLINK_READER_READER_THREAD_H

#include <cstddef>
#include <cstdint>

constexpr size_t kReaderFrameSize = 12;
constexpr size_t kCardNumberSize = 11;  // ten digits and the NUL

// 04 0C 02 20 00 | 2 unused | card id, least significant byte first | 1 unused
int IsCardFrame(const uint8_t* frame);
// Where a frame starts again in bytes that failed the header test: the
// first offset past 0 from which they match the header as far as they go,
// or 0 when none does. One stray byte must not shift every later frame.
size_t HeaderStartAfter(const uint8_t* bytes, size_t count);
// The identifier's two 16-bit halves.
unsigned CardHigh(const uint8_t* frame);
unsigned CardLow(const uint8_t* frame);
// "%05d%05d" of the high and the low half.
void FormatCardNumber(const uint8_t* frame, char* card_number);

// Thread entry; the argument is ignored. Never returns; a failed wait on
// the line ends the process with status 255.
void* SerialReaderThread(void* unused);

#endif
