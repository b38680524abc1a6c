// Tanaka (bitmap compression function 2, "Sparse Bitmap Tanaka"): Golomb–Rice
// coding of the gaps before the set bits of a sparse bitmap.
//
// Stream: a 16-byte big-endian header {coded length in bits, these 128 included;
// bitmap length in bits; number of set bits; parameter k (0 to 31), M = 2^k}, then
// per set bit its gap g (zero bits since the previous set bit or the start) as
// ⌊g / M⌋ zero bits, a one bit and g mod M in k bits, least significant first.
// Stream bits fill each byte from its most significant bit; zeros after the last
// set bit are not coded. The stream is ⌈coded length / 8⌉ bytes and is always
// shorter than its bitmap.
//
// No state: safe from any thread on distinct buffers; a rope passed to the bit
// functions belongs to the caller, who guards it.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct rope_t;

// The parameter k for `set_bits` set bits among `total_bits` (no set bit counts as
// one): ⌈log2(ln((√5 − 1) / 2) / ln(1 − p))⌉; negative for densities of about 0.62
// and more. `total_bits` 0 asserts "Total bits to compress is 0!".
int cf_tanaka_parameter(uwide set_bits, uwide total_bits);

// Encodes the bitmap of `source_length` bytes; true with ⌈coded length / 8⌉ in
// `*out_length`. False for an empty bitmap, a target under 16 bytes, a bitmap too
// dense for the code, or a code that would not fit the target or would not be
// shorter than the bitmap. A bitmap above 0x1FFFFF7F bytes asserts "Block too large.".
bool cf_tanaka_compress(const void *source, uwide source_length, void *target, uwide target_length,
                        uwide *out_length);
// Decodes a stream: zeroes the bitmap's bytes of `target` and sets the coded bits.
// False when the stream is malformed or inconsistent or the target is too short.
bool cf_tanaka_decompress(const void *source, uwide source_length, void *target, uwide target_length);
// Bit `index` of the bitmap whose stream `rope` holds, read without decoding.
// Asserts "Stream too short." (under 16 bytes), "Bit is not in stream." (index not
// below the bitmap length) and "Sanity checks." (inconsistent header or codes).
bool cf_tanaka_get_bit(const rope_t *rope, uwide index);
// Sets bit `index`; true when it was already set. Otherwise rewrites the one code
// that holds the bit in place, or re-encodes the stream when one more set bit
// changes k ("Couldn't decompress stream.", "Couldn't compress stream." assert,
// also when the bitmap grows too dense for the code); false. Assertions as
// `cf_tanaka_get_bit`.
bool cf_tanaka_set_bit(rope_t *rope, uwide index);
// "Tanaka"; the description "Sparse Bitmap Tanaka".
const char *cf_tanaka_name();
const char *cf_tanaka_description();
