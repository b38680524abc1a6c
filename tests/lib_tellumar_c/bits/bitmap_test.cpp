/*
 * Checks a bitmap that holds its bits in a rope, either plain or compressed in place by one of two
 * functions. Most tests compare the rope's bytes with values worked out by hand, while the
 * compressed ones compare each bit with a vector of bools. Reading, setting, storing and loading
 * are expected to work in compressed form; clearing, resizing and combining are expected to assert
 * there. The last test calls the compression dispatch directly, without a bitmap around it.
 */
#include "bits/bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bits/tl_bitmap_compress.h"
#include "files/o_stream.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace bitmap_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so a result taken before an operation can still be compared after the rope
// has changed.
Bytes bytes_of(const rope_t *rope) {
    const uint8_t *d = rope_get_data(rope);
    return Bytes(d, d + rope_get_length(rope));
}

// The uncompressed bytes of a bitmap in any form.
Bytes image(const bitmap_t *b) {
    // Unlike bitmap_get_rope, which asserts on a compressed bitmap and whose result the tests
    // leave alone, this rope belongs to the caller and has to be destroyed.
    rope_t *r = bitmap_get_bytes(b);
    Bytes out = bytes_of(r);
    rope_destroy(r);
    return out;
}

// A sparse bitmap: every 97th bit of 4000 set.
bitmap_t *sparse() {
    // The bits are 5, 102 and so on up to 5 + 41 * 97 = 3982, 42 in all. The long gaps are what
    // let both compression functions shrink it.
    bitmap_t *b = bitmap_create(4000);
    for (uwide i = 5; i < 4000; i += 97)
        bitmap_set_bit(b, i);
    return b;
}

// The functions that the loops below run through. BITMAP_COMPRESS_NULL is left to the dispatch
// test.
const uint32_t kCodes[] = {BITMAP_COMPRESS_RLC, BITMAP_COMPRESS_TANAKA};

}  // namespace

TEST(RopeBitmapTest, BitsLieMostSignificantFirst) {
    bitmap_t *b = bitmap_create(10);
    EXPECT_EQ(bytes_of(bitmap_get_rope(b)), (Bytes{0, 0}));
    EXPECT_EQ(bitmap_byte_size(b), 2u);
    EXPECT_TRUE(bitmap_set_bit(b, 0));
    EXPECT_EQ(bytes_of(bitmap_get_rope(b)), (Bytes{0x80, 0}));
    EXPECT_TRUE(bitmap_set_bit(b, 9));
    // Bit 9 is the second bit of the second byte, hence 0x40.
    EXPECT_EQ(bytes_of(bitmap_get_rope(b)), (Bytes{0x80, 0x40}));
    EXPECT_TRUE(bitmap_test_bit(b, 9));
    EXPECT_FALSE(bitmap_test_bit(b, 8));
    EXPECT_TRUE(bitmap_clear_bit(b, 0));
    EXPECT_EQ(bytes_of(bitmap_get_rope(b)), (Bytes{0, 0x40}));
    EXPECT_EQ(bitmap_memory_size(b), 2 + sizeof(bitmap_t));
    bitmap_destroy(b);
}

TEST(RopeBitmapTest, IndexesAtTheSizeAssert) {
    bitmap_t *b = bitmap_create(10);
    // Ten bits take two bytes, so bit 10 would still fit in the rope. The limit is the size in
    // bits, not the storage.
    EXPECT_ASSERTION(bitmap_set_bit(b, 10), "Bit out of range. Attempt to set bit 10 of 10.");
    EXPECT_ASSERTION(bitmap_test_and_set_bit(b, 10), "Bit out of range. Attempt to set bit 10 of 10.");
    EXPECT_ASSERTION(bitmap_clear_bit(b, 12), "Bit out of range. Attempt to clear bit 12 of 10.");
    EXPECT_ASSERTION(bitmap_test_bit(b, 10), "Bit out of range.");
    // The last index is inclusive, so 10 is already one too far. A range whose last bit comes
    // before its first is refused as well, as the next line shows.
    EXPECT_ASSERTION(bitmap_find_in_range(b, true, 3, 10, nullptr), "First: 3 Last: 10 Length: 10.");
    EXPECT_ASSERTION(bitmap_count_set_range(b, 4, 3), "Bit out of range.");
    // None of the refused calls may have changed a byte.
    EXPECT_EQ(bytes_of(bitmap_get_rope(b)), (Bytes{0, 0}));
    bitmap_destroy(b);
}

TEST(RopeBitmapTest, BrokenRecordsAssert) {
    bitmap_t b;
    bitmap_init(&b, 8);
    EXPECT_ASSERTION(bitmap_size(nullptr), "Bitmap is NULL.");
    b.magic1 = 0;
    EXPECT_ASSERTION(bitmap_test_bit(&b, 0), "Bitmap MAG1.");
    b.magic1 = BITMAP_MAGIC1;
    b.magic2 = 0;
    EXPECT_ASSERTION(bitmap_set_bit(&b, 0), "Bitmap MAG2.");
    // Both marks are restored so that bitmap_deinit receives a valid record.
    b.magic2 = BITMAP_MAGIC2;
    bitmap_deinit(&b);
    // The dead marks differ from the live ones, so later use of the record is caught by the same
    // check.
    EXPECT_EQ(b.magic1, BITMAP_DEAD1);
    EXPECT_EQ(b.magic2, BITMAP_DEAD2);
    EXPECT_ASSERTION(bitmap_size(&b), "Bitmap MAG1.");
}

TEST(RopeBitmapTest, CompressedBitmapsAreTestedAndSetInPlace) {
    for (uint32_t code : kCodes) {
        SCOPED_TRACE(tl_bitmap_compress_name(code));
        bitmap_t *b = sparse();
        const Bytes before = image(b);
        ASSERT_TRUE(bitmap_compress(b, code));
        EXPECT_TRUE(bitmap_is_compressed(b));
        // Reads the field directly, because bitmap_get_rope refuses a compressed bitmap.
        EXPECT_LT(rope_get_length(&b->bytes), before.size());

        std::vector<bool> model(4000);
        for (uwide i = 5; i < 4000; i += 97)
            model[i] = true;
        for (uwide i = 0; i < 4000; ++i)
            ASSERT_EQ(bitmap_test_bit(b, i), model[i]) << i;
        EXPECT_EQ(bitmap_count_set(b), 42u);

        std::mt19937 random(code);
        for (int k = 0; k < 30; ++k) {
            const uwide i = random() % 4000;
            // The call returns the old value of the bit, so the model is compared first and
            // updated afterwards. A position drawn twice is expected to give true the second time.
            EXPECT_EQ(bitmap_test_and_set_bit(b, i), model[i]) << i;
            model[i] = true;
        }
        // The very last bit lies beyond 3982, the last one that sparse() sets, so the compressed
        // form has to cope with a bit near its end.
        EXPECT_TRUE(bitmap_set_bit(b, 3999));
        model[3999] = true;
        EXPECT_TRUE(bitmap_is_compressed(b));
        for (uwide i = 0; i < 4000; ++i)
            ASSERT_EQ(bitmap_test_bit(b, i), model[i]) << i;
        // There is no clearing in compressed form. This and the refusals below must leave the
        // bitmap intact, which the comparison after bitmap_decompress confirms.
        EXPECT_ASSERTION(bitmap_clear_bit(b, 5),
                         "tl_bitmap_compress_clear_bit: Unknown bitmap compression function.");
        EXPECT_ASSERTION(bitmap_clear_all(b), "Not supported on compressed bitmaps.");
        EXPECT_ASSERTION(bitmap_resize(b, 10), "Not supported on compressed bitmaps.");
        EXPECT_ASSERTION(bitmap_get_rope(b), "Bitmap is compressed.");
        EXPECT_ASSERTION(bitmap_compress(b, code), "Bitmap is already compressed.");

        bitmap_decompress(b);
        EXPECT_FALSE(bitmap_is_compressed(b));
        for (uwide i = 0; i < 4000; ++i)
            ASSERT_EQ(bitmap_test_bit(b, i), model[i]) << i;
        EXPECT_ASSERTION(bitmap_decompress(b), "Bitmap is not compressed.");
        bitmap_destroy(b);
    }
}

TEST(RopeBitmapTest, DecompressRestoresTheExactBytes) {
    for (uint32_t code : kCodes) {
        SCOPED_TRACE(tl_bitmap_compress_name(code));
        // 1003 bits: the last byte is partial.
        bitmap_t *b = bitmap_create(1003);
        std::mt19937 random(7 + code);
        for (int k = 0; k < 20; ++k)
            bitmap_set_bit(b, random() % 1003);
        // 1003 bits are 125 full bytes and 3 bits. Setting the last bit puts a one in the partial
        // byte, so losing that byte would show.
        bitmap_set_bit(b, 1002);
        const Bytes before = bytes_of(bitmap_get_rope(b));
        ASSERT_TRUE(bitmap_compress(b, code));
        EXPECT_EQ(image(b), before);
        // The duplicate keeps the compressed form, as the comparison of the two ropes needs.
        bitmap_t *copy = bitmap_duplicate(b);
        EXPECT_TRUE(bitmap_equal(b, copy));
        bitmap_decompress(b);
        EXPECT_EQ(bytes_of(bitmap_get_rope(b)), before);
        // Same bits, different forms: the ropes differ.
        EXPECT_FALSE(bitmap_equal(b, copy));
        bitmap_decompress(copy);
        EXPECT_TRUE(bitmap_equal(b, copy));
        bitmap_destroy(copy);
        bitmap_destroy(b);
    }
}

TEST(RopeBitmapTest, CompressionThatDoesNotFitLeavesTheBitmapAsItWas) {
    struct Case {
        uint32_t code;
        uwide bits;
    };
    // A dense bitmap, and a bitmap of no bytes at all.
    for (const Case c : {Case{BITMAP_COMPRESS_RLC, 800}, Case{BITMAP_COMPRESS_TANAKA, 800},
                         Case{BITMAP_COMPRESS_RLC, 0}, Case{BITMAP_COMPRESS_TANAKA, 0}}) {
        bitmap_t *b = bitmap_create(c.bits);
        // Every second bit is set, 400 of 800, which leaves no long gaps to save on. With zero
        // bits the loop does nothing.
        for (uwide i = 0; i < c.bits; i += 2)
            bitmap_set_bit(b, i);
        const Bytes before = bytes_of(bitmap_get_rope(b));
        // A false return is an ordinary outcome: the bitmap stays plain and usable, so callers
        // have to look at the result before relying on the compressed form.
        EXPECT_FALSE(bitmap_compress(b, c.code));
        EXPECT_FALSE(bitmap_is_compressed(b));
        EXPECT_EQ(bytes_of(bitmap_get_rope(b)), before);
        bitmap_destroy(b);
    }
}

TEST(RopeBitmapTest, ResizeClearsTheBitsItGains) {
    bitmap_t *b = bitmap_create(3);
    // The third argument is a count, not a last index: 3 bits from 0 here, and below 9 bits from
    // 3, which fill the bitmap up to 12.
    bitmap_set_range(b, 0, 3);
    bitmap_resize(b, 12);
    EXPECT_EQ(bitmap_size(b), 12u);
    EXPECT_EQ(bytes_of(bitmap_get_rope(b)), (Bytes{0xE0, 0x00}));
    bitmap_set_range(b, 3, 9);
    bitmap_resize(b, 3);
    // The first byte is kept by the shrink, but its bits 3 to 7 must be cleared, or they would
    // reappear when the bitmap grows again.
    EXPECT_EQ(bytes_of(bitmap_get_rope(b)), (Bytes{0xE0}));
    bitmap_resize(b, 12);
    for (uwide i = 3; i < 12; ++i)
        EXPECT_FALSE(bitmap_test_bit(b, i)) << i;
    EXPECT_EQ(bitmap_count_set(b), 3u);
    bitmap_clear_all(b);
    EXPECT_EQ(bitmap_count_set(b), 0u);
    bitmap_destroy(b);
}

TEST(RopeBitmapTest, StoreBytesWritesWholeBytesInside) {
    bitmap_t *b = bitmap_create(16);
    bitmap_set_bit(b, 0);
    rope_t *one = rope_create_bytes("\x5A", 1);
    bitmap_store_bytes(b, 8, one);
    EXPECT_EQ(bytes_of(bitmap_get_rope(b)), (Bytes{0x80, 0x5A}));
    EXPECT_ASSERTION(bitmap_store_bytes(b, 4, one), "First bit invalid, not multiple of 8.");
    EXPECT_ASSERTION(bitmap_store_bytes(b, 16, one), "Attempt to store past end of bitmap.");
    // UWIDE_MAX - 7 is a multiple of 8 and passes the alignment check. Adding the 8 bits of the
    // rope wraps round to 0, so a plain sum would seem to fit.
    EXPECT_ASSERTION(bitmap_store_bytes(b, UWIDE_MAX - 7, one), "Attempt to store past end of bitmap.");
    EXPECT_EQ(bytes_of(bitmap_get_rope(b)), (Bytes{0x80, 0x5A}));
    rope_destroy(one);
    bitmap_destroy(b);
}

TEST(RopeBitmapTest, StoreAndLoadKeepTheCompression) {
    for (uint32_t code : kCodes) {
        SCOPED_TRACE(tl_bitmap_compress_name(code));
        bitmap_t *b = sparse();
        ASSERT_TRUE(bitmap_compress(b, code));
        rope_t *one = rope_create_bytes("\x01", 1);
        // Bits 400 to 407 were clear, since the neighbouring set bits are 393 and 490. The byte
        // 0x01 sets only its last bit, 407, and the count goes from 42 to 43.
        bitmap_store_bytes(b, 400, one);
        EXPECT_TRUE(bitmap_is_compressed(b));
        EXPECT_TRUE(bitmap_test_bit(b, 407));
        EXPECT_EQ(bitmap_count_set(b), 43u);

        // Loading replaces the whole content: one byte from the rope and zeros for the other 499,
        // recompressed with the same bitmap.
        bitmap_load_rope(b, one);
        EXPECT_TRUE(bitmap_is_compressed(b));
        Bytes expected(500);
        expected[0] = 0x01;
        EXPECT_EQ(image(b), expected);
        rope_destroy(one);
        bitmap_destroy(b);
    }
}

TEST(RopeBitmapTest, LoadRopeZeroesWhatAShortRopeLacksAndIgnoresTheRest) {
    bitmap_t *b = bitmap_create(20);
    bitmap_set_range(b, 0, 20);
    rope_t *shorter = rope_create_bytes("\x12", 1);
    bitmap_load_rope(b, shorter);
    EXPECT_EQ(bytes_of(bitmap_get_rope(b)), (Bytes{0x12, 0, 0}));
    // Longer: only the bitmap's bytes count, and bits past the size stay clear.
    rope_t *longer = rope_create_bytes("\xFF\xFF\xFF\xFF", 4);
    bitmap_load_rope(b, longer);
    // Of the third byte only 20 - 16 = 4 bits belong to the bitmap, so 0xFF is cut to 0xF0.
    EXPECT_EQ(bytes_of(bitmap_get_rope(b)), (Bytes{0xFF, 0xFF, 0xF0}));
    rope_destroy(longer);
    rope_destroy(shorter);
    bitmap_destroy(b);
}

TEST(RopeBitmapTest, SearchesAndCounts) {
    bitmap_t *b = bitmap_create(5);
    bitmap_set_bit(b, 0);
    bitmap_set_bit(b, 2);  // 1, 0, 1, 0, 0
    uwide at = 99;
    // The clear bit at 1 stands alone, so the first run of two starts at 3.
    EXPECT_TRUE(bitmap_find_run(b, false, 2, &at));
    EXPECT_EQ(at, 3u);
    EXPECT_TRUE(bitmap_find_run(b, true, 1, &at));
    EXPECT_EQ(at, 0u);
    EXPECT_FALSE(bitmap_find_run(b, true, 2, &at));
    // A run of length zero is not found, rather than found at the start.
    EXPECT_FALSE(bitmap_find_run(b, false, 0, &at));

    // The marker value shows that a miss leaves the output untouched. Callers must set it
    // beforehand or check the return value.
    at = 99;
    bitmap_find_in_range(b, true, 3, 4, &at);
    EXPECT_EQ(at, 99u);
    bitmap_find(b, true, 1, 4, &at);
    EXPECT_EQ(at, 2u);
    bitmap_find_first(b, false, &at);
    EXPECT_EQ(at, 1u);

    // Here the second number is the last index, inclusive: bits 1 and 2, of which only bit 2 is
    // set.
    EXPECT_EQ(bitmap_count_set_range(b, 1, 2), 1u);
    uint32_t first = 77, last = 77;
    bitmap_set_bounds(b, &first, &last);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 2u);
    bitmap_clear_range(b, 0, 5);
    // With no bit set there are no bounds, and both outputs keep the values they had.
    first = last = 77;
    bitmap_set_bounds(b, &first, &last);
    EXPECT_EQ(first, 77u);
    EXPECT_EQ(last, 77u);
    at = 99;
    bitmap_find_first(b, true, &at);
    EXPECT_EQ(at, 99u);
    bitmap_destroy(b);

    // A bitmap without bits must give plain answers in counting and in run searches, not an
    // assertion.
    bitmap_t *empty = bitmap_create(0);
    EXPECT_EQ(bitmap_count_set(empty), 0u);
    EXPECT_FALSE(bitmap_find_run(empty, false, 1, &at));
    bitmap_destroy(empty);
}

TEST(RopeBitmapTest, OrAndCopy) {
    bitmap_t *a = bitmap_create(12);
    bitmap_t *b = bitmap_create(16);
    bitmap_set_bit(a, 1);
    bitmap_set_bit(b, 8);
    bitmap_set_bit(b, 15);
    bitmap_or(a, b);
    // Bit 8 of b arrives as 0x80 in the second byte. Bit 15 lies past the 12 bits of a and is
    // dropped; the size of a does not change.
    EXPECT_EQ(bytes_of(bitmap_get_rope(a)), (Bytes{0x40, 0x80}));
    bitmap_copy(a, b);
    // Copying, unlike the or, takes over the size of the source.
    EXPECT_EQ(bitmap_size(a), 16u);
    EXPECT_TRUE(bitmap_equal(a, b));
    bitmap_t *c = sparse();
    ASSERT_TRUE(bitmap_compress(c, BITMAP_COMPRESS_RLC));
    // The refusal holds whichever of the two operands is compressed.
    EXPECT_ASSERTION(bitmap_or(a, c), "Not supported on compressed bitmaps.");
    EXPECT_ASSERTION(bitmap_or(c, a), "Not supported on compressed bitmaps.");
    bitmap_destroy(c);
    bitmap_destroy(a);
    bitmap_destroy(b);
}

TEST(RopeBitmapTest, DumpWritesSeventyBitsALine) {
    bitmap_t *b = bitmap_create(72);
    bitmap_set_bit(b, 0);
    bitmap_set_bit(b, 71);
    rope_t *text = rope_create("");
    o_stream_t *out = o_stream_create();
    os_att_rope(out, text);
    bitmap_dump(b, out, "flags");
    // Bits 0 to 69 fill the first line, and bits 70 and 71 go on the second as 01.
    const std::string expected = "Bitmap Dump, first=0 last=71 size=72\nflags\n1" + std::string(69, '0') + "\n01\n";
    EXPECT_EQ(std::string(rope_get_string(text)), expected);
    // The stream appends to the rope, so the first dump has to be cleared away.
    rope_clear(text);
    bitmap_dump_range(b, out, nullptr, 69, 71);
    // Lines break at multiples of 70 counted from bit 0 of the bitmap, not from the start of the
    // range, so bit 69 ends up alone. Without a title its line is left out.
    EXPECT_STREQ(rope_get_string(text), "Bitmap Dump, first=69 last=71 size=3\n0\n01\n");
    o_stream_destroy(out);
    rope_destroy(text);
    bitmap_destroy(b);
}

TEST(BitmapCompressTest, DispatchNamesAndRefusals) {
    EXPECT_STREQ(tl_bitmap_compress_name(BITMAP_COMPRESS_RLC), "RLC");
    EXPECT_STREQ(tl_bitmap_compress_name(BITMAP_COMPRESS_TANAKA), "Tanaka");
    EXPECT_STREQ(tl_bitmap_compress_name(BITMAP_COMPRESS_NULL), "Null");
    EXPECT_STREQ(tl_bitmap_compress_name(7), "None");

    uint8_t buffer[32] = {0x80};
    uwide out = 0;
    EXPECT_ASSERTION(compress_bitmap_compress(7, buffer, 8, buffer + 16, 16, &out),
                     "compress_bitmap_compress: Not a bitmap compression function");
    // The source covers bytes 0 to 15 and the output starts at byte 8.
    EXPECT_ASSERTION(compress_bitmap_compress(1, buffer, 16, buffer + 8, 16, &out),
                     "compress_bitmap_compress: Compress and decompress buffers overlap.");
    EXPECT_ASSERTION(compress_bitmap_compress(1, nullptr, 16, buffer, 16, &out),
                     "compress_bitmap_compress: Pointers are NULL.");
    EXPECT_ASSERTION(compress_block(1, buffer, 16, nullptr, 16), "compress_block: Pointers are NULL.");
    // Sharing a single byte, number 15, is enough to count as overlap.
    EXPECT_ASSERTION(compress_block(2, buffer, 16, buffer + 15, 16),
                     "compress_block: Compress and decompress buffers overlap.");
    // The unknown code is refused further down, so the message carries another function's name.
    EXPECT_ASSERTION(compress_block(9, buffer, 16, buffer + 16, 16),
                     "tl_bitmap_compress_bitmap_compress: Not a bitmap decompression function");
    // This function saves no space: compress_block reports that as a failure, while
    // compress_bitmap_compress succeeds with as many bytes out as in.
    EXPECT_FALSE(compress_block(BITMAP_COMPRESS_NULL, buffer, 16, buffer + 16, 16));
    EXPECT_TRUE(compress_bitmap_compress(BITMAP_COMPRESS_NULL, buffer, 16, buffer + 16, 16, &out));
    EXPECT_EQ(out, 16u);

    rope_t *rope = rope_create_bytes(buffer, 2);
    EXPECT_ASSERTION(tl_bitmap_compress_get_bit(0, rope, 0), "Unknown bitmap compression function.");
    EXPECT_ASSERTION(tl_bitmap_compress_set_bit(4, rope, 0),
                     "tl_bitmap_compress_set_bit: Unknown bitmap compression function.");
    // The return value is the bit's previous state: bit 0 was already set by 0x80, bit 9 was not
    // and reads as set only afterwards.
    EXPECT_TRUE(tl_bitmap_compress_set_bit(BITMAP_COMPRESS_NULL, rope, 0));
    EXPECT_FALSE(tl_bitmap_compress_set_bit(BITMAP_COMPRESS_NULL, rope, 9));
    EXPECT_TRUE(tl_bitmap_compress_get_bit(BITMAP_COMPRESS_NULL, rope, 9));
    rope_destroy(rope);
}

}  // namespace bitmap_test
