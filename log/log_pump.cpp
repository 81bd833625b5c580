#include "log/log_pump.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
  int from;    // the internal pipe's read end; -1: this stream is not pumped
  int ended;   // that pipe has no writer left
  int sink;    // which real descriptor its lines go to
  int flowed;  // a write to that descriptor went through since its last loss
  const char* name;
  LogRing ring;
};

struct Sink {
  int fd;           // private and non-blocking; -1 once its reader has gone
  int socket;       // sent to with MSG_DONTWAIT, as its description is shared
  int stream;       // whose chunk is in flight
  int mid_line;     // that chunk ended inside a line: its stream goes on next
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
static int pump_running;
// What FlushLogPump sees of the pump thread.
static std::atomic<int> pump_busy{0};
static std::atomic<unsigned> backlog{0};  // bytes held for readers still there
static std::atomic<unsigned> passed{0};   // writes that went through

// Its own read of the clock: clock/ reports through log/, so log/ may not
// call it back.
static long long NowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

static int TakeChunk(int index) {
  Sink* s = &sinks[index];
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

// Writes what the descriptor takes without blocking.
static void PassOn(int index) {
  Sink* s = &sinks[index];
  while (s->fd >= 0) {
    if (s->done == s->size && !TakeChunk(index)) return;
    const char* p = s->chunk + s->done;
    size_t n = s->size - s->done;
    ssize_t w = s->socket ? send(s->fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : write(s->fd, p, n);
    if (w > 0) {
      s->done += static_cast<size_t>(w);
      s->moved = NowMs();
      passed.fetch_add(1);
      for (Stream& st : streams) {
        if (st.sink == index) st.flowed = 1;
      }
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return;
    // EPIPE: its reader has gone, and no later one can take the lines up.
    GiveUp(index);
  }
}

// The count of lost lines, once the log flows again and the backlog is
// being worked off; standard error's own lines go between its lines.
static int ReportLosses() {
  int reported = 0;
  Stream* err = &streams[1];
  for (Stream& st : streams) {
    if (st.from < 0 || st.ring.lost == 0 || !st.flowed || sinks[st.sink].fd < 0 ||
        LogRingReady(&st.ring) > st.ring.capacity / 2) {
      continue;
    }
    char line[96];
    size_t n = FormatLostLines(st.ring.lost, st.name, line, sizeof line);
    if (err->from < 0) {
      // A file or terminal, which takes a line at once.
      ssize_t w = write(STDERR_FILENO, line, n);
      (void)w;
    } else if (sinks[err->sink].fd >= 0) {
      if (err->ring.open != 0 || err->ring.held + n > err->ring.capacity) continue;
      unsigned long lost = err->ring.lost;
      LogRingAccept(&err->ring, line, n);
      err->ring.lost = lost;
      reported = 1;
    }
    st.ring.lost = 0;
  }
  return reported;
}

static unsigned Backlog() {
  size_t held = 0;
  for (const Stream& st : streams) {
    if (st.from >= 0 && sinks[st.sink].fd >= 0) held += LogRingReady(&st.ring);
  }
  for (int i = 0; i < sink_count; i++) {
    if (sinks[i].fd >= 0) held += sinks[i].size - sinks[i].done;
  }
  return static_cast<unsigned>(held);
}

static void Take(Stream* st) {
  ssize_t got = read(st->from, incoming, sizeof incoming);
  if (got == 0) st->ended = 1;
  if (got <= 0 || sinks[st->sink].fd < 0) return;
  unsigned long lost = st->ring.lost;
  LogRingAccept(&st->ring, incoming, static_cast<size_t>(got));
  if (st->ring.lost != lost) st->flowed = 0;
}

// Never waits for anything but its poll, which takes the internal pipes
// whenever there is room or the reader has stopped: a stalled reader holds
// up a writer for kStalledMs at most, once.
static void* PumpThread(void*) {
  for (;;) {
    for (int i = 0; i < sink_count; i++) PassOn(i);
    if (ReportLosses()) {
      for (int i = 0; i < sink_count; i++) PassOn(i);
    }
    backlog.store(Backlog());
    pump_busy.store(0);
    struct pollfd fds[4];
    Stream* of[4];
    nfds_t n = 0;
    int timeout = -1;
    long long now = NowMs();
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
    int r = poll(fds, n, timeout);
    pump_busy.store(1);
    if (r <= 0) continue;
    for (nfds_t i = 0; i < n; i++) {
      if (of[i] != nullptr && fds[i].revents != 0) Take(of[i]);
    }
  }
  return nullptr;
}

void FlushLogPump() {
  fflush(stdout);
  if (!pump_running) return;
  long long start = NowMs(), moved = start;
  unsigned seen = passed.load();
  for (;;) {
    // In this order: bytes the pump has read out are in its backlog once
    // it is no longer busy.
    int queued = 0;
    for (const Stream& st : streams) {
      int n = 0;
      if (st.from >= 0 && ioctl(st.from, FIONREAD, &n) == 0 && n > 0) queued = 1;
    }
    if (!queued && pump_busy.load() == 0 && backlog.load() == 0) return;
    long long now = NowMs();
    unsigned p = passed.load();
    if (p != seen) {
      seen = p;
      moved = now;
    }
    if (now - moved >= 200 || now - start >= 1000) return;
    usleep(2000);
  }
}

static void FlushAtExit() { FlushLogPump(); }

// A private non-blocking descriptor for what fd is: a pipe opened anew
// through /proc, so that O_NONBLOCK is not set on the description the
// starter handed down, or a socket's duplicate. -1: a pipe without a reader;
// -2: none could be made.
static int OpenSink(int fd, int socket) {
  if (!socket) {
    char path[] = "/proc/self/fd/0";
    path[sizeof path - 2] = static_cast<char>('0' + fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) return own;
    if (errno == ENXIO) return -1;
  }
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return -2;
  // Without /proc the shared description goes non-blocking: from now on
  // only the pump writes to it.
  if (!socket) fcntl(own, F_SETFL, fcntl(own, F_GETFL) | O_NONBLOCK);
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

void StartLogPump() {
  static const char* const kNames[2] = {"standard output", "standard error"};
  static char* const kBytes[2] = {out_bytes, err_bytes};
  static const size_t kSizes[2] = {sizeof out_bytes, sizeof err_bytes};
  struct stat st[2];
  int pumped[2];
  for (int i = 0; i < 2; i++) {
    streams[i].from = -1;
    pumped[i] = fstat(i + 1, &st[i]) == 0 && LogNeedsPump(st[i].st_mode);
  }
  if (!pumped[0] && !pumped[1]) return;
  int one_pipe =
      pumped[0] && pumped[1] && st[0].st_dev == st[1].st_dev && st[0].st_ino == st[1].st_ino;
  int ends[2][2] = {{-1, -1}, {-1, -1}};
  for (int i = 0; i < 2; i++) {
    if (!pumped[i]) continue;
    if (i == 1 && one_pipe) {
      streams[1].sink = streams[0].sink;
    } else {
      int fd = OpenSink(i + 1, S_ISSOCK(st[i].st_mode));
      if (fd == -2) {
        ReportSystemError("log pump: descriptor", errno);
        Undo(ends);
        return;
      }
      Sink* s = &sinks[sink_count];
      s->fd = fd;
      s->socket = S_ISSOCK(st[i].st_mode);
      s->stream = 1;  // fd 1 goes first
      s->mid_line = 0;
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
    streams[i].from = ends[i][0];
    streams[i].ended = 0;
    streams[i].flowed = 0;
    streams[i].name = kNames[i];
    LogRingInit(&streams[i].ring, kBytes[i], kSizes[i]);
  }
  pump_running = 1;
  int rc = StartPumpThread();
  if (rc != 0) {
    // The log as it was, stalls and all, rather than no unit.
    ReportSystemError("log pump: could not create thread", rc);
    Undo(ends);
    return;
  }
  for (int i = 0; i < 2; i++) {
    if (!pumped[i]) continue;
    dup2(ends[i][1], i + 1);
    close(ends[i][1]);
  }
  atexit(FlushAtExit);
}
