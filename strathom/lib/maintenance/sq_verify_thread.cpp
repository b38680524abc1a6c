/*
 * Runs cluster verifies on a background thread that is handed one cluster at a time. The creator
 * gets an idle thread, assigns a cluster, then polls or waits until it is idle again and takes its
 * error. The awake variable passes control both ways: the assigning side sets it busy, the thread
 * sets it idle when the cluster is done. Destroying uses the same wake-up with `quit` set, so the
 * thread leaves instead of verifying.
 */
#include "maintenance/sq_verify_thread.h"

#include <atomic>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_context.h"
#include "engine/sq_strathom.h"
#include "engine/sq_wrapper.h"
#include "maintenance/sq_verify_cluster_tree.h"
#include "memory/mem_thin.h"
#include "threads/mutex_variable.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_verify_thread";

namespace {

// These equal the poll answers SQ_VERIFY_THREAD_IDLE and SQ_VERIFY_THREAD_BUSY, but here they are
// the values stored in the awake variable.
constexpr uint64_t kIdle = 1;
constexpr uint64_t kBusy = 0;

// `quit` is written by the walk and read by the thread around the hand-overs.
uint8_t load_quit(sq_verify_thread_t *thread) {
    return std::atomic_ref<uint8_t>(thread->quit).load(std::memory_order_acquire);
}

// Moves ownership of the error to the caller and clears the field, so the next failure can be
// kept. Call it only while the thread is idle or joined, since the body writes the same field
// without a lock.
errstack_t *take_error(sq_verify_thread_t *thread) {
    errstack_t *error = thread->error;
    thread->error = nullptr;
    return error;
}

}  // namespace

void sq_verify_thread_main(void *argument) {
    auto *thread = static_cast<sq_verify_thread_t *>(argument);
    sq_verify_thread_check(thread);
    const uint32_t checkout = thread->pass.table_only ? 0u : SQ_VERIFY_CHECKOUT_VERIFICATION;
    while (load_quit(thread) == 0) {
        mutex_variable_wait_equal(thread->awake, kBusy);
        // Destroy wakes the thread with the same busy value as an assignment, so `quit` has to be
        // read again here; otherwise the last cluster would be verified a second time.
        if (load_quit(thread) != 0)
            break;
        bool corrupt = false;
        errstack_t *error = sq_verify_cluster_data(thread->store, thread->view, thread->statistics, &thread->pass,
                                                   thread->context, thread->cluster, checkout, &corrupt, thread->log);
        if (corrupt)
            ++thread->corrupt;
        // The first error stays until it is taken. Later ones are freed here, because a thread may
        // be given several clusters before anyone collects.
        if (error != nullptr) {
            if (thread->error == nullptr)
                thread->error = error;
            else
                es_destroy(error);
        }
        // Idle is set after the error and the corrupt count are written, so whoever sees it can
        // read both. The shared count drops last: for a moment the thread can be idle yet still
        // counted as active.
        mutex_variable_set(thread->awake, kIdle);
        mutex_variable_decrement(thread->active);
    }
}

errstack_t *sq_verify_thread_create(sq_strathom *store, sq_cluster_view_t *view, sq_statistics_t *statistics,
                                    const sq_verify_pass_t *pass, mutex_variable_t *active, log_t *log,
                                    sq_verify_thread_t **out) {
    *out = nullptr;
    auto *thread = static_cast<sq_verify_thread_t *>(mem_alloc(sizeof(sq_verify_thread_t)));
    *thread = sq_verify_thread_t{};
    thread->magic1 = SQ_VERIFY_THREAD_MAGIC1;
    thread->store = store;
    thread->view = view;
    thread->statistics = statistics;
    thread->pass = *pass;
    thread->active = active;
    thread->log = log;
    thread->magic2 = SQ_VERIFY_THREAD_MAGIC2;
    thread->context = sq_cluster_context_create(sq_strathom_get_settings(store));
    errstack_t *error = sq_wrap_mutex_variable_create(log, kIdle, "verify thread awake variable", &thread->awake);
    if (error == nullptr) {
        error = sq_wrap_thread_start(log, sq_verify_thread_main, thread, "verify_cluster", &thread->thread);
        // The variable exists only if the first step succeeded, so it is freed here and not in the
        // common cleanup below.
        if (error != nullptr)
            mutex_variable_destroy(thread->awake);
    }
    if (error != nullptr) {
        sq_cluster_context_destroy(thread->context);
        thread->magic1 = SQ_VERIFY_THREAD_DEAD1;
        thread->magic2 = SQ_VERIFY_THREAD_DEAD2;
        mem_free(thread);
        return error;
    }
    *out = thread;
    return nullptr;
}

void sq_verify_thread_assign(sq_verify_thread_t *thread, uint32_t cluster) {
    sq_verify_thread_check(thread);
    TL_ASSERT(mutex_variable_get(thread->awake) == kIdle, "Attempt to verify when thread is busy.");
    // The cluster number and the active count come before the wake-up: the thread reads the number
    // as soon as it sees busy, and its decrement must not run ahead of this increment.
    thread->cluster = cluster;
    mutex_variable_increment(thread->active);
    mutex_variable_set(thread->awake, kBusy);
}

int sq_verify_thread_poll(sq_verify_thread_t *thread, errstack_t **error) {
    sq_verify_thread_check(thread);
    *error = nullptr;
    const uint64_t state = mutex_variable_get(thread->awake);
    if (state == kBusy)
        return SQ_VERIFY_THREAD_BUSY;
    TL_ASSERT(state == kIdle, "Unknown state.");
    *error = take_error(thread);
    return SQ_VERIFY_THREAD_IDLE;
}

errstack_t *sq_verify_thread_wait(sq_verify_thread_t *thread) {
    sq_verify_thread_check(thread);
    mutex_variable_wait_equal(thread->awake, kIdle);
    return take_error(thread);
}

errstack_t *sq_verify_thread_destroy(sq_verify_thread_t *thread) {
    sq_verify_thread_check(thread);
    // Waiting for idle first lets a running cluster finish. `quit` is then stored before the
    // wake-up, so the woken thread finds it set.
    mutex_variable_wait_equal(thread->awake, kIdle);
    std::atomic_ref<uint8_t>(thread->quit).store(1, std::memory_order_release);
    mutex_variable_set(thread->awake, kBusy);
    // After the join nothing else uses the record, so the variable, the context and the error can
    // be released without further locking.
    tl_thread_join(thread->thread);
    mutex_variable_destroy(thread->awake);
    sq_cluster_context_destroy(thread->context);
    errstack_t *error = take_error(thread);
    thread->magic1 = SQ_VERIFY_THREAD_DEAD1;
    thread->magic2 = SQ_VERIFY_THREAD_DEAD2;
    mem_free(thread);
    return error;
}

void sq_verify_thread_check(const sq_verify_thread_t *thread) {
    TL_ASSERT(thread != nullptr, "Thread is NULL.");
    TL_ASSERT(thread->magic1 == SQ_VERIFY_THREAD_MAGIC1, "Mag1.");
    TL_ASSERT(thread->magic2 == SQ_VERIFY_THREAD_MAGIC2, "Mag2.");
}
