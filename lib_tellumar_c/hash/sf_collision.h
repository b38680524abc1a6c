// The "collision" signature function (type 3), a test signature: the MD5 digest of
// the bytes fed with bytes 2 to 15 cleared, so only its first 16 bits survive and
// unrelated inputs collide about once in 65,536. Digest 16 bytes; the state is an
// MD5 context. Stateless module; see hash/signature.h.
#pragma once

#include "hash/signature.h"

const sg_descriptor *sf_collision_descriptor();
