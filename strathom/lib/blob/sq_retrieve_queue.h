// Retrieve queue: every read of stored chunklet data goes through it. A caller adds
// its retrieve chunklet records as one job; the queue splits the job into one entry
// per cluster, and a fixed pool of "retrieve_queue" threads (RetrieveQueueThreadCount)
// serves the entries in the order they were added, each through one cluster retrieve
// (sq_retrieve_chunklets.h) with the thread's own cluster context. The caller then
// waits for the job once. One queue belongs to each open store.
//
// Calling order: add a job, then wait for it exactly once (the wait frees its
// entries). The records and the memory their destinations point to stay valid until
// the wait returns. Adding sorts the records in place (cluster order afterwards).
//
// Concurrency: one mutex ("retrieve queue mutex") and one condition guard the queue;
// any number of threads may add and wait at once. Results: NULL or an error stack
// owned by the caller. Misuse is an assertion of module "sq_retrieve_queue".
#pragma once

#include <cstdint>

#include "blob/sq_retrieve_chunklet.h"

struct array_t;
struct condition_t;
struct errstack_t;
struct log_t;
struct sq_cluster_view_t;
struct sq_settings;
struct sq_strathom;
struct tl_mutex_t;

constexpr uint32_t SQ_RETRIEVE_QUEUE_MAGIC1 = 0xA481E7B5;
constexpr uint32_t SQ_RETRIEVE_QUEUE_MAGIC2 = 0xF0AED4CB;
constexpr uint32_t SQ_RETRIEVE_QUEUE_DEAD1 = 0x5B7E184A;
constexpr uint32_t SQ_RETRIEVE_QUEUE_DEAD2 = 0x0F512B34;
constexpr uint32_t SQ_RETRIEVE_QUEUE_ENTRY_MAGIC1 = 0xFC9F2369;
constexpr uint32_t SQ_RETRIEVE_QUEUE_ENTRY_MAGIC2 = 0xDE8A4BF8;
constexpr uint32_t SQ_RETRIEVE_QUEUE_ENTRY_DEAD1 = 0x0360DC96;
constexpr uint32_t SQ_RETRIEVE_QUEUE_ENTRY_DEAD2 = 0x2175B407;
constexpr uint32_t SQ_RETRIEVE_QUEUE_THREAD_MAGIC1 = 0xD6516DCE;
constexpr uint32_t SQ_RETRIEVE_QUEUE_THREAD_MAGIC2 = 0xE0B285BA;
constexpr uint32_t SQ_RETRIEVE_QUEUE_THREAD_DEAD1 = 0x29AE9231;
constexpr uint32_t SQ_RETRIEVE_QUEUE_THREAD_DEAD2 = 0x1F4D7A45;

// The extraction argument that asks for plain data everywhere (the retrieve stream).
constexpr uint64_t SQ_RETRIEVE_PLAIN_DATA = 0xFFFFFFFFFFFFFFFF;

// Entry states.
enum : uint32_t {
    SQ_RETRIEVE_ENTRY_ACTIVE = 0,
    SQ_RETRIEVE_ENTRY_PENDING = 1,
    SQ_RETRIEVE_ENTRY_FAILED = 2,
};

// What a job reads through: the caller's store and the cluster view of its local
// session. Borrowed until the job's wait returns.
struct sq_retrieve_queue_source_t {
    sq_strathom *store;
    sq_cluster_view_t *view;
};

// "retrieve queue entry": the records of one cluster of one job.
struct sq_retrieve_queue_entry_t {
    uint32_t magic1;
    uint64_t extraction_argument;
    const sq_retrieve_queue_source_t *source;
    uint64_t job;
    uint32_t cluster;
    uint32_t state;
    sq_retrieve_chunklet_t *records;  // into the caller's array
    uint64_t count;
    errstack_t *error;  // only a failed entry holds one
    uint32_t magic2;
};

struct sq_retrieve_queue_thread_t;

// "retrieve queue". Fields belong to this module.
struct sq_retrieve_queue_t {
    uint32_t magic1;
    log_t *log;
    tl_mutex_t *mutex;
    condition_t *condition;   // broadcast on every change
    array_t *threads;         // sq_retrieve_queue_thread_t *
    uint64_t pending;
    uint64_t busy;
    array_t *entries;         // sq_retrieve_queue_entry_t *, in the order added
    uint64_t next_job;
    array_t *spare_contexts;  // sq_cluster_context_t *: kept for waiters that serve
    uint8_t shutdown;
    uint32_t magic2;
};

// A queue with its workers started (RetrieveQueueThreadCount of `settings`) in `*out`.
// 10009 when a mutex, condition or thread cannot be made; nothing is left then.
// `log` is borrowed and must outlive the queue.
[[nodiscard]] errstack_t *sq_retrieve_queue_create(sq_settings *settings, log_t *log, sq_retrieve_queue_t **out);
// Shuts the workers down and frees everything, entries still listed included.
void sq_retrieve_queue_destroy(sq_retrieve_queue_t *queue);
// Adds the records as a job read through `source`; returns its number (never 0,
// unique among the jobs in the queue).
uint64_t sq_retrieve_queue_add_job(sq_retrieve_queue_t *queue, const sq_retrieve_queue_source_t *source,
                                   uint64_t extraction_argument, sq_retrieve_chunklet_t *records, uint64_t count);
// Waits until the job is done and frees its entries: NULL when every entry was served,
// else the error of the first failed entry (the others' are freed). Entries a shutdown
// left unserved give code 10017. The caller serves the job's entries no worker has
// taken on its own thread (a job of one cluster wakes no worker: nothing would run
// beside it, and two thread switches per read cost more than a small read). Job 0
// asserts "Invalid job number.".
[[nodiscard]] errstack_t *sq_retrieve_queue_wait_job(sq_retrieve_queue_t *queue, uint64_t job);
// Starts RetrieveQueueThreadCount workers; on failure the ones started are shut down.
[[nodiscard]] errstack_t *sq_retrieve_queue_start_threads(sq_retrieve_queue_t *queue, sq_settings *settings);
// Lets active entries finish, then stops and joins the workers. Pending entries stay.
void sq_retrieve_queue_shutdown(sq_retrieve_queue_t *queue);
// Workers running.
uint64_t sq_retrieve_queue_get_thread_count(sq_retrieve_queue_t *queue);
// Asserts "Retrieve queue is NULL.", "Retrieve queue MAG1.", "Retrieve queue MAG2.".
void sq_retrieve_queue_check(const sq_retrieve_queue_t *queue);
