#include "daemon/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "cards/card_table.h"
#include "log/log_pump.h"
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
  // has been saved.
  pthread_mutex_lock(&state_lock);
  if (table_dirty) {
    table_dirty = 0;
    if (!WriteRfidAuthFile()) table_dirty = 1;
  }
  fflush(stdout);
  FlushLogPump();  // bounded: a stalled reader cannot hold up the stop
  // Death by the signal itself, so init sees the status it always saw.
  signal(sig, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(sig);
  for (;;) pause();
}
