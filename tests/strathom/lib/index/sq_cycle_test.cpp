/*
 * Tests the basic cycle format: a 512-byte header block followed by 512-byte buckets of at most 42
 * entries. A hash selects a home bucket, and an entry goes into the next bucket with room when the
 * home is full. Searching and deleting rely on that rule, so many tests first fill buckets and
 * then check where entries end up. Others cover sifting, merging and rehashing, or write cycles
 * through the array, which they must open first. Results are checked through entry sets,
 * statistics and captured log messages.
 */
#include "index/sq_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "base/tl_random.h"
#include "containers/array.h"
#include "strathom/lib/index/index_fixture.h"
#include "support/assert_capture.h"
#include "support/file_bytes.h"

namespace sq_cycle_test {

namespace {

using index_fixture::CycleImage;
using index_fixture::IndexTest;
using tl_test::ok;
using index_fixture::Entry;
using index_fixture::entries_of;


class CycleTest : public IndexTest {};

}  // namespace

// 524288 bytes are 1024 blocks of 512. One is the header, which leaves 1023 buckets, and 1023 x 42
// gives 42966 entries.
TEST_F(CycleTest, DefaultGeometryAndFullCycle) {
    set(SQ_SETTINGS_INDEX_CYCLE_SIZE, 524288);
    EXPECT_EQ(sq_cycle_bucket_count_from_settings(settings_), 1023u);
    EXPECT_EQ(sq_cycle_capacity_from_settings(settings_), 42966u);
    EXPECT_EQ(sq_cycle_get_size(settings_), 524288u);
    // Made after the size is set, so that the image has all 1023 buckets.
    sq_cycle_t *c = cycle();
    // Hashes spread over the buckets fill every one without probing.
    for (uint32_t i = 0; i < 42966; ++i)
        sq_cycle_insert(c, nullptr, i + 1, hash_at(i % 1023, i, 1023));
    EXPECT_EQ(sq_cycle_get_entry_count(c), 42966u);
    // With no free slot anywhere, the insert falls back to the home bucket and overwrites its slot
    // 0. One entry is lost and the count stays the same.
    const uint64_t extra = hash_at(5, 0xABCDEF, 1023);
    sq_cycle_insert(c, log_, 99999, extra);
    EXPECT_EQ(sq_cycle_get_entry_count(c), 42966u);
    const sq_index_entry_t slot0 = sq_cycle_bucket_get_entry(sq_cycle_get_bucket(c, 5), 0);
    EXPECT_EQ(slot0.hash, extra);
    EXPECT_EQ(slot0.cluster, 99999u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "Adding entry to full index bucket. Clobbering old entry."));
}

// An insert walks on from a full home to the first bucket with room. A search walks on only while
// the buckets it passes are full.
TEST_F(CycleTest, ProbingAndHomeBuckets) {
    sq_cycle_t *c = cycle();
    const uint32_t b = buckets();
    // Two hashes that differ only above bit 31 share a home bucket.
    EXPECT_EQ(sq_cycle_home_bucket(c, hash_at(3, 1, b)), sq_cycle_home_bucket(c, hash_at(3, 2, b)));
    fill_bucket(c, 3);
    fill_bucket(c, 4, 0x2000);
    const uint64_t h = hash_at(3, 0x77, b);
    sq_cycle_insert(c, nullptr, 7, h);
    EXPECT_EQ(sq_cycle_find_entry(c, 7, h), 5u);  // home and next full: the third bucket
    // The result is a new array of cluster numbers that the caller has to destroy.
    array_t *found = sq_cycle_lookup(c, h);
    ASSERT_EQ(array_get_length(found), 1u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(found, 0)), 7u);
    array_destroy(found);
    // A hash whose home is not full is never looked for further on.
    sq_cycle_bucket_add(sq_cycle_get_bucket(c, 6), nullptr, 8, hash_at(0, 0x99, b));
    EXPECT_EQ(sq_cycle_find_entry(c, 8, hash_at(0, 0x99, b)), SQ_CYCLE_NOT_FOUND);
}

// The first byte of a bucket is its entry count. A value above 42 is read as 42, so no slot beyond
// the bucket is touched.
TEST_F(CycleTest, StoredCountAbove42CountsAsFullAndIsRewritten) {
    sq_cycle_t *c = cycle();
    uint8_t *bucket = sq_cycle_get_bucket(c, 2);
    bucket[0] = 200;
    EXPECT_EQ(sq_cycle_bucket_get_count(bucket), 42u);
    EXPECT_TRUE(sq_cycle_bucket_is_full(bucket));
    // The bucket counts as full, so the add replaces an entry and stores 42, not 201.
    sq_cycle_bucket_add(bucket, nullptr, 5, 0x55);
    EXPECT_EQ(bucket[0], 42);
    // Set back to 200 so that normalising is tested without help from the add.
    bucket[0] = 200;
    sq_cycle_bucket_normalise(bucket);
    EXPECT_EQ(bucket[0], 42);
}

// A hole in a full bucket would end searches too early for entries that overflowed from it. Delete
// therefore moves such an entry back into the hole, but leaves entries alone that are already in
// their home.
TEST_F(CycleTest, DeleteShiftsBackAcrossFullBuckets) {
    sq_cycle_t *c = cycle();
    const uint32_t b = buckets();
    fill_bucket(c, 2);
    const uint64_t overflow = hash_at(2, 0x500, b);  // lands in bucket 3
    const uint64_t native = hash_at(3, 0x600, b);    // home 3: stays
    sq_cycle_insert(c, nullptr, 50, native);
    sq_cycle_insert(c, nullptr, 51, overflow);
    // Precondition for the rest: bucket 2 is full, so its 43rd entry is in bucket 3.
    ASSERT_EQ(sq_cycle_find_entry(c, 51, overflow), 3u);
    auto before = entries_of(c);
    EXPECT_TRUE(sq_cycle_delete(c, log_, 100, hash_at(2, 0x1000, b), true));
    before.erase(before.find(Entry{hash_at(2, 0x1000, b), 100}));
    // The shift may change places but must not lose or double an entry.
    EXPECT_EQ(entries_of(c), before);
    EXPECT_EQ(sq_cycle_find_entry(c, 51, overflow), 2u);
    EXPECT_EQ(sq_cycle_find_entry(c, 50, native), 3u);
    // From a bucket that was not full nothing moves.
    EXPECT_TRUE(sq_cycle_delete(c, log_, 50, native, true));
    // Bucket 2 went from 42 to 41 and back to 42 when the overflow entry moved in, and this delete
    // in bucket 3 leaves it so.
    EXPECT_EQ(sq_cycle_bucket_get_count(sq_cycle_get_bucket(c, 2)), 42u);
    EXPECT_FALSE(sq_cycle_delete(c, log_, 50, native, true));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "Error deleting cycle entry, entry is missing."));
    // Cluster 0 stands for no cluster and cannot be deleted.
    EXPECT_ASSERTION(sq_cycle_delete(c, log_, 0, native, true), "Cluster none.");
}

TEST_F(CycleTest, BucketMoveToEndAndMovable) {
    sq_cycle_t *c = cycle();
    uint8_t *bucket = sq_cycle_get_bucket(c, 1);
    for (uint32_t j = 0; j < 4; ++j)
        sq_cycle_bucket_add(bucket, nullptr, j + 1, hash_at(1, j, buckets()));
    // The entries behind slot 0 move up by one: clusters 1, 2, 3, 4 become 2, 3, 4, 1.
    sq_cycle_bucket_move_to_end(bucket, 0);
    EXPECT_EQ(sq_cycle_bucket_get_entry(bucket, 3).cluster, 1u);
    EXPECT_EQ(sq_cycle_bucket_get_entry(bucket, 0).cluster, 2u);
    sq_cycle_bucket_move_to_end(bucket, 3);  // already last
    EXPECT_EQ(sq_cycle_bucket_get_entry(bucket, 3).cluster, 1u);
    // Entries homed at 1, seen as if in bucket 2: a hole at 1 lies on their probe path
    // (range 2..2 misses home 1), a hole at 0 does not (range 1..2 holds it).
    EXPECT_EQ(sq_cycle_bucket_find_movable(c, bucket, 2, 1), 0);
    // The result is a slot number, and -1 says that no entry of the bucket may fill the hole.
    EXPECT_EQ(sq_cycle_bucket_find_movable(c, bucket, 2, 0), -1);
    // An entry can move when its home is outside the range from the bucket after the hole to its
    // present bucket. The range here is buckets 7 and 0, and home 1 is not in it.
    EXPECT_EQ(sq_cycle_bucket_find_movable(c, bucket, 0, 6), 0);  // range 7..0 wraps
}

// A header read from disk is not taken as it stands. Position and settings decide what they can,
// and the other values are cut to their limits.
TEST_F(CycleTest, ReadRepairsTheHeader) {
    const uint32_t b = buckets();
    CycleImage image(b);
    // Each field is wrong on purpose: number 77 for cycle 0, 40 mask bits, a prefix with all bits
    // set and a bucket count of 1.
    image.header(77, 40, 0xFFFF'FFFF'FFFF'FFFFull, 1);
    image.slot(0, 0, 0x1234, 9);
    // Block 0 is the header and block 1 is bucket 0, so bucket 1 starts at 2 x 512.
    image.bytes[2 * 512] = 200;  // bucket 1 claims 200 entries, with garbage past them
    image.bytes[2 * 512 + 8] = 0xEE;
    tl_test::write_file(data_file(), image.bytes);
    open_array();
    sq_cycle_t *c = cycle();
    ASSERT_TRUE(ok(sq_cycle_read(array_, log_, stats_, settings_, c, 0)));
    // The number comes from the place that was read, not from the stored 77.
    EXPECT_EQ(sq_cycle_get_number(c), 0u);
    EXPECT_EQ(sq_cycle_get_mask_bits(c), 32u);
    // Mask bits are limited to 32, and the prefix keeps just those upper 32 bits.
    EXPECT_EQ(sq_cycle_get_prefix(c), 0xFFFF'FFFF'0000'0000ull);
    EXPECT_EQ(sq_cycle_get_bucket_count(c), b);
    EXPECT_EQ(sq_cycle_get_bucket_const(c, 1)[0], 42);
    EXPECT_EQ(stat(SQ_STAT_CYCLE_READ_COUNT), 1);
}

// The expected bytes are set by position and not through the insert, so a change to the format on
// disk shows up even if reading and writing still agree with each other.
TEST_F(CycleTest, ImageBytesMatchAnIndependentEncoder) {
    open_array();
    const uint32_t b = buckets();
    sq_cycle_t *c = cycle(2, 4, 0xA000'0000'0000'0000ull);
    CycleImage image(b);
    image.header(2, 4, 0xA000'0000'0000'0000ull, b);
    for (uint32_t i = 0; i < 50; ++i) {
        const uint64_t h = hash_at(i % 3, 0xA000'0000u + i, b);
        sq_cycle_insert(c, nullptr, 1000 + i, h);
    }
    // Buckets 0..2 take 17, 17 and 16 entries in arrival order.
    for (uint32_t i = 0; i < 50; ++i)
        image.slot(i % 3, i / 3, hash_at(i % 3, 0xA000'0000u + i, b), 1000 + i);
    // The header and buckets form one continuous image that starts at c->header.
    ASSERT_EQ(std::vector<uint8_t>(c->header, c->header + image.bytes.size()), image.bytes);
    ASSERT_TRUE(ok(sq_cycle_write(array_, log_, stats_, c)));
    std::vector<uint8_t> file = tl_test::read_file(data_file());
    // Writing cycle 2 makes the file three cycles long, although 0 and 1 were never written.
    ASSERT_EQ(file.size(), 3 * image.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 2 * image.bytes.size(), file.end()), image.bytes);
    // The disk statistic counts the whole length, the unwritten cycles included.
    EXPECT_EQ(stat(SQ_STAT_DISK), static_cast<int64_t>(file.size()));
    EXPECT_EQ(stat(SQ_STAT_CYCLE_WRITE_COUNT), 1);
    // Bucket I/O: bucket k of a block sits at (k + 1) x 512.
    uint8_t bucket[512];
    ASSERT_TRUE(ok(sq_cycle_read_bucket(array_, log_, stats_, nullptr, bucket, 2, 1)));
    // Bucket 1 of the image is at (1 + 1) x 512 = 1024.
    EXPECT_EQ(0, std::memcmp(bucket, image.bytes.data() + 1024, 512));
    sq_cycle_bucket_add(bucket, nullptr, 5, hash_at(1, 5, b));
    ASSERT_TRUE(ok(sq_cycle_write_bucket(array_, log_, stats_, bucket, 2, 1)));
    sq_cycle_t *back = cycle();
    ASSERT_TRUE(ok(sq_cycle_read(array_, log_, stats_, settings_, back, 2)));
    EXPECT_EQ(sq_cycle_find_entry(back, 5, hash_at(1, 5, b)), 1u);
    // Reading the whole cycle above did not add to the bucket count.
    EXPECT_EQ(stat(SQ_STAT_BUCKET_READ_COUNT), 1);
    EXPECT_EQ(stat(SQ_STAT_BUCKET_WRITE_COUNT), 1);
}

// A cycle that is cut off in the middle is still read, with a warning. One that lies wholly past
// the end of the file counts as empty and gives no warning.
TEST_F(CycleTest, ShortReadInsideTheDataWarns) {
    open_array();
    sq_cycle_t *c = cycle(1);
    sq_cycle_insert(c, nullptr, 3, 0x33);
    ASSERT_TRUE(ok(sq_cycle_write(array_, log_, stats_, c)));
    // Leaves cycle 0 whole and 700 bytes of cycle 1: its header and 188 bytes of bucket 0.
    std::filesystem::resize_file(data_file(), sq_cycle_get_size(settings_) + 700);
    ASSERT_TRUE(ok(sq_cycle_read(array_, log_, stats_, settings_, c, 1)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Index file appears to have been truncated."));
    // Drops the first warning, so the last check sees only messages from the second read.
    captured_.clear();
    ASSERT_TRUE(ok(sq_cycle_read(array_, log_, stats_, settings_, c, 9)));  // past the end: zeros, no message
    EXPECT_EQ(sq_cycle_get_entry_count(c), 0u);
    EXPECT_FALSE(captured_.contains("truncated"));
}

// One sift setup with its expected result. Strength is a percentage of the entries to remove.
struct SiftCase {
    int64_t method;
    int64_t strength;
    int64_t frequency;
    uint32_t entries;
    uint32_t failing;  // entries whose bits 32..33 are not zero
    uint64_t removed;
    bool lossy;
};

class CycleSiftTest : public IndexTest, public ::testing::WithParamInterface<SiftCase> {};

TEST_P(CycleSiftTest, RemovesTheQuota) {
    const SiftCase &k = GetParam();
    set(SQ_SETTINGS_INDEX_SIFT_METHOD, k.method);
    set(SQ_SETTINGS_INDEX_SIFT_STRENGTH, k.strength);
    set(SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY, k.frequency);
    sq_cycle_t *c = cycle();
    // The first entries get 1 in the bits from 32 up, which fails the filter at frequency 4; the
    // rest get 4, whose two lowest bits are zero, and pass.
    for (uint32_t i = 0; i < k.entries; ++i)
        sq_cycle_insert(c, nullptr, i + 1, hash_at(i % buckets(), i < k.failing ? 0x1 : 0x4, buckets(), i));
    // A fixed seed makes the random choices repeatable.
    tl_random_t *random = tl_random_create(7);
    // Starts as the opposite of the expected value, so the sift has to set it.
    bool lossy = !k.lossy;
    EXPECT_EQ(sq_cycle_sift(c, nullptr, settings_, random, &lossy), k.removed);
    EXPECT_EQ(lossy, k.lossy);
    EXPECT_EQ(sq_cycle_get_entry_count(c), k.entries - k.removed);
    // At frequency 4 the filter looks at two bits. All 10 removed entries must come from the 25
    // failing ones, which leaves 15.
    if (k.method == 3 && k.frequency == 4) {
        uint32_t failing_left = 0;
        for (const Entry &e : entries_of(c))
            failing_left += (e.first >> 32) & 3 ? 1 : 0;
        EXPECT_EQ(failing_left, k.failing - k.removed);
    }
    tl_random_destroy(random);
}

// Only the first row is not lossy: its failing entries are enough for the quota. Where they fall
// short, as with 5 of 20 in the method 6 row, passing entries go as well.
INSTANTIATE_TEST_SUITE_P(Methods, CycleSiftTest,
                         ::testing::Values(SiftCase{3, 10, 4, 100, 25, 10, false},  // quota 10 from 25 failing
                                           SiftCase{3, 0, 1, 20, 0, 1, true},       // strength 0 still removes one
                                           SiftCase{5, 0, 1, 20, 0, 1, true}, SiftCase{6, 0, 1, 20, 0, 1, true},
                                           SiftCase{6, 50, 4, 40, 5, 20, true},     // 5 filtered, 15 more
                                           SiftCase{1, 10, 1, 40, 0, 20, true},     // every other record
                                           SiftCase{4, 10, 1, 40, 0, 40, true},     // all
                                           SiftCase{3, 10, 1, 0, 0, 0, true}),      // empty cycle
                         [](const ::testing::TestParamInfo<SiftCase> &info) {
                             // Test names must be unique. The number of failing entries is not
                             // part of the name, so two rows that differ only there would clash.
                             const SiftCase &k = info.param;
                             return "Method" + std::to_string(k.method) + "Strength" + std::to_string(k.strength) +
                                    "Frequency" + std::to_string(k.frequency) + "Entries" + std::to_string(k.entries);
                         });

// The second cycle goes into the first, which keeps its number. Sifting starts only when the
// combined count is over the threshold.
TEST_F(CycleTest, MergeBelowThresholdKeepsEverything) {
    sq_cycle_t *first = cycle(0);
    sq_cycle_t *second = cycle(1);
    for (uint32_t i = 0; i < 60; ++i) {
        sq_cycle_insert(first, nullptr, i + 1, hash_at(i % buckets(), i, buckets(), i));
        sq_cycle_insert(second, nullptr, i + 500, hash_at(i % buckets(), i + 7, buckets(), i + 3));
    }
    auto all = entries_of(first);
    for (const Entry &e : entries_of(second))
        all.insert(e);
    tl_random_t *random = tl_random_create(1);
    bool lossy = true;
    // 60 + 60 = 120 entries stay under 200, so nothing is removed and lossy is set to false.
    sq_cycle_merge(first, second, nullptr, settings_, random, 200, &lossy);
    EXPECT_FALSE(lossy);
    EXPECT_EQ(entries_of(first), all);
    EXPECT_EQ(sq_cycle_get_number(first), 0u);
    // Above the threshold the merge sifts down to it.
    sq_cycle_t *other = cycle(2);
    for (uint32_t i = 0; i < 100; ++i)
        sq_cycle_insert(other, nullptr, i + 900, hash_at(i % buckets(), i, buckets(), i));
    // 120 + 100 = 220 is over 150. The sift may go below the threshold but must not stay above it.
    sq_cycle_merge(first, other, nullptr, settings_, random, 150, &lossy);
    EXPECT_LE(sq_cycle_get_entry_count(first), 150u);
    // 336 is 8 buckets x 42, the full capacity; the threshold has to be lower.
    EXPECT_ASSERTION(sq_cycle_merge(first, other, nullptr, settings_, random, 336, &lossy),
                     "Invalid split threshold!");
    tl_random_destroy(random);
}

// Rehashing places each entry anew by its hash. Three home buckets for 200 entries force overflow,
// so the entries start out scattered over further buckets.
TEST_F(CycleTest, RehashKeepsTheEntrySet) {
    sq_cycle_t *c = cycle(4, 2, 0x4000'0000'0000'0000ull);
    for (uint32_t i = 0; i < 200; ++i)
        sq_cycle_insert(c, nullptr, i + 1, hash_at(i % 3, i, buckets(), i));
    // Every third entry has home bucket 0, so this removes all 67 of that home and leaves 133,
    // without a rehash in between.
    for (uint32_t i = 0; i < 200; i += 3)
        ASSERT_TRUE(sq_cycle_delete(c, nullptr, i + 1, hash_at(i % 3, i, buckets(), i), false));
    const auto before = entries_of(c);
    EXPECT_EQ(sq_cycle_rehash(c, nullptr, settings_), before.size());
    EXPECT_EQ(entries_of(c), before);
    // An equal set is not enough: each entry must also be reachable from its home bucket.
    for (const Entry &e : before)
        EXPECT_NE(sq_cycle_find_entry(c, e.second, e.first), SQ_CYCLE_NOT_FOUND);
    EXPECT_EQ(sq_cycle_get_number(c), 4u);
}

// A buffer holds several cycles. Sorted writes put each one at its own number, while runs map
// buffer positions to consecutive cycles.
TEST_F(CycleTest, BuffersRunsAndSortedWrites) {
    open_array();
    sq_cycle_buffer_t *buffer = nullptr;
    ASSERT_TRUE(ok(sq_cycle_buffer_create(log_, "#12345678", settings_, 3, &buffer)));
    // Deliberately out of order, so that the sorted write has to place the cycles by number.
    const uint32_t numbers[] = {5, 1, 3};
    for (uint64_t i = 0; i < 3; ++i) {
        sq_cycle_t *c = sq_cycle_buffer_get(buffer, i);
        // The reset empties the cycle and gives it its number, so it must come before the insert.
        sq_cycle_reset(c, settings_, numbers[i], 0, 0);
        sq_cycle_insert(c, nullptr, numbers[i], numbers[i]);
    }
    ASSERT_TRUE(ok(sq_cycle_write_sorted(array_, log_, stats_, buffer, 3)));
    EXPECT_EQ(stat(SQ_STAT_CYCLE_WRITE_COUNT), 3);
    tl_buffered_disk_array_t *view = sq_wrap_buffered_disk_array_create(array_, 4, 0);
    ASSERT_TRUE(ok(sq_cycle_read_run(view, log_, stats_, settings_, buffer, 1, 3)));
    EXPECT_EQ(sq_cycle_get_number(sq_cycle_buffer_get(buffer, 0)), 1u);
    EXPECT_EQ(sq_cycle_find_entry(sq_cycle_buffer_get(buffer, 0), 1, 1), 1u);
    // Cycle 2 was never written and reads as empty.
    EXPECT_EQ(sq_cycle_get_entry_count(sq_cycle_buffer_get(buffer, 1)), 0u);
    EXPECT_EQ(sq_cycle_find_entry(sq_cycle_buffer_get(buffer, 2), 3, 3), 3u);
    // Positions 0, 1 and 2 go to cycles 6, 7 and 8, whatever numbers they were read under.
    ASSERT_TRUE(ok(sq_cycle_write_run(view, log_, stats_, buffer, 6, 3)));
    // The view buffers its writes; the flush brings them to the array, from which cycle 8 is read
    // below.
    ASSERT_TRUE(ok(sq_wrap_buffered_disk_array_flush(view)));
    sq_wrap_buffered_disk_array_destroy(view);
    sq_cycle_t *c = cycle();
    ASSERT_TRUE(ok(sq_cycle_read(array_, log_, stats_, settings_, c, 8)));
    // Cycle 8 now holds the contents that were read from cycle 3.
    EXPECT_EQ(sq_cycle_find_entry(c, 3, 3), 3u);
    EXPECT_ASSERTION(sq_cycle_buffer_get(buffer, 3), "Request for cycle at index 3, but buffer only has room for 3.");
    // A run of 4 does not fit into 3 places, and this is caught before the null view is used.
    EXPECT_ASSERTION(es_destroy(sq_cycle_read_run(nullptr, log_, stats_, settings_, buffer, 0, 4)),
                     "Cycle buffer is not large enough.");
    sq_cycle_buffer_destroy(buffer);
    EXPECT_ASSERTION(sq_cycle_buffer_check(nullptr), "Cycle buffer is NULL.");
    EXPECT_ASSERTION(sq_cycle_get_number(nullptr), "Cycle is NULL.");
}

}  // namespace sq_cycle_test
