// The "fle" signature function (type 4): a 16-bit Fletcher checksum, both sums
// modulo 255; the digest is the two check bytes X, Y that zero both sums when
// appended Y first. Stateless module; see hash/signature.h.
#pragma once

#include "hash/signature.h"

const sg_descriptor *sf_fletcher_descriptor();
