// Boyer-Moore-Horspool scanner back end (type 2): one skip-table search per needle.
// Holds its own copy of every needle with its two skip tables. No lock.
#pragma once

#include "text/tl_scanner.h"

struct tl_scanner_horspool_t;

// Fills the 256-entry forward skip table of a needle of `length` bytes: every entry
// `length` (1 for 0), lowered to max(1, length - 1 - i) for the needle's byte i.
void tl_scanner_skip_table_forward(uwide *table, const uint8_t *needle, uwide length);
// The backward table: every entry `length`, lowered to max(1, i) for byte i.
void tl_scanner_skip_table_backward(uwide *table, const uint8_t *needle, uwide length);

tl_scanner_horspool_t *tl_scanner_horspool_create(const block_t *needles, uwide count);
void tl_scanner_horspool_destroy(tl_scanner_horspool_t *horspool);
// As the tl_scanner operations of the same names (find_all appends to `matches`,
// ordered as there).
bool tl_scanner_horspool_find_one(const tl_scanner_horspool_t *horspool, const block_t *haystack, uwide end,
                                  uwide start, tl_scanner_match_t *match);
void tl_scanner_horspool_find_all(const tl_scanner_horspool_t *horspool, const block_t *haystack, uwide end,
                                  uwide start, array_t *matches);
bool tl_scanner_horspool_find_one_bytes(const tl_scanner_horspool_t *horspool, const uint8_t *data, uwide length,
                                        uwide start, tl_scanner_match_t *match);
