/*
 * Exercises two separate run-length codes. The block code works on bytes and uses 0xFF to
 * introduce a value and its count. The bitmap code stores the number of zero bits before each set
 * bit, then the number of trailing zeros, and lets single bits be read and set in the coded form.
 * Fixed bodies pin both formats, malformed input probes the decoders, and a plain bitmap acts as
 * the reference for random sets.
 */
#include "compress/cf_rlc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/assert_capture.h"
#include "text/rope.h"

namespace cf_rlc_test {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes block_compress(const Bytes &source, uwide capacity = 4096) {
    Bytes body(capacity);
    uwide size = 0;
    EXPECT_TRUE(cf_rlc_block_compress(source.data(), source.size(), body.data(), body.size(), &size));
    body.resize(size);
    return body;
}

TEST(CfRlcBlock, KnownBodies) {
    struct Case {
        Bytes source;
        Bytes body;
    };
    // Three or more equal bytes become 0xFF, value, count, while shorter runs stay literal. The
    // value 0xFF is escaped even when it occurs once, since a bare one would read as an escape.
    // Counts stop at 255: 600 zeros split into 255 + 255 + 90 (0x5A), and 257 sevens leave two
    // literals after the first full run.
    const Case cases[] = {
        {{0x41, 0x41, 0x41, 0xFF, 0x42}, {0xFF, 0x41, 0x03, 0xFF, 0xFF, 0x01, 0x42}},
        {Bytes(600, 0x00), {0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0x5A}},
        {Bytes(1000, 0x00), {0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xEB}},
        {{0x01, 0x02, 0x02, 0xFF, 0xFF}, {0x01, 0x02, 0x02, 0xFF, 0xFF, 0x02}},
        {Bytes(255, 0x07), {0xFF, 0x07, 0xFF}},
        {Bytes(256, 0x07), {0xFF, 0x07, 0xFF, 0x07}},
        {Bytes(257, 0x07), {0xFF, 0x07, 0xFF, 0x07, 0x07}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(block_compress(c.source), c.body);
        Bytes out(c.source.size());
        ASSERT_TRUE(cf_rlc_block_decompress(c.body.data(), c.body.size(), out.data(), out.size()));
        EXPECT_EQ(out, c.source);
    }
}

TEST(CfRlcBlock, CapacityAndMalformedBodies) {
    const Bytes source = {0x41, 0x41, 0x41, 0xFF, 0x42};
    Bytes body(6);
    uwide size = 0;
    EXPECT_FALSE(cf_rlc_block_compress(source.data(), source.size(), body.data(), body.size(), &size));
    body.resize(7);
    EXPECT_TRUE(cf_rlc_block_compress(source.data(), source.size(), body.data(), body.size(), &size));

    // Success requires that the body is used up exactly when the output is full.
    struct Case {
        Bytes body;
        size_t expected;
        bool ok;
    };
    const Case cases[] = {
        {{0xFF}, 1, false},              // escape without value and count
        {{0xFF, 0x41}, 1, false},        // escape without count
        {{0xFF, 0x41, 0x00}, 0, true},   // a count of 0 writes nothing
        {{0xFF, 0x41, 0x05}, 4, false},  // run past the expected length
        {{0x41, 0x42}, 1, false},        // literal past the expected length
        {{0x41}, 2, false},              // output falls short
        {{}, 0, true},
    };
    for (const Case &c : cases) {
        Bytes out(c.expected);
        EXPECT_EQ(cf_rlc_block_decompress(c.body.data(), c.body.size(), out.data(), out.size()), c.ok);
    }
}

// ---- Bitmap gap code ------------------------------------------------------------

Bytes gap_compress(const Bytes &bitmap, uwide capacity) {
    Bytes code(capacity);
    uwide size = 0;
    // Failure comes back as an empty vector. That is unambiguous for a non-empty bitmap, whose
    // code has at least one value.
    if (!cf_rlc_compress(bitmap.data(), bitmap.size(), code.data(), code.size(), &size))
        return {};
    code.resize(size);
    return code;
}

// Owns the rope, so an ASSERT that leaves the test early still destroys it.
struct Rope {
    rope_t *rope;
    explicit Rope(const Bytes &b) : rope(rope_create_bytes(b.data(), b.size())) {}
    ~Rope() { rope_destroy(rope); }
    // Returns a copy, which stays valid when a later set rewrites the rope.
    Bytes bytes() const {
        const uint8_t *d = rope_get_data(rope);
        return Bytes(d, d + rope_get_length(rope));
    }
};

TEST(CfRlcBitmap, KnownCodes) {
    // Bit 0 has no zeros before it, 14 zeros separate it from bit 15, and none follow: 0, 14, 0.
    // The final zero is written too, so the decoded length is the sum of the values plus one bit
    // for each value but the last.
    EXPECT_EQ(gap_compress({0x80, 0x01}, 16), (Bytes{0x00, 0x0E, 0x00}));
    Bytes out(2);
    const Bytes code = {0x00, 0x0E, 0x00};
    ASSERT_TRUE(cf_rlc_decompress(code.data(), code.size(), out.data(), out.size()));
    EXPECT_EQ(out, (Bytes{0x80, 0x01}));

    const Bytes zeros(1000, 0);
    // The 8,000 zero bits are a single value, 0x1F40, stored high byte first after the 0xFE
    // marker.
    EXPECT_EQ(gap_compress(zeros, 1000), (Bytes{0xFE, 0x1F, 0x40}));
    EXPECT_EQ(gap_compress(zeros, 3), Bytes{});  // must end one byte before the capacity
    EXPECT_EQ(gap_compress(zeros, 4), (Bytes{0xFE, 0x1F, 0x40}));

    Bytes big(10000, 0);
    // After the set bit 0 come 79,999 zeros (0x0001387F), too many for two bytes, so 0xFF and four
    // bytes carry them.
    big[0] = 0x80;
    EXPECT_EQ(gap_compress(big, 100), (Bytes{0x00, 0xFF, 0x00, 0x01, 0x38, 0x7F}));

    // Starts non-zero to show that a failed call resets the size.
    uwide size = 7;
    uint8_t target[8];
    EXPECT_FALSE(cf_rlc_compress(target, 0, target, sizeof target, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(cf_rlc_name(), "RLC");
}

TEST(CfRlcBitmap, DecoderRejectsMalformedCodes) {
    struct Case {
        Bytes code;
        size_t capacity;
        bool ok;
    };
    // A value must use its shortest form, so each bitmap has one code. That lets other tests
    // compare codes byte for byte.
    const Case cases[] = {
        {{0x07}, 8, false},                          // 7 bits: not whole bytes
        {{0x08}, 1, true},                           // one zero byte
        {{0x08}, 0, false},                          // capacity below the decoded length
        {{0xFE, 0x00, 0x10}, 64, false},             // word form below 254
        {{0xFE, 0x01, 0x00}, 64, true},              // 256 bits
        {{0xFF, 0x00, 0x00, 0xFF, 0xF8}, 8192, false},  // long form below 65,535
        {{0xFF, 0x00, 0x01, 0x00, 0x00}, 8192, true},   // 65,536 bits
        {{0xFE, 0x01}, 64, false},                   // truncated word form
        {{0xFF, 0x00, 0x01, 0x00}, 8192, false},     // truncated long form
        {{}, 8, false},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8, false},  // far past the capacity
    };
    for (const Case &c : cases) {
        Bytes out(c.capacity);
        EXPECT_EQ(cf_rlc_decompress(c.code.data(), c.code.size(), out.data(), out.size()), c.ok)
            << "code size " << c.code.size() << " capacity " << c.capacity;
    }
}

TEST(CfRlcBitmap, SetBitSplitsTheRun) {
    Rope r(Bytes{0x08});
    EXPECT_FALSE(cf_rlc_get_bit(r.rope, 5));
    // Returns the old state of the bit. The run of 8 zeros becomes 5 zeros, the set bit and 2
    // zeros (5 + 1 + 2 = 8).
    EXPECT_FALSE(cf_rlc_set_bit(r.rope, 5));
    EXPECT_EQ(r.bytes(), (Bytes{0x05, 0x02}));
    EXPECT_TRUE(cf_rlc_get_bit(r.rope, 5));
    EXPECT_TRUE(cf_rlc_set_bit(r.rope, 5));
    EXPECT_EQ(r.bytes(), (Bytes{0x05, 0x02}));
}

TEST(CfRlcBitmap, SetBitShrinksALongForm) {
    // Bit 65,600 set in 65,608 bits: values 65,600 (long form) and 7.
    Bytes bitmap(65608 / 8, 0);
    bitmap[65600 / 8] = 0x80;
    Rope r(gap_compress(bitmap, bitmap.size()));
    ASSERT_EQ(r.bytes(), (Bytes{0xFF, 0x00, 0x01, 0x00, 0x40, 0x07}));
    // The new bit uses up one zero of the run: 100 + 1 + 65,499 = 65,600. The remainder 0xFFDB
    // fits the word form, so the tail of the code moves forward.
    EXPECT_FALSE(cf_rlc_set_bit(r.rope, 100));  // 100 and 65,499: one byte shorter
    EXPECT_EQ(r.bytes(), (Bytes{0x64, 0xFE, 0xFF, 0xDB, 0x07}));
}

TEST(CfRlcBitmap, IndexPastTheCodeAsserts) {
    Rope r(Bytes{0x00, 0x0E, 0x00});  // 16 bits
    EXPECT_TRUE(cf_rlc_get_bit(r.rope, 15));
    EXPECT_ASSERTION(cf_rlc_get_bit(r.rope, 16), "Error accessing bit.");
    EXPECT_ASSERTION(cf_rlc_set_bit(r.rope, 17), "Error accessing bit.");
    uint8_t byte = 0;
    // 0x20000000 bytes are 2^32 bits, one more than 32 bits can count. Only one byte backs the
    // pointer, so the assertion has to come before the source is read.
    EXPECT_ASSERTION(cf_rlc_compress(&byte, 0x20000000, &byte, 1, nullptr), "Block too large.");
}

// Against a plain bitmap: reads, sets and the code after every set, which must be
// the code of the new bitmap.
TEST(CfRlcBitmap, MatchesAPlainBitmapUnderRandomSets) {
    std::mt19937_64 gen(99);
    // The 72,000 bits of the largest size leave room for gaps in all three value forms; the
    // smallest size soon fills up and tests sets of bits already set.
    for (size_t bytes : {size_t{1}, size_t{3}, size_t{40}, size_t{9000}}) {
        Bytes bitmap(bytes, 0);
        for (int i = 0; i < 3; ++i)
            bitmap[gen() % bytes] |= static_cast<uint8_t>(0x80u >> (gen() % 8));
        // The worst case is a bitmap of all ones, with a one-byte value per bit plus the trailing
        // count. The extra 16 covers that and the spare byte the encoder demands.
        Rope r(gap_compress(bitmap, bytes * 8 + 16));
        for (int step = 0; step < 200; ++step) {
            const uwide index = gen() % (bytes * 8);
            const bool was = (bitmap[index / 8] & (0x80u >> (index % 8))) != 0;
            ASSERT_EQ(cf_rlc_get_bit(r.rope, index), was);
            ASSERT_EQ(cf_rlc_set_bit(r.rope, index), was);
            bitmap[index / 8] |= static_cast<uint8_t>(0x80u >> (index % 8));
            // Compares with a fresh encoding, so an edit that decodes correctly but leaves a
            // longer form fails as well.
            ASSERT_EQ(r.bytes(), gap_compress(bitmap, bytes * 8 + 16));
        }
        // The stride is 1 for the three small sizes, which checks every bit, and 141 for 9,000
        // bytes.
        for (uwide index = 0; index < bytes * 8; index += 1 + bytes / 64)
            ASSERT_EQ(cf_rlc_get_bit(r.rope, index), (bitmap[index / 8] & (0x80u >> (index % 8))) != 0);
        Bytes out(bytes);
        const Bytes code = r.bytes();
        ASSERT_TRUE(cf_rlc_decompress(code.data(), code.size(), out.data(), out.size()));
        EXPECT_EQ(out, bitmap);
    }
}

TEST(CfRlcBitmap, RandomCodesStayInsideTheBuffers) {
    std::mt19937_64 gen(5);
    for (int round = 0; round < 2000; ++round) {
        Bytes code(gen() % 24);
        // About a third of the bytes are the markers 0xFE and 0xFF, the rest are below 16. This
        // makes truncated and too-short forms frequent. The result is ignored because only memory
        // accesses matter here.
        for (auto &b : code)
            b = static_cast<uint8_t>(gen() % 3 == 0 ? 0xFE + gen() % 2 : gen() % 16);
        Bytes out(gen() % 40);
        (void)cf_rlc_decompress(code.data(), code.size(), out.data(), out.size());
    }
}

}  // namespace

}  // namespace cf_rlc_test
