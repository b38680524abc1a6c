// Shared mutexes: state and counts under an inner mutex, readers and writers waiting
// on conditions of their own.
#include "threads/mutex_shared.h"

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "mutex_shared";

namespace {

// Name of a valid lock mode, NULL (after the assertions) for any other value.
const char *checked_lock_mode(const mutex_shared_t *mutex, uint32_t mode) {
    // Runs before the inner mutex is taken, so callers can return at once on NULL with nothing to
    // release.
    if (mode == MUTEX_SHARED_LOCK_SHARED || mode == MUTEX_SHARED_LOCK_EXCLUSIVE)
        return mutex_shared_lock_type_name(mode);
    if (mode == MUTEX_SHARED_UNLOCKED)
        TL_FAIL("Trying to lock shared mutex \"%s\" with %s.", mutex->name, mutex_shared_lock_type_name(mode));
    else
        TL_FAIL("Unknown lock type %d.", static_cast<int>(mode));
    return nullptr;
}

}  // namespace

void mutex_shared_init(mutex_shared_t *mutex, const char *name, int32_t) {
    if (mutex == nullptr) {
        TL_FAIL("NULL shared mutex object.");
        return;
    }
    // The fields are plain stores without the inner mutex, so no other thread may use the object
    // until this returns.
    mutex->name = name;
    mutex->state = MUTEX_SHARED_UNLOCKED;
    mutex->readers = 0;
    mutex->waiting_writers = 0;
    tl_mutex_init(&mutex->inner, name, TL_MUTEX_RANK_NONE);
    // Both conditions keep a pointer to `inner` inside this same record, so the record must not be
    // moved or copied once initialised.
    condition_init(&mutex->readers_condition, &mutex->inner);
    condition_init(&mutex->writers_condition, &mutex->inner);
    mutex->magic1 = MUTEX_SHARED_MAGIC1;
    mutex->magic2 = MUTEX_SHARED_MAGIC2;
}

mutex_shared_t *mutex_shared_create(const char *name, int32_t rank) {
    auto *mutex = static_cast<mutex_shared_t *>(mem_alloc(sizeof(mutex_shared_t)));
    mutex_shared_init(mutex, name, rank);
    return mutex;
}

void mutex_shared_deinit(mutex_shared_t *mutex) {
    mutex_shared_check(mutex);
    // The conditions go before the inner mutex they point to.
    condition_deinit(&mutex->writers_condition);
    condition_deinit(&mutex->readers_condition);
    tl_mutex_deinit(&mutex->inner);
    mutex->magic1 = MUTEX_SHARED_DEAD1;
    mutex->magic2 = MUTEX_SHARED_DEAD2;
}

void mutex_shared_destroy(mutex_shared_t *mutex) {
    mutex_shared_deinit(mutex);
    mem_free(mutex);
}

void mutex_shared_lock(mutex_shared_t *mutex, uint32_t mode) {
    mutex_shared_check(mutex);
    if (checked_lock_mode(mutex, mode) == nullptr)
        return;
    tl_mutex_lock(&mutex->inner);
    if (mode == MUTEX_SHARED_LOCK_SHARED) {
        // Readers are admitted whenever no writer holds the lock, even while writers wait.
        while (mutex->state == MUTEX_SHARED_LOCK_EXCLUSIVE)
            condition_wait(&mutex->readers_condition);
        // The first reader moves the state from unlocked to shared; later ones only raise the
        // count.
        mutex->readers++;
        mutex->state = MUTEX_SHARED_LOCK_SHARED;
    } else {
        // A wake is only a hint: a reader or another writer may take the lock before this thread
        // has the inner mutex back, so the state is tested again.
        while (mutex->state != MUTEX_SHARED_UNLOCKED) {
            // Counted under the inner mutex and before the wait releases it, so an unlock that
            // runs meanwhile sees this writer and signals it.
            mutex->waiting_writers++;
            condition_wait(&mutex->writers_condition);
            mutex->waiting_writers--;
        }
        mutex->state = MUTEX_SHARED_LOCK_EXCLUSIVE;
    }
    // Only the bookkeeping ends here; the caller's hold lives on in `state` and `readers`.
    tl_mutex_unlock(&mutex->inner);
}

bool mutex_shared_try_lock(mutex_shared_t *mutex, uint32_t mode) {
    mutex_shared_check(mutex);
    if (checked_lock_mode(mutex, mode) == nullptr)
        return false;
    // Takes the inner mutex with a normal lock, so it may wait briefly for other bookkeeping, but
    // never for a holder of the shared lock.
    bool taken = false;
    tl_mutex_lock(&mutex->inner);
    if (mode == MUTEX_SHARED_LOCK_SHARED) {
        if (mutex->state != MUTEX_SHARED_LOCK_EXCLUSIVE) {
            mutex->readers++;
            mutex->state = MUTEX_SHARED_LOCK_SHARED;
            taken = true;
        }
    } else if (mutex->state == MUTEX_SHARED_UNLOCKED) {
        mutex->state = MUTEX_SHARED_LOCK_EXCLUSIVE;
        taken = true;
    }
    tl_mutex_unlock(&mutex->inner);
    return taken;
}

void mutex_shared_unlock(mutex_shared_t *mutex, uint32_t mode) {
    mutex_shared_check(mutex);
    tl_mutex_lock(&mutex->inner);
    bool exclusive = mode == MUTEX_SHARED_LOCK_EXCLUSIVE;
    // A release of a hold that does not exist would wrap the reader count or free the
    // lock under its holder; refuse it.
    bool held = exclusive ? mutex->state == MUTEX_SHARED_LOCK_EXCLUSIVE
                          : mutex->state == MUTEX_SHARED_LOCK_SHARED && mutex->readers > 0;
    if (!held) {
        // Copied while the inner mutex is held, so the report names the state that was refused.
        // The mutex is released first, so that it is not left locked whatever the failure handler
        // does.
        uint32_t state = mutex->state;
        tl_mutex_unlock(&mutex->inner);
        TL_FAIL("Releasing shared mutex \"%s\" with %s while it is %s.", mutex->name,
                exclusive ? "lock exclusive" : "lock shared", mutex_shared_lock_type_name(state));
        return;
    }
    if (!exclusive)
        mutex->readers--;
    // An exclusive hold keeps `readers` at 0, so this test covers both kinds of release. With
    // three readers, the first two releases leave 2 and 1 and keep the state shared; the third
    // reaches 0 and frees the lock.
    if (mutex->readers == 0) {
        mutex->state = MUTEX_SHARED_UNLOCKED;
        // One writer goes first; the readers wake at the next release without writers.
        if (mutex->waiting_writers > 0)
            condition_signal(&mutex->writers_condition);
        else
            condition_broadcast(&mutex->readers_condition);
    }
    tl_mutex_unlock(&mutex->inner);
}

void mutex_shared_downgrade(mutex_shared_t *mutex) {
    mutex_shared_check(mutex);
    tl_mutex_lock(&mutex->inner);
    if (mutex->state != MUTEX_SHARED_LOCK_EXCLUSIVE) {
        const uint32_t state = mutex->state;
        tl_mutex_unlock(&mutex->inner);
        TL_FAIL("Downgrading shared mutex \"%s\" while it is %s.", mutex->name, mutex_shared_lock_type_name(state));
        return;
    }
    mutex->state = MUTEX_SHARED_LOCK_SHARED;
    // The one reader is the caller, who must later unlock in shared mode. Writers are not
    // signalled, as they need the unlocked state and would only wait again.
    mutex->readers = 1;
    // The readers kept out by the exclusive hold come in now; writers still wait.
    condition_broadcast(&mutex->readers_condition);
    tl_mutex_unlock(&mutex->inner);
}

// Reads the record without a check, so `mutex` must not be NULL; the result is the borrowed
// pointer given at creation.
const char *mutex_shared_name(const mutex_shared_t *mutex) { return mutex->name; }

const char *mutex_shared_lock_type_name(uint32_t mode) {
    switch (mode) {
    case MUTEX_SHARED_UNLOCKED:
        return "unlocked";
    case MUTEX_SHARED_LOCK_SHARED:
        return "lock shared";
    case MUTEX_SHARED_LOCK_EXCLUSIVE:
        return "lock exclusive";
    default:
        TL_FAIL("Unknown lock type %d.", static_cast<int>(mode));
        // A real string rather than NULL, because callers pass the result to a %s format.
        return "unknown";
    }
}

void mutex_shared_check(const mutex_shared_t *mutex) {
    if (mutex == nullptr) {
        TL_FAIL("mutex_shared is NULL.");
        // Avoids reading the magic words through NULL if the failure report returns.
        return;
    }
    TL_ASSERT(mutex->magic1 == MUTEX_SHARED_MAGIC1, "Magic1 is wrong.");
    TL_ASSERT(mutex->magic2 == MUTEX_SHARED_MAGIC2, "Magic2 is wrong.");
}

void mutex_shared_assert_held(const mutex_shared_t *, uint32_t) {}
void mutex_shared_assert_not_held(const mutex_shared_t *, uint32_t) {}
