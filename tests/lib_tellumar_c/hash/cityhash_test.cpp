// CityHash v1.1 against the reference values of the shared test data.
#include "hash/cityhash.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cityhash_test {

namespace {

// The published reference values are kept with the tests: <repo>/tests/data, whose
// path the build passes in (a compiler cache may rewrite __FILE__ to a relative path).
std::filesystem::path vectors_path() { return std::filesystem::path(TL_TEST_DATA_DIR) / "cityhash-vectors.txt"; }

std::vector<uint8_t> pattern_input(uint64_t case_number, size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t j = 0; j < length; j++)
        bytes[j] = static_cast<uint8_t>((j * 31 + case_number * 7 + 1) % 256);
    return bytes;
}

uint64_t hex(const std::string &text) { return std::stoull(text, nullptr, 16); }

TEST(CityHash, MatchesEveryReferenceRow) {
    std::ifstream in(vectors_path());
    ASSERT_TRUE(in.is_open()) << "cannot read " << vectors_path();

    int pattern_rows = 0;
    int text_rows = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        SCOPED_TRACE(line);
        if (line[0] == '"') {
            // "text" CityHash64 CityHash32
            size_t close = line.find('"', 1);
            ASSERT_NE(close, std::string::npos);
            std::string text = line.substr(1, close - 1);
            std::istringstream fields(line.substr(close + 1));
            std::string h64, h32;
            ASSERT_TRUE(fields >> h64 >> h32);
            EXPECT_EQ(tl_cityhash64(text.data(), text.size()), hex(h64));
            EXPECT_EQ(tl_cityhash32(text.data(), text.size()), hex(h32));
            text_rows++;
            continue;
        }
        // case len CityHash64 CityHash64WithSeed CityHash32 CityHash128.hi CityHash128.lo
        std::istringstream fields(line);
        uint64_t case_number = 0;
        size_t length = 0;
        std::string h64, h64_seed, h32, h128_high, h128_low;
        ASSERT_TRUE(fields >> case_number >> length >> h64 >> h64_seed >> h32 >> h128_high >> h128_low);
        std::vector<uint8_t> input = pattern_input(case_number, length);
        const uint8_t *data = input.empty() ? nullptr : input.data();
        EXPECT_EQ(tl_cityhash64(data, length), hex(h64));
        EXPECT_EQ(tl_cityhash64_with_seed(data, length, 0x9ae16a3b2f90404fULL), hex(h64_seed));
        EXPECT_EQ(tl_cityhash32(data, length), hex(h32));
        tl_uint128_t h128 = tl_cityhash128(data, length);
        EXPECT_EQ(h128.high, hex(h128_high));
        EXPECT_EQ(h128.low, hex(h128_low));
        pattern_rows++;
    }
    // The file's rows: lengths 0 to 4096 across every branch, and five texts.
    EXPECT_EQ(pattern_rows, 32);
    EXPECT_EQ(text_rows, 5);
}

// CityHash64WithSeed is CityHash64WithSeeds with the published k2 as first seed,
// and CityHash128 of 16 or more bytes seeds CityHash128WithSeed from its head.
TEST(CityHash, SeededFormsAgreeWithEachOther) {
    std::vector<uint8_t> input = pattern_input(3, 300);
    for (size_t length : {0u, 5u, 16u, 40u, 100u, 300u}) {
        const uint8_t *data = length ? input.data() : nullptr;
        EXPECT_EQ(tl_cityhash64_with_seed(data, length, 42),
                  tl_cityhash64_with_seeds(data, length, 0x9ae16a3b2f90404fULL, 42));
    }
    uint64_t head0, head1;
    std::memcpy(&head0, input.data(), 8);
    std::memcpy(&head1, input.data() + 8, 8);
    tl_uint128_t a = tl_cityhash128(input.data(), 300);
    tl_uint128_t b = tl_cityhash128_with_seed(input.data() + 16, 284, {head0, head1 + 0xc3a5c85c97cb3127ULL});
    EXPECT_EQ(a.low, b.low);
    EXPECT_EQ(a.high, b.high);
}

// Reads never depend on alignment: the same bytes at every offset hash alike.
TEST(CityHash, UnalignedInputHashesAlike) {
    std::vector<uint8_t> input = pattern_input(9, 200);
    std::vector<uint8_t> shifted(208);
    for (size_t offset = 1; offset < 8; offset++) {
        std::copy(input.begin(), input.end(), shifted.begin() + static_cast<std::ptrdiff_t>(offset));
        EXPECT_EQ(tl_cityhash64(shifted.data() + offset, 200), tl_cityhash64(input.data(), 200));
        EXPECT_EQ(tl_cityhash32(shifted.data() + offset, 200), tl_cityhash32(input.data(), 200));
        EXPECT_EQ(tl_cityhash128(shifted.data() + offset, 200).low, tl_cityhash128(input.data(), 200).low);
    }
}

TEST(CityHash, WordFormEqualsTheByteForm) {
    // Hash tables hash 8- and 16-byte keys from their words: the same values.
    std::vector<uint8_t> input = pattern_input(3, 64);
    for (size_t length = 8; length <= 16; ++length)
        for (size_t offset = 0; offset < 8; ++offset) {
            const uint8_t *data = input.data() + offset;
            uint64_t first, last;
            std::memcpy(&first, data, 8);
            std::memcpy(&last, data + length - 8, 8);
            EXPECT_EQ(tl_cityhash64_words(first, last, length), tl_cityhash64(data, length)) << length;
        }
}

}  // namespace

}  // namespace cityhash_test
