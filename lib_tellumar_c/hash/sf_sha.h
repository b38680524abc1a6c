// The Secure Hash Algorithm rows: "sha0" (type 14, the first FIPS 180), "sha1" (15,
// FIPS 180-1) and "sha256" (23, FIPS 180-2). SHA-0 is computed here; SHA-1 and
// SHA-256 run on OpenSSL's (hardware-accelerated) block functions.
// Digests are most significant byte first. See hash/signature.h.
#pragma once

#include "hash/signature.h"

// The row of type 14, 15 or 23; any other type asserts "Signature %d is not a SHA variant.".
const sg_descriptor *sf_sha_descriptor(int type);
