// Cycle lock: the record through which one caller holds one index cycle between the
// chunklet index's lock and unlock. It lives in the caller's storage, refers to the
// cycle cache of the locked cycle and collects what operations under the lock
// leave for later: the context of the last lookup (for an insert at the same place),
// the stale (partial hash, cluster) pairs the matcher found (deleted at unlock) and one
// bucket buffer for cycles whose buckets are read from disk.
//
// A record belongs to the thread that locked it; mutual exclusion comes from the
// cycle's mutex in the index cache, held from check-out to return. Misuse is an
// assertion of module "sq_cycle_lock".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "index/sq_cycle_cache.h"
#include "index/sq_index_types.h"

struct array_t;

constexpr uint32_t SQ_CYCLE_LOCK_MAGIC1 = 0x9EA1ED42;
constexpr uint32_t SQ_CYCLE_LOCK_MAGIC2 = 0xE2CA258B;
constexpr uint32_t SQ_CYCLE_LOCK_DEAD1 = 0x615E12BD;
constexpr uint32_t SQ_CYCLE_LOCK_DEAD2 = 0x1D35DA74;

struct sq_cycle_lock_t {
    uint32_t magic1;
    sq_cycle_cache_t *cycle;            // of the locked cycle; NULL when not locked
    sq_cycle_lookup_context_t context;  // hash 0: no lookup pending
    array_t *stale;                     // sq_index_entry_t, created on first use
    uint8_t *bucket;                    // from the index's bucket slab, set at most once
    uint32_t magic2;
};

// Locks the record on `cycle` ("Cycle cache must not be NULL."): magics, cleared
// context, no stale list, no bucket.
void sq_cycle_lock_init(sq_cycle_lock_t *lock, sq_cycle_cache_t *cycle);
// Asserts "Cycle lock is NULL.", "Cycle lock mag1.", "Cycle lock mag2." in this order.
void sq_cycle_lock_check(const sq_cycle_lock_t *lock);
// Valid magics and a cycle; a NULL record is not locked.
bool sq_cycle_lock_is_locked(const sq_cycle_lock_t *lock);
uint32_t sq_cycle_lock_get_cycle_number(const sq_cycle_lock_t *lock);
sq_cycle_cache_t *sq_cycle_lock_get_cycle_cache(const sq_cycle_lock_t *lock);
sq_cycle_lookup_context_t *sq_cycle_lock_get_lookup_context(sq_cycle_lock_t *lock);
// The partial hash of a chunklet hash: its first 8 bytes, little-endian.
uint64_t sq_cycle_lock_partial_hash(const uint8_t *chunklet_hash);
// Appends the pair (duplicates kept).
void sq_cycle_lock_add_stale(sq_cycle_lock_t *lock, const uint8_t *chunklet_hash, uint32_t cluster);
bool sq_cycle_lock_has_stale(const sq_cycle_lock_t *lock, const uint8_t *chunklet_hash, uint32_t cluster);
// Removes every equal pair; returns how many entries are left. No list ("Cycle lock
// contains no stale entries.") or an absent pair ("Cycle lock does not contain stale
// entry.") asserts.
uwide sq_cycle_lock_remove_stale(sq_cycle_lock_t *lock, const uint8_t *chunklet_hash, uint32_t cluster);
// The list of sq_index_entry_t (owned by the record) or NULL.
array_t *sq_cycle_lock_get_stale_entries(const sq_cycle_lock_t *lock);
uint8_t *sq_cycle_lock_get_bucket(const sq_cycle_lock_t *lock);
// A second call asserts "Cycle lock bucket can only be set once.".
void sq_cycle_lock_set_bucket(sq_cycle_lock_t *lock, uint8_t *bucket);
// Ends the lock ("Cycle lock object must be locked."): release magics, stale list freed.
// The caller has returned the cycle and the bucket buffer already.
void sq_cycle_lock_release(sq_cycle_lock_t *lock);
