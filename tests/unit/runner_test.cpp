#include "scripts/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// "sleep S" with this process's id in its fraction, so that a case finds
// its own sleeps and not those of another run on the machine.
std::string Nap(const char* seconds) {
  return std::string("sleep ") + seconds + "0" + std::to_string(getpid());
}

// Whether a process of that command line still runs.
bool Lingers(const std::string& nap) {
  std::string pattern = nap;
  pattern.replace(pattern.find('.'), 1, "[.]");  // never the pgrep's own shell
  return system(("pgrep -f '" + pattern + "' >/dev/null").c_str()) == 0;
}

// Each %s of format becomes nap.
std::string With(const char* format, const std::string& nap) {
  std::string out = format;
  for (size_t at = out.find("%s"); at != std::string::npos; at = out.find("%s", at + nap.size())) {
    out.replace(at, 2, nap);
  }
  return out;
}

TEST(RunScriptForLine, ReadsOnlyTheFirstLineWithinTheLimit) {
  struct Case {
    const char* command;
    size_t size;
    const char* answer;
  } cases[] = {
      {"printf 'OK\\nsecond\\n'", 256, "OK\n"},
      {"printf 'no line feed'", 256, "no line feed"},
      {"true", 256, ""},
      {"printf '\\n'", 256, "\n"},
      {"printf '0123456789abcdef'", 8, "0123456"},
      {"printf 'abc\\n'; exec >&-; sleep 0.2", 256, "abc\n"},
      {"/no/such/script", 256, ""},
      {"%s & echo OK", 256, "OK\n"},          // answers and leaves a child behind
      {"yes | head -c 1000000", 128, "y\n"},  // output behind the line is dropped
  };
  const std::string nap = Nap("31.9");
  for (const auto& c : cases) {
    char answer[256];
    std::string command = With(c.command, nap);
    EXPECT_EQ(RunScriptForLine(command.c_str(), 0, answer, c.size, 5000), kScriptEnded) << command;
    EXPECT_STREQ(answer, c.answer) << command;
  }
  EXPECT_TRUE(NoChildLeft());
  // What a script leaves running when it answers goes with its group.
  usleep(100000);
  EXPECT_FALSE(Lingers(nap));
}

TEST(RunScriptForLine, WaitsBeforeReadingAndForTheEnd) {
  char answer[64];
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunScriptForLine("echo hi; sleep 0.3", 100000, answer, sizeof answer, 5000),
            kScriptEnded);
  EXPECT_GE(Seconds(start), 0.3);
  EXPECT_STREQ(answer, "hi\n");
  // An answer that is there at once is still read only after the delay.
  start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunScriptForLine("echo at-once", 100000, answer, sizeof answer, 5000), kScriptEnded);
  EXPECT_GE(Seconds(start), 0.1);
  EXPECT_STREQ(answer, "at-once\n");
}

TEST(RunScriptForLine, SaysWhyAShellCouldNotStart) {
  // Out of descriptors: no pipe, and the errno that says so.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  char answer[64];
  int err = 0;
  ScriptEnd end = RunScriptForLine("echo OK", 0, answer, sizeof answer, 5000, &err);
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(end, kScriptNoPipe);
  EXPECT_EQ(err, EMFILE);
  EXPECT_STREQ(answer, "");
}

TEST(RunScriptForLine, GivesUpOnAScriptThatHangsAndKillsItsGroup) {
  const char* commands[] = {
      "%s",                          // never answers
      "echo OK; %s",                 // answers, then hangs
      "sh -c '%s' & echo OK; wait",  // a child of its own keeps it up
  };
  const std::string nap = Nap("31.7");
  for (const char* format : commands) {
    char answer[64];
    std::string command = With(format, nap);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunScriptForLine(command.c_str(), 0, answer, sizeof answer, 500), kScriptTimedOut)
        << command;
    EXPECT_LT(Seconds(start), 5) << command;
    EXPECT_TRUE(NoChildLeft()) << command;
  }
  // Nothing of the killed groups may live on.
  usleep(100000);
  EXPECT_FALSE(Lingers(nap));
}

TEST(RunScript, InheritsNoDescriptorAndDefaultSignals) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  char command[256];
  // Counts the shell's descriptors that lead to the test's pipe.
  struct stat st;
  ASSERT_EQ(fstat(fds[0], &st), 0);
  snprintf(command, sizeof command,
           "echo $(ls -l /proc/$$/fd | grep -c 'pipe:.%lu.') "
           "$(grep -E '^(SigIgn|SigBlk)' /proc/self/status | tr -d '\\t\\n') "
           "$(ps -o pgid= -p $$ | tr -d ' ') $$",
           static_cast<unsigned long>(st.st_ino));
  char answer[256];
  ASSERT_EQ(RunScriptForLine(command, 0, answer, sizeof answer, 5000), kScriptEnded);
  signal(SIGPIPE, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  close(fds[0]);
  close(fds[1]);
  unsigned fd_count, pgid, pid;
  char ign[64], blk[64];
  ASSERT_EQ(sscanf(answer, "%u SigBlk:%63[0-9a-f]SigIgn:%63[0-9a-f] %u %u", &fd_count, blk, ign,
                   &pgid, &pid),
            5)
      << answer;
  EXPECT_EQ(fd_count, 0u) << answer;
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << answer;
  EXPECT_EQ(std::stoull(blk, nullptr, 16), 0u) << answer;
  EXPECT_EQ(pgid, pid) << "a process group of its own: " << answer;
}

// Whether a process of this pid still runs (a zombie counts as ended).
bool Alive(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return false;
  char state = '?';
  int got = fscanf(f, "%*d (%*[^)]) %c", &state);
  fclose(f);
  return got == 1 && state != 'Z';
}

pid_t ReadPid(const char* path) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  int pid = -1;
  if (fscanf(f, "%d", &pid) != 1) pid = -1;
  fclose(f);
  return pid;
}

TEST(RunScriptFor, AShellThatEndsInTimeKeepsItsBackgroundChild) {
  char path[] = "/tmp/runner-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string command = std::string("sleep 31.3 & echo $! > ") + path;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunScriptFor(command.c_str(), 5000), kScriptEnded);
  EXPECT_LT(Seconds(start), 4);
  EXPECT_TRUE(NoChildLeft());
  pid_t child = ReadPid(path);
  unlink(path);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(Alive(child)) << "a notification's beep is left alone";
  kill(child, SIGKILL);
}

TEST(RunScriptFor, AShellThatOverrunsIsKilledWithItsGroup) {
  const char* commands[] = {
      "%s",
      "sh -c '%s' & wait",  // the shell waits on a child
      "trap '' TERM; %s",   // a kill it could catch would not do
  };
  const std::string nap = Nap("31.4");
  for (const char* format : commands) {
    std::string command = With(format, nap);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunScriptFor(command.c_str(), 300), kScriptTimedOut) << command;
    double took = Seconds(start);
    EXPECT_GE(took, 0.299) << command;  // the bound is kept in whole milliseconds
    EXPECT_LT(took, 5) << command;
    EXPECT_TRUE(NoChildLeft()) << command;
  }
  usleep(100000);
  EXPECT_FALSE(Lingers(nap));
}

// A parent may hand SIGCHLD down ignored: the kernel then reaps the shell
// itself and its id may be anyone's next.
class IgnoredSigchld : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = signal(SIGCHLD, SIG_IGN); }
  void TearDown() override { signal(SIGCHLD, saved_); }
  void (*saved_)(int) = SIG_DFL;
};

TEST_F(IgnoredSigchld, AShellNotToBeWaitedForIsSaidSo) {
  int err = 0;
  EXPECT_EQ(RunScriptFor("true", 5000, &err), kScriptNotWaited);
  EXPECT_EQ(err, ECHILD);
  char answer[64];
  err = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunScriptForLine("echo OK", 0, answer, sizeof answer, 5000, &err), kScriptNotWaited);
  EXPECT_EQ(err, ECHILD);
  EXPECT_LT(Seconds(start), 4);
}

TEST_F(IgnoredSigchld, AGroupNotWaitedForIsNotSignalled) {
  // Its group is still there to be hit, but a wait that failed cannot tell
  // it from a stranger's.
  char answer[64];
  ASSERT_EQ(RunScriptForLine("sleep 31.2 >/dev/null & echo $!", 0, answer, sizeof answer, 5000),
            kScriptNotWaited);
  pid_t child = atoi(answer);
  ASSERT_GT(child, 0) << answer;
  EXPECT_TRUE(Alive(child));
  kill(child, SIGKILL);
}

TEST(RunScript, WaitsForTheShellWithinItsBound) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunScript("sleep 0.3", 5000), 1);
  EXPECT_GE(Seconds(start), 0.3);
  EXPECT_TRUE(NoChildLeft());
}

TEST(RunScript, AShellThatOverrunsIsKilledButNotWhatItStarted) {
  char path[] = "/tmp/runner-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string nap = Nap("31.6");
  std::string command = "sleep 31.5 & echo $! > " + std::string(path) + "; exec " + nap;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunScript(command.c_str(), 300), 1);
  EXPECT_LT(Seconds(start), 5);
  EXPECT_TRUE(NoChildLeft());
  usleep(100000);
  EXPECT_FALSE(Lingers(nap));
  pid_t child = ReadPid(path);
  unlink(path);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(Alive(child)) << "the relay script started in the background lives on";
  kill(child, SIGKILL);
}

// A shell that is not in a group of its own, as under qemu-user, whose
// posix_spawn child is a real fork that may hang before its setpgid: it
// joins the test's group, where only a kill by its pid reaches it.
std::string OutOfItsGroup(const std::string& nap) {
  return "exec python3 -c \"import os, sys; os.setpgid(0, os.getpgid(os.getppid())); "
         "os.execvp(sys.argv[1], sys.argv[1:])\" " +
         nap;
}

TEST(Runner, TheBoundHoldsForAShellOutsideItsGroup) {
  const std::string nap = Nap("31.8");
  const std::string command = OutOfItsGroup(nap);
  char answer[64];
  const struct {
    const char* name;
    std::function<bool()> run;
  } runs[] = {
      {"RunScriptFor", [&] { return RunScriptFor(command.c_str(), 500) == kScriptTimedOut; }},
      {"RunScriptForLine",
       [&] {
         return RunScriptForLine(command.c_str(), 0, answer, sizeof answer, 500) == kScriptTimedOut;
       }},
      {"RunScript", [&] { return RunScript(command.c_str(), 500) == 1; }},
  };
  for (const auto& r : runs) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(r.run()) << r.name;
    EXPECT_LT(Seconds(start), 5) << r.name;
    EXPECT_TRUE(NoChildLeft()) << r.name;
    usleep(100000);
    EXPECT_FALSE(Lingers(nap)) << r.name;
  }
}

bool WriteFile(const std::string& path, const char* text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::string text;
  std::getline(f, text, '\0');
  return text;
}

// A shell that sleeps where no signal wakes it, as on a hung file system;
// a frozen cgroup of the v1 freezer holds it so, SIGKILL pending, until it
// is thawed.
TEST(Runner, AShellThatOutlivesItsKillIsLeftAndNamed) {
  const std::string freezer = "/sys/fs/cgroup/freezer";
  if (geteuid() != 0 || access((freezer + "/cgroup.procs").c_str(), W_OK) != 0) {
    GTEST_SKIP() << "needs root and the cgroup v1 freezer at " << freezer;
  }
  const std::string group = freezer + "/cardlink-runner-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(group.c_str(), 0755), 0) << group;
  const std::string procs = group + "/cgroup.procs", state = group + "/freezer.state";
  // The shell joins the group; a helper freezes it once it is in, and
  // thaws it in the end, or after 20 s when the run waits for good.
  const std::string command = "echo $$ > " + procs + "; exec " + Nap("31.1");
  auto start = std::chrono::steady_clock::now();
  std::thread helper([&] {
    while (ReadFile(procs).empty() && Seconds(start) < 20) usleep(1000);
    WriteFile(state, "FROZEN");
    while (ReadFile(state).find("THAWED") == std::string::npos && Seconds(start) < 20) {
      usleep(10000);
    }
    WriteFile(state, "THAWED");
  });
  testing::internal::CaptureStderr();
  ScriptEnd end = RunScriptFor(command.c_str(), 1000);
  double took = Seconds(start);
  std::string said = testing::internal::GetCapturedStderr();
  std::string frozen = ReadFile(state);
  pid_t pid = atoi(ReadFile(procs).c_str());
  WriteFile(state, "THAWED");
  helper.join();
  EXPECT_EQ(end, kScriptTimedOut);
  EXPECT_LT(took, 10);
  EXPECT_NE(frozen.find("FROZEN"), std::string::npos) << frozen;
  EXPECT_NE(said.find("did not end after SIGKILL, left unreaped"), std::string::npos) << said;
  // Thawed, it ends of the kill it got, and is still ours to reap.
  if (pid > 0) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  EXPECT_TRUE(NoChildLeft());
  rmdir(group.c_str());
}

}  // namespace
