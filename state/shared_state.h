// State shared by the reader thread and the handler threads.
// event_frame and event_pending only with state_lock held; serial_fd is set
// once before the reader thread starts and never changes.
#ifndef CARDLINK_STATE_SHARED_STATE_H
#define CARDLINK_STATE_SHARED_STATE_H

#include <pthread.h>

#include <cstdint>

#include "frames/frames.h"

extern pthread_mutex_t state_lock;
extern uint8_t event_frame[kEventFrameSize];
extern int event_pending;
extern int serial_fd;

#endif
