/*
 * Checks the CRC-32 and CRC-32C signature rows, and the functions that compute the same values,
 * against stored answers, zlib and ISA-L. Rows are picked by feature mask, so the comparisons
 * cover the table routines and, where the processor allows, the hardware ones. digest_of drives a
 * row directly through its initializer, block and retrieval slots on a local state, which lets the
 * tests cut the input into pieces of a chosen size. The crc32c row reports the complement of the
 * standard CRC-32C while tl::crc32c returns the standard value, so comparisons between the two
 * need a ~ on one side.
 */
#include "hash/sf_crc32.h"

#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/tl_cpu_features.h"
#include "hash/tl_sf_crc32c.h"
#include "support/assert_capture.h"

namespace sf_crc32_test {

namespace {

// Feature masks that select each path: none (table routines), carry-less
// multiplication for CRC-32, SSE4.2 for CRC-32C.
constexpr uint32_t kTablePath = 0;
// Both bits are required: a mask with only the carry-less multiplication bit selects the table
// row, as RowsCarryTheirNamesAndSlots checks.
constexpr uint32_t kClmulPath = TL_CPU_FEATURE_SSE | TL_CPU_FEATURE_PCLMULQDQ;
constexpr uint32_t kSse42Path = TL_CPU_FEATURE_SSE4_2;

// Tests that all the given bits are present, not just one of them. An empty mask is therefore
// satisfied on any processor.
bool have(uint32_t features) { return (tl_cpu_features() & features) == features; }

// The rows to exercise on this processor: the table row always, the others when the
// processor can run them.
std::vector<const sg_descriptor *> crc32_rows() {
    std::vector<const sg_descriptor *> rows{sf_crc32_descriptor_for(kTablePath)};
    if (have(kClmulPath))
        rows.push_back(sf_crc32_descriptor_for(kClmulPath));
    return rows;
}

std::vector<const sg_descriptor *> crc32c_rows() {
    std::vector<const sg_descriptor *> rows{tl_sf_crc32c_descriptor_for(kTablePath)};
    // The SSE4.2 row is left out on a processor without it, since executing its instructions there
    // would raise an illegal instruction fault.
    if (have(kSse42Path))
        rows.push_back(tl_sf_crc32c_descriptor_for(kSse42Path));
    return rows;
}

std::string hex(const uint8_t *bytes, size_t n) {
    // Upper case digits match the "%08X" text and the literals that digests are compared with.
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[bytes[i] >> 4];
        s += kHex[bytes[i] & 0xF];
    }
    return s;
}

// Feeds `data` to a fresh state of `row` in pieces of at most `piece` bytes and returns
// the digest as hexadecimal text.
std::string digest_of(const sg_descriptor *row, const void *data, size_t length, size_t piece = SIZE_MAX) {
    // The state lives on the stack and goes through the slots in their required order:
    // initializer, any number of block calls, then retrieval.
    sf_crc32_state_t state;
    row->initializer(&state);
    const auto *p = static_cast<const uint8_t *>(data);
    // Nine bytes with a piece of 4 go in as 4, 4 and 1. Empty input never reaches block, so its
    // digest comes from the initializer and retrieval alone. A piece of 0 would make no progress
    // and loop forever, so callers pass at least 1.
    while (length > 0) {
        const size_t n = std::min(length, piece);
        row->block(&state, p, n);
        p += n;
        length -= n;
    }
    // Four bytes match the row's width. Comparing them with "%08X" text also fixes the byte order:
    // the most significant byte comes first.
    uint8_t digest[4];
    row->retrieval(&state, digest);
    return hex(digest, 4);
}

// The standard test inputs, built here independently of the signature module.
std::vector<uint8_t> standard_input(uint64_t test) {
    // The position in the table is the test number, so the order of the texts must not change.
    static const char *const kTexts[] = {
        "", "1", "12", "123", "1234", "12345", "123456", "1234567", "12345678", "123456789", "a", "abc",
        "abcdefghijklmnopqrstuvwxyz", "message digest", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"};
    if (test <= 15)
        return std::vector<uint8_t>(kTexts[test], kTexts[test] + strlen(kTexts[test]));
    std::vector<uint8_t> out;
    // Test 16 is "1234567890" eight times over, 80 bytes.
    if (test == 16) {
        for (int i = 0; i < 8; ++i)
            out.insert(out.end(), {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'});
    } else if (test == 100) {
        // 4096 rounds of 256 bytes make 1 MiB. Since 59 is odd, i * 59 modulo 256 visits each byte
        // value once per round; i = 5, for instance, gives 295 - 256 = 39.
        for (int r = 0; r < 4096; ++r)
            for (int i = 0; i < 256; ++i)
                out.push_back(static_cast<uint8_t>(i * 59));
    } else {
        // Any other number ends up here, but 101 is the only one in kTests that does.
        out.assign(1000000, 'a');
    }
    return out;
}

// The numbering jumps from 16 to 100; the numbers between are not standard tests, and
// MisuseIsAnAssertion uses two of them.
const uint64_t kTests[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 100, 101};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(generator());
    return v;
}

uint32_t zlib_crc32(const uint8_t *data, size_t n) {
    // The inner call with Z_NULL returns zlib's starting value, 0, which the outer call continues
    // from. The length is narrowed to uInt, which is ample for the inputs used here.
    return static_cast<uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), data, static_cast<uInt>(n)));
}

// ISA-L's iSCSI CRC starting from all ones, without the final complement: the
// complement of the standard CRC-32C, which is what our crc32c row reports.
uint32_t isal_crc32c_complement(const uint8_t *data, size_t n) {
    // The cast is needed because the library's prototype takes a non-const pointer, though the CRC
    // only reads the buffer.
    return crc32_iscsi(const_cast<uint8_t *>(data), static_cast<int>(n), 0xFFFFFFFF);
}

TEST(SfCrc32, AnswerTablesHoldOnEveryPath) {
    for (uint64_t test : kTests) {
        const std::vector<uint8_t> input = standard_input(test);
        for (const sg_descriptor *row : crc32_rows()) {
            EXPECT_EQ(digest_of(row, input.data(), input.size()), sf_crc32_answer(test)) << "crc32 test " << test;
            // A piece of 1 makes one block call per byte, so the state has to carry the CRC across
            // each call and no wide step can be used.
            EXPECT_EQ(digest_of(row, input.data(), input.size(), 1), sf_crc32_answer(test)) << "bytewise " << test;
        }
        for (const sg_descriptor *row : crc32c_rows()) {
            EXPECT_EQ(digest_of(row, input.data(), input.size()), tl_sf_crc32c_answer(test)) << "crc32c test " << test;
            EXPECT_EQ(digest_of(row, input.data(), input.size(), 1), tl_sf_crc32c_answer(test))
                << "bytewise " << test;
        }
        // The answers themselves, against the independent implementations.
        char text[9];
        // The rows were compared with the answer tables above. Comparing the tables with zlib and
        // ISA-L as well catches an error that a row and its table share.
        snprintf(text, sizeof text, "%08X", zlib_crc32(input.data(), input.size()));
        EXPECT_STREQ(text, sf_crc32_answer(test));
        snprintf(text, sizeof text, "%08X", isal_crc32c_complement(input.data(), input.size()));
        EXPECT_STREQ(text, tl_sf_crc32c_answer(test));
    }
}

TEST(SfCrc32, CheckValuesAndEmptyInput) {
    // 0xCBF43926 is the well-known check value of CRC-32 for "123456789". The crc32c value on the
    // next line is the complement of the standard 0xE3069283.
    EXPECT_EQ(sf_crc32_compute("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(tl_sf_crc32c_compute("123456789", 9), 0x1CF96D7Cu);
    EXPECT_EQ(tl::crc32c(0, "123456789", 9), 0xE3069283u);  // the standard CRC-32C register
    // A null pointer is accepted with length 0. The CRC-32 of nothing is 0, while the crc32c
    // function reports the complement of 0, all ones.
    EXPECT_EQ(sf_crc32_compute(nullptr, 0), 0u);
    EXPECT_EQ(tl_sf_crc32c_compute(nullptr, 0), 0xFFFFFFFFu);
    for (const sg_descriptor *row : crc32_rows()) {
        EXPECT_EQ(digest_of(row, "123456789", 9), "CBF43926");
        EXPECT_EQ(digest_of(row, "", 0), "00000000");
    }
    for (const sg_descriptor *row : crc32c_rows()) {
        EXPECT_EQ(digest_of(row, "123456789", 9), "1CF96D7C");
        EXPECT_EQ(digest_of(row, "", 0), "FFFFFFFF");
    }
    if (have(kSse42Path)) {
        // The argument order differs from tl::crc32c: the data and length come first and the
        // starting CRC last. The result is the standard value, not the complement.
        EXPECT_EQ(tl_crc32c_sse42("123456789", 9, 0), 0xE3069283u);
    }
    // Null data gives 0 whatever length is passed, and the next line shows that the starting CRC
    // is dropped too: 0x1234 does not come back.
    EXPECT_EQ(tl::crc32(0, nullptr, 5), 0u);
    EXPECT_EQ(tl::crc32c(0x1234, nullptr, 5), 0u);
}

TEST(SfCrc32, RowsCarryTheirNamesAndSlots) {
    for (const sg_descriptor *row : crc32_rows()) {
        EXPECT_EQ(row->magic1, SG_DESCRIPTOR_MAGIC1);
        EXPECT_EQ(row->magic2, SG_DESCRIPTOR_MAGIC2);
        EXPECT_EQ(row->width, 4u);
        EXPECT_STREQ(row->nickname, "crc32");
        EXPECT_STREQ(row->name, "crc32: CRC32 algorithm.");
        EXPECT_NE(row->self_test, nullptr);
        EXPECT_EQ(row->batch, nullptr);
    }
    for (const sg_descriptor *row : crc32c_rows()) {
        EXPECT_EQ(row->width, 4u);
        EXPECT_STREQ(row->nickname, "crc32c");
        EXPECT_STREQ(row->name, "crc32c: CRC32 Castagnoli algorithm.");
        // ASSERT stops the test here on a null slot, because the next line calls through it.
        ASSERT_NE(row->self_test, nullptr);
        row->self_test();  // does nothing
    }
    // The processor's row is the one its mask selects, on every lookup.
    EXPECT_EQ(sf_crc32_descriptor(), sf_crc32_descriptor_for(tl_cpu_features()));
    EXPECT_EQ(tl_sf_crc32c_descriptor(), tl_sf_crc32c_descriptor_for(tl_cpu_features()));
    EXPECT_EQ(sf_crc32_descriptor_for(TL_CPU_FEATURE_PCLMULQDQ), sf_crc32_descriptor_for(0));  // SSE missing
    EXPECT_NE(tl_sf_crc32c_descriptor_for(TL_CPU_FEATURE_SSE4_2), tl_sf_crc32c_descriptor_for(0));
    sf_crc32_self_test();
}

TEST(SfCrc32, UnalignedShortAndPiecewiseFeedsAgree) {
    const std::vector<uint8_t> source = random_bytes(200, 7);
    // The eight spare bytes let the 200 source bytes fit at each offset from 0 to 7 without
    // running past the end.
    std::vector<uint8_t> shifted(source.size() + 8);
    for (size_t offset = 0; offset < 8; ++offset) {
        memcpy(shifted.data() + offset, source.data(), source.size());
        // Short lengths at shifted starts exercise the bytes before and after the wide steps,
        // where an alignment mistake would show. The expected values come from the unshifted
        // source, as the CRC must not depend on the address.
        for (size_t length = 0; length <= 100; ++length) {
            const uint8_t *p = shifted.data() + offset;
            const uint32_t want32 = zlib_crc32(source.data(), length);
            const uint32_t want32c = isal_crc32c_complement(source.data(), length);
            EXPECT_EQ(tl::crc32(0, p, static_cast<uint32_t>(length)), want32) << offset << "/" << length;
            EXPECT_EQ(~tl::crc32c(0, p, static_cast<uint32_t>(length)), want32c) << offset << "/" << length;
            if (length > 0 && have(kSse42Path)) {
                EXPECT_EQ(~tl_crc32c_sse42(p, length, 0), want32c) << offset << "/" << length;
            }
            char text[9];
            snprintf(text, sizeof text, "%08X", want32);
            for (const sg_descriptor *row : crc32_rows())
                EXPECT_EQ(digest_of(row, p, length), text);
            snprintf(text, sizeof text, "%08X", want32c);
            for (const sg_descriptor *row : crc32c_rows()) {
                EXPECT_EQ(digest_of(row, p, length), text);
                // Pieces of 3 make successive calls begin at changing alignments, even when the
                // first one starts aligned.
                EXPECT_EQ(digest_of(row, p, length, 3), text);
            }
        }
    }
    // "1234" then "56789" equals "123456789" at once.
    for (const sg_descriptor *row : crc32c_rows())
        EXPECT_EQ(digest_of(row, "123456789", 9, 4), "1CF96D7C");
    for (const sg_descriptor *row : crc32_rows())
        EXPECT_EQ(digest_of(row, "123456789", 9, 4), "CBF43926");
}

TEST(SfCrc32, RandomBuffersMatchZlibAndIsal) {
    std::mt19937 generator(2024);
    for (int round = 0; round < 60; ++round) {
        // The first 30 rounds stay below 300 bytes and the other 30 go up to 69999, so both short
        // inputs and long runs are covered.
        const size_t length = generator() % (round < 30 ? 300 : 70000);
        const size_t offset = generator() % 8;
        // The buffer is longer by the offset, so that length bytes remain after p.
        std::vector<uint8_t> buffer = random_bytes(length + offset, static_cast<uint32_t>(round));
        const uint8_t *p = buffer.data() + offset;
        EXPECT_EQ(sf_crc32_compute(p, length), zlib_crc32(p, length));
        EXPECT_EQ(tl_sf_crc32c_compute(p, length), isal_crc32c_complement(p, length));
        EXPECT_EQ(tl::crc32(0, p, static_cast<uint32_t>(length)), zlib_crc32(p, length));
        EXPECT_EQ(~tl::crc32c(0, p, static_cast<uint32_t>(length)), isal_crc32c_complement(p, length));
        if (length > 0 && have(kSse42Path)) {
            EXPECT_EQ(~tl_crc32c_sse42(p, length, 0), isal_crc32c_complement(p, length));
        }
        // Chaining at a random split point.
        const size_t split = length == 0 ? 0 : generator() % length;
        // The first argument is the CRC of what came before, so passing the result for the first
        // part continues it over the second. A split of 0 starts from the CRC of nothing, which is
        // 0.
        const uint32_t first = tl::crc32c(0, p, static_cast<uint32_t>(split));
        EXPECT_EQ(tl::crc32c(first, p + split, static_cast<uint32_t>(length - split)),
                  tl::crc32c(0, p, static_cast<uint32_t>(length)));
        // The table routine must chain in the same way when given the CRC-32 table set, and is
        // compared with zlib over the whole buffer.
        const uint32_t first32 = tl::crc32_sliced(0, p, static_cast<uint32_t>(split), CRC32_TABLE_SET_CRC32);
        EXPECT_EQ(tl::crc32_sliced(first32, p + split, static_cast<uint32_t>(length - split), CRC32_TABLE_SET_CRC32),
                  zlib_crc32(p, length));
    }
}

TEST(SfCrc32, MisuseIsAnAssertion) {
    EXPECT_ASSERTION(sf_crc32_answer(17), "Unknown standard test 17.");
    EXPECT_ASSERTION(tl_sf_crc32c_answer(99), "Unknown standard test 99.");
    EXPECT_ASSERTION(tl::crc32_sliced(0, "x", 1, 2), "Unknown CRC table set 2.");
    // The hardware block refuses 2^32 bytes before reading any.
    const sg_descriptor *hardware = tl_sf_crc32c_descriptor_for(kSse42Path);
    sf_crc32_state_t state{0};
    // Only one byte backs the claimed 2^32, so the length check must come before the first read.
    static const uint8_t kByte = 0;
    EXPECT_ASSERTION(hardware->block(&state, &kByte, uint64_t{1} << 32), "CRC32C length too long.");
}

}  // namespace

}  // namespace sf_crc32_test
