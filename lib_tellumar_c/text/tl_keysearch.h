// Trie key search: the two inner loops of the multi-needle scanner that walks a
// needle trie only at the window positions a bad-character skip table lets through
// (back end 4 of tl_scanner). The scanner builds the trie and the tables; these
// searches only read them and the haystack, allocate nothing and take no lock.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

// "None": no state in a trie row, and the not-found result of both searches.
constexpr uwide TL_KEYSEARCH_NONE = 0xFFFFFFFFu;

// Searches forward for the first window of `m` bytes (the shortest needle length)
// at which a needle begins. `gotos` holds one 256-entry row per trie state (row 0 the
// root), `outputs` per state a count followed by the needles ending there; `skip`
// has 256 entries of at least 1. Returns the window's offset, or TL_KEYSEARCH_NONE.
// Every matched needle's entry of `matches` gets its rank (0 for the first) and
// `*match_count` the number ranked; the caller sets `matches` to none beforehand.
// A match may run past the window, never past `length`. Asserts "The minimum trie
// needle length must not be zero." and "Invalid haystack length." (end wraps).
uwide tl_keysearch_forward(uwide *matches, uwide *match_count, uwide m, const uwide *skip, const uwide *const *gotos,
                           const uwide *const *outputs, const uint8_t *haystack, uwide length);

// As forward, but the latest position at or before min(start, length - m) at which
// a needle begins; candidates move back by `skip`'s entry for their first byte.
uwide tl_keysearch_backward(uwide *matches, uwide *match_count, uwide m, const uwide *skip, const uwide *const *gotos,
                            const uwide *const *outputs, const uint8_t *haystack, uwide start, uwide length);

// The byte pairs at which a needle of a trie may begin: bit (b0 << 8 | b1) is set when the
// root row leads on b0 and, for needles of two bytes or more (m >= 2), that state leads on
// b1. Built once per trie; a search then tests two bytes with one bit instead of walking.
struct tl_keysearch_pairs_t {
    uint64_t bits[1024];
    // The same, coarser, by nibbles for a vector test of 32 positions at once, over three
    // bytes: each needle's first byte falls into one of 8 buckets; a position may begin a
    // needle of bucket k only when bit k is set in all six entries its three bytes' nibbles
    // select (the third byte's entries allow every bucket when m < 3). A superset of what
    // `bits` lets through, which confirms every position the vector test passes.
    uint8_t first_low[16], first_high[16], second_low[16], second_high[16], third_low[16], third_high[16];
};

// Fills `pairs` for the trie `gotos` whose shortest non-zero needle has `m` bytes (m >= 1).
void tl_keysearch_pairs_build(tl_keysearch_pairs_t *pairs, uwide m, const uwide *const *gotos);

// As tl_keysearch_forward with a skip table that never passes over a needle's start (the
// scanner's tables): the first window of `m` bytes at which a needle begins, found by testing
// every position's byte pair in `pairs` and walking the trie only where one may begin. Same
// results, rankings and assertions; several times faster on data that holds few needles.
uwide tl_keysearch_first(uwide *matches, uwide *match_count, uwide m, const tl_keysearch_pairs_t *pairs,
                         const uwide *const *gotos, const uwide *const *outputs, const uint8_t *haystack,
                         uwide length);
