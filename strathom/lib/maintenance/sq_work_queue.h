// Work queue: a fixed pool of "work_queue_thread" workers that runs long maintenance
// jobs of an open Strathom in the background. A job (work entry) is an opaque object
// of the adding module with five callbacks; a worker picks the first runnable entry in
// priority order (High first, first-in first-out within a priority) and calls its run
// callback, which does one unit of work and returns a status. The entry stays queued
// until a run returns Completed or it is cancelled; several workers may run one entry
// at once. Duplicates (same type and priority, compare 0) are merged, jobs are
// numbered from 1, and the workers keep to a duty cycle of `WorkQueueThrottlePercent`.
//
// Thread safety: every operation may be called from any thread, including from run and
// destroy callbacks (they are called without the queue mutex). Compare and merge are
// called under the queue mutex and must not call back into the queue. Misuse (unknown
// values, NULL arguments, double terminate, destroy while active) is an assertion of
// module "sq_work_queue".
#pragma once

#include <cstdint>

#include "containers/link.h"

struct array_t;
struct condition_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_settings;
struct sq_statistics_t;
struct tl_mutex_t;
struct tl_thread_t;

constexpr uint32_t SQ_WORK_ENTRY_MAGIC1 = 0x8FE6467C;
constexpr uint32_t SQ_WORK_ENTRY_MAGIC2 = 0x528605BD;
constexpr uint32_t SQ_WORK_ENTRY_DEAD1 = 0x7019B983;
constexpr uint32_t SQ_WORK_ENTRY_DEAD2 = 0xAD79FA42;
constexpr uint32_t SQ_WORK_QUEUE_MAGIC1 = 0x6B5DACBD;
constexpr uint32_t SQ_WORK_QUEUE_MAGIC2 = 0x0326EFEA;
constexpr uint32_t SQ_WORK_QUEUE_DEAD1 = 0x94A25342;
constexpr uint32_t SQ_WORK_QUEUE_DEAD2 = 0xFCD91015;
constexpr uint32_t SQ_WORK_THREAD_MAGIC1 = 0xAB4A28A2;
constexpr uint32_t SQ_WORK_THREAD_MAGIC2 = 0xE8F91E06;
constexpr uint32_t SQ_WORK_THREAD_DEAD1 = 0x54B5D75D;
constexpr uint32_t SQ_WORK_THREAD_DEAD2 = 0x1706E1F9;

// Work types.
enum : uint32_t {
    SQ_WORK_TYPE_VERIFY_CLUSTER = 0,
    SQ_WORK_TYPE_SCRUB_CLUSTERS_FAST = 1,
    SQ_WORK_TYPE_SCRUB_BLOBS_FAST = 2,
    SQ_WORK_TYPE_VERIFY_REFERENCES_ONLINE = 3,
    SQ_WORK_TYPE_CUSTOM = 4,
    SQ_WORK_TYPE_COUNT = 5,
};

// Priorities.
enum : uint32_t {
    SQ_WORK_PRIORITY_LOW = 0,
    SQ_WORK_PRIORITY_NORMAL = 1,
    SQ_WORK_PRIORITY_HIGH = 2,
};

// Statuses: results of a run callback and the state of an entry.
enum : uint32_t {
    SQ_WORK_STATUS_CONTINUE = 0,     // runnable
    SQ_WORK_STATUS_WOULD_BLOCK = 1,  // skipped until another run of it finishes
    SQ_WORK_STATUS_COMPLETED = 2,    // no further runs; destroyed when no worker is inside
};

// One unit of work; the status decides what happens to the entry.
typedef uint32_t (*sq_work_run_t)(void *object, log_t *log);
// Carried for the adding module; the queue never calls it.
typedef errstack_t *(*sq_work_progress_t)(void *object, uint64_t *done, uint64_t *remaining);
// 0 when `added` duplicates `queued`. Called under the queue mutex.
typedef int (*sq_work_compare_t)(void *queued, void *added);
// Folds a duplicate into the queued object. Called under the queue mutex.
typedef void (*sq_work_merge_t)(void *queued, void *added);
// Frees the object; called exactly once per object, without the queue mutex.
typedef void (*sq_work_destroy_t)(void *object, log_t *log);

// The callbacks of one work type, in the order an entry holds them.
struct sq_work_callbacks_t {
    sq_work_run_t run;
    sq_work_progress_t progress;
    sq_work_compare_t compare;
    sq_work_merge_t merge;
    sq_work_destroy_t destroy;
};

// "work queue entry". Owned by the queue from add to removal.
struct sq_work_entry_t {
    uint32_t magic1;
    uint32_t type;
    rope_t *custom_type;  // exactly when the type is custom
    rope_t *description;  // the caller's, or the type's long name
    uint32_t status;
    uint32_t priority;
    uint64_t job_number;
    uint64_t active_threads;  // workers inside run now
    sq_work_run_t run;
    sq_work_progress_t progress;
    sq_work_compare_t compare;
    sq_work_merge_t merge;
    sq_work_destroy_t destroy;
    void *object;  // owned by the entry until destroy
    uint8_t blocks_termination;
    link_t link;  // position in the queue's ring
    uint32_t magic2;
};

struct sq_work_queue_t;

// "work queue thread".
struct sq_work_thread_t {
    uint32_t magic1;
    tl_thread_t *thread;
    sq_work_queue_t *queue;
    uint32_t magic2;
};

// "work queue". Every field below `mutex` is guarded by it.
struct sq_work_queue_t {
    uint32_t magic1;
    log_t *log;  // handed to run and destroy callbacks; borrowed
    tl_mutex_t *mutex;
    condition_t *condition;  // bound to the mutex; every wake-up is a broadcast
    array_t *threads;        // sq_work_thread_t pointers
    link_t entries;          // ring head; the ring is in priority order
    uint64_t queued;
    uint64_t being_destroyed;  // unlinked entries whose destroy has not returned yet
    array_t *destroying_jobs;  // their job numbers (uint64_t), for `sq_work_queue_wait_job`
    uint64_t active;           // workers inside a run callback
    uint64_t thread_count;
    uint64_t throttled_thread_count;  // ceiling(thread count x percent / 100)
    int64_t throttle_percent;
    sq_settings *settings;          // borrowed
    sq_statistics_t *statistics;    // borrowed
    uint64_t next_job_number;
    uint8_t stop;
    uint8_t accepting;
    uint32_t magic2;
};

// A snapshot of one queued entry (`sq_work_queue_list`).
struct sq_work_job_info_t {
    uint64_t job_number;
    uint32_t type;
    uint32_t priority;
    uint32_t status;
    uint64_t active_threads;
};

// ---- Names -----------------------------------------------------------------------

// "VC", "SCF", "SBF", "RCVOL", "CUSTOM"; "Verify Cluster", ... "Custom". Static texts.
// Another type asserts "Unexpected status: %u.".
const char *sq_work_type_short_name(uint32_t type);
const char *sq_work_type_long_name(uint32_t type);
// "Low", "Normal", "High" / "Continue", "WouldBlock", "Completed".
const char *sq_work_priority_name(uint32_t priority);
const char *sq_work_status_name(uint32_t status);

// ---- Fixed callbacks of types 0..3 ------------------------------------------------

// Type 0 is the cluster verify entry (sq_verify_cluster.h), built in. Records the
// callbacks of built-in type `type` (1..3) for every queue of the process: the module
// that owns the type calls it once at start-up, before adding entries of that type.
// Adding one of a type with no callbacks asserts "No callbacks for work type %u.". All
// five callbacks are required ("Callback function for work type is NULL."). Not
// synchronised with adds.
void sq_work_queue_set_type_callbacks(uint32_t type, const sq_work_callbacks_t *callbacks);

// ---- Life --------------------------------------------------------------------------

// Creates the queue and starts `WorkQueueThreadCount` workers throttled by
// `WorkQueueThrottlePercent`. NULL on success (*queue set), else a new error stack
// (code 10009 when a mutex, condition or thread cannot be made; nothing is left).
// `settings`, `statistics` and `log` are borrowed and must outlive the queue.
[[nodiscard]] errstack_t *sq_work_queue_create(sq_settings *settings, sq_statistics_t *statistics, log_t *log,
                                               sq_work_queue_t **queue);
// Stops accepting entries, cancels every entry that does not block termination and
// waits for the others to complete (they run whatever the throttle). A second call
// asserts "Attempt to terminate already-terminated work queue.".
void sq_work_queue_terminate(sq_work_queue_t *queue, log_t *log);
// Stops the workers and frees the queue. REQUIRES: terminated ("Attempt to destroy
// active work queue."), empty ("Attempt to destroy work queue with queued jobs.") and
// no destroy callback running ("Attempt to destroy work queue before all jobs
// destroyed.").
void sq_work_queue_destroy(sq_work_queue_t *queue);

// ---- Jobs --------------------------------------------------------------------------

// Queues a job of built-in type 0..3 (description NULL: the type's long name). Returns
// its job number, the queued duplicate's number (the new object is then destroyed
// through the type's destroy), or 0 when the queue no longer accepts entries (the
// caller keeps `object` and no callback was called).
uint64_t sq_work_queue_add(sq_work_queue_t *queue, uint32_t type, const char *description, uint32_t priority,
                           void *object, bool blocks_termination, log_t *log);
// The same for a custom job (type 4): the custom type text, the description and all
// five callbacks are required ("Expected custom type string.", "Expected
// description.", "Callback function for custom work entry is NULL.").
uint64_t sq_work_queue_add_custom(sq_work_queue_t *queue, const char *custom_type, const char *description,
                                  uint32_t priority, void *object, sq_work_run_t run, sq_work_compare_t compare,
                                  sq_work_merge_t merge, sq_work_progress_t progress, sq_work_destroy_t destroy,
                                  bool blocks_termination, log_t *log);
// Returns when the job is no longer queued and its destroy callback has returned (so
// that the caller may free what the job object refers to), or the workers are
// stopping. Must not be called from the job's own destroy callback. Job number 0
// asserts "Invalid job number.".
void sq_work_queue_wait_job(sq_work_queue_t *queue, uint64_t job_number, log_t *log);
// Marks the job Completed; it is destroyed at once when no worker runs it, else by the
// last worker to leave it. An unknown or completed job changes nothing. Logs "Work
// entry with job number %llu is cancelled." at Debug_1 in every case. Job number 0
// asserts "Invalid job number.".
void sq_work_queue_cancel(sq_work_queue_t *queue, uint64_t job_number, log_t *log);
// Applies `WorkQueueThrottlePercent` again (after a run-time settings change).
void sq_work_queue_set_throttle(sq_work_queue_t *queue, log_t *log);

// ---- Queries -------------------------------------------------------------------------

// The queued entries in ring order, as a new array (the caller's) of
// sq_work_job_info_t.
array_t *sq_work_queue_list(sq_work_queue_t *queue);
// Workers inside a run callback now.
uint64_t sq_work_queue_active_count(sq_work_queue_t *queue);
uint64_t sq_work_queue_throttled_thread_count(sq_work_queue_t *queue);

// Throttle arithmetic for `thread_count` workers at `percent` (1..99): `*allowed` =
// ceiling(n x p / 100) workers, `*thread_percent` = ceiling(allowed x 100 / n), and
// the pause after a run of `elapsed` ms, t x (q - p) / p, truncated. 0 and 100 pause 0.
uint64_t sq_work_queue_throttle_delay_for(uint64_t thread_count, int64_t percent, uint64_t elapsed,
                                          uint64_t *allowed, uint64_t *thread_percent);

// Asserts "Entry is NULL.", "Entry mag1.", "Entry mag2."; with `full` also "Unknown
// work status.", "Unknown work type.", "Unknown work priority.", "Custom type required
// iff type is custom.", "Work entry description is NULL.".
void sq_work_entry_check(const sq_work_entry_t *entry, bool full);
// Asserts "Work queue is NULL.", "Work queue MAG1.", "Work queue MAG2.".
void sq_work_queue_check(const sq_work_queue_t *queue);
// Asserts "Work thread is NULL.", "Work thread mag1.", "Work thread mag2.".
void sq_work_thread_check(const sq_work_thread_t *thread);
