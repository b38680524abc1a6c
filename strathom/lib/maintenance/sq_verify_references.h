// Reference recount (the verify action "Chunklet References", called RCV in messages):
// recomputes every chunklet's reference count from the chunklet lists of all BLOBs
// and corrects the clusters whose stored counts differ. Chunklets no BLOB references
// any more (orphans) get the count 0 and their cluster is compacted unless the caller
// skips compaction; a reference to a chunklet its cluster no longer holds gets a
// placeholder row there and marks its BLOB "Possibly Corrupt".
//
// The clusters are taken in batches sized by ReferenceCountVerifyCacheSize. Each batch
// runs three phases one after the other, each on VerifyChunkletsThreadCount threads:
// "pop_refs" reads the batch's clusters into records, "calc_refs" walks every BLOB and
// counts its references into the records, "up_refs" writes the corrected counts. All
// BLOBs are read once per batch, so fewer, larger batches mean fewer passes.
//
// The caller holds the store in an exclusive-write operation and passes that
// operation's cluster view. Only a complete run clears the states
// SQ_STATES_REFERENCE_COUNTS_SUSPECT, SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT and
// SQ_STATES_COMPACT_DISABLED; a run that ends early (a failure, or 10017 on
// cancellation or termination) leaves them, and clusters already corrected stay so.
// Results: NULL or an error stack owned by the caller. Misuse is an assertion of module
// "sq_verify_references".
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_cluster_iterator_t;
struct sq_cluster_view_t;
struct sq_strathom;
struct tl_observe_t;

// What a recount found and fixed, summed over all clusters.
struct sq_verify_references_totals_t {
    uint64_t orphans;  // referenced chunklets no BLOB uses (counted only with ReferenceCounting_ 1)
    uint64_t high;     // stored count above the computed one
    uint64_t low;      // stored count below the computed one
    uint64_t tenure;   // stored count at or above ChunkletTenureThreshold_
    uint64_t missing;  // referenced chunklets a cluster lost after it was read
};

// Recounts the clusters of `clusters` (u32 numbers, borrowed; repeats are counted
// once), or every cluster from 1 to the highest when it is NULL. A number above the
// highest cluster is code 8 "%u is not a valid cluster number. The highest cluster
// number in the strathom is %u.", a 0 code 8 "%u is not a valid cluster number.
// Cluster numbers start at %u."; nothing is changed then. `observe` and `totals` may be
// NULL.
[[nodiscard]] errstack_t *sq_verify_references_on_list(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                                       bool skip_compact, tl_observe_t *observe,
                                                       const array_t *clusters,
                                                       sq_verify_references_totals_t *totals);

// Recounts the clusters `iterator` hands out (borrowed; read to its end). `observe` and
// `totals` may be NULL; the totals are zeroed first and hold what was done also after
// a failure.
[[nodiscard]] errstack_t *sq_verify_references(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                               sq_cluster_iterator_t *iterator, bool skip_compact,
                                               tl_observe_t *observe, sq_verify_references_totals_t *totals);

// Bodies of the three kinds of worker threads; `phase` is the recount's own phase
// context, started through `sq_misc_run_threads` as "pop_refs", "calc_refs" and
// "up_refs".
void sq_verify_references_populate_thread(void *phase);
void sq_verify_references_calculate_thread(void *phase);
void sq_verify_references_update_thread(void *phase);

// Orders two 12-byte record entries {u64 partial hash, u32 count} by their partial
// hash, compared as unsigned 64-bit numbers: -1, 0 or 1.
int sq_verify_references_compare_keys(const void *a, const void *b);
