// The "adler" signature function (type 0): Adler-32 (RFC 1950) through zlib, digest
// 4 bytes, most significant first. Stateless module; see hash/signature.h.
#pragma once

#include "hash/signature.h"

const sg_descriptor *sf_adler_descriptor();
