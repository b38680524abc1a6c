// The "sum1", "sum2" and "sum4" signature functions (types 20 to 22): the sum of the
// bytes modulo 2^32, digest its low 1, 2 or 4 bytes, most significant first.
#pragma once

#include "hash/signature.h"

// The row of type 20, 21 or 22; any other type asserts "Invalid case %d.".
const sg_descriptor *sf_sum_descriptor(int type);
