// LZJB (compression algorithm 7), the published algorithm: items in groups of up to
// eight behind a control byte whose bit i (least significant first) marks item i as
// a match; a literal is one byte, a match two: ((length − 3) << 2) | (offset >> 8),
// offset & 0xFF, with offset 1 to 1023 back from the output position and length 3
// to 66.
//
// Single pass, a 2 KiB table on the stack, no allocation; safe from any thread.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

// Compresses `source`; true with the body's size in `*out_size` when that size is
// below both `capacity` and the source length (a body that long would decode as a
// plain copy). False when the compressor gives up because the output comes within
// 17 bytes of that limit, or because the first 16th of the source (at least 4 KiB)
// did not shrink by a 32nd: the data does not shrink enough. The body, when given,
// is that of the published single-pass encoder.
bool cf_lzjb_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                      uwide *out_size);
// Decodes `body` into exactly `expected_length` bytes of `destination`; a body at
// least as long as the expected length is a plain copy. False when the body ends
// early, a match reaches before the output start, or the output falls short.
// Never reads or writes outside the two buffers.
bool cf_lzjb_decompress(const void *body, uwide body_length, void *destination, uwide expected_length);
