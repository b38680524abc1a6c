/*
 * Checks a codec that packs a sparse bitmap into a 16-byte header followed by one code for each
 * set bit. The fixed stream kTwoBits pins the format, and the rejection tests damage copies of it.
 * The random tests keep a plain bitmap beside the coded one and compare them after every change.
 * One rule runs through most cases: a stream must be strictly shorter than its bitmap, counted in
 * bits, or compression refuses and setting a bit asserts.
 */
#include "compress/cf_tanaka.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/assert_capture.h"
#include "text/rope.h"

namespace cf_tanaka_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Bit 0 is the high bit of byte 0, so bit 100 is 0x08 in byte 12.
void set(Bytes &bitmap, uwide i) { bitmap[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8)); }
bool test(const Bytes &bitmap, uwide i) { return (bitmap[i / 8] & (0x80u >> (i % 8))) != 0; }

// The stream, or empty when compression fails.
Bytes compress(const Bytes &bitmap, uwide capacity) {
    Bytes stream(capacity);
    uwide size = 0;
    if (!cf_tanaka_compress(bitmap.data(), bitmap.size(), stream.data(), stream.size(), &size))
        return {};
    stream.resize(size);
    return stream;
}

struct Rope {
    rope_t *rope;
    explicit Rope(const Bytes &b) : rope(rope_create_bytes(b.data(), b.size())) {}
    ~Rope() { rope_destroy(rope); }
    // Asks for data and length anew on each call, because setting a bit may re-encode the contents
    // of the rope.
    Bytes bytes() const {
        const uint8_t *d = rope_get_data(rope);
        return Bytes(d, d + rope_get_length(rope));
    }
};

// Four big-endian words come first: 144 coded bits (the 128 header bits included), 512 bitmap
// bits, 2 set bits and k = 7. The codes are 0x80 and 0xE3, each a 1 followed by seven bits with
// the gap: 0 for bit 0, and 0x63 = 99 = 100 - 0 - 1 for bit 100.
const Bytes kTwoBits = {0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                        0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x80, 0xE3};

TEST(CfTanaka, TwoSetBitsInSixtyFourBytes) {
    Bytes bitmap(64, 0);
    set(bitmap, 0);
    set(bitmap, 100);
    EXPECT_EQ(cf_tanaka_parameter(2, 512), 7);
    EXPECT_EQ(compress(bitmap, 64), kTwoBits);
    // The target starts out dirty, so a decoder that set the coded bits without clearing the
    // others would fail the comparison.
    Bytes out(64, 0xAA);
    ASSERT_TRUE(cf_tanaka_decompress(kTwoBits.data(), kTwoBits.size(), out.data(), out.size()));
    EXPECT_EQ(out, bitmap);
    EXPECT_STREQ(cf_tanaka_name(), "Tanaka");
    EXPECT_STREQ(cf_tanaka_description(), "Sparse Bitmap Tanaka");
}

TEST(CfTanaka, DecoderRejectsBrokenStreams) {
    struct Case {
        const char *what;
        size_t at;       // byte to change (or the new length when `cut`)
        uint8_t value;
        bool cut;
        size_t capacity;
    };
    // 0x98 is 152 bits and would need 19 bytes where the stream has 18. 0x8C is 140 bits, which
    // still round up to 18 bytes, so the byte count agrees and the fault shows only in the codes.
    const Case cases[] = {
        {"coded length equal to the bitmap length", 6, 0x00, false, 64},  // bitmap bits 0 → 144 below
        {"length disagrees with the coded length", 3, 0x98, false, 64},
        {"k above 31", 15, 32, false, 64},
        {"more set bits than coded bits", 8, 0x01, false, 64},
        {"set-bit count disagrees with the codes", 11, 0x03, false, 64},
        {"remainder cut off", 3, 0x8C, false, 64},  // 140 bits: the second code loses 4 bits
        {"15 bytes", 15, 0, true, 64},
        {"target too short", 0, 0, false, 63},
    };
    for (const Case &c : cases) {
        Bytes stream = kTwoBits;
        if (c.cut) {
            stream.resize(c.at);
        } else if (c.capacity == 64) {
            stream[c.at] = c.value;
            if (c.at == 6)
                stream[7] = 0x90;  // bitmap length 144
            if (c.at == 3 && c.value == 0x8C)
                stream.resize(18);
        }
        Bytes out(c.capacity);
        EXPECT_FALSE(cf_tanaka_decompress(stream.data(), stream.size(), out.data(), out.size())) << c.what;
    }
}

TEST(CfTanaka, StreamsStayShorterThanTheirBitmaps) {
    Bytes dense(64, 0xFF);
    EXPECT_EQ(compress(dense, 64), Bytes{});  // too dense for the code
    Bytes empty(0);
    EXPECT_EQ(compress(empty, 64), Bytes{});
    Bytes small(64, 0);
    EXPECT_EQ(compress(small, 15), Bytes{});

    // k = 0: the codes take as many bits as the bitmap up to its last set bit.
    Bytes edge(32, 0);
    // Bits 0 to 98 cost one bit each. Bit 127 follows 28 clear bits and costs 29, which makes 128
    // in all. Merely equalling the 256 bits of the bitmap is already a refusal.
    for (uwide i = 0; i < 99; ++i)
        set(edge, i);
    set(edge, 127);  // coded length 128 + 128 = 256, the bitmap's length
    EXPECT_EQ(cf_tanaka_parameter(100, 256), 0);
    EXPECT_EQ(compress(edge, 32), Bytes{});
    Bytes below(32, 0);
    for (uwide i = 0; i < 99; ++i)
        set(below, i);
    set(below, 126);  // 255 bits: fits, and decodes
    const Bytes stream = compress(below, 32);
    ASSERT_EQ(stream.size(), 32u);
    Bytes out(32);
    ASSERT_TRUE(cf_tanaka_decompress(stream.data(), stream.size(), out.data(), out.size()));
    EXPECT_EQ(out, below);
}

TEST(CfTanaka, ParameterEdges) {
    EXPECT_EQ(cf_tanaka_parameter(0, 512), cf_tanaka_parameter(1, 512));
    // 0xFFFFFBF8 bits are 0x1FFFFF7F bytes, one byte below the size that asserts as too large
    // further down. The result 31 is also the highest k that the decoder tests let through.
    EXPECT_EQ(cf_tanaka_parameter(1, 0xFFFFFBF8ull), 31);
    EXPECT_LT(cf_tanaka_parameter(512, 512), 0);
    EXPECT_ASSERTION(cf_tanaka_parameter(1, 0), "Total bits to compress is 0!");
    uint8_t byte = 0;
    uwide size = 0;
    EXPECT_ASSERTION(cf_tanaka_compress(&byte, 0x1FFFFF80, &byte, 1, &size), "Block too large.");
}

TEST(CfTanaka, BitAccessAssertions) {
    {
        Rope r(Bytes(15, 0));
        EXPECT_ASSERTION(cf_tanaka_get_bit(r.rope, 0), "Stream too short.");
    }
    Rope r(kTwoBits);
    EXPECT_TRUE(cf_tanaka_get_bit(r.rope, 100));
    EXPECT_TRUE(cf_tanaka_get_bit(r.rope, 0));
    EXPECT_FALSE(cf_tanaka_get_bit(r.rope, 511));
    EXPECT_ASSERTION(cf_tanaka_get_bit(r.rope, 512), "Bit is not in stream.");
    EXPECT_ASSERTION(cf_tanaka_set_bit(r.rope, 600), "Bit is not in stream.");
    Bytes broken = kTwoBits;
    broken[15] = 32;
    Rope b(broken);
    EXPECT_ASSERTION(cf_tanaka_get_bit(b.rope, 3), "Sanity checks.");
}

TEST(CfTanaka, SettingABitThatWouldNotStayShorterAsserts) {
    // 17 bytes: the header alone is 128 of 136 bits; one more code does not fit.
    Rope r(compress(Bytes(17, 0), 17));
    ASSERT_EQ(rope_get_length(r.rope), 16u);
    EXPECT_ASSERTION(cf_tanaka_set_bit(r.rope, 0), "Couldn't compress stream.");
}

// Against a plain bitmap: reads, sets (in place and by re-encoding) and the stream
// after every set, which must be the stream of the new bitmap.
TEST(CfTanaka, MatchesAPlainBitmapUnderRandomSets) {
    std::mt19937_64 gen(41);
    for (size_t bytes : {size_t{64}, size_t{257}, size_t{2048}}) {
        Bytes bitmap(bytes, 0);
        set(bitmap, gen() % (bytes * 8));
        Rope r(compress(bitmap, bytes));
        ASSERT_GT(rope_get_length(r.rope), 0u);
        // One set per 24 bits keeps the bitmap sparse enough for its stream to stay shorter, which
        // cf_tanaka_set_bit insists on.
        const int sets = static_cast<int>(bytes * 8 / 24);
        int in_place = 0;
        for (int step = 0; step < sets; ++step) {
            // Mostly spread out, sometimes next to a set bit or at the end.
            uwide index = gen() % (bytes * 8);
            if (step % 7 == 3)
                index = bytes * 8 - 1 - gen() % 3;
            const bool was = test(bitmap, index);
            // Byte 15 is the low byte of k. A step that leaves it unchanged counts as in place,
            // including one that sets a bit already set.
            const int k_before = static_cast<int>(rope_get_data(r.rope)[15]);
            ASSERT_EQ(cf_tanaka_get_bit(r.rope, index), was);
            ASSERT_EQ(cf_tanaka_set_bit(r.rope, index), was);
            set(bitmap, index);
            in_place += k_before == static_cast<int>(rope_get_data(r.rope)[15]);
            ASSERT_EQ(r.bytes(), compress(bitmap, bytes)) << "bytes " << bytes << " step " << step;
        }
        EXPECT_GT(in_place, sets / 2);
        for (uwide index = 0; index < bytes * 8; ++index)
            ASSERT_EQ(cf_tanaka_get_bit(r.rope, index), test(bitmap, index));
        Bytes out(bytes);
        const Bytes stream = r.bytes();
        ASSERT_TRUE(cf_tanaka_decompress(stream.data(), stream.size(), out.data(), out.size()));
        EXPECT_EQ(out, bitmap);
    }
}

TEST(CfTanaka, RandomStreamsStayInsideTheBuffers) {
    std::mt19937_64 gen(6);
    for (int round = 0; round < 3000; ++round) {
        Bytes stream = kTwoBits;
        stream.resize(16 + gen() % 8);
        for (size_t i = 16; i < stream.size(); ++i)
            stream[i] = static_cast<uint8_t>(gen());
        // The coded length lies between the bare header and the full buffer, and the stream is
        // then cut to match. The two lengths therefore agree, and the random code bytes get their
        // turn.
        const uwide coded = 128 + gen() % ((stream.size() - 16) * 8 + 1);
        stream[2] = static_cast<uint8_t>(coded >> 8);
        stream[3] = static_cast<uint8_t>(coded);
        stream.resize((coded + 7) / 8);
        stream[11] = static_cast<uint8_t>(gen() % 8);
        // k reaches 33 and so crosses its limit of 31, while the capacity below runs from 0 to 69,
        // on both sides of the 64 bytes needed.
        stream[15] = static_cast<uint8_t>(gen() % 34);
        Bytes out(gen() % 70);
        (void)cf_tanaka_decompress(stream.data(), stream.size(), out.data(), out.size());
    }
}

}  // namespace

}  // namespace cf_tanaka_test
