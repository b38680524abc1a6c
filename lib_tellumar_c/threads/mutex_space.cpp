// Mutex spaces: a hash table from lock names to reference-counted member records,
// read under the shared space lock and changed under the exclusive one, with a pool
// of spare records refilled by a clean-up every threshold unlocks.
#include "threads/mutex_space.h"

#include "base/assertion.h"
#include "base/tl_sanitizer.h"
#include "containers/hash_table.h"
#include "containers/object_pool.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

#if TL_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

static constexpr const char *AS_MODULE = "mutex_space";

namespace {

// A new record with a new member named with the member name, or NULL.
mutex_space_record_t *record_create(mutex_space_t *space) {
    const char *name = rope_get_string(space->member_name);
    void *member = space->kind == MUTEX_SPACE_SHARED ? static_cast<void *>(mutex_shared_create(name, space->rank))
                                                     : static_cast<void *>(tl_mutex_create(name, false, space->rank));
    if (member == nullptr)
        return nullptr;
    auto *record = static_cast<mutex_space_record_t *>(mem_alloc(sizeof(mutex_space_record_t)));
    record->magic = MUTEX_SPACE_RECORD_MAGIC;
    atomic32_init(&record->references, 0);
    record->member = member;
#if TL_ADDRESS_SANITIZER
    // The name table keeps its copy of the pointer at any byte offset, where
    // LeakSanitizer does not look: a leak check while names are held (a fuzzer checks
    // after inputs) would report the record and its member.
    __lsan_ignore_object(record);
#endif
    return record;
}

void record_destroy(const mutex_space_t *space, mutex_space_record_t *record) {
    if (record->magic != MUTEX_SPACE_RECORD_MAGIC) {
        TL_FAIL("Mutex space record mag1.");
        return;
    }
    if (space->kind == MUTEX_SPACE_SHARED)
        mutex_shared_destroy(static_cast<mutex_shared_t *>(record->member));
    else
        tl_mutex_destroy(static_cast<tl_mutex_t *>(record->member));
    record->magic = MUTEX_SPACE_RECORD_DEAD;
    mem_free(record);
}

// Adds n spare records; false when a member cannot be made.
bool add_spares(mutex_space_t *space, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        mutex_space_record_t *record = record_create(space);
        if (record == nullptr)
            return false;
        object_pool_put_object(space->spares, record);
    }
    return true;
}

// Under the held space lock: the table's record of the name with one more
// reference, or NULL when the name is absent.
mutex_space_record_t *referenced(mutex_space_t *space, const void *lock_name) {
    void *value = hash_table_find(space->table, lock_name);
    if (value == nullptr)
        return nullptr;
    mutex_space_record_t *record;
    block_mem_copy(&record, value, sizeof record);
    TL_ASSERT(record->magic == MUTEX_SPACE_RECORD_MAGIC, "Mutex space record mag1.");
    atomic32_add(&record->references, 1);
    return record;
}

// The record of the name with one more reference, made (or taken from the spares)
// when the name is new.
mutex_space_record_t *record_lookup(mutex_space_t *space, const void *lock_name) {
    mutex_shared_lock(space->space_lock, MUTEX_SHARED_LOCK_SHARED);
    mutex_space_record_t *record = referenced(space, lock_name);
    mutex_shared_unlock(space->space_lock, MUTEX_SHARED_LOCK_SHARED);
    if (record != nullptr)
        return record;

    // Another thread may add the name between the two locks: look again.
    mutex_shared_lock(space->space_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    record = referenced(space, lock_name);
    if (record == nullptr) {
        if (object_pool_count(space->spares) > 0) {
            record = static_cast<mutex_space_record_t *>(object_pool_get_object(space->spares, nullptr));
            TL_ASSERT(atomic32_get(&record->references) == 0, "Mutex from pool has non-zero refcount.");
        } else {
            record = record_create(space);
            TL_ASSERT(record != nullptr, "Could not create mutex record.");
        }
        atomic32_set(&record->references, 1);
        if (hash_table_insert(space->table, lock_name, &record))
            TL_FAIL("Mutex already present.");
    }
    mutex_shared_unlock(space->space_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    return record;
}

// Returns every record without references to the spares and drops its name.
void clean_up(mutex_space_t *space) {
    mutex_shared_lock(space->space_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    // The key is copied out because the removal may shift other entries over it.
    auto *key = static_cast<uint8_t *>(mem_alloc(space->lock_name_size));
    uwide iterator;
    hash_table_iterate_begin(space->table, &iterator);
    void *value = nullptr;
    while (void *entry = hash_table_iterate_next(space->table, &iterator, &value)) {
        if (value == nullptr) {
            TL_FAIL("Value not found.");
            break;
        }
        mutex_space_record_t *record;
        block_mem_copy(&record, value, sizeof record);
        if (atomic32_get(&record->references) != 0)
            continue;
        block_mem_copy(key, entry, space->lock_name_size);
        object_pool_put_object(space->spares, record);
        TL_ASSERT(hash_table_remove_iterating(space->table, key, &iterator), "Key not removed.");
    }
    mem_free(key);
    atomic32_set(&space->unlock_counter, 0);
    mutex_shared_unlock(space->space_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
}

}  // namespace

mutex_space_t *mutex_space_create_with_threshold(const char *name, uint64_t lock_name_size, uint64_t expected,
                                                 int32_t rank, uint8_t kind, int32_t threshold) {
    if (kind > MUTEX_SPACE_SHARED) {
        TL_FAIL("Unknown mutex space kind.");
        return nullptr;
    }
    if (lock_name_size < 4) {
        TL_FAIL("Lockname_size must be at least 4.");
        return nullptr;
    }
    if (threshold <= 0) {
        TL_FAIL("Cleanup threshold must be greater than zero.");
        return nullptr;
    }
    auto *space = static_cast<mutex_space_t *>(mem_alloc(sizeof(mutex_space_t)));
    space->magic1 = MUTEX_SPACE_MAGIC1;
    space->lock_name_size = lock_name_size;
    space->rank = rank;
    space->main_name = rope_create_printf("%s main mutex", name);
    space->member_name = rope_create_printf("%s mutex space shared mutex", name);
    space->space_lock = mutex_shared_create(rope_get_string(space->main_name), rank);
    space->table = hash_table_create(HASH_TABLE_LINEAR, expected, lock_name_size, sizeof(mutex_space_record_t *));
    atomic32_init(&space->unlock_counter, 0);
    space->cleanup_threshold = threshold;
    uint64_t spares = expected + static_cast<uint64_t>(threshold);
    space->spares = object_pool_create(spares);
    space->kind = kind;
    space->magic2 = MUTEX_SPACE_MAGIC2;
    if (space->space_lock == nullptr || !add_spares(space, spares)) {
        mutex_space_destroy(space);
        return nullptr;
    }
    hash_table_reserve(space->table, spares);
    return space;
}

mutex_space_t *mutex_space_create(const char *name, uint64_t lock_name_size, uint64_t expected, int32_t rank,
                                  uint8_t kind) {
    return mutex_space_create_with_threshold(name, lock_name_size, expected, rank, kind,
                                             MUTEX_SPACE_DEFAULT_THRESHOLD);
}

void mutex_space_destroy(mutex_space_t *space) {
    mutex_space_check(space);
    space->magic1 = MUTEX_SPACE_DEAD1;
    space->magic2 = MUTEX_SPACE_DEAD2;
    if (space->space_lock != nullptr)
        mutex_shared_destroy(space->space_lock);
    uwide iterator;
    hash_table_iterate_begin(space->table, &iterator);
    void *value = nullptr;
    while (hash_table_iterate_next(space->table, &iterator, &value) != nullptr) {
        mutex_space_record_t *record;
        block_mem_copy(&record, value, sizeof record);
        record_destroy(space, record);
    }
    hash_table_destroy(space->table);
    while (object_pool_count(space->spares) > 0) {
        auto *record = static_cast<mutex_space_record_t *>(object_pool_get_object(space->spares, nullptr));
        TL_ASSERT(atomic32_get(&record->references) == 0, "Mutex from pool has non-zero refcount.");
        record_destroy(space, record);
    }
    object_pool_destroy(space->spares);
    rope_destroy(space->main_name);
    rope_destroy(space->member_name);
    mem_free(space);
}

void mutex_space_lock(mutex_space_t *space, uint32_t mode, const void *lock_name) {
    mutex_space_check(space);
    mutex_space_record_t *record = record_lookup(space, lock_name);
    // The reference stays counted while the lock is held.
    if (space->kind == MUTEX_SPACE_SHARED)
        mutex_shared_lock(static_cast<mutex_shared_t *>(record->member), mode);
    else
        tl_mutex_lock(static_cast<tl_mutex_t *>(record->member));
}

bool mutex_space_try_lock(mutex_space_t *space, uint32_t mode, const void *lock_name) {
    mutex_space_check(space);
    mutex_space_record_t *record = record_lookup(space, lock_name);
    bool taken = space->kind == MUTEX_SPACE_SHARED
                     ? mutex_shared_try_lock(static_cast<mutex_shared_t *>(record->member), mode)
                     : tl_mutex_try_lock(static_cast<tl_mutex_t *>(record->member));
    if (!taken)
        atomic32_decrement(&record->references);
    return taken;
}

void mutex_space_unlock(mutex_space_t *space, uint32_t mode, const void *lock_name) {
    mutex_space_check(space);
    mutex_space_record_t *record = record_lookup(space, lock_name);
    if (space->kind == MUTEX_SPACE_SHARED)
        mutex_shared_unlock(static_cast<mutex_shared_t *>(record->member), mode);
    else
        tl_mutex_unlock(static_cast<tl_mutex_t *>(record->member));
    // The lookup's reference and the lock's.
    atomic32_add(&record->references, -2);
    if (atomic32_add_fetch(&space->unlock_counter, 1) == space->cleanup_threshold)
        clean_up(space);
}

bool mutex_space_reserve(mutex_space_t *space, uint64_t n) {
    mutex_space_check(space);
    mutex_shared_lock(space->space_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    bool made = add_spares(space, n);
    hash_table_reserve(space->table, n);
    mutex_shared_unlock(space->space_lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    return made;
}

void mutex_space_check(const mutex_space_t *space) {
    if (space == nullptr) {
        TL_FAIL("NULL.");
        return;
    }
    TL_ASSERT(space->magic1 == MUTEX_SPACE_MAGIC1, "Magic1.");
    TL_ASSERT(space->magic2 == MUTEX_SPACE_MAGIC2, "Magic2.");
}

void mutex_space_assert_held(const mutex_space_t *, uint32_t, const void *) {}
