// Properties every block algorithm shares: round trips over many lengths and kinds
// of data, and decoders that stay inside their buffers whatever the body says.
// Buffers are exact-size heap vectors so that the sanitizer build sees any access
// past them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compress/cf_bzip2.h"
#include "compress/cf_lzjb.h"
#include "compress/cf_null.h"
#include "compress/cf_rlc.h"
#include "compress/cf_toofast.h"
#include "compress/cf_zlib.h"

namespace cf_block_test {

namespace {

using Bytes = std::vector<uint8_t>;
using compress_fn = bool (*)(const void *, uwide, void *, uwide, uwide *);
using decompress_fn = bool (*)(const void *, uwide, void *, uwide);

struct Algorithm {
    const char *name;
    compress_fn compress;
    decompress_fn decompress;
    bool slow;          // bzip2: fewer cases
    bool must_shrink;   // LZJB refuses data that does not shrink
};

const Algorithm kAlgorithms[] = {
    {"RLC", cf_rlc_block_compress, cf_rlc_block_decompress, false, false},
    {"GZip", cf_zlib_gzip_compress, cf_zlib_decompress, false, false},
    {"BZip2", cf_bzip2_compress, cf_bzip2_decompress, true, false},
    {"FastGZip", cf_zlib_fast_gzip_compress, cf_zlib_decompress, false, false},
    {"Null", cf_null_compress, cf_null_decompress, false, false},
    {"LZJB", cf_lzjb_compress, cf_lzjb_decompress, false, true},
    {"Toofast", cf_toofast_compress, cf_toofast_decompress, false, false},
};

enum class Kind { zeros, text, random, runs, period };

Bytes make_data(Kind kind, size_t length, uint64_t seed) {
    std::mt19937_64 gen(seed);
    Bytes data(length);
    static const char *const words[] = {"the ", "chunklet ", "store ", "of ", "backup ", "data\n", "cluster ", "a "};
    size_t i = 0;
    switch (kind) {
    case Kind::zeros:
        break;
    case Kind::text:
        while (i < length) {
            for (const char *w = words[gen() % 8]; *w != '\0' && i < length; ++w)
                data[i++] = static_cast<uint8_t>(*w);
        }
        break;
    case Kind::random:
        for (auto &b : data)
            b = static_cast<uint8_t>(gen());
        break;
    case Kind::runs:  // runs of 1 to 600 bytes, 0xFF among the values
        while (i < length) {
            const uint8_t value = (gen() % 4 == 0) ? 0xFF : static_cast<uint8_t>(gen() % 5);
            for (size_t n = 1 + gen() % 600; n > 0 && i < length; --n)
                data[i++] = value;
        }
        break;
    case Kind::period:  // repeats beyond LZJB's reach
        for (; i < length; ++i)
            data[i] = static_cast<uint8_t>((i % 1500) * 7);
        break;
    }
    return data;
}

// Room for the largest body any of the algorithms makes.
uwide worst_capacity(uwide length) { return length * 3 / 2 + 1024; }

// The body; false when the algorithm refused (only allowed when it must shrink
// the data and the body would not be shorter than the source).
bool compress(const Algorithm &a, const Bytes &source, Bytes *body) {
    body->assign(worst_capacity(source.size()), 0);
    uwide size = 0;
    if (!a.compress(source.data(), source.size(), body->data(), body->size(), &size)) {
        EXPECT_TRUE(a.must_shrink) << a.name << " length " << source.size();
        return false;
    }
    if (a.must_shrink) {
        EXPECT_LT(size, source.size()) << a.name;
    }
    body->resize(size);
    return true;
}

TEST(CfBlock, RoundTripsEveryKindAndManyLengths) {
    const size_t lengths[] = {1, 2, 3, 7, 8, 9, 16, 17, 65, 66, 67, 68, 200, 255, 256, 257, 511, 1023, 1024, 1025,
                              4096, 16384, 65537};
    for (const Algorithm &a : kAlgorithms) {
        for (Kind kind : {Kind::zeros, Kind::text, Kind::random, Kind::runs, Kind::period}) {
            for (size_t length : lengths) {
                if (a.slow && length % 2 == 0 && length > 256)
                    continue;
                const Bytes source = make_data(kind, length, length * 31 + static_cast<uint64_t>(kind));
                Bytes body;
                if (!compress(a, source, &body)) {
                    EXPECT_FALSE((kind == Kind::zeros || kind == Kind::text) && length >= 200) << a.name;
                    continue;
                }
                Bytes out(source.size());
                ASSERT_TRUE(a.decompress(body.data(), body.size(), out.data(), out.size()))
                    << a.name << " kind " << static_cast<int>(kind) << " length " << length;
                ASSERT_EQ(out, source) << a.name << " kind " << static_cast<int>(kind) << " length " << length;
            }
        }
    }
}

// Every strict prefix of a body is refused, and refused within the buffers.
TEST(CfBlock, TruncatedBodiesFail) {
    for (const Algorithm &a : kAlgorithms) {
        for (Kind kind : {Kind::text, Kind::random, Kind::runs}) {
            const Bytes source = make_data(kind, 3000, 7);
            Bytes body;
            if (!compress(a, source, &body))
                continue;
            const size_t step = a.slow ? 37 : 1;
            for (size_t cut = 0; cut < body.size(); cut += step) {
                const Bytes prefix(body.begin(), body.begin() + static_cast<ptrdiff_t>(cut));
                Bytes out(source.size());
                EXPECT_FALSE(a.decompress(prefix.data(), prefix.size(), out.data(), out.size()))
                    << a.name << " kind " << static_cast<int>(kind) << " cut " << cut;
            }
        }
    }
}

// A body that describes more output than the destination holds is refused.
TEST(CfBlock, BodiesClaimingMoreThanTheDestinationFail) {
    for (const Algorithm &a : kAlgorithms) {
        for (Kind kind : {Kind::zeros, Kind::text, Kind::random, Kind::runs}) {
            const Bytes source = make_data(kind, 5000, 11);
            Bytes body;
            if (!compress(a, source, &body))
                continue;
            for (size_t expected : {size_t{0}, size_t{1}, size_t{100}, size_t{4999}}) {
                Bytes out(expected);
                const bool ok = a.decompress(body.data(), body.size(), out.data(), out.size());
                // LZJB and Toofast stop once the output is full and do not ask for
                // the rest of the body; the others notice the excess.
                const std::string name = a.name;
                if (name != "LZJB" && name != "Toofast") {
                    EXPECT_FALSE(ok) << a.name << " expected " << expected;
                }
            }
        }
    }
}

// Random bodies of many lengths against many expected lengths: any answer, but no
// access outside the buffers (the sanitizer build checks that).
TEST(CfBlock, RandomBodiesStayInsideTheBuffers) {
    std::mt19937_64 gen(2024);
    const size_t expected_lengths[] = {0, 1, 7, 8, 9, 100, 1000, 4096};
    for (const Algorithm &a : kAlgorithms) {
        const int rounds = a.slow ? 40 : 400;
        for (int round = 0; round < rounds; ++round) {
            const size_t length = (round < 64) ? static_cast<size_t>(round) : gen() % 3000;
            Bytes body(length);
            for (auto &b : body)
                b = static_cast<uint8_t>(gen());
            // Bias some bodies towards each format's escapes and match items.
            if (round % 3 == 1)
                for (size_t i = 0; i < body.size(); i += 3)
                    body[i] = 0xFF;
            for (size_t expected : expected_lengths) {
                Bytes out(expected);
                (void)a.decompress(body.data(), body.size(), out.data(), out.size());
            }
        }
    }
}

// Compressors stay within the capacity they are given.
TEST(CfBlock, CompressorsRespectTheCapacity) {
    for (const Algorithm &a : kAlgorithms) {
        for (Kind kind : {Kind::text, Kind::random, Kind::runs}) {
            const Bytes source = make_data(kind, 2000, 5);
            Bytes body;
            if (!compress(a, source, &body))
                continue;
            for (uwide capacity : {uwide{0}, uwide{1}, uwide{16}, uwide{17}, uwide{18}, body.size() / 2,
                                   body.size() - 1, uwide{body.size()}}) {
                Bytes out(capacity);
                uwide size = 0;
                const bool ok = a.compress(source.data(), source.size(), out.data(), out.size(), &size);
                if (ok) {
                    EXPECT_LE(size, capacity) << a.name;
                    Bytes back(source.size());
                    ASSERT_TRUE(a.decompress(out.data(), size, back.data(), back.size())) << a.name;
                    EXPECT_EQ(back, source) << a.name;
                }
            }
        }
    }
}

}  // namespace

}  // namespace cf_block_test
