#include "low/int_power.h"

// Square-and-multiply gives the same value modulo 2^32 as `exponent` repeated
// multiplications, without their cost for large exponents.
uint32_t int_power(uint32_t base, uint32_t exponent) {
    uint32_t result = 1;
    while (exponent != 0) {
        if ((exponent & 1) != 0)
            result *= base;
        base *= base;
        exponent >>= 1;
    }
    return result;
}
