// Compaction: reclaims the space of chunklets that no BLOB references any more. A
// cluster whose chunklets lost their last reference is rewritten without them by the
// cluster cache (through the caller's cluster view), checked in, and the dropped
// chunklets' entries (partial hash -> this cluster) are deleted from the chunklet
// index. Delete uses the single-cluster form on the clusters it emptied.
//
// A run visits every cluster carrying the cluster-table flag "compact" in batches:
// each batch's numbers are recorded open in the session journal before their first
// rewrite, the batch's modified clusters are written, and only then are the numbers
// recorded closed, so a crash leaves them on the recovery list. With
// CompactThreadCount 2 or more each cluster is compacted on a "compact_cluster"
// thread (sq_compact_thread.h), the caller's thread only distributing and collecting.
//
// A run belongs to the caller's thread and holds the store's compact access kind
// (shared write) from create to destroy. The index cycles are locked only after a
// cluster is checked in, so no cycle lock is awaited while a cluster is held.
// Results: NULL or an error stack owned by the caller; code 17 "Compact operations
// are temporarily unavailable." while compaction is disabled (the cluster is still
// checked in). Misuse is an assertion of module "sq_compact".
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct mutex_variable_t;
struct sq_cluster_iterator_t;
struct sq_cluster_t;
struct sq_cluster_view_t;
struct sq_session_journal;
struct sq_strathom;
struct sq_transaction;
struct tl_progress_t;

constexpr uint32_t SQ_COMPACT_MAGIC1 = 0xA1D1516E;
constexpr uint32_t SQ_COMPACT_MAGIC2 = 0xD0622351;
constexpr uint32_t SQ_COMPACT_DEAD1 = 0x5E2EAE91;
constexpr uint32_t SQ_COMPACT_DEAD2 = 0x2F9DDCAE;

// "compact context": one run.
struct sq_compact_t {
    uint32_t magic1;
    sq_transaction *transaction;    // the caller's, holding the compact access kind
    sq_strathom *strathom;          // the transaction's
    sq_session_journal *journal;    // the transaction's
    sq_cluster_view_t *view;        // the transaction's
    log_t *log;
    sq_cluster_iterator_t *iterator;  // the clusters flagged "compact", owned
    uint32_t compacted;             // clusters compacted so far
    uint64_t reclaimed;             // bytes reclaimed so far
    tl_progress_t *progress;        // "Compacting strathom", owned
    uint64_t thread_count;          // CompactThreadCount at creation
    mutex_variable_t *active;       // "compact active thread count variable", owned
    array_t *threads;               // sq_compact_thread_t pointers, owned; empty below 2 threads
    uint32_t magic2;
};

// What a run reports to its caller.
struct sq_compact_statistics_t {
    uint64_t reclaimed;
    uint32_t compacted;
    uint32_t remaining;
};

// Starts a run on `transaction` (which must not be in an operation) in `*out`. Flags
// must be 0 or 1 ("Unknown compact flags."). Codes: 7 "%s is unsupported on an
// analysis Strathom." on an analysis store, 10019 while another compaction runs,
// 10009 when a thread cannot be started.
[[nodiscard]] errstack_t *sq_compact_create(sq_transaction *transaction, uint32_t flags, sq_compact_t **out,
                                            log_t *log);
// One batch of at most `batch_count` clusters; `*finished` once the flagged clusters
// are used up or the batch failed. A failure (also 10017 on termination or
// cancellation) has "Error compacting the repository." on top; the totals include
// what was done.
[[nodiscard]] errstack_t *sq_compact_step(sq_compact_t *context, uint64_t batch_count, bool *finished);
uint32_t sq_compact_get_count(const sq_compact_t *context);
uint64_t sq_compact_get_reclaimed(const sq_compact_t *context);
// Flagged clusters at creation less those compacted (0 on error).
[[nodiscard]] errstack_t *sq_compact_get_remaining(sq_compact_t *context, uint32_t *count);
[[nodiscard]] errstack_t *sq_compact_get_statistics(sq_compact_t *context, sq_compact_statistics_t *statistics);
// Ends the run and frees it; the background threads' errors (first kept).
[[nodiscard]] errstack_t *sq_compact_destroy(sq_compact_t *context);
// A whole run in one call, in batches of CompactClustersBatchCount_. A termination or
// cancellation is no error: `*cancelled` is set when the run had not finished.
[[nodiscard]] errstack_t *sq_compact_run(sq_transaction *transaction, bool *cancelled, log_t *log);
// "Unknown compact flags." unless `flags` is 0 or 1.
void sq_compact_flags_check(uint32_t flags);
// Asserts "Compact context is NULL.", "Compact context MAG1.", "Compact context MAG2.".
void sq_compact_check(const sq_compact_t *context);

// Checks cluster `number` out of `view` (not waiting for a cluster another thread
// holds) and compacts it as below, writing it back at check-in. A cluster that is
// not there (above the highest cluster, or busy elsewhere) is no error and nothing
// is done (`*compacted` false). `reclaimed` and `compacted` may be NULL.
[[nodiscard]] errstack_t *sq_compact_cluster(sq_strathom *strathom, sq_cluster_view_t *view, uint32_t number,
                                             uint64_t *reclaimed, bool *compacted, log_t *log);
// Compacts `cluster`, which the caller checked out of `view`, and checks it in with
// `check_in_flags` (sq_cluster_cache.h) in every case: the cluster is the view's
// again on return. The index entries of the unreferenced chunklets the cluster no
// longer holds afterwards are deleted, also when the compaction's write or the
// check-in failed (the first error stops).
[[nodiscard]] errstack_t *sq_compact_checked_out_cluster(sq_strathom *strathom, sq_cluster_view_t *view,
                                                         sq_cluster_t *cluster, uint64_t *reclaimed, bool *compacted,
                                                         log_t *log, uint32_t check_in_flags);
// Deletes the index entry (hash, `number`) of each hash of `hashes` (elements of the
// store's hash width), locking each hash's cycle around its delete. Nothing without
// an index.
[[nodiscard]] errstack_t *sq_compact_drop_index_entries(sq_strathom *strathom, uint32_t number,
                                                        const array_t *hashes, log_t *log);
