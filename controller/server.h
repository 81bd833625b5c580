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
// At most this many controllers at once, whatever the limits. A unit serves
// one controller and an installer's tools, and each connection holds a
// thread: a 32-bit unit with tens of MB runs out of those long before it
// runs out of descriptors.
constexpr int kMaxConnections = 64;
// Under a process limit (an unprivileged daemon), tasks kept back from
// controllers for the daemon's own threads, closing connections and scripts.
constexpr int kTaskReserve = 16;
// Connections shut down for room may linger up to a quarter of the cap
// (this many at most) past it before new ones wait in the backlog.
constexpr int kClosingAllowance = kDescriptorReserve / 2;
constexpr int kConnectionSlots = kMaxConnections + kClosingAllowance;

// TCP keepalive of every connection: a dead peer is dropped within about
// idle + interval * probes seconds. Test builds may shorten it.
#ifndef CARDLINK_KEEPALIVE_IDLE_S
#define CARDLINK_KEEPALIVE_IDLE_S 60
#endif
#ifndef CARDLINK_KEEPALIVE_INTERVAL_S
#define CARDLINK_KEEPALIVE_INTERVAL_S 10
#endif
#ifndef CARDLINK_KEEPALIVE_PROBES
#define CARDLINK_KEEPALIVE_PROBES 6
#endif
constexpr int kKeepaliveIdleS = CARDLINK_KEEPALIVE_IDLE_S;
constexpr int kKeepaliveIntervalS = CARDLINK_KEEPALIVE_INTERVAL_S;
constexpr int kKeepaliveProbes = CARDLINK_KEEPALIVE_PROBES;

// How many connections the descriptor limit and the process limit leave
// room for (RLIM_INFINITY, or ~0, for no limit).
int ConnectionCap(unsigned long long descriptor_limit, unsigned long long task_limit);

// What making room knows of one connection. Ages are counted back from now,
// so the 32-bit counters may wrap.
struct ConnectionAge {
  int candidate;          // open, and not already closing
  int replied;            // has had a reply to a whole request
  uint32_t since_reply;   // 50 ms steps since that reply
  uint32_t since_accept;  // accepts since its own
};
// The connection to close for room, or -1 when there is no candidate. One
// that has never had a reply goes first, the oldest of those first; then the
// one whose last reply lies the longest back, the older accept among equals.
// Full ties go to the lower index.
int PickIdlestConnection(const ConnectionAge* ages, int n);
// The handler stack: kHandlerStackSize, or the system's minimum when larger.
size_t HandlerStackSize(size_t system_minimum);
// Turns on the keepalive probes above for a connection.
void SetConnectionKeepalive(int sock);

// Whether a message makes its connection active: a request that holds its
// command byte. A lone 7E is answered, but any peer whose framing starts
// with 7E would otherwise pass for a controller.
int CountsAsActivity(const uint8_t* message, int read_size);
// 50 ms steps from then to now on wrapping counters; 0 when then is later.
uint32_t StepsSince(uint32_t now, uint32_t then);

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
// of the 2000-byte buffer past read_size must be 0. Returns 1 when it was a
// request, which got its reply.
int HandleMessage(int sock, const uint8_t* client_message, int read_size);

// Listens on the port on every IPv4 address and serves each connection on a
// thread of its own. At the connection cap, or when no thread can be
// started, a new connection is served and the idlest one is closed. Returns
// 1 only when the listener cannot go on.
int ControllerServer(int port);

// Handler thread entry; the argument carries the connection's slot.
void* ClientHandlerThread(void* slot);

#endif
