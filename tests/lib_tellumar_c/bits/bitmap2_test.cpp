/*
 * Checks a bitmap that keeps its bits in an array of fixed-size segments. The expected results
 * come from hand-worked cases and from a plain vector of bools that receives the same random
 * operations. Segment boundaries get the most attention, since sizes, searches and resizes all
 * have to cross them. A search that finds nothing is expected to return false and also store
 * UWIDE_MAX in its output.
 */
#include "bits/bitmap2.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "bits/tl_bitmap.h"
#include "containers/array.h"
#include "support/assert_capture.h"

namespace bitmap2_test {

namespace {

using Model = std::vector<bool>;

// The search includes the start position itself. An empty result stands for a miss, which the
// callers turn into UWIDE_MAX to compare with the bitmap's output.
std::optional<uwide> model_find(const Model &m, bool v, uwide start) {
    for (uwide i = start; i < m.size(); ++i)
        if (m[i] == v)
            return i;
    return std::nullopt;
}

// The size is compared first, so the loop stays within both bitmaps. ASSERT leaves only this
// helper, so the calling test goes on after a mismatch.
void expect_same(const bitmap2_t *b, const Model &m) {
    ASSERT_EQ(bitmap2_size(b), m.size());
    for (uwide i = 0; i < m.size(); ++i)
        ASSERT_EQ(bitmap2_test_bit(b, i), m[i]) << "bit " << i;
}

}  // namespace

TEST(Bitmap2Test, FindFirstInAnAllClearBitmapGivesAllOnes) {
    bitmap2_t *b = bitmap2_create(1000, 16);
    uwide bit = 0;
    EXPECT_FALSE(bitmap2_find_first(b, true, &bit));
    EXPECT_EQ(bit, UWIDE_MAX);
    EXPECT_TRUE(bitmap2_find_first(b, false, &bit));
    EXPECT_EQ(bit, 0u);
    bitmap2_destroy(b);
}

TEST(Bitmap2Test, SegmentsFollowTheSize) {
    struct Case {
        uwide n, segment_bytes, segments;
    };
    // The segment count is the bit count divided by the bits per segment, rounded up: 1000 bits at
    // 3 bytes, or 24 bits, make 41.7 and so 42 segments.
    const Case cases[] = {
        {0, 8, 0}, {1, 8, 1}, {64, 8, 1}, {65, 8, 2}, {128, 8, 2}, {129, 8, 3}, {1000, 3, 42}, {24, 3, 1}, {25, 3, 2},
    };
    for (const Case &c : cases) {
        bitmap2_t *b = bitmap2_create(c.n, c.segment_bytes);
        EXPECT_EQ(array_get_length(b->segments), c.segments) << c.n << "/" << c.segment_bytes;
        uwide expected = array_memory_size(b->segments) + sizeof(bitmap2_t);
        for (uwide s = 0; s < c.segments; ++s)
            expected += sizeof(tl_bitmap_t) + (c.segment_bytes + 7) / 8 * 8;  // whole words
        // A 3-byte segment takes up a whole 8-byte word of memory but still reports 24 bits; the
        // rounding must not leak into its size.
        for (uwide s = 0; s < c.segments; ++s)
            EXPECT_EQ(tl_bitmap_size(*static_cast<tl_bitmap_t **>(array_get(b->segments, s))), c.segment_bytes * 8);
        EXPECT_EQ(bitmap2_memory_size(b), expected);
        bitmap2_destroy(b);
    }
}

TEST(Bitmap2Test, RandomOperationsAndResizesMatchTheModel) {
    // The fixed seed lets a failing sequence be run again.
    std::mt19937_64 gen(17);
    // Segments shorter than a 64-bit word, exactly one word, and one byte longer than a word.
    for (uwide segment_bytes : {uwide{1}, uwide{8}, uwide{9}}) {
        const uwide per_segment = segment_bytes * 8;
        // Three full segments and 5 bits of a fourth: with 9-byte segments that is 3 * 72 + 5 =
        // 221 bits.
        Model m(3 * per_segment + 5);
        bitmap2_t *b = bitmap2_create(m.size(), segment_bytes);
        for (int step = 0; step < 3000; ++step) {
            unsigned op = gen() % 10;
            // An empty model has to be resized, as the modulo below would otherwise divide by
            // zero.
            if (m.empty() || op == 0) {
                // Sizes on and around segment boundaries.
                uwide n = (gen() % 5) * per_segment + (gen() % 3 == 0 ? 0 : gen() % per_segment);
                bitmap2_resize(b, n);
                m.resize(n, false);  // a regrown bit is clear, even one that was set before a shrink
                expect_same(b, m);
                continue;
            }
            uwide i = gen() % m.size();
            // Of the ten values, 1 to 3 set a bit, 4 and 5 clear one, and 6 to 9 search.
            if (op < 4) {
                bitmap2_set_bit(b, i);
                m[i] = true;
            } else if (op < 6) {
                bitmap2_clear_bit(b, i);
                m[i] = false;
            } else {
                bool v = gen() & 1;
                uwide bit = 0;
                auto expected = model_find(m, v, i);
                // The model counts the start bit as a candidate, so bitmap2_find_next has to
                // return i itself when it already holds the value.
                ASSERT_EQ(bitmap2_find_next(b, v, i, &bit), expected.has_value()) << "from " << i << " value " << v;
                ASSERT_EQ(bit, expected.value_or(UWIDE_MAX));
                expected = model_find(m, v, 0);
                ASSERT_EQ(bitmap2_find_first(b, v, &bit), expected.has_value());
                ASSERT_EQ(bit, expected.value_or(UWIDE_MAX));
            }
        }
        expect_same(b, m);
        bitmap2_destroy(b);
    }
}

TEST(Bitmap2Test, ClearSearchStopsAtTheSize) {
    // The last segment holds 64 bits of which 6 belong to the bitmap.
    bitmap2_t *b = bitmap2_create(70, 8);
    for (uwide i = 0; i < 70; ++i)
        bitmap2_set_bit(b, i);
    uwide bit = 0;
    // Every bit of the bitmap is set, so the only clear bits are the 58 spare ones in the last
    // segment, and those must not be found.
    EXPECT_FALSE(bitmap2_find(b, false, 0, &bit));
    EXPECT_EQ(bit, UWIDE_MAX);
    EXPECT_FALSE(bitmap2_find(b, false, 69, &bit));
    bitmap2_clear_bit(b, 64);
    // Bit 64 is the first of the second segment, so the search has to pass through the whole of
    // the first.
    EXPECT_TRUE(bitmap2_find(b, false, 3, &bit));
    EXPECT_EQ(bit, 64u);
    bitmap2_destroy(b);
}

TEST(Bitmap2Test, ShrinkThenGrowGivesClearBits) {
    bitmap2_t *b = bitmap2_create(100, 8);
    // Bit 40 lies past the new size of 30 but in the segment that stays, while bit 99 lies in the
    // one that goes. Both have to come back clear.
    bitmap2_set_bit(b, 40);
    bitmap2_set_bit(b, 99);
    bitmap2_resize(b, 30);
    EXPECT_EQ(array_get_length(b->segments), 1u);
    bitmap2_resize(b, 100);
    EXPECT_EQ(array_get_length(b->segments), 2u);
    uwide bit = 0;
    EXPECT_FALSE(bitmap2_find_first(b, true, &bit));
    bitmap2_resize(b, 0);
    EXPECT_EQ(array_get_length(b->segments), 0u);
    // A bitmap of size zero has no valid start, yet bitmap2_find_first reports a miss here and
    // does not assert.
    EXPECT_FALSE(bitmap2_find_first(b, false, &bit));
    EXPECT_EQ(bit, UWIDE_MAX);
    bitmap2_destroy(b);
}

TEST(Bitmap2Test, BrokenPreconditionsAssert) {
    bitmap2_t *b = bitmap2_create(100, 8);
    // The copies share their segments with b and serve only the checks of the marks, so b alone is
    // destroyed.
    bitmap2_t dead = *b;
    dead.magic1 = BITMAP2_DEAD1;
    bitmap2_t half = *b;
    half.magic2 = BITMAP2_DEAD2;
    uwide bit = 0;
    struct Case {
        std::function<void()> call;
        const char *message;
    };
    // Index 100 is the first one out of range. A segment of UWIDE_MAX / 4 bytes is refused because
    // its size in bits, eight times as much, would overflow.
    const Case cases[] = {
        {[&] { bitmap2_set_bit(b, 100); }, "Bit out of range. Attempt to set bit 100 of 100.\n"},
        {[&] { bitmap2_clear_bit(b, 101); }, "Bit out of range. Attempt to clear bit 101 of 100.\n"},
        {[&] { bitmap2_test_bit(b, 100); }, "Bit out of range."},
        {[&] { bitmap2_find(b, true, 100, &bit); }, "Bit out of range. Start: 100 Length: 100.\n"},
        {[&] { bitmap2_find_next(b, true, 0, nullptr); }, "p_bit is NULL."},
        {[&] { bitmap2_size(nullptr); }, "Bitmap2 is NULL."},
        {[&] { bitmap2_size(&dead); }, "Bitmap2 MAG1."},
        {[&] { bitmap2_test_bit(&half, 0); }, "Bitmap2 MAG2."},
        {[&] { bitmap2_create(10, 0); }, "Segment size is out of range."},
        {[&] { bitmap2_create(10, UWIDE_MAX / 4); }, "Segment size is out of range."},
    };
    for (const Case &c : cases)
        EXPECT_ASSERTION(c.call(), c.message);
    // The message of this assertion does not name the module, so the captured text as a whole is
    // searched for it.
    EXPECT_THAT(tl_test::assertion_of([&] { bitmap2_test_bit(b, 100); }), ::testing::HasSubstr("bitmap2"));
    bitmap2_destroy(b);
}

}  // namespace bitmap2_test
