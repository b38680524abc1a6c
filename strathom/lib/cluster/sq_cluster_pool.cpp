/*
 * Keeps spare cluster objects in an object pool and accounts for them with two counters: `total`
 * for the clusters created here and not yet destroyed, and `outstanding` for those handed out.
 * Their difference must equal the number held in the object pool, and getting, putting and
 * resizing preserve that. Growing and shrinking go through `grow` and `destroy_free`, which take
 * no lock themselves. The pool can be destroyed only after the clusters taken from it have been
 * put back.
 */
#include "cluster/sq_cluster_pool.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "containers/object_pool.h"
#include "engine/sq_progress.h"
#include "memory/mem_thin.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_cluster_pool";

namespace {

// Number 0 and incomplete are placeholders: `sq_cluster_pool_get` resets the cluster for its real
// number before the caller sees it.
sq_cluster_t *new_cluster(sq_cluster_pool_t *pool) {
    return sq_cluster_create(0, false, pool->settings, pool->states);
}

// Creates `count` free clusters; with a progress name under a cancellable progress
// (whose termination error is returned). Caller holds the mutex or owns the pool alone.
errstack_t *grow(sq_cluster_pool_t *pool, uint64_t count, log_t *log, const char *name) {
    tl_progress_t *progress = nullptr;
    if (name != nullptr) {
        progress = sq_progress_create(log, name, count, nullptr);
        sq_progress_start(progress);
    }
    errstack_t *error = nullptr;
    // A cluster is stored and counted before the progress can report a cancellation, so after an
    // error the free list and `total` still agree and the caller can clean up what was made.
    for (uint64_t i = 0; i < count && error == nullptr; ++i) {
        object_pool_put_object(pool->free, new_cluster(pool));
        pool->total += 1;
        if (progress != nullptr)
            error = sq_progress_update_cancellable(progress, i + 1);
    }
    if (progress != nullptr) {
        sq_progress_finish(progress, error);
        sq_progress_destroy(progress);
    }
    return error;
}

// `count` must not exceed what the object pool holds, since the object taken out is used without a
// test. Callers hold the mutex or own the pool alone.
void destroy_free(sq_cluster_pool_t *pool, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        auto *cluster = static_cast<sq_cluster_t *>(object_pool_get_object(pool->free, nullptr));
        sq_cluster_destroy(cluster);
        pool->total -= 1;
    }
}

void check_counts(const sq_cluster_pool_t *pool) {
    const uint64_t held = object_pool_count(pool->free);
    // With a total of 10 and 3 outstanding, 7 must be held. The first comparison keeps the
    // unsigned subtraction in the second from wrapping.
    TL_ASSERT(pool->outstanding <= pool->total && held == pool->total - pool->outstanding,
              "Object pool count is %llu, we expected %llu.", static_cast<unsigned long long>(held),
              static_cast<unsigned long long>(pool->total - pool->outstanding));
}

}  // namespace

void sq_cluster_pool_check(sq_cluster_pool_t *pool, uint32_t strength) {
    if (pool == nullptr) {
        TL_FAIL("Cluster pool is NULL.");
        return;
    }
    if (pool->magic1 != SQ_CLUSTER_POOL_MAGIC1) {
        TL_FAIL("Cluster pool MAG1.");
        return;
    }
    if (pool->magic2 != SQ_CLUSTER_POOL_MAGIC2) {
        TL_FAIL("Cluster pool MAG2.");
        return;
    }
    // Only the full check locks, so the functions below can run the medium check before they take
    // the mutex themselves.
    if (strength == TL_CHECK_FULL) {
        tl_mutex_hold hold(pool->mutex);
        check_counts(pool);
    }
}

errstack_t *sq_cluster_pool_create(sq_settings *settings, sq_states *states, uint64_t count, log_t *log,
                                   sq_cluster_pool_t **out) {
    *out = nullptr;
    auto *pool = static_cast<sq_cluster_pool_t *>(mem_alloc(sizeof(sq_cluster_pool_t)));
    memset(pool, 0, sizeof *pool);
    pool->magic1 = SQ_CLUSTER_POOL_MAGIC1;
    pool->magic2 = SQ_CLUSTER_POOL_MAGIC2;
    pool->mutex = tl_mutex_create("Cluster pool mutex.", false, TL_MUTEX_RANK_NONE);
    pool->settings = settings;
    pool->states = states;
    pool->free = object_pool_create(static_cast<uwide>(count));
    pool->cluster_size = sq_cluster_memory_estimate(settings, states);
    errstack_t *error = grow(pool, count, log, "Creating cluster pool");
    if (error != nullptr) {
        es_push(error, "Error creating cluster pool.");
        // The clusters made before the cancellation go first; none is outstanding, so the destroy
        // call that follows passes its own test.
        destroy_free(pool, object_pool_count(pool->free));
        pool->total = 0;
        sq_cluster_pool_destroy(pool, nullptr);
        return error;
    }
    *out = pool;
    return nullptr;
}

sq_cluster_t *sq_cluster_pool_get(sq_cluster_pool_t *pool, uint32_t number, bool complete) {
    sq_cluster_pool_check(pool, TL_CHECK_MEDIUM);
    sq_cluster_t *cluster = nullptr;
    {
        tl_mutex_hold hold(pool->mutex);
        // An empty pool grows by one instead of making the caller wait, so `total` may exceed the
        // count given at creation.
        if (object_pool_count(pool->free) == 0) {
            cluster = new_cluster(pool);
            pool->total += 1;
        } else {
            cluster = static_cast<sq_cluster_t *>(object_pool_get_object(pool->free, nullptr));
        }
        pool->outstanding += 1;
        TL_ASSERT(pool->outstanding <= pool->total, "Outstanding clusters outnumber total clusters.");
    }
    // The cluster is the caller's now: reset it outside the lock.
    sq_cluster_reset(cluster, number, complete);
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    return cluster;
}

void sq_cluster_pool_put(sq_cluster_pool_t *pool, sq_cluster_t *cluster) {
    sq_cluster_pool_check(pool, TL_CHECK_MEDIUM);
    sq_cluster_check(cluster, SQ_CLUSTER_CHECK_LIGHT);
    tl_mutex_hold hold(pool->mutex);
    // Without this test the decrement below would wrap to a huge count. The cluster is then not
    // taken over.
    if (pool->outstanding == 0) {
        TL_FAIL("No clusters are outstanding.");
        return;
    }
    // The object pool holds incomplete clusters only, so the body is detached and freed before the
    // cluster goes back.
    if (sq_cluster_is_complete(cluster))
        sq_cluster_body_destroy(sq_cluster_detach_body(cluster));
    object_pool_put_object(pool->free, cluster);
    pool->outstanding -= 1;
}

errstack_t *sq_cluster_pool_resize(sq_cluster_pool_t *pool, uint64_t total, log_t *log) {
    sq_cluster_pool_check(pool, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(pool->mutex);
    errstack_t *error = nullptr;
    if (total > pool->total) {
        // Without a progress name `grow` cannot fail, which is why the error text further down
        // speaks of shrinking only.
        error = grow(pool, total - pool->total, log, nullptr);
    } else if (total < pool->total) {
        // Clusters handed out cannot be destroyed here. With a total of 10, 8 outstanding and a
        // target of 5, 5 must go but only 2 are held: the call fails and destroys none.
        const uint64_t shrink = pool->total - total;
        const uint64_t held = object_pool_count(pool->free);
        if (held < shrink)
            error = es_create(SQ_ERROR_INTERNAL,
                              "Need to shrink the cluster pool by %llu clusters, but only %llu clusters are in its "
                              "object pool.",
                              static_cast<unsigned long long>(shrink), static_cast<unsigned long long>(held));
        else
            destroy_free(pool, shrink);
    }
    if (error != nullptr) {
        es_push(error, "Error shrinking cluster pool.");
        return error;
    }
    TL_ASSERT(pool->total == total, "Must either return an error stack or have the expected size.");
    return nullptr;
}

uint64_t sq_cluster_pool_get_count(sq_cluster_pool_t *pool) {
    sq_cluster_pool_check(pool, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(pool->mutex);
    return pool->total;
}

uint64_t sq_cluster_pool_get_outstanding(sq_cluster_pool_t *pool) {
    sq_cluster_pool_check(pool, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(pool->mutex);
    return pool->outstanding;
}

uint64_t sq_cluster_pool_memory_size(sq_cluster_pool_t *pool) {
    sq_cluster_pool_check(pool, TL_CHECK_MEDIUM);
    tl_mutex_hold hold(pool->mutex);
    // Clusters handed out are counted too, each at the size estimated when the pool was created.
    return object_pool_memory_size(pool->free) + pool->cluster_size * pool->total + sizeof(sq_cluster_pool_t);
}

void sq_cluster_pool_destroy(sq_cluster_pool_t *pool, log_t *log) {
    if (pool == nullptr)
        return;
    sq_cluster_pool_check(pool, TL_CHECK_MEDIUM);
    // After this assertion nothing is freed, so the clusters still out keep a valid pool to return
    // to.
    if (pool->outstanding != 0) {
        TL_FAIL("There are outstanding clusters.");
        return;
    }
    tl_progress_t *progress = sq_progress_create(log, "Destroying cluster pool", pool->total, nullptr);
    sq_progress_start(progress);
    // Saved first because `destroy_free` counts `total` down, and the progress has to end at the
    // full number.
    const uint64_t total = pool->total;
    destroy_free(pool, object_pool_count(pool->free));
    sq_progress_update(progress, total);
    sq_progress_finish(progress, nullptr);
    sq_progress_destroy(progress);
    tl_mutex_destroy(pool->mutex);
    object_pool_destroy(pool->free);
    // The dead values replace the magic numbers before the memory is freed, so they no longer
    // match what the check expects.
    pool->magic1 = SQ_CLUSTER_POOL_DEAD1;
    pool->magic2 = SQ_CLUSTER_POOL_DEAD2;
    mem_free(pool);
}
