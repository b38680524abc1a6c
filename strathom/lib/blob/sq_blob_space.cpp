/*
 * Lets threads that work on the same BLOB tag find one common record and lock each other out
 * through it. A hash table leads from tag bytes to records in use, and a pool holds the idle ones.
 * A holder takes a reference, which creates or finds the table entry, then locks and unlocks the
 * record, then releases it, and the last release sends the record back to the pool. The space
 * mutex is held briefly for bookkeeping, while Read and Write waits happen on the record's own tag
 * lock, so a long wait on one tag does not stall the others. Delete waits on a condition tied to
 * the space mutex, because its grant depends on the reference count.
 */
#include "blob/sq_blob_space.h"

#include <cstring>

#include "base/assertion.h"
#include "blob/sq_blob_lock.h"
#include "containers/hash_table.h"
#include "containers/object_pool.h"
#include "engine/sq_blob_tag.h"
#include "files/o_stream.h"
#include "memory/mem_thin.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "sq_blob_space";

namespace {

// Largest int32_t value: a lock or delete-request count that reaches it trips an assertion one
// step before the signed counter would overflow.
constexpr int32_t kCountLimit = 0x7FFFFFFF;

// The condition is bound to the space mutex, so that mutex must exist before the first record is
// made and must outlive the last one.
sq_blob_record_t *record_create(tl_mutex_t *mutex) {
    auto *record = static_cast<sq_blob_record_t *>(mem_alloc(sizeof(sq_blob_record_t)));
    record->magic1 = SQ_BLOB_RECORD_MAGIC1;
    record->references = 0;
    condition_init(&record->condition, mutex);
    atomic32_init(&record->delete_requests, 0);
    atomic32_init(&record->locks, 0);
    atomic32_init(&record->changes, 0);
    mutex_shared_init(&record->tag_lock, "BLOB tag shared mutex", TL_MUTEX_RANK_NONE);
    record->magic2 = SQ_BLOB_RECORD_MAGIC2;
    return record;
}

void record_destroy(sq_blob_record_t *record) {
    record->magic2 = SQ_BLOB_RECORD_DEAD2;
    atomic32_destroy(&record->delete_requests);
    atomic32_destroy(&record->locks);
    atomic32_destroy(&record->changes);
    condition_deinit(&record->condition);
    mutex_shared_deinit(&record->tag_lock);
    record->magic1 = SQ_BLOB_RECORD_DEAD1;
    mem_free(record);
}

void check_tag(const void *tag) { TL_ASSERT(tag != nullptr, "NULL BLOB tag."); }

// The record a table value points to (values follow keys of any width: unaligned).
sq_blob_record_t *record_at(const void *value) {
    sq_blob_record_t *record = nullptr;
    // A lookup that found nothing passes NULL in and gets NULL out, which is how
    // sq_blob_space_find reports an unknown tag.
    if (value != nullptr)
        memcpy(&record, value, sizeof record);
    return record;
}

// Wakes the Delete lockers of `record` when every holder asks for Delete. Under the
// space mutex. All waiters wake and re-check, so several deleters proceed one after
// another as each unlocks.
void signal_deleters(sq_blob_record_t *record) {
    int32_t deletes = atomic32_get(&record->delete_requests);
    // With 3 references and 2 delete requests nobody is woken; once the third holder releases, 2
    // >= 2 holds and the deleters wake. Testing for a positive count first also keeps a negative
    // value from turning into a huge unsigned one in the cast.
    if (deletes > 0 && static_cast<uint32_t>(deletes) >= record->references)
        condition_broadcast(&record->condition);
}

void add_lock(sq_blob_record_t *record) {
    // The increment is part of the asserted condition, so the count relies on TL_ASSERT evaluating
    // its argument.
    TL_ASSERT(atomic32_add_fetch(&record->locks, 1) != kCountLimit, "Too many locks on blob tag.");
}

void add_delete_request(sq_blob_record_t *record) {
    TL_ASSERT(atomic32_add_fetch(&record->delete_requests, 1) < kCountLimit, "Too many delete requests.");
}

// The Delete grant rule, under the space mutex.
bool delete_allowed(const sq_blob_record_t *record) {
    // A deleter counts its own request before asking, so a sole holder passes with 1 >= 1. The
    // rule says nothing about the tag lock: callers combine it with a try-lock, which admits one
    // deleter at a time.
    return static_cast<uint32_t>(atomic32_get(&record->delete_requests)) >= record->references;
}

// Releases the tag lock of `type` and the counts that go with it (no signalling).
void release_lock(sq_blob_record_t *record, uint32_t type) {
    // The tag lock goes first and the counts after it. Callers must run signal_deleters
    // afterwards, since a sleeping deleter does not notice the change by itself.
    switch (type) {
    case SQ_BLOB_LOCK_UNLOCKED:
        TL_FAIL("Can not unlock %d.", static_cast<int>(type));
        return;
    case SQ_BLOB_LOCK_READ:
        mutex_shared_unlock(&record->tag_lock, MUTEX_SHARED_LOCK_SHARED);
        break;
    case SQ_BLOB_LOCK_WRITE:
        mutex_shared_unlock(&record->tag_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        break;
    default:
        mutex_shared_unlock(&record->tag_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        TL_ASSERT(atomic32_decrement_fetch(&record->delete_requests) >= 0, "Delete reference becomes negative.");
        break;
    }
    TL_ASSERT(atomic32_decrement_fetch(&record->locks) >= 0, "BLOB tag lock count under run.");
}

// Takes the tag lock of `type`, waiting.
void acquire_lock(sq_blob_space_t *space, sq_blob_record_t *record, uint32_t type) {
    // Counted before the wait, so that the count covers waiting threads too and the last release
    // can assert that none is left.
    add_lock(record);
    switch (type) {
    case SQ_BLOB_LOCK_UNLOCKED:
        TL_FAIL("Invalid lock type %d.", static_cast<int>(type));
        return;
    case SQ_BLOB_LOCK_READ:
        mutex_shared_lock(&record->tag_lock, MUTEX_SHARED_LOCK_SHARED);
        return;
    case SQ_BLOB_LOCK_WRITE:
        mutex_shared_lock(&record->tag_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        return;
    default:
        break;
    }
    // Must come before the test below: without its own request counted, a sole holder would
    // compare 0 with 1 and sleep with nobody left to wake it.
    add_delete_request(record);
    // Wait while a holder is not a deleter, and while the tag lock is held: whoever
    // holds it signals the condition on unlock, so the deleter sleeps instead of
    // retrying on the space mutex.
    tl_mutex_lock(space->mutex);
    for (;;) {
        // The grant rule is tested first, so the tag lock is not taken while some holder has yet
        // to ask for Delete. A broadcast wakes every waiter but the try-lock lets one through,
        // hence the loop. The grant is judged at this moment: a thread that references the tag
        // later is held off by the tag lock when it asks for a lock of its own.
        if (delete_allowed(record) && mutex_shared_try_lock(&record->tag_lock, MUTEX_SHARED_LOCK_EXCLUSIVE))
            break;
        condition_wait(&record->condition);
    }
    tl_mutex_unlock(space->mutex);
}

}  // namespace

void sq_blob_space_check(const sq_blob_space_t *space) {
    if (space == nullptr) {
        TL_FAIL("NULL BLOB space object.");
        return;
    }
    if (space->magic1 != SQ_BLOB_SPACE_MAGIC1)
        TL_FAIL("BLOB space magic 1.");
    else if (space->magic2 != SQ_BLOB_SPACE_MAGIC2)
        TL_FAIL("BLOB space magic 2.");
}

void sq_blob_record_check(const sq_blob_record_t *record) {
    if (record == nullptr) {
        TL_FAIL("NULL BLOB record object.");
        return;
    }
    if (record->magic1 != SQ_BLOB_RECORD_MAGIC1)
        TL_FAIL("BLOB record magic 1.");
    else if (record->magic2 != SQ_BLOB_RECORD_MAGIC2)
        TL_FAIL("BLOB record magic 2.");
}

sq_blob_space_t *sq_blob_space_create(uint64_t record_count, uint64_t tag_width) {
    TL_ASSERT(tag_width <= SQ_BLOB_TAG_MAX, "BLOB tag width is too long.");
    auto *space = static_cast<sq_blob_space_t *>(mem_alloc(sizeof(sq_blob_space_t)));
    space->magic1 = SQ_BLOB_SPACE_MAGIC1;
    // Made before the records, whose conditions are bound to it.
    space->mutex = tl_mutex_create("BLOB space mutex", false, TL_MUTEX_RANK_NONE);
    space->tag_width = tag_width;
    space->tags = hash_table_create(HASH_TABLE_LINEAR, record_count, tag_width, sizeof(sq_blob_record_t *));
    space->pool = object_pool_create(record_count);
    space->records = record_count;
    space->take_total = 0;
    space->drop_total = 0;
    space->magic2 = SQ_BLOB_SPACE_MAGIC2;
    for (uint64_t i = 0; i < record_count; ++i)
        object_pool_put_object(space->pool, record_create(space->mutex));
    return space;
}

void sq_blob_space_destroy(sq_blob_space_t *space) {
    sq_blob_space_check(space);
    space->magic1 = SQ_BLOB_SPACE_DEAD1;
    uwide referenced = hash_table_count(space->tags);
    // With no tag referenced every record is back in the pool, so draining the pool below frees
    // them all, including those added when it ran empty.
    TL_ASSERT(referenced == 0, "Destroying BLOB space with %llu referenced records.",
              static_cast<unsigned long long>(referenced));
    hash_table_destroy(space->tags);
    while (object_pool_count(space->pool) > 0)
        record_destroy(static_cast<sq_blob_record_t *>(object_pool_get_object(space->pool, nullptr)));
    object_pool_destroy(space->pool);
    // Destroyed after the records, because their conditions refer to it.
    tl_mutex_destroy(space->mutex);
    space->magic2 = SQ_BLOB_SPACE_DEAD2;
    mem_free(space);
}

sq_blob_record_t *sq_blob_space_reference(sq_blob_space_t *space, const void *tag) {
    sq_blob_space_check(space);
    check_tag(tag);
    tl_mutex_lock(space->mutex);
    sq_blob_record_t *record = nullptr;
    if (void *found = hash_table_find(space->tags, tag); found != nullptr) {
        record = record_at(found);
        // One more reference would wrap the count to 0 and make a heavily used record look free.
        // The count and the totals stay as they are on this path, and the mutex is let go before
        // the failure is raised.
        if (record->references == 0xFFFFFFFF) {
            char text[SQ_BLOB_TAG_HEX_SIZE];
            sq_blob_tag_bytes_to_hex(tag, space->tag_width, text);
            tl_mutex_unlock(space->mutex);
            TL_FAIL("Too many references on BLOB tag %s.", text);
            return record;
        }
        record->references++;
    } else {
        if (object_pool_count(space->pool) == 0) {
            // More tags in use than the creator planned for: grow rather than fail.
            object_pool_put_object(space->pool, record_create(space->mutex));
            space->records++;
        }
        record = static_cast<sq_blob_record_t *>(object_pool_get_object(space->pool, nullptr));
        record->references = 1;
        // A pooled record still carries the values of its previous tag, so the counts start afresh
        // here. The change count restarts at 0 as well.
        atomic32_set(&record->delete_requests, 0);
        atomic32_set(&record->changes, 0);
        atomic32_set(&record->locks, 0);
        // The table stores the pointer, not the record, so the record keeps its address while the
        // table changes.
        hash_table_insert(space->tags, tag, &record);
    }
    space->take_total++;
    tl_mutex_unlock(space->mutex);
    return record;
}

// The caller must have unlocked first, and must pass the tag the record was referenced with: the
// table entry is removed by tag, not by record.
void sq_blob_space_release(sq_blob_space_t *space, sq_blob_record_t *record, const void *tag) {
    sq_blob_space_check(space);
    sq_blob_record_check(record);
    check_tag(tag);
    tl_mutex_lock(space->mutex);
    int32_t deletes = atomic32_get(&record->delete_requests);
    if (record->references == 0) {
        tl_mutex_unlock(space->mutex);
        TL_FAIL("Referenced tag has 0 volatile reference count.");
        return;
    }
    record->references--;
    if (record->references == 0) {
        TL_ASSERT(atomic32_get(&record->locks) == 0,
                  "BLOB tag became unreferenced, but still has locked/locking threads.");
        TL_ASSERT(deletes == 0, "BLOB tag became unreferenced, with thread performing delete operation.");
        // The entry leaves the table before the record enters the pool, both under the mutex, so
        // no lookup can reach a record that is idle or already serving another tag.
        hash_table_remove(space->tags, tag);
        object_pool_put_object(space->pool, record);
    } else if (deletes > 0 && static_cast<uint32_t>(deletes) >= record->references) {
        // Dropping a reference can satisfy the grant rule: with 2 references and 1 delete request,
        // this release leaves 1 >= 1 and the waiting deleter may go on.
        condition_broadcast(&record->condition);
    }
    space->drop_total++;
    tl_mutex_unlock(space->mutex);
}

// The mutex is released before the pointer is returned, so the result is usable only while
// somebody is known to hold a reference. After the last release the record may serve a different
// tag.
sq_blob_record_t *sq_blob_space_find(sq_blob_space_t *space, const void *tag) {
    sq_blob_space_check(space);
    check_tag(tag);
    tl_mutex_lock(space->mutex);
    sq_blob_record_t *record = record_at(hash_table_find(space->tags, tag));
    tl_mutex_unlock(space->mutex);
    return record;
}

void sq_blob_space_lock(sq_blob_space_t *space, sq_blob_record_t *record, const void *tag, uint32_t type) {
    sq_blob_space_check(space);
    sq_blob_record_check(record);
    check_tag(tag);
    sq_blob_lock_check_type(type);
    acquire_lock(space, record, type);
}

bool sq_blob_space_try_lock(sq_blob_space_t *space, sq_blob_record_t *record, const void *tag, uint32_t type) {
    sq_blob_space_check(space);
    sq_blob_record_check(record);
    check_tag(tag);
    sq_blob_lock_check_type(type);
    add_lock(record);
    bool taken = false;
    switch (type) {
    case SQ_BLOB_LOCK_UNLOCKED:
        TL_FAIL("Invalid lock type %d.", static_cast<int>(type));
        break;
    case SQ_BLOB_LOCK_READ:
        taken = mutex_shared_try_lock(&record->tag_lock, MUTEX_SHARED_LOCK_SHARED);
        break;
    case SQ_BLOB_LOCK_WRITE:
        taken = mutex_shared_try_lock(&record->tag_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        break;
    default:
        // Request, test and undo share one hold of the mutex, so a deleter waiting in acquire_lock
        // cannot be granted on the strength of a request that is about to be withdrawn.
        tl_mutex_lock(space->mutex);
        add_delete_request(record);
        taken = delete_allowed(record) && mutex_shared_try_lock(&record->tag_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
        if (!taken)
            atomic32_decrement(&record->delete_requests);
        tl_mutex_unlock(space->mutex);
        break;
    }
    // Takes back the count added above, also for the Unlocked type, which leaves `taken` false.
    if (!taken)
        atomic32_decrement(&record->locks);
    return taken;
}

void sq_blob_space_unlock(sq_blob_space_t *space, sq_blob_record_t *record, const void *tag, uint32_t type) {
    sq_blob_space_check(space);
    sq_blob_record_check(record);
    check_tag(tag);
    sq_blob_lock_check_type(type);
    // Must precede the signal: a deleter woken while the tag lock is still held would fail its
    // try-lock and sleep again. Taking the mutex for the signal keeps it from falling between a
    // deleter's failed test and its wait.
    release_lock(record, type);
    tl_mutex_lock(space->mutex);
    // After a Delete unlock this often wakes nobody: of two deleters with 2 references, the first
    // one's unlock leaves 1 request against 2, and the second proceeds when the first releases its
    // reference.
    signal_deleters(record);
    tl_mutex_unlock(space->mutex);
}

void sq_blob_space_relock(sq_blob_space_t *space, sq_blob_record_t *old_record, const void *old_tag,
                          sq_blob_record_t *new_record, const void *new_tag, uint32_t type) {
    sq_blob_space_check(space);
    sq_blob_record_check(old_record);
    sq_blob_record_check(new_record);
    TL_ASSERT(old_tag != nullptr, "NULL old BLOB tag.");
    TL_ASSERT(new_tag != nullptr, "NULL new BLOB tag.");
    sq_blob_lock_check_type(type);
    // The move is not atomic. The old lock is given up before the new one is waited for, so the
    // thread holds neither in between, and what it read under the old lock may have changed. The
    // references on both records are untouched.
    release_lock(old_record, type);
    acquire_lock(space, new_record, type);
    tl_mutex_lock(space->mutex);
    signal_deleters(old_record);
    tl_mutex_unlock(space->mutex);
}

uint32_t sq_blob_record_bump_change_count(sq_blob_record_t *record) {
    sq_blob_record_check(record);
    return static_cast<uint32_t>(atomic32_add_fetch(&record->changes, 1));
}

// Values are comparable only while a reference is held throughout, because a record taken from the
// pool again starts at 0.
uint32_t sq_blob_record_get_change_count(const sq_blob_record_t *record) {
    sq_blob_record_check(record);
    return static_cast<uint32_t>(atomic32_get(&record->changes));
}

void sq_blob_space_print(sq_blob_space_t *space, o_stream_t *stream) {
    sq_blob_space_check(space);
    // Held for the whole print, so the table cannot change during the iteration and the figures
    // agree: takes minus drops equals the sum of the listed counts, for example 5 takes and 3
    // drops leave 2. Other threads' reference, release and unlock calls wait until the stream has
    // been written.
    tl_mutex_lock(space->mutex);
    o_stream_printf(stream,
                    "Total Volatile Reference Take Requests:  %llu\nTotal Volatile Referenced Drop Requests: "
                    "%llu\nCurrent Number of Referenced Tags:       %llu\nCurrent Number of Free Records:          "
                    "%llu\n",
                    static_cast<unsigned long long>(space->take_total),
                    static_cast<unsigned long long>(space->drop_total),
                    static_cast<unsigned long long>(hash_table_count(space->tags)),
                    static_cast<unsigned long long>(object_pool_count(space->pool)));
    o_stream_write_string(stream, "\nBLOB Space Referenced Tags: \n");
    uwide iterator = 0;
    if (hash_table_iterate_begin(space->tags, &iterator)) {
        void *value = nullptr;
        while (const void *key = hash_table_iterate_next(space->tags, &iterator, &value)) {
            char text[SQ_BLOB_TAG_HEX_SIZE];
            sq_blob_tag_bytes_to_hex(key, space->tag_width, text);
            o_stream_printf(stream, "Tag %s Volatile Reference Count: %10u\n", text,
                            record_at(value)->references);
        }
    }
    o_stream_write_string(stream, "\n");
    tl_mutex_unlock(space->mutex);
}
