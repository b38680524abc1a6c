// Disk, memory and compact cycles over an index data array in a temporary directory.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "index/sq_compact_cycle.h"
#include "index/sq_disk_cycle.h"
#include "index/sq_index_disk_cache.h"
#include "index/sq_index_write_cache.h"
#include "index/sq_memory_cycle.h"
#include "strathom/lib/index/index_fixture.h"
#include "support/assert_capture.h"

namespace sq_cycle_modes_test {

namespace {

using index_fixture::IndexTest;
using tl_test::ok;
using index_fixture::Entry;
using index_fixture::entries_of;

// Matches the cluster given as data (0: any).
errstack_t *match_cluster(void *data, log_t *, const uint8_t *, uint32_t cluster, uint8_t *matched) {
    // The data pointer is read without a check, so a caller must pass the address of a cluster
    // number, also when any cluster will do.
    const uint32_t wanted = *static_cast<uint32_t *>(data);
    *matched = wanted == 0 || wanted == cluster ? 1 : 0;
    return nullptr;
}


// Works on cycle 1 throughout. The holder carries the number, count and data of a cycle in one
// mode, and the context carries the array, settings and statistics the mode functions need.
class CycleModesTest : public IndexTest {
protected:
    // The null in the context is the disk cache; the test for parked entries sets one. The holder
    // number has to agree with the number that store() writes.
    void SetUp() override {
        IndexTest::SetUp();
        open_array();
        context_ = {log_, settings_, stats_, nullptr, array_};
        holder_.number = 1;
    }
    // Writes `c` as cycle 1.
    void store(sq_cycle_t *c) {
        sq_cycle_set_number(c, 1);
        ASSERT_TRUE(ok(sq_cycle_write(array_, log_, stats_, c)));
    }
    // Reads cycle 1 afresh from the array, past any holder, so it shows what is on disk. EXPECT is
    // used because a function that returns a value cannot hold an ASSERT.
    sq_cycle_t *stored() {
        sq_cycle_t *c = cycle();
        EXPECT_TRUE(ok(sq_cycle_read(array_, log_, stats_, settings_, c, 1)));
        return c;
    }
    sq_cycle_context_t context_{};
    sq_cycle_holder_t holder_{};
    uint8_t bucket_[512] = {};
};

}  // namespace

// Both hashes have home bucket 2 and differ in their upper bits. Bucket 2 is not full, so the
// search may end there after a single read.
TEST_F(CycleModesTest, DiskLookupOfAnAbsentHashReadsOneBucket) {
    sq_cycle_t *c = cycle(1);
    sq_cycle_insert(c, nullptr, 4, hash_at(2, 1, buckets()));
    store(c);
    const int64_t reads = stat(SQ_STAT_BUCKET_READ_COUNT);
    sq_cycle_lookup_context_t lookup{};
    // Starts at 9 so that the lookup must write the 0 itself.
    uint8_t matched = 9;
    uint32_t cluster = 0;
    // Zero lets match_cluster accept any cluster, so only the hash can cause a miss.
    uint32_t any = 0;
    ASSERT_TRUE(ok(sq_disk_cycle_lookup(&context_, nullptr, 1, nullptr, hash_at(2, 5, buckets()), match_cluster, &any,
                                        &matched, &cluster, &lookup, bucket_)));
    EXPECT_EQ(matched, 0);
    EXPECT_EQ(lookup.bucket, 2u);
    EXPECT_EQ(stat(SQ_STAT_BUCKET_READ_COUNT) - reads, 1);
    EXPECT_EQ(stat(SQ_STAT_BUCKET_READ_NOT_FOUND_COUNT), 1);
    ASSERT_TRUE(ok(sq_disk_cycle_lookup(&context_, nullptr, 1, nullptr, hash_at(2, 1, buckets()), match_cluster, &any,
                                        &matched, &cluster, &lookup, bucket_)));
    EXPECT_EQ(matched, 1);
    EXPECT_EQ(cluster, 4u);
    EXPECT_EQ(stat(SQ_STAT_BUCKET_READ_FOUND_COUNT), 1);
    // The missing buffer is caught before the null match function could be called.
    EXPECT_ASSERTION(es_destroy(sq_disk_cycle_lookup(&context_, nullptr, 1, nullptr, 0, nullptr, nullptr, &matched,
                                                     &cluster, &lookup, nullptr)),
                     "Bucket must not be NULL.");
}

// A delete costs one bucket write when the home bucket was not full, but a rewrite of the whole
// cycle when it was, since entries that had overflowed may have to move back. The write counters
// tell the two paths apart.
TEST_F(CycleModesTest, DiskInsertAndDelete) {
    sq_cycle_t *c = cycle(1);
    fill_bucket(c, 3);
    fill_bucket(c, 4, 0x2000);
    store(c);
    const uint64_t h = hash_at(3, 0x77, buckets());
    // store() bypasses the holder, so the count of two full buckets, 2 x 42, is set by hand.
    // Insert and delete only adjust it.
    holder_.entry_count = 84;
    ASSERT_TRUE(ok(sq_disk_cycle_insert(&holder_, &context_, bucket_, 9, h)));
    EXPECT_EQ(stat(SQ_STAT_BUCKET_WRITE_COUNT), 1);
    // Buckets 3 and 4 were both read and found full before bucket 5 had room.
    EXPECT_EQ(stat(SQ_STAT_BUCKET_READ_OVERFLOW_COUNT), 2);
    EXPECT_EQ(holder_.entry_count, 85u);
    EXPECT_EQ(sq_cycle_find_entry(stored(), 9, h), 5u);  // the third bucket
    // Home full: the whole cycle is rewritten and the overflow entry pulled back.
    const int64_t writes = stat(SQ_STAT_CYCLE_WRITE_COUNT);
    bool removed = false;
    // Cluster 100 is an entry of the full bucket 3. Removing it opens a hole that the overflow
    // entry in bucket 5 can fill.
    ASSERT_TRUE(ok(sq_disk_cycle_delete(&holder_, &context_, bucket_, 100, hash_at(3, 0x1000, buckets()), true,
                                        &removed)));
    EXPECT_TRUE(removed);
    EXPECT_EQ(stat(SQ_STAT_CYCLE_WRITE_COUNT) - writes, 1);
    EXPECT_EQ(stat(SQ_STAT_BUCKET_WRITE_COUNT), 1);
    EXPECT_EQ(sq_cycle_find_entry(stored(), 9, h), 3u);  // its home is full again
    // Bucket 3 holds 42 entries again after the pull-back, so this delete also takes the path
    // through the whole cycle.
    ASSERT_TRUE(ok(sq_disk_cycle_delete(&holder_, &context_, bucket_, 9, h, true, &removed)));
    EXPECT_TRUE(removed);
    EXPECT_EQ(stat(SQ_STAT_CYCLE_WRITE_COUNT) - writes, 2);
    // The entry is already gone. Nothing is written and the holder count stays, as the totals at
    // the end confirm.
    ASSERT_TRUE(ok(sq_disk_cycle_delete(&holder_, &context_, bucket_, 9, h, true, &removed)));
    EXPECT_FALSE(removed);
    ASSERT_TRUE(ok(sq_disk_cycle_insert(&holder_, &context_, bucket_, 10, hash_at(6, 1, buckets()))));
    bool gone = false;
    ASSERT_TRUE(ok(sq_disk_cycle_delete(&holder_, &context_, bucket_, 10, hash_at(6, 1, buckets()), true, &gone)));
    EXPECT_TRUE(gone);  // home not full: only that bucket
    EXPECT_EQ(stat(SQ_STAT_CYCLE_WRITE_COUNT) - writes, 2);
    // The insert of 9, the insert of 10 and the delete of 10; the deletes from the full home wrote
    // no single bucket.
    EXPECT_EQ(stat(SQ_STAT_BUCKET_WRITE_COUNT), 3);
    // From 84: plus 9, minus 100, minus 9, plus 10, minus 10 gives 83.
    EXPECT_EQ(holder_.entry_count, 83u);
}

// Entries parked in the disk cache are not yet in the cycle. Loading the cycle merges them in,
// writes the result and takes them out of the disk cache.
TEST_F(CycleModesTest, DiskLoadAppliesParkedEntries) {
    sq_index_disk_cache_t *cache = nullptr;
    ASSERT_TRUE(ok(sq_index_disk_cache_create(settings_, stats_, log_, (dir_ + "/").c_str(), &cache)));
    context_.disk_cache = cache;
    sq_index_write_cache_t pending;
    sq_index_write_cache_create(&pending, settings_, 1);
    sq_index_write_cache_add(&pending, 3, 0x33);
    ASSERT_TRUE(ok(sq_index_disk_cache_save_cycle(cache, log_, 1, &pending)));
    // The entries were handed over by the save, so the local write cache can go before the load.
    sq_index_write_cache_destroy(&pending);
    ASSERT_TRUE(ok(sq_disk_cycle_load(&holder_, &context_, nullptr)));
    // The test never wrote cycle 1 itself, so finding the entry on disk proves that the load did.
    EXPECT_EQ(sq_cycle_find_entry(stored(), 3, 0x33), sq_cycle_home_of(buckets(), 0x33));
    EXPECT_EQ(holder_.entry_count, 1u);
    // Emptied by the load, so the same entries cannot be applied twice.
    EXPECT_TRUE(sq_index_disk_cache_is_empty(cache));
    ASSERT_TRUE(ok(sq_index_disk_cache_destroy(cache, log_)));
}

// With sift method 6 a successful lookup moves the entry to the last used slot of its bucket; with
// method 3 the order stays. Memory and compact cycles must agree on this.
TEST_F(CycleModesTest, SiftMethodSixMovesMatchesToTheEnd) {
    for (int64_t method : {6, 3}) {
        set(SQ_SETTINGS_INDEX_SIFT_METHOD, method);
        sq_cycle_t *c = cycle(1);
        // The five entries share home bucket 2 and take slots 0 to 4 in order, so cluster 1 starts
        // in slot 0.
        for (uint32_t j = 0; j < 5; ++j)
            sq_cycle_insert(c, nullptr, j + 1, hash_at(2, j, buckets()));
        store(c);
        for (int mode = 0; mode < 2; ++mode) {
            // A fresh holder per pass, since its data belongs to one mode and must not reach the
            // functions of the other.
            sq_cycle_holder_t holder{1, 0, 0, nullptr};
            if (mode == 0)
                ASSERT_TRUE(ok(sq_memory_cycle_load(&holder, &context_, nullptr)));
            else
                ASSERT_TRUE(ok(sq_compact_cycle_load(&holder, &context_, nullptr)));
            sq_cycle_lookup_context_t lookup{};
            uint8_t matched = 0;
            uint32_t cluster = 0;
            // Cluster 1 is the only one accepted, so the hit is the entry whose slot is checked
            // below.
            uint32_t want = 1;
            if (mode == 0)
                ASSERT_TRUE(ok(sq_memory_cycle_lookup(&holder, &context_, nullptr, hash_at(2, 0, buckets()),
                                                      match_cluster, &want, &matched, &cluster, &lookup)));
            else
                ASSERT_TRUE(ok(sq_compact_cycle_lookup(&holder, &context_, nullptr, hash_at(2, 0, buckets()),
                                                       match_cluster, &want, &matched, &cluster, &lookup)));
            EXPECT_EQ(cluster, 1u);
            // Lookup results do not show slot order, so the check goes through the checked-out
            // image. The compact version needs the context as well to produce one.
            sq_cycle_t *image = mode == 0 ? sq_memory_cycle_check_out(&holder)
                                          : sq_compact_cycle_check_out(&holder, &context_);
            const uint8_t *b = sq_cycle_get_bucket_const(image, sq_cycle_home_bucket(image, hash_at(2, 0, buckets())));
            // Slot 4 is the end of five entries under method 6; under method 3 cluster 1 is still
            // in slot 0.
            EXPECT_EQ(sq_cycle_bucket_get_entry(b, method == 6 ? 4 : 0).cluster, 1u) << method << " " << mode;
            // The image goes back through the same mode that gave it out, and only then is the
            // holder unloaded.
            if (mode == 0) {
                ASSERT_TRUE(ok(sq_memory_cycle_check_in(&holder, &context_, image)));
                sq_memory_cycle_unload(&holder);
            } else {
                ASSERT_TRUE(ok(sq_compact_cycle_check_in(&holder, &context_, image)));
                sq_compact_cycle_unload(&holder);
            }
        }
    }
}

// Compares a compact cycle with a plain multiset while it grows to 2000 entries and shrinks to
// 100. Entries must survive each change in the number of buckets.
TEST_F(CycleModesTest, CompactGrowsAndShrinksAtItsMarks) {
    set(SQ_SETTINGS_INDEX_CYCLE_SIZE, 524288);
    sq_compact_cycle_t *record = sq_compact_cycle_create(settings_, 1, 0, 0);
    EXPECT_EQ(record->bucket_count, 1u);
    // No entries still needs one bucket.
    EXPECT_EQ(sq_compact_cycle_bucket_count(0, 90), 1u);
    std::multiset<Entry> expected;
    uint32_t grows = 0;
    for (uint32_t i = 0; i < 2000; ++i) {
        const uint32_t before = record->bucket_count;
        // Multiplying by an odd number modulo 2 to the 64 maps different i to different hashes,
        // and the same formula finds them again in the delete loop.
        const uint64_t h = 0x9E37'79B9'7F4A'7C15ull * (i + 1);
        sq_compact_cycle_add(record, nullptr, i + 1, h);
        expected.emplace(h, i + 1);
        grows += record->bucket_count > before ? 1 : 0;
        // Checked after each add: growth must happen within the add that needs it, never later.
        ASSERT_LE(record->entry_count, record->high_water);
    }
    // 2000 entries at 42 to a bucket need at least 48 buckets, so the single first bucket has to
    // grow repeatedly.
    EXPECT_GT(grows, 3u);
    EXPECT_EQ(record->entry_count, 2000u);
    EXPECT_GE(record->entry_count, record->low_water);
    EXPECT_EQ(entries_of(record->array), expected);
    uint32_t shrinks = 0;
    for (uint32_t i = 0; i < 1900; ++i) {
        const uint32_t before = record->bucket_count;
        const uint64_t h = 0x9E37'79B9'7F4A'7C15ull * (i + 1);
        ASSERT_TRUE(sq_compact_cycle_remove(record, log_, i + 1, h, true));
        // Erasing through an iterator takes out one pair, whereas erasing by value would drop all
        // equal ones.
        expected.erase(expected.find(Entry{h, i + 1}));
        shrinks += record->bucket_count < before ? 1 : 0;
    }
    EXPECT_GT(shrinks, 3u);
    EXPECT_EQ(entries_of(record->array), expected);
    // This entry was the first to be removed above, so the call reports failure and logs a
    // warning.
    EXPECT_FALSE(sq_compact_cycle_remove(record, log_, 1, 0x9E37'79B9'7F4A'7C15ull, true));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Error deleting cycle entry, entry is missing."));
    sq_compact_cycle_destroy(record);
}

// Loads a normal cycle into compact form, changes it and saves it as a normal cycle again. The
// header values have to survive along with the entries.
TEST_F(CycleModesTest, CompactRoundTripThroughAnImage) {
    sq_cycle_t *c = cycle(1, 3, 0x2000'0000'0000'0000ull);
    for (uint32_t i = 0; i < 150; ++i)
        sq_cycle_insert(c, nullptr, i + 1, hash_at(i % buckets(), i, buckets(), i));
    store(c);
    ASSERT_TRUE(ok(sq_compact_cycle_load(&holder_, &context_, nullptr)));
    EXPECT_EQ(holder_.entry_count, 150u);
    // One entry in and one out leave the count at 150, so the new entry is looked up by itself
    // below.
    sq_compact_cycle_insert(&holder_, &context_, 999, 0x4242);
    EXPECT_TRUE(sq_compact_cycle_delete(&holder_, &context_, 1, hash_at(0, 0, buckets(), 0), true));
    sq_cycle_memory_estimate_t estimate{};
    sq_compact_cycle_estimate_memory(&holder_, &estimate);
    // The estimate follows the buckets in use, 512 bytes for each, plus a fixed 46.
    EXPECT_EQ(estimate.total, static_cast<sq_compact_cycle_t *>(holder_.data)->bucket_count * 512u + 46);
    ASSERT_TRUE(ok(sq_compact_cycle_save(&holder_, &context_)));
    sq_cycle_t *back = stored();
    EXPECT_EQ(sq_cycle_get_entry_count(back), 150u);
    EXPECT_EQ(sq_cycle_get_mask_bits(back), 3u);
    EXPECT_NE(sq_cycle_find_entry(back, 999, 0x4242), SQ_CYCLE_NOT_FOUND);
    sq_compact_cycle_unload(&holder_);
}

// Check-in accepts only the image that the holder itself gave out. The foreign one also has number
// 1, so a matching number is not enough.
TEST_F(CycleModesTest, MemoryCheckInOfAForeignImageIsFatal) {
    ASSERT_TRUE(ok(sq_memory_cycle_load(&holder_, &context_, nullptr)));
    sq_memory_cycle_insert(&holder_, &context_, 5, 0x55);
    EXPECT_EQ(holder_.entry_count, 1u);
    sq_cycle_memory_estimate_t estimate{};
    sq_memory_cycle_estimate_memory(&holder_, &context_, &estimate);
    // The whole cycle is held in memory, so its data size is the full cycle size even with a
    // single entry.
    EXPECT_EQ(estimate.cycle_data, sq_cycle_get_size(settings_));
    sq_cycle_t *foreign = cycle(1);
    // The failure ends the process, so it runs in a child process and the holder here is untouched
    // and can be used further.
    EXPECT_DEATH(es_destroy(sq_memory_cycle_check_in(&holder_, &context_, foreign)),
                 "Attempting to put wrong index cycle.");
    sq_cycle_t *own = sq_memory_cycle_check_out(&holder_);
    ASSERT_TRUE(ok(sq_memory_cycle_check_in(&holder_, &context_, own)));
    // No save was called; the check-in wrote the image to disk.
    EXPECT_NE(sq_cycle_find_entry(stored(), 5, 0x55), SQ_CYCLE_NOT_FOUND);
    sq_memory_cycle_unload(&holder_);
}

}  // namespace sq_cycle_modes_test
