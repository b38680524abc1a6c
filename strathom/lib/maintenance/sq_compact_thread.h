// Compact threads: background workers named "compact_cluster" that compact one cluster
// at a time for a compaction run (sq_compact.h) when CompactThreadCount is 2 or more.
// The run assigns a cluster to an idle thread, polls the threads for an idle one and
// collects each thread's count, reclaimed bytes and first error between batches.
//
// Hand-over: the per-thread "compact thread awake variable" (1 idle, 0 busy) and the
// run's shared active-thread count. A thread's count, bytes and error are read and
// reset only while it is idle. Results: NULL or an error stack owned by the caller.
// Misuse is an assertion of module "sq_compact_thread".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct mutex_variable_t;
struct sq_cluster_view_t;
struct sq_strathom;
struct tl_thread_t;

constexpr uint32_t SQ_COMPACT_THREAD_MAGIC1 = 0x17C07385;
constexpr uint32_t SQ_COMPACT_THREAD_MAGIC2 = 0xB5758CD2;
constexpr uint32_t SQ_COMPACT_THREAD_DEAD1 = 0xE83F8C7A;
constexpr uint32_t SQ_COMPACT_THREAD_DEAD2 = 0x4A8A732D;

// Answers of `sq_compact_thread_poll`.
enum : int {
    SQ_COMPACT_THREAD_BUSY = 0,
    SQ_COMPACT_THREAD_IDLE = 1,
};

// "compact thread".
struct sq_compact_thread_t {
    uint32_t magic1;
    tl_thread_t *thread;        // "compact_cluster"
    mutex_variable_t *awake;    // "compact thread awake variable": 1 idle, 0 busy
    sq_strathom *strathom;      // borrowed
    sq_cluster_view_t *view;    // the run's, borrowed
    mutex_variable_t *active;   // the run's active-thread count, borrowed
    uint32_t cluster;           // the cluster to compact next
    uint8_t stop;               // set by destroy
    errstack_t *error;          // first error since the last collect, owned
    int32_t count;              // compactions since the last collect
    uint64_t reclaimed;         // bytes reclaimed since the last collect
    log_t *log;                 // the run's
    uint32_t magic2;
};

// Starts an idle compact thread in `*out`. Code 10009 when its variable or thread
// cannot be made; nothing is left behind then.
[[nodiscard]] errstack_t *sq_compact_thread_create(sq_strathom *strathom, sq_cluster_view_t *view,
                                                   mutex_variable_t *active, log_t *log, sq_compact_thread_t **out);
// Hands cluster `number` to the idle thread and adds 1 to the active count. Asserts
// "Attempt to compact when thread is busy.".
void sq_compact_thread_assign(sq_compact_thread_t *thread, uint32_t number);
// SQ_COMPACT_THREAD_IDLE with the thread's error (if any) moved to `*error`, or
// SQ_COMPACT_THREAD_BUSY with `*error` NULL.
int sq_compact_thread_poll(sq_compact_thread_t *thread, errstack_t **error);
// Waits until the thread is idle and hands out its count, bytes and error (the
// caller's), resetting them. NULL pointers assert "p_compactions_performed is NULL."
// and "p_space_reclaimed is NULL.".
[[nodiscard]] errstack_t *sq_compact_thread_collect(sq_compact_thread_t *thread, int32_t *p_compactions_performed,
                                                    uint64_t *p_space_reclaimed);
// Stops and joins the thread (it finishes its cluster first), frees it and returns
// the error it still held (the caller's).
[[nodiscard]] errstack_t *sq_compact_thread_destroy(sq_compact_thread_t *thread);
// The thread body (argument: the record).
void sq_compact_thread_main(void *argument);
// Asserts "Thread is NULL.", "Mag1.", "Mag2." in this order.
void sq_compact_thread_check(const sq_compact_thread_t *thread);
