// Store clusters: the cluster side of an open store put together in one place: the
// cluster table, the body tree, the cluster pool, the cluster header log (with its
// recovery at open), the cluster queue writing through the log, and the cluster
// cache over pool and queue. The store creates the files of a new store through it,
// opens it, flushes it at commit and closes it in reverse order of opening.
//
// Files below the store's clusters directory C (ending with '/'): "cluster_table/",
// "cluster_bodies/", "cluster_headers" (the header log's disk array) and the header
// index file.
//
// Concurrency: open and close run on one thread; between them the parts carry their
// own locks. Results: NULL or an error stack owned by the caller.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_cluster_body_tree_t;
struct sq_cluster_cache_t;
class sq_cluster_header_log_adapter_t;
struct sq_cluster_header_log_t;
struct sq_cluster_pool_t;
struct sq_cluster_queue_t;
struct sq_cluster_table_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;
struct tl_quarantine_t;

// All parts owned.
struct sq_store_clusters_t {
    sq_cluster_table_t *table;
    sq_cluster_body_tree_t *tree;
    sq_cluster_pool_t *pool;
    sq_cluster_header_log_t *header_log;
    sq_cluster_header_log_adapter_t *adapter;  // the log behind the queue
    sq_cluster_queue_t *queue;
    sq_cluster_cache_t *cache;
};

// Makes the empty files of a new store below `directory`.
[[nodiscard]] errstack_t *sq_store_clusters_create_on_disk(sq_statistics_t *statistics, log_t *log,
                                                           sq_settings *settings, sq_states *states,
                                                           const char *directory);
// Opens every part (the header log recovers its tail and index) in `*out`. The
// borrowed objects must outlive it. On failure what was opened is closed again and
// `*out` is NULL.
[[nodiscard]] errstack_t *sq_store_clusters_open(tl_quarantine_t *quarantine, log_t *log, sq_settings *settings,
                                                 sq_states *states, sq_statistics_t *statistics,
                                                 const char *directory, sq_store_clusters_t **out);
// Writes back every modified cluster and makes the queue, the header log and the
// table durable. The first error.
[[nodiscard]] errstack_t *sq_store_clusters_flush(sq_store_clusters_t *clusters, log_t *log);
// The cluster table alone made durable.
[[nodiscard]] errstack_t *sq_store_clusters_flush_table(sq_store_clusters_t *clusters);
// Closes cache, queue, header log, pool, tree and table in this order (each synced);
// every part is closed even after an error; the first error is returned. NULL is
// allowed.
[[nodiscard]] errstack_t *sq_store_clusters_close(sq_store_clusters_t *clusters, log_t *log);
// Bytes the pool and the queue hold.
uint64_t sq_store_clusters_memory_size(sq_store_clusters_t *clusters);
// Drops unmodified cached clusters; true when the cache held fewer afterwards.
bool sq_store_clusters_release_memory(sq_store_clusters_t *clusters);
// Clusters the cache can hold: ClusterHeaderCacheSize over one header log entry, at
// least 1.
uint32_t sq_store_clusters_cache_capacity(const sq_settings *settings, sq_states *states);
