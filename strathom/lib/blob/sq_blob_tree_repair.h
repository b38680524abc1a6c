// BLOB tree repair: the corruption handler every sub-tree of a BLOB tree calls once per
// corruption episode, and the repair job ("BTR", High priority) that runs on the
// store's work queue until the sub-tree is back in service. The job's state goes 0
// created -> 1 started -> 2 batches done -> 4 ended, or 3 after a failed finish and
// back to 1 through a new start; cancellation (10017) or library termination ends it
// at once. Several work-queue threads may run one job: the job mutex serialises them,
// the active count keeps start and finish to one thread, and the long sub-tree calls
// run without the job mutex. Misuse is an assertion of module "sq_blob_tree_repair".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_blob_bplus_tree_repair_t;
struct sq_blob_tree_t;
struct tl_mutex_t;

constexpr uint32_t SQ_BLOB_TREE_REPAIR_MAGIC1 = 0x75F04ABC;
constexpr uint32_t SQ_BLOB_TREE_REPAIR_MAGIC2 = 0x56D8DE61;
constexpr uint32_t SQ_BLOB_TREE_REPAIR_DEAD1 = 0x8A0FB543;
constexpr uint32_t SQ_BLOB_TREE_REPAIR_DEAD2 = 0xA927219E;

// Pause of an execution whose start failed, so that a start that keeps failing does not
// spin on a work-queue thread.
constexpr uint64_t SQ_BLOB_TREE_REPAIR_RETRY_PAUSE_MS = 100;
// Attempts a repair job makes before it gives up (a disk that keeps failing its reads):
// the sub-tree then stays unavailable, its callers get errors, nothing of it is dropped,
// and the next open of the store tries again.
constexpr uint32_t SQ_BLOB_TREE_REPAIR_MAX_ATTEMPTS = 20;

// Job states.
enum : uint32_t {
    SQ_BLOB_TREE_REPAIR_CREATED = 0,
    SQ_BLOB_TREE_REPAIR_STARTED = 1,
    SQ_BLOB_TREE_REPAIR_BATCHES_DONE = 2,
    SQ_BLOB_TREE_REPAIR_FINISH_FAILED = 3,
    SQ_BLOB_TREE_REPAIR_ENDED = 4,
};

// "BLOB tree repair" in the object-type registry.
struct sq_blob_tree_repair_t {
    uint32_t magic1;
    tl_mutex_t *mutex;  // "BLOB sub-tree 0x%08X repair mutex"
    sq_blob_tree_t *tree;
    sq_blob_bplus_tree_repair_t *repair;
    uint32_t number;
    int32_t attempts;
    uint32_t state;
    uint32_t active;
    uint32_t magic2;
};

// Asserts "BLOB tree repair is NULL.", the magics, "NULL BLOB tree object.", the tree
// and "Invalid repair state.".
void sq_blob_tree_repair_check(const sq_blob_tree_repair_t *job);

// The corruption handler (object: the tree). Must be called without the tree mutex:
// takes the sub-tree out of service and queues its repair job (logged when the tree is
// closing or has no work queue).
void sq_blob_tree_queue_repair(void *tree, uint32_t number, log_t *log);

// A job for sub-tree `number` (state 0); both repair-job counters rise by 1.
sq_blob_tree_repair_t *sq_blob_tree_repair_create(sq_blob_tree_t *tree, uint32_t number);
// Work-queue callbacks of the job: execute returns SQ_WORK_STATUS_*.
uint32_t sq_blob_tree_repair_execute(void *job, log_t *log);
int sq_blob_tree_repair_compare(void *queued, void *added);
void sq_blob_tree_repair_merge(void *queued, void *added);
[[nodiscard]] errstack_t *sq_blob_tree_repair_progress(void *job, uint64_t *done, uint64_t *remaining);
// REQUIRES: state 4 ("Destroying an incomplete repair job."). The outstanding count
// drops by 1.
void sq_blob_tree_repair_destroy(void *job, log_t *log);
