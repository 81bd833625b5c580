// cardlink-load: the benchmark's controller side. Each mode prints one JSON
// object on standard output; tools/bench runs it and builds the table.
//
//   rtt    --target H:P... --request HEX --rounds R --batch K [--warmup W]
//          one connection per target; K exchanges on each in turn, R times,
//          the order flipped every round so that drift hits both alike
//   rps    --target H:P... --request HEX --conns N --phases P --phase-ms T
//          N connections per target polling at once, one thread each; the
//          targets take turns phase by phase
//   swipe  --target H:P --reader-fd FD --id HEX --count N [--poll-us U] [--gap-ms G]
//          a reader frame written to FD, then polls until the event comes
//   spawn  --command CMD --count N [--pipe]
//          /bin/sh -c CMD started and reaped as the daemon does it
//   nap    --us U --count N
//          what a usleep of U really takes
//   scale  --target H:P --conns N --window W --request HEX
//          opens N connections, at most W unanswered at a time; then, on a
//          line on stdin, asks all at once; on the next line closes them
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frames/frames.h"
#include "scripts/runner.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The monotonic clock is not moved when the wall clock is set, so the difference of two readings
// is a true elapsed time. The readings mean nothing on their own.
uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Messages go to standard error, so standard output carries nothing but JSON for the program that
// parses it. The exit status is 1, against 2 for a call without a mode.
[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "cardlink-load: %s\n", what.c_str());
  exit(1);
}

// Reads errno at the moment of the call, so it must follow the failing call directly.
[[noreturn]] void DieErrno(const std::string& what) { Die(what + ": " + strerror(errno)); }

// Characters that are no hex digits are skipped, so "7E 04" and "7E:04" both give two bytes. A 0x
// prefix does not vanish, because its 0 is a digit: "0x7E" leaves 07E, three digits, and ends the
// program.
Bytes ParseHex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  if (digits.size() % 2 != 0) Die("odd number of hex digits: " + text);
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

// 7E 04 01 cmd xor sum, as a controller at address 1 sends it.
Bytes RequestFrame(uint8_t cmd) {
  // The length byte 0x04 counts what follows the first two bytes: 6 in all, less 2. Exchange sizes
  // replies by the same rule. The two zeros keep the places of the check bytes.
  Bytes f = {kFrameStart, 0x04, 0x01, cmd, 0, 0};
  FillCheckBytes(f.data(), f.size());
  return f;
}

// The text is kept as it was given, because error messages and the JSON name the target by it.
struct Target {
  std::string text;
  sockaddr_in addr{};
};

// Splits at the last colon and takes only a dotted IPv4 address before it; host names are not
// looked up. Whatever does not parse as an address ends the program.
Target ParseTarget(const std::string& text) {
  Target t;
  t.text = text;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) Die("target must be HOST:PORT: " + text);
  t.addr.sin_family = AF_INET;
  t.addr.sin_port = htons(static_cast<uint16_t>(strtol(text.c_str() + colon + 1, nullptr, 10)));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &t.addr.sin_addr) != 1) {
    Die("not an IPv4 address: " + text);
  }
  return t;
}

// Returns a blocking, connected socket or ends the program, so callers need not test the result.
int Connect(const Target& t) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) DieErrno("socket");
  if (connect(s, reinterpret_cast<const sockaddr*>(&t.addr), sizeof t.addr) != 0) {
    DieErrno("connect " + t.text);
  }
  int one = 1;
  // Without this the kernel may hold back a small request while earlier data is unacknowledged,
  // and that wait would show up as server latency.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// One request, one whole reply frame (by its length byte). Returns the
// reply's length, or -1 when the connection failed or the reply is no frame.
int Exchange(int s, const Bytes& request, uint8_t* reply, size_t cap) {
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return -1;
  }
  // Two bytes are enough to learn the length, so want starts at 2 and is raised once byte 1 is in:
  // a length byte of 4 makes it 6. A length byte can ask for at most 255 + 2 = 257 bytes, which
  // the callers' 4096-byte buffers hold.
  size_t have = 0, want = 2;
  while (have < want) {
    // Asks for all the room left, not just the missing bytes, so anything sent beyond the frame is
    // seen here and makes have differ from want at the end. This relies on one request being
    // outstanding at a time.
    ssize_t n = recv(s, reply + have, cap - have, 0);
    if (n <= 0) return -1;
    have += static_cast<size_t>(n);
    if (reply[0] != kFrameStart) return -1;
    if (have >= 2) want = static_cast<size_t>(reply[1]) + 2;
  }
  return have == want ? static_cast<int>(have) : -1;
}

// All times are nanoseconds. With no samples every field stays 0, and n tells that case from a
// real zero.
struct Summary {
  size_t n = 0;
  double median = 0, p99 = 0, mean = 0, min = 0, max = 0;
};

// Takes the samples by value because it sorts them; the caller's vector keeps its order of
// arrival.
Summary Summarize(std::vector<uint64_t> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.n = v.size();
  auto at = [&](double q) {
    // Picks the nearest actual sample instead of interpolating. With 4 samples the median's
    // position is 0.5 * 3 = 1.5, rounded to index 2; with 101 samples p99 is index 99.
    auto i = static_cast<size_t>(std::llround(q * static_cast<double>(v.size() - 1)));
    return static_cast<double>(v[std::min(i, v.size() - 1)]);
  };
  s.median = at(0.5);
  s.p99 = at(0.99);
  double sum = 0;
  for (uint64_t x : v) sum += static_cast<double>(x);
  s.mean = sum / static_cast<double>(v.size());
  s.min = static_cast<double>(v.front());
  s.max = static_cast<double>(v.back());
  return s;
}

std::string Json(const Summary& s) {
  char buf[256];
  snprintf(buf, sizeof buf,
           "{\"n\": %zu, \"median_ns\": %.0f, \"p99_ns\": %.0f, \"mean_ns\": %.0f, "
           "\"min_ns\": %.0f, \"max_ns\": %.0f}",
           s.n, s.median, s.p99, s.mean, s.min, s.max);
  return buf;
}

// Makes a JSON string of the text, putting a backslash before quotes and backslashes, so a command
// such as echo "a" stays one valid value.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Args {
  std::vector<std::string> targets;
  std::map<std::string, std::string> opt;
  // Base 0 lets values be written as decimal, as 0x hex or, with a leading 0, as octal: 0x20 is 32
  // and 010 is 8. The default stands in only for an option that was not given.
  long Num(const std::string& k, long def) const {
    auto it = opt.find(k);
    return it == opt.end() ? def : strtol(it->second.c_str(), nullptr, 0);
  }
  std::string Str(const std::string& k, const std::string& def = "") const {
    auto it = opt.find(k);
    return it == opt.end() ? def : it->second;
  }
  bool Has(const std::string& k) const { return opt.count(k) != 0; }
};

// Explicit bytes from --request win and are sent exactly as given, with no check bytes added.
// Otherwise a frame is built around --cmd, 0x20 by default.
Bytes RequestOf(const Args& a) {
  if (a.Has("request")) return ParseHex(a.Str("request"));
  return RequestFrame(static_cast<uint8_t>(a.Num("cmd", 0x20)));
}

// ---------------------------------------------------------------- rtt
int Rtt(const Args& a) {
  Bytes request = RequestOf(a);
  long rounds = a.Num("rounds", 20), batch = a.Num("batch", 5000), warmup = a.Num("warmup", 2000);
  std::vector<Target> targets;
  for (auto& t : a.targets) targets.push_back(ParseTarget(t));
  std::vector<int> socks;
  socks.reserve(targets.size());
  for (auto& t : targets) socks.push_back(Connect(t));
  std::vector<std::vector<uint64_t>> samples(targets.size());
  // Counts replies by length for each target, so the output shows whether the targets being
  // compared sent answers of the same size.
  std::vector<std::map<int, long>> lengths(targets.size());
  std::vector<long> errors(targets.size(), 0);
  uint8_t reply[4096];
  for (size_t t = 0; t < targets.size(); t++) {
    // These exchanges are not timed, but each must succeed: a target that fails here ends the run
    // before anything is measured.
    for (long i = 0; i < warmup; i++) {
      if (Exchange(socks[t], request, reply, sizeof reply) < 0)
        Die("warm-up failed on " + targets[t].text);
    }
    // Reserving the full count up front, 20 * 5000 = 100000 by default, keeps the vector from
    // reallocating and copying between timed exchanges.
    samples[t].reserve(static_cast<size_t>(rounds * batch));
  }
  for (long r = 0; r < rounds; r++) {
    for (size_t k = 0; k < targets.size(); k++) {
      // With two targets, round 0 visits 0 then 1 and round 1 visits 1 then 0, so neither target
      // is always the one measured later.
      size_t t = (r % 2 == 0) ? k : targets.size() - 1 - k;
      for (long i = 0; i < batch; i++) {
        uint64_t t0 = NowNs();
        int n = Exchange(socks[t], request, reply, sizeof reply);
        uint64_t t1 = NowNs();
        if (n < 0) {
          errors[t]++;
          // After a failure the old stream may be closed or hold part of a reply, so the next
          // exchange needs a new connection. The failed one is not repeated: a target's samples
          // and errors add up to rounds * batch.
          close(socks[t]);
          socks[t] = Connect(targets[t]);
          continue;
        }
        lengths[t][n]++;
        samples[t].push_back(t1 - t0);
      }
    }
  }
  printf("{\"mode\": \"rtt\", \"targets\": [");
  for (size_t t = 0; t < targets.size(); t++) {
    std::string lens;
    for (auto& kv : lengths[t]) {
      lens += (lens.empty() ? "" : ", ") + Quote(std::to_string(kv.first)) + ": " +
              std::to_string(kv.second);
    }
    printf("%s{\"target\": %s, \"errors\": %ld, \"reply_lengths\": {%s}, \"latency\": %s}",
           t ? ", " : "", Quote(targets[t].text).c_str(), errors[t], lens.c_str(),
           Json(Summarize(samples[t])).c_str());
  }
  printf("]}\n");
  return 0;
}

// ---------------------------------------------------------------- rps
struct Phase {
  // Guards generation, target and done, and also the workers' count entries, which the main thread
  // reads once all have reported.
  std::mutex mu;
  // Used both ways: the main thread announces phases on it and the workers report back on it. That
  // is why notify_all is used; notify_one could wake another worker instead of the main thread.
  std::condition_variable cv;
  long generation = 0;  // bumped when a phase starts; -1 ends the workers
  size_t target = 0;
  // Atomic because workers poll it around every exchange without taking the mutex, which would
  // make them contend during the measurement.
  std::atomic<bool> running{false};
  int done = 0;
};

int Rps(const Args& a) {
  Bytes request = RequestOf(a);
  long conns = a.Num("conns", 16), phases = a.Num("phases", 10), phase_ms = a.Num("phase-ms", 500);
  std::vector<Target> targets;
  for (auto& t : a.targets) targets.push_back(ParseTarget(t));
  const size_t nt = targets.size();
  // socks[t][c]: opened one after the other, each answered once before the
  // next, since the daemon's listen backlog is only 3.
  std::vector<std::vector<int>> socks(nt);
  uint8_t reply[4096];
  for (size_t t = 0; t < nt; t++) {
    for (long c = 0; c < conns; c++) {
      int s = Connect(targets[t]);
      if (Exchange(s, request, reply, sizeof reply) < 0)
        Die("first exchange failed on " + targets[t].text);
      socks[t].push_back(s);
    }
  }
  // Per worker, per target: latencies and the count of each phase.
  std::vector<std::vector<std::vector<uint64_t>>> lat(static_cast<size_t>(conns),
                                                      std::vector<std::vector<uint64_t>>(nt));
  std::vector<long> count(static_cast<size_t>(conns), 0);
  std::vector<long> errors(nt, 0);
  std::mutex err_mu;
  Phase ph;
  std::vector<std::thread> workers;
  for (long c = 0; c < conns; c++) {
    workers.emplace_back([&, c] {
      // Starts equal to the initial generation, so a worker sleeps until the first phase. The main
      // thread waits for every worker before it starts another phase, so no generation can be
      // missed.
      long seen = 0;
      uint8_t buf[4096];
      for (;;) {
        size_t t;
        {
          std::unique_lock<std::mutex> lk(ph.mu);
          ph.cv.wait(lk, [&] { return ph.generation != seen; });
          if (ph.generation < 0) return;
          seen = ph.generation;
          t = ph.target;
        }
        long n = 0;
        // Each worker writes only to its own row of lat, so samples need no lock; the main thread
        // reads them after the join.
        auto& mine = lat[static_cast<size_t>(c)][t];
        int s = socks[t][static_cast<size_t>(c)];
        while (ph.running.load(std::memory_order_relaxed)) {
          uint64_t t0 = NowNs();
          int r = Exchange(s, request, buf, sizeof buf);
          uint64_t t1 = NowNs();
          if (r < 0) {
            std::lock_guard<std::mutex> lk(err_mu);
            errors[t]++;
            // An error ends this worker's part in the phase only. It still reports below, with the
            // exchanges completed so far; leaving without that would keep the main thread waiting
            // for done forever.
            break;
          }
          if (!ph.running.load(std::memory_order_relaxed)) break;  // finished after the bell
          mine.push_back(t1 - t0);
          n++;
        }
        std::lock_guard<std::mutex> lk(ph.mu);
        // A worker that wakes after the phase has ended skips the loop and reports 0, which still
        // counts towards done.
        count[static_cast<size_t>(c)] = n;
        ph.done++;
        ph.cv.notify_all();
      }
    });
  }
  std::vector<std::vector<double>> rates(nt);
  for (long p = 0; p < phases * static_cast<long>(nt); p++) {
    long pair = p / static_cast<long>(nt), k = p % static_cast<long>(nt);
    // The order of targets flips with each pass over them: with two targets the phases run 0, 1,
    // 1, 0, 0, 1 and so on.
    size_t t = static_cast<size_t>(pair % 2 == 0 ? k : static_cast<long>(nt) - 1 - k);
    uint64_t start;
    {
      std::lock_guard<std::mutex> lk(ph.mu);
      ph.target = t;
      ph.done = 0;
      // Set before the lock is released, so a worker that sees the new generation also sees
      // running as true, unless the phase is already over. Raised later, it could let workers find
      // it false and sit out the phase.
      ph.running = true;
      ph.generation++;
      start = NowNs();
    }
    ph.cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms));
    ph.running = false;
    // The clock is read before waiting for the workers, so their last unfinished exchanges do not
    // lengthen the phase; those exchanges are not counted either.
    uint64_t stop = NowNs();
    std::unique_lock<std::mutex> lk(ph.mu);
    ph.cv.wait(lk, [&] { return ph.done == conns; });
    long total = 0;
    for (long n : count) total += n;
    // Uses the measured length rather than phase_ms, since the sleep may overrun: 8000 exchanges
    // in 500 ms give 8000 * 1e9 / 5e8 = 16000 per second.
    rates[t].push_back(static_cast<double>(total) * 1e9 / static_cast<double>(stop - start));
  }
  {
    std::lock_guard<std::mutex> lk(ph.mu);
    // Differs from any generation a worker can have seen, so each one wakes, finds it negative and
    // returns. The joins below depend on it.
    ph.generation = -1;
  }
  ph.cv.notify_all();
  for (auto& w : workers) w.join();
  printf("{\"mode\": \"rps\", \"conns\": %ld, \"targets\": [", conns);
  for (size_t t = 0; t < nt; t++) {
    std::vector<uint64_t> all;
    for (auto& per : lat) all.insert(all.end(), per[t].begin(), per[t].end());
    std::vector<double> r = rates[t];
    // Only the copy is sorted; rps_phases is printed from rates in the order the phases ran. For
    // an even number of phases rps_median is the upper of the two middle values, index 5 of 10.
    std::sort(r.begin(), r.end());
    std::string list;
    for (double x : rates[t])
      list += (list.empty() ? "" : ", ") + std::to_string(static_cast<long>(x));
    printf(
        "%s{\"target\": %s, \"errors\": %ld, \"rps_median\": %.0f, \"rps_min\": %.0f, "
        "\"rps_max\": %.0f, \"rps_phases\": [%s], \"latency\": %s}",
        t ? ", " : "", Quote(targets[t].text).c_str(), errors[t], r.empty() ? 0 : r[r.size() / 2],
        r.empty() ? 0 : r.front(), r.empty() ? 0 : r.back(), list.c_str(),
        Json(Summarize(all)).c_str());
  }
  printf("]}\n");
  for (auto& v : socks) {
    for (int s : v) close(s);
  }
  return 0;
}

// ---------------------------------------------------------------- swipe
int Swipe(const Args& a) {
  if (a.targets.size() != 1) Die("swipe takes one target");
  Target target = ParseTarget(a.targets[0]);
  int reader = static_cast<int>(a.Num("reader-fd", -1));
  if (reader < 0) Die("swipe needs --reader-fd");
  Bytes id = ParseHex(a.Str("id", "39300100"));
  if (id.size() != 4) Die("--id takes four bytes");
  long count = a.Num("count", 20), poll_us = a.Num("poll-us", 1000), gap_ms = a.Num("gap-ms", 100);
  // The id goes into bytes 7 to 10 of the twelve; the rest is the same for every swipe.
  Bytes frame = {0x04, 0x0C, 0x02, 0x20, 0x00, 0x00, 0x00, id[0], id[1], id[2], id[3], 0x00};
  Bytes poll_req = RequestFrame(0x25), remove_req = RequestFrame(0x37);
  int s = Connect(target);
  uint8_t reply[4096];
  std::vector<uint64_t> samples;
  long polls = 0;
  for (long i = 0; i < count; i++) {
    // Start from no pending event.
    for (;;) {
      int n = Exchange(s, poll_req, reply, sizeof reply);
      if (n < 0) Die("poll failed");
      // A reply of 31 bytes in all is taken as a pending event, any other length as none. Each
      // event found is removed and the poll repeated, since a leftover one would end the timed
      // loop below on its first poll.
      if (n != 31) break;
      if (Exchange(s, remove_req, reply, sizeof reply) < 0) Die("remove failed");
    }
    usleep(static_cast<useconds_t>(gap_ms * 1000));
    if (write(reader, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
      DieErrno("write to the reader line");
    }
    // Taken once the write has returned, so the sample runs from the frame being handed over to
    // the poll that shows the event. It includes up to one poll_us sleep, which makes --poll-us
    // the resolution of the result.
    uint64_t t0 = NowNs();
    uint64_t deadline = t0 + 20000000000ull;
    for (;;) {
      int n = Exchange(s, poll_req, reply, sizeof reply);
      polls++;
      if (n < 0) Die("poll failed");
      if (n == 31) break;
      // Checked only after a poll that was answered without an event, and so never cuts short a
      // receive that is still blocking.
      if (NowNs() > deadline) Die("no event within 20 s of a swipe");
      usleep(static_cast<useconds_t>(poll_us));
    }
    samples.push_back(NowNs() - t0);
    // Takes this swipe's event away outside the timed span, so that it is not mistaken for the
    // next one.
    if (Exchange(s, remove_req, reply, sizeof reply) < 0) Die("remove failed");
  }
  close(s);
  std::string list;
  for (uint64_t x : samples) list += (list.empty() ? "" : ", ") + std::to_string(x);
  printf(
      "{\"mode\": \"swipe\", \"polls\": %ld, \"poll_us\": %ld, \"latency\": %s, \"samples_ns\": "
      "[%s]}\n",
      polls, poll_us, Json(Summarize(samples)).c_str(), list.c_str());
  return 0;
}

// ---------------------------------------------------------------- spawn
// Scripts start through the daemon's own runner (scripts/runner.cpp).
int Spawn(const Args& a) {
  std::string command = a.Str("command", "true");
  long count = a.Num("count", 100), warmup = a.Num("warmup", 5);
  bool use_pipe = a.Has("pipe");
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<uint64_t> samples, spawn_calls;
  // The first warmup starts run in full, but their times are dropped; count samples remain.
  for (long i = 0; i < warmup + count; i++) {
    int fds[2] = {-1, -1};
    if (use_pipe && pipe2(fds, O_CLOEXEC) != 0) DieErrno("pipe2");
    uint64_t t0 = NowNs();
    pid_t pid = StartShell(command.c_str(), use_pipe ? fds[1] : devnull);
    if (pid < 0) Die("could not start /bin/sh");
    if (i >= warmup) spawn_calls.push_back(NowNs() - t0);
    if (use_pipe) {
      // The parent must give up its write end before reading. While it holds one, read cannot
      // report end of file and the loop below would never finish.
      close(fds[1]);
      char buf[512];
      while (read(fds[0], buf, sizeof buf) > 0) {
      }
      close(fds[0]);
    }
    // A wait interrupted by a signal is taken up again, so that the sample ends with the child
    // reaped.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    uint64_t t1 = NowNs();
    if (i >= warmup) samples.push_back(t1 - t0);
  }
  // spawn_call: until posix_spawn returns, which the daemon spends before each wait.
  printf("{\"mode\": \"spawn\", \"command\": %s, \"latency\": %s, \"spawn_call\": %s}\n",
         Quote(command).c_str(), Json(Summarize(samples)).c_str(),
         Json(Summarize(spawn_calls)).c_str());
  return 0;
}

int Nap(const Args& a) {
  // The output sets the time asked for beside the times measured, so the overrun of usleep can be
  // read off directly.
  long us = a.Num("us", 100000), count = a.Num("count", 20);
  std::vector<uint64_t> samples;
  for (long i = 0; i < count; i++) {
    uint64_t t0 = NowNs();
    usleep(static_cast<useconds_t>(us));
    samples.push_back(NowNs() - t0);
  }
  printf("{\"mode\": \"nap\", \"us\": %ld, \"latency\": %s}\n", us,
         Json(Summarize(samples)).c_str());
  return 0;
}

// ---------------------------------------------------------------- scale
struct Conn {
  // Stays -1 in a slot that was never started or has failed while opening, and the closing loop at
  // the end skips those.
  int fd = -1;
  // A slot goes from kConnecting to kWaiting once its request is sent, and to kOpen once a whole
  // reply is in. The second round of requests takes it from kOpen to kWaiting and back.
  enum { kConnecting, kWaiting, kOpen, kFailed } state = kConnecting;
  uint8_t buf[64];
  size_t have = 0;
  uint64_t started = 0;
};

// Reads what has come; 1 when a whole frame is in, -1 when the connection failed.
int ReadReply(Conn& c) {
  // Reads until the socket has no more to give and then returns 0. Bytes already received stay in
  // the slot, so a frame split over several arrivals is completed by later calls. The caller sets
  // have to 0 before the next reply.
  for (;;) {
    ssize_t n = recv(c.fd, c.buf + c.have, sizeof c.buf - c.have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) return -1;
    c.have += static_cast<size_t>(n);
    if (c.buf[0] != kFrameStart) return -1;
    if (c.have >= 2 && c.have >= static_cast<size_t>(c.buf[1]) + 2) return 1;
    // The buffer is full and the frame still incomplete. Frames of up to 64 bytes fit, that is a
    // length byte of up to 62.
    if (c.have == sizeof c.buf) return -1;
  }
}

void WaitLine(const char* what) {
  printf("%s\n", what);
  // Standard output is fully buffered when it is a pipe. Without the flush the reader would wait
  // for this line while this program waits for its answer.
  fflush(stdout);
  char line[64];
  // End of input means that the controlling program is gone, so the run ends here with status 0.
  if (!fgets(line, sizeof line, stdin)) exit(0);
}

int Scale(const Args& a) {
  if (a.targets.size() != 1) Die("scale takes one target");
  Target target = ParseTarget(a.targets[0]);
  Bytes request = RequestOf(a);
  long n = a.Num("conns", 10000), window = a.Num("window", 3), timeout_s = a.Num("timeout-s", 120);
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // The 64 on top leave room for the descriptors besides the connections, such as the standard
  // streams and the epoll instance. The default of 10000 asks for 10064.
  rlim_t need = static_cast<rlim_t>(n + 64);
  if (rl.rlim_cur < need) {
    rl.rlim_cur = need;
    // Raising the hard limit takes privilege on Linux; without it setrlimit fails and the run ends
    // here rather than running out of descriptors midway.
    if (rl.rlim_max < need) rl.rlim_max = need;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) DieErrno("raising the descriptor limit");
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  // Never resized after this, so references to slots stay valid and a slot's index can be worked
  // out from its address.
  std::vector<Conn> conns(static_cast<size_t>(n));
  long next = 0, pending = 0, opened = 0, failed = 0, retries = 0;
  std::vector<uint64_t> open_ns;
  uint64_t begin = NowNs(), deadline = begin + static_cast<uint64_t>(timeout_s) * 1000000000u;
  std::string first_error;
  auto start_one = [&](long i) {
    Conn& c = conns[static_cast<size_t>(i)];
    // Clears what an earlier attempt left behind, since retries use the same slot. The old
    // descriptor must be closed beforehand, as its number is lost here.
    c = Conn();
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) DieErrno("socket");
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.started = NowNs();
    int r = connect(c.fd, reinterpret_cast<const sockaddr*>(&target.addr), sizeof target.addr);
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome arrives later
    // through epoll.
    if (r != 0 && errno != EINPROGRESS) DieErrno("connect");
    epoll_event ev{};
    // The socket turns writable when the connection is made, and a failed attempt is reported as
    // well, so the handler asks SO_ERROR which it was.
    ev.events = EPOLLOUT;
    ev.data.u64 = static_cast<uint64_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    pending++;
  };
  std::vector<epoll_event> events(256);
  // The window counts connections that are still connecting or awaiting their first reply. Each
  // one that opens or finally fails makes room for the next, so a short listen backlog is not
  // flooded.
  while (opened + failed < n) {
    while (pending < window && next < n) start_one(next++);
    if (NowNs() > deadline) break;
    // The one-second limit brings the loop back to the deadline check even when nothing happens.
    int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int e = 0; e < k; e++) {
      long i = static_cast<long>(events[e].data.u64);
      Conn& c = conns[static_cast<size_t>(i)];
      bool bad = false;
      if (c.state == Conn::kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size())) {
          // When the connect succeeded err is 0 and the failure came from send, so errno holds the
          // reason.
          if (first_error.empty()) first_error = strerror(err ? err : errno);
          bad = true;
        } else {
          c.state = Conn::kWaiting;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = static_cast<uint64_t>(i);
          // Now only input matters. Left on EPOLLOUT, an idle writable socket would be reported on
          // every wait and keep the loop spinning.
          epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      } else if (c.state == Conn::kWaiting) {
        int r = ReadReply(c);
        if (r < 0) {
          if (first_error.empty()) first_error = "closed before its first reply";
          bad = true;
        } else if (r == 1) {
          c.state = Conn::kOpen;
          c.have = 0;
          // Unregistered while idle, so the second round can add it anew; adding a descriptor that
          // is still registered fails.
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          open_ns.push_back(NowNs() - c.started);
          opened++;
          pending--;
        }
      }
      if (bad) {
        // A refused or reset connection: one more try, then it counts as failed.
        close(c.fd);
        pending--;
        // The allowance of n retries is shared by all connections, so a single one may use several
        // of them. It bounds the total number of attempts to 2 * n.
        if (retries < n) {
          retries++;
          // Also restarts the slot's clock, so connect_to_answer covers the successful attempt
          // alone.
          start_one(i);
        } else {
          c.state = Conn::kFailed;
          c.fd = -1;
          failed++;
        }
      }
    }
  }
  uint64_t open_ms = (NowNs() - begin) / 1000000;
  char line[512];
  // The failed figure comes to n - opened, so connections still unfinished at the deadline count
  // as failed: of 10000 with 9990 opened and 4 given up, it is 10.
  snprintf(
      line, sizeof line,
      "{\"phase\": \"open\", \"wanted\": %ld, \"opened\": %ld, \"failed\": %ld, \"retries\": %ld, "
      "\"ms\": %llu, \"first_error\": %s, \"connect_to_answer\": %s}",
      n, opened, failed + (n - opened - failed), retries, static_cast<unsigned long long>(open_ms),
      Quote(first_error).c_str(), Json(Summarize(open_ns)).c_str());
  WaitLine(line);

  // Every open connection asked at once, while all are still open.
  uint64_t t0 = NowNs();
  long asked = 0, answered = 0, unsent = 0, closed = 0;
  for (auto& c : conns) {
    if (c.state != Conn::kOpen) continue;
    // These sockets do not block, so a request that cannot be taken whole at once counts as
    // unsent. It is still reported as asked and lost.
    if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      unsent++;
      continue;
    }
    c.state = Conn::kWaiting;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(&c - conns.data());
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    asked++;
  }
  // The waiting time starts after the last request has gone out, while the ms reported below runs
  // from before the first.
  uint64_t answer_deadline = NowNs() + static_cast<uint64_t>(timeout_s) * 1000000000u;
  while (answered + closed < asked && NowNs() < answer_deadline) {
    int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int e = 0; e < k; e++) {
      Conn& c = conns[events[e].data.u64];
      int r = ReadReply(c);
      // Only part of the frame is in; the connection stays registered until the rest comes.
      if (r == 0) continue;
      // Done for answers and failures alike, because a socket closed by the other side stays
      // readable and would be reported again and again.
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      if (r == 1) {
        c.state = Conn::kOpen;
        answered++;
      } else {
        c.state = Conn::kFailed;
        closed++;
      }
    }
  }
  // With 9998 requests sent, 2 unsent and 9990 answered, this prints asked 10000 and lost 10. Lost
  // covers unsent, closed and still unanswered at the deadline.
  snprintf(
      line, sizeof line,
      "{\"phase\": \"answer\", \"asked\": %ld, \"answered\": %ld, \"lost\": %ld, \"ms\": %llu}",
      asked + unsent, answered, asked + unsent - answered,
      static_cast<unsigned long long>((NowNs() - t0) / 1000000));
  WaitLine(line);
  // Comes after the second WaitLine, so the connections stay open until the controlling program
  // has sent its line.
  for (auto& c : conns) {
    if (c.fd >= 0) close(c.fd);
  }
  printf("{\"phase\": \"closed\"}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: cardlink-load rtt|rps|swipe|spawn|nap|scale [--option value]...\n");
    return 2;
  }
  // Socket sends pass MSG_NOSIGNAL, but the plain write to the reader line cannot. With the signal
  // ignored, a closed reader shows up as an error that Swipe reports.
  signal(SIGPIPE, SIG_IGN);
  std::string mode = argv[1];
  Args a;
  for (int i = 2; i < argc; i++) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) Die("unexpected argument " + k);
    k = k.substr(2);
    // The one option without a value; any other takes the next argument, whatever it looks like.
    if (k == "pipe") {
      a.opt[k] = "1";
      continue;
    }
    if (i + 1 >= argc) Die("--" + k + " needs a value");
    if (k == "target") {
      // Repeated targets add up in the order given, which is also the order of the output. For any
      // other option the last value given wins.
      a.targets.push_back(argv[++i]);
    } else {
      a.opt[k] = argv[++i];
    }
  }
  if (mode == "rtt") return Rtt(a);
  if (mode == "rps") return Rps(a);
  if (mode == "swipe") return Swipe(a);
  if (mode == "spawn") return Spawn(a);
  if (mode == "nap") return Nap(a);
  if (mode == "scale") return Scale(a);
  Die("unknown mode " + mode);
}
