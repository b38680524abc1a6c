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

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_budget_t;
struct sq_cluster_allocator_t;
struct sq_cluster_body_tree_t;
struct sq_cluster_cache_index_t;
struct sq_cluster_cache_t;
struct sq_cluster_context_t;
struct sq_cluster_creator_t;
struct sq_cluster_header_log_t;
struct sq_cluster_header_t;
struct sq_cluster_pool_t;
struct sq_cluster_preallocator_t;
struct sq_cluster_queue_t;
struct sq_cluster_read_request_t;
struct sq_cluster_t;
struct sq_cluster_table_t;
struct sq_integrity_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;
struct tl_quarantine_event_t;
struct tl_quarantine_t;

// Delivers the data of requested chunklets out of a region of a cluster body to their
// requester (the chunk extractor of the retrieve path). `buffer` holds `length`
// body bytes from body offset `offset`; the requests first .. first + count - 1 of
// `requests` lie in it. Called with no cache lock held.
class sq_cluster_cache_extractor_t {
public:
    virtual ~sq_cluster_cache_extractor_t() = default;
    [[nodiscard]] virtual errstack_t *extract(log_t *log, sq_cluster_header_t *header, uint64_t request_value,
                                              void *context, const uint8_t *buffer, uint64_t offset,
                                              uint64_t length, sq_cluster_read_request_t *requests, uint32_t first,
                                              uint32_t count) = 0;
};

// A space reclamation's chunklet filter: marks the chunklets of one cluster it finds
// deleted (the cluster is marked modified when any changed).
class sq_cluster_cache_chunklet_filter_t {
public:
    virtual ~sq_cluster_cache_chunklet_filter_t() = default;
    [[nodiscard]] virtual errstack_t *apply(sq_cluster_t *cluster, log_t *log, sq_statistics_t *statistics) = 0;
};

// What a cache works over. The pool and queue are required; every other member may be
// NULL (that service is then skipped). All are borrowed and must outlive the cache.
// With settings, the body budget and read sizes come from ClusterBodyCacheSize,
// ClusterBodySize, OptimumBlockTransferSize and RetrieveMaxGapSize, and both caches age
// by ClusterCacheAgingAlgorithm_ (0 LRU, 1 LFU, 2 none: the newest is evicted first;
// LRU without settings). With an integrity checker, a cluster due for a check is
// loaded complete with repair (a body that disagrees with its header rebuilds the
// header) and verified before check-out returns it.
struct sq_cluster_cache_parts_t {
    sq_cluster_pool_t *pool;
    sq_cluster_queue_t *queue;
    uint32_t header_capacity;  // >= 1; 0 with settings: from ClusterHeaderCacheSize
    sq_settings *settings;
    sq_states *states;
    sq_statistics_t *statistics;
    sq_cluster_body_tree_t *bodies;
    sq_cluster_header_log_t *header_log;
    sq_cluster_table_t *table;
    sq_cluster_allocator_t *allocator;
    sq_cluster_creator_t *creator;
    sq_cluster_preallocator_t *preallocator;
    sq_cluster_cache_index_t *index;
    sq_integrity_t *integrity;
    tl_quarantine_t *quarantine;
    sq_cluster_cache_extractor_t *extractor;
};

// Check-out flags.
enum : uint32_t {
    SQ_CLUSTER_CACHE_COMPLETE = 0x1,     // body loaded
    SQ_CLUSTER_CACHE_CACHED_ONLY = 0x2,  // never load: no cluster when not cached
    SQ_CLUSTER_CACHE_NO_REFRESH = 0x4,   // keep the cluster's place in the aging order
    SQ_CLUSTER_CACHE_RELOAD = 0x10,      // write back and drop first, then load afresh
    SQ_CLUSTER_CACHE_NO_WAIT = 0x20,     // no cluster, no error, when its lock is held
};
// Check-in flags.
enum : uint32_t {
    SQ_CLUSTER_CACHE_WRITE_BACK = 0x1,  // write the cluster back at once
};

// A cache over `parts` (copied; see above) in `*out`. With settings and states it
// raises the recounts asked for by the upgrade states (their statistics reset).
[[nodiscard]] errstack_t *sq_cluster_cache_create_with(const sq_cluster_cache_parts_t *parts,
                                                       sq_cluster_cache_t **out);
// A cache holding up to `header_capacity` (>= 1) clusters over `pool` and `queue`
// alone, in `*out`.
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
// As check-out, but a header read that `budget` refuses while the header cache has
// room gives no cluster and no error; a read done is charged to it.
[[nodiscard]] errstack_t *sq_cluster_cache_check_out_budgeted(sq_cluster_cache_t *cache, log_t *log,
                                                              sq_blob_budget_t *budget, uint32_t number,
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

// ---- Writing back ----------------------------------------------------------------------

// Writes back the listed cached, modified clusters (u32 array; waiting for busy ones),
// then waits for their queued writes and flushes the header log and bodies. Errors
// are joined (the first kept).
[[nodiscard]] errstack_t *sq_cluster_cache_write_back_list(sq_cluster_cache_t *cache, log_t *log,
                                                           array_t *clusters);
// The two halves of the above: the writes of the listed clusters queued, and the wait
// for their queued writes with the header log and body syncs. The second may run on
// any thread while the first's caller goes on.
[[nodiscard]] errstack_t *sq_cluster_cache_queue_back_list(sq_cluster_cache_t *cache, log_t *log,
                                                           array_t *clusters);
[[nodiscard]] errstack_t *sq_cluster_cache_flush_list(sq_cluster_cache_t *cache, array_t *clusters);
// Writes back every modified cached cluster that can be locked at once, without
// waiting for the queue.
[[nodiscard]] errstack_t *sq_cluster_cache_write_back_all(sq_cluster_cache_t *cache, log_t *log);

// ---- Settings and getters --------------------------------------------------------------

// Recomputes the header capacity (when it came from ClusterHeaderCacheSize) and shrinks
// the cache to it, evicting idle clusters; when every cluster is busy the capacity
// becomes the count ("Cluster header cache is too small. Increasing cache size.",
// Information). Then resizes the pool and cache index and tells the body storage and
// header log.
[[nodiscard]] errstack_t *sq_cluster_cache_settings_changed(sq_cluster_cache_t *cache, log_t *log);
uint32_t sq_cluster_cache_get_capacity(sq_cluster_cache_t *cache);
// Clusters in the header cache; `*pool_size` the pool's clusters, `*index_in_use`
// whether the cache index holds pairs.
uint32_t sq_cluster_cache_get_counts(sq_cluster_cache_t *cache, uint64_t *pool_size, bool *index_in_use);
// Body bytes counted against the budget, and complete clusters in the body cache.
uint64_t sq_cluster_cache_get_body_bytes(sq_cluster_cache_t *cache);
uint32_t sq_cluster_cache_get_body_count(sq_cluster_cache_t *cache);
// The parts the cache was made with (may be NULL); the creator's count and highest
// cluster (0 without a creator).
sq_cluster_table_t *sq_cluster_cache_get_cluster_table(sq_cluster_cache_t *cache);
sq_cluster_body_tree_t *sq_cluster_cache_get_body_storage(sq_cluster_cache_t *cache);
sq_cluster_header_log_t *sq_cluster_cache_get_header_log(sq_cluster_cache_t *cache);
sq_cluster_allocator_t *sq_cluster_cache_get_allocator(sq_cluster_cache_t *cache);
sq_cluster_queue_t *sq_cluster_cache_get_queue(sq_cluster_cache_t *cache);
sq_settings *sq_cluster_cache_get_settings(sq_cluster_cache_t *cache);
sq_statistics_t *sq_cluster_cache_get_statistics(sq_cluster_cache_t *cache);
uint32_t sq_cluster_cache_get_cluster_count(sq_cluster_cache_t *cache);
uint32_t sq_cluster_cache_get_highest_cluster(sq_cluster_cache_t *cache);
// Asks the queue to delete the cluster's temporary body.
[[nodiscard]] errstack_t *sq_cluster_cache_delete_temporary_body(sq_cluster_cache_t *cache, log_t *log,
                                                                 sq_cluster_t *cluster);
// Forwarded to the cache index; 0 without one.
uint64_t sq_cluster_cache_index_lookup(sq_cluster_cache_t *cache, const uint8_t *hash, array_t *clusters);
uint64_t sq_cluster_cache_index_get_size(sq_cluster_cache_t *cache);

// Memory in bytes.
struct sq_cluster_cache_memory_t {
    uint64_t header_cache;  // entries, the cache record and the cluster pool
    uint64_t body_cache;    // body-cache entries and the body bytes in use
    uint64_t cache_index;
    uint64_t queue;
    uint64_t cluster_table;
    uint64_t total;
};
void sq_cluster_cache_get_memory_usage(sq_cluster_cache_t *cache, sq_cluster_cache_memory_t *usage);

// ---- Operations on a checked-out cluster -----------------------------------------------
// The caller holds the cluster (checked out of this cache). Results: NULL or the
// caller's error stack.

// Makes the cluster complete: its body is read within the body budget, which frees
// the bodies of idle clusters from the cold end (waiting for check-ins when all are
// busy). Counts SQ_STAT_CLUSTER_BODY_GET_REQUESTS.
[[nodiscard]] errstack_t *sq_cluster_cache_complete(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster);
// Takes back the space of unreferenced chunklets: truncates in place when the body
// storage can and the cluster allows it, else compacts in memory (an incomplete
// cluster first reads only its live chunklets). A cluster without the "compact"
// summary flag only has that flag cleared in the cluster table (`*done` set). Code 17
// while SQ_STATES_COMPACT_DISABLED is 1. `update_index` (needs a cache index) drops
// the unreferenced chunklets from it.
[[nodiscard]] errstack_t *sq_cluster_cache_compact(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster,
                                                   bool update_index, uint64_t *freed, bool *done);
// Verifies a complete cluster (rebuilding its header from the body on damage) and
// stamps the integrity tag. Damage found is no error: `*rebuilt` is set instead.
[[nodiscard]] errstack_t *sq_cluster_cache_verify(sq_cluster_cache_t *cache, log_t *log,
                                                  sq_cluster_context_t *context, sq_cluster_t *cluster, bool full,
                                                  bool *rebuilt);
// Connects the store's chunklet extractor (borrowed; it must outlive the cache), before
// any chunklet data is asked for.
void sq_cluster_cache_set_extractor(sq_cluster_cache_t *cache, sq_cluster_cache_extractor_t *extractor);
// Hands the data of the requested rows to the cache's extractor: from memory for a
// complete cluster (whole body, one call), else read in merged ranges (gaps up to
// RetrieveMaxGapSize, whole transfer blocks), one call per read. A requested row
// flagged corrupt of an incomplete cluster is code 6, and nothing after it is read.
[[nodiscard]] errstack_t *sq_cluster_cache_get_chunklets(sq_cluster_cache_t *cache, log_t *log,
                                                         sq_cluster_t *cluster, uint64_t request_value,
                                                         void *extractor_context, sq_cluster_read_request_t *requests,
                                                         uint32_t count);
// A filter pass over cluster `number` (not checked out by the caller): nothing happens
// when its lock is held. A changed cluster counts in the liberate statistics and the
// cluster table; with `keep` a loaded cluster with chunklets joins the cache while it
// has room (`*inserted`), else a loaded one is written back and returned to the pool.
[[nodiscard]] errstack_t *sq_cluster_cache_filter(sq_cluster_cache_t *cache, log_t *log,
                                                  sq_cluster_cache_chunklet_filter_t *filter, uint32_t number,
                                                  sq_statistics_t *statistics, bool keep, bool *modified,
                                                  bool *inserted);
// Adds cluster `number`'s current header log entry, and the log region around it, to
// an existing quarantine event ("original cluster header log entry for cluster %u").
[[nodiscard]] errstack_t *sq_cluster_cache_attach_log_entry(sq_cluster_cache_t *cache, log_t *log,
                                                            tl_quarantine_event_t *event, uint32_t number);
// End a recount raised at creation by the upgrade states (each cluster's share was
// added at its first check-out).
void sq_cluster_cache_end_recount_deleted_bytes(sq_cluster_cache_t *cache);
void sq_cluster_cache_end_recount_deleted_clusters(sq_cluster_cache_t *cache);
void sq_cluster_cache_end_recount_usage(sq_cluster_cache_t *cache);

// For the header log's read-ahead thread: when cluster `number` is cached, free and
// clean (modified neither in the cache nor waiting in the queue, so that nothing newer
// than its durable body reaches the log), writes its serialised header (`length` bytes)
// to `destination` and sets `*copied`. Never loads and never waits for the cluster.
[[nodiscard]] errstack_t *sq_cluster_cache_copy_header(sq_cluster_cache_t *cache, log_t *log, uint32_t number,
                                                       uint8_t *destination, uint64_t length, bool *copied);
