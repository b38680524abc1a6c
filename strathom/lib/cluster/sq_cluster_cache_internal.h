// Internal to the cluster cache's source files (sq_cluster_cache.cpp and
// sq_cluster_cache_ops.cpp): the cache record and the helpers they share. Not for
// other modules.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "cluster/sq_cluster_cache.h"

struct condition_t;
struct mutex_space_t;
struct tl_bitmap_t;
struct tl_cache_t;
struct tl_mutex_t;

namespace sq_ccache {

struct entry_t {
    sq_cluster_t *cluster;
    uint8_t table_flags;  // as last written to the cluster table
    uint8_t is_new;       // created through this cache, no chunklet recorded yet
    uint32_t use_count;
    uint32_t chunklets;  // as last seen, like the measures below
    uint64_t referenced;
    uint64_t truncated;
    uint64_t serialised;
    uint32_t corrupt;
};

// Recount flags.
enum : uint32_t { RECOUNT_DELETED_BYTES = 0x1, RECOUNT_DELETED_CLUSTERS = 0x2, RECOUNT_USAGE = 0x4 };

}  // namespace sq_ccache

struct sq_cluster_cache_t {
    uint32_t magic1;
    tl_mutex_t *mutex;      // "cluster cache mutex": everything below that changes
    condition_t *released;  // broadcast whenever a cluster lock is released
    mutex_space_t *locks;   // "clusters": one lock per cluster number
    sq_cluster_cache_parts_t parts;  // borrowed components (optional ones may be NULL)
    uint32_t capacity;               // header capacity in clusters
    std::unordered_map<uint32_t, sq_ccache::entry_t> *entries;
    // Aging orders (item: the cluster number) by ClusterCacheAgingAlgorithm_: of the
    // header cache, and of the body cache (complete clusters). The back is the coldest.
    tl_cache_t *aging;
    tl_cache_t *body_aging;
    uint64_t body_in_use;  // bytes: body size x complete clusters (and reservations)
    uint64_t body_budget;  // ClusterBodyCacheSize
    uint64_t body_size;    // ClusterBodySize
    uint64_t transfer;     // OptimumBlockTransferSize
    uint64_t max_gap;      // RetrieveMaxGapSize
    tl_bitmap_t *upgrade;  // clusters already recounted, while a recount runs
    uint32_t recounts;     // RECOUNT_* flags raised
    bool too_small_logged;
    uint32_t magic2;
};

namespace sq_ccache {

// Cluster locks; unlock broadcasts the release condition (cache mutex held).
void lock_cluster(sq_cluster_cache_t *cache, uint32_t number);
bool try_lock_cluster(sq_cluster_cache_t *cache, uint32_t number);
void unlock_cluster(sq_cluster_cache_t *cache, uint32_t number);

// Body budget (cache mutex held). Reserve frees the bodies of idle clusters from the
// cold end of the body cache while the budget is short; with `wait` it waits for
// check-ins up to 1000 ms per round, else it fails with code 10019.
[[nodiscard]] errstack_t *reserve_body(sq_cluster_cache_t *cache, log_t *log, uint64_t bytes, bool wait);
void release_body(sq_cluster_cache_t *cache, uint64_t bytes);
void add_to_body_cache(sq_cluster_cache_t *cache, uint32_t number);
bool in_body_cache(const sq_cluster_cache_t *cache, uint32_t number);
// Header-cache entry for a cluster joining the cache (cache mutex held); it becomes
// the most recently used.
entry_t *insert(sq_cluster_cache_t *cache, uint32_t number, const entry_t &entry);
// Cluster numbers of an aging order, coldest first or hottest first.
std::vector<uint32_t> numbers_of(tl_cache_t *aging, bool coldest_first);
void remove_from_body_cache(sq_cluster_cache_t *cache, uint32_t number);

// Operations on one locked cluster (cache mutex held on entry and exit, released
// around disk and queue work).
// With `repair` a body whose length disagrees with the header (a crash left the
// header durable before its body) rebuilds the header from the body instead of
// failing with code 6; the cluster is then marked modified.
[[nodiscard]] errstack_t *load_body(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster,
                                    bool repair = false);
[[nodiscard]] errstack_t *drop_body(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster);
[[nodiscard]] errstack_t *write_body(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster, int keep,
                                     bool wait);
// Header-cache entry values taken from the cluster now.
void refresh_entry(entry_t *entry, sq_cluster_t *cluster);
// The same with the cluster's corrupt chunklets already counted.
void refresh_entry(entry_t *entry, sq_cluster_t *cluster, uint32_t corrupt);
// Cluster table and allocator for a cluster entering the header cache.
[[nodiscard]] errstack_t *table_update_entering(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster,
                                                bool created, uint8_t *flags);
// Statistics, table and allocator for a modified cluster at check-in (entry holds the
// old values; its flags become the new ones).
[[nodiscard]] errstack_t *check_in_update(sq_cluster_cache_t *cache, log_t *log, entry_t *entry,
                                          sq_cluster_t *cluster);
void recount(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster);
// Never fails: problems are logged at Warning.
void collect_forensics(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster, const char *description);
// Usage measures of a cluster: referenced, truncated (last referenced end) and
// serialised bytes.
void usage_of(const sq_cluster_t *cluster, uint64_t *referenced, uint64_t *truncated, uint64_t *serialised);

}  // namespace sq_ccache
