// Store clusters: the cluster side of an open store put together in one place: the
// cluster table, the body tree, the cluster pool, the cluster header log (with its
// recovery at open), the cluster allocator and creator, the cluster queue writing
// through the log, and the cluster cache over all of them (bodies included). The store creates the files of a new store through it,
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
struct sq_cluster_allocator_t;
struct sq_cluster_body_tree_t;
struct sq_cluster_cache_t;
struct sq_cluster_creator_t;
class sq_cluster_header_log_adapter_t;
struct sq_cluster_header_log_t;
struct sq_cluster_pool_t;
struct sq_cluster_queue_t;
struct sq_cluster_table_t;
struct sq_integrity_t;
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
    sq_cluster_allocator_t *allocator;         // numbers for new clusters
    sq_cluster_creator_t *creator;             // new, empty clusters
    sq_cluster_header_log_adapter_t *adapter;  // the log behind the queue
    sq_cluster_queue_t *queue;
    sq_cluster_cache_t *cache;
};

// Makes the empty files of a new store below `directory`.
[[nodiscard]] errstack_t *sq_store_clusters_create_on_disk(sq_statistics_t *statistics, log_t *log,
                                                           sq_settings *settings, sq_states *states,
                                                           const char *directory);
// Opens every part (the header log recovers its tail and index) in `*out`. The cache
// checks clusters that `integrity` (may be NULL) still doubts when it loads them, and
// takes its header capacity and body budget from the settings. The borrowed objects
// must outlive it. On failure what was opened is closed again and `*out` is NULL.
[[nodiscard]] errstack_t *sq_store_clusters_open(tl_quarantine_t *quarantine, sq_integrity_t *integrity, log_t *log,
                                                 sq_settings *settings,
                                                 sq_states *states, sq_statistics_t *statistics,
                                                 const char *directory, sq_store_clusters_t **out);
// Writes back every modified cluster and makes the queue, the header log and the
// table durable. The first error.
[[nodiscard]] errstack_t *sq_store_clusters_flush(sq_store_clusters_t *clusters, log_t *log);
// The cluster table alone made durable.
[[nodiscard]] errstack_t *sq_store_clusters_flush_table(sq_store_clusters_t *clusters);
// Closes cache, queue, creator, allocator, header log, table, pool and tree in this
// order (each synced);
// every part is closed even after an error; the first error is returned. NULL is
// allowed.
[[nodiscard]] errstack_t *sq_store_clusters_close(sq_store_clusters_t *clusters, log_t *log);
// Drops unmodified cached clusters; true when the cache held fewer afterwards.
bool sq_store_clusters_release_memory(sq_store_clusters_t *clusters);
// The cache applies the settings in force: its header capacity and body budget.
[[nodiscard]] errstack_t *sq_store_clusters_settings_changed(sq_store_clusters_t *clusters, log_t *log);
