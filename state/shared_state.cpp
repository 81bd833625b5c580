#include "state/shared_state.h"

StateLock state_lock = {PTHREAD_MUTEX_INITIALIZER};

// The analysis cannot see that pthread takes and drops the lock.
void LockState() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_lock(&state_lock.mutex); }
void UnlockState() NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(&state_lock.mutex); }

// What a report would carry before any swipe; the layout is drawn beside
// the offsets in frames/frames.h.
uint8_t event_frame[kEventFrameSize] = {
    0x7E, 0x1D, 0x00,                          // start, length 29, address
    0x0B,                                      // type: accepted
    0x01,                                      // request address
    0x01, 0x02, 0x03, 0x05, 0x03, 0x08, 0x11,  // time block
    0x01,                                      // request address
    0x00, 0x03,                                // user number
    0x00, 0x00, 0x00, 0x00,                    // fixed
    0xDF, 0x2C,                                // card identifier, high half
    0x02,                                      // request address
    0x80,                                      // fixed
    0x04, 0xF3,                                // card identifier, low half
    0x00, 0x00, 0x00, 0x00,                    // fixed
    0x7F, 0x49,                                // xor, sum: filled at each report
};
int event_pending = 0;
int serial_fd = -1;
