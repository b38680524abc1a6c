/*
 * Works on one 64-bit word with masks and shifts alone, without loops or tables.
 */
#include "bits/tl_bit.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "tl_bit";

uint64_t tl_bit_insert_low_zero(uint64_t word, unsigned n) {
    if (n >= 64) {
        TL_FAIL("Bit is out of range.");
        return word;
    }
    // Bits 0 … n take the shifted low part; for n = 63 the mask wraps to all ones.
    uint64_t low = (uint64_t{2} << n) - 1;
    // For word 1011 and n = 2, `low` is 111: bit 3 stays and bits 0 and 1 move up, giving 1110.
    return (word & ~low) | ((word << 1) & low);
}

unsigned tl_bit_popcount64(uint64_t word) {
    word = word - ((word >> 1) & 0x5555555555555555ULL);
    word = (word & 0x3333333333333333ULL) + ((word >> 2) & 0x3333333333333333ULL);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    // The multiplication sums the eight byte counts into the top byte, where the maximum of 64
    // fits.
    return static_cast<unsigned>((word * 0x0101010101010101ULL) >> 56);
}

int tl_bit_highest_set(uint64_t word) {
    // Smears the highest set bit downwards: 0x50 becomes 0x7F, whose 7 bits give index 6.
    word |= word >> 1;
    word |= word >> 2;
    word |= word >> 4;
    word |= word >> 8;
    word |= word >> 16;
    word |= word >> 32;
    return static_cast<int>(tl_bit_popcount64(word)) - 1;
}
