// bzip2 wrapper (compression algorithm 3): streams made by
// `BZ2_bzBuffToBuffCompress` with 900 kB blocks, verbosity 0 and the default work
// factor. Each call works on its own bzip2 state, so every function is safe from
// any thread. bzip2 counts lengths in 32 bits: longer buffers fail.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

// Compresses `source`; true with the body's size in `*out_size`, false when bzip2
// fails (for example when the output would pass `capacity`). An output reported
// above the capacity asserts "Compressed data overflowed buffer.".
bool cf_bzip2_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                       uwide *out_size);
// Decodes a bzip2 stream; true when bzip2 succeeds and produced exactly
// `expected_length` bytes.
bool cf_bzip2_decompress(const void *body, uwide body_length, void *destination, uwide expected_length);
// bzip2's version text, the algorithm's description; static storage.
const char *cf_bzip2_description();
