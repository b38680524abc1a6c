/*
 * Pins down a codec that stores bytes unchanged. Compression needs room for the whole source, and
 * decompression needs a body of exactly the expected length. The bit operations work directly on a
 * rope's bytes, count bits from the top of each byte and assert on an index past the end.
 */
#include "compress/cf_null.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/assert_capture.h"
#include "text/rope.h"

namespace cf_null_test {

namespace {

using Bytes = std::vector<uint8_t>;

TEST(CfNull, BlockBodies) {
    const Bytes source(100, 0x5A);
    Bytes body(100);
    uwide size = 0;
    ASSERT_TRUE(cf_null_compress(source.data(), source.size(), body.data(), body.size(), &size));
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(body, source);
    EXPECT_TRUE(cf_null_compress(source.data(), source.size(), body.data(), body.size(), nullptr));
    // One byte too little must fail, not yield a truncated body.
    Bytes small(99);
    EXPECT_FALSE(cf_null_compress(source.data(), source.size(), small.data(), small.size(), &size));

    Bytes out(100);
    EXPECT_TRUE(cf_null_decompress(body.data(), body.size(), out.data(), out.size()));
    EXPECT_EQ(out, source);
    EXPECT_FALSE(cf_null_decompress(body.data(), body.size(), out.data(), 99));   // body too long
    EXPECT_FALSE(cf_null_decompress(body.data(), 99, out.data(), out.size()));    // body too short
}

TEST(CfNull, BitOperations) {
    const Bytes zero(2, 0);
    rope_t *rope = rope_create_bytes(zero.data(), zero.size());
    // Bit 9 lies in byte 1 under mask 0x80 >> 1, hence the 0x40 below.
    EXPECT_TRUE(cf_null_set_bit(rope, 0));
    EXPECT_TRUE(cf_null_set_bit(rope, 9));
    EXPECT_EQ(rope_get_byte(rope, 0), 0x80);
    EXPECT_EQ(rope_get_byte(rope, 1), 0x40);
    EXPECT_TRUE(cf_null_get_bit(rope, 9));
    EXPECT_FALSE(cf_null_get_bit(rope, 8));
    EXPECT_TRUE(cf_null_clear_bit(rope, 9));
    EXPECT_FALSE(cf_null_get_bit(rope, 9));
    // The result is the bit's old state, so the same call gives false, then true.
    EXPECT_FALSE(cf_null_test_and_set_bit(rope, 15));
    EXPECT_TRUE(cf_null_test_and_set_bit(rope, 15));
    EXPECT_EQ(rope_get_byte(rope, 1), 0x01);
    // Two bytes hold bits 0 to 15, which makes 16 the first invalid index.
    EXPECT_ASSERTION(cf_null_get_bit(rope, 16), "Bit out of range.");
    EXPECT_ASSERTION(cf_null_set_bit(rope, 16), "Bit out of range.");
    EXPECT_ASSERTION(cf_null_clear_bit(rope, 100), "Bit out of range.");
    EXPECT_ASSERTION(cf_null_test_and_set_bit(rope, 16), "Bit out of range.");
    EXPECT_STREQ(cf_null_name(), "Null");
    rope_destroy(rope);
}

}  // namespace

}  // namespace cf_null_test
