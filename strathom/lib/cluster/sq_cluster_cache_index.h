// Cluster cache index: which clusters now in the cluster cache hold a chunklet with a
// given partial hash (the first eight bytes of its hash, little-endian), in one
// chunklet map sized from the cache. Pairs are (partial hash, cluster number).
//
// Add, remove and lookup run from any number of threads under the index lock taken
// shared; resize takes it exclusive. Misuse is an assertion of module
// "sq_cluster_cache_index".
#pragma once

#include <atomic>
#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct log_t;
struct mutex_shared_t;
struct sq_chunklet_map_t;
struct sq_cluster_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;

constexpr uint32_t SQ_CLUSTER_CACHE_INDEX_MAGIC1 = 0xB8CC98BD;
constexpr uint32_t SQ_CLUSTER_CACHE_INDEX_MAGIC2 = 0x8DD312E9;
constexpr uint32_t SQ_CLUSTER_CACHE_INDEX_DEAD1 = 0x47336742;
constexpr uint32_t SQ_CLUSTER_CACHE_INDEX_DEAD2 = 0x722CED16;

// "cluster cache index" in the object-type registry.
struct sq_cluster_cache_index_t {
    uint32_t magic1;
    log_t *log;
    uint64_t capacity;             // clusters in the cache x most chunklets of a cluster
    mutex_shared_t *lock;          // "cluster cache index mutex"
    sq_chunklet_map_t *map;        // owned, made for `capacity`
    std::atomic<uint64_t> pairs;   // pairs stored or reserved; never above `capacity`
    std::atomic<uint32_t> full;    // set once an add was refused; never cleared
    uint32_t magic2;
};

// Asserts "Cluster cache index is NULL.", "Cluster cache index mag1.", "Cluster cache
// index mag2.".
void sq_cluster_cache_index_check(const sq_cluster_cache_index_t *index);
// An index for `clusters` cached clusters in `*out` (the caller's). Out of memory for
// the map is returned and `*out` stays NULL.
[[nodiscard]] errstack_t *sq_cluster_cache_index_create(sq_settings *settings, sq_states *states, log_t *log,
                                                        uint64_t clusters, sq_cluster_cache_index_t **out);
void sq_cluster_cache_index_destroy(sq_cluster_cache_index_t *index);
// Adds the pairs of every chunklet of the cluster (`all`), or of those in use.
void sq_cluster_cache_index_add_cluster(sq_cluster_cache_index_t *index, sq_cluster_t *cluster, bool all);
// Adds the pairs of chunklets first .. first + count - 1. The index never holds more
// pairs than its capacity, so the map always keeps an empty slot: the first add that
// meets a full index logs "Cluster cache index is full." (Warning) and sets the full
// flag; later ones add what fits silently.
void sq_cluster_cache_index_add_range(sq_cluster_cache_index_t *index, sq_cluster_t *cluster, uint32_t first,
                                      uint32_t count, bool all);
void sq_cluster_cache_index_remove_cluster(sq_cluster_cache_index_t *index, sq_cluster_t *cluster);
// Removes the pairs of the cluster's chunklets that are not in use.
void sq_cluster_cache_index_remove_unreferenced(sq_cluster_cache_index_t *index, sq_cluster_t *cluster);
// Appends to `clusters` (u32) every cluster stored under the hash's partial hash and
// returns how many; a hit counts SQ_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT.
uint64_t sq_cluster_cache_index_lookup(sq_cluster_cache_index_t *index, sq_statistics_t *statistics,
                                       const uint8_t *hash, array_t *clusters);
// New capacity max(pairs held, most chunklets x `clusters`); a failed map creation is
// returned and the old map kept.
[[nodiscard]] errstack_t *sq_cluster_cache_index_resize(log_t *log, sq_cluster_cache_index_t *index,
                                                        sq_settings *settings, sq_states *states, uint64_t clusters);
uint64_t sq_cluster_cache_index_get_count(sq_cluster_cache_index_t *index);
uint64_t sq_cluster_cache_index_get_capacity(sq_cluster_cache_index_t *index);
bool sq_cluster_cache_index_is_full(sq_cluster_cache_index_t *index);
uint64_t sq_cluster_cache_index_memory_size(sq_cluster_cache_index_t *index);
uint64_t sq_cluster_cache_index_predict_memory_per_cluster(sq_settings *settings, sq_states *states);
