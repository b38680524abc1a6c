/*
 * Checks a set of compression algorithms held in a 64-bit mask, where algorithm id n is stored as
 * bit n - 1. Calls that change a set return the new mask, so the tests pass the result on from one
 * call to the next. Masks, membership and text are compared first, and then ids outside the known
 * ones must raise assertions.
 */
#include "compress/tl_compress_set.h"

#include <gtest/gtest.h>

#include <string>

#include "support/assert_capture.h"
#include "text/rope.h"

namespace tl_compress_set_test {

namespace {

std::string text_of(tl_compress_set_t set) {
    rope_t *rope = tl_compress_set_to_text(set);
    std::string text = rope_get_string(rope);
    rope_destroy(rope);
    return text;
}

TEST(TlCompressSet, SupportedAndItsText) {
    EXPECT_EQ(tl_compress_set_supported(), 0x36Fu);
    EXPECT_EQ(text_of(0x36F),
              "COMPRESS_NONE,COMPRESS_RLC,COMPRESS_GZIP,COMPRESS_BZIP2,COMPRESS_FAST_GZIP,COMPRESS_NULL,"
              "COMPRESS_LZ_JB,COMPRESS_TOOFAST,COMPRESS_PLAYBACK_LZ_JB");
    // Bit 4 belongs to no known algorithm and prints as UNKNOWN(4): the number is the bit
    // position, one below the id 5.
    EXPECT_EQ(text_of(0x36F | 0x10),
              "COMPRESS_NONE,COMPRESS_RLC,COMPRESS_GZIP,COMPRESS_BZIP2,COMPRESS_FAST_GZIP,UNKNOWN(4),COMPRESS_NULL,"
              "COMPRESS_LZ_JB,COMPRESS_TOOFAST,COMPRESS_PLAYBACK_LZ_JB");
    EXPECT_EQ(text_of(0), "COMPRESS_NONE");
    EXPECT_EQ(text_of((uint64_t{1} << 63) | (uint64_t{1} << 7) | (uint64_t{1} << 10)),
              "COMPRESS_NONE,UNKNOWN(7),UNKNOWN(10),UNKNOWN(63)");
}

TEST(TlCompressSet, Members) {
    tl_compress_set_t set = 0;
    set = tl_compress_set_add(set, 1);
    set = tl_compress_set_add(set, 10);
    EXPECT_EQ(set, 0x201u);
    EXPECT_TRUE(tl_compress_set_contains(set, 10));
    EXPECT_FALSE(tl_compress_set_contains(set, 9));
    set = tl_compress_set_remove(set, 1);
    EXPECT_EQ(set, 0x200u);
    EXPECT_EQ(tl_compress_set_remove(set, 3), 0x200u);
    // 0x36F has bits 4 and 7 clear, so of the ids 1 to 10 just 5 and 8 are missing.
    for (uint32_t n = 1; n <= 10; ++n)
        EXPECT_EQ(tl_compress_set_contains(tl_compress_set_supported(), n), n != 5 && n != 8) << n;
    EXPECT_EQ(tl_compress_set_union(0x5, 0x6), 0x7u);
    EXPECT_EQ(tl_compress_set_difference(0x36F, 0x41), 0x32Eu);
}

TEST(TlCompressSet, OutOfRangeIdsAssert) {
    struct Case {
        uint32_t n;
        const char *message;
    };
    // Id 0 has no bit and 65 would need a 65th; 11 and 64 fit the mask but name no known
    // algorithm.
    const Case cases[] = {{0, "Not a compression algorithm."},
                          {65, "Compress set too small for algorithm."},
                          {11, "Not a known compression algorithm."},
                          {64, "Not a known compression algorithm."}};
    for (const Case &c : cases) {
        EXPECT_ASSERTION(tl_compress_set_add(0, c.n), c.message);
        EXPECT_ASSERTION(tl_compress_set_remove(0, c.n), c.message);
        EXPECT_ASSERTION(tl_compress_set_contains(0, c.n), c.message);
    }
}

}  // namespace

}  // namespace tl_compress_set_test
