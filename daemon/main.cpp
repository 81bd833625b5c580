// cardlinkd: joins the unit's RFID reader and its access controller.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "builtin/unit_names.h"
#include "cards/card_table.h"
#include "controller/server.h"
#include "daemon/stop_signals.h"
#include "log/log_pump.h"
#include "log/report.h"
#include "log/standard_fds.h"
#include "reader/reader_thread.h"
#include "reader/serial_port.h"
#include "state/shared_state.h"

// Every descriptor the system allows: controllers are capped below it, with
// a reserve for the line, saves and scripts.
static void RaiseDescriptorLimit() {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

// Whatever the starter handed down: a write to a logger or peer that has
// gone, or to a log file at the starter's file size limit, must come back
// as an error, not end the unit; a hang-up of the terminal it was started
// from must not end it, nor a write to that terminal stop it (a background
// job's, under stty tostop); and the scripts must stay ours to wait for (an
// ignored SIGCHLD reaps them behind our back). Scripts still start with
// every action at its default.
static void SetSignalActions() {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_IGN;
  const int ignored[] = {SIGPIPE, SIGXFSZ, SIGHUP, SIGTTOU};
  for (int sig : ignored) sigaction(sig, &action, nullptr);
  action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &action, nullptr);
}

static void StartThread(void* (*entry)(void*), void* arg, pthread_t* thread) {
  int rc = pthread_create(thread, nullptr, entry, arg);
  if (rc != 0) {
    // Without the reader, or a way to stop cleanly, the unit is not fit to
    // run; there is nothing to wait for.
    ReportSystemError("could not create thread", rc);
    exit(-1);
  }
}

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // Before anything opens: no line, file or socket may take fd 0, 1 or 2.
  if (!FillStandardFds()) return -1;
  SetSignalActions();
  static sigset_t stop_signals;
  BlockStopSignals(&stop_signals);
  RaiseDescriptorLimit();
  // Before the first line: a stopped terminal or stalled logger holds up
  // nothing from here on, though the pump's thread starts only with the line.
  PrepareLogPump();
  // No other thread yet: the lock is taken for the rule's sake alone.
  LockState();
  ReadRfidAuthFile();
  UnlockState();
  serial_fd = OpenSerialPort(kSerialDevice);
  // Only once the line is ours: a daemon that cannot have it starts no thread.
  StartLogPump();
  pthread_t stopper;
  StartThread(StopSignalThread, &stop_signals, &stopper);
  pthread_detach(stopper);
  pthread_t reader;
  StartThread(SerialReaderThread, nullptr, &reader);
  // The reader gets a second before the port opens: a card presented as the
  // unit powers up is recorded before any controller can poll for it.
  sleep(1);
  ControllerServer(kControllerPort);
  // Only a listener that cannot go on returns. The unit still reads cards and
  // records events for the connections it has, so the main thread waits for
  // the reader, which ends only with the process (a stop signal, or a failed
  // wait on the line, ends that at once); the lines below would run only if
  // the reader ever returned.
  pthread_join(reader, nullptr);
  puts("RFID end... \r");
  close(serial_fd);
  return 0;
}
