/*
 * Builds chunklet lists in memory, writes them as checksummed segments and reads them back, then
 * edits and compares them. A segment holds a 4-byte little-endian entry count, the packed entries
 * and a 16-byte MD5 digest of those entries. The extended form also stores the unfiltered length,
 * which a plain list loses on its way through the disk form. Callers release the lists, chunklet
 * records and segment data themselves.
 */
#include "blob/sq_blob_chunklet_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "hash/sf_md5.h"
#include "memory/block.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace sq_blob_chunklet_list_test {

namespace {

// Fixture that sets up the error stack once, before the first test that needs it; later tests find
// it initialised.
class BlobChunkletListTest : public testing::Test {
protected:
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
};

// Makes a hash that can be told apart by seed: byte i is seed * 31 + i, cut to 8 bits. Seed 3
// starts at 93, 94, and since 31 is odd no two seeds share a first byte.
std::vector<uint8_t> hash_for(uwide width, uint8_t seed) {
    std::vector<uint8_t> hash(width);
    for (uwide i = 0; i < width; ++i)
        hash[i] = static_cast<uint8_t>(seed * 31 + i);
    return hash;
}

// A list of `count` data entries (and one pattern entry at the end when asked).
sq_blob_chunklet_list_t *make_list(uwide width, bool extended, uint64_t count, bool pattern = false) {
    sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(width, extended);
    // Entry i gets offset i * 100 and cluster i + 1. The cluster starts at 1 because a data entry
    // with cluster 0 is refused by an assertion.
    for (uint64_t i = 0; i < count; ++i) {
        std::vector<uint8_t> hash = hash_for(width, static_cast<uint8_t>(i));
        sq_blob_chunklet_list_append(list, i * 100, hash.data(), width, static_cast<uint32_t>(i + 1), 0, 90, 100,
                                     SQ_BLOB_CHUNKLET_NEWLY_ADDED);
    }
    // The pattern entry is the opposite case: it must carry cluster number 0, and here its hash is
    // all zeros too.
    if (pattern) {
        std::vector<uint8_t> zero(width, 0);
        sq_blob_chunklet_list_append(list, count * 100, zero.data(), width, 0, 0, 4096, 4096,
                                     SQ_BLOB_CHUNKLET_PATTERN | SQ_BLOB_CHUNKLET_HOLE);
    }
    return list;
}

}  // namespace

TEST_F(BlobChunkletListTest, DiskSizes) {
    // The extended form adds 4 bytes to an entry. The hash width counts byte for byte, so 20 in
    // place of 8 makes a plain entry 37 bytes.
    EXPECT_EQ(sq_blob_chunklet_list_entry_disk_size(8, false), 25u);
    EXPECT_EQ(sq_blob_chunklet_list_entry_disk_size(8, true), 29u);
    sq_blob_chunklet_list_t *list = make_list(20, false, 3);
    block_t segment{};
    sq_blob_chunklet_list_serialise(list, &segment);
    // 4 bytes of count, 3 * 37 = 111 bytes of entries and 16 bytes of digest make 131.
    EXPECT_EQ(segment.length, 131u);
    EXPECT_EQ(en_get_le(segment.address, 4), 3u);
    block_free_data(&segment);
    sq_blob_chunklet_list_destroy(list);

    sq_blob_chunklet_list_t *empty = sq_blob_chunklet_list_create(20, false);
    sq_blob_chunklet_list_serialise(empty, &segment);
    // An empty list still has its count and digest, 4 + 16 = 20 bytes, and the digest is the MD5
    // of no data.
    ASSERT_EQ(segment.length, 20u);
    uint8_t digest[16];
    sf_md5_digest_buffer(nullptr, 0, digest);
    EXPECT_EQ(std::memcmp(segment.address + 4, digest, 16), 0);
    block_free_data(&segment);
    sq_blob_chunklet_list_destroy(empty);

    // The batch size comes from the memory given, at a rate that fits 44 bytes an entry: 23831 *
    // 44 = 1048564, and one more would not fit. A limit of 0 means no limit.
    EXPECT_EQ(sq_blob_chunklet_list_batch_count(20, 0, 1048576), 23831u);
    // Even when the memory is too small for one entry the answer is 1, so that a caller looping
    // over batches still advances.
    EXPECT_EQ(sq_blob_chunklet_list_batch_count(20, 0, 10), 1u);
    EXPECT_EQ(sq_blob_chunklet_list_batch_count(20, 100, 1048576), 100u);
}

TEST_F(BlobChunkletListTest, SegmentRoundTripOverWidths) {
    struct Case {
        uwide width;
        bool extended;
    };
    for (const Case c : std::array<Case, 4>{{{8, false}, {8, true}, {20, false}, {32, true}}}) {
        SCOPED_TRACE(c.width * 10 + c.extended);
        sq_blob_chunklet_list_t *list = make_list(c.width, c.extended, 7, true);
        block_t segment{};
        sq_blob_chunklet_list_serialise(list, &segment);
        // Seven data entries and the pattern entry make eight; for width 8 in plain form that is 8
        // * 25 + 20 = 220 bytes.
        EXPECT_EQ(segment.length, 8 * sq_blob_chunklet_list_entry_disk_size(c.width, c.extended) + 20);
        // The hash sits in its natural order right after the offset.
        std::vector<uint8_t> first = hash_for(c.width, 0);
        EXPECT_EQ(std::memcmp(segment.address + 4 + 8, first.data(), c.width), 0);

        sq_blob_chunklet_list_t *back = sq_blob_chunklet_list_create(c.width, c.extended);
        ASSERT_TRUE(tl_test::ok(sq_blob_chunklet_list_deserialise(back, &segment, nullptr)));
        // The lists count as equal in plain form too, although the unfiltered lengths have been
        // lost, because equality leaves that field out there.
        EXPECT_TRUE(sq_blob_chunklet_list_equal(list, back));
        EXPECT_EQ(sq_blob_chunklet_list_get_unfiltered_length(back, 2), c.extended ? 100u : 0u);  // plain: not on disk
        EXPECT_EQ(sq_blob_chunklet_list_get_length(back, 2), 90u);
        sq_blob_chunklet_t *record = sq_blob_chunklet_list_new_chunklet(back);
        // Index 7 is the pattern entry behind the data entries 0 to 6. The same record is filled
        // again below, which replaces its contents.
        sq_blob_chunklet_list_get(back, 7, record);
        EXPECT_EQ(sq_blob_chunklet_get_cluster(record), 0u);
        EXPECT_EQ(sq_blob_chunklet_get_pattern(record), 0u);
        EXPECT_TRUE(sq_blob_chunklet_test_flag(record, SQ_BLOB_CHUNKLET_HOLE));
        sq_blob_chunklet_list_get(back, 3, record);
        EXPECT_EQ(sq_blob_chunklet_get_cluster(record), 4u);
        EXPECT_EQ(sq_blob_chunklet_get_offset(record), 300u);
        std::vector<uint8_t> hash(c.width);
        sq_blob_chunklet_get_hash(record, hash.data(), c.width);
        EXPECT_EQ(hash, hash_for(c.width, 3));
        sq_blob_chunklet_destroy(record);
        sq_blob_chunklet_list_destroy(back);
        block_free_data(&segment);
        sq_blob_chunklet_list_destroy(list);
    }
}

TEST_F(BlobChunkletListTest, DamagedSegmentsAreCorruption) {
    sq_blob_chunklet_list_t *list = make_list(20, false, 3);
    block_t segment{};
    sq_blob_chunklet_list_serialise(list, &segment);
    // The good bytes are copied out so that the segment can be freed and every case below can
    // damage a fresh copy.
    std::vector<uint8_t> good(segment.address, segment.address + segment.length);
    block_free_data(&segment);

    // The bytes arrive by value because the block points straight into them. The list must stay
    // empty after a refusal, with no entries half loaded.
    auto expect_corrupt = [&](std::vector<uint8_t> bytes, const char *text) {
        sq_blob_chunklet_list_t *back = sq_blob_chunklet_list_create(20, false);
        block_t b{bytes.data(), bytes.size()};
        tl_test::expect_error(sq_blob_chunklet_list_deserialise(back, &b, nullptr), 6, {text});
        EXPECT_EQ(sq_blob_chunklet_list_get_count(back), 0u);
        sq_blob_chunklet_list_destroy(back);
    };
    // The digest does not cover the count, but a changed count, such as 2 in place of 3, is still
    // reported as a checksum failure.
    for (uwide i = 0; i < good.size(); ++i) {
        std::vector<uint8_t> bent = good;
        bent[i] ^= 0x01;
        expect_corrupt(bent, "BLOB chunklet list checksum failed.");  // count, entry or digest
    }
    // One missing byte leaves 130, enough to get to the checksum; 19 bytes are below the 20 of an
    // empty list and fail the size check.
    expect_corrupt(std::vector<uint8_t>(good.begin(), good.end() - 1), "BLOB chunklet list checksum failed.");
    expect_corrupt(std::vector<uint8_t>(good.begin(), good.begin() + 19), "BLOB chunklet list too small.");

    // A data entry of cluster 0 with a matching digest is refused too.
    std::vector<uint8_t> zero_cluster = good;
    // The cluster of entry 0 lies behind the count, the offset and the 20-byte hash, at byte 32.
    en_put_le(zero_cluster.data() + 4 + 8 + 20, 0, 4);
    // The digest over the 3 * 37 = 111 entry bytes is renewed at 4 + 111 = 115. Without this the
    // checksum would fail first and the cluster check would not be reached.
    sf_md5_digest_buffer(zero_cluster.data() + 4, 111, zero_cluster.data() + 115);
    expect_corrupt(zero_cluster, "BLOB chunklet list entry 0 has no cluster.");
    sq_blob_chunklet_list_destroy(list);
}

TEST_F(BlobChunkletListTest, RangesAndChecks) {
    sq_blob_chunklet_list_t *source = make_list(8, true, 5);
    sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(8, true);
    sq_blob_chunklet_list_append_range(list, source, 3, 0);  // 3 and 4
    // Two entries go in front of the two already there, so the offsets become 0, 100, 300, 400.
    sq_blob_chunklet_list_insert_range(list, 0, source, 0, 2);
    ASSERT_EQ(sq_blob_chunklet_list_get_count(list), 4u);
    EXPECT_EQ(sq_blob_chunklet_list_get_offset(list, 0), 0u);
    EXPECT_EQ(sq_blob_chunklet_list_get_offset(list, 2), 300u);
    // The arguments are start and count: indexes 1 and 2 go, which leaves offsets 0 and 400.
    sq_blob_chunklet_list_remove_range(list, 1, 2);
    EXPECT_EQ(sq_blob_chunklet_list_get_offset(list, 1), 400u);
    // A count of 0 means up to the end, but a start equal to the source's count of 5 is refused
    // rather than taken as an empty range.
    EXPECT_ASSERTION(sq_blob_chunklet_list_append_range(list, source, 5, 0), "Too few elements in array to copy.");

    std::vector<uint8_t> hash(8, 1);
    EXPECT_ASSERTION(sq_blob_chunklet_list_append(list, 0, hash.data(), 8, 0, 0, 1, 1, 0), "Expecting cluster number.");
    EXPECT_ASSERTION(sq_blob_chunklet_list_append(list, 0, hash.data(), 8, 3, 0, 1, 1, SQ_BLOB_CHUNKLET_PATTERN),
                     "Expecting no cluster number.");
    EXPECT_ASSERTION(sq_blob_chunklet_list_append(list, 0, hash.data(), 16, 3, 0, 1, 1, 0), "Hash width mismatch.");
    // Eight bytes is the least width, because the partial hash is made from the first eight.
    EXPECT_ASSERTION(sq_blob_chunklet_list_create(7, false), "Hash length too short.");

    // Same chunklet: pattern flag, cluster and partial hash decide.
    sq_blob_chunklet_t *a = sq_blob_chunklet_list_new_chunklet(source);
    sq_blob_chunklet_t *b = sq_blob_chunklet_list_new_chunklet(source);
    // Source entry 1 has cluster 2 and list entry 0 has cluster 1, so they differ until entry 0 is
    // loaded in its place.
    sq_blob_chunklet_list_get(source, 1, a);
    sq_blob_chunklet_list_get(list, 0, b);
    EXPECT_FALSE(sq_blob_chunklet_same_chunklet(a, b));
    sq_blob_chunklet_list_get(source, 0, a);
    EXPECT_TRUE(sq_blob_chunklet_same_chunklet(a, b));
    sq_blob_chunklet_list_append_chunklet(list, a);
    EXPECT_EQ(sq_blob_chunklet_list_get_count(list), 3u);
    sq_blob_chunklet_destroy(a);
    sq_blob_chunklet_destroy(b);
    sq_blob_chunklet_list_destroy(list);
    sq_blob_chunklet_list_destroy(source);
}

TEST_F(BlobChunkletListTest, EqualityComparesEveryStoredField) {
    // One entry differs from the base list in one field; the unfiltered length counts
    // only where both lists keep it on disk.
    struct Case {
        const char *name;
        bool extended;
        uint64_t offset;
        uint32_t cluster, length, unfiltered;
        uint8_t flags, hash_byte;
        bool equal;
    };
    constexpr uint8_t kNew = SQ_BLOB_CHUNKLET_NEWLY_ADDED;
    const std::array<Case, 8> cases{{
        {"same", false, 200, 3, 90, 100, kNew, 0, true},
        {"offset", false, 201, 3, 90, 100, kNew, 0, false},
        {"cluster", false, 200, 4, 90, 100, kNew, 0, false},
        {"length", false, 200, 3, 91, 100, kNew, 0, false},
        {"flags", false, 200, 3, 90, 100, 0, 0, false},
        {"hash", false, 200, 3, 90, 100, kNew, 1, false},
        {"plain unfiltered", false, 200, 3, 90, 0, kNew, 0, true},
        {"extended unfiltered", true, 200, 3, 90, 0, kNew, 0, false},
    }};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sq_blob_chunklet_list_t *base = make_list(20, c.extended, 3);
        // The first two entries match the base list and the third comes from the case, so one
        // field alone decides the result.
        sq_blob_chunklet_list_t *other = make_list(20, c.extended, 2);
        std::vector<uint8_t> hash = hash_for(20, 2);
        // The last byte lies outside the 8-byte partial hash, so this difference is found only if
        // the full hash is compared.
        hash[19] ^= c.hash_byte;
        sq_blob_chunklet_list_append(other, c.offset, hash.data(), 20, c.cluster, 0, c.length, c.unfiltered, c.flags);
        EXPECT_EQ(sq_blob_chunklet_list_equal(base, other), c.equal);
        // The comparison has to give the same answer with the lists swapped.
        EXPECT_EQ(sq_blob_chunklet_list_equal(other, base), c.equal);
        sq_blob_chunklet_list_destroy(other);
        sq_blob_chunklet_list_destroy(base);
    }
    // Wide and narrow have the same count but differ in hash width; narrow and shorter share the
    // width but differ in count.
    sq_blob_chunklet_list_t *wide = make_list(32, false, 3), *narrow = make_list(20, false, 3),
                            *shorter = make_list(20, false, 2);
    EXPECT_FALSE(sq_blob_chunklet_list_equal(wide, narrow));
    EXPECT_FALSE(sq_blob_chunklet_list_equal(narrow, shorter));
    sq_blob_chunklet_list_destroy(shorter);
    sq_blob_chunklet_list_destroy(narrow);
    sq_blob_chunklet_list_destroy(wide);
}

}  // namespace sq_blob_chunklet_list_test
