#include "controller/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "builtin/unit_names.h"
#include "clock/monotonic.h"
#include "controller/commands.h"
#include "frames/frames.h"
#include "log/message_log.h"
#include "log/report.h"

MessageKind ClassifyMessage(const uint8_t* message, int read_size) {
  if (message[0] != kFrameStart) return kMessageDropped;
  int cmd_size = message[1];
  return read_size > cmd_size ? kMessageAccepted : kMessageShort;
}

int AcceptErrorIsFatal(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT;
}

int AcceptErrorNeedsPause(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

static char* AppendText(char* p, const char* text) {
  while (*text != '\0') *p++ = *text++;
  return p;
}

static char* AppendHexByte(char* p, uint8_t b) {
  static const char kHex[] = "0123456789ABCDEF";
  *p++ = kHex[b >> 4];
  *p++ = kHex[b & 0x0F];
  return p;
}

// The receive loop's own lines after a message's dump: the first byte, then
// the command or the warning of a short message.
static size_t FormatMessageLines(const uint8_t* message, int read_size, MessageKind kind, char* out,
                                 size_t size) {
  // "rfid client_message[0]=0x%02X\n", then "rfid cmd=%02X\n" or the warning
  char* p = AppendText(out, "rfid client_message[0]=0x");
  p = AppendHexByte(p, message[0]);
  *p++ = '\n';
  if (kind == kMessageAccepted) {
    p = AppendText(p, "rfid cmd=");
    p = AppendHexByte(p, message[3]);
    *p++ = '\n';
  } else if (kind == kMessageShort) {
    size_t room = static_cast<size_t>(out + size - p);
    int n = snprintf(p, room, "rfid warning: read_size:%d < cmd_size:%d\n", read_size, message[1]);
    if (n > 0) p += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
  }
  return static_cast<size_t>(p - out);
}

int ConnectionCap(unsigned long long descriptor_limit, unsigned long long task_limit) {
  constexpr unsigned long long kReserve = kDescriptorReserve;
  unsigned long long cap =
      descriptor_limit > 2 * kReserve ? descriptor_limit - kReserve : descriptor_limit / 2;
  if (task_limit < cap + kTaskReserve) {
    cap =
        task_limit > static_cast<unsigned long long>(kTaskReserve) ? task_limit - kTaskReserve : 0;
  }
  if (cap < 1) cap = 1;
  return cap > kMaxConnections ? kMaxConnections : static_cast<int>(cap);
}

// Whether a is idler than b. Replies within one step tie, as a burst's do:
// the older accept goes first then too.
static int IsIdler(const ConnectionAge& a, const ConnectionAge& b) {
  if (a.replied != b.replied) return !a.replied;
  if (a.replied && a.since_reply != b.since_reply) return a.since_reply > b.since_reply;
  return a.since_accept > b.since_accept;
}

int CountsAsActivity(const uint8_t* message, int read_size) {
  return read_size >= 4 && ClassifyMessage(message, read_size) == kMessageAccepted;
}

uint32_t StepsSince(uint32_t now, uint32_t then) {
  uint32_t steps = now - then;
  // A step stored after now was read is a wrap-around, not 2^32 - 1 steps.
  return steps > 0x80000000u ? 0 : steps;
}

int PickIdlestConnection(const ConnectionAge* ages, int n) {
  int pick = -1;
  for (int i = 0; i < n; i++) {
    if (ages[i].candidate && (pick < 0 || IsIdler(ages[i], ages[pick]))) pick = i;
  }
  return pick;
}

size_t HandlerStackSize(size_t system_minimum) {
  return system_minimum > kHandlerStackSize ? system_minimum : kHandlerStackSize;
}

void SetConnectionKeepalive(int sock) {
  // A controller that lost power or its route sends nothing more; the
  // probes end its connection, and so its thread and descriptor.
  int on = 1, idle = kKeepaliveIdleS, interval = kKeepaliveIntervalS, count = kKeepaliveProbes;
  setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The open connections, a slot each. A slot is taken by the accept loop
// before its thread starts and freed by that thread just before it closes
// the descriptor, both under connection_lock, so a shutdown for room never
// meets a number that has been reused. Reply times are written without the
// lock, by each connection's own thread; 32 bits, so that every ARM core
// stores them in one instruction.
struct ConnectionSlot {
  int fd;       // -1: free
  int closing;  // shut down for room
  uint32_t accept_number;
  std::atomic<uint32_t> active_step;  // 0: no request yet
};
static pthread_mutex_t connection_lock = PTHREAD_MUTEX_INITIALIZER;
static ConnectionSlot connections[kConnectionSlots];
static int open_connections = 0;
static int closing_connections = 0;
static uint32_t accepts = 0;
constexpr uint32_t kReplyStepMs = 50;

// Reply times in 50 ms steps, wrapping after six years; never 0. Taken at
// every reply, so from the coarse clock: a tick is far below a step.
static uint32_t NowStep() {
  uint32_t step =
      static_cast<uint32_t>(static_cast<unsigned long long>(CoarseMonotonicMs()) / kReplyStepMs);
  return step == 0 ? 1 : step;
}

static void InitConnectionSlots() {
  pthread_mutex_lock(&connection_lock);
  for (ConnectionSlot& c : connections) c.fd = -1;
  pthread_mutex_unlock(&connection_lock);
}

// Neighbouring connections share cache lines: a store only when the step has
// moved on keeps busy controllers from taking the line from each other.
// Made before the reply is sent: on a slow core the accept loop may make
// room between the reply and the next line of this thread.
static void NoteActivity(int slot) {
  uint32_t now = NowStep();
  if (connections[slot].active_step.load(std::memory_order_relaxed) != now) {
    // Release, read with acquire: the peer sees the reply only after this.
    connections[slot].active_step.store(now, std::memory_order_release);
  }
}

static void ForgetConnection(int slot) {
  pthread_mutex_lock(&connection_lock);
  if (connections[slot].fd >= 0) {
    connections[slot].fd = -1;
    open_connections--;
    if (connections[slot].closing) closing_connections--;
    connections[slot].closing = 0;
  }
  pthread_mutex_unlock(&connection_lock);
}

// Shuts down the idlest connection but the one in slot spare (-1: none);
// its own thread then sees the end and closes it. Returns its slot, or -1
// when there was none to close.
static int CloseIdlestConnection(int spare) {
  ConnectionAge ages[kConnectionSlots];
  pthread_mutex_lock(&connection_lock);
  uint32_t now = NowStep();
  for (int i = 0; i < kConnectionSlots; i++) {
    const ConnectionSlot& c = connections[i];
    uint32_t replied = c.active_step.load(std::memory_order_acquire);
    ages[i].candidate = c.fd >= 0 && !c.closing && i != spare;
    ages[i].replied = replied != 0;
    ages[i].since_reply = StepsSince(now, replied);
    ages[i].since_accept = accepts - c.accept_number;
  }
  int slot = PickIdlestConnection(ages, kConnectionSlots);
  if (slot >= 0) {
    connections[slot].closing = 1;
    closing_connections++;
    shutdown(connections[slot].fd, SHUT_RDWR);
  }
  pthread_mutex_unlock(&connection_lock);
  return slot;
}

// One line a second at most: a flood must not become a flood of reports.
// cap 0: no thread could be started. Called by the accept loop alone.
static void ReportRoomMade(int cap) {
  static long long last_report_ms = -1000000;
  long long now = MonotonicMs();
  if (now - last_report_ms < 1000) return;
  last_report_ms = now;
  if (cap > 0) {
    ReportLine("connection limit %d reached: closed the longest idle connection", cap);
  } else {
    ReportLine("no handler thread for a new connection: closed the longest idle connection");
  }
}

// Takes a slot for a new connection, making room first when the cap is
// reached. Returns the slot, or -1 when none is free (then it is not served).
static int AdmitConnection(int sock, int cap) {
  pthread_mutex_lock(&connection_lock);
  int live = open_connections - closing_connections;
  pthread_mutex_unlock(&connection_lock);
  if (live >= cap && CloseIdlestConnection(-1) >= 0) {
    ReportRoomMade(cap);
  }
  int slot = -1;
  pthread_mutex_lock(&connection_lock);
  for (int i = 0; i < kConnectionSlots && slot < 0; i++) {
    if (connections[i].fd < 0) slot = i;
  }
  if (slot >= 0) {
    connections[slot].fd = sock;
    connections[slot].closing = 0;
    connections[slot].accept_number = ++accepts;
    connections[slot].active_step.store(0, std::memory_order_relaxed);
    open_connections++;
  }
  pthread_mutex_unlock(&connection_lock);
  return slot;
}

// Waits for the connection in slot, shut down for room, to be freed by its
// thread: up to 5 s, as it may be waiting for a card check. Returns 1 when
// it was.
static int WaitUntilFreed(int slot) {
  for (int i = 0; i < 5000; i++) {
    pthread_mutex_lock(&connection_lock);
    int freed = connections[slot].fd < 0;
    pthread_mutex_unlock(&connection_lock);
    if (freed) return 1;
    usleep(1000);
  }
  return 0;
}

// Connections shut down for room close within moments; while too many of
// them are still open, new ones wait in the backlog rather than use up the
// reserve.
static void WaitForClosingConnections(int cap) {
  int allowance = cap / 4 < 1 ? 1 : cap / 4;
  if (allowance > kClosingAllowance) allowance = kClosingAllowance;
  for (int i = 0; i < 1000; i++) {
    pthread_mutex_lock(&connection_lock);
    int total = open_connections;
    pthread_mutex_unlock(&connection_lock);
    if (total < cap + allowance) return;
    usleep(1000);
  }
}

// Starts the handler of the connection in slot. When no thread can be
// started, the idlest other connection is closed and, once its thread is
// gone, the start is tried again.
static int StartHandler(int slot, const pthread_attr_t* attr) {
  pthread_t thread;
  // The slot travels by value in the thread argument.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(slot));
  int rc = pthread_create(&thread, attr, ClientHandlerThread, arg);
  if (rc != 0) {
    int evicted = CloseIdlestConnection(slot);
    if (evicted >= 0 && WaitUntilFreed(evicted)) {
      ReportRoomMade(0);
      // The task count drops a moment after the thread has freed its slot,
      // longer on a loaded unit.
      for (int i = 0; i < 100; i++) {
        rc = pthread_create(&thread, attr, ClientHandlerThread, arg);
        if (rc != EAGAIN) break;
        usleep(10000);
      }
    }
  }
  if (rc != 0) {
    ReportSystemError("could not create thread", rc);
    return 0;
  }
  pthread_detach(thread);
  return 1;
}

int HandleMessage(int sock, const uint8_t* client_message, int read_size) {
  MessageKind kind = ClassifyMessage(client_message, read_size);
  char lines[kMessageLinesSize];
  size_t n = FormatMessageLines(client_message, read_size, kind, lines, sizeof lines);
  LogMessageTurn(client_message, read_size, lines, n);
  if (kind != kMessageAccepted) return 0;
  uint8_t request_address = client_message[2];
  uint8_t cmd = client_message[3];
  if (HandleControllerCommand(sock, client_message, read_size, request_address) == 0) {
    printf("rfid get default cmd:%02X, return ack\n", cmd);
    SendReply(sock, ack_frame, sizeof ack_frame);
  }
  return 1;
}

void* ClientHandlerThread(void* slot_arg) {
  int slot = static_cast<int>(reinterpret_cast<intptr_t>(slot_arg));
  int sock = connections[slot].fd;
  uint8_t client_message[kClientMessageSize];
  memset(client_message, 0, sizeof client_message);
  int read_size;
  for (;;) {
    read_size = static_cast<int>(recv(sock, client_message, sizeof client_message, 0));
    if (read_size <= 0) break;
    if (CountsAsActivity(client_message, read_size)) NoteActivity(slot);
    HandleMessage(sock, client_message, read_size);
    memset(client_message, 0, sizeof client_message);
  }
  if (read_size == 0) {
    puts("Client disconnected");
    fflush(stdout);
  } else {
    ReportSystemError("recv failed", errno);
  }
  ForgetConnection(slot);
  close(sock);
  return nullptr;
}

// The listening socket, or -1 when it cannot be made or bound (reported).
static int OpenListener(int port) {
  int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd == -1) {
    fputs("Could not create socket", stdout);
    return -1;
  }
  puts("Socket created");
  int one = 1;
  setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in server {};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_ANY);
  server.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listen_fd, reinterpret_cast<struct sockaddr*>(&server), sizeof server) < 0) {
    ReportSystemError("bind failed. Error", errno);
    return -1;
  }
  puts("bind done");
  listen(listen_fd, kListenBacklog);
  puts("Waiting for incoming connections...");
  return listen_fd;
}

// A small fixed stack with a guard page below it; see kHandlerStackSize.
static void InitHandlerAttributes(pthread_attr_t* attr) {
  pthread_attr_init(attr);
  int rc = pthread_attr_setstacksize(attr, HandlerStackSize(PTHREAD_STACK_MIN));
  if (rc != 0) ReportSystemError("handler stack size", rc);
  rc = pthread_attr_setguardsize(attr, 4096);
  if (rc != 0) ReportSystemError("handler stack guard", rc);
}

// The cap the process's limits leave room for.
static int LimitsCap() {
  struct rlimit limit {};
  unsigned long long files = RLIM_INFINITY, tasks = RLIM_INFINITY;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) files = limit.rlim_cur;
  // The process limit binds only a daemon without root's privileges.
  if (geteuid() != 0 && getrlimit(RLIMIT_NPROC, &limit) == 0) tasks = limit.rlim_cur;
  return ConnectionCap(files, tasks);
}

int ControllerServer(int port) {
  int listen_fd = OpenListener(port);
  if (listen_fd < 0) return 1;
  pthread_attr_t attr;
  InitHandlerAttributes(&attr);
  int cap = LimitsCap();
  InitConnectionSlots();
  for (;;) {
    WaitForClosingConnections(cap);
    struct sockaddr_in peer {};
    socklen_t peer_len = sizeof peer;
    int client =
        accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (client < 0) {
      int err = errno;
      ReportSystemError("accept failed", err);
      if (AcceptErrorIsFatal(err)) {
        pthread_attr_destroy(&attr);
        return 1;
      }
      // Out of descriptors or memory: give closing connections a moment
      // instead of spinning on the same failure.
      if (AcceptErrorNeedsPause(err)) usleep(100000);
      continue;
    }
    puts("Connection accepted");
    int slot = AdmitConnection(client, cap);
    if (slot < 0) {
      close(client);
      continue;
    }
    SetConnectionKeepalive(client);
    if (!StartHandler(slot, &attr)) {
      ForgetConnection(slot);
      close(client);
      continue;
    }
    puts("Handler assigned");
  }
}
