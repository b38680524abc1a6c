#include "compress/cf_lzjb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace cf_lzjb_test {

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
// literals, whole-literal groups and matches of every length at offsets near 8, 16 and
// 32 (where the decoder switches between byte, word and double-word copies, and where a
// double-word copy's second piece reads what its first wrote), so that the long-body
// path and the item-by-item path both run and hand over in every state.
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
        const size_t near[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 1023};
        size_t offset = generator() % 2 == 0 ? near[generator() % std::size(near)] : 1 + generator() % 1023;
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

// The encoder written plainly, a byte at a time, as the model the fast encoder must
// match byte for byte: stored bodies, and the sizes recorded beside them, stay what
// they were. With `probe`, it gives up as the fast one does on data whose first 16th
// (at least 4 KiB) has not shrunk by a 32nd, and on data longer than 4 KiB whose first
// KiB has not shrunk at all.
bool reference_compress(const uint8_t *src, uwide source_length, uint8_t *dst, uwide capacity, uwide *out_size,
                        bool probe = true) {
    bool early = probe && source_length > 4096;
    constexpr uwide match_min = 3;
    constexpr uwide match_max = 66;
    if (capacity > source_length)
        capacity = source_length;
    uint16_t table[1024] = {};
    uwide in = 0;
    uwide out = 0;
    uwide control = 0;
    unsigned mask = 0x80;
    while (in < source_length) {
        mask <<= 1;
        if (mask == 0x100) {
            if (out + 17 >= capacity)
                return false;
            if (early && in >= 1024) {
                if (out >= in)
                    return false;
                early = false;
            }
            if (probe && in >= std::max<uwide>(4096, source_length / 16)) {
                if (out + out / 32 >= in)
                    return false;
                probe = false;
            }
            mask = 1;
            control = out;
            dst[out++] = 0;
        }
        if (source_length - in < match_max) {
            dst[out++] = src[in++];
            continue;
        }
        const int hash = ((src[in] + 13) ^ (src[in + 1] - 13) ^ src[in + 2]) & 1023;
        const uwide offset = (in - table[hash]) & 1023;
        table[hash] = static_cast<uint16_t>(in);
        if (offset != 0 && offset <= in) {
            const uint8_t *copy = src + in - offset;
            if (copy[0] == src[in] && copy[1] == src[in + 1] && copy[2] == src[in + 2]) {
                uwide length = match_min;
                while (length < match_max && src[in + length] == copy[length])
                    ++length;
                dst[control] |= static_cast<uint8_t>(mask);
                dst[out++] = static_cast<uint8_t>(((length - match_min) << 2) | (offset >> 8));
                dst[out++] = static_cast<uint8_t>(offset);
                in += length;
                continue;
            }
        }
        dst[out++] = src[in++];
    }
    if (out >= capacity)
        return false;
    *out_size = out;
    return true;
}

// Sources of every kind the store meets: random bytes at several entropies (few
// symbols give long and overlapping matches), runs, text, and real files.
std::vector<Bytes> encoder_sources() {
    std::vector<Bytes> sources;
    std::mt19937_64 generator(33);
    for (const unsigned symbols : {1u, 2u, 3u, 5u, 16u, 256u}) {
        for (const size_t size : {size_t{0}, size_t{1}, size_t{65}, size_t{66}, size_t{67}, size_t{600},
                                  size_t{4096}, size_t{65536}}) {
            Bytes source(size);
            for (auto &b : source)
                b = static_cast<uint8_t>(generator() % symbols);
            sources.push_back(std::move(source));
        }
    }
    // Copies from 1 to 1100 bytes back (offsets past the 1023 the format reaches),
    // of every length, with a changed byte now and then.
    Bytes copies;
    while (copies.size() < 100000) {
        if (copies.size() < 1100 || generator() % 4 == 0) {
            copies.push_back(static_cast<uint8_t>(generator()));
            continue;
        }
        const size_t back = 1 + generator() % 1100;
        const size_t length = 1 + generator() % 90;
        for (size_t i = 0; i < length; ++i)
            copies.push_back(copies[copies.size() - back]);
    }
    sources.push_back(std::move(copies));
    for (const char *path : {"/proc/self/exe", "/etc/services", "/usr/include/stdio.h"}) {
        // The first MiB of each is enough.
        std::ifstream file(path, std::ios::binary);
        Bytes bytes(1u << 20);
        file.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<size_t>(file.gcount()));
        if (!bytes.empty())
            sources.push_back(std::move(bytes));
    }
    return sources;
}

TEST(CfLzjb, EncoderMatchesThePlainEncoder) {
    std::mt19937_64 generator(34);
    for (const Bytes &whole : encoder_sources()) {
        // The store compresses chunklets of a few KiB to 128 KiB: cut real files so.
        for (size_t at = 0; at < whole.size() || at == 0; at += 131072) {
            const Bytes source(whole.begin() + static_cast<long>(at),
                               whole.begin() + static_cast<long>(std::min(whole.size(), at + 131072)));
            // The full room, then capacities that make the encoder give up midway.
            for (const uwide capacity :
                 {uwide{source.size()}, uwide{source.size() / 2}, uwide{generator() % (source.size() + 1)}}) {
                Bytes expected(capacity + 64, 0xA5);
                Bytes body(capacity + 64, 0xA5);
                uwide expected_size = 0;
                uwide size = 0;
                const bool expected_ok =
                    reference_compress(source.data(), source.size(), expected.data(), capacity, &expected_size);
                const bool ok = cf_lzjb_compress(source.data(), source.size(), body.data(), capacity, &size);
                ASSERT_EQ(ok, expected_ok) << source.size() << " " << capacity;
                if (!ok)
                    continue;
                ASSERT_EQ(size, expected_size) << source.size() << " " << capacity;
                ASSERT_TRUE(std::equal(expected.begin(), expected.begin() + static_cast<long>(size), body.begin()))
                    << source.size() << " " << capacity;
                // Nothing written past the body.
                ASSERT_TRUE(std::all_of(body.begin() + static_cast<long>(size), body.end(),
                                        [](uint8_t b) { return b == 0xA5; }));
            }
            if (whole.empty())
                break;
        }
    }
}

TEST(CfLzjb, DataThatDoesNotShrinkEarlyIsGivenUp) {
    std::mt19937_64 generator(35);
    auto random_bytes = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b)
            x = static_cast<uint8_t>(generator());
        return b;
    };
    // Words of a small vocabulary, as log or source text.
    auto text_bytes = [&](size_t n) {
        static const char *const words[] = {"store ", "chunklet ", "the ", "of ", "a ", "BLOB ", "read ", "\n"};
        Bytes b;
        while (b.size() < n)
            for (const char *c = words[generator() % 8]; *c != '\0' && b.size() < n; ++c)
                b.push_back(static_cast<uint8_t>(*c));
        return b;
    };
    auto joined = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char *name;
        Bytes source;
        bool plain_ok;  // what the encoder without the early test gives
        bool ok;
    };
    const Case cases[] = {
        // Already compressed data: given up at its 16th, as it would be at its end.
        {"random", random_bytes(131072), false, false},
        // Random, then zeros: the plain encoder shrinks it, but the start did not.
        {"random then zeros", joined(random_bytes(8192), Bytes(122880, 0)), true, false},
        // Zeros, then random: the start shrinks, so the whole is encoded.
        {"zeros then random", joined(Bytes(16384, 0), random_bytes(16384)), true, true},
        // 4 KiB or less: decided by the capacity alone.
        {"short random then zeros", joined(random_bytes(2048), Bytes(2048, 0)), true, true},
        // A chunklet's size: a first KiB that does not shrink at all gives it up there,
        // even with zeros right behind it.
        {"random KiB then zeros", joined(random_bytes(1024), Bytes(16384, 0)), true, false},
        {"random chunklet", random_bytes(17408), false, false},
        // A first KiB that shrinks a little goes on; the zeros behind it then count.
        {"some repeats then zeros", joined(joined(random_bytes(512), Bytes(512, 0)), joined(random_bytes(1024),
                                                                                       Bytes(16384, 0))),
         true, true},
        // Text shrinks from its first bytes.
        {"text", text_bytes(17408), true, true},
    };
    for (const Case &c : cases) {
        Bytes body(c.source.size());
        Bytes plain(c.source.size());
        uwide size = 0;
        uwide plain_size = 0;
        EXPECT_EQ(reference_compress(c.source.data(), c.source.size(), plain.data(), plain.size(), &plain_size, false),
                  c.plain_ok)
            << c.name;
        EXPECT_EQ(cf_lzjb_compress(c.source.data(), c.source.size(), body.data(), body.size(), &size), c.ok) << c.name;
        if (c.ok) {
            Bytes out(c.source.size());
            ASSERT_TRUE(cf_lzjb_decompress(body.data(), size, out.data(), out.size())) << c.name;
            EXPECT_EQ(out, c.source) << c.name;
        }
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

}  // namespace cf_lzjb_test
