// Compression sets: a 64-bit mask of algorithm ids in which bit n − 1 stands for
// algorithm n (1 to 10); algorithm 0 (stored) is always implied. The transport
// exchanges sets to agree on what both sides can decompress. Plain values: every
// function is safe from any thread. Misuse is an assertion of module
// "tl_compress_set".
#pragma once

#include <cstdint>

struct rope_t;

typedef uint64_t tl_compress_set_t;

// Ids 1 to 10 that this library decompresses: 0x36F (1, 2, 3, 4, 6, 7, 9, 10).
tl_compress_set_t tl_compress_set_supported();
tl_compress_set_t tl_compress_set_union(tl_compress_set_t a, tl_compress_set_t b);
// `a` without the members of `b`.
tl_compress_set_t tl_compress_set_difference(tl_compress_set_t a, tl_compress_set_t b);

// Each asserts n >= 1 ("Not a compression algorithm."), n <= 64 ("Compress set too
// small for algorithm.") and n <= 10 ("Not a known compression algorithm.").
tl_compress_set_t tl_compress_set_add(tl_compress_set_t set, uint32_t n);
tl_compress_set_t tl_compress_set_remove(tl_compress_set_t set, uint32_t n);
bool tl_compress_set_contains(tl_compress_set_t set, uint32_t n);

// New rope (the caller destroys it): "COMPRESS_NONE", then for each set bit in
// ascending order a comma and its name ("COMPRESS_RLC", "COMPRESS_GZIP", ...),
// "UNKNOWN(%hhu)" with the bit number for bits without a name.
rope_t *tl_compress_set_to_text(tl_compress_set_t set);
