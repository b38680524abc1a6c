// RLC: two run codes of the program's own.
//
// Block code (compression algorithm 1): the source read as runs of one byte value
// c of length n (1 to 255, longer runs split); a run is c when n = 1, c c when
// n = 2, else the three bytes 0xFF, c, n (always so for c = 0xFF).
//
// Bitmap gap code (bitmap compression function 1): the lengths of the zero runs
// before each set bit and after the last one, bits most significant first in each
// byte; a value 0 to 253 is one byte, up to 65,535 the byte 0xFE and two bytes,
// above that 0xFF and four bytes (big-endian). A bitmap without a set bit is the
// single value 8 × bytes.
//
// No state: every function is safe from any thread on distinct buffers. A rope
// passed to the bit functions belongs to the caller, who guards it.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct rope_t;

// ---- Block code -------------------------------------------------------------

// Encodes `source` into `destination`; true with the body's size in `*out_size`,
// false when a run would not fit within `capacity` bytes.
bool cf_rlc_block_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                           uwide *out_size);
// Decodes `body` into exactly `expected_length` bytes of `destination`; false when
// an escape is incomplete or the body decodes to more or fewer bytes. Never reads
// or writes outside the two buffers.
bool cf_rlc_block_decompress(const void *body, uwide body_length, void *destination, uwide expected_length);

// ---- Bitmap gap code --------------------------------------------------------

// Encodes the bitmap of `source_length` bytes; true with the code's size in
// `*out_length`, false (out length 0) for an empty bitmap or when the code would
// not end at least one byte before `target_length`. A bitmap above 0x1FFFFFFF bytes
// asserts "Block too large.".
bool cf_rlc_compress(const void *source, uwide source_length, void *target, uwide target_length,
                     uwide *out_length);
// Decodes a gap code: zeroes the decoded bytes of `target` and sets the coded bits.
// False when the code is malformed, its bit length is not a multiple of 8, or it
// decodes to more than `target_length` bytes.
bool cf_rlc_decompress(const void *source, uwide source_length, void *target, uwide target_length);
// Bit `index` of the bitmap whose gap code `rope` holds, read without decoding the
// whole. An index past the code asserts "Error accessing bit.".
bool cf_rlc_get_bit(const rope_t *rope, uwide index);
// Sets bit `index` in the code in place (the rope grows or shrinks by the change in
// the code's size); true when it was already set. Assertions as `cf_rlc_get_bit`.
bool cf_rlc_set_bit(rope_t *rope, uwide index);
// "RLC".
const char *cf_rlc_name();
