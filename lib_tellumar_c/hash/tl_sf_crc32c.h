// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78): the "crc32c" signature
// function (type 2), its one-shot form, and the SSE4.2 hardware routine.
//
// Output convention, which stored compressed-chunklet headers rely on: the crc32c
// digest and `tl_sf_crc32c_compute` are the bitwise complement of the standard
// CRC-32C ("123456789" gives 1CF96D7C, not E3069283; nothing gives FFFFFFFF), the
// digest written most significant byte first. On a processor with SSE4.2 the row uses
// the CRC32 instruction, elsewhere the table routine of hash/sf_crc32.h; both give the
// same registers. Nothing here takes a lock; any thread. Broken preconditions are
// assertions of module "tl_sf_crc32c".
#pragma once

#include <cstdint>

#include "hash/signature.h"

// The complement of the standard CRC-32C of the `length` bytes at `data`.
uint32_t tl_sf_crc32c_compute(const void *data, uint64_t length);

// The crc32c row for a processor with feature mask `features`: the hardware block
// with bit 6 (SSE4.2), else the software block. `tl_sf_crc32c_descriptor()`
// (signature.h) is this for the running processor. Constant; lives for the process.
const sg_descriptor *tl_sf_crc32c_descriptor_for(uint32_t features);

// The expected digest of standard test `test` (0 to 16, 100, 101) as upper-case
// hexadecimal text; any other number asserts "Unknown standard test %llu.".
const char *tl_sf_crc32c_answer(uint64_t test);

// Continues the standard CRC-32C `crc` over `length` (at least 1) bytes with the SSE4.2
// CRC32 instruction, eight bytes at a time; equals `tl::crc32c`. REQUIRES: the
// processor has SSE4.2 (tl_cpu_features bit 6).
uint32_t tl_crc32c_sse42(const void *data, uint64_t length, uint32_t crc);
