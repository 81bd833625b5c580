/*
 * Moves requests and replies over a non-blocking TCP socket, polling wherever a call would block,
 * and writes out lines for the user. Connect gives the descriptor; SendAll and ReadReply, or
 * Exchange for both, then work on it, and none of those closes it, even on failure. Deadlines are
 * absolute times on Now's clock, so several waits in a row share one limit instead of each
 * starting afresh. The socket functions word a failure into the caller's problem buffer and print
 * nothing themselves.
 */
#include "cardctl/io.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cardctl/json.h"
#include "cardctl/reply.h"

namespace {

// A reply that is not a frame has no length to wait for: take what comes
// until the line has been quiet this long.
constexpr int kUnframedQuietMs = 100;

// Milliseconds left, rounded up so that poll never wakes just short of it.
int MsLeft(double deadline) {
  double left = deadline - Now();
  // With 0, poll looks once without waiting, so data that is ready still gets through after the
  // deadline.
  if (left <= 0) return 0;
  return static_cast<int>(std::ceil(left * 1000.0));
}

// 1 ready, 0 deadline passed, -1 error (errno set).
int WaitFor(int fd, short events, int ms) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    int rc = poll(&p, 1, ms);
    // Above 0 can also mean a hang-up or an error on the socket; the caller's next recv, send or
    // SO_ERROR tells which.
    if (rc >= 0) return rc;
    if (errno != EINTR) return -1;
  }
}

// Reads up to want bytes into buf[*have..]; 1 when complete, 0 on the
// deadline, -1 when the peer closed, -2 on an error (errno set).
int ReadUpTo(int fd, uint8_t* buf, size_t* have, size_t want, double deadline) {
  while (*have < want) {
    // Tried before any wait, so bytes that are already here are taken without a poll.
    ssize_t r = recv(fd, buf + *have, want - *have, 0);
    if (r > 0) {
      *have += static_cast<size_t>(r);
      continue;
    }
    // At least one byte was asked for, so 0 can only mean that the peer closed.
    if (r == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -2;
    int ready = WaitFor(fd, POLLIN, MsLeft(deadline));
    if (ready == 0) return 0;
    if (ready < 0) return -2;
  }
  return 1;
}

// Unframed: whatever arrives before a short quiet spell is the reply.
void ReadUnframed(int fd, uint8_t* buf, size_t* have, double deadline) {
  while (*have < kReplyMax) {
    ssize_t r = recv(fd, buf + *have, kReplyMax - *have, 0);
    if (r > 0) {
      *have += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A close or an error ends the reply just as silence does; what came before it stands.
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    int ms = MsLeft(deadline);
    // The quiet spell starts anew after each batch of bytes, but the deadline caps it: with 40 ms
    // left the wait is 40 ms, not 100.
    if (WaitFor(fd, POLLIN, ms < kUnframedQuietMs ? ms : kUnframedQuietMs) != 1) break;
  }
}

}  // namespace

double Now() {
  struct timespec ts;
  // Setting the system clock does not move this one, so deadlines hold; its values are no time of
  // day.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void SleepUntil(double when) {
  // Again after a signal cuts the sleep short.
  for (;;) {
    double left = when - Now();
    if (left <= 0) return;
    struct timespec ts;
    // tv_nsec must stay below one second, so 2.25 is split into 2 s and 250000000 ns.
    ts.tv_sec = static_cast<time_t>(left);
    ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
  }
}

void Fail(const char* fmt, ...) {
  char line[kProblemMax + 64];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fflush(stdout);  // keep the order of the two streams on a shared terminal
  fprintf(stderr, "cardctl: %s\n", line);
}

void Print(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}

void ReportProblem(const CardctlArgs& a, const char* problem) {
  if (!a.json) {
    Fail("%s", problem);
    return;
  }
  // Static keeps this large buffer off the stack, and means that two threads must not report at
  // once.
  static char line[kJsonLineMax];
  ErrorJson(a.command, problem, line, sizeof line);
  Print(line);
}

void FormatPeer(const CardctlArgs& a, char* out, size_t size) {
  // A host name has no colon, so one marks an IPv6 address: ::1 with port 4001 becomes [::1]:4001.
  if (strchr(a.host, ':')) {
    snprintf(out, size, "[%s]:%u", a.host, a.port);  // IPv6: keep the port readable
  } else {
    snprintf(out, size, "%s:%u", a.host, a.port);
  }
}

int Connect(const CardctlArgs& a, const char* peer, double deadline, char* problem, size_t size) {
  char service[8];
  snprintf(service, sizeof service, "%u", a.port);
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  int rc = getaddrinfo(a.host, service, &hints, &list);
  if (rc != 0) {
    snprintf(problem, size, "cannot resolve host '%s': %s", a.host, gai_strerror(rc));
    return -1;
  }
  int err = 0;
  bool timed_out = false;
  int fd = -1;
  // A host may have several addresses. They are tried in the resolver's order until one connects;
  // if none does, the last failure is the one reported.
  for (struct addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s < 0) {
      err = errno;
      continue;
    }
    if (connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd = s;
      break;
    }
    // EINPROGRESS is the usual answer of a non-blocking connect; any other error is final for this
    // address.
    if (errno != EINPROGRESS) {
      err = errno;
      close(s);
      continue;
    }
    int ready = WaitFor(s, POLLOUT, MsLeft(deadline));
    // All addresses share the deadline, so once it has passed the rest have no time left.
    if (ready == 0) {
      timed_out = true;
      close(s);
      break;
    }
    socklen_t len = sizeof err;
    // Writable only means that the attempt has ended; SO_ERROR says how, with 0 for connected. It
    // also overwrites an err left by an earlier address.
    if (ready < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (ready > 0 && err == 0) {
      fd = s;
    } else {
      close(s);
    }
  }
  freeaddrinfo(list);
  if (fd < 0) {
    if (timed_out) {
      snprintf(problem, size, "cannot connect to %s: no answer within %s s", peer, a.timeout_text);
    } else {
      snprintf(problem, size, "cannot connect to %s: %s", peer, strerror(err));
    }
    return -1;
  }
  int one = 1;
  // Lets a short request go out at once instead of waiting for earlier data to be acknowledged.
  // The link works without it, so the result is not checked.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const uint8_t* data, size_t n, double deadline, const CardctlArgs& a,
             const char* peer, char* problem, size_t size) {
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL turns a closed connection into EPIPE, where SIGPIPE would by default end the
    // program before it could report the problem. send may take only part of the data, hence the
    // loop.
    ssize_t w = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A wait that fails falls through to the message below, with poll's errno.
      int ready = WaitFor(fd, POLLOUT, MsLeft(deadline));
      if (ready > 0) continue;
      if (ready == 0) {
        snprintf(problem, size, "%s took no whole request within %s s", peer, a.timeout_text);
        return false;
      }
    }
    snprintf(problem, size, "cannot send to %s: %s", peer, strerror(errno));
    return false;
  }
  return true;
}

size_t ReadReply(int fd, const CardctlArgs& a, const char* peer, double deadline, uint8_t* reply,
                 char* problem, size_t size) {
  uint8_t* buf = reply;
  size_t have = 0;
  int rc = 1;
  for (;;) {
    // Asked again after each read, as the first bytes decide how many must follow: a want of 2 and
    // then 8 makes the second read add six bytes. 0 means no frame, and a number already reached
    // means a whole one.
    size_t want = ReplyBytesWanted(buf, have);
    if (want == 0) {
      ReadUnframed(fd, buf, &have, deadline);
      return have;
    }
    if (want <= have) return have;
    rc = ReadUpTo(fd, buf, &have, want, deadline);
    if (rc != 1) break;
  }
  int err = errno;  // before the formatting below can touch it
  char why[256];
  if (rc == 0) {
    snprintf(why, sizeof why, " within %s s", a.timeout_text);
  } else if (rc == -1) {
    snprintf(why, sizeof why, ": connection closed");
  } else {
    snprintf(why, sizeof why, ": %s", strerror(err));
  }
  // The bytes that did come are handed over for the problem text; the 0 returned tells the caller
  // not to use reply.
  DescribeIncomplete(buf, have, peer, why, problem, size);
  return 0;
}

size_t Exchange(int fd, const CardctlArgs& a, const char* peer, const uint8_t* request, size_t n,
                uint8_t* reply, char* problem, size_t size) {
  // The clock starts at the send. With a timeout of 2 s, a send that takes 0.5 s leaves 1.5 s for
  // the reply.
  double deadline = Now() + a.timeout;
  if (!SendAll(fd, request, n, deadline, a, peer, problem, size)) return 0;
  return ReadReply(fd, a, peer, deadline, reply, problem, size);
}
