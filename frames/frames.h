// Controller frames: the one layout used in both directions on TCP port 1888.
//
//   7E len addr cmd/type payload... xor sum
//   len  = bytes after it (address up to and including the sum byte)
//   xor  = 0xFF ^ bytes 2 .. n-3
//   sum  = bytes 2 .. n-2 (xor included), modulo 256
//
// Shared by the daemon, cardctl and cardsim; knows nothing of sockets or
// threads. The reader's frame and the card number's text are here too.
#ifndef CARDLINK_FRAMES_FRAMES_H
#define CARDLINK_FRAMES_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr uint8_t kFrameStart = 0x7E;

constexpr size_t kAckFrameSize = 6;
constexpr size_t kRelayReplySize = 11;
constexpr size_t kClockReplySize = 19;
constexpr size_t kEventFrameSize = 31;

// Request command codes.
constexpr uint8_t kCmdAck = 0x20;
constexpr uint8_t kCmdRelay = 0x21;
constexpr uint8_t kCmdWriteClock = 0x23;
constexpr uint8_t kCmdReadClock = 0x24;
constexpr uint8_t kCmdPoll = 0x25;  // poll: the event report, or ack
constexpr uint8_t kCmdRemove = 0x37;
constexpr uint8_t kCmdSetCard = 0x83;
constexpr uint8_t kCmdClear = 0x86;

constexpr uint8_t kRelayOn = 0x84;  // request byte 4 of the relay command

// Reply type bytes.
constexpr uint8_t kTypeAck = 0x04;
constexpr uint8_t kTypeData = 0x03;      // relay and clock replies; refused card
constexpr uint8_t kTypeAccepted = 0x0B;  // event report of an accepted card

// Byte offsets of the time block (clock reply and event report).
constexpr size_t kTimeBlockStart = 5;
constexpr size_t kTimeBlockSize = 7;

// The event report, 31 bytes (the stored event_frame, stamped at each report):
//
//    0  1  2  3    4    5 .. 11     12   13    14    15 .. 18     19   20   21   22
//   7E 1D 00 type addr [time block] addr userH userL 00 00 00 00 idHH idHL addr 80
//
//   23   24   25 .. 28     29  30
//   idLH idLL 00 00 00 00 xor sum
//
//   type  0B when the card check accepted the card, 03 when it did not
//   addr  the address byte of the request being answered (three times)
//   time  the time of the report, not of the swipe
//   user  the user number's low 16 bits, written only for an accepted card
//   id    the card identifier's halves, each high byte first: idH is the
//         high half, idL the low half of the card number
constexpr size_t kEventType = 3;
constexpr size_t kEventAddress1 = 4;
constexpr size_t kEventAddress2 = 12;
constexpr size_t kEventUserHigh = 13;
constexpr size_t kEventUserLow = 14;
constexpr size_t kEventIdHighHigh = 19;
constexpr size_t kEventIdHighLow = 20;
constexpr size_t kEventAddress3 = 21;
constexpr size_t kEventIdLowHigh = 23;
constexpr size_t kEventIdLowLow = 24;

// Writes a swipe's card identifier halves into an event report and marks it
// refused; StoreAcceptedUser then marks it accepted.
void StoreSwipeCard(uint8_t* event, unsigned high, unsigned low);
// Marks an event report accepted, with the low 16 bits of the user number.
void StoreAcceptedUser(uint8_t* event, int user_number);

// 7E 04 00 04 FB FF: check bytes already right, sent as stored.
extern const uint8_t ack_frame[kAckFrameSize];
// 7E 09 00 03 01 66 01 00 00 xor sum
extern const uint8_t relay_reply_frame[kRelayReplySize];
// 7E 11 00 03 addr [time block] 66 01 01 00 22 xor sum
extern const uint8_t clock_reply_frame[kClockReplySize];

// Stores the XOR byte at n-2 and the sum byte at n-1; touches nothing else.
void FillCheckBytes(uint8_t* frame, size_t n);

// Writes the local time now into the time block. Safe on any thread.
void FillTimeBlock(uint8_t* frame);

// The same, for a given moment; FillTimeBlock reads the clock and calls it.
void FillTimeBlockAt(uint8_t* frame, time_t when);

// 1 when bytes n-2 and n-1 follow the check-byte rule, else 0.
int CheckBytesValid(const uint8_t* frame, size_t n);

// The reader frame, 12 bytes on the serial line for every card presented:
//
//    0  1  2  3  4    5  6    7   8   9   10    11
//   04 0C 02 20 00   .. ..   id0 id1 id2 id3    ..
//
//   id  the card identifier, least significant byte first; the bytes shown
//       as .. are not looked at (cardsim sends 00)
constexpr size_t kReaderFrameSize = 12;
constexpr size_t kReaderHeaderSize = 5;
constexpr uint8_t kReaderHeader[kReaderHeaderSize] = {0x04, 0x0C, 0x02, 0x20, 0x00};
constexpr size_t kReaderIdStart = 7;

// Whether the frame starts with the header.
int IsCardFrame(const uint8_t* frame);
// Where a frame starts again in bytes that failed the header test: the
// first offset past 0 from which they match the header as far as they go,
// or 0 when none does. One stray byte must not shift every later frame.
size_t HeaderStartAfter(const uint8_t* bytes, size_t count);

// What a read left in the reader's frame: the header at byte 0 (a card),
// a header's start past it for the next read to complete (at *start), or
// noise that no read can make a card of. have counts the bytes from byte 0
// that this read and the kept ones filled; the header test sees the rest
// of the frame as earlier reads left it.
enum class ReaderRead { kNoise, kCard, kHeaderStart };
ReaderRead JudgeReaderRead(const uint8_t frame[kReaderFrameSize], size_t have, size_t* start);
// Puts the count bytes of a read into the frame, and returns how many bytes
// from byte 0 they and the kept ones now fill. A read that asked for the
// rest of kept bytes (frame bytes kept_from on) and got all of it completes
// them: they move to the front, the read behind them. Any other read is a
// frame of its own and overwrites only the start of the frame as it is.
size_t PlaceReaderRead(uint8_t frame[kReaderFrameSize], size_t kept_from, size_t kept,
                       const uint8_t* got, size_t count);
// The identifier's two 16-bit halves.
unsigned CardHigh(const uint8_t* frame);
unsigned CardLow(const uint8_t* frame);
// A card frame for the four identifier bytes, in wire order.
void BuildCardFrame(const uint8_t id_bytes[4], uint8_t frame[kReaderFrameSize]);

// The card number: the identifier's high and then low half, five decimal
// digits each ("%05u%05u"), ten digits and the NUL.
constexpr size_t kCardNumberSize = 11;
void FormatCardNumber(unsigned high, unsigned low, char out[kCardNumberSize]);

#endif
