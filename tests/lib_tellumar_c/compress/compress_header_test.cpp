// The block header: exact bytes, CRC protection of every header byte, the
// recognisability rule and the checks of the verified read.
#include "compress/compress_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "compress/compress.h"
#include "hash/sf_crc32.h"
#include "support/assert_capture.h"

namespace compress_header_test {

namespace {

using Bytes = std::vector<uint8_t>;

// The stored version-2 block of "abc", byte by byte.
const Bytes kStoredAbc = {0xFE, 0x00, 0x00, 0x00, 0x02,  // mark, algorithm, second byte, flags, version
                          0x00, 0x00, 0x00, 0x03,        // compressed length
                          0x00, 0x00, 0x00, 0x00,        // compressed CRC
                          0x00, 0x00, 0x00, 0x03,        // uncompressed length
                          0x00, 0x00, 0x00, 0x00,        // uncompressed CRC
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x13, 0x0E, 0x79, 0xCA,        // CRC-32 of bytes 0 to 27
                          'a',  'b',  'c'};

// Consumes the stack, so the code is read before es_destroy. A null pointer means success and
// gives 0.
int32_t code_of(errstack_t *error) {
    const int32_t code = es_get_code_or_zero(error);
    if (error != nullptr)
        es_destroy(error);
    return code;
}

// Code and newest entry of a result; the stack is consumed.
std::pair<int32_t, std::string> result_of(errstack_t *error) {
    if (error == nullptr)
        return {0, ""};
    // Entries run from oldest to newest, so the last sits at count - 1. Building the std::string
    // copies the text, which has to happen before es_destroy.
    std::pair<int32_t, std::string> r{es_get_code(error), error->entries[error->count - 1]};
    es_destroy(error);
    return r;
}

class CompressHeader : public testing::Test {
protected:
    // The guard keeps es_initialise from running again when an earlier test in the same process
    // has already called it.
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
};

TEST_F(CompressHeader, StoredAbcIsExactBytes) {
    // Written by the header functions ...
    Bytes block(35);
    // The calls go in the order init, set, write, retire. The header functions place the 32 header
    // bytes, and the body is copied in behind them separately.
    compress_header header;
    compress_header_init(&header, 2, 0, 0);
    // The three flags are, in order: compressed, keep the uncompressed CRC, keep the compressed
    // CRC. The uncompressed data follows, then the compressed data. A stored block passes the same
    // bytes for both and leaves both CRC fields zero.
    compress_header_set(&header, 2, false, false, false, "abc", 3, "abc", 3);
    compress_header_write(&header, block.data());
    compress_header_retire(&header);
    std::memcpy(block.data() + 32, "abc", 3);
    EXPECT_EQ(block, kStoredAbc);
    // ... and by the dispatcher's stored fallback.
    Bytes out(64);
    uwide size = 0;
    ASSERT_EQ(compress_buffer_compress(COMPRESS_NONE, 2, "abc", 3, out.data(), out.size(), &size), nullptr);
    out.resize(size);
    EXPECT_EQ(out, kStoredAbc);
    // The header CRC is the standard CRC-32 of the first 28 bytes.
    EXPECT_EQ(sf_crc32_compute(kStoredAbc.data(), 28), 0x130E79CAu);
}

TEST_F(CompressHeader, ReadParsesEveryField) {
    Bytes block(32 + 5);
    compress_header header;
    compress_header_init(&header, 3, COMPRESS_RLC, 0);
    // Five body bytes stand for eleven source bytes, so a mix-up of the two lengths or the two
    // CRCs would show. The body need not be real RLC data, as nothing here decodes it.
    compress_header_set(&header, 3, true, true, true, "hello world", 11, "12345", 5);
    compress_header_write(&header, block.data());
    std::memcpy(block.data() + 32, "12345", 5);
    EXPECT_EQ(block[3], 0x03);
    EXPECT_EQ(block[4], 3);
    compress_header read;
    ASSERT_EQ(compress_header_read(&read, block.data(), block.size(), true), nullptr);
    EXPECT_EQ(compress_header_version(&read), 3u);
    EXPECT_EQ(compress_header_algorithm(&read), static_cast<uint32_t>(COMPRESS_RLC));
    EXPECT_EQ(compress_header_second_byte(&read), 0u);
    EXPECT_TRUE(compress_header_compressed(&read));
    EXPECT_EQ(compress_header_compressed_length(&read), 5u);
    EXPECT_EQ(compress_header_uncompressed_length(&read), 11u);
    EXPECT_EQ(read.compressed_crc, header.compressed_crc);
    EXPECT_EQ(read.uncompressed_crc, header.uncompressed_crc);
    bool had_crc = false;
    EXPECT_EQ(compress_header_verify_compressed(&read, "12345", 5, &had_crc), nullptr);
    EXPECT_TRUE(had_crc);
    EXPECT_EQ(compress_header_verify_uncompressed(&read, "hello world", 11), nullptr);
    EXPECT_EQ(result_of(compress_header_verify_compressed(&read, "12346", 5, nullptr)),
              std::make_pair(1, std::string("Compressed body CRC check failed.")));
    EXPECT_EQ(result_of(compress_header_verify_uncompressed(&read, "hello worle", 11)),
              std::make_pair(1, std::string("Uncompressed body CRC check failed.")));
    compress_header_retire(&header);
    compress_header_retire(&read);
}

TEST_F(CompressHeader, AbsentCrcsVerifyTrivially) {
    compress_header header;
    ASSERT_EQ(compress_header_read(&header, kStoredAbc.data(), kStoredAbc.size(), true), nullptr);
    // Starts as true so that the false below proves the function wrote it. kStoredAbc has no CRC
    // flag set, so even contents other than abc pass.
    bool had_crc = true;
    EXPECT_EQ(compress_header_verify_compressed(&header, "xyz", 3, &had_crc), nullptr);
    EXPECT_FALSE(had_crc);
    EXPECT_EQ(compress_header_verify_uncompressed(&header, "xyz", 3), nullptr);
    EXPECT_FALSE(compress_header_compressed(&header));
}

TEST_F(CompressHeader, EveryHeaderByteIsProtected) {
    // Bytes 28 to 31 are left out because they hold the CRC itself.
    for (size_t i = 0; i < 28; ++i) {
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            Bytes block = kStoredAbc;
            block[i] ^= flip;
            SCOPED_TRACE(testing::Message() << "byte " << i << " ^ " << int{flip});
            compress_header header;
            const auto [code, text] = result_of(compress_header_read(&header, block.data(), block.size(), true));
            // Version 2 with its low bit flipped becomes 3, which is recognised, so that flip gets
            // as far as the CRC check. The other two give 0x82 and 0xFD and end early with code 4,
            // as does every flip of the mark in byte 0.
            if (i == 0 || (i == 4 && block[4] != 3)) {
                // The mark and the version decide recognisability before any CRC.
                EXPECT_EQ(code, 4);
                EXPECT_EQ(text, "Header is corrupt or of an unrecognized version.");
                continue;
            }
            EXPECT_EQ(code, 1);
            EXPECT_EQ(text, "Header CRC check failed.");
            // The lengths can still be read without verification.
            uwide uncompressed = 0, total = 0;
            EXPECT_EQ(compress_header_read_lengths(block.data(), block.size(), &uncompressed, &total), nullptr);
            EXPECT_EQ(code_of(compress_block_check(block.data(), block.size())), 1);
        }
    }
}

TEST_F(CompressHeader, Recognisability) {
    EXPECT_TRUE(compress_block_is_recognisable(kStoredAbc.data(), kStoredAbc.size()));
    // A header-only block of 32 bytes is not recognisable.
    Bytes empty(32);
    uwide size = 0;
    // An empty source gives a header with no body, which is too short to be recognised. Turning
    // verification off does not lift this rule: the read below still returns code 4.
    ASSERT_EQ(compress_buffer_compress(COMPRESS_LZ_JB, 2, "", 0, empty.data(), empty.size(), &size), nullptr);
    EXPECT_EQ(size, 32u);
    EXPECT_FALSE(compress_block_is_recognisable(empty.data(), empty.size()));
    compress_header header;
    EXPECT_EQ(result_of(compress_header_read(&header, empty.data(), empty.size(), false)),
              std::make_pair(4, std::string("Header is corrupt or of an unrecognized version.")));
    // 11 is the id for an unknown algorithm, returned here although byte 1 of the block holds 0.
    EXPECT_EQ(compress_block_algorithm(empty.data(), empty.size()), 11u);
    EXPECT_EQ(code_of(compress_header_read_lengths(empty.data(), empty.size(), nullptr, nullptr)), 4);
    EXPECT_FALSE(compress_block_is_recognisable(nullptr, 100));
    for (uint8_t version : {0, 1, 4, 0xFF}) {
        Bytes block = kStoredAbc;
        block[4] = version;
        EXPECT_FALSE(compress_block_is_recognisable(block.data(), block.size()));
        EXPECT_EQ(compress_block_algorithm(block.data(), block.size()), 11u);
    }
    Bytes block = kStoredAbc;
    // The header CRC is now wrong and the id is still returned, so a caller cannot take this
    // answer as verified.
    block[1] = 9;
    EXPECT_EQ(compress_block_algorithm(block.data(), block.size()), 9u);
}

TEST_F(CompressHeader, ReadLengthsWithoutVerification) {
    Bytes block = kStoredAbc;
    block[8] = 0x40;  // compressed length 0x40, beyond the block: still reported
    uwide uncompressed = 0, total = 0;
    ASSERT_EQ(compress_header_read_lengths(block.data(), block.size(), &uncompressed, &total), nullptr);
    EXPECT_EQ(uncompressed, 3u);
    EXPECT_EQ(total, 32u + 0x40);
}

// Rewrites the header CRC of a version-2 block after a field was changed.
void reseal(Bytes &block) {
    // CRC-32 suits version 2 only; a version 3 header sealed this way fails its check. The loop
    // stores the value with the most significant byte first: i = 0 shifts by 24, i = 3 by 0.
    const uint32_t crc = sf_crc32_compute(block.data(), 28);
    for (int i = 0; i < 4; ++i)
        block[28 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

TEST_F(CompressHeader, InconsistentLengthsAreCorrupt) {
    struct Case {
        const char *what;
        uint8_t compressed_length;
        uint8_t uncompressed_length;
        size_t block_size;
    };
    // The first case needs 32 + 4 = 36 bytes and has 35. The second fits its block but claims 3
    // body bytes for 2 source bytes.
    const Case cases[] = {
        {"body shorter than its length", 4, 4, 35},
        {"compressed longer than uncompressed", 3, 2, 35},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes block = kStoredAbc;
        block[8] = c.compressed_length;
        block[16] = c.uncompressed_length;
        // Without a fresh CRC the read would stop at the header CRC error and not reach the length
        // checks.
        reseal(block);
        compress_header header;
        EXPECT_EQ(result_of(compress_header_read(&header, block.data(), c.block_size, true)),
                  std::make_pair(1, std::string("Header data corrupt.")));
        // The same header is accepted with verification off, so a caller who skips it must compare
        // the lengths with the block itself.
        EXPECT_EQ(compress_header_read(&header, block.data(), c.block_size, false), nullptr);
    }
    // A huge compressed length must not wrap around the size check.
    Bytes block = kStoredAbc;
    // Both lengths become 0xFFFFFFFF, which keeps the compressed one from exceeding the other and
    // leaves the size check to fail. In 32-bit arithmetic 32 + 0xFFFFFFFF would wrap to 31 and
    // seem to fit into 35 bytes.
    std::memset(block.data() + 5, 0xFF, 4);
    std::memset(block.data() + 13, 0xFF, 4);
    reseal(block);
    compress_header header;
    EXPECT_EQ(result_of(compress_header_read(&header, block.data(), block.size(), true)),
              std::make_pair(1, std::string("Header data corrupt.")));
}

TEST_F(CompressHeader, VersionsUseTheirOwnCrc) {
    Bytes v3(35);
    compress_header header;
    compress_header_init(&header, 3, 0, 0);
    compress_header_set(&header, 3, false, false, false, "abc", 3, "abc", 3);
    compress_header_write(&header, v3.data());
    std::memcpy(v3.data() + 32, "abc", 3);
    compress_header read;
    EXPECT_EQ(compress_header_read(&read, v3.data(), v3.size(), true), nullptr);
    // A version-3 header sealed with CRC-32 fails.
    Bytes wrong = kStoredAbc;
    wrong[4] = 3;
    reseal(wrong);
    EXPECT_EQ(result_of(compress_header_read(&read, wrong.data(), wrong.size(), true)),
              std::make_pair(1, std::string("Header CRC check failed.")));
}

TEST_F(CompressHeader, Assertions) {
    EXPECT_ASSERTION(compress_header_size(4), "Switch defaulted.");
    EXPECT_EQ(compress_header_size(2), 32u);
    EXPECT_EQ(compress_header_size(3), 32u);
    compress_header header;
    EXPECT_ASSERTION(compress_header_init(&header, 1, 0, 0), "Invalid version passed.");
    // Init accepts version 0, but no such header can be written, so the write below asserts. The
    // compressed state already follows from the nonzero algorithm, before any call to set.
    compress_header_init(&header, 0, 7, 0);
    EXPECT_TRUE(compress_header_compressed(&header));
    EXPECT_ASSERTION(compress_header_write(&header, Bytes(32).data()), "Switch defaulted.");
    EXPECT_ASSERTION(compress_header_set(&header, 4, true, false, false, "", 0, "", 0), "Invalid version passed.");
    EXPECT_ASSERTION(compress_header_check(nullptr, TL_CHECK_LIGHT), "NULL.");
    EXPECT_ASSERTION(compress_header_check(&header, 5), "Invalid check strength.");
    // A copy is damaged so that header itself stays valid for the retire call below.
    compress_header broken = header;
    broken.magic2 = 0;
    EXPECT_ASSERTION(compress_header_check(&broken, TL_CHECK_MEDIUM), "Mag2.");
    compress_header_retire(&header);
    // Retiring stamps both magic numbers with dead values, so a later accessor call stops at the
    // Mag1 check instead of returning old fields.
    EXPECT_EQ(header.magic1, COMPRESS_HEADER_DEAD1);
    EXPECT_EQ(header.magic2, COMPRESS_HEADER_DEAD2);
    EXPECT_ASSERTION(compress_header_algorithm(&header), "Mag1.");
}

}  // namespace

}  // namespace compress_header_test
