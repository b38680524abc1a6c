/*
 * Tests blocks, descriptors that pair an address with a length, along with the `block_mem_`
 * functions that work on raw pointers and lengths. Most cases wrap a byte vector in a borrowed
 * descriptor, run one operation and then look at the vector itself, since the block writes
 * straight into its storage. Expected values come from small tables or from an independent
 * computation such as `std::rotate`, integer comparison or a byte loop. Broken descriptors and
 * arguments that do not fit are expected to assert with a given message.
 */
#include "memory/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/assert_capture.h"
#include "text/rope.h"

namespace block_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Borrows the vector's storage, so the block is valid only while the vector lives and is not
// resized. An empty vector may still have a non-null `data()`, which `block_init` would reject
// together with length 0, so null is passed instead.
block_t view(Bytes &bytes) {
    block_t block;
    block_init(&block, bytes.empty() ? nullptr : bytes.data(), bytes.size());
    return block;
}

// Passes the length explicitly, so NUL bytes inside the block stay part of the string.
std::string text(const block_t &block) {
    return {reinterpret_cast<const char *>(block.address), static_cast<size_t>(block.length)};
}

}  // namespace

// Address and length go together: either null and 0, or non-null and non-zero. Each mixed pair has
// its own message.
TEST(BlockTest, InitChecksThePair) {
    block_t block;
    block_init(&block, nullptr, 0);
    EXPECT_TRUE(block_is_empty(&block));
    EXPECT_EQ(block_address(&block), nullptr);
    char byte = 'x';
    EXPECT_ASSERTION(block_init(&block, nullptr, 5), "Length is not 0, but blk_adr is NULL");
    EXPECT_ASSERTION(block_init(&block, &byte, 0), "blk_adr is not NULL, but length is 0");
    EXPECT_ASSERTION(block_init(nullptr, &byte, 1), "p_block is NULL");
}

TEST(BlockTest, CheckMessages) {
    char byte = 'x';
    // Brace initialisation goes round the checks of `block_init`, the way to get a descriptor that
    // is inconsistent.
    block_t broken{reinterpret_cast<uint8_t *>(&byte), 0};
    EXPECT_ASSERTION(block_check(&broken), "Block address is != NULL, but length is 0.");
    broken = {nullptr, 3};
    EXPECT_ASSERTION(block_check(&broken), "Block length is != 0, but address is NULL.");
    EXPECT_ASSERTION(block_check(nullptr), "Passed NULL block object.");
    // The accessor validates its block as well and reports the same message as `block_check`.
    EXPECT_ASSERTION(block_length(&broken), "Block length is != 0, but address is NULL.");
}

TEST(BlockTest, OwningDescriptors) {
    block_t *zeroed = block_create_zeroed(4);
    EXPECT_EQ(block_length(zeroed), 4u);
    EXPECT_TRUE(block_is_filled(zeroed, 0));
    // Length 0 still gives a descriptor, one that holds a null address.
    block_t *empty = block_create_zeroed(0);
    EXPECT_TRUE(block_is_empty(empty));
    EXPECT_EQ(block_address(empty), nullptr);

    block_t *copy = block_create_copy("abc", 3);
    block_t *dup = block_duplicate(copy);
    // The duplicate has storage of its own with equal contents.
    EXPECT_NE(block_address(dup), block_address(copy));
    EXPECT_TRUE(block_equal(dup, copy));
    EXPECT_ASSERTION(block_create_copy(nullptr, 2), "Block length is != 0, but address is NULL.");
    EXPECT_ASSERTION(block_create_copy("x", 0), "Block address is != NULL, but length is 0.");

    block_t local;
    block_alloc(&local, 3);
    EXPECT_EQ(text(local), std::string(3, '\0'));
    // Releases the bytes and resets the descriptor to empty; the descriptor itself is a local
    // variable.
    block_free_data(&local);
    EXPECT_TRUE(block_is_empty(&local));

    char bytes[2] = {'a', 'b'};
    // Refers to the caller's array instead of copying it, as the equal address shows. The array is
    // on the stack, so only the descriptor is destroyed.
    block_t *referring = block_create(bytes, 2);
    EXPECT_EQ(block_address(referring), reinterpret_cast<uint8_t *>(bytes));
    block_destroy_descriptor(referring);

    for (block_t *b : {zeroed, empty, copy, dup})
        block_destroy(b);
}

TEST(BlockTest, CopyForms) {
    Bytes three = {1, 2, 3};
    Bytes five = {9, 9, 9, 9, 9};
    block_t small = view(three);
    block_t large = view(five);
    block_copy(&large, &small, 0);  // n = 0 copies the shorter length
    EXPECT_EQ(five, (Bytes{1, 2, 3, 9, 9}));
    EXPECT_ASSERTION(block_copy(&small, &large, 4), "Destination length too short");
    // Four bytes would fit the destination of five, but the source has three; the line above has
    // it the other way round.
    EXPECT_ASSERTION(block_copy(&large, &small, 4), "Source length too short");

    block_copy_from(&small, "\7\7\7", 0);  // n = 0 copies the destination's length
    EXPECT_EQ(three, (Bytes{7, 7, 7}));
    EXPECT_ASSERTION(block_copy_from(&small, nullptr, 1), "Source is NULL");
    EXPECT_ASSERTION(block_copy_from(&small, "abcd", 4), "Destination length too short");

    // Copies three bytes, the shorter length, and `five` still starts with 1, 2, 3 from the first
    // copy.
    block_copy_min(&small, &large);
    EXPECT_EQ(three, (Bytes{1, 2, 3}));
}

TEST(BlockTest, ContainsAndEnd) {
    Bytes bytes(12);  // the block is bytes [1, 11)
    // The spare byte on either side keeps `p - 1` and `p + 10` inside the vector, so both pointers
    // may be formed.
    uint8_t *p = bytes.data() + 1;
    block_t block;
    block_init(&block, p, 10);
    EXPECT_TRUE(block_contains(&block, p, 10));
    EXPECT_TRUE(block_contains(&block, p + 9, 1));
    // An empty range exactly at the end counts as contained, while an empty block further down
    // contains not even an empty range.
    EXPECT_TRUE(block_contains(&block, p + 10, 0));
    EXPECT_FALSE(block_contains(&block, p + 9, 2));
    EXPECT_FALSE(block_contains(&block, p - 1, 1));
    // Adding this length to the pointer would wrap round, so a check that compares the computed
    // end could wrongly accept it.
    EXPECT_FALSE(block_contains(&block, p + 1, UWIDE_MAX));
    EXPECT_ASSERTION(block_contains(&block, nullptr, 1), "Pointer to check is NULL");
    block_t empty{nullptr, 0};
    EXPECT_FALSE(block_contains(&empty, p, 0));
    EXPECT_TRUE(block_is_end(&block, p + 10));
    EXPECT_FALSE(block_is_end(&block, p + 9));
}

TEST(BlockTest, ByteQueries) {
    Bytes bytes = {'a', 0, 'b', 'a', 'c'};
    block_t block = view(bytes);
    EXPECT_TRUE(block_has_nul(&block));
    EXPECT_TRUE(block_contains_byte(&block, 'c'));
    EXPECT_FALSE(block_contains_byte(&block, 'z'));
    EXPECT_EQ(block_count_byte(&block, 'a'), 2u);
    EXPECT_EQ(block_find_last_byte(&block, 'a'), 3u);
    EXPECT_EQ(block_find_last_byte(&block, 'z'), 5u);  // absent: the length
    EXPECT_FALSE(block_is_filled(&block, 'a'));
    block_t empty{nullptr, 0};
    // True for an empty block, as no byte differs.
    EXPECT_TRUE(block_is_filled(&empty, 'a'));

    EXPECT_EQ(block_mem_find_byte(bytes.data(), 5, 'b'), 2u);
    EXPECT_EQ(block_mem_find_byte(bytes.data(), 5, 'z'), 5u);
    // Gives the index of the last byte that is not the given one: the final 'c' is skipped and the
    // 'a' at 3 stops the scan. When nothing remains the result is -1, unlike the find functions,
    // which return the length.
    EXPECT_EQ(block_mem_skip_back(bytes.data(), 5, 'c'), 3);
    Bytes same(4, 'c');
    EXPECT_EQ(block_mem_skip_back(same.data(), 4, 'c'), -1);
    EXPECT_EQ(block_mem_skip_back(nullptr, 0, 'c'), -1);
    EXPECT_TRUE(block_mem_is_filled(same.data(), 4, 'c'));
    EXPECT_FALSE(block_mem_has_nul(same.data(), 4));
    EXPECT_TRUE(block_mem_contains_byte('c', same.data(), 4));
}

TEST(BlockTest, CompareTable) {
    struct Case {
        Bytes a, b;
        // Binary order goes byte by byte and puts a prefix first; nocase does the same after
        // folding letters to lower case; numeric reads the bytes as one big-endian unsigned
        // number. So {0x02} against {0x01, 0xFF} is 1 in binary, because 2 > 1, but -1 as a
        // number, because 2 < 511.
        int binary, nocase, numeric;
    };
    const std::vector<Case> cases = {
        {{0x00, 0x01}, {0x01}, -1, -1, 0},
        {{0x02}, {0x01, 0xFF}, 1, 1, -1},
        {{'a', 'b'}, {'a', 'b', 'c'}, -1, -1, -1},
        {{'A'}, {'a'}, -1, 0, -1},
        {{'Z'}, {'['}, -1, 1, -1},  // folded to 'z', which sorts after '['
        {{0x80}, {'z'}, 1, 1, 1},
        {{}, {}, 0, 0, 0},
        {{}, {0x00, 0x00}, -1, -1, 0},
        {{0x01, 0x00}, {0x00, 0xFF}, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
        Bytes a = c.a, b = c.b;
        block_t x = view(a), y = view(b);
        EXPECT_EQ(tl_block_binary_compare(&x, &y), c.binary);
        // Swapping the arguments must flip the sign exactly, so the results are -1, 0 or 1 and not
        // just any negative or positive value.
        EXPECT_EQ(tl_block_binary_compare(&y, &x), -c.binary);
        EXPECT_EQ(block_compare_case(&x, &y, false), c.binary);
        EXPECT_EQ(block_compare_case(&x, &y, true), c.nocase);
        EXPECT_EQ(block_compare_numeric(&x, &y), c.numeric);
        EXPECT_EQ(block_compare_numeric(&y, &x), -c.numeric);
        // Equality follows the binary order: {0x00, 0x01} and {0x01} are the same number but not
        // equal blocks.
        EXPECT_EQ(block_equal(&x, &y), c.binary == 0);
    }
}

TEST(BlockTest, NumericCompareMatchesIntegers) {
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i) {
        // The random shift varies the magnitude; plain 64-bit values would nearly all have a
        // non-zero top byte.
        uint64_t p = random() >> (random() % 64), q = random() >> (random() % 64);
        // Big-endian bytes with a random number of extra leading zeros.
        auto encode = [&](uint64_t v) {
            // Up to two extra zeros come before the eight value bytes, so equal numbers can differ
            // in length and the lengths alone do not decide.
            Bytes out(random() % 3, 0);
            for (int shift = 56; shift >= 0; shift -= 8)
                out.push_back(static_cast<uint8_t>(v >> shift));
            return out;
        };
        Bytes a = encode(p), b = encode(q);
        int expected = p < q ? -1 : (p > q ? 1 : 0);
        ASSERT_EQ(block_mem_compare_numeric(a.data(), a.size(), b.data(), b.size()), expected) << p << " " << q;
    }
}

TEST(BlockTest, FillXorSwap) {
    Bytes a = {1, 2, 3, 4}, b = {0xFF, 0xFF, 0xFF};
    block_t x = view(a), y = view(b);
    block_xor(&x, &y);  // over the shorter length
    EXPECT_EQ(a, (Bytes{0xFE, 0xFD, 0xFC, 4}));
    block_fill(&y, 7);
    EXPECT_EQ(b, (Bytes{7, 7, 7}));
    EXPECT_ASSERTION(block_swap(&x, &y), "Different sized blocks.");
    Bytes c = {1, 2, 3};
    block_t z = view(c);
    block_swap(&y, &z);
    EXPECT_EQ(b, (Bytes{1, 2, 3}));
    EXPECT_EQ(c, (Bytes{7, 7, 7}));
    // A block may be swapped with itself and keeps its contents, whereas partly overlapping ranges
    // are refused below.
    block_swap(&z, &z);
    EXPECT_EQ(c, (Bytes{7, 7, 7}));
    block_zero(&z);
    EXPECT_EQ(c, (Bytes{0, 0, 0}));

    Bytes overlap = {1, 2, 3, 4};
    EXPECT_ASSERTION(block_mem_swap(overlap.data(), overlap.data() + 1, 2), "Overlapping argument blocks.");
    // The ranges [0, 2) and [2, 4) touch without sharing a byte, which is allowed.
    block_mem_swap(overlap.data(), overlap.data() + 2, 2);
    EXPECT_EQ(overlap, (Bytes{3, 4, 1, 2}));
}

TEST(BlockTest, XorMatchesByteLoop) {
    std::mt19937 random(3);
    // 31, 32 and 33 lie around a 32-byte boundary, and 100 leaves 4 bytes after three such groups,
    // so code that works in wider units must get its tail right.
    for (size_t n : {0, 1, 31, 32, 33, 100}) {
        Bytes p(n), q(n);
        for (size_t i = 0; i < n; ++i) {
            p[i] = static_cast<uint8_t>(random());
            q[i] = static_cast<uint8_t>(random());
        }
        Bytes expected(n);
        for (size_t i = 0; i < n; ++i)
            expected[i] = p[i] ^ q[i];
        Bytes into(n);
        block_mem_xor_into(into.data(), p.data(), q.data(), n);
        EXPECT_EQ(into, expected);
        // Runs after the three-operand form because it overwrites `p`, one of the inputs.
        block_mem_xor(p.data(), q.data(), n);
        EXPECT_EQ(p, expected);
    }
}

TEST(BlockTest, Patterns) {
    char out[8] = {};
    // Fills 7 of the 8 bytes; the last stays zero and ends the string for the comparison below.
    // The pattern is cut off in its third repetition.
    block_mem_fill_pattern(out, 7, "ABC", 3);
    EXPECT_STREQ(out, "ABCABCA");
    EXPECT_TRUE(block_mem_is_pattern(out, 7, "ABC", 3));
    EXPECT_FALSE(block_mem_is_pattern(out, 7, "ABD", 3));
    EXPECT_FALSE(block_mem_is_pattern("ABCABD", 6, "ABC", 3));
    // Data shorter than the sequence matches if it is a prefix of it, and empty data matches too.
    EXPECT_TRUE(block_mem_is_pattern("AB", 2, "ABC", 3));
    EXPECT_TRUE(block_mem_is_pattern("", 0, "A", 1));
    EXPECT_ASSERTION(block_mem_fill_pattern(out, 7, "A", 0), "Sequence length must be greater than zero.");
    EXPECT_ASSERTION(block_mem_is_pattern(out, 7, "A", 0), "Sequence length must be greater than zero.");
}

TEST(BlockTest, RotateTable) {
    for (size_t total = 0; total <= 12; ++total) {
        // Includes splits at 0 and at `total`, where one side is empty and nothing may change.
        for (size_t split = 0; split <= total; ++split) {
            Bytes bytes(total);
            for (size_t i = 0; i < total; ++i)
                bytes[i] = static_cast<uint8_t>(i + 1);
            Bytes expected = bytes;
            std::rotate(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(split), expected.end());
            uint8_t *base = bytes.data();
            block_mem_rotate(base, base + split, base + total);
            ASSERT_EQ(bytes, expected) << "total " << total << " split " << split;
        }
    }
    Bytes five = {1, 2, 3, 4, 5};
    // The bytes from the middle pointer on move to the front: 4, 5 come first, then 1, 2, 3.
    block_mem_rotate(five.data(), five.data() + 3, five.data() + 5);
    EXPECT_EQ(five, (Bytes{4, 5, 1, 2, 3}));
    EXPECT_ASSERTION(block_mem_rotate(five.data() + 2, five.data() + 1, five.data() + 5), "Args out of order.");
    EXPECT_ASSERTION(block_mem_rotate(five.data(), five.data() + 4, five.data() + 3), "Args out of order.");
}

TEST(BlockTest, Concatenate) {
    rope_t *parts[] = {rope_create("ab"), rope_create_bytes("\0c", 2), rope_create("d")};
    Bytes bytes(6, '.');
    block_t block = view(bytes);
    block_concatenate(&block, parts, 3);
    // The parts take 2 + 2 + 1 = 5 bytes, so the sixth keeps its dot: no terminator or padding is
    // written.
    EXPECT_EQ(text(block), std::string("ab\0cd.", 6));
    Bytes small(4, '.');
    block_t tight = view(small);
    EXPECT_ASSERTION(block_concatenate(&tight, parts, 3), "Block too small");
    // The first two parts fill the four bytes before the third fails to fit, so the block is
    // already changed when the assertion is raised.
    EXPECT_EQ(text(tight), std::string("ab\0c", 4));
    for (rope_t *r : parts)
        rope_destroy(r);
}

TEST(BlockTest, MemEqualAndCompare) {
    EXPECT_TRUE(block_mem_equal("abc", "abd", 2));
    EXPECT_FALSE(block_mem_equal("abc", "abd", 3));
    EXPECT_TRUE(block_mem_equal(nullptr, nullptr, 0));
    EXPECT_EQ(block_mem_compare("abc", 3, "abd", 3), -1);
    EXPECT_EQ(block_mem_compare_nocase("ABC", 3, "abc", 3), 0);
    char moved[] = "abcdef";
    // Source and destination overlap by three bytes. A naive forward byte copy would spread the
    // first 'a' and give "aaaaaf".
    block_mem_move(moved + 1, moved, 4);
    EXPECT_STREQ(moved, "aabcdf");
}

}  // namespace block_test
