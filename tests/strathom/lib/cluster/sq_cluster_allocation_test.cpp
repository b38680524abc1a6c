// Cluster allocation without a cluster table: batches, kept numbers, the limit, the
// creator's new numbers, the preallocator's look-ahead and its start-up repair.
#include "cluster/sq_cluster_allocation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_pool.h"
#include "cluster_tree_fixture.h"
#include "containers/array.h"
#include "support/assert_capture.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"

namespace {

class ClusterAllocationTest : public cluster_tree::TreeTest {
protected:
    std::vector<uint32_t> numbers(array_t *array) {
        std::vector<uint32_t> out;
        for (uwide i = 0; i < array_get_length(array); ++i)
            out.push_back(*static_cast<uint32_t *>(array_get(array, i)));
        return out;
    }
};

}  // namespace

TEST_F(ClusterAllocationTest, FreshNumbersRunOutAtTheLimit) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_MAX_CLUSTER_COUNT, 100);
    sq_cluster_allocator_t *allocator = nullptr;
    ASSERT_EQ(sq_cluster_allocator_create(statistics_, log_, settings_, 90, &allocator), nullptr);
    array_t *batch = array_create(sizeof(uint32_t));
    uint32_t fill = 0;
    ASSERT_EQ(sq_cluster_allocator_allocate(allocator, 10, &fill, batch), nullptr);
    EXPECT_EQ(numbers(batch), (std::vector<uint32_t>{91, 92, 93, 94, 95, 96, 97, 98, 99, 100}));
    array_t *more = array_create(sizeof(uint32_t));
    errstack_t *error = sq_cluster_allocator_allocate(allocator, 1, &fill, more);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10016);
    EXPECT_EQ(tl_test::entries(error), (std::vector<std::string>{"Internal reference: #E857EFF4.",
                                                                 "Cluster reuse table reached cluster limit.",
                                                                 "Strathom is full."}));
    es_destroy(error);
    EXPECT_EQ(array_get_length(more), 0u);
    sq_cluster_allocator_release(allocator, 0, batch, false);
    sq_cluster_allocator_destroy(allocator);
    array_destroy(batch);
    array_destroy(more);
}

TEST_F(ClusterAllocationTest, KeptNumbersAreCappedAndReusedLastFirst) {
    sq_cluster_allocator_t *allocator = nullptr;
    ASSERT_EQ(sq_cluster_allocator_create(statistics_, log_, settings_, 0, &allocator), nullptr);
    array_t *batch = array_create(sizeof(uint32_t));
    uint32_t fill = 0;
    ASSERT_EQ(sq_cluster_allocator_allocate(allocator, 10005, &fill, batch), nullptr);
    sq_cluster_allocator_release(allocator, 0, batch, true);
    EXPECT_EQ(sq_cluster_allocator_kept_count(allocator), 10000u);
    // Released last first: the first five released (the highest numbers) were kept,
    // the last five (1 to 5) were freed.
    EXPECT_FALSE(sq_cluster_allocator_is_allocated(allocator, 5));
    EXPECT_TRUE(sq_cluster_allocator_is_allocated(allocator, 6));
    array_clear(batch);
    ASSERT_EQ(sq_cluster_allocator_allocate(allocator, 2, &fill, batch), nullptr);
    EXPECT_EQ(numbers(batch), (std::vector<uint32_t>{6, 7}));
    sq_cluster_allocator_release(allocator, 6, batch, false);  // 6 goes on as a fill cluster
    array_clear(batch);
    ASSERT_EQ(sq_cluster_allocator_allocate(allocator, 1, &fill, batch), nullptr);
    EXPECT_EQ(numbers(batch), (std::vector<uint32_t>{6}));
    EXPECT_EQ(fill, 0u);  // 6 came back from the stack itself: not handed out twice
    sq_cluster_allocator_release(allocator, 0, batch, false);
    array_destroy(batch);
    sq_cluster_allocator_destroy(allocator);
}

TEST_F(ClusterAllocationTest, CreatorKeepsSkippedNumbersNew) {
    open_tree();
    sq_cluster_pool_t *pool = nullptr;
    ASSERT_EQ(sq_cluster_pool_create(settings_, states_, 2, log_, &pool), nullptr);
    sq_cluster_creator_t *creator = nullptr;
    ASSERT_EQ(sq_cluster_creator_create(settings_, states_, statistics_, log_, 2, 2, tree_, pool, &creator), nullptr);
    sq_cluster_t *made = nullptr;
    ASSERT_EQ(sq_cluster_creator_create_cluster(creator, log_, 5, &made), nullptr);
    EXPECT_TRUE(sq_cluster_is_complete(made));
    EXPECT_EQ(sq_cluster_get_modified(made), 6u);
    EXPECT_TRUE(sq_cluster_creator_is_new(creator, 3));
    EXPECT_TRUE(sq_cluster_creator_is_new(creator, 4));
    EXPECT_FALSE(sq_cluster_creator_is_new(creator, 5));
    EXPECT_EQ(sq_cluster_creator_get_count(creator), 3u);
    EXPECT_EQ(stat(SQ_STAT_HIGHEST_CLUSTER_NUMBER), 5);
    sq_cluster_t *three = nullptr;
    ASSERT_EQ(sq_cluster_creator_create_cluster(creator, log_, 3, &three), nullptr);
    sq_cluster_creator_abandon_cluster(creator, three);
    EXPECT_TRUE(sq_cluster_creator_is_new(creator, 3));
    sq_cluster_t *again = nullptr;
    EXPECT_ASSERTION((void)sq_cluster_creator_create_cluster(creator, log_, 2, &again), "Cluster is not new.");
    sq_cluster_pool_put(pool, made);
    sq_cluster_creator_destroy(creator);
    sq_cluster_pool_destroy(pool, log_);
}

TEST_F(ClusterAllocationTest, PreallocatorWorksAheadFromItsThresholds) {
    tl_thread_initialise();
    // Verification refuses allocation thresholds; they are set directly here.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_ALLOCATE_LOW_THRESHOLD, 10);
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD, 100);
    open_tree();
    sq_cluster_preallocator_t *pre = nullptr;
    ASSERT_EQ(sq_cluster_preallocator_create(log_, tree_, statistics_, settings_, &pre), nullptr);
    ASSERT_EQ(sq_cluster_preallocator_request(pre, 1), nullptr);
    EXPECT_EQ(pre->requested, 101u);
    tl_mutex_lock(pre->mutex);  // as after earlier requests
    pre->requested = 50;
    pre->done = 50;
    tl_mutex_unlock(pre->mutex);
    ASSERT_EQ(sq_cluster_preallocator_request(pre, 30), nullptr);
    EXPECT_EQ(pre->requested, 50u);
    ASSERT_EQ(sq_cluster_preallocator_request(pre, 45), nullptr);
    EXPECT_EQ(pre->requested, 145u);
    ASSERT_EQ(sq_cluster_preallocator_request(pre, 145), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dat(145)));
    ASSERT_EQ(sq_cluster_preallocator_destroy(pre), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dat(145)));
    tl_thread_finalise();
}

TEST_F(ClusterAllocationTest, StartUpRepairRemovesUnusedPreallocatedBodies) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD, 100);
    open_tree();
    sq_cluster_body_t *body = body_of(1, 0x77);
    int64_t change = 512;
    ASSERT_EQ(sq_cluster_body_tree_ensure_directories(tree_, log_, 3), nullptr);
    ASSERT_EQ(sq_cluster_body_tree_write(tree_, log_, 3, body, false, &change), nullptr);
    sq_cluster_body_destroy(body);
    ASSERT_EQ(sq_cluster_body_tree_preallocate(tree_, log_, 4, 3, cluster_tree::kBody), nullptr);
    reopen_tree();  // an earlier run left 4, 5, 6 preallocated
    EXPECT_EQ(sq_cluster_body_tree_get_highest(tree_), 6u);
    ASSERT_EQ(sq_cluster_preallocator_fix_unused(tree_, log_), nullptr);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Unused pre-allocated cluster bodies found. 3 were fixed."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Cluster body 5 pre-allocated but unused. Fixed."));
    EXPECT_EQ(sq_cluster_body_tree_get_highest(tree_), 3u);
    EXPECT_FALSE(std::filesystem::exists(dat(4)));
    EXPECT_TRUE(std::filesystem::exists(dat(3)));
}
