#include "compress/cf_lzjb.h"

#include <bit>
#include <cstring>

namespace {

constexpr unsigned MATCH_BITS = 6;
constexpr uwide MATCH_MIN = 3;
constexpr uwide MATCH_MAX = (1u << MATCH_BITS) + MATCH_MIN - 1;  // 66
constexpr uwide OFFSET_MASK = (1u << (16 - MATCH_BITS)) - 1;     // 1023
constexpr unsigned TABLE_SIZE = 1024;
// A group is a control byte and up to eight two-byte matches.
constexpr uwide GROUP_MAX = 1 + 2 * 8;

// Copies a match of `length` bytes from `offset` back. With an offset of 16 (8) or
// more each 16-byte (8-byte) piece read is already written; the last piece may run up
// to 15 bytes past the match (the caller leaves that room). A shorter offset repeats a
// pattern that the copy itself is writing, byte by byte.
inline void copy_match(uint8_t *dst, uwide offset, uwide length) {
    const uint8_t *copy = dst - offset;
    if (offset >= 16) {
        for (uwide i = 0; i < length; i += 16)
            std::memcpy(dst + i, copy + i, 16);
    } else if (offset >= 8) {
        for (uwide i = 0; i < length; i += 8)
            std::memcpy(dst + i, copy + i, 8);
    } else if (offset == 1) {
        std::memset(dst, copy[0], length);
    } else {
        for (uwide i = 0; i < length; ++i)
            dst[i] = copy[i];
    }
}

// Decodes whole groups while a group's reads stay in the body and its output, with
// the overhang of word copies, fits: no per-item bounds test but the offset's. A run
// of literals moves as one 8-byte copy. Returns false on a bad offset; `*in` and
// `*out` then stand at the next group.
bool decode_groups(const uint8_t *src, uwide body_length, uint8_t *dst, uwide expected_length, uwide *in_at,
                   uwide *out_at) {
    // The control byte, eight two-byte matches, and an 8-byte literal load that may
    // start at the group's last byte.
    constexpr uwide GROUP_READ_MAX = GROUP_MAX + 8;
    // Eight matches of the longest length, the last copy rounded up to 16 bytes.
    constexpr uwide GROUP_OUTPUT_MAX = 8 * (MATCH_MAX + 15);
    uwide in = *in_at;
    uwide out = *out_at;
    while (body_length - in >= GROUP_READ_MAX && expected_length - out >= GROUP_OUTPUT_MAX) {
        unsigned control = src[in++];
        unsigned left = 8;  // items of the group still to decode, in the low bits of `control`
        while (left != 0) {
            const unsigned literals = static_cast<unsigned>(std::countr_zero(control | (1u << left)));
            if (literals != 0) {
                std::memcpy(dst + out, src + in, 8);
                in += literals;
                out += literals;
                control >>= literals;
                left -= literals;
                continue;
            }
            const uwide length = (src[in] >> (8 - MATCH_BITS)) + MATCH_MIN;
            const uwide offset = ((uwide{src[in]} << 8) | src[in + 1]) & OFFSET_MASK;
            in += 2;
            if (offset == 0 || offset > out) {
                *in_at = in;
                *out_at = out;
                return false;
            }
            copy_match(dst + out, offset, length);
            out += length;
            control >>= 1;
            --left;
        }
    }
    *in_at = in;
    *out_at = out;
    return true;
}

}  // namespace

bool cf_lzjb_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                      uwide *out_size) {
    const auto *src = static_cast<const uint8_t *>(source);
    auto *dst = static_cast<uint8_t *>(destination);
    // A body must stay shorter than its source: the decoder takes any longer one
    // for a plain copy.
    if (capacity > source_length)
        capacity = source_length;
    // Low 16 bits of the position last seen for each hash.
    uint16_t table[TABLE_SIZE] = {};
    uwide in = 0;
    uwide out = 0;
    uwide control = 0;  // position of the current group's control byte
    unsigned mask = 0x80;
    while (in < source_length) {
        mask <<= 1;
        if (mask == 0x100) {
            // Checked once per group: a whole group then stays below the capacity.
            if (out + GROUP_MAX >= capacity)
                return false;
            mask = 1;
            control = out;
            dst[out++] = 0;
        }
        if (source_length - in < MATCH_MAX) {
            dst[out++] = src[in++];
            continue;
        }
        const int hash = ((src[in] + 13) ^ (src[in + 1] - 13) ^ src[in + 2]) & static_cast<int>(TABLE_SIZE - 1);
        uint16_t &entry = table[hash];
        const uwide offset = (in - entry) & OFFSET_MASK;
        entry = static_cast<uint16_t>(in);
        if (offset != 0 && offset <= in) {
            const uint8_t *copy = src + in - offset;
            if (copy[0] == src[in] && copy[1] == src[in + 1] && copy[2] == src[in + 2]) {
                uwide length = MATCH_MIN;
                while (length < MATCH_MAX && src[in + length] == copy[length])
                    ++length;
                dst[control] |= static_cast<uint8_t>(mask);
                dst[out++] = static_cast<uint8_t>(((length - MATCH_MIN) << (8 - MATCH_BITS)) | (offset >> 8));
                dst[out++] = static_cast<uint8_t>(offset);
                in += length;
                continue;
            }
        }
        dst[out++] = src[in++];
    }
    if (out >= capacity)
        return false;
    *out_size = out;
    return true;
}

bool cf_lzjb_decompress(const void *body, uwide body_length, void *destination, uwide expected_length) {
    const auto *src = static_cast<const uint8_t *>(body);
    auto *dst = static_cast<uint8_t *>(destination);
    if (body_length >= expected_length) {
        if (expected_length != 0)
            std::memcpy(dst, src, expected_length);
        return true;
    }
    uwide in = 0;
    uwide out = 0;
    if (!decode_groups(src, body_length, dst, expected_length, &in, &out))
        return false;
    // The last groups, item by item with every bound tested.
    unsigned control = 0;
    unsigned mask = 0x80;
    while (in < body_length && out < expected_length) {
        mask <<= 1;
        if (mask == 0x100) {
            mask = 1;
            control = src[in++];
            if (in == body_length)
                break;
        }
        if ((control & mask) == 0) {
            dst[out++] = src[in++];
            continue;
        }
        if (body_length - in < 2)
            return false;
        uwide length = (src[in] >> (8 - MATCH_BITS)) + MATCH_MIN;
        const uwide offset = ((uwide{src[in]} << 8) | src[in + 1]) & OFFSET_MASK;
        in += 2;
        // Offset 0 would copy bytes not yet written; a reach before the start is damage.
        if (offset == 0 || offset > out)
            return false;
        if (length > expected_length - out)
            length = expected_length - out;
        const uint8_t *copy = dst + out - offset;
        for (uwide i = 0; i < length; ++i)
            dst[out + i] = copy[i];
        out += length;
    }
    // A short output would leave bytes the caller takes for data unwritten.
    return out == expected_length;
}
