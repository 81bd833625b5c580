// Each received controller message is logged in one turn at stdout: the dump
// of its bytes, then the receive loop's own lines, with no other thread's
// line between them.
#ifndef CARDLINK_LOG_MESSAGE_LOG_H
#define CARDLINK_LOG_MESSAGE_LOG_H

#include <cstddef>
#include <cstdint>

// Room for the lines that follow a dump (the longest is 73 bytes).
constexpr size_t kMessageLinesSize = 128;

// Formats the dump line "[0]=0x7E, [1]=0x04, ... \n" of bytes [first, first+count)
// of a message into out (at least count * 13 + 2 bytes); returns its length.
// The line feed is added when last is set.
size_t FormatDumpItems(const uint8_t* message, int first, int count, bool last, char* out);

// Writes the dump of the message's read_size bytes, then size bytes of lines
// (at most kMessageLinesSize, each with its own line feed), in one turn.
void LogMessageTurn(const uint8_t* message, int read_size, const char* lines, size_t size);

#endif
