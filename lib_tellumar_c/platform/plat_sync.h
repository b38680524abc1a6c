// Host locks: a recursive mutex and a condition variable whose timed waits run on
// the monotonic clock (POSIX threads). Both are embedded in caller records as
// opaque storage.
#pragma once

#include <cstddef>
#include <cstdint>

struct plat_mutex_t {
    alignas(8) unsigned char opaque[40];
};

struct plat_cond_t {
    alignas(8) unsigned char opaque[48];
};

// A wait of this many milliseconds has no limit.
constexpr uint32_t PLAT_WAIT_INFINITE = 0xFFFFFFFF;

enum plat_wait_result : uint32_t {
    PLAT_WAIT_WOKEN = 0,      // signalled, broadcast or woken spuriously
    PLAT_WAIT_TIMED_OUT = 1,  // the time ran out
    PLAT_WAIT_FAILED = 2,     // the system refused the wait
};

// Recursive mutex: the holding thread may lock it again and must unlock it as often.
// Initialisation does not fail; destroy requires an unlocked mutex.
void plat_mutex_init(plat_mutex_t *mutex);
void plat_mutex_destroy(plat_mutex_t *mutex);
void plat_mutex_lock(plat_mutex_t *mutex);
// True when the caller now holds the mutex; never waits.
bool plat_mutex_try_lock(plat_mutex_t *mutex);
// False (and nothing changes) when the caller does not hold the mutex.
bool plat_mutex_unlock(plat_mutex_t *mutex);

void plat_cond_init(plat_cond_t *cond);
void plat_cond_destroy(plat_cond_t *cond);
// Wake one waiter / all waiters; the mutex need not be held.
void plat_cond_signal(plat_cond_t *cond);
void plat_cond_broadcast(plat_cond_t *cond);

// Releases `mutex` (held once by the caller), sleeps until woken or until
// `milliseconds` have passed on the monotonic clock (PLAT_WAIT_INFINITE: no limit) and
// retakes the mutex before returning. On PLAT_WAIT_FAILED and PLAT_WAIT_TIMED_OUT,
// `*error` (when given) receives the system's error number.
plat_wait_result plat_cond_wait(plat_cond_t *cond, plat_mutex_t *mutex, uint32_t milliseconds, int *error);

// Test hook: while installed, every plat_cond_wait calls hook(milliseconds, context)
// instead of sleeping (the mutex stays held) and returns its answer. NULL removes it.
typedef plat_wait_result (*plat_cond_wait_hook_t)(uint32_t milliseconds, void *context);
void plat_cond_set_wait_hook(plat_cond_wait_hook_t hook, void *context);
