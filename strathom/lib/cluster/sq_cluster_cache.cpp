/*
 * Keeps clusters in memory by number and lends each to one caller at a time: check-out takes the
 * cluster's lock and finds, loads or creates it; check-in releases the lock. `aging` orders all
 * entries, `body_aging` those with a loaded body, and `body_in_use` counts body bytes against a
 * budget. When either runs full, clusters are taken from the cold end, modified ones being written
 * first. A cluster's lock comes before the cache mutex; with the mutex held, cluster locks are
 * only tried. The mutex is released around blocking calls, so anything looked up earlier may have
 * changed afterwards.
 */
#include "cluster/sq_cluster_cache.h"

#include <algorithm>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_budget.h"
#include "containers/array.h"
#include "containers/tl_cache.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_allocation.h"
#include "cluster/sq_cluster_body_tree.h"
#include "cluster/sq_cluster_cache_index.h"
#include "cluster/sq_cluster_cache_internal.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_header.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_pool.h"
#include "cluster/sq_cluster_queue.h"
#include "cluster/sq_cluster_table.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "maintenance/sq_integrity.h"
#include "maintenance/sq_verify_references_online.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "bits/tl_bitmap.h"
#include "threads/condition.h"
#include "threads/mutex_space.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_cluster_cache";

// Both values must be in place for check() to accept a cache. Creation stores the second only
// after the fields are filled in, so a half-built cache does not pass.
static constexpr uint32_t CACHE_MAGIC1 = 0xD732BACF;
static constexpr uint32_t CACHE_MAGIC2 = 0xE79AD5EE;
// Destruction stores these over the two magics just before the delete, so that a stale pointer can
// be caught by check() as long as the memory has not been reused.
static constexpr uint32_t CACHE_DEAD1 = 0x28CD4530;
static constexpr uint32_t CACHE_DEAD2 = 0x18652A11;

using sq_ccache::entry_t;

namespace {

// The null test has to come first because the other two read through the pointer.
void check(const sq_cluster_cache_t *cache) {
    TL_ASSERT(cache != nullptr, "Cluster cache is NULL.");
    TL_ASSERT(cache->magic1 == CACHE_MAGIC1, "Magic1.");
    TL_ASSERT(cache->magic2 == CACHE_MAGIC2, "Magic2.");
}

// Statistics are an optional part: a cache built without them counts nothing, and callers need no
// test of their own.
void count(sq_cluster_cache_t *cache, log_t *log, int32_t id, int64_t delta) {
    if (cache->parts.statistics != nullptr)
        sq_statistics_add(cache->parts.statistics, log, id, delta);
}

// Writes a modified cluster back through the queue: its body when changed, then its
// header. The cluster's lock and the cache mutex are held on entry and exit (the
// mutex is released around queue calls, which may block). A failed write leaves the
// cluster modified; without `keep` a written body is detached.
errstack_t *write_back(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster, int keep) {
    TL_ASSERT(keep == 0 || keep == 1, "Illegal complete argument.");
    if (!sq_cluster_is_modified(cluster))
        return nullptr;
    // The bits are read once, before any write, so the header decision below rests on what was
    // modified on entry, whatever the body write does to them.
    const uint8_t state = sq_cluster_get_modified(cluster);
    if ((state & (SQ_CLUSTER_MODIFIED_BODY | SQ_CLUSTER_MODIFIED_STORAGE_PENDING)) != 0) {
        errstack_t *error = sq_ccache::write_body(cache, log, cluster, keep, true);
        if (error != nullptr)
            return error;
    }
    // A changed body changes the header's body length: the header goes out too (a
    // rewritten body's went out before it).
    const uint8_t rewritten = SQ_CLUSTER_MODIFIED_BODY | SQ_CLUSTER_MODIFIED_BODY_REWRITTEN;
    // With only the body bit set, the header is written here; with the body and rewritten bits
    // both set it is skipped. A header-only change skips the body write above and comes straight
    // here. If only the storage-pending bit is set, the body is written and no header follows.
    if ((state & rewritten) != rewritten &&
        (state & (SQ_CLUSTER_MODIFIED_HEADER | SQ_CLUSTER_MODIFIED_BODY | SQ_CLUSTER_MODIFIED_BODY_REWRITTEN)) != 0) {
        tl_mutex_unlock(cache->mutex);
        // The generation moves on before the header is handed over, so the written header carries
        // the new one. The cluster's lock stays held while the mutex is free, so no other
        // check-out can change the cluster meanwhile.
        sq_cluster_next_generation(cluster);
        errstack_t *error = sq_cluster_queue_write_header(cache->parts.queue, cluster, true, log);
        tl_mutex_lock(cache->mutex);
        if (error != nullptr)
            return error;
    }
    sq_cluster_mark_unmodified(cluster);
    return nullptr;
}

// Removes an unmodified cluster (its lock held, cache mutex held) from the caches.
void drop(sq_cluster_cache_t *cache, uint32_t number) {
    // Undoes everything that caching the cluster set up: body reservation, body order, index,
    // aging order and map entry. The caller still holds the cluster's lock afterwards and must
    // release it, but its cluster pointer is no longer its own once the pool has the object.
    auto found = cache->entries->find(number);
    TL_ASSERT(found != cache->entries->end(), "Cluster not in cache.");
    sq_cluster_t *cluster = found->second.cluster;
    TL_ASSERT(!sq_cluster_is_modified(cluster), "Cluster is modified.");
    if (sq_cluster_is_complete(cluster)) {
        TL_ASSERT(sq_ccache::in_body_cache(cache, number), "Cluster not in data cache.");
        // A complete cluster holds exactly one reservation of `body_size` bytes and one place in
        // the body order. Both must go together, or the byte count and the order would drift apart
        // and reserve_body could wait for room that no cluster can give.
        sq_ccache::release_body(cache, cache->body_size);
        sq_ccache::remove_from_body_cache(cache, number);
    }
    if (cache->parts.index != nullptr)
        sq_cluster_cache_index_remove_cluster(cache->parts.index, cluster);
    sq_cluster_pool_put(cache->parts.pool, cluster);
    tl_cache_remove(cache->aging, &number);
    // The entry goes last, since the iterator and the cluster taken from it are used up to this
    // point.
    cache->entries->erase(found);
}

// One eviction walk from the cold end (cache mutex held): the first cluster whose
// lock is free is written back when modified and dropped. A failed write-back keeps
// its error and the walk goes on. True when a cluster was dropped.
bool evict_one(sq_cluster_cache_t *cache, log_t *log, errstack_t **kept) {
    // The walk runs over a copy of the numbers, because write_back releases the mutex and other
    // threads may then reorder, add or drop entries. A number from the copy may therefore be
    // stale, which is why it is looked up again under its lock.
    for (uint32_t number : sq_ccache::numbers_of(cache->aging, true)) {
        if (!sq_ccache::try_lock_cluster(cache, number))
            continue;
        auto found = cache->entries->find(number);
        if (found == cache->entries->end()) {  // dropped while the mutex was released
            sq_ccache::unlock_cluster(cache, number);
            continue;
        }
        // The written body is not kept, as the cluster is about to leave the cache. While the
        // mutex is released here, the held cluster lock keeps others from dropping the entry, so
        // drop() still finds it.
        errstack_t *error = write_back(cache, log, found->second.cluster, 0);
        if (error != nullptr) {
            *kept = es_keep_first(*kept, error);
            sq_ccache::unlock_cluster(cache, number);
            continue;
        }
        drop(cache, number);
        sq_ccache::unlock_cluster(cache, number);
        return true;
    }
    return false;
}

// Makes room for one more cluster (cache mutex held), waiting for a check-in when
// every cached cluster is busy.
errstack_t *make_room(sq_cluster_cache_t *cache, log_t *log) {
    // On success the mutex is held and the size is below capacity, so an insert that follows at
    // once cannot overfill the map. The size is tested anew on each round because evict_one may
    // release the mutex and let other threads insert.
    while (cache->entries->size() >= cache->capacity) {
        errstack_t *kept = nullptr;
        const bool dropped = evict_one(cache, log, &kept);
        // Room counts for more than errors. With a capacity of 3 and 3 entries, if the coldest
        // fails to write but the next is dropped, 2 remain: the failure is logged as a warning and
        // the caller goes on. If the cache is still full, the same failure is returned instead.
        if (cache->entries->size() < cache->capacity) {
            if (kept != nullptr) {
                log_printf_error_stack(log, LOG_LEVEL_WARNING, kept, __FILE__, "", __LINE__,
                                       "Error removing a cluster from the cluster header cache. Ignored.");
                es_destroy(kept);
            }
            return nullptr;
        }
        if (kept != nullptr) {
            es_push(kept, "Error removing a cluster from the cluster header cache.");
            return kept;
        }
        // Logged once in the cache's life, since a cache that is too small would otherwise repeat
        // the warning on many check-outs.
        if (!cache->too_small_logged) {
            cache->too_small_logged = true;
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cluster header cache is too small.");
        }
        // Waiting makes sense only if the walk dropped nothing. If it did drop a cluster and the
        // cache is full again, another thread took the place, and a new walk can start at once.
        if (!dropped)
            condition_wait(cache->released);
    }
    return nullptr;
}

// The use count starts at 1 for the check-out that brings the cluster in; look_up adds one for
// each later check-out that finds it.
entry_t *insert(sq_cluster_cache_t *cache, uint32_t number, sq_cluster_t *cluster, uint8_t flags, bool is_new) {
    entry_t entry{};
    entry.cluster = cluster;
    entry.table_flags = flags;
    entry.is_new = is_new ? 1 : 0;
    entry.use_count = 1;
    sq_ccache::refresh_entry(&entry, cluster);
    return sq_ccache::insert(cache, number, entry);
}

// Reads a cluster's header (cache mutex held, released around the read). A budget
// refusing the read while the header cache has room gives no cluster.
errstack_t *load(sq_cluster_cache_t *cache, log_t *log, sq_blob_budget_t *budget, uint32_t number,
                 sq_cluster_t **out) {
    *out = nullptr;
    // With a full header cache the read goes ahead even if the budget refuses it. A refusal
    // returns no error and leaves the output null, which callers must tell apart from a failure.
    if (budget != nullptr && !sq_blob_budget_allow(budget, 0) && cache->entries->size() < cache->capacity) {
        count(cache, log, SQ_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ, 1);
        return nullptr;
    }
    // Other threads can use the cache during the read. They cannot load the same cluster twice,
    // because the caller holds its lock throughout.
    tl_mutex_unlock(cache->mutex);
    errstack_t *error = sq_cluster_queue_read_header(cache->parts.queue, log, number, out);
    tl_mutex_lock(cache->mutex);
    if (error != nullptr)
        return error;
    // Charged only after a successful read, so a failed one costs the budget nothing.
    if (budget != nullptr)
        sq_blob_budget_charge(budget, 0);
    // While the state marks the reference counts as suspect, the freshly read chunklet table gets
    // the tenure threshold as an override. Clusters that were already cached are not touched here.
    sq_states *states = cache->parts.states;
    if (states != nullptr && cache->parts.settings != nullptr &&
        sq_states_get(states, SQ_STATES_REFERENCE_COUNTS_SUSPECT) == 1)
        sq_cluster_chunklets_set_reference_override(
            sq_cluster_get_chunklets(*out),
            static_cast<uint64_t>(sq_settings_get_integer(cache->parts.settings, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD)));
    return nullptr;
}

// Chooses between creation and lookup. With a highest cluster of 40, number 41 is created, while
// 40 is looked up unless the creator still lists it as new. Without a creator every number is
// looked up.
bool is_being_created(sq_cluster_cache_t *cache, uint32_t number) {
    sq_cluster_creator_t *creator = cache->parts.creator;
    return creator != nullptr &&
           (number > sq_cluster_creator_get_highest(creator) || sq_cluster_creator_is_new(creator, number));
}

// The creation path: the cluster's lock held, cache mutex taken here.
errstack_t *create_cluster(sq_cluster_cache_t *cache, log_t *log, uint32_t number, sq_cluster_t **out) {
    // Everything that can fail comes before the insert, so an error only has to undo the new
    // cluster and the body reservation, never a map entry.
    tl_mutex_hold hold(cache->mutex);
    // A new cluster enters with its body, so body room is reserved first, waiting if need be. From
    // here on each error path must give the bytes back.
    errstack_t *error = sq_ccache::reserve_body(cache, log, cache->body_size, true);
    if (error != nullptr)
        return error;
    sq_cluster_t *cluster = nullptr;
    error = sq_cluster_creator_create_cluster(cache->parts.creator, log, number, &cluster);
    if (error == nullptr && cache->parts.preallocator != nullptr) {
        // The mutex is released for the request so that other threads are not held up by it. The
        // cluster is not in the map yet and its lock is held, so nobody else can reach it through
        // the cache.
        tl_mutex_unlock(cache->mutex);
        error = sq_cluster_preallocator_request(cache->parts.preallocator, number);
        tl_mutex_lock(cache->mutex);
    }
    uint8_t flags = 0;
    if (error == nullptr)
        error = sq_ccache::table_update_entering(cache, log, cluster, true, &flags);
    if (error == nullptr)
        error = make_room(cache, log);
    // `cluster` is null when the creation itself failed; then there is nothing to abandon and only
    // the reserved bytes are returned.
    if (error != nullptr) {
        if (cluster != nullptr)
            sq_cluster_creator_abandon_cluster(cache->parts.creator, cluster);
        sq_ccache::release_body(cache, cache->body_size);
        return error;
    }
    insert(cache, number, cluster, flags, true);
    // A complete cluster must be in both orders: look_up asserts it, and reserve_body finds bodies
    // to drop only through this one.
    sq_ccache::add_to_body_cache(cache, number);
    if (cache->parts.statistics != nullptr) {
        sq_statistics_add(cache->parts.statistics, log, SQ_STAT_CLUSTER_USAGE_REFERENCED, 1);
        sq_statistics_add(cache->parts.statistics, log, SQ_STAT_CLUSTER_USAGE_TRUNCATED, 1);
        sq_statistics_add(cache->parts.statistics, log, SQ_STAT_CLUSTER_USAGE_SERIALSED, 1);
    }
    *out = cluster;
    return nullptr;
}

// The lookup path: the cluster's lock held, cache mutex taken here.
errstack_t *look_up(sq_cluster_cache_t *cache, log_t *log, sq_blob_budget_t *budget, uint32_t number,
                    uint32_t flags, sq_cluster_t **out) {
    tl_mutex_t *mutex = cache->mutex;
    tl_mutex_lock(mutex);
    auto found = cache->entries->find(number);
    if (found != cache->entries->end()) {
        // Marks the cluster as recently used in the header order and, when its body is loaded, in
        // the body order too. The no-refresh flag lets a caller look without saving the cluster
        // from eviction.
        if ((flags & SQ_CLUSTER_CACHE_NO_REFRESH) == 0) {
            tl_cache_get(cache->aging, &number);
            if (sq_cluster_is_complete(found->second.cluster))
                TL_ASSERT(tl_cache_get(cache->body_aging, &number) != nullptr,
                          "Cached cluster should also be in data cache.");
        }
        // A reload replaces the entry, and the new one starts again at 1, so counting the old one
        // would be pointless.
        if ((flags & SQ_CLUSTER_CACHE_RELOAD) == 0)
            ++found->second.use_count;
    }
    if (found != cache->entries->end() && (flags & SQ_CLUSTER_CACHE_RELOAD) != 0) {
        // Changes are written before the cached copy is thrown away, so the fresh read does not
        // lose them. If the write fails, the cluster stays cached and the check-out fails.
        errstack_t *error = write_back(cache, log, found->second.cluster, 0);
        if (error != nullptr) {
            tl_mutex_unlock(mutex);
            return error;
        }
        drop(cache, number);
        // Treats the cluster as not cached from here on. Together with the cached-only flag, a
        // reload therefore writes and drops the cluster and then returns none.
        found = cache->entries->end();
    }
    if (found == cache->entries->end() && (flags & SQ_CLUSTER_CACHE_CACHED_ONLY) != 0) {
        tl_mutex_unlock(mutex);
        return nullptr;
    }
    sq_cluster_t *cluster = nullptr;
    bool loaded = false;
    if (found == cache->entries->end()) {
        errstack_t *error = load(cache, log, budget, number, &cluster);
        // Covers both a failed read and one refused by the budget; in the second case the returned
        // error is null.
        if (error != nullptr || cluster == nullptr) {
            tl_mutex_unlock(mutex);
            return error;
        }
        uint8_t table_flags = 0;
        error = sq_ccache::table_update_entering(cache, log, cluster, false, &table_flags);
        if (error == nullptr)
            error = make_room(cache, log);
        // The cluster is not in the map yet, so it goes straight back to the pool instead of
        // through drop(), which expects an entry.
        if (error != nullptr) {
            sq_cluster_pool_put(cache->parts.pool, cluster);
            tl_mutex_unlock(mutex);
            return error;
        }
        insert(cache, number, cluster, table_flags, false);
        loaded = true;
    } else {
        cluster = found->second.cluster;
    }
    const bool verify = cache->parts.integrity != nullptr &&
                        sq_integrity_cluster_needs_check(cache->parts.integrity, cluster);
    // The bitmap exists only if start_recounts found a recount still to do, so this step is
    // skipped in a cache that has none.
    if (cache->upgrade != nullptr)
        sq_ccache::recount(cache, log, cluster);
    bool body_loaded = false;
    // A body is loaded if the caller asked for a complete cluster or if verification needs it. A
    // cached-only check-out never triggers the load, even when verification is due.
    if (((flags & SQ_CLUSTER_CACHE_COMPLETE) != 0 || verify) && !sq_cluster_is_complete(cluster) &&
        (flags & SQ_CLUSTER_CACHE_CACHED_ONLY) == 0) {
        // A cluster due for verification is one whose last change may not have become
        // durable whole: its body is loaded with repair, so that verification can run.
        errstack_t *error = sq_ccache::load_body(cache, log, cluster, verify);
        if (error != nullptr) {
            tl_mutex_unlock(mutex);
            return error;
        }
        body_loaded = true;
    }
    // From here on only the cluster's lock protects the work, so a long verification does not stop
    // other check-outs.
    tl_mutex_unlock(mutex);
    if (loaded && !body_loaded && cache->parts.index != nullptr)
        sq_cluster_cache_index_add_cluster(cache->parts.index, cluster, (flags & 0x8) == 0);
    if (verify) {
        bool rebuilt = false;
        errstack_t *error = sq_cluster_cache_verify(cache, log, nullptr, cluster, false, &rebuilt);
        // The cluster stays in the cache after a failed verification; check_out then releases its
        // lock and passes on the error.
        if (error != nullptr)
            return error;
    }
    sq_cluster_chunklets_t *table = sq_cluster_get_chunklets(cluster);
    // The recount marks are cleared from every row once the cluster is checked out, but not while
    // an online reference verification is busy. Without states they stay as they are.
    if (sq_cluster_chunklets_get_recount_count(table) != 0 && cache->parts.states != nullptr &&
        !sq_verify_references_online_is_busy(cache->parts.states)) {
        const uint32_t rows = sq_cluster_get_chunklet_count(cluster);
        for (uint32_t row = 0; row < rows; ++row)
            sq_cluster_set_chunklet_flags(cluster, row, SQ_CHUNKLET_FLAG_RECOUNT, false);
    }
    *out = cluster;
    return nullptr;
}

// A returned cluster comes with its lock held, and the caller must end with a check-in to release
// it. If no cluster is returned, the lock has been released or was never taken.
errstack_t *check_out(sq_cluster_cache_t *cache, log_t *log, sq_blob_budget_t *budget, uint32_t number,
                      uint32_t flags, sq_cluster_t **out) {
    check(cache);
    TL_ASSERT(number != 0, "Bad cluster number.");
    *out = nullptr;
    count(cache, log, SQ_STAT_CLUSTER_HEADER_GET_REQUESTS, 1);
    if ((flags & SQ_CLUSTER_CACHE_COMPLETE) != 0)
        count(cache, log, SQ_STAT_CLUSTER_BODY_GET_REQUESTS, 1);
    // Finding the cluster busy is not an error here: the result is a null cluster and a null
    // error, the same as for a cached-only miss.
    if ((flags & SQ_CLUSTER_CACHE_NO_WAIT) != 0) {
        if (!sq_ccache::try_lock_cluster(cache, number))
            return nullptr;
    } else {
        sq_ccache::lock_cluster(cache, number);
    }
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = is_being_created(cache, number) ? create_cluster(cache, log, number, &cluster)
                                                        : look_up(cache, log, budget, number, flags, &cluster);
    TL_ASSERT(error == nullptr || cluster == nullptr, "Must not return a cluster on error.");
    if (cluster == nullptr) {
        // The no-wait case has already returned, so a missing cluster without an error can only
        // mean a cached-only miss or a budget refusal.
        TL_ASSERT(error != nullptr || (flags & SQ_CLUSTER_CACHE_CACHED_ONLY) != 0 || budget != nullptr,
                  "No cluster and no budget.");
        // The mutex is taken just for the unlock, so that its broadcast reaches threads that are
        // about to wait for a free cluster.
        tl_mutex_hold hold(cache->mutex);
        sq_ccache::unlock_cluster(cache, number);
        return error;
    }
    TL_ASSERT(sq_cluster_get_number(cluster) == number, "Cluster number mismatch.");
    TL_ASSERT((flags & SQ_CLUSTER_CACHE_COMPLETE) == 0 || sq_cluster_is_complete(cluster),
              "Cluster should be complete.");
    *out = cluster;
    return nullptr;
}

// Writes back the cached, modified clusters of `numbers` (the cache mutex held), each
// under its lock: those free at once first, then the others waiting.
errstack_t *write_back_numbers(sq_cluster_cache_t *cache, log_t *log, const std::vector<uint32_t> &numbers,
                               bool wait_for_busy) {
    errstack_t *error = nullptr;
    std::vector<uint32_t> busy;
    // The number is looked up again because the cluster may have been evicted while the mutex was
    // free. Nothing is lost then, as drop() takes only unmodified clusters. The body stays loaded,
    // and one failure does not stop the others; the first error is kept.
    auto write_one = [&](uint32_t number) {
        auto found = cache->entries->find(number);
        if (found != cache->entries->end())
            error = es_keep_first(error, write_back(cache, log, found->second.cluster, 1));
        sq_ccache::unlock_cluster(cache, number);
    };
    // Taking the free clusters first gets most of the work done before any wait, and busy ones may
    // be checked in meanwhile.
    for (uint32_t number : numbers) {
        if (sq_ccache::try_lock_cluster(cache, number))
            write_one(number);
        else
            busy.push_back(number);
    }
    if (!wait_for_busy)
        return error;
    for (uint32_t number : busy) {
        tl_mutex_unlock(cache->mutex);  // lock order: the cluster before the cache mutex
        sq_ccache::lock_cluster(cache, number);
        tl_mutex_lock(cache->mutex);
        write_one(number);
    }
    return error;
}

// An explicit capacity wins; with neither capacity nor settings the result is 1. Otherwise the
// configured size is divided by the memory share of one cluster, index included: 1,000,000 bytes
// at 4,000 each give 250 entries. A size below one share still gives 1.
uint32_t header_capacity_of(const sq_cluster_cache_parts_t *parts) {
    if (parts->header_capacity != 0 || parts->settings == nullptr)
        return std::max<uint32_t>(1, parts->header_capacity);
    uint64_t share = sq_cluster_memory_estimate(parts->settings, parts->states);
    if (parts->index != nullptr)
        share += sq_cluster_cache_index_predict_memory_per_cluster(parts->settings, parts->states);
    const auto size = static_cast<uint64_t>(sq_settings_get_integer(parts->settings, SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE));
    return static_cast<uint32_t>(std::clamp<uint64_t>(size / std::max<uint64_t>(1, share), 1, UINT32_MAX));
}

// A state of 1 means the recount is still to be done: the statistic is set to 0 so it can be built
// up again as clusters are checked out. Creation calls this before anyone else has the cache, so
// it takes no lock.
void start_recounts(sq_cluster_cache_t *cache, log_t *log) {
    sq_states *states = cache->parts.states;
    sq_statistics_t *statistics = cache->parts.statistics;
    if (states == nullptr || statistics == nullptr)
        return;
    if (sq_states_get(states, SQ_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1) {
        sq_statistics_set(statistics, log, SQ_STAT_DELETED_BYTES, 0);
        cache->recounts |= sq_ccache::RECOUNT_DELETED_BYTES;
    }
    if (sq_states_get(states, SQ_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1) {
        sq_statistics_set(statistics, log, SQ_STAT_DELETED_CLUSTERS, 0);
        cache->recounts |= sq_ccache::RECOUNT_DELETED_CLUSTERS;
    }
    if (sq_states_get(states, SQ_STATES_CLUSTER_UPGRADE_USAGE_STATS) == 1) {
        sq_statistics_set_usage_group(statistics, log, SQ_STAT_CLUSTER_USAGE_REFERENCED, 0);
        sq_statistics_set_usage_group(statistics, log, SQ_STAT_CLUSTER_USAGE_TRUNCATED, 0);
        sq_statistics_set_usage_group(statistics, log, SQ_STAT_CLUSTER_USAGE_SERIALSED, 0);
        cache->recounts |= sq_ccache::RECOUNT_USAGE;
    }
    if (cache->recounts == 0)
        return;
    const uint32_t highest = cache->parts.header_log != nullptr
                                 ? sq_cluster_header_log_get_highest_cluster(cache->parts.header_log)
                                 : 0;
    // With no clusters there is nothing to recount and the zeroed statistics are already right.
    // Otherwise the extra bit makes room for the highest number itself: a highest cluster of 10
    // needs 11 bits, for 0 to 10.
    if (highest == 0)
        cache->recounts = 0;
    else
        cache->upgrade = tl_bitmap_create(static_cast<uwide>(highest) + 1);
}

}  // namespace

// ---- Shared with the operations file ------------------------------------------------

namespace sq_ccache {

// Blocks until the cluster is free, so it must not be called with the cache mutex held: the holder
// may need that mutex to check the cluster in, and both threads would wait forever.
void lock_cluster(sq_cluster_cache_t *cache, uint32_t number) { mutex_space_lock(cache->locks, 0, &number); }
bool try_lock_cluster(sq_cluster_cache_t *cache, uint32_t number) {
    return mutex_space_try_lock(cache->locks, 0, &number);
}
// Call this with the cache mutex held. make_room and reserve_body try the locks and start to wait
// under that mutex, so they cannot miss the broadcast between the two.
void unlock_cluster(sq_cluster_cache_t *cache, uint32_t number) {
    mutex_space_unlock(cache->locks, 0, &number);
    condition_broadcast(cache->released);
}

void add_to_body_cache(sq_cluster_cache_t *cache, uint32_t number) {
    tl_cache_put_grow(cache->body_aging, &number, &number);
}

// Peeks instead of using tl_cache_get, with which look_up marks a use, so that asking does not
// move the cluster in the body order.
bool in_body_cache(const sq_cluster_cache_t *cache, uint32_t number) {
    return tl_cache_peek(cache->body_aging, &number) != nullptr;
}

void remove_from_body_cache(sq_cluster_cache_t *cache, uint32_t number) {
    TL_ASSERT(in_body_cache(cache, number), "Cluster not in data cache.");
    tl_cache_remove(cache->body_aging, &number);
}

// If the number were already present, emplace would leave the old entry in place and return that
// one. Callers hold the cluster's lock and have found it missing, so this does not arise.
entry_t *insert(sq_cluster_cache_t *cache, uint32_t number, const entry_t &entry) {
    tl_cache_put_grow(cache->aging, &number, &number);
    return &cache->entries->emplace(number, entry).first->second;
}

// Returns a copy, so that callers may change the order or release the mutex while they walk it.
// Coldest first suits eviction; the other direction serves the walks that visit everything.
std::vector<uint32_t> numbers_of(tl_cache_t *aging, bool coldest_first) {
    std::vector<uint32_t> numbers;
    numbers.reserve(tl_cache_get_count(aging));
    tl_cache_iterator_t walk;
    tl_cache_iterator_initialise(aging, coldest_first ? TL_CACHE_ITERATE_BACKWARD : TL_CACHE_ITERATE_FORWARD, &walk);
    while (const void *item = tl_cache_iterator_next(&walk))
        numbers.push_back(*static_cast<const uint32_t *>(item));
    tl_cache_iterator_finalise(&walk);
    return numbers;
}

void release_body(sq_cluster_cache_t *cache, uint64_t bytes) {
    // The count is unsigned, so giving back more than was reserved would wrap it to a huge number
    // and make every later reservation look over budget.
    TL_ASSERT(bytes <= cache->body_in_use, "Body cache size decreasing too far, current: %llu, size: %llu.",
              static_cast<unsigned long long>(cache->body_in_use), static_cast<unsigned long long>(bytes));
    cache->body_in_use -= bytes;
}

errstack_t *reserve_body(sq_cluster_cache_t *cache, log_t *log, uint64_t bytes, bool wait) {
    // With a budget of 100 bytes and 90 in use, a request for 20 makes 110, so a body has to go
    // before the bytes are added. Without settings the budget is the largest 64-bit number and
    // bodies are not evicted for room.
    while (cache->body_in_use + bytes > cache->body_budget) {
        // Over budget with nothing in use would mean that one request exceeds the whole budget,
        // and no eviction could ever satisfy it. Creation prevents that for single bodies by
        // making the budget at least one body.
        TL_ASSERT(cache->body_in_use != 0, "Cluster body cache is empty!");
        bool freed = false;
        for (uint32_t number : numbers_of(cache->body_aging, true)) {
            if (!try_lock_cluster(cache, number))
                continue;
            auto found = cache->entries->find(number);
            // This holds because the mutex is not released between taking the list and the first
            // lock that succeeds; after that the loop ends, so no stale number is ever used.
            TL_ASSERT(found != cache->entries->end(), "Cluster is in data cache so must be in header cache.");
            sq_cluster_t *cluster = found->second.cluster;
            TL_ASSERT(sq_cluster_is_complete(cluster), "Cluster is in the data cache iterator so it must have cached data.");
            errstack_t *error = drop_body(cache, log, cluster);
            unlock_cluster(cache, number);
            // Unlike evict_one, which goes on to the next cluster, the first failed drop ends the
            // reservation with its error.
            if (error != nullptr)
                return error;
            freed = true;
            break;
        }
        if (freed)
            continue;
        // For callers that must not block: they get a busy error and nothing has been reserved.
        if (!wait)
            return es_create(SQ_ERROR_BUSY, "Could not increase cluster body cache size by %llu bytes without blocking.",
                             static_cast<unsigned long long>(bytes));
        // The wait ends at a check-in or, at the latest, at the timeout, after which all bodies
        // are tried again.
        condition_wait_timeout(cache->released, 1000);
    }
    cache->body_in_use += bytes;
    return nullptr;
}

}  // namespace sq_ccache

// ---- Life cycle ----------------------------------------------------------------------

errstack_t *sq_cluster_cache_create_with(const sq_cluster_cache_parts_t *parts, sq_cluster_cache_t **out) {
    TL_ASSERT(parts != nullptr, "A cluster cache needs its parts.");
    *out = nullptr;
    // Unused lock names are recycled once per header capacity of unlocks (at least the
    // space's default): recycling the names of clusters still cached after every
    // hundred unlocks made each later lock re-create its name under the exclusive
    // space lock, stalling every other check-out meanwhile.
    const auto threshold = static_cast<int32_t>(
        std::clamp<uint32_t>(header_capacity_of(parts), MUTEX_SPACE_DEFAULT_THRESHOLD, 4096));
    mutex_space_t *locks =
        mutex_space_create_with_threshold("clusters", 4, 1501, TL_MUTEX_RANK_NONE, MUTEX_SPACE_PLAIN, threshold);
    // The locks are made before the cache object, so this failure leaves nothing to clean up.
    if (locks == nullptr)
        return es_create(SQ_ERROR_INTERNAL, "Error creating the cluster locks.");
    auto *cache = new sq_cluster_cache_t{};
    cache->magic1 = CACHE_MAGIC1;
    cache->mutex = tl_mutex_create("cluster cache mutex", false, TL_MUTEX_RANK_NONE);
    cache->released = condition_create(cache->mutex);
    cache->locks = locks;
    // Only the pointers are copied. The parts belong to the caller, must outlive the cache, and
    // are not freed by its destruction.
    cache->parts = *parts;
    cache->capacity = header_capacity_of(parts);
    cache->entries = new std::unordered_map<uint32_t, entry_t>();
    uint32_t aging = TL_CACHE_AGING_LRU;
    if (parts->settings != nullptr) {
        const int64_t chosen = sq_settings_get_integer(parts->settings, SQ_SETTINGS_CLUSTER_CACHE_AGING_ALGORITHM);
        // A value outside the known range is ignored and the cache falls back to least recently
        // used.
        if (chosen >= TL_CACHE_AGING_LRU && chosen <= TL_CACHE_AGING_NONE)
            aging = static_cast<uint32_t>(chosen);
    }
    // Slabs of at most 4096 entries: the orders grow with the caches, not ahead of them.
    const uwide slab = std::min<uint32_t>(cache->capacity, 4096);
    cache->aging = tl_cache_create(slab, sizeof(uint32_t), sizeof(uint32_t), aging);
    cache->body_aging = tl_cache_create(slab, sizeof(uint32_t), sizeof(uint32_t), aging);
    cache->body_budget = UINT64_MAX;
    if (parts->settings != nullptr) {
        sq_settings *settings = parts->settings;
        cache->body_size = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE));
        // A configured budget smaller than one body is raised to one body; otherwise not even an
        // empty cache could load a cluster.
        cache->body_budget = std::max<uint64_t>(
            cache->body_size, static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_CLUSTER_BODY_CACHE_SIZE)));
        cache->transfer = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
        cache->max_gap = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_RETRIEVE_MAX_GAP_SIZE));
    }
    cache->magic2 = CACHE_MAGIC2;
    // Runs before the cache is attached to the header log, so the recount flags and bitmap are
    // settled before anything else can reach the cache.
    start_recounts(cache, nullptr);
    if (parts->header_log != nullptr)
        sq_cluster_header_log_attach_cache(parts->header_log, cache);
    *out = cache;
    return nullptr;
}

// Builds a cache with only a pool and a queue. All other parts stay null, which turns off
// statistics, index, creation and integrity checks, and without settings the body budget is
// unlimited.
errstack_t *sq_cluster_cache_create(sq_cluster_pool_t *pool, sq_cluster_queue_t *queue, uint32_t header_capacity,
                                    sq_cluster_cache_t **out) {
    TL_ASSERT(header_capacity >= 1, "Header capacity must be at least 1.");
    sq_cluster_cache_parts_t parts{};
    parts.pool = pool;
    parts.queue = queue;
    parts.header_capacity = header_capacity;
    return sq_cluster_cache_create_with(&parts, out);
}

// The cache is gone when this returns, even with an error: the error reports changes that could
// not be written, and the call cannot be repeated. Every cluster must have been checked in before.
errstack_t *sq_cluster_cache_destroy(sq_cluster_cache_t *cache, log_t *log) {
    check(cache);
    errstack_t *error = sq_cluster_cache_flush(cache, log);
    if (cache->parts.header_log != nullptr)
        sq_cluster_header_log_detach_cache(cache->parts.header_log);
    {
        tl_mutex_hold hold(cache->mutex);
        for (uint32_t number : sq_ccache::numbers_of(cache->aging, false)) {
            // The lock must be free at this point; a cluster that is still checked out would be
            // returned to the pool under its user's hands.
            TL_ASSERT(sq_ccache::try_lock_cluster(cache, number), "Cluster %u is still busy.", number);
            sq_cluster_t *cluster = cache->entries->at(number).cluster;
            // After a good flush only unmodified bodies are left to drop. One whose write failed
            // during the flush gets a second try here.
            if (sq_cluster_is_complete(cluster)) {
                errstack_t *dropped =
                    sq_cluster_is_modified(cluster) ? write_back(cache, log, cluster, 0) : nullptr;
                if (dropped == nullptr && sq_cluster_is_complete(cluster))
                    dropped = sq_ccache::drop_body(cache, log, cluster);
                error = es_keep_first(error, dropped);
                // Takes the failed body off the books by hand, so that the byte count and the body
                // order still match before the caches are torn down.
                if (sq_cluster_is_complete(cluster)) {  // its write failed: the error says so
                    sq_ccache::release_body(cache, cache->body_size);
                    sq_ccache::remove_from_body_cache(cache, number);
                }
            }
            // A cluster whose write failed is lost here; the error says so.
            sq_cluster_pool_put(cache->parts.pool, cluster);
            mutex_space_unlock(cache->locks, 0, &number);
        }
        TL_ASSERT(error != nullptr || cache->body_in_use == 0, "Cache size is too big.");
        cache->entries->clear();
        tl_cache_clear(cache->aging);
    }
    // The mutex hold has ended with the block above, so the mutex itself can be destroyed further
    // down.
    if (cache->upgrade != nullptr)
        tl_bitmap_destroy(cache->upgrade);
    delete cache->entries;
    tl_cache_destroy(cache->aging);
    tl_cache_destroy(cache->body_aging);
    mutex_space_destroy(cache->locks);
    condition_destroy(cache->released);
    tl_mutex_destroy(cache->mutex);
    cache->magic1 = CACHE_DEAD1;
    cache->magic2 = CACHE_DEAD2;
    delete cache;
    return error;
}

// ---- Check-out and check-in ------------------------------------------------------------

errstack_t *sq_cluster_cache_check_out(sq_cluster_cache_t *cache, log_t *log, uint32_t number, uint32_t flags,
                                       sq_cluster_t **out) {
    return check_out(cache, log, nullptr, number, flags, out);
}

errstack_t *sq_cluster_cache_check_out_budgeted(sq_cluster_cache_t *cache, log_t *log, sq_blob_budget_t *budget,
                                                uint32_t number, uint32_t flags, sq_cluster_t **out) {
    return check_out(cache, log, budget, number, flags, out);
}

// Copies the header only if that needs neither a read nor a wait and does not change the eviction
// order. Otherwise `copied` stays false without an error, and the caller has to get the header
// another way.
errstack_t *sq_cluster_cache_copy_header(sq_cluster_cache_t *cache, log_t *log, uint32_t number, uint8_t *destination,
                                         uint64_t length, bool *copied) {
    *copied = false;
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = check_out(cache, log, nullptr, number,
                                  SQ_CLUSTER_CACHE_CACHED_ONLY | SQ_CLUSTER_CACHE_NO_REFRESH | SQ_CLUSTER_CACHE_NO_WAIT,
                                  &cluster);
    if (error != nullptr || cluster == nullptr)
        return error;
    // The cached header is used only when it has no unwritten change and is not waiting in the
    // queue.
    if (!sq_cluster_is_modified(cluster) && !sq_cluster_queue_is_queued(cache->parts.queue, number)) {
        sq_cluster_header_write_summary(cluster, destination, static_cast<uwide>(length));
        *copied = true;
    }
    return sq_cluster_cache_check_in(cache, log, cluster, 0);
}

errstack_t *sq_cluster_cache_check_in(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster, uint32_t flags) {
    check(cache);
    const uint32_t number = sq_cluster_get_number(cluster);
    tl_mutex_hold hold(cache->mutex);
    auto found = cache->entries->find(number);
    TL_ASSERT(found != cache->entries->end() && found->second.cluster == cluster, "Cluster is not in cache.");
    // The reference outlives the stretches below without the mutex: an unordered_map keeps
    // references to its elements valid when it grows, and the held cluster lock keeps this element
    // from being erased.
    entry_t &entry = found->second;
    const uint32_t old_chunklets = entry.chunklets;
    errstack_t *error = nullptr;
    if (sq_cluster_is_modified(cluster)) {
        error = sq_ccache::check_in_update(cache, log, &entry, cluster);
        const uint32_t now = sq_cluster_get_chunklet_count(cluster);
        // Only the rows added since the last refresh go to the index: growing from 10 to 14
        // chunklets adds 4 rows starting at row 10.
        if (now > old_chunklets && cache->parts.index != nullptr) {
            tl_mutex_unlock(cache->mutex);
            sq_cluster_cache_index_add_range(cache->parts.index, cluster, old_chunklets, now - old_chunklets, true);
            tl_mutex_lock(cache->mutex);
        }
    }
    const uint32_t corrupt = sq_cluster_count_corrupt(cluster);
    // The test also clears the mark, so one corruption is reported by one check-in and not again
    // by the next.
    const bool newly = sq_cluster_test_and_clear_newly_corrupt(cluster);
    // Taken once, and again only after the forensics, which run without the cache's mutex.
    bool counted = true;
    // Forensics run when corruption is newly detected, or when a cluster that had corrupt
    // chunklets now has none. A quarantine quota of 0, or no settings, turns them off.
    if ((newly || (corrupt == 0 && entry.corrupt != 0)) && cache->parts.settings != nullptr &&
        sq_settings_get_integer(cache->parts.settings, SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA) != 0) {
        counted = false;
        char description[160];
        // The old corrupt count comes from the entry, so the text must be made before
        // refresh_entry overwrites it.
        if (newly)
            snprintf(description, sizeof description,
                     "Corruption detection flag is set on cluster %u with a corrupt chunklet count of %u", number,
                     corrupt);
        else
            snprintf(description, sizeof description, "Corrupt chunklet count in cluster %u changed from %u to %u",
                     number, entry.corrupt, corrupt);
        tl_mutex_unlock(cache->mutex);
        sq_ccache::collect_forensics(cache, log, cluster, description);
        tl_mutex_lock(cache->mutex);
    }
    if (counted)
        sq_ccache::refresh_entry(&entry, cluster, corrupt);
    else
        sq_ccache::refresh_entry(&entry, cluster);
    // A cluster counts as new only until it is checked in with at least one chunklet.
    if (entry.chunklets != 0)
        entry.is_new = 0;
    // Comes after the bookkeeping and before the unlock, so the cluster is written exactly as
    // checked in. The body stays loaded for the next user.
    if ((flags & SQ_CLUSTER_CACHE_WRITE_BACK) != 0)
        error = es_keep_first(error, write_back(cache, log, cluster, 1));
    // The lock is released even after an error, so the caller must not use the cluster again: it
    // can be evicted as soon as the mutex is free.
    sq_ccache::unlock_cluster(cache, number);
    if (error != nullptr)
        es_push(error, "An error occurred while checking in cluster %u.", number);
    return error;
}

// ---- Writing back ----------------------------------------------------------------------

errstack_t *sq_cluster_cache_flush(sq_cluster_cache_t *cache, log_t *log) {
    check(cache);
    errstack_t *error = nullptr;
    {
        tl_mutex_hold hold(cache->mutex);
        std::vector<uint32_t> numbers;
        // Only numbers are gathered here. The writes have to wait until the loop is over, because
        // they release the mutex, and an insert or erase by another thread could then break the
        // iteration.
        for (const auto &[number, entry] : *cache->entries) {
            if (!sq_ccache::try_lock_cluster(cache, number)) {
                numbers.push_back(number);  // held: it may be modified by check-in
                continue;
            }
            if (sq_cluster_is_modified(entry.cluster))
                numbers.push_back(number);
            // No broadcast is needed: this lock was taken and released within one hold of the
            // mutex, so no thread waiting on the condition can have found it busy.
            mutex_space_unlock(cache->locks, 0, &number);
        }
        error = write_back_numbers(cache, log, numbers, true);
    }
    // The queue is flushed only after all clusters have been handed to it, and the body storage is
    // synced last. Both steps run even after an earlier failure, to get as much as possible
    // written.
    error = es_keep_first(error, sq_cluster_queue_flush(cache->parts.queue));
    if (cache->parts.bodies != nullptr)
        error = es_keep_first(error, sq_cluster_body_tree_sync(cache->parts.bodies, log));
    return error;
}

// Hands the clusters to the queue, then flushes just those from it. The flush also runs if some
// could not be queued, so the rest still get written.
errstack_t *sq_cluster_cache_write_back_list(sq_cluster_cache_t *cache, log_t *log, array_t *clusters) {
    errstack_t *error = sq_cluster_cache_queue_back_list(cache, log, clusters);
    return es_keep_first(error, sq_cluster_cache_flush_list(cache, clusters));
}

errstack_t *sq_cluster_cache_flush_list(sq_cluster_cache_t *cache, array_t *clusters) {
    check(cache);
    if (clusters == nullptr || array_get_length(clusters) == 0)
        return nullptr;
    return sq_cluster_queue_flush_clusters(cache->parts.queue, clusters);
}

// Waits for busy clusters, but does not flush the queue: when it returns, headers may still be
// waiting there. Numbers that are not cached are skipped.
errstack_t *sq_cluster_cache_queue_back_list(sq_cluster_cache_t *cache, log_t *log, array_t *clusters) {
    check(cache);
    const uwide n = clusters == nullptr ? 0 : array_get_length(clusters);
    if (n == 0)
        return nullptr;
    std::vector<uint32_t> numbers(n);
    for (uwide i = 0; i < n; ++i)
        numbers[i] = *static_cast<const uint32_t *>(array_get(clusters, i));
    errstack_t *error = nullptr;
    {
        tl_mutex_hold hold(cache->mutex);
        error = write_back_numbers(cache, log, numbers, true);
    }
    return error;
}

// Suited to regular background use, as it waits for no checked-out cluster and does not flush the
// queue. No error therefore does not mean that everything has been written.
errstack_t *sq_cluster_cache_write_back_all(sq_cluster_cache_t *cache, log_t *log) {
    check(cache);
    tl_mutex_hold hold(cache->mutex);
    std::vector<uint32_t> numbers;
    for (const auto &[number, entry] : *cache->entries)
        numbers.push_back(number);
    // Only clusters free at once: modified ones of those are written, busy ones skipped.
    std::vector<uint32_t> modified;
    for (uint32_t number : numbers) {
        if (!sq_ccache::try_lock_cluster(cache, number))
            continue;
        // at() cannot fail, because the mutex has been held since the numbers were gathered and no
        // entry can have gone.
        if (sq_cluster_is_modified(cache->entries->at(number).cluster))
            modified.push_back(number);
        mutex_space_unlock(cache->locks, 0, &number);
    }
    return write_back_numbers(cache, log, modified, false);
}

// False can also mean that the cluster is in use right now, since its holder may be changing it. A
// cluster that is not cached counts as written unless the queue still has it.
bool sq_cluster_cache_is_written(sq_cluster_cache_t *cache, uint32_t number) {
    check(cache);
    if (!sq_ccache::try_lock_cluster(cache, number))
        return false;
    tl_mutex_hold hold(cache->mutex);
    auto found = cache->entries->find(number);
    const bool written = (found == cache->entries->end() || !sq_cluster_is_modified(found->second.cluster)) &&
                         !sq_cluster_queue_is_queued(cache->parts.queue, number);
    sq_ccache::unlock_cluster(cache, number);
    return written;
}

// Afterwards only modified clusters and those that were busy are left. Nothing is written, so
// there is no error to return.
void sq_cluster_cache_drop_unmodified(sq_cluster_cache_t *cache) {
    check(cache);
    tl_mutex_hold hold(cache->mutex);
    for (uint32_t number : sq_ccache::numbers_of(cache->aging, false)) {
        if (!sq_ccache::try_lock_cluster(cache, number))
            continue;
        auto found = cache->entries->find(number);
        if (found != cache->entries->end() && !sq_cluster_is_modified(found->second.cluster))
            drop(cache, number);
        sq_ccache::unlock_cluster(cache, number);
    }
}

// ---- Settings --------------------------------------------------------------------------

errstack_t *sq_cluster_cache_settings_changed(sq_cluster_cache_t *cache, log_t *log) {
    check(cache);
    errstack_t *error = nullptr;
    sq_cluster_cache_parts_t parts = cache->parts;
    parts.header_capacity = 0;
    // A capacity given explicitly at creation is fixed; only one worked out from the settings
    // follows them.
    if (cache->parts.settings != nullptr && cache->parts.header_capacity == 0) {
        const uint32_t capacity = header_capacity_of(&parts);
        tl_mutex_hold hold(cache->mutex);
        if (capacity != cache->capacity) {
            cache->capacity = capacity;
            // The lower capacity is set before evicting. The loop ends when the cache fits, at the
            // first write error, or when the rest are all busy.
            while (cache->entries->size() > capacity && error == nullptr) {
                errstack_t *kept = nullptr;
                const bool dropped = evict_one(cache, log, &kept);
                error = kept;
                if (!dropped)
                    break;
            }
            // If 130 clusters are to shrink to 100 but only 10 can be dropped, the capacity
            // becomes 120. Otherwise make_room would have to evict those 20 during the next
            // check-out that inserts.
            if (cache->entries->size() > capacity) {
                cache->capacity = static_cast<uint32_t>(cache->entries->size());
                log_printf_optional(log, LOG_LEVEL_INFORMATION, AS_MODULE,
                                    "Cluster header cache is too small. Increasing cache size.");
            }
            // The value is copied because the resizes run without the mutex, and the capacity may
            // be read only under it. The pool is never made smaller than the number of clusters it
            // already counts.
            const uint32_t now = cache->capacity;
            tl_mutex_unlock(cache->mutex);
            error = es_keep_first(error, sq_cluster_pool_resize(cache->parts.pool,
                                                                std::max<uint64_t>(now, sq_cluster_pool_get_count(cache->parts.pool)),
                                                                log));
            if (cache->parts.index != nullptr)
                error = es_keep_first(error, sq_cluster_cache_index_resize(log, cache->parts.index, cache->parts.settings,
                                                                           cache->parts.states, now));
            // Taken again because the hold releases the mutex at the end of its scope and expects
            // it to be locked.
            tl_mutex_lock(cache->mutex);
        }
    }
    if (cache->parts.bodies != nullptr)
        error = es_keep_first(error, sq_cluster_body_tree_update_settings(cache->parts.bodies, log));
    if (cache->parts.header_log != nullptr)
        sq_cluster_header_log_settings_changed(cache->parts.header_log);
    return error;
}

// ---- Getters ---------------------------------------------------------------------------

uint32_t sq_cluster_cache_get_count(sq_cluster_cache_t *cache) {
    check(cache);
    tl_mutex_hold hold(cache->mutex);
    return static_cast<uint32_t>(cache->entries->size());
}

uint32_t sq_cluster_cache_get_capacity(sq_cluster_cache_t *cache) {
    check(cache);
    tl_mutex_hold hold(cache->mutex);
    return cache->capacity;
}

// The three values are read one after another, not under one lock, so they may not belong to the
// same moment. The mutex must not be held here, as the count getter takes it itself.
uint32_t sq_cluster_cache_get_counts(sq_cluster_cache_t *cache, uint64_t *pool_size, bool *index_in_use) {
    check(cache);
    *pool_size = sq_cluster_pool_get_count(cache->parts.pool);
    *index_in_use = cache->parts.index != nullptr && sq_cluster_cache_index_get_count(cache->parts.index) != 0;
    return sq_cluster_cache_get_count(cache);
}

uint32_t sq_cluster_cache_get_use_count(sq_cluster_cache_t *cache, uint32_t number) {
    check(cache);
    tl_mutex_hold hold(cache->mutex);
    auto found = cache->entries->find(number);
    // Zero means not cached; a cached cluster has at least 1. The count starts again when the
    // cluster is evicted and loaded anew.
    return found == cache->entries->end() ? 0 : found->second.use_count;
}

uint64_t sq_cluster_cache_get_body_bytes(sq_cluster_cache_t *cache) {
    check(cache);
    tl_mutex_hold hold(cache->mutex);
    return cache->body_in_use;
}

// Counts clusters with a loaded body, which can be fewer than the cached headers.
uint32_t sq_cluster_cache_get_body_count(sq_cluster_cache_t *cache) {
    check(cache);
    tl_mutex_hold hold(cache->mutex);
    return static_cast<uint32_t>(tl_cache_get_count(cache->body_aging));
}

sq_cluster_table_t *sq_cluster_cache_get_cluster_table(sq_cluster_cache_t *cache) {
    check(cache);
    return cache->parts.table;
}
sq_cluster_body_tree_t *sq_cluster_cache_get_body_storage(sq_cluster_cache_t *cache) {
    check(cache);
    return cache->parts.bodies;
}
sq_cluster_header_log_t *sq_cluster_cache_get_header_log(sq_cluster_cache_t *cache) {
    check(cache);
    return cache->parts.header_log;
}
sq_cluster_allocator_t *sq_cluster_cache_get_allocator(sq_cluster_cache_t *cache) {
    check(cache);
    return cache->parts.allocator;
}
sq_cluster_queue_t *sq_cluster_cache_get_queue(sq_cluster_cache_t *cache) {
    check(cache);
    return cache->parts.queue;
}
sq_settings *sq_cluster_cache_get_settings(sq_cluster_cache_t *cache) {
    check(cache);
    return cache->parts.settings;
}
sq_statistics_t *sq_cluster_cache_get_statistics(sq_cluster_cache_t *cache) {
    check(cache);
    return cache->parts.statistics;
}
// Only the creator knows the cluster numbers, so without one this and the highest number are both
// 0.
uint32_t sq_cluster_cache_get_cluster_count(sq_cluster_cache_t *cache) {
    check(cache);
    return cache->parts.creator != nullptr ? sq_cluster_creator_get_count(cache->parts.creator) : 0;
}
uint32_t sq_cluster_cache_get_highest_cluster(sq_cluster_cache_t *cache) {
    check(cache);
    return cache->parts.creator != nullptr ? sq_cluster_creator_get_highest(cache->parts.creator) : 0;
}

errstack_t *sq_cluster_cache_delete_temporary_body(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster) {
    check(cache);
    return sq_cluster_queue_delete_temporary(cache->parts.queue, log, cluster);
}

// Without an index there are no hits and the array is left as it was.
uint64_t sq_cluster_cache_index_lookup(sq_cluster_cache_t *cache, const uint8_t *hash, array_t *clusters) {
    check(cache);
    if (cache->parts.index == nullptr)
        return 0;
    return sq_cluster_cache_index_lookup(cache->parts.index, cache->parts.statistics, hash, clusters);
}

uint64_t sq_cluster_cache_index_get_size(sq_cluster_cache_t *cache) {
    check(cache);
    return cache->parts.index == nullptr ? 0 : sq_cluster_cache_index_get_count(cache->parts.index);
}

void sq_cluster_cache_get_memory_usage(sq_cluster_cache_t *cache, sq_cluster_cache_memory_t *usage) {
    check(cache);
    *usage = sq_cluster_cache_memory_t{};
    {
        tl_mutex_hold hold(cache->mutex);
        // An estimate: each entry is counted with its own size plus four 32-bit words, 16 bytes,
        // for what the map adds around it.
        usage->header_cache = cache->entries->size() * (sizeof(entry_t) + sizeof(uint32_t) * 4) +
                              tl_cache_memory_size(cache->aging) + sizeof(sq_cluster_cache_t);
        // Bodies count with their reserved bytes, so this part follows the same number that is
        // held against the budget.
        usage->body_cache = tl_cache_memory_size(cache->body_aging) + cache->body_in_use;
    }
    // The parts are asked after the mutex is released, so the total is a sum of values from
    // slightly different moments.
    usage->header_cache += sq_cluster_pool_memory_size(cache->parts.pool);
    if (cache->parts.index != nullptr)
        usage->cache_index = sq_cluster_cache_index_memory_size(cache->parts.index);
    usage->queue = sq_cluster_queue_memory_size(cache->parts.queue);
    if (cache->parts.table != nullptr)
        usage->cluster_table = sq_cluster_table_get_cache_memory(cache->parts.table);
    usage->total = usage->header_cache + usage->body_cache + usage->cache_index + usage->queue + usage->cluster_table;
}
