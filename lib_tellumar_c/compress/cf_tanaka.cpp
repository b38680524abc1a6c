/*
 * Codes a sparse bitmap as the gaps between its set bits, each gap split by a power of two M = 2^k
 * into a unary quotient and a k-bit remainder. Compression counts the set bits, derives k from
 * their density, writes the codes and finally the header that decoding and bit access depend on.
 * Zeros after the last set bit are not coded; the header's bitmap length implies them. Setting a
 * bit splits one code in place while k stays right for the new count, and otherwise decodes and
 * re-encodes the whole stream.
 */
#include "compress/cf_tanaka.h"

#include <cmath>
#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "cf_tanaka";

namespace {

constexpr uwide HEADER_BYTES = 16;
constexpr uwide HEADER_BITS = HEADER_BYTES * 8;
// In bits this is 0xFFFFFBF8, so positions and counts fit the header's 32-bit fields.
constexpr uwide MAX_BITMAP_BYTES = 0x1FFFFF7F;
constexpr int MAX_PARAMETER = 31;

// A usable stream has `coded_bits` below `bitmap_bits`: one that is not shorter than its bitmap is
// never produced and is refused on reading.
struct tanaka_header {
    uwide coded_bits;  // header included
    uwide bitmap_bits;
    uwide set_bits;
    uwide k;
};

uint32_t get_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put_be32(uint8_t *p, uwide value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

tanaka_header header_read(const uint8_t *stream) {
    return tanaka_header{get_be32(stream), get_be32(stream + 4), get_be32(stream + 8), get_be32(stream + 12)};
}

void header_write(uint8_t *stream, const tanaka_header &h) {
    put_be32(stream, h.coded_bits);
    put_be32(stream + 4, h.bitmap_bits);
    put_be32(stream + 8, h.set_bits);
    put_be32(stream + 12, h.k);
}

uwide bytes_for_bits(uwide bits) { return bits / 8 + (bits % 8 != 0); }

// Stream bits fill each byte from its most significant bit.
unsigned bit_get(const uint8_t *data, uwide position) {
    return (data[position / 8] >> (7 - position % 8)) & 1u;
}

void bit_put(uint8_t *data, uwide position, unsigned bit) {
    const auto mask = static_cast<uint8_t>(0x80u >> (position % 8));
    if (bit != 0)
        data[position / 8] |= mask;
    else
        data[position / 8] &= static_cast<uint8_t>(~mask);
}

// A k-bit field, least significant bit first.
uwide field_get(const uint8_t *data, uwide position, uwide k) {
    uwide value = 0;
    // The order must match `code_put`: stream bits 1, 1, 0 with k = 3 read as 3.
    for (uwide j = 0; j < k; ++j)
        value |= uwide{bit_get(data, position + j)} << j;
    return value;
}

// Bits of the code of gap g: ⌊g / M⌋ zeros, a one, the remainder in k bits.
uwide code_bits(uwide gap, uwide k) { return (gap >> k) + 1 + k; }

// Writes the code of `gap` at `position` (every bit, zeros included); its end.
uwide code_put(uint8_t *data, uwide position, uwide gap, uwide k) {
    // With k = 2, gap 11 has quotient 2 and remainder 3, giving the five bits 0 0 1 1 1.
    const uwide zeros = gap >> k;
    // Zeros are written out because `cf_tanaka_set_bit` puts codes over old stream bits.
    for (uwide j = 0; j < zeros; ++j)
        bit_put(data, position + j, 0);
    position += zeros;
    bit_put(data, position++, 1);
    for (uwide j = 0; j < k; ++j)
        bit_put(data, position + j, static_cast<unsigned>((gap >> j) & 1));
    return position + k;
}

// Where a bit lies in a stream: in the code starting at `code_start` (whose gap
// begins at bitmap bit `base`), or after the last code.
struct tanaka_position {
    // When false, both code offsets are the end of the stream and `base` is the first uncoded
    // bitmap bit.
    bool in_code;
    uwide code_start;
    uwide code_end;
    uwide base;
    uwide gap;
};

// Checks the header of a stream held in a rope, and the index against it.
tanaka_header header_checked(const rope_t *rope, uwide index) {
    // Must come before the header is read, which takes 16 bytes unconditionally.
    TL_ASSERT(rope_get_length(rope) >= HEADER_BYTES, "Stream too short.");
    const tanaka_header h = header_read(rope_get_data(rope));
    TL_ASSERT(index < h.bitmap_bits, "Bit is not in stream.");
    TL_ASSERT(h.k <= MAX_PARAMETER && h.coded_bits >= HEADER_BITS && h.coded_bits < h.bitmap_bits &&
                  bytes_for_bits(h.coded_bits) <= rope_get_length(rope),
              "Sanity checks.");
    return h;
}

// Decodes from the first code on, so the cost grows with the index. `base` is the bitmap bit just
// after the previous set bit, and a code covers the bits from `base` to `base + gap`, the last of
// them being the set one.
tanaka_position locate(const uint8_t *stream, const tanaka_header &h, uwide index) {
    uwide position = HEADER_BITS;
    uwide base = 0;
    while (position < h.coded_bits) {
        const uwide start = position;
        uwide zeros = 0;
        for (;;) {
            TL_ASSERT(position < h.coded_bits, "Sanity checks.");
            if (bit_get(stream, position++) != 0)
                break;
            ++zeros;
        }
        TL_ASSERT(h.coded_bits - position >= h.k, "Sanity checks.");
        const uwide gap = (zeros << h.k) + field_get(stream, position, h.k);
        position += h.k;
        if (index <= base + gap)
            return tanaka_position{true, start, position, base, gap};
        base += gap + 1;
    }
    return tanaka_position{false, position, position, base, 0};
}

// Moves the bits [from, end) up by `shift`, the last first.
void bits_move_up(uint8_t *data, uwide from, uwide end, uwide shift) {
    // Source and destination overlap when the shift is smaller than the range; going upwards would
    // overwrite bits not yet read.
    for (uwide position = end; position > from; --position)
        bit_put(data, position - 1 + shift, bit_get(data, position - 1));
}

// Re-encodes the stream with bit `index` set (one more set bit changes k).
void set_by_reencoding(rope_t *rope, const tanaka_header &h, uwide index) {
    // Every code depends on k, so none can be kept. Neither buffer needs clearing here:
    // decompression zeroes the bitmap and compression zeroes the stream.
    const uwide bytes = bytes_for_bits(h.bitmap_bits);
    auto *bitmap = static_cast<uint8_t *>(mem_alloc(bytes));
    auto *stream = static_cast<uint8_t *>(mem_alloc(bytes));
    TL_ASSERT(cf_tanaka_decompress(rope_get_data(rope), rope_get_length(rope), bitmap, bytes),
              "Couldn't decompress stream.");
    bitmap[index / 8] |= static_cast<uint8_t>(0x80u >> (index % 8));
    uwide size = 0;
    // Fails the assertion when the denser bitmap no longer codes shorter than itself.
    TL_ASSERT(cf_tanaka_compress(bitmap, bytes, stream, bytes, &size), "Couldn't compress stream.");
    rope_set_bytes(rope, stream, size);
    mem_free(stream);
    mem_free(bitmap);
}

}  // namespace

int cf_tanaka_parameter(uwide set_bits, uwide total_bits) {
    TL_ASSERT(total_bits != 0, "Total bits to compress is 0!");
    // No set bits count as one, since a density of 0 would make the divisor log(1) = 0.
    const double p = static_cast<double>(set_bits == 0 ? 1 : set_bits) / static_cast<double>(total_bits);
    if (p >= 1.0)
        return -1;
    // Gives the smallest k for which (1 - p)^(2^k) is at most (√5 - 1)/2, about 0.618. A density
    // of 1/8 gives 2, as 0.875^4 is about 0.586 while 0.875^2 is still 0.766. Densities from about
    // 0.62 up give a negative k.
    const double k = std::ceil(std::log2(std::log((std::sqrt(5.0) - 1.0) / 2.0) / std::log(1.0 - p)));
    // Far outside 0 … 31 either way; keeps the conversion defined.
    if (k < -64.0)
        return -64;
    if (k > 64.0)
        return 64;
    return static_cast<int>(k);
}

bool cf_tanaka_compress(const void *source, uwide source_length, void *target, uwide target_length,
                        uwide *out_length) {
    TL_ASSERT(source_length <= MAX_BITMAP_BYTES, "Block too large.");
    *out_length = 0;
    if (source_length == 0 || target_length < HEADER_BYTES)
        return false;
    const auto *bitmap = static_cast<const uint8_t *>(source);
    auto *stream = static_cast<uint8_t *>(target);
    // Clears the whole target before the source is read, so the two must not overlap. It also
    // leaves the padding after the last code zero.
    std::memset(stream, 0, target_length);

    const uwide bitmap_bits = source_length * 8;
    uwide set_bits = 0;
    for (uwide i = 0; i < source_length; ++i)
        set_bits += static_cast<uwide>(__builtin_popcount(bitmap[i]));
    const int k = cf_tanaka_parameter(set_bits, bitmap_bits);
    // Densities this high cannot be coded shorter than the bitmap.
    if (k < 0)
        return false;
    // A single set bit in the largest allowed bitmap gives k = 31, the upper bound.
    TL_ASSERT(k <= MAX_PARAMETER, "M is out of bounds!");

    // The stream must fit the target and stay shorter than its bitmap.
    const uwide limit = target_length >= source_length ? bitmap_bits - 1 : target_length * 8;
    if (limit < HEADER_BITS)
        return false;
    uwide position = HEADER_BITS;
    uwide next_gap_start = 0;
    for (uwide i = 0; i < source_length; ++i) {
        unsigned byte = bitmap[i];
        while (byte != 0) {
            // The byte sits in the low 8 bits of a 32-bit value, hence the 24: 0x20 has 26 leading
            // zeros and is bit 2. The loop condition keeps zero away from the builtin, whose
            // result is undefined for it.
            const unsigned bit = static_cast<unsigned>(__builtin_clz(byte)) - 24;
            byte &= ~(0x80u >> bit);
            const uwide set_position = i * 8 + bit;
            const uwide gap = set_position - next_gap_start;
            if (code_bits(gap, static_cast<uwide>(k)) > limit - position)
                return false;
            position = code_put(stream, position, gap, static_cast<uwide>(k));
            next_gap_start = set_position + 1;
        }
    }
    // Written last because the coded length is known only now. A bitmap without set bits is the
    // header alone.
    header_write(stream, tanaka_header{position, bitmap_bits, set_bits, static_cast<uwide>(k)});
    *out_length = bytes_for_bits(position);
    return true;
}

bool cf_tanaka_decompress(const void *source, uwide source_length, void *target, uwide target_length) {
    if (source_length < HEADER_BYTES)
        return false;
    const auto *stream = static_cast<const uint8_t *>(source);
    auto *bitmap = static_cast<uint8_t *>(target);
    const tanaka_header h = header_read(stream);
    // The length must match the coded bits exactly, so a stream with bytes missing or added is
    // refused before the target is touched.
    if (source_length != bytes_for_bits(h.coded_bits) || h.k > MAX_PARAMETER || h.set_bits > h.coded_bits ||
        h.coded_bits >= h.bitmap_bits)
        return false;
    const uwide bytes = bytes_for_bits(h.bitmap_bits);
    if (target_length < bytes)
        return false;
    std::memset(bitmap, 0, bytes);
    const uwide m = uwide{1} << h.k;
    uwide position = HEADER_BITS;
    uwide out = 0;
    uwide found = 0;
    while (position < h.coded_bits) {
        if (bit_get(stream, position++) == 0) {
            // Each zero of the quotient skips M bitmap bits. `out` never passes `bitmap_bits`, so
            // the subtraction cannot wrap.
            if (h.bitmap_bits - out < m)
                return false;
            out += m;
            continue;
        }
        // A remainder cut off by the end of the code is damage.
        if (h.coded_bits - position < h.k)
            return false;
        const uwide r = field_get(stream, position, h.k);
        position += h.k;
        // Needs room for the remainder's zeros and the set bit itself.
        if (h.bitmap_bits - out < r + 1)
            return false;
        out += r;
        bitmap[out / 8] |= static_cast<uint8_t>(0x80u >> (out % 8));
        ++out;
        ++found;
    }
    // A last check on damage that still decodes; by then the target has been written, so its
    // contents mean nothing after false.
    return found == h.set_bits;
}

bool cf_tanaka_get_bit(const rope_t *rope, uwide index) {
    const tanaka_header h = header_checked(rope, index);
    const tanaka_position p = locate(rope_get_data(rope), h, index);
    return p.in_code && index == p.base + p.gap;
}

bool cf_tanaka_set_bit(rope_t *rope, uwide index) {
    tanaka_header h = header_checked(rope, index);
    const tanaka_position p = locate(rope_get_data(rope), h, index);
    if (p.in_code && index == p.base + p.gap)
        return true;
    // Keeps k equal to what compression would choose for the new count. The first bit set in an
    // empty bitmap never gets here with a different k, because zero set bits are treated as one.
    if (cf_tanaka_parameter(h.set_bits + 1, h.bitmap_bits) != static_cast<int>(h.k)) {
        set_by_reencoding(rope, h, index);
        return false;
    }
    // Split the run that holds the bit into the runs before and after it; a bit in
    // the uncoded trailing zeros gets a new last code.
    const uwide before = index - p.base;
    // With k = 2, gap 11 split at 4 becomes gaps 4 and 6, four bits each, in place of five: a
    // shift of 3.
    const uwide new_bits =
        code_bits(before, h.k) + (p.in_code ? code_bits(p.gap - before - 1, h.k) : 0);
    // Cannot go negative: splitting a gap adds a terminating one and k remainder bits and loses at
    // most one quotient zero, so the shift is at least k.
    const uwide shift = new_bits - (p.code_end - p.code_start);
    const uwide coded_bits = h.coded_bits + shift;
    // Checked before the rope is changed.
    TL_ASSERT(coded_bits < h.bitmap_bits, "Couldn't compress stream.");

    const uwide old_bytes = rope_get_length(rope);
    const uwide new_bytes = bytes_for_bits(coded_bits);
    if (new_bytes > old_bytes) {
        rope_extend(rope, new_bytes - old_bytes);
        std::memset(rope_get_data(rope) + old_bytes, 0, new_bytes - old_bytes);
    }
    // Fetched after the extension so that it points into the grown rope.
    uint8_t *stream = rope_get_data(rope);
    // The tail must move before the new codes are written, since they run past the old code's end
    // into it.
    bits_move_up(stream, p.code_end, h.coded_bits, shift);
    uwide position = code_put(stream, p.code_start, before, h.k);
    if (p.in_code)
        position = code_put(stream, position, p.gap - before - 1, h.k);
    TL_ASSERT(position == p.code_end + shift, "Sanity checks.");
    h.coded_bits = coded_bits;
    h.set_bits += 1;
    // The header goes in last, with both counts updated; without it, later reads would stop at the
    // old end of the codes.
    header_write(stream, h);
    return false;
}

const char *cf_tanaka_name() { return "Tanaka"; }

const char *cf_tanaka_description() { return "Sparse Bitmap Tanaka"; }
