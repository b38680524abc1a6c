/*
 * Exercises the bitmap by running its operations beside a plain vector of bools and comparing the
 * two, next to fixed cases for edges such as empty bitmaps, word boundaries and out-of-range
 * arguments. Helpers build a bitmap from a model, compare the pair bit by bit and turn a bitmap
 * into its byte image or dump text. Two bit orders meet here: in a word the bits past the size sit
 * at the high end, while in the byte image bit 0 is the high bit of byte 0. A bitmap returned by a
 * helper is destroyed by the test that asked for it.
 */
#include "bits/tl_bitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/tl_cpu_features.h"
#include "platform/plat_cpu.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace tl_bitmap_test {

namespace {

using Model = std::vector<bool>;

// Sizes around the word boundaries.
const uwide kSizes[] = {1, 2, 7, 8, 9, 63, 64, 65, 70, 127, 128, 129, 191, 192, 193, 300};

// Takes ints so that a case can be written as a row of 0s and 1s, where position i is bit i. Clear
// bits are not written, so the result is right only if a new bitmap starts out clear.
tl_bitmap_t *from_bits(const std::vector<int> &bits) {
    tl_bitmap_t *b = tl_bitmap_create(bits.size());
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            tl_bitmap_set_bit(b, i);
    return b;
}

tl_bitmap_t *from_model(const Model &m) {
    tl_bitmap_t *b = tl_bitmap_create(m.size());
    for (size_t i = 0; i < m.size(); ++i)
        if (m[i])
            tl_bitmap_set_bit(b, i);
    return b;
}

// Keeps the top density_shift bits of a draw and sets the bit when they are all zero, so a shift
// of 3 sets about 1 bit in 8. The shift must be from 1 to 64, since 0 would shift a 64-bit value
// by 64, which is undefined.
Model random_model(std::mt19937_64 &gen, uwide size, unsigned density_shift) {
    Model m(size);
    for (uwide i = 0; i < size; ++i)
        m[i] = (gen() >> (64 - density_shift)) == 0;  // 1 in 2^density_shift set
    return m;
}

// Checks every bit and the invariant that no bit past the size is set.
void expect_same(const tl_bitmap_t *b, const Model &m) {
    // Sizes come first because the loop indexes both sides up to m.size(). A failed ASSERT returns
    // from this helper alone; the calling test carries on.
    ASSERT_EQ(tl_bitmap_size(b), m.size());
    for (uwide i = 0; i < m.size(); ++i)
        ASSERT_EQ(tl_bitmap_test_bit(b, i), m[i]) << "bit " << i << " of " << m.size();
    const uint64_t *w = tl_bitmap_words(b);
    // A size that is a multiple of 64 has no partly used word, and w[size / 64] would lie past the
    // last one. For 70 bits, word 1 shifted right by 6 must be 0.
    if (m.size() % 64 != 0) {
        ASSERT_EQ(w[m.size() / 64] >> (m.size() % 64), 0u) << "bits past the size";
    }
}

std::vector<uint8_t> stored(const tl_bitmap_t *b) {
    std::vector<uint8_t> image(tl_bitmap_byte_size(b));
    tl_bitmap_store_bytes(b, image.data(), image.size());
    return image;
}

std::string dumped(const tl_bitmap_t *b, const char *title, std::optional<std::pair<uwide, uwide>> range) {
    rope_t *r = rope_create(nullptr);
    // With no range the whole-bitmap dump runs, so both entry points share this helper. The text
    // is copied into a string before the rope is destroyed.
    if (range)
        tl_bitmap_dump_range_rope(b, r, title, range->first, range->second);
    else
        tl_bitmap_dump_rope(b, r, title);
    std::string text(rope_get_string(r));
    rope_destroy(r);
    return text;
}

// Model answers for the searches.
std::optional<uwide> model_find(const Model &m, bool v, uwide start, uwide n) {
    for (uwide i = start; i < start + n; ++i)
        if (m[i] == v)
            return i;
    return std::nullopt;
}

// Tries each start in turn and stops measuring once n bits match. With 1,1,0,1,0,0,0 and a wanted
// run of three 0s, start 2 reaches length 1 and fails, then start 4 reaches 3 and is returned. For
// n = 0 the length test holds at once, so the first matching bit is the answer.
std::optional<uwide> model_run(const Model &m, bool v, uwide n) {
    for (uwide i = 0; i < m.size(); ++i) {
        if (m[i] != v)
            continue;
        uwide k = i;
        while (k < m.size() && m[k] == v && k - i < n)
            ++k;
        if (k - i >= n)
            return i;
    }
    return std::nullopt;
}

}  // namespace

// ---- The listed edge cases ---------------------------------------------------------

TEST(BitmapTest, SeventyBitsSetAllCountsAndStores) {
    tl_bitmap_t *b = tl_bitmap_create(70);
    EXPECT_EQ(b->word_bytes, 16u);  // two words
    tl_bitmap_set_all(b);
    EXPECT_EQ(tl_bitmap_count_set(b), 70u);
    EXPECT_EQ(tl_bitmap_byte_size(b), 9u);
    // Bits 0 to 63 fill eight bytes; the other six take the high end of the ninth, 11111100 =
    // 0xFC, and its two low bits stay 0.
    const std::vector<uint8_t> expected = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
    EXPECT_EQ(stored(b), expected);
    // Value 0 finds nothing, though the last word holds clear bits past the size.
    uwide bit = 12345;
    EXPECT_FALSE(tl_bitmap_find_next(b, false, 0, 70, &bit));
    EXPECT_FALSE(tl_bitmap_find_first(b, false, &bit));
    EXPECT_FALSE(tl_bitmap_find_last(b, false, &bit));
    EXPECT_FALSE(tl_bitmap_find_run(b, false, 0, &bit));
    // A failed search leaves the output alone. 12345 cannot be an index into 70 bits, so a stray
    // write of a found index would show.
    EXPECT_EQ(bit, 12345u);
    tl_bitmap_destroy(b);
}

TEST(BitmapTest, BitZeroIsTheHighBitOfTheFirstByte) {
    for (uwide size : kSizes) {
        tl_bitmap_t *b = tl_bitmap_create(size);
        tl_bitmap_set_bit(b, 0);
        std::vector<uint8_t> image = stored(b);
        EXPECT_EQ(image[0], 0x80) << size;
        for (size_t k = 1; k < image.size(); ++k)
            EXPECT_EQ(image[k], 0) << size;
        tl_bitmap_t *back = tl_bitmap_create(size);
        tl_bitmap_load_bytes(back, image.data(), image.size());
        Model m(size);
        m[0] = true;
        expect_same(back, m);
        tl_bitmap_destroy(back);
        tl_bitmap_destroy(b);
    }
}

TEST(BitmapTest, FindRunCases) {
    struct Case {
        std::vector<int> bits;
        bool value;
        uwide n;
        std::optional<uwide> expected;
    };
    // In the first list the 0s sit at 2 and at 4 to 6: three in a row start at 4, one starts at 2,
    // and four do not exist. A run may not borrow the clear bits past the size, so 1, 0, 1, 0, 0
    // has two 0s at the end but not three.
    const std::vector<Case> cases = {
        {{1, 1, 0, 1, 0, 0, 0, 1, 1}, false, 3, 4},
        {{1, 1, 0, 1, 0, 0, 0, 1, 1}, false, 1, 2},
        {{1, 1, 0, 1, 0, 0, 0, 1, 1}, false, 4, std::nullopt},
        {{1, 1, 0, 1, 0, 0, 0, 1, 1}, true, 2, 0},
        {{1, 1, 0, 1, 0, 0, 0, 1, 1}, false, 0, 2},  // length 0: the first matching bit
        {{1, 1, 1, 1}, false, 0, std::nullopt},
        {{1, 0, 1, 0, 0}, false, 2, 3},              // the run reaching the end
        {{1, 0, 1, 0, 0}, false, 3, std::nullopt},
        {{0, 0, 0}, false, 3, 0},
        {{}, false, 0, std::nullopt},
    };
    for (const Case &c : cases) {
        tl_bitmap_t *b = from_bits(c.bits);
        uwide first = UWIDE_MAX;
        bool found = tl_bitmap_find_run(b, c.value, c.n, &first);
        EXPECT_EQ(found, c.expected.has_value()) << "value " << c.value << " n " << c.n;
        if (found && c.expected) {
            EXPECT_EQ(first, *c.expected);
        }
        tl_bitmap_destroy(b);
    }
}

TEST(BitmapTest, InsertBitDropsTheLastBit) {
    tl_bitmap_t *b = tl_bitmap_create(64);
    tl_bitmap_set_bit(b, 0);
    tl_bitmap_set_bit(b, 63);
    // Bit 0 moves to 1, the new bit takes index 0 and old bit 63 falls off the end, so bits 0 and
    // 1 are left.
    tl_bitmap_insert_bit(b, 0, true);
    Model m(64);
    m[0] = m[1] = true;
    expect_same(b, m);
    tl_bitmap_destroy(b);
}

TEST(BitmapTest, OrChangesOnlyTheDestinationsBits) {
    tl_bitmap_t *small = tl_bitmap_create(10);
    tl_bitmap_t *large = tl_bitmap_create(100);
    tl_bitmap_set_all(large);
    // Both bitmaps use word 0, and the source has bits 10 to 63 set there. Those must not get
    // through, or the destination would hold bits past its size.
    tl_bitmap_or(small, large);
    expect_same(small, Model(10, true));
    EXPECT_EQ(tl_bitmap_count_set(small), 10u);
    // The other way round only the smaller source's bits reach the destination.
    tl_bitmap_t *dest = tl_bitmap_create(100);
    tl_bitmap_t *src = tl_bitmap_create(10);
    tl_bitmap_set_bit(src, 9);
    tl_bitmap_set_bit(dest, 99);
    tl_bitmap_or(dest, src);
    EXPECT_EQ(tl_bitmap_count_set(dest), 2u);
    EXPECT_TRUE(tl_bitmap_test_bit(dest, 9));
    for (tl_bitmap_t *b : {small, large, dest, src})
        tl_bitmap_destroy(b);
}

TEST(BitmapTest, CopyNeedsEqualWordBytes) {
    tl_bitmap_t *ten = tl_bitmap_create(10);
    tl_bitmap_t *sixty = tl_bitmap_create(60);
    tl_bitmap_t *seventy = tl_bitmap_create(70);
    tl_bitmap_set_bit(sixty, 59);
    // 10 and 60 bits both take one 64-bit word, so the copy goes through and brings the source's
    // size along. 70 bits need two words, and the refused copy leaves the size and bits of the
    // target as they were.
    EXPECT_TRUE(tl_bitmap_copy(ten, sixty));
    EXPECT_EQ(tl_bitmap_size(ten), 60u);
    EXPECT_TRUE(tl_bitmap_test_bit(ten, 59));
    EXPECT_TRUE(tl_bitmap_equal(ten, sixty));
    tl_bitmap_set_bit(seventy, 0);
    EXPECT_FALSE(tl_bitmap_copy(ten, seventy));
    EXPECT_EQ(tl_bitmap_size(ten), 60u);
    EXPECT_FALSE(tl_bitmap_test_bit(ten, 0));
    for (tl_bitmap_t *b : {ten, sixty, seventy})
        tl_bitmap_destroy(b);
}

TEST(BitmapTest, DumpBreaksLinesEverySeventyBits) {
    tl_bitmap_t *b = tl_bitmap_create(140);
    tl_bitmap_set_bit(b, 0);
    tl_bitmap_set_bit(b, 139);
    std::string row1 = "1" + std::string(69, '0');
    std::string row2 = std::string(69, '0') + "1";
    // A break follows bits 69 and 139, and one more newline closes the dump, so a range ending on
    // bit 139 ends in an empty line.
    EXPECT_EQ(dumped(b, nullptr, std::make_pair(uwide{0}, uwide{140})),
              "Bitmap Dump, first=0 size=140\n" + row1 + "\n" + row2 + "\n\n");
    EXPECT_EQ(dumped(b, "marks", std::nullopt), "Bitmap Dump, first=0 size=140\nmarks\n" + row1 + "\n" + row2 + "\n\n");
    // Line breaks follow the bit index, not the position in the range.
    EXPECT_EQ(dumped(b, nullptr, std::make_pair(uwide{68}, uwide{4})), "Bitmap Dump, first=68 size=4\n00\n00\n");
    tl_bitmap_t *empty = tl_bitmap_create(0);
    EXPECT_EQ(dumped(empty, "ignored", std::nullopt), "Bitmap Dump, size=0\n");
    tl_bitmap_destroy(empty);
    tl_bitmap_destroy(b);
}

// ---- Against a model ---------------------------------------------------------------

TEST(BitmapTest, RangesAtWordBoundariesMatchTheModel) {
    for (uwide size : {uwide{63}, uwide{64}, uwide{65}, uwide{130}, uwide{200}}) {
        for (uwide start = 0; start < size; ++start) {
            // Size 200 from start 0 gives n = 0, 1, 2, 3, 10, 17 and on to 192, then each length
            // up to 200. The step of 7 is taken with at least 10 bits left, so it cannot jump over
            // the full length.
            for (uwide n = 0; n <= size - start; n += (n < 3 || size - start - n < 10) ? 1 : 7) {
                for (bool value : {true, false}) {
                    // The background holds the opposite value, so a bit written outside the range,
                    // or missed inside it, differs from the model.
                    Model m(size, !value);
                    tl_bitmap_t *b = tl_bitmap_create(size);
                    if (!value)
                        tl_bitmap_set_all(b);
                    if (value)
                        tl_bitmap_set_range(b, start, n);
                    else
                        tl_bitmap_clear_range(b, start, n);
                    for (uwide k = start; k < start + n; ++k)
                        m[k] = value;
                    expect_same(b, m);
                    uwide set = 0;
                    for (bool bit : m)
                        set += bit;
                    ASSERT_EQ(tl_bitmap_count_set(b), set);
                    ASSERT_EQ(tl_bitmap_count_set_range(b, start, n), value ? n : 0);
                    ASSERT_EQ(tl_bitmap_count_range(b, value, start, n), n);
                    uwide bit = 0;
                    ASSERT_EQ(tl_bitmap_find_next(b, value, start, n, &bit), n > 0);
                    if (n > 0) {
                        ASSERT_EQ(bit, start);
                    }
                    tl_bitmap_destroy(b);
                }
            }
        }
    }
}

TEST(BitmapTest, RandomOperationsMatchTheModel) {
    std::mt19937_64 gen(11);
    for (uwide size : kSizes) {
        for (unsigned density : {1u, 3u, 6u}) {
            Model m = random_model(gen, size, density);
            tl_bitmap_t *b = from_model(m);
            for (int step = 0; step < 400; ++step) {
                uwide i = gen() % size;
                // n runs from 0 to size - i, so a range may be empty or reach the last bit but
                // never pass it.
                uwide n = gen() % (size - i + 1);
                bool v = gen() & 1;
                // Values 0 to 4 change the bitmap and the model alike; 5 to 7 fall to default,
                // which just queries.
                switch (gen() % 8) {
                case 0:
                    // The call returns the bit as it was before the change, so it is compared
                    // before the model is updated.
                    ASSERT_EQ(tl_bitmap_test_and_set(b, i), m[i]);
                    m[i] = true;
                    break;
                case 1:
                    ASSERT_EQ(tl_bitmap_test_and_clear(b, i), m[i]);
                    m[i] = false;
                    break;
                case 2:
                    ASSERT_EQ(tl_bitmap_flip_bit(b, i), m[i]);
                    m[i] = !m[i];
                    break;
                case 3:
                    tl_bitmap_insert_bit(b, i, v);
                    m.insert(m.begin() + static_cast<ptrdiff_t>(i), v);
                    m.pop_back();
                    break;
                case 4:
                    if (v)
                        tl_bitmap_set_range(b, i, n);
                    else
                        tl_bitmap_clear_range(b, i, n);
                    for (uwide k = i; k < i + n; ++k)
                        m[k] = v;
                    break;
                default: {
                    auto expected = model_find(m, v, i, n);
                    uwide bit = 0;
                    ASSERT_EQ(tl_bitmap_find_next(b, v, i, n, &bit), expected.has_value());
                    if (expected) {
                        ASSERT_EQ(bit, *expected);
                    }
                    uwide set = 0;
                    for (uwide k = i; k < i + n; ++k)
                        set += m[k];
                    ASSERT_EQ(tl_bitmap_count_set_range(b, i, n), set);
                    ASSERT_EQ(tl_bitmap_count_range(b, false, i, n), n - set);
                    // One bit is either set or clear, so exactly one of the two calls adds 1 to
                    // the shared counter.
                    uwide counter = 0;
                    tl_bitmap_count_if_set(b, i, &counter);
                    tl_bitmap_count_if_clear(b, i, &counter);
                    ASSERT_EQ(counter, 1u);
                    uwide run_n = gen() % 6;
                    auto run = model_run(m, v, run_n);
                    ASSERT_EQ(tl_bitmap_find_run(b, v, run_n, &bit), run.has_value()) << "run " << run_n;
                    if (run) {
                        ASSERT_EQ(bit, *run);
                    }
                }
                }
                expect_same(b, m);
            }
            uwide bit = 0;
            auto first = model_find(m, true, 0, size);
            ASSERT_EQ(tl_bitmap_find_first(b, true, &bit), first.has_value());
            if (first) {
                ASSERT_EQ(bit, *first);
            }
            // Each clear bit overwrites the one before, which leaves the highest index, or no
            // value when the model has no clear bit.
            std::optional<uwide> last;
            for (uwide k = 0; k < size; ++k)
                if (!m[k])
                    last = k;
            ASSERT_EQ(tl_bitmap_find_last(b, false, &bit), last.has_value());
            if (last) {
                ASSERT_EQ(bit, *last);
            }
            tl_bitmap_destroy(b);
        }
    }
}

TEST(BitmapTest, ByteImageRoundTripsAndMatchesTheBitOrder) {
    std::mt19937_64 gen(5);
    for (uwide size : kSizes) {
        Model m = random_model(gen, size, 1);
        tl_bitmap_t *b = from_model(m);
        std::vector<uint8_t> image = stored(b);
        ASSERT_EQ(image.size(), (size + 7) / 8);
        // Bit i is in byte i / 8, counted from the high end: bit 10 is in byte 1 at shift 7 - 2 =
        // 5.
        for (uwide i = 0; i < size; ++i)
            ASSERT_EQ((image[i / 8] >> (7 - i % 8)) & 1, m[i] ? 1 : 0) << i;
        tl_bitmap_t *back = tl_bitmap_create(size);
        tl_bitmap_load_bytes(back, image.data(), image.size());
        EXPECT_TRUE(tl_bitmap_equal(back, b));
        tl_bitmap_destroy(back);
        tl_bitmap_destroy(b);
    }
}

TEST(BitmapTest, LoadIgnoresImageBitsPastTheSize) {
    tl_bitmap_t *b = tl_bitmap_create(70);
    // Nine bytes hold 72 bits, two more than the bitmap. Loading must drop them, or the bitmap
    // would no longer equal one filled by set_all.
    std::vector<uint8_t> image(9, 0xFF);
    tl_bitmap_load_bytes(b, image.data(), image.size());
    EXPECT_EQ(tl_bitmap_count_set(b), 70u);
    image[8] = 0xFC;
    EXPECT_EQ(stored(b), image);
    tl_bitmap_t *all = tl_bitmap_create(70);
    tl_bitmap_set_all(all);
    EXPECT_TRUE(tl_bitmap_equal(b, all));
    tl_bitmap_destroy(all);
    tl_bitmap_destroy(b);
}

TEST(BitmapTest, CopiesComparisonsAndExtent) {
    std::mt19937_64 gen(9);
    Model m = random_model(gen, 150, 2);
    tl_bitmap_t *b = from_model(m);
    tl_bitmap_t *dup = tl_bitmap_duplicate(b);
    EXPECT_TRUE(tl_bitmap_equal(dup, b));
    // Shorter copies cut bits off, 200 pads the 150 with clear ones, and 0 gives an empty bitmap.
    for (uwide n : {uwide{0}, uwide{1}, uwide{64}, uwide{100}, uwide{150}, uwide{200}}) {
        tl_bitmap_t *r = tl_bitmap_resize_copy(b, n);
        Model expected(n);
        for (uwide k = 0; k < std::min<uwide>(n, 150); ++k)
            expected[k] = m[k];
        expect_same(r, expected);
        // Header plus 8 bytes per started word: 100 bits take (100 + 63) / 64 = 2 words, or 16
        // bytes, and 0 bits take none.
        EXPECT_EQ(tl_bitmap_memory_size(r), sizeof(tl_bitmap_t) + (n + 63) / 64 * 8);
        tl_bitmap_destroy(r);
    }
    tl_bitmap_t *empty1 = tl_bitmap_create(0);
    tl_bitmap_t *empty2 = tl_bitmap_create(0);
    EXPECT_TRUE(tl_bitmap_equal(empty1, empty2));
    EXPECT_FALSE(tl_bitmap_equal(empty1, b));
    tl_bitmap_flip_bit(dup, 149);
    EXPECT_FALSE(tl_bitmap_equal(dup, b));

    // Shifted ranges compare bit by bit across word boundaries.
    tl_bitmap_t *shifted = tl_bitmap_create(220);
    for (uwide k = 0; k < 150; ++k)
        if (m[k])
            tl_bitmap_set_bit(shifted, k + 67);
    EXPECT_TRUE(tl_bitmap_range_equal(b, shifted, 0, 67, 150));
    EXPECT_TRUE(tl_bitmap_range_equal(b, shifted, 3, 70, 147));
    // Breaks the match at b's bit 140. A range of 150 covers it, while one of 140 ends at bit 139
    // and still matches.
    tl_bitmap_flip_bit(shifted, 67 + 140);
    EXPECT_FALSE(tl_bitmap_range_equal(b, shifted, 0, 67, 150));
    EXPECT_TRUE(tl_bitmap_range_equal(b, shifted, 0, 67, 140));

    uwide first = 0, count = 0;
    EXPECT_FALSE(tl_bitmap_set_extent(empty1, &first, &count));
    tl_bitmap_t *clear = tl_bitmap_create(80);
    EXPECT_FALSE(tl_bitmap_set_extent(clear, &first, &count));
    tl_bitmap_set_bit(clear, 5);
    tl_bitmap_set_bit(clear, 70);
    EXPECT_TRUE(tl_bitmap_set_extent(clear, &first, &count));
    EXPECT_EQ(first, 5u);
    // The extent spans the first to the last set bit, both included: 70 - 5 + 1 = 66, though just
    // two bits are set.
    EXPECT_EQ(count, 66u);
    EXPECT_FALSE(tl_bitmap_find_first(empty1, true, &first));
    EXPECT_FALSE(tl_bitmap_find_last(empty1, false, &first));
    EXPECT_EQ(tl_bitmap_count_set(empty1), 0u);
    tl_bitmap_set_all(empty1);
    tl_bitmap_clear_all(empty1);
    for (tl_bitmap_t *x : {b, dup, empty1, empty2, shifted, clear})
        tl_bitmap_destroy(x);
}

// ---- The two counting paths ---------------------------------------------------------

TEST(BitmapTest, PopcountFlagFollowsFeatureBitSeven) {
    tl_bitmap_t *b = tl_bitmap_create(10);
    EXPECT_EQ(b->popcount, (tl_cpu_features() & TL_CPU_FEATURE_POPCNT) != 0 ? 1 : 0);
    tl_bitmap_destroy(b);
    // A processor without POPCNT (ECX bit 23 of leaf 1 clear), then one with it.
    plat_cpuid_set_hook([](uint32_t leaf, uint32_t, plat_cpuid_t *out) {
        *out = plat_cpuid_t{0, 0, leaf == 1 ? ~(1u << 23) : 0u, 0};
        return true;
    });
    // Detection comes before create, which takes its flag from the detected features. This hook
    // sets every ECX bit of leaf 1 but 23, so no other bit can be what turns the flag on.
    tl_cpu_features_detect();
    b = tl_bitmap_create(10);
    EXPECT_EQ(b->popcount, 0);
    tl_bitmap_destroy(b);
    plat_cpuid_set_hook([](uint32_t leaf, uint32_t, plat_cpuid_t *out) {
        *out = plat_cpuid_t{0, 0, leaf == 1 ? 1u << 23 : 0u, 0};
        return true;
    });
    tl_cpu_features_detect();
    b = tl_bitmap_create(10);
    EXPECT_EQ(b->popcount, 1);
    tl_bitmap_destroy(b);
    // Unless the hook is removed and detection repeated, later tests in this process would see the
    // made-up features; the count test below relies on the real ones to decide whether the
    // instruction may run.
    plat_cpuid_set_hook(nullptr);
    tl_cpu_features_detect();
}

TEST(BitmapTest, PortableAndHardwareCountsAgree) {
    std::mt19937_64 gen(3);
    for (uwide size : {uwide{1}, uwide{64}, uwide{65}, uwide{1000}, uwide{4096}, uwide{10007}}) {
        Model m = random_model(gen, size, 1);
        tl_bitmap_t *b = from_model(m);
        // prefix[k] is the number of set bits below k, so a range holds prefix[start + n] -
        // prefix[start]. Bits 1, 0, 1 give 0, 1, 1, 2, and the range from 1 of length 2 holds 2 -
        // 1 = 1.
        std::vector<uwide> prefix(size + 1, 0);
        for (uwide k = 0; k < size; ++k)
            prefix[k + 1] = prefix[k] + m[k];
        for (uint8_t flag : {uint8_t{0}, uint8_t{1}}) {
            if (flag == 1 && (tl_cpu_features() & TL_CPU_FEATURE_POPCNT) == 0)
                continue;  // the instruction would fault here
            // Overwrites the flag chosen at creation, so both counting paths run over the same
            // bits.
            b->popcount = flag;
            ASSERT_EQ(tl_bitmap_count_set(b), prefix[size]) << "flag " << int(flag);
            for (int k = 0; k < 300; ++k) {
                uwide start = gen() % size;
                uwide n = gen() % (size - start + 1);
                ASSERT_EQ(tl_bitmap_count_set_range(b, start, n), prefix[start + n] - prefix[start])
                    << "flag " << int(flag) << " start " << start << " n " << n;
            }
        }
        tl_bitmap_destroy(b);
    }
}

// ---- Assertions ----------------------------------------------------------------------

TEST(BitmapTest, BrokenPreconditionsAssert) {
    tl_bitmap_t *b = tl_bitmap_create(70);
    tl_bitmap_t *other = tl_bitmap_create(10);
    uint8_t image[16] = {};
    uwide out = 0;
    // The calls capture by reference, so b, other, image and out must stay alive until the loop
    // below is done.
    struct Case {
        std::function<void()> call;
        const char *message;
    };
    // Valid indexes of b are 0 to 69 and of other 0 to 9. A first bit of 70 is refused even for
    // length 0. Length 71 is too long for both bitmaps, yet bitmap1 is named, which fixes the
    // order of the checks. UWIDE_MAX from bit 1 would wrap to 0 if the end were computed as a sum.
    const Case cases[] = {
        {[&] { tl_bitmap_set_bit(b, 70); }, "Set bit not in bitmap."},
        {[&] { tl_bitmap_clear_bit(b, 70); }, "Cleared bit not in bitmap."},
        {[&] { tl_bitmap_test_bit(b, 70); }, "Tested bit not in bitmap."},
        {[&] { tl_bitmap_test_and_set(b, 70); }, "Tested bit not in bitmap."},
        {[&] { tl_bitmap_test_and_clear(b, 70); }, "Tested bit not in bitmap."},
        {[&] { tl_bitmap_flip_bit(b, UWIDE_MAX); }, "Tested bit not in bitmap."},
        {[&] { tl_bitmap_set_range(b, 70, 0); }, "First bit not in bitmap."},
        {[&] { tl_bitmap_clear_range(b, 69, 2); }, "Last bit not in bitmap."},
        {[&] { tl_bitmap_set_range(b, 1, UWIDE_MAX); }, "Last bit not in bitmap."},  // no wrap-around
        {[&] { tl_bitmap_insert_bit(b, 70, true); }, "Insert bit outside bitmap."},
        {[&] { tl_bitmap_copy(nullptr, b); }, "Dest bitmap cannot be NULL."},
        {[&] { tl_bitmap_copy(b, nullptr); }, "Source bitmap cannot be NULL."},
        {[&] { tl_bitmap_range_equal(b, other, 70, 0, 0); }, "First bit not in bitmap1."},
        {[&] { tl_bitmap_range_equal(b, other, 0, 0, 71); }, "Last bit not in bitmap1."},
        {[&] { tl_bitmap_range_equal(b, other, 0, 10, 1); }, "First bit not in bitmap2."},
        {[&] { tl_bitmap_range_equal(b, other, 0, 5, 6); }, "Last bit not in bitmap2."},
        {[&] { tl_bitmap_count_set_range(b, 70, 0); }, "First bit not in bitmap."},
        {[&] { tl_bitmap_count_range(b, true, 60, 11); }, "Last bit not in bitmap."},
        {[&] { tl_bitmap_count_if_set(b, 0, nullptr); }, "p_count cannot be NULL."},
        {[&] { tl_bitmap_count_if_clear(b, 70, &out); }, "Tested bit not in bitmap."},
        {[&] { tl_bitmap_find_next(b, true, 0, 1, nullptr); }, "p_bit is NULL."},
        {[&] { tl_bitmap_find_next(b, true, 70, 0, &out); }, "First bit not in bitmap."},
        {[&] { tl_bitmap_find_in(b, true, 0, 71, &out); }, "Last bit not in bitmap."},
        {[&] { tl_bitmap_find_first(b, true, nullptr); }, "p_bit is NULL."},
        {[&] { tl_bitmap_find_last(b, true, nullptr); }, "p_bit is NULL."},
        {[&] { tl_bitmap_find_run(b, true, 1, nullptr); }, "p_first_bit is NULL."},
        {[&] { tl_bitmap_set_extent(b, nullptr, &out); }, "p_first_bit is NULL."},
        {[&] { tl_bitmap_set_extent(b, &out, nullptr); }, "p_count cannot be NULL."},
        {[&] { tl_bitmap_load_bytes(b, image, 8); }, "Bitmap size mismatch."},
        {[&] { tl_bitmap_store_bytes(b, image, 10); }, "Bitmap size mismatch."},
        {[&] { tl_bitmap_load_bytes(b, nullptr, 9); }, "Byte image is NULL."},
        {[&] { tl_bitmap_dump_range_rope(b, nullptr, nullptr, 0, 71); }, "Last bit not in bitmap."},
        {[&] { tl_bitmap_size(nullptr); }, "Bitmap is NULL."},
        {[&] { tl_bitmap_or(b, nullptr); }, "Bitmap is NULL."},
    };
    for (const Case &c : cases)
        EXPECT_ASSERTION(c.call(), c.message);
    // Nothing changed on the way.
    EXPECT_EQ(tl_bitmap_count_set(b), 0u);
    EXPECT_EQ(tl_bitmap_size(b), 70u);
    EXPECT_THAT(tl_test::assertion_of([&] { tl_bitmap_set_bit(b, 70); }), ::testing::HasSubstr("tl_bitmap"));
    tl_bitmap_destroy(other);
    tl_bitmap_destroy(b);
}

TEST(BitmapTest, DestroyedBitmapIsRecognised) {
    // The block stays in place for the check only because the test allocates it itself.
    alignas(8) unsigned char storage[sizeof(tl_bitmap_t) + 8] = {};
    auto *b = reinterpret_cast<tl_bitmap_t *>(storage);
    // The zeroed storage has size 0, so bit 0 is out of range as well. Getting the magic message
    // shows that the magic is checked before the index.
    b->magic = TL_BITMAP_DEAD;
    EXPECT_ASSERTION(tl_bitmap_test_bit(b, 0), "Bitmap magic is wrong.");
}

}  // namespace tl_bitmap_test
