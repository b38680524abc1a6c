// CRC-32 (the gzip/zlib CRC, reflected polynomial 0xEDB88320): the "crc32" signature
// function (type 1), the one-shot CRC of a buffer, and the table-driven update routine
// that CRC-32 and CRC-32C (hash/tl_sf_crc32c.h) share.
//
// The crc32 digest is the standard CRC-32 of all bytes fed, 4 bytes most significant
// first; compressed-chunklet headers and the Flex5 parser store and compare it, so the
// value must never change. On a processor with SSE and PCLMULQDQ the row uses ISA-L's
// carry-less-multiplication fold, elsewhere the table routine; both give the same
// registers. Nothing here takes a lock; every routine may be called from any thread.
// Broken preconditions are assertions of module "sf_crc32".
#pragma once

#include <cstdint>

#include "hash/signature.h"

// The running state of both CRC rows: one register, the standard CRC of the bytes fed.
struct sf_crc32_state_t {
    uint32_t crc;
};

// The standard CRC-32 of the `length` bytes at `data` ("123456789" gives 0xCBF43926,
// nothing gives 0).
uint32_t sf_crc32_compute(const void *data, uint64_t length);

// The crc32 row for a processor with feature mask `features` (tl_cpu_features.h):
// the carry-less-multiplication block when (features & 0x802) == 0x802, else the table
// block. `sf_crc32_descriptor()` (signature.h) is this for the running processor.
// Constant; lives for the process.
const sg_descriptor *sf_crc32_descriptor_for(uint32_t features);

// The row's self-test: the CRC-32 of the 56-byte text
// "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq" must be "171A3F5F", else
// the assertion "CRC %s does not match expected %s.".
void sf_crc32_self_test();

// The expected digest of standard test `test` (0 to 16, 100, 101) as upper-case
// hexadecimal text; any other number asserts "Unknown standard test %llu.".
const char *sf_crc32_answer(uint64_t test);

// Table sets of `tl::crc32_sliced`.
enum : unsigned {
    CRC32_TABLE_SET_CRC32 = 0,   // reflected 0xEDB88320
    CRC32_TABLE_SET_CRC32C = 1,  // reflected 0x82F63B78 (Castagnoli)
};

// The table routines live in namespace tl so that they never meet zlib's C symbol
// `crc32`, which the library also links.
namespace tl {

// Continues the CRC `crc` (0 to start; the standard CRC of the bytes fed before) over
// `length` bytes: aligns to 4 bytes, then four table look-ups per 4-byte word. Updating
// with A and then B equals one update with A followed by B. NULL data returns 0. A
// set other than 0 or 1 asserts "Unknown CRC table set %u.".
uint32_t crc32_sliced(uint32_t crc, const void *data, uint32_t length, unsigned set);

// `crc32_sliced` with set 0 (zlib's interface) and with set 1.
uint32_t crc32(uint32_t crc, const void *data, uint32_t length);
uint32_t crc32c(uint32_t crc, const void *data, uint32_t length);

}  // namespace tl
