/*
 * Packs and unpacks whole buffers with single libbzip2 calls, turning its status codes into true
 * or false. Both directions check that lengths fit bzip2's 32-bit counts before narrowing them.
 */
#include "compress/cf_bzip2.h"

#include <bzlib.h>

#include <limits>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "cf_bzip2";

namespace {

constexpr int BLOCK_SIZE_100K = 9;
constexpr int VERBOSITY = 0;
constexpr int WORK_FACTOR_DEFAULT = 0;
constexpr int SMALL_OFF = 0;

// bzip2 counts in unsigned int.
bool fits(uwide length) { return length <= std::numeric_limits<unsigned int>::max(); }

}  // namespace

bool cf_bzip2_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                       uwide *out_size) {
    if (!fits(source_length))
        return false;
    // A larger capacity is clamped, not refused: that only understates the room, and bzip2 stops
    // at the smaller figure.
    unsigned int size = fits(capacity) ? static_cast<unsigned int>(capacity) : std::numeric_limits<unsigned int>::max();
    // bzip2's interface is not const-correct; it only reads the source.
    if (BZ2_bzBuffToBuffCompress(static_cast<char *>(destination), &size,
                                 const_cast<char *>(static_cast<const char *>(source)),
                                 static_cast<unsigned int>(source_length), BLOCK_SIZE_100K, VERBOSITY,
                                 WORK_FACTOR_DEFAULT) != BZ_OK)
        return false;
    TL_ASSERT(size <= capacity, "Compressed data overflowed buffer.");
    *out_size = size;
    return true;
}

bool cf_bzip2_decompress(const void *body, uwide body_length, void *destination, uwide expected_length) {
    if (!fits(body_length) || !fits(expected_length))
        return false;
    // Goes in as the room available and comes back as the bytes produced.
    unsigned int size = static_cast<unsigned int>(expected_length);
    if (BZ2_bzBuffToBuffDecompress(static_cast<char *>(destination), &size,
                                   const_cast<char *>(static_cast<const char *>(body)),
                                   static_cast<unsigned int>(body_length), SMALL_OFF, VERBOSITY) != BZ_OK)
        return false;
    // A stream that decodes to fewer bytes is refused here; one that needs more has already failed
    // inside bzip2 for lack of room.
    return size == expected_length;
}

const char *cf_bzip2_description() { return BZ2_bzlibVersion(); }
