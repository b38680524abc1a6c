// The Snefru rows (Merkle's hash with the standard S-boxes): "snefru44", "snefru48",
// "snefru84" and "snefru88" (types 16 to 19; 4 or 8 passes, 4 or 8 output words).
// See hash/signature.h.
#pragma once

#include "hash/signature.h"

// The row of type 16 to 19; any other type asserts "Invalid case %d.".
const sg_descriptor *sf_snefru_descriptor(int type);
