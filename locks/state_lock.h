// The lock of the daemon's shared state, as a capability that clang's
// thread-safety analysis checks (-Wthread-safety); for other compilers the
// marks are empty. Header only, so that cards/ can mark what state_lock
// guards without calling state/, which defines it and takes it.
#ifndef CARDLINK_LOCKS_STATE_LOCK_H
#define CARDLINK_LOCKS_STATE_LOCK_H

#include <pthread.h>

#if defined(__clang__)
#define CARDLINK_LOCK_ATTRIBUTE(x) __attribute__((x))
#else
#define CARDLINK_LOCK_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) CARDLINK_LOCK_ATTRIBUTE(capability(x))
#define GUARDED_BY(x) CARDLINK_LOCK_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) CARDLINK_LOCK_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CARDLINK_LOCK_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CARDLINK_LOCK_ATTRIBUTE(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CARDLINK_LOCK_ATTRIBUTE(no_thread_safety_analysis)

struct CAPABILITY("mutex") StateLock {
  pthread_mutex_t mutex;
};

// Defined in state/shared_state.cpp; taken by LockState and UnlockState there.
extern StateLock state_lock;

#endif
