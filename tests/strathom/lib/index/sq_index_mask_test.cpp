/*
 * Pins down how a 64-bit chunklet hash is cut up: the high half supplies the mask prefix and the
 * frequency test, the low half the run (its top 4 bits) and the bit key (the other 28). A prefix
 * may have 0 to 32 bits, and more asserts.
 */
#include "index/sq_index_mask.h"

#include <gtest/gtest.h>

#include <array>

#include "support/assert_capture.h"

namespace sq_index_mask_test {

TEST(IndexMaskTest, PrefixKeepsTheTopBits) {
    const uint64_t h = 0xFEDC'BA98'7654'3210ull;
    EXPECT_EQ(sq_index_mask_prefix(h, 4), 0xF000'0000'0000'0000ull);
    EXPECT_EQ(sq_index_mask_prefix(h, 0), 0u);
    EXPECT_EQ(sq_index_mask_prefix(h, 32), 0xFEDC'BA98'0000'0000ull);
    EXPECT_ASSERTION(sq_index_mask_prefix(h, 33), "Hash mask bit count too high.");
    EXPECT_EQ(sq_index_mask_high(h), 0xFEDC'BA98u);
    EXPECT_EQ(sq_index_mask_low(h), 0x7654'3210u);
    EXPECT_EQ(sq_index_mask_run(0x7654'3210u), 7u);
    EXPECT_EQ(sq_index_mask_bit_key(0x7654'3210u), 0x0654'3210u);
}

TEST(IndexMaskTest, FrequencyTestAndDepthLimit) {
    struct Case {
        uint64_t frequency;
        uint32_t depth;
    };
    for (const Case &c : std::array<Case, 4>{{{1, 32}, {2, 31}, {16, 28}, {256, 24}}}) {
        const uint64_t mask = c.frequency - 1;
        // The frequency bits come off the 32 prefix bits: 256 needs 8 of them, which leaves a
        // depth of 24.
        EXPECT_EQ(sq_index_mask_depth_limit(mask), c.depth) << c.frequency;
        for (uint64_t byte = 0; byte < 256; ++byte) {
            // Sets the low half and bits above the tested byte, so reading the wrong bits would
            // show.
            const uint64_t h = (byte << 32) | 0xFFFF'FFFFull | (0xABull << 40);
            const bool skipped = sq_index_mask_frequency(mask, h) != 0;
            if (c.frequency == 1) {
                EXPECT_FALSE(skipped);
            }
            if (c.frequency == 256) {
                EXPECT_EQ(skipped, byte != 0);
            }
        }
    }
}

}  // namespace sq_index_mask_test
