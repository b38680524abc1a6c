/*
 * Turns caller buffers into self-describing blocks and back, with one table indexed by algorithm
 * id supplying encoder and decoder. Compression asserts its arguments, runs the encoder straight
 * into the space behind the header, and writes the header only once the result is accepted; a
 * refusal ends in a stored copy or in false, depending on the entry point. Decompression checks
 * the header, compressed CRC, id and destination room in that order before it decodes, then checks
 * the uncompressed CRC. The tables are constant, so calls share no mutable state here. A returned
 * errstack_t is the caller's to destroy.
 */
#include "compress/compress.h"

#include <cstring>

#include "base/assertion.h"
#include "compress/cf_bzip2.h"
#include "compress/cf_lzjb.h"
#include "compress/cf_null.h"
#include "compress/cf_playback.h"
#include "compress/cf_rlc.h"
#include "compress/cf_toofast.h"
#include "compress/cf_zlib.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "compress";

namespace {

// Ids above this (10) are refused by number before the table is indexed. Id 11 therefore reports
// "Unknown compression algorithm", while 5 and 8 lie below the limit and report "Cannot
// decompress".
constexpr uint32_t LAST_DECOMPRESSIBLE = COMPRESS_PLAYBACK_LZ_JB;

using compress_fn = bool (*)(const void *, uwide, void *, uwide, uwide *);
using decompress_fn = bool (*)(const void *, uwide, void *, uwide);

struct algorithm_t {
    const char *name;             // NULL for the name-only ids
    const char *description;      // NULL: the library's version text (zlib, bzip2)
    compress_fn compress;         // NULL: stored (0) or name only
    decompress_fn decompress;
};

// Indexed by id.
const algorithm_t ALGORITHMS[] = {
    {"None", "No compression algorithm", nullptr, nullptr},
    {"RLC", "RLC", cf_rlc_block_compress, cf_rlc_block_decompress},
    {"GZip", nullptr, cf_zlib_gzip_compress, cf_zlib_decompress},
    {"BZip2", nullptr, cf_bzip2_compress, cf_bzip2_decompress},
    {"FastGZip", nullptr, cf_zlib_fast_gzip_compress, cf_zlib_decompress},
    {nullptr, "LZ Compression Algorithm", nullptr, nullptr},
    {"Null", "Null compression algorithm", cf_null_compress, cf_null_decompress},
    {"LZJB", "LZJB", cf_lzjb_compress, cf_lzjb_decompress},
    {nullptr, "Playback LZ", nullptr, nullptr},
    {"Toofast", "Toofast", cf_toofast_compress, cf_toofast_decompress},
    {"Playback LZJB", "Playback LZJB", cf_playback_compress, cf_playback_decompress},
    {nullptr, "Unknown", nullptr, nullptr},
};
constexpr uint32_t ALGORITHM_COUNT = sizeof ALGORITHMS / sizeof ALGORITHMS[0];
// Checks only the number of rows, not their order: two swapped rows would still build, yet encode
// under the wrong id.
static_assert(ALGORITHM_COUNT == COMPRESS_UNKNOWN + 1);

struct name_id_t {
    const char *name;
    uint32_t id;
};

// Separate from ALGORITHMS because it also accepts "LZ" and "Playback LZ", whose table rows have
// no name. "Unknown" needs no entry, since an unmatched text yields that id anyway.
const name_id_t NAMES[] = {
    {"None", COMPRESS_NONE},       {"Null", COMPRESS_NULL},
    {"RLC", COMPRESS_RLC},         {"GZip", COMPRESS_GZIP},
    {"BZip2", COMPRESS_BZIP2},     {"FastGZip", COMPRESS_FAST_GZIP},
    {"LZ", COMPRESS_LZ},           {"LZJB", COMPRESS_LZ_JB},
    {"Playback LZ", COMPRESS_PLAYBACK_LZ}, {"Playback LZJB", COMPRESS_PLAYBACK_LZ_JB},
    {"Toofast", COMPRESS_TOOFAST},
};

// Identical starts overlap even when a length is 0.
bool overlap(const void *a, uwide a_length, const void *b, uwide b_length) {
    // Compares distances rather than end addresses, so no start plus length can wrap. With a at
    // 100 and a_length 10, b at 109 overlaps (9 < 10) and b at 110 merely touches (10 < 10 is
    // false).
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    if (pa == pb)
        return true;
    return pa < pb ? pb - pa < a_length : pa - pb < b_length;
}

void check_buffers(const void *first, uwide first_length, const void *second, uwide second_length) {
    // Applies to empty buffers too: a zero length does not excuse a NULL pointer.
    TL_ASSERT(first != nullptr && second != nullptr, "Buffer is NULL.");
    TL_ASSERT(!overlap(first, first_length, second, second_length), "Compress and decompress buffers overlap.");
}

errstack_t *too_small(const char *reference, const char *text) {
    errstack_t *error = es_create(COMPRESS_ERROR_DESTINATION, "Internal reference #%s.", reference);
    es_push(error, "%s", text);
    return error;
}

// The stored block: header {algorithm 0, no CRCs, both lengths n} and the source.
errstack_t *store(uint32_t version, const void *source, uwide source_length, void *destination,
                  uwide destination_size, uwide *out_block_size) {
    if (destination_size < source_length + COMPRESS_HEADER_SIZE) {
        errstack_t *error = es_create(COMPRESS_ERROR_DESTINATION, "Internal reference #DB3A5350.");
        es_push(error, "Destination buffer size %llu is insufficient for compressed output size %llu.",
                static_cast<unsigned long long>(destination_size),
                static_cast<unsigned long long>(source_length + COMPRESS_HEADER_SIZE));
        return error;
    }
    uint8_t *out = static_cast<uint8_t *>(destination);
    compress_header header;
    compress_header_init(&header, version, COMPRESS_NONE, 0);
    // The source is passed as both the uncompressed and the compressed body, which is what makes
    // the two lengths equal. The real copy can therefore follow after the header is written.
    compress_header_set(&header, version, false, false, false, source, source_length, source, source_length);
    compress_header_write(&header, out);
    compress_header_retire(&header);
    if (source_length > 0)
        std::memcpy(out + COMPRESS_HEADER_SIZE, source, source_length);
    *out_block_size = source_length + COMPRESS_HEADER_SIZE;
    return nullptr;
}

// "Decompression failed." and the uncompressed CRC mismatch: code 2 when the body's
// CRC was right (the fault lies in decoding), else 1.
errstack_t *decode_error(bool had_crc, const char *text) {
    return es_create(had_crc ? COMPRESS_ERROR_DECOMPRESS : COMPRESS_ERROR_CORRUPT, "%s", text);
}

}  // namespace

namespace {

// Encodes `source` with `algorithm` behind a block header at `destination` when that
// makes the block smaller than the source; `*kept` says whether it did (the block is
// then `*out_block_size` bytes). Nothing is written otherwise. The caller checked the
// arguments and that the destination holds a header.
void try_encode(uint32_t algorithm, uint32_t header_version, const void *source, uwide source_length,
                void *destination, uwide destination_size, uwide *out_block_size, bool *kept) {
    *kept = false;
    const uwide h = compress_header_size(header_version);
    uint8_t *body = static_cast<uint8_t *>(destination) + h;
    // Unsigned: a destination shorter than h would wrap to a huge capacity, so both entry points
    // test the size before calling.
    const uwide capacity = destination_size - h;
    uwide size = 0;
    // The range test must come before the table lookup. An empty source or an id above 11 leaves
    // *kept false without running an encoder.
    if (source_length > 0 && algorithm <= COMPRESS_UNKNOWN && algorithm != COMPRESS_NONE) {
        const algorithm_t &a = ALGORITHMS[algorithm];
        if (compress_is_name_only(algorithm))
            TL_FAIL("Unsupported compression function \"%s\".", a.description);
        if (a.compress != nullptr && a.compress(source, source_length, body, capacity, &size)) {
            TL_ASSERT(size <= capacity, "Compressed output passes the destination.");
            // Null is kept although its block is not smaller than the source; the others must
            // shrink it strictly, header included. For a 100-byte source and a 32-byte header, a
            // 67-byte body gives 99 and is kept, while 68 gives 100 and is dropped.
            if (algorithm == COMPRESS_NULL) {
                TL_ASSERT(h + size <= source_length + COMPRESS_HEADER_SIZE, "COMPRESS_NULL output is too long.");
                *kept = true;
            } else {
                *kept = h + size < source_length;
            }
        }
    }
    // Only the header is withheld here: a refused encoder may already have left bytes in body. The
    // stored copy overwrites them when it fits; compress_buffer_try_compress leaves them as they
    // are.
    if (!*kept)
        return;
    compress_header header;
    compress_header_init(&header, header_version, algorithm, 0);
    // Must follow the encoder, because the header is built from the finished body and its size.
    compress_header_set(&header, header_version, true, algorithm == COMPRESS_RLC, true, source, source_length,
                        body, size);
    compress_header_write(&header, destination);
    compress_header_retire(&header);
    *out_block_size = h + size;
}

// The assertions both compress entry points make; clears the block size.
void check_compress_arguments(uint32_t header_version, const void *source, uwide source_length,
                              const void *destination, uwide destination_size, uwide *out_block_size) {
    TL_ASSERT(header_version == 2 || header_version == 3, "Invalid compress header version specified.");
    TL_ASSERT(source_length <= UINT32_MAX, "Source is too large for a compressed block.");
    check_buffers(source, source_length, destination, destination_size);
    TL_ASSERT(out_block_size != nullptr, "Buffer is NULL.");
    *out_block_size = 0;
}

}  // namespace

// Tries the encoder first and falls back to store, so the caller gets either a complete block or
// an error with *out_block_size still 0.
errstack_t *compress_buffer_compress(uint32_t algorithm, uint32_t header_version, const void *source,
                                     uwide source_length, void *destination, uwide destination_size,
                                     uwide *out_block_size) {
    check_compress_arguments(header_version, source, source_length, destination, destination_size, out_block_size);
    const uwide h = compress_header_size(header_version);
    if (destination_size < h) {
        errstack_t *error = es_create(COMPRESS_ERROR_DESTINATION, "Internal reference #3B0F3DB3.");
        es_push(error, "Destination buffer is too small: %llu vs %llu.",
                static_cast<unsigned long long>(source_length), static_cast<unsigned long long>(destination_size));
        // The stored copy is still tried; its own error is not the one reported.
        uwide ignored = 0;
        errstack_t *discarded = store(header_version, source, source_length, destination, destination_size, &ignored);
        if (discarded != nullptr)
            es_destroy(discarded);
        return error;
    }
    bool kept = false;
    try_encode(algorithm, header_version, source, source_length, destination, destination_size, out_block_size,
               &kept);
    // The fallback can need more room than the encoded block would have. With a 100-byte source
    // and a 110-byte destination, a 67-byte body fits, but if the encoder gains nothing the stored
    // block needs 132 bytes and the call returns the destination error.
    if (!kept)
        return store(header_version, source, source_length, destination, destination_size, out_block_size);
    return nullptr;
}

bool compress_buffer_try_compress(uint32_t algorithm, uint32_t header_version, const void *source,
                                  uwide source_length, void *destination, uwide destination_size,
                                  uwide *out_block_size) {
    check_compress_arguments(header_version, source, source_length, destination, destination_size, out_block_size);
    // Too little room is an ordinary false here, where compress_buffer_compress returns an error.
    if (destination_size < compress_header_size(header_version))
        return false;
    bool kept = false;
    try_encode(algorithm, header_version, source, source_length, destination, destination_size, out_block_size,
               &kept);
    return kept;
}

errstack_t *compress_buffer_decompress(const void *block, uwide block_size, void *destination,
                                       uwide destination_size, uwide *out_length) {
    check_buffers(block, block_size, destination, destination_size);
    TL_ASSERT(out_length != nullptr, "Buffer is NULL.");
    *out_length = 0;
    compress_header header;
    // A failed read returns at once, without compress_header_retire. After a successful read every
    // path must reach the retire at the end, so later failures are carried in error instead of
    // returning early.
    errstack_t *error = compress_header_read(&header, block, block_size, true);
    if (error != nullptr)
        return error;
    // From here on the verified header guarantees block_size >= 32 + compressed length
    // and compressed length <= uncompressed length.
    const uint8_t *body = static_cast<const uint8_t *>(block) + COMPRESS_HEADER_SIZE;
    const uwide compressed_length = header.compressed_length;
    const uwide uncompressed_length = header.uncompressed_length;
    bool had_crc = false;
    // Receives all bytes behind the header, not just compressed_length of them. had_crc is kept
    // because it later selects the code of a decoding failure.
    error = compress_header_verify_compressed(&header, body, block_size - COMPRESS_HEADER_SIZE, &had_crc);
    const uint32_t algorithm = header.algorithm;
    if (error == nullptr && algorithm > LAST_DECOMPRESSIBLE)
        error = es_create(COMPRESS_ERROR_ALGORITHM, "Unknown compression algorithm (%u).", algorithm);
    if (error == nullptr && !compress_can_decompress(algorithm))
        error = es_create(COMPRESS_ERROR_ALGORITHM, "Cannot decompress %s compressed blocks.",
                          ALGORITHMS[algorithm].description);
    if (error == nullptr && header.compressed != 0) {
        const decompress_fn decompress = ALGORITHMS[algorithm].decompress;
        // decompress_fn has no parameter for the destination's size and is told to produce
        // uncompressed_length bytes, so this test has to come before the call.
        if (destination_size < uncompressed_length) {
            error = too_small("1624F11B", "Destination buffer is too small.");
        } else if (!decompress(body, compressed_length, destination, uncompressed_length)) {
            error = decode_error(had_crc, "Decompression failed.");
        } else {
            error = compress_header_verify_uncompressed(&header, destination, uncompressed_length);
            if (error != nullptr) {
                // The verifier's own error is replaced, since the code must depend on had_crc: 2
                // when the compressed bytes had matched their CRC, 1 when there was none to
                // compare. It is destroyed first or it would leak. *out_length stays 0 although
                // the destination already holds decoded bytes.
                es_destroy(error);
                error = decode_error(had_crc, "Uncompressed body CRC check failed.");
            } else {
                *out_length = uncompressed_length;
            }
        }
    } else if (error == nullptr) {
        // A stored body is its own output, so compressed_length governs both the room needed and
        // the length reported.
        if (destination_size < compressed_length) {
            error = too_small("6741931E", "Destination buffer is too small.");
        } else {
            if (compressed_length > 0)
                std::memcpy(destination, body, compressed_length);
            *out_length = compressed_length;
        }
    }
    compress_header_retire(&header);
    return error;
}

errstack_t *compress_buffer_verify(const void *block, uwide block_size, uwide expected_length) {
    TL_ASSERT(block != nullptr, "Buffer is NULL.");
    compress_header header;
    errstack_t *error = compress_header_read(&header, block, block_size, true);
    if (error != nullptr)
        return error;
    // Demands an exact size: with a compressed length of 68 the block must be 100 bytes, and 101
    // is refused. This also ensures that the CRC below reads only bytes inside the block, so it
    // has to come first.
    if (block_size != COMPRESS_HEADER_SIZE + uwide{header.compressed_length})
        error = es_create(COMPRESS_ERROR_CORRUPT, "Unexpected compressed length.");
    else if (header.uncompressed_length != expected_length)
        error = es_create(COMPRESS_ERROR_CORRUPT, "Unexpected uncompressed length.");
    else
        error = compress_header_verify_compressed(&header, static_cast<const uint8_t *>(block) + COMPRESS_HEADER_SIZE,
                                                  header.compressed_length, nullptr);
    compress_header_retire(&header);
    return error;
}

uint32_t compress_id_from_name(const char *text) {
    if (text == nullptr)
        return COMPRESS_UNKNOWN;
    for (const name_id_t &n : NAMES)
        if (tl_string_equal(text, n.name, TL_CASE_INSENSITIVE))
            return n.id;
    return COMPRESS_UNKNOWN;
}

// NULL stands both for an id outside the table and for a row without a name, so callers must test
// the result before printing it.
const char *compress_name(uint32_t id) { return id < ALGORITHM_COUNT ? ALGORITHMS[id].name : nullptr; }

const char *compress_description(uint32_t id) {
    // These rows hold a NULL description because the text comes from the library at run time. A
    // new row with a NULL description needs a case here, or callers get NULL.
    switch (id) {
    case COMPRESS_GZIP:
    case COMPRESS_FAST_GZIP:
        return cf_zlib_description();
    case COMPRESS_BZIP2:
        return cf_bzip2_description();
    default:
        return id < ALGORITHM_COUNT ? ALGORITHMS[id].description : nullptr;
    }
}

bool compress_can_decompress(uint32_t id) { return !compress_is_name_only(id); }

// Must list the same ids as the table rows without a name. Those rows need a description, as the
// error messages print it. Ids above 11 give false, so this is no substitute for a range check
// before indexing.
bool compress_is_name_only(uint32_t id) {
    return id == COMPRESS_LZ || id == COMPRESS_PLAYBACK_LZ || id == COMPRESS_UNKNOWN;
}
