/*
 * Compacts the clusters flagged `SQ_CLUSTER_FLAG_SKIPPED_COMPACTION`, batch by batch, within one
 * operation of a transaction. `sq_compact_run` creates a context, repeats steps until the iterator
 * is used up or an error or cancel stops it, and destroys the context. Each batch opens its
 * clusters in the session journal, if there is one, rewrites them in the calling thread or through
 * worker threads, writes the modified clusters back and closes them in the journal. A cluster's
 * rewrite also removes the index entries of the rows it dropped. Errors travel up as error stacks
 * that collect markers on the way.
 */
#include "maintenance/sq_compact.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_flags.h"
#include "cluster/sq_cluster_iterator.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_misc.h"
#include "engine/sq_progress.h"
#include "engine/sq_session_journal.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "engine/sq_wrapper.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "log/log.h"
#include "maintenance/sq_compact_thread.h"
#include "maintenance/sq_verify_references_online.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings_field.h"
#include "text/misc.h"
#include "threads/mutex_variable.h"

static constexpr const char *AS_MODULE = "sq_compact";

namespace {

constexpr const char *kStepFailed = "Error compacting the repository.";

// Appends the "Internal reference" entry that names where an error passed through, so
// that a report leads to the failing step; NULL stays NULL.
errstack_t *at_site(errstack_t *error, const char *marker) {
    if (error != nullptr)
        es_push(error, "Internal reference #%s.", marker);
    return error;
}

sq_compact_thread_t *thread_at(const sq_compact_t *context, uwide i) {
    return *static_cast<sq_compact_thread_t **>(array_get(context->threads, i));
}

// Destroys the threads from the last; the first error is kept.
errstack_t *destroy_threads(sq_compact_t *context) {
    errstack_t *error = nullptr;
    while (array_get_length(context->threads) > 0) {
        // Taking the last thread each time means that the others are not moved, and a thread
        // leaves the array whether or not its destruction gave an error.
        const uwide last = array_get_length(context->threads) - 1;
        error = es_keep_first(error, sq_compact_thread_destroy(thread_at(context, last)));
        array_remove(context->threads, last);
    }
    return error;
}

errstack_t *start_threads(sq_compact_t *context) {
    for (uint64_t i = 0; i < context->thread_count; ++i) {
        sq_compact_thread_t *thread = nullptr;
        errstack_t *error =
            sq_compact_thread_create(context->strathom, context->view, context->active, context->log, &thread);
        if (error != nullptr) {
            // The threads made so far are taken down again, so a failed start leaves the array
            // empty. An error from that is dropped: the caller gets the reason why a thread could
            // not be created.
            errstack_t *dropped = destroy_threads(context);
            if (dropped != nullptr)
                es_destroy(dropped);
            return at_site(error, "2F4EB257");
        }
        array_append(context->threads, &thread);
    }
    return nullptr;
}

// Hands `number` to the first idle thread once fewer than all are busy. An idle
// thread holding an error gives it up instead, which stops the posting.
errstack_t *post_to_thread(sq_compact_t *context, uint32_t number) {
    const uwide count = array_get_length(context->threads);
    TL_ASSERT(count > 0, "There are no background compact threads.");
    // With 4 threads this waits until at most 3 are active. Work is handed out only from this
    // loop's caller, so an idle thread must then be found, and the assertion after the loop marks
    // a count that does not match the threads.
    mutex_variable_wait_below(context->active, count);
    for (uwide i = 0; i < count; ++i) {
        sq_compact_thread_t *thread = thread_at(context, i);
        errstack_t *error = nullptr;
        if (sq_compact_thread_poll(thread, &error) != SQ_COMPACT_THREAD_IDLE)
            continue;
        if (error == nullptr)
            sq_compact_thread_assign(thread, number);
        return at_site(error, "DA3B26C3");
    }
    TL_ASSERT(false, "No idle thread found.");
    return nullptr;
}

errstack_t *compact_clusters(sq_compact_t *context, const array_t *numbers, uint32_t *compacted,
                             uint64_t *reclaimed) {
    const uwide total = array_get_length(numbers);
    errstack_t *error = nullptr;
    if (context->thread_count < 2) {
        for (uwide i = 0; i < total && error == nullptr; ++i) {
            // Counted before the attempt, so a cluster that fails, or that the check-out does not
            // hand over, still counts as compacted.
            ++*compacted;
            uint64_t bytes = 0;
            error = sq_compact_cluster(context->strathom, context->view, *static_cast<uint32_t *>(array_get(numbers, i)),
                                       &bytes, nullptr, context->log);
            *reclaimed += bytes;
        }
        return at_site(error, "ACC49D5E");
    }
    for (uwide i = 0; i < total && error == nullptr; ++i)
        error = post_to_thread(context, *static_cast<uint32_t *>(array_get(numbers, i)));
    uint64_t performed = 0;
    // This loop has no error test: each thread is collected even after a failed post, so the
    // totals include what the others did, and the first error is the one returned.
    for (uwide i = 0; i < array_get_length(context->threads); ++i) {
        int32_t count = 0;
        uint64_t bytes = 0;
        error = es_keep_first(error, sq_compact_thread_collect(thread_at(context, i), &count, &bytes));
        performed += static_cast<uint64_t>(count);
        *reclaimed += bytes;
    }
    *compacted += static_cast<uint32_t>(performed);
    // Without an error the threads must have performed as many compactions as were posted; after
    // one, posting may have stopped early, so only the upper bound holds.
    if (error == nullptr)
        TL_ASSERT(performed == total, "Invalid number of cluster compactions.");
    else
        TL_ASSERT(performed <= total, "Number of cluster compactions is greater than required.");
    return at_site(error, "F0CA0900");
}

// One batch of at most `batch_count` flagged clusters. `*finished`: the batch failed
// or the flagged clusters are used up.
errstack_t *compact_batch(sq_compact_t *context, uint64_t batch_count, uint32_t *compacted, uint64_t *reclaimed,
                          bool *finished) {
    *compacted = 0;
    *reclaimed = 0;
    *finished = true;
    array_t *numbers = array_create(sizeof(uint32_t));
    uint32_t last = 0;
    errstack_t *error = nullptr;
    // The iterator gives 0 at its end. With 8 flagged clusters and batches of 4, the second batch
    // ends with `last` not 0 and so is not the final one; the third reads 0 at once, stays empty
    // and finishes the run.
    while (array_get_length(numbers) < batch_count) {
        error = at_site(sq_cluster_iterator_next(context->iterator, &last), "54BEEFFF");
        if (error != nullptr || last == 0)
            break;
        array_append(numbers, &last);
    }
    // When the iterator fails midway, the numbers already read are dropped without a rewrite;
    // nothing has been opened in the journal for them yet.
    if (error == nullptr && array_get_length(numbers) > 0) {
        // Open before the first rewrite, so that a crash leaves them to the recovery.
        if (context->journal != nullptr)
            error = at_site(sq_session_journal_open_clusters(context->journal, context->log, numbers), "F0DE49AF");
        if (error == nullptr) {
            // The error is not tested before the write-back and the close, since clusters
            // rewritten before the failure still have to be written and closed.
            error = compact_clusters(context, numbers, compacted, reclaimed);
            // The rewritten clusters are written back before the journal hears they are
            // closed. A failed write closes them all the same: a closed cluster keeps its
            // record in the journal file (the recovery list) until a later write of it
            // succeeds, and one left open would make the session's next delete or
            // compaction that reaches it fail to open it.
            errstack_t *written = at_site(sq_cluster_view_write_modified(context->view, context->log), "3E22300A");
            errstack_t *closed = nullptr;
            if (context->journal != nullptr)
                closed = at_site(sq_session_journal_close_clusters(context->journal, context->log, numbers),
                                 "2D02745A");
            // All three steps have run by now; a failed write is reported before a failed close,
            // and that before a failed rewrite.
            error = es_keep_first(written, es_keep_first(closed, error));
        }
    }
    array_destroy(numbers);
    *finished = error != nullptr || last == 0;
    return error;
}

// Frees what a run holds besides its threads and ends the transaction's operation.
void release(sq_compact_t *context) {
    if (context->progress != nullptr)
        sq_progress_destroy(context->progress);
    if (context->iterator != nullptr)
        sq_cluster_iterator_destroy(context->iterator);
    if (context->active != nullptr)
        mutex_variable_destroy(context->active);
    array_destroy(context->threads);
    sq_transaction_end_operation(context->transaction);
    context->magic2 = SQ_COMPACT_DEAD2;
    mem_free(context);
}

sq_cluster_iterator_t *flagged_clusters(sq_strathom *strathom, sq_cluster_view_t *view, errstack_t **error) {
    const uint32_t highest = sq_cluster_view_get_highest_cluster(view);
    sq_cluster_table_t *table = nullptr;
    *error = sq_strathom_get_cluster_table(strathom, &table);
    if (*error != nullptr)
        return nullptr;
    // Without a cluster table there are no flags to read. An iterator over an empty array makes
    // the first step finish the run, so no other code needs a special case.
    if (table == nullptr)
        return sq_cluster_iterator_create_for_array(highest, array_create(sizeof(uint32_t)));
    return sq_cluster_iterator_create_for_flag(table, highest, SQ_CLUSTER_FLAG_SKIPPED_COMPACTION);
}

}  // namespace

void sq_compact_flags_check(uint32_t flags) { TL_ASSERT(flags <= 1, "Unknown compact flags."); }

void sq_compact_check(const sq_compact_t *context) {
    TL_ASSERT(context != nullptr, "Compact context is NULL.");
    TL_ASSERT(context->magic1 == SQ_COMPACT_MAGIC1, "Compact context MAG1.");
    TL_ASSERT(context->magic2 == SQ_COMPACT_MAGIC2, "Compact context MAG2.");
}

errstack_t *sq_compact_create(sq_transaction *transaction, uint32_t flags, sq_compact_t **out, log_t *log) {
    sq_compact_flags_check(flags);
    *out = nullptr;
    sq_strathom *strathom = sq_transaction_get_strathom(transaction);
    // Refused before the operation begins, so there is nothing to end on this path.
    if (sq_strathom_get_setting(strathom, SQ_SETTINGS_POOL_TYPE) == 1) {
        errstack_t *error = es_create(SQ_ERROR_UNSUPPORTED, "Internal reference #6C283F11.");
        es_push(error, "%s is unsupported on an analysis Strathom.", "Compact");
        return error;
    }
    sq_strathom_disk_reserve_make_room(strathom, log);
    errstack_t *error =
        sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_WRITE, SQ_ACCESS_KIND_COMPACT, SQ_ACCESS_TRY);
    if (error != nullptr)
        return at_site(error, "B0F483FD");
    auto *context = static_cast<sq_compact_t *>(mem_alloc(sizeof(sq_compact_t)));
    *context = sq_compact_t{};
    // The line above zeroes the context, which lets `release` see by NULL what has not been made
    // yet.
    context->magic1 = SQ_COMPACT_MAGIC1;
    context->transaction = transaction;
    context->strathom = strathom;
    context->journal = sq_transaction_get_session_journal(transaction);
    context->view = sq_transaction_get_cluster_view(transaction);
    context->log = log;
    context->threads = array_create(sizeof(sq_compact_thread_t *));
    context->magic2 = SQ_COMPACT_MAGIC2;
    sq_statistics_add(sq_strathom_get_statistics(strathom), log, SQ_STAT_OP_COMPACT_COUNT, 1);
    context->iterator = flagged_clusters(strathom, context->view, &error);
    if (error == nullptr)
        error = sq_wrap_mutex_variable_create(log, 0, "compact active thread count variable", &context->active);
    if (error == nullptr) {
        const int64_t threads = sq_strathom_get_setting(strathom, SQ_SETTINGS_COMPACT_THREAD_COUNT);
        // A setting of 0 or less means one thread, and one thread means no workers: the steps then
        // compact in the calling thread.
        context->thread_count = threads < 1 ? 1 : static_cast<uint64_t>(threads);
        if (context->thread_count >= 2)
            error = start_threads(context);
    }
    uint64_t flagged = 0;
    if (error == nullptr)
        error = sq_cluster_iterator_get_count(context->iterator, &flagged);
    if (error != nullptr) {
        release(context);
        return at_site(error, "D1C2F2AE");
    }
    log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
               "Compact started using %llu threads. Expecting to compact %u of %u clusters.",
               static_cast<unsigned long long>(context->thread_count), static_cast<uint32_t>(flagged),
               sq_cluster_view_get_cluster_count(context->view));
    context->progress =
        sq_progress_create(log, "Compacting strathom", flagged, sq_transaction_get_observe(transaction));
    sq_progress_start(context->progress);
    *out = context;
    return nullptr;
}

errstack_t *sq_compact_step(sq_compact_t *context, uint64_t batch_count, bool *finished) {
    sq_compact_check(context);
    uint32_t compacted = 0;
    uint64_t reclaimed = 0;
    errstack_t *error = compact_batch(context, batch_count, &compacted, &reclaimed, finished);
    // Added also after a failed batch, so that the getters still tell what was done before the
    // error.
    context->compacted += compacted;
    context->reclaimed += reclaimed;
    // A batch that is not finished has no error, because `compact_batch` sets `finished` on
    // failure, so the assignment in the else branch overwrites none. A cancel comes from that
    // branch, with `finished` still false.
    if (*finished) {
        sq_progress_finish(context->progress, error);
        if (error == nullptr) {
            char size[64];
            log_printf(context->log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                       "Compaction performed for %u clusters. Reclaimed approximately %s.", context->compacted,
                       misc_format_size(context->reclaimed, size));
        }
    } else {
        error = at_site(sq_progress_update_cancellable(context->progress, context->compacted), "0267A895");
    }
    if (error != nullptr)
        es_push(error, "%s", kStepFailed);
    return error;
}

uint32_t sq_compact_get_count(const sq_compact_t *context) {
    sq_compact_check(context);
    return context->compacted;
}

uint64_t sq_compact_get_reclaimed(const sq_compact_t *context) {
    sq_compact_check(context);
    return context->reclaimed;
}

errstack_t *sq_compact_get_remaining(sq_compact_t *context, uint32_t *count) {
    sq_compact_check(context);
    TL_ASSERT(count != nullptr, "Count pointer is NULL.");
    *count = 0;
    uint64_t total = 0;
    errstack_t *error = sq_cluster_iterator_get_count(context->iterator, &total);
    // The iterator's count is taken as the total of the run: with 10 flagged and 4 compacted, 6
    // remain. The comparison keeps the unsigned difference from wrapping when the total is
    // smaller, and the result then stays 0.
    if (error == nullptr && total > context->compacted)
        *count = static_cast<uint32_t>(total - context->compacted);
    return error;
}

errstack_t *sq_compact_get_statistics(sq_compact_t *context, sq_compact_statistics_t *statistics) {
    sq_compact_check(context);
    TL_ASSERT(statistics != nullptr, "Cluster stat is NULL");
    statistics->reclaimed = context->reclaimed;
    statistics->compacted = context->compacted;
    return sq_compact_get_remaining(context, &statistics->remaining);
}

errstack_t *sq_compact_destroy(sq_compact_t *context) {
    sq_compact_check(context);
    context->magic1 = SQ_COMPACT_DEAD1;
    // Threads go before `release`, which destroys the active variable they were created with and
    // ends the operation they work under.
    errstack_t *error = destroy_threads(context);
    // What the run freed gives the disk reserve its room back first.
    sq_strathom_disk_reserve_restore(context->strathom, context->log);
    release(context);
    return error;
}

errstack_t *sq_compact_run(sq_transaction *transaction, bool *cancelled, log_t *log) {
    *cancelled = false;
    sq_strathom *strathom = sq_transaction_get_strathom(transaction);
    const int64_t setting = sq_strathom_get_setting(strathom, SQ_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT);
    // A batch of 0 would read no cluster, leave `last` at 0 and look finished at once, so the
    // least batch is 1.
    const uint64_t batch_count = setting < 1 ? 1 : static_cast<uint64_t>(setting);
    sq_compact_t *context = nullptr;
    errstack_t *error = sq_compact_create(transaction, 1, &context, log);
    if (error != nullptr)
        return error;
    if (sq_verify_references_online_is_busy(sq_strathom_get_states(strathom)))
        log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                   "RCVOL is preparing or rebuilding and may prevent some clusters from being compacted.");
    bool finished = false;
    while (!finished && error == nullptr) {
        error = sq_compact_step(context, batch_count, &finished);
        // Termination is asked about between batches only, when the last batch has been written
        // back and closed in the journal.
        if (error == nullptr && !finished)
            error = at_site(sq_misc_termination_check(), "DECA5088");
    }
    // A cancel noticed after an unfinished step leaves `finished` false, so it is told through
    // `*cancelled` and the run returns no error for it.
    if (error != nullptr && es_get_code(error) == SQ_ERROR_CANCELLED) {
        es_destroy(error);
        error = nullptr;
        *cancelled = !finished;
    }
    // The context is destroyed whatever happened, as the argument is evaluated in any case; an
    // error of the run wins over one of the teardown.
    return es_keep_first(error, sq_compact_destroy(context));
}

namespace {

// Keeps of `hashes` those whose rows `cluster` no longer holds.
void keep_gone(const sq_cluster_t *cluster, array_t *hashes) {
    // Goes from the back, because a removal moves only the entries behind it, which have been
    // looked at already. Counting `i` down to 1 and using i - 1 keeps the unsigned index from
    // going below 0.
    for (uwide i = array_get_length(hashes); i > 0; --i)
        if (sq_cluster_find_chunklet(cluster, static_cast<const uint8_t *>(array_get(hashes, i - 1))) !=
            SQ_CLUSTER_NOT_FOUND)
            array_remove(hashes, i - 1);
}

}  // namespace

errstack_t *sq_compact_drop_index_entries(sq_strathom *strathom, uint32_t number, const array_t *hashes, log_t *log) {
    sq_index_t *index = sq_strathom_get_index(strathom);
    if (index == nullptr || hashes == nullptr)
        return nullptr;
    errstack_t *error = nullptr;
    for (uwide i = 0; i < array_get_length(hashes) && error == nullptr; ++i) {
        const auto *hash = static_cast<const uint8_t *>(array_get(hashes, i));
        // Each hash takes its own cycle lock and lets it go before the next, also when the delete
        // failed; only a failed lock leaves without an unlock. The first error ends the loop, and
        // the entries after it are not removed.
        sq_cycle_lock_t lock{};
        error = sq_index_lock_cycle(index, log, hash, &lock);
        if (error != nullptr)
            break;
        error = sq_index_delete(index, log, &lock, hash, number);
        sq_index_unlock_cycle(index, log, &lock);
    }
    return at_site(error, "79023E8D");
}

errstack_t *sq_compact_checked_out_cluster(sq_strathom *strathom, sq_cluster_view_t *view, sq_cluster_t *cluster,
                                           uint64_t *reclaimed, bool *compacted, log_t *log,
                                           uint32_t check_in_flags) {
    TL_ASSERT(cluster != nullptr, "Cluster is NULL.");
    // Read now, because the index entries are removed after the check-in, when the cluster is no
    // longer this caller's to read.
    const uint32_t number = sq_cluster_get_number(cluster);
    // Taken before the rewrite: afterwards the dropped rows are placeholders.
    array_t *dropped = sq_cluster_get_unreferenced_hashes(cluster);
    uint64_t freed = 0;
    bool done = false;
    errstack_t *error = at_site(sq_cluster_view_compact(view, log, cluster, &freed, &done), "8BCB1C05");
    // The links go with the rows the cluster no longer holds, also when the compaction's
    // write failed: the rows are out all the same, the cluster stays modified in the
    // cache and the next write that succeeds (the close's at the latest) takes them off
    // the disk. A row kept (not compacted, or a referenced copy of the hash) keeps its link.
    keep_gone(cluster, dropped);
    // The check-in is an argument and so runs even when the compaction failed; otherwise the
    // cluster would stay checked out. The index is changed only after it, and errors rank in the
    // order compaction, check-in, index.
    error = es_keep_first(error, at_site(sq_cluster_view_check_in(view, log, cluster, check_in_flags), "755EAF86"));
    error = es_keep_first(error, sq_compact_drop_index_entries(strathom, number, dropped, log));
    array_destroy(dropped);
    if (reclaimed != nullptr)
        *reclaimed = freed;
    if (compacted != nullptr)
        *compacted = done;
    return error;
}

errstack_t *sq_compact_cluster(sq_strathom *strathom, sq_cluster_view_t *view, uint32_t number, uint64_t *reclaimed,
                               bool *compacted, log_t *log) {
    // Set first, because both early returns below leave without touching the results again.
    if (reclaimed != nullptr)
        *reclaimed = 0;
    if (compacted != nullptr)
        *compacted = false;
    if (number == 0 || number > sq_cluster_view_get_highest_cluster(view))
        return nullptr;
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = sq_cluster_view_check_out(view, log, number, SQ_CLUSTER_CACHE_NO_WAIT, &cluster);
    // With no waiting, the check-out may give neither an error nor a cluster. `at_site` passes
    // NULL through, so the cluster is skipped and the call succeeds with 0 bytes.
    if (error != nullptr || cluster == nullptr)
        return at_site(error, "E66EF561");
    return sq_compact_checked_out_cluster(strathom, view, cluster, reclaimed, compacted, log,
                                          SQ_CLUSTER_CACHE_WRITE_BACK);
}
