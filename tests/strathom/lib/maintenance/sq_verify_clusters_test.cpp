// The background cluster verify (scrub work type 1) on a real store: one cluster per
// run, the "Verified" mark that a resumed pass skips, WouldBlock while every cluster
// context is in use, and the end of a pass: the cluster pass's states move only after a
// pass without failure, the finish time is stamped either way.
#include "maintenance/sq_verify_clusters.h"

#include <gtest/gtest.h>

#include "bits/tl_bitmap.h"
#include "containers/array.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_table.h"
#include "engine/sq_states.h"
#include "maintenance/sq_work_queue.h"
#include "support/assert_capture.h"
#include "support/store_fixture.h"

namespace sq_verify_clusters_test {

namespace {

using tl_test::ok;

// The bit in a cluster's table flags that a run sets after verifying the cluster, and by which a
// later pass skips it.
constexpr uint8_t VERIFIED = 0x20;

// Each test starts from a fresh store with 40 committed chunklets spread over clusters 1 to
// highest_. Tests set the marks with mark_all before they create a worker, and each test destroys
// the workers it makes.
class VerifyClustersTest : public tl_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        create_and_open();
        sq_transaction *transaction = nullptr;
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
        for (uint32_t i = 0; i < 40; ++i) {
            uint32_t cluster = 0;
            ASSERT_TRUE(ok(tl_test::store_chunklet(transaction, log_, tl_test::chunklet(i + 1, 3000), &cluster)));
        }
        ASSERT_TRUE(ok(sq_transaction_commit(transaction, log_)));
        ASSERT_TRUE(ok(sq_transaction_finish(transaction, log_)));
        highest_ = sq_cluster_cache_get_highest_cluster(sq_strathom_get_cluster_cache(store_));
        // At least two clusters are needed: one test checks that cluster 2 is still unmarked after
        // the run that verified cluster 1.
        ASSERT_GT(highest_, 1u);
        ASSERT_TRUE(ok(sq_strathom_get_cluster_table(store_, &table_)));
    }
    // Sets or clears the mark on clusters 1 to highest_, so a test's starting point does not
    // depend on what storing the chunklets left in the table.
    void mark_all(bool verified) {
        ASSERT_TRUE(ok(sq_cluster_table_set_flags_range(table_, 1, highest_, VERIFIED, verified,
                                                        SQ_CLUSTER_TABLE_QUIET)));
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed read
    // is reported and then counts as not marked.
    bool verified(uint32_t n) {
        bool set = false;
        EXPECT_TRUE(ok(sq_cluster_table_test_flags(table_, n, VERIFIED, false, &set)));
        return set;
    }
    // Makes a worker with all three modes off. `waiter` is the caller's error slot: creating the
    // worker clears it, and a merge can put a failure there.
    sq_verify_clusters_t *make(errstack_t **waiter = nullptr) {
        sq_verify_clusters_t *worker = nullptr;
        EXPECT_TRUE(ok(sq_verify_clusters_create(store_, nullptr, false, false, false, log_, waiter, &worker)));
        return worker;
    }
    // Runs until the worker completes; the runs that verified a cluster.
    uint32_t run_out(sq_verify_clusters_t *worker) {
        uint32_t runs = 0;
        // Any status other than COMPLETED counts as a run, WOULD_BLOCK included, so call this only
        // while a context is free or the loop does not end. The completing run itself is not
        // counted.
        while (sq_verify_clusters_run(worker, log_) != SQ_WORK_STATUS_COMPLETED)
            ++runs;
        return runs;
    }
    uint64_t state(uint32_t number) { return sq_states_get(sq_strathom_get_states(store_), number); }

    uint32_t highest_ = 0;
    sq_cluster_table_t *table_ = nullptr;
};

TEST_F(VerifyClustersTest, EachRunVerifiesOneClusterAndMarksIt) {
    mark_all(false);
    sq_verify_clusters_t *worker = make();
    uint64_t done = 0, remaining = 0;
    ASSERT_TRUE(ok(sq_verify_clusters_progress(worker, &done, &remaining)));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(remaining, highest_);
    EXPECT_EQ(sq_verify_clusters_run(worker, log_), SQ_WORK_STATUS_CONTINUE);
    EXPECT_TRUE(verified(1));
    EXPECT_FALSE(verified(2));
    // Cluster 1 is already done. With highest_ at 3, two more runs verify clusters 2 and 3, and a
    // further one returns COMPLETED.
    EXPECT_EQ(run_out(worker), highest_ - 1);
    ASSERT_TRUE(ok(sq_verify_clusters_progress(worker, &done, &remaining)));
    EXPECT_EQ(done, highest_);
    EXPECT_EQ(remaining, 0u);
    for (uint32_t n = 1; n <= highest_; ++n)
        EXPECT_TRUE(verified(n)) << n;
    // A known value set just before the destroy, so the change checked below can only come from
    // destroying the completed worker.
    sq_states_set(sq_strathom_get_states(store_), SQ_STATES_CLUSTER_TABLE_VERIFY, 0x287456AA);
    sq_verify_clusters_destroy(worker, log_);
    EXPECT_EQ(state(SQ_STATES_CLUSTER_TABLE_VERIFY), 0x0D80313Eu);
    EXPECT_TRUE(datetime_is_valid(static_cast<datetime_t>(state(SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME))));
    EXPECT_TRUE(datetime_is_valid(static_cast<datetime_t>(state(SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME))));
}

TEST_F(VerifyClustersTest, APassOverVerifiedClustersVerifiesNothing) {
    mark_all(true);
    sq_verify_clusters_t *worker = make();
    EXPECT_EQ(sq_verify_clusters_run(worker, log_), SQ_WORK_STATUS_COMPLETED);
    // Both start at 1 so that the zeros below must have been written by the call. Clusters marked
    // beforehand count neither as done nor as remaining.
    uint64_t done = 1, remaining = 1;
    ASSERT_TRUE(ok(sq_verify_clusters_progress(worker, &done, &remaining)));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(remaining, 0u);
    sq_verify_clusters_destroy(worker, log_);
}

TEST_F(VerifyClustersTest, RunsFindingEveryContextBusyWouldBlock) {
    mark_all(false);
    sq_verify_clusters_t *worker = make();
    // Another work-queue thread holds the only context.
    ASSERT_GE(array_get_length(worker->contexts), 1u);
    // One bit stands for one context, so filling the whole bitmap leaves none to claim, however
    // many the worker has.
    tl_bitmap_set_range(worker->busy, 0, tl_bitmap_size(worker->busy));
    EXPECT_EQ(sq_verify_clusters_run(worker, log_), SQ_WORK_STATUS_WOULD_BLOCK);
    EXPECT_EQ(sq_verify_clusters_run(worker, log_), SQ_WORK_STATUS_WOULD_BLOCK);
    // A blocked run must not use up its cluster: cluster 1 is still unmarked here and is the one
    // verified once a context is free.
    EXPECT_FALSE(verified(1));
    // That thread's step ends: a context is free and the worker runs again.
    tl_bitmap_clear_bit(worker->busy, 0);
    // No real step ran to put the worker back to running, so the test does this by hand along with
    // freeing the bit.
    worker->status = SQ_VERIFY_CLUSTERS_RUNNING;
    EXPECT_EQ(sq_verify_clusters_run(worker, log_), SQ_WORK_STATUS_CONTINUE);
    EXPECT_TRUE(verified(1));
    sq_verify_clusters_destroy(worker, log_);
}

TEST_F(VerifyClustersTest, AFailedPassStampsItsFinishButLeavesThePassStates) {
    mark_all(false);
    // A non-null start value that is never dereferenced; the null check after creation then proves
    // that the slot was cleared.
    errstack_t *slot = reinterpret_cast<errstack_t *>(1);
    sq_verify_clusters_t *worker = make(&slot);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(sq_verify_clusters_run(worker, log_), SQ_WORK_STATUS_CONTINUE);
    sq_states_set(sq_strathom_get_states(store_), SQ_STATES_CLUSTER_TABLE_VERIFY, 0x287456AA);
    // Cleared so that a valid time afterwards can only be the stamp of the destroy, while the
    // value set above must survive it.
    sq_states_set(sq_strathom_get_states(store_), SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, DATETIME_NONE);
    // The pass ends with a failure before it saw every cluster.
    worker->status = SQ_VERIFY_CLUSTERS_COMPLETED;
    worker->error = es_create(SQ_ERROR_FILE_IO, "Injected failure.");
    sq_verify_clusters_destroy(worker, log_);
    EXPECT_EQ(state(SQ_STATES_CLUSTER_TABLE_VERIFY), 0x287456AAu);
    EXPECT_TRUE(datetime_is_valid(static_cast<datetime_t>(state(SQ_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME))));
}

TEST_F(VerifyClustersTest, DuplicatesShareOneWorkerAndItsFailure) {
    errstack_t *first = nullptr;
    errstack_t *second = nullptr;
    sq_verify_clusters_t *queued = make(&first);
    sq_verify_clusters_t *added = make(&second);
    sq_verify_clusters_t *other = nullptr;
    // Differs from the other two in one mode only, which is enough for the compare to keep it from
    // being treated as a duplicate.
    ASSERT_TRUE(ok(sq_verify_clusters_create(store_, nullptr, false, true, false, log_, nullptr, &other)));
    EXPECT_EQ(sq_verify_clusters_compare(queued, added), 0);
    EXPECT_NE(sq_verify_clusters_compare(queued, other), 0);
    // The failure has to be in place before the merge, which hands it to the waiter of the added
    // worker.
    queued->error = es_create(SQ_ERROR_FILE_IO, "Injected failure.");
    sq_verify_clusters_merge(queued, added);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(es_get_code(second), SQ_ERROR_FILE_IO);
    es_destroy(second);
    queued->status = SQ_VERIFY_CLUSTERS_RUNNING;  // not finished: no states move
    sq_verify_clusters_destroy(queued, log_);
    sq_verify_clusters_destroy(added, log_);
    sq_verify_clusters_destroy(other, log_);
    // The failure reached only the merged worker's waiter; destroying the unfinished worker left
    // its own slot null.
    EXPECT_EQ(first, nullptr);
}

TEST_F(VerifyClustersTest, ModeTextAndChecks) {
    sq_verify_clusters_t *worker = make();
    // The longest text, with all modes off, has 52 characters and needs 53 bytes with its
    // terminator.
    char text[64];
    EXPECT_STREQ(sq_verify_clusters_mode_text(worker, text), "non-recovery, non-cluster-table-only, non-decompress");
    worker->recovery = 1;
    worker->table_only = 1;
    worker->decompress = 1;
    EXPECT_STREQ(sq_verify_clusters_mode_text(worker, text), "recovery, cluster-table-only, decompress");
    // Puts back the modes the worker was created with before it is destroyed.
    worker->recovery = 0;
    worker->table_only = 0;
    worker->decompress = 0;
    sq_verify_clusters_destroy(worker, log_);
    EXPECT_ASSERTION(sq_verify_clusters_check(nullptr), "Verify clusters is NULL.");
}

}  // namespace

}  // namespace sq_verify_clusters_test
