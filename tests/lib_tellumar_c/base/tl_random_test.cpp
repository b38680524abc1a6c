#include "base/tl_random.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/assert_capture.h"

namespace {

std::vector<uint32_t> draws(tl_random_t *r, int n) {
    std::vector<uint32_t> out;
    for (int i = 0; i < n; ++i)
        out.push_back(tl_random_u32(r));
    return out;
}

}  // namespace

TEST(RandomTest, ArraySeedingGivesTheReferenceOutput) {
    // The published MT19937 test key and the start of its output.
    const uint32_t key[4] = {0x123, 0x234, 0x345, 0x456};
    tl_random_t r;
    tl_random_init_array(&r, key, 4);
    EXPECT_EQ(draws(&r, 5), (std::vector<uint32_t>{1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u}));
    tl_random_fini(&r);
    EXPECT_EQ(r.magic1, TL_RANDOM_DEAD1);
    EXPECT_EQ(r.magic2, TL_RANDOM_DEAD2);
}

TEST(RandomTest, SeedIsSplitHighWordFirst) {
    // Expected values from a second implementation of the reference seeding, keyed
    // with the words {0x12345678, 0x9ABCDEF0} and {0, 101}.
    tl_random_t r;
    tl_random_init(&r, 0x123456789ABCDEF0ull);
    EXPECT_EQ(r.magic1, TL_RANDOM_MAGIC1);
    EXPECT_EQ(draws(&r, 3), (std::vector<uint32_t>{3681691136u, 708875580u, 2410480993u}));
    tl_random_init(&r, 101);
    EXPECT_EQ(draws(&r, 3), (std::vector<uint32_t>{3004283359u, 205054681u, 2945434657u}));
    tl_random_fini(&r);
}

TEST(RandomTest, NeverSeededGeneratorStartsFromTheDefaultSeed) {
    tl_random_t r{};
    r.magic1 = TL_RANDOM_MAGIC1;
    r.magic2 = TL_RANDOM_MAGIC2;
    r.index = TL_RANDOM_UNSEEDED;
    std::mt19937 reference;  // seeded with 5489 by default
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(tl_random_u32(&r), reference()) << "draw " << i;
}

TEST(RandomTest, RangeStaysWithinOneToN) {
    tl_random_t r;
    tl_random_init(&r, 9);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(tl_random_range(&r, 1), 1u);
    for (int i = 0; i < 1000; ++i) {
        uint64_t v = tl_random_range(&r, 6);
        EXPECT_GE(v, 1u);
        EXPECT_LE(v, 6u);
        v = tl_random_range(&r, UINT64_MAX);
        EXPECT_GE(v, 1u);
    }
    EXPECT_ASSERTION(tl_random_range(&r, 0), "Argument is zero!");
    EXPECT_ASSERTION(tl_random_init(nullptr, 1), "NULL random object!");
    std::vector<uint32_t> long_key(625, 1);
    EXPECT_ASSERTION(tl_random_init_array(&r, long_key.data(), long_key.size()), "Seed array length too large!");
    tl_random_fini(&r);
}
