/*
 * Runs cluster reads for many callers over one shared list of entries, guarded by one mutex and
 * one condition. Adding a job sorts its records and appends one pending entry per cluster; workers
 * and the job's own waiter pick pending entries and pass them through serve, which drops the mutex
 * during the read. A served entry leaves the list at once, while a failed one stays with its error
 * until the waiter collects it, so a job with no entries left has succeeded. Shutdown raises a
 * flag, waits for the reads in progress and joins the workers; destroy does this before it frees
 * the shared state.
 */
#include "blob/sq_retrieve_queue.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "cluster/sq_cluster_context.h"
#include "containers/array.h"
#include "engine/sq_strathom.h"
#include "engine/sq_wrapper.h"
#include "index/sq_retrieve_chunklets.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_retrieve_queue";

// One worker's state, allocated by the starting thread and freed by it after the join, or at once
// when the thread cannot be started.
struct sq_retrieve_queue_thread_t {
    uint32_t magic1;
    // Filled in by the thread start, possibly while the worker already runs; the worker itself
    // does not read it, only the shutdown that joins it.
    tl_thread_t *thread;
    sq_cluster_context_t *context;  // used for every cluster this worker reads
    sq_retrieve_queue_t *queue;
    uint32_t magic2;
};

namespace {

// The short form checks only the magics, cheap enough for each step of a scan; the full form also
// demands a known state and that an error appears only on a failed entry.
void check_entry(const sq_retrieve_queue_entry_t *entry, bool full) {
    TL_ASSERT(entry != nullptr, "Entry is NULL.");
    TL_ASSERT(entry->magic1 == SQ_RETRIEVE_QUEUE_ENTRY_MAGIC1, "Entry mag1.");
    TL_ASSERT(entry->magic2 == SQ_RETRIEVE_QUEUE_ENTRY_MAGIC2, "Entry mag2.");
    if (!full)
        return;
    TL_ASSERT(entry->state <= SQ_RETRIEVE_ENTRY_FAILED, "Unknown entry state.");
    TL_ASSERT(entry->error == nullptr || entry->state == SQ_RETRIEVE_ENTRY_FAILED, "Error set on non-error state.");
}

void check_thread(const sq_retrieve_queue_thread_t *thread) {
    TL_ASSERT(thread != nullptr, "Retrieve thread is NULL.");
    TL_ASSERT(thread->magic1 == SQ_RETRIEVE_QUEUE_THREAD_MAGIC1, "Retrieve thread mag1.");
    TL_ASSERT(thread->magic2 == SQ_RETRIEVE_QUEUE_THREAD_MAGIC2, "Retrieve thread mag2.");
}

sq_retrieve_queue_entry_t *entry_at(const sq_retrieve_queue_t *queue, uwide i) {
    return *static_cast<sq_retrieve_queue_entry_t **>(array_get(queue->entries, i));
}

// Destroys an error still attached, so whoever wants to keep it must take it and clear the field
// first, as the wait does.
void free_entry(sq_retrieve_queue_entry_t *entry) {
    if (entry->error != nullptr)
        es_destroy(entry->error);
    entry->magic1 = SQ_RETRIEVE_QUEUE_ENTRY_DEAD1;
    entry->magic2 = SQ_RETRIEVE_QUEUE_ENTRY_DEAD2;
    mem_free(entry);
}

// Under the mutex: takes the entry out of the array and frees it.
void remove_entry(sq_retrieve_queue_t *queue, sq_retrieve_queue_entry_t *entry) {
    const uwide length = array_get_length(queue->entries);
    // Searches by address, since an index noted before the read may be stale: other threads add
    // and remove entries while the mutex is released.
    for (uwide i = 0; i < length; ++i) {
        if (entry_at(queue, i) == entry) {
            array_remove(queue->entries, i);
            free_entry(entry);
            return;
        }
    }
    TL_ASSERT(false, "Entry not found.");
}

// Needs the mutex. Failed entries count as well: their number must not be given to a new job
// before their waiter has collected them.
bool job_in_use(const sq_retrieve_queue_t *queue, uint64_t job) {
    const uwide length = array_get_length(queue->entries);
    for (uwide i = 0; i < length; ++i) {
        if (entry_at(queue, i)->job == job)
            return true;
    }
    return false;
}

// Under the mutex: the first pending entry (of `job`, or of any job for 0).
sq_retrieve_queue_entry_t *first_pending(const sq_retrieve_queue_t *queue, uint64_t job) {
    // New entries are appended, so the lowest matching index is the one that has waited longest.
    const uwide length = array_get_length(queue->entries);
    for (uwide i = 0; i < length; ++i) {
        sq_retrieve_queue_entry_t *entry = entry_at(queue, i);
        check_entry(entry, false);
        if (entry->state == SQ_RETRIEVE_ENTRY_PENDING && (job == 0 || entry->job == job))
            return entry;
    }
    return nullptr;
}

// Serves one pending entry: called and returning with the mutex held, which it
// releases while the cluster is read. The job's own waiter (`waiter`) announces the
// end only to a shutdown waiting for it: nobody else waits for its entries.
void serve(sq_retrieve_queue_t *queue, sq_retrieve_queue_entry_t *entry, sq_cluster_context_t *context,
           bool waiter) {
    TL_ASSERT(entry->state == SQ_RETRIEVE_ENTRY_PENDING, "Entry is not pending.");
    // State and counters change before the mutex is released, so no other thread can pick the same
    // entry and a shutdown sees the read in busy.
    entry->state = SQ_RETRIEVE_ENTRY_ACTIVE;
    ++queue->busy;
    --queue->pending;
    // The entry stays valid without the mutex: while it is active, a failing sibling removes only
    // pending entries and the job's waiter does not collect yet.
    tl_mutex_unlock(queue->mutex);
    const sq_retrieve_queue_source_t *source = entry->source;
    TL_ASSERT(source != nullptr && source->store != nullptr && source->view != nullptr,
              "Expected a local session's store and cluster view.");
    errstack_t *error =
        sq_retrieve_chunklets_retrieve(source->store, entry->cluster, entry->extraction_argument, context,
                                       source->view, entry->records, entry->count, queue->log);
    tl_mutex_lock(queue->mutex);
    // A failed entry is kept, since it carries the error to the waiter. Example: a job has
    // clusters 3, 7 and 9, and 3 fails while 7 is being read by another worker; 9 is dropped here,
    // 7 runs to its end, and the waiter then finds 3 with its error.
    if (error != nullptr) {
        entry->error = error;
        entry->state = SQ_RETRIEVE_ENTRY_FAILED;
        // The job has failed: its other pending clusters are not worth reading.
        for (uwide i = 0; i < array_get_length(queue->entries);) {
            sq_retrieve_queue_entry_t *other = entry_at(queue, i);
            if (other != entry && other->job == entry->job && other->state == SQ_RETRIEVE_ENTRY_PENDING) {
                // The removal moves the next entry to index i, so i advances only when nothing was
                // removed.
                array_remove(queue->entries, i);
                free_entry(other);
                --queue->pending;
            } else {
                ++i;
            }
        }
    } else {
        remove_entry(queue, entry);
    }
    // Lowered only after the entry has been settled under the same hold of the mutex, so a
    // shutdown that sees 0 finds no read still writing to a caller's memory.
    --queue->busy;
    // Idle workers, job waiters and a shutdown share this condition, so all are woken and each
    // tests its own state again.
    if (!waiter || queue->shutdown != 0)
        condition_broadcast(queue->condition);
}

// Holds the mutex except while reading or waiting, so no broadcast can slip in between the test
// for work and the wait. The shutdown flag is tested before each pick: a worker finishes its
// current entry but takes no further one, leaving pending entries in the list.
void worker_main(void *argument) {
    auto *thread = static_cast<sq_retrieve_queue_thread_t *>(argument);
    check_thread(thread);
    sq_retrieve_queue_t *queue = thread->queue;
    tl_mutex_lock(queue->mutex);
    while (queue->shutdown == 0) {
        // The counter spares a scan of a list that holds only active and failed entries.
        sq_retrieve_queue_entry_t *entry = queue->pending > 0 ? first_pending(queue, 0) : nullptr;
        if (entry != nullptr)
            serve(queue, entry, thread->context, false);
        else
            condition_wait(queue->condition);
    }
    tl_mutex_unlock(queue->mutex);
}

// Call it only when the worker has been joined or was never started, because a running worker
// reads through this context.
void free_thread(sq_retrieve_queue_thread_t *thread) {
    sq_cluster_context_destroy(thread->context);
    thread->magic1 = SQ_RETRIEVE_QUEUE_THREAD_DEAD1;
    thread->magic2 = SQ_RETRIEVE_QUEUE_THREAD_DEAD2;
    mem_free(thread);
}

// Needs the mutex. A job is unfinished while it has a pending or active entry; without entries it
// is finished. The two results part at shutdown: with only pending entries left it returns true
// with `active` false, and the waiter may stop waiting.
bool job_unfinished(const sq_retrieve_queue_t *queue, uint64_t job, bool *active) {
    *active = false;
    bool unfinished = false;
    const uwide length = array_get_length(queue->entries);
    for (uwide i = 0; i < length; ++i) {
        const sq_retrieve_queue_entry_t *entry = entry_at(queue, i);
        if (entry->job != job)
            continue;
        if (entry->state == SQ_RETRIEVE_ENTRY_ACTIVE)
            *active = true;
        if (entry->state != SQ_RETRIEVE_ENTRY_FAILED)
            unfinished = true;
    }
    return unfinished;
}

}  // namespace

void sq_retrieve_queue_check(const sq_retrieve_queue_t *queue) {
    TL_ASSERT(queue != nullptr, "Retrieve queue is NULL.");
    TL_ASSERT(queue->magic1 == SQ_RETRIEVE_QUEUE_MAGIC1, "Retrieve queue MAG1.");
    TL_ASSERT(queue->magic2 == SQ_RETRIEVE_QUEUE_MAGIC2, "Retrieve queue MAG2.");
}

errstack_t *sq_retrieve_queue_create(sq_settings *settings, log_t *log, sq_retrieve_queue_t **out) {
    *out = nullptr;
    auto *q = static_cast<sq_retrieve_queue_t *>(mem_alloc(sizeof(sq_retrieve_queue_t)));
    // Zeroing matters for the error path, which tells by a null condition that none was made.
    std::memset(q, 0, sizeof(*q));
    q->magic1 = SQ_RETRIEVE_QUEUE_MAGIC1;
    q->magic2 = SQ_RETRIEVE_QUEUE_MAGIC2;
    q->log = log;
    q->next_job = 1;
    q->entries = array_create(sizeof(sq_retrieve_queue_entry_t *));
    q->threads = array_create(sizeof(sq_retrieve_queue_thread_t *));
    q->spare_contexts = array_create(sizeof(sq_cluster_context_t *));
    // The order is fixed: the condition is bound to the mutex, and the workers use both from their
    // first step, so they start last.
    errstack_t *error = sq_wrap_mutex_create(log, &q->mutex, TL_MUTEX_RANK_NONE, "retrieve queue mutex");
    if (error == nullptr)
        error = sq_wrap_condition_start(log, q->mutex, &q->condition);
    if (error == nullptr)
        error = sq_retrieve_queue_start_threads(q, settings);
    if (error != nullptr) {
        if (q->condition != nullptr)
            condition_destroy(q->condition);
        tl_mutex_destroy(q->mutex);
        array_destroy(q->spare_contexts);
        array_destroy(q->threads);
        array_destroy(q->entries);
        q->magic1 = SQ_RETRIEVE_QUEUE_DEAD1;
        q->magic2 = SQ_RETRIEVE_QUEUE_DEAD2;
        mem_free(q);
        return error;
    }
    *out = q;
    return nullptr;
}

// Also usable after a shutdown, which empties the thread array; the flag must be cleared first or
// new workers would leave at once. With a count of 0 no worker exists and each job is served by
// its waiter.
errstack_t *sq_retrieve_queue_start_threads(sq_retrieve_queue_t *queue, sq_settings *settings) {
    sq_retrieve_queue_check(queue);
    const int64_t count = sq_settings_get_integer(settings, SQ_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT);
    {
        tl_mutex_hold hold(queue->mutex);
        queue->shutdown = 0;
    }
    for (int64_t i = 0; i < count; ++i) {
        auto *thread = static_cast<sq_retrieve_queue_thread_t *>(mem_alloc(sizeof(sq_retrieve_queue_thread_t)));
        thread->magic1 = SQ_RETRIEVE_QUEUE_THREAD_MAGIC1;
        thread->thread = nullptr;
        thread->context = sq_cluster_context_create(settings);
        thread->queue = queue;
        // The record must be complete before the start, because the worker checks both magics and
        // reads queue and context immediately.
        thread->magic2 = SQ_RETRIEVE_QUEUE_THREAD_MAGIC2;
        errstack_t *error = sq_wrap_thread_start(queue->log, worker_main, thread, "retrieve_queue", &thread->thread);
        // This thread never ran, so it is freed directly; the shutdown then joins and frees those
        // already in the array.
        if (error != nullptr) {
            free_thread(thread);
            sq_retrieve_queue_shutdown(queue);
            return error;
        }
        array_append(queue->threads, &thread);
    }
    return nullptr;
}

// Makes no check of the queue's magics, as destroy has already marked the first one dead when it
// calls this.
void sq_retrieve_queue_shutdown(sq_retrieve_queue_t *queue) {
    {
        tl_mutex_hold hold(queue->mutex);
        queue->shutdown = 1;
        condition_broadcast(queue->condition);
        // Busy also counts waiters serving entries on their own threads, which the joins below
        // would not cover.
        while (queue->busy > 0)
            condition_wait(queue->condition);
        condition_broadcast(queue->condition);
    }
    // The mutex is free again here: a worker needs it to wake and leave its loop, so joining under
    // it would deadlock.
    const uwide count = array_get_length(queue->threads);
    for (uwide i = 0; i < count; ++i) {
        auto *thread = *static_cast<sq_retrieve_queue_thread_t **>(array_get(queue->threads, i));
        check_thread(thread);
        tl_thread_join(thread->thread);
        free_thread(thread);
    }
    array_clear(queue->threads);
}

uint64_t sq_retrieve_queue_get_thread_count(sq_retrieve_queue_t *queue) {
    sq_retrieve_queue_check(queue);
    return array_get_length(queue->threads);
}

void sq_retrieve_queue_destroy(sq_retrieve_queue_t *queue) {
    sq_retrieve_queue_check(queue);
    // Marked dead before the shutdown, so a late add or wait asserts at its check.
    queue->magic1 = SQ_RETRIEVE_QUEUE_DEAD1;
    sq_retrieve_queue_shutdown(queue);
    condition_destroy(queue->condition);
    tl_mutex_destroy(queue->mutex);
    const uwide length = array_get_length(queue->entries);
    for (uwide i = 0; i < length; ++i)
        free_entry(entry_at(queue, i));
    array_destroy(queue->entries);
    array_destroy(queue->threads);
    for (uwide i = 0; i < array_get_length(queue->spare_contexts); ++i)
        sq_cluster_context_destroy(*static_cast<sq_cluster_context_t **>(array_get(queue->spare_contexts, i)));
    array_destroy(queue->spare_contexts);
    queue->magic2 = SQ_RETRIEVE_QUEUE_DEAD2;
    mem_free(queue);
}

uint64_t sq_retrieve_queue_add_job(sq_retrieve_queue_t *queue, const sq_retrieve_queue_source_t *source,
                                   uint64_t extraction_argument, sq_retrieve_chunklet_t *records, uint64_t count) {
    sq_retrieve_queue_check(queue);
    const uint64_t start = tl_metrics_now();
    // Sorting brings each cluster's records together. It runs before the mutex is taken, so a
    // large job does not hold up the others.
    sq_retrieve_chunklet_sort(records, count);
    uint64_t job = 0;
    uint64_t added = 0;
    {
        tl_mutex_hold hold(queue->mutex);
        job = queue->next_job;
        // Skips 0, which means "any job" in the pending search, and numbers still listed. After
        // the largest 64-bit number next_job wraps to 0, and the following job gets 1 if that is
        // free.
        while (job == 0 || job_in_use(queue, job))
            ++job;
        queue->next_job = job + 1;
        // One entry per run of equal clusters. Records of clusters 7, 3, 7, 9, 3 are sorted to 3,
        // 3, 7, 7, 9 and give entries at 0 (2 records), 2 (2) and 4 (1). With a count of 0 nothing
        // is added, and the wait for the returned number ends at once with NULL.
        for (uint64_t first = 0; first < count;) {
            const uint64_t run = sq_retrieve_chunklet_run_length(records, count, first);
            auto *entry = static_cast<sq_retrieve_queue_entry_t *>(mem_alloc(sizeof(sq_retrieve_queue_entry_t)));
            entry->magic1 = SQ_RETRIEVE_QUEUE_ENTRY_MAGIC1;
            entry->extraction_argument = extraction_argument;
            entry->source = source;
            entry->job = job;
            entry->cluster = records[first].cluster;
            entry->state = SQ_RETRIEVE_ENTRY_PENDING;
            // Points into the caller's array without a copy, so that array must not be moved,
            // sorted again or freed before the wait returns.
            entry->records = records + first;
            entry->count = run;
            entry->error = nullptr;
            entry->magic2 = SQ_RETRIEVE_QUEUE_ENTRY_MAGIC2;
            TL_ASSERT(entry->state == SQ_RETRIEVE_ENTRY_PENDING, "Not a new entry.");
            const uwide length = array_get_length(queue->entries) + 1;
            if (array_get_min_capacity(queue->entries) < length)
                array_set_min_capacity(queue->entries, length);
            array_append(queue->entries, &entry);
            ++queue->pending;
            ++added;
            first += run;
        }
        // The caller serves one entry itself in its wait; workers take the others.
        if (added > 1)
            condition_broadcast(queue->condition);
    }
    tl_metrics_record_since("retrieve queue add", start);
    return job;
}

errstack_t *sq_retrieve_queue_wait_job(sq_retrieve_queue_t *queue, uint64_t job) {
    sq_retrieve_queue_check(queue);
    TL_ASSERT(job != 0, "Invalid job number.");
    tl_mutex_hold hold(queue->mutex);
    // The caller serves what no worker has taken, with a spare context for the whole
    // wait (without workers nobody else would).
    sq_retrieve_queue_entry_t *own = first_pending(queue, job);
    // Skipped when workers have already taken all entries, so no context is tied up just for
    // waiting.
    if (queue->shutdown == 0 && own != nullptr) {
        sq_cluster_context_t *context = nullptr;
        const uwide spares = array_get_length(queue->spare_contexts);
        if (spares > 0) {
            // Taken out of the array while in use, so two waiters never share a context. A new one
            // is made only when none is spare, so the array grows no larger than the number of
            // waiters that served at the same time.
            context = *static_cast<sq_cluster_context_t **>(array_get(queue->spare_contexts, spares - 1));
            array_remove(queue->spare_contexts, spares - 1);
        } else {
            // Fetched before the unlock: once the mutex is free a worker may serve and free this
            // entry, and `own` would dangle.
            const sq_settings *settings = sq_strathom_get_settings(own->source->store);
            tl_mutex_unlock(queue->mutex);
            context = sq_cluster_context_create(settings);
            tl_mutex_lock(queue->mutex);
        }
        // Searches afresh each time, since workers take entries of the same job meanwhile and a
        // failure removes the pending ones.
        while (queue->shutdown == 0 && (own = first_pending(queue, job)) != nullptr)
            serve(queue, own, context, true);
        array_append(queue->spare_contexts, &context);
    }
    for (;;) {
        const uint64_t start = tl_metrics_now();
        bool active = false;
        const bool unfinished = job_unfinished(queue, job, &active);
        tl_metrics_record_since(unfinished ? "retrieve queue job active sweep (true)"
                                           : "retrieve queue job active sweep (false)",
                                start);
        // An active entry is always waited for, also at shutdown: its worker still
        // writes to it.
        if (!unfinished || (queue->shutdown != 0 && !active))
            break;
        condition_wait(queue->condition);
    }
    errstack_t *kept = nullptr;
    // No entry of this job is active here: each has failed or, after a shutdown, may still be
    // pending. All are removed, and the first in list order decides the result.
    for (uwide i = 0; i < array_get_length(queue->entries);) {
        sq_retrieve_queue_entry_t *entry = entry_at(queue, i);
        check_entry(entry, true);
        if (entry->job != job) {
            ++i;
            continue;
        }
        if (entry->state == SQ_RETRIEVE_ENTRY_PENDING) {
            // Left unserved by a shutdown: the read is cancelled, not lost silently.
            --queue->pending;
            if (kept == nullptr)
                kept = es_create(SQ_ERROR_CANCELLED,
                                 "Retrieve queue was shut down before cluster %u was read.", entry->cluster);
        } else if (kept == nullptr) {
            // Ownership passes to the caller; clearing the field keeps free_entry from destroying
            // the returned error. Errors of later entries are destroyed there.
            kept = entry->error;
            entry->error = nullptr;
        }
        array_remove(queue->entries, i);
        free_entry(entry);
    }
    return kept;
}
