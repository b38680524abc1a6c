/*
 * Hands out cluster numbers, turns new numbers into cluster objects, and has cluster bodies
 * preallocated by a background thread. The allocator serves kept numbers first, then asks its
 * reuse table, which prefers a run of the cluster table with enough reusable clusters and
 * otherwise goes on to fresh numbers above the highest recorded one. The allocator's list of
 * allocated ranges is what keeps a number from being given out twice, and its mutex is taken
 * before the reuse table's. The creator and the preallocator each work under a mutex of their own
 * and are not called by the allocator.
 */
#include "cluster/sq_cluster_allocation.h"

#include <algorithm>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_body_tree.h"
#include "cluster/sq_cluster_pool.h"
#include "cluster/sq_cluster_table.h"
#include "containers/array.h"
#include "containers/hash_table.h"
#include "containers/tl_range_list.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_cluster_allocation";

namespace {

// Create stores the live pair and destroy writes the dead pair just before delete, so a destroyed
// object no longer passes its check function. Each dead value is the bitwise complement of its
// live one, for example 0xB96C34F8 and 0x4693CB07.
constexpr uint32_t REUSE_MAGIC1 = 0xB96C34F8, REUSE_MAGIC2 = 0xC982AACB, REUSE_DEAD1 = 0x4693CB07,
                   REUSE_DEAD2 = 0x367D5534;
constexpr uint32_t ALLOCATOR_MAGIC1 = 0xE9620F78, ALLOCATOR_MAGIC2 = 0xD728640F, ALLOCATOR_DEAD1 = 0x169DF087,
                   ALLOCATOR_DEAD2 = 0x28D79BF0;
constexpr uint32_t CREATOR_MAGIC1 = 0x10EB39B1, CREATOR_MAGIC2 = 0x8C58C091, CREATOR_DEAD1 = 0xEF14C64E,
                   CREATOR_DEAD2 = 0x73A73F6E;
constexpr uint32_t PRE_MAGIC1 = 0xBF6751AE, PRE_MAGIC2 = 0xAA2C9307, PRE_DEAD1 = 0x4098AE51, PRE_DEAD2 = 0x55D36CF8;

uint32_t limit_of(const sq_settings *settings) {
    return static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MAX_CLUSTER_COUNT));
}

// R past `n`: n + 1, or 0 once the limit is reached.
uint32_t past(uint32_t n, uint32_t limit) { return n >= limit ? 0 : n + 1; }

errstack_t *full(const char *reference) {
    errstack_t *error = es_create(SQ_ERROR_FULL, "Internal reference: #%s.", reference);
    es_push(error, "Cluster reuse table reached cluster limit.");
    es_push(error, "Strathom is full.");
    return error;
}

void check_allocator(const sq_cluster_allocator_t *a) {
    if (a == nullptr) {
        TL_FAIL("Cluster allocator is NULL.");
        return;
    }
    TL_ASSERT(a->magic1 == ALLOCATOR_MAGIC1, "Magic1.");
    TL_ASSERT(a->magic2 == ALLOCATOR_MAGIC2, "Magic2.");
}

void check_creator(const sq_cluster_creator_t *c) {
    if (c == nullptr) {
        TL_FAIL("Cluster creator is NULL.");
        return;
    }
    TL_ASSERT(c->magic1 == CREATOR_MAGIC1, "Cluster creator MAG1.");
    TL_ASSERT(c->magic2 == CREATOR_MAGIC2, "Cluster creator MAG2.");
}

void check_preallocator(const sq_cluster_preallocator_t *p) {
    if (p == nullptr) {
        TL_FAIL("Cluster preallocator is NULL.");
        return;
    }
    TL_ASSERT(p->magic1 == PRE_MAGIC1, "Mag1.");
    TL_ASSERT(p->magic2 == PRE_MAGIC2, "Mag2.");
}

// Gives one number back under the allocator mutex.
void give_back(sq_cluster_allocator_t *a, uint32_t cluster, bool keep) {
    // A kept number stays in the allocated list, so the reuse table cannot hand it out while it
    // waits in `kept`. Once `kept` is full the number is really freed, even when the caller asked
    // to keep it.
    if (keep && a->kept.size() < SQ_CLUSTER_ALLOCATOR_KEPT_MAX)
        a->kept.push_back(cluster);
    else
        tl_range_list_remove(a->allocated, cluster, cluster);
}

}  // namespace

// ---- Reuse table ------------------------------------------------------------------------------

namespace {

constexpr uint8_t SKIP_REUSE = 0x01;

// `unknown` means the flag is not cached. walk_current gives up on it, while first_candidate
// accepts it, so a number can be handed out before its flag has been read.
enum class Reuse { no, yes, unknown };

void check_reuse(const sq_cluster_reuse_table_t *r) {
    if (r == nullptr) {
        TL_FAIL("Cluster reuse table is NULL.");
        return;
    }
    TL_ASSERT(r->magic1 == REUSE_MAGIC1, "MAG1.");
    TL_ASSERT(r->magic2 == REUSE_MAGIC2, "MAG2.");
}

// Reuse state of n as far as known without reading the cluster table.
Reuse reuse_state(const sq_cluster_reuse_table_t *r, uint32_t n) {
    if (n == 0 || n > r->limit)
        return Reuse::no;
    // Tested before the table, because a reuse table without a cluster table still has fresh
    // numbers; everything below the fresh mark then counts as not reusable.
    if (r->fresh != 0 && n >= r->fresh)
        return Reuse::yes;
    if (r->table == nullptr)
        return Reuse::no;
    // The flag means "skip", so a clear flag is the reusable case.
    switch (sq_cluster_table_test_flags_cached(r->table, n, SKIP_REUSE, false)) {
    case 0:
        return Reuse::yes;
    case 1:
        return Reuse::no;
    default:
        return Reuse::unknown;
    }
}

// Keeps the fresh mark above each number that is handed out or recorded. With fresh 10 and n 12 it
// becomes 13, and 10 and 11 are from then on judged by their flags. With a limit of 12 it becomes
// 0, meaning no fresh numbers are left.
void advance_fresh(sq_cluster_reuse_table_t *r, uint32_t n) {
    if (r->fresh != 0 && n >= r->fresh)
        r->fresh = past(n, r->limit);
}

// First number from n on that is free and fresh, or whose flag is clear or not cached.
uint32_t first_candidate(const sq_cluster_reuse_table_t *r, const tl_range_list_t *allocated, uint32_t n) {
    for (uint32_t c = n; c != 0 && c <= r->limit; c = past(c, r->limit))
        if (!tl_range_list_contains(allocated, c, c) && reuse_state(r, c) != Reuse::no)
            return c;
    return 0;
}

// Makes the run with the most reusable clusters current (pinned), or the run of the
// fresh mark when none has T.
errstack_t *pick_run(sq_cluster_reuse_table_t *r, const tl_range_list_t *allocated) {
    // The search works on a copy of the allocated ranges with everything from the fresh mark up
    // added, so only recorded clusters that are free count towards the threshold. The caller's
    // list stays as it was.
    tl_range_list_t *excluded = tl_range_list_duplicate(allocated);
    if (r->fresh != 0)
        tl_range_list_add(excluded, r->fresh, 0xFFFFFFFFu);
    uint32_t first = 0;
    uint64_t count = 0;
    errstack_t *error = sq_cluster_table_find_best_run(r->table, SKIP_REUSE, false, excluded, &first, &count);
    tl_range_list_destroy(excluded);
    if (error != nullptr)
        return error;
    // A sparse run is passed over only while fresh numbers remain. With threshold 100, a best run
    // of 40 and fresh 5001, the run holding 5001 is chosen; with fresh 0 the run of 40 is used
    // after all, and only a count of 0 means full.
    if (count < r->threshold) {
        if (r->fresh != 0)
            first = sq_cluster_table_run_first_cluster(r->table, r->fresh);
        else if (count == 0)
            return full("EE0315DF");
    }
    // The run is already pinned, so only N moves on, to the next candidate. That search ends at
    // the limit, not at the end of the run.
    if (first == r->current) {
        r->next = first_candidate(r, allocated, r->next);
        return nullptr;
    }
    // Only one run is pinned at a time: the old one is released before the new one is pinned, and
    // current is changed after both calls have succeeded.
    if (r->current != 0) {
        error = sq_cluster_table_pin_range(r->table, r->current, r->current, SKIP_REUSE, 0);
        if (error != nullptr)
            return error;
    }
    error = sq_cluster_table_pin_range(r->table, first, first, SKIP_REUSE, 1);
    if (error != nullptr)
        return error;
    r->current = first;
    r->next = first_candidate(r, allocated, first);
    return nullptr;
}

// The walk from N through the current run; 0 in `*taken` when it has to give up.
errstack_t *walk_current(sq_cluster_reuse_table_t *r, const tl_range_list_t *allocated, uint32_t *taken) {
    *taken = 0;
    uint32_t c = r->next;
    // Set when the table search below has itself found c with a clear flag, so the cached state
    // need not be asked again. The allocated list is still checked, since that search knows
    // nothing of it.
    bool verified = false;
    while (c != 0) {
        if (!tl_range_list_contains(allocated, c, c)) {
            if (verified) {
                *taken = c;
                return nullptr;
            }
            const Reuse state = reuse_state(r, c);
            if (state == Reuse::yes) {
                *taken = c;
                return nullptr;
            }
            // Gives up rather than read the table here; the caller sees 0 and chooses a run again.
            if (state == Reuse::unknown)
                return nullptr;
            // N moves only over numbers that are marked as not reusable. An allocated number
            // leaves it in place, because that number may be freed later and still be reusable.
            if (c == r->next)
                r->next = past(r->next, r->limit);
        }
        if (c >= r->limit || (r->fresh != 0 && c >= r->fresh))
            return nullptr;
        c += 1;
        verified = false;
        // Jumps straight to the next clear flag below the fresh mark. If there is none, c lands on
        // the fresh mark and the walk ends with 0, leaving fresh numbers to the caller. Without a
        // fresh mark the walk goes one number at a time up to the limit.
        if (r->fresh != 0) {
            uint32_t found = 0;
            errstack_t *error = sq_cluster_table_find_next(r->table, c, r->fresh, SKIP_REUSE, false, &found);
            if (error != nullptr)
                return error;
            c = found != 0 ? found : r->fresh;
            verified = found != 0;
            if (c >= r->fresh)
                return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

// The cluster table is borrowed: destroy unpins the current run but does not free the table. When
// a table is given, its own highest cluster replaces the `highest` argument.
sq_cluster_reuse_table_t *sq_cluster_reuse_table_create(sq_cluster_table_t *table, sq_statistics_t *statistics,
                                                        log_t *log, uint32_t limit, uint32_t threshold,
                                                        uint32_t highest) {
    auto *r = new sq_cluster_reuse_table_t{};
    r->magic1 = REUSE_MAGIC1;
    r->magic2 = REUSE_MAGIC2;
    r->table = table;
    r->mutex = tl_mutex_create("cluster reuse table mutex", false, TL_MUTEX_RANK_NONE);
    r->limit = limit;
    if (table != nullptr)
        highest = sq_cluster_table_get_highest_cluster(table);
    // Highest 41 with limit 100 gives fresh 42; highest 100 gives 0, so nothing fresh is left. The
    // comparison also keeps highest + 1 from wrapping.
    r->fresh = highest >= limit ? 0 : highest + 1;
    r->threshold = threshold;
    r->statistics = statistics;
    r->log = log;
    return r;
}

void sq_cluster_reuse_table_destroy(sq_cluster_reuse_table_t *r) {
    if (r == nullptr)
        return;
    check_reuse(r);
    if (r->current != 0) {
        // The function has no way to return an error, so a failed unpin is dropped and the
        // teardown goes on.
        errstack_t *error = sq_cluster_table_pin_range(r->table, r->current, r->current, SKIP_REUSE, 0);
        if (error != nullptr)
            es_destroy(error);
    }
    tl_mutex_destroy(r->mutex);
    r->magic1 = REUSE_DEAD1;
    r->magic2 = REUSE_DEAD2;
    delete r;
}

// Chooses a number but does not add it to `allocated`. The caller has to do that, and keep the
// list unchanged during the call; sq_cluster_allocator_allocate does both under its own mutex.
errstack_t *sq_cluster_reuse_table_next_cluster(sq_cluster_reuse_table_t *r, const tl_range_list_t *allocated,
                                                uint32_t *cluster) {
    check_reuse(r);
    tl_mutex_hold hold(r->mutex);
    *cluster = 0;
    // Without a table there is nothing to reuse, so numbers are simply counted up from the fresh
    // mark until the limit.
    if (r->table == nullptr) {
        if (r->fresh == 0)
            return full("E857EFF4");
        TL_ASSERT(!tl_range_list_contains(allocated, r->fresh, r->fresh), "Next unused cluster is excluded.");
        *cluster = r->fresh;
        r->fresh = past(r->fresh, r->limit);
        return nullptr;
    }
    errstack_t *error = r->current == 0 ? pick_run(r, allocated) : nullptr;
    uint32_t c = 0;
    if (error == nullptr)
        error = walk_current(r, allocated, &c);
    if (error == nullptr && c == 0) {
        // The current run is used up or needs reading: choose again and step on from N.
        error = pick_run(r, allocated);
        // Unlike the walk, this accepts a number whose flag is not cached. It may also leave the
        // current run and go on to the limit, so "full" is reported only after the candidates from
        // N onwards are used up.
        for (c = r->next; error == nullptr && c != 0; c = past(c, r->limit))
            if (!tl_range_list_contains(allocated, c, c) && reuse_state(r, c) != Reuse::no)
                break;
    }
    if (error != nullptr)
        return error;
    if (c == 0)
        return full("E857EFF4");
    advance_fresh(r, c);
    *cluster = c;
    return nullptr;
}

// ---- Allocator --------------------------------------------------------------------------------

errstack_t *sq_cluster_allocator_create(sq_cluster_table_t *table, sq_statistics_t *statistics, log_t *log,
                                        sq_settings *settings, uint32_t highest, sq_cluster_allocator_t **out) {
    // Fresh numbers start above the table's highest cluster even when none is reused.
    if (table != nullptr)
        highest = std::max(highest, sq_cluster_table_get_highest_cluster(table));
    // Must come after the table's highest cluster has been taken into `highest`. With reuse turned
    // off the reuse table gets no cluster table and gives out fresh numbers only.
    if (sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS) == 0)
        table = nullptr;
    auto *a = new sq_cluster_allocator_t{};
    a->magic1 = ALLOCATOR_MAGIC1;
    a->magic2 = ALLOCATOR_MAGIC2;
    a->mutex = tl_mutex_create("cluster allocator mutex", false, TL_MUTEX_RANK_NONE);
    a->limit = limit_of(settings);
    a->reuse = sq_cluster_reuse_table_create(
        table, statistics, log, a->limit,
        static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_TABLE_REUSE_THRESHOLD)), highest);
    a->log = log;
    a->allocated = tl_range_list_create();
    // Numbers above the limit are entered as allocated for good, so no search can pick them. At a
    // limit of 0xFFFFFFFF there is no such range, and limit + 1 would wrap to 0.
    if (a->limit != 0xFFFFFFFFu)
        tl_range_list_add(a->allocated, a->limit + 1, 0xFFFFFFFFu);
    a->fill.reserve(1024);
    *out = a;
    return nullptr;
}

void sq_cluster_allocator_destroy(sq_cluster_allocator_t *a) {
    if (a == nullptr)
        return;
    check_allocator(a);
    // The range above the limit and the kept numbers are in the list without being in use. Both
    // have to come out first, or the check for clusters still allocated would fail.
    if (a->limit != 0xFFFFFFFFu)
        tl_range_list_remove(a->allocated, a->limit + 1, 0xFFFFFFFFu);
    for (uint32_t cluster : a->kept)
        tl_range_list_remove(a->allocated, cluster, cluster);
    TL_ASSERT(tl_range_list_count(a->allocated) == 0, "Clusters are still allocated.");
    tl_range_list_destroy(a->allocated);
    sq_cluster_reuse_table_destroy(a->reuse);
    tl_mutex_destroy(a->mutex);
    a->magic1 = ALLOCATOR_DEAD1;
    a->magic2 = ALLOCATOR_DEAD2;
    delete a;
}

// Appends `count` numbers to `clusters` and may also give a fill cluster in `*fill`, 0 if there is
// none. It is all or nothing: on failure the array goes back to its old length and the numbers
// taken by this call are freed.
errstack_t *sq_cluster_allocator_allocate(sq_cluster_allocator_t *a, uint32_t count, uint32_t *fill,
                                          array_t *clusters) {
    check_allocator(a);
    TL_ASSERT(clusters != nullptr, "Cluster number array is NULL.");
    TL_ASSERT(array_element_size(clusters) == sizeof(uint32_t), "Cluster number array elements are wrong type.");
    TL_ASSERT(count != 0, "Asked to allocate 0 clusters.");
    tl_mutex_hold hold(a->mutex);
    *fill = 0;
    // The array may already hold numbers from earlier calls; a rollback must not touch those.
    const uwide start = array_get_length(clusters);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t cluster = 0;
        // Kept numbers never left the allocated list, so they are not added again.
        if (!a->kept.empty()) {
            cluster = a->kept.back();
            a->kept.pop_back();
        } else {
            errstack_t *error = sq_cluster_reuse_table_next_cluster(a->reuse, a->allocated, &cluster);
            if (error != nullptr) {
                // Everything this call took is free again, kept numbers included.
                for (uwide k = start; k < array_get_length(clusters); ++k) {
                    const uint32_t taken = *static_cast<uint32_t *>(array_get(clusters, k));
                    tl_range_list_remove(a->allocated, taken, taken);
                }
                array_resize(clusters, start);
                return error;
            }
            tl_range_list_add(a->allocated, cluster, cluster);
        }
        array_append(clusters, &cluster);
    }
    if (array_get_length(clusters) > 0 && !a->fill.empty()) {
        // The key is the first number in the array, possibly from an earlier call. Entry 0 is the
        // starting choice, and a later entry replaces it if it is larger but not above the key.
        // With fill {4, 9, 6} and key 7, 9 fails the bound and 6 replaces 4.
        const uint32_t key = *static_cast<uint32_t *>(array_get(clusters, 0));
        size_t chosen = 0;
        for (size_t i = 1; i < a->fill.size(); ++i)
            if (a->fill[i] > a->fill[chosen] && a->fill[i] <= key)
                chosen = i;
        const uint32_t candidate = a->fill[chosen];
        // The entry is dropped from the list whether or not it can be used. If its number is still
        // in the allocated list, in use or kept, it is not handed out and `*fill` stays 0.
        a->fill.erase(a->fill.begin() + static_cast<long>(chosen));
        if (!tl_range_list_contains(a->allocated, candidate, candidate)) {
            tl_range_list_add(a->allocated, candidate, candidate);
            *fill = candidate;
        }
    }
    return nullptr;
}

void sq_cluster_allocator_free(sq_cluster_allocator_t *a, uint32_t cluster, bool keep) {
    check_allocator(a);
    tl_mutex_hold hold(a->mutex);
    give_back(a, cluster, keep);
}

// Gives back a whole set of numbers together with its fill cluster. Pass 0 for `fill` when there
// is none.
void sq_cluster_allocator_release(sq_cluster_allocator_t *a, uint32_t fill, array_t *clusters, bool keep) {
    check_allocator(a);
    TL_ASSERT(array_element_size(clusters) == sizeof(uint32_t), "Array is not an array of cluster numbers.");
    tl_mutex_hold hold(a->mutex);
    // Goes backwards because allocate takes from the end of `kept`: giving back 5, 6, 7 pushes 7,
    // 6, 5, and the next calls get 5, 6, 7 again.
    for (uwide i = array_get_length(clusters); i-- > 0;) {
        const uint32_t cluster = *static_cast<uint32_t *>(array_get(clusters, i));
        // The fill cluster may also be in the array. It is skipped here because it is given back
        // once below; twice would put the same number into `kept` two times.
        if (cluster != fill)
            give_back(a, cluster, keep);
    }
    if (fill != 0) {
        // The fill cluster is kept whatever `keep` says, as long as there is room, and is
        // remembered as a candidate for a later allocate.
        give_back(a, fill, true);
        a->fill.push_back(fill);
    }
}

namespace {

// Records a reuse state under both mutexes.
errstack_t *record_reusable(sq_cluster_reuse_table_t *r, uint32_t cluster, bool reusable, uint32_t reason) {
    errstack_t *error = nullptr;
    if (r->table != nullptr) {
        error = sq_cluster_table_set_flags(r->table, cluster, SKIP_REUSE, !reusable, reason);
        // A cluster that becomes reusable behind N would be missed by the walk, so N goes back to
        // it. With current 100 and N 150, freeing 120 sets N to 120. Clusters outside that range
        // leave N alone.
        if (error == nullptr && reusable && r->current != 0 && cluster >= r->current && cluster < r->next)
            r->next = cluster;
    }
    // Once a number has been recorded it is no longer fresh, and its flag decides from here on.
    advance_fresh(r, cluster);
    return error;
}

}  // namespace

errstack_t *sq_cluster_allocator_set_reusable(sq_cluster_allocator_t *a, uint32_t cluster, bool reusable,
                                              uint32_t reason) {
    check_allocator(a);
    TL_ASSERT(cluster != 0, "Invalid cluster number.");
    tl_mutex_hold hold(a->mutex);
    // Same order as in allocate, which enters the reuse table with the allocator mutex held.
    // Taking the two the other way round could deadlock.
    tl_mutex_hold reuse(a->reuse->mutex);
    return record_reusable(a->reuse, cluster, reusable, reason);
}

// Compares the recorded state with what the caller knows and corrects the table if they differ.
// This is where a number handed out with an uncached flag can be put right.
errstack_t *sq_cluster_allocator_check_reusable(sq_cluster_allocator_t *a, uint32_t cluster, bool expected) {
    check_allocator(a);
    tl_mutex_hold hold(a->mutex);
    sq_cluster_reuse_table_t *r = a->reuse;
    tl_mutex_hold reuse(r->mutex);
    if (r->table == nullptr) {
        advance_fresh(r, cluster);
        return nullptr;
    }
    bool recorded = false;
    if (cluster == 0 || cluster > r->limit) {
        recorded = false;
    } else if (r->fresh != 0 && cluster >= r->fresh) {
        recorded = true;
    } else {
        bool skip = false;
        // Not limited to cached flags, unlike reuse_state, and so it can fail.
        errstack_t *error = sq_cluster_table_test_flags(r->table, cluster, SKIP_REUSE, false, &skip);
        if (error != nullptr)
            return error;
        recorded = !skip;
    }
    if (recorded == expected || cluster == 0) {
        advance_fresh(r, cluster);
        return nullptr;
    }
    log_printf_optional(r->log, LOG_LEVEL_DEBUG, AS_MODULE,
                        "Cluster reuse table cluster %llu, incorrectly recorded as %s, correcting...",
                        static_cast<unsigned long long>(cluster), recorded ? "reusable" : "not reusable");
    return record_reusable(r, cluster, expected, SQ_CLUSTER_TABLE_QUIET);
}

uint32_t sq_cluster_allocator_kept_count(sq_cluster_allocator_t *a) {
    check_allocator(a);
    tl_mutex_hold hold(a->mutex);
    return static_cast<uint32_t>(a->kept.size());
}

// Also true for kept numbers and for numbers above the limit, since both are in the allocated
// list.
bool sq_cluster_allocator_is_allocated(sq_cluster_allocator_t *a, uint32_t cluster) {
    check_allocator(a);
    tl_mutex_hold hold(a->mutex);
    return tl_range_list_contains(a->allocated, cluster, cluster);
}

// ---- Creator ----------------------------------------------------------------------------------

errstack_t *sq_cluster_creator_create(sq_settings *settings, sq_states *states, sq_statistics_t *statistics, log_t *log,
                                      uint32_t count, uint32_t highest, sq_cluster_body_tree_t *tree,
                                      sq_cluster_pool_t *pool, sq_cluster_creator_t **out) {
    auto *c = new sq_cluster_creator_t{};
    c->magic1 = CREATOR_MAGIC1;
    c->magic2 = CREATOR_MAGIC2;
    c->settings = settings;
    c->states = states;
    c->statistics = statistics;
    c->tree = tree;
    c->pool = pool;
    c->mutex = tl_mutex_create("cluster creator mutex", false, TL_MUTEX_RANK_NONE);
    c->count = count;
    c->highest = highest;
    c->limit = limit_of(settings);
    // Holds the numbers up to `highest` that have no cluster yet: gaps that were jumped over and
    // clusters that were abandoned. Numbers above `highest` are new without being listed.
    c->new_numbers = hash_table_create(HASH_TABLE_LINEAR, 1024, sizeof(uint32_t), 0);
    if (statistics != nullptr)
        sq_statistics_set(statistics, log, SQ_STAT_HIGHEST_CLUSTER_NUMBER, count);
    *out = c;
    return nullptr;
}

void sq_cluster_creator_destroy(sq_cluster_creator_t *c) {
    if (c == nullptr)
        return;
    check_creator(c);
    hash_table_destroy(c->new_numbers);
    tl_mutex_destroy(c->mutex);
    c->magic1 = CREATOR_DEAD1;
    c->magic2 = CREATOR_DEAD2;
    delete c;
}

errstack_t *sq_cluster_creator_create_cluster(sq_cluster_creator_t *c, log_t *log, uint32_t cluster,
                                              sq_cluster_t **out) {
    check_creator(c);
    *out = nullptr;
    tl_mutex_hold hold(c->mutex);
    // Numbers can be created in any order, but each only once unless it has been abandoned in
    // between.
    if (cluster <= c->highest)
        TL_ASSERT(hash_table_find(c->new_numbers, &cluster) != nullptr, "Cluster is not new.");
    if (cluster > c->limit) {
        errstack_t *error = es_create(SQ_ERROR_FULL, "Reached maximum number of clusters.");
        es_push(error, "Strathom is full.");
        return error;
    }
    // Done before any field changes, so a failure leaves the creator as it was and the number
    // still new.
    errstack_t *error = sq_cluster_body_tree_ensure_directories(c->tree, log, cluster);
    if (error != nullptr)
        return error;
    // Creating 10 when the highest is 7 adds 8, 9 and 10; 10 is taken out again below, and 8 and 9
    // stay new. The test for 0 ends the loop if n wraps after 0xFFFFFFFF.
    for (uint32_t n = c->highest + 1; n <= cluster && n != 0; ++n)
        hash_table_add(c->new_numbers, &n, nullptr);
    if (cluster > c->highest) {
        c->highest = cluster;
        if (c->statistics != nullptr)
            sq_statistics_set(c->statistics, log, SQ_STAT_HIGHEST_CLUSTER_NUMBER, cluster);
    }
    sq_cluster_t *made = sq_cluster_pool_get(c->pool, cluster, true);
    sq_cluster_mark_modified(made, 6);
    c->count += 1;
    hash_table_remove(c->new_numbers, &cluster);
    *out = made;
    return nullptr;
}

// Undoes create_cluster: the number becomes new again and the cluster goes back to the pool.
// `highest` is not lowered, which is why the number has to be listed. The number is read before
// the put, while the cluster is still held.
void sq_cluster_creator_abandon_cluster(sq_cluster_creator_t *c, sq_cluster_t *cluster) {
    check_creator(c);
    tl_mutex_hold hold(c->mutex);
    const uint32_t number = sq_cluster_get_number(cluster);
    hash_table_add(c->new_numbers, &number, nullptr);
    c->count -= 1;
    sq_cluster_pool_put(c->pool, cluster);
}

bool sq_cluster_creator_is_new(sq_cluster_creator_t *c, uint32_t cluster) {
    check_creator(c);
    tl_mutex_hold hold(c->mutex);
    return cluster > c->highest || hash_table_find(c->new_numbers, &cluster) != nullptr;
}

uint32_t sq_cluster_creator_get_count(sq_cluster_creator_t *c) {
    check_creator(c);
    tl_mutex_hold hold(c->mutex);
    return c->count;
}

uint32_t sq_cluster_creator_get_highest(sq_cluster_creator_t *c) {
    check_creator(c);
    tl_mutex_hold hold(c->mutex);
    return c->highest;
}

// ---- Preallocator -----------------------------------------------------------------------------

namespace {

// Brings `done` up to `requested`, one range at a time. `stop` is looked at only between ranges,
// so a preallocation already under way is finished first.
void preallocate_thread(void *argument) {
    auto *p = static_cast<sq_cluster_preallocator_t *>(argument);
    tl_mutex_hold hold(p->mutex);
    while (!p->stop) {
        // A pending error also puts the worker to sleep, so that it does not repeat a failing call
        // in a loop. The next request clears the error and wakes it.
        if (p->pending != nullptr || p->requested == p->done) {
            condition_wait(p->work);
            continue;
        }
        const uint32_t first = p->done + 1;
        const uint32_t count = p->requested - p->done;
        // The mutex is let go during the slow file work so that requests can still come in.
        // `first` and `count` are local copies, so a `requested` raised meanwhile is picked up in
        // the next round. The mutex must be held again before `hold` goes out of scope.
        tl_mutex_unlock(p->mutex);
        errstack_t *error = sq_cluster_body_tree_preallocate(p->tree, p->log, first, count, p->size);
        tl_mutex_lock(p->mutex);
        if (error != nullptr) {
            es_push(error, "Preallocation failed for cluster %u with count %u.", first, count);
            log_error_stack(p->log, LOG_LEVEL_ERROR, __FILE__, "", __LINE__, error);
            // `done` is left alone, so a retry starts from the same first cluster.
            p->pending = error;
        } else {
            p->done += count;
        }
        // Sent on failure too, or callers waiting for this range would never see the error.
        condition_broadcast(p->finished);
    }
}

}  // namespace

errstack_t *sq_cluster_preallocator_create(log_t *log, sq_cluster_body_tree_t *tree, sq_statistics_t *statistics,
                                           sq_settings *settings, sq_cluster_preallocator_t **out) {
    *out = nullptr;
    auto *p = new sq_cluster_preallocator_t{};
    p->magic1 = PRE_MAGIC1;
    p->magic2 = PRE_MAGIC2;
    p->log = log;
    p->tree = tree;
    p->statistics = statistics;
    p->low = static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_ALLOCATE_LOW_THRESHOLD));
    p->high = static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD));
    TL_ASSERT(p->low != 0, "Do not instantiate the preallocator if it is disabled.");
    p->size = sq_cluster_body_tree_get_capacity(tree);
    p->limit = limit_of(settings);
    // What the tree already has counts as done, so the worker starts out idle.
    p->done = p->requested = sq_cluster_body_tree_get_highest(tree);
    p->mutex = tl_mutex_create("preallocator", false, TL_MUTEX_RANK_NONE);
    p->work = condition_create(p->mutex);
    p->finished = condition_create(p->mutex);
    // Started last, because the thread uses the mutex, the conditions and the other fields at
    // once.
    p->thread = tl_thread_create(preallocate_thread, p, "preallocator");
    if (p->thread == nullptr) {
        condition_destroy(p->work);
        condition_destroy(p->finished);
        tl_mutex_destroy(p->mutex);
        delete p;
        return es_create_os("Error starting the preallocator thread.");
    }
    *out = p;
    return nullptr;
}

// Makes sure `cluster` is preallocated and keeps the worker ahead of it. It blocks only if the
// worker has not yet reached that number.
errstack_t *sq_cluster_preallocator_request(sq_cluster_preallocator_t *p, uint32_t cluster) {
    check_preallocator(p);
    TL_ASSERT(cluster >= 1 && cluster <= p->limit, "Bad cluster number %u", cluster);
    tl_mutex_hold hold(p->mutex);
    if (p->pending != nullptr) {
        es_destroy(p->pending);
        p->pending = nullptr;
        condition_signal(p->work);
    }
    // With low 2 and high 10, a request for 5 while `requested` is 6 raises it to 15. Requests up
    // to 13 then add nothing, and 14 raises it to 24. The sums are 64-bit so that they cannot wrap
    // near the top of the number range.
    const uint64_t low_mark = static_cast<uint64_t>(cluster) + p->low;
    if (p->requested < p->limit && p->requested < low_mark) {
        const uint64_t high_mark = static_cast<uint64_t>(cluster) + p->high;
        p->requested = static_cast<uint32_t>(std::min<uint64_t>(high_mark, p->limit));
        condition_signal(p->work);
    }
    TL_ASSERT(p->requested >= cluster, "We haven't requested the cluster number.");
    while (p->pending == nullptr && p->done < cluster)
        condition_wait(p->finished);
    // An error matters only if this cluster was not reached; a failure further ahead is not the
    // caller's concern. A copy is returned because the preallocator still owns the pending one.
    if (p->pending != nullptr && p->done < cluster)
        return es_copy(p->pending);
    return nullptr;
}

// Stops the worker and removes the bodies that were preallocated but not used. The object is freed
// even when an error is returned.
errstack_t *sq_cluster_preallocator_destroy(sq_cluster_preallocator_t *p) {
    if (p == nullptr)
        return nullptr;
    check_preallocator(p);
    {
        tl_mutex_hold hold(p->mutex);
        p->stop = true;
        condition_broadcast(p->work);
    }
    // After the join no other thread of its own uses the fields, so they are read below without
    // the mutex.
    tl_thread_join(p->thread);
    if (p->pending != nullptr)
        es_destroy(p->pending);
    array_t *left = sq_cluster_body_tree_get_preallocated(p->tree);
    errstack_t *error = nullptr;
    // One failed removal does not stop the others; the first error is the one reported.
    for (uwide i = 0; i < array_get_length(left); ++i)
        error = es_keep_first(error, sq_cluster_body_tree_remove_preallocated(
                                         p->tree, p->log, *static_cast<uint32_t *>(array_get(left, i))));
    array_destroy(left);
    if (error != nullptr)
        es_push(error, "Error removing unused, preallocated clusters.");
    condition_destroy(p->work);
    condition_destroy(p->finished);
    tl_mutex_destroy(p->mutex);
    p->magic1 = PRE_DEAD1;
    p->magic2 = PRE_DEAD2;
    delete p;
    return error;
}

// Cleans up preallocated bodies left at the top of the tree. It goes down from the highest number
// and stops at the first body that is missing or in use: if 12 and 11 are unused and 10 has data,
// both are removed and the highest becomes 10.
errstack_t *sq_cluster_preallocator_fix_unused(sq_cluster_body_tree_t *tree, log_t *log) {
    uint32_t n = sq_cluster_body_tree_get_highest(tree);
    uint32_t fixed = 0;
    while (n != 0) {
        const std::string path = sq_cluster_body_tree_path_file(tree->path, n, false);
        uint64_t allocated = 0, size = 0;
        bool present = true;
        errstack_t *error = sq_wrap_file_get_size(true, path.c_str(), &allocated, &size, &present);
        // A missing file ends the search normally; any other error is passed on.
        if (error != nullptr && !present) {
            es_destroy(error);
            break;
        }
        if (error != nullptr)
            return error;
        // A leftover body has space allocated but size 0. Data in it, or no space at all, means it
        // is not one of these.
        if (size != 0 || allocated == 0)
            break;
        error = sq_cluster_body_tree_remove_preallocated(tree, log, n);
        if (error != nullptr)
            return error;
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cluster body %u pre-allocated but unused. Fixed.", n);
        ++fixed;
        --n;
    }
    if (fixed > 0) {
        log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Unused pre-allocated cluster bodies found. %u were fixed.",
                            fixed);
        sq_cluster_body_tree_set_highest(tree, n);
    }
    return nullptr;
}
