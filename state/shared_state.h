// State shared by the reader thread and the handler threads.
// event_frame and event_pending only with state_lock held (clang checks it);
// serial_fd is set once before the reader thread starts and never changes.
#ifndef CARDLINK_STATE_SHARED_STATE_H
#define CARDLINK_STATE_SHARED_STATE_H

#include <pthread.h>

#include <cstdint>

#include "frames/frames.h"
#include "locks/state_lock.h"

extern uint8_t event_frame[kEventFrameSize] GUARDED_BY(state_lock);
extern int event_pending GUARDED_BY(state_lock);
extern int serial_fd;

void LockState() ACQUIRE(state_lock);
void UnlockState() RELEASE(state_lock);

#endif
