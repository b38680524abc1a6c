/*
 * Exercises the parsed chunklet, a descriptor that points at bytes owned by the caller and carries
 * their lengths, flags and hash, through validation, compression, hash checks, comparison and
 * damaged copies. Most tests take a plain chunklet from the fixture and may then compress it,
 * after which it points into the caller's block; source bytes and block therefore have to outlive
 * it. A block is a 32-byte header followed by the encoded form of a four-byte little-endian length
 * and the data, and some tests build such blocks by hand to get the frame wrong. The tests also
 * pin down how a failure is reported: as an error-stack result, a false answer or an assertion.
 * The last two check whole batches against known answers.
 */
#include "chunking/sq_parsed_chunklet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "blob/sq_blob_chunklet.h"
#include "compress/compress.h"
#include "hash/signature.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace sq_parsed_chunklet_test {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMeta = SQ_PARSED_CHUNKLET_META_DATA;
constexpr uint32_t kCompressed = SQ_PARSED_CHUNKLET_COMPRESSED;
constexpr uint32_t kIncompressible = SQ_PARSED_CHUNKLET_INCOMPRESSIBLE;
constexpr uint32_t kSkipped = SQ_PARSED_CHUNKLET_SKIPPED_FILTER;
constexpr uint32_t kPattern = SQ_PARSED_CHUNKLET_PATTERN;
constexpr uint32_t kHole = SQ_PARSED_CHUNKLET_HOLE;

class ParsedChunkletTest : public testing::Test {
protected:
    // The error stack outlives a single test, so it is set up only if that has not happened yet;
    // the MD5 instance is new for each test and TearDown releases it.
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        md5_ = sg_create(SG_MD5);
    }
    void TearDown() override { sg_destroy(md5_); }

    Bytes md5(const Bytes &data) {
        Bytes digest(16);
        sg_digest_buffer(md5_, data.data(), data.size(), digest.data());
        return digest;
    }

    // A valid uncompressed chunklet over `data` with its MD5.
    sq_parsed_chunklet plain(const Bytes &data) {
        sq_parsed_chunklet chunklet;
        // The digest is a local that ends with this call, which is fine because the chunklet holds
        // its own copy of the hash. The data is only pointed at, so the caller's vector must stay
        // alive and must not be reallocated.
        const Bytes digest = md5(data);
        const auto n = static_cast<uint32_t>(data.size());
        sq_parsed_chunklet_init_checked(&chunklet, data.data(), n, 0, n, n, 0, 0, 0, digest.data(), digest.size());
        return chunklet;
    }

    // Compresses `chunklet` with LZJB version 2 into `block` (kept by the caller).
    void compress(sq_parsed_chunklet *chunklet, Bytes *block, uint32_t algorithm = COMPRESS_LZ_JB,
                  uint32_t version = 2) {
        // The working buffer takes the framed form, four length bytes plus the data, and the block
        // needs 32 header bytes on top: 104 and 136 bytes for a chunklet of 100. On success the
        // chunklet points into the block, so the block must be kept unchanged in size. A failed
        // ASSERT leaves only this helper, not the test, which is why callers look at the flags
        // afterwards.
        Bytes working(chunklet->length + 4);
        block->assign(32 + chunklet->length + 4, 0);
        ASSERT_TRUE(tl_test::ok(sq_parsed_chunklet_compress(chunklet, algorithm, version, working.data(),
                                                            working.size(), block->data(), block->size())));
    }

    sg_instance *md5_ = nullptr;
};

// Repetitive text that every compressor shrinks.
Bytes text_bytes(size_t n) {
    static const char kText[] = "chunklets of a backup stream compress well when they repeat; ";
    Bytes out(n);
    // The - 1 drops the string's terminator, so no zero byte gets into the text and the phrase
    // repeats without a gap.
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(kText[i % (sizeof kText - 1)]);
    return out;
}

Bytes random_bytes(size_t n, uint64_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        // A linear congruential generator that wraps modulo 2^64. The output is the top byte,
        // since the low bits of such a generator repeat after short periods. A seed gives the same
        // bytes on every run, so failures can be reproduced.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = static_cast<uint8_t>(seed >> 56);
    }
    return out;
}

// The framed form that a compressed chunklet's block decodes to: u32 LE length, bytes.
Bytes framed(uint32_t length, const Bytes &data) {
    // The length is a parameter of its own, not taken from the data, so that a test can write a
    // prefix that disagrees with it. A length of 4096 becomes the bytes 00 10 00 00.
    Bytes out(4 + data.size());
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(length >> (8 * i));
    std::copy(data.begin(), data.end(), out.begin() + 4);
    return out;
}

Bytes block_of(const Bytes &source, uint32_t algorithm) {
    // Room for the header plus a body no longer than the source; the resize below cuts the vector
    // down to the real block, so its size can serve as the compressed length.
    Bytes block(32 + source.size());
    uwide size = 0;
    EXPECT_TRUE(tl_test::ok(compress_buffer_compress(algorithm, 2, source.data(), source.size(), block.data(),
                                                     block.size(), &size)));
    block.resize(size);
    return block;
}

}  // namespace

TEST_F(ParsedChunkletTest, ValidityRulesFirstBrokenRuleDecides) {
    const std::string ok;
    // A row can break more than one rule, and the message names the one that is checked first.
    // Compressed, metadata and skipped filter with compressed length 0 breaks two, and the length
    // rule wins. In the valid rows a compressed length equal to the chunklet's 100 is still
    // allowed, and metadata has an input length of its own but an unfiltered length of 0.
    struct Case {
        uint32_t flags;
        uint32_t compressed_length;
        uint32_t input_length;
        uint32_t unfiltered_length;
        uint32_t pattern_word;
        int32_t code;
        std::string message;
    };
    // Length 100 throughout.
    const Case cases[] = {
        {kCompressed, 0, 100, 100, 0, 8, "Compressed length should not be zero for compressed chunklets."},
        {kCompressed | kMeta | kSkipped, 0, 100, 100, 0, 8,
         "Compressed length should not be zero for compressed chunklets."},
        {kCompressed, 101, 100, 100, 0, 8, "Compressed length is bigger than chunklet length."},
        {kCompressed | kIncompressible, 50, 100, 100, 0, 8, "Compressed chunklet is flagged as incompressible."},
        {kCompressed | kPattern, 50, 100, 100, 0x41414141, -1, "Pattern chunklets are not compressed."},
        {0, 50, 100, 100, 0, 8, "Compressed length should be zero for uncompressed chunklets."},
        {kMeta, 0, 30, 100, 0, 8, "Unfiltered length is incorrect."},
        {kMeta | kSkipped, 0, 30, 0, 0, 8, "Chunklet cannot be flagged SKIPPED_FILTER and META_DATA."},
        {kMeta | kPattern, 0, 30, 0, 0, 8, "Meta-data chunklets can't be pattern chunklets."},
        {kMeta, 0, 30, 0, 5, 8, "Non pattern chunklet has pattern."},
        {0, 0, 99, 100, 0, 8, "Input length field is incorrect."},
        {kSkipped, 0, 100, 120, 0, 8, "Unfiltered chunklet shouldn't contain filtered data."},
        {0, 0, 100, 100, 0x41414141, 8, "Non pattern chunklet has pattern."},
        {0, 0, 100, 120, 0, 0, ok},           // metadata lifted out of its stretch
        {kMeta, 0, 30, 0, 0, 0, ok},
        {kPattern, 0, 100, 100, 0x41414141, 0, ok},
        {kPattern | kSkipped, 0, 100, 100, 0x41414141, 0, ok},
        {kCompressed, 60, 100, 100, 0, 0, ok},
        {kCompressed, 100, 100, 100, 0, 0, ok},
        {kSkipped, 0, 100, 100, 0, 0, ok},
        {kIncompressible, 0, 100, 100, 0, 0, ok},
    };
    const Bytes data(100, 0x41);
    const Bytes digest = md5(data);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message + " flags " + std::to_string(c.flags));
        sq_parsed_chunklet chunklet;
        // The fields are stored even when init returns an error, since validate is then run on the
        // same chunklet and must find the same rule. Init puts its own message on top of the
        // rule's, validate reports the rule alone, and init_checked turns it into an assertion.
        errstack_t *error = sq_parsed_chunklet_init(&chunklet, data.data(), 100, c.compressed_length, c.input_length,
                                                    c.unfiltered_length, c.flags, 9, c.pattern_word, digest.data(),
                                                    digest.size());
        if (c.message.empty()) {
            EXPECT_TRUE(tl_test::ok(error));
            EXPECT_TRUE(tl_test::ok(sq_parsed_chunklet_validate(&chunklet)));
            continue;
        }
        tl_test::expect_error(error, c.code, {c.message, "Parsed chunklet structure is invalid."});
        tl_test::expect_error(sq_parsed_chunklet_validate(&chunklet), c.code, {c.message});
        EXPECT_ASSERTION(sq_parsed_chunklet_init_checked(&chunklet, data.data(), 100, c.compressed_length,
                                                         c.input_length, c.unfiltered_length, c.flags, 9,
                                                         c.pattern_word, digest.data(), digest.size()),
                         c.message);
    }
}

TEST_F(ParsedChunkletTest, AccessorsAndSpecialChunklets) {
    // A pattern chunklet of 0x41 carries the byte in all four bytes of its pattern word.
    const Bytes data(100, 0x41);
    const Bytes digest = md5(data);
    sq_parsed_chunklet pattern;
    sq_parsed_chunklet_init_checked(&pattern, data.data(), 100, 0, 100, 100, kPattern, 7, 0x41414141, digest.data(),
                                    digest.size());
    EXPECT_EQ(sq_parsed_chunklet_get_pattern(&pattern), 0x41414141u);
    EXPECT_EQ(sq_parsed_chunklet_get_filter_word(&pattern), 7u);
    EXPECT_EQ(sq_parsed_chunklet_get_hash_width(&pattern), 16u);
    // Builds the expected key from byte 7 down to byte 0, so digest[0] ends up lowest. This is the
    // order in which the hash record forms its key.
    uint64_t key = 0;
    for (int i = 7; i >= 0; --i)
        key = key << 8 | digest[i];
    EXPECT_EQ(sq_parsed_chunklet_hash_key(&pattern), key);

    // A hole carries no data; a zero-length pattern chunklet may carry lifted metadata only.
    sq_parsed_chunklet hole;
    EXPECT_TRUE(tl_test::ok(sq_parsed_chunklet_init(&hole, nullptr, 65536, 0, 65536, 65536, kPattern | kHole, 0, 0,
                                                    digest.data(), digest.size())));
    sq_parsed_chunklet empty;
    EXPECT_TRUE(tl_test::ok(
        sq_parsed_chunklet_init(&empty, nullptr, 0, 0, 0, 512, kPattern, 0, 0, digest.data(), digest.size())));

    EXPECT_ASSERTION(tl_test::ok(sq_parsed_chunklet_validate(nullptr)), "Parsed chunklet is NULL.");
    // The digest has only 16 bytes, so the width must be refused before the hash is copied, or the
    // call would read beyond the vector.
    EXPECT_ASSERTION(sq_parsed_chunklet_init_checked(&empty, nullptr, 0, 0, 0, 0, 0, 0, 0, digest.data(), 33),
                     "Chunklet hash width larger than maximum hash width.");
}

TEST_F(ParsedChunkletTest, HashKeyMatchesTheBlobChunkletsPartialHash) {
    const Bytes data = text_bytes(300);
    sq_parsed_chunklet chunklet = plain(data);
    const Bytes digest = md5(data);
    sq_blob_chunklet_t *record = sq_blob_chunklet_create(16);
    sq_blob_chunklet_set_entry(record, 0, digest.data(), digest.size(), 3, 300, 300, 0);
    EXPECT_TRUE(sq_parsed_chunklet_same_partial_hash(&chunklet, record));
    Bytes other = digest;
    // Byte 7 is the last one inside the eight-byte key and byte 8 the first one outside it, so the
    // two flips mark the boundary from both sides. A partial match is therefore no proof that the
    // full hashes agree.
    other[7] ^= 1;
    sq_blob_chunklet_set_entry(record, 0, other.data(), other.size(), 3, 300, 300, 0);
    EXPECT_FALSE(sq_parsed_chunklet_same_partial_hash(&chunklet, record));
    other = digest;
    other[8] ^= 1;  // beyond the partial hash
    sq_blob_chunklet_set_entry(record, 0, other.data(), other.size(), 3, 300, 300, 0);
    EXPECT_TRUE(sq_parsed_chunklet_same_partial_hash(&chunklet, record));
    sq_blob_chunklet_destroy(record);
}

TEST_F(ParsedChunkletTest, CompressedChunkletsRoundTripThroughEveryAlgorithm) {
    const Bytes data = text_bytes(4096);
    const uint32_t algorithms[] = {COMPRESS_RLC, COMPRESS_GZIP, COMPRESS_BZIP2, COMPRESS_FAST_GZIP, COMPRESS_LZ_JB,
                                   COMPRESS_TOOFAST};
    for (uint32_t algorithm : algorithms) {
        for (uint32_t version : {2u, 3u}) {
            SCOPED_TRACE(std::to_string(algorithm) + " v" + std::to_string(version));
            // Built anew for each pair, because compressing changes the descriptor and an already
            // compressed chunklet is refused.
            sq_parsed_chunklet chunklet = plain(data);
            Bytes block;
            compress(&chunklet, &block, algorithm, version);
            if (algorithm == COMPRESS_RLC) {  // text has no runs: RLC cannot shrink it
                EXPECT_EQ(chunklet.flags, kIncompressible);
                continue;
            }
            ASSERT_EQ(chunklet.flags, kCompressed);
            EXPECT_EQ(chunklet.data, block.data());
            EXPECT_LT(chunklet.compressed_length, chunklet.length);
            EXPECT_GT(chunklet.compressed_length, 32u);
            // Byte 1 of the header holds the algorithm and byte 4 the version. The decompress call
            // below is given neither, only the block.
            EXPECT_EQ(block[1], algorithm);
            EXPECT_EQ(block[4], version);
            EXPECT_TRUE(tl_test::ok(sq_parsed_chunklet_validate(&chunklet)));

            // The block decodes to the framed bytes: little-endian length, then the data.
            Bytes decoded(data.size() + 4);
            uwide size = 0;
            // The compressed length has to be passed here, not the vector's size: the vector was
            // allocated for the worst case, 4132 bytes, and is longer than the block in it.
            ASSERT_TRUE(tl_test::ok(compress_buffer_decompress(block.data(), chunklet.compressed_length,
                                                               decoded.data(), decoded.size(), &size)));
            EXPECT_EQ(decoded, framed(4096, data));

            // The last argument asks for the full check. Without it a compressed chunklet is
            // judged by its block alone; with it the block is also decompressed and the data
            // hashed. A plain chunklet is hashed in both modes.
            EXPECT_TRUE(sq_parsed_chunklet_check_hash(&chunklet, md5_, false));
            EXPECT_TRUE(sq_parsed_chunklet_check_hash(&chunklet, md5_, true));
            bool equal = false;
            ASSERT_TRUE(tl_test::ok(sq_parsed_chunklet_compare(&chunklet, data.data(), &equal)));
            EXPECT_TRUE(equal);
            Bytes changed = data;
            // Only the last byte differs, so the comparison has to run to the very end to notice.
            changed.back() ^= 0x20;
            ASSERT_TRUE(tl_test::ok(sq_parsed_chunklet_compare(&chunklet, changed.data(), &equal)));
            EXPECT_FALSE(equal);
        }
    }
}

TEST_F(ParsedChunkletTest, ChunkletsThatDoNotShrinkEndIncompressible) {
    struct Case {
        Bytes data;
        uint32_t algorithm;
    };
    const Case cases[] = {
        {random_bytes(1000, 1), COMPRESS_LZ_JB},  // does not shrink: no block is kept
        {text_bytes(1000), COMPRESS_NULL},        // always kept, never smaller
        {Bytes(20, 0), COMPRESS_RLC},             // a block is never smaller than its header
    };
    for (const Case &c : cases) {
        sq_parsed_chunklet chunklet = plain(c.data);
        Bytes block;
        compress(&chunklet, &block, c.algorithm);
        // The failed attempt leaves the chunklet usable as a plain one: it still points at the
        // source, not at the block. The compressed length must go back to 0, because the validity
        // rules reject any other value without the compressed flag.
        EXPECT_EQ(chunklet.flags, kIncompressible);
        EXPECT_EQ(chunklet.data, c.data.data());
        EXPECT_EQ(chunklet.compressed_length, 0u);
        EXPECT_EQ(chunklet.length, c.data.size());
        EXPECT_TRUE(tl_test::ok(sq_parsed_chunklet_validate(&chunklet)));
    }

    // At the boundary: a block exactly as long as the chunklet does not count as smaller.
    bool saw_equal = false;
    // A run of zeros codes to a short block whose size hardly follows the length, so somewhere in
    // this range the length catches up with the 32 header bytes and the body. The expected size is
    // worked out separately from the same framed bytes, and saw_equal makes sure the exact tie
    // really occurred.
    for (uint32_t length = 30; length <= 60; ++length) {
        const Bytes data(length, 0);
        const uwide size = block_of(framed(length, data), COMPRESS_RLC).size();
        saw_equal = saw_equal || size == length;
        sq_parsed_chunklet chunklet = plain(data);
        Bytes block;
        compress(&chunklet, &block, COMPRESS_RLC);
        // Strictly smaller is required, so a tie counts as incompressible; so does a size of 32 or
        // less, which leaves no body behind the header.
        EXPECT_EQ(chunklet.flags, size < length && size > 32 ? kCompressed : kIncompressible) << length;
    }
    EXPECT_TRUE(saw_equal);

    // A later successful attempt replaces the earlier verdict.
    const Bytes text = text_bytes(2000);
    sq_parsed_chunklet chunklet = plain(text);
    Bytes block;
    compress(&chunklet, &block, COMPRESS_NULL);
    // The first attempt left the incompressible flag behind. It has to be dropped here, as
    // compressed and incompressible together break a validity rule.
    compress(&chunklet, &block, COMPRESS_LZ_JB);
    EXPECT_EQ(chunklet.flags, kCompressed);
    EXPECT_TRUE(tl_test::ok(sq_parsed_chunklet_validate(&chunklet)));
}

TEST_F(ParsedChunkletTest, CompressChecksItsBuffers) {
    const Bytes data = text_bytes(100);
    sq_parsed_chunklet chunklet = plain(data);
    // Exactly the smallest sizes for 100 bytes of data: 100 + 4, and 32 + 100 + 4. The calls below
    // pass 103 and 135, each one short.
    Bytes working(104), block(136);
    EXPECT_ASSERTION(tl_test::ok(sq_parsed_chunklet_compress(&chunklet, COMPRESS_LZ_JB, 2, working.data(), 103,
                                                             block.data(), block.size())),
                     "Insufficient working buffer.");
    EXPECT_ASSERTION(tl_test::ok(sq_parsed_chunklet_compress(&chunklet, COMPRESS_LZ_JB, 2, working.data(),
                                                             working.size(), block.data(), 135)),
                     "Insufficient compressed buffer.");
    // The buffer checks come before any change, so the chunklet is still plain and not marked as
    // incompressible.
    EXPECT_EQ(chunklet.flags, 0u);

    sq_parsed_chunklet hole = chunklet;
    hole.data = nullptr;
    EXPECT_ASSERTION(tl_test::ok(sq_parsed_chunklet_compress(&hole, COMPRESS_LZ_JB, 2, working.data(),
                                                             working.size(), block.data(), block.size())),
                     "No chunklet data.");
    const Bytes text = text_bytes(4096);
    sq_parsed_chunklet compressed = plain(text);
    Bytes compressed_block;
    compress(&compressed, &compressed_block);
    ASSERT_EQ(compressed.flags, kCompressed);
    // Larger than the 4100 and 4132 bytes needed, so neither buffer assertion can fire in place of
    // the one expected here.
    Bytes big_working(5000), big_block(5000);
    EXPECT_ASSERTION(tl_test::ok(sq_parsed_chunklet_compress(&compressed, COMPRESS_LZ_JB, 2, big_working.data(),
                                                             big_working.size(), big_block.data(),
                                                             big_block.size())),
                     "Chunklet is already compressed.");
}

TEST_F(ParsedChunkletTest, HashCheckOfPlainChunklets) {
    const Bytes data = random_bytes(777, 5);
    sq_parsed_chunklet chunklet = plain(data);
    EXPECT_TRUE(sq_parsed_chunklet_check_hash(&chunklet, md5_, false));
    EXPECT_TRUE(sq_parsed_chunklet_check_hash(&chunklet, md5_, true));

    sq_parsed_chunklet wrong = chunklet;
    // The last byte of the digest, far outside the eight-byte key: the check has to compare the
    // full width.
    wrong.hash.bytes[15] ^= 1;
    EXPECT_FALSE(sq_parsed_chunklet_check_hash(&wrong, md5_, true));

    // A stored hash wider than the signature's digest cannot come from it.
    Bytes wide = md5(data);
    // The first 16 bytes still equal the real digest and the rest are zero, so the width of 20 is
    // the only thing that can give it away.
    wide.resize(20, 0);
    sq_parsed_chunklet_init_checked(&wrong, data.data(), 777, 0, 777, 777, 0, 0, 0, wide.data(), wide.size());
    EXPECT_FALSE(sq_parsed_chunklet_check_hash(&wrong, md5_, true));

    // SHA-1 yields 20 bytes against the 16 stored here, and its digest does not match. The answer
    // is false even without the full check, because a plain chunklet is hashed anyway.
    sg_instance *sha1 = sg_create(SG_SHA1);
    EXPECT_FALSE(sq_parsed_chunklet_check_hash(&chunklet, sha1, false));
    sg_destroy(sha1);
}

TEST_F(ParsedChunkletTest, HashCheckOfDamagedCompressedChunklets) {
    const Bytes data = text_bytes(4096);
    sq_parsed_chunklet chunklet = plain(data);
    Bytes block;
    compress(&chunklet, &block);
    ASSERT_EQ(chunklet.flags, kCompressed);

    // A damaged body fails the block check whatever the flag.
    sq_parsed_chunklet *damaged = nullptr;
    // With false the block is copied as it is and one is added to the byte at offset 32, the first
    // after the header. The header stays the same, so its body CRC no longer fits.
    ASSERT_TRUE(tl_test::ok(sq_parsed_chunklet_damaged_copy(&chunklet, false, &damaged)));
    EXPECT_NE(damaged->data, chunklet.data);
    EXPECT_EQ(damaged->compressed_length, chunklet.compressed_length);
    EXPECT_EQ(static_cast<const uint8_t *>(damaged->data)[32], static_cast<uint8_t>(block[32] + 1));
    EXPECT_EQ(memcmp(damaged->data, block.data(), 32), 0);
    EXPECT_FALSE(sq_parsed_chunklet_check_hash(damaged, md5_, false));
    EXPECT_FALSE(sq_parsed_chunklet_check_hash(damaged, md5_, true));
    // Starts as true to show that compare sets the answer to false even when it returns an error.
    bool equal = true;
    tl_test::expect_error(sq_parsed_chunklet_compare(damaged, data.data(), &equal), 1,
                          {"Compressed body CRC check failed."});
    EXPECT_FALSE(equal);
    sq_parsed_chunklet_free_damaged_copy(damaged);

    // A re-encoded copy is a sound block of wrong data: only the full check sees it.
    ASSERT_TRUE(tl_test::ok(sq_parsed_chunklet_damaged_copy(&chunklet, true, &damaged)));
    EXPECT_EQ(damaged->flags, kCompressed);
    // The copy is encoded again with the algorithm named in the source block's header, which also
    // gives it CRCs that fit the altered data.
    EXPECT_EQ(static_cast<const uint8_t *>(damaged->data)[1], COMPRESS_LZ_JB);
    EXPECT_TRUE(sq_parsed_chunklet_check_hash(damaged, md5_, false));
    EXPECT_FALSE(sq_parsed_chunklet_check_hash(damaged, md5_, true));
    ASSERT_TRUE(tl_test::ok(sq_parsed_chunklet_compare(damaged, data.data(), &equal)));
    EXPECT_FALSE(equal);
    // The altered data differs from the original in its first byte only, raised by one; making the
    // same change here must give a match. The length prefix is thus left intact by the damage.
    Bytes changed = data;
    ++changed[0];
    ASSERT_TRUE(tl_test::ok(sq_parsed_chunklet_compare(damaged, changed.data(), &equal)));
    EXPECT_TRUE(equal);
    sq_parsed_chunklet_free_damaged_copy(damaged);

    // The original is untouched.
    EXPECT_TRUE(sq_parsed_chunklet_check_hash(&chunklet, md5_, true));
}

TEST_F(ParsedChunkletTest, FullCheckRejectsBlocksOfTheWrongFrame) {
    const Bytes data = text_bytes(4096);
    const Bytes digest = md5(data);

    // The right size but a prefix that is not the length: the block itself is sound.
    const Bytes bad_prefix = block_of(framed(4095, data), COMPRESS_LZ_JB);
    sq_parsed_chunklet chunklet;
    sq_parsed_chunklet_init_checked(&chunklet, bad_prefix.data(), 4096, static_cast<uint32_t>(bad_prefix.size()),
                                    4096, 4096, kCompressed, 0, 0, digest.data(), digest.size());
    // The frame decodes to the expected 4100 bytes and its CRCs hold. That the prefix says 4095
    // shows only once the block is decompressed, hence the different answers of the two modes.
    EXPECT_TRUE(sq_parsed_chunklet_check_hash(&chunklet, md5_, false));
    EXPECT_FALSE(sq_parsed_chunklet_check_hash(&chunklet, md5_, true));

    // A block of fewer bytes than the chunklet's frame.
    const Bytes shorter(data.begin(), data.begin() + 4000);
    // This frame decodes to 4000 + 4 bytes where the chunklet's length calls for 4096 + 4, the two
    // numbers in the message below. Even the lighter check refuses it.
    const Bytes short_block = block_of(framed(4000, shorter), COMPRESS_LZ_JB);
    sq_parsed_chunklet_init_checked(&chunklet, short_block.data(), 4096, static_cast<uint32_t>(short_block.size()),
                                    4096, 4096, kCompressed, 0, 0, digest.data(), digest.size());
    EXPECT_FALSE(sq_parsed_chunklet_check_hash(&chunklet, md5_, false));
    EXPECT_FALSE(sq_parsed_chunklet_check_hash(&chunklet, md5_, true));
    bool equal = true;
    tl_test::expect_error(sq_parsed_chunklet_compare(&chunklet, data.data(), &equal), 6,
                          {"Chunklet length mismatch after decompression. Expected 4100, got 4004."});
    EXPECT_FALSE(equal);

    // A compressed length that is not the block's size.
    const Bytes good = block_of(framed(4096, data), COMPRESS_LZ_JB);
    // Off by one is enough: the block is sound, but the chunklet's compressed length must equal
    // the block's size.
    sq_parsed_chunklet_init_checked(&chunklet, good.data(), 4096, static_cast<uint32_t>(good.size() - 1), 4096,
                                    4096, kCompressed, 0, 0, digest.data(), digest.size());
    EXPECT_FALSE(sq_parsed_chunklet_check_hash(&chunklet, md5_, false));
}

TEST_F(ParsedChunkletTest, CompareOfPlainChunklets) {
    const Bytes data = random_bytes(500, 9);
    sq_parsed_chunklet chunklet = plain(data);
    bool equal = false;
    ASSERT_TRUE(tl_test::ok(sq_parsed_chunklet_compare(&chunklet, data.data(), &equal)));
    EXPECT_TRUE(equal);
    Bytes changed = data;
    changed[499] ^= 0x80;
    ASSERT_TRUE(tl_test::ok(sq_parsed_chunklet_compare(&chunklet, changed.data(), &equal)));
    EXPECT_FALSE(equal);
}

TEST_F(ParsedChunkletTest, CheckAndCompareAssertTheirPreconditions) {
    const Bytes data = text_bytes(64);
    const Bytes digest = md5(data);
    sq_parsed_chunklet chunklet = plain(data);
    bool equal = false;
    EXPECT_ASSERTION(sq_parsed_chunklet_check_hash(&chunklet, nullptr, false), "Signature object is NULL.");

    sq_parsed_chunklet hole;
    // A hole passes validation without data, so being valid is not enough for the two calls below;
    // they need bytes to read and assert that themselves.
    ASSERT_TRUE(tl_test::ok(sq_parsed_chunklet_init(&hole, nullptr, 64, 0, 64, 64, kPattern | kHole, 0, 0,
                                                    digest.data(), digest.size())));
    EXPECT_ASSERTION(sq_parsed_chunklet_check_hash(&hole, md5_, false), "No chunklet data.");
    EXPECT_ASSERTION(tl_test::ok(sq_parsed_chunklet_compare(&hole, data.data(), &equal)), "No chunklet data.");

    // Damaged after it was built, so init never saw the stray pattern word. Both calls validate
    // the chunklet again and name the broken rule.
    sq_parsed_chunklet invalid = chunklet;
    invalid.pattern_word = 0x01010101;
    EXPECT_ASSERTION(sq_parsed_chunklet_check_hash(&invalid, md5_, false), "Non pattern chunklet has pattern.");
    EXPECT_ASSERTION(tl_test::ok(sq_parsed_chunklet_compare(&invalid, data.data(), &equal)),
                     "Non pattern chunklet has pattern.");
}

TEST_F(ParsedChunkletTest, PlainDamagedCopyChangesTheFirstByte) {
    const Bytes data = text_bytes(300);
    sq_parsed_chunklet chunklet = plain(data);
    // Set after init so that the copy has a non-zero field to carry over; the validity rules
    // tested above do not look at it.
    chunklet.filter_word = 0x55;
    sq_parsed_chunklet *copy = nullptr;
    sq_parsed_chunklet_damaged_copy_plain(&chunklet, &copy);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->data, chunklet.data);
    EXPECT_EQ(copy->length, 300u);
    EXPECT_EQ(copy->filter_word, 0x55u);
    // The copy keeps the hash of the original bytes. That is the point of it: hash and data no
    // longer agree, and the check below fails.
    EXPECT_TRUE(sq_chunklet_hash_equal(&copy->hash, &chunklet.hash));
    const auto *bytes = static_cast<const uint8_t *>(copy->data);
    // The text starts with 'c', so 0x63 becomes 0x64. The cast makes 0xFF wrap to 0, just as a
    // byte does.
    EXPECT_EQ(bytes[0], static_cast<uint8_t>(data[0] + 1));
    EXPECT_EQ(memcmp(bytes + 1, data.data() + 1, 299), 0);
    EXPECT_FALSE(sq_parsed_chunklet_check_hash(copy, md5_, false));
    EXPECT_TRUE(sq_parsed_chunklet_check_hash(&chunklet, md5_, false));
    sq_parsed_chunklet_free_damaged_copy(copy);

    // An empty chunklet has nothing to damage.
    const Bytes none;
    sq_parsed_chunklet empty = plain(none);
    // The data pointer of an empty vector may be null, and null data is an assertion of its own.
    // Any valid address will do, since a length of 0 means nothing is read from it.
    empty.data = data.data();
    sq_parsed_chunklet_damaged_copy_plain(&empty, &copy);
    EXPECT_EQ(copy->length, 0u);
    sq_parsed_chunklet_free_damaged_copy(copy);
}

TEST_F(ParsedChunkletTest, DamagedCopiesAssertTheirInputs) {
    const Bytes data = text_bytes(4096);
    sq_parsed_chunklet chunklet = plain(data);
    sq_parsed_chunklet *copy = nullptr;
    EXPECT_ASSERTION(tl_test::ok(sq_parsed_chunklet_damaged_copy(&chunklet, false, &copy)),
                     "Chunklet is not compressed.");
    EXPECT_ASSERTION(tl_test::ok(sq_parsed_chunklet_damaged_copy(nullptr, false, &copy)), "NULL input chunklet.");
    EXPECT_ASSERTION(tl_test::ok(sq_parsed_chunklet_damaged_copy(&chunklet, false, nullptr)),
                     "NULL output chunklet.");
    EXPECT_ASSERTION(sq_parsed_chunklet_damaged_copy_plain(nullptr, &copy), "NULL input chunklet.");
    EXPECT_ASSERTION(sq_parsed_chunklet_damaged_copy_plain(&chunklet, nullptr), "NULL output chunklet.");
    sq_parsed_chunklet no_data = chunklet;
    no_data.data = nullptr;
    // This chunklet is not compressed either, yet the message names the missing data, so the data
    // pointer is checked before the flag.
    EXPECT_ASSERTION(tl_test::ok(sq_parsed_chunklet_damaged_copy(&no_data, true, &copy)), "NULL input chunklet data.");
    EXPECT_ASSERTION(sq_parsed_chunklet_damaged_copy_plain(&no_data, &copy), "NULL input chunklet data.");

    Bytes block;
    compress(&chunklet, &block);
    ASSERT_EQ(chunklet.flags, kCompressed);
    EXPECT_ASSERTION(sq_parsed_chunklet_damaged_copy_plain(&chunklet, &copy), "Chunklet is not compressed.");

    // A block without a readable header is reported, not copied.
    const Bytes garbage = random_bytes(64, 3);
    sq_parsed_chunklet unreadable = chunklet;
    unreadable.data = garbage.data();
    unreadable.compressed_length = 64;
    // Cleared first so that the null check after the call shows that a failure hands out no copy,
    // and nothing has to be freed.
    copy = nullptr;
    tl_test::expect_error(sq_parsed_chunklet_damaged_copy(&unreadable, false, &copy), 4,
                          {"Header is corrupt or of an unrecognized version."});
    EXPECT_EQ(copy, nullptr);
    Bytes bad_crc(block.begin(), block.begin() + chunklet.compressed_length);
    // Byte 10 lies within the 32-byte header. The header can still be recognised but its CRC
    // fails, giving code 1 instead of the 4 for an unreadable one. The flip is made in a copy, so
    // the good block stays as it was.
    bad_crc[10] ^= 1;
    unreadable.data = bad_crc.data();
    unreadable.compressed_length = static_cast<uint32_t>(bad_crc.size());
    tl_test::expect_error(sq_parsed_chunklet_damaged_copy(&unreadable, true, &copy), 1, {"Header CRC check failed."});
    EXPECT_EQ(copy, nullptr);
}

TEST_F(ParsedChunkletTest, BatchHashCheckAnswersAsTheSingleCheckDoes) {
    // More chunklets than one batch has lanes, of mixed lengths: plain and compressed,
    // right and wrong, with a damaged block and a hash wider than the digest among them.
    std::vector<Bytes> data;
    std::vector<Bytes> blocks(40);
    std::vector<sq_parsed_chunklet> chunklets;
    std::vector<bool> expected;
    for (uint32_t i = 0; i < 40; ++i)
        data.push_back(i % 2 == 0 ? text_bytes(1000 + 97 * i) : random_bytes(1 + 131 * i, i));
    for (uint32_t i = 0; i < 40; ++i) {
        sq_parsed_chunklet chunklet = plain(data[i]);
        // Multiples of four are even, so these chunklets hold text, which shrinks; the random
        // bytes at odd indexes would not.
        if (i % 4 == 0) {
            compress(&chunklet, &blocks[i]);
            ASSERT_EQ(chunklet.flags, kCompressed) << i;
        }
        bool right = true;
        // Combined with the multiples of four this mixes both kinds. Of the indexes ending in 4, 4
        // and 24 are compressed while 14 and 34 are plain; of those ending in 8, 8 and 28 are
        // compressed. Indexes ending in 3 or 9 are odd and so plain.
        switch (i % 10) {
        case 3:  // a planted plain chunklet
        case 4:  // a planted compressed chunklet
            // The data stays right and the stored hash is wrong. The position moves with the
            // index, byte 4 for 4 and byte 8 for 24, so the comparison is tested at different
            // places of the digest.
            chunklet.hash.bytes[i % 16] ^= 0x40;
            right = false;
            break;
        case 8:  // bytes damaged on the way (in a compressed block: its CRC no longer holds)
            // The hash was taken before this point and the chunklet points at these very bytes, so
            // the change reaches it without touching the descriptor.
            if (i % 4 == 0)
                blocks[i][chunklet.compressed_length - 1] ^= 0x01;
            else
                data[i][0] ^= 0x01;
            right = false;
            break;
        case 9: {  // a hash wider than MD5's digest
            Bytes wide = md5(data[i]);
            wide.resize(20, 0);
            // The wide hash sits in the same batch as the 16-byte ones and must not disturb the
            // answers of its neighbours.
            sq_parsed_chunklet_init_checked(&chunklet, data[i].data(), static_cast<uint32_t>(data[i].size()), 0,
                                            static_cast<uint32_t>(data[i].size()),
                                            static_cast<uint32_t>(data[i].size()), 0, 0, 0, wide.data(),
                                            wide.size());
            right = false;
            break;
        }
        default:
            break;
        }
        chunklets.push_back(chunklet);
        expected.push_back(right);
    }
    // Collected only once the vector is complete, because a push_back that reallocates would leave
    // earlier addresses dangling.
    std::vector<const sq_parsed_chunklet *> pointers;
    for (const sq_parsed_chunklet &c : chunklets)
        pointers.push_back(&c);
    // Left uninitialised, as the batch call has to write an answer for each chunklet it is given,
    // the refused ones included.
    bool matches[40];
    sq_parsed_chunklet_check_hashes(pointers.data(), pointers.size(), SG_MD5, matches);
    for (size_t i = 0; i < chunklets.size(); ++i) {
        EXPECT_EQ(matches[i], expected[i]) << i;
        EXPECT_EQ(matches[i], sq_parsed_chunklet_check_hash(&chunklets[i], md5_, true)) << i;
    }
    // Batches of one and of none.
    sq_parsed_chunklet_check_hashes(pointers.data() + 3, 1, SG_MD5, matches);
    // Index 3 has a planted hash, and its answer belongs in slot 0 of this shorter batch. The
    // large batch had left true there, so false proves that the slot was written again.
    EXPECT_FALSE(matches[0]);
    sq_parsed_chunklet_check_hashes(pointers.data(), 0, SG_MD5, matches);
}

// Batches after batches on one thread: the bytes one batch decompressed never answer
// for the next (a damaged block whose good bytes the last batch left behind still
// fails), and a batch beyond what the thread keeps is checked as well.
TEST_F(ParsedChunkletTest, BatchesInARowNeverLeanOnTheLastOnesBytes) {
    struct Batch {
        uint32_t length;  // of each chunklet
        uint32_t count;
        bool damaged;     // the last chunklet's block has a byte changed
    };
    // Rounds up, so that three chunklets together exceed what a thread keeps: with a limit of 10,
    // 10 / 3 + 1 is 4, and 3 * 4 = 12.
    const auto beyond = static_cast<uint32_t>(SQ_PARSED_CHUNKLET_KEPT_SCRATCH / 3 + 1);
    // The order matters. Each damaged batch comes right after a sound one of the same length and
    // count, so bytes left over from that one would be the correct answer to the damaged block.
    // The small batch at the end shows that a failed oversized one leaves nothing behind that
    // upsets the next.
    const Batch batches[] = {{5000, 8, false}, {5000, 8, true}, {beyond, 3, false}, {beyond, 3, true},
                             {700, 2, false}};
    for (const Batch &batch : batches) {
        SCOPED_TRACE(::testing::Message() << batch.length << " x " << batch.count);
        std::vector<Bytes> data;
        std::vector<Bytes> blocks(batch.count);
        std::vector<sq_parsed_chunklet> chunklets;
        for (uint32_t i = 0; i < batch.count; ++i)
            data.push_back(text_bytes(batch.length));  // the same bytes in every batch of a length
        for (uint32_t i = 0; i < batch.count; ++i) {
            chunklets.push_back(plain(data[i]));
            compress(&chunklets.back(), &blocks[i]);
            ASSERT_EQ(chunklets.back().flags, kCompressed);
        }
        // The position comes from the compressed length, because the vector is longer than the
        // block and a change in its unused end would go unnoticed.
        if (batch.damaged)
            blocks.back()[chunklets.back().compressed_length / 2] ^= 0x10;
        std::vector<const sq_parsed_chunklet *> pointers;
        for (const sq_parsed_chunklet &c : chunklets)
            pointers.push_back(&c);
        // A plain array, since std::vector<bool> packs its elements and cannot provide the bool
        // pointer the call expects.
        std::unique_ptr<bool[]> matches(new bool[batch.count]);
        sq_parsed_chunklet_check_hashes(pointers.data(), pointers.size(), SG_MD5, matches.get());
        // Only the last chunklet of a damaged batch may fail: with eight of them, 0 to 6 are true
        // and 7 is false.
        for (uint32_t i = 0; i < batch.count; ++i)
            EXPECT_EQ(matches[i], !(batch.damaged && i + 1 == batch.count)) << i;
    }
}

}  // namespace sq_parsed_chunklet_test
