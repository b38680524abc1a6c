// Bit streams: a bit cursor over a rope's bytes or a plain buffer.
//
// Stream bits fill each byte from its most significant bit; the position is
// byte index × 8 + bit offset. Multi-bit fields move between the stream and the
// caller's memory least significant bit first: stream bit k of a field is bit
// k mod 8 of byte k / 8 of the caller's buffer, so a field read into a zeroed
// little-endian integer gives the value whose bit 0 came first.
//
// The stream lives in caller storage and owns nothing. Reads and writes stay
// within the byte length (an access past it asserts "Position past the end of the
// bytes."); keeping the position within the bit length is the caller's part. No
// lock: the owner guards the stream and what it points to. Assertions of module
// "bitstream".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct rope_t;

struct bitstream_t {
    rope_t *rope;       // NULL over a plain buffer
    uint8_t *base;      // first byte
    uwide byte_length;
    uwide bit_length;   // valid bits
    uint8_t *cursor;    // base + byte index
    uwide bit_offset;   // 0 (most significant) to 7 within the current byte
    uwide byte_index;
};

// Stream over `byte_length` bytes at `buffer` holding `bit_length` valid bits;
// position 0. The buffer must outlive the stream.
void bitstream_init_buffer(bitstream_t *stream, void *buffer, uwide byte_length, uwide bit_length);
// Stream over the bytes of `rope` (byte length = rope length); position 0. The
// rope must not change length behind the stream's back.
void bitstream_init_rope(bitstream_t *stream, rope_t *rope, uwide bit_length);

// Position ≥ bit length.
bool bitstream_at_end(const bitstream_t *stream);
uwide bitstream_position(const bitstream_t *stream);
uwide bitstream_bit_length(const bitstream_t *stream);
// Bit length − position (0 once past the end).
uwide bitstream_bits_remaining(const bitstream_t *stream);

// Set the position, or move it forward or back by n bits. A position past the
// byte length × 8 asserts "Position past the end of the bytes."; rewinding before
// bit 0 asserts "Rewind before the start of the stream.". The position stays then.
void bitstream_seek(bitstream_t *stream, uwide position);
void bitstream_skip(bitstream_t *stream, uwide n);
void bitstream_rewind(bitstream_t *stream, uwide n);

// The bit at the position (0 or 1); advances by one.
unsigned bitstream_read_bit(bitstream_t *stream);
// Reads n bits into `buffer` (⌈n / 8⌉ bytes), least significant bit first; bits of
// the buffer past n are left as they were. Advances by n.
void bitstream_read_bits(bitstream_t *stream, uwide n, void *buffer);
// Sets (bit ≠ 0) or clears the bit at the position; advances by one.
void bitstream_write_bit(bitstream_t *stream, unsigned bit);
// Writes n bits taken least significant bit first from `data`; advances by n.
void bitstream_write_bits(bitstream_t *stream, uwide n, const void *data);

// Counts the 0 bits up to the next 1 bit and moves past that 1 bit; at the end of
// the stream, the zeros counted so far with the position at the end.
uwide bitstream_read_gap(bitstream_t *stream);
// Set bits from the position to the end; leaves the position at the end.
uwide bitstream_count_set_remaining(bitstream_t *stream);

// Rope streams only ("bitstream_insert_bits: Insert only works for ropes."):
// inserts n zero bits at the position, growing the rope when needed; every later
// bit moves up by n and the position stays.
void bitstream_insert_bits(bitstream_t *stream, uwide n);

// True when the bit lengths are equal and so is every bit; both positions are kept.
bool bitstream_compare(bitstream_t *a, bitstream_t *b);
// Prints the bits to standard output: " " before each group of 8 (the first too),
// "1" or "0" per bit, "\n" at the end. The position is kept.
void bitstream_print(bitstream_t *stream);
