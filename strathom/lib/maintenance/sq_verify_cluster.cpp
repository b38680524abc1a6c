/*
 * Verifies a single cluster on demand by wrapping the request in an entry and passing it to the
 * work queue at high priority. The caller either waits for the job and receives its error, or
 * returns at once with the status queued. A waiting request lends its transaction and log to the
 * entry, while a queued one carries only the store, and its run opens a transaction of its own.
 * The entry's mutex and done flag ensure the verify happens once, and the remaining functions let
 * the queue compare, merge, measure and destroy entries.
 */
#include "maintenance/sq_verify_cluster.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_header_log.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_statistics.h"
#include "engine/sq_store_clusters.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "maintenance/sq_work_entry_common.h"
#include "maintenance/sq_work_queue.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "sq_verify_cluster";

namespace {

sq_verify_cluster_t *entry_of(void *object) {
    auto *entry = static_cast<sq_verify_cluster_t *>(object);
    sq_verify_cluster_check(entry);
    return entry;
}

// Without a cluster table the answer is 0, so every valid number lies above it and is rejected as
// not in the store.
uint32_t highest_cluster(sq_strathom *strathom) {
    if (strathom->clusters == nullptr)
        return 0;
    return sq_cluster_header_log_get_highest_cluster(strathom->clusters->header_log);
}

errstack_t *not_in_store() { return es_create(SQ_ERROR_INVALID_ARGUMENT, "The cluster is not in the strathom."); }

// Checks the cluster's chunklets (a fresh read from disk), rebuilding a damaged header
// from the body; the rebuilt header is written back at once.
errstack_t *verify_data(sq_strathom *strathom, log_t *log, uint32_t number, bool decompress) {
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(strathom);
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = sq_cluster_cache_check_out(cache, log, number,
                                                   SQ_CLUSTER_CACHE_COMPLETE | SQ_CLUSTER_CACHE_RELOAD, &cluster);
    if (error != nullptr)
        return error;
    bool rebuilt = false;
    error = sq_cluster_cache_verify(cache, log, nullptr, cluster, decompress, &rebuilt);
    // The cache's verify can succeed and still leave chunklets counted as corrupt; this turns such
    // a count into a corruption error.
    if (error == nullptr && sq_cluster_count_corrupt(cluster) != 0)
        error = es_create(SQ_ERROR_CORRUPT, "BLOB or chunklet data is missing or corrupt.");
    // The cluster is checked in whatever the verify found, otherwise it would stay checked out. A
    // rebuilt header is written back even if chunklets are corrupt, and a verify error takes
    // precedence over a check-in error.
    const uint32_t check_in = rebuilt ? static_cast<uint32_t>(SQ_CLUSTER_CACHE_WRITE_BACK) : 0u;
    return es_keep_first(error, sq_cluster_cache_check_in(cache, log, cluster, check_in));
}

// One verify inside an operation of `transaction`.
errstack_t *verify_in(sq_verify_cluster_t *entry, sq_transaction *transaction, log_t *log) {
    sq_strathom *strathom = sq_transaction_get_strathom(transaction);
    // Checked again because the entry may run long after it was queued. This happens before the
    // operation begins, so the early return has nothing to end.
    if (entry->cluster > highest_cluster(strathom))
        return not_in_store();
    errstack_t *error = sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE,
                                                       SQ_ACCESS_TRY);
    if (error != nullptr)
        return error;
    // Counts verifies that got their operation, including those that then find damage, but not
    // requests turned away earlier.
    sq_statistics_add(sq_strathom_get_statistics(strathom), log, SQ_STAT_OP_VERIFY_CLUSTER_COUNT, 1);
    if (sq_strathom_is_verbose(strathom))
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Verifying %s with cluster number %u.",
                   sq_verify_cluster_action_name(entry->action), entry->cluster);
    // Only the full action decompresses the chunklets; the fast one passes false.
    error = verify_data(strathom, log, entry->cluster, entry->action == SQ_VERIFY_ACTION_CLUSTER);
    sq_transaction_end_operation(transaction);
    return error;
}

}  // namespace

bool sq_verify_cluster_action_valid(int32_t action) {
    return action == SQ_VERIFY_ACTION_CLUSTER || action == SQ_VERIFY_ACTION_CLUSTER_FAST;
}

// Gives NULL for an unknown action, so code that prints the name relies on the action having been
// validated when the entry was created.
const char *sq_verify_cluster_action_name(int32_t action) {
    switch (action) {
        case SQ_VERIFY_ACTION_CLUSTER:
            return "Cluster";
        case SQ_VERIFY_ACTION_CLUSTER_FAST:
            return "Cluster (fast)";
        default:
            return nullptr;
    }
}

errstack_t *sq_verify_cluster(sq_transaction *transaction, log_t *log, int32_t action, uint32_t cluster, bool wait,
                              int *status) {
    TL_ASSERT(sq_verify_cluster_action_valid(action), "Invalid or unsupported actions %u.",
              static_cast<uint32_t>(action));
    *status = SQ_VERIFY_STATUS_OK;
    sq_strathom *strathom = sq_transaction_get_strathom(transaction);
    errstack_t *error = nullptr;
    // Its address goes into the entry, so this function must not return before the job has ended.
    // That is why a request that does not wait passes no slot.
    errstack_t *failure = nullptr;  // the waiting caller's slot
    // The store type is tested first, so on an analysis store even a bad cluster number reports
    // the unsupported error.
    if (sq_strathom_get_setting(strathom, SQ_SETTINGS_POOL_TYPE) == 1)
        error = es_create(SQ_ERROR_UNSUPPORTED, "%s is unsupported on an analysis Strathom.", "Verify");
    else if (cluster == 0 || cluster > highest_cluster(strathom))  // numbers start at 1; a peer may send 0
        error = not_in_store();
    sq_verify_cluster_t *entry = nullptr;
    // Exactly one of store and transaction is handed over. Lending the transaction works because
    // its owner stays blocked in this function until the job is done; without waiting, the caller
    // could end it before the run starts.
    if (error == nullptr)
        error = sq_verify_cluster_entry_create(wait ? nullptr : strathom, wait ? transaction : nullptr, log, action,
                                               cluster, wait ? &failure : nullptr, &entry);
    if (error == nullptr) {
        rope_t *description = rope_create_printf("Verify Cluster %u", cluster);
        sq_work_queue_t *queue = sq_strathom_get_work_queue(strathom);
        const uint64_t job = sq_work_queue_add(queue, SQ_WORK_TYPE_VERIFY_CLUSTER, rope_get_string(description),
                                               SQ_WORK_PRIORITY_HIGH, entry, false, log);
        rope_destroy(description);
        // Job 0 means the queue did not take the entry, so it is destroyed here. With any other
        // number the entry belongs to the queue and must not be touched again.
        if (job == 0) {
            sq_verify_cluster_entry_destroy(entry, log);
            error = es_create(SQ_ERROR_CANCELLED, "The work queue no longer accepts work.");
        } else if (!wait) {
            *status = SQ_VERIFY_STATUS_QUEUED;
        } else {
            sq_work_queue_wait_job(queue, job, log);
            // The run fills the slot before the job ends, so it is read only after the wait; NULL
            // means the cluster passed.
            error = failure;
        }
    }
    // Errors from the checks, the entry, the queue and the verify itself all meet here and gain
    // the cluster number as context.
    if (error != nullptr) {
        es_push(error, "Error verifying cluster %u.", cluster);
        *status = SQ_VERIFY_STATUS_ERROR;
    }
    return error;
}

errstack_t *sq_verify_cluster_entry_create(sq_strathom *strathom, sq_transaction *transaction, log_t *log,
                                           int32_t action, uint32_t cluster, errstack_t **waiter,
                                           sq_verify_cluster_t **out) {
    TL_ASSERT((strathom == nullptr) != (transaction == nullptr), "Invalid strathom and transaction combination.");
    TL_ASSERT(sq_verify_cluster_action_valid(action), "Invalid verify action %u.", static_cast<uint32_t>(action));
    *out = nullptr;
    tl_mutex_t *mutex = nullptr;
    errstack_t *error = sq_wrap_mutex_create(log, &mutex, TL_MUTEX_RANK_NONE, "Verify cluster mutex");
    if (error != nullptr)
        return error;
    auto *entry = static_cast<sq_verify_cluster_t *>(mem_alloc(sizeof(sq_verify_cluster_t)));
    std::memset(entry, 0, sizeof(*entry));
    entry->magic1 = SQ_VERIFY_CLUSTER_MAGIC1;
    entry->cluster = cluster;
    entry->mutex = mutex;
    entry->strathom = strathom;
    entry->transaction = transaction;
    // The caller's log is kept only with a borrowed transaction, since that caller waits for the
    // job. Other entries use the log the queue passes to the run.
    entry->log = transaction != nullptr ? log : nullptr;
    entry->action = action;
    // Without a waiter no array is made, and the pointer stays NULL from the memset.
    if (waiter != nullptr) {
        entry->waiters = array_create(sizeof(errstack_t **));
        array_append(entry->waiters, &waiter);
    }
    entry->magic2 = SQ_VERIFY_CLUSTER_MAGIC2;
    *out = entry;
    return nullptr;
}

uint32_t sq_verify_cluster_entry_run(void *object, log_t *queue_log) {
    sq_verify_cluster_t *entry = entry_of(object);
    // Tries the lock instead of waiting, so a queue thread that finds the entry busy is free to
    // return at once.
    if (!tl_mutex_try_lock(entry->mutex))
        return SQ_WORK_STATUS_WOULD_BLOCK;
    // A repeated run finds the flag set and reports completion without reading the cluster again.
    if (entry->done == 0) {
        errstack_t *error = nullptr;
        if (entry->transaction != nullptr) {
            error = verify_in(entry, entry->transaction, entry->log);
        } else {
            sq_transaction *own = nullptr;
            error = sq_transaction_start(entry->strathom, queue_log, &own);
            if (error == nullptr) {
                error = verify_in(entry, own, queue_log);
                // The transaction is finished even when the verify failed. The verify error is
                // then kept, and a finish error shows only after a clean verify.
                error = es_keep_first(error, sq_transaction_finish(own, queue_log));
            }
        }
        if (error != nullptr) {
            TL_ASSERT(entry->error == nullptr, "Error stack not NULL.");
            // Stored and reported while the mutex is held, the same mutex that merge hands over
            // together with the error and the waiters.
            entry->error = error;
            sq_work_entry_report_error(error, entry->waiters, entry->log != nullptr ? entry->log : queue_log);
        }
        // Set after a failure as well, so a failed verify is not retried.
        entry->done = 1;
    }
    tl_mutex_unlock(entry->mutex);
    return SQ_WORK_STATUS_COMPLETED;
}

// The job is one unit of work: 0 done and 1 remaining until the run has ended, then 1 and 0, even
// if the verify failed.
errstack_t *sq_verify_cluster_entry_progress(void *object, uint64_t *done, uint64_t *remaining) {
    const sq_verify_cluster_t *entry = entry_of(object);
    *done = entry->done != 0 ? 1 : 0;
    *remaining = entry->done != 0 ? 0 : 1;
    return nullptr;
}

// Orders by cluster and then by action, with 0 for a duplicate. A full and a fast verify of
// cluster 7 stay separate, while a waiting and a queued request for the same verify compare equal,
// because the transaction plays no part.
int sq_verify_cluster_entry_compare(void *queued, void *added) {
    const sq_verify_cluster_t *a = entry_of(queued);
    const sq_verify_cluster_t *b = entry_of(added);
    if (a->cluster != b->cluster)
        return a->cluster < b->cluster ? -1 : 1;
    if (a->action != b->action)
        return a->action < b->action ? -1 : 1;
    return 0;
}

// Hands the added entry's waiters to the queued one, so a single verify can answer several
// callers.
void sq_verify_cluster_entry_merge(void *queued, void *added) {
    sq_verify_cluster_t *target = entry_of(queued);
    sq_verify_cluster_t *source = entry_of(added);
    sq_work_entry_merge_waiters(source->waiters, target->mutex, &target->error, &target->waiters);
}

// Frees the entry with its waiter array, error and mutex. The store, transaction and log are
// borrowed and left alone, as are the slots the array points to.
void sq_verify_cluster_entry_destroy(void *object, log_t *) {
    sq_verify_cluster_t *entry = entry_of(object);
    if (entry->waiters != nullptr)
        array_destroy(entry->waiters);
    if (entry->error != nullptr)
        es_destroy(entry->error);
    tl_mutex_destroy(entry->mutex);
    entry->magic1 = SQ_VERIFY_CLUSTER_DEAD1;
    entry->magic2 = SQ_VERIFY_CLUSTER_DEAD2;
    mem_free(entry);
}

// The NULL test must come first, because the two magic tests read through the pointer.
void sq_verify_cluster_check(const sq_verify_cluster_t *entry) {
    TL_ASSERT(entry != nullptr, "Cluster verify is NULL.");
    TL_ASSERT(entry->magic1 == SQ_VERIFY_CLUSTER_MAGIC1, "Cluster verify MAG1.");
    TL_ASSERT(entry->magic2 == SQ_VERIFY_CLUSTER_MAGIC2, "Cluster verify MAG2.");
}
