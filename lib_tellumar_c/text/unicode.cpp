/*
 * Converts between 8-bit text and 16-bit text in either byte order, and edits 16-bit text in
 * place. The conversion functions are thin: they pick a byte position, a converter or a byte
 * pattern and hand it to a common helper. Helpers that fill a rope size it once and then write
 * through its data pointer; the in-place ones work directly on the caller's bytes. Bad arguments
 * are asserted and then also refused, so nothing is written even if the assertion returns.
 */
#include "text/unicode.h"

#include <utility>

#include "base/assertion.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "unicode";

namespace {

// Stands in for characters that 8-bit text cannot hold.
constexpr uint8_t kSubstitute = '?';

bool destination_empty(const rope_t *destination) {
    TL_ASSERT(destination != nullptr && rope_is_empty(destination), "Arg.");
    return destination != nullptr && rope_is_empty(destination);
}

bool even_length(uwide length) {
    TL_ASSERT(length % 2 == 0, "Arg block has odd length.");
    return length % 2 == 0;
}

// Appends each byte widened to two bytes, the byte at `byte_index` (0 or 1).
void widen(const void *bytes, uwide length, rope_t *destination, int byte_index) {
    if (!destination_empty(destination))
        return;
    const uint8_t *in = static_cast<const uint8_t *>(bytes);
    // Sizing comes first, so that the data pointer fetched next covers the full output.
    rope_set_length(destination, length * 2);
    uint8_t *out = rope_get_data(destination);
    for (uwide i = 0; i < length; i++) {
        // For the byte 0x41, index 1 gives 00 41 (big-endian) and index 0 gives 41 00
        // (little-endian).
        out[2 * i + static_cast<uwide>(byte_index)] = in[i];
        out[2 * i + static_cast<uwide>(1 - byte_index)] = 0;
    }
}

// Appends the low byte of each character, whose high byte sits at `high_index`.
void narrow(const void *bytes, uwide length, rope_t *destination, int high_index) {
    if (!destination_empty(destination) || !even_length(length))
        return;
    const uint8_t *in = static_cast<const uint8_t *>(bytes);
    rope_set_length(destination, length / 2);
    uint8_t *out = rope_get_data(destination);
    for (uwide i = 0; i < length / 2; i++) {
        const uint8_t high = in[2 * i + static_cast<uwide>(high_index)];
        const uint8_t low = in[2 * i + static_cast<uwide>(1 - high_index)];
        // With `high_index` 0 the bytes 20 28 00 41 become "?A": the first high byte is 0x20, the
        // second is zero.
        out[i] = high == 0 ? low : kSubstitute;
    }
}

// Replaces the rope's content by `convert` of it, through a temporary rope.
void convert_rope(rope_t *rope, void (*convert)(const void *, uwide, rope_t *)) {
    // The converters insist on an empty destination and read the source while they write, so the
    // rope cannot be its own target.
    rope_t *converted = rope_create(nullptr);
    convert(rope_get_data(rope), rope_get_length(rope), converted);
    rope_destroy_into(converted, rope);
}

void swap_pairs(void *bytes, uwide length) {
    if (!even_length(length))
        return;
    uint8_t *p = static_cast<uint8_t *>(bytes);
    for (uwide i = 0; i < length; i += 2)
        std::swap(p[i], p[i + 1]);
}

// Replaces every aligned pair (a0, a1) by (b0, b1).
void replace_pairs(void *bytes, uwide length, uint8_t a0, uint8_t a1, uint8_t b0, uint8_t b1) {
    uint8_t *p = static_cast<uint8_t *>(bytes);
    // Stepping by two keeps matches on character boundaries: 00 20 28 00 holds 20 28 across two
    // characters and stays unchanged. The length must be even, which both callers test first.
    for (uwide i = 0; i < length; i += 2) {
        if (p[i] == a0 && p[i + 1] == a1) {
            p[i] = b0;
            p[i + 1] = b1;
        }
    }
}

}  // namespace

void uc_to_be16(const void *bytes, uwide length, rope_t *destination) { widen(bytes, length, destination, 1); }

void uc_to_le16(const void *bytes, uwide length, rope_t *destination) { widen(bytes, length, destination, 0); }

void uc_from_be16(const void *bytes, uwide length, rope_t *destination) { narrow(bytes, length, destination, 0); }

void uc_from_le16(const void *bytes, uwide length, rope_t *destination) { narrow(bytes, length, destination, 1); }

void uc_rope_to_be16(rope_t *rope) { convert_rope(rope, uc_to_be16); }

void uc_rope_from_be16(rope_t *rope) { convert_rope(rope, uc_from_be16); }

void uc_rope_to_le16(rope_t *rope) { convert_rope(rope, uc_to_le16); }

void uc_rope_from_le16(rope_t *rope) { convert_rope(rope, uc_from_le16); }

// Tests high bytes only, so 00 E9 passes as well as 00 41; empty input gives true.
bool uc_is_ascii_be16(const void *bytes, uwide length) {
    if (length % 2 != 0)
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    for (uwide i = 0; i < length; i += 2) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

void uc_be16_to_le16(void *bytes, uwide length) { swap_pairs(bytes, length); }

void uc_le16_to_be16(void *bytes, uwide length) { swap_pairs(bytes, length); }

void uc_tlf(void *bytes, uwide length) {
    TL_ASSERT(length % 2 == 0, "uc_tlf: Arg.");
    if (length % 2 == 0)
        replace_pairs(bytes, length, 0x20, 0x28, 0x00, 0x0A);
}

// Not an exact undo of uc_tlf: text that held both U+000A and U+2028 ends up with U+2028 in both
// places.
void uc_tls(void *bytes, uwide length) {
    TL_ASSERT(length % 2 == 0, "uc_tls: Arg.");
    if (length % 2 == 0)
        replace_pairs(bytes, length, 0x00, 0x0A, 0x20, 0x28);
}
