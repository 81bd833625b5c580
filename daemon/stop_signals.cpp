#include "daemon/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "cards/save_schedule.h"
#include "clock/monotonic.h"
#include "log/log_pump.h"
#include "reader/line_lock.h"
#include "state/shared_state.h"

void BlockStopSignals(sigset_t* stop_signals) {
  sigemptyset(stop_signals);
  sigaddset(stop_signals, SIGTERM);
  sigaddset(stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, stop_signals, nullptr);
}

void* StopSignalThread(void* stop_signals) {
  const sigset_t* set = static_cast<const sigset_t*>(stop_signals);
  int sig = 0;
  while (sigwait(set, &sig) != 0) {
  }
  // The lock stays held to the end: nothing may change the table after it
  // has been saved. No path returns, so clang's analysis takes it as held.
  LockState();
  SaveNowIfChanged(MonotonicMs());
  fflush(stdout);
  FlushLogPump();         // bounded: a stalled reader cannot hold up the stop
  ReleaseLineLockFile();  // death by the signal runs no atexit
  // Death by the signal itself, so init sees the status it always saw.
  signal(sig, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(sig);
  for (;;) pause();
}
