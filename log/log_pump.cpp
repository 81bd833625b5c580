#include "log/log_pump.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "log/log_ring.h"
#include "log/report.h"

// Room for the dumps of two 2000-byte messages (25 KB each) and what goes
// with them; standard error has short lines only.
constexpr size_t kOutRingSize = size_t{64} * 1024;
constexpr size_t kErrRingSize = size_t{8} * 1024;
// Writes of at most PIPE_BUF are whole on a pipe that others write to too.
constexpr size_t kChunkSize = PIPE_BUF;
// The pump calls nothing deep; the sanitizer builds run it with this too.
constexpr size_t kPumpStackSize = size_t{32} * 1024;
// A reader that takes lines paces the writers once a ring is full, as a
// pipe would, and loses none; one that has taken nothing for this long has
// stopped, and what finds the ring full is dropped.
constexpr long long kStalledMs = 500;

struct Stream {
  int from;              // the internal pipe's read end; -1: this stream is not pumped
  int ended;             // that pipe has no writer left
  int sink;              // which real descriptor its lines go to
  long long lost_since;  // when the first loss not yet told came
  long long told;        // when its count was last told; -1: never
  long long repeat;      // the least time from that count to the next
  const char* name;
  LogRing ring;
};

struct Sink {
  int fd;           // private and non-blocking; -1 once its reader has gone
  int socket;       // sent to with MSG_DONTWAIT, as its description is shared
  int returns;      // a reader may come back: a named FIFO, a datagram socket
  int skip;         // the rest of a line whose start a reader refused
  int stream;       // whose chunk is in flight
  int mid_line;     // that chunk ended inside a line: its stream goes on next
  int counting;     // the chunk is a count of lost lines
  int line_open;    // the last byte it took was not a line feed
  int torn;         // the rest of that line was dropped at the end
  long long moved;  // when a write last went through (or the pump started)
  size_t size, done;
  char chunk[kChunkSize];
};

static char out_bytes[kOutRingSize];
static char err_bytes[kErrRingSize];
static char incoming[4096];
static Stream streams[2];  // fd 1, fd 2
static Sink sinks[2];      // one for both when fd 1 and fd 2 are one pipe
static int sink_count;
static int prepared;  // the internal pipes are on fd 1 and fd 2
static int pump_running;
static int err_end = -1;  // standard error's pipe, while fd 2 shares fd 1's
static int wake_fd = -1;  // an eventfd: FlushLogPump asks for the end through it
static int ending;        // the pump's own: the end has been asked for
// What FlushLogPump sees of the pump thread.
static std::atomic<int> pump_busy{0};
static std::atomic<unsigned> backlog{0};  // bytes held for readers still there
static std::atomic<unsigned> passed{0};   // writes that went through
static std::atomic<unsigned> ends_asked{0};
static std::atomic<unsigned> ends_done{0};

// Its own read of the clock: clock/ reports through log/, so log/ may not
// call it back.
static long long NowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Where counts of lost lines go: the sink of standard error, or -1 for fd 2
// itself (a file, which takes a line at once).
static int CountSink() { return streams[1].from >= 0 ? streams[1].sink : -1; }

// A count that is due goes ahead of what the rings hold, at a line end: it
// never waits behind a full ring, nor splits a line.
static int TakeCount(int index, long long now) {
  Sink* s = &sinks[index];
  if (s->mid_line || CountSink() != index) return 0;
  for (Stream& st : streams) {
    if (st.from < 0 ||
        LossCountDueIn(st.ring.lost, st.lost_since, st.told, st.repeat, now, ending) != 0) {
      continue;
    }
    size_t at = 0;
    if (s->torn) s->chunk[at++] = '\n';
    s->torn = 0;
    s->size = at + FormatLostLines(st.ring.lost, st.name, s->chunk + at, sizeof s->chunk - at);
    s->done = 0;
    s->counting = 1;
    st.ring.lost = 0;
    st.repeat = NextLossRepeat(st.lost_since, st.told, st.repeat);
    st.told = now;
    return 1;
  }
  return 0;
}

static int TakeChunk(int index, long long now) {
  Sink* s = &sinks[index];
  if (TakeCount(index, now)) return 1;
  int pick = s->mid_line ? s->stream : -1;
  // Streams on one descriptor take turns, at line ends only.
  for (int k = 1; k <= 2 && pick < 0; k++) {
    int i = (s->stream + k) % 2;
    if (streams[i].from >= 0 && streams[i].sink == index && LogRingReady(&streams[i].ring) > 0) {
      pick = i;
    }
  }
  if (pick < 0) return 0;
  int line_ends = 0;
  s->size = LogRingTake(&streams[pick].ring, s->chunk, sizeof s->chunk, &line_ends);
  s->done = 0;
  s->counting = 0;
  s->stream = pick;
  s->mid_line = !line_ends;
  return s->size > 0;
}

static void GiveUp(int index) {
  Sink* s = &sinks[index];
  close(s->fd);
  s->fd = -1;
  s->size = s->done = 0;
  s->mid_line = 0;
  for (Stream& st : streams) {
    if (st.from >= 0 && st.sink == index) LogRingInit(&st.ring, st.ring.bytes, st.ring.capacity);
  }
}

// A sink whose reader may come back is never given up: what finds it
// gone is lost, line by line, and the next reader gets whole lines.
static void Refuse(int index, long long now) {
  Sink* s = &sinks[index];
  if (!s->counting) {
    Stream* st = &streams[s->stream];
    unsigned long long lost = st->ring.lost;
    for (size_t k = s->done; k < s->size; k++) {
      if (s->chunk[k] == '\n') st->ring.lost++;
    }
    if (s->mid_line && !s->skip) st->ring.lost++;
    if (lost == 0 && st->ring.lost != 0) st->lost_since = now;
  }
  s->skip = s->mid_line;
  s->size = s->done = 0;
}

// Writes what the descriptor takes without blocking.
static void PassOn(int index, long long now) {
  Sink* s = &sinks[index];
  while (s->fd >= 0) {
    if (s->done == s->size && !TakeChunk(index, now)) return;
    if (s->skip && !s->counting) {
      s->skip = s->mid_line;
      s->size = s->done = 0;
      continue;
    }
    const char* p = s->chunk + s->done;
    size_t n = s->size - s->done;
    ssize_t w = s->socket ? send(s->fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : write(s->fd, p, n);
    if (w > 0) {
      s->done += static_cast<size_t>(w);
      s->line_open = s->chunk[s->done - 1] != '\n';
      s->moved = NowMs();
      passed.fetch_add(1);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (s->returns) {
      Refuse(index, now);
      continue;
    }
    // EPIPE: its reader has gone, and no later one can take the lines up.
    GiveUp(index);
  }
}

// Counts that fd 2 itself takes, and those nobody can be told of.
static void TellCountsElsewhere(long long now) {
  int to = CountSink();
  for (Stream& st : streams) {
    if (st.from < 0 || st.ring.lost == 0) continue;
    if (to >= 0 && sinks[to].fd < 0) {
      st.ring.lost = 0;  // standard error's reader has gone
    } else if (to < 0 &&
               LossCountDueIn(st.ring.lost, st.lost_since, st.told, st.repeat, now, ending) == 0) {
      char line[96];
      size_t n = FormatLostLines(st.ring.lost, st.name, line, sizeof line);
      ssize_t w = write(STDERR_FILENO, line, n);
      (void)w;
      st.ring.lost = 0;
      st.repeat = NextLossRepeat(st.lost_since, st.told, st.repeat);
      st.told = now;
    }
  }
}

// What is held now will never be passed on: counted as lost, and every
// count told at once.
static void End(long long now) {
  ending = 1;
  for (int i = 0; i < sink_count; i++) {
    Sink* s = &sinks[i];
    if (s->fd < 0) continue;
    if (s->done < s->size && !s->counting) {
      LogRing* ring = &streams[s->stream].ring;
      for (size_t k = s->done; k < s->size; k++) {
        if (s->chunk[k] == '\n') ring->lost++;
      }
      s->size = s->done = 0;
    }
    if (s->done == s->size) {
      s->torn = s->line_open;
      s->mid_line = 0;
    }
  }
  for (Stream& st : streams) {
    if (st.from < 0 || sinks[st.sink].fd < 0) continue;
    unsigned long long lost = st.ring.lost;
    LogRingDiscard(&st.ring);
    if (lost == 0 && st.ring.lost != 0) st.lost_since = now;
  }
}

static unsigned Backlog() {
  size_t held = 0;
  for (const Stream& st : streams) {
    if (st.from >= 0 && sinks[st.sink].fd >= 0) held += LogRingReady(&st.ring);
  }
  for (int i = 0; i < sink_count; i++) {
    if (sinks[i].fd >= 0) held += sinks[i].size - sinks[i].done;
  }
  // A count not yet told.
  for (const Stream& st : streams) {
    if (st.from >= 0 && st.ring.lost != 0) held++;
  }
  return static_cast<unsigned>(held);
}

static void Take(Stream* st) {
  ssize_t got = read(st->from, incoming, sizeof incoming);
  if (got == 0) st->ended = 1;
  if (got <= 0 || sinks[st->sink].fd < 0) return;
  unsigned long long lost = st->ring.lost;
  LogRingAccept(&st->ring, incoming, static_cast<size_t>(got));
  if (lost == 0 && st->ring.lost != 0) st->lost_since = NowMs();
}

// How long the pump may sleep for the counts: one whose sink has a chunk in
// flight waits for that sink's POLLOUT instead.
static int CountTimeout(long long now, int timeout) {
  int to = CountSink();
  if (to >= 0 && (sinks[to].fd < 0 || sinks[to].done < sinks[to].size)) return timeout;
  for (const Stream& st : streams) {
    if (st.from < 0) continue;
    long long in = LossCountDueIn(st.ring.lost, st.lost_since, st.told, st.repeat, now, ending);
    if (in < 0) continue;
    int left = in > 60000 ? 60000 : static_cast<int>(in);
    if (timeout < 0 || left < timeout) timeout = left;
  }
  return timeout;
}

// Never waits for anything but its poll, which takes the internal pipes
// whenever there is room or the reader has stopped: a stalled reader holds
// up a writer for kStalledMs at most, once.
static void* PumpThread(void*) {
  unsigned ends_seen = 0;
  for (;;) {
    long long now = NowMs();
    unsigned asked = ends_asked.load();
    if (asked != ends_seen) End(now);
    for (int i = 0; i < sink_count; i++) PassOn(i, now);
    TellCountsElsewhere(now);
    if (asked != ends_seen) {
      ends_seen = asked;
      ends_done.store(asked);
    }
    backlog.store(Backlog());
    pump_busy.store(0);
    now = NowMs();
    struct pollfd fds[5];
    Stream* of[5];
    nfds_t n = 0;
    int timeout = -1;
    for (Stream& st : streams) {
      if (st.from < 0 || st.ended) continue;
      const Sink& k = sinks[st.sink];
      long long since = now - k.moved;
      if (k.fd >= 0 && st.ring.capacity - st.ring.held < sizeof incoming && since < kStalledMs) {
        int left = static_cast<int>(kStalledMs - since);
        if (timeout < 0 || left < timeout) timeout = left;
        continue;
      }
      fds[n] = {st.from, POLLIN, 0};
      of[n++] = &st;
    }
    for (int i = 0; i < sink_count; i++) {
      if (sinks[i].fd >= 0 && sinks[i].done < sinks[i].size) {
        fds[n] = {sinks[i].fd, POLLOUT, 0};
        of[n++] = nullptr;
      }
    }
    if (wake_fd >= 0) {
      fds[n] = {wake_fd, POLLIN, 0};
      of[n++] = nullptr;
    }
    timeout = CountTimeout(now, timeout);
    int r = poll(fds, n, timeout);
    pump_busy.store(1);
    if (r <= 0) continue;
    for (nfds_t i = 0; i < n; i++) {
      if (of[i] != nullptr && fds[i].revents != 0) Take(of[i]);
      if (fds[i].fd == wake_fd && fds[i].revents != 0) {
        uint64_t v;
        ssize_t got = read(wake_fd, &v, sizeof v);
        (void)got;
      }
    }
  }
  return nullptr;
}

// Waits until what has been written is passed on and the ends asked for
// are done; 0 when a reader that takes nothing for 200 ms, or the bound,
// ends the wait first.
static int WaitPassedOn(long long bound_ms, unsigned ends) {
  long long start = NowMs(), moved = start;
  unsigned seen = passed.load();
  for (;;) {
    // In this order: bytes the pump has read out, and an end it has done,
    // are in its backlog once it is no longer busy.
    int done = ends_done.load() == ends;
    int queued = 0;
    for (const Stream& st : streams) {
      int n = 0;
      if (st.from >= 0 && ioctl(st.from, FIONREAD, &n) == 0 && n > 0) queued = 1;
    }
    if (done && !queued && pump_busy.load() == 0 && backlog.load() == 0) return 1;
    long long now = NowMs();
    unsigned p = passed.load();
    if (p != seen) {
      seen = p;
      moved = now;
    }
    if (now - moved >= 200 || now - start >= bound_ms) return 0;
    usleep(2000);
  }
}

// Writes what the sink takes within the bound: until it has taken nothing
// for kStalledMs, or the deadline. Returns the bytes written; a sink that
// takes nothing more is given up.
static size_t WriteBounded(int index, const char* p, size_t n, long long deadline) {
  Sink* s = &sinks[index];
  size_t put = 0;
  long long moved = NowMs();
  while (put < n && s->fd >= 0) {
    ssize_t w = s->socket ? send(s->fd, p + put, n - put, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : write(s->fd, p + put, n - put);
    long long now = NowMs();
    if (w > 0) {
      put += static_cast<size_t>(w);
      moved = now;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    long long left = moved + kStalledMs < deadline ? moved + kStalledMs - now : deadline - now;
    if ((w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || left <= 0) {
      close(s->fd);
      s->fd = -1;
      break;
    }
    struct pollfd out = {s->fd, POLLOUT, 0};
    poll(&out, 1, static_cast<int>(left));
  }
  return put;
}

// Before the thread, at the exit of a daemon that cannot have the line:
// the lines held in the internal pipes, in their order, then the count of
// those a sink did not take.
static void PassOnEarly() {
  fflush(stdout);
  for (Stream& st : streams) {
    if (st.from < 0) continue;
    long long deadline = NowMs() + 1000;
    int open = 0;  // bytes not taken since the last line feed
    ssize_t got;
    while ((got = read(st.from, incoming, sizeof incoming)) > 0) {
      size_t n = static_cast<size_t>(got);
      for (size_t k = WriteBounded(st.sink, incoming, n, deadline); k < n; k++) {
        open = incoming[k] != '\n';
        if (!open) st.ring.lost++;
      }
    }
    st.ring.lost += static_cast<unsigned long long>(open);
  }
  int to = CountSink();
  for (Stream& st : streams) {
    if (st.from < 0 || st.ring.lost == 0) continue;
    char line[96];
    size_t n = FormatLostLines(st.ring.lost, st.name, line, sizeof line);
    if (to >= 0) {
      WriteBounded(to, line, n, NowMs() + kStalledMs);
    } else {
      ssize_t w = write(STDERR_FILENO, line, n);
      (void)w;
    }
  }
}

void FlushLogPump() {
  fflush(stdout);
  if (prepared && !pump_running) {
    prepared = 0;
    PassOnEarly();
    return;
  }
  if (!pump_running) return;
  if (WaitPassedOn(1000, ends_asked.load())) return;
  // What is still held is lost: the pump counts it and tells every count.
  unsigned ends = ends_asked.fetch_add(1) + 1;
  if (wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t w = write(wake_fd, &one, sizeof one);
    (void)w;
  }
  WaitPassedOn(400, ends);
}

static void FlushAtExit() { FlushLogPump(); }

enum SinkKind { kPipe, kSocket, kTerminal };

// Where a reader that has gone can be followed by another: a FIFO with a
// name, which the next one opens, or a datagram socket, whose receiver may
// come up later. Not a pipe of the starter's, nor a connection.
static int ReaderMayReturn(int fd, int kind) {
  constexpr unsigned long kPipeFsMagic = 0x50495045;  // anonymous pipes' file system
  if (kind == kSocket) {
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM;
  }
  struct statfs fs;
  return kind == kPipe && fstatfs(fd, &fs) == 0 &&
         static_cast<unsigned long>(fs.f_type) != kPipeFsMagic;
}

// A private non-blocking descriptor for what fd is: a pipe or terminal
// opened anew through /proc, so that O_NONBLOCK is not set on the
// description the starter handed down, or a socket's duplicate. -1: a pipe
// without a reader, nor one to come; -2: none could be made; -3: a terminal
// to leave as it is.
static int OpenSink(int fd, int kind) {
  int n = 0;
  // A pseudo-terminal's master opened anew would be another terminal.
  if (kind == kTerminal && ioctl(fd, TIOCGPTN, &n) == 0) return -3;
  if (kind != kSocket) {
    char path[] = "/proc/self/fd/0";
    path[sizeof path - 2] = static_cast<char>('0' + fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) return own;
    if (kind == kPipe && errno == ENXIO && !ReaderMayReturn(fd, kind)) return -1;
    // A terminal's description is the shell's too, which must not find its
    // reads non-blocking.
    if (kind == kTerminal) return -3;
  }
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return -2;
  // Without /proc the shared description goes non-blocking: from now on
  // only the pump writes to it.
  if (kind != kSocket) fcntl(own, F_SETFL, fcntl(own, F_GETFL) | O_NONBLOCK);
  return own;
}

static void Undo(int (*ends)[2]) {
  for (int i = 0; i < 2; i++) {
    for (int k = 0; k < 2; k++) {
      if (ends[i][k] >= 0) close(ends[i][k]);
    }
    streams[i].from = -1;
  }
  for (int i = 0; i < sink_count; i++) {
    if (sinks[i].fd >= 0) close(sinks[i].fd);
  }
  sink_count = 0;
  if (wake_fd >= 0) close(wake_fd);
  wake_fd = -1;
  pump_running = 0;
}

// The pump's detached thread on a small stack; returns pthread_create's result.
static int StartPumpThread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t least = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, least > kPumpStackSize ? least : kPumpStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, PumpThread, nullptr);
  pthread_attr_destroy(&attr);
  return rc;
}

// The log as it was, stalls and all: the real descriptors back on fd 1 and
// fd 2, blocking, with what the internal pipes hold written to them.
static void PutBack(int (*ends)[2]) {
  fflush(stdout);
  for (int i = 0; i < sink_count; i++) {
    if (!sinks[i].socket) fcntl(sinks[i].fd, F_SETFL, fcntl(sinks[i].fd, F_GETFL) & ~O_NONBLOCK);
  }
  for (int i = 0; i < 2; i++) {
    if (streams[i].from >= 0) dup2(sinks[streams[i].sink].fd, i + 1);
  }
  for (int i = 0; i < 2; i++) {
    ssize_t got;
    while (streams[i].from >= 0 && (got = read(streams[i].from, incoming, sizeof incoming)) > 0) {
      for (ssize_t put = 0; put < got;) {
        ssize_t w = write(i + 1, incoming + put, static_cast<size_t>(got - put));
        if (w > 0) {
          put += w;
        } else if (w == 0 || errno != EINTR) {
          break;
        }
      }
    }
  }
  for (int i = 0; i < 2; i++) ends[i][0] = streams[i].from;
  ends[1][1] = err_end;
  err_end = -1;
  Undo(ends);
}

void PrepareLogPump() {
  static const char* const kNames[2] = {"standard output", "standard error"};
  static char* const kBytes[2] = {out_bytes, err_bytes};
  static const size_t kSizes[2] = {sizeof out_bytes, sizeof err_bytes};
  struct stat st[2];
  int pumped[2];
  for (int i = 0; i < 2; i++) {
    streams[i].from = -1;
    pumped[i] = fstat(i + 1, &st[i]) == 0 && LogNeedsPump(st[i].st_mode, isatty(i + 1));
  }
  if (!pumped[0] && !pumped[1]) return;
  int one_pipe =
      pumped[0] && pumped[1] && st[0].st_dev == st[1].st_dev && st[0].st_ino == st[1].st_ino;
  int ends[2][2] = {{-1, -1}, {-1, -1}};
  for (int i = 0; i < 2; i++) {
    if (!pumped[i]) continue;
    if (i == 1 && one_pipe) {
      if (streams[0].from < 0) {
        pumped[1] = 0;  // a terminal left as it is
        break;
      }
      streams[1].sink = streams[0].sink;
    } else {
      int kind = S_ISSOCK(st[i].st_mode) ? kSocket : S_ISCHR(st[i].st_mode) ? kTerminal : kPipe;
      int fd = OpenSink(i + 1, kind);
      if (fd == -2) {
        ReportSystemError("log pump: descriptor", errno);
        Undo(ends);
        return;
      }
      if (fd == -3) {
        pumped[i] = 0;
        continue;
      }
      Sink* s = &sinks[sink_count];
      s->fd = fd;
      s->socket = kind == kSocket;
      s->returns = ReaderMayReturn(i + 1, kind);
      s->skip = 0;
      s->stream = 1;  // fd 1 goes first
      s->mid_line = s->counting = s->line_open = s->torn = 0;
      s->moved = NowMs();
      s->size = s->done = 0;
      streams[i].sink = sink_count++;
    }
    if (pipe2(ends[i], O_CLOEXEC) != 0) {
      ReportSystemError("log pump: pipe", errno);
      Undo(ends);
      return;
    }
    fcntl(ends[i][0], F_SETFL, O_NONBLOCK);
    // Until the thread takes them up, what finds the pipe full is lost
    // rather than waited for by the start.
    fcntl(ends[i][1], F_SETFL, O_NONBLOCK);
    streams[i].from = ends[i][0];
    streams[i].ended = 0;
    streams[i].lost_since = 0;
    streams[i].told = -1;
    streams[i].repeat = 0;
    streams[i].name = kNames[i];
    LogRingInit(&streams[i].ring, kBytes[i], kSizes[i]);
  }
  if (streams[0].from < 0 && streams[1].from < 0) return;
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without it the end's counts wait for the pump's next wake.
  if (wake_fd < 0) ReportSystemError("log pump: eventfd", errno);
  // Line by line on a terminal, as stdio would have it there.
  if (pumped[0] && S_ISCHR(st[0].st_mode)) setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 0; i < 2; i++) {
    if (!pumped[i]) continue;
    if (i == 0 && one_pipe) {
      // Until the thread runs, both in one pipe: their lines in the order written.
      dup2(ends[0][1], 2);
      err_end = ends[1][1];
    }
    if (i == 1 && one_pipe) continue;
    dup2(ends[i][1], i + 1);
    close(ends[i][1]);
  }
  prepared = 1;
  atexit(FlushAtExit);
}

void StartLogPump() {
  if (!prepared) return;
  pump_running = 1;
  int rc = StartPumpThread();
  if (rc != 0) {
    int ends[2][2] = {{-1, -1}, {-1, -1}};
    prepared = 0;
    PutBack(ends);
    ReportSystemError("log pump: could not create thread", rc);
    return;
  }
  // From now on a full pipe paces the writers until the pump has seen the
  // reader stall.
  for (int i = 0; i < 2; i++) {
    if (streams[i].from >= 0) fcntl(i + 1, F_SETFL, 0);
  }
  if (err_end >= 0) {
    fcntl(err_end, F_SETFL, 0);
    dup2(err_end, 2);
    close(err_end);
    err_end = -1;
  }
}
