// Condition variables bound to one tl_mutex_t for their whole life.
//
// Waiting releases the bound mutex and retakes it before returning. Wakes may be
// spurious: a true result only says the wait ended before its time ran out, so
// callers re-test their predicate in a loop with the mutex held. Misuse is an
// assertion (module "condition").
#pragma once

#include <cstdint>

#include "platform/plat_sync.h"
#include "threads/tl_mutex.h"

constexpr uint32_t CONDITION_MAGIC1 = 0xD532E5B3;
constexpr uint32_t CONDITION_MAGIC2 = 0xE6CE36A5;
constexpr uint32_t CONDITION_DEAD1 = 0x2ACD1A4C;
constexpr uint32_t CONDITION_DEAD2 = 0x1931C95A;

// Longest platform wait; longer timed waits are made of slices of this length.
constexpr uint32_t CONDITION_MAX_SLICE = 0xFFFFFFFE;

struct condition_t {
    uint32_t magic1;
    tl_mutex_t *mutex;     // borrowed; must outlive the condition
    plat_cond_t variable;
    uint32_t magic2;
};

// A new condition bound to `mutex`; the caller destroys it.
condition_t *condition_create(tl_mutex_t *mutex);
// Initialises a condition in caller storage.
void condition_init(condition_t *condition, tl_mutex_t *mutex);
// REQUIRES: no waiters. Destroy frees the record; deinit leaves the storage.
void condition_destroy(condition_t *condition);
void condition_deinit(condition_t *condition);

// Wake one waiter / all waiters; the bound mutex need not be held.
void condition_signal(condition_t *condition);
void condition_broadcast(condition_t *condition);

// Waits without limit. REQUIRES the caller to hold the bound mutex (otherwise asserts
// "Attempt to unlock unowned mutex %s").
void condition_wait(condition_t *condition);
// Waits at most `milliseconds` (0: one wait of 0 ms), in slices of at most
// CONDITION_MAX_SLICE. True when woken, false when the time ran out. REQUIRES the
// caller to hold the bound mutex.
bool condition_wait_timeout(condition_t *condition, uint64_t milliseconds);

// Asserts "Thread cond is NULL!", "Mag1 failed.", "Mag2 failed." in this order.
void condition_check(const condition_t *condition);
