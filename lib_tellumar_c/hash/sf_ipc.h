// The "ipc" signature function (type 5): the Internet checksum of RFC 1071, byte
// pairing kept across block calls; digest 2 bytes. Stateless module; see hash/signature.h.
#pragma once

#include "hash/signature.h"

const sg_descriptor *sf_ipc_descriptor();
