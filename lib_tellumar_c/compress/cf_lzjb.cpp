#include "compress/cf_lzjb.h"

#include <algorithm>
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
// Data that has not shrunk by a 32nd over its first 16th (at least 4 KiB) is given up
// on there: most of such data is already compressed, and carrying on would spend the
// whole encoding only to store it plainly.
constexpr uwide PROBE_MIN = 4096;
constexpr uwide PROBE_FRACTION = 16;
constexpr uwide PROBE_SAVING_DIVISOR = 32;
// Longer data is looked at after its first KiB already: when that came out no shorter at
// all (random bytes come out an eighth longer, a control byte to eight literals) it is
// given up there. A store's chunklets (about 17 KiB) of random data then cost the encoder
// a KiB each instead of 4 KiB; data whose first KiB shrinks at all goes on to the test
// above.
constexpr uwide EARLY_PROBE = 1024;
// Source room for a whole group of items that each may start a longest match.
constexpr uwide FAST_ITEMS_ROOM = 8 * MATCH_MAX + MATCH_MAX;

// Little-endian loads: byte 0 of the source is bits 0-7.
static_assert(std::endian::native == std::endian::little);
inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Copies a match of `length` bytes from `offset` back. With an offset of 16 or more
// every 16-byte piece read is already written: two pieces cover the common lengths up
// to 32 without a test of the length, and the last piece may run up to 29 bytes past
// the match (the caller leaves that room). An offset of 8 to 15 copies 8-byte pieces
// (up to 7 bytes past). A shorter offset repeats a pattern that the copy itself is
// writing, byte by byte.
constexpr uwide COPY_OVERHANG = 29;
inline void copy_match(uint8_t *dst, uwide offset, uwide length) {
    const uint8_t *copy = dst - offset;
    if (offset >= 16) [[likely]] {
        std::memcpy(dst, copy, 16);
        std::memcpy(dst + 16, copy + 16, 16);
        for (uwide i = 32; i < length; i += 16)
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

// Decodes the group at `*in` with no bounds test but the offsets': each step moves a
// run of up to eight literals as one 8-byte copy (an empty run too: a copy costs less
// than a mispredicted test) and then the match behind it. The caller makes sure that
// the group's reads (GROUP_MAX bytes and an 8-byte literal load that may start at its
// last byte) stay in the body and its writes (its output and COPY_OVERHANG) in the
// output. False on a bad offset; `*in` and `*out` then stand after that match.
inline bool decode_group(const uint8_t *src, uint8_t *dst, uwide *in_at, uwide *out_at) {
    uwide in = *in_at;
    uwide out = *out_at;
    unsigned control = src[in++];
    unsigned left = 8;  // items of the group still to decode, in the low bits of `control`
    bool ok = true;
    for (;;) {
        const unsigned literals = static_cast<unsigned>(std::countr_zero(control | (1u << left)));
        std::memcpy(dst + out, src + in, 8);
        in += literals;
        out += literals;
        control >>= literals;
        left -= literals;
        if (left == 0)
            break;
        const unsigned head = src[in];
        const uwide length = (head >> (8 - MATCH_BITS)) + MATCH_MIN;
        const uwide offset = ((uwide{head} << 8) | src[in + 1]) & OFFSET_MASK;
        in += 2;
        if (offset == 0 || offset > out) [[unlikely]] {
            ok = false;
            break;
        }
        copy_match(dst + out, offset, length);
        out += length;
        control >>= 1;
        if (--left == 0)
            break;
    }
    *in_at = in;
    *out_at = out;
    return ok;
}

// Decodes whole groups while they fit, first by the longest a group can be, then near
// the end of the output by each group's own size (read from its control byte and match
// heads), so that only the last group or two go item by item. Returns false on a bad
// offset; otherwise `*in` and `*out` stand at the first group that does not fit.
bool decode_groups(const uint8_t *src, uwide body_length, uint8_t *dst, uwide expected_length, uwide *in_at,
                   uwide *out_at) {
    constexpr uwide GROUP_READ_MAX = GROUP_MAX + 8;
    // Seven longest matches before the last item's write: a match with its overhang or
    // an 8-byte literal copy.
    constexpr uwide GROUP_OUTPUT_MAX = 7 * MATCH_MAX + MATCH_MAX + COPY_OVERHANG;
    uwide in = *in_at;
    uwide out = *out_at;
    bool ok = true;
    while (ok && body_length - in >= GROUP_READ_MAX && expected_length - out >= GROUP_OUTPUT_MAX)
        ok = decode_group(src, dst, &in, &out);
    while (ok && body_length - in >= GROUP_READ_MAX) {
        const unsigned control = src[in];
        uwide output = 0;
        uwide at = in + 1;
        for (unsigned item = 0; item < 8; ++item) {
            if ((control >> item) & 1) {
                output += (src[at] >> (8 - MATCH_BITS)) + MATCH_MIN;
                at += 2;
            } else {
                output += 1;
                at += 1;
            }
        }
        // The last write may start 7 bytes before the group's end (a literal's copy) or
        // overhang a match's end.
        if (expected_length - out < output + COPY_OVERHANG)
            break;
        ok = decode_group(src, dst, &in, &out);
    }
    *in_at = in;
    *out_at = out;
    return ok;
}


// Encodes one item at `in`, which has at least MATCH_MAX bytes of source from it:
// a match when the position last seen for the hash of its first three bytes holds
// them too, else a literal. Returns 1 for a match (its control bit). The match is
// measured a word at a time; every word read lies inside the MATCH_MAX bytes.
inline unsigned encode_item(const uint8_t *src, uwide &in, uint8_t *dst, uwide &out, uint16_t *table) {
    const uint32_t head = load32(src + in);
    const unsigned hash = ((head & 0xFF) + 13u) ^ (((head >> 8) & 0xFF) - 13u) ^ ((head >> 16) & 0xFF);
    uint16_t &entry = table[hash & (TABLE_SIZE - 1)];
    // An entry holds the low bits of an earlier position (or 0), and 65,536 is a
    // multiple of 1,024: the offset is that distance's low ten bits, never more than
    // `in`, so the match read stays in the source without a test of its own.
    const uwide offset = (in - entry) & OFFSET_MASK;
    entry = static_cast<uint16_t>(in);
    if (offset == 0 || ((load32(src + in - offset) ^ head) & 0xFFFFFF) != 0) {
        dst[out++] = static_cast<uint8_t>(head);
        ++in;
        return 0;
    }
    const uint8_t *here = src + in;
    const uint8_t *copy = here - offset;
    uwide length = MATCH_MIN;
    for (;;) {
        if (length + 8 > MATCH_MAX) {
            while (length < MATCH_MAX && here[length] == copy[length])
                ++length;
            break;
        }
        const uint64_t diff = load64(here + length) ^ load64(copy + length);
        if (diff != 0) {
            length += static_cast<uwide>(std::countr_zero(diff)) / 8;
            break;
        }
        length += 8;
    }
    dst[out++] = static_cast<uint8_t>(((length - MATCH_MIN) << (8 - MATCH_BITS)) | (offset >> 8));
    dst[out++] = static_cast<uint8_t>(offset);
    in += length;
    return 1;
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
    uwide probe_at = std::max(PROBE_MIN, source_length / PROBE_FRACTION);
    uwide early_at = source_length > PROBE_MIN ? EARLY_PROBE : source_length;
    while (in < source_length) {
        // Checked once per group: a whole group then stays below the capacity.
        if (out + GROUP_MAX >= capacity)
            return false;
        if (in >= early_at) {
            if (out >= in)
                return false;
            early_at = source_length;
        }
        if (in >= probe_at) {
            if (out + out / PROBE_SAVING_DIVISOR >= in)
                return false;
            probe_at = source_length;
        }
        const uwide control = out++;
        unsigned bits = 0;
        if (source_length - in >= FAST_ITEMS_ROOM) {
            // Every item of this group has a whole longest match of source ahead.
            for (unsigned item = 0; item < 8; ++item)
                bits |= encode_item(src, in, dst, out, table) << item;
        } else {
            for (unsigned item = 0; item < 8 && in < source_length; ++item) {
                if (source_length - in < MATCH_MAX)
                    dst[out++] = src[in++];
                else
                    bits |= encode_item(src, in, dst, out, table) << item;
            }
        }
        dst[control] = static_cast<uint8_t>(bits);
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
        if (expected_length - out >= length + COPY_OVERHANG) {
            copy_match(dst + out, offset, length);
        } else {
            if (length > expected_length - out)
                length = expected_length - out;
            const uint8_t *copy = dst + out - offset;
            for (uwide i = 0; i < length; ++i)
                dst[out + i] = copy[i];
        }
        out += length;
    }
    // A short output would leave bytes the caller takes for data unwritten.
    return out == expected_length;
}
