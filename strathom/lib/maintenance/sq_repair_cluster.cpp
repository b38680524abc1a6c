/*
 * Repairs corrupt chunklets of a cluster by finding an intact copy of the same hash in another
 * cluster and writing its bytes over the damaged ones. sq_repair_cluster_all lists the damaged
 * hashes, runs find and rewrite for each through sq_repair_cluster, and finally brings the index
 * up to date. Steps pass hashes rather than rows, because the cluster is checked in between them
 * and each step looks the row up again. Every cluster checked out is checked in again on all
 * paths. The index's cycle lock is held only while the index is searched or changed.
 */
#include "maintenance/sq_repair_cluster.h"

#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_context.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_strathom.h"
#include "index/sq_chunklet_matcher.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "log/log.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_repair_cluster";

namespace {

// A chunklet the repair looks at: damaged and, by its count, still wanted.
bool is_candidate(const sq_cluster_t *cluster, uint32_t row, bool skip_unreferenced) {
    sq_cluster_chunklet_entry_t entry{};
    sq_cluster_get_chunklet(cluster, row, &entry);
    // Intact chunklets are ruled out before the count is looked at. With `skip_unreferenced`, a
    // damaged chunklet with a count of zero is not worth repairing.
    if ((entry.flags & SQ_CHUNKLET_FLAG_CORRUPT) == 0)
        return false;
    return !skip_unreferenced || sq_cluster_get_reference_count(cluster, row) != 0;
}

// Collects the full hashes of the cluster's candidates in table order; with `reindex`
// their not-indexed flag is cleared on the way.
errstack_t *collect_candidates(sq_strathom *store, sq_cluster_view_t *view, log_t *log, uint32_t number,
                               bool reindex, std::vector<sq_chunklet_hash> *hashes) {
    // Only a setting of exactly 1 leaves out the unreferenced chunklets; any other value makes
    // every corrupt one a candidate.
    const bool skip_unreferenced =
        sq_strathom_get_setting(store, SQ_SETTINGS_COMPACT_CHUNKLETS_WITH_SUSPECT_REFERENCES) == 1;
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = sq_cluster_view_check_out(view, log, number, 0, &cluster);
    if (error != nullptr)
        return error;
    const uint32_t rows = sq_cluster_get_chunklet_count(cluster);
    for (uint32_t row = 0; row < rows; ++row) {
        if (!is_candidate(cluster, row, skip_unreferenced))
            continue;
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(cluster, row, &entry);
        // The hash is stored by value, so the list stays valid after the cluster is checked in.
        hashes->push_back(entry.hash);
        if (reindex)
            sq_cluster_set_chunklet_flags(cluster, row, SQ_CHUNKLET_FLAG_NOT_INDEXED, false);
    }
    return sq_cluster_view_check_in(view, log, cluster, 0);
}

void log_no_space(log_t *log, uint32_t number, const char *marker) {
    log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                        "Failed to repair chunklet in cluster %u. Cluster body does not have enough space. "
                        "Internal reference #%s.",
                        number, marker);
}

// Reads row `row` of the checked-out `cluster` (made complete) into `copy`.
errstack_t *read_copy(sq_cluster_view_t *view, log_t *log, sq_cluster_t *cluster, const uint8_t *hash,
                      rope_t *copy) {
    // The outcome is told by `copy`: if it is still empty without an error, this cluster has no
    // usable copy. That covers both a hash that is not found and a copy that is corrupt itself.
    errstack_t *error = sq_cluster_view_complete_cluster(view, log, cluster);
    if (error != nullptr)
        return error;
    const uint32_t row = sq_cluster_find_chunklet(cluster, hash);
    if (row == SQ_CLUSTER_NOT_FOUND)
        return nullptr;
    sq_cluster_chunklet_entry_t entry{};
    sq_cluster_get_chunklet(cluster, row, &entry);
    if ((entry.flags & SQ_CHUNKLET_FLAG_CORRUPT) != 0)
        return nullptr;
    // Sized before the read, because the data is written straight into the rope's buffer and must
    // fit there.
    rope_set_length(copy, entry.stored_length);
    sq_cluster_context_t *context = sq_cluster_context_create(sq_cluster_cache_get_settings(
        sq_cluster_view_get_cluster_cache(view)));
    error = sq_cluster_get_chunklet_data(cluster, log, context, row, rope_get_data(copy), entry.stored_length);
    sq_cluster_context_destroy(context);
    if (error != nullptr)
        rope_set_length(copy, 0);  // never hand on bytes that failed their check
    return error;
}

}  // namespace

errstack_t *sq_repair_cluster_find_copy(sq_strathom *store, sq_cluster_view_t *view, uint32_t cluster,
                                        const uint8_t *hash, rope_t *copy, log_t *log) {
    // Callers recognise a hit by a rope that is no longer empty, so leftover content would pass
    // for a copy.
    TL_ASSERT(rope_get_length(copy) == 0, "Chunklet rope should be empty.");
    sq_index_t *index = sq_strathom_get_index(store);
    if (index == nullptr)
        return nullptr;
    sq_cycle_lock_t lock{};
    errstack_t *error = sq_index_lock_cycle(index, log, hash, &lock);
    if (error != nullptr)
        return error;
    sq_cluster_t *found = nullptr;
    sq_chunklet_match_result_t result{};
    error = sq_chunklet_matcher_find_other_copy(store, view, log, nullptr, cluster, hash, &lock, &found, &result);
    // The lock is needed only for the search. `found` is checked out by then and stays so until
    // the check-in below, so its data can be read after the cycle is released.
    sq_index_unlock_cycle(index, log, &lock);
    // Nothing is checked out, so there is nothing to check in. The error may be NULL, which simply
    // means that no copy exists.
    if (found == nullptr)
        return error;
    TL_ASSERT(sq_cluster_get_number(found) != cluster, "It can't be in same cluster!");
    // A cluster can come back together with an error or without a match. It is then not read, but
    // it still has to be checked in.
    if (error == nullptr && result.found)
        error = read_copy(view, log, found, hash, copy);
    return es_keep_first(error, sq_cluster_view_check_in(view, log, found, 0));
}

errstack_t *sq_repair_cluster_rewrite(sq_cluster_view_t *view, uint32_t cluster, const uint8_t *hash,
                                      const void *data, uint32_t length, bool *repaired, log_t *log) {
    *repaired = false;
    sq_cluster_t *damaged = nullptr;
    errstack_t *error = sq_cluster_view_check_out(view, log, cluster, SQ_CLUSTER_CACHE_COMPLETE, &damaged);
    if (error != nullptr)
        return error;
    uint32_t row = sq_cluster_find_chunklet(damaged, hash);
    // Stays at none when the hash is gone or the lengths differ, so these cases share the path and
    // the log message of a cluster that is too full.
    int room = SQ_CLUSTER_ROOM_NONE;
    if (row != SQ_CLUSTER_NOT_FOUND) {
        sq_cluster_chunklet_entry_t entry{};
        sq_cluster_get_chunklet(damaged, row, &entry);
        // A copy of another length cannot be this chunklet's data (the cluster's write
        // would refuse it); it is left alone like one without room.
        if (entry.stored_length == length)
            room = sq_cluster_check_room(damaged, row, uint64_t{length} + SQ_CLUSTER_ELEMENT_HEADER_SIZE);
    }
    // Compacting is done only when the space exists but is not usable as it stands. If it fails,
    // the rewrite is skipped and the error returned after the check-in.
    if (room == SQ_CLUSTER_ROOM_AFTER_COMPACTION) {
        uint64_t freed = 0;
        bool done = false;
        error = sq_cluster_view_compact(view, log, damaged, &freed, &done);
    }
    if (error == nullptr) {
        if (room == SQ_CLUSTER_ROOM_NONE)
            log_no_space(log, cluster, "5B0E27C3");
        else
            sq_cluster_repair_by_hash(damaged, log, &row, hash, data, length, repaired);
    }
    return es_keep_first(error, sq_cluster_view_check_in(view, log, damaged, 0));
}

// Having no copy is not an error: the result is then NULL with `*repaired` false, so callers must
// look at both.
errstack_t *sq_repair_cluster(sq_strathom *store, sq_cluster_view_t *view, uint32_t cluster, const uint8_t *hash,
                              bool *repaired, log_t *log) {
    *repaired = false;
    rope_t *copy = rope_create(nullptr);
    errstack_t *error = sq_repair_cluster_find_copy(store, view, cluster, hash, copy, log);
    if (error == nullptr && !rope_is_empty(copy))
        error = sq_repair_cluster_rewrite(view, cluster, hash, rope_get_data(copy),
                                          static_cast<uint32_t>(rope_get_length(copy)), repaired, log);
    rope_destroy(copy);
    return error;
}

// Goes through the candidates one by one. Of 3 candidates, 3 repaired give the status for all and
// 2 give the one for some; with none repaired, or no candidates at all, it stays at none. The
// status is set even if an error ended the loop early, so repairs already made are still reported.
errstack_t *sq_repair_cluster_all(sq_strathom *store, sq_cluster_view_t *view, uint32_t cluster, int *status,
                                  log_t *log) {
    *status = SQ_REPAIR_STATUS_NONE;
    std::vector<sq_chunklet_hash> hashes;
    errstack_t *error = collect_candidates(store, view, log, cluster, false, &hashes);
    size_t repaired_count = 0;
    for (size_t i = 0; error == nullptr && i < hashes.size(); ++i) {
        bool repaired = false;
        error = sq_repair_cluster(store, view, cluster, hashes[i].bytes, &repaired, log);
        // Corruption met while handling one chunklet must not keep the others from being repaired,
        // so it is logged and dropped. Any other error ends the loop.
        if (error != nullptr && es_get_code(error) == SQ_ERROR_CORRUPT) {
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "%s", es_text(error, ES_STYLE_ONE_LINE));
            es_destroy(error);
            error = nullptr;
        }
        if (repaired)
            ++repaired_count;
    }
    if (repaired_count > 0) {
        const bool all = repaired_count == hashes.size();
        *status = all ? SQ_REPAIR_STATUS_ALL : SQ_REPAIR_STATUS_SOME;
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE,
                            all ? "Repaired all referenced chunklets in cluster %u."
                                : "Repaired some chunklets in cluster %u.",
                            cluster);
    }
    // Skipped after an error, so the index is touched only when the pass ran to its end.
    if (error == nullptr)
        error = sq_repair_cluster_reindex(store, log, view, cluster);
    return error;
}

// Works in two passes. The first clears the not-indexed flags and lists the hashes while the
// cluster is checked out; the second makes sure that the index has an entry leading from each hash
// to this cluster.
errstack_t *sq_repair_cluster_reindex(sq_strathom *store, log_t *log, sq_cluster_view_t *view, uint32_t cluster) {
    std::vector<sq_chunklet_hash> hashes;
    errstack_t *error = collect_candidates(store, view, log, cluster, true, &hashes);
    sq_index_t *index = sq_strathom_get_index(store);
    if (error != nullptr || index == nullptr)
        return error;
    for (size_t i = 0; error == nullptr && i < hashes.size(); ++i) {
        const uint8_t *hash = hashes[i].bytes;
        sq_cycle_lock_t lock{};
        error = sq_index_lock_cycle(index, log, hash, &lock);
        // The cycle was not locked, so this leaves the loop before the unlock.
        if (error != nullptr)
            break;
        bool found = false;
        // The test and the insert happen under the same lock, so no other holder of the cycle can
        // add the entry in between. An index that already refers to this cluster is left as it is,
        // which makes a repeated call harmless.
        error = sq_chunklet_matcher_index_references_cluster(store, view, log, cluster, hash, &lock, &found);
        if (error == nullptr && !found)
            error = sq_index_insert_at_lookup(index, log, &lock, cluster, hash);
        sq_index_unlock_cycle(index, log, &lock);
    }
    return error;
}
