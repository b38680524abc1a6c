/*
 * Checks a latch that leaves its initial value for good once it has moved, while going on
 * accepting other values, and the magic words at both ends that guard each call against a null,
 * damaged or finished latch.
 */
#include "threads/tl_latch.h"

#include <gtest/gtest.h>

#include "support/assert_capture.h"

namespace tl_latch_test {

TEST(TlLatch, OnceMovedItNeverReturnsToItsInitialValue) {
    tl_latch_t latch;
    tl_latch_init(&latch, 0);
    EXPECT_EQ(tl_latch_get(&latch), 0);
    tl_latch_set(&latch, 1);
    EXPECT_EQ(tl_latch_get(&latch), 1);
    tl_latch_set(&latch, 0);
    EXPECT_EQ(tl_latch_get(&latch), 1);
    tl_latch_set(&latch, 2);
    EXPECT_EQ(tl_latch_get(&latch), 2);
    EXPECT_EQ(tl_latch_initial(&latch), 0);
    tl_latch_deinit(&latch);
    EXPECT_EQ(latch.magic1, TL_LATCH_DEAD1);
    EXPECT_EQ(latch.magic2, TL_LATCH_DEAD2);
}

TEST(TlLatch, MisuseAsserts) {
    EXPECT_ASSERTION(tl_latch_init(nullptr, 0), "NULL latch object.");
    EXPECT_ASSERTION(tl_latch_get(nullptr), "NULL latch object.");
    tl_latch_t latch;
    tl_latch_init(&latch, 5);
    latch.magic2 = 0;
    EXPECT_ASSERTION(tl_latch_set(&latch, 1), "Invalid latch trailing magic.");
    latch.magic2 = TL_LATCH_MAGIC2;
    tl_latch_deinit(&latch);
    // Deinit has killed both magic words, yet the message names the leading one, so that is the
    // word checked first.
    EXPECT_ASSERTION(tl_latch_get(&latch), "Invalid latch leading magic.");
}

}  // namespace tl_latch_test
