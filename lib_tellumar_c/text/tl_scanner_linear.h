// Linear scanner back end (type 1): every needle compared at every position.
// Holds its own copy of every needle. Used through tl_scanner; no lock.
#pragma once

#include "text/tl_scanner.h"

struct tl_scanner_linear_t;

// Asserts "tl_scanner_linear_create: No needles specified." and "... NULL needles specified.".
tl_scanner_linear_t *tl_scanner_linear_create(const block_t *needles, uwide count);
void tl_scanner_linear_destroy(tl_scanner_linear_t *linear);
// As the tl_scanner operations of the same names (find_all appends to `matches`).
bool tl_scanner_linear_find_one(const tl_scanner_linear_t *linear, const block_t *haystack, uwide end, uwide start,
                                tl_scanner_match_t *match);
void tl_scanner_linear_find_all(const tl_scanner_linear_t *linear, const block_t *haystack, uwide end, uwide start,
                                array_t *matches);
bool tl_scanner_linear_find_one_bytes(const tl_scanner_linear_t *linear, const uint8_t *data, uwide length,
                                      uwide start, tl_scanner_match_t *match);
