#include "chunking/pf_playback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chunking/chunklet_parser.h"
#include "chunking/pf_flex5.h"
#include "chunking_test_support.h"
#include "support/assert_capture.h"

namespace {

using chunking_test::cut_all;
using chunking_test::make_parser;
using chunking_test::random_bytes;

// A mock chunklet of `length` bytes: header without digest, "MOCKTANK" fill.
void append_mock(std::vector<uint8_t> &out, uint32_t length) {
    uint8_t header[14] = {0x44, 0xD4, 0x47, 0xE5};
    memcpy(header + 4, &length, 4);
    uwide at = out.size();
    out.insert(out.end(), header, header + 14);
    for (uwide i = 14; i < length; ++i)
        out.push_back(static_cast<uint8_t>("MOCKTANK"[(i - 14) % 8]));
    ASSERT_EQ(out.size() - at, length);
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

TEST(PfPlaybackTest, UnknownOperation) {
    EXPECT_ASSERTION(pf_playback_flex5(77, nullptr, nullptr, 0), "Unknown operation argument.");
}

}  // namespace
