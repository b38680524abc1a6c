// Helpers on single 64-bit words. Module "tl_bit"; no state, safe from any thread.
#pragma once

#include <cstdint>

// Bits 0 … n − 1 move up by one, bit 0 becomes 0, bit n of the input is dropped and
// the bits above n are unchanged. n ≥ 64 asserts "Bit is out of range." (the word is
// returned unchanged).
uint64_t tl_bit_insert_low_zero(uint64_t word, unsigned n);

// Number of set bits, by the portable parallel bit count.
unsigned tl_bit_popcount64(uint64_t word);

// Index of the highest set bit; −1 for 0.
int tl_bit_highest_set(uint64_t word);
