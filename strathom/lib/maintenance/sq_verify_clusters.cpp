/*
 * Verifies a store's clusters as one work-queue entry that several workers can run at the same
 * time. Each run takes a number from the shared iterator under the entry's mutex, releases the
 * mutex while sq_verify_cluster_data works, then takes it back to book the result. The status
 * moves between Running and Busy, the latter while every context is in use, until it becomes
 * Completed. The first run begins the transaction's operation and destroy ends it, so the
 * operation spans the calls. The first failure is kept in the entry and reported to its waiters.
 */
#include "maintenance/sq_verify_clusters.h"

#include <cstring>
#include <mutex>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_context.h"
#include "cluster/sq_cluster_iterator.h"
#include "cluster/sq_cluster_table.h"
#include "containers/array.h"
#include "bits/tl_bitmap.h"
#include "engine/sq_access.h"
#include "engine/sq_states.h"
#include "engine/sq_store_clusters.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "maintenance/sq_verify.h"
#include "maintenance/sq_verify_cluster_tree.h"
#include "maintenance/sq_verify_thread.h"
#include "maintenance/sq_work_entry_common.h"
#include "maintenance/sq_work_queue.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings_field.h"
#include "threads/tl_mutex.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "sq_verify_clusters";

namespace {

// Cluster-table flag that saves repeated work: step passes over numbers that carry it and sets it
// after a successful verify that was not table-only.
constexpr uint8_t VERIFIED = 0x20;

sq_verify_clusters_t *worker_of(void *object) {
    auto *worker = static_cast<sq_verify_clusters_t *>(object);
    sq_verify_clusters_check(worker);
    return worker;
}

void stamp(sq_strathom *strathom, uint32_t state) {
    sq_states_set(sq_strathom_get_states(strathom), state, datetime_now());
}

// The fields are positional: recovery, table_only, full. The entry's decompress becomes the pass's
// full.
sq_verify_pass_t pass_of(const sq_verify_clusters_t *worker) {
    return sq_verify_pass_t{worker->recovery != 0, worker->table_only != 0, worker->decompress != 0};
}

void destroy_contexts(sq_verify_clusters_t *worker) {
    if (worker->contexts != nullptr) {
        for (uwide i = 0; i < array_get_length(worker->contexts); ++i)
            sq_cluster_context_destroy(*static_cast<sq_cluster_context_t **>(array_get(worker->contexts, i)));
        array_destroy(worker->contexts);
        worker->contexts = nullptr;
    }
    if (worker->busy != nullptr) {
        tl_bitmap_destroy(worker->busy);
        worker->busy = nullptr;
    }
}

void create_contexts(sq_verify_clusters_t *worker) {
    TL_ASSERT(worker->contexts == nullptr && worker->busy == nullptr,
              "Cluster contexts or bitmap is already created.");
    const sq_settings *settings = sq_strathom_get_settings(worker->strathom);
    // Read once, so a later change of the setting does not affect this entry. The count bounds how
    // many clusters are verified at once; 0 or less becomes 1, as without a context every step
    // would answer Busy.
    int64_t count = sq_strathom_get_setting(worker->strathom, SQ_SETTINGS_VERIFY_THREAD_COUNT);
    if (count < 1)
        count = 1;
    worker->contexts = array_create(sizeof(sq_cluster_context_t *));
    for (int64_t i = 0; i < count; ++i) {
        sq_cluster_context_t *context = sq_cluster_context_create(settings);
        array_append(worker->contexts, &context);
    }
    worker->busy = tl_bitmap_create(static_cast<uwide>(count));
}

// One cluster per call (mutex held, released around the verify). Any failure leaves
// the status Completed and is returned.
errstack_t *step(sq_verify_clusters_t *worker, log_t *log) {
    const uwide contexts = array_get_length(worker->contexts);
    // A free slot is sought before a number is drawn, because the iterator moves on with each
    // number and one drawn without a context would be lost.
    uwide slot = 0;
    while (slot < contexts && tl_bitmap_test_bit(worker->busy, slot))
        ++slot;
    if (slot == contexts) {
        worker->status = SQ_VERIFY_CLUSTERS_BUSY;
        return nullptr;
    }
    for (;;) {
        uint32_t number = 0;
        errstack_t *error = sq_cluster_iterator_next(worker->iterator, &number);
        if (error == nullptr && number == 0) {
            // Skipped clusters did not lower the counter, so it is forced to 0. With 10 numbers of
            // which 4 were already flagged, done ends at 6 and remaining would otherwise stay at
            // 4.
            worker->remaining = 0;
            worker->status = SQ_VERIFY_CLUSTERS_COMPLETED;
            return nullptr;
        }
        bool verified = false;
        if (error == nullptr)
            error = sq_cluster_table_test_flags(worker->table, number, VERIFIED, false, &verified);
        if (error != nullptr) {
            worker->status = SQ_VERIFY_CLUSTERS_COMPLETED;
            return error;
        }
        if (verified)
            continue;
        // The bit is set before the mutex is released and cleared after it is taken back, so no
        // other worker picks this context during the verify.
        tl_bitmap_set_bit(worker->busy, slot);
        auto *context = *static_cast<sq_cluster_context_t **>(array_get(worker->contexts, slot));
        const sq_verify_pass_t pass = pass_of(worker);
        tl_mutex_unlock(worker->mutex);
        bool corrupt = false;
        error = sq_verify_cluster_data(worker->strathom, worker->view, worker->statistics, &pass, context, number, 0,
                                       &corrupt, log);
        tl_mutex_lock(worker->mutex);
        if (error == nullptr) {
            ++worker->done;
            // Another worker may have reached the end of the iterator during the unlocked verify
            // and set the counter to 0 already.
            if (worker->remaining > 0)
                --worker->remaining;
            // A table-only pass has not looked at the body, so it must not set a flag that makes
            // later passes skip the cluster.
            if (worker->table_only == 0)
                error = sq_cluster_table_set_flags(worker->table, number, VERIFIED, true, SQ_CLUSTER_TABLE_QUIET);
        }
        tl_bitmap_clear_bit(worker->busy, slot);
        if (error != nullptr) {
            worker->status = SQ_VERIFY_CLUSTERS_COMPLETED;
            return error;
        }
        // A freed context ends Busy. Completed, which another worker may have set during the
        // unlocked verify, is left alone, so the entry does not start again.
        if (worker->status == SQ_VERIFY_CLUSTERS_BUSY)
            worker->status = SQ_VERIFY_CLUSTERS_RUNNING;
        return nullptr;
    }
}

void finish(sq_verify_clusters_t *worker, log_t *log) {
    TL_ASSERT(worker->status == SQ_VERIFY_CLUSTERS_COMPLETED, "Verify clusters");
    // A pass cut short by a failure has not seen every cluster: the states that say the
    // whole store was verified stay as they are.
    if (worker->recovery == 0 && worker->error == nullptr) {
        // A failure here is only logged, since finish runs from destroy, which has no way to
        // return an error.
        errstack_t *error = sq_verify_finish_cluster_pass(worker->strathom, log);
        if (error != nullptr)
            sq_work_entry_log_error(error, log);
    }
    // The longest text, with all three parts in their "non-" form, takes 52 characters plus the
    // terminator and fits.
    char mode[64];
    log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Verify clusters (%s) is finished.",
               sq_verify_clusters_mode_text(worker, mode));
    // Stamped after failed and recovery passes too, so this time says that a pass ended, not that
    // it succeeded.
    stamp(worker->strathom, SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME);
}

}  // namespace

const char *sq_verify_clusters_mode_text(const sq_verify_clusters_t *worker, char *buffer) {
    std::strcpy(buffer, worker->recovery != 0 ? "recovery, " : "non-recovery, ");
    std::strcat(buffer, worker->table_only != 0 ? "cluster-table-only, " : "non-cluster-table-only, ");
    std::strcat(buffer, worker->decompress != 0 ? "decompress" : "non-decompress");
    return buffer;
}

errstack_t *sq_verify_clusters_create(sq_strathom *strathom, sq_statistics_t *statistics, bool recovery,
                                      bool table_only, bool decompress, log_t *log, errstack_t **waiter,
                                      sq_verify_clusters_t **out) {
    *out = nullptr;
    sq_verify_clusters_register();
    sq_cluster_table_t *table = nullptr;
    errstack_t *error = sq_strathom_get_cluster_table(strathom, &table);
    if (error != nullptr)
        return error;
    sq_transaction *transaction = nullptr;
    error = sq_transaction_start(strathom, log, &transaction);
    if (error != nullptr)
        return error;
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(strathom);
    sq_cluster_header_log_t *chl = sq_cluster_cache_get_header_log(cache);
    const uint32_t highest = sq_cluster_cache_get_highest_cluster(cache);
    sq_cluster_iterator_t *iterator =
        recovery ? sq_cluster_iterator_create_for_recovery(chl, highest, sq_strathom_get_master_journal(strathom))
                 : sq_cluster_iterator_create_all_numbers(chl, highest);
    uint64_t count = 0;
    error = sq_cluster_iterator_get_count(iterator, &count);
    tl_mutex_t *mutex = nullptr;
    if (error == nullptr)
        error = sq_wrap_mutex_create(log, &mutex, TL_MUTEX_RANK_NONE, "Verify cluster mutex");
    // The mutex is the last step that can fail, so only the iterator and the transaction have to
    // be undone here.
    if (error != nullptr) {
        sq_cluster_iterator_destroy(iterator);
        return es_keep_first(error, sq_transaction_finish(transaction, log));
    }
    auto *worker = static_cast<sq_verify_clusters_t *>(mem_alloc(sizeof(sq_verify_clusters_t)));
    // The zeroing matters: create_contexts asserts that contexts and busy are null, and a null
    // error or waiters means there is none.
    std::memset(worker, 0, sizeof(*worker));
    worker->magic1 = SQ_VERIFY_CLUSTERS_MAGIC1;
    worker->iterator = iterator;
    // Clamped to 32 bits: a count of 5,000,000,000 is kept as 4,294,967,295.
    worker->remaining = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
    worker->mutex = mutex;
    worker->transaction = transaction;
    worker->status = SQ_VERIFY_CLUSTERS_RUNNING;
    worker->strathom = strathom;
    worker->view = sq_transaction_get_cluster_view(transaction);
    worker->table = table;
    worker->statistics = statistics;
    worker->recovery = recovery ? 1 : 0;
    worker->table_only = table_only ? 1 : 0;
    worker->decompress = decompress ? 1 : 0;
    worker->log = log;
    worker->magic2 = SQ_VERIFY_CLUSTERS_MAGIC2;
    create_contexts(worker);
    if (waiter != nullptr) {
        *waiter = nullptr;
        // The array stores the address of the caller's slot, so that slot has to stay valid for as
        // long as the entry may report to it.
        worker->waiters = array_create(sizeof(errstack_t **));
        array_append(worker->waiters, &waiter);
    }
    *out = worker;
    return nullptr;
}

uint32_t sq_verify_clusters_run(void *object, log_t *log) {
    sq_verify_clusters_t *worker = worker_of(object);
    tl_mutex_lock(worker->mutex);
    if (worker->status != SQ_VERIFY_CLUSTERS_RUNNING) {
        const uint32_t status = worker->status;
        tl_mutex_unlock(worker->mutex);
        return status;
    }
    errstack_t *error = nullptr;
    // Beginning the operation in the first run and not in create means that an entry still in the
    // queue holds no shared read access. Recovery waits for the access; other passes only try, and
    // an error completes the entry at once.
    if (!sq_transaction_in_operation(worker->transaction)) {
        error = sq_transaction_begin_operation(worker->transaction, log, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE,
                                               worker->recovery != 0 ? SQ_ACCESS_WAIT : SQ_ACCESS_TRY);
        if (error != nullptr) {
            worker->status = SQ_VERIFY_CLUSTERS_COMPLETED;
        } else {
            char mode[64];
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Verify clusters (%s) is started.",
                       sq_verify_clusters_mode_text(worker, mode));
            stamp(worker->strathom, SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME);
        }
    }
    if (error == nullptr)
        error = step(worker, log);
    if (error != nullptr) {
        TL_ASSERT(worker->status == SQ_VERIFY_CLUSTERS_COMPLETED, "Verify clusters status is not set to completed.");
        es_push(error, "Verify clusters error reported.");
        // Workers already verifying can still fail after the first failure. Only the first error
        // is kept and reported to the waiters; later ones are logged.
        if (worker->error != nullptr) {
            sq_work_entry_log_error(error, log);
        } else {
            worker->error = error;
            sq_work_entry_report_error(error, worker->waiters, log);
        }
    }
    // Copied under the mutex, since another worker can change it right after the unlock.
    const uint32_t status = worker->status;
    tl_mutex_unlock(worker->mutex);
    return status;
}

int sq_verify_clusters_compare(void *queued, void *added) {
    const sq_verify_clusters_t *a = worker_of(queued);
    const sq_verify_clusters_t *b = worker_of(added);
    // Entries are equal when they fill the same statistics in the same mode; log and transaction
    // play no part. The address order below merely tells unequal entries apart.
    if (a->statistics == b->statistics && a->recovery == b->recovery && a->table_only == b->table_only &&
        a->decompress == b->decompress)
        return 0;
    return a < b ? -1 : 1;
}

void sq_verify_clusters_merge(void *queued, void *added) {
    sq_verify_clusters_t *target = worker_of(queued);
    sq_verify_clusters_t *source = worker_of(added);
    // The queued entry may be running or have failed already, so its mutex and its error go along
    // with the waiters.
    sq_work_entry_merge_waiters(source->waiters, target->mutex, &target->error, &target->waiters);
}

errstack_t *sq_verify_clusters_progress(void *object, uint64_t *done, uint64_t *remaining) {
    sq_verify_clusters_t *worker = worker_of(object);
    // Step changes both counters under this mutex, so the two values read here belong together.
    tl_mutex_lock(worker->mutex);
    *done = worker->done;
    *remaining = worker->remaining;
    tl_mutex_unlock(worker->mutex);
    return nullptr;
}

void sq_verify_clusters_destroy(void *object, log_t *log) {
    sq_verify_clusters_t *worker = worker_of(object);
    if (log == nullptr)
        log = worker->log;
    // An entry destroyed before it completed skips finish, so no finished time is stamped for it.
    if (worker->status == SQ_VERIFY_CLUSTERS_COMPLETED)
        finish(worker, log);
    // The operation has to end before its transaction is finished; an entry that never ran has
    // none to end.
    if (sq_transaction_in_operation(worker->transaction))
        sq_transaction_end_operation(worker->transaction);
    destroy_contexts(worker);
    errstack_t *error = sq_transaction_finish(worker->transaction, log);
    if (error != nullptr) {
        log_printf_error_stack(log, LOG_LEVEL_ERROR, error, __FILE__, "", __LINE__,
                               "Failed to destroy verify clusters transaction.");
        es_destroy(error);
    }
    if (worker->waiters != nullptr)
        array_destroy(worker->waiters);
    sq_cluster_iterator_destroy(worker->iterator);
    tl_mutex_destroy(worker->mutex);
    if (worker->error != nullptr)
        es_destroy(worker->error);
    // The dead values make a check through a stale pointer assert for as long as the memory still
    // holds them.
    worker->magic1 = SQ_VERIFY_CLUSTERS_DEAD1;
    worker->magic2 = SQ_VERIFY_CLUSTERS_DEAD2;
    mem_free(worker);
}

void sq_verify_clusters_register() {
    // Every create comes through here, possibly on several threads at once; the flag keeps it to
    // one registration.
    static std::once_flag once;
    std::call_once(once, [] {
        const sq_work_callbacks_t callbacks{sq_verify_clusters_run, sq_verify_clusters_progress,
                                            sq_verify_clusters_compare, sq_verify_clusters_merge,
                                            sq_verify_clusters_destroy};
        sq_work_queue_set_type_callbacks(SQ_WORK_TYPE_SCRUB_CLUSTERS_FAST, &callbacks);
    });
}

void sq_verify_clusters_check(const sq_verify_clusters_t *worker) {
    TL_ASSERT(worker != nullptr, "Verify clusters is NULL.");
    TL_ASSERT(worker->magic1 == SQ_VERIFY_CLUSTERS_MAGIC1, "Verify clusters MAG1.");
    TL_ASSERT(worker->magic2 == SQ_VERIFY_CLUSTERS_MAGIC2, "Verify clusters MAG2.");
}
