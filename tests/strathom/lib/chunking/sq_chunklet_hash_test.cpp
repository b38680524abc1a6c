/*
 * Checks the fixed-size chunklet hash record: its serialised form, width limit, zeroed tail,
 * equality, numeric key and the assertions that guard it. Inputs come mostly from a counting byte
 * pattern, so a byte that lands in the wrong place shows by its value. Records on the stack go
 * through init, those from create or copy are released with free. Bad input read from a buffer
 * comes back as an error-stack result, while broken calls and damaged records trip an assertion.
 * The last test needs no hash record and looks up the magics of the chunking records in the
 * object-type registry.
 */
#include "chunking/sq_chunklet_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/objtable.h"
#include "blob/sq_blob_chunklet.h"
#include "chunking/sq_pattern_chunklet.h"
#include "sq_object_types.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace sq_chunklet_hash_test {

namespace {

class ChunkletHashTest : public testing::Test {
protected:
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
};

// One byte more than the maximum hash width of 32, so a call with width 33 still has that many
// bytes behind its pointer. The values run from 0xA0 to 0xC0; none is zero, which sets copied
// bytes apart from a cleared tail.
std::array<uint8_t, 33> counting_bytes() {
    std::array<uint8_t, 33> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    return bytes;
}

// The buffer has exactly the size the library asks for, and the 0xEE fill exposes a byte that
// serialise counts as written but leaves alone.
std::vector<uint8_t> serialised(const sq_chunklet_hash *hash) {
    std::vector<uint8_t> out(sq_chunklet_hash_serialised_size(hash), 0xEE);
    uwide written = 0;
    sq_chunklet_hash_serialise(hash, out.data(), out.size(), &written);
    EXPECT_EQ(written, out.size());
    return out;
}

}  // namespace

TEST_F(ChunkletHashTest, SerialisedFormIsWidthByteAndDigest) {
    const auto bytes = counting_bytes();
    // Width 0 is a legal hash; its form is the width byte alone.
    sq_chunklet_hash *empty = sq_chunklet_hash_create(bytes.data(), 0);
    EXPECT_EQ(serialised(empty), std::vector<uint8_t>{0x00});

    sq_chunklet_hash *sha1 = sq_chunklet_hash_create(bytes.data(), 20);
    std::vector<uint8_t> expected(22, 0x55);  // the last byte stays unread below
    expected[0] = 20;
    std::copy(bytes.begin(), bytes.begin() + 20, expected.begin() + 1);
    EXPECT_EQ(serialised(sha1), std::vector<uint8_t>(expected.begin(), expected.begin() + 21));

    // Twenty bytes would hold the digest but not the width byte before it, so this is one short of
    // the 21 needed.
    std::vector<uint8_t> wrong(20);
    uwide written = 0;
    EXPECT_ASSERTION(sq_chunklet_hash_serialise(sha1, wrong.data(), wrong.size(), &written),
                     "Unexpected serialised length.");

    // Round trip through the serialised form, with trailing bytes left unread.
    sq_chunklet_hash back;
    uwide consumed = 0;
    // The buffer has 22 bytes but consumed must be 21 (1 + 20), which lets a caller step on to
    // whatever follows the hash.
    ASSERT_TRUE(tl_test::ok(sq_chunklet_hash_deserialise(&back, expected.data(), expected.size(), &consumed)));
    EXPECT_EQ(consumed, 21u);
    EXPECT_TRUE(sq_chunklet_hash_equal(&back, sha1));
    sq_chunklet_hash_clear(&back);
    sq_chunklet_hash_free(empty);
    sq_chunklet_hash_free(sha1);
}

TEST_F(ChunkletHashTest, DeserialiseRejectsShortBuffersAndWideHashes) {
    const std::vector<std::string> too_small{
        "Internal reference #79EC6EB3",
        "Given buffer is too small for deserialized chunklet object, need to increase buffer size."};
    struct Case {
        std::vector<uint8_t> buffer;
        std::vector<std::string> tail;
    };
    // The size check comes before the width check. Width 33 needs 34 bytes in all: with 33 bytes
    // the buffer is reported as too small, with 34 the width itself is refused. Likewise {16, 1,
    // 2, 3} announces 17 bytes and has 4.
    const std::vector<Case> cases = {
        {{}, too_small},
        {{16, 1, 2, 3}, too_small},
        {std::vector<uint8_t>(33, 33), too_small},
        {std::vector<uint8_t>(34, 33), {"Chunklet hash width 33 is larger than the maximum 32."}},
        {std::vector<uint8_t>(300, 0xFF), {"Chunklet hash width 255 is larger than the maximum 32."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.buffer.size());
        sq_chunklet_hash hash;
        // Width 4 and the 77 in consumed are markers: a rejected buffer must leave both the record
        // and the count as they were.
        sq_chunklet_hash_init(&hash, nullptr, 4);
        uwide consumed = 77;
        tl_test::expect_error(sq_chunklet_hash_deserialise(&hash, c.buffer.data(), c.buffer.size(), &consumed), -1,
                              c.tail);
        EXPECT_EQ(consumed, 77u);
        EXPECT_EQ(sq_chunklet_hash_width(&hash), 4u);
    }
}

TEST_F(ChunkletHashTest, SettingANarrowerHashClearsTheTail) {
    const auto bytes = counting_bytes();
    sq_chunklet_hash hash;
    sq_chunklet_hash_init(&hash, bytes.data(), 32);
    const std::array<uint8_t, 16> narrow{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    sq_chunklet_hash_set(&hash, narrow.data(), 16);
    EXPECT_EQ(sq_chunklet_hash_width(&hash), 16u);
    // This pointer is read again after later set calls, which works because the bytes live inside
    // the record and stay at the same place.
    const uint8_t *held = sq_chunklet_hash_bytes(&hash);
    EXPECT_TRUE(std::equal(narrow.begin(), narrow.end(), held));
    for (int i = 16; i < 32; ++i)
        EXPECT_EQ(held[i], 0) << i;

    // No bytes: width zero bytes; the record's own bytes may be the source.
    sq_chunklet_hash_set(&hash, nullptr, 8);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(held[i], 0) << i;
    sq_chunklet_hash_set(&hash, bytes.data(), 12);
    // Source and destination overlap: bytes 2 to 11 move down to 0 to 9, so 0xA2 comes first and
    // 0xAB last. Byte 10 held 0xAA before and has to be cleared, as the width shrank from 12 to
    // 10.
    sq_chunklet_hash_set(&hash, held + 2, 10);
    EXPECT_EQ(held[0], 0xA2);
    EXPECT_EQ(held[9], 0xAB);
    EXPECT_EQ(held[10], 0);
}

TEST_F(ChunkletHashTest, EqualityNeedsEqualWidths) {
    const auto bytes = counting_bytes();
    sq_chunklet_hash *a = sq_chunklet_hash_create(bytes.data(), 16);
    sq_chunklet_hash *b = sq_chunklet_hash_create(bytes.data(), 20);
    EXPECT_FALSE(sq_chunklet_hash_equal(a, b));
    sq_chunklet_hash_set(b, bytes.data(), 16);
    EXPECT_TRUE(sq_chunklet_hash_equal(a, b));
    sq_chunklet_hash *c = sq_chunklet_hash_copy(a);
    EXPECT_TRUE(sq_chunklet_hash_equal(a, c));
    // Starting one byte later keeps the width at 16, so here the bytes alone make the two differ.
    sq_chunklet_hash_set(c, bytes.data() + 1, 16);
    EXPECT_FALSE(sq_chunklet_hash_equal(a, c));
    sq_chunklet_hash_free(a);
    sq_chunklet_hash_free(b);
    sq_chunklet_hash_free(c);
}

TEST_F(ChunkletHashTest, KeyIsTheFirstEightBytesLittleEndian) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0x99};
    sq_chunklet_hash hash;
    sq_chunklet_hash_init(&hash, bytes, sizeof bytes);
    // The first byte goes into the lowest eight bits and the eighth, 0x88, into the highest; the
    // ninth, 0x99, plays no part.
    EXPECT_EQ(sq_chunklet_hash_key(&hash), 0x8807060504030201ull);
    // A narrower hash reads its zero tail.
    sq_chunklet_hash_set(&hash, bytes, 3);
    EXPECT_EQ(sq_chunklet_hash_key(&hash), 0x030201ull);
}

TEST_F(ChunkletHashTest, BrokenInvariantsAreAssertions) {
    const auto bytes = counting_bytes();
    sq_chunklet_hash hash;
    EXPECT_ASSERTION(sq_chunklet_hash_create(bytes.data(), 33), "Chunklet hash width larger than maximum hash width.");
    EXPECT_ASSERTION(sq_chunklet_hash_init(&hash, bytes.data(), 33),
                     "Chunklet hash width larger than maximum hash width.");
    sq_chunklet_hash_init(&hash, bytes.data(), 32);
    EXPECT_ASSERTION(sq_chunklet_hash_set(&hash, bytes.data(), 33),
                     "Chunklet hash width larger than maximum hash width.");
    // The refused width of 33 must not have been stored before the assertion fired.
    EXPECT_EQ(sq_chunklet_hash_width(&hash), 32u);

    EXPECT_ASSERTION(sq_chunklet_hash_width(nullptr), "Chunklet hash is NULL.");
    sq_chunklet_hash broken = hash;
    broken.magic1 ^= 1;
    EXPECT_ASSERTION(sq_chunklet_hash_key(&broken), "Incorrect starting magic number.");
    broken = hash;
    broken.magic2 ^= 1;
    EXPECT_ASSERTION(sq_chunklet_hash_key(&broken), "Incorrect end magic number.");

    EXPECT_ASSERTION(sq_chunklet_hash_check(&hash, 0), "Invalid check strength.");
    broken = hash;
    broken.width = 33;  // only the stronger checks look at the members
    sq_chunklet_hash_check(&broken, TL_CHECK_LIGHT);
    EXPECT_ASSERTION(sq_chunklet_hash_check(&broken, TL_CHECK_MEDIUM),
                     "Chunklet hash width larger than maximum hash width.");

    // Clearing swaps both magics for dead values, so using the record afterwards fails the first
    // magic check instead of returning old data.
    sq_chunklet_hash_clear(&hash);
    EXPECT_EQ(hash.magic1, SQ_CHUNKLET_HASH_DEAD1);
    EXPECT_EQ(hash.magic2, SQ_CHUNKLET_HASH_DEAD2);
    EXPECT_ASSERTION(sq_chunklet_hash_width(&hash), "Incorrect starting magic number.");
}

// The chunking records are known to the object-type registry under their first magic.
TEST(ChunkingObjectTypesTest, RecordsAreRegisteredUnderTheirNames) {
    sq_object_types_register();
    const std::vector<std::pair<uint32_t, std::string>> expected = {
        {SQ_CHUNKLET_HASH_MAGIC1, "Chunklet hash"},
        {SQ_PATTERN_CHUNKLET_MATCHER_MAGIC1, "pattern chunklet matcher"},
        {SQ_BLOB_CHUNKLET_MAGIC, "BLOB chunklet"},
    };
    for (const auto &[magic, name] : expected) {
        // Stays empty when no row carries the magic, so a record that was not registered fails the
        // name comparison below.
        std::string found;
        for (uwide i = 0; i < ot_chk(); ++i) {
            uint32_t row_magic = 0;
            char row_name[64] = "";
            ASSERT_TRUE(ot_get_entry(i, &row_magic, row_name, sizeof row_name));
            if (row_magic == magic)
                found = row_name;
        }
        EXPECT_EQ(found, name);
    }
    ot_clear();
}

}  // namespace sq_chunklet_hash_test
