/*
 * Passes data through unchanged, both as a block body and as a plain bitmap. The whole-buffer
 * calls are a length check around a memcpy, while the bit functions go through one helper that
 * turns an index into a byte pointer and a mask, then read or change that byte in place, so the
 * rope keeps its length.
 */
#include "compress/cf_null.h"

#include <cstring>

#include "base/assertion.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "cf_null";

namespace {

// The byte that holds bit `index` (const or not, as the rope), and the bit's mask.
template <typename Rope>
auto bit_byte(Rope *rope, uwide index, uint8_t *mask) {
    // Bit 10 gives byte 1 and mask 0x80 >> 2 = 0x20.
    TL_ASSERT(index / 8 < rope_get_length(rope), "Bit out of range.");
    *mask = static_cast<uint8_t>(0x80u >> (index % 8));
    return rope_get_data(rope) + index / 8;
}

}  // namespace

bool cf_null_compress(const void *source, uwide source_length, void *target, uwide target_length,
                      uwide *out_length) {
    if (target_length < source_length)
        return false;
    // memcpy needs valid pointers even for zero bytes, so an empty source skips it.
    if (source_length != 0)
        std::memcpy(target, source, source_length);
    if (out_length != nullptr)
        *out_length = source_length;
    return true;
}

bool cf_null_decompress(const void *body, uwide body_length, void *destination, uwide expected_length) {
    // A shorter body would leave bytes the caller takes for data unwritten.
    if (body_length != expected_length)
        return false;
    if (body_length != 0)
        std::memcpy(destination, body, body_length);
    return true;
}

bool cf_null_get_bit(const rope_t *rope, uwide index) {
    uint8_t mask = 0;
    return (*bit_byte(rope, index, &mask) & mask) != 0;
}

bool cf_null_set_bit(rope_t *rope, uwide index) {
    uint8_t mask = 0;
    *bit_byte(rope, index, &mask) |= mask;
    return true;
}

bool cf_null_clear_bit(rope_t *rope, uwide index) {
    uint8_t mask = 0;
    *bit_byte(rope, index, &mask) &= static_cast<uint8_t>(~mask);
    return true;
}

bool cf_null_test_and_set_bit(rope_t *rope, uwide index) {
    uint8_t mask = 0;
    uint8_t *byte = bit_byte(rope, index, &mask);
    // Read before the OR below, which would otherwise make the answer true for any bit.
    const bool was_set = (*byte & mask) != 0;
    *byte |= mask;
    return was_set;
}

const char *cf_null_name() { return "Null"; }
