// Liberate: reclaims space in a store that keeps no chunklet reference counts
// (ReferenceCounting_ 0), where each chunklet only carries a hold (0 or 1) that no
// delete releases. A run recomputes the holds of all clusters, or of a given list,
// in batches of LiberateClusterCount: for each batch the store's chunklet filter is
// rebuilt from every BLOB's chunklet list ("buildfltr" threads, one sub-tree after
// the other), then every cluster of the batch gets its holds from the filter and,
// unless compaction is skipped, is compacted when a hold changed ("updaterefs"
// threads). The run itself is the background thread "liberate".
//
// What a BLOB may use is never released: a BLOB that cannot be read while the filter
// is built (corrupt, code 6, or any error but "not found", code 5, which is a BLOB
// deleted since the list was made) ends the pass before any hold changes, and the
// run returns that error. A cancel during the filter phase changes no hold either.
//
// The object belongs to one caller (start, finish, destroy from one thread);
// `sq_liberate_get_progress` and `sq_liberate_cancel` may come from any thread.
// Results: NULL or an error stack owned by the caller. Misuse is an assertion of
// module "sq_liberate".
#pragma once

#include <atomic>
#include <cstdint>

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_order_iterator_t;
struct sq_statistics_t;
struct sq_transaction;
struct tl_mutex_t;
struct tl_progress_t;
struct tl_thread_t;

constexpr uint32_t SQ_LIBERATE_MAGIC1 = 0x92915F8E;
constexpr uint32_t SQ_LIBERATE_DEAD1 = 0x6D6EA071;
constexpr uint32_t SQ_LIBERATE_MAGIC2 = 0x05A68A88;
constexpr uint32_t SQ_LIBERATE_DEAD2 = 0xFA597577;
constexpr uint32_t SQ_LIBERATE_IDLE = 0x02F478EB;
constexpr uint32_t SQ_LIBERATE_STARTED = 0x0FB17236;

// What a run reports (56 bytes; the Liberate transaction sends it as seven u64).
struct sq_liberate_status_t {
    uint64_t state;               // 0 before the first start, STARTED while running, IDLE after finish
    uint64_t clusters_per_batch;  // LiberateClusterCount at start
    uint64_t blobs_in_store;      // BLOB count at the start of the current batch
    uint64_t blobs_added;         // BLOBs read into the filter in the current batch
    uint64_t clusters_total;      // clusters of the whole run
    uint64_t clusters_done;       // clusters processed so far
    uint64_t batches;             // batches started
};
static_assert(sizeof(sq_liberate_status_t) == 56, "The liberate status is seven u64.");

// "liberate" in the object-type registry. Fields belong to this module.
struct sq_liberate_t {
    uint32_t magic1;
    uint32_t state;
    tl_mutex_t *mutex;  // "liberate": the counters, the worker error and the status
    sq_transaction *transaction;
    sq_blob_order_iterator_t *order;  // the current sub-tree's BLOBs
    log_t *log;
    tl_progress_t *progress;  // of the current phase
    errstack_t *error;        // first error of the current phase's workers
    uint64_t blobs_per_range;
    uint64_t next_blob;
    uint64_t next_cluster;
    array_t *batch;  // u32 cluster numbers of the current batch
    uint8_t skip_compaction;
    sq_statistics_t *statistics;
    sq_liberate_status_t status;
    std::atomic<uint8_t> cancel;
    uint32_t flush_interval;  // LiberateFlushCount
    array_t *clusters;        // copy of the caller's list, or NULL
    tl_thread_t *thread;
    errstack_t *result;
    uint32_t magic2;
};

// Asserts "NULL check.", "Mag1 check", "Mag2 check".
void sq_liberate_check(const sq_liberate_t *liberate);

// A new idle object (the caller's, `sq_liberate_destroy`).
sq_liberate_t *sq_liberate_create();
// Starts a run on `transaction` (not in an operation; it gains a shared-write access
// lock of kind verify until finish). `clusters` (u32, copied; NULL: every cluster)
// must hold each number once, none 0 and none above the highest cluster (code 8,
// checked before anything starts). `statistics` NULL: the store's. Code 7 on a store
// with reference counts. On error the object stays idle.
[[nodiscard]] errstack_t *sq_liberate_start(sq_liberate_t *liberate, sq_transaction *transaction, log_t *log,
                                            sq_statistics_t *statistics, const array_t *clusters,
                                            bool skip_compaction);
// A consistent copy of the status.
void sq_liberate_get_progress(sq_liberate_t *liberate, sq_liberate_status_t *status);
// Asks the run to stop (the workers stop taking work; no hold changes after a cancel
// in the filter phase).
void sq_liberate_cancel(sq_liberate_t *liberate);
// Waits for the run, ends the access lock and returns its result: the run's error,
// else code 10017 "Liberate cancelled by user." after a cancel, else NULL. Asserts
// "Liberate is not started." and "Background thread check.".
[[nodiscard]] errstack_t *sq_liberate_finish(sq_liberate_t *liberate);
// Frees the object (whatever its state; a started run must be finished first).
void sq_liberate_destroy(sq_liberate_t *liberate);
// Create, start, finish (when started) and destroy in one call.
[[nodiscard]] errstack_t *sq_liberate_run(sq_transaction *transaction, log_t *log, sq_statistics_t *statistics,
                                          const array_t *clusters, bool skip_compaction);
