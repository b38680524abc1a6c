// The checksum rows: adler, fle, ipc, len, chktq1, sum1, sum2, sum4.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "hash/sf_adler.h"
#include "hash/sf_fletcher.h"
#include "hash/sf_ipc.h"
#include "hash/sf_length.h"
#include "hash/sf_sum.h"
#include "hash/sf_tq1.h"
#include "hash/signature.h"
#include "support/assert_capture.h"

namespace sf_checksums_test {

namespace {

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    // The fixed seed makes the sequence the same on each run, so a failing length can be
    // reproduced exactly.
    std::mt19937 generator(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(generator());
    return out;
}

// Runs one instance through its whole life: create, feed once, read, destroy. The text is copied
// into a std::string before sg_destroy, so the result does not depend on storage tied to the
// instance.
std::string hex_of(int type, const std::string &text) {
    sg_instance *instance = sg_create(type);
    sg_add_bytes(instance, text.data(), text.size());
    std::string out = sg_hex(instance);
    sg_destroy(instance);
    return out;
}

// Building the string from iterators keeps zero bytes and the full size, which random data needs;
// going through a C string would stop at the first zero.
std::string hex_of(int type, const std::vector<uint8_t> &data) {
    return hex_of(type, std::string(data.begin(), data.end()));
}

// The width passed to snprintf is a minimum, not a limit: a value with more digits than 2 * bytes
// is printed in full. Callers therefore reduce the value to the digest width first. For example
// hex32(0x32, 2) gives "0032", and nine chars hold the longest case, eight digits and the
// terminator.
std::string hex32(uint32_t value, int bytes) {
    char text[9];
    snprintf(text, sizeof text, "%0*X", 2 * bytes, value);
    return text;
}

TEST(SfChecksumTest, AccessorsGiveTheirRows) {
    // These compare pointers, not contents: the accessor and the lookup by type must hand out the
    // same row object.
    EXPECT_EQ(sf_adler_descriptor(), sg_descriptor_of_type(SG_ADLER));
    EXPECT_EQ(sf_fletcher_descriptor(), sg_descriptor_of_type(SG_FLE));
    EXPECT_EQ(sf_ipc_descriptor(), sg_descriptor_of_type(SG_IPC));
    EXPECT_EQ(sf_length_descriptor(), sg_descriptor_of_type(SG_LEN));
    EXPECT_EQ(sf_tq1_descriptor(), sg_descriptor_of_type(SG_CHKTQ1));
    EXPECT_EQ(sf_sum_descriptor(SG_SUM2), sg_descriptor_of_type(SG_SUM2));
    // Neither number is a sum type, so the accessor has to assert instead of returning some other
    // row.
    EXPECT_ASSERTION(sf_sum_descriptor(19), "Invalid case 19.");
    EXPECT_ASSERTION(sf_sum_descriptor(23), "Invalid case 23.");
}

TEST(SfChecksumTest, AdlerAgreesWithZlib) {
    std::vector<uint8_t> data = random_bytes(70000, 1);
    // 5552 is the longest run of bytes zlib can add up before its 32-bit sums need reducing, so
    // the lengths on both sides of it catch a reduction that comes one byte late. Length 0 must
    // give the starting value 1.
    for (size_t length : {size_t{0}, size_t{1}, size_t{5551}, size_t{5552}, size_t{5553}, size_t{65536}, size_t{70000}}) {
        uint32_t expected = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), data.data(), static_cast<uInt>(length)));
        EXPECT_EQ(hex_of(SG_ADLER, std::vector<uint8_t>(data.begin(), data.begin() + length)), hex32(expected, 4))
            << length;
    }
}

// Fletcher with the sums reduced after every byte, as the definition reads.
std::string fletcher_reference(const std::vector<uint8_t> &data) {
    uint32_t s1 = 0, s2 = 0;
    for (uint8_t b : data) {
        s1 = (s1 + b) % 255;
        s2 = (s2 + s1) % 255;
    }
    // Y and X are chosen so that appending them brings both sums to zero modulo 255. For "1" both
    // sums are 49, so y = 255 - 98 = 157 (9D) and x = 255 - (206 % 255) = 49 (31), giving 319D. A
    // remainder of 0 yields 255, so a check byte is never 00.
    uint32_t y = 255 - ((s1 + s2) % 255);
    uint32_t x = 255 - ((s1 + y) % 255);
    return hex32(x << 8 | y, 2);
}

TEST(SfChecksumTest, Fletcher) {
    EXPECT_EQ(hex_of(SG_FLE, std::string("1")), "319D");
    // Appending Y then X zeroes both sums, whose check bytes are then FF FF.
    EXPECT_EQ(hex_of(SG_FLE, std::string("1\x9D\x31")), "FFFF");
    // 0xFF is 0 modulo 255, so the reference stays at zero sums and expects FFFF for each of these
    // lengths. An overflowing 32-bit sum would lose 2^32, which is 1 modulo 255, and so would show
    // up as a different digest.
    std::vector<uint8_t> ones(100000, 0xFF);  // the largest sums the groups must hold
    for (size_t length : {size_t{255}, size_t{256}, size_t{257}, size_t{100000}})
        EXPECT_EQ(hex_of(SG_FLE, std::vector<uint8_t>(ones.begin(), ones.begin() + length)),
                  fletcher_reference(std::vector<uint8_t>(ones.begin(), ones.begin() + length)));
    std::vector<uint8_t> data = random_bytes(9999, 2);
    EXPECT_EQ(hex_of(SG_FLE, data), fletcher_reference(data));
}

// RFC 1071 over 16-bit big-endian words, the odd byte padded with zero.
std::string internet_checksum(const std::vector<uint8_t> &data) {
    // With 300001 random bytes the sum of the words comes to about 4.9 x 10^9, beyond 32 bits, so
    // the carries are kept in 64 bits and folded only at the end.
    uint64_t sum = 0;
    for (size_t k = 0; k < data.size(); k += 2)
        sum += uint32_t{data[k]} << 8 | (k + 1 < data.size() ? data[k + 1] : 0);
    // One fold is not always enough: 0x1FFFF folds to 0x10000, which still has a carry and folds
    // again to 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return hex32(~static_cast<uint32_t>(sum) & 0xFFFF, 2);
}

TEST(SfChecksumTest, InternetChecksum) {
    EXPECT_EQ(hex_of(SG_IPC, std::string("1")), "CEFF");
    // Two one-byte calls must form the single word 0x3132, whose complement is CECD. If each call
    // started a new word, the sum would be 0x3100 + 0x3200 and the digest 9CFF.
    sg_instance *instance = sg_create(SG_IPC);
    sg_add_bytes(instance, "1", 1);
    sg_add_bytes(instance, "2", 1);
    EXPECT_STREQ(sg_hex(instance), "CECD");
    sg_destroy(instance);
    for (size_t length : {size_t{2}, size_t{3}, size_t{1001}, size_t{65536}, size_t{300001}}) {
        std::vector<uint8_t> data = random_bytes(length, static_cast<unsigned>(length));
        EXPECT_EQ(hex_of(SG_IPC, data), internet_checksum(data)) << length;
    }
    // Odd pieces keep the pairing, also past 256 bytes where the position counter wraps.
    std::vector<uint8_t> data = random_bytes(3001, 5);
    sg_instance *pieces = sg_create(SG_IPC);
    for (size_t at = 0; at < data.size(); at += 7)
        sg_add_bytes(pieces, data.data() + at, std::min<size_t>(7, data.size() - at));
    EXPECT_EQ(sg_hex(pieces), internet_checksum(data));
    sg_destroy(pieces);
}

TEST(SfChecksumTest, Length) {
    sg_instance *instance = sg_create(SG_LEN);
    // Test 101 feeds one million bytes, which is 0xF4240. The count is kept afterwards, because
    // the block calls below continue from it.
    sg_run_test(instance, 101);
    EXPECT_STREQ(sg_hex(instance), "00000000000F4240");
    // The byte count must not wrap: the row's block is called directly with a huge count.
    const sg_descriptor *d = instance->descriptor;
    // The count is now 1000001, so adding UINT64_MAX - 1000000 would reach exactly 2^64 and must
    // be refused. The refused call must leave the count alone, or the next one, which is one byte
    // smaller, would not end on all F digits. The null data is fine because this row only counts.
    d->block(instance->state, "x", 1);
    EXPECT_ASSERTION(d->block(instance->state, nullptr, UINT64_MAX - 1000000), "Data stream is too long.");
    d->block(instance->state, nullptr, UINT64_MAX - 1000001);  // reaches exactly 2^64 - 1
    EXPECT_STREQ(sg_hex(instance), "FFFFFFFFFFFFFFFF");
    sg_destroy(instance);
}

TEST(SfChecksumTest, Tq1AndSums) {
    EXPECT_EQ(hex_of(SG_CHKTQ1, std::string("1")), "0032");
    EXPECT_EQ(hex_of(SG_CHKTQ1, std::string("12")), "00C9");  // (0x32 x 3 + 0x32 + 1)
    std::vector<uint8_t> data = random_bytes(5000, 9);
    uint32_t h = 0, sum = 0;
    for (uint8_t b : data) {
        // The largest intermediate value is 65535 * 3 + 255 + 1, well within 32 bits, so reducing
        // once per byte is enough.
        h = (h * 3 + b + 1) % 65536;
        // 5000 bytes add up to at most 1,275,000, so this sum cannot wrap. The three sum rows are
        // then checked as its low 8, 16 and 32 bits.
        sum += b;
    }
    EXPECT_EQ(hex_of(SG_CHKTQ1, data), hex32(h, 2));
    EXPECT_EQ(hex_of(SG_SUM1, data), hex32(sum & 0xFF, 1));
    EXPECT_EQ(hex_of(SG_SUM2, data), hex32(sum & 0xFFFF, 2));
    EXPECT_EQ(hex_of(SG_SUM4, data), hex32(sum, 4));

    sg_instance *sum1 = sg_create(SG_SUM1);
    sg_instance *sum4 = sg_create(SG_SUM4);
    // Test 100 holds each byte value 4096 times, and 0 + 1 + ... + 255 is 32640. The total is
    // 0x07F80000, whose low byte explains the 00 of the one-byte sum.
    sg_run_test(sum1, 100);
    sg_run_test(sum4, 100);
    EXPECT_STREQ(sg_hex(sum1), "00");
    EXPECT_STREQ(sg_hex(sum4), "07F80000");  // 4096 x 32640
    sg_destroy(sum1);
    sg_destroy(sum4);
    // The 32-bit sum wraps: 16,843,010 bytes of 0xFF sum to 2^32 + 254.
    std::vector<uint8_t> ones(16843010, 0xFF);
    EXPECT_EQ(hex_of(SG_SUM4, ones), "000000FE");
}

}  // namespace

}  // namespace sf_checksums_test
