// Named, non-recursive mutual-exclusion locks that know their holder.
//
// A thread that locks a mutex it already holds, or unlocks one it does not hold,
// fails an assertion (module "tl_mutex") that names the mutex. Every creating
// operation takes a lock-order rank (TL_MUTEX_RANK_NONE when the caller has none);
// it is accepted and not used. Any thread may use any mutex. Creation cannot fail.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/tl_types.h"
#include "platform/plat_sync.h"

constexpr uint32_t TL_MUTEX_MAGIC1 = 0xBBF47218;
constexpr uint32_t TL_MUTEX_MAGIC2 = 0xC3F4E2D3;
constexpr uint32_t TL_MUTEX_DEAD1 = 0x440B8DE7;
constexpr uint32_t TL_MUTEX_DEAD2 = 0x3C0B1D2C;

constexpr int32_t TL_MUTEX_RANK_NONE = 0x7FFFFFFF;

// Embedded in another record (tl_mutex_init) or allocated (tl_mutex_create*).
struct tl_mutex_t {
    uint32_t magic1;
    bool name_owned;   // destroy frees the name
    const char *name;  // used in every assertion report about the mutex
    plat_mutex_t lock; // recursive; the owner tracking makes the mutex non-recursive
    uint32_t owner;    // id of the holding thread, 0 when free; written by the holder
    uint8_t locked;    // 1 while held; written by the holder
    uint32_t magic2;
};

// Nesting counter raised and lowered by library start-up and shutdown. Overflow
// asserts "Mutex pkg init count overflow."; a finalise at 0 asserts "Mutex pkg init
// unmatched with finalise.".
void tl_mutex_initialise();
void tl_mutex_finalise();

// Initialises a mutex in caller storage; `name` is borrowed and must outlive it.
void tl_mutex_init(tl_mutex_t *mutex, const char *name, int32_t rank);
// Ends an embedded mutex; the storage stays the caller's. REQUIRES: not held.
void tl_mutex_deinit(tl_mutex_t *mutex);

// A new mutex; the caller destroys it. With `name_owned` the mutex takes `name`,
// which must come from mem_alloc, and frees it on destroy; otherwise it is borrowed.
tl_mutex_t *tl_mutex_create(const char *name, bool name_owned, int32_t rank);
// A new mutex owning its name, formatted with printf rules into a string of exactly
// its length (a NULL format gives an empty name).
tl_mutex_t *tl_mutex_create_printf(int32_t rank, const char *format, ...) TL_PRINTF(2, 3);
tl_mutex_t *tl_mutex_create_v(int32_t rank, const char *format, va_list args) TL_PRINTF(2, 0);
// Frees the mutex (and its name when owned). REQUIRES: not held, no waiters. NULL is
// ignored.
void tl_mutex_destroy(tl_mutex_t *mutex);

// Blocks until the caller holds the mutex. Locking a mutex the caller holds asserts
// "Attempt to lock locked mutex %s." (without deadlock; the caller keeps its hold).
void tl_mutex_lock(tl_mutex_t *mutex);
// True when the caller now holds the mutex; false at once when it is held, by the
// caller or another thread. Never waits.
bool tl_mutex_try_lock(tl_mutex_t *mutex);
// Asserts "Attempt to unlock unlocked mutex %s." when the mutex is free and "Attempt
// to unlock unowned mutex %s." when another thread holds it; nothing changes then.
void tl_mutex_unlock(tl_mutex_t *mutex);

// The wait primitive under condition_t. REQUIRES the caller to hold the mutex
// (otherwise asserts "Attempt to unlock unowned mutex %s" and returns false). Sleeps
// on `cond` with the hold suspended for at most `milliseconds` (PLAT_WAIT_INFINITE:
// no limit) and returns holding the mutex again: true when woken (possibly
// spuriously), false when the time ran out.
bool tl_mutex_wait_condition(tl_mutex_t *mutex, plat_cond_t *cond, uint32_t milliseconds);

// True when both magic words hold their live values.
bool tl_mutex_is_valid(const tl_mutex_t *mutex);
const char *tl_mutex_name(const tl_mutex_t *mutex);

// Dump routine of the "mutex" object type: appends "   \"<name>\"\n" to the 16 KB
// report buffer `text`.
void tl_mutex_print_name(const void *mutex, char *text);

// Debugging checks callers place where they expect the mutex valid, held by them or
// not held by them; they have no effect in this build.
void tl_mutex_check(const tl_mutex_t *mutex);
void tl_mutex_assert_owned(const tl_mutex_t *mutex);
void tl_mutex_assert_unowned(const tl_mutex_t *mutex);
