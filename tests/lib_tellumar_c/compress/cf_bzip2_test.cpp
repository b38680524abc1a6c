// Against bzip2 itself: our bodies decode with `BZ2_bzBuffToBuffDecompress`, and
// streams that bzip2 makes with every block size decode through our function.
#include "compress/cf_bzip2.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace cf_bzip2_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Stretches of 700 bytes alternate between a repeated 15-byte phrase and random bytes, so one
// source has parts that compress well and parts that do not. The fixed seed gives the same bytes
// on each call.
Bytes sample(size_t length) {
    std::mt19937_64 gen(23);
    Bytes data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = (i / 700) % 2 == 0 ? static_cast<uint8_t>("cluster header "[i % 15]) : static_cast<uint8_t>(gen());
    return data;
}

// The bzip2 library takes char pointers where the tests hold uint8_t.
char *chars(Bytes &b) { return reinterpret_cast<char *>(b.data()); }

TEST(CfBzip2, OurBodiesDecodeWithBzip2) {
    Bytes source = sample(40000);
    // One percent plus 600 bytes is the margin bzip2 asks for so that data which does not shrink
    // still fits: 41000 bytes here.
    Bytes body(source.size() + source.size() / 100 + 600);
    uwide size = 0;
    ASSERT_TRUE(cf_bzip2_compress(source.data(), source.size(), body.data(), body.size(), &size));
    Bytes out(source.size());
    // Holds the room on entry and the bytes written on return.
    unsigned int out_size = static_cast<unsigned int>(out.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(chars(out), &out_size, chars(body), static_cast<unsigned int>(size), 0, 0),
              BZ_OK);
    EXPECT_EQ(out_size, source.size());
    EXPECT_EQ(out, source);
    // The same stream as bzip2 makes with block size 9.
    Bytes peer(body.size());
    unsigned int peer_size = static_cast<unsigned int>(peer.size());
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(chars(peer), &peer_size, chars(source), static_cast<unsigned int>(source.size()),
                                       9, 0, 0),
              BZ_OK);
    // Only the written parts are compared; the rest of both buffers is spare room.
    EXPECT_EQ(Bytes(peer.begin(), peer.begin() + peer_size), Bytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(size)));
}

TEST(CfBzip2, Bzip2StreamsDecodeThroughUs) {
    Bytes source = sample(30000);
    // Block sizes 1, 5 and 9, the smallest, a middle one and the largest.
    for (int block = 1; block <= 9; block += 4) {
        Bytes body(source.size() + source.size() / 100 + 600);
        unsigned int size = static_cast<unsigned int>(body.size());
        ASSERT_EQ(BZ2_bzBuffToBuffCompress(chars(body), &size, chars(source), static_cast<unsigned int>(source.size()),
                                           block, 0, 0),
                  BZ_OK);
        Bytes out(source.size());
        ASSERT_TRUE(cf_bzip2_decompress(body.data(), size, out.data(), out.size())) << block;
        EXPECT_EQ(out, source);
        // Decoding to another length than expected is refused.
        Bytes bigger(source.size() + 1);
        // The stream is intact and fits, but yields 30000 bytes where 30001 are expected.
        EXPECT_FALSE(cf_bzip2_decompress(body.data(), size, bigger.data(), bigger.size()));
    }
}

TEST(CfBzip2, FullCapacityFailsAndDescriptionIsBzip2Version) {
    Bytes source = sample(5000);
    // Even an empty bzip2 stream takes 14 bytes, so 10 can never be enough.
    Bytes body(10);
    uwide size = 0;
    EXPECT_FALSE(cf_bzip2_compress(source.data(), source.size(), body.data(), body.size(), &size));
    EXPECT_EQ(std::string(cf_bzip2_description()), std::string(BZ2_bzlibVersion()));
}

}  // namespace

}  // namespace cf_bzip2_test
