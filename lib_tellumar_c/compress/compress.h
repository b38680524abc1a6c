// The compression dispatcher: every block compression of the system goes through
// here. `compress_buffer_compress` writes a block (the 32-byte header of
// compress/compress_header.h, then the body) into the caller's destination, falling
// back to a stored copy when the algorithm does not shrink the data;
// `compress_buffer_decompress` checks a block's header and CRCs and decodes it.
//
// Decompression takes remote input: whatever the header says, it never reads past
// the block or writes past the destination. No allocation, no lock: any thread.
// Misuse (bad version, NULL or overlapping buffers, compressing with a name-only id)
// is an assertion of module "compress". Error codes are those of compress_header.h.
#pragma once

#include <cstdint>

#include "base/errstack.h"
#include "base/tl_types.h"
#include "compress/compress_header.h"

// Algorithm ids, as stored in byte 1 of a block header.
enum : uint32_t {
    COMPRESS_NONE = 0,             // stored copy
    COMPRESS_RLC = 1,
    COMPRESS_GZIP = 2,
    COMPRESS_BZIP2 = 3,
    COMPRESS_FAST_GZIP = 4,
    COMPRESS_LZ = 5,               // name only
    COMPRESS_NULL = 6,
    COMPRESS_LZ_JB = 7,
    COMPRESS_PLAYBACK_LZ = 8,      // name only
    COMPRESS_TOOFAST = 9,
    COMPRESS_PLAYBACK_LZ_JB = 10,
    COMPRESS_UNKNOWN = 11,         // name only
};

// Compresses `source_length` bytes of `source` with `algorithm` into a block of
// header version `header_version` (2 or 3) at `destination`; `*out_block_size` is
// the block's size (32 + body). The result is a stored block (algorithm 0, both
// lengths the source length) when the source is empty, the id is above 11, the
// algorithm fails or does not make the block smaller than the source; Null (6) is
// always kept. A destination under 32 bytes gives code 3 ("Internal reference
// #3B0F3DB3.", "Destination buffer is too small: %llu vs %llu."), one that cannot
// hold the stored block code 3 ("Internal reference #DB3A5350.", "Destination
// buffer size %llu is insufficient for compressed output size %llu.").
// Asserts: version ("Invalid compress header version specified."), NULL buffers
// ("Buffer is NULL."), overlap ("Compress and decompress buffers overlap."), ids 5,
// 8, 11 ("Unsupported compression function \"%s\"."), a source above 0xFFFFFFFF
// bytes ("Source is too large for a compressed block.").
[[nodiscard]] errstack_t *compress_buffer_compress(uint32_t algorithm, uint32_t header_version, const void *source,
                                                   uwide source_length, void *destination, uwide destination_size,
                                                   uwide *out_block_size);

// As `compress_buffer_compress` for a caller that keeps only blocks that shrink the
// source: true with the same block when the algorithm makes one smaller than the
// source (Null: always); false otherwise, with the destination's bytes undefined and
// no stored copy made, and also for a destination under 32 bytes. Same assertions.
[[nodiscard]] bool compress_buffer_try_compress(uint32_t algorithm, uint32_t header_version, const void *source,
                                                uwide source_length, void *destination, uwide destination_size,
                                                uwide *out_block_size);

// Decodes the block of `block_size` bytes into `destination`; `*out_length` is the
// uncompressed length (the compressed length for a stored block). Codes: 4 and 1
// from the header; 1 "Compressed body CRC check failed." (over all bytes after the
// header); 5 "Unknown compression algorithm (%u)." or "Cannot decompress %s
// compressed blocks."; 3 "Destination buffer is too small." (with its internal
// reference); "Decompression failed." and "Uncompressed body CRC check failed." carry
// code 2 when a compressed CRC was compared, else 1. Asserts NULL ("Buffer is
// NULL.") and overlapping ("Compress and decompress buffers overlap.") buffers.
[[nodiscard]] errstack_t *compress_buffer_decompress(const void *block, uwide block_size, void *destination,
                                                     uwide destination_size, uwide *out_length);

// Checks a block without decoding it: verified header, `block_size` equal to 32 +
// compressed length (code 1 "Unexpected compressed length."), header uncompressed
// length equal to `expected_length` (code 1 "Unexpected uncompressed length."), and
// the compressed CRC over the body.
[[nodiscard]] errstack_t *compress_buffer_verify(const void *block, uwide block_size, uwide expected_length);

// Id of a name, without regard to case: "None" 0, "Null" 6, "RLC" 1, "GZip" 2,
// "BZip2" 3, "FastGZip" 4, "LZ" 5, "LZJB" 7, "Playback LZ" 8, "Playback LZJB" 10,
// "Toofast" 9; anything else (NULL included) 11.
uint32_t compress_id_from_name(const char *text);
// Name of an id; NULL for 5, 8, 11 and unknown ids. Static storage.
const char *compress_name(uint32_t id);
// Description of an id (zlib's or bzip2's version text for 2, 4 and 3); NULL above
// 11. Static storage.
const char *compress_description(uint32_t id);
// False for 5, 8 and 11, true otherwise (also for ids above 11, as the table has it:
// the decompressor rejects them by their value).
bool compress_can_decompress(uint32_t id);
// True for 5, 8 and 11.
bool compress_is_name_only(uint32_t id);
