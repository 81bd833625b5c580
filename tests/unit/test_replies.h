// Replies a unit sends, as the hex that test tables write them in.
#ifndef CARDLINK_TESTS_UNIT_TEST_REPLIES_H
#define CARDLINK_TESTS_UNIT_TEST_REPLIES_H

constexpr const char kAck[] = "7E 04 00 04 FB FF";
constexpr const char kRelayReply[] = "7E 09 00 03 01 66 01 00 00 9A 05";
// 14:07:09 on Tuesday, 5 March 2024, address 1.
constexpr const char kClockReply[] = "7E 11 00 03 01 09 07 0E 03 05 03 18 66 01 01 00 22 A4 73";
// The far ends of the time fields: 2000-12-31 23:59:59, a Sunday, address 5.
constexpr const char kClockReplyEdges[] =
    "7E 11 00 03 05 3B 3B 17 01 1F 0C 00 66 01 01 00 22 B8 03";
// Card 0466022136 accepted for user 5.
constexpr const char kAcceptedEvent[] =
    "7E 1D 00 0B 01 09 07 0E 03 05 03 18 01 00 05 00 00 00 00 12 34 01 80 56 78 00 00 00 00 65 4D";
// A refused card: user 0x0102, card number high 0, low 7, unit address 7.
constexpr const char kRefusedEvent[] =
    "7E 1D 00 03 07 00 1E 08 07 01 03 19 07 01 02 00 00 00 00 00 00 07 80 00 07 00 00 00 00 75 61";
// A well-checked frame of a type cardctl has no name for.
constexpr const char kOddFrame[] = "7E 05 00 09 11 E7 01";

#endif
