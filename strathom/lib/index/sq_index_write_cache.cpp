/*
 * Keeps one index cycle's pending changes in a single fixed array, new entries growing up from
 * slot 0 and deletions growing down from the last slot. An add or a delete must leave the two ends
 * apart, which check_room enforces by assertion. A lookup first scans the low end, including
 * entries left over from before the last reset, and then the deletions. The owner reads out both
 * ends, writes them to the cycle and calls reset, which only moves counters. Most functions first
 * run the check on both magics and the counts.
 */
#include "index/sq_index_write_cache.h"

#include <algorithm>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_random.h"
#include "engine/sq_statistics.h"
#include "settings/sq_settings.h"

static constexpr const char *AS_MODULE = "sq_index_write_cache";

namespace {

constexpr uwide kOverhead = 32;

// Turns the setting into a number of 12-byte entries, rounding down: 12000 gives 1000.
uint64_t slot_bytes(const sq_settings *settings) {
    return static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE)) / 12;
}

// Slots holding new or recently written entries that a scan must look at.
uint32_t scan_length(const sq_index_write_cache_t *cache) {
    // The longer of the two counts covers new entries and the recently written ones behind them.
    // The cap keeps the scan out of slots that deletions have taken since: with capacity 100,
    // previous_new 40, new_count 5 and 70 deletions, only slots 0 to 29 are scanned.
    return std::min<uint32_t>(std::max(cache->new_count, cache->previous_new),
                              static_cast<uint32_t>(cache->capacity - cache->deleted_count));
}

bool same(const sq_index_entry_t &entry, uint32_t cluster, uint64_t hash) {
    return entry.hash == hash && entry.cluster == cluster;
}

// Demands one free slot between the two ends before anything is stored. Cluster SQ_CLUSTER_NONE is
// refused because it marks a blanked slot.
void check_room(const sq_index_write_cache_t *cache, uint32_t cluster) {
    TL_ASSERT(cluster != SQ_CLUSTER_NONE, "Can't add SQ_CLUSTER_NONE.");
    TL_ASSERT(cache->new_count + cache->deleted_count < cache->capacity, "Cache is already full.");
}

}  // namespace

uint16_t sq_index_write_cache_largest_capacity(const sq_settings *settings) {
    return static_cast<uint16_t>(slot_bytes(settings) * 4 / 3);
}

uint16_t sq_index_write_cache_capacity(const sq_settings *settings, uint32_t cycle) {
    const uint64_t base = slot_bytes(settings) * 2 / 3;
    tl_random_t random;
    // The sum is made in 64 bits, so the highest cycle number does not wrap to seed 0.
    tl_random_init(&random, uint64_t{cycle} + 1);
    // With 1000 entries from the setting, base is 666 and the draw lies between 666 and 1332,
    // within the largest capacity of 1333.
    const uint64_t drawn = base + tl_random_range(&random, base + 1) - 1;
    tl_random_fini(&random);
    const uint16_t largest = sq_index_write_cache_largest_capacity(settings);
    TL_ASSERT(drawn <= largest, "Out of sync.");
    return static_cast<uint16_t>(std::min<uint64_t>(drawn, largest));
}

void sq_index_write_cache_create(sq_index_write_cache_t *cache, const sq_settings *settings, uint32_t cycle) {
    cache->magic1 = SQ_INDEX_WRITE_CACHE_MAGIC1;
    cache->capacity = sq_index_write_cache_capacity(settings, cycle);
    cache->new_count = 0;
    cache->deleted_count = 0;
    cache->previous_new = 0;
    // A capacity of 0 still gets an array of one entry. The slots need no clearing here, because
    // all counts are 0 and a slot is scanned only after it was written.
    cache->entries = new sq_index_entry_t[cache->capacity == 0 ? 1 : cache->capacity];
    cache->magic2 = SQ_INDEX_WRITE_CACHE_MAGIC2;
}

void sq_index_write_cache_destroy(sq_index_write_cache_t *cache) {
    sq_index_write_cache_check(cache);
    delete[] cache->entries;
    cache->entries = nullptr;
    // With the magics replaced, a later check of this storage asserts, so a second destroy does
    // not reach the delete.
    cache->magic1 = SQ_INDEX_WRITE_CACHE_DEAD1;
    cache->magic2 = SQ_INDEX_WRITE_CACHE_DEAD2;
}

void sq_index_write_cache_check(const sq_index_write_cache_t *cache) {
    TL_ASSERT(cache != nullptr, "Index write cache is NULL.");
    TL_ASSERT(cache->magic1 == SQ_INDEX_WRITE_CACHE_MAGIC1, "Index write cache mag1.");
    // Equality is valid here, as the last free slot may be used; check_room is the stricter test
    // made before storing.
    TL_ASSERT(cache->new_count + cache->deleted_count <= cache->capacity, "Index write Cache is overfull.");
    TL_ASSERT(cache->magic2 == SQ_INDEX_WRITE_CACHE_MAGIC2, "Index write cache mag2.");
}

void sq_index_write_cache_add(sq_index_write_cache_t *cache, uint32_t cluster, uint64_t hash) {
    sq_index_write_cache_check(cache);
    check_room(cache, cluster);
    TL_ASSERT(cache->new_count < UINT16_MAX, "Entry number too high.");
    cache->entries[cache->new_count] = {hash, cluster};
    ++cache->new_count;
}

void sq_index_write_cache_delete(sq_index_write_cache_t *cache, uint32_t cluster, uint64_t hash) {
    sq_index_write_cache_check(cache);
    // Room is needed even for a pair that is already deleted, since this runs before the duplicate
    // test below.
    check_room(cache, cluster);
    const uint32_t length = scan_length(cache);
    for (uint32_t i = 0; i < length; ++i) {
        if (!same(cache->entries[i], cluster, hash))
            continue;
        if (i < cache->new_count) {
            const uint32_t last = cache->new_count - 1u;
            if (i != last)
                cache->entries[i] = cache->entries[last];
            // The last new entry fills the gap, so the pending ones stay contiguous. Its old slot
            // must be blanked: it may still lie below previous_new, where a scan would find the
            // stale copy.
            cache->entries[last] = {0, 0};
            --cache->new_count;
        } else {
            // A recently written entry is blanked in place and no count changes, as it is no
            // longer pending.
            cache->entries[i] = {0, 0};
        }
        break;
    }
    // The deletion is recorded even when a pending new entry was just cancelled. One record per
    // pair is enough.
    if (sq_index_write_cache_is_deleted(cache, cluster, hash))
        return;
    TL_ASSERT(cache->deleted_count < UINT16_MAX, "Entry number too high.");
    ++cache->deleted_count;
    cache->entries[cache->capacity - cache->deleted_count] = {hash, cluster};
}

errstack_t *sq_index_write_cache_lookup(sq_index_write_cache_t *cache, log_t *log, uint64_t hash,
                                        const uint8_t *chunklet_hash, sq_index_match_fn match, void *match_data,
                                        sq_statistics_t *stats, uint32_t *result, uint32_t *cluster) {
    sq_index_write_cache_check(cache);
    *result = SQ_INDEX_LOOKUP_UNDETERMINED;
    const uint32_t length = scan_length(cache);
    for (uint32_t i = 0; i < length; ++i) {
        const sq_index_entry_t entry = cache->entries[i];
        // Blanked slots hold hash 0, so without the cluster test a lookup of hash 0 would pass
        // them to the match function.
        if (entry.hash != hash || entry.cluster == SQ_CLUSTER_NONE)
            continue;
        uint8_t matched = 0;
        if (errstack_t *error = match(match_data, log, chunklet_hash, entry.cluster, &matched))
            return error;
        if (matched != 0) {
            *result = SQ_INDEX_LOOKUP_FOUND;
            *cluster = entry.cluster;
            sq_statistics_add(stats, log, SQ_STAT_WRITE_CACHE_HITS, 1);
            return nullptr;
        }
    }
    // Reached only when no new entry matched, so a pair added again after its deletion is still
    // found. Only the hash is compared and the match function is not called.
    for (uint32_t i = cache->capacity - cache->deleted_count; i < cache->capacity; ++i) {
        const sq_index_entry_t entry = cache->entries[i];
        TL_ASSERT(entry.cluster != SQ_CLUSTER_NONE, "Entry in cache is empty.");
        if (entry.hash == hash) {
            *result = SQ_INDEX_LOOKUP_ABSENT;
            *cluster = SQ_CLUSTER_NONE;
            sq_statistics_add(stats, log, SQ_STAT_WRITE_CACHE_HITS, 1);
            return nullptr;
        }
    }
    return nullptr;
}

void sq_index_write_cache_reset(sq_index_write_cache_t *cache) {
    sq_index_write_cache_check(cache);
    // Must precede the zeroing of new_count. Leftovers above the new value drop out of the scan:
    // after 40 and then 5 new entries, only 5 stay readable.
    cache->previous_new = cache->new_count;
    cache->new_count = 0;
    cache->deleted_count = 0;
}

bool sq_index_write_cache_is_deleted(const sq_index_write_cache_t *cache, uint32_t cluster, uint64_t hash) {
    sq_index_write_cache_check(cache);
    for (uint32_t i = cache->capacity - cache->deleted_count; i < cache->capacity; ++i) {
        TL_ASSERT(cache->entries[i].cluster != SQ_CLUSTER_NONE, "Entry in cache is empty.");
        if (same(cache->entries[i], cluster, hash))
            return true;
    }
    return false;
}

const sq_index_entry_t *sq_index_write_cache_new_entries(const sq_index_write_cache_t *cache) {
    sq_index_write_cache_check(cache);
    return cache->new_count == 0 ? nullptr : cache->entries;
}

const sq_index_entry_t *sq_index_write_cache_deleted_entries(const sq_index_write_cache_t *cache) {
    sq_index_write_cache_check(cache);
    // Deletions fill downwards, so the pointer is at the most recent one.
    return cache->deleted_count == 0 ? nullptr : cache->entries + (cache->capacity - cache->deleted_count);
}

// An index holds only until the next delete, which may move the last entry into a lower slot.
sq_index_entry_t sq_index_write_cache_get_new(const sq_index_write_cache_t *cache, uint32_t i) {
    TL_ASSERT(i < cache->new_count, "Entry number too high.");
    return cache->entries[i];
}

uint32_t sq_index_write_cache_new_count(const sq_index_write_cache_t *cache) {
    sq_index_write_cache_check(cache);
    return cache->new_count;
}

uint32_t sq_index_write_cache_deleted_count(const sq_index_write_cache_t *cache) {
    sq_index_write_cache_check(cache);
    return cache->deleted_count;
}

uint32_t sq_index_write_cache_total_count(const sq_index_write_cache_t *cache) {
    sq_index_write_cache_check(cache);
    return uint32_t{cache->new_count} + cache->deleted_count;
}

bool sq_index_write_cache_has_room(const sq_index_write_cache_t *cache, uint64_t k) {
    // Strict, so one slot is always left over: with capacity 10 and 5 entries, k = 4 fits and k =
    // 5 does not.
    return sq_index_write_cache_total_count(cache) + k < cache->capacity;
}

bool sq_index_write_cache_is_full(const sq_index_write_cache_t *cache) {
    // The exact opposite of has_room for k = 1. It reports full with one slot still free, which
    // check_room would still accept.
    return sq_index_write_cache_total_count(cache) + 1 >= cache->capacity;
}

uwide sq_index_write_cache_memory_size(const sq_index_write_cache_t *cache) {
    return uwide{cache->capacity} * sizeof(sq_index_entry_t) + kOverhead;
}
