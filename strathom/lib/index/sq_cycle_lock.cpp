/*
 * Keeps the state that goes with one held cycle: the cycle cache, the context of the last lookup,
 * a list of stale entries and a borrowed bucket buffer. It takes and frees no mutex itself.
 * sq_cycle_lock_init must come first and sq_cycle_lock_release last; in between, the other
 * functions check the magics before they touch a field. Stale entries are matched by partial hash
 * and cluster.
 */
#include "index/sq_cycle_lock.h"

#include "base/assertion.h"
#include "containers/array.h"

static constexpr const char *AS_MODULE = "sq_cycle_lock";

namespace {

sq_index_entry_t entry_of(const uint8_t *chunklet_hash, uint32_t cluster) {
    return sq_index_entry_t{sq_cycle_lock_partial_hash(chunklet_hash), cluster};
}

bool same(const sq_index_entry_t *a, const sq_index_entry_t &b) { return a->hash == b.hash && a->cluster == b.cluster; }

}  // namespace

// Reads the first 8 bytes as a little-endian number on any host: bytes 01 02 followed by six zeros
// give 0x0201. Chunklets that share these bytes and the cluster count as the same stale entry.
uint64_t sq_cycle_lock_partial_hash(const uint8_t *chunklet_hash) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | chunklet_hash[i];
    return value;
}

// Overwrites every field without reading the old ones, so raw memory is fine, but a lock still
// held would lose its stale list.
void sq_cycle_lock_init(sq_cycle_lock_t *lock, sq_cycle_cache_t *cycle) {
    TL_ASSERT(cycle != nullptr, "Cycle cache must not be NULL.");
    TL_ASSERT(lock != nullptr, "Cycle lock is NULL.");
    lock->magic1 = SQ_CYCLE_LOCK_MAGIC1;
    lock->cycle = cycle;
    lock->context = sq_cycle_lookup_context_t{0, 0};
    lock->stale = nullptr;
    lock->bucket = nullptr;
    lock->magic2 = SQ_CYCLE_LOCK_MAGIC2;
    sq_cycle_lock_check(lock);
}

void sq_cycle_lock_check(const sq_cycle_lock_t *lock) {
    TL_ASSERT(lock != nullptr, "Cycle lock is NULL.");
    TL_ASSERT(lock->magic1 == SQ_CYCLE_LOCK_MAGIC1, "Cycle lock mag1.");
    TL_ASSERT(lock->magic2 == SQ_CYCLE_LOCK_MAGIC2, "Cycle lock mag2.");
}

// Answers false for NULL or a released lock where sq_cycle_lock_check would assert.
bool sq_cycle_lock_is_locked(const sq_cycle_lock_t *lock) {
    return lock != nullptr && lock->magic1 == SQ_CYCLE_LOCK_MAGIC1 && lock->magic2 == SQ_CYCLE_LOCK_MAGIC2 &&
           lock->cycle != nullptr;
}

uint32_t sq_cycle_lock_get_cycle_number(const sq_cycle_lock_t *lock) {
    sq_cycle_lock_check(lock);
    TL_ASSERT(lock->cycle != nullptr, "Cycle lock object must be locked.");
    return lock->cycle->holder.number;
}

sq_cycle_cache_t *sq_cycle_lock_get_cycle_cache(const sq_cycle_lock_t *lock) {
    sq_cycle_lock_check(lock);
    return lock->cycle;
}

sq_cycle_lookup_context_t *sq_cycle_lock_get_lookup_context(sq_cycle_lock_t *lock) {
    sq_cycle_lock_check(lock);
    return &lock->context;
}

// The list is created on first use. Duplicates are not filtered out; sq_cycle_lock_remove_stale
// copes with them.
void sq_cycle_lock_add_stale(sq_cycle_lock_t *lock, const uint8_t *chunklet_hash, uint32_t cluster) {
    sq_cycle_lock_check(lock);
    if (lock->stale == nullptr)
        lock->stale = array_create(sizeof(sq_index_entry_t));
    const sq_index_entry_t entry = entry_of(chunklet_hash, cluster);
    array_append(lock->stale, &entry);
}

bool sq_cycle_lock_has_stale(const sq_cycle_lock_t *lock, const uint8_t *chunklet_hash, uint32_t cluster) {
    sq_cycle_lock_check(lock);
    if (lock->stale == nullptr)
        return false;
    const sq_index_entry_t entry = entry_of(chunklet_hash, cluster);
    for (uwide i = 0; i < array_get_length(lock->stale); ++i)
        if (same(static_cast<const sq_index_entry_t *>(array_get(lock->stale, i)), entry))
            return true;
    return false;
}

// Removes every copy of the entry and returns how many entries remain. At 0 the empty list stays
// allocated until release.
uwide sq_cycle_lock_remove_stale(sq_cycle_lock_t *lock, const uint8_t *chunklet_hash, uint32_t cluster) {
    sq_cycle_lock_check(lock);
    TL_ASSERT(lock->stale != nullptr, "Cycle lock contains no stale entries.");
    const sq_index_entry_t entry = entry_of(chunklet_hash, cluster);
    bool found = false;
    // Runs from the end so that a removal does not shift entries still to be visited. A length of
    // 3 visits 2, 1, 0; a length of 0 visits nothing.
    for (uwide i = array_get_length(lock->stale); i-- > 0;) {
        if (same(static_cast<const sq_index_entry_t *>(array_get(lock->stale, i)), entry)) {
            array_remove(lock->stale, i);
            found = true;
        }
    }
    TL_ASSERT(found, "Cycle lock does not contain stale entry.");
    return array_get_length(lock->stale);
}

// NULL until the first stale entry is added. The list still belongs to the lock, and release
// destroys it.
array_t *sq_cycle_lock_get_stale_entries(const sq_cycle_lock_t *lock) {
    sq_cycle_lock_check(lock);
    return lock->stale;
}

uint8_t *sq_cycle_lock_get_bucket(const sq_cycle_lock_t *lock) {
    sq_cycle_lock_check(lock);
    return lock->bucket;
}

void sq_cycle_lock_set_bucket(sq_cycle_lock_t *lock, uint8_t *bucket) {
    sq_cycle_lock_check(lock);
    TL_ASSERT(lock->bucket == nullptr, "Cycle lock bucket can only be set once.");
    lock->bucket = bucket;
}

// Frees the stale list only; the cycle cache and the bucket are just forgotten and remain with
// their owners. A second release asserts, as the magics no longer match.
void sq_cycle_lock_release(sq_cycle_lock_t *lock) {
    TL_ASSERT(sq_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
    if (lock->stale != nullptr)
        array_destroy(lock->stale);
    lock->stale = nullptr;
    lock->cycle = nullptr;
    lock->bucket = nullptr;
    lock->magic1 = SQ_CYCLE_LOCK_DEAD1;
    lock->magic2 = SQ_CYCLE_LOCK_DEAD2;
    TL_ASSERT(!sq_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
}
