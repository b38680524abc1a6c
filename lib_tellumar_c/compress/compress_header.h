// The 32-byte header in front of every compressed block (a compressed chunklet in
// a cluster, a compressed parcel on the network). Big-endian fields:
//
//   0 0xFE | 1 algorithm (0 = stored) | 2 second byte (always written 0) |
//   3 flags (bit 0 uncompressed CRC present, bit 1 compressed CRC present) |
//   4 version 2 or 3 | 5 compressed length (body bytes after the header) |
//   9 compressed CRC | 13 uncompressed length | 17 uncompressed CRC | 21 seven zeros |
//   28 header CRC over bytes 0 to 27
//
// Version 2 uses the standard CRC-32 for all three CRCs, version 3 the complement of
// the standard CRC-32C (hash/tl_sf_crc32c.h). A block is recognisable when it is
// longer than 32 bytes, byte 0 is 0xFE and byte 4 is 2 or 3: a header-only block of
// 32 bytes (an empty source) is not.
//
// `compress_header` is a plain record owned by the caller (usually on the stack); no
// function here allocates or locks, so any thread may use its own records. Misuse is
// an assertion of module "compress_header".
#pragma once

#include <cstdint>

#include "base/errstack.h"
#include "base/tl_types.h"

constexpr uint32_t COMPRESS_HEADER_MAGIC1 = 0xAD76E7A6;
constexpr uint32_t COMPRESS_HEADER_MAGIC2 = 0xBD564C4F;
constexpr uint32_t COMPRESS_HEADER_DEAD1 = 0x52891859;
constexpr uint32_t COMPRESS_HEADER_DEAD2 = 0x42A9B3B0;

constexpr uwide COMPRESS_HEADER_SIZE = 32;

// Error codes of the compressed-block modules (this one and compress/compress.h).
enum : int32_t {
    COMPRESS_ERROR_CORRUPT = 1,          // CRC or consistency failure
    COMPRESS_ERROR_DECOMPRESS = 2,       // body CRC right, decoding or uncompressed CRC wrong
    COMPRESS_ERROR_DESTINATION = 3,      // destination too small
    COMPRESS_ERROR_HEADER = 4,           // not a recognisable header
    COMPRESS_ERROR_ALGORITHM = 5,        // algorithm that cannot be decompressed
};

// The in-memory header. `compressed` is algorithm != 0; the presence words are 0 or 1.
struct compress_header {
    uint32_t magic1;
    uint32_t version;
    uint32_t algorithm;
    uint32_t second_byte;
    uint8_t compressed;
    uint32_t compressed_length;
    uint32_t compressed_crc_present;
    uint32_t compressed_crc;
    uint32_t uncompressed_length;
    uint32_t uncompressed_crc_present;
    uint32_t uncompressed_crc;
    uint32_t magic2;
};

// 32 for versions 2 and 3; any other version asserts "Switch defaulted.".
uwide compress_header_size(uint32_t version);

// Makes `header` a live record: magics, the version (2, 3, or 0 for "not yet
// known"; others assert "Invalid version passed."), algorithm, second byte, the
// compressed flag (algorithm != 0) and zero lengths and CRCs.
void compress_header_init(compress_header *header, uint32_t version, uint32_t algorithm, uint32_t second_byte);

// Sets version (2 or 3, else "Invalid version passed."), compressed flag and both
// lengths, and computes each wanted CRC with the version's function: the
// uncompressed one over `uncompressed_length` bytes of `uncompressed`, the
// compressed one over `compressed_length` bytes of `body`. An unwanted CRC is 0 and
// absent. Lengths above 0xFFFFFFFF assert "Length does not fit a compressed block.".
void compress_header_set(compress_header *header, uint32_t version, bool compressed, bool uncompressed_crc,
                         bool compressed_crc, const void *uncompressed, uwide uncompressed_length,
                         const void *body, uwide compressed_length);

// Writes the 32 header bytes to `destination`, the header CRC last. A version other
// than 2 or 3 asserts "Switch defaulted.".
void compress_header_write(const compress_header *header, void *destination);

// True when `block` of `block_size` bytes has a recognisable header (see above).
bool compress_block_is_recognisable(const void *block, uwide block_size);

// Parses the header of `block` into `header` (made live here). A block that is not
// recognisable gives code 4 "Header is corrupt or of an unrecognized version.".
// With `verify`: a header CRC mismatch gives code 1 "Header CRC check failed.", and
// a block shorter than 32 + compressed length or a compressed length above the
// uncompressed length code 1 "Header data corrupt.". Without `verify` the lengths
// are as written and not checked against `block_size`.
[[nodiscard]] errstack_t *compress_header_read(compress_header *header, const void *block, uwide block_size,
                                               bool verify);

// Checks `body_size` bytes of `body` against the compressed CRC when present (code 1
// "Compressed body CRC check failed."); `*had_crc` (may be NULL) says whether one
// was compared. Absent CRCs verify trivially.
[[nodiscard]] errstack_t *compress_header_verify_compressed(const compress_header *header, const void *body,
                                                            uwide body_size, bool *had_crc);
// Checks `length` bytes against the uncompressed CRC when present (code 1
// "Uncompressed body CRC check failed.").
[[nodiscard]] errstack_t *compress_header_verify_uncompressed(const compress_header *header, const void *bytes,
                                                              uwide length);

uint32_t compress_header_version(const compress_header *header);
uint32_t compress_header_algorithm(const compress_header *header);
uint32_t compress_header_second_byte(const compress_header *header);
bool compress_header_compressed(const compress_header *header);
uwide compress_header_compressed_length(const compress_header *header);
uwide compress_header_uncompressed_length(const compress_header *header);

// Reads the header of `block` with verification; NULL when it is sound.
[[nodiscard]] errstack_t *compress_block_check(const void *block, uwide block_size);
// The algorithm byte of a recognisable block, else 11 ("Unknown").
uint32_t compress_block_algorithm(const void *block, uwide block_size);
// For a recognisable block (no CRC verification): the uncompressed length and the
// whole block's length, 32 + compressed length (which may exceed `block_size`: the
// caller learns how much to read). Otherwise code 4 "Header is corrupt or of an
// unrecognized version.". Either out pointer may be NULL.
[[nodiscard]] errstack_t *compress_header_read_lengths(const void *block, uwide block_size,
                                                       uwide *uncompressed_length, uwide *block_length);

// Stamps the retired magic words; the record is dead afterwards.
void compress_header_retire(compress_header *header);
// Asserts "NULL.", "Mag1.", "Mag2." in this order; the record has no members to
// check at higher strengths. A strength other than TL_CHECK_LIGHT/MEDIUM/FULL
// asserts "Invalid check strength.".
void compress_header_check(const compress_header *header, uint32_t strength);
