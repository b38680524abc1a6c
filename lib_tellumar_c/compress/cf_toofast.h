// Toofast (compression algorithm 9): for n source bytes a flag area of ⌈n / 8⌉
// bytes followed by literals. A 32 KiB table predicts each byte from a 15-bit
// context of the last two bytes; flag bit k % 8 of flag byte k / 8 (least
// significant first) is 0 when byte k equals the prediction, else 1 and the byte
// is a literal (and becomes the prediction). The largest body is n + ⌈n / 8⌉.
//
// Single pass, the table on the stack, no allocation; safe from any thread.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

// Compresses `source`; true with the body's size in `*out_size`, false when the
// flag area or a literal would not fit within `capacity`. A result above the
// capacity asserts "Overflowed output buffer.".
bool cf_toofast_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                         uwide *out_size);
// Decodes `body` into `expected_length` bytes of `destination`; false when the body
// is shorter than the flag area or runs out of literals. Never reads or writes
// outside the two buffers.
bool cf_toofast_decompress(const void *body, uwide body_length, void *destination, uwide expected_length);
