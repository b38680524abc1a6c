/*
 * Checks a pool that spreads any number of indexes over a fixed set of mutexes by taking the index
 * modulo the count. Indexes that map to the same mutex are interchangeable, so a lock taken
 * through one may be released through another. The tests cover naming, this mapping, mutual
 * exclusion between threads and the checks on damaged or empty pools.
 */
#include "threads/mutex_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "containers/array.h"
#include "support/assert_capture.h"
#include "threads/tl_mutex.h"

namespace mutex_pool_test {

namespace {

// The array stores pointers, so array_get yields the address of a slot, which is dereferenced once
// to reach the mutex.
tl_mutex_t *member(const mutex_pool_t *pool, uwide i) {
    return *static_cast<tl_mutex_t **>(array_get(pool->mutexes, i));
}

}  // namespace

TEST(MutexPoolTest, MutexesAreNamedAfterThePool) {
    mutex_pool_t *pool = mutex_pool_create(8, TL_MUTEX_RANK_NONE, "stripe");
    ASSERT_EQ(array_get_length(pool->mutexes), 8u);
    for (uwide i = 0; i < 8; i++)
        EXPECT_EQ(tl_mutex_name(member(pool, i)), "stripe " + std::to_string(i));
    mutex_pool_destroy(pool);
}

TEST(MutexPoolTest, IndexesShareMutexesModuloTheCount) {
    mutex_pool_t *pool = mutex_pool_create(8, TL_MUTEX_RANK_NONE, "stripe");
    mutex_pool_lock(pool, 3);
    // 11 is 3 modulo 8: the same mutex, already held by this thread.
    EXPECT_FALSE(mutex_pool_try_lock(pool, 11));
    EXPECT_ASSERTION(mutex_pool_lock(pool, 11), "Attempt to lock locked mutex stripe 3.");
    std::thread other([pool] {
        // 3 + 8000 is 3 modulo 8, the mutex the main thread holds. Index 4 is free, and 12 maps to
        // 4 as well, so it releases that lock.
        EXPECT_FALSE(mutex_pool_try_lock(pool, 3 + 8 * 1000));
        EXPECT_TRUE(mutex_pool_try_lock(pool, 4));
        mutex_pool_unlock(pool, 12);
    });
    other.join();
    mutex_pool_unlock(pool, 11);
    // The largest index wraps in 32-bit arithmetic: 0xFFFFFFFF mod 8 = 7.
    mutex_pool_lock(pool, 0xFFFFFFFFu);
    // Trying mutex 7 directly proves which one the large index took.
    EXPECT_FALSE(tl_mutex_try_lock(member(pool, 7)));
    mutex_pool_unlock(pool, 7);
    mutex_pool_destroy(pool);
}

TEST(MutexPoolTest, StripesGuardCountersAcrossThreads) {
    mutex_pool_t *pool = mutex_pool_create(3, 7, "count");
    uint64_t counters[3] = {};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; t++) {
        threads.emplace_back([pool, &counters, t] {
            for (uint32_t i = 0; i < 3000; i++) {
                // Over all threads the indexes run from 0 to 11999, each used once.
                uint32_t index = i * 4 + t;
                mutex_pool_lock(pool, index);
                // The pool also has 3 mutexes, so each counter belongs to exactly one of them.
                // With 2 mutexes, indexes 0 and 3 would update counter 0 under different locks.
                counters[index % 3]++;
                mutex_pool_unlock(pool, index);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(counters[0] + counters[1] + counters[2], 12000u);
    // A third of the 12000 indexes are multiples of 3.
    EXPECT_EQ(counters[0], 4000u);
    mutex_pool_destroy(pool);
}

TEST(MutexPoolTest, ChecksAndEmptyPool) {
    EXPECT_ASSERTION(mutex_pool_check(nullptr), "Mutex pool is NULL.");
    mutex_pool_t *pool = mutex_pool_create(1, TL_MUTEX_RANK_NONE, "one");
    // The magic words are damaged in a copy, so the real pool stays intact and can be destroyed
    // normally.
    mutex_pool_t copy = *pool;
    copy.magic1 = MUTEX_POOL_DEAD1;
    EXPECT_ASSERTION(mutex_pool_check(&copy), "Mutex pool mag1.");
    copy.magic1 = MUTEX_POOL_MAGIC1;
    copy.magic2 = MUTEX_POOL_DEAD2;
    EXPECT_ASSERTION(mutex_pool_check(&copy), "Mutex pool mag2.");
    mutex_pool_destroy(pool);
    // A pool without mutexes cannot map any index; creation refuses it.
    EXPECT_ASSERTION(mutex_pool_destroy(mutex_pool_create(0, TL_MUTEX_RANK_NONE, "none")),
                     "Mutex pool needs at least one mutex.");
}

}  // namespace mutex_pool_test
