// The one way the daemon runs a unit script: the command line goes to
// /bin/sh -c unchanged; the script inherits only standard input, output and
// error, default signal dispositions, an empty signal mask and a process
// group of its own. No wait on it is without a bound: a shell is reaped, or,
// when it outlives a SIGKILL by 2 s, named on standard error and left.
#ifndef CARDLINK_SCRIPTS_RUNNER_H
#define CARDLINK_SCRIPTS_RUNNER_H

#include <sys/types.h>

#include <cstddef>

// A query or the swipe notification gets this long from its start.
constexpr int kScriptTimeoutMs = 5000;

// Starts /bin/sh -c command in a process group of its own; stdout_fd, when
// not -1, becomes its standard output. Every other descriptor of the daemon
// is close-on-exec. Returns the shell's pid, or -1 with *error (when not
// null) set to the system's error number. The caller reaps it.
pid_t StartShell(const char* command, int stdout_fd, int* error = nullptr);

// Runs the command and waits for its shell to end, at most until
// timeout_ms after the start; a shell still running then is killed, and said
// so on standard error, but not its group, so what it started in the
// background lives on. Returns 1 when it could be started, else 0.
int RunScript(const char* command, int timeout_ms = kScriptTimeoutMs);

// How a bounded run ended.
enum ScriptEnd {
  kScriptEnded,      // ended within the bound
  kScriptNoPipe,     // the pipe could not be made
  kScriptNoProcess,  // the shell could not be started
  kScriptTimedOut,   // still running at the bound: it and its process group were killed
  kScriptNotWaited,  // the wait failed (ECHILD: SIGCHLD ignored?): nothing was signalled
};

// Runs the command and waits for its shell to end, at most until timeout_ms
// after the start. A shell that ends in time is reaped and what it left in
// the background lives on; one that overruns is killed with its process
// group (the shell by its pid too, since its group may not exist yet). On kScriptNoProcess and
// kScriptNotWaited, *error (when not null) is the system's error number.
ScriptEnd RunScriptFor(const char* command, int timeout_ms, int* error = nullptr);

// Runs the command with its standard output on a pipe, waits delay_us, reads
// its first line (through the first line feed, at most size - 1 bytes) into
// answer, NUL-terminated, then drops the rest and waits for the shell's end,
// at most until timeout_ms after the start. Then it and its process group
// are killed, so nothing it left in the background lives on, and the shell
// is reaped.
// On kScriptNoPipe, kScriptNoProcess and kScriptNotWaited, *error (when not
// null) is the system's error number.
ScriptEnd RunScriptForLine(const char* command, unsigned delay_us, char* answer, size_t size,
                           int timeout_ms, int* error = nullptr);

#endif
