/*
 * Checks three word-level bit helpers: highest set bit and low-zero insertion against fixed
 * tables, then popcount and highest set bit against std::popcount and std::countl_zero over 100000
 * random words. The generator has a fixed seed, so a failing word comes back on the next run.
 */
#include "bits/tl_bit.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "support/assert_capture.h"

namespace tl_bit_test {

TEST(BitTest, HighestSet) {
    struct Case {
        uint64_t word;
        int expected;
    };
    const Case cases[] = {
        {0, -1}, {1, 0}, {2, 1}, {3, 1}, {0x8000000000000000ULL, 63}, {~0ULL, 63},
        {0x7FFFFFFFFFFFFFFFULL, 62}, {1ULL << 32, 32}, {(1ULL << 32) - 1, 31},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tl_bit_highest_set(c.word), c.expected) << std::hex << c.word;
}

TEST(BitTest, InsertLowZero) {
    struct Case {
        uint64_t word;
        unsigned n;
        uint64_t expected;
    };
    // Bit n is removed, the bits below it move up one place and bit 0 becomes 0. For 0x5 with n =
    // 3, bits 101 move up to 1010, which is 0xA.
    const Case cases[] = {
        {0b1011, 2, 0b1110},
        {0b1011, 0, 0b1010},                                 // bit 0 dropped and cleared
        {~0ULL, 63, ~0ULL << 1},                             // every bit moves up, bit 63 dropped
        {0x8000000000000001ULL, 63, 0x0000000000000002ULL},  // the top bit is the dropped one
        {0xF0, 3, 0xF0},                                     // bits above n untouched
        {0x5, 3, 0xA},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tl_bit_insert_low_zero(c.word, c.n), c.expected) << std::hex << c.word << " n=" << std::dec << c.n;
    EXPECT_ASSERTION(tl_bit_insert_low_zero(1, 64), "Bit is out of range.");
}

TEST(BitTest, PopcountAgreesWithTheStandardLibrary) {
    std::mt19937_64 gen(7);
    EXPECT_EQ(tl_bit_popcount64(0), 0u);
    EXPECT_EQ(tl_bit_popcount64(~0ULL), 64u);
    for (int k = 0; k < 100000; ++k) {
        uint64_t w = gen() & gen();  // vary the density
        ASSERT_EQ(tl_bit_popcount64(w), static_cast<unsigned>(std::popcount(w)));
        // The index is 63 minus the leading zeros: w = 1 has 63 of them and gives 0.
        ASSERT_EQ(tl_bit_highest_set(w), w == 0 ? -1 : 63 - std::countl_zero(w));
    }
}

}  // namespace tl_bit_test
