/*
 * Routes each request on a bitmap to the RLC, Tanaka or Null code chosen by a numeric type, and
 * keeps nothing between calls. The two buffer operations first refuse null pointers and
 * overlapping buffers, then switch on the type; the bit operations hand their rope to the code as
 * given. The type is not recorded here, so a caller must pass the same one the data was encoded
 * with.
 */
#include "bits/tl_bitmap_compress.h"


#include <cstdint>

#include "base/assertion.h"
#include "compress/cf_null.h"
#include "compress/cf_rlc.h"
#include "compress/cf_tanaka.h"

static constexpr const char *AS_MODULE = "tl_bitmap_compress";

namespace {

// Treats the buffers as half-open address ranges, so ones that merely touch do not overlap: 16
// bytes at 100 and 8 bytes at 116 pass 100 < 124 but fail 116 < 116. Integers are compared because
// C++ leaves the order of pointers into unrelated objects unspecified.
bool overlap(const void *a, uwide a_length, const void *b, uwide b_length) {
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return x < y + b_length && y < x + a_length;
}

}  // namespace

bool compress_bitmap_compress(uint32_t type, const void *source, uwide source_length, void *target,
                              uwide target_length, uwide *out_length) {
    if (source == nullptr || target == nullptr || out_length == nullptr) {
        TL_FAIL("compress_bitmap_compress: Pointers are NULL.");
        return false;
    }
    // The target counts with its full capacity, since the code's length is not known before
    // encoding.
    if (overlap(source, source_length, target, target_length)) {
        TL_FAIL("compress_bitmap_compress: Compress and decompress buffers overlap.");
        return false;
    }
    switch (type) {
    case BITMAP_COMPRESS_RLC:
        return cf_rlc_compress(source, source_length, target, target_length, out_length);
    case BITMAP_COMPRESS_TANAKA:
        return cf_tanaka_compress(source, source_length, target, target_length, out_length);
    case BITMAP_COMPRESS_NULL:
        return cf_null_compress(source, source_length, target, target_length, out_length);
    default:
        TL_FAIL("compress_bitmap_compress: Not a bitmap compression function");
        return false;
    }
}

// The decoding counterpart of compress_bitmap_compress. It has no length output, so a caller
// learns only whether decoding succeeded.
bool compress_block(uint32_t type, const void *source, uwide source_length, void *target, uwide target_length) {
    if (source == nullptr || target == nullptr) {
        TL_FAIL("compress_block: Pointers are NULL.");
        return false;
    }
    if (overlap(source, source_length, target, target_length)) {
        TL_FAIL("compress_block: Compress and decompress buffers overlap.");
        return false;
    }
    switch (type) {
    case BITMAP_COMPRESS_RLC:
        return cf_rlc_decompress(source, source_length, target, target_length);
    case BITMAP_COMPRESS_TANAKA:
        return cf_tanaka_decompress(source, source_length, target, target_length);
    // Null is a known type, so it is refused without the assertion an unknown type raises.
    case BITMAP_COMPRESS_NULL:
        return false;
    default:
        TL_FAIL("tl_bitmap_compress_bitmap_compress: Not a bitmap decompression function");
        return false;
    }
}

bool tl_bitmap_compress_get_bit(uint32_t type, const rope_t *rope, uwide i) {
    switch (type) {
    case BITMAP_COMPRESS_RLC:
        return cf_rlc_get_bit(rope, i);
    case BITMAP_COMPRESS_TANAKA:
        return cf_tanaka_get_bit(rope, i);
    case BITMAP_COMPRESS_NULL:
        return cf_null_get_bit(rope, i);
    default:
        TL_FAIL("Unknown bitmap compression function.");
        return false;
    }
}

bool tl_bitmap_compress_mark_bit(uint32_t type, rope_t *rope, uwide i) {
    switch (type) {
    case BITMAP_COMPRESS_RLC:
        // The result is the bit's earlier state, which tl_bitmap_compress_set_bit passes on; here
        // it is dropped, so the answer is true whether or not the bit was already set.
        cf_rlc_set_bit(rope, i);
        return true;
    case BITMAP_COMPRESS_TANAKA:
        cf_tanaka_set_bit(rope, i);
        return true;
    case BITMAP_COMPRESS_NULL:
        return cf_null_set_bit(rope, i);
    default:
        TL_FAIL("Unknown bitmap compression function.");
        return false;
    }
}

bool tl_bitmap_compress_set_bit(uint32_t type, rope_t *rope, uwide i) {
    switch (type) {
    case BITMAP_COMPRESS_RLC:
        return cf_rlc_set_bit(rope, i);
    case BITMAP_COMPRESS_TANAKA:
        return cf_tanaka_set_bit(rope, i);
    case BITMAP_COMPRESS_NULL:
        return cf_null_test_and_set_bit(rope, i);
    default:
        TL_FAIL("tl_bitmap_compress_set_bit: Unknown bitmap compression function.");
        return false;
    }
}

bool tl_bitmap_compress_clear_bit(uint32_t type, rope_t *rope, uwide i) {
    if (type == BITMAP_COMPRESS_NULL)
        return cf_null_clear_bit(rope, i);
    TL_FAIL("tl_bitmap_compress_clear_bit: Unknown bitmap compression function.");
    return false;
}

const char *tl_bitmap_compress_name(uint32_t type) {
    switch (type) {
    case BITMAP_COMPRESS_RLC:
        return cf_rlc_name();
    case BITMAP_COMPRESS_TANAKA:
        return cf_tanaka_name();
    case BITMAP_COMPRESS_NULL:
        return cf_null_name();
    // An unknown type raises no assertion here, unlike in the other operations.
    default:
        return "None";
    }
}
