/*
 * Checks a bitmap that answers whether a key may be present, against positions worked out
 * independently in the test. A key's low 28 bits give a start and a step, and its top bits select
 * a run. The sizing test calls the size function alone, while the others create a bitmap from
 * settings_, so settings have to be in place before sq_bitmap_create. One test sets keys directly
 * in a plain bitmap, another loads a cycle into compressed runs, and the last covers settings that
 * assert.
 */
#include "index/sq_bitmap.h"

#include <gtest/gtest.h>

#include <vector>

#include "bits/bitmap.h"
#include "strathom/lib/index/index_fixture.h"
#include "index/sq_cycle.h"
#include "support/assert_capture.h"

namespace sq_bitmap_tests {

namespace {

using index_fixture::IndexTest;

class BitmapTest : public IndexTest {
protected:
    void SetUp() override {
        IndexTest::SetUp();
        set(SQ_SETTINGS_INDEX_CYCLE_SIZE, 524288);
    }
};

// The positions of a key, computed here from the published formula.
std::vector<uint32_t> expected_positions(uint32_t key, uint32_t bits_per_run, uint32_t count) {
    uint32_t b = key & 0x0FFFFFFF;
    // Unsigned arithmetic wraps modulo 2^32 here and in the steps below, and the expected
    // positions depend on that wrap. For key 0, b is 0 and x starts as 0xFFFFFFFF, so the step is
    // mixed from a nonzero value.
    uint32_t x = ~b + (b << 15);
    x ^= x >> 11;
    x *= 9;
    x ^= x >> 5;
    x *= 1025;
    const uint32_t s = x ^ (x >> 16);
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < count; ++i) {
        // The modulus applies to the output alone; b keeps its full 32-bit value between rounds.
        // Reducing b itself would give other positions from the second one on.
        out.push_back(b % bits_per_run);
        b += s;
    }
    return out;
}

}  // namespace

TEST_F(BitmapTest, SizeFollowsTheThreshold) {
    set(SQ_SETTINGS_BITMAP_SIZE, 0);
    EXPECT_EQ(sq_bitmap_get_size(settings_, 30000), 0u);
    set(SQ_SETTINGS_BITMAP_SIZE, 55296);
    set(SQ_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 60);
    set(SQ_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 60);
    // With equal thresholds the configured size holds for both a small and a large entry count.
    EXPECT_EQ(sq_bitmap_get_size(settings_, 1000), 55296u);
    EXPECT_EQ(sq_bitmap_get_size(settings_, 40000), 55296u);
    set(SQ_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 50);
    set(SQ_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 90);
    const uint64_t per_cent = 42966 / 100;
    // At the minimum percentage 2Df/(f+g), at the maximum 2Dg/(f+g).
    EXPECT_NEAR(static_cast<double>(sq_bitmap_get_size(settings_, 50 * per_cent)), 2.0 * 55296 * 50 / 140, 1.0);
    // 42966 / 100 truncates to 429, so this asks for 38610 entries and expects about 71094.9
    // bytes. The 50 per cent case asks for 21450 and expects about 39497.1. The tolerance of 1.0
    // absorbs rounding to whole bytes.
    EXPECT_NEAR(static_cast<double>(sq_bitmap_get_size(settings_, 90 * per_cent)), 2.0 * 55296 * 90 / 140, 1.0);
    EXPECT_LT(sq_bitmap_get_size(settings_, 60 * per_cent), sq_bitmap_get_size(settings_, 70 * per_cent));
}

TEST_F(BitmapTest, PlainBitsFollowTheFormula) {
    set(SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION, 0);
    set(SQ_SETTINGS_BITMAP_RUNS_PER_CYCLE, 1);
    sq_bitmap_t bitmap;
    EXPECT_EQ(sq_bitmap_create(&bitmap, settings_, 30000), 1u);
    const uint32_t bits = bitmap.bits_per_run;
    EXPECT_EQ(bits, sq_bitmap_get_size(settings_, 30000) * 8);
    // The keys differ in their low 28 bits (0, 0x2345678, 0xFFFFFFF and 1), so each one's first
    // test_and_set can still find a clear bit.
    for (uint32_t key : {0x0u, 0x1234'5678u, 0xFFFF'FFFFu, 0x8000'0001u}) {
        EXPECT_FALSE(sq_bitmap_test_and_set(&bitmap, key));
        EXPECT_TRUE(sq_bitmap_test_and_set(&bitmap, key));
        EXPECT_TRUE(sq_bitmap_test(&bitmap, key));
        std::vector<uint32_t> got(bitmap.set_bit_count);
        sq_bitmap_positions(&bitmap, key, got.data());
        const std::vector<uint32_t> want = expected_positions(key, bits, bitmap.set_bit_count);
        EXPECT_EQ(got, want);
        for (uint32_t p : want)
            EXPECT_NE(bitmap.bytes[p / 8] & (0x80 >> (p % 8)), 0) << p;
    }
    // Key 0 starts at position 0: the most significant bit of byte 0.
    EXPECT_EQ(bitmap.bytes[0] & 0x80, 0x80);
    sq_bitmap_clear(&bitmap);
    EXPECT_FALSE(sq_bitmap_test(&bitmap, 0x1234'5678u));
    EXPECT_EQ(sq_bitmap_memory_size(&bitmap), bits / 8 + 32);
    EXPECT_ASSERTION(sq_bitmap_get_run(&bitmap, 0), "Bitmap is not compressed.");
    sq_bitmap_destroy(&bitmap);
    EXPECT_EQ(bitmap.magic1, SQ_BITMAP_DEAD1);
}

TEST_F(BitmapTest, CompressedRunsLoadFromACycle) {
    set(SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION, 1);
    set(SQ_SETTINGS_BITMAP_RUNS_PER_CYCLE, 4);
    sq_bitmap_t bitmap;
    EXPECT_EQ(sq_bitmap_create(&bitmap, settings_, 30000), 4u);
    sq_cycle_t *c = cycle();
    for (uint32_t i = 0; i < 300; ++i)
        sq_cycle_insert(c, nullptr, i + 1, 0x9E37'79B9'7F4A'7C15ull * (i + 1));
    sq_bitmap_load_cycle(&bitmap, log_, c);
    for (uint32_t i = 0; i < 300; ++i)
        EXPECT_TRUE(sq_bitmap_test(&bitmap, static_cast<uint32_t>(0x9E37'79B9'7F4A'7C15ull * (i + 1))));
    const uint32_t key = 0xC000'0123u;
    std::vector<uint32_t> got(bitmap.set_bit_count);
    // The top four bits of the key are 12, and 12 % 4 selects run 0. The positions come from the
    // remaining bits, 0x123, so the first is 291 modulo the run's bits.
    EXPECT_EQ(sq_bitmap_positions(&bitmap, key, got.data()), (key >> 28) % 4);
    EXPECT_EQ(got, expected_positions(key, bitmap.bits_per_run, bitmap.set_bit_count));
    EXPECT_TRUE(bitmap_is_compressed(sq_bitmap_get_run(&bitmap, 0)));
    EXPECT_GT(sq_bitmap_memory_size(&bitmap), 32u);
    EXPECT_ASSERTION(sq_bitmap_get_run(&bitmap, 4), "Run number too high.");
    sq_bitmap_destroy(&bitmap);
}

TEST_F(BitmapTest, BadSettingsAssert) {
    set(SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION, 0);
    set(SQ_SETTINGS_BITMAP_RUNS_PER_CYCLE, 2);
    sq_bitmap_t bitmap;
    EXPECT_ASSERTION(sq_bitmap_create(&bitmap, settings_, 30000), "Bad run count.");
    // The run count assertion leaves the byte array allocated, so the test frees it before the
    // same struct is used again.
    delete[] bitmap.bytes;
    set(SQ_SETTINGS_BITMAP_SIZE, 0);
    EXPECT_DEATH(sq_bitmap_create(&bitmap, settings_, 30000), "Bits per run is zero.");
}

}  // namespace sq_bitmap_tests
