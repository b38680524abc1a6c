// Single-cluster verify on a real store: waited for in the caller's transaction or
// queued in the background as a "Verify Cluster" work entry; duplicates share one run
// and its failure; the common handing of failures to waiting callers.
#include "maintenance/sq_verify_cluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_statistics.h"
#include "engine/sq_transaction.h"
#include "maintenance/sq_flush.h"
#include "maintenance/sq_integrity.h"
#include "maintenance/sq_work_entry_common.h"
#include "maintenance/sq_work_queue.h"
#include "strathom/lib/maintenance/store_recovery_support.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"
#include "threads/tl_mutex.h"

namespace sq_verify_cluster_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Valid numbers are 1 to 4; the tests use 5 and 7 as clusters that do not exist.
constexpr uint32_t CLUSTERS = 4;

class VerifyClusterTest : public tl_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        create_and_open();
        // Every cluster begins with tag 9, the baseline that shows which of them a verify has
        // touched.
        ASSERT_TRUE(ok(tl_test::tag_clusters(store_, log_, 1, CLUSTERS, 9)));
        ASSERT_TRUE(ok(sq_strathom_flush(store_, SQ_FLUSH_ALL, log_)));
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction_)));
    }
    void TearDown() override {
        // Null when an assertion in SetUp returned early, since TearDown runs even then.
        if (transaction_ != nullptr) {
            EXPECT_TRUE(ok(sq_transaction_finish(transaction_, log_)));
        }
        // Comes last: the transaction has to be finished while its store still exists.
        StoreTest::TearDown();
    }
    // Rises by one for each cluster verified; a verify that fails on a missing cluster leaves it
    // alone. The tests use it both as a result and as the signal that a background run got
    // through.
    int64_t verified() {
        return sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_OP_VERIFY_CLUSTER_COUNT);
    }

    sq_transaction *transaction_ = nullptr;
    int status_ = -1;
};

TEST_F(VerifyClusterTest, WaitedVerifyRunsInTheCallersTransaction) {
    for (int32_t action : {SQ_VERIFY_ACTION_CLUSTER, SQ_VERIFY_ACTION_CLUSTER_FAST}) {
        EXPECT_TRUE(ok(sq_verify_cluster(transaction_, log_, action, 2, true, &status_)));
        EXPECT_EQ(status_, SQ_VERIFY_STATUS_OK);
        // The operation opened for the verify is closed again on return, or the next pass of this
        // loop would find one already held.
        EXPECT_FALSE(sq_transaction_in_operation(transaction_));
    }
    EXPECT_EQ(verified(), 2);
    // The verified cluster carries the current integrity round; the others keep theirs.
    std::vector<uint32_t> tags(CLUSTERS, 9);
    // The vector counts from 0 and clusters from 1, so index 1 is cluster 2, the one verified
    // above.
    tags[1] = sq_integrity_get_tag(sq_strathom_get_integrity(store_));
    EXPECT_EQ(tl_test::cluster_tags(store_, log_, CLUSTERS), tags);
    // Cluster 5 is the first number past the end. The outer entry added to the error names the
    // cluster asked for.
    expect_error(sq_verify_cluster(transaction_, log_, SQ_VERIFY_ACTION_CLUSTER, CLUSTERS + 1, true, &status_), 8,
                 {"The cluster is not in the strathom.", "Error verifying cluster 5."});
    EXPECT_EQ(status_, SQ_VERIFY_STATUS_ERROR);
    // Still the two successful runs from the loop.
    EXPECT_EQ(verified(), 2);
    // The entry runs inside an operation of the caller's transaction: one already held
    // there is the entry's failure, handed back through the caller's slot.
    ASSERT_TRUE(ok(sq_transaction_begin_operation(transaction_, log_, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE,
                                                  SQ_ACCESS_WAIT)));
    errstack_t *error = sq_verify_cluster(transaction_, log_, SQ_VERIFY_ACTION_CLUSTER, 1, true, &status_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_SESSION);
    EXPECT_EQ(tl_test::entries(error).back(), "Error verifying cluster 1.");
    es_destroy(error);
    // This is the operation the test began itself; it is ended here so that TearDown finishes a
    // transaction with nothing open.
    sq_transaction_end_operation(transaction_);
}

TEST_F(VerifyClusterTest, BackgroundVerifyReturnsAtOnceAndRunsInATransactionOfItsOwn) {
    // Without waiting, the caller learns only that the work was queued, so completion has to be
    // observed from outside through the statistic.
    EXPECT_TRUE(ok(sq_verify_cluster(transaction_, log_, SQ_VERIFY_ACTION_CLUSTER_FAST, 3, false, &status_)));
    EXPECT_EQ(status_, SQ_VERIFY_STATUS_QUEUED);
    // Up to thirty seconds each: the background run is on a worker of the store's queue.
    for (int i = 0; i < 6000 && verified() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(verified(), 1) << "the background verify did not verify the cluster within 30 s";
    // The background run may still be ending: settings change only while nothing reads them.
    sq_work_queue_t *queue = sq_strathom_get_work_queue(store_);
    for (int i = 0; i < 6000 && sq_work_queue_active_count(queue) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Fatal on purpose: with a run still active the test must stop before it changes a setting
    // under that run.
    ASSERT_EQ(sq_work_queue_active_count(queue), 0u) << "the background verify was still running after 30 s";
    // An analysis store holds no chunklet data to verify.
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_POOL_TYPE, 1);
    // Waiting is off here too, yet the refusal is this call's own result and not something left
    // for a worker to find.
    expect_error(sq_verify_cluster(transaction_, log_, SQ_VERIFY_ACTION_CLUSTER, 1, false, &status_), 7,
                 {"Verify is unsupported on an analysis Strathom.", "Error verifying cluster 1."});
    // Put back so that the rest of the test and the teardown see the store as it was opened.
    sq_settings_set_integer(sq_strathom_get_settings(store_), SQ_SETTINGS_POOL_TYPE, 0);
}

TEST_F(VerifyClusterTest, EntryCallbacks) {
    errstack_t *first_slot = nullptr;
    errstack_t *second_slot = nullptr;
    sq_verify_cluster_t *queued = nullptr;
    sq_verify_cluster_t *added = nullptr;
    sq_verify_cluster_t *other = nullptr;
    // An entry takes either a transaction or a store, not both. The first two entries are tied to
    // the caller's transaction and have a slot for their failure; the third has only the store and
    // nobody waiting.
    ASSERT_TRUE(ok(sq_verify_cluster_entry_create(nullptr, transaction_, log_, SQ_VERIFY_ACTION_CLUSTER, 7,
                                                  &first_slot, &queued)));
    ASSERT_TRUE(ok(sq_verify_cluster_entry_create(nullptr, transaction_, log_, SQ_VERIFY_ACTION_CLUSTER, 7,
                                                  &second_slot, &added)));
    ASSERT_TRUE(ok(sq_verify_cluster_entry_create(store_, nullptr, log_, SQ_VERIFY_ACTION_CLUSTER_FAST, 7, nullptr,
                                                  &other)));
    // Same action and cluster compare equal although the slots differ, which is what makes the
    // second entry a duplicate of the first.
    EXPECT_EQ(sq_verify_cluster_entry_compare(queued, added), 0);
    // The action is part of the key: a fast verify of cluster 7 is separate work from a plain one.
    EXPECT_LT(sq_verify_cluster_entry_compare(queued, other), 0);
    // Neither 9 can be a right answer, so both values read below must have been written by the
    // call.
    uint64_t done = 9, remaining = 9;
    EXPECT_TRUE(ok(sq_verify_cluster_entry_progress(queued, &done, &remaining)));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(remaining, 1u);
    // The duplicate's caller waits on the queued entry and receives its failure.
    sq_verify_cluster_entry_merge(queued, added);
    // The added entry can go as soon as it is merged: its waiter now hangs on `queued`. Only the
    // slot variable itself has to live until that entry has run.
    sq_verify_cluster_entry_destroy(added, log_);
    // A worker meeting the entry while another runs it is told to come back.
    tl_mutex_lock(queued->mutex);
    // The test holds the mutex on this same thread, so the run may only try the lock; waiting for
    // it would hang here.
    EXPECT_EQ(sq_verify_cluster_entry_run(queued, log_), SQ_WORK_STATUS_WOULD_BLOCK);
    tl_mutex_unlock(queued->mutex);
    // COMPLETED tells the queue that the entry needs no further run, not that the verify
    // succeeded. The failure travels through the slots alone.
    EXPECT_EQ(sq_verify_cluster_entry_run(queued, log_), SQ_WORK_STATUS_COMPLETED);  // cluster 7 does not exist
    ASSERT_NE(first_slot, nullptr);
    ASSERT_NE(second_slot, nullptr);
    // Both callers get the same entries, but each in a stack of its own, which is why every slot
    // is destroyed separately at the end.
    EXPECT_EQ(tl_test::entries(first_slot), tl_test::entries(second_slot));
    EXPECT_EQ(es_get_code(first_slot), SQ_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(sq_verify_cluster_entry_run(queued, log_), SQ_WORK_STATUS_COMPLETED);  // done: runs nothing more
    EXPECT_TRUE(ok(sq_verify_cluster_entry_progress(queued, &done, &remaining)));
    // A failed run counts as done: progress goes from 0 of 1 to 1 of 1.
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(remaining, 0u);
    // A waiter joining after the failure receives it at once.
    errstack_t *late_slot = nullptr;
    // The elements are pointers to callers' slots, and append takes the address of an element,
    // hence the extra variable `late_pointer`.
    array_t *late = array_create(sizeof(errstack_t **));
    errstack_t **late_pointer = &late_slot;
    array_append(late, &late_pointer);
    // The run is over, so nothing will come back for this waiter later; the error kept in the
    // entry has to be delivered during the merge.
    sq_work_entry_merge_waiters(late, queued->mutex, &queued->error, &queued->waiters);
    array_destroy(late);
    ASSERT_NE(late_slot, nullptr);
    EXPECT_EQ(es_get_code(late_slot), SQ_ERROR_INVALID_ARGUMENT);
    sq_verify_cluster_entry_destroy(queued, log_);
    sq_verify_cluster_entry_destroy(other, log_);
    for (errstack_t *slot : {first_slot, second_slot, late_slot})
        es_destroy(slot);
}

TEST_F(VerifyClusterTest, FailureWithoutWaitersIsLoggedAndMisuseAsserts) {
    errstack_t *error = es_create(SQ_ERROR_CORRUPT, "BLOB or chunklet data is missing or corrupt.");
    captured_.clear();
    // A null array means that nobody waits, so the failure goes to the log. The same stack is
    // passed again further down, so the test relies on it outliving this call.
    sq_work_entry_report_error(error, nullptr, log_);
    EXPECT_TRUE(captured_.contains("BLOB or chunklet data is missing or corrupt."));
    errstack_t *taken = nullptr;
    // An array that exists but is empty is a different case from null: it is treated as misuse and
    // asserts.
    array_t *waiters = array_create(sizeof(errstack_t **));
    EXPECT_NE(tl_test::assertion_of([&] { sq_work_entry_report_error(error, waiters, log_); }).find("Empty array."),
              std::string::npos);
    errstack_t **slot = &taken;
    array_append(waiters, &slot);
    // The slot already holds an error. Storing another would lose the first, so a waiter's slot
    // must be null when a failure is reported.
    taken = es_create(SQ_ERROR_CORRUPT, "Earlier.");
    EXPECT_NE(tl_test::assertion_of([&] { sq_work_entry_report_error(error, waiters, log_); })
                  .find("!NULL error stack."),
              std::string::npos);
    es_destroy(taken);
    array_destroy(waiters);
    sq_work_entry_log_error(error, log_);
    EXPECT_NE(tl_test::assertion_of([&] {
                  int status = 0;
                  (void)sq_verify_cluster(transaction_, log_, 0x1, 1, true, &status);
              }).find("Invalid or unsupported actions 1."),
              std::string::npos);
    sq_verify_cluster_t *entry = nullptr;
    // Giving both the store and a transaction is refused, as the transaction already stands for
    // its store.
    EXPECT_NE(tl_test::assertion_of([&] {
                  (void)sq_verify_cluster_entry_create(store_, transaction_, log_, SQ_VERIFY_ACTION_CLUSTER, 1,
                                                       nullptr, &entry);
              }).find("Invalid strathom and transaction combination."),
              std::string::npos);
    EXPECT_NE(tl_test::assertion_of([] { sq_verify_cluster_check(nullptr); }).find("Cluster verify is NULL."),
              std::string::npos);
}

}  // namespace

}  // namespace sq_verify_cluster_test
