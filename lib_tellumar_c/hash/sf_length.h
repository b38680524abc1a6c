// The "len" signature function (type 6): the number of bytes fed, 8 bytes most
// significant first. A count passing 2^64 - 1 asserts "Data stream is too long.".
#pragma once

#include "hash/signature.h"

const sg_descriptor *sf_length_descriptor();
