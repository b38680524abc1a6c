#include "cluster/sq_cluster_cache.h"

#include <list>
#include <unordered_map>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_pool.h"
#include "cluster/sq_cluster_queue.h"
#include "log/log.h"
#include "threads/condition.h"
#include "threads/mutex_space.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_cluster_cache";

static constexpr uint32_t CACHE_MAGIC1 = 0xD732BACF;
static constexpr uint32_t CACHE_MAGIC2 = 0xE79AD5EE;
static constexpr uint32_t CACHE_DEAD1 = 0x28CD4530;
static constexpr uint32_t CACHE_DEAD2 = 0x18652A11;

namespace {

struct entry_t {
    sq_cluster_t *cluster;
    uint32_t use_count;
    std::list<uint32_t>::iterator age;  // place in the aging order
};

}  // namespace

struct sq_cluster_cache_t {
    uint32_t magic1;
    tl_mutex_t *mutex;      // "cluster cache mutex": the header cache and the flags below
    condition_t *released;  // broadcast whenever a cluster lock is released
    mutex_space_t *locks;   // "clusters": one lock per cluster number
    sq_cluster_pool_t *pool;
    sq_cluster_queue_t *queue;
    uint32_t capacity;
    std::unordered_map<uint32_t, entry_t> *entries;
    std::list<uint32_t> *aging;  // most recently used first
    bool too_small_logged;
    uint32_t magic2;
};

namespace {

void check(const sq_cluster_cache_t *cache) {
    TL_ASSERT(cache != nullptr, "Cluster cache is NULL.");
    TL_ASSERT(cache->magic1 == CACHE_MAGIC1, "Magic1.");
    TL_ASSERT(cache->magic2 == CACHE_MAGIC2, "Magic2.");
}

void lock_cluster(sq_cluster_cache_t *cache, uint32_t number) { mutex_space_lock(cache->locks, 0, &number); }
bool try_lock_cluster(sq_cluster_cache_t *cache, uint32_t number) {
    return mutex_space_try_lock(cache->locks, 0, &number);
}
// Caller holds the cache mutex.
void unlock_cluster(sq_cluster_cache_t *cache, uint32_t number) {
    mutex_space_unlock(cache->locks, 0, &number);
    condition_broadcast(cache->released);
}

// Writes a modified cluster's header through the queue; the cluster's lock is held
// and the cache mutex is held on entry and exit (released around the queue call,
// which may block). A failed write leaves the cluster modified.
errstack_t *write_back(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster) {
    if (!sq_cluster_is_modified(cluster))
        return nullptr;
    tl_mutex_unlock(cache->mutex);
    sq_cluster_next_generation(cluster);
    errstack_t *error = sq_cluster_queue_write_header(cache->queue, cluster, true, log);
    tl_mutex_lock(cache->mutex);
    if (error == nullptr)
        sq_cluster_mark_unmodified(cluster);
    return error;
}

// Removes an unmodified cluster (its lock held, cache mutex held) from the cache.
void drop(sq_cluster_cache_t *cache, uint32_t number) {
    auto found = cache->entries->find(number);
    TL_ASSERT(found != cache->entries->end(), "Cluster not in cache.");
    TL_ASSERT(!sq_cluster_is_modified(found->second.cluster), "Cluster is modified.");
    sq_cluster_pool_put(cache->pool, found->second.cluster);
    cache->aging->erase(found->second.age);
    cache->entries->erase(found);
}

// One eviction walk from the cold end (cache mutex held): the first cluster whose
// lock is free is written back when modified and dropped. A failed write-back keeps
// its error and the walk goes on. True when a cluster was dropped.
bool evict_one(sq_cluster_cache_t *cache, log_t *log, errstack_t **kept) {
    std::vector<uint32_t> cold(cache->aging->rbegin(), cache->aging->rend());
    for (uint32_t number : cold) {
        if (!try_lock_cluster(cache, number))
            continue;
        auto found = cache->entries->find(number);
        if (found == cache->entries->end()) {  // dropped while the mutex was released
            unlock_cluster(cache, number);
            continue;
        }
        errstack_t *error = write_back(cache, log, found->second.cluster);
        if (error != nullptr) {
            *kept = es_keep_first(*kept, error);
            unlock_cluster(cache, number);
            continue;
        }
        drop(cache, number);
        unlock_cluster(cache, number);
        return true;
    }
    return false;
}

// Makes room for one more cluster (cache mutex held), waiting for a check-in when
// every cached cluster is busy.
errstack_t *make_room(sq_cluster_cache_t *cache, log_t *log) {
    while (cache->entries->size() >= cache->capacity) {
        errstack_t *kept = nullptr;
        const bool dropped = evict_one(cache, log, &kept);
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
        if (!cache->too_small_logged) {
            cache->too_small_logged = true;
            log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Cluster header cache is too small.");
        }
        if (!dropped)
            condition_wait(cache->released);
    }
    return nullptr;
}

// The lookup path: the cluster's lock held, cache mutex taken here.
errstack_t *look_up(sq_cluster_cache_t *cache, log_t *log, uint32_t number, uint32_t flags, sq_cluster_t **out) {
    tl_mutex_hold hold(cache->mutex);
    auto found = cache->entries->find(number);
    if (found != cache->entries->end() && (flags & SQ_CLUSTER_CACHE_RELOAD) != 0) {
        errstack_t *error = write_back(cache, log, found->second.cluster);
        if (error != nullptr)
            return error;
        drop(cache, number);
        found = cache->entries->end();
    }
    if (found != cache->entries->end()) {
        if ((flags & SQ_CLUSTER_CACHE_NO_REFRESH) == 0)
            cache->aging->splice(cache->aging->begin(), *cache->aging, found->second.age);
        ++found->second.use_count;
        *out = found->second.cluster;
        return nullptr;
    }
    if ((flags & SQ_CLUSTER_CACHE_CACHED_ONLY) != 0)
        return nullptr;
    sq_cluster_t *cluster = nullptr;
    tl_mutex_unlock(cache->mutex);
    errstack_t *error = sq_cluster_queue_read_header(cache->queue, log, number, &cluster);
    tl_mutex_lock(cache->mutex);
    if (error == nullptr)
        error = make_room(cache, log);
    if (error != nullptr) {
        if (cluster != nullptr)
            sq_cluster_pool_put(cache->pool, cluster);
        return error;
    }
    cache->aging->push_front(number);
    cache->entries->emplace(number, entry_t{cluster, 1, cache->aging->begin()});
    *out = cluster;
    return nullptr;
}

}  // namespace

errstack_t *sq_cluster_cache_create(sq_cluster_pool_t *pool, sq_cluster_queue_t *queue, uint32_t header_capacity,
                                    sq_cluster_cache_t **out) {
    TL_ASSERT(header_capacity >= 1, "Header capacity must be at least 1.");
    *out = nullptr;
    mutex_space_t *locks = mutex_space_create("clusters", 4, 1501, TL_MUTEX_RANK_NONE, MUTEX_SPACE_PLAIN);
    if (locks == nullptr)
        return es_create(SQ_ERROR_INTERNAL, "Error creating the cluster locks.");
    auto *cache = new sq_cluster_cache_t{};
    cache->magic1 = CACHE_MAGIC1;
    cache->mutex = tl_mutex_create("cluster cache mutex", false, TL_MUTEX_RANK_NONE);
    cache->released = condition_create(cache->mutex);
    cache->locks = locks;
    cache->pool = pool;
    cache->queue = queue;
    cache->capacity = header_capacity;
    cache->entries = new std::unordered_map<uint32_t, entry_t>();
    cache->aging = new std::list<uint32_t>();
    cache->magic2 = CACHE_MAGIC2;
    *out = cache;
    return nullptr;
}

errstack_t *sq_cluster_cache_destroy(sq_cluster_cache_t *cache, log_t *log) {
    check(cache);
    errstack_t *error = sq_cluster_cache_flush(cache, log);
    {
        tl_mutex_hold hold(cache->mutex);
        for (auto &[number, entry] : *cache->entries) {
            TL_ASSERT(try_lock_cluster(cache, number), "Cluster %u is still busy.", number);
            // A cluster whose write failed in the flush is lost here; the error says so.
            sq_cluster_pool_put(cache->pool, entry.cluster);
            mutex_space_unlock(cache->locks, 0, &number);
        }
        cache->entries->clear();
        cache->aging->clear();
    }
    delete cache->entries;
    delete cache->aging;
    mutex_space_destroy(cache->locks);
    condition_destroy(cache->released);
    tl_mutex_destroy(cache->mutex);
    cache->magic1 = CACHE_DEAD1;
    cache->magic2 = CACHE_DEAD2;
    delete cache;
    return error;
}

errstack_t *sq_cluster_cache_check_out(sq_cluster_cache_t *cache, log_t *log, uint32_t number, uint32_t flags,
                                       sq_cluster_t **out) {
    check(cache);
    TL_ASSERT(number != 0, "Bad cluster number.");
    *out = nullptr;
    if ((flags & SQ_CLUSTER_CACHE_COMPLETE) != 0)
        return es_create(SQ_ERROR_INTERNAL, "Checking out a complete cluster is not supported by this cache.");
    if ((flags & SQ_CLUSTER_CACHE_NO_WAIT) != 0) {
        if (!try_lock_cluster(cache, number))
            return nullptr;
    } else {
        lock_cluster(cache, number);
    }
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = look_up(cache, log, number, flags, &cluster);
    TL_ASSERT(error == nullptr || cluster == nullptr, "Must not return a cluster on error.");
    if (cluster == nullptr) {
        TL_ASSERT(error != nullptr || (flags & SQ_CLUSTER_CACHE_CACHED_ONLY) != 0, "No cluster and no budget.");
        tl_mutex_hold hold(cache->mutex);
        unlock_cluster(cache, number);
        return error;
    }
    TL_ASSERT(sq_cluster_get_number(cluster) == number, "Cluster number mismatch.");
    *out = cluster;
    return nullptr;
}

errstack_t *sq_cluster_cache_check_in(sq_cluster_cache_t *cache, log_t *log, sq_cluster_t *cluster, uint32_t flags) {
    check(cache);
    const uint32_t number = sq_cluster_get_number(cluster);
    tl_mutex_hold hold(cache->mutex);
    auto found = cache->entries->find(number);
    TL_ASSERT(found != cache->entries->end() && found->second.cluster == cluster, "Cluster is not in cache.");
    errstack_t *error = nullptr;
    if ((flags & SQ_CLUSTER_CACHE_WRITE_BACK) != 0) {
        error = write_back(cache, log, cluster);
        if (error != nullptr)
            es_push(error, "An error occurred while checking in cluster %u.", number);
    }
    unlock_cluster(cache, number);
    return error;
}

errstack_t *sq_cluster_cache_flush(sq_cluster_cache_t *cache, log_t *log) {
    check(cache);
    std::vector<uint32_t> numbers;
    {
        tl_mutex_hold hold(cache->mutex);
        for (const auto &[number, entry] : *cache->entries) {
            if (!try_lock_cluster(cache, number)) {
                numbers.push_back(number);  // held: it may be modified by check-in
                continue;
            }
            if (sq_cluster_is_modified(entry.cluster))
                numbers.push_back(number);
            mutex_space_unlock(cache->locks, 0, &number);
        }
    }
    errstack_t *error = nullptr;
    for (uint32_t number : numbers) {
        lock_cluster(cache, number);
        tl_mutex_hold hold(cache->mutex);
        auto found = cache->entries->find(number);
        if (found != cache->entries->end())
            error = es_keep_first(error, write_back(cache, log, found->second.cluster));
        unlock_cluster(cache, number);
    }
    return es_keep_first(error, sq_cluster_queue_flush(cache->queue));
}

bool sq_cluster_cache_is_written(sq_cluster_cache_t *cache, uint32_t number) {
    check(cache);
    if (!try_lock_cluster(cache, number))
        return false;
    tl_mutex_hold hold(cache->mutex);
    auto found = cache->entries->find(number);
    const bool written = (found == cache->entries->end() || !sq_cluster_is_modified(found->second.cluster)) &&
                         !sq_cluster_queue_is_queued(cache->queue, number);
    unlock_cluster(cache, number);
    return written;
}

uint32_t sq_cluster_cache_get_count(sq_cluster_cache_t *cache) {
    check(cache);
    tl_mutex_hold hold(cache->mutex);
    return static_cast<uint32_t>(cache->entries->size());
}

uint32_t sq_cluster_cache_get_use_count(sq_cluster_cache_t *cache, uint32_t number) {
    check(cache);
    tl_mutex_hold hold(cache->mutex);
    auto found = cache->entries->find(number);
    return found == cache->entries->end() ? 0 : found->second.use_count;
}

void sq_cluster_cache_drop_unmodified(sq_cluster_cache_t *cache) {
    check(cache);
    tl_mutex_hold hold(cache->mutex);
    std::vector<uint32_t> numbers(cache->aging->begin(), cache->aging->end());
    for (uint32_t number : numbers) {
        if (!try_lock_cluster(cache, number))
            continue;
        auto found = cache->entries->find(number);
        if (found != cache->entries->end() && !sq_cluster_is_modified(found->second.cluster))
            drop(cache, number);
        unlock_cluster(cache, number);
    }
}
