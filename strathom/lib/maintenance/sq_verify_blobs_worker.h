// Background BLOB verify (the "BLOBsFast" scrub pass, work type 2): a work-queue entry
// that checks a batch of BLOBs' chunklet lists per run in fast mode (only against
// clusters the cluster table flags corrupt), remembering the tag at which the next
// batch starts. All instances of one tag stay in one batch. Corruption is logged at
// Error and does not stop the pass.
//
// Thread safety: the worker's mutex ("Verify BLOBs mutex") is held for a whole batch,
// so batches of one worker never overlap; at most `VerifyBLOBsThreadCount` runs are
// inside at once (the others answer WouldBlock). Failures reach the waiter slots (see
// sq_work_entry_common.h). Misuse is an assertion of module "sq_verify_blobs_worker".
#pragma once

#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_iterator_t;
struct sq_blob_t;
struct sq_blob_tag_t;
struct sq_cluster_view_t;
struct sq_strathom;
struct sq_transaction;
struct tl_mutex_t;

constexpr uint32_t SQ_VERIFY_BLOBS_MAGIC1 = 0x14E38C21;
constexpr uint32_t SQ_VERIFY_BLOBS_MAGIC2 = 0x73A6CC48;
constexpr uint32_t SQ_VERIFY_BLOBS_DEAD1 = 0xEB1C73DE;
constexpr uint32_t SQ_VERIFY_BLOBS_DEAD2 = 0x8C5933B7;

// "verify BLOBs".
struct sq_verify_blobs_t {
    uint32_t magic1;
    uint32_t recovery;  // 1: only the tags the master journal recorded for recovery
    sq_strathom *strathom;
    uint64_t done;
    uint64_t remaining;
    tl_mutex_t *mutex;  // "Verify BLOBs mutex"
    uint8_t started;
    sq_transaction *transaction;  // the worker's own (owned) once started
    sq_blob_tag_t *next_tag;      // where the next batch starts (owned)
    uint8_t complete;
    uint64_t active;
    errstack_t *error;  // the first failure (owned)
    array_t *waiters;   // errstack_t ** slots, NULL without
    log_t *log;         // the creator's, for the finish lines
    uint32_t magic2;
};

// The per-BLOB check of a batch: NULL, code 6 for corruption (logged, the pass goes on)
// or a failure that ends the pass.
typedef errstack_t *(*sq_verify_blobs_check_t)(log_t *log, sq_cluster_view_t *view, sq_blob_t *blob);

// A worker in `*out`; `waiter` (may be NULL) is set to NULL and becomes the first waiter
// slot. Code 10009 when the mutex cannot be made.
[[nodiscard]] errstack_t *sq_verify_blobs_create(sq_strathom *strathom, bool recovery, log_t *log,
                                                 errstack_t **waiter, sq_verify_blobs_t **out);

// Work type 2 callbacks (see sq_work_queue.h).
uint32_t sq_verify_blobs_run(void *object, log_t *log);
// Duplicates when the recovery flags are equal; otherwise ordered by address.
int sq_verify_blobs_compare(void *queued, void *added);
void sq_verify_blobs_merge(void *queued, void *added);
errstack_t *sq_verify_blobs_progress(void *object, uint64_t *done, uint64_t *remaining);
// Logs the end of a started pass and, when it went through without failure, stamps
// SQ_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME; then frees. Asserts "Threads remain
// at destruction." while a run is inside.
void sq_verify_blobs_destroy(void *object, log_t *log);

// Records the callbacks above for work type 2 (once per process).
void sq_verify_blobs_register();

// One batch over `iterator` (its BLOBs opened with the Write lock): at most `batch`
// BLOBs, and every further instance of the tag that reached the limit. `*more` and
// `*next` (a new tag, the caller's) say where the next batch starts; `*count` counts
// the BLOBs checked (it must start at 0: "Zero counter."; `batch` 0 asserts "Non-zero
// batch size.").
[[nodiscard]] errstack_t *sq_verify_blobs_loop(sq_blob_iterator_t *iterator, log_t *log, sq_cluster_view_t *view,
                                               uint64_t batch, sq_verify_blobs_check_t check, uint64_t *count,
                                               bool *more, sq_blob_tag_t **next);

// Asserts "Verify BLOBs is NULL.", "Verify BLOBs MAG1.", "Verify BLOBs MAG2.".
void sq_verify_blobs_check(const sq_verify_blobs_t *worker);
