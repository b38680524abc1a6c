// The "chktq1" signature function (type 13): h = (3h + byte + 1) mod 2^16 per byte,
// digest 2 bytes. Stateless module; see hash/signature.h.
#pragma once

#include "hash/signature.h"

const sg_descriptor *sf_tq1_descriptor();
