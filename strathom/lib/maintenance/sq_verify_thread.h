// Verify threads: the pool of a cluster tree verify. Each thread ("verify_cluster")
// verifies one cluster at a time with `sq_verify_cluster_data`, using a cluster
// context of its own, and keeps its first failure until the walk takes it.
//
// The walk and a thread meet at the thread's "awake" variable (1 idle, 0 a cluster is
// assigned), whose mutex orders every access to the assigned number and the error. The
// shared active count says how many threads are working. One walk thread owns the
// pool. Misuse is an assertion of module "sq_verify_thread".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct mutex_variable_t;
struct sq_cluster_context_t;
struct sq_cluster_view_t;
struct sq_statistics_t;
struct sq_strathom;
struct tl_thread_t;

constexpr uint32_t SQ_VERIFY_THREAD_MAGIC1 = 0xBD014ABE;
constexpr uint32_t SQ_VERIFY_THREAD_MAGIC2 = 0xD74040A0;
constexpr uint32_t SQ_VERIFY_THREAD_DEAD1 = 0x42FEB541;
constexpr uint32_t SQ_VERIFY_THREAD_DEAD2 = 0x28BFBF5F;

// Pass flags of a cluster verify.
struct sq_verify_pass_t {
    bool recovery;    // trust the clusters' own corrupt flags instead of checking the data
    bool table_only;  // only bring the cluster-table flags into line
    bool full;        // decompress and hash-check every chunklet
};

// Answers of `sq_verify_thread_poll`.
enum : int {
    SQ_VERIFY_THREAD_IDLE = 1,
    SQ_VERIFY_THREAD_BUSY = 0,
};

// "verify thread".
struct sq_verify_thread_t {
    uint32_t magic1;
    tl_thread_t *thread;             // "verify_cluster"
    mutex_variable_t *awake;         // "verify thread awake variable"
    sq_strathom *store;              // borrowed
    sq_cluster_view_t *view;         // the walk's, borrowed
    sq_statistics_t *statistics;     // borrowed; may be NULL
    sq_verify_pass_t pass;
    sq_cluster_context_t *context;   // owned
    mutex_variable_t *active;        // shared, borrowed
    uint8_t quit;                    // set by destroy
    uint32_t cluster;                // the cluster assigned last
    uint32_t corrupt;                // clusters the thread found corrupt
    errstack_t *error;               // the first failure, owned until taken
    log_t *log;                      // the walk's
    uint32_t magic2;
};

// Starts a verify thread (idle) in `*out`. Codes 10009 "Error creating mutex variable."
// or "Error launching thread."; nothing is left behind then.
[[nodiscard]] errstack_t *sq_verify_thread_create(sq_strathom *store, sq_cluster_view_t *view,
                                                  sq_statistics_t *statistics, const sq_verify_pass_t *pass,
                                                  mutex_variable_t *active, log_t *log, sq_verify_thread_t **out);
// Hands cluster `cluster` to the idle thread and adds 1 to the active count. Asserts
// "Attempt to verify when thread is busy." when it is not idle.
void sq_verify_thread_assign(sq_verify_thread_t *thread, uint32_t cluster);
// SQ_VERIFY_THREAD_IDLE (the thread's error, if any, handed over in `*error` and
// cleared) or SQ_VERIFY_THREAD_BUSY (`*error` NULL).
int sq_verify_thread_poll(sq_verify_thread_t *thread, errstack_t **error);
// Waits until the thread is idle; returns its error (the caller's) and clears it.
[[nodiscard]] errstack_t *sq_verify_thread_wait(sq_verify_thread_t *thread);
// Stops and joins the thread (it finishes its cluster first) and frees it; returns the
// error it still held (the caller's).
[[nodiscard]] errstack_t *sq_verify_thread_destroy(sq_verify_thread_t *thread);
// The thread body (argument: the record).
void sq_verify_thread_main(void *argument);
// Asserts "Thread is NULL.", "Mag1.", "Mag2." in this order.
void sq_verify_thread_check(const sq_verify_thread_t *thread);
