/*
 * Checks stored BLOBs in batches as a work-queue job, handing each BLOB's chunklet list to the
 * fast check. The create call registers the queue callbacks and estimates the work; each run then
 * takes the worker's mutex and lets step process one batch, which returns the tag where the next
 * one begins. That tag, the transaction and the progress counters live in the worker between runs.
 * The first run opens the transaction, and destruction finishes it, so one transaction spans the
 * whole pass while each batch is an operation of its own.
 */
#include "maintenance/sq_verify_blobs_worker.h"

#include <cstring>
#include <mutex>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_states.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "maintenance/sq_verify.h"
#include "maintenance/sq_work_entry_common.h"
#include "maintenance/sq_work_queue.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings_field.h"
#include "threads/tl_mutex.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "sq_verify_blobs_worker";

namespace {

sq_verify_blobs_t *worker_of(void *object) {
    auto *worker = static_cast<sq_verify_blobs_t *>(object);
    sq_verify_blobs_check(worker);
    return worker;
}

const char *mode_text(const sq_verify_blobs_t *worker) { return worker->recovery != 0 ? "recovery" : "non-recovery"; }

// Chooses the source of BLOBs for both the initial count and the batches, so the two cover the
// same set. It reads recovery and strathom, which must therefore be set in the worker before the
// first call.
sq_blob_iterator_t *iterate(const sq_verify_blobs_t *worker, const void *start, uint32_t lock) {
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(worker->strathom);
    if (worker->recovery != 0)
        return sq_blob_tree_iterate_journal_tags(tree, sq_strathom_get_master_journal(worker->strathom), start, lock);
    return sq_blob_tree_iterate_from(tree, start, lock);
}

// Settings are signed: 0 would trip the loop's assertion on the batch size, and a negative value
// would turn into a huge unsigned number. Both 0 and -5 come back as 1.
uint64_t setting_at_least_1(const sq_strathom *strathom, uint64_t number) {
    const int64_t value = sq_strathom_get_setting(strathom, number);
    return value < 1 ? 1 : static_cast<uint64_t>(value);
}

// One batch (mutex held). `*more` tells whether BLOBs are left.
errstack_t *step(sq_verify_blobs_t *worker, log_t *log, uint64_t *count, bool *more) {
    *more = false;
    errstack_t *error = nullptr;
    if (worker->started == 0) {
        error = sq_transaction_start(worker->strathom, log, &worker->transaction);
        if (error != nullptr)
            return error;
        // Set only once the transaction exists, because destruction uses this flag to decide
        // whether there is a transaction to finish.
        worker->started = 1;
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Verify BLOBs (%s) has started.",
                   mode_text(worker));
        sq_states_set(sq_strathom_get_states(worker->strathom), SQ_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME,
                      datetime_now());
        // The first batch starts at a tag of zero bytes, so later code needs no special case for a
        // first run. The buffer has the maximum size, but only the store's tag width is used.
        const uint64_t width = sq_blob_tree_get_tag_width(sq_strathom_get_blob_tree(worker->strathom));
        const uint8_t zero[SQ_BLOB_TAG_MAX] = {};
        worker->next_tag = sq_blob_tag_create(zero, width);
    }
    // A recovery pass waits for shared access, while an ordinary one only tries. A failure here
    // leaves next_tag with the worker, and finish releases it.
    error = sq_transaction_begin_operation(worker->transaction, log, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE,
                                           worker->recovery != 0 ? SQ_ACCESS_WAIT : SQ_ACCESS_TRY);
    if (error != nullptr)
        return error;
    sq_blob_iterator_t *iterator = iterate(worker, sq_blob_tag_get_data(worker->next_tag), SQ_BLOB_LOCK_WRITE);
    // The old start tag is released and the pointer cleared before the loop stores its successor
    // there. If the loop fails, the pointer stays NULL and run marks the pass complete, so no
    // later batch needs a start.
    sq_blob_tag_destroy(worker->next_tag);
    worker->next_tag = nullptr;
    error = sq_verify_blobs_loop(iterator, log, sq_transaction_get_cluster_view(worker->transaction),
                                 setting_at_least_1(worker->strathom, SQ_SETTINGS_VERIFY_BLO_BS_BATCH_SIZE),
                                 sq_verify_blob_fast_check, count, more, &worker->next_tag);
    if (error == nullptr)
        TL_ASSERT(*more == (worker->next_tag != nullptr), "Contract violation from verify_loop().");
    // The iterator works inside the operation, so it goes first; both steps also run when the loop
    // failed.
    sq_blob_iterator_destroy(iterator);
    sq_transaction_end_operation(worker->transaction);
    return error;
}

void finish(sq_verify_blobs_t *worker, log_t *log) {
    log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Verify BLOBs (%s) is finished.",
               mode_text(worker));
    // The log line above appears for any started pass, but the finish time is stamped only when
    // the pass reached its end without an error. A pass destroyed between two batches leaves the
    // old stamp.
    if (worker->complete != 0 && worker->error == nullptr)
        sq_states_set(sq_strathom_get_states(worker->strathom), SQ_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME,
                      datetime_now());
    // A tag is still here when the pass was destroyed before its last batch or failed before the
    // iterator was made.
    if (worker->next_tag != nullptr) {
        sq_blob_tag_destroy(worker->next_tag);
        worker->next_tag = nullptr;
    }
    errstack_t *error = sq_transaction_finish(worker->transaction, log);
    worker->transaction = nullptr;
    // Destruction has no way to return an error, so a failed finish is logged and released here.
    if (error != nullptr) {
        log_printf_error_stack(log, LOG_LEVEL_ERROR, error, __FILE__, "", __LINE__,
                               "Failed to destroy verify BLOBs transaction.");
        es_destroy(error);
    }
}

}  // namespace

errstack_t *sq_verify_blobs_loop(sq_blob_iterator_t *iterator, log_t *log, sq_cluster_view_t *view, uint64_t batch,
                                 sq_verify_blobs_check_t check, uint64_t *count, bool *more, sq_blob_tag_t **next) {
    TL_ASSERT(*count == 0, "Zero counter.");
    TL_ASSERT(batch != 0, "Non-zero batch size.");
    *more = false;
    *next = nullptr;
    const uint64_t width = sq_blob_tree_get_tag_width(sq_blob_iterator_get_tree(iterator));
    uint8_t last[SQ_BLOB_TAG_MAX] = {};
    for (;;) {
        sq_blob_t *blob = nullptr;
        errstack_t *error = sq_blob_iterator_next(iterator, log, &blob);
        if (error != nullptr)
            return error;
        if (blob == nullptr)
            return nullptr;
        const uint8_t *tag = sq_blob_iterator_get_tag(iterator);
        // Remembers the tag of the BLOB that fills the batch. With a batch of 2 and the tags A, B,
        // B, C, the second BLOB stores B, the third still matches and is checked, and C ends the
        // batch with a count of 3 and becomes the next start.
        if (*count + 1 == batch)
            std::memcpy(last, tag, width);
        // Every instance of the tag that filled the batch stays in it.
        if (*count >= batch && std::memcmp(last, tag, width) != 0) {
            *more = true;
            *next = sq_blob_tag_create(tag, width);
            // This BLOB was opened only to see its tag; the next batch opens it again.
            sq_blob_destroy(blob);
            return nullptr;
        }
        // Read before the check, which may change the flag; afterwards old and new damage could
        // not be told apart in the log.
        const bool flagged = sq_blob_test_flag(blob, SQ_BLOB_FLAG_POSSIBLY_CORRUPT);
        error = check(log, view, blob);
        // Only corruption is absorbed, and such a BLOB still counts as checked. Any other error is
        // returned after the BLOB is released, without counting it.
        if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT) {
            char text[SQ_BLOB_TAG_HEX_SIZE];
            sq_blob_tag_bytes_to_hex(tag, width, text);
            log_printf_error_stack(log, LOG_LEVEL_ERROR, error, __FILE__, "", __LINE__,
                                   "Verify BLOBs found %s corruption in BLOB %s.", flagged ? "pre-existing" : "new",
                                   text);
            es_destroy(error);
            error = nullptr;
        }
        sq_blob_destroy(blob);
        if (error != nullptr)
            return error;
        ++*count;
    }
}

errstack_t *sq_verify_blobs_create(sq_strathom *strathom, bool recovery, log_t *log, errstack_t **waiter,
                                   sq_verify_blobs_t **out) {
    *out = nullptr;
    sq_verify_blobs_register();
    tl_mutex_t *mutex = nullptr;
    // Made before the worker is allocated, so a failure leaves nothing to free.
    errstack_t *error = sq_wrap_mutex_create(log, &mutex, TL_MUTEX_RANK_NONE, "Verify BLOBs mutex");
    if (error != nullptr)
        return error;
    auto *worker = static_cast<sq_verify_blobs_t *>(mem_alloc(sizeof(sq_verify_blobs_t)));
    std::memset(worker, 0, sizeof(*worker));
    worker->magic1 = SQ_VERIFY_BLOBS_MAGIC1;
    worker->recovery = recovery ? 1 : 0;
    worker->strathom = strathom;
    worker->mutex = mutex;
    worker->log = log;
    worker->magic2 = SQ_VERIFY_BLOBS_MAGIC2;
    // This iterator serves only to read the total and opens no BLOB.
    sq_blob_iterator_t *counting = iterate(worker, nullptr, SQ_BLOB_LOCK_READ);
    worker->remaining = sq_blob_iterator_get_total(counting);
    sq_blob_iterator_destroy(counting);
    if (waiter != nullptr) {
        *waiter = nullptr;
        // The array keeps the address of the caller's slot, so that variable must stay alive until
        // the outcome has been reported.
        worker->waiters = array_create(sizeof(errstack_t **));
        array_append(worker->waiters, &waiter);
    }
    *out = worker;
    return nullptr;
}

uint32_t sq_verify_blobs_run(void *object, log_t *log) {
    sq_verify_blobs_t *worker = worker_of(object);
    tl_mutex_lock(worker->mutex);
    // A run that arrives after the end, or after a failure, answers at once and starts no new
    // batch.
    if (worker->complete != 0) {
        tl_mutex_unlock(worker->mutex);
        return SQ_WORK_STATUS_COMPLETED;
    }
    if (worker->active >= setting_at_least_1(worker->strathom, SQ_SETTINGS_VERIFY_BLO_BS_THREAD_COUNT)) {
        tl_mutex_unlock(worker->mutex);
        return SQ_WORK_STATUS_WOULD_BLOCK;
    }
    ++worker->active;
    uint64_t count = 0;
    bool more = false;
    errstack_t *error = step(worker, log, &count, &more);
    worker->done += count;
    // The total was taken at creation and may no longer fit, so the subtraction stops at zero: 5
    // remaining and 7 checked gives 0 instead of wrapping around.
    worker->remaining = worker->remaining > count ? worker->remaining - count : 0;
    if (error != nullptr || !more) {
        worker->complete = 1;
    }
    if (error != nullptr) {
        es_push(error, "Verify BLOBs error reported.");
        if (worker->error != nullptr) {
            sq_work_entry_log_error(error, log);
        } else {
            // The worker keeps the first error until destruction, where its presence also
            // suppresses the finish stamp.
            worker->error = error;
            sq_work_entry_report_error(error, worker->waiters, log);
        }
    }
    --worker->active;
    const uint32_t status = worker->complete != 0 ? SQ_WORK_STATUS_COMPLETED : SQ_WORK_STATUS_CONTINUE;
    tl_mutex_unlock(worker->mutex);
    return status;
}

int sq_verify_blobs_compare(void *queued, void *added) {
    const sq_verify_blobs_t *a = worker_of(queued);
    const sq_verify_blobs_t *b = worker_of(added);
    if (a->recovery == b->recovery)
        return 0;
    return a < b ? -1 : 1;
}

void sq_verify_blobs_merge(void *queued, void *added) {
    sq_verify_blobs_t *target = worker_of(queued);
    sq_verify_blobs_t *source = worker_of(added);
    // The waiter list is passed by address because a worker created without a waiter has no array
    // yet.
    sq_work_entry_merge_waiters(source->waiters, target->mutex, &target->error, &target->waiters);
}

errstack_t *sq_verify_blobs_progress(void *object, uint64_t *done, uint64_t *remaining) {
    sq_verify_blobs_t *worker = worker_of(object);
    // Both numbers are read under the mutex and so belong together, but the call waits while a
    // batch is running.
    tl_mutex_lock(worker->mutex);
    *done = worker->done;
    *remaining = worker->remaining;
    tl_mutex_unlock(worker->mutex);
    return nullptr;
}

void sq_verify_blobs_destroy(void *object, log_t *log) {
    sq_verify_blobs_t *worker = worker_of(object);
    TL_ASSERT(worker->active == 0, "Threads remain at destruction.");
    if (log == nullptr)
        log = worker->log;
    // A worker that never got its transaction has no pass to close, so it logs no finish line.
    if (worker->started != 0)
        finish(worker, log);
    if (worker->waiters != nullptr)
        array_destroy(worker->waiters);
    tl_mutex_destroy(worker->mutex);
    if (worker->error != nullptr)
        es_destroy(worker->error);
    // The dead values make a later use of a stale pointer likely to fail the magic checks.
    worker->magic1 = SQ_VERIFY_BLOBS_DEAD1;
    worker->magic2 = SQ_VERIFY_BLOBS_DEAD2;
    mem_free(worker);
}

void sq_verify_blobs_register() {
    static std::once_flag once;
    // Each create call comes through here, but the callbacks are set just once even when several
    // threads create workers together.
    std::call_once(once, [] {
        const sq_work_callbacks_t callbacks{sq_verify_blobs_run, sq_verify_blobs_progress, sq_verify_blobs_compare,
                                            sq_verify_blobs_merge, sq_verify_blobs_destroy};
        sq_work_queue_set_type_callbacks(SQ_WORK_TYPE_SCRUB_BLOBS_FAST, &callbacks);
    });
}

// The two magics are the first and last fields of the struct, so a write running over either end
// is likely to be noticed.
void sq_verify_blobs_check(const sq_verify_blobs_t *worker) {
    TL_ASSERT(worker != nullptr, "Verify BLOBs is NULL.");
    TL_ASSERT(worker->magic1 == SQ_VERIFY_BLOBS_MAGIC1, "Verify BLOBs MAG1.");
    TL_ASSERT(worker->magic2 == SQ_VERIFY_BLOBS_MAGIC2, "Verify BLOBs MAG2.");
}
