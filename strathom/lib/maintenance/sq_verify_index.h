// Index checks of the verify actions "Index (fast)" (cycle check), "Index Chunklet
// References" (every chunklet of every cluster reachable through the chunklet index;
// missing entries are inserted), "Index Cluster References" (every index entry leads
// to a cluster holding its partial hash; bad entries are removed) and "Repopulate
// Index" (an empty index rebuilt from the clusters).
//
// Lock order: a thread that holds a checked-out cluster never waits for a cycle lock;
// it tries the lock and, failing, checks the cluster in before it waits. Index writes
// happen only under the cycle's lock. An interrupted links check is remembered in
// SQ_STATES_REPOPULATE_INDEX_CLUSTER; the next one runs in resume mode.
//
// Everything runs on the caller's thread inside the caller's operation. Results: NULL
// or an error stack owned by the caller; 10017 on cancellation. Misuse is an assertion
// of module "sq_verify_index".
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_cluster_t;
struct sq_cluster_view_t;
struct sq_index_t;
struct sq_strathom;
struct sq_transaction;
struct tl_observe_t;

// Repairs every cycle against the cluster range (entries beyond the highest cluster,
// not owned by the cycle or repeated go), one cycle locked at a time. Progress
// "Verifying index", cancellable. `observe` may be NULL.
[[nodiscard]] errstack_t *sq_verify_index(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                          tl_observe_t *observe);

// The action "Index Chunklet References" on the transaction's store (in an operation):
// the cycle check, then the cluster header links check when the index is expected to
// hold every chunklet, or when IndexMaxSize is 0 (unlimited); otherwise it is skipped
// with a Notice.
[[nodiscard]] errstack_t *sq_verify_index_chunklet_references(sq_transaction *transaction, log_t *log);

// Every cluster the header log knows gets its missing index entries ("Index missing
// links to cluster %u. Fixed." at Warning). Resume mode while the state
// SQ_STATES_REPOPULATE_INDEX_CLUSTER is not 0: a cluster whose first hash is indexed
// counts as done. Success clears the state; a cancel while it was set records the
// cluster reached. Progress "Verifying cluster header links", cancellable.
[[nodiscard]] errstack_t *sq_verify_cluster_header_links(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                                         tl_observe_t *observe);

// Inserts the index entries cluster `number` lacks; `*fixed` when it inserted any.
// With `resume`, every chunklet's index status is re-evaluated and a cluster whose first
// hash is already indexed is left at once. Asserts "Cycle lock object must not be
// locked." on a broken lock protocol.
[[nodiscard]] errstack_t *sq_verify_cluster_index_links(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                                        uint32_t number, bool resume, bool *fixed);
// The same for a cluster that can only lack its newest entries (the index lost what it
// had not saved): a cluster whose last indexed chunklet is found is trusted whole.
[[nodiscard]] errstack_t *sq_verify_cluster_index_tail(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                                       uint32_t number, bool *fixed);

// Removes the index entries whose cluster is beyond the highest (without checking it
// out) or does not hold their partial hash; "Cycle %llu contained bad links. Fixed." at
// Warning per cycle changed, at Information `after_unclean_stop` (the open removes the
// links of stores the stop cut short, which are expected). Progress "Verifying index
// entry links", cancellable.
[[nodiscard]] errstack_t *sq_verify_index_cluster_references(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                                             tl_observe_t *observe, bool after_unclean_stop);

// Rebuilds an empty index from the clusters the header log knows; an index holding any
// entry is code 7 "This operation can only repopulate an empty index.". Stops with
// success ("Index has started to sift. Stopping index repopulation..." at Notice) as
// soon as the index starts to sift. Progress "Repopulating index", cancellable.
[[nodiscard]] errstack_t *sq_verify_repopulate_index(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                                     tl_observe_t *observe);

// A new array (the caller's) of the full hashes (the cluster's hash width each) of the
// checked-out `cluster` that `index` should hold, in table order. Rows flagged 0x1000
// "not indexed" are left out; with `all`, and for rows flagged 0x8000, the index
// status is evaluated afresh (0x200 "never indexed" or the index frequency) and 0x1000
// set or cleared to match.
array_t *sq_verify_cluster_hash_list(sq_index_t *index, sq_cluster_t *cluster, bool all);
