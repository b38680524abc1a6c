// The "md4" signature function (type 8): MD4 of RFC 1320. See hash/signature.h.
#pragma once

#include "hash/signature.h"

const sg_descriptor *sf_md4_descriptor();
