// The "md2" signature function (type 7): MD2 of RFC 1319, with its self-test of the
// substitution and padding tables. See hash/signature.h.
#pragma once

#include "hash/signature.h"

const sg_descriptor *sf_md2_descriptor();
