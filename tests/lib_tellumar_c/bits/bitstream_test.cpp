/*
 * Checks a cursor that reads and writes single bits and short fields over a fixed buffer or a
 * rope. Bits are numbered from the most significant end of each byte, but a field is moved with
 * its lowest bit first, so the two orders meet in each expected byte. Besides moving the position,
 * the tests cover its limits and inserting zero bits in the middle of a rope, which may have to
 * grow.
 */
#include "bits/bitstream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/assert_capture.h"
#include "text/rope.h"

namespace bitstream_test {

namespace {

// Bit i of a byte sequence, most significant first.
bool bit(const uint8_t *bytes, uwide i) { return (bytes[i / 8] >> (7 - i % 8)) & 1u; }

}  // namespace

TEST(BitstreamTest, FieldsMoveLeastSignificantBitFirst) {
    uint8_t buffer[2] = {0, 0};
    bitstream_t s;
    bitstream_init_buffer(&s, buffer, 2, 16);
    const uint8_t six = 6;
    // Six in five bits is 00110; lowest bit first it becomes 01100, which fills the top of the
    // byte and gives 0x60.
    bitstream_write_bits(&s, 5, &six);
    EXPECT_EQ(bitstream_position(&s), 5u);
    EXPECT_EQ(buffer[0], 0x60);  // stream bits 0, 1, 1, 0, 0
    bitstream_seek(&s, 0);
    uint8_t back = 0;
    bitstream_read_bits(&s, 5, &back);
    EXPECT_EQ(back, 6);

    // A 12-bit field into a little-endian integer.
    bitstream_seek(&s, 3);
    // Twelve bits from position 3 cross into the second byte and end at 15, which leaves one bit
    // of the 16.
    const uint16_t value = 0xABC;
    bitstream_write_bits(&s, 12, &value);
    bitstream_rewind(&s, 12);
    // Cleared first, because the read fills 12 of the 16 bits and the comparison looks at all of
    // them.
    uint16_t read = 0;
    bitstream_read_bits(&s, 12, &read);
    EXPECT_EQ(read, 0xABC);
    EXPECT_EQ(bitstream_bits_remaining(&s), 1u);
    EXPECT_FALSE(bitstream_at_end(&s));
    bitstream_skip(&s, 1);
    EXPECT_TRUE(bitstream_at_end(&s));
}

TEST(BitstreamTest, ReadGapStopsPastTheOneOrAtTheEnd) {
    uint8_t buffer[1] = {0x10};  // 0, 0, 0, 1, 0, 0, 0, 0
    bitstream_t s;
    bitstream_init_buffer(&s, buffer, 1, 8);
    EXPECT_EQ(bitstream_read_gap(&s), 3u);
    EXPECT_EQ(bitstream_position(&s), 4u);
    // No further one follows, so the four remaining zeros are counted up to the end. The return
    // value alone does not tell whether a one was reached.
    EXPECT_EQ(bitstream_read_gap(&s), 4u);
    EXPECT_EQ(bitstream_position(&s), 8u);
    EXPECT_TRUE(bitstream_at_end(&s));

    uint8_t ones[2] = {0xF0, 0xFF};
    bitstream_init_buffer(&s, ones, 2, 12);
    bitstream_seek(&s, 2);
    // From position 2, two ones are left in the first byte and four in the second; the rest of
    // 0xFF lies past the length of 12.
    EXPECT_EQ(bitstream_count_set_remaining(&s), 6u);
    EXPECT_EQ(bitstream_position(&s), 12u);
}

TEST(BitstreamTest, AccessPastTheBytesAsserts) {
    uint8_t buffer[1] = {0xFF};
    bitstream_t s;
    bitstream_init_buffer(&s, buffer, 1, 8);
    // The position just after the last bit is valid for seeking, though nothing can be read or
    // written there.
    bitstream_seek(&s, 8);
    EXPECT_ASSERTION(bitstream_read_bit(&s), "Position past the end of the bytes.");
    EXPECT_ASSERTION(bitstream_write_bit(&s, 0), "Position past the end of the bytes.");
    EXPECT_ASSERTION(bitstream_seek(&s, 9), "Position past the end of the bytes.");
    // 8 + UWIDE_MAX wraps round to 7, which would look like a valid position.
    EXPECT_ASSERTION(bitstream_skip(&s, UWIDE_MAX), "Position past the end of the bytes.");
    EXPECT_ASSERTION(bitstream_rewind(&s, 9), "Rewind before the start of the stream.");
    EXPECT_EQ(bitstream_position(&s), 8u);
    EXPECT_ASSERTION(bitstream_insert_bits(&s, 1), "bitstream_insert_bits: Insert only works for ropes.");
    // A length of 9 bits over one byte is accepted here and refused only when the bits are used.
    bitstream_init_buffer(&s, buffer, 1, 9);
    EXPECT_ASSERTION(bitstream_print(&s), "Bit length past the end of the bytes.");
}

TEST(BitstreamTest, InsertKeepsEveryLaterBitInOrder) {
    struct Case {
        uwide bits, at, n;
    };
    // Within the bytes, growing the rope, at the start and at the very end.
    for (const Case c : {Case{100, 37, 40}, Case{100, 37, 3}, Case{61, 0, 40}, Case{61, 61, 9}, Case{8, 4, 1}}) {
        SCOPED_TRACE(testing::Message() << c.bits << " " << c.at << " " << c.n);
        // Rounds up to whole bytes: 100 bits take 13 bytes, or 104 bits, so inserting 3 fits and
        // inserting 40 has to grow the rope.
        const uwide bytes = c.bits / 8 + (c.bits % 8 != 0);
        std::vector<uint8_t> original(bytes);
        std::mt19937 random(static_cast<unsigned>(c.bits + c.at));
        // The mask guarantees at least two ones in each byte, so lost or misplaced bits do not
        // pass as zeros.
        for (auto &b : original)
            b = static_cast<uint8_t>(random() | 0x11);
        rope_t *rope = rope_create_bytes(original.data(), bytes);
        bitstream_t s;
        bitstream_init_rope(&s, rope, c.bits);
        bitstream_seek(&s, c.at);
        bitstream_insert_bits(&s, c.n);
        EXPECT_EQ(bitstream_position(&s), c.at);
        EXPECT_EQ(bitstream_bit_length(&s), c.bits + c.n);
        EXPECT_GE(rope_get_length(rope) * 8, c.bits + c.n);
        // Growing may move the rope's data, so the stream's own pointer has to follow it.
        EXPECT_EQ(s.base, rope_get_data(rope));
        const uint8_t *now = rope_get_data(rope);
        for (uwide i = 0; i < c.bits + c.n; ++i) {
            // Bits before the gap keep their place, the gap is zero, and each later bit is found n
            // places further on.
            const bool expected = i < c.at ? bit(original.data(), i)
                                  : i < c.at + c.n ? false
                                                   : bit(original.data(), i - c.n);
            ASSERT_EQ(bit(now, i), expected) << i;
        }
        // The stream still reads and writes through the moved rope.
        bitstream_write_bit(&s, 1);
        EXPECT_TRUE(bit(rope_get_data(rope), c.at));
        rope_destroy(rope);
    }
}

TEST(BitstreamTest, CompareAndPrintKeepThePosition) {
    uint8_t x[2] = {0xA5, 0x80};
    uint8_t y[2] = {0xA5, 0xFF};
    bitstream_t a;
    bitstream_t b;
    bitstream_init_buffer(&a, x, 2, 9);
    bitstream_init_buffer(&b, y, 2, 9);
    bitstream_seek(&a, 3);
    // The ninth bit is 1 in both. The bytes differ only after that, past the length, and must not
    // count.
    EXPECT_TRUE(bitstream_compare(&a, &b));
    EXPECT_EQ(bitstream_position(&a), 3u);
    bitstream_init_buffer(&b, y, 2, 10);
    // The lengths differ, 9 against 10, which is enough for inequality.
    EXPECT_FALSE(bitstream_compare(&a, &b));
    bitstream_init_buffer(&a, x, 2, 10);
    // Now bit 9 is within both lengths, and it is 0 in x but 1 in y.
    EXPECT_FALSE(bitstream_compare(&a, &b));

    testing::internal::CaptureStdout();
    bitstream_print(&a);
    // A space comes before each group of eight bits, the first included.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " 10100101 10\n");
    EXPECT_EQ(bitstream_position(&a), 0u);
}

}  // namespace bitstream_test
