/*
 * Checks `int_power` on 32-bit unsigned values, first against a fixed table of edge cases and then
 * against a plain multiplication loop that serves as the reference.
 */
#include "low/int_power.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace int_power_test {

namespace {

uint32_t repeated_multiplication(uint32_t base, uint32_t exponent) {
    uint32_t result = 1;
    for (uint32_t i = 0; i < exponent; ++i)
        result *= base;
    return result;
}

}  // namespace

TEST(IntPowerTest, WrapsModulo2To32) {
    struct Case {
        uint32_t base;
        uint32_t exponent;
        uint32_t result;
    };
    // Unsigned arithmetic keeps the low 32 bits, so 2^32 gives 0. 0xFFFFFFFF is -1 modulo 2^32,
    // hence 1 when squared and itself again when cubed.
    const Case cases[] = {
        {2, 32, 0}, {3, 0, 1}, {0, 0, 1}, {0, 5, 0}, {2, 31, 0x80000000u}, {10, 9, 1000000000u},
        {10, 10, 1410065408u},  // 10^10 mod 2^32
        {0xFFFFFFFFu, 2, 1}, {0xFFFFFFFFu, 3, 0xFFFFFFFFu}, {1, 0xFFFFFFFFu, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(int_power(c.base, c.exponent), c.result) << c.base << "^" << c.exponent;
}

TEST(IntPowerTest, AgreesWithRepeatedMultiplication) {
    for (uint32_t base : {3u, 7u, 12345u, 0xDEADBEEFu})
        for (uint32_t exponent = 0; exponent < 300; ++exponent)
            ASSERT_EQ(int_power(base, exponent), repeated_multiplication(base, exponent)) << base << "^" << exponent;
}

}  // namespace int_power_test
