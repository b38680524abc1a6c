// Mutex pools: lock striping over a fixed array of named mutexes.
#include "threads/mutex_pool.h"

#include "base/assertion.h"
#include "containers/array.h"
#include "memory/mem_thin.h"
#include "threads/tl_mutex.h"

static constexpr const char *AS_MODULE = "mutex_pool";

namespace {

// Different indexes can share a mutex: in a pool of 8, indexes 5 and 13 both give mutex 5. A
// thread that holds one must not lock the other, since the mutexes are not recursive. The count
// must not be zero, which mutex_pool_create ensures.
tl_mutex_t *mutex_for(const mutex_pool_t *pool, uint32_t index) {
    auto count = static_cast<uint32_t>(array_get_length(pool->mutexes));
    return *static_cast<tl_mutex_t **>(array_get(pool->mutexes, index % count));
}

}  // namespace

mutex_pool_t *mutex_pool_create(uint32_t count, int32_t rank, const char *name) {
    // An empty pool would make every index a division by zero.
    if (count == 0) {
        TL_FAIL("Mutex pool needs at least one mutex.");
        // If the failure report returns, the pool still gets one mutex and stays usable.
        count = 1;
    }
    auto *pool = static_cast<mutex_pool_t *>(mem_alloc(sizeof(mutex_pool_t)));
    pool->magic1 = MUTEX_POOL_MAGIC1;
    pool->name = name;
    pool->mutexes = array_create_min_capacity(sizeof(tl_mutex_t *), count);
    for (uint32_t i = 0; i < count; i++) {
        tl_mutex_t *mutex = tl_mutex_create_printf(rank, "%s %u", name, i);
        // The array's elements are the pointers themselves, so the address of the pointer is
        // passed, and array_get results are read as pointers to pointers.
        array_append(pool->mutexes, &mutex);
    }
    pool->magic2 = MUTEX_POOL_MAGIC2;
    mutex_pool_check(pool);
    return pool;
}

void mutex_pool_destroy(mutex_pool_t *pool) {
    mutex_pool_check(pool);
    // The mutexes go before the array, which holds the only pointers to them that the pool keeps.
    for (uwide i = 0; i < array_get_length(pool->mutexes); i++)
        tl_mutex_destroy(*static_cast<tl_mutex_t **>(array_get(pool->mutexes, i)));
    array_destroy(pool->mutexes);
    pool->mutexes = nullptr;
    pool->name = nullptr;
    pool->magic1 = MUTEX_POOL_DEAD1;
    pool->magic2 = MUTEX_POOL_DEAD2;
    mem_free(pool);
}

void mutex_pool_lock(mutex_pool_t *pool, uint32_t index) {
    mutex_pool_check(pool);
    tl_mutex_lock(mutex_for(pool, index));
}

bool mutex_pool_try_lock(mutex_pool_t *pool, uint32_t index) {
    mutex_pool_check(pool);
    return tl_mutex_try_lock(mutex_for(pool, index));
}

// Any index that maps to the same mutex releases it, so pass the index used for locking.
void mutex_pool_unlock(mutex_pool_t *pool, uint32_t index) {
    mutex_pool_check(pool);
    tl_mutex_unlock(mutex_for(pool, index));
}

void mutex_pool_check(const mutex_pool_t *pool) {
    if (pool == nullptr) {
        TL_FAIL("Mutex pool is NULL.");
        return;
    }
    TL_ASSERT(pool->magic1 == MUTEX_POOL_MAGIC1, "Mutex pool mag1.");
    TL_ASSERT(pool->magic2 == MUTEX_POOL_MAGIC2, "Mutex pool mag2.");
}
