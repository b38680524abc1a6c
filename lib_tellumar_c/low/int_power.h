// Unsigned 32-bit integer power.
#pragma once

#include <cstdint>

// base to the power exponent modulo 2^32; exponent 0 gives 1.
uint32_t int_power(uint32_t base, uint32_t exponent);
