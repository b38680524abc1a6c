/*
 * Checks a mutex array and the range lock built on it, which maps points of a space to stripes,
 * with one mutex per stripe. A guard is initialised with an array and a space size, locks a range,
 * may extend it at either end, and then unlocks everything at once. Whether a stripe is held is
 * observed from a second thread, mutex by mutex.
 */
#include "threads/tl_range_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/assert_capture.h"
#include "threads/tl_mutex_array.h"

namespace tl_range_lock_test {

namespace {

// True when another thread can take mutex `i` right now.
bool free_elsewhere(tl_mutex_array_t *array, uint64_t i) {
    bool got = false;
    std::thread other([&] {
        got = tl_mutex_try_lock(tl_mutex_array_get(array, i));
        // The probe gives the mutex straight back, so asking does not disturb the later checks.
        if (got)
            tl_mutex_unlock(tl_mutex_array_get(array, i));
    });
    other.join();
    return got;
}

}  // namespace

TEST(MutexArrayTest, CountAndBounds) {
    tl_mutex_array_t *array = tl_mutex_array_create(4);
    EXPECT_EQ(tl_mutex_array_count(array), 4u);
    EXPECT_STREQ(tl_mutex_name(tl_mutex_array_get(array, 3)), "mutex array mutex");
    // Four mutexes have indexes 0 to 3, so 4 is the first one out of bounds.
    EXPECT_ASSERTION(tl_mutex_array_get(array, 4), "Array index out of bounds.");
    tl_mutex_array_destroy(array);
    EXPECT_ASSERTION(tl_mutex_array_create(0), "Mutex count must be more than zero.");
}

TEST(RangeLockTest, StripesCoverTheSpace) {
    tl_mutex_array_t *array = tl_mutex_array_create(4);
    tl_range_lock_t guard{};
    tl_range_lock_init(&guard, array, 10);  // ceil(10 / 4) = 3 -> stripes of 4 points
    EXPECT_EQ(guard.shift, 2u);
    // The last point is 9, and 9 >> 2 = 2, so the fourth mutex has no points to guard here.
    EXPECT_EQ(guard.last_stripe, 2u);
    // Points 1 to 5 fall in stripes 1 >> 2 = 0 and 5 >> 2 = 1.
    tl_range_lock_lock(&guard, 1, 5);
    EXPECT_FALSE(free_elsewhere(array, 0));
    EXPECT_FALSE(free_elsewhere(array, 1));
    EXPECT_TRUE(free_elsewhere(array, 2));
    tl_range_lock_extend(&guard, 6, 7);  // same stripe as the last point: nothing taken
    EXPECT_TRUE(free_elsewhere(array, 2));
    tl_range_lock_extend(&guard, 8, 8);
    EXPECT_FALSE(free_elsewhere(array, 2));
    tl_range_lock_unlock(&guard);
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_TRUE(free_elsewhere(array, i));
    tl_mutex_array_destroy(array);
}

TEST(RangeLockTest, WrappedRangeReleasesEveryStripeOnce) {
    tl_mutex_array_t *array = tl_mutex_array_create(4);
    tl_range_lock_t guard{};
    tl_range_lock_init(&guard, array, 8);  // two points per stripe
    tl_range_lock_lock(&guard, 0, 2);
    // Point 3 shares stripe 1 with point 2, which is already held, so its mutex must not be locked
    // a second time.
    tl_range_lock_extend(&guard, 3, 3);
    tl_range_lock_extend(&guard, 3 + 1, 7);  // wrapped-probe style growth at the end
    tl_range_lock_unlock(&guard);
    tl_range_lock_lock(&guard, 0, 0);
    tl_range_lock_extend(&guard, 1, 1);
    // The space is cyclic: after point 7 comes 0, so 3 to 7 may be joined on in front of the held
    // 0 to 1. It adds stripes 1, 2 and 3 to stripe 0.
    tl_range_lock_extend(&guard, 3, 7);  // precedes point 0 cyclically, shares no stripe
    // A first point greater than the last marks a wrapped range. Unlock has to walk stripes 1, 2,
    // 3 and then 0, releasing each once.
    EXPECT_EQ(guard.first, 3u);
    EXPECT_EQ(guard.last, 1u);
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_FALSE(free_elsewhere(array, i));
    tl_range_lock_unlock(&guard);
    for (uint64_t i = 0; i < 4; ++i)
        EXPECT_TRUE(free_elsewhere(array, i));
    tl_mutex_array_destroy(array);
}

TEST(RangeLockTest, MisuseIsAnAssertion) {
    tl_mutex_array_t *array = tl_mutex_array_create(4);
    tl_range_lock_t guard{};
    EXPECT_ASSERTION(tl_range_lock_init(&guard, array, 0), "Range lock space size must be more than zero.");
    tl_range_lock_init(&guard, array, 8);
    EXPECT_ASSERTION(tl_range_lock_extend(&guard, 1, 1), "Can only \"extend\" if we already hold locks.");
    // A space of 8 points ends at 7, so 8 is one too far.
    EXPECT_ASSERTION(tl_range_lock_lock(&guard, 0, 8), "Point must be within range.");
    tl_range_lock_lock(&guard, 2, 3);
    // With 2 to 3 held, an extension has to start at 4 or end at 1; 5 leaves a gap.
    EXPECT_ASSERTION(tl_range_lock_extend(&guard, 5, 5), "Range must be adjacent existing locked range.");
    EXPECT_ASSERTION(tl_range_lock_extend(&guard, 5, 4), "Range must not wrap.");
    EXPECT_ASSERTION(tl_range_lock_lock(&guard, 0, 0), "Must not hold any locks.");
    tl_range_lock_unlock(&guard);
    tl_mutex_array_destroy(array);
}

}  // namespace tl_range_lock_test
