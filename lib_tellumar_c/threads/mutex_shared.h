// Shared mutexes: reader/writer locks with three states (unlocked, held shared by
// any number of readers, held exclusive by one writer).
//
// A reader is admitted whenever no writer holds the lock, even while writers wait.
// When the last holder leaves, one waiting writer is woken in preference to the
// readers; the readers are woken by the next release that finds no writer waiting.
// The bookkeeping sits under an inner mutex that is never held while a caller
// holds the shared lock. Safe for concurrent use. Misuse is an assertion of module
// "mutex_shared".
#pragma once

#include <cstdint>

#include "threads/condition.h"
#include "threads/tl_mutex.h"

constexpr uint32_t MUTEX_SHARED_MAGIC1 = 0xF5DD92C7;
constexpr uint32_t MUTEX_SHARED_MAGIC2 = 0x8B378218;
constexpr uint32_t MUTEX_SHARED_DEAD1 = 0x0A226D38;
constexpr uint32_t MUTEX_SHARED_DEAD2 = 0x74C87DE7;

// States, also the lock modes of the shared-mutex and mutex-space operations.
enum : uint32_t {
    MUTEX_SHARED_UNLOCKED = 0x076C84A3,
    MUTEX_SHARED_LOCK_SHARED = 0x076C84A4,
    MUTEX_SHARED_LOCK_EXCLUSIVE = 0x076C84A5,
};

struct mutex_shared_t {
    uint32_t magic1;
    const char *name;  // borrowed; must outlive the mutex
    uint32_t state;
    uint64_t readers;          // shared holders
    uint64_t waiting_writers;  // threads waiting for exclusive access
    tl_mutex_t inner;          // guards the fields above
    condition_t readers_condition;
    condition_t writers_condition;
    uint32_t magic2;
};

// Initialises a shared mutex in caller storage (asserts "NULL shared mutex
// object." for NULL). The rank is accepted and not used. Does not fail.
void mutex_shared_init(mutex_shared_t *mutex, const char *name, int32_t rank);
// A new shared mutex; the caller destroys it.
mutex_shared_t *mutex_shared_create(const char *name, int32_t rank);
// REQUIRES: unlocked, no waiters. Deinit leaves the storage; destroy frees it.
void mutex_shared_deinit(mutex_shared_t *mutex);
void mutex_shared_destroy(mutex_shared_t *mutex);

// Blocks until the caller holds the lock in `mode` (shared or exclusive). Mode
// MUTEX_SHARED_UNLOCKED asserts "Trying to lock shared mutex \"%s\" with unlocked.";
// any other unknown value asserts "Unknown lock type %d.".
void mutex_shared_lock(mutex_shared_t *mutex, uint32_t mode);
// As lock, but false at once instead of waiting.
bool mutex_shared_try_lock(mutex_shared_t *mutex, uint32_t mode);
// Releases a hold taken in `mode`; any mode but exclusive releases a shared hold.
// Releasing a hold that does not exist asserts "Releasing shared mutex \"%s\" with
// %s while it is %s." and changes nothing.
void mutex_shared_unlock(mutex_shared_t *mutex, uint32_t mode);

// Turns the caller's exclusive hold into a shared one without letting a writer in
// between: waiting readers are admitted at once. Asserts "Downgrading shared mutex
// \"%s\" while it is %s." unless held exclusive.
void mutex_shared_downgrade(mutex_shared_t *mutex);
const char *mutex_shared_name(const mutex_shared_t *mutex);
// "unlocked", "lock shared" or "lock exclusive"; others assert "Unknown lock type %d.".
const char *mutex_shared_lock_type_name(uint32_t mode);

// Asserts "mutex_shared is NULL.", "Magic1 is wrong.", "Magic2 is wrong." in order.
void mutex_shared_check(const mutex_shared_t *mutex);
// Debugging checks; no effect in this build.
void mutex_shared_assert_held(const mutex_shared_t *mutex, uint32_t mode);
void mutex_shared_assert_not_held(const mutex_shared_t *mutex, uint32_t mode);
