// A graceful stop: SIGTERM or SIGINT saves a card list that is due, then
// ends the process by that same signal, as its default action would.
#ifndef CARDLINK_DAEMON_STOP_SIGNALS_H
#define CARDLINK_DAEMON_STOP_SIGNALS_H

#include <signal.h>

// Blocks the stop signals on the calling thread, so that every thread
// started after it inherits the mask; the set goes to StopSignalThread.
void BlockStopSignals(sigset_t* stop_signals);

// Thread entry with the set of BlockStopSignals: waits for a stop signal,
// saves a due list under state_lock (waiting for a card check or a save in
// progress), removes the line's lock file and ends the process by the
// signal. Never returns.
void* StopSignalThread(void* stop_signals);

#endif
