// Background cluster verify (the "ClustersFast" scrub pass, work type 1): a work-queue
// entry that verifies one not yet verified cluster per run and marks it with the
// cluster-table flag "Verified" (0x20), so that a pass interrupted by a close resumes
// where it stopped. Several work-queue threads may verify different clusters of one
// worker at once, each with a cluster context of its own (`VerifyThreadCount` of them);
// a run that finds every context busy answers WouldBlock.
//
// Thread safety: the worker's mutex ("Verify cluster mutex") guards every field; it is
// released while a cluster is verified. Failures reach the waiter slots (see
// sq_work_entry_common.h). Misuse is an assertion of module "sq_verify_clusters".
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_cluster_context_t;
struct sq_cluster_iterator_t;
struct sq_cluster_table_t;
struct sq_cluster_view_t;
struct sq_statistics_t;
struct sq_strathom;
struct sq_transaction;
struct tl_bitmap_t;
struct tl_mutex_t;

constexpr uint32_t SQ_VERIFY_CLUSTERS_MAGIC1 = 0x856EDAB1;
constexpr uint32_t SQ_VERIFY_CLUSTERS_MAGIC2 = 0x4B673A18;
constexpr uint32_t SQ_VERIFY_CLUSTERS_DEAD1 = 0x7A91254E;
constexpr uint32_t SQ_VERIFY_CLUSTERS_DEAD2 = 0xB498C5E7;

// Worker statuses (the values a run returns).
enum : uint32_t {
    SQ_VERIFY_CLUSTERS_RUNNING = 0,
    SQ_VERIFY_CLUSTERS_BUSY = 1,       // every cluster context in use
    SQ_VERIFY_CLUSTERS_COMPLETED = 2,  // also after a failure
};

// "verify clusters".
struct sq_verify_clusters_t {
    uint32_t magic1;
    sq_cluster_iterator_t *iterator;  // owned
    uint32_t remaining;
    tl_mutex_t *mutex;            // "Verify cluster mutex"
    sq_transaction *transaction;  // the worker's own (owned)
    uint32_t status;
    errstack_t *error;  // the first failure (owned)
    sq_strathom *strathom;
    sq_cluster_view_t *view;    // the transaction's
    sq_cluster_table_t *table;  // the cluster cache's
    sq_statistics_t *statistics;  // borrowed; may be NULL
    uint8_t recovery;
    uint8_t table_only;
    uint8_t decompress;
    uint32_t done;
    array_t *contexts;  // sq_cluster_context_t pointers, VerifyThreadCount of them
    tl_bitmap_t *busy;  // bit i: context i is in use by a run
    array_t *waiters;   // errstack_t ** slots, NULL without
    log_t *log;         // the creator's, for the finish lines
    uint32_t magic2;
};

// A worker in `*out` over the clusters recorded for recovery (`recovery`) or every
// cluster number up to the highest, in a transaction of its own. `waiter` (may be
// NULL) is set to NULL and becomes the first waiter slot. Errors: the transaction's
// start, 10009 (mutex); nothing is left behind.
[[nodiscard]] errstack_t *sq_verify_clusters_create(sq_strathom *strathom, sq_statistics_t *statistics,
                                                    bool recovery, bool table_only, bool decompress, log_t *log,
                                                    errstack_t **waiter, sq_verify_clusters_t **out);

// Work type 1 callbacks (see sq_work_queue.h).
uint32_t sq_verify_clusters_run(void *object, log_t *log);
// Duplicates when statistics table and the three pass flags are equal; otherwise
// ordered by address.
int sq_verify_clusters_compare(void *queued, void *added);
void sq_verify_clusters_merge(void *queued, void *added);
// (verified, still to verify).
errstack_t *sq_verify_clusters_progress(void *object, uint64_t *done, uint64_t *remaining);
// Finishes a completed pass (unless recovery: the cluster pass's states, see
// `sq_verify_finish_cluster_pass`, only when it went through without failure), logs
// its end and stamps SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME; then frees.
void sq_verify_clusters_destroy(void *object, log_t *log);

// Records the callbacks above for work type 1 (once per process).
void sq_verify_clusters_register();

// "recovery, " or "non-recovery, ", "cluster-table-only, " or "non-cluster-table-only, ",
// "decompress" or "non-decompress", into `buffer` (at least 64 bytes).
const char *sq_verify_clusters_mode_text(const sq_verify_clusters_t *worker, char *buffer);

// Asserts "Verify clusters is NULL.", "Verify clusters MAG1.", "Verify clusters MAG2.".
void sq_verify_clusters_check(const sq_verify_clusters_t *worker);
