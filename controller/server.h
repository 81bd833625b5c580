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

// Descriptors kept back from controllers for the serial line, the
// listener, saves and scripts.
constexpr int kDescriptorReserve = 32;
// At most this many controllers at once, whatever the descriptor limit.
constexpr int kMaxConnections = 16384;

// TCP keepalive of every connection: a dead peer is dropped within about
// idle + interval * probes seconds. Test builds may shorten it.
#ifndef CARDLINK_KEEPALIVE_IDLE_S
#define CARDLINK_KEEPALIVE_IDLE_S 60
#define CARDLINK_KEEPALIVE_INTERVAL_S 10
#define CARDLINK_KEEPALIVE_PROBES 6
#endif
constexpr int kKeepaliveIdleS = CARDLINK_KEEPALIVE_IDLE_S;
constexpr int kKeepaliveIntervalS = CARDLINK_KEEPALIVE_INTERVAL_S;
constexpr int kKeepaliveProbes = CARDLINK_KEEPALIVE_PROBES;

// How many connections a descriptor limit leaves room for.
int ConnectionCap(unsigned long long descriptor_limit);
// Of n connections, the candidate that received last the longest ago; -1
// when there is no candidate.
int PickIdlestConnection(const long long* last_receive_ms, const int* candidate, int n);
// The handler stack: kHandlerStackSize, or the system's minimum when larger.
size_t HandlerStackSize(size_t system_minimum);
// Turns on the keepalive probes above for a connection.
void SetConnectionKeepalive(int sock);

// What the receive loop makes of one message.
enum MessageKind {
  kMessageDropped,   // does not begin with 7E: no reply
  kMessageAccepted,  // a request, handed to the command set
  kMessageShort,     // not longer than its length byte: warning, no reply
};

// Judges one received message by its header alone.
MessageKind ClassifyMessage(const uint8_t* message, int read_size);

// Accept failures after which the listening socket itself is unusable.
int AcceptErrorIsFatal(int err);
// Accept failures from exhausted resources, which get a pause before retrying.
int AcceptErrorNeedsPause(int err);

// Logs one received message, judges it and answers it on sock. Every byte
// of the 2000-byte buffer past read_size must be 0.
void HandleMessage(int sock, const uint8_t* client_message, int read_size);

// Listens on the port on every IPv4 address and serves each connection on a
// thread of its own. At the connection cap, a new connection is served and
// the one idle the longest is closed. Returns 1 only when the listener
// cannot go on.
int ControllerServer(int port);

// Handler thread entry; the argument carries the connection's descriptor.
void* ClientHandlerThread(void* socket);

#endif
