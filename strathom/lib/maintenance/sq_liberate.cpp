/*
 * Recomputes chunklet holds batch by batch on a background thread and compacts the clusters where
 * that frees space. Starting a run checks the request, opens an operation on the transaction and
 * launches the thread; finishing joins it, closes the operation and hands over the result. For
 * each batch, one set of workers fills the store's chunklet filter from the BLOBs of one sub-tree
 * after another, and a second set then applies the filter to the batch's clusters. The workers
 * share cursors, counters and a first-error slot under one mutex, while the cancel flag is an
 * atomic read without it. The filter must be complete before the second phase starts, since a hold
 * is decided by what the filter contains.
 */
#include "maintenance/sq_liberate.h"

#include <algorithm>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_order_iterator.h"
#include "blob/sq_blob_tree.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_misc.h"
#include "engine/sq_progress.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "log/log.h"
#include "maintenance/sq_chunklet_filter.h"
#include "maintenance/sq_compact.h"
#include "settings/sq_settings_field.h"
#include "text/tl_string_helpers.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_liberate";

namespace {

sq_strathom *store_of(const sq_liberate_t *l) { return sq_transaction_get_strathom(l->transaction); }
// Reads through the transaction, so `l->transaction` must be set before the first call.
int64_t setting(const sq_liberate_t *l, uint64_t number) { return sq_strathom_get_setting(store_of(l), number); }
// A setting of 0 or below counts as 1. `run` relies on this: a batch size of 0 would never advance
// its loop.
uint64_t at_least_one(int64_t value) { return value < 1 ? 1 : static_cast<uint64_t>(value); }
// Division rounded up: 10 items in groups of 4 give (10 + 3) / 4 = 3 groups. A zero divisor gives
// 0 instead of a fault.
uint64_t ceiling(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }
// Relaxed order is enough because the flag publishes no other data; what the threads exchange goes
// through the mutex or through thread start and join.
bool cancelled(const sq_liberate_t *l) { return l->cancel.load(std::memory_order_relaxed) != 0; }

// The assertion rests on `sq_liberate_start`, which refuses a store without a filter before any
// thread exists.
sq_chunklet_filter_t *filter_of(const sq_liberate_t *l) {
    sq_chunklet_filter_t *filter = sq_strathom_get_chunklet_filter(store_of(l));
    TL_ASSERT(filter != nullptr, "NULL chunklet filter with reference counts disabled.");
    return filter;
}

// Keeps the first worker error; later ones are dropped. Mutex held.
void record_error(sq_liberate_t *l, errstack_t *error) {
    // NULL is accepted so that `update_thread` can pass its result on without a test of its own.
    if (error == nullptr)
        return;
    if (l->error == nullptr)
        l->error = error;
    else
        es_destroy(error);
}

// Moves the error out and leaves NULL behind. Workers stop as soon as they see `l->error` set, so
// a leftover error would end the next phase before it did any work.
errstack_t *take_worker_error(sq_liberate_t *l) {
    tl_mutex_lock(l->mutex);
    errstack_t *error = l->error;
    l->error = nullptr;
    tl_mutex_unlock(l->mutex);
    return error;
}

// Runs `count` workers over the current phase and collects their result; the
// progress is finished with it unless the run was cancelled.
errstack_t *run_phase(sq_liberate_t *l, sq_misc_thread_function_t worker, const char *name, uint64_t count) {
    sq_progress_start(l->progress);
    // The progress is destroyed below and the callers then drop the order list, so the workers
    // must have ended when this returns.
    errstack_t *started = sq_misc_run_threads(worker, l, name, count);
    // The worker error goes first, ahead of a failure to start the threads.
    errstack_t *error = es_keep_first(take_worker_error(l), started);
    if (!cancelled(l))
        sq_progress_finish(l->progress, error);
    sq_progress_destroy(l->progress);
    // `sq_liberate_start` asserts a NULL progress, so the pointer must not outlive the phase.
    l->progress = nullptr;
    return error;
}

// ---- "buildfltr" ------------------------------------------------------------------------------

// Reads one range of the order list into the filter.
errstack_t *build_range(sq_liberate_t *l, sq_chunklet_filter_t *filter, uint64_t start, uint64_t end) {
    sq_strathom *store = store_of(l);
    // A negative size is clamped before the cast; -1 would otherwise become a buffer of 2^64 - 1
    // bytes.
    const auto buffer = static_cast<uint64_t>(std::max<int64_t>(0, setting(l, SQ_SETTINGS_LIBERATE_BLOB_BUFFER_SIZE)));
    sq_blob_range_iterator_t *range =
        sq_blob_range_iterator_create(sq_strathom_get_blob_tree(store), l->order, start, end, buffer);
    errstack_t *error = nullptr;
    // Every way out of this loop is a break or the loop condition, never a return, so that the
    // iterator below is destroyed and its counters are recorded after a failure or cancel too.
    while (error == nullptr && !cancelled(l)) {
        sq_blob_t *blob = nullptr;
        errstack_t *next = sq_blob_range_iterator_next(range, l->log, &blob);
        if (next != nullptr) {
            // The call can report an error and still hand out a BLOB, which has to be freed here
            // because the normal path below is not reached.
            if (blob != nullptr)
                sq_blob_destroy(blob);
            // Deleted since the list was made, or stored after it (the store path
            // covers those): nothing of it needs keeping.
            if (es_get_code(next) == SQ_ERROR_BLOB_NOT_FOUND) {
                // The skipped BLOB counts neither in the statistics nor in `blobs_added`, so the
                // latter can end below the number of listed BLOBs.
                es_destroy(next);
                continue;
            }
            // Anything else, a corrupt BLOB included, leaves chunklets that a BLOB
            // may use out of the filter: the pass must not change a hold.
            es_push(next, "Error reading a BLOB into the liberate filter.");
            error = next;
            break;
        }
        // No error and no BLOB marks the end of the range.
        if (blob == nullptr)
            break;
        error = sq_chunklet_filter_add_blob(filter, blob, l->log);
        sq_blob_destroy(blob);
        if (error != nullptr)
            break;
        sq_statistics_add(l->statistics, l->log, SQ_STAT_LIBERATE_BLOBS_PROCESSED, 1);
        tl_mutex_lock(l->mutex);
        // Another worker has failed. This range ends early with no error of its own, and
        // `build_thread` then sees the same `l->error` and stops.
        if (l->error != nullptr) {
            tl_mutex_unlock(l->mutex);
            break;
        }
        ++l->status.blobs_added;
        error = sq_progress_update_cancellable(l->progress, l->status.blobs_added);
        tl_mutex_unlock(l->mutex);
    }
    // The iterator hands out its buffer counters when it is destroyed, so they are added once per
    // range rather than per BLOB.
    uint64_t hits = 0, served = 0, loaded = 0;
    sq_blob_range_iterator_destroy(range, &hits, &served, &loaded);
    sq_statistics_add(l->statistics, l->log, SQ_STAT_LIBERATE_BLOB_BUFFER_HIT_COUNT, static_cast<int64_t>(hits));
    sq_statistics_add(l->statistics, l->log, SQ_STAT_LIBERATE_BLOB_BUFFER_BYTES_COPIED, static_cast<int64_t>(served));
    sq_statistics_add(l->statistics, l->log, SQ_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED,
                      static_cast<int64_t>(loaded));
    return error;
}

// Each worker claims ranges of the order list until none is left. The cursor is read and advanced
// under the mutex, so no two workers get the same range. With 10 BLOBs and 3 per range the claims
// are [0,3), [3,6), [6,9) and [9,10); the next claim finds start and end both 10 and returns. The
// reading itself runs unlocked.
void build_thread(void *argument) {
    auto *l = static_cast<sq_liberate_t *>(argument);
    sq_chunklet_filter_t *filter = filter_of(l);
    const uint64_t count = sq_blob_order_iterator_get_count(l->order);
    for (;;) {
        tl_mutex_lock(l->mutex);
        const bool stop = l->error != nullptr || cancelled(l);
        const uint64_t start = l->next_blob;
        const uint64_t end = std::min(count, start + l->blobs_per_range);
        l->next_blob = std::max(start, end);
        tl_mutex_unlock(l->mutex);
        if (stop || start >= end)
            return;
        errstack_t *error = build_range(l, filter, start, end);
        // Storing the error makes the other workers stop at their next look at `l->error`.
        if (error != nullptr) {
            tl_mutex_lock(l->mutex);
            record_error(l, error);
            tl_mutex_unlock(l->mutex);
            return;
        }
    }
}

// ---- "updaterefs" -----------------------------------------------------------------------------

errstack_t *update_one(sq_liberate_t *l, sq_chunklet_filter_t *filter, uint32_t number) {
    sq_strathom *store = store_of(l);
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(l->transaction);
    // The pass object is made afresh for each cluster, so what it says about reclaimable space
    // concerns this cluster alone.
    sq_chunklet_filter_pass_t pass(filter);
    bool inserted = false;
    errstack_t *error = sq_cluster_view_filter(view, l->log, &pass, number, l->statistics, false, &inserted);
    // A cluster the pass skipped (held elsewhere) or left without space to free is
    // not checked out again.
    if (error != nullptr || !pass.reclaimable() || l->skip_compaction != 0)
        return error;
    // Runs after the filter call because compaction frees what the new holds no longer keep.
    error = sq_compact_cluster(store, view, number, nullptr, nullptr, l->log);
    if (error != nullptr && es_get_code(error) == SQ_ERROR_UNAVAILABLE) {
        // Compaction is switched off: the holds are set, a later run compacts.
        es_destroy(error);
        // With the error cleared, the caller counts the cluster as done and the run goes on.
        error = nullptr;
    }
    return error;
}

// Workers claim one cluster at a time rather than a fixed share, so a cluster that is slow to
// compact does not delay the ones behind it. The mutex is released during filtering and compaction
// and taken again for counters, progress and flushing.
void update_thread(void *argument) {
    auto *l = static_cast<sq_liberate_t *>(argument);
    sq_chunklet_filter_t *filter = filter_of(l);
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(l->transaction);
    const uint64_t size = array_get_length(l->batch);
    for (;;) {
        tl_mutex_lock(l->mutex);
        if (l->next_cluster >= size || l->error != nullptr || cancelled(l)) {
            tl_mutex_unlock(l->mutex);
            return;
        }
        // The number is copied out under the mutex; the batch array itself does not change while
        // the workers run.
        const uint32_t number = *static_cast<const uint32_t *>(array_get(l->batch, l->next_cluster));
        ++l->next_cluster;
        tl_mutex_unlock(l->mutex);

        errstack_t *error = update_one(l, filter, number);
        tl_mutex_lock(l->mutex);
        if (error == nullptr) {
            ++l->status.clusters_done;
            // The progress was created with the length of this batch, so it takes `next_cluster`,
            // which restarts with each batch. `clusters_done` runs on over the whole run. The
            // cursor counts claimed clusters and may be ahead of the finished ones.
            error = sq_progress_update_cancellable(l->progress, l->next_cluster);
        }
        // One writer of the shared view's modified set at a time.
        if (error == nullptr && l->status.clusters_done % l->flush_interval == 0)
            error = sq_cluster_view_write_modified(view, l->log);
        // Noted before `record_error`, which takes the error over and may destroy it.
        const bool failed = error != nullptr;
        record_error(l, error);
        tl_mutex_unlock(l->mutex);
        if (failed)
            return;
    }
}

// ---- One batch ----------------------------------------------------------------------------------

errstack_t *build_filters(sq_liberate_t *l, const std::string &text, uint64_t threads) {
    // Adds the BLOBs of all sub-trees to the same filter. It is not reset between them, because a
    // cluster's chunklets may be used from any sub-tree. A cancel can end the loop with a NULL
    // result, so the caller has to test for it separately.
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store_of(l));
    tl_observe_t *observe = sq_transaction_get_observe(l->transaction);
    const uint32_t sub_trees = sq_blob_tree_get_sub_tree_count(tree);
    for (uint32_t i = 0; i < sub_trees && !cancelled(l); ++i) {
        sq_blob_order_iterator_t *order = nullptr;
        errstack_t *error = sq_blob_order_iterator_create_sub_tree(tree, l->log, i, &order);
        if (error != nullptr) {
            es_push(error, "Error listing the BLOBs of sub-tree %u.", i);
            return error;
        }
        const uint64_t count = sq_blob_order_iterator_get_count(order);
        // Order list, range size, cursor and progress are all set before the workers start, since
        // these read them from their first step.
        tl_mutex_lock(l->mutex);
        l->order = order;
        // Gives about one range per thread: 10 BLOBs on 4 threads make ranges of 3. An empty
        // sub-tree gives 0, raised to 1; its workers find nothing to claim and return at once.
        l->blobs_per_range = std::max<uint64_t>(1, ceiling(count, threads));
        l->next_blob = 0;
        l->progress = sq_progress_create_format(l->log, count, observe, "%s: Building filters (subtree %u)",
                                                text.c_str(), i);
        tl_mutex_unlock(l->mutex);
        error = run_phase(l, build_thread, "buildfltr", threads);
        // The list is cleared and destroyed before the error is looked at, so a failed phase leaks
        // nothing and the NULL check of a later start holds.
        l->order = nullptr;
        sq_blob_order_iterator_destroy(order);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// A pass over the clusters of `l->batch` (sq_liberate_update_holds).
errstack_t *update_holds(sq_liberate_t *l, const std::string &text) {
    // The same thread count serves both phases.
    const uint64_t threads = at_least_one(setting(l, SQ_SETTINGS_VERIFY_CHUNKLETS_THREAD_COUNT));
    tl_mutex_lock(l->mutex);
    ++l->status.batches;
    // Each batch reads the BLOBs anew, so this counter and the cluster cursor restart, while
    // `clusters_done` is left to add up.
    l->status.blobs_added = 0;
    l->next_cluster = 0;
    l->status.blobs_in_store = sq_blob_tree_get_blob_count(sq_strathom_get_blob_tree(store_of(l)));
    tl_mutex_unlock(l->mutex);
    log_printf_optional(l->log, LOG_LEVEL_INFORMATION, AS_MODULE, "%s: %llu clusters.", text.c_str(),
                        static_cast<unsigned long long>(array_get_length(l->batch)));

    // Ties the filter to the clusters of this batch and must come before the first BLOB is added.
    errstack_t *error = sq_chunklet_filter_reset(filter_of(l), l->batch, l->log);
    if (error == nullptr)
        error = build_filters(l, text, threads);
    // No hold may be changed from a partly filled filter: a chunklet whose BLOB was not yet read
    // would look unused and could be released. A cancel gives no error here, hence the second
    // test.
    if (error != nullptr || cancelled(l))
        return error;

    l->progress = sq_progress_create_format(l->log, array_get_length(l->batch),
                                            sq_transaction_get_observe(l->transaction), "%s: Updating holds",
                                            text.c_str());
    // A cancel in this phase can leave the error NULL. The write below then still runs and stores
    // the holds of the clusters already processed.
    error = run_phase(l, update_thread, "updaterefs", threads);
    // What the batch changed goes to disk before the next batch starts.
    if (error == nullptr)
        error = sq_cluster_view_write_modified(sq_transaction_get_cluster_view(l->transaction), l->log);
    return error;
}

// ---- The "liberate" thread ------------------------------------------------------------------

errstack_t *run(sq_liberate_t *l) {
    const uint64_t per_batch = at_least_one(setting(l, SQ_SETTINGS_LIBERATE_CLUSTER_COUNT));
    const bool listed = l->clusters != nullptr;
    // Read once, so clusters added during the run are not visited.
    const uint64_t highest = sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(l->transaction));
    const uint64_t total = listed ? array_get_length(l->clusters) : highest;
    const uint64_t batches = ceiling(total, per_batch);
    tl_mutex_lock(l->mutex);
    l->status.clusters_total = total;
    tl_mutex_unlock(l->mutex);
    const char *format = listed ? "Verify holds array [%llu,%llu]" : "Verify holds all [%llu,%llu]";
    uint64_t taken = 0;
    for (uint64_t batch = 1; taken < total && !cancelled(l); ++batch) {
        // The last batch may be smaller. With 10 clusters and 4 per batch there are 3 batches, of
        // 4, 4 and 2.
        const uint64_t size = std::min(per_batch, total - taken);
        array_clear(l->batch);
        for (uint64_t i = 0; i < size; ++i) {
            // Without a list the numbers are generated from 1, as 0 names no cluster: with 4 per
            // batch the first covers 1 to 4 and the second 5 to 8.
            const auto number = listed ? *static_cast<const uint32_t *>(array_get(l->clusters, taken + i))
                                       : static_cast<uint32_t>(taken + i + 1);
            array_append(l->batch, &number);
        }
        taken += size;
        const std::string text = tl::string::format(format, static_cast<unsigned long long>(batch),
                                            static_cast<unsigned long long>(batches));
        errstack_t *error = update_holds(l, text);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// A thread function cannot return its error, so it leaves it in `l->result`, from where
// `sq_liberate_finish` takes it after the join.
void liberate_thread(void *argument) {
    auto *l = static_cast<sq_liberate_t *>(argument);
    errstack_t *error = run(l);
    if (error != nullptr)
        es_push(error, "Error liberating space.");
    tl_mutex_lock(l->mutex);
    l->result = error;
    tl_mutex_unlock(l->mutex);
}

}  // namespace

void sq_liberate_check(const sq_liberate_t *liberate) {
    TL_ASSERT(liberate != nullptr, "NULL check.");
    TL_ASSERT(liberate->magic1 == SQ_LIBERATE_MAGIC1, "Mag1 check");
    TL_ASSERT(liberate->magic2 == SQ_LIBERATE_MAGIC2, "Mag2 check");
}

// The braces zero all fields, so the pointers that `sq_liberate_start` asserts as NULL are so from
// the beginning, and the reported state is 0 until the first start. The batch array made here is
// emptied and reused by each batch and lives as long as the object.
sq_liberate_t *sq_liberate_create() {
    auto *l = new sq_liberate_t{};
    l->magic1 = SQ_LIBERATE_MAGIC1;
    l->state = SQ_LIBERATE_IDLE;
    l->mutex = tl_mutex_create("liberate", false, TL_MUTEX_RANK_NONE);
    l->batch = array_create(sizeof(uint32_t));
    l->flush_interval = 1;
    l->magic2 = SQ_LIBERATE_MAGIC2;
    return l;
}

errstack_t *sq_liberate_start(sq_liberate_t *l, sq_transaction *transaction, log_t *log, sq_statistics_t *statistics,
                              const array_t *clusters, bool skip_compaction) {
    sq_liberate_check(l);
    // These checks make sure the previous run was finished: a leftover thread, error or list would
    // be overwritten below and lost.
    TL_ASSERT(l->state == SQ_LIBERATE_IDLE, "Liberate is not idle.");
    TL_ASSERT(l->thread == nullptr, "NULL background thread check.");
    TL_ASSERT(l->result == nullptr && l->error == nullptr, "NULL error stack check.");
    TL_ASSERT(l->clusters == nullptr, "NULL clusters array.");
    TL_ASSERT(l->order == nullptr, "NULL iterator check.");
    TL_ASSERT(l->progress == nullptr, "NULL progress check.");
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    if (sq_strathom_get_setting(store, SQ_SETTINGS_REFERENCE_COUNTING) != 0)
        return es_create(SQ_ERROR_UNSUPPORTED, "Cannot liberate when reference counts are enabled.");
    if (sq_strathom_get_chunklet_filter(store) == nullptr)
        return es_create(SQ_ERROR_UNSUPPORTED, "The Strathom has no chunklet filter.");
    if (clusters != nullptr) {
        // A repeat would break the filter's map; 0 and numbers beyond the store name
        // no cluster. Refused before anything starts.
        const uint32_t highest = sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction));
        errstack_t *error = sq_chunklet_filter_check_clusters(clusters, highest);
        if (error != nullptr)
            return error;
    }
    // Must come before the calls of `setting` below, which find the store through it.
    l->transaction = transaction;
    l->log = log;
    l->statistics = statistics != nullptr ? statistics : sq_strathom_get_statistics(store);
    l->skip_compaction = skip_compaction ? 1 : 0;
    // Clears the request of an earlier run; a cancel made before this point has no effect on the
    // new run.
    l->cancel.store(0);
    l->flush_interval = static_cast<uint32_t>(at_least_one(setting(l, SQ_SETTINGS_LIBERATE_FLUSH_COUNT)));
    errstack_t *error =
        sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_WRITE, SQ_ACCESS_KIND_VERIFY, SQ_ACCESS_WAIT);
    if (error != nullptr)
        return error;
    // Several sub-trees let the filter be built from more than one place at once.
    if (setting(l, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES) > 1) {
        sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store);
        if (sq_blob_tree_get_sub_tree_count(tree) < 2)
            error = sq_blob_tree_grow(tree, log, 2);
        if (error != nullptr) {
            // From here on a failure has to end the operation again, or the transaction would keep
            // its access lock.
            sq_transaction_end_operation(transaction);
            return error;
        }
    }
    if (clusters != nullptr) {
        l->clusters = array_create(sizeof(uint32_t));
        // The thread works on its own copy, so the caller may change or free its list once this
        // function has returned.
        array_copy(l->clusters, clusters);
    }
    tl_mutex_lock(l->mutex);
    // Set before the thread exists, so that a progress query never sees a working run reported as
    // idle.
    l->status.state = SQ_LIBERATE_STARTED;
    l->status.clusters_done = 0;
    l->status.clusters_per_batch = at_least_one(setting(l, SQ_SETTINGS_LIBERATE_CLUSTER_COUNT));
    tl_mutex_unlock(l->mutex);
    l->thread = tl_thread_create(liberate_thread, l, "liberate");
    // Undoes the steps above, so that the object is idle and can be started again.
    if (l->thread == nullptr) {
        sq_transaction_end_operation(transaction);
        if (l->clusters != nullptr)
            array_destroy(l->clusters);
        l->clusters = nullptr;
        tl_mutex_lock(l->mutex);
        l->status.state = SQ_LIBERATE_IDLE;
        tl_mutex_unlock(l->mutex);
        return es_create(SQ_ERROR_RESOURCE_LIMIT, "Cannot start the \"liberate\" thread.");
    }
    // `state` is for the owner's own checks; other threads read `status.state`, which the mutex
    // guards.
    l->state = SQ_LIBERATE_STARTED;
    return nullptr;
}

void sq_liberate_get_progress(sq_liberate_t *l, sq_liberate_status_t *status) {
    sq_liberate_check(l);
    tl_mutex_lock(l->mutex);
    *status = l->status;
    tl_mutex_unlock(l->mutex);
}

// Takes no mutex and does not wait. The workers notice the flag between two BLOBs or clusters, so
// the run goes on for a moment and still has to be finished.
void sq_liberate_cancel(sq_liberate_t *l) {
    sq_liberate_check(l);
    l->cancel.store(1);
}

errstack_t *sq_liberate_finish(sq_liberate_t *l) {
    sq_liberate_check(l);
    TL_ASSERT(l->state == SQ_LIBERATE_STARTED, "Liberate is not started.");
    TL_ASSERT(l->thread != nullptr, "Background thread check.");
    // Must come first: the thread uses the cluster list, the batch and the transaction until it
    // ends.
    tl_thread_join(l->thread);
    l->thread = nullptr;
    tl_mutex_lock(l->mutex);
    l->status.state = SQ_LIBERATE_IDLE;
    errstack_t *result = l->result;
    l->result = nullptr;
    tl_mutex_unlock(l->mutex);
    if (sq_transaction_in_operation(l->transaction))
        sq_transaction_end_operation(l->transaction);
    if (l->clusters != nullptr)
        array_destroy(l->clusters);
    l->clusters = nullptr;
    l->state = SQ_LIBERATE_IDLE;
    // An error of the run takes precedence over the cancel. A cancel that arrives after the last
    // cluster was processed is still reported as cancelled, even though the work is complete.
    if (result == nullptr && cancelled(l))
        result = es_create(SQ_ERROR_CANCELLED, "Liberate cancelled by user.");
    return result;
}

void sq_liberate_destroy(sq_liberate_t *l) {
    sq_liberate_check(l);
    TL_ASSERT(l->thread == nullptr, "Liberate is still running.");
    // The magic numbers are overwritten before the memory is released, so that a stale pointer is
    // likely to fail `sq_liberate_check`.
    l->magic1 = SQ_LIBERATE_DEAD1;
    l->magic2 = SQ_LIBERATE_DEAD2;
    if (l->clusters != nullptr)
        array_destroy(l->clusters);
    array_destroy(l->batch);
    tl_mutex_destroy(l->mutex);
    delete l;
}

// Blocks until the run has ended. The object never leaves this function, so `sq_liberate_cancel`
// and `sq_liberate_get_progress` cannot reach such a run. After a failed start there is no thread
// to join, and the object can be destroyed directly.
errstack_t *sq_liberate_run(sq_transaction *transaction, log_t *log, sq_statistics_t *statistics,
                            const array_t *clusters, bool skip_compaction) {
    sq_liberate_t *l = sq_liberate_create();
    errstack_t *error = sq_liberate_start(l, transaction, log, statistics, clusters, skip_compaction);
    if (error == nullptr)
        error = sq_liberate_finish(l);
    sq_liberate_destroy(l);
    return error;
}
