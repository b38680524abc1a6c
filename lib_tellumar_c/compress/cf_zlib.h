// zlib wrapper: GZip (compression algorithm 2, `compress2` at the default level)
// and FastGZip (algorithm 4, level 1); both bodies are zlib streams (RFC 1950) and
// decode the same way. Each call works on its own zlib state, so every function is
// safe from any thread.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

// Compresses `source` at zlib's default level (GZip) or at level 1 (FastGZip);
// true with zlib's output length in `*out_size`, false when zlib fails (for
// example when the output would pass `capacity`).
bool cf_zlib_gzip_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                           uwide *out_size);
bool cf_zlib_fast_gzip_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                                uwide *out_size);
// Decodes a zlib stream into `destination`; true when zlib's `uncompress` succeeds
// and produced exactly `expected_length` bytes.
bool cf_zlib_decompress(const void *body, uwide body_length, void *destination, uwide expected_length);
// zlib's version text, the description of both algorithms; static storage.
const char *cf_zlib_description();
