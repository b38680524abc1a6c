/*
 * Exercises a hybrid cycle, which holds recent inserts and deletions in a write cache in memory,
 * with an optional bitmap beside it, and leaves its other entries in the array on disk. The tests
 * work through one holder: load fills its data pointer, then inserts, deletions and lookups use
 * it, and write-back or check-in brings the changes to the array. With a disk cache in the
 * context, flush parks the write cache there and the next load takes it back, or moves it into the
 * disk cycle when it does not fit. Entry counts and statistics reveal which route was taken.
 */
#include "index/sq_hybrid_cycle.h"

#include <gtest/gtest.h>

#include "index/sq_index_disk_cache.h"
#include "strathom/lib/index/index_fixture.h"
#include "support/assert_capture.h"

namespace sq_hybrid_cycle_test {

namespace {

using index_fixture::IndexTest;
using tl_test::ok;

// Accepts whichever candidate it is given without looking at its bytes, so the hash alone decides
// a lookup.
errstack_t *match_any(void *, log_t *, const uint8_t *, uint32_t, uint8_t *matched) {
    *matched = 1;
    return nullptr;
}

class HybridCycleTest : public IndexTest {
protected:
    void SetUp() override {
        IndexTest::SetUp();
        set(SQ_SETTINGS_INDEX_CYCLE_SIZE, 524288);
        open_array();
        // The context copies the array_ pointer, so it can be filled only after open_array().
        context_ = {log_, settings_, stats_, nullptr, array_};
        // Cycle 2, not loaded yet; the null data pointer tells TearDown that there is nothing to
        // unload.
        holder_ = {2, 0, 20000, nullptr};
    }
    // Tears down in reverse order of use: the loaded cycle first, then the disk cache, then the
    // log, settings and array of the base fixture, which both calls above it still need.
    void TearDown() override {
        if (holder_.data != nullptr)
            sq_hybrid_cycle_unload(&holder_);
        if (cache_ != nullptr) {
            EXPECT_TRUE(ok(sq_index_disk_cache_destroy(cache_, log_)));
        }
        IndexTest::TearDown();
    }
    // Tests that never call this run with a null disk cache in the context. It may be called after
    // a load, since the context is passed anew to each operation.
    void open_disk_cache() {
        ASSERT_TRUE(ok(sq_index_disk_cache_create(settings_, stats_, log_, (dir_ + "/").c_str(), &cache_)));
        context_.disk_cache = cache_;
    }
    // Returns the verdict of the lookup that gets no cycle context and so no array to read from;
    // it may therefore answer that it cannot tell.
    uint32_t quick(uint64_t hash, uint32_t *cluster = nullptr) {
        uint32_t result = 99;
        uint32_t found = 0;
        EXPECT_TRUE(ok(sq_hybrid_cycle_quick_lookup(&holder_, log_, stats_, nullptr, hash, match_any, nullptr, &result,
                                                    &found)));
        if (cluster != nullptr)
            *cluster = found;
        return result;
    }
    // Complete lookup: found or not.
    bool lookup(uint64_t hash) {
        bool found = false;
        uint32_t cluster = 0;
        sq_cycle_lookup_context_t where{};
        EXPECT_TRUE(ok(sq_hybrid_cycle_lookup(&holder_, &context_, nullptr, nullptr, hash, match_any, nullptr, bucket_,
                                              &where, &found, &cluster)));
        return found;
    }
    // Fetch this again after each load, because an unload and load replace the object behind
    // holder_.data. It must not be dereferenced while nothing is loaded.
    sq_hybrid_cycle_t *hybrid() { return static_cast<sq_hybrid_cycle_t *>(holder_.data); }

    sq_cycle_context_t context_{};
    sq_cycle_holder_t holder_{};
    sq_index_disk_cache_t *cache_ = nullptr;
    uint8_t bucket_[512] = {};
};

}  // namespace

TEST_F(HybridCycleTest, BitmapAnswersAbsentHashes) {
    ASSERT_TRUE(ok(sq_hybrid_cycle_load(&holder_, &context_, nullptr)));
    ASSERT_TRUE(hybrid()->bitmap_enabled);
    ASSERT_TRUE(ok(sq_hybrid_cycle_insert(&holder_, &context_, 7, 0x1234'5678'9ABCull)));
    EXPECT_EQ(quick(0x1234'5678'9ABCull), SQ_INDEX_LOOKUP_FOUND);
    EXPECT_EQ(quick(0x1111'2222'3333ull), SQ_INDEX_LOOKUP_ABSENT);
    // Both quick lookups consulted the bitmap, but only the inserted hash hit it.
    EXPECT_EQ(stat(SQ_STAT_BITMAP_TEST_COUNT), 2);
    EXPECT_EQ(stat(SQ_STAT_BITMAP_HIT_COUNT), 1);
    EXPECT_EQ(stat(SQ_STAT_BUCKET_READ_COUNT), 0);
    // The complete lookup could read the disk, yet the bitmap already rules the hash out, so the
    // read count stays at zero.
    EXPECT_FALSE(lookup(0x1111'2222'3333ull));
    EXPECT_EQ(stat(SQ_STAT_BUCKET_READ_COUNT), 0);
}

TEST_F(HybridCycleTest, WithoutABitmapNoBitmapStatisticMoves) {
    set(SQ_SETTINGS_BITMAP_SIZE, 0);
    ASSERT_TRUE(ok(sq_hybrid_cycle_load(&holder_, &context_, nullptr)));
    EXPECT_FALSE(hybrid()->bitmap_enabled);
    ASSERT_TRUE(ok(sq_hybrid_cycle_insert(&holder_, &context_, 7, 0x77)));
    EXPECT_EQ(quick(0x77), SQ_INDEX_LOOKUP_FOUND);
    // The write cache does not have the hash, and without a bitmap nothing in memory can exclude
    // that the disk does.
    EXPECT_EQ(quick(0x78), SQ_INDEX_LOOKUP_UNDETERMINED);
    EXPECT_FALSE(lookup(0x78));  // one bucket read from disk
    EXPECT_EQ(stat(SQ_STAT_BUCKET_READ_COUNT), 1);
    EXPECT_EQ(stat(SQ_STAT_BITMAP_TEST_COUNT), 0);
    EXPECT_EQ(stat(SQ_STAT_BITMAP_HIT_COUNT), 0);
    // The death test runs the call in a child process, so the cycle loaded here stays usable for
    // TearDown.
    EXPECT_DEATH(sq_hybrid_cycle_load_bitmap(hybrid(), log_, nullptr), "load_bitmap\\(\\) called but bitmap disabled.");
}

TEST_F(HybridCycleTest, DeletedThenInsertedStaysPresent) {
    sq_cycle_t *c = cycle(2);
    sq_cycle_insert(c, nullptr, 5, 0x5555);
    // The entry goes to disk before the load, so the deletion below has to hide a stored entry and
    // not merely drop a cached one.
    ASSERT_TRUE(ok(sq_cycle_write(array_, log_, stats_, c)));
    ASSERT_TRUE(ok(sq_hybrid_cycle_load(&holder_, &context_, nullptr)));
    EXPECT_EQ(holder_.entry_count, 1u);
    EXPECT_TRUE(lookup(0x5555));
    ASSERT_TRUE(ok(sq_hybrid_cycle_delete(&holder_, &context_, 5, 0x5555)));
    EXPECT_EQ(quick(0x5555), SQ_INDEX_LOOKUP_ABSENT);
    // One entry on disk less one cached deletion gives 0, although the disk cycle itself is
    // unchanged.
    EXPECT_EQ(holder_.entry_count, 0u);
    ASSERT_TRUE(ok(sq_hybrid_cycle_insert(&holder_, &context_, 5, 0x5555)));
    EXPECT_EQ(quick(0x5555), SQ_INDEX_LOOKUP_FOUND);
    sq_cycle_t *scratch = cycle(2);
    // The write cache now has to resolve a deletion followed by an insert of the same entry;
    // applying the deletion last would lose the entry.
    ASSERT_TRUE(ok(sq_hybrid_cycle_write_back(&holder_, &context_, scratch)));
    EXPECT_EQ(sq_index_write_cache_total_count(&hybrid()->write_cache), 0u);
    sq_cycle_t *back = cycle();
    // Reads the cycle from the array into a separate buffer, so the check does not rest on what
    // the hybrid cycle remembers.
    ASSERT_TRUE(ok(sq_cycle_read(array_, log_, stats_, settings_, back, 2)));
    EXPECT_NE(sq_cycle_find_entry(back, 5, 0x5555), SQ_CYCLE_NOT_FOUND);
    EXPECT_EQ(holder_.entry_count, 1u);
}

TEST_F(HybridCycleTest, DeletionsBeyondTheDiskCountReportZero) {
    ASSERT_TRUE(ok(sq_hybrid_cycle_load(&holder_, &context_, nullptr)));
    ASSERT_TRUE(ok(sq_hybrid_cycle_delete(&holder_, &context_, 1, 0x10)));
    ASSERT_TRUE(ok(sq_hybrid_cycle_delete(&holder_, &context_, 2, 0x20)));
    // Two deletions against an empty disk cycle would give 0 - 2, which wraps in an unsigned
    // count; it has to stop at 0.
    EXPECT_EQ(holder_.entry_count, 0u);
    open_disk_cache();
    ASSERT_TRUE(ok(sq_hybrid_cycle_flush(&holder_, &context_)));  // parked, the write cache keeps them
    EXPECT_EQ(sq_index_write_cache_deleted_count(&hybrid()->write_cache), 2u);
    sq_hybrid_cycle_unload(&holder_);
    // A wrong count on purpose: the load has to work it out again and not keep what the holder
    // had.
    holder_.entry_count = 99;
    ASSERT_TRUE(ok(sq_hybrid_cycle_load(&holder_, &context_, nullptr)));
    EXPECT_EQ(sq_index_write_cache_deleted_count(&hybrid()->write_cache), 2u);
    EXPECT_EQ(holder_.entry_count, 0u);
    // Loading takes the parked entries out of the disk cache, so they cannot be applied a second
    // time.
    EXPECT_TRUE(sq_index_disk_cache_is_empty(cache_));
}

TEST_F(HybridCycleTest, FullWriteCacheGoesToDisk) {
    ASSERT_TRUE(ok(sq_hybrid_cycle_load(&holder_, &context_, nullptr)));
    const uint32_t capacity = hybrid()->write_cache.capacity;
    for (uint32_t i = 0; i < capacity; ++i)
        ASSERT_TRUE(ok(sq_hybrid_cycle_insert(&holder_, &context_, i + 1, 0x1000 + i)));
    // Filling the cache to exactly its capacity causes one write, not one per insert.
    EXPECT_EQ(stat(SQ_STAT_CYCLE_WRITE_COUNT), 1);
    EXPECT_EQ(holder_.entry_count, capacity);
    // Either outcome is accepted for the insert that triggers the write: it went to disk with the
    // others, or it is the single entry left in the cache.
    EXPECT_LT(sq_index_write_cache_total_count(&hybrid()->write_cache), 2u);
    EXPECT_TRUE(sq_hybrid_cycle_may_restructure(&holder_));
    for (uint32_t i = 0; i < capacity; ++i)
        ASSERT_TRUE(lookup(0x1000 + i)) << i;
    sq_cycle_memory_estimate_t estimate{};
    sq_hybrid_cycle_estimate_memory(&holder_, &estimate);
    // For example, a capacity of 1000 gives 12000 + 32 = 12032 bytes plus the bitmap.
    EXPECT_EQ(estimate.total, capacity * 12u + 32 + sq_bitmap_memory_size(&hybrid()->bitmap));
}

TEST_F(HybridCycleTest, OversizedParkedSlotGoesToTheDiskCycle) {
    // A write cache near its largest size parks more entries than a 16-bit count holds.
    set(SQ_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE, 524288);
    uint32_t number = 0;
    // Capacity depends on the cycle number, so this searches for the first cycle that can hold
    // more than 40000 entries.
    while (sq_index_write_cache_capacity(settings_, number) <= 40000)
        ++number;
    holder_.number = number;
    open_disk_cache();
    ASSERT_TRUE(ok(sq_hybrid_cycle_load(&holder_, &context_, nullptr)));
    // 33000 is above 32767, the largest signed 16-bit value, but below the capacity, so the
    // inserts alone do not fill the cache. The odd multiplier keeps the 64-bit hashes distinct.
    for (uint32_t i = 0; i < 33000; ++i)
        ASSERT_TRUE(ok(sq_hybrid_cycle_insert(&holder_, &context_, i + 1, 0x9E37'79B9'7F4A'7C15ull * (i + 1))));
    ASSERT_TRUE(ok(sq_hybrid_cycle_flush(&holder_, &context_)));
    sq_hybrid_cycle_unload(&holder_);
    ASSERT_TRUE(ok(sq_hybrid_cycle_load(&holder_, &context_, nullptr)));
    // The parked entries bypassed the new write cache and are counted from the disk cycle.
    EXPECT_EQ(sq_index_write_cache_total_count(&hybrid()->write_cache), 0u);
    EXPECT_EQ(holder_.entry_count, 33000u);
    sq_cycle_t *back = cycle();
    ASSERT_TRUE(ok(sq_cycle_read(array_, log_, stats_, settings_, back, number)));
    EXPECT_EQ(sq_cycle_get_entry_count(back), 33000u);
}

TEST_F(HybridCycleTest, ParkedEntriesBeyondTheRoomGoToTheDiskCycle) {
    open_disk_cache();
    ASSERT_TRUE(ok(sq_hybrid_cycle_load(&holder_, &context_, nullptr)));
    const uint32_t capacity = hybrid()->write_cache.capacity;
    // Another cycle with a larger write cache parks more than cycle 2 can take.
    uint32_t other = 3;
    while (sq_index_write_cache_capacity(settings_, other) < capacity + 10)
        ++other;
    sq_cycle_holder_t big{other, 0, 20000, nullptr};
    ASSERT_TRUE(ok(sq_hybrid_cycle_load(&big, &context_, nullptr)));
    // With a capacity of 100 for cycle 2, the other cycle takes at least 110 entries and gets 105:
    // too few to fill its own cache, five too many for cycle 2.
    for (uint32_t i = 0; i < capacity + 5; ++i)
        ASSERT_TRUE(ok(sq_hybrid_cycle_insert(&big, &context_, i + 1, 0x7000 + i)));
    sq_index_write_cache_t *cache = &static_cast<sq_hybrid_cycle_t *>(big.data)->write_cache;
    // Parks the other cycle's write cache under number 2, so the next load of cycle 2 finds it.
    ASSERT_TRUE(ok(sq_index_disk_cache_save_cycle(cache_, log_, 2, cache)));
    sq_hybrid_cycle_unload(&big);
    sq_hybrid_cycle_unload(&holder_);
    ASSERT_TRUE(ok(sq_hybrid_cycle_load(&holder_, &context_, nullptr)));
    EXPECT_EQ(sq_index_write_cache_total_count(&hybrid()->write_cache), 0u);
    EXPECT_EQ(holder_.entry_count, capacity + 5);
    EXPECT_TRUE(lookup(0x7000));
}

TEST_F(HybridCycleTest, CheckOutAndIn) {
    ASSERT_TRUE(ok(sq_hybrid_cycle_load(&holder_, &context_, nullptr)));
    ASSERT_TRUE(ok(sq_hybrid_cycle_insert(&holder_, &context_, 3, 0x33)));
    sq_cycle_t *image = nullptr;
    ASSERT_TRUE(ok(sq_hybrid_cycle_check_out(&holder_, &context_, &image)));
    // The checked-out image already includes the insert that had been only in the write cache.
    EXPECT_NE(sq_cycle_find_entry(image, 3, 0x33), SQ_CYCLE_NOT_FOUND);
    sq_cycle_insert(image, nullptr, 4, 0x44);
    // The check-in has to take over the changed image: its count becomes 2, and both the older
    // entry and the one added directly to the image are found.
    ASSERT_TRUE(ok(sq_hybrid_cycle_check_in(&holder_, &context_, image)));
    EXPECT_EQ(holder_.entry_count, 2u);
    EXPECT_TRUE(lookup(0x44));
    EXPECT_TRUE(lookup(0x33));
}

}  // namespace sq_hybrid_cycle_test
