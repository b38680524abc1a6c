// Trie scanner back ends: type 3 walks a byte trie of all needles from every
// position; type 4 ("ahoskip") walks it only at the windows that skip tables over
// the shortest needle length let through (tl_keysearch). At most 64 needles. No lock.
#pragma once

#include "text/tl_scanner.h"

constexpr uwide TL_SCANNER_TRIE_MAX_NEEDLES = 64;

// The needle trie: state 0 is the root; a goto entry holds the next state or
// TL_KEYSEARCH_NONE; each output list is a count followed by the needles ending in
// that state, in needle order.
struct tl_scanner_trie_t {
    uwide needle_count;
    uwide state_count;  // 1 + the sum of the needle lengths
    uwide **gotos;      // state_count rows of 256 entries
    uwide **outputs;    // state_count lists of 1 + needle_count entries
    uwide *needle_lengths;
};

// Builds the trie into `trie`. Asserts "Maximum support needle count exceed." for
// more than 64 needles.
void tl_scanner_trie_build(tl_scanner_trie_t *trie, const block_t *needles, uwide count);
void tl_scanner_trie_free(tl_scanner_trie_t *trie);

struct tl_scanner_ahocorasick_t;
struct tl_scanner_ahoskip_t;

// Type 3; the operations are as the tl_scanner operations of the same names
// (find_all appends to `matches`).
tl_scanner_ahocorasick_t *tl_scanner_ahocorasick_create(const block_t *needles, uwide count);
void tl_scanner_ahocorasick_destroy(tl_scanner_ahocorasick_t *trie);
bool tl_scanner_ahocorasick_find_one(const tl_scanner_ahocorasick_t *trie, const block_t *haystack, uwide end,
                                     uwide start, tl_scanner_match_t *match);
void tl_scanner_ahocorasick_find_all(const tl_scanner_ahocorasick_t *trie, const block_t *haystack, uwide end,
                                     uwide start, array_t *matches);
bool tl_scanner_ahocorasick_find_one_bytes(const tl_scanner_ahocorasick_t *trie, const uint8_t *data, uwide length,
                                           uwide start, tl_scanner_match_t *match);

// Type 4; as type 3. Searches with end < start or a NULL output give false.
tl_scanner_ahoskip_t *tl_scanner_ahoskip_create(const block_t *needles, uwide count);
void tl_scanner_ahoskip_destroy(tl_scanner_ahoskip_t *skip);
bool tl_scanner_ahoskip_find_one(const tl_scanner_ahoskip_t *skip, const block_t *haystack, uwide end, uwide start,
                                 tl_scanner_match_t *match);
void tl_scanner_ahoskip_find_all(const tl_scanner_ahoskip_t *skip, const block_t *haystack, uwide end, uwide start,
                                 array_t *matches);
bool tl_scanner_ahoskip_find_one_bytes(const tl_scanner_ahoskip_t *skip, const uint8_t *data, uwide length,
                                       uwide start, tl_scanner_match_t *match);
