// Against zlib itself: our bodies decode with `uncompress`, and streams that zlib
// makes at every level decode through our function.
#include "compress/cf_zlib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace cf_zlib_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Every other 512-byte run is repeated text and the rest is random, so a compressor meets both
// kinds of data. The phrase has 16 characters, so i % 16 never reaches its terminating zero. The
// fixed seed gives the same bytes on each call with the same length.
Bytes sample(size_t length) {
    std::mt19937_64 gen(17);
    Bytes data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = (i / 512) % 2 == 0 ? static_cast<uint8_t>("backup chunklet "[i % 16]) : static_cast<uint8_t>(gen());
    return data;
}

TEST(CfZlib, OurBodiesDecodeWithUncompress) {
    const Bytes source = sample(20000);
    // The loop variable hides zlib's own compress. The name uncompress still means zlib's
    // function, which keeps the decoding side independent of the code under test.
    for (auto compress : {cf_zlib_gzip_compress, cf_zlib_fast_gzip_compress}) {
        Bytes body(compressBound(source.size()));
        uwide size = 0;
        ASSERT_TRUE(compress(source.data(), source.size(), body.data(), body.size(), &size));
        Bytes out(source.size());
        uLongf out_size = out.size();
        ASSERT_EQ(uncompress(out.data(), &out_size, body.data(), size), Z_OK);
        EXPECT_EQ(out_size, source.size());
        EXPECT_EQ(out, source);
    }
}

// Equality is byte for byte: the fast variant must match zlib's level 1 and the other one its
// default level, so a changed setting that alters the output shows here.
TEST(CfZlib, LevelsDiffer) {
    const Bytes source = sample(20000);
    Bytes a(compressBound(source.size())), b(a.size()), c(a.size());
    uwide sa = 0, sb = 0;
    ASSERT_TRUE(cf_zlib_gzip_compress(source.data(), source.size(), a.data(), a.size(), &sa));
    ASSERT_TRUE(cf_zlib_fast_gzip_compress(source.data(), source.size(), b.data(), b.size(), &sb));
    uLongf sc = c.size();
    ASSERT_EQ(compress2(c.data(), &sc, source.data(), source.size(), 1), Z_OK);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(sb)), Bytes(c.begin(), c.begin() + static_cast<ptrdiff_t>(sc)));
    // compress2 replaced sc with the length of the level 1 stream, so the full capacity has to be
    // restored before the next call.
    sc = c.size();
    ASSERT_EQ(compress2(c.data(), &sc, source.data(), source.size(), Z_DEFAULT_COMPRESSION), Z_OK);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + static_cast<ptrdiff_t>(sa)), Bytes(c.begin(), c.begin() + static_cast<ptrdiff_t>(sc)));
}

TEST(CfZlib, ZlibStreamsDecodeThroughUs) {
    const Bytes source = sample(30000);
    for (int level = 0; level <= 9; ++level) {
        Bytes body(compressBound(source.size()));
        uLongf size = body.size();
        ASSERT_EQ(compress2(body.data(), &size, source.data(), source.size(), level), Z_OK);
        Bytes out(source.size());
        ASSERT_TRUE(cf_zlib_decompress(body.data(), size, out.data(), out.size())) << level;
        EXPECT_EQ(out, source);
        // A stream that decodes to fewer bytes than expected is refused.
        Bytes bigger(source.size() + 1);
        EXPECT_FALSE(cf_zlib_decompress(body.data(), size, bigger.data(), bigger.size()));
    }
}

TEST(CfZlib, FullCapacityFailsAndDescriptionIsZlibVersion) {
    const Bytes source = sample(5000);
    // More than 2400 of the 5000 source bytes are random, so their compressed form cannot come
    // near 10 bytes.
    Bytes body(10);
    uwide size = 0;
    EXPECT_FALSE(cf_zlib_gzip_compress(source.data(), source.size(), body.data(), body.size(), &size));
    EXPECT_EQ(std::string(cf_zlib_description()), std::string(zlibVersion()));
}

}  // namespace

}  // namespace cf_zlib_test
