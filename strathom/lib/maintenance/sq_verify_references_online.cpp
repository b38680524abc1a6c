/*
 * Rebuilds chunklet reference counts in two stages: a start zeroes the counts of the clusters
 * taking part and flags the BLOBs under an exclusive operation, then a queued job walks the
 * flagged BLOBs batch by batch and adds their references back. The phase kept in the store's
 * states runs from Idle through Preparing, Rebuilding and Verifying back to Idle, and tells a
 * later start where to resume. A BLOB's references-required flag means its references still have
 * to be counted, and the batch mark covers the gap between written counts and cleared flags. The
 * job context can serve several batches at once, so its mutex guards the iterator, the verify set
 * and the counters. When the work ends, the report callback moves a finished rebuild on to the
 * cluster table verify and frees the context.
 */
#include "maintenance/sq_verify_references_online.h"

#include <mutex>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "bits/tl_bitmap.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_flags.h"
#include "cluster/sq_cluster_iterator.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_progress.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "maintenance/sq_flush.h"
#include "maintenance/sq_verify_cluster_tree.h"
#include "maintenance/sq_verify_thread.h"
#include "maintenance/sq_work_queue.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings_field.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_verify_references_online";

namespace {

using context_t = sq_verify_references_online_t;

// Logged by the report callback when a job that ran leaves the phase at Rebuilding, whether
// through an error or a cancellation.
constexpr const char *kRebuildingLeft =
    "RCVOL has not completed rebuilding reference counts. It can be resumed using \"strathom verify "
    "+Dchunklet_references_online +R\".";
// Logged when the rebuild was finished but the cluster table verify after it failed.
constexpr const char *kVerifyingLeft =
    "RCVOL has not completed verifying the cluster table. It can be resumed using \"strathom verify "
    "+Dchunklet_references_online +R\" or by performing a cluster table verify.";

void debug(log_t *log, const char *text) { log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "%s", text); }
void notice(log_t *log, const char *text) { log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "%s", text); }

uint64_t phase_of(sq_strathom *store) { return sq_states_get(sq_strathom_get_states(store), SQ_STATES_RCVOL_PHASE); }

// Changes the state only; a commit has to follow. prepare_pool and the start commit directly, the
// report callback through the commit at the top of verify_cluster_table.
void set_phase(sq_strathom *store, uint64_t phase) {
    sq_states_set(sq_strathom_get_states(store), SQ_STATES_RCVOL_PHASE, phase);
}

bool batch_marked(sq_strathom *store) {
    return sq_states_get(sq_strathom_get_states(store), SQ_STATES_RCVOL_BATCH_IN_PROGRESS) != 0;
}

// Changes the state only. open_batch flushes the states before it counts anything and close_batch
// after the last batch, while prepare_pool relies on its commit.
void mark_batch(sq_strathom *store, bool open) {
    sq_states_set(sq_strathom_get_states(store), SQ_STATES_RCVOL_BATCH_IN_PROGRESS, open ? 1 : 0);
}

// Whether a job of work type 3 is queued on the store: its batches own the mark.
bool job_queued(sq_strathom *store) {
    // The list belongs to this function, so it is destroyed before the return and only the answer
    // leaves.
    array_t *jobs = sq_work_queue_list(sq_strathom_get_work_queue(store));
    bool found = false;
    for (uwide i = 0; i < array_get_length(jobs) && !found; ++i)
        found = static_cast<const sq_work_job_info_t *>(array_get(jobs, i))->type ==
                SQ_WORK_TYPE_VERIFY_REFERENCES_ONLINE;
    array_destroy(jobs);
    return found;
}

// Holds a BLOB's tag as hex text. Used as a temporary inside a log call, its buffer lives until
// that call has returned, so the caller has nothing to free.
struct TagText {
    char text[SQ_BLOB_TAG_HEX_SIZE];
    explicit TagText(sq_blob_t *blob) {
        sq_blob_tag_t tag;
        sq_blob_tag_init(&tag, nullptr, 0);
        sq_blob_get_tag(blob, &tag);
        sq_blob_tag_to_hex(&tag, text);
        sq_blob_tag_finalise(&tag);
    }
};

// The verify set of a cluster list: code 8 for a number outside 1..highest.
errstack_t *set_from_list(const array_t *clusters, uint32_t highest, tl_bitmap_t **out) {
    *out = nullptr;
    // All numbers are checked before the bitmap exists, so a bad one leaves nothing to free and
    // `*out` stays NULL.
    for (uwide i = 0; i < array_get_length(clusters); ++i) {
        const uint32_t number = *static_cast<const uint32_t *>(array_get(clusters, i));
        if (number > highest)
            return es_create(SQ_ERROR_INVALID_ARGUMENT,
                             "%u is not a valid cluster number. The highest cluster number in the strathom is %u.",
                             number, highest);
        if (number == 0)
            return es_create(SQ_ERROR_INVALID_ARGUMENT,
                             "%u is not a valid cluster number. Cluster numbers start at %u.", 0u, 1u);
    }
    // Cluster n has bit n - 1: with a highest cluster of 100, cluster 1 is bit 0 and cluster 100
    // is bit 99. A repeated number sets the same bit again.
    tl_bitmap_t *set = tl_bitmap_create(highest);
    for (uwide i = 0; i < array_get_length(clusters); ++i)
        tl_bitmap_set_bit(set, *static_cast<const uint32_t *>(array_get(clusters, i)) - 1);
    *out = set;
    return nullptr;
}

// ---- Preparing the pool -------------------------------------------------------------------

struct Totals {
    // Rows and stored bytes of all prepared clusters; reset_statistics publishes them as the
    // deleted chunklets and bytes.
    uint64_t chunklets = 0;
    uint64_t bytes = 0;
};

// Every row of a taking-part cluster: recount mark, count 0, suspect mark cleared.
void prepare_cluster(sq_cluster_t *cluster, sq_statistics_t *statistics, log_t *log, Totals *totals) {
    const uint32_t rows = sq_cluster_get_chunklet_count(cluster);
    totals->chunklets += rows;
    sq_cluster_chunklets_set_reference_override(sq_cluster_get_chunklets(cluster), SQ_CLUSTER_REFERENCE_OVERRIDE_OFF);
    for (uint32_t row = 0; row < rows; ++row) {
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(cluster, row, &entry);
        sq_cluster_set_chunklet_flags(cluster, row, SQ_CHUNKLET_FLAG_RECOUNT, true);
        sq_cluster_set_reference_count(cluster, statistics, log, row, 0);
        // With its count at 0 a row stands as deleted until the rebuild finds a reference to it,
        // so every row goes into the totals. A cluster of three rows with stored lengths 100, 200
        // and 50 adds 3 chunklets and 350 bytes.
        totals->bytes += entry.stored_length;
        sq_cluster_set_chunklet_flags(cluster, row, SQ_CHUNKLET_FLAG_SUSPECT, false);
    }
}

// Walks the clusters from 1 to the highest and prepares those taking part: all of them when `set`
// is NULL, otherwise the ones in the set plus any that an earlier run had already prepared. `set`
// may gain bits here, and the caller passes the same set on to the job.
errstack_t *prepare_clusters(sq_transaction *transaction, log_t *log, tl_bitmap_t *set, Totals *totals) {
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
    sq_statistics_t *statistics = sq_strathom_get_statistics(store);
    const uint32_t highest = sq_cluster_view_get_highest_cluster(view);
    tl_progress_t *progress = sq_progress_create(log, "Reference count verify online - preparing clusters", highest,
                                                 sq_transaction_get_observe(transaction));
    sq_progress_start(progress);
    errstack_t *error = nullptr;
    for (uint32_t number = 1; number <= highest && error == nullptr; ++number) {
        sq_cluster_t *cluster = nullptr;
        error = sq_cluster_view_check_out(view, log, number, 0, &cluster);
        if (error != nullptr)
            break;
        // A number can come back without an error and without a cluster; it is passed over but
        // still moves the progress.
        if (cluster != nullptr) {
            bool takes_part = true;
            // A number beyond the set takes part, the same reading that skipped() uses later. With
            // a set of 10, cluster 11 is prepared, while cluster 4 with bit 3 clear is prepared
            // only if its summary carries the recount flag.
            if (set != nullptr && number <= tl_bitmap_size(set) && !tl_bitmap_test_bit(set, number - 1)) {
                takes_part = (sq_cluster_get_summary(cluster) & SQ_CLUSTER_FLAG_RCVOL) != 0;
                if (takes_part) {
                    // The counts of this cluster are about to be zeroed again, so its bit must be
                    // set too: otherwise skipped() would pass over its references in the rebuild
                    // and the counts would stay at 0.
                    tl_bitmap_set_bit(set, number - 1);
                    log_printf(log, LOG_LEVEL_INFORMATION, __FILE__, "", __LINE__,
                               "Cluster number %u will also be verified because it was prepared by a previous RCVOL "
                               "operation.",
                               number);
                }
            }
            if (takes_part)
                prepare_cluster(cluster, statistics, log, totals);
            error = sq_cluster_view_check_in(view, log, cluster, 0);
        }
        // Cancellation is looked at between clusters, after the check-in, so no cluster is left
        // half prepared or checked out.
        if (error == nullptr)
            error = sq_progress_update_cancellable(progress, number);
    }
    sq_progress_finish(progress, error);
    sq_progress_destroy(progress);
    return error;
}

// Flags every BLOB as still to be counted. The job's iterator asks for this flag, so a BLOB
// without it would add nothing to the zeroed counts.
errstack_t *prepare_blobs(sq_transaction *transaction, log_t *log) {
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store);
    tl_progress_t *progress =
        sq_progress_create(log, "Reference count verify online - preparing BLOBs", sq_blob_tree_get_blob_count(tree),
                           sq_transaction_get_observe(transaction));
    sq_progress_start(progress);
    sq_blob_iterator_t *iterator =
        sq_blob_tree_iterate_flagged(tree, nullptr, SQ_BLOB_LOCK_WRITE, SQ_BLOB_FLAG_REFERENCES_REQUIRED, false);
    errstack_t *error = nullptr;
    uint64_t position = 0;
    while (error == nullptr) {
        sq_blob_t *blob = nullptr;
        error = sq_blob_iterator_next(iterator, log, &blob);
        if (error != nullptr || blob == nullptr)
            break;
        // A BLOB that already has the flag, for instance from a preparation that stopped halfway,
        // is passed without a header write but still counts towards the progress.
        if (!sq_blob_test_flag(blob, SQ_BLOB_FLAG_REFERENCES_REQUIRED)) {
            sq_blob_set_flag(blob, log, SQ_BLOB_FLAG_REFERENCES_REQUIRED, true);
            error = sq_blob_update_header(blob, false, false, log);
        }
        sq_blob_destroy(blob);
        if (error == nullptr)
            error = sq_progress_update_cancellable(progress, ++position);
    }
    sq_blob_iterator_destroy(iterator);
    // The tree is flushed after a failure as well, and the earlier error is the one reported.
    error = es_keep_first(error, sq_strathom_flush(store, SQ_FLUSH_BLOB_TREE, log));
    sq_progress_finish(progress, error);
    sq_progress_destroy(progress);
    return error;
}

// Puts the live statistics in line with a store whose counts are all 0: every chunklet and byte
// moves to the deleted figures, and the rebuild then adjusts the statistics as counts rise again.
// This fits a full preparation only, since a list leaves other clusters with their counts.
void reset_statistics(sq_statistics_t *statistics, log_t *log, const Totals &totals) {
    static constexpr int32_t kZeroed[] = {7, 6, 142, 141, 433, 431, 432, 4, 3};
    static constexpr int32_t kZeroedAfter[] = {10, 9, 434, 435};
    for (int32_t id : kZeroed)
        sq_statistics_set(statistics, log, id, 0);
    sq_statistics_set(statistics, log, SQ_STAT_DELETED_CHUNKLETS, static_cast<int64_t>(totals.chunklets));
    sq_statistics_set(statistics, log, SQ_STAT_DELETED_BYTES, static_cast<int64_t>(totals.bytes));
    for (int32_t id : kZeroedAfter)
        sq_statistics_set(statistics, log, id, 0);
}

// Takes the pool from its current phase to a state in which every count taking part is 0 and every
// BLOB is flagged. On success the phase is still Preparing; the start moves it on. On a failure
// after the first commit it stays Preparing too, so the next start prepares from the beginning.
errstack_t *prepare_pool(sq_transaction *transaction, log_t *log, sq_statistics_t *statistics, tl_bitmap_t *set,
                         bool from_list) {
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    sq_states *states = sq_strathom_get_states(store);
    const uint64_t phase = phase_of(store);
    // Rebuilding and Verifying are accepted only with the batch mark set, which is the case of a
    // batch that was interrupted and needs new counts.
    TL_ASSERT(phase == SQ_RCVOL_PHASE_IDLE || phase == SQ_RCVOL_PHASE_PREPARING || batch_marked(store),
              "RCVOL phase must be idle or preparing when preparing the pool.");
    // A list recounts only some clusters, yet a successful run clears these three states for the
    // whole store. If one of them is set, only a full run can justify clearing it.
    if (from_list) {
        TL_ASSERT(sq_states_get(states, SQ_STATES_COMPACT_DISABLED) == 0, "Full RCVOL is needed if compact is disabled.");
        TL_ASSERT(sq_states_get(states, SQ_STATES_REFERENCE_COUNTS_SUSPECT) == 0,
                  "Full RCVOL is needed if reference counts are suspect.");
        TL_ASSERT(sq_states_get(states, SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) == 0,
                  "Full RCVOL is needed if cluster reference counts are suspect.");
    }
    // Tries for the exclusive operation instead of waiting. If it is refused nothing has been
    // changed yet, and the start turns the busy code into a request to try again later.
    errstack_t *error = sq_transaction_begin_operation(transaction, log, SQ_ACCESS_EXCLUSIVE_READ,
                                                       SQ_ACCESS_KIND_VERIFY, SQ_ACCESS_TRY);
    if (error != nullptr)
        return error;
    debug(log, "RCVOL is preparing the pool.");
    // Preparing resets every count a broken batch left, so its mark goes with it.
    set_phase(store, SQ_RCVOL_PHASE_PREPARING);
    mark_batch(store, false);
    // The Preparing phase is committed before the first count is zeroed, so an interruption from
    // here on leads to a new preparation and not to a rebuild on half-reset counts.
    error = sq_transaction_commit(transaction, log);
    Totals totals;
    if (error == nullptr)
        error = prepare_clusters(transaction, log, set, &totals);
    if (error == nullptr) {
        // Every count in doubt has just been replaced by 0 and will be rebuilt, so the suspect
        // states can go. They are cleared only once all clusters are prepared.
        sq_states_set(states, SQ_STATES_REFERENCE_COUNTS_SUSPECT, 0);
        sq_states_set(states, SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 0);
        error = sq_transaction_commit(transaction, log);
        // Only a completed preparation resets the live statistics: after a failed
        // one they would no longer describe the clusters left unprepared.
        if (error == nullptr && statistics != nullptr && !from_list)
            reset_statistics(statistics, log, totals);
    }
    if (error == nullptr)
        error = prepare_blobs(transaction, log);
    // Commit and end of operation run on the failure paths as well, so the exclusive operation is
    // not left open.
    error = es_keep_first(error, sq_transaction_commit(transaction, log));
    sq_transaction_end_operation(transaction);
    return error;
}

// ---- The job --------------------------------------------------------------------------

errstack_t *create_context(sq_transaction *caller, log_t *log, sq_statistics_t *statistics, tl_bitmap_t *set,
                           context_t **out) {
    TL_ASSERT(*out == nullptr, "RCVOL output container must be NULL.");
    sq_strathom *store = sq_transaction_get_strathom(caller);
    TL_ASSERT(store != nullptr, "NULL strathom object.");
    tl_mutex_t *mutex = nullptr;
    errstack_t *error = sq_wrap_mutex_create(log, &mutex, 0, "%s", "RCVOL");
    if (error != nullptr) {
        es_set_code(error, SQ_ERROR_RESOURCE_LIMIT);
        return error;
    }
    // The job runs after the start has returned, so it gets a transaction of its own instead of
    // borrowing the caller's. free_context ends its operation and finishes it.
    sq_transaction *transaction = nullptr;
    error = sq_transaction_start(store, log, &transaction);
    if (error == nullptr) {
        // A shared operation is enough for the rebuild and, unlike the exclusive one in
        // prepare_pool, it is waited for. prepare_pool has ended its own operation by now, so the
        // two do not block each other.
        error = sq_transaction_begin_operation(transaction, log, SQ_ACCESS_SHARED_WRITE, SQ_ACCESS_KIND_VERIFY,
                                               SQ_ACCESS_WAIT);
        if (error != nullptr) {
            // The error from beginning the operation is the one to return; a second one from
            // finishing the transaction is dropped.
            errstack_t *finished = sq_transaction_finish(transaction, log);
            if (finished != nullptr)
                es_destroy(finished);
        }
    }
    // `set` is left alone on failure and queue_job destroys it. Once the context exists, the set,
    // the transaction and the mutex belong to it.
    if (error != nullptr) {
        tl_mutex_destroy(mutex);
        return error;
    }
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store);
    auto *context = static_cast<context_t *>(mem_alloc(sizeof(context_t)));
    *context = context_t{};
    context->magic1 = SQ_RCVOL_MAGIC1;
    context->transaction = transaction;
    context->statistics = statistics;
    // Hands out the BLOBs that still carry the flag. This is what makes a resume work: BLOBs whose
    // batch was completed have lost the flag and are not counted a second time.
    context->iterator =
        sq_blob_tree_iterate_flagged(tree, nullptr, SQ_BLOB_LOCK_WRITE, SQ_BLOB_FLAG_REFERENCES_REQUIRED, true);
    context->mutex = mutex;
    context->verify_set = set;
    // Counts the whole tree, not just the flagged BLOBs, so a resumed job can run out of BLOBs
    // while `done` is still below the total.
    context->total = sq_blob_tree_get_blob_count(tree);
    const int64_t batch = sq_strathom_get_setting(store, SQ_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE);
    // A setting of 0 or below becomes 1. With a batch of 0 a step would take no BLOB, never find
    // the iterator empty and ask to be continued for ever.
    context->batch_size = batch < 1 ? 1 : static_cast<uint64_t>(batch);
    context->progress = sq_progress_create(log, "Reference count verify online - rebuilding references",
                                           context->total, nullptr);
    // Any setting other than 1 turns counting off; count_reference then only records that a
    // chunklet is in use.
    context->counting = sq_strathom_get_setting(store, SQ_SETTINGS_REFERENCE_COUNTING) == 1 ? 1 : 0;
    context->log = log;
    context->magic2 = SQ_RCVOL_MAGIC2;
    sq_progress_start(context->progress);
    *out = context;
    return nullptr;
}

// One BLOB's walk: the cluster held across consecutive references.
struct Walk {
    context_t *context;
    sq_strathom *store;
    sq_cluster_view_t *view;
    sq_statistics_t *statistics;
    log_t *log;
    // At most one cluster is checked out per walk; NULL means none. rebuild_blob checks in the
    // last one.
    sq_cluster_t *held = nullptr;
    // References of this BLOB that could not be matched to an intact chunklet; anything above 0
    // marks the BLOB possibly corrupt.
    uint64_t missing = 0;
};

// Whether cluster `number` is left out: inside the set's range with its bit clear.
bool skipped(context_t *context, uint32_t number) {
    // Other batches may clear bits in count_reference at the same time, so even this read takes
    // the mutex. The caller must not hold it already.
    tl_mutex_hold hold(context->mutex);
    // A number beyond the set, such as a cluster added after the set was sized, is not skipped
    // here; its summary flag decides in count_reference. `number` must not be 0, or the bit index
    // would wrap; count_reference returns before that.
    return number <= tl_bitmap_size(context->verify_set) && !tl_bitmap_test_bit(context->verify_set, number - 1);
}

// Swaps the held cluster only when the number changes. References to clusters 5, 5, 5, 9 cost two
// check-outs: 5 is checked in here when 9 comes, and 9 at the end of the walk.
errstack_t *hold_cluster(Walk *walk, uint32_t number) {
    if (walk->held != nullptr && sq_cluster_get_number(walk->held) == number)
        return nullptr;
    if (walk->held != nullptr) {
        sq_cluster_t *previous = walk->held;
        // Cleared before the check-in, so that after a failure rebuild_blob does not check the
        // same cluster in again.
        walk->held = nullptr;
        errstack_t *error = sq_cluster_view_check_in(walk->view, walk->log, previous, 0);
        if (error != nullptr)
            return error;
    }
    // May succeed and still leave `held` NULL when there is no such cluster; the caller counts
    // that reference as missing.
    return sq_cluster_view_check_out(walk->view, walk->log, number, 0, &walk->held);
}

// The row of the reference's chunklet in the held cluster, adding a placeholder for a
// missing one when the BLOB knows its whole hash; SQ_CLUSTER_NOT_FOUND otherwise.
uint32_t find_or_place(Walk *walk, sq_blob_t *blob, sq_blob_chunklet_t *record, uint32_t number) {
    const uint64_t partial = sq_blob_chunklet_get_partial_hash(record);
    uint32_t row = sq_cluster_find_partial_hash(walk->held, partial);
    if (row != SQ_CLUSTER_NOT_FOUND) {
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(walk->held, row, &entry);
        // A row marked corrupt still gets its reference counted, but the BLOB is reported as
        // having a missing chunklet.
        if ((entry.flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0)
            ++walk->missing;
        return row;
    }
    log_printf(walk->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Partial hash %llX not found in cluster %u.",
               static_cast<unsigned long long>(partial), number);
    ++walk->missing;
    const uint64_t width = sq_strathom_get_hash_width(walk->store);
    // A placeholder needs the full hash in the store's width. If the BLOB keeps hashes of another
    // width there is nothing to build one from, and the reference only counts as missing.
    if (sq_blob_get_hash_width(blob) != width)
        return SQ_CLUSTER_NOT_FOUND;
    uint8_t hash[64] = {};
    // Guards the 64-byte buffer: a width of 32 fits, one of 65 would be written past its end.
    if (width > sizeof hash)
        return SQ_CLUSTER_NOT_FOUND;
    sq_blob_chunklet_get_hash(record, hash, width);
    if (!sq_cluster_add_data_placeholder(walk->held, walk->log, sq_blob_chunklet_get_length(record), hash, false, 0))
        return SQ_CLUSTER_NOT_FOUND;
    // Adding a placeholder reports only success, so the new row is found by a second lookup.
    return sq_cluster_find_partial_hash(walk->held, partial);
}

// Adds one chunklet reference of a BLOB to its cluster. Damage such as a lost cluster or chunklet
// raises `missing` and returns NULL, so the walk goes on; only a failed check-in or check-out is
// an error.
errstack_t *count_reference(Walk *walk, sq_blob_t *blob, sq_blob_chunklet_t *record, uint32_t references) {
    const uint32_t number = sq_blob_chunklet_get_cluster(record);
    if (number == 0) {
        // Only a pattern lives nowhere. Any other such entry is damage of the list:
        // counted as missing rather than trusted.
        if (!sq_blob_chunklet_test_flag(record, SQ_BLOB_CHUNKLET_PATTERN))
            ++walk->missing;
        return nullptr;
    }
    if (skipped(walk->context, number))
        return nullptr;
    errstack_t *error = hold_cluster(walk, number);
    if (error != nullptr)
        return error;
    if (walk->held == nullptr) {
        ++walk->missing;
        return nullptr;
    }
    if ((sq_cluster_get_summary(walk->held) & SQ_CLUSTER_FLAG_RCVOL) == 0) {
        // Nothing prepared here: it takes no further part.
        tl_mutex_hold hold(walk->context->mutex);
        // With the bit clear, later references to this cluster stop at skipped() and save the
        // check-out. A cluster beyond the set has no bit and is looked at each time.
        if (number <= tl_bitmap_size(walk->context->verify_set))
            tl_bitmap_clear_bit(walk->context->verify_set, number - 1);
        return nullptr;
    }
    const uint32_t row = find_or_place(walk, blob, record, number);
    // find_or_place has already counted this one as missing.
    if (row == SQ_CLUSTER_NOT_FOUND)
        return nullptr;
    // With counting on, each reference adds the BLOB's own reference count: two BLOBs with counts
    // 1 and 3 that share a chunklet bring it to 4. With counting off the same chunklet ends at 1,
    // however many BLOBs use it.
    if (walk->context->counting != 0)
        sq_cluster_increment_reference_count(walk->held, walk->statistics, walk->log, row, references);
    else
        sq_cluster_set_reference_count(walk->held, walk->statistics, walk->log, row, 1);
    return nullptr;
}

// Counts all references of one BLOB into the clusters of the batch's view. It leaves the
// references-required flag alone: step clears that only after the counts have been written.
errstack_t *rebuild_blob(context_t *context, sq_cluster_view_t *view, sq_blob_t *blob) {
    Walk walk{context, sq_transaction_get_strathom(context->transaction), view,
              sq_strathom_get_statistics(sq_transaction_get_strathom(context->transaction)), context->log};
    const uint32_t references = sq_blob_get_chunklet_reference_count(blob);
    sq_blob_chunklet_t *record = sq_blob_new_chunklet(blob);
    errstack_t *error = nullptr;
    const uint64_t count = sq_blob_get_chunklet_count(blob);
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        error = sq_blob_get_chunklet(blob, i, context->log, record);
        if (error != nullptr) {
            // A damaged chunklet list ends this BLOB's walk but not the batch. References read
            // before the damage stay counted, the entry that failed and those after it are not.
            // Any other error fails the batch.
            if (es_get_code(error) == SQ_ERROR_CORRUPT) {
                es_destroy(error);
                error = nullptr;
            }
            break;
        }
        error = count_reference(&walk, blob, record, references);
    }
    sq_blob_chunklet_destroy(record);
    // Runs after an error as well, since the view must get its cluster back before step writes and
    // destroys it.
    if (walk.held != nullptr)
        error = es_keep_first(error, sq_cluster_view_check_in(view, context->log, walk.held, 0));
    if (error == nullptr && walk.missing > 0) {
        log_printf(context->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "BLOB %s has %llu missing chunklets.",
                   TagText(blob).text, static_cast<unsigned long long>(walk.missing));
        // Set on the BLOB object here; the header update in step writes it together with the
        // cleared references-required flag.
        sq_blob_set_flag(blob, context->log, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    }
    return error;
}

// Opens a batch; the context's mutex is held. A batch's counts may reach the disk
// (written by it, by a concurrent batch or by the cluster cache) before its BLOBs stop
// asking for them, so the first open batch makes the mark durable before it counts.
// A mark found with no batch of this job open was left by a batch that stopped in
// between: counting on would count its BLOBs twice.
errstack_t *open_batch(context_t *context) {
    sq_strathom *store = sq_transaction_get_strathom(context->transaction);
    // Later batches join under the mark of the first. The mutex is held across the flush, so they
    // cannot start counting before the mark is durable.
    if (context->open_batches == 0) {
        if (batch_marked(store))
            return es_create(SQ_ERROR_UNAVAILABLE,
                             "RCVOL must prepare the pool again because a batch of reference counts was interrupted.");
        mark_batch(store, true);
        errstack_t *error = sq_strathom_flush(store, SQ_FLUSH_STATES, context->log);
        if (error != nullptr) {
            // Nothing is counted yet, so either value on disk is true.
            mark_batch(store, false);
            return error;
        }
    }
    ++context->open_batches;
    return nullptr;
}

// Closes a batch whose counts and BLOB headers are durable (`failed`: perhaps not);
// the context's mutex is held. The last batch out clears the mark unless one failed.
errstack_t *close_batch(context_t *context, bool failed) {
    sq_strathom *store = sq_transaction_get_strathom(context->transaction);
    --context->open_batches;
    // Stays set for the life of the context. If batches A and B are open and A fails, B's close
    // brings the number to 0 but the mark remains, and the next start prepares the pool again.
    if (failed)
        context->batch_failed = 1;
    if (context->open_batches != 0 || context->batch_failed != 0)
        return nullptr;
    mark_batch(store, false);
    return sq_strathom_flush(store, SQ_FLUSH_STATES, context->log);
}

// Up to a batch of BLOBs; `*exhausted` once the iterator has no more.
errstack_t *step(context_t *context, bool *exhausted) {
    sq_strathom *store = sq_transaction_get_strathom(context->transaction);
    TL_ASSERT(phase_of(store) == SQ_RCVOL_PHASE_REBUILDING, "RCVOL rebuild called from an unknown state.");
    *exhausted = false;
    errstack_t *error = nullptr;
    {
        tl_mutex_hold hold(context->mutex);
        // Nothing left, or a failed batch already ended the job.
        if (context->exhausted != 0 || context->error != nullptr || context->batch_failed != 0) {
            *exhausted = true;
            return nullptr;
        }
        error = open_batch(context);
    }
    if (error != nullptr)
        return error;
    sq_cluster_view_t *view = nullptr;
    // Each batch has its own view, so one call can write all clusters it modified without touching
    // those of a concurrent batch.
    error = sq_cluster_view_create(context->log, sq_strathom_get_cluster_cache(store), sq_strathom_get_settings(store),
                                   sq_strathom_get_statistics(store), sq_strathom_get_states(store), nullptr, &view);
    if (error != nullptr) {
        tl_mutex_hold hold(context->mutex);
        // Nothing has been counted, so the batch closes as not failed and does not force a new
        // preparation.
        return es_keep_first(error, close_batch(context, false));
    }
    // The counted BLOBs are kept until the clusters are written, because their headers may change
    // only after that. Every BLOB in the list must be destroyed below, also on failure.
    std::vector<sq_blob_t *> rebuilt;
    uint64_t taken = 0;
    while (taken < context->batch_size && error == nullptr) {
        sq_blob_t *blob = nullptr;
        {
            // The iterator is shared by the batches, so it advances under the mutex. The walk over
            // the BLOB runs outside it, which lets batches count in parallel.
            tl_mutex_hold hold(context->mutex);
            if (context->exhausted == 0)
                error = sq_blob_iterator_next(context->iterator, context->log, &blob);
            if (error == nullptr && blob == nullptr)
                context->exhausted = 1;
        }
        if (error != nullptr || blob == nullptr)
            break;
        ++taken;
        error = rebuild_blob(context, view, blob);
        if (error == nullptr)
            rebuilt.push_back(blob);
        else
            sq_blob_destroy(blob);
    }
    // The counts must be durable before the BLOBs stop asking for them (each header
    // update is); one write serves the batch. A failed write leaves every BLOB of it
    // flagged, and the batch's mark makes a resume count them from scratch.
    errstack_t *written = sq_cluster_view_write_modified(view, context->log);
    // Once the write or one header update has failed, the remaining BLOBs are only destroyed. They
    // keep their flag although their counts may be on disk, which is why the batch then closes as
    // failed.
    for (sq_blob_t *blob : rebuilt) {
        if (written == nullptr && error == nullptr) {
            sq_blob_set_flag(blob, context->log, SQ_BLOB_FLAG_REFERENCES_REQUIRED, false);
            error = sq_blob_update_header(blob, false, false, context->log);
        }
        sq_blob_destroy(blob);
    }
    error = es_keep_first(written, error);
    sq_cluster_view_destroy(view);
    tl_mutex_hold hold(context->mutex);
    error = es_keep_first(error, close_batch(context, error != nullptr));
    context->done += taken;
    // Asked only after the batch is closed, so a cancellation here falls between batches: the
    // counts and headers of this one are complete and a resume goes on with the BLOBs still
    // flagged.
    if (error == nullptr)
        error = sq_progress_update_cancellable(context->progress, context->done);
    *exhausted = context->exhausted != 0;
    return error;
}

// Last stage of the recount, reached through the report callback. The error it returns is kept in
// the context, and the phase then stays Verifying unless the verify itself changed it.
errstack_t *verify_cluster_table(context_t *context) {
    sq_strathom *store = sq_transaction_get_strathom(context->transaction);
    TL_ASSERT(phase_of(store) == SQ_RCVOL_PHASE_VERIFYING,
              "The strathom must have finished rebuilding references for RCVOL.");
    // All references are counted by now, so a count of 0 again means unused and compaction can be
    // allowed.
    sq_states_set(sq_strathom_get_states(store), SQ_STATES_COMPACT_DISABLED, 0);
    if (context->statistics != nullptr)
        sq_statistics_set(context->statistics, context->log, SQ_STAT_RESURRECTED_CHUNKLETS, 0);
    // Also commits the Verifying phase that the report callback may just have set, so an
    // interrupted table verify resumes here and not in the rebuild.
    errstack_t *error = sq_transaction_commit(context->transaction, context->log);
    if (error != nullptr)
        return error;
    debug(context->log, "RCVOL is verifying the cluster table.");
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(context->transaction);
    sq_cluster_iterator_t *iterator = sq_cluster_iterator_create_all_numbers(
        sq_cluster_cache_get_header_log(sq_strathom_get_cluster_cache(store)),
        sq_cluster_view_get_highest_cluster(view));
    sq_verify_pass_t pass{};
    pass.table_only = true;
    error = sq_verify_cluster_tree(store, context->log, view, iterator, nullptr, &pass, nullptr, nullptr);
    sq_cluster_iterator_destroy(iterator);
    if (error != nullptr) {
        log_printf_error_stack(context->log, LOG_LEVEL_ERROR, error, __FILE__, "", __LINE__, "%s",
                               "Unable to verify cluster table for RCVOL");
        return error;
    }
    // Nothing in this code sets the phase back to Idle; the cluster table verify does so when it
    // succeeds, and this checks it.
    TL_ASSERT(phase_of(store) == SQ_RCVOL_PHASE_IDLE, "Successful cluster table verify should set RCVOL to idle.");
    return nullptr;
}

// Releases everything the context owns, including the verify set and a kept error. It serves both
// the end of a job and a context the queue refused. Its own errors are only logged, as there is no
// caller left to take them.
void free_context(context_t *context) {
    errstack_t *error = nullptr;
    // The operation has to end before its transaction is finished.
    if (sq_transaction_in_operation(context->transaction))
        sq_transaction_end_operation(context->transaction);
    error = sq_transaction_finish(context->transaction, context->log);
    if (error != nullptr) {
        log_printf_error_stack(context->log, LOG_LEVEL_ERROR, error, __FILE__, "", __LINE__, "%s",
                               "Error freeing the RCVOL context.");
        es_destroy(error);
    }
    sq_blob_iterator_destroy(context->iterator);
    sq_progress_destroy(context->progress);
    if (context->error != nullptr)
        es_destroy(context->error);
    tl_bitmap_destroy(context->verify_set);
    tl_mutex_destroy(context->mutex);
    // Replaces the live magic values, so that a released context no longer looks like a valid one
    // to the check function.
    context->magic1 = SQ_RCVOL_DEAD1;
    context->magic2 = SQ_RCVOL_DEAD2;
    mem_free(context);
}

// Takes over `set` in every case: it is destroyed here if no context can be made, and by
// free_context otherwise.
errstack_t *queue_job(sq_transaction *transaction, log_t *log, sq_statistics_t *statistics, tl_bitmap_t *set) {
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    const uint64_t phase = phase_of(store);
    TL_ASSERT(phase == SQ_RCVOL_PHASE_REBUILDING || phase == SQ_RCVOL_PHASE_VERIFYING,
              "The strathom must either be prepared for rebuilding reference counts or be ready to verify the "
              "cluster table for RCVOL.");
    context_t *context = nullptr;
    errstack_t *error = create_context(transaction, log, statistics, set, &context);
    if (error != nullptr) {
        tl_bitmap_destroy(set);
        return error;
    }
    // The callbacks must be in place before the job is added, since the queue may run it at once.
    sq_verify_references_online_register();
    const uint64_t job = sq_work_queue_add(sq_strathom_get_work_queue(store), SQ_WORK_TYPE_VERIFY_REFERENCES_ONLINE,
                                           nullptr, SQ_WORK_PRIORITY_NORMAL, context, false, log);
    // Job number 0 means the queue refused the job, so the context is still owned here. After a
    // success it belongs to the queue and may already have been run and freed, so it is not
    // touched again.
    if (job == 0) {
        free_context(context);
        return es_create(SQ_ERROR_UNAVAILABLE, "The work queue no longer accepts jobs.");
    }
    log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__,
               "Verifying chunklet reference counts online - job number %llu.", static_cast<unsigned long long>(job));
    return nullptr;
}

}  // namespace

const char *sq_verify_references_online_phase_name(uint64_t phase) {
    switch (phase) {
    case SQ_RCVOL_PHASE_IDLE:
        return "Idle";
    case SQ_RCVOL_PHASE_PREPARING:
        return "Preparing pool";
    case SQ_RCVOL_PHASE_REBUILDING:
        return "Rebuilding references";
    case SQ_RCVOL_PHASE_VERIFYING:
        return "Verifying cluster table";
    default:
        return "Unknown";
    }
}

// Verifying is not busy: by then all references are counted and only the cluster table check
// remains.
bool sq_verify_references_online_phase_busy(uint64_t phase) {
    return phase == SQ_RCVOL_PHASE_PREPARING || phase == SQ_RCVOL_PHASE_REBUILDING;
}

bool sq_verify_references_online_is_busy(sq_states *states) {
    return sq_verify_references_online_phase_busy(sq_states_get(states, SQ_STATES_RCVOL_PHASE));
}

// Starts a recount or resumes one, depending on the stored phase. Idle and Preparing prepare the
// pool and go on to the rebuild, Rebuilding and Verifying queue a job for what is left, and an
// interrupted batch sends either of these two back to preparation. With `queue` false a pool in
// Rebuilding is left for a later start to pick up.
errstack_t *sq_verify_references_online_start(sq_transaction *transaction, log_t *log, sq_statistics_t *statistics,
                                              const array_t *clusters, bool queue) {
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    uint64_t phase = phase_of(store);
    const uint32_t highest = sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction));
    // A resume works through what an earlier preparation set up, so a new list could not change
    // which clusters take part.
    TL_ASSERT(clusters == nullptr || (phase != SQ_RCVOL_PHASE_REBUILDING && phase != SQ_RCVOL_PHASE_VERIFYING),
              "Cluster list not allowed when resuming RCVOL.");
    if (phase == SQ_RCVOL_PHASE_IDLE)
        debug(log, "RCVOL has been triggered.");
    // A batch that stopped between its durable counts and its BLOB headers left counts
    // those BLOBs would add to again: only a new preparation makes them exact. A queued
    // job's own open batch is no such case (the new entry is its duplicate).
    const bool again = (phase == SQ_RCVOL_PHASE_REBUILDING || phase == SQ_RCVOL_PHASE_VERIFYING) &&
                       batch_marked(store) && !job_queued(store);
    if (again)
        notice(log, "RCVOL was interrupted while it rebuilt a batch of reference counts. The pool is prepared again.");
    tl_bitmap_t *set = nullptr;
    if (phase == SQ_RCVOL_PHASE_IDLE || phase == SQ_RCVOL_PHASE_PREPARING || again) {
        errstack_t *error = nullptr;
        // The list is checked before prepare_pool changes anything, so a wrong number leaves
        // counts, flags and phase as they were.
        if (clusters != nullptr)
            error = set_from_list(clusters, highest, &set);
        if (error == nullptr)
            error = prepare_pool(transaction, log, statistics, set, clusters != nullptr);
        if (error != nullptr) {
            if (es_get_code(error) == SQ_ERROR_BUSY)
                notice(log,
                       "RCVOL could not start preparing the pool because an exclusive lock could not be obtained. "
                       "Please try again later.");
            else
                notice(log,
                       "RCVOL has not completed preparing the pool. It can be restarted using \"strathom verify "
                       "+Dchunklet_references_online\".");
            if (set != nullptr)
                tl_bitmap_destroy(set);
            return error;
        }
        // Only a complete preparation gets here. Once this is committed, a later start trusts the
        // zeroed counts and the BLOB flags and does not prepare again.
        set_phase(store, SQ_RCVOL_PHASE_REBUILDING);
        error = sq_transaction_commit(transaction, log);
        if (error != nullptr) {
            if (set != nullptr)
                tl_bitmap_destroy(set);
            return error;
        }
        phase = SQ_RCVOL_PHASE_REBUILDING;
    }
    if (phase == SQ_RCVOL_PHASE_REBUILDING) {
        // The set is dropped with the return. The later start uses a full set instead and relies
        // on the recount flag in the clusters.
        if (!queue) {
            if (set != nullptr)
                tl_bitmap_destroy(set);
            return nullptr;
        }
        debug(log, "RCVOL is rebuilding reference counts.");
    } else if (phase != SQ_RCVOL_PHASE_VERIFYING) {
        return nullptr;
    }
    if (set == nullptr) {
        // A full run and a resume start with every bit set. After a resumed list run this covers
        // too much, but clusters that were not prepared lack the recount flag, and count_reference
        // clears their bits when it meets them.
        set = tl_bitmap_create(highest);
        tl_bitmap_set_all(set);
    }
    return queue_job(transaction, log, statistics, set);
}

void sq_verify_references_online_register() {
    static std::once_flag once;
    // queue_job registers on every call; only the first one installs the callbacks, also when
    // several threads arrive together.
    std::call_once(once, [] {
        const sq_work_callbacks_t callbacks{sq_verify_references_online_run, sq_verify_references_online_progress,
                                            sq_verify_references_online_compare, sq_verify_references_online_merge,
                                            sq_verify_references_online_report};
        sq_work_queue_set_type_callbacks(SQ_WORK_TYPE_VERIFY_REFERENCES_ONLINE, &callbacks);
    });
}

// One turn of the job, a single batch. The result tells the queue whether to call again; an error
// is stored in the context for the report callback, because the status cannot carry it.
uint32_t sq_verify_references_online_run(void *object, log_t *log) {
    (void)log;
    auto *context = static_cast<context_t *>(object);
    sq_verify_references_online_check(context);
    {
        tl_mutex_hold hold(context->mutex);
        // Lets the report callback tell a job that has run from a discarded duplicate.
        context->ran = 1;
    }
    // A job queued in the Verifying phase has no BLOBs to count; the report callback does its
    // table verify.
    if (phase_of(sq_transaction_get_strathom(context->transaction)) != SQ_RCVOL_PHASE_REBUILDING)
        return SQ_WORK_STATUS_COMPLETED;
    bool exhausted = false;
    errstack_t *error = step(context, &exhausted);
    if (error != nullptr) {
        tl_mutex_hold hold(context->mutex);
        context->error = es_keep_first(context->error, error);
        return SQ_WORK_STATUS_COMPLETED;
    }
    return exhausted ? SQ_WORK_STATUS_COMPLETED : SQ_WORK_STATUS_CONTINUE;
}

// Treats any two jobs of this type as equal, so a second one is a duplicate of the one already
// queued.
int sq_verify_references_online_compare(void *queued, void *added) {
    (void)queued;
    (void)added;
    return 0;
}

// Nothing needs to be carried over: the work left is recorded in the BLOB flags and the phase, not
// in the context being discarded.
void sq_verify_references_online_merge(void *queued, void *added) {
    (void)queued;
    (void)added;
}

errstack_t *sq_verify_references_online_progress(void *object, uint64_t *p_work_units_done,
                                                 uint64_t *p_work_units_remaining) {
    TL_ASSERT(p_work_units_done != nullptr, "p_work_units_done is NULL.");
    TL_ASSERT(p_work_units_remaining != nullptr, "p_work_units_remaining is NULL.");
    auto *context = static_cast<context_t *>(object);
    sq_verify_references_online_check(context);
    // Both figures are read under one lock and so belong together. The total was fixed when the
    // context was made, so `done` may pass it; a total of 100 with 103 done gives 0 remaining and
    // not a wrapped unsigned number.
    tl_mutex_hold hold(context->mutex);
    *p_work_units_done = context->done;
    *p_work_units_remaining = context->total > context->done ? context->total - context->done : 0;
    return nullptr;
}

// Ends the job: it moves the phase on where that is due, runs the table verify, logs what is left
// to do and frees the context, which must not be used afterwards.
void sq_verify_references_online_report(void *object, log_t *log) {
    (void)log;
    auto *context = static_cast<context_t *>(object);
    sq_verify_references_online_check(context);
    sq_strathom *store = sq_transaction_get_strathom(context->transaction);
    // A context that never ran is a discarded duplicate (or was cancelled before it
    // started): the phase belongs to whichever job runs or will run.
    if (context->ran != 0) {
        uint64_t phase = phase_of(store);
        // All three conditions are needed. A job cancelled after two of five batches has no error
        // but is not exhausted, so its phase stays Rebuilding and the flagged BLOBs wait for a
        // resume.
        if (context->error == nullptr && phase == SQ_RCVOL_PHASE_REBUILDING && context->exhausted != 0) {
            set_phase(store, SQ_RCVOL_PHASE_VERIFYING);
            phase = SQ_RCVOL_PHASE_VERIFYING;
        }
        // Reached straight after a rebuild and also by a job that was queued in the Verifying
        // phase to resume the table check.
        if (context->error == nullptr && phase == SQ_RCVOL_PHASE_VERIFYING)
            context->error = verify_cluster_table(context);
        // A job cancelled while BLOBs still ask for their references stays in
        // Rebuilding: only a resume can count them.
        if (context->error != nullptr || phase == SQ_RCVOL_PHASE_REBUILDING)
            notice(context->log, phase == SQ_RCVOL_PHASE_REBUILDING ? kRebuildingLeft : kVerifyingLeft);
    }
    // Must come before free_context, which destroys both the progress and the error passed here.
    sq_progress_finish(context->progress, context->error);
    free_context(context);
}

// Asserts what run, progress and report rely on before they touch the context: live magic values
// at both ends and no missing member. The counters are not looked at, so no lock is needed.
void sq_verify_references_online_check(const sq_verify_references_online_t *context) {
    TL_ASSERT(context != nullptr, "NULL context.");
    TL_ASSERT(context->magic1 == SQ_RCVOL_MAGIC1, "Invalid magic.");
    TL_ASSERT(context->magic2 == SQ_RCVOL_MAGIC2, "Invalid magic.");
    TL_ASSERT(context->transaction != nullptr, "NULL transaction member.");
    TL_ASSERT(context->iterator != nullptr, "NULL blob iterator member.");
    TL_ASSERT(context->mutex != nullptr, "NULL mutex member.");
    TL_ASSERT(context->verify_set != nullptr, "NULL verify bitmap member.");
    TL_ASSERT(context->log != nullptr, "NULL log member.");
}
