/*
 * Turns the scrub type setting into a bit mask and back, and runs one scheduling thread for each
 * row of the type table. A thread sleeps until its bit is in the mask and its pass is due, builds
 * a worker, queues it, waits for the job and begins again. The mask, the interval, the job map and
 * the terminating flag are shared under one mutex, which is released around queueing, waiting and
 * cancelling. Creation fills the scheduler before it starts any thread. A settings change or a
 * destroy alters the shared state, cancels registered jobs and uses the condition to wake
 * sleepers.
 */
#include "maintenance/sq_verify_scrub.h"

#include <cstring>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_table.h"
#include "containers/array.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "maintenance/sq_verify_blobs_worker.h"
#include "maintenance/sq_verify_clusters.h"
#include "maintenance/sq_work_queue.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings_field.h"
#include "settings/sq_settings_mask.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_verify_scrub";

namespace {

// The position of a name is its bit number in the mask, so the order must agree with the bits in
// kTypes: parsing builds the mask with 1 << position.
constexpr const char *kNames[] = {"ClustersFast", "BLOBsFast"};

// A row's position equals its index, which is also the key in the job map. Thread records keep
// pointers to these rows, so the table has to live as long as the program.
constexpr sq_verify_scrub_type_t kTypes[] = {
    {0, "ClustersFast", SQ_VERIFY_SCRUB_CLUSTERS_FAST, SQ_WORK_TYPE_SCRUB_CLUSTERS_FAST,
     SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME},
    {1, "BLOBsFast", SQ_VERIFY_SCRUB_BLOBS_FAST, SQ_WORK_TYPE_SCRUB_BLOBS_FAST,
     SQ_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME, SQ_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Reads one name per turn of the loop and collects the bits in a local, so an error in a later
// name leaves the caller's mask as it was. "ClustersFast, BLOBsFast" gives 1 after the first name
// and 3 after the second.
errstack_t *sq_verify_scrub_parse_types(const char *text, uint64_t *mask) {
    // NULL is handled like an empty text and ends in the "Empty" error, not in mask 0.
    if (text == nullptr)
        text = "";
    // The comparison covers the whole text, so "None" inside a list is refused as an unknown name.
    if (tl_string_equal(text, "None", TL_CASE_INSENSITIVE)) {
        *mask = 0;
        return nullptr;
    }
    if (text[0] == '\0')
        return es_create(SQ_ERROR_BAD_SETTING, "Empty verify scrub type.");
    uint64_t result = 0;
    const char *p = text;
    for (;;) {
        while (is_blank(*p))
            ++p;
        const char *name = p;
        while (*p != '\0' && *p != ',' && !is_blank(*p))
            ++p;
        // No character was taken: the text holds only blanks, starts with a comma or has two
        // commas in a row.
        if (p == name)
            return es_create(SQ_ERROR_BAD_SETTING, "Missing verify scrub type in \"%s\".", text);
        const std::string word(name, static_cast<size_t>(p - name));
        unsigned bit = 0;
        while (bit < 2 && !tl_string_equal(word.c_str(), kNames[bit], TL_CASE_INSENSITIVE))
            ++bit;
        if (bit == 2)
            return es_create(SQ_ERROR_BAD_SETTING, "\"%s\" is not the name of a verify scrub type.", word.c_str());
        // OR makes a repeated name harmless: "BLOBsFast,BLOBsFast" is still 2.
        result |= 1ULL << bit;
        while (is_blank(*p))
            ++p;
        if (*p == '\0')
            break;
        ++p;  // the separator
        // Catches a text that ends right after the separator. With a blank behind it, as in
        // "ClustersFast, ", the next turn of the loop finds no name and reports the other
        // "Missing" error.
        if (*p == '\0')
            return es_create(SQ_ERROR_BAD_SETTING, "Missing verify scrub type after ',' in \"%s\".", text);
    }
    *mask = result;
    return nullptr;
}

rope_t *sq_verify_scrub_types_text(uint64_t mask) {
    TL_ASSERT(mask <= SQ_VERIFY_SCRUB_MASK_ALL, "Invalid verify scrub type mask.");
    // Masking again keeps bits without a name away from the two-entry table, should the assertion
    // return.
    return sq_settings_mask_text(mask & SQ_VERIFY_SCRUB_MASK_ALL, kNames, 2, "None");
}

errstack_t *sq_verify_scrub_types_check(uint64_t mask) {
    if (mask <= SQ_VERIFY_SCRUB_MASK_ALL)
        return nullptr;
    return es_create(SQ_ERROR_BAD_SETTING, "The verify scrub type is invalid.");
}

// ---- Scheduler ----------------------------------------------------------------------------

namespace {

// A negative setting counts as no types, and bits outside the known ones are dropped, so the
// scheduler never holds a bit without a table row.
uint64_t mask_setting(const sq_strathom *strathom) {
    const int64_t value = sq_strathom_get_setting(strathom, SQ_SETTINGS_SCRUB_TYPES);
    return value < 0 ? 0 : static_cast<uint64_t>(value) & SQ_VERIFY_SCRUB_MASK_ALL;
}

// A negative setting becomes 0, and with 0 the next pass follows the last one without a wait.
uint64_t interval_setting(const sq_strathom *strathom) {
    const int64_t value = sq_strathom_get_setting(strathom, SQ_SETTINGS_SCRUB_INTERVAL);
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}

// A state that holds no time, or a value that is no valid time, is treated as "never happened".
bool is_stamp(datetime_t value) { return value != DATETIME_NONE && datetime_is_valid(value); }

// Queues one pass of the thread's type (mutex not held). Failures are logged; the job
// number is 0 when nothing was queued.
uint64_t add_job(sq_verify_scrub_t *scrub, const sq_verify_scrub_type_t *type, bool resume, errstack_t **slot) {
    sq_strathom *strathom = scrub->strathom;
    log_t *log = scrub->log;
    void *worker = nullptr;
    errstack_t *error = nullptr;
    if (type->bit == SQ_VERIFY_SCRUB_CLUSTERS_FAST) {
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(strathom);
        // Without clusters there is nothing to verify. Returning 0 makes the thread wait an
        // interval and then look again.
        if (cache == nullptr || sq_cluster_cache_get_highest_cluster(cache) == 0) {
            log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__,
                       "No cluster is in strathom. Skip adding \"%s\" verify scrubbing work.", type->name);
            return 0;
        }
        // A new pass clears flag 0x20 on every cluster from 1 up. A resumed pass leaves the flags
        // alone, because they carry the progress of the pass that was cut short. If clearing
        // fails, no worker is made.
        if (!resume) {
            sq_cluster_table_t *table = nullptr;
            error = sq_strathom_get_cluster_table(strathom, &table);
            if (error == nullptr)
                error = sq_cluster_table_set_flags_range(table, 1, UINT32_MAX, 0x20, false, SQ_CLUSTER_TABLE_QUIET);
            if (error != nullptr) {
                log_printf_error_stack(log, LOG_LEVEL_ERROR, error, __FILE__, "", __LINE__,
                                       "Failed to clear cluster verify status. Skip adding \"%s\" verify scrubbing "
                                       "work.",
                                       type->name);
                es_destroy(error);
                return 0;
            }
        }
        sq_verify_clusters_t *clusters = nullptr;
        error = sq_verify_clusters_create(strathom, nullptr, false, false, false, log, slot, &clusters);
        worker = clusters;
        if (error == nullptr)
            sq_statistics_add(sq_strathom_get_statistics(strathom), log, SQ_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT, 1);
    } else if (type->bit == SQ_VERIFY_SCRUB_BLOBS_FAST) {
        // The BLOB pass makes no use of `resume`; its worker is created the same way in both
        // cases.
        sq_verify_blobs_t *blobs = nullptr;
        error = sq_verify_blobs_create(strathom, false, log, slot, &blobs);
        worker = blobs;
        if (error == nullptr)
            sq_statistics_add(sq_strathom_get_statistics(strathom), log, SQ_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT, 1);
    } else {
        TL_ASSERT(false, "Unexpected scrub type.");
        return 0;
    }
    if (error != nullptr) {
        // The error ends here. The scheduling thread sees only job 0 and tries again after the
        // next interval.
        log_printf_error_stack(log, LOG_LEVEL_ERROR, error, __FILE__, "", __LINE__,
                               "Failed to start a new \"%s\" verify scrubbing work item.", type->name);
        es_destroy(error);
        return 0;
    }
    log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__, "Add a new \"%s\" verify scrubbing work item.",
               type->name);
    const uint64_t job = sq_work_queue_add(sq_strathom_get_work_queue(strathom), type->work_type, nullptr,
                                           SQ_WORK_PRIORITY_LOW, worker, false, log);
    if (job == 0) {
        // The queue stopped taking work: the store is closing. The worker is ours again.
        if (type->bit == SQ_VERIFY_SCRUB_CLUSTERS_FAST)
            sq_verify_clusters_destroy(worker, log);
        else
            sq_verify_blobs_destroy(worker, log);
    }
    return job;
}

// Holds the mutex throughout except while it queues a pass and waits for it. After each time it
// was released, the terminating flag and the mask have to be read again before they are relied on.
void scheduling_thread(void *argument) {
    auto *record = static_cast<sq_verify_scrub_thread_t *>(argument);
    sq_verify_scrub_t *scrub = record->scrub;
    const sq_verify_scrub_type_t *type = record->type;
    bool first_turn = true;
    tl_mutex_lock(scrub->mutex);  // the creator set the thread field under it
    // The check also asserts that the thread handle is set, so it has to come after the lock: the
    // creator holds the mutex until the handle is stored.
    sq_verify_scrub_thread_check(record);
    while (scrub->terminating == 0) {
        // A disabled type sleeps without a time limit. Only a broadcast, from enabling a type or
        // from destroy, gets it going again.
        if ((scrub->types & type->bit) == 0) {
            condition_wait(scrub->condition);
            continue;
        }
        bool resume = false;
        const uint64_t due = sq_verify_scrub_next_wait(sq_strathom_get_states(scrub->strathom), type,
                                                       scrub->interval, datetime_now(), &resume);
        // The stored times decide only the first wait after the scheduler starts. Later turns wait
        // the full interval, as the previous pass has just ended; the call above is then needed
        // for `resume`.
        const uint64_t wait = first_turn ? due : scrub->interval;
        // The interval is in seconds and the wait in milliseconds: 3000 s becomes 3,000,000. A
        // wait of 0 goes straight on to the pass.
        if (wait != 0 && condition_wait_timeout(scrub->condition, wait * 1000))
            continue;  // woken: look at the mask and the clock again
        // The wait gives up the mutex, so destroy or a settings change may have run even when the
        // time simply ran out. Both conditions are tested again before work is queued.
        if (scrub->terminating != 0)
            break;
        if ((scrub->types & type->bit) == 0)
            continue;
        // Creating and queueing a worker must not hold up a settings change or destroy, which need
        // this mutex.
        tl_mutex_unlock(scrub->mutex);
        // The worker is given the address of this variable, so the thread must not leave this
        // scope before the job has ended. It is read only after the wait.
        errstack_t *failure = nullptr;
        const uint64_t job = add_job(scrub, type, resume, &failure);
        tl_mutex_lock(scrub->mutex);
        if (job != 0) {
            const bool stopping = scrub->terminating != 0;
            if (!stopping) {
                // One thread serves each type and removes its entry before the next turn, so an
                // entry found here would mean two passes of one type at once.
                TL_ASSERT(scrub->jobs->count(type->index) == 0, "\"%s\" scrub work already exists.", type->name);
                (*scrub->jobs)[type->index] = job;
            }
            // Waiting with the mutex held would keep cancel_locked from ever reaching the job it
            // should cancel.
            tl_mutex_unlock(scrub->mutex);
            sq_work_queue_t *queue = sq_strathom_get_work_queue(scrub->strathom);
            // Destroy began while the pass was being queued: it cannot know the job.
            if (stopping)
                sq_work_queue_cancel(queue, job, scrub->log);
            sq_work_queue_wait_job(queue, job, scrub->log);
            if (failure != nullptr) {
                log_printf_error_stack(scrub->log, LOG_LEVEL_ERROR, failure, __FILE__, "", __LINE__,
                                       "Failed to wait for a \"%s\" verify scrubbing work item.", type->name);
                es_destroy(failure);
            }
            tl_mutex_lock(scrub->mutex);
            // Leaving here skips the assertion below, which would fail for a job that was never
            // registered because destroy had begun. A leftover entry goes away with the map.
            if (scrub->terminating != 0)
                break;
            TL_ASSERT(scrub->jobs->count(type->index) == 1, "\"%s\" scrub work does not exist.", type->name);
            scrub->jobs->erase(type->index);
        }
        // Set even when nothing was queued, so a failed or skipped pass is tried again after one
        // interval and not at once.
        first_turn = false;
    }
    // The loop is left with the mutex held on each path, which the broadcast and the unlock rely
    // on.
    condition_broadcast(scrub->condition);
    tl_mutex_unlock(scrub->mutex);
}

// Cancels the registered pass of `index` with the mutex released around the call.
void cancel_locked(sq_verify_scrub_t *scrub, uint32_t index, log_t *log) {
    auto found = scrub->jobs->find(index);
    if (found == scrub->jobs->end())
        return;
    // The number is copied because the scheduling thread may erase the entry once the mutex is
    // free; the iterator must not be used after that. Callers have to expect that guarded fields
    // changed during the call.
    const uint64_t job = found->second;
    tl_mutex_unlock(scrub->mutex);
    sq_work_queue_cancel(sq_strathom_get_work_queue(scrub->strathom), job, log);
    tl_mutex_lock(scrub->mutex);
}

}  // namespace

const sq_verify_scrub_type_t *sq_verify_scrub_type(uint32_t index) {
    TL_ASSERT(index < 2, "Unexpected scrub type.");
    // If the assertion returns, a bad index yields the first row and no read past the table.
    return &kTypes[index < 2 ? index : 0];
}

// Works from the stored times alone and changes nothing in the states. With interval 3600 and a
// pass that finished 600 seconds ago the result is 3000; after 4000 seconds it is 0.
uint64_t sq_verify_scrub_next_wait(sq_states *states, const sq_verify_scrub_type_t *type, uint64_t interval,
                                   datetime_t now, bool *resume) {
    *resume = false;
    const auto started = static_cast<datetime_t>(sq_states_get(states, type->started_state));
    const auto finished = static_cast<datetime_t>(sq_states_get(states, type->finished_state));
    // A type that never ran is due at once, and there is nothing to resume.
    if (!is_stamp(started))
        return 0;
    // A finish older than the start belongs to an earlier pass. Equal times count as finished.
    if (!is_stamp(finished) || finished < started) {
        *resume = true;
        return 0;
    }
    if (!datetime_is_valid(now) || now < finished)
        return interval;  // the clock went back: one full interval
    const int64_t elapsed = datetime_difference(now, finished);
    if (elapsed < 0)
        return interval;
    // The comparison comes first because the subtraction is unsigned: 3600 - 4000 would wrap to an
    // enormous wait.
    return static_cast<uint64_t>(elapsed) < interval ? interval - static_cast<uint64_t>(elapsed) : 0;
}

errstack_t *sq_verify_scrub_create(sq_strathom *strathom, log_t *log, sq_verify_scrub_t **out) {
    *out = nullptr;
    tl_mutex_t *mutex = nullptr;
    errstack_t *error = sq_wrap_mutex_create(log, &mutex, TL_MUTEX_RANK_NONE, "Verify scrub mutex");
    if (error != nullptr)
        return error;
    condition_t *condition = nullptr;
    error = sq_wrap_condition_start(log, mutex, &condition);
    // The mutex is the only thing made so far, so it alone has to be undone.
    if (error != nullptr) {
        tl_mutex_destroy(mutex);
        return error;
    }
    auto *scrub = static_cast<sq_verify_scrub_t *>(mem_alloc(sizeof(sq_verify_scrub_t)));
    std::memset(scrub, 0, sizeof(*scrub));
    scrub->magic1 = SQ_VERIFY_SCRUB_MAGIC1;
    scrub->strathom = strathom;
    scrub->log = log;
    scrub->mutex = mutex;
    scrub->condition = condition;
    // These copies must be in place before the first thread starts, since the threads look at them
    // and not at the settings.
    scrub->types = mask_setting(strathom);
    scrub->interval = interval_setting(strathom);
    // The scheduler is raw zeroed memory that runs no constructors, so the map is created
    // separately and destroy has to delete it.
    scrub->jobs = new std::map<uint32_t, uint64_t>();
    scrub->threads = array_create(sizeof(sq_verify_scrub_thread_t *));
    scrub->magic2 = SQ_VERIFY_SCRUB_MAGIC2;
    for (const sq_verify_scrub_type_t &type : kTypes) {
        auto *record = static_cast<sq_verify_scrub_thread_t *>(mem_alloc(sizeof(sq_verify_scrub_thread_t)));
        *record = sq_verify_scrub_thread_t{SQ_VERIFY_SCRUB_THREAD_MAGIC1, nullptr, scrub, &type,
                                           SQ_VERIFY_SCRUB_THREAD_MAGIC2};
        // The record is complete before the thread reads it; the thread pointer is only
        // for the join.
        tl_mutex_lock(mutex);
        error = sq_wrap_thread_start(log, scheduling_thread, record, "scrub_scheduling_thread", &record->thread);
        tl_mutex_unlock(mutex);
        // A record is kept only when its thread runs, so destroy can join every record in the
        // array. The other types still get their threads, and the function still returns NULL.
        if (error != nullptr) {
            log_printf_error_stack(log, LOG_LEVEL_ERROR, error, __FILE__, "", __LINE__,
                                   "Failed to schedule \"%s\" verify scrubbing work. No \"%s\" scrubbing will run.",
                                   type.name, type.name);
            es_destroy(error);
            mem_free(record);
            continue;
        }
        array_append(scrub->threads, &record);
    }
    *out = scrub;
    return nullptr;
}

void sq_verify_scrub_destroy(sq_verify_scrub_t *scrub) {
    sq_verify_scrub_check(scrub);
    tl_mutex_lock(scrub->mutex);
    // Set before the cancels, which release the mutex: a thread that comes back from queueing in
    // between sees the flag and cancels its own job.
    scrub->terminating = 1;
    for (const sq_verify_scrub_type_t &type : kTypes)
        cancel_locked(scrub, type.index, scrub->log);
    condition_broadcast(scrub->condition);
    tl_mutex_unlock(scrub->mutex);
    // The threads use the mutex, the condition, the map and their records to their last step, so
    // each is joined before anything it uses is freed.
    for (uwide i = 0; i < array_get_length(scrub->threads); ++i) {
        auto *record = *static_cast<sq_verify_scrub_thread_t **>(array_get(scrub->threads, i));
        sq_verify_scrub_thread_check(record);
        tl_thread_join(record->thread);
        record->magic1 = SQ_VERIFY_SCRUB_THREAD_DEAD1;
        record->magic2 = SQ_VERIFY_SCRUB_THREAD_DEAD2;
        mem_free(record);
    }
    array_destroy(scrub->threads);
    delete scrub->jobs;
    condition_destroy(scrub->condition);
    tl_mutex_destroy(scrub->mutex);
    scrub->magic1 = SQ_VERIFY_SCRUB_DEAD1;
    scrub->magic2 = SQ_VERIFY_SCRUB_DEAD2;
    mem_free(scrub);
}

void sq_verify_scrub_settings_changed(sq_verify_scrub_t *scrub, log_t *log) {
    sq_verify_scrub_check(scrub);
    tl_mutex_lock(scrub->mutex);
    const uint64_t now = mask_setting(scrub->strathom);
    const uint64_t before = scrub->types;
    // Adopted even when the mask stays the same. A new interval alone wakes nobody; it applies
    // from the next wait a thread works out.
    scrub->interval = interval_setting(scrub->strathom);
    if (now != before) {
        // Stored before any cancel, because cancel_locked releases the mutex and a thread that
        // still saw the old bit could queue another pass.
        scrub->types = now;
        bool enabled = false;
        for (const sq_verify_scrub_type_t &type : kTypes) {
            // Going from mask 3 to 2 cancels the cluster pass and leaves the BLOB pass running.
            // The comparison uses the two local masks, which stay fixed while the mutex is
            // released.
            if ((before & type.bit) != 0 && (now & type.bit) == 0) {
                cancel_locked(scrub, type.index, log);
                log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                           "Verify scrub type \"%s\" has been disabled.", type.name);
            } else if ((before & type.bit) == 0 && (now & type.bit) != 0) {
                log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                           "Verify scrub type \"%s\" has been enabled.", type.name);
                enabled = true;
            }
        }
        // Only enabling needs a wake-up. A thread waiting for a type that was switched off tests
        // the mask when its time runs out.
        if (enabled)
            condition_broadcast(scrub->condition);
    }
    tl_mutex_unlock(scrub->mutex);
}

// The magic words enclose the structure, and destroy overwrites both, so a pointer to a freed or
// damaged scheduler is likely to be noticed.
void sq_verify_scrub_check(const sq_verify_scrub_t *scrub) {
    TL_ASSERT(scrub != nullptr, "Verify scrub is NULL.");
    TL_ASSERT(scrub->magic1 == SQ_VERIFY_SCRUB_MAGIC1, "Verify scrub MAG1.");
    TL_ASSERT(scrub->magic2 == SQ_VERIFY_SCRUB_MAGIC2, "Verify scrub MAG2.");
}

void sq_verify_scrub_thread_check(const sq_verify_scrub_thread_t *thread) {
    TL_ASSERT(thread != nullptr, "Verify scrub scheduling thread is NULL.");
    TL_ASSERT(thread->magic1 == SQ_VERIFY_SCRUB_THREAD_MAGIC1, "Verify scrub scheduling thread mag1.");
    TL_ASSERT(thread->magic2 == SQ_VERIFY_SCRUB_THREAD_MAGIC2, "Verify scrub scheduling thread mag2.");
    TL_ASSERT(thread->thread != nullptr, "NULL thread.");
}
