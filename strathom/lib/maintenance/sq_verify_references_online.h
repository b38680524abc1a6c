// Online verification of reference counts (RCVOL): rebuilds every chunklet's reference
// count while the store stays in use. Three persistent phases, kept in the state
// SQ_STATES_RCVOL_PHASE so that an interrupted run resumes after a restart:
//   Preparing  - under an exclusive-read operation every chunklet of the chosen
//                clusters gets count 0 and the recount flag 0x40000, and every BLOB
//                the header flag 1024 "References required";
//   Rebuilding - a work-queue job (type 3) walks the BLOBs that carry flag 1024 in
//                batches, adds each BLOB's references to the counts and clears it;
//                the state SQ_STATES_RCVOL_BATCH_IN_PROGRESS is durable while a batch
//                may have counts on disk whose BLOBs still carry the flag, and a
//                resume that finds it prepares the pool again instead of counting
//                those BLOBs twice;
//   Verifying  - a table-only walk over every cluster brings the cluster-table flags
//                into line with the headers, which ends in Idle.
// While it prepares or rebuilds, other engine parts ask `..._is_busy` and hold back
// (compaction, cluster check-outs, deletes and stores).
//
// The job context is shared by the work queue's workers: the BLOB iterator, the
// verify set and the first error are used only under the context's mutex "RCVOL".
// Results: NULL or an error stack owned by the caller. Misuse is an assertion of
// module "sq_verify_references_online".
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_iterator_t;
struct sq_states;
struct sq_statistics_t;
struct sq_transaction;
struct tl_bitmap_t;
struct tl_mutex_t;
struct tl_progress_t;

enum : uint64_t {
    SQ_RCVOL_PHASE_IDLE = 0x56A6D861,
    SQ_RCVOL_PHASE_PREPARING = 0x1D9EFADA,
    SQ_RCVOL_PHASE_REBUILDING = 0x0BF1F11A,
    SQ_RCVOL_PHASE_VERIFYING = 0x7A3E682B,
};

constexpr uint32_t SQ_RCVOL_MAGIC1 = 0x69DA7205;
constexpr uint32_t SQ_RCVOL_MAGIC2 = 0x2E8B22F7;
constexpr uint32_t SQ_RCVOL_DEAD1 = 0x96258DFA;
constexpr uint32_t SQ_RCVOL_DEAD2 = 0xD174DD08;

// "verify references online": the job context of work type 3.
struct sq_verify_references_online_t {
    uint32_t magic1;
    sq_transaction *transaction;   // the job's own, in a shared-write verify operation (owned)
    sq_statistics_t *statistics;   // the live statistics (borrowed, may be NULL)
    sq_blob_iterator_t *iterator;  // the BLOBs carrying flag 1024, lock Write (owned)
    tl_mutex_t *mutex;             // "RCVOL"
    tl_bitmap_t *verify_set;       // bit n - 1: cluster n takes part (owned)
    errstack_t *error;             // the first failure of a step (owned)
    uint64_t done;                 // BLOBs taken so far
    uint64_t total;                // BLOBs when the job was created
    uint64_t batch_size;           // VerifyReferencesOnlineBatchSize
    tl_progress_t *progress;       // "Reference count verify online - rebuilding references"
    uint8_t counting;              // ReferenceCounting_ is 1
    uint8_t ran;                   // a run callback was called
    uint8_t exhausted;             // the iterator ran out of BLOBs
    uint8_t batch_failed;          // a batch stopped with counts its BLOBs may not show
    uint32_t open_batches;         // batches counting now (SQ_STATES_RCVOL_BATCH_IN_PROGRESS is 1)
    log_t *log;                    // the starting caller's
    uint32_t magic2;
};

// "Idle", "Preparing pool", "Rebuilding references", "Verifying cluster table", or
// "Unknown" for another value. Static text.
const char *sq_verify_references_online_phase_name(uint64_t phase);
// True for the Preparing and Rebuilding phases.
bool sq_verify_references_online_phase_busy(uint64_t phase);
// True while the store's phase is Preparing or Rebuilding.
bool sq_verify_references_online_is_busy(sq_states *states);

// Starts or resumes RCVOL on `transaction` (not in an operation). `clusters` (u32
// numbers, borrowed; NULL: every cluster) chooses the clusters of a new run; with the
// phase Rebuilding or Verifying it asserts "Cluster list not allowed when resuming
// RCVOL.". Idle or Preparing: the pool is prepared (code 8 for a number outside the
// store, 10019 while another operation excludes it; both logged at Notice), which
// leaves Rebuilding. So is every cluster when a batch was interrupted (the state
// SQ_STATES_RCVOL_BATCH_IN_PROGRESS is set and no job of the store is queued). Then,
// with `queue`, the job is added to the store's work queue.
// `statistics` (may be NULL) are the live statistics the preparation resets.
[[nodiscard]] errstack_t *sq_verify_references_online_start(sq_transaction *transaction, log_t *log,
                                                             sq_statistics_t *statistics, const array_t *clusters,
                                                             bool queue);

// Records the work-type callbacks below for work type 3 (once per process; `start`
// calls it before it queues a job).
void sq_verify_references_online_register();

// Work-entry callbacks of work type 3.
uint32_t sq_verify_references_online_run(void *object, log_t *log);
// Always 0: any second entry duplicates the queued one.
int sq_verify_references_online_compare(void *queued, void *added);
void sq_verify_references_online_merge(void *queued, void *added);
[[nodiscard]] errstack_t *sq_verify_references_online_progress(void *object, uint64_t *p_work_units_done,
                                                               uint64_t *p_work_units_remaining);
// The destroy callback: moves a job that ran out of BLOBs on to Verifying and verifies
// the cluster table, logs how to resume otherwise, and frees the context. A context
// that never ran (a discarded duplicate, or a job cancelled before its first run)
// leaves the phase alone.
void sq_verify_references_online_report(void *object, log_t *log);

// Asserts "NULL context.", "Invalid magic." (both words), "NULL transaction member.",
// "NULL blob iterator member.", "NULL mutex member.", "NULL verify bitmap member.",
// "NULL log member.".
void sq_verify_references_online_check(const sq_verify_references_online_t *context);
