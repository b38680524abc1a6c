// CityHash v1.1: fast non-cryptographic hashes of byte strings (64, 32 and 128
// bits), written from Google's published algorithm. The results equal those of
// the reference CityHash v1.1 (the variant without CRC32 instructions) on a
// little-endian machine, so hashes may be compared with other programs.
//
// Naming: the published functions keep their names in the library's C style,
// `CityHash64` → `tl_cityhash64`, `CityHash64WithSeed` → `tl_cityhash64_with_seed`,
// `CityHash64WithSeeds` → `tl_cityhash64_with_seeds`, `CityHash32` → `tl_cityhash32`,
// `CityHash128` → `tl_cityhash128`, `CityHash128WithSeed` → `tl_cityhash128_with_seed`.
//
// Pure functions of their arguments: safe from any thread, never fail. `data` may
// be NULL when `length` is 0.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// A 128-bit hash value; `low` is the published Uint128Low64, `high` Uint128High64.
struct tl_uint128_t {
    uint64_t low;
    uint64_t high;
};

uint64_t tl_cityhash64(const void *data, size_t length);
// CityHash64 of the data mixed with one seed.
uint64_t tl_cityhash64_with_seed(const void *data, size_t length, uint64_t seed);
// CityHash64 of the data mixed with two seeds.
uint64_t tl_cityhash64_with_seeds(const void *data, size_t length, uint64_t seed0, uint64_t seed1);

uint32_t tl_cityhash32(const void *data, size_t length);

tl_uint128_t tl_cityhash128(const void *data, size_t length);
tl_uint128_t tl_cityhash128_with_seed(const void *data, size_t length, tl_uint128_t seed);

// The published Hash128to64: folds a 128-bit value into 64 bits.
uint64_t tl_cityhash128_to_64(tl_uint128_t value);

// The published HashLen16 with multiplier `mul`: mixes two words into one.
inline uint64_t tl_cityhash_len16(uint64_t u, uint64_t v, uint64_t mul) {
    uint64_t a = (u ^ v) * mul;
    a ^= a >> 47;
    uint64_t b = (v ^ a) * mul;
    b ^= b >> 47;
    return b * mul;
}

// CityHash64 of 8 to 16 bytes from their first and last 8-byte words read
// little-endian (they overlap below 16 bytes): `tl_cityhash64` of those bytes. Inline
// so that hash tables with word-sized keys hash without a call.
inline uint64_t tl_cityhash64_words(uint64_t first, uint64_t last, size_t length) {
    constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
    const uint64_t mul = k2 + length * 2;
    const uint64_t a = first + k2;
    const uint64_t c = std::rotr(last, 37) * mul + a;
    const uint64_t d = (std::rotr(a, 25) + last) * mul;
    return tl_cityhash_len16(c, d, mul);
}
