// Index mask helpers: the pieces of a 64-bit partial hash (the first eight bytes of a
// chunklet hash, little-endian) that the chunklet index uses. The top bits choose the
// cycle, the low 32 bits the home bucket and the bitmap-filter bits, and bits 32 to 39
// the index-frequency test.
//
// Pure functions; any thread. Misuse is an assertion of module "sq_index_mask".
#pragma once

#include <cstdint>

// Top bits of a 32-bit key that choose the run of a compressed mask bitmap.
constexpr uint32_t SQ_INDEX_MASK_RUN_BITS = 4;
// Most mask bits a cycle prefix may have.
constexpr uint32_t SQ_INDEX_MASK_MAX_BITS = 32;

inline uint32_t sq_index_mask_high(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
// The home-bucket input and the bitmap key.
inline uint32_t sq_index_mask_low(uint64_t hash) { return static_cast<uint32_t>(hash & 0xFFFFFFFFu); }
// The run of a bitmap key: its top SQ_INDEX_MASK_RUN_BITS bits.
inline uint32_t sq_index_mask_run(uint32_t key) { return key >> (32 - SQ_INDEX_MASK_RUN_BITS); }
// The low 28 bits of a key, from which the bit positions derive.
inline uint32_t sq_index_mask_bit_key(uint32_t key) { return key & 0x0FFFFFFFu; }
// Non-zero when the hash is not indexed at the frequency whose mask (frequency − 1)
// is given: (mask AND 0xFF) AND bits 32 to 39 of the hash.
inline uint64_t sq_index_mask_frequency(uint64_t frequency_mask, uint64_t hash) {
    return (frequency_mask & 0xFF) & (hash >> 32);
}
// The top `bits` bits of `hash`, the rest zero (0 for 0 bits). More than 32 asserts
// "Hash mask bit count too high.".
uint64_t sq_index_mask_prefix(uint64_t hash, uint32_t bits);
// 32 minus the set bits of (frequency mask AND 0xFF): how deep the index tree may split.
uint32_t sq_index_mask_depth_limit(uint64_t frequency_mask);
