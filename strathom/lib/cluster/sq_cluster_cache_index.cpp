/*
 * Keeps a map from a chunklet's partial hash to the numbers of the clusters holding it, with an
 * atomic count of pairs beside the map. An add first reserves a place in that count, then stores
 * the pair, and gives the place back if the map already held it; a removal lowers the count only
 * when the map reports that something was removed. Adds, removals and lookups share the lock and
 * so may run side by side, while a resize takes it exclusively to copy the pairs into a new map
 * and swap it in.
 */
#include "cluster/sq_cluster_cache_index.h"

#include <new>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "base/tl_metrics.h"
#include "cluster/sq_chunklet_map.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_chunklets.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "threads/mutex_shared.h"

static constexpr const char *AS_MODULE = "sq_cluster_cache_index";

namespace {

// Holds the lock for a scope in either mode, exclusive included. The mode is kept so that the
// destructor releases what was taken, and copying is deleted because a copy would unlock a second
// time.
class Shared {
public:
    Shared(mutex_shared_t *lock, uint32_t mode) : lock_(lock), mode_(mode) { mutex_shared_lock(lock_, mode_); }
    ~Shared() { mutex_shared_unlock(lock_, mode_); }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;

private:
    mutex_shared_t *lock_;
    uint32_t mode_;
};

// With zero clusters the capacity is 0, so the first reservation is already refused.
uint64_t capacity_for(sq_settings *settings, sq_states *states, uint64_t clusters) {
    return static_cast<uint64_t>(sq_cluster_max_chunklets(settings, states)) * clusters;
}

// Reserves room for one pair; false when the index holds its capacity.
bool reserve(sq_cluster_cache_index_t *index) {
    // The caller holds the index lock, so a resize cannot change the capacity during the loop.
    uint64_t held = index->pairs.load(std::memory_order_relaxed);
    // A failed exchange reloads `held`, so the limit is tested again before each try. With
    // capacity 3 and 2 pairs held, two racing threads both read 2; one moves the count to 3, the
    // other reloads 3 and returns false. A plain increment could pass the capacity.
    while (held < index->capacity)
        if (index->pairs.compare_exchange_weak(held, held + 1, std::memory_order_relaxed))
            return true;
    return false;
}

// A referenced chunklet is in use. An unreferenced one with flag 0x2 still counts as in use unless
// the setting is 1.
bool in_use(const sq_cluster_t *cluster, const sq_cluster_chunklets_t *table, uint32_t i) {
    if (sq_cluster_chunklets_get_reference_count(table, i) != 0)
        return true;
    return sq_cluster_chunklets_test_flags(table, i, 0x2) &&
           sq_settings_get_integer(cluster->settings, SQ_SETTINGS_COMPACT_CHUNKLETS_WITH_SUSPECT_REFERENCES) != 1;
}

// The pairs to drop are found through the cluster's own chunklet table, so this must run while the
// table still lists those chunklets.
void remove_where(sq_cluster_cache_index_t *index, sq_cluster_t *cluster, bool all) {
    const uint32_t number = sq_cluster_get_number(cluster);
    TL_ASSERT(number != 0, "Bad cluster number.");
    const sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    const uint32_t count = sq_cluster_get_chunklet_count(cluster);
    Shared hold(index->lock, MUTEX_SHARED_LOCK_SHARED);
    // A pair that was never stored, for instance because the index was full, removes nothing and
    // must leave the count alone.
    for (uint32_t i = 0; i < count; ++i)
        if (all || !in_use(cluster, table, i))
            if (sq_chunklet_map_remove(index->map, sq_cluster_chunklets_get_partial_hash(table, i), number) != 0)
                index->pairs.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

void sq_cluster_cache_index_check(const sq_cluster_cache_index_t *index) {
    if (index == nullptr) {
        TL_FAIL("Cluster cache index is NULL.");
        return;
    }
    TL_ASSERT(index->magic1 == SQ_CLUSTER_CACHE_INDEX_MAGIC1, "Cluster cache index mag1.");
    TL_ASSERT(index->magic2 == SQ_CLUSTER_CACHE_INDEX_MAGIC2, "Cluster cache index mag2.");
}

// Sizes a map for a single cluster; the index record itself is not included.
uint64_t sq_cluster_cache_index_predict_memory_per_cluster(sq_settings *settings, sq_states *states) {
    return sq_chunklet_map_predict_memory_size(sq_cluster_max_chunklets(settings, states));
}

errstack_t *sq_cluster_cache_index_create(sq_settings *settings, sq_states *states, log_t *log, uint64_t clusters,
                                          sq_cluster_cache_index_t **out) {
    *out = nullptr;
    const uint64_t capacity = capacity_for(settings, states, clusters);
    sq_chunklet_map_t *map = nullptr;
    mutex_shared_t *lock = mutex_shared_create("cluster cache index mutex", TL_MUTEX_RANK_NONE);
    errstack_t *error = sq_chunklet_map_create(capacity, log, &map);
    if (error != nullptr) {
        mutex_shared_destroy(lock);
        return error;
    }
    const uint64_t predicted = sq_cluster_cache_index_predict_memory_per_cluster(settings, states) * clusters;
    // Zero clusters are exempt because the prediction is then 0, while even an empty map may take
    // some memory.
    TL_ASSERT(sq_chunklet_map_memory_size(map) <= predicted || clusters == 0,
              "Cluster cache index uses more memory than predicted.");
    auto *index = new sq_cluster_cache_index_t;
    index->magic1 = SQ_CLUSTER_CACHE_INDEX_MAGIC1;
    index->log = log;
    index->capacity = capacity;
    index->lock = lock;
    index->map = map;
    index->pairs = 0;
    index->full = 0;
    index->magic2 = SQ_CLUSTER_CACHE_INDEX_MAGIC2;
    *out = index;
    return nullptr;
}

// NULL is accepted here, ahead of the check that would assert on it. No lock is taken, so no other
// call on the index may still be running.
void sq_cluster_cache_index_destroy(sq_cluster_cache_index_t *index) {
    if (index == nullptr)
        return;
    sq_cluster_cache_index_check(index);
    sq_chunklet_map_destroy(index->map);
    mutex_shared_destroy(index->lock);
    index->magic1 = SQ_CLUSTER_CACHE_INDEX_DEAD1;
    index->magic2 = SQ_CLUSTER_CACHE_INDEX_DEAD2;
    delete index;
}

void sq_cluster_cache_index_add_cluster(sq_cluster_cache_index_t *index, sq_cluster_t *cluster, bool all) {
    sq_cluster_cache_index_add_range(index, cluster, 0, sq_cluster_get_chunklet_count(cluster), all);
}

// The range is not checked against the cluster's chunklet count; the caller must pass rows that
// exist.
void sq_cluster_cache_index_add_range(sq_cluster_cache_index_t *index, sq_cluster_t *cluster, uint32_t first,
                                      uint32_t count, bool all) {
    sq_cluster_cache_index_check(index);
    const uint64_t start = tl_metrics_c_now();
    const uint32_t number = sq_cluster_get_number(cluster);
    TL_ASSERT(number != 0, "Bad cluster number.");
    const sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    bool refused = false;
    {
        Shared hold(index->lock, MUTEX_SHARED_LOCK_SHARED);
        // Room is reserved pair by pair, so concurrent adds together never take the
        // last empty slot of the map.
        for (uint32_t i = first; i < first + count; ++i) {
            if (!all && !in_use(cluster, table, i))
                continue;
            // A refusal ends the whole range: pairs stored before it stay and later rows are not
            // tried. A lookup that finds nothing therefore does not prove that no cached cluster
            // has the chunklet.
            if (!reserve(index)) {
                refused = true;
                break;
            }
            bool added = false;
            sq_chunklet_map_put_ex(index->map, sq_cluster_chunklets_get_partial_hash(table, i), number, &added);
            // The pair was already there, so its reservation is returned: a count of 5 went to 6
            // and falls back to 5.
            if (!added)
                index->pairs.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    // The exchange lets just one of several refused threads see 0 and log, after the index lock is
    // released.
    if (refused && index->full.exchange(1) == 0)
        log_printf_optional(index->log, LOG_LEVEL_WARNING, AS_MODULE, "Cluster cache index is full.");
    tl_metrics_c_record("cluster cache index add range", start);
}

void sq_cluster_cache_index_remove_cluster(sq_cluster_cache_index_t *index, sq_cluster_t *cluster) {
    sq_cluster_cache_index_check(index);
    const uint64_t start = tl_metrics_c_now();
    remove_where(index, cluster, true);
    tl_metrics_c_record("cluster cache index remove_cluster", start);
}

void sq_cluster_cache_index_remove_unreferenced(sq_cluster_cache_index_t *index, sq_cluster_t *cluster) {
    sq_cluster_cache_index_check(index);
    const uint64_t start = tl_metrics_c_now();
    remove_where(index, cluster, false);
    tl_metrics_c_record("cluster cache index remove unref", start);
}

// `hash` must have at least eight readable bytes. Different hashes that share those bytes give the
// same clusters, so a result is a candidate to be confirmed against the full hash. A hit is
// counted once however many clusters are found.
uint64_t sq_cluster_cache_index_lookup(sq_cluster_cache_index_t *index, sq_statistics_t *statistics,
                                       const uint8_t *hash, array_t *clusters) {
    sq_cluster_cache_index_check(index);
    uint64_t found = 0;
    {
        Shared hold(index->lock, MUTEX_SHARED_LOCK_SHARED);
        found = sq_chunklet_map_get(index->map, en_get_le64(hash), clusters);
    }
    if (found != 0 && statistics != nullptr)
        sq_statistics_add(statistics, index->log, SQ_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT, 1);
    return found;
}

errstack_t *sq_cluster_cache_index_resize(log_t *log, sq_cluster_cache_index_t *index, sq_settings *settings,
                                          sq_states *states, uint64_t clusters) {
    sq_cluster_cache_index_check(index);
    Shared hold(index->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    const uint64_t held = index->pairs.load();
    uint64_t capacity = capacity_for(settings, states, clusters);
    // All held pairs must fit the new map. With 1000 held and 600 asked for, the capacity becomes
    // 1000, and adds are refused until pairs are removed.
    if (capacity < held)
        capacity = held;
    if (capacity == index->capacity)
        return nullptr;
    sq_chunklet_map_t *map = nullptr;
    errstack_t *error = sq_chunklet_map_create(capacity, log, &map);
    if (error != nullptr)
        return error;
    // The old map is only read here and is destroyed after the copy. The pair count stays as it
    // is, since the same pairs move over.
    sq_chunklet_map_iterate(index->map, map, nullptr, [](void *context, uint64_t key, uint32_t value) {
        sq_chunklet_map_put(static_cast<sq_chunklet_map_t *>(context), key, value);
        return true;
    });
    sq_chunklet_map_destroy(index->map);
    index->map = map;
    index->capacity = capacity;
    return nullptr;
}

uint64_t sq_cluster_cache_index_get_count(sq_cluster_cache_index_t *index) {
    sq_cluster_cache_index_check(index);
    return sq_chunklet_map_count(index->map);
}

uint64_t sq_cluster_cache_index_get_capacity(sq_cluster_cache_index_t *index) {
    sq_cluster_cache_index_check(index);
    // The lock keeps a resize from changing the capacity during the read.
    Shared hold(index->lock, MUTEX_SHARED_LOCK_SHARED);
    return index->capacity;
}

// Tells whether an add was ever refused, not whether the index is full now; removals or a larger
// capacity do not reset it.
bool sq_cluster_cache_index_is_full(sq_cluster_cache_index_t *index) {
    sq_cluster_cache_index_check(index);
    return index->full.load() != 0;
}

uint64_t sq_cluster_cache_index_memory_size(sq_cluster_cache_index_t *index) {
    sq_cluster_cache_index_check(index);
    // The lock keeps a resize from destroying the map while it is measured.
    Shared hold(index->lock, MUTEX_SHARED_LOCK_SHARED);
    return sq_chunklet_map_memory_size(index->map) + sizeof(sq_cluster_cache_index_t);
}
