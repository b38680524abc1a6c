/*
 * Pins down what the 32-bit, 64-bit and pointer cells store and return, first on one thread and
 * then under contention. The single-threaded tests cover decrements, compare-exchange and signed
 * wraparound. The last test lets four threads update two shared counters and checks the exact
 * totals, which would come out wrong if updates overwrote each other.
 */
#include "threads/atomic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace atomic_test {

TEST(Atomic, DecrementFetchReturnsTheNewValue) {
    atomic32_t cell32;
    atomic32_init(&cell32, 1);
    EXPECT_EQ(atomic32_decrement_fetch(&cell32), 0);
    // The cell is signed and does not stop at zero, so a second decrement gives -1.
    atomic32_decrement(&cell32);
    EXPECT_EQ(atomic32_get(&cell32), -1);
    atomic64_t cell64;
    atomic64_init(&cell64, 1);
    EXPECT_EQ(atomic64_decrement_fetch(&cell64), 0);
    atomic32_destroy(&cell32);
    atomic64_destroy(&cell64);
}

TEST(Atomic, CompareExchangeStoresOnlyOnMatchAndReturnsTheOldValue) {
    atomic64_t cell;
    atomic64_init(&cell, 40);
    // The old value comes back whether or not the store happened, so a caller learns of success by
    // comparing it with the expected value.
    EXPECT_EQ(atomic64_compare_exchange(&cell, 41, 99), 40);  // wrong expected
    EXPECT_EQ(atomic64_get(&cell), 40);
    EXPECT_EQ(atomic64_compare_exchange(&cell, 40, 99), 40);
    EXPECT_EQ(atomic64_get(&cell), 99);

    atomic32_t cell32;
    atomic32_init(&cell32, 5);
    EXPECT_EQ(atomic32_compare_exchange(&cell32, 6, 7), 5);
    EXPECT_EQ(atomic32_compare_exchange(&cell32, 5, 7), 5);
    EXPECT_EQ(atomic32_get(&cell32), 7);

    int a = 0, b = 0;
    atomic_ptr_t pointer;
    atomic_ptr_init(&pointer, &a);
    EXPECT_EQ(atomic_ptr_compare_exchange(&pointer, &b, nullptr), &a);
    EXPECT_EQ(atomic_ptr_get(&pointer), &a);
    EXPECT_EQ(atomic_ptr_compare_exchange(&pointer, &a, &b), &a);
    EXPECT_EQ(atomic_ptr_get(&pointer), &b);
    atomic_ptr_set(&pointer, nullptr);
    EXPECT_EQ(atomic_ptr_get(&pointer), nullptr);
}

TEST(Atomic, ArithmeticWraps) {
    atomic32_t cell32;
    atomic32_init(&cell32, INT32_MAX);
    EXPECT_EQ(atomic32_add_fetch(&cell32, 1), INT32_MIN);
    atomic32_set(&cell32, INT32_MIN);
    EXPECT_EQ(atomic32_decrement_fetch(&cell32), INT32_MAX);
    atomic64_t cell64;
    atomic64_init(&cell64, INT64_MAX);
    atomic64_add(&cell64, 2);
    // One step past INT64_MAX is INT64_MIN, so adding 2 lands on INT64_MIN + 1, and adding -2
    // crosses back.
    EXPECT_EQ(atomic64_get(&cell64), INT64_MIN + 1);
    EXPECT_EQ(atomic64_add_fetch(&cell64, -2), INT64_MAX);
}

TEST(Atomic, ConcurrentUpdatesAreNotLost) {
    constexpr int kThreads = 4, kRounds = 100000;
    atomic32_t counter32;
    atomic64_t counter64;
    atomic32_init(&counter32, 0);
    atomic64_init(&counter64, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Each round nets 3 - 1 = 2, so 4 threads with 100000 rounds end at 800000.
                atomic32_add(&counter32, 3);
                atomic32_decrement(&counter32);
                int64_t seen = atomic64_get(&counter64);
                // A result other than seen means another thread changed the counter after it was
                // read; nothing was stored, so the loop reads again and retries. Each round thus
                // adds exactly one.
                while (atomic64_compare_exchange(&counter64, seen, seen + 1) != seen)
                    seen = atomic64_get(&counter64);
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(atomic32_get(&counter32), 2 * kThreads * kRounds);
    EXPECT_EQ(atomic64_get(&counter64), int64_t{kThreads} * kRounds);
}

}  // namespace atomic_test
