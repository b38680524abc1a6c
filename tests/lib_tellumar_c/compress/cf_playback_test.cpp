#include "compress/cf_playback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "chunking/tl_mocklet.h"
#include "compress/cf_lzjb.h"

namespace cf_playback_test {

namespace {

std::vector<uint8_t> mock(uint32_t length, uint32_t compressed, uint8_t seed) {
    std::vector<uint8_t> out(length);
    uint8_t digest[16];
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<uint8_t>(seed * 31 + i);
    tl_mocklet_build(length, compressed, 16, digest, out.data());
    return out;
}

void append_segment(std::vector<uint8_t> &out, const std::vector<uint8_t> &bytes) {
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<uint8_t>(n >> (8 * k)));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Compresses into an exactly sized heap buffer of `capacity` bytes.
bool compress(const std::vector<uint8_t> &source, size_t capacity, std::vector<uint8_t> &body) {
    std::vector<uint8_t> out(capacity);
    uwide size = 0;
    if (!cf_playback_compress(source.data(), source.size(), out.data(), capacity, &size))
        return false;
    EXPECT_LE(size, capacity);
    body.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
    return true;
}

bool decompress(const std::vector<uint8_t> &body, size_t expected, std::vector<uint8_t> &out) {
    out.assign(expected, 0);
    return cf_playback_decompress(body.data(), body.size(), out.data(), expected);
}

void round_trip(const std::vector<uint8_t> &source, const char *what) {
    std::vector<uint8_t> body, back;
    ASSERT_TRUE(compress(source, source.size() + 64, body)) << what;
    ASSERT_TRUE(decompress(body, source.size(), back)) << what;
    EXPECT_EQ(back, source) << what;
}

// A chunklet buffer of one mock flagged compressed: the body has the recorded size.
TEST(CfPlaybackTest, MockChunkletTakesItsRecordedCompressedSize) {
    for (bool simulate : {true, false}) {
        if (!simulate)
            tl_mocklet_simulate_work_off();
        std::vector<uint8_t> source;
        append_segment(source, mock(20000, 7000, 1));
        std::vector<uint8_t> body, back;
        ASSERT_TRUE(compress(source, source.size(), body));
        EXPECT_EQ(body.size(), 12u + 4 + 7000);
        ASSERT_TRUE(decompress(body, source.size(), back));
        EXPECT_EQ(back, source);
    }
}

TEST(CfPlaybackTest, RoundTrips) {
    std::mt19937 random(3);
    std::vector<uint8_t> noise(5000);
    for (auto &b : noise)
        b = static_cast<uint8_t>(random());

    std::vector<uint8_t> mocks;
    append_segment(mocks, mock(9000, 3000, 2));
    append_segment(mocks, mock(12000, TL_MOCKLET_NOT_COMPRESSED, 3));
    append_segment(mocks, noise);
    round_trip(mocks, "mocks and a plain segment");

    std::vector<uint8_t> plain;
    append_segment(plain, noise);
    round_trip(plain, "one plain segment");

    std::vector<uint8_t> text(4000);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<uint8_t>("the quick brown fox "[i % 20]);
    round_trip(text, "not a segment stream: LZJB");
}

// Data that is no segment stream is LZJB's: 200 bytes of 07 give LZJB's nine bytes.
TEST(CfPlaybackTest, OtherDataIsLzjb) {
    std::vector<uint8_t> source(200, 0x07);
    std::vector<uint8_t> body, back;
    ASSERT_TRUE(compress(source, 200, body));
    EXPECT_EQ(body, (std::vector<uint8_t>{0x0E, 0x07, 0xFC, 0x01, 0xFC, 0x42, 0xFC, 0x42, 0x07}));
    ASSERT_TRUE(decompress(body, 200, back));
    EXPECT_EQ(back, source);
}

// A mock that does not convert (its segment length is not its recorded length) is
// stored, not LZJB-compressed.
TEST(CfPlaybackTest, UnconvertibleMockFails) {
    std::vector<uint8_t> m = mock(3000, 1000, 4);
    std::vector<uint8_t> source;
    append_segment(source, m);
    source[4 + 4] = 0xB9;  // recorded length 3001
    std::vector<uint8_t> body;
    EXPECT_FALSE(compress(source, source.size() + 64, body));
    // Too little room for the converted stream.
    std::vector<uint8_t> ok;
    append_segment(ok, mock(3000, 1000, 4));
    EXPECT_FALSE(compress(ok, 1000, body));
}

// Remote bodies: the decoder never reads or writes outside its two buffers, whatever
// the body says (exactly sized heap blocks, so a sanitizer build catches a stray).
TEST(CfPlaybackTest, DecoderStaysInsideItsBuffers) {
    std::vector<uint8_t> source;
    append_segment(source, mock(6000, 2000, 5));
    append_segment(source, std::vector<uint8_t>(300, 0x41));
    append_segment(source, mock(700, 700, 6));
    std::vector<uint8_t> stream;
    ASSERT_TRUE(compress(source, source.size() + 64, stream));
    std::vector<uint8_t> text(3000);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<uint8_t>(i * i % 61);
    std::vector<uint8_t> lzjb;
    ASSERT_TRUE(compress(text, text.size(), lzjb));

    std::mt19937 random(11);
    for (int round = 0; round < 4000; ++round) {
        const bool from_stream = round % 2 == 0;
        std::vector<uint8_t> body = from_stream ? stream : lzjb;
        const size_t expected = from_stream ? source.size() : text.size();
        const int changes = static_cast<int>(random() % 5);
        for (int k = 0; k < changes; ++k)
            body[random() % body.size()] = static_cast<uint8_t>(random());
        if (round % 7 == 0)
            body.resize(random() % body.size());
        if (from_stream && round % 3 == 0 && body.size() >= 12) {
            const uint32_t total = static_cast<uint32_t>(body.size());
            memcpy(body.data() + 4, &total, 4);  // keep the stream header consistent
        }
        auto *in = new uint8_t[body.size() + 1];  // +1: a zero-length body still has an address
        memcpy(in, body.data(), body.size());
        const size_t capacity = expected - (round % 5 == 0 ? random() % 50 : 0);
        auto *out = new uint8_t[capacity];
        (void)cf_playback_decompress(in, body.size(), out, capacity);
        delete[] out;
        delete[] in;
    }
}

// An expansion shorter than the expected length is no success.
TEST(CfPlaybackTest, ShortExpansionIsNotSuccess) {
    std::vector<uint8_t> source;
    append_segment(source, std::vector<uint8_t>(100, 0x42));
    std::vector<uint8_t> body, back;
    ASSERT_TRUE(compress(source, source.size() + 64, body));
    EXPECT_FALSE(decompress(body, source.size() + 100, back));
}

}  // namespace

}  // namespace cf_playback_test
