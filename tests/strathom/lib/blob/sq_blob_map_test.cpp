/*
 * Checks the helpers for BLOB lock types and the map that ties chunklet numbers to byte offsets.
 * The map keeps ranges in offset order and joins neighbours when both their numbers and their
 * bytes run on. Chunklets are added first; looking up stored numbers then needs the start numbers
 * completed, exactly once. Misuse such as overlapping bytes or an index out of bounds is expected
 * to raise an assertion.
 */
#include "blob/sq_blob_map.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/errstack.h"
#include "blob/sq_blob_lock.h"
#include "support/assert_capture.h"

namespace sq_blob_map_test {

namespace {

// `first` and `last` are chunklet numbers, both included, while `offset` and `length` are in
// bytes. The defaulted comparison lets a test check the four values at once.
struct Range {
    uint64_t first, last, offset, length;
    bool operator==(const Range &) const = default;
};

Range range_of(const sq_blob_map_t *map, uint64_t i) {
    Range r{};
    sq_blob_map_get_range(map, i, &r.first, &r.last, &r.offset, &r.length);
    return r;
}

}  // namespace

TEST(BlobLockTest, TypesAndNames) {
    const std::array<const char *, 4> names{"Unlocked", "Read", "Write", "Delete"};
    // The names are indexed by the type value, so 4 is the first value past the end and must
    // assert.
    for (uint32_t type = 0; type < 4; ++type) {
        EXPECT_STREQ(sq_blob_lock_type_name(type), names[type]);
        EXPECT_EQ(sq_blob_lock_is_locked(type), type != SQ_BLOB_LOCK_UNLOCKED);
    }
    EXPECT_ASSERTION(sq_blob_lock_type_name(4), "Unknown BLOB lock type 4.");
    EXPECT_ASSERTION(sq_blob_lock_is_locked(9), "Unknown BLOB lock type 9.");
}

TEST(BlobMapTest, InOrderChunkletsMergeIntoOneRange) {
    sq_blob_map_t *map = sq_blob_map_create();
    // Chunklets 0, 1 and 2 start at bytes 0, 100 and 200, so each continues the one before and
    // they end up as numbers 0 to 2 over 300 bytes.
    for (uint64_t n = 0; n < 3; ++n)
        sq_blob_map_add_chunklet(map, n, n * 100, 100);
    ASSERT_EQ(sq_blob_map_get_range_count(map), 1u);
    EXPECT_EQ(range_of(map, 0), (Range{0, 2, 0, 300}));
    // A chunklet of length 0 at the end extends the numbers, not the bytes.
    sq_blob_map_add_chunklet(map, 3, 300, 0);
    EXPECT_EQ(range_of(map, 0), (Range{0, 3, 0, 300}));
    EXPECT_FALSE(sq_blob_map_first_gap(map, 0, nullptr, nullptr));
    sq_blob_map_destroy(map);
}

TEST(BlobMapTest, OutOfOrderChunkletsTranslate) {
    sq_blob_map_t *map = sq_blob_map_create();
    sq_blob_map_add_chunklet(map, 0, 200, 100);
    sq_blob_map_add_chunklet(map, 1, 0, 100);
    ASSERT_EQ(sq_blob_map_get_range_count(map), 2u);
    // Chunklet 1 was added second but comes first here, because its bytes start at 0.
    EXPECT_EQ(range_of(map, 0), (Range{1, 1, 0, 100}));
    sq_blob_map_add_chunklet(map, 2, 100, 100);
    // Bytes run on into chunklet 0's range, numbers do not: no merge.
    ASSERT_EQ(sq_blob_map_get_range_count(map), 2u);
    EXPECT_EQ(range_of(map, 0), (Range{1, 2, 0, 200}));
    EXPECT_EQ(range_of(map, 1), (Range{0, 0, 200, 100}));

    EXPECT_ASSERTION(sq_blob_map_to_stored_number(map, 0), "Complete start numbers has not been called.");
    sq_blob_map_complete_start_numbers(map);
    EXPECT_ASSERTION(sq_blob_map_complete_start_numbers(map), "Complete start numbers already called.");
    // The argument is a place in offset order and the result is the chunklet found there: the
    // bytes hold chunklets 1, 2, 0 in that order.
    EXPECT_EQ(sq_blob_map_to_stored_number(map, 0), 1u);
    EXPECT_EQ(sq_blob_map_to_stored_number(map, 1), 2u);
    EXPECT_EQ(sq_blob_map_to_stored_number(map, 2), 0u);
    EXPECT_EQ(sq_blob_map_to_stored_number(map, 0), 1u);  // wraps from the remembered range
    EXPECT_ASSERTION(sq_blob_map_to_stored_number(map, 3), "The chunklet number is not found.");

    uint64_t start = 0, end = 0, first = 0, last = 0, index = 1;
    // Byte 150 lies in the range of bytes 0 to 199. `index` goes in as 1 and must come back as 0,
    // so the search cannot merely look forward from it.
    ASSERT_TRUE(sq_blob_map_find_range(map, 150, &start, &end, &first, &last, &index));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 200u);
    EXPECT_EQ(last, 2u);
    index = 0;
    EXPECT_FALSE(sq_blob_map_find_range(map, 300, &start, &end, &first, &last, &index));

    EXPECT_TRUE(sq_blob_map_overlaps(map, 250, 10));
    EXPECT_FALSE(sq_blob_map_overlaps(map, 300, 10));
    // A length of 0 overlaps nothing, even inside a range.
    EXPECT_FALSE(sq_blob_map_overlaps(map, 50, 0));
    EXPECT_TRUE(sq_blob_map_covers(map, 299));
    EXPECT_FALSE(sq_blob_map_covers(map, 300));
    EXPECT_ASSERTION(sq_blob_map_add_chunklet(map, 7, 250, 100), "Overlaps are not supported.");
    // Bytes 0 to 299 have no hole, yet that alone does not make the map complete.
    EXPECT_FALSE(sq_blob_map_is_complete(map));
    sq_blob_map_destroy(map);
}

TEST(BlobMapTest, GapsAndRanges) {
    sq_blob_map_t *map = sq_blob_map_create();
    sq_blob_map_add_range(map, 0, 0, 100, 100);
    uint64_t start = 0, length = 0;
    ASSERT_TRUE(sq_blob_map_first_gap(map, 0, &start, &length));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(length, 100u);
    EXPECT_FALSE(sq_blob_map_first_gap(map, 100, &start, &length));  // nothing after the last range counts

    sq_blob_map_add_range(map, 1, 1, 300, 50);
    // Byte 150 is inside the first range, so the gap is reported from that range's end: bytes 200
    // to 299.
    ASSERT_TRUE(sq_blob_map_first_gap(map, 150, &start, &length));
    EXPECT_EQ(start, 200u);
    EXPECT_EQ(length, 100u);
    // Bytes 320 to 329 lie wholly within the range of 300 to 349.
    EXPECT_ASSERTION(sq_blob_map_add_range(map, 5, 5, 320, 10), "Overlaps are not supported.");
    EXPECT_ASSERTION(sq_blob_map_get_range(map, 9, &start, &start, &start, &start), "Range out of bounds.");
    sq_blob_map_clear(map);
    EXPECT_EQ(sq_blob_map_get_range_count(map), 0u);
    sq_blob_map_destroy(map);
    EXPECT_ASSERTION(sq_blob_map_check(nullptr), "BLOB map is NULL.");
}

}  // namespace sq_blob_map_test
