/*
 * Wraps zlib's one-shot calls in the dispatcher's signatures: both compressors share one helper
 * and differ only in level, and a single decoder serves both. Lengths are checked against uLong
 * before they are cast, because that type is only 32 bits wide on some platforms.
 */
#include "compress/cf_zlib.h"

#include <zlib.h>

#include <limits>

namespace {

constexpr int FAST_LEVEL = 1;

// zlib counts in uLong; larger lengths cannot be passed.
bool fits(uwide length) { return length <= std::numeric_limits<uLong>::max(); }

bool zlib_compress(const void *source, uwide source_length, void *destination, uwide capacity, uwide *out_size,
                   int level) {
    if (!fits(source_length))
        return false;
    // A large capacity may be clamped, since zlib is merely told of less room than there is;
    // clamping the source would drop data, so that is refused above.
    uLongf size = fits(capacity) ? static_cast<uLongf>(capacity) : std::numeric_limits<uLongf>::max();
    if (compress2(static_cast<Bytef *>(destination), &size, static_cast<const Bytef *>(source),
                  static_cast<uLong>(source_length), level) != Z_OK)
        return false;
    *out_size = size;
    return true;
}

}  // namespace

bool cf_zlib_gzip_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                           uwide *out_size) {
    return zlib_compress(source, source_length, destination, capacity, out_size, Z_DEFAULT_COMPRESSION);
}

bool cf_zlib_fast_gzip_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                                uwide *out_size) {
    return zlib_compress(source, source_length, destination, capacity, out_size, FAST_LEVEL);
}

bool cf_zlib_decompress(const void *body, uwide body_length, void *destination, uwide expected_length) {
    if (!fits(body_length) || !fits(expected_length))
        return false;
    // Holds the room on entry and the bytes produced on return, so a stream that decodes to more
    // than expected_length fails inside zlib.
    uLongf size = static_cast<uLongf>(expected_length);
    if (uncompress(static_cast<Bytef *>(destination), &size, static_cast<const Bytef *>(body),
                   static_cast<uLong>(body_length)) != Z_OK)
        return false;
    // A short stream would leave bytes the caller takes for data unwritten.
    return size == expected_length;
}

const char *cf_zlib_description() { return zlibVersion(); }
