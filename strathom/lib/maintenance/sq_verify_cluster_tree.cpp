/*
 * Walks cluster numbers on a fixed pool of threads, and holds the per-cluster steps that
 * sq_verify_clusters.cpp also calls. The calling thread is the only feeder: it takes a number from
 * the iterator, waits until fewer threads are active than exist, and hands the number to an idle
 * one. Thread errors come back through poll, wait and destroy, and the first one met is kept. The
 * shared active counter is made before the threads and destroyed after them. One cluster goes
 * through check-out, body check, repair, statistics, flag correction and check-in, in that order.
 */
#include "maintenance/sq_verify_cluster_tree.h"

#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_iterator.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_progress.h"
#include "engine/sq_states.h"
#include "engine/sq_strathom.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "maintenance/sq_flush.h"
#include "maintenance/sq_repair_cluster.h"
#include "maintenance/sq_verify_references_online.h"
#include "maintenance/sq_verify_statistics.h"
#include "maintenance/sq_verify_thread.h"
#include "settings/sq_settings_field.h"
#include "threads/mutex_variable.h"

static constexpr const char *AS_MODULE = "sq_verify_cluster_tree";

namespace {

// Hands `number` to the first idle thread; an idle thread holding an error stops the
// walk instead (its error is returned, the number is not assigned).
errstack_t *dispatch(std::vector<sq_verify_thread_t *> &threads, mutex_variable_t *active, uint32_t number) {
    // The feeder has waited for the counter to drop below the pool size and nothing else assigns
    // work, so with 4 threads and a count of 3 the loop must find an idle one.
    TL_ASSERT(mutex_variable_get(active) < threads.size(), "All threads are busy!");
    for (sq_verify_thread_t *thread : threads) {
        errstack_t *error = nullptr;
        if (sq_verify_thread_poll(thread, &error) != SQ_VERIFY_THREAD_IDLE)
            continue;
        if (error == nullptr)
            sq_verify_thread_assign(thread, number);
        return error;
    }
    TL_ASSERT(false, "No idle thread found.");
    return nullptr;
}

errstack_t *feed(sq_cluster_iterator_t *iterator, std::vector<sq_verify_thread_t *> &threads,
                 mutex_variable_t *active, const sq_verify_pass_t *pass, tl_observe_t *observe, log_t *log) {
    uint64_t total = 0;
    errstack_t *error = sq_cluster_iterator_get_count(iterator, &total);
    if (error != nullptr)
        return error;
    tl_progress_t *progress = sq_progress_create(log, sq_verify_cluster_tree_progress_name(pass), total, observe);
    sq_progress_start(progress);
    uint64_t position = 0;
    while (error == nullptr) {
        uint32_t number = 0;
        error = sq_cluster_iterator_next(iterator, &number);
        if (error != nullptr || number == 0)
            break;
        mutex_variable_wait_below(active, threads.size());
        error = dispatch(threads, active, number);
        // The position counts clusters handed out, not finished. A cancellation surfaces here
        // after the assignment, so the thread still completes that cluster.
        if (error == nullptr)
            error = sq_progress_update_cancellable(progress, ++position);
    }
    // Every way out of the loop waits for the whole pool, so no cluster is still being verified
    // when the progress closes or the caller adds up the corrupt counters. An earlier dispatch or
    // cancellation error takes precedence over what the threads return.
    for (sq_verify_thread_t *thread : threads)
        error = es_keep_first(error, sq_verify_thread_wait(thread));
    sq_progress_finish(progress, error);
    sq_progress_destroy(progress);
    return error;
}

// Whether the walk reaches every cluster number of the store: an iterator over all
// numbers, or any iterator of a store that has no cluster yet. A list, or the
// recovery's walk over the clusters the journals named, proves nothing about the rest.
bool covers_every_cluster(sq_cluster_iterator_t *iterator, sq_cluster_view_t *view) {
    return iterator->type == SQ_CLUSTER_ITERATOR_ALL_NUMBERS || sq_cluster_view_get_highest_cluster(view) == 0;
}

// A walk over every cluster that succeeded ends an online reference verify waiting in
// its last phase.
errstack_t *end_waiting_reference_verify(sq_strathom *store, uint64_t phase_at_start, bool every_cluster,
                                         log_t *log) {
    // The phase was sampled before the walk. A reference verify that reached Verifying only during
    // the walk is left waiting, because clusters handed out before that moment prove nothing for
    // it.
    if (phase_at_start != SQ_RCVOL_PHASE_VERIFYING || !every_cluster)
        return nullptr;
    sq_states *states = sq_strathom_get_states(store);
    TL_ASSERT(sq_states_get(states, SQ_STATES_RCVOL_PHASE) == SQ_RCVOL_PHASE_VERIFYING,
              "RCVOL should still be in verifying phase.");
    log_printf_optional(log, LOG_LEVEL_NOTICE, AS_MODULE, "RCVOL has been completed by a cluster table verify.");
    // The phase is set first so that the flush covers it; a failed flush becomes the result of the
    // walk.
    sq_states_set(states, SQ_STATES_RCVOL_PHASE, SQ_RCVOL_PHASE_IDLE);
    return sq_flush(store, SQ_FLUSH_STATES, false, log, false);
}

}  // namespace

const char *sq_verify_cluster_tree_progress_name(const sq_verify_pass_t *pass) {
    // Table-only wins over full, since such a pass skips the body check.
    if (pass->table_only)
        return "Verifying cluster table";
    return pass->full ? "Verifying cluster tree" : "Verifying cluster tree (fast)";
}

errstack_t *sq_verify_cluster_tree(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                   sq_cluster_iterator_t *iterator, sq_statistics_t *statistics,
                                   const sq_verify_pass_t *pass, tl_observe_t *observe, uint32_t *corrupt) {
    if (corrupt != nullptr)
        *corrupt = 0;
    // A setting of 0 or -2 gives one thread and 8 gives eight; an empty pool could never take a
    // number.
    const int64_t setting = sq_strathom_get_setting(store, SQ_SETTINGS_VERIFY_THREAD_COUNT);
    const size_t count = setting < 1 ? 1 : static_cast<size_t>(setting);
    mutex_variable_t *active = nullptr;
    errstack_t *error = sq_wrap_mutex_variable_create(log, 0, "active verify thread count variable", &active);
    if (error != nullptr)
        return error;
    std::vector<sq_verify_thread_t *> threads;
    for (size_t i = 0; i < count && error == nullptr; ++i) {
        sq_verify_thread_t *thread = nullptr;
        // A thread handed back together with an error still joins the list, so the cleanup below
        // destroys it too.
        error = sq_verify_thread_create(store, view, statistics, pass, active, log, &thread);
        if (thread != nullptr)
            threads.push_back(thread);
    }
    if (error != nullptr) {
        for (sq_verify_thread_t *thread : threads) {
            errstack_t *dropped = sq_verify_thread_destroy(thread);
            if (dropped != nullptr)
                es_destroy(dropped);
        }
        mutex_variable_destroy(active);
        return error;
    }
    const uint64_t phase = sq_states_get(sq_strathom_get_states(store), SQ_STATES_RCVOL_PHASE);
    error = feed(iterator, threads, active, pass, observe, log);
    // The counter has to be read before the destroy. Threads that counted 1, 0 and 2 add up to 3,
    // and the sum is filled in even when the walk failed.
    for (sq_verify_thread_t *thread : threads) {
        if (corrupt != nullptr)
            *corrupt += thread->corrupt;
        error = es_keep_first(error, sq_verify_thread_destroy(thread));
    }
    if (error == nullptr)
        error = end_waiting_reference_verify(store, phase, covers_every_cluster(iterator, view), log);
    mutex_variable_destroy(active);
    return error;
}

errstack_t *sq_verify_cluster_body(sq_cluster_view_t *view, sq_cluster_t *cluster, bool full,
                                   sq_cluster_context_t *context, bool *damaged, log_t *log) {
    *damaged = false;
    errstack_t *error = sq_cluster_view_complete_cluster(view, log, cluster);
    if (error != nullptr)
        return error;
    // A cluster already verified and not modified since is judged by its flags alone, even with
    // full set, which spares the decompression.
    if (sq_cluster_is_verified(cluster) && !sq_cluster_is_modified(cluster)) {
        *damaged = sq_cluster_has_corrupt(cluster);
        return nullptr;
    }
    // The cache's verify also deletes a temporary body left for the cluster.
    bool rebuilt = false;
    error = sq_cluster_view_verify_cluster(view, log, context, cluster, full, &rebuilt);
    // A corrupt result becomes damage instead of a failure, so the caller goes on to the repair;
    // other codes are passed up.
    if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT) {
        es_destroy(error);
        error = nullptr;
        rebuilt = true;
    }
    *damaged = rebuilt || sq_cluster_has_corrupt(cluster);
    return error;
}

errstack_t *sq_verify_cluster_data(sq_strathom *store, sq_cluster_view_t *view, sq_statistics_t *statistics,
                                   const sq_verify_pass_t *pass, sq_cluster_context_t *context, uint32_t number,
                                   uint32_t checkout, bool *corrupt, log_t *log) {
    *corrupt = false;
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = sq_cluster_view_check_out(view, log, number, checkout, &cluster);
    if (error != nullptr)
        return error;
    if (!pass->table_only) {
        bool damaged = false;
        if (pass->recovery)
            damaged = sq_cluster_has_corrupt(cluster);
        else
            error = sq_verify_cluster_body(view, cluster, pass->full, context, &damaged, log);
        if (error == nullptr && damaged) {
            // The repair checks clusters out one at a time: this one goes back first.
            error = sq_cluster_view_check_in(view, log, cluster, 0);
            // Null marks the cluster as no longer held, so the final check-in is skipped if the
            // repair fails.
            cluster = nullptr;
            int status = SQ_REPAIR_STATUS_NONE;
            if (error == nullptr)
                error = sq_repair_cluster_all(store, view, number, &status, log);
            // The statistics and flag correction below need the repaired cluster. This check-out
            // passes 0, not the caller's flags, so it does not ask for another fresh read.
            if (error == nullptr)
                error = sq_cluster_view_check_out(view, log, number, 0, &cluster);
            // Status 2 also answers a cluster with nothing left to repair (its header
            // was only rebuilt): only damage still flagged keeps it corrupt.
            if (error == nullptr)
                *corrupt = status != SQ_REPAIR_STATUS_ALL && sq_cluster_has_corrupt(cluster);
        }
        if (error == nullptr && statistics != nullptr)
            sq_verify_add_cluster_statistics(cluster, log, sq_strathom_get_settings(store), statistics);
    }
    if (error == nullptr)
        error = sq_cluster_view_correct_stale_flags(view, log, cluster);
    // The check-in also runs after a failure, or the cluster would stay checked out; its own error
    // counts only if nothing failed before.
    if (cluster != nullptr)
        error = es_keep_first(error, sq_cluster_view_check_in(view, log, cluster, 0));
    return error;
}
