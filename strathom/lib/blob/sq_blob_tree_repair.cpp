/*
 * Takes a corrupt BLOB sub-tree out of service and rebuilds it through a work-queue job that
 * several threads may execute at once. Queueing lowers the tree's count of available sub-trees,
 * then hands over a job whose state picks the action of each execution: start, run batches,
 * finish. A failed finish leads back to a new start until the attempts run out, and a successful
 * one makes the sub-tree available again. The job mutex guards state, attempt count and the number
 * of threads inside; the tree mutex guards availability and the corruption epoch. Where both are
 * held, the job mutex is taken first.
 */
#include "blob/sq_blob_tree_repair.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_bplus_tree_maintenance.h"
#include "blob/sq_blob_tree.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "maintenance/sq_work_queue.h"
#include "memory/mem_thin.h"
#include "platform/plat_os.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"
#include "threads/mutex_variable.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_blob_tree_repair";

namespace {

using ull = unsigned long long;

sq_blob_tree_repair_t *job_of(void *object) {
    auto *job = static_cast<sq_blob_tree_repair_t *>(object);
    sq_blob_tree_repair_check(job);
    return job;
}

// Job mutex held; released around the sub-tree's start.
uint32_t start(sq_blob_tree_repair_t *job, log_t *log) {
    // The caller has already counted itself in `active`, so 1 means this thread is alone. The
    // state does not change while the mutex is released below, so a second thread also arrives
    // here and is turned away by this test.
    if (job->active > 1)
        return SQ_WORK_STATUS_WOULD_BLOCK;
    // The count is raised once per attempt, before the work, so a failed start and a failed finish
    // each use one up. With a maximum of 3, attempts 1, 2 and 3 run and the fourth entry ends the
    // job.
    if (static_cast<uint32_t>(job->attempts) >= SQ_BLOB_TREE_REPAIR_MAX_ATTEMPTS) {
        log_printf(log, LOG_LEVEL_ERROR, __FILE__, "", __LINE__,
                   "BLOB sub-tree 0x%08X repair gave up after %u attempts. The sub-tree stays unavailable until the "
                   "store is opened again.",
                   job->number, static_cast<unsigned>(job->attempts));
        job->state = SQ_BLOB_TREE_REPAIR_ENDED;
        return SQ_WORK_STATUS_COMPLETED;
    }
    ++job->attempts;
    log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
               "Repairing BLOB sub-tree 0x%08X. Attempt %u with %lli work queue threads.", job->number,
               static_cast<unsigned>(job->attempts),
               static_cast<long long>(sq_settings_get_integer(job->tree->settings, SQ_SETTINGS_WORK_QUEUE_THREAD_COUNT)));
    // Cancellation ends the job instead of asking for another execution. The sub-tree is not
    // counted as available again, since that happens in finalise alone.
    errstack_t *terminating = sq_wrap_termination_check();
    if (terminating != nullptr) {
        log_printf_error_stack(log, LOG_LEVEL_NOTICE, terminating, __FILE__, "", __LINE__,
                               "BLOB sub-tree 0x%08X repair cancelled.", job->number);
        es_destroy(terminating);
        job->state = SQ_BLOB_TREE_REPAIR_ENDED;
        return SQ_WORK_STATUS_COMPLETED;
    }
    tl_mutex_unlock(job->mutex);
    errstack_t *error = sq_blob_bplus_tree_repair_start(job->repair, log);
    tl_mutex_lock(job->mutex);
    if (error == nullptr) {
        job->state = SQ_BLOB_TREE_REPAIR_STARTED;
        return SQ_WORK_STATUS_CONTINUE;
    }
    // A cancelled start is final, unlike other errors, which leave the state as it was so that the
    // next execution tries again.
    if (es_get_code(error) == SQ_ERROR_CANCELLED) {
        es_destroy(error);
        job->state = SQ_BLOB_TREE_REPAIR_ENDED;
        return SQ_WORK_STATUS_COMPLETED;
    }
    // The next execution starts a new attempt; pausing (without the job mutex) keeps a
    // start that keeps failing from spinning on a work-queue thread.
    log_printf_error_stack(log, LOG_LEVEL_WARNING, error, __FILE__, "", __LINE__,
                           "BLOB sub-tree 0x%08X repair attempt %u could not start.", job->number,
                           static_cast<unsigned>(job->attempts));
    es_destroy(error);
    tl_mutex_unlock(job->mutex);
    // Milliseconds to nanoseconds; the ull suffix keeps the product in 64 bits. A pause of 5000 ms
    // gives 5000000000 ns, which would not fit in 32 bits.
    plat_os_sleep_ns(SQ_BLOB_TREE_REPAIR_RETRY_PAUSE_MS * 1000000ull);
    tl_mutex_lock(job->mutex);
    return SQ_WORK_STATUS_CONTINUE;
}

// Runs one batch with the job mutex released, so that several threads can be in this state
// together. Entered and left with the mutex held.
uint32_t step(sq_blob_tree_repair_t *job, log_t *log) {
    TL_ASSERT(job->state == SQ_BLOB_TREE_REPAIR_STARTED, "Repair is not started yet.");
    tl_mutex_unlock(job->mutex);
    bool progressed = false;
    const bool complete = sq_blob_bplus_tree_repair_batch(job->repair, log, &progressed);
    tl_mutex_lock(job->mutex);
    // Another thread may have completed the batches while this one was unlocked. Its state must
    // stand, so this thread's own result is dropped. The finish cannot have run yet, because this
    // thread still counts in `active`.
    if (job->state != SQ_BLOB_TREE_REPAIR_STARTED)
        return SQ_WORK_STATUS_WOULD_BLOCK;
    if (complete) {
        job->state = SQ_BLOB_TREE_REPAIR_BATCHES_DONE;
        return SQ_WORK_STATUS_CONTINUE;
    }
    // Another thread was inside the sub-tree's repair: let it finish its batch.
    return progressed ? SQ_WORK_STATUS_CONTINUE : SQ_WORK_STATUS_WOULD_BLOCK;
}

uint32_t finalise(sq_blob_tree_repair_t *job, log_t *log) {
    // A thread that has not yet returned from its batch still uses the repair, so the finish waits
    // until this thread is the last one inside.
    if (job->active > 1)
        return SQ_WORK_STATUS_WOULD_BLOCK;
    // Unlike the start and the batches, the finish runs with the job mutex held, so no other
    // thread can enter the state switch until the outcome is recorded.
    errstack_t *error = sq_blob_bplus_tree_repair_finish(job->repair, log);
    sq_blob_tree_t *tree = job->tree;
    {
        tl_mutex_hold hold(tree->mutex);
        // The epoch moves on whether or not the finish succeeded; availability is restored on
        // success alone.
        sq_blob_tree_bump_corruption_epoch(tree);
        if (error == nullptr)
            sq_blob_tree_available_increment(tree, job->number);
    }
    log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Finalised BLOB sub-tree 0x%08X repair on attempt %u.",
               job->number, static_cast<unsigned>(job->attempts));
    if (error != nullptr && es_get_code(error) != SQ_ERROR_CANCELLED) {
        log_printf_error_stack(log, LOG_LEVEL_WARNING, error, __FILE__, "", __LINE__,
                               "BLOB sub-tree 0x%08X repair could not finish.", job->number);
        es_destroy(error);
        // Goes back through start on the next execution, which counts a new attempt and applies
        // the limit.
        job->state = SQ_BLOB_TREE_REPAIR_FINISH_FAILED;
        return SQ_WORK_STATUS_CONTINUE;
    }
    // Here `error` is either NULL or a cancellation; both end the job.
    sq_blob_bplus_tree_drop_error(error);
    job->state = SQ_BLOB_TREE_REPAIR_ENDED;
    return SQ_WORK_STATUS_COMPLETED;
}

}  // namespace

void sq_blob_tree_repair_check(const sq_blob_tree_repair_t *job) {
    TL_ASSERT(job != nullptr, "BLOB tree repair is NULL.");
    TL_ASSERT(job->magic1 == SQ_BLOB_TREE_REPAIR_MAGIC1, "BLOB tree repair tree MAG1.");
    TL_ASSERT(job->magic2 == SQ_BLOB_TREE_REPAIR_MAGIC2, "BLOB tree repair tree MAG2.");
    TL_ASSERT(job->tree != nullptr, "NULL BLOB tree object.");
    sq_blob_tree_check(job->tree);
    // The state changes under the job's mutex: sq_blob_tree_repair_execute checks it there.
}

// The sub-tree leaves service before anything else is decided, so it stays unavailable when repair
// is disabled, there is no work queue or the job cannot be registered.
void sq_blob_tree_queue_repair(void *object, uint32_t number, log_t *log) {
    auto *tree = static_cast<sq_blob_tree_t *>(object);
    sq_blob_tree_check(tree);
    {
        tl_mutex_hold hold(tree->mutex);
        sq_blob_tree_available_decrement(tree, number);
        sq_blob_tree_bump_corruption_epoch(tree);
    }
    if (!tree->repair_enabled) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "Corruption detected in BLOB sub-tree 0x%08X was not queued for repair.", number);
        return;
    }
    if (tree->work_queue == nullptr) {
        log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Unable to repair BLOB sub-tree 0x%08X: no work queue.",
                   number);
        return;
    }
    sq_blob_tree_repair_t *job = sq_blob_tree_repair_create(tree, number);
    rope_t *description = rope_create_printf("BLOB sub-tree 0x%08X Repair", number);
    const uint64_t job_number = sq_work_queue_add_custom(
        tree->work_queue, "BTR", rope_get_string(description), SQ_WORK_PRIORITY_HIGH, job, sq_blob_tree_repair_execute,
        sq_blob_tree_repair_compare, sq_blob_tree_repair_merge, sq_blob_tree_repair_progress, sq_blob_tree_repair_destroy,
        true, log);
    rope_destroy(description);
    if (job_number > 0) {
        log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "BLOB tree registered repair job %llu for sub-tree 0x%08X.",
                   static_cast<ull>(job_number), number);
        return;
    }
    log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Failed to register repair job for BLOB sub-tree 0x%08X",
               number);
    // A job number of 0 leaves the job with this function. Destroying asserts the ended state, so
    // it is set by hand for a job that never ran.
    job->state = SQ_BLOB_TREE_REPAIR_ENDED;
    sq_blob_tree_repair_destroy(job, log);
}

sq_blob_tree_repair_t *sq_blob_tree_repair_create(sq_blob_tree_t *tree, uint32_t number) {
    sq_blob_tree_check(tree);
    sq_blob_bplus_tree_t *sub_tree = sq_blob_tree_get_sub_tree(tree, number);
    TL_ASSERT(sub_tree != nullptr, "Sub-tree out of range.");
    auto *job = static_cast<sq_blob_tree_repair_t *>(mem_alloc(sizeof(sq_blob_tree_repair_t)));
    *job = sq_blob_tree_repair_t{};
    job->magic1 = SQ_BLOB_TREE_REPAIR_MAGIC1;
    job->mutex = tl_mutex_create_printf(0, "BLOB sub-tree 0x%08X repair mutex", number);
    job->tree = tree;
    job->repair = sq_blob_bplus_tree_repair_create(sub_tree);
    job->number = number;
    job->magic2 = SQ_BLOB_TREE_REPAIR_MAGIC2;
    // Both counters rise at creation, even if queueing then fails; destroying lowers the
    // outstanding one and leaves the total.
    mutex_variable_increment(tree->total_repairs);
    mutex_variable_increment(tree->outstanding_repairs);
    return job;
}

uint32_t sq_blob_tree_repair_execute(void *object, log_t *log) {
    sq_blob_tree_repair_t *job = job_of(object);
    sq_blob_tree_t *tree = job->tree;
    {
        tl_mutex_hold hold(tree->mutex);
        // With no sub-tree available, the tree first tries to grow. An error from that is dropped,
        // and the repair goes on regardless. The tree mutex is released before the job mutex is
        // taken, which keeps the lock order.
        if (tree->may_grow && tree->available == 0)
            sq_blob_bplus_tree_drop_error(sq_blob_tree_add_sub_tree(tree, log));
    }
    // The helpers called below may unlock this mutex for a while but must return with it locked,
    // as the hold releases it at the end.
    tl_mutex_hold hold(job->mutex);
    TL_ASSERT(job->state < 5, "Invalid repair state.");
    ++job->active;
    uint32_t status = SQ_WORK_STATUS_COMPLETED;
    switch (job->state) {
    case SQ_BLOB_TREE_REPAIR_CREATED:
    case SQ_BLOB_TREE_REPAIR_FINISH_FAILED:
        status = start(job, log);
        break;
    case SQ_BLOB_TREE_REPAIR_STARTED:
        status = step(job, log);
        break;
    case SQ_BLOB_TREE_REPAIR_BATCHES_DONE:
        status = finalise(job, log);
        break;
    // An ended job reports completion, so a thread arriving late does no work.
    default:
        break;
    }
    --job->active;
    return status;
}

// Orders jobs by sub-tree number alone, so two jobs for the same sub-tree compare equal whatever
// their state.
int sq_blob_tree_repair_compare(void *queued, void *added) {
    const uint32_t a = job_of(queued)->number, b = job_of(added)->number;
    return a < b ? -1 : (a > b ? 1 : 0);
}

void sq_blob_tree_repair_merge(void *, void *) {}

errstack_t *sq_blob_tree_repair_progress(void *object, uint64_t *done, uint64_t *remaining) {
    sq_blob_tree_repair_t *job = job_of(object);
    TL_ASSERT(done != nullptr, "p_work_units_done is NULL.");
    TL_ASSERT(remaining != nullptr, "p_work_units_remaining is NULL.");
    uint64_t total = 0;
    // The total may lie below the units done; the remainder is then 0 rather than a wrapped
    // unsigned value. Done 7 of 5 gives 0, done 3 of 5 gives 2.
    sq_blob_bplus_tree_repair_progress(job->repair, done, &total);
    *remaining = total > *done ? total - *done : 0;
    return nullptr;
}

void sq_blob_tree_repair_destroy(void *object, log_t *) {
    sq_blob_tree_repair_t *job = job_of(object);
    TL_ASSERT(job->state == SQ_BLOB_TREE_REPAIR_ENDED, "Destroying an incomplete repair job.");
    sq_blob_bplus_tree_repair_destroy(job->repair);
    // Lowered after the sub-tree's repair has been released, and the last use of the tree through
    // this job.
    mutex_variable_decrement(job->tree->outstanding_repairs);
    tl_mutex_destroy(job->mutex);
    job->magic1 = SQ_BLOB_TREE_REPAIR_DEAD1;
    job->magic2 = SQ_BLOB_TREE_REPAIR_DEAD2;
    mem_free(job);
}
