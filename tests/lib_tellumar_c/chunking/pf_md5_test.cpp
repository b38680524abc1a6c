/*
 * Compares the MD5 parser with a slow reference that hashes each 16-byte window through OpenSSL. A
 * parser takes its lengths first and derives the modulus from them at the next parse, which is
 * also where illegal lengths are reported. The tests therefore look at the state or expect the
 * assertion around a parse, not around the setters.
 */
#include "chunking/pf_md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "chunking/chunklet_parser.h"
#include "chunking_test_support.h"
#include "support/assert_capture.h"

namespace pf_md5_test {

namespace {

using chunking_test::make_parser;
using chunking_test::random_bytes;

// The parse, written from its definition over OpenSSL's MD5.
uint64_t reference_parse(const uint8_t *data, uint64_t n, uint64_t minimum, uint64_t maximum, uint64_t modulus) {
    // The first window starts at the minimum and needs 16 bytes, so shorter input has no position
    // to test.
    if (n < minimum + 16)
        return std::min(n, maximum);
    // The maximum bounds where a window starts, not where it ends: one starting at maximum - 1
    // reads 15 bytes past that position if the data has them.
    for (uint64_t i = minimum; i + 15 < n && i < maximum; ++i) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int width = 0;
        EVP_Digest(data + i, 16, digest, &width, EVP_md5(), nullptr);
        // The first eight digest bytes form the value, most significant byte first; another byte
        // order would move the cuts.
        uint64_t value = 0;
        for (int b = 0; b < 8; ++b)
            value = value << 8 | digest[b];
        // The cut falls before the matching window, whose bytes open the next chunklet.
        if (value % modulus == 1)
            return i;
    }
    return std::min(n, maximum);
}

TEST(PfMd5Test, DefaultsAndNames) {
    chunklet_parser_t *parser = chunklet_parser_create(chunklet_parser_find_by_id(CHUNKLET_PARSER_ID_MD5));
    EXPECT_STREQ(chunklet_parser_name(parser), "MD5");
    EXPECT_STREQ(chunklet_parser_version_name(parser), "MD5-01");
    EXPECT_STREQ(chunklet_parser_description(parser), "MD5 based parser with settable chunklet lengths");
    EXPECT_EQ(chunklet_parser_get_minimum(parser), 128u);
    EXPECT_EQ(chunklet_parser_get_expected(parser), 2048u);
    EXPECT_EQ(chunklet_parser_get_maximum(parser), 8192u);
    auto *state = static_cast<pf_md5_state_t *>(parser->state);
    EXPECT_FALSE(state->modulus_valid);
    std::vector<uint8_t> data = random_bytes(20000, 6);
    chunklet_parser_parse(parser, data.data(), data.size());
    EXPECT_EQ(state->modulus, 1951u);
    chunklet_parser_set_expected(parser, 4096);  // any set derives again
    EXPECT_FALSE(state->modulus_valid);
    chunklet_parser_destroy(parser);
}

TEST(PfMd5Test, CutsWhereTheReferenceCuts) {
    struct Lengths {
        uint64_t minimum, expected, maximum;
    };
    for (Lengths l : {Lengths{128, 2048, 8192}, Lengths{64, 256, 1024}}) {
        chunklet_parser_t *parser = make_parser(pf_md5, l.minimum, l.expected, l.maximum);
        uint64_t modulus = chunklet_boundary_modulus(l.minimum, l.expected, l.maximum);
        std::vector<uint8_t> data = random_bytes(100000, l.minimum);
        uint64_t at = 0;
        uint64_t count = 0;
        // The reference returns at least 1 for non-empty input, so the assertion below also stops
        // a zero length from looping forever.
        while (at < data.size()) {
            uint64_t n = data.size() - at;
            uint64_t length = chunklet_parser_parse(parser, data.data() + at, n);
            ASSERT_EQ(length, reference_parse(data.data() + at, n, l.minimum, l.maximum, modulus)) << at;
            at += length;
            ++count;
        }
        // For 8192 the bound is 12, and twelve full chunklets cover only 98304 bytes, so a walk
        // within the maximum needs at least 13.
        EXPECT_GT(count, data.size() / l.maximum);
        chunklet_parser_destroy(parser);
    }
}

TEST(PfMd5Test, ShortInputs) {
    chunklet_parser_t *parser = chunklet_parser_create(pf_md5);
    std::vector<uint8_t> data = random_bytes(300, 11);
    // Fewer than minimum + 16 bytes hold no window: everything is one chunklet.
    for (uint64_t n : {0, 1, 127, 128, 143})
        EXPECT_EQ(chunklet_parser_parse(parser, data.data(), n), n) << n;
    // 144 = 128 + 16 holds exactly one window, at 128, so the result is either 128 or 144.
    EXPECT_EQ(chunklet_parser_parse(parser, data.data(), 144),
              reference_parse(data.data(), 144, 128, 8192, 1951));
    chunklet_parser_destroy(parser);
}

TEST(PfMd5Test, IllegalLengthsAreFatalAtTheFirstParse) {
    struct Lengths {
        uint64_t minimum, expected, maximum;
    };
    const Lengths cases[] = {
        {128, 160, 8192},     // expected below minimum + 64
        {128, 8130, 8192},    // expected above maximum - 64
        {63, 2048, 8192},     // minimum below 64
        {128, 2048, 102401},  // maximum above 100 KiB
        {8192, 8192, 8192},   // minimum not below maximum
    };
    // 1000 bytes is less than the 8192 minimum of the last case, so the lengths have to be checked
    // before short input is returned whole.
    std::vector<uint8_t> data = random_bytes(1000, 3);
    for (const Lengths &l : cases) {
        chunklet_parser_t *parser = make_parser(pf_md5, l.minimum, l.expected, l.maximum);
        EXPECT_ASSERTION(chunklet_parser_parse(parser, data.data(), data.size()),
                         "pf_md5: illegal chunklet length parameters.");
        chunklet_parser_destroy(parser);
    }
    chunklet_parser_t *parser = make_parser(pf_md5, 128, 192, 102400);  // the edges are legal
    EXPECT_LE(chunklet_parser_parse(parser, data.data(), data.size()), data.size());
    chunklet_parser_destroy(parser);
}

TEST(PfMd5Test, UnknownOperationAndMissingState) {
    // State is null here too, yet the unknown operation is what must be reported.
    EXPECT_ASSERTION(pf_md5(1, nullptr, nullptr, 0), "pf_md5: Unknown operation argument.");
    EXPECT_ASSERTION(pf_md5(CHUNKLET_PARSER_OP_GET_MAXIMUM, nullptr, nullptr, 0),
                     "p_context can not be NULL for operation 5362");
}

}  // namespace

}  // namespace pf_md5_test
