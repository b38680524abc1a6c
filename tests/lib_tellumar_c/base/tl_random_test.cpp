#include "base/tl_random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "support/assert_capture.h"

namespace tl_random_test {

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
    EXPECT_EQ(r.magic1, TL_RANDOM_MAGIC1);
    EXPECT_EQ(r.magic2, TL_RANDOM_MAGIC2);
    EXPECT_EQ(draws(&r, 5), (std::vector<uint32_t>{1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u}));
    tl_random_fini(&r);
    EXPECT_EQ(r.magic1, TL_RANDOM_DEAD1);
    EXPECT_EQ(r.magic2, TL_RANDOM_DEAD2);
    EXPECT_EQ(r.index, 0u);
}

TEST(RandomTest, SeedIsSplitHighWordFirst) {
    // Expected values from Python's random module, whose integer seeding is the
    // reference array seeding keyed with the 32-bit words least significant first:
    // seed(0x9ABCDEF0 << 32 | 0x12345678) is the key {0x12345678, 0x9ABCDEF0} and
    // seed(101 << 32) the key {0, 101}.
    tl_random_t r;
    tl_random_init(&r, 0x123456789ABCDEF0ull);
    EXPECT_EQ(r.magic1, TL_RANDOM_MAGIC1);
    EXPECT_EQ(r.magic2, TL_RANDOM_MAGIC2);
    EXPECT_EQ(draws(&r, 3), (std::vector<uint32_t>{3681691136u, 708875580u, 2410480993u}));
    tl_random_init(&r, 101);
    EXPECT_EQ(draws(&r, 3), (std::vector<uint32_t>{3004283359u, 205054681u, 2945434657u}));
    tl_random_fini(&r);
}

TEST(RandomTest, UnseededGeneratorYieldsTheDefaultSeedSequence) {
    tl_random_t *r = tl_random_create_unseeded();
    EXPECT_EQ(r->magic1, TL_RANDOM_MAGIC1);
    EXPECT_EQ(r->magic2, TL_RANDOM_MAGIC2);
    EXPECT_EQ(r->index, TL_RANDOM_UNSEEDED);
    std::mt19937 reference;  // seeded with 5489 by default
    uint32_t first = tl_random_u32(r);
    EXPECT_EQ(first, 3499211612u);
    EXPECT_EQ(first, reference());
    uint32_t last = 0;
    for (int i = 2; i <= 10000; ++i) {
        last = tl_random_u32(r);
        ASSERT_EQ(last, reference()) << "draw " << i;
    }
    EXPECT_EQ(last, 4123659995u);  // the 10000th output, as the C++ standard requires of mt19937
    tl_random_destroy(r);
}

TEST(RandomTest, ReseedRestartsTheSequenceAndKeepsTheMagicWords) {
    tl_random_t *r = tl_random_create(77);
    std::vector<uint32_t> first = draws(r, 700);  // past one regeneration
    r->magic1 = 1;  // reseed must leave the magic words alone
    tl_random_reseed(r, 77);
    EXPECT_EQ(r->magic1, 1u);
    EXPECT_EQ(draws(r, 700), first);
    r->magic1 = TL_RANDOM_MAGIC1;
    tl_random_destroy(r);
}

TEST(RandomTest, DerivedDrawsAreMadeFromTheDocumentedBits) {
    tl_random_t a;
    tl_random_t b;
    tl_random_init(&a, 3);
    tl_random_init(&b, 3);

    // u64: byte i is the top byte of draw i.
    uint64_t value = tl_random_u64(&a);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ((value >> (8 * i)) & 0xFF, tl_random_u32(&b) >> 24) << "byte " << i;

    // real: (draw + 0.5) / 2^32.
    for (int i = 0; i < 100; ++i) {
        double real = tl_random_real(&a);
        EXPECT_EQ(real, (static_cast<double>(tl_random_u32(&b)) + 0.5) / 4294967296.0);
        EXPECT_GT(real, 0.0);
        EXPECT_LT(real, 1.0);
    }

    // bool: the top bit is clear.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(tl_random_bool(&a), tl_random_u32(&b) < 0x80000000u);

    // bytes: each byte the top 8 bits of its own draw.
    uint8_t bytes[9];
    tl_random_bytes(&a, bytes, sizeof bytes);
    for (uint8_t byte : bytes)
        EXPECT_EQ(byte, tl_random_u32(&b) >> 24);

    // fill of 6 bytes: one draw little-endian for the first four, one draw each for the last two.
    uint8_t filled[6];
    tl_random_fill(&a, filled, sizeof filled);
    uint32_t whole = tl_random_u32(&b);
    EXPECT_EQ(0, std::memcmp(filled, &whole, 4));
    EXPECT_EQ(filled[4], tl_random_u32(&b) >> 24);
    EXPECT_EQ(filled[5], tl_random_u32(&b) >> 24);
    EXPECT_EQ(tl_random_u32(&a), tl_random_u32(&b));  // exactly three draws were used

    tl_random_fini(&a);
    tl_random_fini(&b);
}

TEST(RandomTest, RangeStaysWithinOneToN) {
    tl_random_t r;
    tl_random_init(&r, 9);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(tl_random_range(&r, 1), 1u);
    tl_random_t twin;
    tl_random_init(&twin, 9);
    for (int i = 0; i < 100; ++i)
        tl_random_u32(&twin);
    for (int i = 0; i < 1000; ++i) {
        uint64_t v = tl_random_range(&r, 6);
        EXPECT_EQ(v, 1 + tl_random_u32(&twin) * 6ull / 4294967296ull);
        v = tl_random_range(&r, UINT64_MAX);
        tl_random_u32(&twin);
        EXPECT_GE(v, 1u);
    }
    EXPECT_ASSERTION(tl_random_range(&r, 0), "Argument is zero!");
    EXPECT_ASSERTION(tl_random_init(nullptr, 1), "NULL random object!");
    EXPECT_ASSERTION(tl_random_init_array(nullptr, nullptr, 0), "NULL random object!");
    std::vector<uint32_t> long_key(625, 1);
    EXPECT_ASSERTION(tl_random_init_array(&r, long_key.data(), long_key.size()), "Seed array length too large!");
    tl_random_fini(&r);
    tl_random_fini(&twin);
}

TEST(RandomTest, BiasedStaysInItsBoundsAndLeansTowardsTheMean) {
    tl_random_t r;
    tl_random_init(&r, 11);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(tl_random_biased(&r, 1, 1, 1), 1u);

    struct Case {
        uint64_t min, mean, max;
    };
    const Case cases[] = {{1, 1, 2}, {1, 5, 1000}, {10, 10, 10}, {100, 150, 1000000}, {1, 1, UINT64_MAX},
                          {1, UINT64_MAX, UINT64_MAX}, {UINT64_MAX, UINT64_MAX, UINT64_MAX}};
    for (const Case &c : cases) {
        for (int i = 0; i < 2000; ++i) {
            uint64_t v = tl_random_biased(&r, c.min, c.mean, c.max);
            ASSERT_GE(v, c.min);
            ASSERT_LE(v, c.max);
        }
    }

    // Half of the calls stop at twice the mean's step (1 .. 20), a quarter at 1 .. 40
    // and so on: two thirds of the results are at most 20, where uniform draws would
    // give 0.002 %.
    int low = 0;
    for (int i = 0; i < 10000; ++i)
        low += tl_random_biased(&r, 1, 10, 1000000) <= 20 ? 1 : 0;
    EXPECT_GT(low, 6300);
    EXPECT_LT(low, 7000);

    EXPECT_ASSERTION(tl_random_biased(&r, 5, 3, 9), "minval  > meanval!");
    EXPECT_ASSERTION(tl_random_biased(&r, 0, 3, 9), "minval is zero!");
    EXPECT_ASSERTION(tl_random_biased(&r, 1, 10, 9), "meanval > maxval!");
    tl_random_fini(&r);
}

}  // namespace tl_random_test
