#include "scripts/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock/monotonic.h"
#include "log/report.h"

pid_t StartShell(const char* command, int stdout_fd, int* error) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int rc = posix_spawnattr_init(&attr);
  if (rc == 0) {
    rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) posix_spawnattr_destroy(&attr);
  }
  if (rc != 0) {
    if (error != nullptr) *error = rc;
    return -1;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  if (stdout_fd != -1) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  pid_t pid;
  rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0 && error != nullptr) *error = rc;
  return rc == 0 ? pid : -1;
}

// A shell as a wait sees it. It is left unreaped, so that its process group
// id stays ours until a kill; a shell that cannot be waited for may be gone
// already and its id taken by another group.
enum ShellState { kRunning, kEnded, kLost };

static ShellState Look(pid_t pid, int* err) {
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid ? kEnded : kRunning;
    }
    if (errno != EINTR) {
      *err = errno;
      return kLost;
    }
  }
}

// Waits until the shell has ended or the deadline has passed.
static ShellState WaitForEndBy(pid_t pid, long long deadline, int* err) {
  // Short naps first: most scripts end within a few milliseconds.
  useconds_t nap = 500;
  for (;;) {
    ShellState state = Look(pid, err);
    if (state != kRunning || MonotonicMs() >= deadline) return state;
    usleep(nap);
    if (nap < 20000) nap *= 2;
  }
}

// A killed process ends within milliseconds, unless it sleeps where no
// signal reaches it (a hung file system): this long, then it is left.
constexpr int kReapTimeoutMs = 2000;

// Reaps the shell, which has ended or been sent SIGKILL. One that does not
// end in time is left unreaped and named: its id stays ours, so no later
// kill can reach a stranger.
static void Reap(pid_t pid) {
  int err = 0;
  if (WaitForEndBy(pid, MonotonicMs() + kReapTimeoutMs, &err) == kRunning) {
    ReportLine("script: shell %d did not end after SIGKILL, left unreaped", static_cast<int>(pid));
    return;
  }
  while (waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
  }
}

// SIGKILL to the shell's group and to the shell itself: the group exists
// only once the child has reached its setpgid. Under qemu-user,
// posix_spawn's vfork is a real fork whose child may hang before that.
static void KillShell(pid_t pid, bool with_group) {
  if (with_group) kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

int RunScript(const char* command, int timeout_ms) {
  long long deadline = MonotonicMs() + timeout_ms;
  pid_t pid = StartShell(command, -1);
  if (pid < 0) return 0;
  int err = 0;
  ShellState state = WaitForEndBy(pid, deadline, &err);
  if (state == kLost) return 1;
  if (state == kRunning) {
    // Only the shell: what it started in the background is meant to live.
    ReportLine("script: shell %d still running after %d ms, killed", static_cast<int>(pid),
               timeout_ms);
    KillShell(pid, false);
  }
  Reap(pid);
  return 1;
}

ScriptEnd RunScriptFor(const char* command, int timeout_ms, int* error) {
  long long deadline = MonotonicMs() + timeout_ms;
  pid_t pid = StartShell(command, -1, error);
  if (pid < 0) return kScriptNoProcess;
  int err = 0;
  ShellState state = WaitForEndBy(pid, deadline, &err);
  if (state == kLost) {
    if (error != nullptr) *error = err;
    return kScriptNotWaited;
  }
  if (state == kRunning) KillShell(pid, true);
  Reap(pid);
  return state == kEnded ? kScriptEnded : kScriptTimedOut;
}

// Reads up to the first line feed, size - 1 bytes or the end of the output,
// whichever comes first, giving up at the deadline. Returns 0 when it gave up.
static int ReadFirstLine(int fd, char* answer, size_t size, long long deadline) {
  size_t len = 0;
  while (len + 1 < size) {
    long long left = deadline - MonotonicMs();
    if (left <= 0) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0 ? 0 : 1;
    // One byte at a time: nothing behind the line feed is taken.
    ssize_t n = read(fd, answer + len, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (answer[len++] == '\n') break;
  }
  answer[len] = '\0';
  return 1;
}

ScriptEnd RunScriptForLine(const char* command, unsigned delay_us, char* answer, size_t size,
                           int timeout_ms, int* error) {
  memset(answer, 0, size);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (error != nullptr) *error = errno;
    return kScriptNoPipe;
  }
  long long deadline = MonotonicMs() + timeout_ms;
  pid_t pid = StartShell(command, fds[1], error);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return kScriptNoProcess;
  }
  usleep(delay_us);
  int in_time = ReadFirstLine(fds[0], answer, size, deadline);
  close(fds[0]);  // output behind the line is dropped, as a closed pipe drops it
  int err = 0;
  ShellState state = in_time ? WaitForEndBy(pid, deadline, &err) : Look(pid, &err);
  if (state == kLost) {
    if (error != nullptr) *error = err;
    return kScriptNotWaited;
  }
  KillShell(pid, true);
  Reap(pid);
  return in_time && state == kEnded ? kScriptEnded : kScriptTimedOut;
}
