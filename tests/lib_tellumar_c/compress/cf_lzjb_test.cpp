#include "compress/cf_lzjb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(CfLzjb, TwoHundredEqualBytes) {
    const Bytes source(200, 0x07);
    Bytes body(200);
    uwide size = 0;
    ASSERT_TRUE(cf_lzjb_compress(source.data(), source.size(), body.data(), body.size(), &size));
    body.resize(size);
    EXPECT_EQ(body, (Bytes{0x0E, 0x07, 0xFC, 0x01, 0xFC, 0x42, 0xFC, 0x42, 0x07}));
    Bytes out(200);
    ASSERT_TRUE(cf_lzjb_decompress(body.data(), body.size(), out.data(), out.size()));
    EXPECT_EQ(out, source);
}

TEST(CfLzjb, RandomDataDoesNotShrink) {
    std::mt19937_64 gen(3);
    Bytes source(4096);
    for (auto &b : source)
        b = static_cast<uint8_t>(gen());
    Bytes body(source.size());
    uwide size = 0;
    EXPECT_FALSE(cf_lzjb_compress(source.data(), source.size(), body.data(), body.size(), &size));
}

TEST(CfLzjb, SmallCapacitiesGiveUp) {
    const Bytes source(200, 0x07);
    for (uwide capacity = 0; capacity <= 17; ++capacity) {
        Bytes body(capacity);
        uwide size = 0;
        EXPECT_FALSE(cf_lzjb_compress(source.data(), source.size(), body.data(), body.size(), &size)) << capacity;
    }
    Bytes body(18);
    uwide size = 0;
    EXPECT_TRUE(cf_lzjb_compress(source.data(), source.size(), body.data(), body.size(), &size));
    EXPECT_EQ(size, 9u);
}

TEST(CfLzjb, DecoderEdges) {
    struct Case {
        Bytes body;
        Bytes expected;
        bool ok;
    };
    const Case cases[] = {
        // A body at least as long as the output is a plain copy.
        {{0x01, 0x02, 0x03}, {0x01, 0x02}, true},
        // Literal, then a match of 4 at offset 1.
        {{0x02, 0x41, 0x04, 0x01}, Bytes(5, 0x41), true},
        // A match reaching before the output start.
        {{0x02, 0x41, 0x00, 0x02}, Bytes(5, 0), false},
        // Offset 0 would copy bytes not yet written.
        {{0x02, 0x41, 0x00, 0x00}, Bytes(5, 0), false},
        // A match cut after its first byte.
        {{0x02, 0x41, 0x00}, Bytes(5, 0), false},
        // A control byte and nothing else.
        {{0x00}, {0, 0}, false},
        // A match longer than the rest of the output is cut at its end.
        {{0x02, 0x41, 0xFC, 0x01}, Bytes(5, 0x41), true},
    };
    for (const Case &c : cases) {
        Bytes out(c.expected.size());
        const bool ok = cf_lzjb_decompress(c.body.data(), c.body.size(), out.data(), out.size());
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

}  // namespace
