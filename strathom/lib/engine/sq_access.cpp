/*
 * Admits operations under four access modes and lets a caller wait until the operations admitted
 * so far have ended. A request is tested against counters and flags under the access mutex; a
 * conflict either returns a busy error or puts the request to sleep until it can be tested again.
 * A granted request gets a lock carrying the next sequence number. Ending that lock undoes its
 * counts and flags, wakes the sleeping requests and passes its sequence to the registered waiters.
 * Each successful begin needs exactly one end, and destruction requires that all locks have ended.
 */
#include "engine/sq_access.h"

#include <cstddef>

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_wrapper.h"
#include "memory/mem_thin.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "sq_access";

namespace {

// Steps back from the embedded link to the record around it, so it works only for links inside a
// sq_access_waiter, not for the list head in sq_access.
sq_access_waiter *waiter_of(link_t *link) {
    return reinterpret_cast<sq_access_waiter *>(reinterpret_cast<char *>(link) -
                                                offsetof(sq_access_waiter, link));
}

// The compatibility test of a request; NULL when it may be granted now.
errstack_t *access_test(const sq_access *access, uint32_t mode, uint32_t kind) {
    // At most one verify and one compaction run at a time, whatever their modes. The two kinds do
    // not exclude each other here; only their modes can.
    if (kind == SQ_ACCESS_KIND_VERIFY && access->verify_running)
        return es_create(SQ_ERROR_BUSY, "Repository verify operation is already running.");
    if (kind == SQ_ACCESS_KIND_COMPACT && access->compact_running)
        return es_create(SQ_ERROR_BUSY, "Compact operation is already running.");
    // Exclusive write needs no test here: an exclusive reader also sets exclusive_writer, so the
    // next test refuses it.
    if (mode != SQ_ACCESS_EXCLUSIVE_WRITE && access->exclusive_reader)
        return es_create(SQ_ERROR_BUSY, "Existing operation has exclusive read access.");
    // Shared read passes this test, which lets readers start while an exclusive writer runs.
    if (mode != SQ_ACCESS_SHARED_READ && access->exclusive_writer)
        return es_create(SQ_ERROR_BUSY, "Existing operation has exclusive write access.");
    if ((mode == SQ_ACCESS_EXCLUSIVE_WRITE || mode == SQ_ACCESS_EXCLUSIVE_READ) && access->shared_writers > 0)
        return es_create(SQ_ERROR_BUSY, "Operation requires exclusive write access.");
    // Plain readers block exclusive read but not exclusive write. With two shared readers and no
    // writer, an exclusive write is granted and an exclusive read is refused.
    if (mode == SQ_ACCESS_EXCLUSIVE_READ && access->shared_readers > 0)
        return es_create(SQ_ERROR_BUSY, "Operation requires exclusive write access.");
    return nullptr;
}

// Does no test of its own. The caller must hold the access mutex from a successful access_test
// through this call, or a conflicting request could be granted in between.
sq_access_lock *access_grant(sq_access *access, uint32_t mode, uint32_t kind) {
    switch (mode) {
    case SQ_ACCESS_SHARED_READ:
        access->shared_readers++;
        break;
    case SQ_ACCESS_SHARED_WRITE:
        // A shared writer counts as a reader too, so one reader plus one writer give
        // shared_readers 2 and shared_writers 1. sq_access_end must take both counts back.
        access->shared_readers++;
        access->shared_writers++;
        break;
    case SQ_ACCESS_EXCLUSIVE_WRITE:
        access->exclusive_writer = true;
        break;
    // Exclusive read sets both flags, which shuts out new shared readers as well as every kind of
    // writer.
    default:
        access->exclusive_reader = true;
        access->exclusive_writer = true;
        break;
    }
    if (kind == SQ_ACCESS_KIND_VERIFY)
        access->verify_running = true;
    else if (kind == SQ_ACCESS_KIND_COMPACT)
        access->compact_running = true;
    // Sequences follow the order of grants, not of requests, and start at 1; a refused or sleeping
    // request uses none. last_sequence never goes back, while granted counts the locks still held.
    access->last_sequence++;
    access->granted++;
    return sq_access_lock_create(mode, kind, access->last_sequence);
}

// The "access mutex" and its condition, both or neither.
errstack_t *create_mutex_and_condition(log_t *log, tl_mutex_t **mutex, condition_t **condition) {
    errstack_t *error = sq_wrap_mutex_create(log, mutex, TL_MUTEX_RANK_NONE, "access mutex");
    if (error != nullptr)
        return error;
    error = sq_wrap_condition_start(log, *mutex, condition);
    if (error != nullptr) {
        tl_mutex_destroy(*mutex);
        *mutex = nullptr;
    }
    return error;
}

}  // namespace

// True for shared read alone; exclusive read counts as not read-only. The range test relies on
// exclusive read having the highest mode value.
bool sq_access_mode_is_read_only(uint32_t mode) {
    if (mode > SQ_ACCESS_EXCLUSIVE_READ)
        TL_FAIL("Unknown access mode.");
    return mode == SQ_ACCESS_SHARED_READ;
}

errstack_t *sq_access_create(sq_access **out, log_t *log) {
    *out = nullptr;
    tl_mutex_t *mutex = nullptr;
    condition_t *condition = nullptr;
    // Done before the allocation, so a failure here leaves nothing to free.
    errstack_t *error = create_mutex_and_condition(log, &mutex, &condition);
    if (error != nullptr)
        return error;
    auto *access = static_cast<sq_access *>(mem_alloc(sizeof(sq_access)));
    *access = sq_access{};
    access->magic1 = SQ_ACCESS_MAGIC1;
    access->log = log;
    access->mutex = mutex;
    access->condition = condition;
    link_init(&access->waiters);
    access->magic2 = SQ_ACCESS_MAGIC2;
    *out = access;
    return nullptr;
}

void sq_access_destroy(sq_access *access) {
    sq_access_check(access);
    if (access->shared_readers > 0 || access->shared_writers > 0 || access->exclusive_reader ||
        access->exclusive_writer || access->verify_running || access->compact_running)
        TL_FAIL("Access still locked.");
    condition_destroy(access->condition);
    tl_mutex_destroy(access->mutex);
    access->magic1 = SQ_ACCESS_DEAD1;
    access->magic2 = SQ_ACCESS_DEAD2;
    mem_free(access);
}

// With SQ_ACCESS_TRY a conflict returns the busy error and leaves the lock NULL. With
// SQ_ACCESS_WAIT the call sleeps until the request fits and returns no error. Sleeping requests
// are not queued, so a later request that fits may be granted first.
errstack_t *sq_access_begin(sq_access *access, uint32_t mode, uint32_t kind, uint32_t how, sq_access_lock **lock) {
    sq_access_check(access);
    TL_ASSERT(mode <= SQ_ACCESS_EXCLUSIVE_READ, "Unknown access mode.");
    TL_ASSERT(kind <= SQ_ACCESS_KIND_VERIFY, "Unknown access kind.");
    TL_ASSERT(how == SQ_ACCESS_WAIT || how == SQ_ACCESS_TRY, "Unknown access wait option.");
    *lock = nullptr;
    errstack_t *error = nullptr;
    tl_mutex_lock(access->mutex);
    if (how == SQ_ACCESS_TRY) {
        error = access_test(access, mode, kind);
        if (error == nullptr)
            *lock = access_grant(access, mode, kind);
    } else {
        for (;;) {
            errstack_t *busy = access_test(access, mode, kind);
            if (busy == nullptr)
                break;
            if (es_get_code(busy) != SQ_ERROR_BUSY)
                TL_FAIL("Unexpected error code.");
            es_destroy(busy);
            // The condition was created on the access mutex, so the wait gives the mutex up while
            // asleep and holds it again on return. The state may have changed by then, hence the
            // new test.
            condition_wait(access->condition);
        }
        *lock = access_grant(access, mode, kind);
    }
    tl_mutex_unlock(access->mutex);
    return error;
}

void sq_access_end(sq_access *access, sq_access_lock *lock) {
    sq_access_check(access);
    sq_access_lock_check(lock);
    tl_mutex_lock(access->mutex);
    switch (lock->mode) {
    case SQ_ACCESS_SHARED_READ:
    case SQ_ACCESS_SHARED_WRITE:
        TL_ASSERT(access->shared_readers > 0, "No shared read operation running.");
        access->shared_readers--;
        if (lock->mode == SQ_ACCESS_SHARED_WRITE) {
            TL_ASSERT(access->shared_writers > 0, "No shared write operation running.");
            access->shared_writers--;
        }
        break;
    case SQ_ACCESS_EXCLUSIVE_READ:
        TL_ASSERT(access->exclusive_reader, "No exclusive read operation running.");
        access->exclusive_reader = false;
        // Exclusive read set both flags at the grant, so it goes on to clear exclusive_writer as
        // well.
        [[fallthrough]];
    case SQ_ACCESS_EXCLUSIVE_WRITE:
        TL_ASSERT(access->exclusive_writer, "No exclusive write operation running.");
        access->exclusive_writer = false;
        break;
    default:
        TL_FAIL("Unknown access mode.");
    }
    if (lock->kind == SQ_ACCESS_KIND_VERIFY) {
        TL_ASSERT(access->verify_running, "Verify is not running.");
        access->verify_running = false;
    } else if (lock->kind == SQ_ACCESS_KIND_COMPACT) {
        TL_ASSERT(access->compact_running, "Compact is not running.");
        access->compact_running = false;
    }
    TL_ASSERT(access->granted > 0, "No access lock granted.");
    access->granted--;
    // Wakes all sleepers because they may want different modes: a single wake-up could reach a
    // request that still conflicts while another that now fits sleeps on.
    condition_broadcast(access->condition);
    // Runs under the access mutex, which keeps the list stable; each waiter's own mutex is taken
    // inside it, so the order is access mutex first, then waiter mutex.
    for (link_t *node = link_next(&access->waiters, &access->waiters); node != nullptr;
         node = link_next(&access->waiters, node))
        sq_access_waiter_notify(waiter_of(node), lock->sequence);
    tl_mutex_unlock(access->mutex);
    sq_access_lock_destroy(lock);
}

// Waits for the locks held at the time of the call and ignores later ones. If locks 1 to 3 were
// granted and 2 has ended, the waiter gets limit 3 and remaining 2; lock 4 does not count, and the
// ends of 1 and 3 release it. A caller that holds a lock itself would also wait for that one.
errstack_t *sq_access_wait(sq_access *access, log_t *log) {
    sq_access_check(access);
    tl_mutex_lock(access->mutex);
    if (access->granted == 0) {
        tl_mutex_unlock(access->mutex);
        return nullptr;
    }
    sq_access_waiter *waiter = nullptr;
    errstack_t *error = sq_access_waiter_create(access->last_sequence, access->granted, log, &waiter);
    if (error != nullptr) {
        tl_mutex_unlock(access->mutex);
        return error;
    }
    // Joins the list under the same hold of the mutex that read the two counts, so no lock can end
    // unnoticed in between.
    link_insert_before(&access->waiters, &waiter->link);
    // Must be released before the wait, since sq_access_end needs this mutex to report an end.
    tl_mutex_unlock(access->mutex);
    sq_access_waiter_wait(waiter);
    // The last notification comes from a thread still inside sq_access_end. Taking the access
    // mutex again lets that thread finish with the list and the waiter before the record is
    // unlinked and freed.
    tl_mutex_lock(access->mutex);
    link_remove(&waiter->link);
    sq_access_waiter_destroy(waiter);
    tl_mutex_unlock(access->mutex);
    return nullptr;
}

void sq_access_check(const sq_access *access) {
    TL_ASSERT(access != nullptr, "NULL.");
    TL_ASSERT(access->magic1 == SQ_ACCESS_MAGIC1, "Mag1.");
    TL_ASSERT(access->magic2 == SQ_ACCESS_MAGIC2, "Mag2.");
}

// ---- Locks ------------------------------------------------------------------------

sq_access_lock *sq_access_lock_create(uint32_t mode, uint32_t kind, uint64_t sequence) {
    auto *lock = static_cast<sq_access_lock *>(mem_alloc(sizeof(sq_access_lock)));
    lock->magic1 = SQ_ACCESS_LOCK_MAGIC1;
    lock->mode = mode;
    lock->kind = kind;
    lock->sequence = sequence;
    lock->magic2 = SQ_ACCESS_LOCK_MAGIC2;
    return lock;
}

void sq_access_lock_destroy(sq_access_lock *lock) {
    sq_access_lock_check(lock);
    // The dead values make a later check of a stale pointer fail while the memory has not been
    // reused.
    lock->magic1 = SQ_ACCESS_LOCK_DEAD1;
    lock->magic2 = SQ_ACCESS_LOCK_DEAD2;
    mem_free(lock);
}

uint32_t sq_access_lock_get_mode(const sq_access_lock *lock) {
    sq_access_lock_check(lock);
    return lock->mode;
}

uint32_t sq_access_lock_get_kind(const sq_access_lock *lock) {
    sq_access_lock_check(lock);
    return lock->kind;
}

uint64_t sq_access_lock_get_sequence(const sq_access_lock *lock) {
    sq_access_lock_check(lock);
    return lock->sequence;
}

void sq_access_lock_check(const sq_access_lock *lock) {
    TL_ASSERT(lock != nullptr, "NULL.");
    TL_ASSERT(lock->magic1 == SQ_ACCESS_LOCK_MAGIC1, "Mag1.");
    TL_ASSERT(lock->magic2 == SQ_ACCESS_LOCK_MAGIC2, "Mag2.");
}

// ---- Waiters ----------------------------------------------------------------------

errstack_t *sq_access_waiter_create(uint64_t sequence_limit, uint64_t remaining, log_t *log,
                                    sq_access_waiter **waiter) {
    // The caller must pass a pointer already set to NULL; it stays NULL on failure.
    TL_ASSERT(waiter != nullptr && *waiter == nullptr, "Null access waiter check.");
    tl_mutex_t *mutex = nullptr;
    condition_t *condition = nullptr;
    errstack_t *error = create_mutex_and_condition(log, &mutex, &condition);
    if (error != nullptr)
        return error;
    auto *record = static_cast<sq_access_waiter *>(mem_alloc(sizeof(sq_access_waiter)));
    record->magic1 = SQ_ACCESS_WAITER_MAGIC1;
    record->sequence_limit = sequence_limit;
    record->remaining = remaining;
    record->condition = condition;
    record->mutex = mutex;
    link_init(&record->link);
    record->magic2 = SQ_ACCESS_WAITER_MAGIC2;
    *waiter = record;
    return nullptr;
}

void sq_access_waiter_wait(sq_access_waiter *waiter) {
    sq_access_waiter_check(waiter);
    tl_mutex_lock(waiter->mutex);
    // Testing the count first covers a last notification that arrived before the wait began; the
    // loop covers wake-ups with locks still outstanding.
    while (waiter->remaining > 0)
        condition_wait(waiter->condition);
    tl_mutex_unlock(waiter->mutex);
}

void sq_access_waiter_notify(sq_access_waiter *waiter, uint64_t sequence) {
    sq_access_waiter_check(waiter);
    tl_mutex_lock(waiter->mutex);
    // A sequence above the limit belongs to a lock granted after the snapshot. The test for zero
    // keeps the unsigned count from wrapping.
    if (sequence <= waiter->sequence_limit && waiter->remaining > 0) {
        waiter->remaining--;
        if (waiter->remaining == 0)
            condition_signal(waiter->condition);
    }
    tl_mutex_unlock(waiter->mutex);
}

uint64_t sq_access_waiter_get_remaining(sq_access_waiter *waiter) {
    sq_access_waiter_check(waiter);
    tl_mutex_lock(waiter->mutex);
    uint64_t remaining = waiter->remaining;
    tl_mutex_unlock(waiter->mutex);
    return remaining;
}

void sq_access_waiter_destroy(sq_access_waiter *waiter) {
    sq_access_waiter_check(waiter);
    condition_destroy(waiter->condition);
    tl_mutex_destroy(waiter->mutex);
    waiter->magic1 = SQ_ACCESS_WAITER_DEAD1;
    waiter->magic2 = SQ_ACCESS_WAITER_DEAD2;
    mem_free(waiter);
}

void sq_access_waiter_check(const sq_access_waiter *waiter) {
    TL_ASSERT(waiter != nullptr, "access_waiter is NULL.");
    TL_ASSERT(waiter->magic1 == SQ_ACCESS_WAITER_MAGIC1, "Access waiter MAG1.");
    TL_ASSERT(waiter->magic2 == SQ_ACCESS_WAITER_MAGIC2, "Access waiter MAG2.");
}
