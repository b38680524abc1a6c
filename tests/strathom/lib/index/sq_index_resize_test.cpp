// Size limits of the chunklet index at open: an index below IndexMinSize grows by
// splitting its cycles breadth-first, one above IndexMaxSize is reordered and shrunk;
// every entry survives the resize and a reopen in each cache mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>

#include "containers/array.h"
#include "platform/plat_file.h"

#include "strathom/lib/index/index_object_fixture.h"

namespace sq_index_resize_test {

namespace {

using index_fixture::IndexObjectTest;
using tl_test::ok;

constexpr uint64_t kEntries = 300;

// The parameter is the cache mode, so each test below runs once per mode.
class IndexResizeTest : public IndexObjectTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void fill() {
        for (uint64_t i = 0; i < kEntries; ++i)
            insert(i);
    }
    void expect_all_found() {
        for (uint64_t i = 0; i < kEntries; ++i)
            ASSERT_TRUE(found(i)) << i;
    }
};

}  // namespace

// Grows an existing index through the minimum size at open, then opens it again under the same
// limit to show that the growth is stable and was written to both the array and the tree file.
TEST_P(IndexResizeTest, BelowTheMinimumGrowsAndKeepsEveryEntry) {
    set(SQ_SETTINGS_INDEX_DISK_CACHE, 0);
    open(GetParam(), 2);
    fill();
    const uint32_t before = sq_index_get_cycle_count(index_);
    close();
    // Not a multiple of the cycle size: the last partial cycle counts whole.
    const uint64_t minimum = (before + 9) * cycle_size() + 1;
    set(SQ_SETTINGS_INDEX_MIN_SIZE, static_cast<int64_t>(minimum));
    open(GetParam(), 2);
    EXPECT_FALSE(created_);
    // (before + 9) cycles and one byte round up to before + 10, so ten splits are needed.
    EXPECT_EQ(sq_index_get_cycle_count(index_), before + 10);
    EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, "Growing index from "), 1u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "Grew 10 cycles."));
    expect_tree_agrees_with_array();
    expect_all_found();
    close();

    // Reopened at its minimum: nothing more to grow, the tree file agrees.
    captured_.clear();
    // Without the rebuild message the tree was read from its file, which shows that the close
    // saved one matching the grown array.
    open(GetParam(), 2);
    EXPECT_EQ(sq_index_get_cycle_count(index_), before + 10);
    EXPECT_FALSE(captured_.contains("Growing index"));
    EXPECT_FALSE(captured_.contains("Rebuilding index tree..."));
    expect_tree_agrees_with_array();
    expect_all_found();
}

INSTANTIATE_TEST_SUITE_P(Modes, IndexResizeTest,
                         ::testing::Values(SQ_CACHE_MODE_MEMORY, SQ_CACHE_MODE_HYBRID, SQ_CACHE_MODE_COMPACT,
                                           SQ_CACHE_MODE_DISK));

TEST_F(IndexObjectTest, GrowSplitsCyclesBreadthFirst) {
    open(SQ_CACHE_MODE_MEMORY, 2);
    ASSERT_TRUE(ok(sq_index_resize(index_, log_, 6 * cycle_size())));
    ASSERT_EQ(sq_index_get_cycle_count(index_), 6u);
    // Both cycles split once, then the first two leaves of the new level: two leaves
    // stay one level above the four deepest.
    sq_index_tree_t *tree = sq_index_get_tree(index_);
    std::array<uint64_t, 6> bits{};
    for (uint32_t n = 0; n < 6; ++n)
        bits[n] = sq_index_tree_get_mask_bits(tree, n);
    std::sort(bits.begin(), bits.end());
    // Sorted, the depths must look like 2, 2, 3, 3, 3, 3 if both cycles start at one bit.
    // Splitting one branch repeatedly would give a wider spread.
    EXPECT_EQ(bits[0], bits[1]);
    EXPECT_EQ(bits[2], bits[0] + 1);
    EXPECT_EQ(bits[5], bits[2]);
    expect_tree_agrees_with_array();
}

// Above the maximum: reordered unless ordered, then shrunk, every entry kept (the
// cycles are sparse enough that no merge sifts).
TEST_P(IndexResizeTest, AboveTheMaximumReordersAndShrinksKeepingEveryEntry) {
    set(SQ_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE, 240);
    set(SQ_SETTINGS_INDEX_DISK_CACHE, 1);
    open(GetParam(), 1);
    fill();
    const uint32_t before = sq_index_get_cycle_count(index_);
    // With the disk cache on, a close can park entries that have not reached the array, so the
    // resizes at the next opens must not lose those either.
    close();
    set(SQ_SETTINGS_INDEX_MIN_SIZE, static_cast<int64_t>((before + 8) * cycle_size()));
    // Grows by 8 cycles first, which thins the entries out and leaves room for the merges of the
    // shrink.
    open(GetParam(), 1);
    ASSERT_EQ(sq_index_get_cycle_count(index_), before + 8);
    close();
    set(SQ_SETTINGS_INDEX_MIN_SIZE, 0);
    set(SQ_SETTINGS_INDEX_MAX_SIZE, static_cast<int64_t>((before + 5) * cycle_size()));
    captured_.clear();
    // The minimum was reset to 0 because before + 8 would contradict the new maximum of before +
    // 5. Going from before + 8 to before + 5 takes 3 merges.
    open(GetParam(), 1);
    EXPECT_EQ(sq_index_get_cycle_count(index_), before + 5);
    EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, "Shrinking index from "), 1u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "Shrunk 3 cycles."));
    EXPECT_TRUE(sq_index_is_exact(index_));
    expect_tree_agrees_with_array();
    expect_all_found();
    close();

    captured_.clear();
    // The index now sits exactly at its maximum, so opening it again must neither shrink it nor
    // rebuild the tree.
    open(GetParam(), 1);
    EXPECT_EQ(sq_index_get_cycle_count(index_), before + 5);
    EXPECT_FALSE(captured_.contains("Rebuilding index tree..."));
    EXPECT_FALSE(captured_.contains("Shrinking index"));
    expect_tree_agrees_with_array();
    expect_all_found();
}

namespace {

// Whether the cycles are in canonical order. The order array handed back belongs to the caller;
// only the flag is wanted, so the array is freed at once.
bool ordered(sq_index_t *index) {
    bool result = false;
    array_destroy(sq_index_tree_get_order(sq_index_get_tree(index), &result));
    return result;
}

}  // namespace

// Inserts split cycles out of canonical order; growing spreads the entries thinly.
class IndexReorderTest : public IndexObjectTest {
protected:
    static constexpr uint64_t kCount = 600;
    void SetUp() override {
        IndexObjectTest::SetUp();
        open(SQ_CACHE_MODE_MEMORY, 1);
        for (uint64_t i = 0; i < kCount; ++i)
            insert(i);
        // Twelve more cycles spread the entries so thinly that a later shrink can merge cycles
        // without dropping any.
        ASSERT_TRUE(ok(sq_index_resize(index_, log_, (sq_index_get_cycle_count(index_) + 12) * cycle_size())));
        // Guards the tests below: on an ordered index the resize would skip the reordering and
        // they would prove nothing.
        ASSERT_FALSE(ordered(index_)) << "splits should have left the cycles out of canonical order";
        cycles_ = sq_index_get_cycle_count(index_);
    }
    void expect_all_found() {
        for (uint64_t i = 0; i < kCount; ++i)
            ASSERT_TRUE(found(i)) << i;
    }
    uint32_t cycles_ = 0;
};

// A shrink of an unordered index first writes a reordered copy to a file of its own, moves it into
// place and then merges from the end. The leftover check shows that the copy was moved, and the
// second reorder that there is nothing left to do.
TEST_F(IndexReorderTest, ShrinkReordersCanonicallyAndKeepsEntries) {
    ASSERT_TRUE(ok(sq_index_resize(index_, log_, (cycles_ - 4) * cycle_size())));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE, "Moving reordered index disk array into place."));
    EXPECT_TRUE(ordered(index_));
    EXPECT_EQ(sq_index_get_cycle_count(index_), cycles_ - 4);
    EXPECT_FALSE(std::filesystem::exists(directory_ + "index_data_reorder.dat"));
    expect_tree_agrees_with_array();
    expect_all_found();
    captured_.clear();
    ASSERT_TRUE(ok(sq_index_reorder(index_, log_)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE, "The index is already ordered."));
}

// Asks for one cycle less, which still needs a full reordered copy. The space check must therefore
// demand all cycles, not the smaller target, and fail before the copy is created.
TEST_F(IndexReorderTest, TooLittleFreeSpaceWritesNothing) {
    const uint32_t cycles = cycles_;
    plat_volume_test_limit_free(1000);
    errstack_t *error = sq_index_resize(index_, log_, (cycles - 1) * cycle_size());
    // The limit is lifted right after the call so that it cannot affect the close and reopen
    // below.
    plat_volume_test_limit_free(UINT64_MAX);
    char text[256];
    snprintf(text, sizeof text,
             "Only 1000 bytes are available at %s, but reordering the index requires at least %llu bytes.",
             directory_.c_str(), static_cast<unsigned long long>(cycles * cycle_size()));
    tl_test::expect_error(error, 10007, {text, "Error reordering index cycles.", "Error resizing index."});
    EXPECT_FALSE(std::filesystem::exists(directory_ + "index_data_reorder.dat"));
    EXPECT_EQ(sq_index_get_cycle_count(index_), cycles);
    close();
    open(SQ_CACHE_MODE_MEMORY, 1);
    EXPECT_FALSE(captured_.contains("Rebuilding index tree..."));
    expect_all_found();
}

// Cycle 0 splits three times (its entries all start 0xFF), then cycle 1 once: the last
// cycle, 4, lies one level above cycle 0.
TEST_F(IndexObjectTest, ShrinkOfACycleNotTheDeepestIsAbortedWithSuccess) {
    open(SQ_CACHE_MODE_MEMORY, 1);
    // Inserts chunklet i with its leading hash byte replaced, which decides the cycle it falls
    // into: 0xFF stays in cycle 0 through each split, 0x00 goes to the side of cycle 1.
    const auto add = [this](uint8_t top, uint64_t i) {
        index_fixture::Hash h = index_fixture::chunklet(i);
        h[7] = top;
        sq_cycle_lock_t lock{};
        ASSERT_TRUE(ok(sq_index_lock_cycle(index_, log_, h.data(), &lock)));
        ASSERT_TRUE(ok(sq_index_insert(index_, log_, &lock, 1, h.data())));
        sq_index_unlock_cycle(index_, log_, &lock);
    };
    sq_index_tree_t *tree = sq_index_get_tree(index_);
    // Since the 0xFF entries share their leading bits, a split moves none of them away and the
    // cycle stays over its threshold. Each insert past the threshold then splits once more, so 3
    // extra inserts make 4 cycles from 1.
    const uint64_t first = sq_index_tree_get_split_threshold(tree, 0) + 3;
    for (uint64_t i = 0; i < first; ++i)
        add(0xFF, i);
    ASSERT_EQ(sq_index_get_cycle_count(index_), 4u);
    const uint64_t second = sq_index_tree_get_split_threshold(tree, 1) + 1;
    for (uint64_t i = 0; i < second; ++i)
        add(0x00, first + i);
    ASSERT_EQ(sq_index_get_cycle_count(index_), 5u);
    ASSERT_EQ(sq_index_tree_get_mask_bits(tree, 4), 2u);
    ASSERT_EQ(sq_index_tree_get_mask_bits(tree, 0), 3u);
    ASSERT_TRUE(ok(sq_index_flush(index_, log_)));
    // Calls the shrink directly because sq_index_resize would reorder first. The last cycle has 2
    // mask bits and cycle 0 has 3, so removing it would break the tree; the call stops before the
    // first merge and still reports success.
    ASSERT_TRUE(ok(sq_index_shrink(index_, log_, 5 * cycle_size(), 4 * cycle_size())));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Index is not yet ordered properly. Shrinking aborted."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "Shrunk 0 cycles."));
    EXPECT_EQ(sq_index_get_cycle_count(index_), 5u);
    expect_tree_agrees_with_array();
}

TEST_F(IndexObjectTest, MergeDiskCacheWritesParkedEntriesIntoTheArray) {
    set(SQ_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE, 240);
    set(SQ_SETTINGS_INDEX_DISK_CACHE, 1);
    open(SQ_CACHE_MODE_HYBRID, 1);
    for (uint64_t i = 0; i < 60; ++i)
        insert(i);
    close();  // parks the pending entries in the disk cache
    ASSERT_TRUE(std::filesystem::exists(directory_ + "index_cache.dat"));
    open(SQ_CACHE_MODE_DISK, 1);
    // Moves the parked entries into the array; the disk cache file must be gone once they are all
    // written.
    ASSERT_TRUE(ok(sq_index_merge_disk_cache(index_, log_)));
    EXPECT_FALSE(std::filesystem::exists(directory_ + "index_cache.dat"));
    close();
    // A fresh open without the cache file means that the entries can only be found in the array.
    open(SQ_CACHE_MODE_DISK, 1);
    for (uint64_t i = 0; i < 60; ++i)
        ASSERT_TRUE(found(i)) << i;
}

}  // namespace sq_index_resize_test
