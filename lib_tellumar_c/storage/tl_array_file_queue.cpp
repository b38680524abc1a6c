/*
 * Runs writes, reads and syncs of array files on a fixed set of worker threads, so that callers
 * can queue work and collect its outcome later. A caller takes a ticket, queues one or more jobs
 * under it and then waits on that ticket. Jobs sit in one array in the order queued, and a worker
 * takes the first queued entry and runs it with the mutex released. A job that succeeds disappears
 * at once, while a failed one stays with its error until a wait collects it. One mutex guards the
 * array, the counters and the stop flag, and one condition serves idle workers, ticket waiters and
 * shutdown.
 */
#include "storage/tl_array_file_queue.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "memory/mem_thin.h"
#include "storage/tl_array_file.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "tl_array_file_queue";

namespace {

enum : uint32_t {
    kWriteBytes = 0,
    kReadBytes = 1,
    kSync = 2,
};

enum : uint32_t {
    kRunning = 0,
    kQueued = 1,
    kFinished = 2,  // finished with an error, kept for the waiter
};

// The array holds pointers to jobs, so a worker can keep using its job unlocked while other
// entries come and go. The file, io, buffer and short_read pointers are borrowed from the caller
// and must stay valid until the job has ended.
struct job_t {
    uint64_t ticket;
    uint32_t type;
    uint32_t state;
    tl_array_file_t *file;
    iostat_t *io;
    void *buffer;
    uwide length;
    uint64_t block;
    uint32_t offset;
    bool *short_read;
    errstack_t *error;
};

constexpr int32_t kRank = 0x7FFFFFFF;  // no rank

job_t *job_at(const tl_array_file_queue_t *queue, uwide index) {
    return *static_cast<job_t **>(array_get(queue->jobs, index));
}

// Once the mutex is released a worker may already have run and freed the job, so it must not be
// touched after that. Workers and waiters share the condition, hence the broadcast: waking a
// single thread might reach only a waiter.
void enqueue(tl_array_file_queue_t *queue, job_t *job) {
    job->state = kQueued;
    job->error = nullptr;
    tl_mutex_lock(queue->mutex);
    array_append(queue->jobs, &job);
    queue->queued += 1;
    tl_mutex_unlock(queue->mutex);
    condition_broadcast(queue->condition);
}

errstack_t *run(job_t *job) {
    switch (job->type) {
        case kWriteBytes:
            return tl_array_file_write_bytes(job->file, job->io, job->block, job->offset, job->buffer, job->length);
        case kReadBytes:
            return tl_array_file_read_bytes(job->file, job->io, job->block, job->offset, job->short_read,
                                            job->buffer, job->length);
        case kSync:
            return tl_array_file_sync(job->file);
        default:
            TL_FAIL("Invalid entry type.");
            return nullptr;
    }
}

// Needs the mutex held. The job is searched for by pointer because its index may have changed
// while it ran unlocked.
void remove_job(tl_array_file_queue_t *queue, job_t *job) {
    uwide n = array_get_length(queue->jobs);
    for (uwide i = 0; i < n; ++i) {
        if (job_at(queue, i) == job) {
            array_remove(queue->jobs, i);
            return;
        }
    }
    TL_FAIL("Entry not in the array.");
}

void worker(void *argument) {
    auto *queue = static_cast<tl_array_file_queue_t *>(argument);
    tl_mutex_lock(queue->mutex);
    while (!queue->stop) {
        job_t *job = nullptr;
        // The queued count equals the number of kQueued entries, so the scan is skipped when only
        // running or failed jobs are left.
        if (queue->queued != 0) {
            uwide n = array_get_length(queue->jobs);
            for (uwide i = 0; i < n && job == nullptr; ++i) {
                if (job_at(queue, i)->state == kQueued)
                    job = job_at(queue, i);
            }
        }
        if (job == nullptr) {
            condition_wait(queue->condition);
            continue;
        }
        TL_ASSERT(job->state == kQueued, "Invalid entry state.");
        // The job stays in the array while it runs, which is how a waiter sees that its ticket is
        // still pending.
        job->state = kRunning;
        queue->queued -= 1;
        queue->running += 1;
        tl_mutex_unlock(queue->mutex);

        errstack_t *error = run(job);

        tl_mutex_lock(queue->mutex);
        if (error != nullptr) {
            // The error now belongs to the job, and passes to whoever waits on its ticket.
            job->error = error;
            job->state = kFinished;
        } else {
            remove_job(queue, job);
            mem_free(job);
        }
        queue->running -= 1;
        // Wakes ticket waiters as well as stop_workers, which waits for the running count to reach
        // 0.
        condition_broadcast(queue->condition);
    }
    tl_mutex_unlock(queue->mutex);
}

// Waits for running jobs, sets stop, wakes and joins every worker.
void stop_workers(tl_array_file_queue_t *queue) {
    tl_mutex_lock(queue->mutex);
    // Only running jobs are waited for; the queued count is not looked at, and workers leave their
    // loop once stop is set.
    while (queue->running != 0)
        condition_wait(queue->condition);
    queue->stop = 1;
    tl_mutex_unlock(queue->mutex);
    condition_broadcast(queue->condition);
    uwide n = array_get_length(queue->workers);
    for (uwide i = 0; i < n; ++i)
        tl_thread_join(*static_cast<tl_thread_t **>(array_get(queue->workers, i)));
    array_clear(queue->workers);
}

void free_queue(tl_array_file_queue_t *queue) {
    if (queue->condition != nullptr)
        condition_destroy(queue->condition);
    if (queue->mutex != nullptr)
        tl_mutex_destroy(queue->mutex);
    array_destroy(queue->jobs);
    array_destroy(queue->workers);
    queue->magic1 = TL_ARRAY_FILE_QUEUE_DEAD1;
    queue->magic2 = TL_ARRAY_FILE_QUEUE_DEAD2;
    mem_free(queue);
}

job_t *new_job(uint64_t ticket, uint32_t type, tl_array_file_t *file) {
    auto *job = static_cast<job_t *>(mem_alloc(sizeof(job_t)));
    *job = job_t{};
    job->ticket = ticket;
    job->type = type;
    job->file = file;
    return job;
}

}  // namespace

void tl_array_file_queue_check(const tl_array_file_queue_t *queue) {
    TL_ASSERT(queue != nullptr, "Array file queue is NULL.");
    TL_ASSERT(queue->magic1 == TL_ARRAY_FILE_QUEUE_MAGIC1, "Array file queue MAG1.");
    TL_ASSERT(queue->magic2 == TL_ARRAY_FILE_QUEUE_MAGIC2, "Array file queue MAG2.");
}

errstack_t *tl_array_file_queue_create(log_t *log, uint32_t threads, const char *name, tl_array_file_queue_t **out) {
    TL_ASSERT(threads != 0, "Thread count is 0.");
    *out = nullptr;
    auto *queue = static_cast<tl_array_file_queue_t *>(mem_alloc(sizeof(tl_array_file_queue_t)));
    *queue = tl_array_file_queue_t{};
    queue->magic1 = TL_ARRAY_FILE_QUEUE_MAGIC1;
    queue->magic2 = TL_ARRAY_FILE_QUEUE_MAGIC2;
    queue->workers = array_create(sizeof(tl_thread_t *));
    queue->jobs = array_create(sizeof(job_t *));
    errstack_t *error = sq_wrap_mutex_create(log, &queue->mutex, kRank, "%s (%s)", "Array File Queue Mutex", name);
    if (error == nullptr)
        error = sq_wrap_condition_create(log, queue->mutex, &queue->condition);
    // A worker may start before this function returns, so the mutex and condition must exist
    // before the first launch.
    for (uint32_t i = 0; error == nullptr && i < threads; ++i) {
        tl_thread_t *thread = nullptr;
        error = sq_wrap_thread_launch(log, worker, queue, "array_file_queue", &thread);
        if (error == nullptr)
            array_append(queue->workers, &thread);
    }
    if (error != nullptr) {
        // Without a condition no thread was launched. Otherwise those already running use the
        // queue and must be joined before it is freed: if the third of four launches fails, two
        // are joined here.
        if (queue->condition != nullptr)
            stop_workers(queue);
        free_queue(queue);
        return error;
    }
    *out = queue;
    return nullptr;
}

void tl_array_file_queue_destroy(tl_array_file_queue_t *queue) {
    tl_array_file_queue_check(queue);
    stop_workers(queue);
    // Callers must wait on their tickets before destroying the queue, since a failed job that
    // nobody collected also counts as pending.
    TL_ASSERT(array_get_length(queue->jobs) == 0, "Jobs still pending.");
    free_queue(queue);
}

uint64_t tl_array_file_queue_new_ticket(tl_array_file_queue_t *queue) {
    tl_array_file_queue_check(queue);
    tl_mutex_lock(queue->mutex);
    uint64_t ticket = ++queue->ticket;
    tl_mutex_unlock(queue->mutex);
    return ticket;
}

// The data is not copied, so it must stay unchanged until the wait returns. The queue does not
// serialise jobs on the same file: writes that change its length or capacity must be waited for
// one at a time when there are several workers.
void tl_array_file_queue_write(tl_array_file_queue_t *queue, uint64_t ticket, tl_array_file_t *file, iostat_t *io,
                               uint64_t block, uint32_t offset, const void *data, uwide length) {
    tl_array_file_queue_check(queue);
    job_t *job = new_job(ticket, kWriteBytes, file);
    job->io = io;
    job->block = block;
    job->offset = offset;
    job->buffer = const_cast<void *>(data);
    job->length = length;
    enqueue(queue, job);
}

void tl_array_file_queue_read(tl_array_file_queue_t *queue, uint64_t ticket, tl_array_file_t *file, iostat_t *io,
                              uint64_t block, uint32_t offset, bool *short_read, void *buffer, uwide length) {
    tl_array_file_queue_check(queue);
    job_t *job = new_job(ticket, kReadBytes, file);
    job->io = io;
    job->block = block;
    job->offset = offset;
    // Carries the consent in and the result out, so the flag is meaningful only after the wait.
    job->short_read = short_read;
    job->buffer = buffer;
    job->length = length;
    enqueue(queue, job);
}

// Jobs start in order but can overlap across workers, so a sync may run before an earlier write
// has ended. To cover that write, wait on its ticket first.
void tl_array_file_queue_sync(tl_array_file_queue_t *queue, uint64_t ticket, tl_array_file_t *file) {
    tl_array_file_queue_check(queue);
    enqueue(queue, new_job(ticket, kSync, file));
}

// Returns NULL at once for a ticket without jobs. Errors are handed over once, so a second wait on
// the same ticket no longer sees them.
errstack_t *tl_array_file_queue_wait(tl_array_file_queue_t *queue, uint64_t ticket) {
    tl_array_file_queue_check(queue);
    tl_mutex_lock(queue->mutex);
    for (;;) {
        bool pending = false;
        uwide n = array_get_length(queue->jobs);
        for (uwide i = 0; i < n && !pending; ++i) {
            const job_t *job = job_at(queue, i);
            // With one job of the ticket succeeded, one failed and one running, the first is
            // already gone, the second counts as done and only the third keeps the wait going.
            pending = job->ticket == ticket && job->state != kFinished;
        }
        if (!pending || queue->stop)
            break;
        condition_wait(queue->condition);
    }
    errstack_t *result = nullptr;
    // After a removal the index stays put and the length is read again, because another entry has
    // moved into that place.
    for (uwide i = 0; i < array_get_length(queue->jobs);) {
        job_t *job = job_at(queue, i);
        if (job->ticket != ticket) {
            ++i;
            continue;
        }
        TL_ASSERT(job->state == kFinished, "Job is still active.");
        array_remove(queue->jobs, i);
        result = es_keep_first(result, job->error);
        mem_free(job);
    }
    tl_mutex_unlock(queue->mutex);
    return result;
}
