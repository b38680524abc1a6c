/*
 * Converts between the in-memory record and the 32 bytes in front of a block, and compares the
 * stored CRCs with the data. On the writing side a record goes through init, then set, which fills
 * in lengths and CRCs, then write. On the reading side, read tests the block, parses it into a
 * record and optionally verifies the header, after which the two verify functions compare body
 * bytes with the record. The version byte picks one CRC function for the header and both bodies,
 * so it must be settled before a CRC is computed. The magic words are set by init and overwritten
 * by retire, and most functions that take a filled record check them first.
 */
#include "compress/compress_header.h"

#include <cstring>

#include "base/assertion.h"
#include "hash/sf_crc32.h"
#include "hash/tl_sf_crc32c.h"

static constexpr const char *AS_MODULE = "compress_header";

namespace {

constexpr uint8_t HEADER_MARK = 0xFE;
constexpr uint8_t FLAG_UNCOMPRESSED_CRC = 0x01;
constexpr uint8_t FLAG_COMPRESSED_CRC = 0x02;
constexpr uwide CRC_OFFSET = 28;  // the header CRC covers bytes 0 to 27
// Answer of compress_block_algorithm for a block that is not recognisable, where no algorithm byte
// can be read.
constexpr uint32_t ALGORITHM_UNKNOWN = 11;

const char *const NOT_RECOGNISED = "Header is corrupt or of an unrecognized version.";

// The version's CRC function; every CRC of a block uses the same one.
uint32_t version_crc(uint32_t version, const void *data, uwide length) {
    static constexpr uint8_t NOTHING = 0;
    // The CRC functions then get a pointer to a real byte even for a zero length, and none of it
    // counts towards the result.
    if (length == 0)
        data = &NOTHING;  // an empty buffer may come as NULL
    switch (version) {
    case 2:
        return sf_crc32_compute(data, length);
    case 3:
        return tl_sf_crc32c_compute(data, length);
    default:
        // Reached for version 0 too, which init accepts as a placeholder, so a record needs set or
        // parse before a CRC is taken.
        TL_FAIL("Invalid version passed.");
        return 0;
    }
}

// Shifting makes the stored order independent of the machine's own: 300, which is 0x0000012C, is
// stored as 00 00 01 2C.
void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t *p) {
    // Each byte is widened to uint32_t before its shift, because a plain uint8_t would be promoted
    // to signed int and a top byte of 0x80 or more would not fit after a shift by 24.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Block lengths are stored in four bytes, so the assertion has to come before the narrowing cast,
// which would silently drop the high bits.
uint32_t to_u32(uwide length) {
    TL_ASSERT(length <= UINT32_MAX, "Length does not fit a compressed block.");
    return static_cast<uint32_t>(length);
}

// Fills `header` from a recognisable block.
void parse(compress_header *header, const uint8_t *block, uwide block_size) {
    TL_ASSERT(block_size >= COMPRESS_HEADER_SIZE, "Compressed block is too small.");
    // Callers test the block with compress_block_is_recognisable first, so a malformed block
    // becomes an error object there and does not reach these assertions.
    TL_ASSERT(block[0] == HEADER_MARK && (block[4] == 2 || block[4] == 3), "Not a V2 compressed block.");
    // Init clears the whole record and derives the compressed flag from the algorithm byte, so it
    // must run before the fields below are filled in.
    compress_header_init(header, block[4], block[1], block[2]);
    header->compressed_length = get_be32(block + 5);
    header->compressed_crc = get_be32(block + 9);
    header->uncompressed_length = get_be32(block + 13);
    header->uncompressed_crc = get_be32(block + 17);
    // Flag bits other than these two are ignored here. The CRC words above are copied even when
    // their flag is clear, so the presence word decides whether they mean anything.
    header->uncompressed_crc_present = (block[3] & FLAG_UNCOMPRESSED_CRC) != 0 ? 1 : 0;
    header->compressed_crc_present = (block[3] & FLAG_COMPRESSED_CRC) != 0 ? 1 : 0;
}

}  // namespace

uwide compress_header_size(uint32_t version) {
    switch (version) {
    case 2:
    case 3:
        return COMPRESS_HEADER_SIZE;
    default:
        TL_FAIL("Switch defaulted.");
        return COMPRESS_HEADER_SIZE;
    }
}

void compress_header_init(compress_header *header, uint32_t version, uint32_t algorithm, uint32_t second_byte) {
    TL_ASSERT(header != nullptr, "NULL.");
    // Version 0 stands for a record whose version is still open; it cannot be written until set
    // has replaced it with 2 or 3.
    TL_ASSERT(version == 2 || version == 3 || version == 0, "Invalid version passed.");
    *header = compress_header{};
    header->magic1 = COMPRESS_HEADER_MAGIC1;
    header->version = version;
    header->algorithm = algorithm;
    header->second_byte = second_byte;
    header->compressed = algorithm != 0 ? 1 : 0;
    header->magic2 = COMPRESS_HEADER_MAGIC2;
}

// Algorithm and second byte stay as init left them. The compressed flag is kept only in memory:
// write does not store it, and a later parse derives it again from the algorithm byte.
void compress_header_set(compress_header *header, uint32_t version, bool compressed, bool uncompressed_crc,
                         bool compressed_crc, const void *uncompressed, uwide uncompressed_length,
                         const void *body, uwide compressed_length) {
    compress_header_check(header, TL_CHECK_MEDIUM);
    TL_ASSERT(version == 2 || version == 3, "Invalid version passed.");
    header->version = version;
    header->compressed = compressed ? 1 : 0;
    header->uncompressed_length = to_u32(uncompressed_length);
    header->compressed_length = to_u32(compressed_length);
    header->uncompressed_crc_present = uncompressed_crc ? 1 : 0;
    // The buffer is read only when its CRC is wanted; otherwise the pointer is not used and the
    // field becomes 0.
    header->uncompressed_crc = uncompressed_crc ? version_crc(version, uncompressed, uncompressed_length) : 0;
    header->compressed_crc_present = compressed_crc ? 1 : 0;
    header->compressed_crc = compressed_crc ? version_crc(version, body, compressed_length) : 0;
}

void compress_header_write(const compress_header *header, void *destination) {
    compress_header_check(header, TL_CHECK_MEDIUM);
    if (header->version != 2 && header->version != 3)
        TL_FAIL("Switch defaulted.");
    uint8_t *out = static_cast<uint8_t *>(destination);
    // Bytes 21 to 27 are not assigned below but are covered by the header CRC, so they must be
    // cleared for the result not to depend on what the destination held.
    std::memset(out, 0, COMPRESS_HEADER_SIZE);
    out[0] = HEADER_MARK;
    out[1] = static_cast<uint8_t>(header->algorithm);
    out[2] = static_cast<uint8_t>(header->second_byte);
    out[3] = static_cast<uint8_t>((header->uncompressed_crc_present != 0 ? FLAG_UNCOMPRESSED_CRC : 0) |
                                  (header->compressed_crc_present != 0 ? FLAG_COMPRESSED_CRC : 0));
    out[4] = static_cast<uint8_t>(header->version);
    put_be32(out + 5, header->compressed_length);
    put_be32(out + 9, header->compressed_crc);
    put_be32(out + 13, header->uncompressed_length);
    put_be32(out + 17, header->uncompressed_crc);
    // Must stay last, since it covers the 28 bytes written above, the flags and version included.
    put_be32(out + CRC_OFFSET, version_crc(header->version, out, CRC_OFFSET));
}

bool compress_block_is_recognisable(const void *block, uwide block_size) {
    // The size test comes first so that bytes 0 and 4 are known to exist. Because it uses <=,
    // callers may subtract the header size from a recognisable block's size and still have at
    // least 1.
    if (block == nullptr || block_size <= COMPRESS_HEADER_SIZE)
        return false;
    const uint8_t *b = static_cast<const uint8_t *>(block);
    return b[0] == HEADER_MARK && (b[4] == 2 || b[4] == 3);
}

errstack_t *compress_header_read(compress_header *header, const void *block, uwide block_size, bool verify) {
    TL_ASSERT(header != nullptr, "NULL.");
    // A refused block leaves the caller's record untouched, so it has not been made live at this
    // point.
    if (!compress_block_is_recognisable(block, block_size))
        return es_create(COMPRESS_ERROR_HEADER, "%s", NOT_RECOGNISED);
    const uint8_t *b = static_cast<const uint8_t *>(block);
    parse(header, b, block_size);
    // From here on the record is live and filled, also when one of the checks below returns an
    // error.
    if (!verify)
        return nullptr;
    // The CRC is compared before the lengths are judged, so damage to the length fields is
    // normally reported as a CRC failure.
    if (version_crc(header->version, b, CRC_OFFSET) != get_be32(b + CRC_OFFSET))
        return es_create(COMPRESS_ERROR_CORRUPT, "Header CRC check failed.");
    // The subtraction cannot wrap, since a recognisable block is longer than 32 bytes. For a block
    // of 100 bytes a compressed length of 68 passes and 69 fails; bytes beyond the body are
    // accepted, and so are two equal lengths.
    if (block_size - COMPRESS_HEADER_SIZE < header->compressed_length ||
        header->compressed_length > header->uncompressed_length)
        return es_create(COMPRESS_ERROR_CORRUPT, "Header data corrupt.");
    return nullptr;
}

errstack_t *compress_header_verify_compressed(const compress_header *header, const void *body, uwide body_size,
                                              bool *had_crc) {
    compress_header_check(header, TL_CHECK_MEDIUM);
    const bool present = header->compressed_crc_present != 0;
    // Written before the comparison, so the caller learns that a CRC was present even when the
    // result is an error.
    if (had_crc != nullptr)
        *had_crc = present;
    // The CRC runs over `body_size` bytes, not over the recorded compressed length, so the caller
    // must pass exactly the body without trailing bytes.
    if (present && version_crc(header->version, body, body_size) != header->compressed_crc)
        return es_create(COMPRESS_ERROR_CORRUPT, "Compressed body CRC check failed.");
    return nullptr;
}

errstack_t *compress_header_verify_uncompressed(const compress_header *header, const void *bytes, uwide length) {
    compress_header_check(header, TL_CHECK_MEDIUM);
    // Without a stored CRC the bytes are not read at all, and success then says nothing about
    // them.
    if (header->uncompressed_crc_present != 0 &&
        version_crc(header->version, bytes, length) != header->uncompressed_crc)
        return es_create(COMPRESS_ERROR_CORRUPT, "Uncompressed body CRC check failed.");
    return nullptr;
}

uint32_t compress_header_version(const compress_header *header) {
    compress_header_check(header, TL_CHECK_MEDIUM);
    return header->version;
}

uint32_t compress_header_algorithm(const compress_header *header) {
    compress_header_check(header, TL_CHECK_MEDIUM);
    return header->algorithm;
}

uint32_t compress_header_second_byte(const compress_header *header) {
    compress_header_check(header, TL_CHECK_MEDIUM);
    return header->second_byte;
}

bool compress_header_compressed(const compress_header *header) {
    compress_header_check(header, TL_CHECK_MEDIUM);
    return header->compressed != 0;
}

uwide compress_header_compressed_length(const compress_header *header) {
    compress_header_check(header, TL_CHECK_MEDIUM);
    return header->compressed_length;
}

uwide compress_header_uncompressed_length(const compress_header *header) {
    compress_header_check(header, TL_CHECK_MEDIUM);
    return header->uncompressed_length;
}

errstack_t *compress_block_check(const void *block, uwide block_size) {
    compress_header header{};
    errstack_t *error = compress_header_read(&header, block, block_size, true);
    // Runs on both paths. Retire does not check the magic words, so it also accepts the zeroed
    // record that a refused block leaves behind.
    compress_header_retire(&header);
    return error;
}

uint32_t compress_block_algorithm(const void *block, uwide block_size) {
    if (!compress_block_is_recognisable(block, block_size))
        return ALGORITHM_UNKNOWN;
    // The byte is returned as it stands, without a CRC check or a test that the number is a known
    // algorithm.
    return static_cast<const uint8_t *>(block)[1];
}

errstack_t *compress_header_read_lengths(const void *block, uwide block_size, uwide *uncompressed_length,
                                         uwide *block_length) {
    compress_header header{};
    errstack_t *error = compress_header_read(&header, block, block_size, false);
    // On an error neither out parameter is written, so callers must not use them then.
    if (error == nullptr) {
        if (uncompressed_length != nullptr)
            *uncompressed_length = header.uncompressed_length;
        if (block_length != nullptr)
            *block_length = COMPRESS_HEADER_SIZE + uwide{header.compressed_length};
    }
    compress_header_retire(&header);
    return error;
}

void compress_header_retire(compress_header *header) {
    TL_ASSERT(header != nullptr, "NULL.");
    // After this, compress_header_check fails at "Mag1.", which exposes use of a retired record.
    header->magic1 = COMPRESS_HEADER_DEAD1;
    header->magic2 = COMPRESS_HEADER_DEAD2;
}

void compress_header_check(const compress_header *header, uint32_t strength) {
    TL_ASSERT(strength == TL_CHECK_LIGHT || strength == TL_CHECK_MEDIUM || strength == TL_CHECK_FULL,
              "Invalid check strength.");
    // The return keeps the magic words from being read through NULL when the assertion handler
    // returns.
    if (header == nullptr) {
        TL_FAIL("NULL.");
        return;
    }
    TL_ASSERT(header->magic1 == COMPRESS_HEADER_MAGIC1, "Mag1.");
    TL_ASSERT(header->magic2 == COMPRESS_HEADER_MAGIC2, "Mag2.");
}
