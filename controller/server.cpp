#include "controller/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "controller/commands.h"
#include "controller/frames.h"
#include "daemon/unit_paths.h"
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

int ConnectionCap(unsigned long long descriptor_limit) {
  constexpr unsigned long long kReserve = kDescriptorReserve;
  unsigned long long cap =
      descriptor_limit > 2 * kReserve ? descriptor_limit - kReserve : descriptor_limit / 2;
  if (cap < 1) cap = 1;
  return cap > kMaxConnections ? kMaxConnections : static_cast<int>(cap);
}

int PickIdlestConnection(const long long* last_receive_ms, const int* candidate, int n) {
  int pick = -1;
  for (int i = 0; i < n; i++) {
    if (candidate[i] && (pick < 0 || last_receive_ms[i] < last_receive_ms[pick])) pick = i;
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

// The open connections, by descriptor. An entry is set by the accept loop
// before its thread starts and cleared by that thread just before it closes
// the descriptor, both under connection_lock, so a shutdown for room never
// meets a number that has been reused. Receive times are written without the
// lock, by each connection's own thread.
constexpr int kConnectionTableSize = kMaxConnections + 2 * kDescriptorReserve;
static pthread_mutex_t connection_lock = PTHREAD_MUTEX_INITIALIZER;
static std::atomic<long long> last_receive_ms[kConnectionTableSize];
static int connection_open[kConnectionTableSize];
static int connection_closing[kConnectionTableSize];  // shut down for room
static int open_connections = 0;
constexpr long long kReceiveTimeStepMs = 50;
static int closing_connections = 0;

static long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Neighbouring connections share cache lines: a store only when the time has
// moved on keeps busy controllers from taking the line from each other.
static void NoteReceive(int sock) {
  if (sock >= kConnectionTableSize) return;
  long long now = NowMs();
  if (now - last_receive_ms[sock].load(std::memory_order_relaxed) >= kReceiveTimeStepMs) {
    last_receive_ms[sock].store(now, std::memory_order_relaxed);
  }
}

static void ForgetConnection(int sock) {
  if (sock >= kConnectionTableSize) return;
  pthread_mutex_lock(&connection_lock);
  if (connection_open[sock]) {
    connection_open[sock] = 0;
    open_connections--;
    if (connection_closing[sock]) closing_connections--;
    connection_closing[sock] = 0;
  }
  pthread_mutex_unlock(&connection_lock);
}

// Shuts down the connection that has received nothing for the longest time;
// its own thread then sees the end and closes it. 1 when one was found.
static int CloseIdlestConnection() {
  static long long times[kConnectionTableSize];
  static int candidate[kConnectionTableSize];
  int found = 0;
  pthread_mutex_lock(&connection_lock);
  for (int fd = 0; fd < kConnectionTableSize; fd++) {
    candidate[fd] = connection_open[fd] && !connection_closing[fd];
    times[fd] = last_receive_ms[fd].load(std::memory_order_relaxed);
  }
  int fd = PickIdlestConnection(times, candidate, kConnectionTableSize);
  if (fd >= 0) {
    connection_closing[fd] = 1;
    closing_connections++;
    shutdown(fd, SHUT_RDWR);
    found = 1;
  }
  pthread_mutex_unlock(&connection_lock);
  return found;
}

// Registers a new connection, making room first when the cap is reached.
// Returns 0 when its descriptor lies past the table (then it is not served).
static int AdmitConnection(int sock, int cap) {
  if (sock >= kConnectionTableSize) return 0;
  pthread_mutex_lock(&connection_lock);
  int live = open_connections - closing_connections;
  pthread_mutex_unlock(&connection_lock);
  if (live >= cap && CloseIdlestConnection()) {
    static long long last_report_ms = -1000000;
    long long now = NowMs();
    if (now - last_report_ms >= 1000) {
      last_report_ms = now;
      ReportLine("connection limit %d reached: closed the longest idle connection", cap);
    }
  }
  pthread_mutex_lock(&connection_lock);
  last_receive_ms[sock].store(NowMs(), std::memory_order_relaxed);
  connection_open[sock] = 1;
  connection_closing[sock] = 0;
  open_connections++;
  pthread_mutex_unlock(&connection_lock);
  return 1;
}

// Connections shut down for room close within moments; while too many of
// them are still open, new ones wait in the backlog rather than use up the
// reserve.
static void WaitForClosingConnections(int cap) {
  for (int i = 0; i < 1000; i++) {
    pthread_mutex_lock(&connection_lock);
    int total = open_connections;
    pthread_mutex_unlock(&connection_lock);
    if (total < cap + kDescriptorReserve / 2) return;
    usleep(1000);
  }
}

void HandleMessage(int sock, const uint8_t* client_message, int read_size) {
  MessageKind kind = ClassifyMessage(client_message, read_size);
  char lines[kMessageLinesSize];
  size_t n = FormatMessageLines(client_message, read_size, kind, lines, sizeof lines);
  LogMessageTurn(client_message, read_size, lines, n);
  if (kind != kMessageAccepted) return;
  uint8_t request_address = client_message[2];
  uint8_t cmd = client_message[3];
  if (HandleControllerCommand(sock, client_message, read_size, request_address) == 0) {
    printf("rfid get default cmd:%02X, return ack\n", cmd);
    SendReply(sock, ack_frame, sizeof ack_frame);
  }
}

void* ClientHandlerThread(void* socket) {
  int sock = static_cast<int>(reinterpret_cast<intptr_t>(socket));
  uint8_t client_message[kClientMessageSize];
  memset(client_message, 0, sizeof client_message);
  int read_size;
  for (;;) {
    read_size = static_cast<int>(recv(sock, client_message, sizeof client_message, 0));
    if (read_size <= 0) break;
    NoteReceive(sock);
    HandleMessage(sock, client_message, read_size);
    memset(client_message, 0, sizeof client_message);
  }
  if (read_size == 0) {
    puts("Client disconnected");
    fflush(stdout);
  } else {
    ReportSystemError("recv failed", errno);
  }
  ForgetConnection(sock);
  close(sock);
  return nullptr;
}

int ControllerServer(int port) {
  int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd == -1) {
    fputs("Could not create socket", stdout);
    return 1;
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
    return 1;
  }
  puts("bind done");
  listen(listen_fd, kListenBacklog);
  puts("Waiting for incoming connections...");
  // A small fixed stack with a guard page below it; see kHandlerStackSize.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, HandlerStackSize(PTHREAD_STACK_MIN));
  if (rc != 0) ReportSystemError("handler stack size", rc);
  rc = pthread_attr_setguardsize(&attr, 4096);
  if (rc != 0) ReportSystemError("handler stack guard", rc);
  struct rlimit files {};
  unsigned long long limit = RLIM_INFINITY;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) limit = files.rlim_cur;
  int cap = ConnectionCap(limit);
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
    if (!AdmitConnection(client, cap)) {
      close(client);
      continue;
    }
    SetConnectionKeepalive(client);
    pthread_t thread;
    // The descriptor travels by value in the thread argument.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(client));
    rc = pthread_create(&thread, &attr, ClientHandlerThread, arg);
    if (rc != 0) {
      ReportSystemError("could not create thread", rc);
      ForgetConnection(client);
      close(client);
      continue;
    }
    pthread_detach(thread);
    puts("Handler assigned");
  }
}
