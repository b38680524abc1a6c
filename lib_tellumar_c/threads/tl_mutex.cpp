/*
 * Builds a mutex that knows its holder on top of a recursive platform lock. Lock, try-lock and the
 * condition wait record the calling thread's id once they have the platform lock; unlock and the
 * wait clear it before giving that lock up. As the platform lock would let its holder in again,
 * this record is what turns a second lock into an assertion or a refusal. Destroy frees a created
 * mutex, while deinit leaves the storage of an embedded one alone.
 */
#include "threads/tl_mutex.h"

#include <atomic>
#include <cstdio>

#include "base/assertion.h"
#include "memory/mem_thin.h"
#include "platform/plat_thread.h"

static constexpr const char *AS_MODULE = "tl_mutex";

namespace {

// A plain counter without a lock, so initialise and finalise calls must not overlap.
uwide g_init_count = 0;

// Owner and locked are written by the holder under the platform lock; try_lock reads
// them without it as a fast refusal, so every access is atomic (relaxed).
uint32_t owner_of(tl_mutex_t *mutex) { return std::atomic_ref<uint32_t>(mutex->owner).load(std::memory_order_relaxed); }
bool is_locked(tl_mutex_t *mutex) { return std::atomic_ref<uint8_t>(mutex->locked).load(std::memory_order_relaxed) != 0; }

// Owner 0 means free, and the locked flag is derived from it, so the two agree. The caller must
// have the platform lock.
void set_holder(tl_mutex_t *mutex, uint32_t owner) {
    std::atomic_ref<uint32_t>(mutex->owner).store(owner, std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(mutex->locked).store(owner != 0 ? 1 : 0, std::memory_order_relaxed);
}

void init(tl_mutex_t *mutex, const char *name, bool name_owned) {
    mutex->name_owned = name_owned;
    mutex->name = name;
    plat_mutex_init(&mutex->lock);
    mutex->owner = 0;
    mutex->locked = 0;
    mutex->magic1 = TL_MUTEX_MAGIC1;
    mutex->magic2 = TL_MUTEX_MAGIC2;
}

}  // namespace

void tl_mutex_initialise() {
    if (g_init_count == UWIDE_MAX) {  // a handler that returns must not wrap the counter to 0
        TL_FAIL("Mutex pkg init count overflow.");
        return;
    }
    ++g_init_count;
}

void tl_mutex_finalise() {
    if (g_init_count == 0) {
        TL_FAIL("Mutex pkg init unmatched with finalise.");
        return;
    }
    --g_init_count;
}

void tl_mutex_init(tl_mutex_t *mutex, const char *name, int32_t rank) {
    (void)rank;
    init(mutex, name, false);
}

void tl_mutex_deinit(tl_mutex_t *mutex) {
    mutex->magic1 = TL_MUTEX_DEAD1;
    plat_mutex_destroy(&mutex->lock);
    mutex->magic2 = TL_MUTEX_DEAD2;
}

tl_mutex_t *tl_mutex_create(const char *name, bool name_owned, int32_t rank) {
    (void)rank;
    auto *mutex = static_cast<tl_mutex_t *>(mem_alloc(sizeof(tl_mutex_t)));
    init(mutex, name, name_owned);
    return mutex;
}

tl_mutex_t *tl_mutex_create_printf(int32_t rank, const char *format, ...) {
    va_list args;
    va_start(args, format);
    tl_mutex_t *mutex = tl_mutex_create_v(rank, format, args);
    va_end(args);
    return mutex;
}

tl_mutex_t *tl_mutex_create_v(int32_t rank, const char *format, va_list args) {
    if (format == nullptr)  // the C library would crash on it; an empty name is harmless
        format = "";
    va_list measure;
    // Measuring uses up an argument list, so it works on a copy and leaves `args` for the second
    // pass. "lock %d" with 12 measures 7, and 8 bytes are allocated to fit the terminator.
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)  // a format the C library refuses: keep the format itself as the name
        return tl_mutex_create_printf(rank, "%s", format);
    auto *name = static_cast<char *>(mem_alloc(static_cast<uwide>(length) + 1));
    vsnprintf(name, static_cast<size_t>(length) + 1, format, args);
    return tl_mutex_create(name, true, rank);
}

void tl_mutex_destroy(tl_mutex_t *mutex) {
    if (mutex == nullptr)
        return;
    mutex->magic1 = TL_MUTEX_DEAD1;
    mutex->magic2 = TL_MUTEX_DEAD2;
    plat_mutex_destroy(&mutex->lock);
    // The name pointer lives in the mutex, so the name has to be freed first.
    if (mutex->name_owned)
        mem_free(const_cast<char *>(mutex->name));
    mem_free(mutex);
}

void tl_mutex_lock(tl_mutex_t *mutex) {
    plat_mutex_lock(&mutex->lock);
    // No other thread can be the holder once the platform lock is ours, so a set flag means this
    // thread had locked the mutex before.
    if (is_locked(mutex)) {
        // Our own second hold of the recursive lock: give it back so the first stays.
        plat_mutex_unlock(&mutex->lock);
        TL_FAIL("Attempt to lock locked mutex %s.", mutex->name);
        return;
    }
    if (owner_of(mutex) != 0) {
        plat_mutex_unlock(&mutex->lock);
        TL_FAIL("Attempt to lock owned mutex %s.", mutex->name);
        return;
    }
    set_holder(mutex, plat_thread_current_id());
}

bool tl_mutex_try_lock(tl_mutex_t *mutex) {
    uint32_t me = plat_thread_current_id();
    // This test must precede the platform try-lock, which would succeed for a thread that already
    // holds the recursive lock. A thread always sees its own writes, so its own hold is found
    // reliably; an outdated "free" about another thread is settled by the platform lock.
    if (owner_of(mutex) == me || is_locked(mutex))
        return false;
    if (!plat_mutex_try_lock(&mutex->lock))
        return false;
    set_holder(mutex, me);
    return true;
}

void tl_mutex_unlock(tl_mutex_t *mutex) {
    if (!is_locked(mutex)) {
        TL_FAIL("Attempt to unlock unlocked mutex %s.", mutex->name);
        return;
    }
    if (owner_of(mutex) != plat_thread_current_id()) {
        TL_FAIL("Attempt to unlock unowned mutex %s.", mutex->name);
        return;
    }
    // Cleared while the platform lock is still held: after the release another thread may have
    // stored its own id, which a late clear would wipe out.
    set_holder(mutex, 0);
    plat_mutex_unlock(&mutex->lock);
}

bool tl_mutex_wait_condition(tl_mutex_t *mutex, plat_cond_t *cond, uint32_t milliseconds) {
    uint32_t me = plat_thread_current_id();
    if (owner_of(mutex) != me) {
        TL_FAIL("Attempt to unlock unowned mutex %s", mutex->name);
        return false;
    }
    if (!is_locked(mutex)) {
        TL_FAIL("Attempt to unlock an unlocked mutex %s", mutex->name);
        return false;
    }
    // Other threads lock the mutex during the sleep and would fail the "locked mutex" assertion if
    // the record stayed. It is restored after the wait, which returns with the platform lock held
    // again.
    set_holder(mutex, 0);
    int error = 0;
    plat_wait_result result = plat_cond_wait(cond, &mutex->lock, milliseconds, &error);
    set_holder(mutex, me);
    // A wait without a limit cannot run out of time, so a timeout there counts as a failure; an
    // ordinary timeout just returns false.
    if (result == PLAT_WAIT_FAILED || (result == PLAT_WAIT_TIMED_OUT && milliseconds == PLAT_WAIT_INFINITE))
        TL_FAIL("SleepConditionVariableCS() failed unexpectedly with error %d.", error);
    return result == PLAT_WAIT_WOKEN;
}

bool tl_mutex_is_valid(const tl_mutex_t *mutex) {
    return mutex->magic1 == TL_MUTEX_MAGIC1 && mutex->magic2 == TL_MUTEX_MAGIC2;
}

const char *tl_mutex_name(const tl_mutex_t *mutex) { return mutex->name; }

void tl_mutex_print_name(const void *mutex, char *text) {
    as_append_printf(text, "   \"%s\"\n", static_cast<const tl_mutex_t *>(mutex)->name);
}

void tl_mutex_check(const tl_mutex_t *) {}
void tl_mutex_assert_owned(const tl_mutex_t *) {}
void tl_mutex_assert_unowned(const tl_mutex_t *) {}
