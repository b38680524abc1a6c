// Null: the bytes unchanged. Serves as compression algorithm 6 (a block body that
// is the source itself) and as bitmap compression function 3 (the uncompressed
// bitmap, bit i being mask 0x80 >> (i mod 8) of byte i / 8).
//
// No state: safe from any thread on distinct buffers; a rope passed to the bit
// functions belongs to the caller, who guards it.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct rope_t;

// Copies `source` to `target`; false when `target_length` is below the source
// length, else true with the source length in `*out_length` (which may be NULL).
bool cf_null_compress(const void *source, uwide source_length, void *target, uwide target_length,
                      uwide *out_length);
// Copies a block body; false unless the body is exactly `expected_length` bytes.
bool cf_null_decompress(const void *body, uwide body_length, void *destination, uwide expected_length);

// Bit operations on a rope of plain bitmap bytes. Each asserts "Bit out of range."
// when index / 8 is not below the rope's length.
bool cf_null_get_bit(const rope_t *rope, uwide index);
// Set or clear the bit; true.
bool cf_null_set_bit(rope_t *rope, uwide index);
bool cf_null_clear_bit(rope_t *rope, uwide index);
// True when the bit was set; otherwise sets it and answers false.
bool cf_null_test_and_set_bit(rope_t *rope, uwide index);
// "Null".
const char *cf_null_name();
