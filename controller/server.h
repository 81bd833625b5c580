// The controller listener and the per-connection receive loop.
#ifndef CARDLINK_CONTROLLER_SERVER_H
#define CARDLINK_CONTROLLER_SERVER_H

#include <cstddef>
#include <cstdint>

constexpr int kClientMessageSize = 2000;

// Stack of each handler thread, with a guard page below it. The default
// (8 MiB) lets a 32-bit unit run out of address space after a few hundred
// controllers; the deepest path (a save of the card table, a relay start)
// needs a fraction of this, also in the sanitizer builds, which run the
// whole suite with it.
constexpr size_t kHandlerStackSize = size_t{64} * 1024;

// What the receive loop makes of one message.
enum MessageKind {
  kMessageDropped,   // does not begin with 7E: no reply
  kMessageAccepted,  // a request, handed to the command set
  kMessageShort,     // not longer than its length byte: warning, no reply
};

// Judges one received message by its header alone.
MessageKind ClassifyMessage(const uint8_t* message, int read_size);

// Formats the dump line "[0]=0x7E, [1]=0x04, ... \n" of bytes [first, first+count)
// of a message into out (at least count * 13 + 2 bytes); returns its length.
// The line feed is added when last is set.
size_t FormatDumpItems(const uint8_t* message, int first, int count, bool last, char* out);

// Writes "msg: <system text>\n" to standard error.
void ReportSystemError(const char* msg, int err);

// Accept failures after which the listening socket itself is unusable.
int AcceptErrorIsFatal(int err);
// Accept failures from exhausted resources, which get a pause before retrying.
int AcceptErrorNeedsPause(int err);

// Logs one received message, judges it and answers it on sock. Every byte
// of the 2000-byte buffer past read_size must be 0.
void HandleMessage(int sock, const uint8_t* client_message, int read_size);

// Listens on the port on every IPv4 address and serves each connection on a
// thread of its own. Returns 1 only when the listener cannot go on.
int ControllerServer(int port);

// Handler thread entry; the argument carries the connection's descriptor.
void* ClientHandlerThread(void* socket);

#endif
