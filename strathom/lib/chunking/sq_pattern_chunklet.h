// Pattern chunklets: chunklets of one given length whose bytes are all one value (a
// run of zeros in a sparse file is the common case). They need no storage; the
// value alone restores them.
//
// The matcher knows in advance the digests of the 256 one-value chunklets of its
// length, so recognising a pattern chunklet costs one table look-up of a digest the
// caller computed anyway; the data are read only for digests in the table. A
// matcher is immutable after creation and may be shared by threads for matching.
// Broken invariants are assertions of module "sq_pattern_chunklet".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct hash_table_t;

constexpr uint32_t SQ_PATTERN_CHUNKLET_MATCHER_MAGIC1 = 0xBFD0E82A;
constexpr uint32_t SQ_PATTERN_CHUNKLET_MATCHER_MAGIC2 = 0x7A24CAB8;
constexpr uint32_t SQ_PATTERN_CHUNKLET_MATCHER_DEAD1 = 0x402F17D5;
constexpr uint32_t SQ_PATTERN_CHUNKLET_MATCHER_DEAD2 = 0x85DB3547;

// "pattern chunklet matcher" in the object-type registry.
struct sq_pattern_chunklet_matcher {
    uint32_t magic1;
    uint32_t length;       // the only chunklet length that can match
    uint64_t hash_width;   // digest width of the signature type
    hash_table_t *table;   // digest (hash width bytes) -> pattern value (one byte); owned
    uint32_t magic2;
};

// Asserts "Chunklet pattern matcher is NULL.", "Chunklet pattern matcher MAG1.",
// "Chunklet pattern matcher MAG2." in this order; from TL_CHECK_MEDIUM (what the
// operations run) also "Chunklet pattern matcher table is NULL.", at TL_CHECK_FULL
// "Chunklet pattern matcher table is invalid." for a table with broken magic words
// or another key width. Other strengths assert "Invalid check strength.".
void sq_pattern_chunklet_matcher_check(const sq_pattern_chunklet_matcher *matcher, uint32_t strength);

// A new matcher (the caller destroys it) for chunklets of `length` bytes digested
// with `signature_type` (signature.h): digests all 256 one-value buffers of that
// length once. An invalid type is the signature module's assertion.
sq_pattern_chunklet_matcher *sq_pattern_chunklet_matcher_create(uint32_t length, int signature_type);

// True when the chunklet (its digest of `digest_width` bytes, and its `data_length`
// bytes at `data`) is a one-value chunklet of the matcher's length; then
// `*pattern_word` holds the value in each of its four bytes, else 0. With `verify`
// every byte is compared with the value, without it only the first. A digest width
// other than the matcher's asserts "Unexpected chunklet hash length.". An empty
// chunklet never matches.
bool sq_pattern_chunklet_matcher_match(const sq_pattern_chunklet_matcher *matcher, const void *digest,
                                       uwide digest_width, const void *data, uwide data_length, bool verify,
                                       uint32_t *pattern_word);

// Destroys the table, stamps the dead magic words and frees the matcher.
void sq_pattern_chunklet_matcher_destroy(sq_pattern_chunklet_matcher *matcher);
