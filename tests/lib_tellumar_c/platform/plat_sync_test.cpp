/*
 * Checks ownership and recursion of the mutex, the results of waits on the condition variable, and
 * the hook that stands in for its sleep. Each test makes its own mutex and condition, and destroys
 * them only after the last unlock and after the join of its second thread. Ownership is read from
 * unlocks: one that fails shows that the caller holds nothing. The hook is set without naming a
 * condition, so the test that sets it clears it again.
 */
#include "platform/plat_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace plat_sync_test {

namespace {

// Unlocking a mutex the caller does not hold must fail. The thread sanitizer reports the
// attempt itself, so under it the refusal is taken as given.
bool refused_unlock(plat_mutex_t *mutex) {
#if defined(__SANITIZE_THREAD__)
    (void)mutex;
    return true;
#else
    return !plat_mutex_unlock(mutex);
#endif
}

}  // namespace

TEST(PlatSync, MutexIsRecursiveAndOwnedByItsHolder) {
    plat_mutex_t mutex;
    plat_mutex_init(&mutex);
    plat_mutex_lock(&mutex);
    EXPECT_TRUE(plat_mutex_try_lock(&mutex));  // the holder may take it again
    // Both start at the failing value, so the checks below pass only if the thread ran and wrote
    // them.
    bool other_got = true, other_unlocked = true;
    std::thread([&] {
        other_got = plat_mutex_try_lock(&mutex);
        other_unlocked = !refused_unlock(&mutex);
    }).join();
    EXPECT_FALSE(other_got);
    EXPECT_FALSE(other_unlocked);
    // The lock and the try_lock made a depth of two: two unlocks succeed and a third is refused.
    EXPECT_TRUE(plat_mutex_unlock(&mutex));
    EXPECT_TRUE(plat_mutex_unlock(&mutex));
    EXPECT_TRUE(refused_unlock(&mutex));
    plat_mutex_destroy(&mutex);
}

TEST(PlatSync, ZeroWaitTimesOutAndKeepsTheMutex) {
    plat_mutex_t mutex;
    plat_cond_t cond;
    plat_mutex_init(&mutex);
    plat_cond_init(&cond);
    plat_mutex_lock(&mutex);
    int error = 0;
    EXPECT_EQ(plat_cond_wait(&cond, &mutex, 0, &error), PLAT_WAIT_TIMED_OUT);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_TRUE(plat_mutex_unlock(&mutex));
    // One unlock was enough, so the timed-out wait gave the mutex back held exactly once.
    EXPECT_TRUE(refused_unlock(&mutex));
    plat_cond_destroy(&cond);
    plat_mutex_destroy(&mutex);
}

TEST(PlatSync, SignalWakesAnInfiniteWaiter) {
    plat_mutex_t mutex;
    plat_cond_t cond;
    plat_mutex_init(&mutex);
    plat_cond_init(&cond);
    bool ready = false;  // guarded by mutex
    std::vector<plat_wait_result> results;
    std::thread waiter([&] {
        plat_mutex_lock(&mutex);
        // The loop absorbs spurious wakes; if ready is already true, nothing waits and results
        // stays empty.
        while (!ready)
            results.push_back(plat_cond_wait(&cond, &mutex, PLAT_WAIT_INFINITE, nullptr));
        plat_mutex_unlock(&mutex);
    });
    plat_mutex_lock(&mutex);
    ready = true;
    plat_mutex_unlock(&mutex);
    // Signalling after the unlock loses no wake: ready changed under the mutex, so the waiter
    // either sees it or already sleeps.
    plat_cond_signal(&cond);
    waiter.join();
    for (plat_wait_result result : results)
        EXPECT_EQ(result, PLAT_WAIT_WOKEN);
    plat_cond_destroy(&cond);
    plat_mutex_destroy(&mutex);
}

TEST(PlatSync, WaitHookReplacesTheSleep) {
    plat_mutex_t mutex;
    plat_cond_t cond;
    plat_mutex_init(&mutex);
    plat_cond_init(&cond);
    std::vector<uint32_t> asked;
    plat_cond_set_wait_hook(
        [](uint32_t ms, void *context) {
            static_cast<std::vector<uint32_t> *>(context)->push_back(ms);
            // PLAT_WAIT_INFINITE falls to the last case, so even the infinite wait returns.
            return ms == 7 ? PLAT_WAIT_WOKEN : ms == 8 ? PLAT_WAIT_FAILED : PLAT_WAIT_TIMED_OUT;
        },
        &asked);
    plat_mutex_lock(&mutex);
    int error = 0;
    EXPECT_EQ(plat_cond_wait(&cond, &mutex, PLAT_WAIT_INFINITE, &error), PLAT_WAIT_TIMED_OUT);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_EQ(plat_cond_wait(&cond, &mutex, 7, &error), PLAT_WAIT_WOKEN);
    EXPECT_EQ(plat_cond_wait(&cond, &mutex, 8, &error), PLAT_WAIT_FAILED);
    // The first wait left ETIMEDOUT here, so a later one must have overwritten it.
    EXPECT_NE(error, ETIMEDOUT);
    plat_cond_set_wait_hook(nullptr, nullptr);
    EXPECT_EQ(asked, (std::vector<uint32_t>{PLAT_WAIT_INFINITE, 7, 8}));
    EXPECT_TRUE(plat_mutex_unlock(&mutex));
    plat_cond_destroy(&cond);
    plat_mutex_destroy(&mutex);
}

}  // namespace plat_sync_test
