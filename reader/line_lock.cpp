#include "reader/line_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/report.h"

// Clock ticks, file times and a coarse clock each round a little; a reused
// pid's process starts long after the file was written.
constexpr long long kReuseMarginMs = 2000;
// Long enough for a tool to write the pid into the file it has just made.
constexpr long kSecondLookNs = 500L * 1000 * 1000;

static bool Blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int ParseLockFilePid(const unsigned char* bytes, size_t n) {
  size_t i = 0;
  while (i < n && (bytes[i] == ' ' || bytes[i] == '\t')) i++;
  long long pid = 0;
  size_t digits = 0;
  for (; i < n && bytes[i] >= '0' && bytes[i] <= '9'; i++, digits++) {
    if (pid <= kMaxPid) pid = pid * 10 + (bytes[i] - '0');
  }
  while (i < n && Blank(bytes[i])) i++;
  if (digits > 0 && i == n) return pid >= 1 && pid <= kMaxPid ? static_cast<int>(pid) : 0;
  // A binary pid's high byte is 0: its bytes are never all digits and blanks.
  if (n == sizeof(int)) {
    int binary;
    memcpy(&binary, bytes, sizeof binary);
    return binary >= 1 && binary <= kMaxPid ? binary : 0;
  }
  return 0;
}

void FormatLockFile(int pid, char out[kLockFileSize]) {
  char text[kLockFileSize + 1];
  snprintf(text, sizeof text, "%10d\n", pid);
  memcpy(out, text, kLockFileSize);
}

bool ParseProcessStat(const char* text, size_t n, ProcessStat* out) {
  // The command name (field 2) may hold spaces and parentheses: the other
  // fields follow its last ')'.
  size_t i = n;
  while (i > 0 && text[i - 1] != ')') i--;
  if (i == 0) return false;
  int field = 2;
  while (i < n) {
    while (i < n && text[i] == ' ') i++;
    if (i == n || text[i] == '\n') break;
    size_t begin = i;
    while (i < n && text[i] != ' ' && text[i] != '\n') i++;
    field++;
    if (field == 3) {
      if (i - begin != 1) return false;
      out->state = text[begin];
    } else if (field == 20 || field == 22) {
      if (i - begin > 19) return false;
      unsigned long long number = 0;
      for (size_t k = begin; k < i; k++) {
        if (text[k] < '0' || text[k] > '9') return false;
        number = number * 10 + static_cast<unsigned>(text[k] - '0');
      }
      if (field == 20) {
        out->threads = number > LONG_MAX ? LONG_MAX : static_cast<long>(number);
      } else {
        out->start_ticks = number;
        return true;
      }
    }
  }
  return false;
}

bool ProcessEnded(const ProcessStat& stat) {
  return (stat.state == 'Z' || stat.state == 'X') && stat.threads <= 1;
}

LockFileVerdict DecideLockFile(const LockFileFacts& facts) {
  if (facts.pid == 0)
    return facts.second_look ? LockFileVerdict::kStale : LockFileVerdict::kLookAgain;
  // Only this process has this pid now: the file is of an earlier run of ours.
  if (facts.pid == facts.own_pid) return LockFileVerdict::kStale;
  if (!facts.exists || facts.zombie) return LockFileVerdict::kStale;
  // Whatever the clocks say, a process on the line is honoured.
  if (facts.holds_line != Known::kNo) return LockFileVerdict::kInUse;
  // The writer of a lock file names itself, so it was there when the file
  // was written: a process that began after that has a reused pid.
  if (facts.started_ms >= 0 && facts.started_ms > facts.written_ms + kReuseMarginMs) {
    return LockFileVerdict::kStale;
  }
  return LockFileVerdict::kInUse;
}

static char line_path[PATH_MAX];  // the device as /proc shows an open of it
static struct stat line_file;     // and its inode
static char held_path[PATH_MAX];
static std::atomic<int> held{0};
static bool release_registered = false;

// The device's real path, as line_open in the init script compares it.
static const char* LinePath(const char* device) {
  if (line_path[0] != '\0') return line_path;
  if (realpath(device, line_path) == nullptr) snprintf(line_path, sizeof line_path, "%s", device);
  if (stat(line_path, &line_file) != 0) line_file = {};
  return line_path;
}

// Up to size bytes of a file, never through a link at its name; -1 with
// errno when it can't be read.
static ssize_t ReadSmall(const char* path, void* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size);
  int err = errno;
  close(fd);
  errno = err;
  return n;
}

// Whether the descriptors in folder (/proc/.../fd) hold the line, found as
// LinePath found it; *any: whether it lists a descriptor at all.
static Known HasOpenIn(const char* folder, bool* any) {
  DIR* fds = opendir(folder);
  if (fds == nullptr) return errno == ENOENT ? Known::kNo : Known::kUnknown;
  Known found = Known::kNo;
  char target[PATH_MAX];
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    *any = true;
    ssize_t len = readlinkat(dirfd(fds), entry->d_name, target, sizeof target - 1);
    if (len < 0) continue;
    target[len] = '\0';
    if (strcmp(target, line_path) != 0) continue;
    // The same path in another mount namespace may be another file.
    struct stat file {};
    if (fstatat(dirfd(fds), entry->d_name, &file, 0) == 0 && file.st_dev == line_file.st_dev &&
        file.st_ino == line_file.st_ino) {
      found = Known::kYes;
      break;
    }
  }
  closedir(fds);
  return found;
}

// Whether process pid has the line open.
static Known HasOpen(int pid) {
  char folder[64];
  snprintf(folder, sizeof folder, "/proc/%d/fd", pid);
  bool any = false;
  Known found = HasOpenIn(folder, &any);
  if (found != Known::kNo || any) return found;
  // A first thread that has ended lists no descriptors; the others share theirs.
  snprintf(folder, sizeof folder, "/proc/%d/task", pid);
  DIR* tasks = opendir(folder);
  if (tasks == nullptr) return found;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || strtol(entry->d_name, nullptr, 10) == pid) continue;
    snprintf(folder, sizeof folder, "/proc/%d/task/%.16s/fd", pid, entry->d_name);
    found = HasOpenIn(folder, &any);
    if (found != Known::kNo || any) break;
  }
  closedir(tasks);
  return found;
}

static long long ClockMs(clockid_t clock) {
  struct timespec now {};
  if (clock_gettime(clock, &now) != 0) return -1;
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds a clock tick, 0 unless a whole number (Linux's 100 a second
// gives 10). Found without a division, which ARMv5 would take from libgcc.
static long long MsPerTick() {
  long ticks_per_s = sysconf(_SC_CLK_TCK);
  if (ticks_per_s <= 0 || ticks_per_s > 1000) return 0;
  long long ms = 1;
  while (ms * ticks_per_s < 1000) ms++;
  return ms * ticks_per_s == 1000 ? ms : 0;
}

static void LearnProcess(int pid, const struct stat& file, LockFileFacts* facts) {
  facts->exists = kill(pid, 0) == 0 || errno == EPERM;
  if (!facts->exists) return;
  char path[32];
  char text[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  ssize_t n = ReadSmall(path, text, sizeof text);
  ProcessStat stat{};
  long long ms_per_tick = MsPerTick();
  long long real_ms = ClockMs(CLOCK_REALTIME);
  long long boot_ms = ClockMs(CLOCK_BOOTTIME);
  if (n > 0 && ParseProcessStat(text, static_cast<size_t>(n), &stat)) {
    facts->zombie = ProcessEnded(stat);
    if (ms_per_tick > 0 && real_ms >= 0 && boot_ms >= 0) {
      facts->started_ms = static_cast<long long>(stat.start_ticks) * ms_per_tick;
      long long mtime_ms =
          static_cast<long long>(file.st_mtim.tv_sec) * 1000 + file.st_mtim.tv_nsec / 1000000;
      facts->written_ms = mtime_ms - (real_ms - boot_ms);
    }
  }
  facts->holds_line = HasOpen(pid);
}

enum class Examined { kInUse, kGone, kLookAgain, kNotALock };

// Judges the lock file at path and removes it when stale. kGone: there is
// none (any more).
static Examined ExamineLockFile(const char* path, bool second_look) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return Examined::kGone;
    char what[PATH_MAX + 32];
    snprintf(what, sizeof what, "could not read lock file %s", path);
    ReportSystemError(what, errno);
    return Examined::kNotALock;
  }
  struct stat file {};
  unsigned char bytes[64];
  ssize_t n = -1;
  if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) n = read(fd, bytes, sizeof bytes);
  int err = errno;
  close(fd);
  if (!S_ISREG(file.st_mode)) {
    ReportLine("%s is not a lock file", path);
    return Examined::kNotALock;
  }
  if (n < 0) {
    char what[PATH_MAX + 32];
    snprintf(what, sizeof what, "could not read lock file %s", path);
    ReportSystemError(what, err);
    return Examined::kNotALock;
  }
  LockFileFacts facts{};
  facts.pid = ParseLockFilePid(bytes, static_cast<size_t>(n));
  facts.second_look = second_look;
  facts.own_pid = getpid();
  facts.holds_line = Known::kUnknown;
  facts.started_ms = -1;
  if (facts.pid != 0 && facts.pid != facts.own_pid) LearnProcess(facts.pid, file, &facts);
  switch (DecideLockFile(facts)) {
    case LockFileVerdict::kInUse:
      return Examined::kInUse;
    case LockFileVerdict::kLookAgain:
      return Examined::kLookAgain;
    case LockFileVerdict::kStale:
      break;
  }
  // Only the file judged: another tool may have replaced it since.
  struct stat now {};
  if (lstat(path, &now) != 0 || now.st_ino != file.st_ino || now.st_dev != file.st_dev) {
    return Examined::kGone;
  }
  if (unlink(path) != 0 && errno != ENOENT) {
    char what[PATH_MAX + 40];
    snprintf(what, sizeof what, "could not remove stale lock file %s", path);
    ReportSystemError(what, errno);
    return Examined::kNotALock;
  }
  if (facts.pid != 0) {
    ReportLine("removed stale lock file %s of process %d", path, facts.pid);
  } else {
    ReportLine("removed stale lock file %s, which names no process", path);
  }
  return Examined::kGone;
}

// Writes the lock file's bytes into a new file at path: 0 or the errno.
static int WriteNew(const char* path, const char* bytes) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  fchmod(fd, 0644);  // readable by every tool, whatever the umask
  ssize_t n = write(fd, bytes, kLockFileSize);
  int err = n == static_cast<ssize_t>(kLockFileSize) ? 0 : n < 0 ? errno : ENOSPC;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) unlink(path);
  return err;
}

// Gives the lock file its name with its bytes complete (a temporary file
// linked to it): 0, EEXIST, or the errno that kept it from being made.
static int Publish(const char* temporary, const char* path, const char* bytes) {
  if (link(temporary, path) == 0) return 0;
  int err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return err;
  // A file system without hard links: made in place, empty for a moment.
  return WriteNew(path, bytes);
}

static void ReleaseAtExit() { ReleaseLineLockFile(); }

LineLockFile TakeLineLockFile(const char* device, const char* folder) {
  LinePath(device);
  const char* slash = strrchr(device, '/');
  const char* base = slash ? slash + 1 : device;
  char path[PATH_MAX];
  char temporary[PATH_MAX];
  char what[PATH_MAX + 32];
  snprintf(path, sizeof path, "%s/LCK..%s", folder, base);
  snprintf(temporary, sizeof temporary, "%s/LTMP.%d", folder, static_cast<int>(getpid()));
  snprintf(what, sizeof what, "could not make lock file %s", path);
  char bytes[kLockFileSize];
  FormatLockFile(getpid(), bytes);
  unlink(temporary);  // an earlier run's, under this same pid
  // Without a file of its own (a full or read-only folder), a tool's is
  // still honoured.
  int made = WriteNew(temporary, bytes);
  LineLockFile outcome = LineLockFile::kWithout;
  bool second_look = false;
  // A stale file removed, a tool's file read twice: a few rounds at most.
  int round = 0;
  for (; round < 4; round++) {
    if (made == 0) {
      int err = Publish(temporary, path, bytes);
      if (err == 0) {
        outcome = LineLockFile::kTaken;
        break;
      }
      if (err != EEXIST) {
        ReportSystemError(what, err);
        break;
      }
    }
    Examined seen = ExamineLockFile(path, second_look);
    if (seen == Examined::kInUse) {
      outcome = LineLockFile::kInUse;
      break;
    }
    if (seen == Examined::kNotALock) break;
    if (seen == Examined::kGone && made != 0) {
      ReportSystemError(what, made);
      break;
    }
    if (seen == Examined::kLookAgain) {
      struct timespec pause = {0, kSecondLookNs};
      nanosleep(&pause, nullptr);
      second_look = true;
    }
  }
  if (round == 4) ReportLine("%s keeps changing: not made", path);
  if (made == 0) unlink(temporary);
  if (outcome == LineLockFile::kTaken) {
    snprintf(held_path, sizeof held_path, "%s", path);
    if (!release_registered) {
      release_registered = true;
      atexit(ReleaseAtExit);
    }
    held.store(1);
  }
  return outcome;
}

void ReleaseLineLockFile() {
  if (held.exchange(0) == 0) return;
  unsigned char bytes[64];
  ssize_t n = ReadSmall(held_path, bytes, sizeof bytes);
  // A file that names another process is that process's.
  if (n > 0 && ParseLockFilePid(bytes, static_cast<size_t>(n)) == getpid()) unlink(held_path);
}

void ReportOtherHolders(const char* device) {
  LinePath(device);
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return;
  int own = getpid();
  while (const dirent* entry = readdir(processes)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid > kMaxPid || pid == own) continue;
    if (HasOpen(static_cast<int>(pid)) != Known::kYes) continue;
    char path[32];
    char name[64];
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    ssize_t n = ReadSmall(path, name, sizeof name - 1);
    if (n <= 0) n = 0;
    name[n] = '\0';
    name[strcspn(name, "\n")] = '\0';
    ReportLine("serial line %s is also open in process %ld (%s)", device, pid, name);
  }
  closedir(processes);
}
