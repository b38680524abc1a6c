/*
 * Checks the in-place byte-order conversions, for single values and for arrays, on a little-endian
 * machine. Big-endian conversions reverse the bytes of each value and little-endian ones leave
 * them alone. Buffers are often used from offset 1, so that values are unaligned and the byte in
 * front shows any write outside the range.
 */
#include "base/tl_endian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/assert_capture.h"

namespace tl_endian_test {

namespace {

// Copying bytes works at any address, where reading through a cast pointer would need an aligned
// one.
uint32_t load4(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t load8(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

// The other tests rest on this: the byte at the lowest address holds the least significant part,
// so the integer 1 starts with byte 1.
TEST(EndianTest, MachineIsLittleEndian) {
    EXPECT_FALSE(en_is_big_endian());
    const uint32_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    EXPECT_EQ(first, 1);
}

TEST(EndianTest, SingleValuesReorderInPlaceAtAnyAlignment) {
    // One byte of offset makes every value unaligned.
    uint8_t buffer[9] = {0xEE, 0x00, 0x00, 0x01, 0x02};
    // The bytes 00 00 01 02 read as big-endian are 0x0102, which is 258.
    en_be4_to_nat4(buffer + 1);
    EXPECT_EQ(load4(buffer + 1), 258u);
    en_nat4_to_be4(buffer + 1);
    EXPECT_EQ(std::vector<uint8_t>(buffer + 1, buffer + 5), (std::vector<uint8_t>{0, 0, 1, 2}));
    // The byte before the value must be left untouched.
    EXPECT_EQ(buffer[0], 0xEE);

    const uint8_t be8[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    std::memcpy(buffer + 1, be8, 8);
    en_be8_to_nat8(buffer + 1);
    EXPECT_EQ(load8(buffer + 1), 0x0102030405060708ull);
    en_nat8_to_be8(buffer + 1);
    EXPECT_EQ(0, std::memcmp(buffer + 1, be8, 8));

    // Little-endian is the native order: nothing moves.
    en_nat4_to_le4(buffer + 1);
    en_le4_to_nat4(buffer + 1);
    en_nat8_to_le8(buffer + 1);
    en_le8_to_nat8(buffer + 1);
    EXPECT_EQ(0, std::memcmp(buffer + 1, be8, 8));
}

TEST(EndianTest, ArraysConvertEveryValue) {
    uint8_t bytes[17];
    for (int i = 0; i < 17; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    // The 16 bytes from offset 1 hold four values; byte 0 stays outside and is checked at the end.
    en_array_be4_to_nat4(bytes + 1, 16);
    for (int k = 0; k < 4; ++k) {
        const int b = 1 + 4 * k;
        // The expected value is built from the original bytes: for k = 1, b is 5 and the value is
        // 0x05060708.
        EXPECT_EQ(load4(bytes + b), static_cast<uint32_t>(b << 24 | (b + 1) << 16 | (b + 2) << 8 | (b + 3)));
    }
    en_array_nat4_to_be4(bytes + 1, 16);
    en_array_be8_to_nat8(bytes + 1, 16);
    EXPECT_EQ(load8(bytes + 1), 0x0102030405060708ull);
    EXPECT_EQ(load8(bytes + 9), 0x090A0B0C0D0E0F10ull);
    en_array_nat8_to_be8(bytes + 1, 16);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(bytes[i], i);
    en_array_nat8_to_be8(bytes, 0);  // nothing to do, no complaint
}

// A length that is no multiple of the value size asserts, but the whole values in front are
// already converted and the rest is unchanged. With length 6 and size 4, bytes 0 to 3 become 3 2 1
// 0 while 4 and 5 stay.
TEST(EndianTest, ArraysWithAPartialValueAssertAfterConvertingTheWholeOnes) {
    struct Case {
        void (*convert)(void *, uwide);
        uwide length;
        const char *message;
        uwide size;       // bytes of one value
        uwide converted;  // bytes of whole values
    };
    const Case cases[] = {
        {en_array_nat4_to_be4, 6, "en_array_nat4_to_be4: Length.", 4, 4},
        {en_array_be4_to_nat4, 3, "en_array_be4_to_nat4: Length.", 4, 0},
        {en_array_nat8_to_be8, 12, "en_array_nat8_to_be8: Length.", 8, 8},
        {en_array_be8_to_nat8, 20, "en_array_be8_to_nat8: Length.", 8, 16},
    };
    for (const Case &c : cases) {
        uint8_t bytes[24];
        for (int i = 0; i < 24; ++i)
            bytes[i] = static_cast<uint8_t>(i);
        EXPECT_ASSERTION(c.convert(bytes, c.length), c.message);
        for (uwide i = 0; i < c.length; ++i) {
            uint8_t expected = static_cast<uint8_t>(i);
            // Mirrors the index within its own value: for size 8, byte 9 is second in the value
            // starting at 8 and must hold 8 + 6 = 14.
            if (i < c.converted)
                expected = static_cast<uint8_t>((i / c.size) * c.size + (c.size - 1 - i % c.size));
            EXPECT_EQ(bytes[i], expected) << c.message << " byte " << i;
        }
    }
}

}  // namespace tl_endian_test
