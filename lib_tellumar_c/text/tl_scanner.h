// Byte-pattern scanner: finds occurrences of a set of needles (byte strings) in a
// haystack. Built once per needle set, then searched any number of times; searches
// keep their working state in locals, so one scanner may be searched from several
// threads at once (create and destroy are not synchronised with searches).
//
// Four back ends give the same answers: the earliest (backward: the latest)
// position at which a needle begins and fits before the limit, and among needles
// beginning there the lowest-numbered. A needle of length 0 matches at the start
// position of every search. Misuse is an assertion of module "tl_scanner".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "memory/block.h"

struct array_t;

constexpr uint32_t TL_SCANNER_MAGIC1 = 0xDDA63DE9;
constexpr uint32_t TL_SCANNER_MAGIC2 = 0xEF100E38;
constexpr uint32_t TL_SCANNER_DEAD1 = 0x2259C216;
constexpr uint32_t TL_SCANNER_DEAD2 = 0x10EFF1C7;

enum : uint32_t {
    TL_SCANNER_CHOOSE = 0,     // only as a request: choose from the needles
    TL_SCANNER_LINEAR = 1,     // every needle compared at every position
    TL_SCANNER_HORSPOOL = 2,   // one Boyer-Moore-Horspool search per needle
    TL_SCANNER_TRIE = 3,       // a byte trie walked from every position
    TL_SCANNER_TRIE_SKIP = 4,  // the trie walked at positions let through by skip tables
};

// One match: offset of the needle's first byte from the haystack's start, and the
// needle's number (its index in the array given to create).
struct tl_scanner_match_t {
    uwide position;
    uwide needle;
};

struct tl_scanner_t {
    uint32_t magic1;
    uint32_t type;              // 1 to 4 once created
    uwide longest;              // greatest needle length
    const block_t *needles;     // the caller's array; set only during create
    uwide needle_count;
    void *backend;              // the back end's record; it owns copies of the needles
    uint32_t magic2;
};

// New scanner for `count` needles of the given type (TL_SCANNER_CHOOSE picks one).
// The needles need to live only during the call. The caller owns the result
// (`tl_scanner_destroy`). Asserts "tl_scanner_create: No needles specified." for
// count 0; the trie back ends assert "Maximum support needle count exceed." above 64.
tl_scanner_t *tl_scanner_create(uint32_t type, const block_t *needles, uwide count);
// `tl_scanner_create` with TL_SCANNER_CHOOSE.
tl_scanner_t *tl_scanner_create_auto(const block_t *needles, uwide count);
// The back end the needles get with TL_SCANNER_CHOOSE (1 to 4).
uint32_t tl_scanner_choose_type(const block_t *needles, uwide count);
uint32_t tl_scanner_get_type(const tl_scanner_t *scanner);
void tl_scanner_destroy(tl_scanner_t *scanner);
// Asserts "tl_scanner_check: Scanner is NULL.", "... Scanner MAG1.", "... Scanner MAG2.".
void tl_scanner_check(const tl_scanner_t *scanner, uint32_t check_strength);

// Earliest match at or after `start` that ends at or before `end` (end <= the
// haystack's length). False when there is none, and at once when end = start.
// Asserts "tl_scanner_find_one: not enough bytes to search." when end < start.
bool tl_scanner_find_one(const tl_scanner_t *scanner, const block_t *haystack, uwide end, uwide start,
                         tl_scanner_match_t *match);
// The first match from `position` with the end cut to min(end, position + longest):
// with needles of equal length, only a needle beginning exactly at `position`.
// Asserts "tl_scanner_find_here: not enough bytes to search." when end < position.
bool tl_scanner_find_here(const tl_scanner_t *scanner, const block_t *haystack, uwide end, uwide position,
                          tl_scanner_match_t *match);
// Backward: the latest match beginning at or before `start` that fits within
// `length` bytes of `data`. Asserts "tl_scanner_find_one: not enough bytes to
// search." when length < start.
bool tl_scanner_find_one_bytes(const tl_scanner_t *scanner, const uint8_t *data, uwide length, uwide start,
                               tl_scanner_match_t *match);
// Every match (overlapping ones included) from `start` on that ends at or before
// `end`, ordered by position, then needle number (zero-length needles first, at
// start). Returns a new array of tl_scanner_match_t owned by the caller. Asserts
// as `tl_scanner_find_one`.
array_t *tl_scanner_find_all(const tl_scanner_t *scanner, const block_t *haystack, uwide end, uwide start);

// Puts the matches from index `from` on in order of position, then needle number.
void tl_scanner_sort_matches(array_t *matches, uwide from);
