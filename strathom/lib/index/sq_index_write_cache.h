// Index write cache: the pending changes of one index cycle held in memory, entries
// inserted into the cycle and entries deleted from it that have not yet been written
// to the cycle on disk. One array of 12-byte entries holds both kinds, the new ones
// from slot 0 up, the deletions from the last slot down. After a reset the entries
// written out stay readable ("recently written") until new entries overwrite them.
//
// The capacity is drawn per cycle number from IndexCycleWriteCacheSize_ S: base =
// (S / 12) x 2 / 3, and a generator seeded with the cycle number + 1 adds 0 to base,
// so the same cycle always gets the same capacity and cycles fill at different times.
//
// Used only under its cycle's lock. There are no error returns except the match
// function's: a full cache, cluster 0, a corrupt magic are assertions of module
// "sq_index_write_cache", so the owner checks `is_full` / `has_room` before adding.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "index/sq_index_types.h"

struct errstack_t;
struct log_t;
struct sq_settings;
struct sq_statistics_t;

constexpr uint32_t SQ_INDEX_WRITE_CACHE_MAGIC1 = 0xD300AA1A;
constexpr uint32_t SQ_INDEX_WRITE_CACHE_MAGIC2 = 0xB3F90417;
constexpr uint32_t SQ_INDEX_WRITE_CACHE_DEAD1 = 0x2CFF55E5;
constexpr uint32_t SQ_INDEX_WRITE_CACHE_DEAD2 = 0x4C06FBE8;

// Embedded in its owner. Fields belong to this module.
struct sq_index_write_cache_t {
    uint32_t magic1;
    uint16_t capacity;
    uint16_t new_count;       // pending new entries in slots 0..new_count-1
    uint16_t deleted_count;   // pending deletions in the last deleted_count slots
    uint16_t previous_new;    // the new count at the last reset
    sq_index_entry_t *entries;
    uint32_t magic2;
};

// The capacity of cycle `cycle` and the largest of any cycle, (S / 12) x 4 / 3.
uint16_t sq_index_write_cache_capacity(const sq_settings *settings, uint32_t cycle);
uint16_t sq_index_write_cache_largest_capacity(const sq_settings *settings);

// Initialises `cache` (caller storage) for cycle `cycle`, empty. Asserts "Out of sync."
// when the drawn capacity exceeds the largest.
void sq_index_write_cache_create(sq_index_write_cache_t *cache, const sq_settings *settings, uint32_t cycle);
// Frees the entries and stamps the dead magics.
void sq_index_write_cache_destroy(sq_index_write_cache_t *cache);
// Asserts "Index write cache is NULL.", "Index write cache mag1.", "Index write Cache
// is overfull.", "Index write cache mag2." in this order.
void sq_index_write_cache_check(const sq_index_write_cache_t *cache);

// Appends a pending new entry (duplicates are not checked).
void sq_index_write_cache_add(sq_index_write_cache_t *cache, uint32_t cluster, uint64_t hash);
// Records a pending deletion once, cancelling an equal pending new entry and blanking an
// equal recently written one.
void sq_index_write_cache_delete(sq_index_write_cache_t *cache, uint32_t cluster, uint64_t hash);
// `*result`: 0 with `*cluster` when a new or recently written entry of the hash matches
// (the match function decides), 1 when the hash has a pending deletion (any cluster),
// else 2. Hits count in SQ_STAT_WRITE_CACHE_HITS. NULL, or the match function's error.
[[nodiscard]] errstack_t *sq_index_write_cache_lookup(sq_index_write_cache_t *cache, log_t *log, uint64_t hash,
                                                      const uint8_t *chunklet_hash, sq_index_match_fn match,
                                                      void *match_data, sq_statistics_t *stats, uint32_t *result,
                                                      uint32_t *cluster);
// After the pending entries were written out: previous new = new; both counts 0.
void sq_index_write_cache_reset(sq_index_write_cache_t *cache);
// True when the pair is among the pending deletions.
bool sq_index_write_cache_is_deleted(const sq_index_write_cache_t *cache, uint32_t cluster, uint64_t hash);
// First pending new entry / first pending deletion; NULL when there is none.
const sq_index_entry_t *sq_index_write_cache_new_entries(const sq_index_write_cache_t *cache);
const sq_index_entry_t *sq_index_write_cache_deleted_entries(const sq_index_write_cache_t *cache);
// Pending new entry `i` (below the new count: "Entry number too high.").
sq_index_entry_t sq_index_write_cache_get_new(const sq_index_write_cache_t *cache, uint32_t i);
uint32_t sq_index_write_cache_new_count(const sq_index_write_cache_t *cache);
uint32_t sq_index_write_cache_deleted_count(const sq_index_write_cache_t *cache);
uint32_t sq_index_write_cache_total_count(const sq_index_write_cache_t *cache);
// new + deleted + k < capacity.
bool sq_index_write_cache_has_room(const sq_index_write_cache_t *cache, uint64_t k);
// new + deleted + 1 >= capacity.
bool sq_index_write_cache_is_full(const sq_index_write_cache_t *cache);
// capacity x 12 + 32.
uwide sq_index_write_cache_memory_size(const sq_index_write_cache_t *cache);
