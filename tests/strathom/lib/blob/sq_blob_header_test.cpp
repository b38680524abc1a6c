/*
 * Checks how BLOB headers are created, changed, written and read in three on-disk versions. A
 * tagged header is the short header, the tag and an MD5 digest of both; a short header can also be
 * parsed with its tag handed over separately. Version 3 starts with a magic number and its
 * version, while legacy headers start with eight zero bytes and are told apart by length or
 * digest. Bad bytes from disk give errors, whereas the same mistakes made through the in-memory
 * calls assert.
 */
#include "blob/sq_blob_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "files/o_stream.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "memory/block.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "support/log_capture.h"
#include "text/rope.h"

namespace sq_blob_header_test {

namespace {

constexpr uwide kTagWidth = 20;

// Fixture that initialises the error stack when no earlier test has done so; the parse calls
// report their failures through it.
class BlobHeaderTest : public testing::Test {
protected:
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
};

// A legacy short header (8 leading zeros) of `size` bytes with recognisable fields.
std::vector<uint8_t> legacy_block(uwide size) {
    // The eight leading zeros lie where newer headers keep magic and version. The fields are
    // big-endian and packed without padding, so the flag byte at 28 puts the ones after it on odd
    // offsets and the V1 form ends at 37 + 4 = 41 bytes.
    std::vector<uint8_t> block(size, 0);
    en_put_be(block.data() + 8, 5000, 8);   // length
    en_put_be(block.data() + 16, 12, 8);    // chunklets
    en_put_be(block.data() + 24, 3, 4);     // BLOB references
    block[28] = SQ_BLOB_FLAG_FILTERED | SQ_BLOB_FLAG_FULL_HASH;
    en_put_be(block.data() + 29, 4, 4);     // unique
    en_put_be(block.data() + 33, 10, 4);    // lowest
    en_put_be(block.data() + 37, 90, 4);    // highest
    // The shorter V1 form ends at byte 41, so writing a sequence there would run past the block.
    if (size >= SQ_BLOB_HEADER_V2_SIZE)
        en_put_be(block.data() + 41, 777, 8);  // sequence
    return block;
}

// Parses a header that is expected to be good, with serial 9. The caller owns the result and must
// check it for null first, because the expectation here records a failure without ending the test.
sq_blob_header_t *parse(const std::vector<uint8_t> &short_bytes, const std::vector<uint8_t> &tag) {
    block_t short_block{const_cast<uint8_t *>(short_bytes.data()), short_bytes.size()};
    block_t tag_block{const_cast<uint8_t *>(tag.data()), tag.size()};
    sq_blob_header_t *header = nullptr;
    EXPECT_TRUE(tl_test::ok(sq_blob_header_parse(tag.size(), &short_block, &tag_block, 9, nullptr, &header)));
    return header;
}

// Returns the error stack, which the caller must destroy. It also checks that a failed parse hands
// out no header, so there is nothing else to release.
errstack_t *parse_error(const std::vector<uint8_t> &short_bytes, uwide tag_width = kTagWidth) {
    std::vector<uint8_t> tag(tag_width, 0x33);
    block_t short_block{const_cast<uint8_t *>(short_bytes.data()), short_bytes.size()};
    block_t tag_block{tag.data(), tag.size()};
    sq_blob_header_t *header = nullptr;
    errstack_t *error = sq_blob_header_parse(tag_width, &short_block, &tag_block, 0, nullptr, &header);
    EXPECT_EQ(header, nullptr);
    return error;
}

std::string flags_text(uint32_t flags) {
    rope_t *rope = rope_create("");
    sq_blob_header_flags_text(flags, rope);
    std::string out = rope_get_string(rope);
    rope_destroy(rope);
    return out;
}

}  // namespace

TEST_F(BlobHeaderTest, CreateAndSerialiseV3) {
    sq_blob_header_t *header = sq_blob_header_create_width(kTagWidth);
    // A new header starts with one reference of both kinds, and creating it does not count as a
    // modification.
    EXPECT_EQ(sq_blob_header_get_version(header), 3u);
    EXPECT_EQ(sq_blob_header_get_blob_references(header), 1u);
    EXPECT_EQ(sq_blob_header_get_chunklet_references(header), 1u);
    EXPECT_FALSE(sq_blob_header_is_modified(header));
    std::vector<uint8_t> tag(kTagWidth);
    for (size_t i = 0; i < tag.size(); ++i)
        tag[i] = static_cast<uint8_t>(0xA0 + i);
    sq_blob_header_set_tag(header, tag.data());
    sq_blob_header_set_cluster_statistics(header, 3, 7, 99);
    // Eight different bytes make a wrong byte order visible when the sequence is read back at
    // offset 40.
    sq_blob_header_set_sequence(header, 0x0102030405060708ull);

    block_t tagged{}, short_form{};
    // Two separate blocks come back, the tagged form and the short header alone, and both must be
    // freed here.
    sq_blob_header_serialise_tagged(header, false, &tagged, &short_form);
    ASSERT_EQ(short_form.length, 104u);
    ASSERT_EQ(tagged.length, 140u);  // 104 + 20 + 16
    const std::array<uint8_t, 4> magic{0xEA, 0xEB, 0xE8, 0x4E};
    EXPECT_EQ(std::memcmp(tagged.address, magic.data(), 4), 0);
    EXPECT_EQ(en_get_be(tagged.address + 4, 4), 3u);
    EXPECT_EQ(en_get_be(tagged.address + 40, 8), 0x0102030405060708ull);
    EXPECT_EQ(std::memcmp(tagged.address + 104, tag.data(), kTagWidth), 0);
    // The digest is the MD5 of short header and tag.
    uint8_t digest[16];
    // The digest covers 104 + 20 = 124 bytes and is stored right behind them.
    sf_md5_digest_buffer(tagged.address, 124, digest);
    EXPECT_EQ(std::memcmp(tagged.address + 124, digest, 16), 0);

    const uint8_t *cursor = tagged.address;
    sq_blob_header_t *back = nullptr;
    ASSERT_TRUE(tl_test::ok(sq_blob_header_deserialise(kTagWidth, nullptr, &cursor, tagged.length, 5, &back)));
    // The cursor has moved past the digest as well as the header and tag, so it stands where a
    // following item would begin.
    EXPECT_EQ(cursor, tagged.address + 140);
    EXPECT_EQ(sq_blob_header_get_serial(back), 5u);
    EXPECT_TRUE(sq_blob_header_same_blob(header, back));
    EXPECT_EQ(sq_blob_header_get_sequence(back), 0x0102030405060708ull);
    EXPECT_FALSE(sq_blob_header_is_modified(back));

    // Any changed byte of short header or tag fails the digest.
    for (uwide i = 0; i < 124; ++i) {
        std::vector<uint8_t> bent(tagged.address, tagged.address + tagged.length);
        bent[i] ^= 0x40;
        // The call takes the address of the cursor and may move it, so each round starts from a
        // new one.
        const uint8_t *at = bent.data();
        sq_blob_header_t *none = nullptr;
        tl_test::expect_error(sq_blob_header_deserialise(kTagWidth, nullptr, &at, bent.size(), 0, &none), -1,
                              {"BLOB header checksum failed."});
        EXPECT_EQ(none, nullptr);
    }
    block_free_data(&tagged);
    block_free_data(&short_form);
    sq_blob_header_destroy(back);
    sq_blob_header_destroy(header);
}

TEST_F(BlobHeaderTest, LegacyV1AndV2Parse) {
    std::vector<uint8_t> tag(kTagWidth, 0x5C);
    sq_blob_header_t *v1 = parse(legacy_block(41), tag);
    ASSERT_NE(v1, nullptr);
    EXPECT_EQ(sq_blob_header_get_version(v1), 1u);
    EXPECT_EQ(sq_blob_header_get_length(v1), 5000u);
    EXPECT_EQ(sq_blob_header_get_chunklet_count(v1), 12u);
    EXPECT_EQ(sq_blob_header_get_blob_references(v1), 3u);
    // Legacy headers have a single reference field, and its value 3 serves for both counts.
    EXPECT_EQ(sq_blob_header_get_chunklet_references(v1), 3u);
    EXPECT_EQ(sq_blob_header_get_flags(v1), uint32_t{SQ_BLOB_FLAG_FILTERED | SQ_BLOB_FLAG_FULL_HASH});
    EXPECT_EQ(sq_blob_header_get_highest_cluster(v1), 90u);
    EXPECT_EQ(sq_blob_header_get_serial(v1), 9u);

    sq_blob_header_t *v2 = parse(legacy_block(81), tag);
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(sq_blob_header_get_version(v2), 2u);
    EXPECT_EQ(sq_blob_header_get_sequence(v2), 777u);
    // Length mode trusts the length; checksum mode of a bare short header finds nothing.
    EXPECT_EQ(sq_blob_header_detect_version(legacy_block(41).data(), 41, SQ_BLOB_HEADER_DETECT_LENGTH, 20), 1u);
    EXPECT_EQ(sq_blob_header_detect_version(legacy_block(81).data(), 81, SQ_BLOB_HEADER_DETECT_LENGTH, 20), 2u);
    // No tag or digest follows the 81 bytes, so checksum mode has nothing to confirm and answers
    // 0.
    EXPECT_EQ(sq_blob_header_detect_version(legacy_block(81).data(), 81, SQ_BLOB_HEADER_DETECT_CHECKSUM, 20), 0u);

    // Kept, a V1 header is 41 bytes again (now with magic); otherwise it becomes V3.
    block_t tagged{}, short_form{};
    // This keeping call has to come before the one with false, which changes the header object
    // itself.
    sq_blob_header_serialise_tagged(v1, true, &tagged, &short_form);
    EXPECT_EQ(short_form.length, 41u);
    EXPECT_EQ(tagged.length, 41u + 20 + 16);
    const uint8_t *cursor = tagged.address;
    sq_blob_header_t *again = nullptr;
    ASSERT_TRUE(tl_test::ok(sq_blob_header_deserialise(kTagWidth, nullptr, &cursor, tagged.length, 0, &again)));
    EXPECT_EQ(sq_blob_header_get_version(again), 1u);
    EXPECT_TRUE(sq_blob_header_same_blob(again, v1));
    sq_blob_header_destroy(again);
    block_free_data(&tagged);
    block_free_data(&short_form);
    sq_blob_header_serialise_tagged(v1, false, &tagged, &short_form);
    EXPECT_EQ(short_form.length, 104u);
    // Writing without keeping the old version raises the version in memory as well, not just in
    // the bytes.
    EXPECT_EQ(sq_blob_header_get_version(v1), 3u);
    block_free_data(&tagged);
    block_free_data(&short_form);

    // A legacy tagged V2 header verifies by its digest.
    std::vector<uint8_t> legacy = legacy_block(81);
    legacy.insert(legacy.end(), tag.begin(), tag.end());
    legacy.resize(legacy.size() + 16);
    // Header and tag take 81 + 20 = 101 bytes, so the digest of those bytes goes to offset 101, in
    // the space the resize has just added.
    sf_md5_digest_buffer(legacy.data(), 101, legacy.data() + 101);
    EXPECT_EQ(sq_blob_header_detect_version(legacy.data(), legacy.size(), SQ_BLOB_HEADER_DETECT_CHECKSUM, 20), 2u);
    sq_blob_header_destroy(v1);
    sq_blob_header_destroy(v2);
}

TEST_F(BlobHeaderTest, DiskBytesThatAreNoHeaderAreErrors) {
    // The cases start from copies of this version 3 block and spoil one thing, so the name of a
    // case tells what was refused.
    std::vector<uint8_t> v3(104, 0);
    en_put_be(v3.data(), SQ_BLOB_HEADER_DISK_MAGIC, 4);
    en_put_be(v3.data() + 4, 3, 4);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    {
        auto b = v3;
        en_put_be(b.data() + 4, 4, 4);  // version 4
        cases.push_back({"unknown version", b});
        en_put_be(b.data() + 4, 0, 4);
        cases.push_back({"version 0", b});
    }
    {
        auto b = v3;
        // The same rule makes the setter assert further down; here the counts come from disk
        // bytes, so breaking it must be an error the caller can handle.
        en_put_be(b.data() + 24, 2, 4);  // BLOB references 2, chunklet references 0
        cases.push_back({"reference rule", b});
    }
    {
        auto b = v3;
        en_put_be(b.data() + 28, SQ_BLOB_HEADER_MAX_UNIQUE_CLUSTERS + 1, 4);
        cases.push_back({"unique clusters", b});
    }
    {
        auto b = v3;
        // With its first byte changed, the block has neither the magic nor eight leading zeros.
        b[0] = 0x12;  // neither magic nor legacy zeros
        cases.push_back({"no known form", b});
    }
    // Magic and version are intact, but 60 bytes cannot hold the 104 of a version 3 header.
    cases.push_back({"short", std::vector<uint8_t>(v3.begin(), v3.begin() + 60)});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errstack_t *error = parse_error(c.bytes);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT);
        es_destroy(error);
    }
    // Verification of an unknown version is false rather than an assertion.
    EXPECT_FALSE(sq_blob_header_verify_checksum(7, v3.data(), v3.size(), 20));
    auto b = v3;
    // Detection also answers 0 for a version number it does not know, even behind a good magic.
    en_put_be(b.data() + 4, 9, 4);
    EXPECT_EQ(sq_blob_header_detect_version(b.data(), b.size(), SQ_BLOB_HEADER_DETECT_CHECKSUM, 20), 0u);

    // In-memory misuse still asserts.
    sq_blob_header_t *header = sq_blob_header_create_width(kTagWidth);
    EXPECT_ASSERTION(sq_blob_header_set_reference_counts(header, 1, 0),
                     "Cannot have a BLOB with BLOB references > 0, chunklet references 0.");
    EXPECT_ASSERTION(sq_blob_header_serialised_size(4, 20), "Invalid BLOB header version.");
    EXPECT_ASSERTION(sq_blob_header_set_cluster_statistics(header, 262145, 1, 2), "Unique cluster count is too large.");
    // The check takes exactly one known flag: 3 has two bits set, and 2048 is a single bit that no
    // flag uses.
    EXPECT_ASSERTION(sq_blob_header_check_flag(3), "Unknown BLOB flag.");
    EXPECT_ASSERTION(sq_blob_header_check_flag(2048), "Unknown BLOB flag.");
    sq_blob_header_destroy(header);
}

TEST_F(BlobHeaderTest, FlagsAndMarks) {
    sq_blob_header_t *header = sq_blob_header_create_width(kTagWidth);
    std::vector<uint8_t> tag(kTagWidth, 0x77);
    sq_blob_header_set_tag(header, tag.data());
    sq_blob_header_mark_clean(header);
    // Setting this flag leaves the tag alone, while the partial flag below resets the tag to zeros
    // as a side effect.
    sq_blob_header_set_flag(header, SQ_BLOB_FLAG_FILTERED, true, nullptr);
    EXPECT_EQ(sq_blob_header_get_tag(header)[0], 0x77);
    sq_blob_header_set_flag(header, SQ_BLOB_FLAG_PARTIAL, true, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(sq_blob_header_get_tag(header), sq_blob_header_get_tag(header) + kTagWidth),
              std::vector<uint8_t>(kTagWidth, 0));
    EXPECT_TRUE(sq_blob_header_test_flag(header, SQ_BLOB_FLAG_PARTIAL));

    // Only the BLOB reference count changed: the index copy alone needs writing.
    sq_blob_header_mark_clean(header);
    // The counts go from 1 and 1 to 2 and 1, so just the BLOB count differs. Raising the chunklet
    // count as well ends that special case.
    sq_blob_header_set_reference_counts(header, 2, 1);
    EXPECT_TRUE(sq_blob_header_only_reference_count_modified(header));
    sq_blob_header_set_reference_counts(header, 2, 2);
    EXPECT_FALSE(sq_blob_header_only_reference_count_modified(header));
    EXPECT_TRUE(sq_blob_header_is_modified(header));

    // Clearing "Possibly Corrupt" while set tells that the BLOB was repaired.
    log_t *log = log_create(nullptr, nullptr, nullptr);
    tl_test::CapturedLog captured;
    captured.attach(log);
    // The flag is not set at this point, so clearing it must log nothing.
    sq_blob_header_set_flag(header, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, false, log);
    EXPECT_EQ(captured.count(LOG_LEVEL_INFORMATION, "BLOB "), 0u);
    // The partial flag wiped the tag, and the repair message prints it, so it is set again first.
    sq_blob_header_set_tag(header, tag.data());
    sq_blob_header_set_flag(header, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true, log);
    sq_blob_header_set_flag(header, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, false, log);
    // Twenty tag bytes of 0x77 print as forty times the digit 7.
    EXPECT_TRUE(captured.has(LOG_LEVEL_INFORMATION, "BLOB " + std::string(40, '7') + " has been repaired."));
    log_destroy(log);

    // Flag names are joined with a bar, and a value without flags has a word of its own.
    EXPECT_EQ(flags_text(5), "Possibly Corrupt|Partial");
    EXPECT_EQ(flags_text(0), "Normal");
    EXPECT_EQ(flags_text(1024 | 256), "Non-linear|References required");
    sq_blob_header_destroy(header);
}

TEST_F(BlobHeaderTest, AddChunkletAccounting) {
    sq_blob_header_t *header = sq_blob_header_create_width(kTagWidth);
    sq_blob_header_add_chunklet(header, 0, 0, 100, 100);
    // This entry begins at 100, where the first one ended, so the BLOB stays linear. Its end gives
    // the length, 100 + 50 = 150, and the difference of 50 and 40 gives the metadata length of 10.
    sq_blob_header_add_chunklet(header, 100, 0, 40, 50);
    EXPECT_FALSE(sq_blob_header_test_flag(header, SQ_BLOB_FLAG_NON_LINEAR));
    EXPECT_EQ(sq_blob_header_get_length(header), 150u);
    EXPECT_EQ(sq_blob_header_get_metadata_length(header), 10u);
    // A metadata entry at the expected offset changes neither length nor linearity.
    sq_blob_header_add_chunklet(header, 150, 1, 30, 0);
    EXPECT_FALSE(sq_blob_header_test_flag(header, SQ_BLOB_FLAG_NON_LINEAR));
    EXPECT_EQ(sq_blob_header_get_length(header), 150u);
    EXPECT_EQ(sq_blob_header_get_metadata_chunklet_count(header), 1u);
    // The expected offset is 150, so starting at 400 opens one non-linear segment. The length
    // becomes the end of this entry, 400 + 100 = 500, gap included.
    sq_blob_header_add_chunklet(header, 400, 0, 100, 100);
    EXPECT_TRUE(sq_blob_header_test_flag(header, SQ_BLOB_FLAG_NON_LINEAR));
    EXPECT_EQ(sq_blob_header_get_non_linear_segments(header), 1u);
    EXPECT_EQ(sq_blob_header_get_length(header), 500u);
    // The total includes the metadata entry, which is also counted separately.
    EXPECT_EQ(sq_blob_header_get_chunklet_count(header), 4u);
    sq_blob_header_destroy(header);
}

TEST_F(BlobHeaderTest, ReserialiseGivesLegacyHeadersTheirMagic) {
    std::vector<uint8_t> source = legacy_block(41);
    // Filling the target with 0xFF beforehand shows that the space behind the 41 header bytes is
    // really set to zero.
    std::vector<uint8_t> target(104, 0xFF);
    block_t s{source.data(), source.size()};
    block_t t{target.data(), target.size()};
    ASSERT_TRUE(tl_test::ok(sq_blob_header_reserialise(&s, &t)));
    EXPECT_EQ(en_get_be(target.data(), 4), SQ_BLOB_HEADER_DISK_MAGIC);
    EXPECT_EQ(en_get_be(target.data() + 4, 4), 1u);
    // The 33 bytes from offset 8 to 41 are copied unchanged; just the eight leading zeros give way
    // to magic and version.
    EXPECT_EQ(std::memcmp(target.data() + 8, source.data() + 8, 33), 0);
    EXPECT_EQ(target[41], 0);
    EXPECT_EQ(target[103], 0);
    // The upgraded block parses as the same V1 header.
    std::vector<uint8_t> as_v1(target.begin(), target.begin() + 41);
    std::vector<uint8_t> tag(kTagWidth, 1);
    // All 104 bytes are passed, so the version has to come from the field behind the magic, as the
    // length would no longer point to V1.
    sq_blob_header_t *header = parse(target, tag);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(sq_blob_header_get_version(header), 1u);
    EXPECT_EQ(sq_blob_header_get_length(header), 5000u);
    sq_blob_header_destroy(header);

    // Bytes with neither magic nor leading zeros are detected as version 0, which is refused.
    std::vector<uint8_t> junk(41, 0x99);
    block_t j{junk.data(), junk.size()};
    tl_test::expect_error(sq_blob_header_reserialise(&j, &t), 6, {"BLOB header block version 0 invalid."});
}

TEST_F(BlobHeaderTest, PrintedForm) {
    // The tag width belongs to the header, so a 4-byte tag works as well and prints as eight hex
    // digits.
    sq_blob_header_t *header = sq_blob_header_create_width(4);
    const uint8_t tag[4] = {0x0A, 0xFF, 0x01, 0x02};
    sq_blob_header_set_tag(header, tag);
    sq_blob_header_set_flag(header, SQ_BLOB_FLAG_NEW_STATS, true, nullptr);
    rope_t *text = rope_create("");
    o_stream_t *stream = o_stream_create();
    os_att_rope(stream, text);
    // The cluster range, unique count and newly added count are taken from these arguments; they
    // were not set on the header. The sub-tree ID 0x11 is printed in decimal as 17.
    sq_blob_header_print(header, stream, 6, 1, 2, 3, 0x11, true);
    o_stream_destroy(stream);
    std::string out = rope_get_string(text);
    rope_destroy(text);
    EXPECT_NE(out.find("BLOB Tag                 = 0AFF0102\n"), std::string::npos);
    EXPECT_NE(out.find("BLOB Flags               = New stats\n"), std::string::npos);
    EXPECT_NE(out.find("Lowest Cluster           = 1\nHighest Cluster          = 2\n"), std::string::npos);
    EXPECT_NE(out.find("Unique Clusters          = 3\n"), std::string::npos);
    // Searching for several lines as one string checks their order as well as their text.
    EXPECT_NE(out.find("Newly Added Chunklets    = 6\nOn-disk Header Version   = 3\nSub-tree ID              = 17\n"
                       "Non-Linear Segment Count = 0\n"),
              std::string::npos);
    EXPECT_NE(out.find("In-memory modified:                      Yes\n"), std::string::npos);
    sq_blob_header_destroy(header);
}

}  // namespace sq_blob_header_test
