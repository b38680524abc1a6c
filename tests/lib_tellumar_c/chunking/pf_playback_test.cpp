#include "chunking/pf_playback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chunking/chunklet_parser.h"
#include "chunking/pf_flex5.h"
#include "chunking/tl_mocklet.h"
#include "chunking_test_support.h"
#include "support/assert_capture.h"

namespace pf_playback_test {

namespace {

using chunking_test::cut_all;
using chunking_test::make_parser;
using chunking_test::random_bytes;

// A mock chunklet of `length` bytes with a 16-byte digest, not compressed.
void append_mock(std::vector<uint8_t> &out, uint32_t length) {
    uint8_t digest[16];
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<uint8_t>(length + i);
    uwide at = out.size();
    out.resize(at + length);
    tl_mocklet_build(length, TL_MOCKLET_NOT_COMPRESSED, 16, digest, out.data() + at);
}

TEST(PfPlaybackTest, WrapsFlex5) {
    chunklet_parser_t *parser = chunklet_parser_create(chunklet_parser_find_by_id(CHUNKLET_PARSER_ID_PLAYBACK));
    EXPECT_STREQ(chunklet_parser_name(parser), "Playback_Flex5");
    EXPECT_STREQ(chunklet_parser_version_name(parser), "Playback_Flex5-01");
    EXPECT_STREQ(chunklet_parser_description(parser), "Playback parser simulating flex5 performance.");
    EXPECT_EQ(pf_playback_flex5(CHUNKLET_PARSER_OP_STATE_SIZE, nullptr, nullptr, 0), sizeof(pf_flex5_state_t));
    EXPECT_EQ(chunklet_parser_get_maximum(parser), 8192u);
    // Data without mock headers is cut as Flex5-02 cuts it.
    chunklet_parser_t *flex5 = chunklet_parser_create(pf_flex5_02);
    std::vector<uint8_t> data = random_bytes(1 << 20, 5);
    for (uwide i = 0; i + 4 <= data.size(); ++i)
        if (memcmp(data.data() + i, "\x44\xD4\x47\xE5", 4) == 0)
            data[i] = 0;
    EXPECT_EQ(cut_all(parser, data.data(), data.size()), cut_all(flex5, data.data(), data.size()));
    chunklet_parser_destroy(flex5);
    chunklet_parser_destroy(parser);
}

TEST(PfPlaybackTest, CutsAtMockBoundaries) {
    chunklet_parser_t *parser = make_parser(pf_playback_flex5, 512, 2048, 32768);
    std::vector<uint8_t> stream;
    for (uint32_t length : {9000u, 12000u, 30000u})
        append_mock(stream, length);
    EXPECT_EQ(cut_all(parser, stream.data(), stream.size()), (std::vector<uint64_t>{9000, 12000, 30000}));

    // A mock longer than the maximum is no boundary: Flex5 decides.
    std::vector<uint8_t> large;
    append_mock(large, 40000);
    chunklet_parser_t *flex5 = make_parser(pf_flex5_02, 512, 2048, 32768);
    uint64_t length = chunklet_parser_parse(parser, large.data(), large.size());
    EXPECT_EQ(length, chunklet_parser_parse(flex5, large.data(), large.size()));
    EXPECT_NE(length, 40000u);
    chunklet_parser_destroy(flex5);

    // A final piece of three magic bytes counts as a mock.
    const uint8_t piece[3] = {0x44, 0xD4, 0x47};
    EXPECT_EQ(chunklet_parser_parse(parser, piece, 3), 3u);
    chunklet_parser_destroy(parser);
}

TEST(PfPlaybackTest, PlainDataEndsBeforeTheNextMock) {
    chunklet_parser_t *parser = make_parser(pf_playback_flex5, 512, 2048, 32768);
    std::vector<uint8_t> data(5000, 0x33);  // a constant byte that Flex5 does not cut early
    append_mock(data, 9000);
    EXPECT_EQ(chunklet_parser_parse(parser, data.data(), data.size()), 5000u);
    chunklet_parser_destroy(parser);
}

// A mock counts only when it fits the lengths: not above the maximum, and not below
// the minimum unless it is all that is left.
TEST(PfPlaybackTest, MockBoundariesRespectTheLengths) {
    chunklet_parser_t *parser = make_parser(pf_playback_flex5, 512, 2048, 32768);
    struct Case {
        const char *what;
        uint32_t mock_length;
        size_t trailing;  // plain bytes after the mock
        uint64_t expected;  // 0: as the fallback decides (not the mock's length)
    };
    const Case cases[] = {
        {"exactly the maximum", 32768, 1000, 32768},
        {"exactly the minimum", 512, 1000, 512},
        {"short mock at the end", 100, 0, 100},
        {"short mock with more data", 100, 5000, 0},
        {"above the maximum", 32769, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> data;
        append_mock(data, c.mock_length);
        std::vector<uint8_t> tail(c.trailing, 0x5A);
        data.insert(data.end(), tail.begin(), tail.end());
        uint64_t length = chunklet_parser_parse(parser, data.data(), data.size());
        if (c.expected != 0)
            EXPECT_EQ(length, c.expected) << c.what;
        else
            EXPECT_NE(length, c.mock_length) << c.what;
    }
    // A mock whose declared length passes the end of the data is cut at the end.
    std::vector<uint8_t> cut;
    append_mock(cut, 9000);
    EXPECT_EQ(chunklet_parser_parse(parser, cut.data(), 4000), 4000u);
    // Under eight bytes the declared length is unknown: all of them.
    EXPECT_EQ(chunklet_parser_parse(parser, cut.data(), 7), 7u);
    chunklet_parser_destroy(parser);
}

// Other data is cut at the first magic that starts at or after the minimum and lies
// wholly within the maximum; a magic before the minimum is ignored.
TEST(PfPlaybackTest, SearchStartsAtTheMinimumAndEndsAtTheMaximum) {
    chunklet_parser_t *parser = make_parser(pf_playback_flex5, 512, 2048, 8192);
    chunklet_parser_t *flex5 = make_parser(pf_flex5_02, 512, 2048, 8192);
    const uint8_t magic[4] = {0x44, 0xD4, 0x47, 0xE5};
    std::vector<uint8_t> data(20000, 0x33);
    memcpy(data.data() + 100, magic, 4);
    memcpy(data.data() + 600, magic, 4);
    EXPECT_EQ(chunklet_parser_parse(parser, data.data(), data.size()), 600u);
    std::vector<uint8_t> at_minimum(20000, 0x33);
    memcpy(at_minimum.data() + 512, magic, 4);
    EXPECT_EQ(chunklet_parser_parse(parser, at_minimum.data(), at_minimum.size()), 512u);
    // Straddling the maximum: not found, Flex5 decides.
    std::vector<uint8_t> straddle(20000, 0x33);
    memcpy(straddle.data() + 8190, magic, 4);
    EXPECT_EQ(chunklet_parser_parse(parser, straddle.data(), straddle.size()),
              chunklet_parser_parse(flex5, straddle.data(), straddle.size()));
    // No more than the minimum available: Flex5's answer, whatever follows.
    EXPECT_EQ(chunklet_parser_parse(parser, data.data(), 512), 512u);
    chunklet_parser_destroy(flex5);
    chunklet_parser_destroy(parser);
}

TEST(PfPlaybackTest, UnknownOperation) {
    EXPECT_ASSERTION(pf_playback_flex5(77, nullptr, nullptr, 0), "Unknown operation argument.");
}

}  // namespace

}  // namespace pf_playback_test
