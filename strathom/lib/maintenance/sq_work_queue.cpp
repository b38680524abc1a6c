/*
 * Runs queued work entries on a pool of worker threads, coordinated by one mutex and one
 * condition. Adding puts an entry into a list ordered by priority or merges it into an equal one.
 * A worker takes the first runnable entry, calls it with the mutex released, and its result
 * decides whether the entry stays runnable, blocks or is removed. Throttling caps how many workers
 * run at once and adds pauses for the share that whole threads cannot express. Shutdown takes two
 * calls in order: sq_work_queue_terminate empties the list, then sq_work_queue_destroy joins the
 * workers.
 */
#include "maintenance/sq_work_queue.h"

#include <cstddef>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "maintenance/sq_verify_cluster.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "sq_work_queue";

namespace {

// The four name tables are indexed directly by the type, priority and status numbers, so their
// order has to follow those constants.
constexpr const char *kShortNames[] = {"VC", "SCF", "SBF", "RCVOL", "CUSTOM"};
constexpr const char *kLongNames[] = {"Verify Cluster", "Verify Scrub Clusters Fast", "Verify Scrub BLOBs Fast",
                                      "Verify Chunklet References Online", "Custom"};
constexpr const char *kPriorityNames[] = {"Low", "Normal", "High"};
constexpr const char *kStatusNames[] = {"Continue", "WouldBlock", "Completed"};

// Callbacks of the built-in types: the cluster verify entry is built in; the others
// are recorded by their modules.
sq_work_callbacks_t g_type_callbacks[SQ_WORK_TYPE_CUSTOM] = {
    {sq_verify_cluster_entry_run, sq_verify_cluster_entry_progress, sq_verify_cluster_entry_compare,
     sq_verify_cluster_entry_merge, sq_verify_cluster_entry_destroy},
};
// Only the first element starts as true; the rest are false until sq_work_queue_set_type_callbacks
// records their callbacks, and sq_work_queue_add asserts on a type that is still false.
bool g_type_registered[SQ_WORK_TYPE_CUSTOM] = {true};

// Steps back from the embedded link to the entry around it. The list head `queue->entries` is not
// inside an entry, so scans must stop before converting it.
sq_work_entry_t *entry_of(link_t *link) {
    return reinterpret_cast<sq_work_entry_t *>(reinterpret_cast<char *>(link) - offsetof(sq_work_entry_t, link));
}

// Rounds up, so any share above zero keeps at least one worker: 8 threads at 30 % give (240 + 99)
// / 100 = 3, at 1 % give 1, and at 0 % give 0, which suspends the queue.
uint64_t ceiling_percent(uint64_t count, int64_t percent) {
    return (count * static_cast<uint64_t>(percent) + 99) / 100;
}

// The most workers that may be inside run callbacks. Once termination has begun the
// throttle no longer holds for entries that block termination: they must finish, or a
// queue throttled to 0 % would hang the store's close.
uint64_t worker_limit(const sq_work_queue_t *queue) {
    return queue->accepting ? queue->throttled_thread_count : queue->thread_count;
}

// Needs the mutex held. The returned entry may be freed once the mutex is released, so callers
// that unlock keep the job number instead of the pointer.
sq_work_entry_t *find_job(sq_work_queue_t *queue, uint64_t job_number) {
    for (link_t *l = queue->entries.next; l != &queue->entries; l = l->next)
        if (entry_of(l)->job_number == job_number)
            return entry_of(l);
    return nullptr;
}

// Compares instead of subtracting, because the difference of two 64-bit numbers does not fit the
// int result.
int compare_job_numbers(const void *a, const void *b) {
    const uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Unlinks and destroys a Completed entry with no worker inside. Called and returns
// with the mutex held; releases it around the destroy callback.
void remove_entry(sq_work_queue_t *queue, sq_work_entry_t *entry) {
    // Unlinking under the mutex means no worker, cancel or list call can find the entry once the
    // mutex is released below.
    link_remove(&entry->link);
    --queue->queued;
    ++queue->being_destroyed;
    // The number is copied because the entry is freed before the job is taken off
    // `destroying_jobs`. That array is how sq_work_queue_wait_job still sees a job which has left
    // the list but whose destroy callback is running.
    const uint64_t job_number = entry->job_number;
    array_append(queue->destroying_jobs, &job_number);
    // The destroy callback runs without the mutex, so other workers and callers go on meanwhile;
    // `being_destroyed` keeps termination waiting for it.
    tl_mutex_unlock(queue->mutex);
    sq_work_entry_check(entry, true);
    entry->destroy(entry->object, queue->log);
    if (entry->custom_type != nullptr)
        rope_destroy(entry->custom_type);
    rope_destroy(entry->description);
    entry->magic1 = SQ_WORK_ENTRY_DEAD1;
    entry->magic2 = SQ_WORK_ENTRY_DEAD2;
    mem_free(entry);
    tl_mutex_lock(queue->mutex);
    --queue->being_destroyed;
    // The position is searched for only now, since other removals may have shifted the array while
    // the mutex was released.
    uwide at = 0;
    if (array_find(queue->destroying_jobs, &job_number, compare_job_numbers, &at))
        array_remove(queue->destroying_jobs, at);
    condition_broadcast(queue->condition);  // waiters of this job, and termination
}

// Sets the entry's status after a run that returned `result`. Mutex held.
uint32_t set_entry_status(sq_work_queue_t *queue, sq_work_entry_t *entry, uint32_t result) {
    log_printf(queue->log, LOG_LEVEL_DEBUG_1, __FILE__, "", __LINE__,
               "Current status of job %llu (%s) is: %u, execute returned: %u.",
               static_cast<unsigned long long>(entry->job_number), rope_get_string(entry->description),
               entry->status, result);
    TL_ASSERT(result <= SQ_WORK_STATUS_COMPLETED,
              "Invalid entry status: %u for entry (%s). Status returned from execute function is %u.", result,
              rope_get_string(entry->description), result);
    // Completed is final. An entry cancelled during a run stays Completed even if that run returns
    // Continue or WouldBlock.
    if (entry->status == SQ_WORK_STATUS_COMPLETED)
        return entry->status;
    // The caller has already taken itself out of `active_threads`, so zero means this was the last
    // worker inside. With two workers on an entry, the first to return WouldBlock blocks it; if
    // the second also does, it is the last one out and the entry becomes runnable again.
    if (result == SQ_WORK_STATUS_WOULD_BLOCK && entry->active_threads == 0) {
        // Nobody else is inside to unblock it: it would never run again.
        log_printf(queue->log, LOG_LEVEL_DEBUG_1, __FILE__, "", __LINE__,
                   "The work entry is blocked without other threads working on it. Setting work entry status to "
                   "continue.");
        sq_statistics_add(queue->statistics, queue->log, SQ_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT, 1);
        result = SQ_WORK_STATUS_CONTINUE;
    }
    entry->status = result;
    return result;
}

// Runs the entry once. Mutex held on entry and return; released around the run.
// Returns the milliseconds of a run that returned Continue, else 0.
uint64_t execute_entry(sq_work_queue_t *queue, sq_work_entry_t *entry) {
    // A non-zero `active_threads` keeps the entry alive while the mutex is released: cancelling
    // then only marks it, and removal is left to the last worker to come out.
    ++entry->active_threads;
    ++queue->active;
    TL_ASSERT(queue->active <= queue->thread_count && entry->active_threads <= queue->thread_count,
              "Total active thread count or thread count per work entry should not be more than total thread "
              "count.");
    tl_mutex_unlock(queue->mutex);
    const uint64_t start = datetime_clock_ms();
    const uint32_t result = entry->run(entry->object, queue->log);
    uint64_t elapsed = 0;
    if (result == SQ_WORK_STATUS_CONTINUE) {
        const uint64_t now = datetime_clock_ms();
        // The clock may step backwards; such a run counts as 0 ms, which also means no throttle
        // pause follows it.
        elapsed = now > start ? now - start : 0;
    }
    tl_mutex_lock(queue->mutex);
    // Both counts drop before the status is set, because set_entry_status and the removal test
    // below rely on this worker no longer being counted.
    --entry->active_threads;
    --queue->active;
    switch (set_entry_status(queue, entry, result)) {
    case SQ_WORK_STATUS_WOULD_BLOCK:
        log_printf(queue->log, LOG_LEVEL_DEBUG_1, __FILE__, "", __LINE__, "Work entry is blocked.");
        sq_statistics_add(queue->statistics, queue->log, SQ_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT, 1);
        break;
    case SQ_WORK_STATUS_COMPLETED:
        condition_broadcast(queue->condition);
        // Workers still inside find the status Completed when they return, so exactly the one that
        // brings the count to zero removes the entry.
        if (entry->active_threads == 0)
            remove_entry(queue, entry);
        break;
    case SQ_WORK_STATUS_CONTINUE:
        // This worker will look for work again itself, so others are woken only if there is room
        // for one more besides it. With a limit of 4, two still active wakes them (3 < 4), three
        // does not (4 < 4).
        if (queue->active + 1 < worker_limit(queue))
            condition_broadcast(queue->condition);
        break;
    default:
        TL_FAIL("Invalid entry status: %u for entry (%s). Status returned from execute function is %u.",
                entry->status, rope_get_string(entry->description), result);
    }
    // The entry may have been freed by remove_entry at this point, so only local values are used.
    return result == SQ_WORK_STATUS_CONTINUE ? elapsed : 0;
}

// Pauses a worker after a run of `elapsed` ms so that the pool does the throttled
// share of work. Mutex held.
void throttle_pause(sq_work_queue_t *queue, uint64_t elapsed) {
    // No pause is needed at 100 %, at 0 % the worker limit already stops the worker, and once
    // termination has begun the remaining work should finish quickly.
    if (queue->throttle_percent == 0 || queue->throttle_percent == 100 || !queue->accepting)
        return;
    uint64_t delay = sq_work_queue_throttle_delay_for(queue->thread_count, queue->throttle_percent, elapsed,
                                                      nullptr, nullptr);
    uint64_t waited = 0;
    // A pausing worker is not counted in `active`, so it holds no place under the limit while it
    // waits. Setting `stop` ends the pause at the next wake-up.
    while (delay != 0 && !queue->stop) {
        const uint64_t start = datetime_clock_ms();
        log_printf(queue->log, LOG_LEVEL_DEBUG_1, __FILE__, "", __LINE__, "Work queue is waiting %llums.",
                   static_cast<unsigned long long>(delay));
        // The condition is shared with every other event of the queue, so a wake-up before the
        // time is up is normal; the code below then works out what is left to wait.
        if (!condition_wait_timeout(queue->condition, delay))
            return;
        const uint64_t now = datetime_clock_ms();
        if (now < start) {
            log_printf(queue->log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__,
                       "Time didn't increase monotonically. Skip waiting.");
            return;
        }
        waited += now - start;
        log_printf(queue->log, LOG_LEVEL_DEBUG_1, __FILE__, "", __LINE__,
                   "Work queue waited %llums before being woken up.", static_cast<unsigned long long>(now - start));
        if (queue->throttle_percent == 0 || queue->throttle_percent == 100 || !queue->accepting)
            return;
        // The full pause is computed again because the percentage may have changed during the
        // wait. With 8 threads, a 100 ms run and 30 %, the pause is 26 ms: woken after 10 ms, the
        // worker waits 16 more. If the share is now 50 %, the new pause is 0 and it returns at
        // once.
        const uint64_t again = sq_work_queue_throttle_delay_for(queue->thread_count, queue->throttle_percent,
                                                                elapsed, nullptr, nullptr);
        if (waited >= again)
            return;
        delay = again - waited;
    }
}

// Body of each pool thread. It holds the mutex except while waiting and inside execute_entry or
// the pause, and rescans the list from the head each round, since entries may have been added,
// finished or freed in between.
void worker_main(void *argument) {
    auto *record = static_cast<sq_work_thread_t *>(argument);
    sq_work_thread_check(record);
    sq_work_queue_t *queue = record->queue;
    tl_mutex_lock(queue->mutex);
    while (!queue->stop) {
        // `active` counts workers inside run callbacks, so at the limit this one sleeps until a
        // wake-up makes it test again. At 0 % the limit is 0 and no worker gets past this point
        // while the queue accepts entries.
        if (queue->active >= worker_limit(queue)) {
            condition_wait(queue->condition);
            continue;
        }
        // Beyond the throttle (only during termination) just the entries that must finish.
        const bool beyond_throttle = queue->active >= queue->throttled_thread_count;
        sq_work_entry_t *found = nullptr;
        // The list is sorted by priority, so the first match is the most urgent and, among equals,
        // the oldest. An entry that already has workers inside can be picked again as long as it
        // says Continue, so several workers may run the same one.
        for (link_t *l = queue->entries.next; l != &queue->entries; l = l->next)
            if (entry_of(l)->status == SQ_WORK_STATUS_CONTINUE &&
                (!beyond_throttle || entry_of(l)->blocks_termination)) {
                found = entry_of(l);
                break;
            }
        if (found == nullptr) {
            condition_wait(queue->condition);
            continue;
        }
        const uint64_t elapsed = execute_entry(queue, found);
        if (elapsed > 0)
            throttle_pause(queue, elapsed);
    }
    // Wakes stop_threads, which may be waiting for `active` to reach zero after this worker's last
    // run.
    condition_broadcast(queue->condition);
    tl_mutex_unlock(queue->mutex);
}

void stop_threads(sq_work_queue_t *queue) {
    tl_mutex_lock(queue->mutex);
    queue->stop = 1;
    condition_broadcast(queue->condition);
    // Waiting releases the mutex, which workers need to come back from their run callbacks and
    // lower the count.
    while (queue->active > 0)
        condition_wait(queue->condition);
    condition_broadcast(queue->condition);
    tl_mutex_unlock(queue->mutex);
    const uwide n = array_get_length(queue->threads);
    for (uwide i = 0; i < n; ++i) {
        auto *record = *static_cast<sq_work_thread_t **>(array_get(queue->threads, i));
        sq_work_thread_check(record);
        // Joined without the mutex held, since a leaving worker has to take it once more. The
        // record is freed only after the join because the thread works from it.
        tl_thread_join(record->thread);
        record->magic1 = SQ_WORK_THREAD_DEAD1;
        record->magic2 = SQ_WORK_THREAD_DEAD2;
        mem_free(record);
    }
    array_destroy(queue->threads);
    queue->threads = nullptr;
}

// Reads the pool size once: the thread count stays fixed for the life of the queue, while the
// percentage can be changed later by sq_work_queue_set_throttle. The counts are set before the
// first launch because workers use them at once.
errstack_t *start_threads(sq_work_queue_t *queue, log_t *log) {
    queue->thread_count = static_cast<uint64_t>(
        sq_settings_get_integer(queue->settings, SQ_SETTINGS_WORK_QUEUE_THREAD_COUNT));
    queue->throttle_percent = sq_settings_get_integer(queue->settings, SQ_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT);
    queue->throttled_thread_count = ceiling_percent(queue->thread_count, queue->throttle_percent);
    queue->threads = array_create(sizeof(sq_work_thread_t *));
    for (uint64_t i = 0; i < queue->thread_count; ++i) {
        auto *record = static_cast<sq_work_thread_t *>(mem_alloc(sizeof(sq_work_thread_t)));
        record->magic1 = SQ_WORK_THREAD_MAGIC1;
        record->queue = queue;
        record->thread = nullptr;
        record->magic2 = SQ_WORK_THREAD_MAGIC2;
        errstack_t *error = sq_wrap_thread_start(log, worker_main, record, "work_queue_thread", &record->thread);
        if (error != nullptr) {
            // This record has no running thread and is not in the array, so it is freed here;
            // stop_threads then joins and frees those launched before it.
            mem_free(record);
            stop_threads(queue);
            return error;
        }
        array_append(queue->threads, &record);
    }
    return nullptr;
}

void check_type(uint32_t type) { TL_ASSERT(type < SQ_WORK_TYPE_COUNT, "Unexpected status: %u.", type); }

uint64_t add_entry(sq_work_queue_t *queue, uint32_t type, const char *custom_type, const char *description,
                   uint32_t priority, void *object, const sq_work_callbacks_t &callbacks, bool blocks_termination,
                   log_t *log) {
    sq_work_queue_check(queue);
    check_type(type);
    TL_ASSERT(priority <= SQ_WORK_PRIORITY_HIGH, "Unexpected status: %u.", priority);
    tl_mutex_lock(queue->mutex);
    // Once termination has begun the answer is 0, which no job uses, and `object` is neither
    // stored nor destroyed, so it stays with the caller.
    if (!queue->accepting) {
        tl_mutex_unlock(queue->mutex);
        return 0;
    }
    // Walks to the first entry of lower priority, which becomes the insertion point. With High,
    // Normal, Low queued, a new Normal entry goes before Low, behind the older Normal one.
    // Duplicates are looked for on the same walk, and the priorities have to match too.
    link_t *l = queue->entries.next;
    for (; l != &queue->entries; l = l->next) {
        sq_work_entry_t *queued = entry_of(l);
        if (queued->priority < priority)
            break;
        TL_ASSERT(queued->object != object, "Same handle is passed into the work queue.");
        if (queued->type == type && queued->priority == priority && queued->compare(queued->object, object) == 0) {
            log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__,
                       "Duplicated entry with type \"%s\", priority \"%s\" and status \"%s\" in the queue, skip "
                       "adding the new one.",
                       sq_work_type_short_name(type), sq_work_priority_name(priority),
                       sq_work_status_name(queued->status));
            // The queued entry takes over what it needs from the new object, which is then
            // destroyed, so the caller must not use it after this. Compare, merge and this destroy
            // run with the queue mutex held, unlike the run callback and the destroy in
            // remove_entry.
            queued->merge(queued->object, object);
            queued->destroy(object, log);
            const uint64_t number = queued->job_number;
            tl_mutex_unlock(queue->mutex);
            return number;
        }
    }
    // Numbers start at 1 and are not reused; wrapping round would reach 0, the answer for a
    // refused entry.
    TL_ASSERT(queue->next_job_number != UINT64_MAX, "Job number is overflowed.");
    auto *entry = static_cast<sq_work_entry_t *>(mem_alloc(sizeof(sq_work_entry_t)));
    // Zeroing gives the entry no active workers before it becomes visible in the list.
    std::memset(entry, 0, sizeof(*entry));
    entry->magic1 = SQ_WORK_ENTRY_MAGIC1;
    entry->type = type;
    entry->custom_type = custom_type != nullptr ? rope_create(custom_type) : nullptr;
    entry->description = rope_create(description != nullptr ? description : sq_work_type_long_name(type));
    entry->status = SQ_WORK_STATUS_CONTINUE;
    entry->priority = priority;
    entry->job_number = queue->next_job_number++;
    entry->run = callbacks.run;
    entry->progress = callbacks.progress;
    entry->compare = callbacks.compare;
    entry->merge = callbacks.merge;
    entry->destroy = callbacks.destroy;
    entry->object = object;
    entry->blocks_termination = blocks_termination ? 1 : 0;
    entry->magic2 = SQ_WORK_ENTRY_MAGIC2;
    link_insert_before(l, &entry->link);  // before the stopping entry, or at the tail
    ++queue->queued;
    // With the limit reached nobody needs waking: a worker coming out of a run scans the list
    // again and finds the new entry.
    if (queue->active < worker_limit(queue))
        condition_broadcast(queue->condition);
    const uint64_t number = entry->job_number;
    tl_mutex_unlock(queue->mutex);
    return number;
}

// Cancels with the mutex held; returns with it held.
void cancel_locked(sq_work_queue_t *queue, uint64_t job_number) {
    // An unknown number or a job already marked Completed is left alone, so cancelling a finished
    // job does nothing.
    sq_work_entry_t *entry = find_job(queue, job_number);
    if (entry == nullptr || entry->status == SQ_WORK_STATUS_COMPLETED)
        return;
    // Completed takes the entry out of the workers' scan at once; runs already inside are not
    // interrupted.
    entry->status = SQ_WORK_STATUS_COMPLETED;
    if (entry->active_threads > 0) {
        condition_wait(queue->condition);  // the last worker inside removes it
        return;
    }
    remove_entry(queue, entry);
    condition_broadcast(queue->condition);
}

}  // namespace

const char *sq_work_type_short_name(uint32_t type) {
    check_type(type);
    return type < SQ_WORK_TYPE_COUNT ? kShortNames[type] : "";
}

const char *sq_work_type_long_name(uint32_t type) {
    check_type(type);
    return type < SQ_WORK_TYPE_COUNT ? kLongNames[type] : "";
}

const char *sq_work_priority_name(uint32_t priority) {
    // The range is tested again in the return, so an empty name is given instead of a read past
    // the table if the assertion does not stop the call.
    TL_ASSERT(priority <= SQ_WORK_PRIORITY_HIGH, "Unexpected status: %u.", priority);
    return priority <= SQ_WORK_PRIORITY_HIGH ? kPriorityNames[priority] : "";
}

const char *sq_work_status_name(uint32_t status) {
    TL_ASSERT(status <= SQ_WORK_STATUS_COMPLETED, "Unexpected status: %u.", status);
    return status <= SQ_WORK_STATUS_COMPLETED ? kStatusNames[status] : "";
}

// Records the callbacks of a built-in type, replacing earlier ones. Entries copy their callbacks
// when added, so those already queued keep the old set. The tables are shared by all queues and
// have no lock, so register types before other threads add entries.
void sq_work_queue_set_type_callbacks(uint32_t type, const sq_work_callbacks_t *callbacks) {
    TL_ASSERT(type < SQ_WORK_TYPE_CUSTOM, "Unexpected status: %u.", type);
    TL_ASSERT(callbacks != nullptr && callbacks->run != nullptr && callbacks->progress != nullptr &&
                  callbacks->compare != nullptr && callbacks->merge != nullptr && callbacks->destroy != nullptr,
              "Callback function for work type is NULL.");
    g_type_callbacks[type] = *callbacks;
    g_type_registered[type] = true;
}

// Builds the queue and starts its workers; on failure everything made so far is released and
// `*queue` stays NULL. The log, settings and statistics are borrowed and have to outlive the
// queue, whose workers use them.
errstack_t *sq_work_queue_create(sq_settings *settings, sq_statistics_t *statistics, log_t *log,
                                 sq_work_queue_t **queue) {
    TL_ASSERT(settings != nullptr && queue != nullptr, "Work queue is NULL.");
    *queue = nullptr;
    auto *q = static_cast<sq_work_queue_t *>(mem_alloc(sizeof(sq_work_queue_t)));
    // The cleanup below tells from the zeroed pointers whether the condition and the mutex were
    // ever created.
    std::memset(q, 0, sizeof(*q));
    q->magic1 = SQ_WORK_QUEUE_MAGIC1;
    q->magic2 = SQ_WORK_QUEUE_MAGIC2;
    q->log = log;
    q->settings = settings;
    q->statistics = statistics;
    q->next_job_number = 1;
    q->destroying_jobs = array_create(sizeof(uint64_t));
    link_init(&q->entries);
    errstack_t *error = sq_wrap_mutex_create(log, &q->mutex, TL_MUTEX_RANK_NONE, "Work queue mutex");
    if (error == nullptr)
        error = sq_wrap_condition_start(log, q->mutex, &q->condition);
    q->accepting = 1;  // before the workers start: they read it under the mutex
    if (error == nullptr)
        error = start_threads(q, log);
    // When start_threads fails it has already joined its workers, so nobody is using the condition
    // or the mutex any more. The condition goes first because it was started on that mutex.
    if (error != nullptr) {
        if (q->condition != nullptr)
            condition_destroy(q->condition);
        if (q->mutex != nullptr)
            tl_mutex_destroy(q->mutex);
        array_destroy(q->destroying_jobs);
        q->magic1 = SQ_WORK_QUEUE_DEAD1;
        q->magic2 = SQ_WORK_QUEUE_DEAD2;
        mem_free(q);
        return error;
    }
    *queue = q;
    return nullptr;
}

// Queues an entry of a built-in type and returns its job number, that of the equal entry it was
// merged into, or 0 when the queue no longer accepts work. A NULL description is replaced by the
// type's long name.
uint64_t sq_work_queue_add(sq_work_queue_t *queue, uint32_t type, const char *description, uint32_t priority,
                           void *object, bool blocks_termination, log_t *log) {
    TL_ASSERT(type != SQ_WORK_TYPE_CUSTOM, "Expected custom type string.");
    check_type(type);
    TL_ASSERT(type >= SQ_WORK_TYPE_CUSTOM || g_type_registered[type], "No callbacks for work type %u.", type);
    return add_entry(queue, type, nullptr, description, priority, object, g_type_callbacks[type % 4],
                     blocks_termination, log);
}

uint64_t sq_work_queue_add_custom(sq_work_queue_t *queue, const char *custom_type, const char *description,
                                  uint32_t priority, void *object, sq_work_run_t run, sq_work_compare_t compare,
                                  sq_work_merge_t merge, sq_work_progress_t progress, sq_work_destroy_t destroy,
                                  bool blocks_termination, log_t *log) {
    TL_ASSERT(custom_type != nullptr, "Expected custom type string.");
    TL_ASSERT(description != nullptr, "Expected description.");
    TL_ASSERT(run != nullptr && compare != nullptr && merge != nullptr && progress != nullptr && destroy != nullptr,
              "Callback function for custom work entry is NULL.");
    // The members are in a different order from this function's parameters: progress comes second
    // here but fourth there. add_entry copies them into the entry, so a local is enough.
    const sq_work_callbacks_t callbacks{run, progress, compare, merge, destroy};
    return add_entry(queue, SQ_WORK_TYPE_CUSTOM, custom_type, description, priority, object, callbacks,
                     blocks_termination, log);
}

// Blocks until the job is gone, including its destroy callback. A number that is not in the queue,
// such as that of a job finished long ago, returns at once.
void sq_work_queue_wait_job(sq_work_queue_t *queue, uint64_t job_number, log_t *log) {
    (void)log;
    sq_work_queue_check(queue);
    TL_ASSERT(job_number != 0, "Invalid job number.");
    tl_mutex_lock(queue->mutex);
    for (;;) {
        sq_work_entry_t *entry = find_job(queue, job_number);
        // Covers the time in which remove_entry has unlinked the entry but still runs its destroy
        // callback; without this test the wait would end too early.
        const bool destroying = array_contains(queue->destroying_jobs, &job_number, compare_job_numbers);
        if (queue->stop || (entry == nullptr && !destroying) ||
            (entry != nullptr && entry->status == SQ_WORK_STATUS_COMPLETED && entry->active_threads == 0))
            break;
        condition_wait(queue->condition);
    }
    tl_mutex_unlock(queue->mutex);
}

void sq_work_queue_cancel(sq_work_queue_t *queue, uint64_t job_number, log_t *log) {
    sq_work_queue_check(queue);
    TL_ASSERT(job_number != 0, "Invalid job number.");
    tl_mutex_lock(queue->mutex);
    cancel_locked(queue, job_number);
    tl_mutex_unlock(queue->mutex);
    log_printf(log, LOG_LEVEL_DEBUG_1, __FILE__, "", __LINE__, "Work entry with job number %llu is cancelled.",
               static_cast<unsigned long long>(job_number));
}

// Ends the queue's work in three steps: stop accepting and cancel what does not block termination,
// wait for the entries that do, then wait for running destroy callbacks. The workers stay alive
// until sq_work_queue_destroy, as they have to finish the blocking entries.
void sq_work_queue_terminate(sq_work_queue_t *queue, log_t *log) {
    sq_work_queue_check(queue);
    tl_mutex_lock(queue->mutex);
    const bool accepting = queue->accepting != 0;
    queue->accepting = 0;
    if (!accepting) {
        tl_mutex_unlock(queue->mutex);
        TL_FAIL("Attempt to terminate already-terminated work queue.");
        return;
    }
    condition_broadcast(queue->condition);  // the throttle no longer holds workers back
    // Each round starts again from the head, because the mutex is released while cancelling and
    // the list may have changed.
    for (;;) {
        sq_work_entry_t *victim = nullptr;
        for (link_t *l = queue->entries.next; l != &queue->entries; l = l->next)
            if (!entry_of(l)->blocks_termination) {
                victim = entry_of(l);
                break;
            }
        if (victim == nullptr)
            break;
        if (victim->status == SQ_WORK_STATUS_COMPLETED) {
            // Cancelled already; its last worker removes it. Wait rather than spin.
            condition_wait(queue->condition);
            continue;
        }
        // Only the number is carried across the unlock, since the entry can be freed by a worker
        // in between; cancelling a number that has gone does nothing.
        const uint64_t job = victim->job_number;
        tl_mutex_unlock(queue->mutex);
        sq_work_queue_cancel(queue, job, log);
        tl_mutex_lock(queue->mutex);
    }
    // Only entries that block termination are left. Nothing new can be added, so waiting for the
    // head again and again empties the list.
    while (!link_is_empty(&queue->entries)) {
        sq_work_entry_t *head = entry_of(queue->entries.next);
        TL_ASSERT(head->blocks_termination,
                  "Entry does not block termination. Should have been removed earlier, or may have been "
                  "incorrectly added after sq_work_queue_terminate() had been called.");
        const uint64_t job = head->job_number;
        tl_mutex_unlock(queue->mutex);
        sq_work_queue_wait_job(queue, job, log);
        tl_mutex_lock(queue->mutex);
    }
    // An entry leaves the list before its destroy callback has finished, so an empty list alone
    // does not mean that all objects are gone.
    while (queue->being_destroyed > 0)
        condition_wait(queue->condition);
    tl_mutex_unlock(queue->mutex);
}

// Applies the current throttle setting to the running queue. No threads are started or stopped:
// with a lower share, workers already inside finish their run and then wait at the limit.
void sq_work_queue_set_throttle(sq_work_queue_t *queue, log_t *log) {
    sq_work_queue_check(queue);
    const int64_t percent = sq_settings_get_integer(queue->settings, SQ_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT);
    tl_mutex_lock(queue->mutex);
    if (percent != queue->throttle_percent) {
        const uint64_t count = ceiling_percent(queue->thread_count, percent);
        // Waking before the new count is stored is fine, as woken workers need the mutex, which is
        // held until both fields are set. With 8 threads, going from 26 % to 30 % leaves the count
        // at 3, so nobody is woken and only the pause length changes.
        if (count > queue->throttled_thread_count && queue->queued > 0)
            condition_broadcast(queue->condition);
        if (count != 0)
            log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                       "Work queue is throttled at %llu%% (previously was %llu%%).",
                       static_cast<unsigned long long>(percent),
                       static_cast<unsigned long long>(queue->throttle_percent));
        else
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "Work queue is throttled at %llu%% (previously was %llu%%). All work will be suspended.",
                       static_cast<unsigned long long>(percent),
                       static_cast<unsigned long long>(queue->throttle_percent));
        queue->throttled_thread_count = count;
        queue->throttle_percent = percent;
    }
    tl_mutex_unlock(queue->mutex);
}

// Frees a queue that has been terminated. The state is read under the mutex and asserted after it
// is released.
void sq_work_queue_destroy(sq_work_queue_t *queue) {
    sq_work_queue_check(queue);
    tl_mutex_lock(queue->mutex);
    const bool accepting = queue->accepting != 0;
    const bool queued = queue->queued != 0;
    const bool destroying = queue->being_destroyed != 0;
    tl_mutex_unlock(queue->mutex);
    TL_ASSERT(!accepting, "Attempt to destroy active work queue.");
    TL_ASSERT(!queued, "Attempt to destroy work queue with queued jobs.");
    TL_ASSERT(!destroying, "Attempt to destroy work queue before all jobs destroyed.");
    // The workers wait on the condition and lock the mutex, so they have to be joined before
    // either is destroyed.
    stop_threads(queue);
    condition_destroy(queue->condition);
    tl_mutex_destroy(queue->mutex);
    array_destroy(queue->destroying_jobs);
    queue->magic1 = SQ_WORK_QUEUE_DEAD1;
    queue->magic2 = SQ_WORK_QUEUE_DEAD2;
    mem_free(queue);
}

// Returns a snapshot in queue order, highest priority first, in an array the caller has to
// destroy. The values are copied, so they stay readable after the jobs end; jobs whose destroy
// callback is running are not included.
array_t *sq_work_queue_list(sq_work_queue_t *queue) {
    sq_work_queue_check(queue);
    array_t *list = array_create(sizeof(sq_work_job_info_t));
    tl_mutex_lock(queue->mutex);
    for (link_t *l = queue->entries.next; l != &queue->entries; l = l->next) {
        const sq_work_entry_t *entry = entry_of(l);
        const sq_work_job_info_t info{entry->job_number, entry->type, entry->priority, entry->status,
                                      entry->active_threads};
        array_append(list, &info);
    }
    tl_mutex_unlock(queue->mutex);
    return list;
}

// Counts workers inside run callbacks; those in a throttle pause are left out. The number may be
// outdated as soon as the mutex is released.
uint64_t sq_work_queue_active_count(sq_work_queue_t *queue) {
    sq_work_queue_check(queue);
    tl_mutex_lock(queue->mutex);
    const uint64_t n = queue->active;
    tl_mutex_unlock(queue->mutex);
    return n;
}

uint64_t sq_work_queue_throttled_thread_count(sq_work_queue_t *queue) {
    sq_work_queue_check(queue);
    tl_mutex_lock(queue->mutex);
    const uint64_t n = queue->throttled_thread_count;
    tl_mutex_unlock(queue->mutex);
    return n;
}

// Whole threads can only approximate a percentage, so the pause makes up the rest. For 8 threads
// at 30 %, 3 threads are allowed, which is 38 % of the pool after rounding up; a 100 ms run is
// followed by 100 * (38 - 30) / 30 = 26 ms. With 4 threads at 50 % the share is exact and the
// pause is 0.
uint64_t sq_work_queue_throttle_delay_for(uint64_t thread_count, int64_t percent, uint64_t elapsed,
                                          uint64_t *allowed, uint64_t *thread_percent) {
    const uint64_t k = ceiling_percent(thread_count, percent);
    const uint64_t q = thread_count == 0 ? 0 : (k * 100 + thread_count - 1) / thread_count;
    if (allowed != nullptr)
        *allowed = k;
    if (thread_percent != nullptr)
        *thread_percent = q;
    // Tested after the outputs are written, so they are filled even when no pause applies; it also
    // keeps the division below away from a zero percentage.
    if (percent <= 0 || percent >= 100 || thread_count == 0)
        return 0;
    TL_ASSERT(q >= static_cast<uint64_t>(percent), "Throttled thread percent is smaller than throttled percent.");
    const double p = static_cast<double>(percent);
    return static_cast<uint64_t>(static_cast<double>(elapsed) * (static_cast<double>(q) - p) / p);
}

// The short form tests just the two marks. The full form also reads the status and the other
// fields; remove_entry uses it after unlinking the entry, when no worker is inside to change them.
void sq_work_entry_check(const sq_work_entry_t *entry, bool full) {
    TL_ASSERT(entry != nullptr, "Entry is NULL.");
    if (entry == nullptr)
        return;
    TL_ASSERT(entry->magic1 == SQ_WORK_ENTRY_MAGIC1, "Entry mag1.");
    TL_ASSERT(entry->magic2 == SQ_WORK_ENTRY_MAGIC2, "Entry mag2.");
    if (!full)
        return;
    TL_ASSERT(entry->status <= SQ_WORK_STATUS_COMPLETED, "Unknown work status.");
    TL_ASSERT(entry->type <= SQ_WORK_TYPE_CUSTOM, "Unknown work type.");
    TL_ASSERT(entry->priority <= SQ_WORK_PRIORITY_HIGH, "Unknown work priority.");
    TL_ASSERT((entry->type == SQ_WORK_TYPE_CUSTOM) == (entry->custom_type != nullptr),
              "Custom type required iff type is custom.");
    TL_ASSERT(entry->description != nullptr, "Work entry description is NULL.");
}

// The marks are overwritten just before the queue is freed, so a call through a stale pointer is
// likely to fail here.
void sq_work_queue_check(const sq_work_queue_t *queue) {
    TL_ASSERT(queue != nullptr, "Work queue is NULL.");
    if (queue == nullptr)
        return;
    TL_ASSERT(queue->magic1 == SQ_WORK_QUEUE_MAGIC1, "Work queue MAG1.");
    TL_ASSERT(queue->magic2 == SQ_WORK_QUEUE_MAGIC2, "Work queue MAG2.");
}

void sq_work_thread_check(const sq_work_thread_t *thread) {
    TL_ASSERT(thread != nullptr, "Work thread is NULL.");
    if (thread == nullptr)
        return;
    TL_ASSERT(thread->magic1 == SQ_WORK_THREAD_MAGIC1, "Work thread mag1.");
    TL_ASSERT(thread->magic2 == SQ_WORK_THREAD_MAGIC2, "Work thread mag2.");
}
