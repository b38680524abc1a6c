/*
 * Reads, writes and inserts bits at a moving position over a byte buffer, which may belong to a
 * rope. The position is held as byte index, bit offset and cursor pointer; place() sets them
 * together and advance() steps them together, so any new code that moves should use these two. The
 * multi-bit, gap and counting calls loop over the single-bit read and write. Inserting, comparing
 * and printing address bits by absolute position instead, after checking that the bit length fits
 * the bytes. An init call must come before any other.
 */
#include "bits/bitstream.h"

#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "bitstream";

namespace {

uwide position_of(const bitstream_t *s) { return s->byte_index * 8 + s->bit_offset; }

// Moves to `position`, keeping the three position fields in step. Positions up to
// the end of the bytes are valid; an access needs one below it.
bool place(bitstream_t *s, uwide position) {
    // Compares whole bytes and the remainder because byte_length × 8 could overflow. With 3 bytes,
    // position 24 passes as the end, while 25 fails through its remainder of 1.
    if (position / 8 > s->byte_length || (position / 8 == s->byte_length && position % 8 != 0)) {
        TL_FAIL("Position past the end of the bytes.");
        return false;
    }
    s->byte_index = position / 8;
    s->bit_offset = position % 8;
    s->cursor = s->base + s->byte_index;
    return true;
}

// Tests the bytes only, not the bit length, so bits of the last byte past the bit length can still
// be read and written.
bool accessible(const bitstream_t *s) {
    if (s->byte_index >= s->byte_length) [[unlikely]] {
        TL_FAIL("Position past the end of the bytes.");
        return false;
    }
    return true;
}

// Operations that walk every bit need the bit length to lie within the bytes.
bool within_bytes(const bitstream_t *s) {
    // A bit length of 20 over 2 bytes fails: 20 / 8 equals the byte length and the remainder is 4.
    if (s->bit_length / 8 > s->byte_length || (s->bit_length / 8 == s->byte_length && s->bit_length % 8 != 0)) {
        TL_FAIL("Bit length past the end of the bytes.");
        return false;
    }
    return true;
}

// Call only after accessible() has passed; the cursor may then end one past the last byte, where
// the next access is refused.
void advance(bitstream_t *s) {
    if (++s->bit_offset == 8) {
        s->bit_offset = 0;
        ++s->byte_index;
        ++s->cursor;
    }
}

// Position 10 is in byte 1, shifted down by 7 − 2 = 5. There is no bounds check here, so callers
// run within_bytes() first.
unsigned bit_at(const uint8_t *base, uwide position) { return (base[position / 8] >> (7 - position % 8)) & 1u; }

void put_at(uint8_t *base, uwide position, unsigned bit) {
    const auto mask = static_cast<uint8_t>(0x80u >> (position % 8));
    if (bit != 0)
        base[position / 8] |= mask;
    else
        base[position / 8] &= static_cast<uint8_t>(~mask);
}

}  // namespace

void bitstream_init_buffer(bitstream_t *stream, void *buffer, uwide byte_length, uwide bit_length) {
    stream->rope = nullptr;
    stream->base = static_cast<uint8_t *>(buffer);
    stream->byte_length = byte_length;
    stream->bit_length = bit_length;
    stream->cursor = stream->base;
    stream->bit_offset = 0;
    stream->byte_index = 0;
}

void bitstream_init_rope(bitstream_t *stream, rope_t *rope, uwide bit_length) {
    // Takes the rope's data pointer and length as they are now. The buffer init sets `rope` to
    // NULL, so the field is filled in afterwards.
    bitstream_init_buffer(stream, rope_get_data(rope), rope_get_length(rope), bit_length);
    stream->rope = rope;
}

bool bitstream_at_end(const bitstream_t *stream) { return position_of(stream) >= stream->bit_length; }

uwide bitstream_position(const bitstream_t *stream) { return position_of(stream); }

uwide bitstream_bit_length(const bitstream_t *stream) { return stream->bit_length; }

uwide bitstream_bits_remaining(const bitstream_t *stream) {
    const uwide position = position_of(stream);
    return position < stream->bit_length ? stream->bit_length - position : 0;
}

void bitstream_seek(bitstream_t *stream, uwide position) { place(stream, position); }

void bitstream_skip(bitstream_t *stream, uwide n) {
    const uwide position = position_of(stream);
    // Tested before adding, since a wrapped sum would be a small position that place() could
    // accept.
    if (n > UWIDE_MAX - position) {
        TL_FAIL("Position past the end of the bytes.");
        return;
    }
    place(stream, position + n);
}

void bitstream_rewind(bitstream_t *stream, uwide n) {
    const uwide position = position_of(stream);
    if (n > position) {
        TL_FAIL("Rewind before the start of the stream.");
        return;
    }
    place(stream, position - n);
}

unsigned bitstream_read_bit(bitstream_t *stream) {
    if (!accessible(stream))
        return 0;
    const unsigned bit = (*stream->cursor >> (7 - stream->bit_offset)) & 1u;
    advance(stream);
    return bit;
}

void bitstream_read_bits(bitstream_t *stream, uwide n, void *buffer) {
    auto *out = static_cast<uint8_t *>(buffer);
    for (uwide k = 0; k < n; ++k) {
        // The stream is read from the most significant end, but the caller's byte fills from the
        // least significant: stream bits 1, 1, 0 read into a zeroed byte give 3.
        const auto mask = static_cast<uint8_t>(1u << (k % 8));
        if (bitstream_read_bit(stream) != 0)
            out[k / 8] |= mask;
        else
            out[k / 8] &= static_cast<uint8_t>(~mask);
    }
}

void bitstream_write_bit(bitstream_t *stream, unsigned bit) {
    if (!accessible(stream))
        return;
    const auto mask = static_cast<uint8_t>(0x80u >> stream->bit_offset);
    if (bit != 0)
        *stream->cursor |= mask;
    else
        *stream->cursor &= static_cast<uint8_t>(~mask);
    advance(stream);
}

void bitstream_write_bits(bitstream_t *stream, uwide n, const void *data) {
    const auto *in = static_cast<const uint8_t *>(data);
    for (uwide k = 0; k < n; ++k)
        bitstream_write_bit(stream, (in[k / 8] >> (k % 8)) & 1u);
}

uwide bitstream_read_gap(bitstream_t *stream) {
    uwide zeros = 0;
    // From 0001 the loop counts 3 and leaves the position at 4, just past the 1. The count alone
    // does not say whether a 1 was met: 001 and 00 both give 2.
    while (!bitstream_at_end(stream)) {
        if (bitstream_read_bit(stream) != 0)
            break;
        ++zeros;
    }
    return zeros;
}

uwide bitstream_count_set_remaining(bitstream_t *stream) {
    uwide count = 0;
    while (!bitstream_at_end(stream))
        count += bitstream_read_bit(stream);
    return count;
}

void bitstream_insert_bits(bitstream_t *stream, uwide n) {
    if (stream->rope == nullptr) {
        TL_FAIL("bitstream_insert_bits: Insert only works for ropes.");
        return;
    }
    const uwide p = position_of(stream);
    const uwide old_bits = stream->bit_length;
    if (!within_bytes(stream))
        return;
    if (p > old_bits) {
        TL_FAIL("bitstream_insert_bits: Position past the end of the stream.");
        return;
    }
    if (n > UWIDE_MAX - 7 - old_bits) {
        TL_FAIL("bitstream_insert_bits: Stream too long.");
        return;
    }
    const uwide new_bits = old_bits + n;
    const uwide new_bytes = new_bits / 8 + (new_bits % 8 != 0);
    // Grows only when the spare bits are not enough: 5 bits in 1 byte take 3 more in place, while
    // 4 more need a second byte.
    if (new_bytes > stream->byte_length) {
        const uwide old_bytes = stream->byte_length;
        rope_extend(stream->rope, new_bytes - old_bytes);
        // The rope may have moved: every pointer is taken from it again.
        stream->base = rope_get_data(stream->rope);
        stream->byte_length = rope_get_length(stream->rope);
        // The loops below write only up to the new bit length, so without this the rest of the
        // last added byte could hold anything.
        std::memset(stream->base + old_bytes, 0, new_bytes - old_bytes);
        TL_ASSERT(stream->byte_length == new_bytes, "bitstream_insert_bits: Rope unexpected length.");
    }
    stream->bit_length = new_bits;
    // Runs from the last bit down so that each bit is copied before its place is overwritten. For
    // 10110 with p = 2 and n = 3, bits 4, 3 and 2 go to 7, 6 and 5; clearing bits 2 to 4 then
    // gives 10000110.
    for (uwide position = old_bits; position > p; --position)
        put_at(stream->base, position - 1 + n, bit_at(stream->base, position - 1));
    for (uwide k = 0; k < n; ++k)
        put_at(stream->base, p + k, 0);
    // If the rope moved, the cursor still points at the old bytes; place() rebuilds it from the
    // new base.
    place(stream, p);
}

bool bitstream_compare(bitstream_t *a, bitstream_t *b) {
    if (a->bit_length != b->bit_length)
        return false;
    if (!within_bytes(a) || !within_bytes(b))
        return false;
    // Goes bit by bit so that bits of the last byte past the bit length do not affect the result.
    for (uwide position = 0; position < a->bit_length; ++position)
        if (bit_at(a->base, position) != bit_at(b->base, position))
            return false;
    return true;
}

void bitstream_print(bitstream_t *stream) {
    if (!within_bytes(stream))
        return;
    for (uwide position = 0; position < stream->bit_length; ++position) {
        if (position % 8 == 0)
            std::fputc(' ', stdout);
        std::fputc(bit_at(stream->base, position) != 0 ? '1' : '0', stdout);
    }
    std::fputc('\n', stdout);
}
