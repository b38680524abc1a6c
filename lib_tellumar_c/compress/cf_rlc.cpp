/*
 * Holds two separate run codes: a byte-run code for blocks and a code of zero-run lengths for
 * bitmaps. The block pair shares only the escape convention. On the bitmap side, compressing,
 * decompressing and single-bit access share one value encoder and one decoder, so a change to the
 * value format must be made in both. Single-bit reads and writes first walk the code from its
 * start to find the value covering the bit; a write then replaces that value by two, resizing the
 * rope around it.
 */
#include "compress/cf_rlc.h"

#include <cstring>

#include "base/assertion.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "cf_rlc";

namespace {

constexpr uint8_t RLC_ESCAPE = 0xFF;
// The count is stored in one byte.
constexpr uwide RLC_MAX_RUN = 255;

// Gap code forms.
constexpr uint8_t GAP_WORD = 0xFE;
constexpr uint8_t GAP_LONG = 0xFF;
// 0xFE and 0xFF open the longer forms, so 0xFD is the last byte that can stand for itself.
constexpr uwide GAP_MAX_BYTE = 253;
constexpr uwide GAP_MAX_WORD = 65535;
constexpr uwide GAP_MAX_LONG = 0xFFFFFFFFull;
// Eight times this is 0xFFFFFFF8, so even a bitmap of nothing but zeros has a gap that fits the
// four-byte form.
constexpr uwide GAP_MAX_BITMAP_BYTES = 0x1FFFFFFF;
constexpr unsigned GAP_MAX_CODE = 5;

// Encodes one gap value into `out` (at least GAP_MAX_CODE bytes); its size.
unsigned gap_encode(uwide value, uint8_t *out) {
    // The shortest form is chosen, as the decoder rejects a word form whose value fits one byte.
    // For example, 300 becomes FE 01 2C.
    if (value <= GAP_MAX_BYTE) {
        out[0] = static_cast<uint8_t>(value);
        return 1;
    }
    if (value <= GAP_MAX_WORD) {
        out[0] = GAP_WORD;
        out[1] = static_cast<uint8_t>(value >> 8);
        out[2] = static_cast<uint8_t>(value);
        return 3;
    }
    TL_ASSERT(value <= GAP_MAX_LONG, "Too many zeros!");
    out[0] = GAP_LONG;
    out[1] = static_cast<uint8_t>(value >> 24);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 8);
    out[4] = static_cast<uint8_t>(value);
    return 5;
}

// Decodes the gap value at `code[at]`; false for a truncated or non-canonical form.
bool gap_decode(const uint8_t *code, uwide length, uwide at, uwide *value, unsigned *size) {
    // Callers must pass `at` below `length`; only the bytes after the first are checked here.
    const uint8_t first = code[at];
    if (first < GAP_WORD) {
        *value = first;
        *size = 1;
        return true;
    }
    if (first == GAP_WORD) {
        if (length - at < 3)
            return false;
        *value = (uwide{code[at + 1]} << 8) | code[at + 2];
        *size = 3;
        return *value > GAP_MAX_BYTE;
    }
    if (length - at < 5)
        return false;
    *value = (uwide{code[at + 1]} << 24) | (uwide{code[at + 2]} << 16) | (uwide{code[at + 3]} << 8) | code[at + 4];
    *size = 5;
    return *value >= GAP_MAX_WORD;
}

// Where a bit lies in a gap code: the value whose span holds it, that value's byte
// offset and size, and the bit's offset within the span.
struct gap_position {
    uwide offset;
    unsigned size;
    uwide value;
    uwide remaining;
};

// Walks the values from the start, taking each one's span off the index. A value v spans v + 1
// bits, its zeros and the set bit that ends them, except the last, which spans v. With the code 3,
// 2, 1 (bitmap byte 0x12), index 5 passes the first value, leaving 1, and lands in the second with
// `remaining` 1.
gap_position gap_locate(const rope_t *rope, uwide index) {
    const uint8_t *code = rope_get_data(rope);
    const uwide length = rope_get_length(rope);
    uwide r = index;
    uwide at = 0;
    while (at < length) {
        gap_position p{at, 0, 0, 0};
        if (!gap_decode(code, length, at, &p.value, &p.size))
            break;
        at += p.size;
        const bool last = at == length;
        // The last value has no set bit after its zeros.
        if (r < p.value || (r == p.value && !last)) {
            p.remaining = r;
            return p;
        }
        // For an index one past the end this wraps, but `at` has then reached `length` and the
        // loop ends.
        r -= p.value + 1;
    }
    TL_FAIL("Error accessing bit.");
    return gap_position{0, 0, 0, 0};
}

}  // namespace

bool cf_rlc_block_compress(const void *source, uwide source_length, void *destination, uwide capacity,
                           uwide *out_size) {
    const auto *src = static_cast<const uint8_t *>(source);
    auto *dst = static_cast<uint8_t *>(destination);
    uwide in = 0;
    uwide out = 0;
    while (in < source_length) {
        const uint8_t c = src[in];
        uwide n = 1;
        while (n < RLC_MAX_RUN && in + n < source_length && src[in + n] == c)
            ++n;
        in += n;
        // Up to two equal bytes are shorter as literals, but 0xFF must be escaped even when
        // single. The bytes 41 41 41 FF become FF 41 03 FF FF 01.
        if (c != RLC_ESCAPE && n <= 2) {
            // `out` never passes `capacity`, because room is checked before each write, so this
            // subtraction cannot wrap.
            if (capacity - out < n)
                return false;
            dst[out++] = c;
            if (n == 2)
                dst[out++] = c;
        } else {
            if (capacity - out < 3)
                return false;
            dst[out++] = RLC_ESCAPE;
            dst[out++] = c;
            dst[out++] = static_cast<uint8_t>(n);
        }
    }
    *out_size = out;
    return true;
}

bool cf_rlc_block_decompress(const void *body, uwide body_length, void *destination, uwide expected_length) {
    const auto *src = static_cast<const uint8_t *>(body);
    auto *dst = static_cast<uint8_t *>(destination);
    uwide in = 0;
    uwide out = 0;
    while (in < body_length) {
        const uint8_t c = src[in++];
        if (c != RLC_ESCAPE) {
            if (out == expected_length)
                return false;
            dst[out++] = c;
            continue;
        }
        if (body_length - in < 2)
            return false;
        const uint8_t value = src[in];
        const uwide count = src[in + 1];
        in += 2;
        if (expected_length - out < count)
            return false;
        // A count of zero is accepted and produces nothing, although the encoder does not write
        // one.
        if (count != 0)
            std::memset(dst + out, value, count);
        out += count;
    }
    // A short body would leave bytes the caller takes for data unwritten.
    return out == expected_length;
}

bool cf_rlc_compress(const void *source, uwide source_length, void *target, uwide target_length,
                     uwide *out_length) {
    TL_ASSERT(source_length <= GAP_MAX_BITMAP_BYTES, "Block too large.");
    *out_length = 0;
    if (source_length == 0)
        return false;
    const auto *src = static_cast<const uint8_t *>(source);
    auto *dst = static_cast<uint8_t *>(target);
    uwide out = 0;
    uwide gap = 0;
    uint8_t code[GAP_MAX_CODE];
    // The code must end at least one byte before the capacity.
    const auto emit = [&](uwide value) {
        const unsigned size = gap_encode(value, code);
        if (out + size >= target_length)
            return false;
        std::memcpy(dst + out, code, size);
        out += size;
        return true;
    };
    for (uwide i = 0; i < source_length; ++i) {
        const uint8_t byte = src[i];
        if (byte == 0) {
            // A zero byte only lengthens the current run, which spares the bit loop in sparse
            // bitmaps.
            gap += 8;
            continue;
        }
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((byte & (0x80u >> bit)) == 0) {
                ++gap;
            } else {
                if (!emit(gap))
                    return false;
                gap = 0;
            }
        }
    }
    // The final run is written even when it is 0, because decoding takes the last value as having
    // no set bit after it. The byte 0x01 gives 07 00.
    if (!emit(gap))
        return false;
    *out_length = out;
    return true;
}

bool cf_rlc_decompress(const void *source, uwide source_length, void *target, uwide target_length) {
    const auto *code = static_cast<const uint8_t *>(source);
    auto *dst = static_cast<uint8_t *>(target);
    // An empty code would make `span - 1` wrap, and a huge target would overflow the
    // multiplication by 8.
    if (source_length == 0 || target_length > UWIDE_MAX / 8)
        return false;
    const uwide capacity_bits = target_length * 8;
    // Size pass: Σ(v + 1) − 1 bits, stopping as soon as it passes the target.
    uwide span = 0;
    for (uwide at = 0; at < source_length;) {
        uwide value = 0;
        unsigned size = 0;
        if (!gap_decode(code, source_length, at, &value, &size))
            return false;
        at += size;
        span += value + 1;
        // `span` counts one bit too many for the last value, hence the + 1. The code 07 00 gives
        // span 9 for 8 bits and just fits a one-byte target.
        if (span > capacity_bits + 1)
            return false;
    }
    const uwide bits = span - 1;
    if (bits % 8 != 0)
        return false;
    // Nothing is written until the whole code has passed the size pass, so a failed call leaves
    // the target untouched. The second pass relies on that check and on these zeros, since it only
    // sets bits.
    if (bits != 0)
        std::memset(dst, 0, bits / 8);
    uwide position = 0;
    for (uwide at = 0; at < source_length;) {
        uwide value = 0;
        unsigned size = 0;
        (void)gap_decode(code, source_length, at, &value, &size);
        at += size;
        position += value;
        if (at == source_length)
            break;
        dst[position / 8] |= static_cast<uint8_t>(0x80u >> (position % 8));
        ++position;
    }
    TL_ASSERT(position == bits, "Problem in size calculation.");
    return true;
}

bool cf_rlc_get_bit(const rope_t *rope, uwide index) {
    const gap_position p = gap_locate(rope, index);
    // The set bit sits right after its value's zeros, so only the offset equal to the value is a
    // one.
    return p.remaining == p.value;
}

bool cf_rlc_set_bit(rope_t *rope, uwide index) {
    const gap_position p = gap_locate(rope, index);
    if (p.remaining == p.value)
        return true;
    // The zero run v becomes the runs before and after the new bit.
    uint8_t code[2 * GAP_MAX_CODE];
    // Setting bit 5 in the code 3, 2, 1 splits the 2 into 1 and 0, giving 3, 1, 0, 1. The code can
    // also shrink: 254 takes three bytes, but its halves 100 and 153 take one each.
    const unsigned first = gap_encode(p.remaining, code);
    TL_ASSERT(first > 0, "Bit couldn't be set.");
    const unsigned second = gap_encode(p.value - p.remaining - 1, code + first);
    TL_ASSERT(second > 0, "Bit couldn't be set [2].");
    const uwide old_length = rope_get_length(rope);
    const uwide size = first + second;
    if (size > p.size)
        rope_insert_zeros(rope, p.offset, size - p.size);
    else if (size < p.size)
        rope_delete(rope, p.offset, p.size - size);
    TL_ASSERT(rope_get_length(rope) == old_length - p.size + size, "Size calculation wrong.");
    // The rope is resized first, so this overwrites exactly the space of the old value plus or
    // minus the change, and the values after it stay intact.
    rope_put_bytes(rope, p.offset, code, size);
    return false;
}

const char *cf_rlc_name() { return "RLC"; }
