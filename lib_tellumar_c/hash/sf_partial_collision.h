// The "partial_collision" signature function (type 10), a test signature: the MD5
// digest of the bytes fed with bytes 0 to 7 each overwritten by byte 8, so digests
// collide in their leading nine bytes far more often than MD5 does. Digest 16 bytes;
// the state is an MD5 context. Stateless module; see hash/signature.h.
#pragma once

#include "hash/signature.h"

const sg_descriptor *sf_partial_collision_descriptor();
