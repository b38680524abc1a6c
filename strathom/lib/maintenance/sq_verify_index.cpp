/*
 * Checks the chunklet index against the clusters from both sides and repairs where they disagree.
 * One pass repairs each cycle by itself, one asks whether the hashes of each cluster lead back to
 * it, one asks whether the cluster of each index entry holds it, and a last one fills an empty
 * index. The passes over clusters run through `for_each_cluster`, take the expected hashes from
 * `sq_verify_cluster_hash_list` and reach a cycle through `lock_for`. That helper may give up the
 * caller's cluster, so its pointer must be tested before a final check-in. Cancellation comes in
 * through the progress updates.
 */
#include "maintenance/sq_verify_index.h"

#include <utility>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_iterator.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_progress.h"
#include "engine/sq_states.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "index/sq_chunklet_matcher.h"
#include "index/sq_cycle.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "log/log.h"
#include "settings/sq_settings_field.h"

static constexpr const char *AS_MODULE = "sq_verify_index";

namespace {

// The text goes through "%s", so a percent sign in it is printed and not read as a format.
void notice(log_t *log, const char *text) { log_printf(log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "%s", text); }

sq_states *states_of(sq_strathom *store) { return sq_strathom_get_states(store); }

// A progress reporter that is finished with the result and freed on every path.
class Progress {
public:
    // Starts the reporter at once, so a pass that makes one has to reach `finish` before the
    // destructor frees it.
    Progress(log_t *log, const char *name, uint64_t total, tl_observe_t *observe)
        : progress_(sq_progress_create(log, name, total, observe)) {
        sq_progress_start(progress_);
    }
    ~Progress() { sq_progress_destroy(progress_); }
    // A copy would share `progress_`, and two destructors would free it twice.
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    [[nodiscard]] errstack_t *update(uint64_t position) { return sq_progress_update_cancellable(progress_, position); }
    // Hands `error` back unchanged, NULL included, so that a pass can end with `return
    // progress.finish(error)` and report its result before the destructor runs.
    errstack_t *finish(errstack_t *error) {
        sq_progress_finish(progress_, error);
        return error;
    }

private:
    tl_progress_t *progress_;
};

// Locks the cycle of `hash` without ever waiting while a cluster is held: with
// `*cluster` checked out only a try is made; when it fails the cluster is checked in
// (`*cluster` becomes NULL) and the lock awaited.
errstack_t *lock_for(sq_index_t *index, log_t *log, sq_cluster_view_t *view, const uint8_t *hash,
                     sq_cluster_t **cluster, sq_cycle_lock_t *lock) {
    // Callers pass a fresh zeroed lock for each hash. One still locked here would mean that an
    // earlier unlock was missed and that two cycles are about to be held at once.
    TL_ASSERT(!sq_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
    if (*cluster != nullptr) {
        // A successful try keeps the cluster checked out, so the caller still has it for the next
        // hash.
        if (sq_index_try_lock_cycle(index, hash, lock))
            return nullptr;
        // Once checked in, the cluster's memory can no longer be relied on, so `hash` must not
        // point into it; the callers pass hashes from a copied list. `*cluster` is cleared even
        // when the check-in fails, which keeps the caller from checking it in twice.
        errstack_t *error = sq_cluster_view_check_in(view, log, *cluster, 0);
        *cluster = nullptr;
        if (error != nullptr)
            return error;
    }
    // Reached only without a cluster in hand. After one failed try the remaining hashes of that
    // cluster come straight here and wait.
    return sq_index_lock_cycle(index, log, hash, lock);
}

// The clusters of the header log, each handed to `visit(number)` with the progress
// advanced after it; the number reached in `*reached`.
template <typename Visit>
errstack_t *for_each_cluster(sq_cluster_view_t *view, Progress *progress, uint32_t *reached, Visit visit) {
    sq_cluster_iterator_t *iterator = sq_cluster_iterator_create_all(
        sq_cluster_cache_get_header_log(sq_cluster_view_get_cluster_cache(view)),
        sq_cluster_view_get_highest_cluster(view));
    errstack_t *error = nullptr;
    uint64_t done = 0;
    bool stop = false;
    while (error == nullptr && !stop) {
        uint32_t number = 0;
        // Number 0 ends the walk. `*reached` is set before the visit, so after a failure or a
        // cancel it names the last cluster handed to `visit`, whether or not that visit succeeded.
        error = sq_cluster_iterator_next(iterator, &number);
        if (error != nullptr || number == 0)
            break;
        *reached = number;
        error = visit(number, &stop);
        // A visit that sets `stop` still has its cluster counted, because the flag is looked at
        // only when the loop comes round again.
        if (error == nullptr)
            error = progress->update(++done);
    }
    sq_cluster_iterator_destroy(iterator);
    return error;
}

// Whether an index entry names a cluster that holds its partial hash.
errstack_t *entry_is_good(log_t *log, sq_cluster_view_t *view, uint32_t highest, const sq_index_entry_t &entry,
                          bool *good) {
    *good = false;
    // With `highest` 40, an entry for cluster 41 leaves here with `*good` false. NULL only says
    // that the question was answered.
    if (entry.cluster > highest)
        return nullptr;
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = sq_cluster_view_check_out(view, log, entry.cluster, 0, &cluster);
    // No error and no cluster also leaves `*good` false, so an entry whose cluster is not there is
    // removed like any other bad one.
    if (error != nullptr || cluster == nullptr)
        return error;
    *good = sq_cluster_find_partial_hash(cluster, entry.hash) != SQ_CLUSTER_NOT_FOUND;
    return sq_cluster_view_check_in(view, log, cluster, 0);
}

// Removes the bad entries of the locked cycle; `*cleared` when there were any.
errstack_t *clear_bad_links(sq_index_t *index, log_t *log, sq_cluster_view_t *view, sq_cycle_lock_t *lock,
                            bool *cleared) {
    *cleared = false;
    TL_ASSERT(sq_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
    sq_cycle_t *cycle = nullptr;
    errstack_t *error = sq_index_check_out_cycle(index, log, lock, &cycle);
    if (error != nullptr)
        return error;
    const uint32_t highest = sq_cluster_view_get_highest_cluster(view);
    // Bad entries are gathered first and deleted after the scan, since a deletion changes the
    // cycle whose buckets and slots the loops count through. An error during the scan leaves the
    // list unused, so a cycle checked only in part loses nothing.
    std::vector<sq_index_entry_t> bad;
    const uint32_t buckets = sq_cycle_get_bucket_count(cycle);
    for (uint32_t k = 0; k < buckets && error == nullptr; ++k) {
        const uint8_t *bucket = sq_cycle_get_bucket_const(cycle, k);
        const uint32_t used = sq_cycle_bucket_get_count(bucket);
        for (uint32_t slot = 0; slot < used && error == nullptr; ++slot) {
            const sq_index_entry_t entry = sq_cycle_bucket_get_entry(bucket, slot);
            // Cluster 0 is no cluster number, so such a slot has nothing to check.
            if (entry.cluster == 0)
                continue;
            bool good = false;
            // The cluster is checked out while the cycle lock is held. That order is allowed; what
            // must not happen is waiting for a cycle lock with a cluster in hand.
            error = entry_is_good(log, view, highest, entry, &good);
            if (error == nullptr && !good)
                bad.push_back(entry);
        }
    }
    // Deleted through the cycle so that the probe chains stay whole.
    if (error == nullptr && !bad.empty()) {
        for (const sq_index_entry_t &entry : bad)
            sq_cycle_delete(cycle, log, entry.cluster, entry.hash, false);
        sq_index_rehash_cycle(index, log, lock, cycle);
        *cleared = true;
    }
    // The cycle goes back after a failed scan too, and the scan's error takes precedence over one
    // from the check-in.
    return es_keep_first(error, sq_index_check_in_cycle(index, log, lock, cycle));
}

}  // namespace

array_t *sq_verify_cluster_hash_list(sq_index_t *index, sq_cluster_t *cluster, bool all) {
    const sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    const uint32_t width = sq_cluster_chunklets_get_hash_width(table);
    const uint32_t rows = sq_cluster_chunklets_get_count(table);
    // One element is as wide as a hash of this table. The list holds copies, so it stays usable
    // after the cluster has been checked in.
    array_t *hashes = array_create(width);
    for (uint32_t row = 0; row < rows; ++row) {
        const uint32_t flags = sq_cluster_chunklets_get_flags(table, row);
        const uint8_t *hash = sq_cluster_chunklets_get_hash(table, row);
        if (all || (flags & SQ_CHUNKLET_FLAG_RECONSTRUCTED) != 0) {
            const bool skipped = (flags & SQ_CHUNKLET_FLAG_DEDUPE) != 0 || sq_index_skips_hash(index, hash);
            // Writes the flag only where it differs. A row marked not indexed that the index now
            // wants has `skipped` false against a set flag: the flag is cleared and the hash
            // listed. A row that already agrees is left untouched.
            if (skipped != ((flags & SQ_CHUNKLET_FLAG_NOT_INDEXED) != 0))
                sq_cluster_set_chunklet_flags(cluster, row, SQ_CHUNKLET_FLAG_NOT_INDEXED, skipped);
            if (skipped)
                continue;
        } else if ((flags & SQ_CHUNKLET_FLAG_NOT_INDEXED) != 0) {
            continue;
        }
        array_append(hashes, hash);
    }
    return hashes;
}

errstack_t *sq_verify_index(sq_strathom *store, log_t *log, sq_cluster_view_t *view, tl_observe_t *observe) {
    sq_index_t *index = sq_strathom_get_index(store);
    const uint32_t cycles = sq_index_get_cycle_count(index);
    // The total is one less than the number of cycles because the updates pass the cycle number
    // itself: 8 cycles report 0 to 7. With no cycles the test avoids an unsigned wrap.
    Progress progress(log, "Verifying index", cycles > 0 ? cycles - 1 : 0, observe);
    const uint32_t highest = sq_cluster_view_get_highest_cluster(view);
    errstack_t *error = nullptr;
    // The count is read again each time: a repair never splits, but stays exact.
    for (uint32_t n = 0; n < sq_index_get_cycle_count(index) && error == nullptr; ++n) {
        sq_cycle_lock_t lock{};
        sq_index_lock_cycle_number(index, n, &lock);
        bool repaired = false;
        error = sq_index_repair_cycle(index, log, &lock, highest, &repaired);
        // Unlocked before the error is looked at, so a failed repair does not leave the cycle
        // locked, and before the progress update, which can end the loop.
        sq_index_unlock_cycle(index, log, &lock);
        if (error == nullptr)
            error = progress.update(n);
    }
    return progress.finish(error);
}

namespace {

// Whether the index leads `hash` to cluster `number`.
errstack_t *is_linked(sq_strathom *store, log_t *log, sq_cluster_view_t *view, uint32_t number, const uint8_t *hash,
                      sq_cluster_t **cluster, bool *found) {
    sq_index_t *index = sq_strathom_get_index(store);
    sq_cycle_lock_t lock{};
    // When the lock fails, `*found` is left as it was, so the caller has to set it to false first.
    // `*cluster` may be NULL from here on.
    errstack_t *error = lock_for(index, log, view, hash, cluster, &lock);
    if (error != nullptr)
        return error;
    error = sq_chunklet_matcher_index_references_cluster(store, view, log, number, hash, &lock, found);
    // Released before returning, because the loop in `cluster_links` may lock the cycle of this
    // same hash again.
    sq_index_unlock_cycle(index, log, &lock);
    return error;
}

errstack_t *cluster_links(sq_strathom *store, log_t *log, sq_cluster_view_t *view, uint32_t number, bool resume,
                          bool tail_first, bool *fixed) {
    *fixed = false;
    sq_index_t *index = sq_strathom_get_index(store);
    sq_cluster_t *cluster = nullptr;
    // A number without a cluster is no failure: the result is NULL with `*fixed` false, and the
    // pass goes on to the next cluster.
    errstack_t *error = sq_cluster_view_check_out(view, log, number, 0, &cluster);
    if (error != nullptr || cluster == nullptr)
        return error;
    array_t *hashes = sq_verify_cluster_hash_list(index, cluster, resume);
    uwide count = array_get_length(hashes);
    // With 5 hashes, hash 4 is asked for first. If the index leads it here, `count` becomes 0 and
    // the loop below does nothing; if not, all 5 are checked from the start, the last one
    // included.
    if (tail_first && count > 0) {
        bool found = false;
        error = is_linked(store, log, view, number, static_cast<const uint8_t *>(array_get(hashes, count - 1)),
                          &cluster, &found);
        if (found)
            count = 0;
    }
    // Each hash takes and releases its own cycle lock. Losing the cluster inside `lock_for` does
    // not end the loop, since all it needs from here on is `number` and the copied hashes.
    for (uwide i = 0; i < count && error == nullptr; ++i) {
        const auto *hash = static_cast<const uint8_t *>(array_get(hashes, i));
        sq_cycle_lock_t lock{};
        error = lock_for(index, log, view, hash, &cluster, &lock);
        if (error != nullptr)
            break;
        bool found = false;
        // The lookup and the insert share one hold of the cycle lock, so no other holder can
        // change the cycle between the answer "not found" and the new entry.
        error = sq_chunklet_matcher_index_references_cluster(store, view, log, number, hash, &lock, &found);
        if (error == nullptr && !found) {
            error = sq_index_insert_at_lookup(index, log, &lock, number, hash);
            *fixed = error == nullptr;
        }
        sq_index_unlock_cycle(index, log, &lock);
        // A resumed check trusts a cluster whose first chunklet is indexed.
        if (error == nullptr && found && i == 0 && resume)
            break;
    }
    array_destroy(hashes);
    // NULL when `lock_for` had to give the cluster up; it has been checked in then and must not go
    // back a second time.
    if (cluster != nullptr)
        error = es_keep_first(error, sq_cluster_view_check_in(view, log, cluster, 0));
    return error;
}

}  // namespace

errstack_t *sq_verify_cluster_index_links(sq_strathom *store, log_t *log, sq_cluster_view_t *view, uint32_t number,
                                          bool resume, bool *fixed) {
    return cluster_links(store, log, view, number, resume, false, fixed);
}

errstack_t *sq_verify_cluster_index_tail(sq_strathom *store, log_t *log, sq_cluster_view_t *view, uint32_t number,
                                         bool *fixed) {
    return cluster_links(store, log, view, number, false, true, fixed);
}

errstack_t *sq_verify_cluster_header_links(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                           tl_observe_t *observe) {
    sq_states *states = states_of(store);
    // Read once before the pass, so that every cluster is checked in the same mode.
    const bool resume = sq_states_get(states, SQ_STATES_REPOPULATE_INDEX_CLUSTER) != 0;
    Progress progress(log, "Verifying cluster header links", sq_cluster_view_get_highest_cluster(view), observe);
    uint32_t reached = 0;
    errstack_t *error = for_each_cluster(view, &progress, &reached, [&](uint32_t number, bool *) {
        bool fixed = false;
        errstack_t *failed = sq_verify_cluster_index_links(store, log, view, number, resume, &fixed);
        if (failed == nullptr && fixed)
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "Index missing links to cluster %u. Fixed.",
                       number);
        return failed;
    });
    if (error == nullptr) {
        // Reached only when the walk ended without error. A failure or a cancel skips both calls,
        // so a pass cut short does not declare the index complete.
        sq_states_set(states, SQ_STATES_REPOPULATE_INDEX_CLUSTER, 0);
        sq_strathom_index_complete(store);
    } else if (es_get_code(error) == SQ_ERROR_CANCELLED && sq_states_get(states, SQ_STATES_REPOPULATE_INDEX_CLUSTER) != 0)
        sq_states_set(states, SQ_STATES_REPOPULATE_INDEX_CLUSTER, reached);
    return progress.finish(error);
}

errstack_t *sq_verify_index_chunklet_references(sq_transaction *transaction, log_t *log) {
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
    tl_observe_t *observe = sq_transaction_get_observe(transaction);
    // The cycle check comes first, so that the lookups and inserts of the links check work on
    // repaired cycles. Its failure ends the action.
    errstack_t *error = sq_verify_index(store, log, view, observe);
    if (error != nullptr)
        return error;
    const bool unlimited = sq_strathom_get_setting(store, SQ_SETTINGS_INDEX_MAX_SIZE) == 0;
    // Four cases: an exact index is checked, with a notice if its size is limited; a sifted index
    // is checked with a notice if the size is now unlimited, and skipped if it is limited.
    if (sq_index_is_exact(sq_strathom_get_index(store))) {
        if (!unlimited)
            notice(log,
                   "The cluster links check will be performed since the index has not been\nsifted, despite the "
                   "IndexMaxSize setting not being Unlimited.");
    } else if (!unlimited) {
        notice(log, "Cluster header links check skipped since index is not expected to be complete.");
        return nullptr;
    } else {
        notice(log,
               "The index has been sifted but now the IndexMaxSize is Unlimited. The\ncluster links check will be "
               "performed to build the index to completeness.\nExpect missing chunklet warnings.");
    }
    return sq_verify_cluster_header_links(store, log, view, observe);
}

errstack_t *sq_verify_index_cluster_references(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                               tl_observe_t *observe, bool after_unclean_stop) {
    const log_level found = after_unclean_stop ? LOG_LEVEL_INFORMATION : LOG_LEVEL_WARNING;
    sq_index_t *index = sq_strathom_get_index(store);
    const uint32_t cycles = sq_index_get_cycle_count(index);
    Progress progress(log, "Verifying index entry links", cycles > 0 ? cycles - 1 : 0, observe);
    errstack_t *error = nullptr;
    for (uint32_t n = 0; n < cycles && error == nullptr; ++n) {
        sq_cycle_lock_t lock{};
        sq_index_lock_cycle_number(index, n, &lock);
        bool cleared = false;
        // The cycle stays locked while the clusters of its entries are read, so an entry judged
        // bad is still the same entry when it is deleted.
        error = clear_bad_links(index, log, view, &lock, &cleared);
        sq_index_unlock_cycle(index, log, &lock);
        if (error == nullptr && cleared)
            log_printf(log, found, __FILE__, "", __LINE__, "Cycle %llu contained bad links. Fixed.",
                       static_cast<unsigned long long>(n));
        if (error == nullptr)
            error = progress.update(n);
    }
    return progress.finish(error);
}

errstack_t *sq_verify_repopulate_index(sq_strathom *store, log_t *log, sq_cluster_view_t *view,
                                       tl_observe_t *observe) {
    sq_index_t *index = sq_strathom_get_index(store);
    // The inserts below do not ask first whether an entry is already there, so the pass insists on
    // starting from nothing.
    if (sq_index_get_entry_count(index) != 0)
        return es_create(SQ_ERROR_UNSUPPORTED, "This operation can only repopulate an empty index.");
    sq_states *states = states_of(store);
    const auto frequency = static_cast<uint64_t>(sq_strathom_get_setting(store, SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY));
    Progress progress(log, "Repopulating index", sq_cluster_view_get_highest_cluster(view), observe);
    // Cleared before the first insert, so that the test after each cluster sees only sifting that
    // began during this run. A value left from before would stop the pass after one cluster.
    sq_states_set(states, SQ_STATES_HAS_SIFTED_INDEX, 0);
    uint32_t reached = 0;
    errstack_t *error = for_each_cluster(view, &progress, &reached, [&](uint32_t number, bool *stop) {
        // Set from within the visit, so a store without clusters leaves both frequencies as they
        // were.
        sq_states_set(states, SQ_STATES_MIN_INDEX_FREQUENCY, frequency);
        sq_states_set(states, SQ_STATES_MAX_INDEX_FREQUENCY, frequency);
        sq_cluster_t *cluster = nullptr;
        errstack_t *failed = sq_cluster_view_check_out(view, log, number, 0, &cluster);
        if (failed != nullptr || cluster == nullptr)
            return failed;
        // Every row is evaluated afresh, since the flags stored in the cluster describe the index
        // as it was before it became empty.
        array_t *hashes = sq_verify_cluster_hash_list(index, cluster, true);
        for (uwide i = 0; i < array_get_length(hashes) && failed == nullptr; ++i) {
            const auto *hash = static_cast<const uint8_t *>(array_get(hashes, i));
            sq_cycle_lock_t lock{};
            failed = lock_for(index, log, view, hash, &cluster, &lock);
            if (failed != nullptr)
                break;
            failed = sq_index_insert(index, log, &lock, number, hash);
            sq_index_unlock_cycle(index, log, &lock);
        }
        array_destroy(hashes);
        // The cluster goes back before the sifting test, so a stop always falls between two
        // clusters and never leaves one checked out.
        if (cluster != nullptr)
            failed = es_keep_first(failed, sq_cluster_view_check_in(view, log, cluster, 0));
        // A sifting index can no longer hold everything: what it holds is kept.
        if (failed == nullptr && sq_states_get(states, SQ_STATES_HAS_SIFTED_INDEX) != 0) {
            notice(log, "Index has started to sift. Stopping index repopulation...");
            *stop = true;
        }
        return failed;
    });
    return progress.finish(error);
}
