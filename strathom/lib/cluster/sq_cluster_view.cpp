/*
 * Finds clusters with room for new chunklets on behalf of one storing session and keeps track of
 * which clusters it has changed until they are written. A store first tries the clusters already
 * allocated to the view, then takes batches from the allocator, and the chosen cluster becomes the
 * current one. Changed clusters enter a modified set at check-in; a write takes that set, queues
 * it, flushes it and returns the allocated clusters to the allocator. The mutex covers the
 * modified set, its capacity and the dirty mark, whereas the allocated list and current number are
 * used without it, so calls that take, release or complete clusters must not overlap. Allocated
 * clusters have to be completed or written out before the view is destroyed.
 */
#include "cluster/sq_cluster_view.h"

#include <algorithm>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_allocation.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_header.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_table.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "maintenance/sq_verify_references_online.h"
#include "settings/sq_settings.h"
#include "threads/tl_mutex.h"
#include "threads/tl_deferred_sync.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_cluster_view";

namespace {

// Check-out flag passed on to the cache index as a hint.
constexpr uint32_t kIndexHint = 0x8;
// The allocator's write tag for flag changes made while storing.
constexpr uint32_t kWriteTag = SQ_CLUSTER_TABLE_QUIET;
// Lower bound for the modified set's capacity, and also the room reserved for it at creation.
constexpr uint64_t kMinimumModifiedCapacity = 1000;

uint32_t number_at(const array_t *list, uwide i) { return *static_cast<const uint32_t *>(array_get(list, i)); }

// Linear search for the first match. When the number is absent, the index is left as the caller
// had it.
bool find_number(const array_t *list, uint32_t number, uwide *index) {
    for (uwide i = 0; i < array_get_length(list); ++i) {
        if (number_at(list, i) == number) {
            *index = i;
            return true;
        }
    }
    return false;
}

// The array comes in the set's iteration order, which is unspecified, so nothing may depend on the
// clusters being sorted. The caller destroys it.
array_t *numbers_of(const std::unordered_set<uint32_t> &set) {
    array_t *list = array_create_min_capacity(sizeof(uint32_t), set.size());
    for (uint32_t number : set)
        array_append(list, &number);
    return list;
}

void count(sq_cluster_view_t *view, log_t *log, int32_t id) {
    if (view->statistics != nullptr)
        sq_statistics_add(view->statistics, log, id, 1);
}

// View mutex held. Before the set grows past its capacity it sheds the clusters the
// cache has written meanwhile; only when that frees nothing does it double.
void add_modified(sq_cluster_view_t *view, uint32_t number) {
    // With a capacity of 1000 and 1000 entries, finding 400 already written shrinks the set to 600
    // and the capacity stays. If none is written, the capacity becomes 2000, so a full set is not
    // rescanned at the very next insertion.
    if (view->modified.size() >= view->modified_capacity) {
        // The written numbers are gathered first because erasing the element a range loop stands
        // on would invalidate its iterator.
        std::vector<uint32_t> written;
        for (uint32_t n : view->modified)
            if (sq_cluster_cache_is_written(view->cache, n))
                written.push_back(n);
        for (uint32_t n : written)
            TL_ASSERT(view->modified.erase(n) == 1, "The entry in the hash table has just disappeared.");
        if (view->modified.size() >= view->modified_capacity)
            view->modified_capacity *= 2;
    }
    view->modified.insert(number);
    view->dirty = 1;
}

// Takes the mutex that add_modified expects to be held, so it must be called without it.
// Unmodified clusters return before any locking.
void note_if_modified(sq_cluster_view_t *view, uint32_t number, bool modified) {
    if (!modified)
        return;
    tl_mutex_hold hold(view->mutex);
    add_modified(view, number);
}

// The header-only test of a candidate: usable for a new chunklet (status 0), or not
// (2), or holding another chunklet of the same partial hash (3).
uint32_t header_status(const sq_cluster_view_t *view, const sq_cluster_t *cluster, uint64_t partial,
                       bool test_partial) {
    // The cluster being filled by this view needs only free room and no corruption. Any other
    // candidate has to pass the stricter reusable-and-sound test, so the same cluster can be rated
    // differently once it stops being the current one.
    const bool usable = sq_cluster_get_number(cluster) == view->current
                            ? !sq_cluster_is_full(cluster) && !sq_cluster_has_corrupt(cluster)
                            : sq_cluster_is_reusable_and_sound(cluster);
    if (!usable)
        return SQ_CLUSTER_VIEW_NOT_REUSABLE;
    if (test_partial && sq_cluster_find_partial_hash(cluster, partial) != SQ_CLUSTER_NOT_FOUND)
        return SQ_CLUSTER_VIEW_COLLISION;
    return SQ_CLUSTER_VIEW_USABLE;
}

bool holds(const sq_cluster_t *cluster, const uint8_t *hash) {
    return sq_cluster_find_chunklet(cluster, hash) != SQ_CLUSTER_NOT_FOUND;
}

// Checks candidate `number` out and rates it for the chunklet of `hash`. Statuses 0
// to 3 return the cluster checked out; status 4 returns none and the error.
uint32_t test_candidate(sq_cluster_view_t *view, log_t *log, uint32_t number, const uint8_t *hash, bool look,
                        sq_cluster_t **out, errstack_t **error) {
    *out = nullptr;
    sq_cluster_t *cluster = nullptr;
    *error = sq_cluster_cache_check_out(view->cache, log, number, view->compact ? kIndexHint : 0, &cluster);
    if (*error != nullptr)
        return SQ_CLUSTER_VIEW_CHECKOUT_ERROR;
    // The partial hash is the first eight bytes of the full hash read as a little-endian number.
    const uint64_t partial = en_get_le64(hash);
    // Rejections that the header alone decides come before the body is loaded.
    if (!(look && !sq_cluster_has_corrupt(cluster) && holds(cluster, hash))) {
        // Skipped when the caller looks for an existing copy and a sound cluster already holds
        // this chunklet. Without that exception a full cluster would be turned down here, although
        // nothing needs to be added to it.
        const uint32_t status = header_status(view, cluster, partial, true);
        if (status != SQ_CLUSTER_VIEW_USABLE) {
            *out = cluster;
            return status;
        }
    }
    *error = sq_cluster_cache_complete(view->cache, log, cluster);
    // No cluster is returned with a checkout error, so it has to be checked in here or it would
    // stay checked out with nobody to release it.
    if (*error != nullptr) {
        *error = es_keep_first(*error, sq_cluster_cache_check_in(view->cache, log, cluster, 0));
        return SQ_CLUSTER_VIEW_CHECKOUT_ERROR;
    }
    *out = cluster;
    // Asked again now that the body is loaded, instead of relying on the answer given by the
    // header. A cluster that holds the chunklet but is marked corrupt counts as not reusable, so
    // it is never offered as an existing copy.
    if (holds(cluster, hash))
        return sq_cluster_has_corrupt(cluster) ? SQ_CLUSTER_VIEW_NOT_REUSABLE : SQ_CLUSTER_VIEW_HAS_CHUNKLET;
    return header_status(view, cluster, partial, false);
}

// Gives the checked-out `cluster` of `list` back as not reusable: written back at
// once and, with `journalled`, closed in the session journal. Errors are joined.
errstack_t *release_from(sq_cluster_view_t *view, log_t *log, array_t *list, sq_cluster_t *cluster,
                         bool journalled) {
    // Read first, because the cluster is not touched again after its check-in below.
    const uint32_t number = sq_cluster_get_number(cluster);
    uwide index = 0;
    TL_ASSERT(find_number(list, number, &index), "Cluster %u is not in cluster array.", number);
    // Later steps run even when an earlier one fails, so on return the cluster is checked in and
    // gone from the list whatever the error says. The reusable mark is taken away before the
    // allocator is told the cluster is free.
    errstack_t *error = sq_cluster_allocator_set_reusable(view->allocator, number, false, kWriteTag);
    sq_cluster_allocator_free(view->allocator, number, false);
    // Cleared so that header_status no longer applies the looser test for the current cluster to
    // this number.
    if (view->current == number)
        view->current = 0;
    error = es_keep_first(error, sq_cluster_cache_check_in(view->cache, log, cluster, SQ_CLUSTER_CACHE_WRITE_BACK));
    if (journalled && view->journal != nullptr)
        error = es_keep_first(error, sq_session_journal_close_cluster(view->journal, log, number));
    array_remove(list, index);
    return error;
}

// Walks `list` for a cluster to store the chunklet in; `*out` stays NULL when none
// serves. Unusable candidates leave the list.
errstack_t *try_list(sq_cluster_view_t *view, log_t *log, array_t *list, bool journalled, const uint8_t *hash,
                     bool look, sq_cluster_t **out, bool *has_chunklet) {
    *out = nullptr;
    *has_chunklet = false;
    uwide i = 0;
    sq_cluster_t *taken = nullptr;
    // The position advances only past a collision. With the list 5, 9, 12, a collision on 5 moves
    // to position 1; if 9 is then not reusable it is removed, 12 slides into position 1 and is
    // tested next.
    while (taken == nullptr && i < array_get_length(list)) {
        const uint32_t number = number_at(list, i);
        sq_cluster_t *cluster = nullptr;
        errstack_t *error = nullptr;
        const uint32_t status = test_candidate(view, log, number, hash, look, &cluster, &error);
        TL_ASSERT(error == nullptr || status == SQ_CLUSTER_VIEW_CHECKOUT_ERROR,
                  "Error stack is not NULL but checkout status is not in error.");
        // This relies on the numeric order of the statuses: those up to the collision status carry
        // a checked-out cluster, and the checkout error above them carries none.
        TL_ASSERT(status > SQ_CLUSTER_VIEW_COLLISION || cluster != nullptr, "Cluster should not be NULL.");
        switch (status) {
            case SQ_CLUSTER_VIEW_USABLE:
                count(view, log, SQ_STAT_CHECKOUT_THIN_SUCCESS);
                taken = cluster;
                break;
            // The cluster is kept checked out as in the usable case, but the flag tells the caller
            // that the chunklet is already there.
            case SQ_CLUSTER_VIEW_HAS_CHUNKLET:
                count(view, log, SQ_STAT_CHECKOUT_THIN_MATCH);
                taken = cluster;
                *has_chunklet = true;
                break;
            case SQ_CLUSTER_VIEW_NOT_REUSABLE:
                count(view, log, SQ_STAT_CHECKOUT_THIN_NOT_THIN);
                // The next candidate moves into its place.
                error = release_from(view, log, list, cluster, journalled);
                if (error != nullptr)
                    return error;
                break;
            case SQ_CLUSTER_VIEW_COLLISION:
                count(view, log, SQ_STAT_CHECKOUT_THIN_COLLISION);
                // The cluster stays in the list because the collision concerns this hash alone;
                // another chunklet may still go into it.
                error = sq_cluster_cache_check_in(view->cache, log, cluster, 0);
                if (error != nullptr)
                    return error;
                ++i;
                break;
            case SQ_CLUSTER_VIEW_CHECKOUT_ERROR:
                count(view, log, SQ_STAT_CHECKOUT_THIN_ERROR);
                TL_ASSERT(cluster == nullptr, "Cluster should be NULL.");
                return error;
            default:
                TL_FAIL("Unknown checkout status.");
        }
    }
    if (taken == nullptr)
        return nullptr;
    // A cluster that already has the chunklet may be full, so only its soundness is asserted. For
    // a new chunklet the usability test is repeated; its partial hash argument of 0 is ignored
    // because that part is switched off.
    if (*has_chunklet)
        TL_ASSERT(!sq_cluster_has_corrupt(taken), "Cluster is corrupt!");
    else
        TL_ASSERT(header_status(view, taken, 0, false) == SQ_CLUSTER_VIEW_USABLE, "Cluster is not reusable!");
    *out = taken;
    return nullptr;
}

// Takes batches from the allocator until one yields a cluster; the batches' numbers
// join the allocated set once the journal records them open. On failure they go
// back to the allocator.
errstack_t *allocate_more(sq_cluster_view_t *view, log_t *log, const uint8_t *hash, bool look, sq_cluster_t **out,
                          bool *has_chunklet) {
    array_t *fresh = array_create(sizeof(uint32_t));
    // One place more than the batch size, for the partly filled cluster that the allocator may
    // name in addition.
    array_t *batch = array_create_min_capacity(sizeof(uint32_t), view->batch + 1);
    sq_cluster_t *taken = nullptr;
    errstack_t *error = nullptr;
    // Ends only with a cluster or an error. A batch whose candidates are all rejected or collide
    // leads to another request, and the assertion below ensures that each successful request
    // brings at least one cluster.
    while (taken == nullptr && error == nullptr) {
        array_clear(batch);
        uint32_t fill = 0;
        error = sq_cluster_allocator_allocate(view->allocator, view->batch, &fill, batch);
        if (error != nullptr)
            break;
        if (fill != 0) {
            // Made current before the walk so that it is judged by the looser test, and put at the
            // front so that it is tried before the new clusters.
            view->current = fill;
            array_insert(batch, 0, &fill);
        }
        TL_ASSERT(array_get_length(batch) != 0, "Cluster allocator did not allocate us any clusters.");
        // Not journalled, because these clusters are recorded as open only after the loop; closing
        // a rejected one would refer to an entry not yet made.
        error = try_list(view, log, batch, false, hash, look, &taken, has_chunklet);
        // Appended after the walk, when rejected clusters have already left the batch, so the
        // fresh list holds just those the view still has. This also runs after an error, which
        // lets the cleanup below return them.
        array_append_array(batch, fresh);
    }
    // All surviving clusters are recorded, not just the chosen one, since the others join the
    // allocated list too and will be tried by later stores.
    if (error == nullptr && view->journal != nullptr)
        error = sq_session_journal_open_clusters(view->journal, log, fresh);
    if (error != nullptr) {
        uwide index = 0;
        // Named as the fill cluster only if it came with these batches. It is 0, for instance,
        // when the walk rejected it and release_from cleared the current number.
        const uint32_t fill = view->current != 0 && find_number(fresh, view->current, &index) ? view->current : 0;
        sq_cluster_allocator_release(view->allocator, fill, fresh, true);
        view->current = 0;
        // A cluster may already have been chosen when the journal fails. The caller receives none
        // in that case, so it is checked in here.
        if (taken != nullptr)
            error = es_keep_first(error, sq_cluster_cache_check_in(view->cache, log, taken, 0));
        taken = nullptr;
    } else {
        array_append_array(fresh, view->allocated);
    }
    array_destroy(batch);
    array_destroy(fresh);
    *out = taken;
    return error;
}

// Number of clusters whose estimated memory fits the configured header cache size. A zero estimate
// divides by 1 instead, and a size smaller than one cluster still gives 1.
uint64_t header_capacity(sq_settings *settings, sq_states *states) {
    const uint64_t share = sq_cluster_memory_estimate(settings, states);
    const uint64_t capacity = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE)) /
                              (share == 0 ? 1 : share);
    return std::max<uint64_t>(1, capacity);
}

}  // namespace

// Both marks match only between creation and destruction, and they enclose the other fields, so a
// wrong pointer or an overwritten end tends to show up here.
void sq_cluster_view_check(const sq_cluster_view_t *view) {
    TL_ASSERT(view != nullptr, "Cluster view is NULL.");
    TL_ASSERT(view->magic1 == SQ_CLUSTER_VIEW_MAGIC1, "Magic1.");
    TL_ASSERT(view->magic2 == SQ_CLUSTER_VIEW_MAGIC2, "Magic2.");
}

errstack_t *sq_cluster_view_create(log_t *log, sq_cluster_cache_t *cache, sq_settings *settings,
                                   sq_statistics_t *statistics, sq_states *states, sq_session_journal *journal,
                                   sq_cluster_view_t **out) {
    (void)log;
    *out = nullptr;
    // Created before the view is allocated, so the failure path has nothing to free.
    tl_mutex_t *mutex = tl_mutex_create("cluster view mutex", false, TL_MUTEX_RANK_NONE);
    if (mutex == nullptr)
        return es_create(SQ_ERROR_INTERNAL, "Error creating the cluster view mutex.");
    auto *view = new sq_cluster_view_t{};
    view->magic1 = SQ_CLUSTER_VIEW_MAGIC1;
    view->cache = cache;
    view->statistics = statistics;
    view->journal = journal;
    view->allocator = sq_cluster_cache_get_allocator(cache);
    view->table = sq_cluster_cache_get_cluster_table(cache);
    // Twice the header cache's capacity, but at least 1000: room for 300 clusters gives 600 and is
    // raised to 1000, while room for 4000 gives 8000.
    view->modified_capacity = std::max<uint64_t>(kMinimumModifiedCapacity, 2 * header_capacity(settings, states));
    view->mutex = mutex;
    view->modified.reserve(kMinimumModifiedCapacity);
    view->batch = static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_ALLOCATE_BATCH_COUNT));
    view->allocated = array_create_min_capacity(sizeof(uint32_t), 2 * static_cast<uwide>(view->batch));
    view->compact = sq_settings_get_integer(settings, SQ_SETTINGS_STORE_COMPACT_CLUSTERS) == 1;
    // Sampled once. The view keeps reporting this answer for its whole life, even if a
    // verification starts or ends later.
    view->reference_verification = states != nullptr && sq_verify_references_online_is_busy(states);
    view->magic2 = SQ_CLUSTER_VIEW_MAGIC2;
    *out = view;
    return nullptr;
}

void sq_cluster_view_destroy(sq_cluster_view_t *view) {
    sq_cluster_view_check(view);
    // Clusters still listed here would never go back to the allocator, so sq_cluster_view_complete
    // or a write of the modified set has to come first.
    TL_ASSERT(array_get_length(view->allocated) == 0, "Clusters are still allocated.");
    array_destroy(view->allocated);
    tl_mutex_destroy(view->mutex);
    view->magic1 = SQ_CLUSTER_VIEW_DEAD1;
    view->magic2 = SQ_CLUSTER_VIEW_DEAD2;
    delete view;
}

errstack_t *sq_cluster_view_check_out(sq_cluster_view_t *view, log_t *log, uint32_t number, uint32_t flags,
                                      sq_cluster_t **out) {
    sq_cluster_view_check(view);
    return sq_cluster_cache_check_out(view->cache, log, number, flags, out);
}

errstack_t *sq_cluster_view_check_out_budgeted(sq_cluster_view_t *view, log_t *log, sq_blob_budget_t *budget,
                                               uint32_t number, uint32_t flags, sq_cluster_t **out) {
    sq_cluster_view_check(view);
    return sq_cluster_cache_check_out_budgeted(view->cache, log, budget, number, flags, out);
}

errstack_t *sq_cluster_view_check_in(sq_cluster_view_t *view, log_t *log, sq_cluster_t *cluster, uint32_t flags) {
    sq_cluster_view_check(view);
    const uint32_t number = sq_cluster_get_number(cluster);
    // Number and modified state are read while the cluster is still checked out, since the pointer
    // is given up by the check-in. The change is noted even if the check-in fails.
    const bool modified = sq_cluster_is_modified(cluster);
    errstack_t *error = sq_cluster_cache_check_in(view->cache, log, cluster, flags);
    note_if_modified(view, number, modified);
    return error;
}

errstack_t *sq_cluster_view_get_store_cluster(sq_cluster_view_t *view, log_t *log, const uint8_t *hash, bool look,
                                              sq_cluster_t **out, bool *has_chunklet) {
    sq_cluster_view_check(view);
    TL_ASSERT(view->allocator != nullptr, "The cluster cache has no allocator.");
    *out = nullptr;
    *has_chunklet = false;
    sq_cluster_t *cluster = nullptr;
    // Clusters the view already owns are tried first, and here a rejected one is also closed in
    // the journal, where it was recorded as open.
    errstack_t *error = try_list(view, log, view->allocated, true, hash, look, &cluster, has_chunklet);
    if (error == nullptr && cluster == nullptr) {
        error = allocate_more(view, log, hash, look, &cluster, has_chunklet);
        TL_ASSERT(error != nullptr || cluster != nullptr, "No cluster returned.");
    }
    if (error != nullptr)
        return error;
    // Set for a cluster that already has the chunklet as well. If that one is full, the next store
    // that reaches it rates it not reusable and releases it.
    view->current = sq_cluster_get_number(cluster);
    if (view->statistics != nullptr) {
        const uint64_t data_end = sq_cluster_get_data_end(cluster);
        const uint64_t referenced_end = sq_cluster_get_last_referenced_end(cluster);
        sq_statistics_add_to_group(view->statistics, log, SQ_STAT_CLUSTER_REUSE_REFERENCED,
                                   sq_cluster_get_live_bytes(cluster), 1);
        // Counts the bytes behind the last referenced chunklet: data ending at 1000 with
        // references ending at 600 gives 400. The comparison yields 0 where the unsigned
        // subtraction would otherwise wrap.
        sq_statistics_add_to_group(view->statistics, log, SQ_STAT_CLUSTER_REUSE_TRUNCATE,
                                   data_end > referenced_end ? data_end - referenced_end : 0, 1);
        sq_statistics_add(view->statistics, log, SQ_STAT_CLUSTER_REUSE_ALLOC_COUNT, 1);
    }
    *out = cluster;
    return nullptr;
}

// The cluster must be in the allocated list; release_from asserts it. Its modified state is taken
// before the write-back, so a changed cluster still joins the modified set and is part of the next
// write's list unless shed earlier.
errstack_t *sq_cluster_view_release_cluster(sq_cluster_view_t *view, log_t *log, sq_cluster_t *cluster) {
    sq_cluster_view_check(view);
    const uint32_t number = sq_cluster_get_number(cluster);
    const bool modified = sq_cluster_is_modified(cluster);
    errstack_t *error = release_from(view, log, view->allocated, cluster, true);
    note_if_modified(view, number, modified);
    return error;
}

// The clusters a completed view hands back to the allocator: the allocated set, the
// current one among them to be filled further by a later view.
struct sq_cluster_view_released_t {
    array_t *clusters = nullptr;  // NULL when the view held none
    uint32_t fill = 0;
};

namespace {

using Released = sq_cluster_view_released_t;

// Closes the allocated clusters in the journal and takes them from the view.
errstack_t *close_allocated(sq_cluster_view_t *view, log_t *log, Released *released) {
    if (array_get_length(view->allocated) == 0)
        return nullptr;
    released->clusters = array_create_min_capacity(sizeof(uint32_t), array_get_length(view->allocated));
    array_append_array(view->allocated, released->clusters);
    released->fill = view->current;
    view->current = 0;
    array_clear(view->allocated);
    return view->journal != nullptr ? sq_session_journal_close_clusters(view->journal, log, released->clusters)
                                    : nullptr;
}

// Resets the record afterwards, which makes a second call do nothing.
void give_back(sq_cluster_view_t *view, Released *released) {
    if (released->clusters == nullptr)
        return;
    sq_cluster_allocator_release(view->allocator, released->fill, released->clusters, true);
    array_destroy(released->clusters);
    *released = Released{};
}

}  // namespace

errstack_t *sq_cluster_view_complete(sq_cluster_view_t *view, log_t *log) {
    sq_cluster_view_check(view);
    Released released;
    errstack_t *error = close_allocated(view, log, &released);
    give_back(view, &released);
    return error;
}

// Handle joining the two halves of a write. The start creates it and the end deletes it, so each
// start needs exactly one end, or the clusters in it are not given back.
struct sq_cluster_view_write_t {
    sq_cluster_cache_t *cache = nullptr;
    array_t *list = nullptr;         // the modified clusters written; NULL when none was
    errstack_t *completed = nullptr;  // the view's completion
    errstack_t *queued = nullptr;     // queueing the writes
    tl_deferred_sync_t *flush = nullptr;
    // Given back to the allocator once the writes have ended: another view that took
    // one of them while its write is under way would copy the whole body block the
    // write still reads before it could add a chunklet.
    sq_cluster_view_released_t released;
};

namespace {

// Touches just the handle's cache and list, not the view, and therefore needs no view mutex. The
// handle has to stay alive until the result is collected.
errstack_t *run_flush(void *argument) {
    auto *write = static_cast<sq_cluster_view_write_t *>(argument);
    return sq_cluster_cache_flush_list(write->cache, write->list);
}

// The first half of a write of the modified set, the flush started deferred or not.
sq_cluster_view_write_t *start_write(sq_cluster_view_t *view, log_t *log, bool deferred) {
    auto *write = new sq_cluster_view_write_t;
    write->cache = view->cache;
    {
        tl_mutex_hold hold(view->mutex);
        if (view->dirty) {
            // Copied and emptied under one hold of the mutex, so a cluster changed while the write
            // runs enters the emptied set and belongs to the next write. The dirty mark is left
            // for the end to settle.
            write->list = numbers_of(view->modified);
            view->modified.clear();
        } else {
            TL_ASSERT(view->modified.empty(), "There should be no unmodified clusters.");
        }
    }
    // Clusters taken but never changed (a store that failed before a chunklet went in)
    // are closed all the same: left open in the session journal, the session's next
    // delete or compaction that reaches them could not open them.
    write->completed = close_allocated(view, log, &write->released);
    // With nothing to write there is no write to wait for, so the clusters go back at once and the
    // end merely passes on the completion's error.
    if (write->list == nullptr) {
        give_back(view, &write->released);
        return write;
    }
    // A queueing error is stored instead of returned, because the end must still run to give the
    // clusters back and restore the modified set.
    write->queued = sq_cluster_cache_queue_back_list(view->cache, log, write->list);
    if (deferred) {
        write->flush = tl_deferred_sync_create();
        tl_deferred_sync_start_apart(write->flush, run_flush, write);
    }
    return write;
}

}  // namespace

sq_cluster_view_write_t *sq_cluster_view_write_modified_start(sq_cluster_view_t *view, log_t *log) {
    sq_cluster_view_check(view);
    return start_write(view, log, true);
}

// Consumes the handle. Collecting the flush has to precede giving the clusters back, and both
// precede the deletion, since the deferred flush reads the handle.
errstack_t *sq_cluster_view_write_modified_end(sq_cluster_view_t *view, log_t *log, sq_cluster_view_write_t *write) {
    sq_cluster_view_check(view);
    (void)log;  // the flush reports through the queue's log
    errstack_t *error = write->completed;
    array_t *list = write->list;
    if (list == nullptr) {
        delete write;
        return error;
    }
    errstack_t *written = write->queued;
    if (write->flush != nullptr) {
        written = es_keep_first(written, tl_deferred_sync_collect(write->flush));
        tl_deferred_sync_destroy(write->flush);
    } else {
        written = es_keep_first(written, sq_cluster_cache_flush_list(view->cache, list));
    }
    give_back(view, &write->released);
    delete write;
    // Depends on the write alone: the journal may drop these clusters once they are written, even
    // if closing the allocated ones failed.
    if (written == nullptr && view->journal != nullptr)
        sq_session_journal_forget_clusters(view->journal, list);
    error = es_keep_first(error, written);
    {
        tl_mutex_hold hold(view->mutex);
        if (error == nullptr) {
            // Clusters may have been modified since the start took the list, so the mark follows
            // what the set holds now.
            view->dirty = view->modified.empty() ? 0 : 1;
        } else {
            // Kept for the next write: the cache still holds them modified.
            for (uwide i = 0; i < array_get_length(list); ++i)
                add_modified(view, number_at(list, i));
        }
    }
    array_destroy(list);
    return error;
}

// Runs both halves in one call. No deferred flush is started, so the end performs the flush itself
// on the calling thread.
errstack_t *sq_cluster_view_write_modified(sq_cluster_view_t *view, log_t *log) {
    sq_cluster_view_check(view);
    return sq_cluster_view_write_modified_end(view, log, start_write(view, log, false));
}

// Treats the cluster's header as the truth and brings the allocator and the table into line with
// it. The skip-reuse flag 0x01 goes through the allocator, which expects the opposite sense: flag
// clear means reusable.
errstack_t *sq_cluster_view_correct_stale_flags(sq_cluster_view_t *view, log_t *log, sq_cluster_t *cluster) {
    sq_cluster_view_check(view);
    const uint32_t number = sq_cluster_get_number(cluster);
    const uint8_t flags = sq_cluster_get_summary(cluster);
    errstack_t *error = sq_cluster_allocator_check_reusable(view->allocator, number, (flags & 0x01) == 0);
    if (error != nullptr || view->table == nullptr)
        return error;
    // Handled one at a time, because the table's correction compares a whole set with a single
    // expected value, while the header may have some of these flags set and others clear.
    for (uint8_t flag : {uint8_t{0x02}, uint8_t{0x04}, uint8_t{0x08}, uint8_t{0x10}}) {
        const bool header_set = (flags & flag) != 0;
        bool changed = false;
        error = sq_cluster_table_correct_flags(view->table, number, flag, header_set, &changed);
        if (error != nullptr)
            return error;
        // The logged word is the table's old value, hence the opposite of the header: a flag set
        // in the header was "clear" in the table.
        if (changed)
            log_printf_optional(log, LOG_LEVEL_DEBUG, AS_MODULE,
                                "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the header. "
                                "Correcting. Internal reference #%s.",
                                number, sq_cluster_table_flag_name(flag), header_set ? "clear" : "set", "7916F0E2");
    }
    return nullptr;
}

errstack_t *sq_cluster_view_filter(sq_cluster_view_t *view, log_t *log, sq_cluster_cache_chunklet_filter_t *filter,
                                   uint32_t number, sq_statistics_t *statistics, bool keep, bool *inserted) {
    sq_cluster_view_check(view);
    bool modified = false;
    errstack_t *error =
        sq_cluster_cache_filter(view->cache, log, filter, number, statistics, keep, &modified, inserted);
    // The cluster itself is not visible here, so the cache reports the change through the flag. It
    // is noted even when the filter returns an error.
    note_if_modified(view, number, modified);
    return error;
}

errstack_t *sq_cluster_view_delete_temporary_body(sq_cluster_view_t *view, log_t *log, sq_cluster_t *cluster) {
    sq_cluster_view_check(view);
    return sq_cluster_cache_delete_temporary_body(view->cache, log, cluster);
}

errstack_t *sq_cluster_view_complete_cluster(sq_cluster_view_t *view, log_t *log, sq_cluster_t *cluster) {
    sq_cluster_view_check(view);
    return sq_cluster_cache_complete(view->cache, log, cluster);
}

errstack_t *sq_cluster_view_compact(sq_cluster_view_t *view, log_t *log, sq_cluster_t *cluster, uint64_t *freed,
                                    bool *done) {
    sq_cluster_view_check(view);
    // The cache is told whether its index has any size at present, so the answer can differ
    // between two compactions.
    const bool indexed = sq_cluster_cache_index_get_size(view->cache) != 0;
    return sq_cluster_cache_compact(view->cache, log, cluster, indexed, freed, done);
}

errstack_t *sq_cluster_view_verify_cluster(sq_cluster_view_t *view, log_t *log, sq_cluster_context_t *context,
                                           sq_cluster_t *cluster, bool full, bool *rebuilt) {
    sq_cluster_view_check(view);
    return sq_cluster_cache_verify(view->cache, log, context, cluster, full, rebuilt);
}

errstack_t *sq_cluster_view_get_chunklets(sq_cluster_view_t *view, log_t *log, sq_cluster_t *cluster,
                                          uint64_t request_value, void *extractor_context,
                                          sq_cluster_read_request_t *requests, uint32_t count) {
    sq_cluster_view_check(view);
    return sq_cluster_cache_get_chunklets(view->cache, log, cluster, request_value, extractor_context, requests,
                                          count);
}

errstack_t *sq_cluster_view_attach_log_entry(sq_cluster_view_t *view, log_t *log, tl_quarantine_event_t *event,
                                             uint32_t number) {
    sq_cluster_view_check(view);
    return sq_cluster_cache_attach_log_entry(view->cache, log, event, number);
}

uint64_t sq_cluster_view_index_lookup(sq_cluster_view_t *view, const uint8_t *hash, array_t *clusters) {
    sq_cluster_view_check(view);
    return sq_cluster_cache_index_lookup(view->cache, hash, clusters);
}

uint64_t sq_cluster_view_index_get_size(sq_cluster_view_t *view) {
    sq_cluster_view_check(view);
    return sq_cluster_cache_index_get_size(view->cache);
}

uint32_t sq_cluster_view_get_cluster_count(sq_cluster_view_t *view) {
    sq_cluster_view_check(view);
    return sq_cluster_cache_get_cluster_count(view->cache);
}

// Tells whether a cluster has been read at least three times in a row. Reads of cluster 7 count 1,
// 2, 3 and the third returns true; a read of another cluster in between starts again at 1. Reads
// by all threads share this one run.
bool sq_cluster_view_note_read(sq_cluster_view_t *view, uint32_t number) {
    sq_cluster_view_check(view);
    constexpr uint64_t kReadsBeforeLoad = 2;  // reads in a row of the cluster before this one
    uint64_t last = view->last_reads.load(std::memory_order_relaxed);
    uint64_t next = 0;
    do {
        // The upper 32 bits hold the cluster number and the lower 32 the count. Capping the count
        // at its largest value keeps the increment from carrying into the number.
        const uint64_t run = last >> 32 == number ? std::min<uint64_t>((last & 0xFFFFFFFF) + 1, 0xFFFFFFFF) : 1;
        next = uint64_t{number} << 32 | run;
    } while (!view->last_reads.compare_exchange_weak(last, next, std::memory_order_relaxed));
    return (next & 0xFFFFFFFF) > kReadsBeforeLoad;
}

uint32_t sq_cluster_view_get_highest_cluster(sq_cluster_view_t *view) {
    sq_cluster_view_check(view);
    return sq_cluster_cache_get_highest_cluster(view->cache);
}

uint32_t sq_cluster_view_get_counts(sq_cluster_view_t *view, uint64_t *pool_size, bool *index_in_use) {
    sq_cluster_view_check(view);
    return sq_cluster_cache_get_counts(view->cache, pool_size, index_in_use);
}

void sq_cluster_view_get_memory_usage(sq_cluster_view_t *view, sq_cluster_cache_memory_t *usage) {
    sq_cluster_view_check(view);
    sq_cluster_cache_get_memory_usage(view->cache, usage);
}

// Table and header log are both optional, and an absent one adds nothing.
uint64_t sq_cluster_view_get_disk_size(sq_cluster_view_t *view) {
    sq_cluster_view_check(view);
    uint64_t bytes = view->table != nullptr ? sq_cluster_table_get_disk_size(view->table) : 0;
    sq_cluster_header_log_t *chl = sq_cluster_cache_get_header_log(view->cache);
    if (chl != nullptr)
        bytes += sq_cluster_header_log_get_disk_size(chl);
    return bytes;
}

errstack_t *sq_cluster_view_get_log_offset(sq_cluster_view_t *view, uint32_t number, uint64_t *slot) {
    sq_cluster_view_check(view);
    *slot = 0;
    sq_cluster_header_log_t *chl = sq_cluster_cache_get_header_log(view->cache);
    if (chl == nullptr)
        return es_create(SQ_ERROR_INTERNAL, "The cluster header log is not available.");
    *slot = sq_cluster_header_log_get_offset(chl, number);
    return nullptr;
}

errstack_t *sq_cluster_view_test_table_flags(sq_cluster_view_t *view, uint32_t number, uint8_t flags, bool all,
                                             bool *result) {
    sq_cluster_view_check(view);
    *result = false;
    // Without a table the answer is false and no error, which a caller cannot tell from flags that
    // are clear.
    if (view->table == nullptr)
        return nullptr;
    return sq_cluster_table_test_flags(view->table, number, flags, all, result);
}

bool sq_cluster_view_reference_verification_busy(const sq_cluster_view_t *view) {
    sq_cluster_view_check(view);
    return view->reference_verification != 0;
}

sq_cluster_cache_t *sq_cluster_view_get_cluster_cache(const sq_cluster_view_t *view) {
    sq_cluster_view_check(view);
    return view->cache;
}

// May include clusters that the cache has meanwhile written, since those leave the set only when
// it is full or at the next write.
uint64_t sq_cluster_view_get_modified_count(sq_cluster_view_t *view) {
    sq_cluster_view_check(view);
    tl_mutex_hold hold(view->mutex);
    return view->modified.size();
}

bool sq_cluster_view_journal_clusters_t::is_written(uint32_t cluster) {
    return sq_cluster_cache_is_written(cache_, cluster);
}

errstack_t *sq_cluster_view_journal_clusters_t::write_out(log_t *log, const array_t *clusters) {
    // The cache function takes a list it may alter, while the caller's is const, so it works on a
    // copy that is destroyed here whether or not the write succeeds.
    array_t *list = array_duplicate(clusters);
    errstack_t *error = sq_cluster_cache_write_back_list(cache_, log, list);
    array_destroy(list);
    return error;
}
