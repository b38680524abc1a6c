/*
 * Codes each byte against a prediction table that encoder and decoder rebuild in lockstep, so no
 * table travels with the body. Both loops start from a zeroed table and context 0, look up the
 * guess, handle a literal on a miss, and then advance the context; a change to one loop must be
 * mirrored in the other. Flags fill the reserved front of the body while literals are appended
 * behind it.
 */
#include "compress/cf_toofast.h"

#include <cstring>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "cf_toofast";

namespace {

constexpr unsigned CONTEXT_MASK = 0x7FFF;
constexpr unsigned TABLE_SIZE = CONTEXT_MASK + 1;

}  // namespace

bool cf_toofast_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                         uwide *out_size) {
    const auto *src = static_cast<const uint8_t *>(source);
    auto *dst = static_cast<uint8_t *>(destination);
    const uwide flag_bytes = source_length / 8 + (source_length % 8 != 0);
    if (flag_bytes > capacity)
        return false;
    uint8_t table[TABLE_SIZE] = {};
    unsigned context = 0;
    uwide out = flag_bytes;
    uint8_t flags = 0;
    for (uwide k = 0; k < source_length; ++k) {
        const uint8_t byte = src[k];
        if (byte != table[context]) {
            if (out == capacity)
                return false;
            flags |= static_cast<uint8_t>(1u << (k % 8));
            dst[out++] = byte;
            table[context] = byte;
        }
        // The older byte loses its top bit: after 41 42 and after C1 42 (hex) the context is
        // 0x4142 alike, so it stays a valid table index.
        context = ((context << 8) & CONTEXT_MASK) | byte;
        if (k % 8 == 7) {
            dst[k / 8] = flags;
            flags = 0;
        }
    }
    if (source_length % 8 != 0)
        dst[source_length / 8] = flags;
    TL_ASSERT(out <= capacity, "Overflowed output buffer.");
    *out_size = out;
    return true;
}

bool cf_toofast_decompress(const void *body, uwide body_length, void *destination, uwide expected_length) {
    const auto *src = static_cast<const uint8_t *>(body);
    auto *dst = static_cast<uint8_t *>(destination);
    const uwide flag_bytes = expected_length / 8 + (expected_length % 8 != 0);
    if (body_length < flag_bytes)
        return false;
    uint8_t table[TABLE_SIZE] = {};
    unsigned context = 0;
    uwide in = flag_bytes;
    for (uwide k = 0; k < expected_length; ++k) {
        uint8_t byte = table[context];
        if ((src[k / 8] & (1u << (k % 8))) != 0) {
            // A set flag with no literal left means a truncated body; without this test src[in]
            // would be read past its end.
            if (in == body_length)
                return false;
            byte = src[in++];
            table[context] = byte;
        }
        dst[k] = byte;
        context = ((context << 8) & CONTEXT_MASK) | byte;
    }
    return true;
}
