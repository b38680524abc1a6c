/*
 * Runs a background worker per record that sleeps until it is given a cluster number, compacts
 * that cluster and goes back to sleep. The awake variable decides whose turn it is: while it is
 * idle the run's side may set the cluster number and take results, while it is busy the worker
 * uses them. Assign turns it busy, the worker turns it idle again, and poll, collect and destroy
 * take results only after seeing idle. These calls are meant for one caller at a time, as nothing
 * guards them against each other.
 */
#include "maintenance/sq_compact_thread.h"

#include <atomic>

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_wrapper.h"
#include "maintenance/sq_compact.h"
#include "memory/mem_thin.h"
#include "threads/mutex_variable.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_compact_thread";

namespace {

constexpr uint64_t kIdle = 1;
constexpr uint64_t kBusy = 0;

// `stop` is written by the run and read by the thread around the hand-overs.
uint8_t load_stop(sq_compact_thread_t *thread) {
    return std::atomic_ref<uint8_t>(thread->stop).load(std::memory_order_acquire);
}

// Clears the field as it reads it, so an error goes out once, through whichever of poll, collect
// or destroy comes first.
errstack_t *take_error(sq_compact_thread_t *thread) {
    errstack_t *error = thread->error;
    thread->error = nullptr;
    return error;
}

}  // namespace

void sq_compact_thread_main(void *argument) {
    auto *thread = static_cast<sq_compact_thread_t *>(argument);
    sq_compact_thread_check(thread);
    while (load_stop(thread) == 0) {
        mutex_variable_wait_equal(thread->awake, kBusy);
        // Destroy wakes the thread with the same busy signal as assign. Without this second look
        // at `stop` the thread would compact the number left in `cluster` again.
        if (load_stop(thread) == 0) {
            ++thread->count;
            uint64_t reclaimed = 0;
            errstack_t *error = sq_compact_cluster(thread->strathom, thread->view, thread->cluster, &reclaimed,
                                                   nullptr, thread->log);
            // Bytes count only for a compaction without error. An error may already be held here,
            // because assign does not require the last one to have been fetched.
            if (error == nullptr)
                thread->reclaimed += reclaimed;
            else
                thread->error = es_keep_first(thread->error, error);
        }
        // Idle comes before the decrement, so that a caller who sees the active count drop because
        // of this thread does not find it still busy when polling.
        mutex_variable_set(thread->awake, kIdle);
        mutex_variable_decrement(thread->active);
    }
}

errstack_t *sq_compact_thread_create(sq_strathom *strathom, sq_cluster_view_t *view, mutex_variable_t *active,
                                     log_t *log, sq_compact_thread_t **out) {
    *out = nullptr;
    auto *thread = static_cast<sq_compact_thread_t *>(mem_alloc(sizeof(sq_compact_thread_t)));
    *thread = sq_compact_thread_t{};
    thread->magic1 = SQ_COMPACT_THREAD_MAGIC1;
    thread->strathom = strathom;
    thread->view = view;
    thread->active = active;
    thread->log = log;
    thread->magic2 = SQ_COMPACT_THREAD_MAGIC2;
    // Must exist before the thread starts, since the body waits on it at once. Starting as idle
    // keeps the new thread asleep until the first assign.
    errstack_t *error = sq_wrap_mutex_variable_create(log, kIdle, "compact thread awake variable", &thread->awake);
    if (error == nullptr) {
        error = sq_wrap_thread_start(log, sq_compact_thread_main, thread, "compact_cluster", &thread->thread);
        if (error != nullptr)
            mutex_variable_destroy(thread->awake);
    }
    if (error != nullptr) {
        thread->magic1 = SQ_COMPACT_THREAD_DEAD1;
        thread->magic2 = SQ_COMPACT_THREAD_DEAD2;
        mem_free(thread);
        return error;
    }
    *out = thread;
    return nullptr;
}

void sq_compact_thread_assign(sq_compact_thread_t *thread, uint32_t number) {
    sq_compact_thread_check(thread);
    TL_ASSERT(mutex_variable_get(thread->awake) == kIdle, "Attempt to compact when thread is busy.");
    // Number and active count are set before the variable turns busy: the thread may read the
    // number, and even finish and decrement, right after that.
    thread->cluster = number;
    mutex_variable_increment(thread->active);
    mutex_variable_set(thread->awake, kBusy);
}

int sq_compact_thread_poll(sq_compact_thread_t *thread, errstack_t **error) {
    sq_compact_thread_check(thread);
    *error = nullptr;
    const uint64_t state = mutex_variable_get(thread->awake);
    if (state == kBusy)
        return SQ_COMPACT_THREAD_BUSY;
    TL_ASSERT(state == kIdle, "Unknown state.");
    *error = take_error(thread);
    return SQ_COMPACT_THREAD_IDLE;
}

errstack_t *sq_compact_thread_collect(sq_compact_thread_t *thread, int32_t *p_compactions_performed,
                                      uint64_t *p_space_reclaimed) {
    sq_compact_thread_check(thread);
    TL_ASSERT(p_compactions_performed != nullptr, "p_compactions_performed is NULL.");
    TL_ASSERT(p_space_reclaimed != nullptr, "p_space_reclaimed is NULL.");
    mutex_variable_wait_equal(thread->awake, kIdle);
    *p_compactions_performed = thread->count;
    *p_space_reclaimed = thread->reclaimed;
    thread->count = 0;
    thread->reclaimed = 0;
    return take_error(thread);
}

errstack_t *sq_compact_thread_destroy(sq_compact_thread_t *thread) {
    sq_compact_thread_check(thread);
    mutex_variable_wait_equal(thread->awake, kIdle);
    // Set before the wake-up below; the other way round the thread could wake, still read 0 and
    // start compacting.
    std::atomic_ref<uint8_t>(thread->stop).store(1, std::memory_order_release);
    // The thread decrements the count once more on its way out.
    mutex_variable_increment(thread->active);
    mutex_variable_set(thread->awake, kBusy);
    // The thread still uses the awake variable and the record after its last cluster, so both may
    // go only after the join.
    tl_thread_join(thread->thread);
    mutex_variable_destroy(thread->awake);
    errstack_t *error = take_error(thread);
    thread->magic1 = SQ_COMPACT_THREAD_DEAD1;
    thread->magic2 = SQ_COMPACT_THREAD_DEAD2;
    mem_free(thread);
    return error;
}

void sq_compact_thread_check(const sq_compact_thread_t *thread) {
    TL_ASSERT(thread != nullptr, "Thread is NULL.");
    TL_ASSERT(thread->magic1 == SQ_COMPACT_THREAD_MAGIC1, "Mag1.");
    TL_ASSERT(thread->magic2 == SQ_COMPACT_THREAD_MAGIC2, "Mag2.");
}
