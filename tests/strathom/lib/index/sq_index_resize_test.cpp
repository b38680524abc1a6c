// Size limits of the chunklet index at open: an index below IndexMinSize grows by
// splitting its cycles breadth-first, and keeps every entry through the grow and a
// reopen in each cache mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "strathom/lib/index/index_object_fixture.h"

namespace {

using index_fixture::IndexObjectTest;
using tl_test::ok;

constexpr uint64_t kEntries = 300;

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
    EXPECT_EQ(sq_index_get_cycle_count(index_), before + 10);
    EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, "Growing index from "), 1u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "Grew 10 cycles."));
    expect_tree_agrees_with_array();
    expect_all_found();
    close();

    // Reopened at its minimum: nothing more to grow, the tree file agrees.
    captured_.clear();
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
    EXPECT_EQ(bits[0], bits[1]);
    EXPECT_EQ(bits[2], bits[0] + 1);
    EXPECT_EQ(bits[5], bits[2]);
    expect_tree_agrees_with_array();
}
