// Cluster allocation without a cluster table: batches, kept numbers, the limit, the
// creator's new numbers, the preallocator's look-ahead and its start-up repair.
#include "cluster/sq_cluster_allocation.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_pool.h"
#include "cluster/sq_cluster_table.h"
#include "cluster_tree_fixture.h"
#include "containers/array.h"
#include "support/assert_capture.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"

namespace sq_cluster_allocation_test {

namespace {

// Adds to the tree fixture a way to compare an array of cluster numbers with a plain list. The
// settings, statistics, log and tree used by the tests come from the base class.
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
    // The 90 counts as used, so fresh numbers begin at 91. A limit of 100 is itself a valid number
    // and leaves ten: the batch takes 91 to 100 and the next request, for a single number, has to
    // fail.
    ASSERT_EQ(sq_cluster_allocator_create(nullptr, statistics_, log_, settings_, 90, &allocator), nullptr);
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
    // A failed allocation must leave the output array as it was, so the caller has nothing to give
    // back from it.
    EXPECT_EQ(array_get_length(more), 0u);
    // The numbers handed out are given back before the allocator is destroyed, as the other
    // allocator tests do too. The array itself stays the caller's and is destroyed separately.
    sq_cluster_allocator_release(allocator, 0, batch, false);
    sq_cluster_allocator_destroy(allocator);
    array_destroy(batch);
    array_destroy(more);
}

TEST_F(ClusterAllocationTest, KeptNumbersAreCappedAndReusedLastFirst) {
    sq_cluster_allocator_t *allocator = nullptr;
    ASSERT_EQ(sq_cluster_allocator_create(nullptr, statistics_, log_, settings_, 0, &allocator), nullptr);
    array_t *batch = array_create(sizeof(uint32_t));
    uint32_t fill = 0;
    // With nothing used before, the batch is 1 to 10005. That is five more than the 10000 numbers
    // that may be kept, so releasing it with the keep flag must free exactly five.
    ASSERT_EQ(sq_cluster_allocator_allocate(allocator, 10005, &fill, batch), nullptr);
    sq_cluster_allocator_release(allocator, 0, batch, true);
    EXPECT_EQ(sq_cluster_allocator_kept_count(allocator), 10000u);
    // Released last first: the first five released (the highest numbers) were kept,
    // the last five (1 to 5) were freed.
    EXPECT_FALSE(sq_cluster_allocator_is_allocated(allocator, 5));
    EXPECT_TRUE(sq_cluster_allocator_is_allocated(allocator, 6));
    array_clear(batch);
    // Kept numbers form a stack. 6 was the last one put on it, so it comes off first and 7
    // follows.
    ASSERT_EQ(sq_cluster_allocator_allocate(allocator, 2, &fill, batch), nullptr);
    EXPECT_EQ(numbers(batch), (std::vector<uint32_t>{6, 7}));
    sq_cluster_allocator_release(allocator, 6, batch, false);  // 6 goes on as a fill cluster
    array_clear(batch);
    ASSERT_EQ(sq_cluster_allocator_allocate(allocator, 1, &fill, batch), nullptr);
    EXPECT_EQ(numbers(batch), (std::vector<uint32_t>{6}));
    // A number returned both in the batch and as the fill cluster would get two users. 6 is in the
    // batch here, so the fill result has to stay 0.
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
    // The creator starts with 2 as both the highest number and the count. Asking it for 5 skips 3
    // and 4, which must stay available for a later creation instead of being lost.
    ASSERT_EQ(sq_cluster_creator_create(settings_, states_, statistics_, log_, 2, 2, tree_, pool, &creator), nullptr);
    sq_cluster_t *made = nullptr;
    ASSERT_EQ(sq_cluster_creator_create_cluster(creator, log_, 5, &made), nullptr);
    EXPECT_TRUE(sq_cluster_is_complete(made));
    EXPECT_EQ(sq_cluster_get_modified(made), 6u);
    EXPECT_TRUE(sq_cluster_creator_is_new(creator, 3));
    EXPECT_TRUE(sq_cluster_creator_is_new(creator, 4));
    EXPECT_FALSE(sq_cluster_creator_is_new(creator, 5));
    // The count follows the clusters made, not the highest number: it started at 2 and one
    // creation makes it 3, although 5 is now the highest number in the statistics.
    EXPECT_EQ(sq_cluster_creator_get_count(creator), 3u);
    EXPECT_EQ(stat(SQ_STAT_HIGHEST_CLUSTER_NUMBER), 5);
    sq_cluster_t *three = nullptr;
    ASSERT_EQ(sq_cluster_creator_create_cluster(creator, log_, 3, &three), nullptr);
    // Abandoning undoes the creation: 3 was taken from the new numbers by the call above and has
    // to be new again afterwards. The test does not put this cluster back into the pool, unlike
    // the one it keeps.
    sq_cluster_creator_abandon_cluster(creator, three);
    EXPECT_TRUE(sq_cluster_creator_is_new(creator, 3));
    sq_cluster_t *again = nullptr;
    // 2 was in use before the creator started, so it was never among the new numbers, and asking
    // for it is a caller's mistake that asserts instead of returning an error.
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
    // A request that finds too little done ahead moves the goal to its own number plus the high
    // threshold: 1 + 100 = 101.
    ASSERT_EQ(sq_cluster_preallocator_request(pre, 1), nullptr);
    EXPECT_EQ(pre->requested, 101u);
    tl_mutex_lock(pre->mutex);  // as after earlier requests
    // Both fields are set to the same number, so the preallocator looks finished at 50 with no
    // work outstanding. The requests that follow are then decided by the thresholds alone.
    pre->requested = 50;
    pre->done = 50;
    tl_mutex_unlock(pre->mutex);
    // 50 - 30 = 20 bodies are still ahead, at least the low threshold of 10, so the goal stays.
    // For 45 only 5 are left, which moves it to 45 + 100 = 145.
    ASSERT_EQ(sq_cluster_preallocator_request(pre, 30), nullptr);
    EXPECT_EQ(pre->requested, 50u);
    ASSERT_EQ(sq_cluster_preallocator_request(pre, 45), nullptr);
    EXPECT_EQ(pre->requested, 145u);
    // The file is checked straight after the call, with no wait in the test, so a request must not
    // return before the body of its own cluster is there.
    ASSERT_EQ(sq_cluster_preallocator_request(pre, 145), nullptr);
    EXPECT_TRUE(std::filesystem::exists(dat(145)));
    // Destroying removes the bodies that were prepared but not written, 145 among them. It comes
    // before the threads are finalised at the end of the test.
    ASSERT_EQ(sq_cluster_preallocator_destroy(pre), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dat(145)));
    tl_thread_finalise();
}

TEST_F(ClusterAllocationTest, StartUpRepairRemovesUnusedPreallocatedBodies) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD, 100);
    open_tree();
    sq_cluster_body_t *body = body_of(1, 0x77);
    int64_t change = 512;
    // Cluster 3 gets a real body of one 512-byte unit, the highest that the repair must leave in
    // place. The directories have to exist before the write.
    ASSERT_EQ(sq_cluster_body_tree_ensure_directories(tree_, log_, 3), nullptr);
    ASSERT_EQ(sq_cluster_body_tree_write(tree_, log_, 3, body, false, &change), nullptr);
    sq_cluster_body_destroy(body);
    // Starting at 4 with a count of 3, this prepares 4, 5 and 6. They hold no data but still raise
    // the highest number found on reopening to 6, until the repair brings it back to 3.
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

namespace {

// Allocation over a cluster table whose clusters 1 .. `used` exist, every one marked
// "Skip Reuse" except `reusable`.
class ClusterReuseTest : public ClusterAllocationTest {
protected:
    // The base fixture comes first because it supplies the directory, log and settings used here.
    // The table files must be created before the table is opened. The allocator is left to make(),
    // so that a test can still change settings that it reads.
    void SetUp() override {
        ClusterAllocationTest::SetUp();
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_TABLE_REUSE_THRESHOLD, 2);
        ASSERT_EQ(sq_cluster_table_create_files(statistics_, log_, dir_.c_str()), nullptr);
        ASSERT_EQ(sq_cluster_table_open(statistics_, log_, dir_.c_str(), settings_, states_, false, 0, &table_),
                  nullptr);
        batch_ = array_create(sizeof(uint32_t));
    }
    // The allocator goes before the table because it keeps a run of the table pinned until it is
    // destroyed. It is null when a test has destroyed it already. Releasing an empty batch is
    // allowed, as happens after a failed allocation.
    void TearDown() override {
        if (allocator_ != nullptr) {
            sq_cluster_allocator_release(allocator_, 0, batch_, false);
            sq_cluster_allocator_destroy(allocator_);
        }
        array_destroy(batch_);
        EXPECT_EQ(sq_cluster_table_close(table_), nullptr);
        ClusterAllocationTest::TearDown();
    }
    // Sets the flags first and creates the allocator last, so that it starts from a finished
    // table. Although 0 is passed as the highest number, make(50, ...) leads to fresh numbers from
    // 51: with a table, the used numbers come from there.
    void make(uint32_t used, std::initializer_list<uint32_t> reusable) {
        ASSERT_EQ(sq_cluster_table_set_flags_range(table_, 1, used, kSkipReuse, true, SQ_CLUSTER_TABLE_QUIET),
                  nullptr);
        for (uint32_t n : reusable)
            ASSERT_EQ(sq_cluster_table_set_flags(table_, n, kSkipReuse, false, SQ_CLUSTER_TABLE_QUIET), nullptr);
        ASSERT_EQ(sq_cluster_allocator_create(table_, statistics_, log_, settings_, 0, &allocator_), nullptr);
    }
    // Clears the batch first, so the result holds just the new numbers. TearDown releases only
    // what the batch holds at the end, so a test that allocates twice must free the numbers of the
    // first call itself.
    std::vector<uint32_t> allocate(uint32_t count) {
        array_clear(batch_);
        uint32_t fill = 0;
        EXPECT_EQ(sq_cluster_allocator_allocate(allocator_, count, &fill, batch_), nullptr);
        return numbers(batch_);
    }
    bool skip_reuse(uint32_t n) {
        bool on = false;
        EXPECT_EQ(sq_cluster_table_test_flags(table_, n, kSkipReuse, false, &on), nullptr);
        return on;
    }
    // Looks straight into the table's loaded runs. The result 0 covers both a run that is not
    // loaded and one that is loaded but not pinned.
    uint32_t pin_of_run(uint32_t first) {
        auto found = table_->runs.find(first);  // flag 0 ("reuse") keys are the first cluster
        return found == table_->runs.end() ? 0 : (*found->second)->pin;
    }

    static constexpr uint8_t kSkipReuse = 0x01;
    sq_cluster_table_t *table_ = nullptr;
    sq_cluster_allocator_t *allocator_ = nullptr;
    array_t *batch_ = nullptr;
};

}  // namespace

TEST_F(ClusterReuseTest, NoReusableNumberBelowTheLimitIsFull) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_MAX_CLUSTER_COUNT, 100);
    // The numbers 1 to 100 are all used and marked against reuse, and the limit is 100 as well.
    // Neither the table nor the fresh numbers can supply one, which gives the same error as
    // running out without a table.
    make(100, {});
    uint32_t fill = 0;
    errstack_t *error = sq_cluster_allocator_allocate(allocator_, 1, &fill, batch_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10016);
    const std::vector<std::string> entries = tl_test::entries(error);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1], "Cluster reuse table reached cluster limit.");
    EXPECT_EQ(entries[2], "Strathom is full.");
    es_destroy(error);
    EXPECT_EQ(array_get_length(batch_), 0u);
}

TEST_F(ClusterReuseTest, ReusableNumbersComeFirstFromThePinnedRunThenFreshOnes) {
    make(50, {10, 20});
    // Two reusable numbers do not cover a request for three, so the batch is completed with the
    // first fresh number after 50.
    EXPECT_EQ(allocate(3), (std::vector<uint32_t>{10, 20, 51}));
    EXPECT_EQ(pin_of_run(1), 1u);
    // Giving 10 back as reusable moves the search back to it.
    array_clear(batch_);
    sq_cluster_allocator_free(allocator_, 10, false);
    ASSERT_EQ(sq_cluster_allocator_set_reusable(allocator_, 10, true, SQ_CLUSTER_TABLE_QUIET), nullptr);
    ASSERT_EQ(sq_cluster_allocator_set_reusable(allocator_, 51, false, SQ_CLUSTER_TABLE_QUIET), nullptr);
    EXPECT_TRUE(skip_reuse(51));
    EXPECT_FALSE(skip_reuse(10));
    // 20 and 51 are still handed out and 51 is now marked against reuse as well, so only 10 can
    // come from the table. The second number is therefore the next fresh one, 52.
    EXPECT_EQ(allocate(2), (std::vector<uint32_t>{10, 52}));
    sq_cluster_allocator_release(allocator_, 0, batch_, false);
    // The second allocation replaced the contents of the batch, so the release above covered 10
    // and 52. 20 and 51 from the first batch are freed one by one.
    sq_cluster_allocator_free(allocator_, 20, false);
    sq_cluster_allocator_free(allocator_, 51, false);
    sq_cluster_allocator_destroy(allocator_);
    // Keeps TearDown from releasing into and destroying the allocator a second time.
    allocator_ = nullptr;
    EXPECT_EQ(pin_of_run(1), 0u);  // unpinned with the reuse table
}

TEST_F(ClusterReuseTest, WithoutReuseEveryNumberIsFresh) {
    // Must be set before make(), which creates the allocator. 10 and 20 are still marked reusable
    // in the table, and the result shows that they are passed over.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS, 0);
    make(50, {10, 20});
    EXPECT_EQ(allocate(3), (std::vector<uint32_t>{51, 52, 53}));
}

TEST_F(ClusterReuseTest, CheckReusableCorrectsTheRecordedState) {
    make(50, {10});
    struct Case {
        uint32_t cluster;
        bool expected;
        const char *logged;  // nullptr: already right
        bool skip_after;
    };
    // The order matters, as the cases share one table. 30 starts as not reusable, so the first
    // case finds it right, and the second then corrects the same record. 10 is the one number
    // make() left reusable, and the third case takes that away.
    constexpr std::array<Case, 4> cases{{
        {30, false, nullptr, true},
        {30, true, "Cluster reuse table cluster 30, incorrectly recorded as not reusable, correcting...", false},
        {10, false, "Cluster reuse table cluster 10, incorrectly recorded as reusable, correcting...", true},
        {60, true, nullptr, false},  // above every number used: fresh, so reusable
    }};
    for (const Case &c : cases) {
        // Without this, a message logged for an earlier case could satisfy the check of a later
        // one.
        captured_.clear();
        ASSERT_EQ(sq_cluster_allocator_check_reusable(allocator_, c.cluster, c.expected), nullptr);
        EXPECT_EQ(captured_.has(LOG_LEVEL_DEBUG, c.logged != nullptr ? c.logged : ""), c.logged != nullptr)
            << c.cluster;
        EXPECT_EQ(skip_reuse(c.cluster), c.skip_after) << c.cluster;
    }
    // 30 is reusable now, and the fresh mark moved past 60.
    EXPECT_EQ(allocate(1), (std::vector<uint32_t>{30}));
    // Checking 60 as reusable counts it as seen, so the fresh mark stands just after it at 61. The
    // allocation above did not move it, because 30 came from the table.
    EXPECT_EQ(allocator_->reuse->fresh, 61u);
}

}  // namespace sq_cluster_allocation_test
