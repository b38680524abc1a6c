#include "compress/cf_lzjb.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A body of random groups built item by item beside the output it must decode to:
// literals, whole-literal groups and matches of every length at offsets near 8 (where
// and 16, where the decoder switches between byte, word and double-word copies), so that the long-body path and
// the item-by-item path both run and hand over in every state.
struct Built {
    Bytes body;
    Bytes output;
};

Built build_body(std::mt19937_64 &generator, size_t items) {
    Built b;
    size_t control = 0;
    for (size_t item = 0; item < items; ++item) {
        if (item % 8 == 0) {
            control = b.body.size();
            b.body.push_back(0);
        }
        const bool whole_literal_group = (item / 8) % 5 == 0;
        if (whole_literal_group || b.output.empty() || generator() % 3 == 0) {
            const auto byte = static_cast<uint8_t>(generator());
            b.body.push_back(byte);
            b.output.push_back(byte);
            continue;
        }
        const size_t length = 3 + generator() % 64;
        const size_t near[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 1023};
        size_t offset = generator() % 2 == 0 ? near[generator() % 10] : 1 + generator() % 1023;
        if (offset > b.output.size())
            offset = b.output.size();
        b.body[control] |= static_cast<uint8_t>(1u << (item % 8));
        b.body.push_back(static_cast<uint8_t>(((length - 3) << 2) | (offset >> 8)));
        b.body.push_back(static_cast<uint8_t>(offset));
        for (size_t i = 0; i < length; ++i)
            b.output.push_back(b.output[b.output.size() - offset]);
    }
    return b;
}

TEST(CfLzjb, LongBodiesDecodeExactly) {
    std::mt19937_64 generator(48);
    for (int round = 0; round < 200; ++round) {
        const Built b = build_body(generator, 1 + generator() % 3000);
        if (b.body.size() >= b.output.size())
            continue;  // would be taken for a plain copy
        // Guard bytes after the output catch a write past its end.
        Bytes out(b.output.size() + 16, 0xA5);
        ASSERT_TRUE(cf_lzjb_decompress(b.body.data(), b.body.size(), out.data(), b.output.size())) << round;
        ASSERT_TRUE(std::equal(b.output.begin(), b.output.end(), out.begin())) << round;
        for (size_t i = b.output.size(); i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xA5) << round;
        // Cut short, the output stops at the same bytes (the last match is cut).
        const size_t shorter = b.output.size() - generator() % (b.output.size() / 2 + 1);
        if (b.body.size() < shorter) {
            Bytes cut(shorter);
            ASSERT_TRUE(cf_lzjb_decompress(b.body.data(), b.body.size(), cut.data(), shorter)) << round;
            ASSERT_TRUE(std::equal(cut.begin(), cut.end(), b.output.begin())) << round;
        }
    }
}

// The format read item by item with every bound tested: what the decoder must do
// with any body, damaged or not.
bool reference_decompress(const Bytes &body, Bytes *out) {
    const size_t n = out->size();
    if (body.size() >= n) {
        std::copy(body.begin(), body.begin() + static_cast<long>(n), out->begin());
        return true;
    }
    size_t in = 0;
    size_t at = 0;
    unsigned control = 0;
    unsigned mask = 0x80;
    while (in < body.size() && at < n) {
        mask <<= 1;
        if (mask == 0x100) {
            mask = 1;
            control = body[in++];
            if (in == body.size())
                break;
        }
        if ((control & mask) == 0) {
            (*out)[at++] = body[in++];
            continue;
        }
        if (body.size() - in < 2)
            return false;
        const size_t length = std::min<size_t>((body[in] >> 2) + 3, n - at);
        const size_t offset = ((size_t{body[in]} << 8) | body[in + 1]) & 1023;
        in += 2;
        if (offset == 0 || offset > at)
            return false;
        for (size_t i = 0; i < length; ++i, ++at)
            (*out)[at] = (*out)[at - offset];
    }
    return at == n;
}

TEST(CfLzjb, DamagedBodiesDecodeAsTheReferenceReadsThem) {
    std::mt19937_64 generator(34);
    int refused = 0;
    int decoded = 0;
    for (int round = 0; round < 400; ++round) {
        Built b = build_body(generator, 1 + generator() % 2000);
        if (b.body.size() >= b.output.size())
            continue;
        // A few bytes changed anywhere: control bits, literals, match lengths, offsets.
        for (uint64_t k = generator() % 4; k-- != 0;)
            b.body[generator() % b.body.size()] ^= static_cast<uint8_t>(1 + generator() % 255);
        const size_t length = b.output.size() - generator() % 64 % b.output.size();
        Bytes expected(length, 0);
        const bool ok = reference_decompress(b.body, &expected);
        Bytes out(length + 16, 0xA5);
        ASSERT_EQ(cf_lzjb_decompress(b.body.data(), b.body.size(), out.data(), length), ok) << round;
        for (size_t i = length; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xA5) << round;
        if (ok) {
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << round;
            ++decoded;
        } else {
            ++refused;
        }
    }
    // Both outcomes were met often enough to mean something.
    EXPECT_GT(decoded, 20);
    EXPECT_GT(refused, 20);
}

TEST(CfLzjb, DamageDeepInALongBodyIsRefused) {
    // A long run of literal groups, then a match whose offset reaches before the
    // output start or is 0, then more literal groups.
    for (const uint16_t offset : {uint16_t{0}, uint16_t{1000}}) {
        Bytes body;
        for (int group = 0; group < 40; ++group) {
            body.push_back(0);
            for (int i = 0; i < 8; ++i)
                body.push_back(static_cast<uint8_t>(group + i));
        }
        body.push_back(0x01);
        body.push_back(static_cast<uint8_t>((63 << 2) | (offset >> 8)));
        body.push_back(static_cast<uint8_t>(offset));
        for (int i = 0; i < 7 + 8 * 200; ++i) {
            if (i == 7 || (i > 7 && (i - 7) % 8 == 0))
                body.push_back(0);
            body.push_back(0x33);
        }
        Bytes out(40 * 8 + 66 + 7 + 8 * 200 + 4000);
        EXPECT_FALSE(cf_lzjb_decompress(body.data(), body.size(), out.data(), out.size())) << offset;
    }
}

TEST(CfLzjb, RoundTripsOfCompressibleData) {
    std::mt19937_64 generator(7);
    for (const size_t size : {size_t{1000}, size_t{4096}, size_t{65536}, size_t{131072}}) {
        Bytes source(size);
        for (size_t i = 0; i < size; ++i)
            source[i] = i >= 16 && generator() % 4 != 0 ? source[i - 1 - generator() % 12]
                                                        : static_cast<uint8_t>(generator() % 7);
        Bytes body(size);
        uwide body_size = 0;
        ASSERT_TRUE(cf_lzjb_compress(source.data(), size, body.data(), size, &body_size)) << size;
        Bytes out(size);
        ASSERT_TRUE(cf_lzjb_decompress(body.data(), body_size, out.data(), size)) << size;
        EXPECT_EQ(out, source) << size;
    }
}

}  // namespace
