/*
 * Wraps a platform condition variable together with the mutex it is bound to, and guards the
 * record with a magic word at each end. Signals and broadcasts go straight to the platform
 * variable, while waits go through the mutex module, which gets both the mutex and the variable.
 * The operations check the magic words before they touch the variable.
 */
#include "threads/condition.h"

#include <algorithm>

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "condition";

condition_t *condition_create(tl_mutex_t *mutex) {
    auto *condition = static_cast<condition_t *>(mem_alloc(sizeof(condition_t)));
    condition_init(condition, mutex);
    return condition;
}

void condition_init(condition_t *condition, tl_mutex_t *mutex) {
    condition->mutex = mutex;
    plat_cond_init(&condition->variable);
    // The stamps must be in place before the check below, which tests them.
    condition->magic1 = CONDITION_MAGIC1;
    condition->magic2 = CONDITION_MAGIC2;
    condition_check(condition);
}

void condition_deinit(condition_t *condition) {
    condition_check(condition);
    // From here on condition_check asserts on this storage, until it is initialised again.
    condition->magic1 = CONDITION_DEAD1;
    condition->magic2 = CONDITION_DEAD2;
    plat_cond_destroy(&condition->variable);
}

void condition_destroy(condition_t *condition) {
    condition_deinit(condition);
    mem_free(condition);
}

void condition_signal(condition_t *condition) {
    condition_check(condition);
    tl_mutex_check(condition->mutex);
    plat_cond_signal(&condition->variable);
}

void condition_broadcast(condition_t *condition) {
    condition_check(condition);
    tl_mutex_check(condition->mutex);
    plat_cond_broadcast(&condition->variable);
}

void condition_wait(condition_t *condition) {
    condition_check(condition);
    if (!tl_mutex_wait_condition(condition->mutex, &condition->variable, PLAT_WAIT_INFINITE))
        TL_FAIL("Infinite wait timed out?");
}

bool condition_wait_timeout(condition_t *condition, uint64_t milliseconds) {
    condition_check(condition);
    uint64_t remaining = milliseconds;
    do {
        // A wait of 0x100000000 ms takes a slice of 0xFFFFFFFE, then one of 2. The loop tests at
        // its end, so 0 ms still makes one wait.
        auto slice = static_cast<uint32_t>(std::min<uint64_t>(remaining, CONDITION_MAX_SLICE));
        if (tl_mutex_wait_condition(condition->mutex, &condition->variable, slice))
            return true;
        remaining -= slice;
    } while (remaining != 0);
    return false;
}

void condition_check(const condition_t *condition) {
    if (condition == nullptr) {
        TL_FAIL("Thread cond is NULL!");
        return;
    }
    TL_ASSERT(condition->magic1 == CONDITION_MAGIC1, "Mag1 failed.");
    TL_ASSERT(condition->magic2 == CONDITION_MAGIC2, "Mag2 failed.");
}
