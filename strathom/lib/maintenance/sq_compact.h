// Compaction of single clusters: a cluster whose chunklets lost their last reference
// is rewritten without them by the cluster cache (through the caller's cluster view),
// checked in, and the dropped chunklets' entries (partial hash -> this cluster) are
// deleted from the chunklet index. Delete uses it on the clusters it emptied.
//
// Runs on the caller's thread. The index cycles are locked only after the cluster is
// checked in, so no cycle lock is awaited while a cluster is held. Results: NULL or
// an error stack owned by the caller; code 17 "Compact operations are temporarily
// unavailable." while compaction is disabled (the cluster is still checked in).
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_cluster_t;
struct sq_cluster_view_t;
struct sq_strathom;

// Checks cluster `number` out of `view` (not waiting for a cluster another thread
// holds) and compacts it as below, writing it back at check-in. A cluster that is
// not there (above the highest cluster, or busy elsewhere) is no error and nothing
// is done (`*compacted` false). `reclaimed` and `compacted` may be NULL.
[[nodiscard]] errstack_t *sq_compact_cluster(sq_strathom *strathom, sq_cluster_view_t *view, uint32_t number,
                                             uint64_t *reclaimed, bool *compacted, log_t *log);
// Compacts `cluster`, which the caller checked out of `view`, and checks it in with
// `check_in_flags` (sq_cluster_cache.h) in every case: the cluster is the view's
// again on return. When both succeeded and the cluster was compacted, the index
// entries of the dropped chunklets are deleted (the first error stops).
[[nodiscard]] errstack_t *sq_compact_checked_out_cluster(sq_strathom *strathom, sq_cluster_view_t *view,
                                                         sq_cluster_t *cluster, uint64_t *reclaimed, bool *compacted,
                                                         log_t *log, uint32_t check_in_flags);
// Deletes the index entry (hash, `number`) of each hash of `hashes` (elements of the
// store's hash width), locking each hash's cycle around its delete. Nothing without
// an index.
[[nodiscard]] errstack_t *sq_compact_drop_index_entries(sq_strathom *strathom, uint32_t number,
                                                        const array_t *hashes, log_t *log);
