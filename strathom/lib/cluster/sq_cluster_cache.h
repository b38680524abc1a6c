// Cluster cache: keeps recently used clusters in memory between the cluster queue
// and every user of clusters. A caller checks a cluster out by number (it is then
// locked for that caller alone), works on it and checks it in; modified clusters
// are written back through the cluster queue (and so the cluster header log) when
// they are evicted, flushed, or checked in with an immediate write-back.
//
// The cache borrows its cluster pool and cluster queue. Lock order: a cluster's
// lock (mutex space "clusters") before the cache mutex; passes under the cache
// mutex only try cluster locks. All operations are safe from any thread. Results:
// NULL or an error stack owned by the caller. Misuse is an assertion of module
// "sq_cluster_cache".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_cluster_cache_t;
struct sq_cluster_pool_t;
struct sq_cluster_queue_t;
struct sq_cluster_t;

// Check-out flags.
enum : uint32_t {
    SQ_CLUSTER_CACHE_COMPLETE = 0x1,   // body loaded (not served by this cache yet)
    SQ_CLUSTER_CACHE_CACHED_ONLY = 0x2,  // never load: no cluster when not cached
    SQ_CLUSTER_CACHE_NO_REFRESH = 0x4,   // keep the cluster's place in the aging order
    SQ_CLUSTER_CACHE_RELOAD = 0x10,      // write back and drop first, then load afresh
    SQ_CLUSTER_CACHE_NO_WAIT = 0x20,     // no cluster, no error, when its lock is held
};
// Check-in flags.
enum : uint32_t {
    SQ_CLUSTER_CACHE_WRITE_BACK = 0x1,  // write the cluster back at once
};

// A cache holding up to `header_capacity` (>= 1) clusters over `pool` and `queue`
// (both borrowed, outliving the cache), in `*out`.
[[nodiscard]] errstack_t *sq_cluster_cache_create(sq_cluster_pool_t *pool, sq_cluster_queue_t *queue,
                                                  uint32_t header_capacity, sq_cluster_cache_t **out);
// Flushes, returns every cluster to the pool and frees the cache; a cluster still
// checked out is the assertion "Cluster %u is still busy.". Returns the flush error.
[[nodiscard]] errstack_t *sq_cluster_cache_destroy(sq_cluster_cache_t *cache, log_t *log);

// The cluster `number` (0 asserts "Bad cluster number.") locked for the caller in
// `*out`, read through the cluster queue when not cached. `*out` is NULL without an
// error only with CACHED_ONLY (not cached) or NO_WAIT (held elsewhere); the lock is
// then not kept. A full cache whose clusters are all checked out makes the call
// wait for a check-in (logged once as "Cluster header cache is too small.").
[[nodiscard]] errstack_t *sq_cluster_cache_check_out(sq_cluster_cache_t *cache, log_t *log, uint32_t number,
                                                     uint32_t flags, sq_cluster_t **out);
// Gives a checked-out cluster back and releases its lock. With WRITE_BACK a
// modified cluster is written at once; that write's error is returned and the
// cluster then stays modified for a later write-back.
[[nodiscard]] errstack_t *sq_cluster_cache_check_in(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster,
                                                    uint32_t flags);
// Writes back every modified cached cluster (waiting for checked-out ones), then
// flushes the cluster queue. All errors are joined (the first kept).
[[nodiscard]] errstack_t *sq_cluster_cache_flush(sq_cluster_cache_t *cache, log_t *log);
// True when the cluster can be locked at once and is neither modified in the cache
// nor has a write pending in the queue.
bool sq_cluster_cache_is_written(sq_cluster_cache_t *cache, uint32_t number);
// Clusters in the header cache.
uint32_t sq_cluster_cache_get_count(sq_cluster_cache_t *cache);
// The use count of a cached cluster (check-outs since it was loaded); 0 when not cached.
uint32_t sq_cluster_cache_get_use_count(sq_cluster_cache_t *cache, uint32_t number);
// Drops every cached cluster that can be locked at once and is unmodified.
void sq_cluster_cache_drop_unmodified(sq_cluster_cache_t *cache);
