/*
 * Places POSIX mutexes and condition variables in the raw byte storage that callers embed, so
 * their records need no pthread headers. The init functions construct the native object there and
 * the other calls reach it through native(), so init must come first. Timed waits turn a duration
 * into an absolute deadline, unless an installed hook answers in their place.
 */
#include "platform/plat_sync.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

static_assert(sizeof(pthread_mutex_t) <= sizeof(plat_mutex_t::opaque));
static_assert(alignof(pthread_mutex_t) <= alignof(plat_mutex_t));
static_assert(sizeof(pthread_cond_t) <= sizeof(plat_cond_t::opaque));
static_assert(alignof(pthread_cond_t) <= alignof(plat_cond_t));

namespace {

std::atomic<plat_cond_wait_hook_t> g_wait_hook{nullptr};
std::atomic<void *> g_wait_hook_context{nullptr};

// The storage is a byte array, so std::launder is needed to reach the object that init built in it
// with placement new.
pthread_mutex_t *native(plat_mutex_t *mutex) { return std::launder(reinterpret_cast<pthread_mutex_t *>(mutex->opaque)); }
pthread_cond_t *native(plat_cond_t *cond) { return std::launder(reinterpret_cast<pthread_cond_t *>(cond->opaque)); }

constexpr long kNanosPerSecond = 1000000000L;

// pthread_cond_timedwait takes an absolute time. With the clock at 10.7 s, 2500 ms adds 2 s and
// 500000000 ns; the resulting 1200000000 ns carry over, giving 13.2 s.
timespec deadline_after(uint32_t milliseconds) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += static_cast<time_t>(milliseconds / 1000);
    now.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (now.tv_nsec >= kNanosPerSecond) {
        now.tv_sec += 1;
        now.tv_nsec -= kNanosPerSecond;
    }
    return now;
}

}  // namespace

void plat_mutex_init(plat_mutex_t *mutex) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // The recursive type also makes pthread_mutex_unlock refuse a thread that is not the owner,
    // which plat_mutex_unlock reports as false.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (mutex->opaque) pthread_mutex_t, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void plat_mutex_destroy(plat_mutex_t *mutex) { pthread_mutex_destroy(native(mutex)); }

void plat_mutex_lock(plat_mutex_t *mutex) { pthread_mutex_lock(native(mutex)); }

bool plat_mutex_try_lock(plat_mutex_t *mutex) { return pthread_mutex_trylock(native(mutex)) == 0; }

bool plat_mutex_unlock(plat_mutex_t *mutex) { return pthread_mutex_unlock(native(mutex)) == 0; }

void plat_cond_init(plat_cond_t *cond) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Must be the clock deadline_after reads; against the default realtime clock its deadlines
    // would be meaningless.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(new (cond->opaque) pthread_cond_t, &attributes);
    pthread_condattr_destroy(&attributes);
}

void plat_cond_destroy(plat_cond_t *cond) { pthread_cond_destroy(native(cond)); }

void plat_cond_signal(plat_cond_t *cond) { pthread_cond_signal(native(cond)); }

void plat_cond_broadcast(plat_cond_t *cond) { pthread_cond_broadcast(native(cond)); }

plat_wait_result plat_cond_wait(plat_cond_t *cond, plat_mutex_t *mutex, uint32_t milliseconds, int *error) {
    int rc;
    plat_cond_wait_hook_t hook = g_wait_hook.load();
    if (hook != nullptr) {
        plat_wait_result result = hook(milliseconds, g_wait_hook_context.load());
        rc = result == PLAT_WAIT_WOKEN ? 0 : result == PLAT_WAIT_TIMED_OUT ? ETIMEDOUT : EINVAL;
    } else if (milliseconds == PLAT_WAIT_INFINITE) {
        rc = pthread_cond_wait(native(cond), native(mutex));
    } else {
        timespec deadline = deadline_after(milliseconds);
        rc = pthread_cond_timedwait(native(cond), native(mutex), &deadline);
    }
    if (rc != 0 && error != nullptr)
        *error = rc;
    return rc == 0 ? PLAT_WAIT_WOKEN : rc == ETIMEDOUT ? PLAT_WAIT_TIMED_OUT : PLAT_WAIT_FAILED;
}

void plat_cond_set_wait_hook(plat_cond_wait_hook_t hook, void *context) {
    // Context first, so that a wait that finds the new hook also finds its context.
    g_wait_hook_context.store(context);
    g_wait_hook.store(hook);
}
