// Local transactions on an open store: operations, commit of read-only and writing
// sessions, finishing while in operation.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/miscsys.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_access.h"
#include "engine/sq_transaction.h"
#include "support/file_bytes.h"
#include "support/store_fixture.h"

namespace sq_transaction_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Holds one transaction started on a freshly opened store. A test that finishes it must set
// transaction_ to null, or TearDown would finish it a second time.
class TransactionTest : public tl_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        create_and_open();
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction_)));
    }
    void TearDown() override {
        if (transaction_ != nullptr) {
            // The transaction uses the store, so it is finished before the base class tears the
            // store down.
            EXPECT_TRUE(ok(sq_transaction_finish(transaction_, log_)));
        }
        StoreTest::TearDown();
    }
    // Stores a chunklet through the transaction's view (in the cache only); the
    // cluster that took it.
    uint32_t store_chunklet(uint32_t seed) {
        uint32_t cluster = 0;
        // A failure is recorded without stopping, because the fatal ASSERT macros cannot be used
        // in a function that returns a value. The cluster returned is then not meaningful.
        EXPECT_TRUE(ok(tl_test::store_chunklet(transaction_, log_, tl_test::chunklet(seed, 2000), &cluster)));
        return cluster;
    }
    std::vector<uint8_t> states_bytes() { return tl_test::read_file(file("admin/states.dat")); }

    sq_transaction *transaction_ = nullptr;
};

TEST_F(TransactionTest, ReadOnlyCommitLeavesTheClustersButSavesStates) {
    // This operation only reads, so the session counts as read-only, even though a chunklet is put
    // into the cache after it.
    ASSERT_TRUE(ok(sq_transaction_begin_operation(transaction_, log_, SQ_ACCESS_SHARED_READ, 0, SQ_ACCESS_WAIT)));
    sq_transaction_end_operation(transaction_);
    EXPECT_TRUE(sq_transaction_is_read_only(transaction_));
    const uint32_t cluster = store_chunklet(3);
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction_);
    EXPECT_EQ(sq_cluster_view_get_modified_count(view), 1u);
    const std::vector<uint8_t> states = states_bytes();
    // Changes a value in the states so that the file must differ if the commit saves it. The bytes
    // taken before serve as the comparison.
    sq_states_set(sq_strathom_get_states(store_), SQ_STATES_RCVOL_PHASE, 77);
    ASSERT_TRUE(ok(sq_transaction_commit(transaction_, log_)));
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
    EXPECT_FALSE(sq_cluster_cache_is_written(cache, cluster));
    // The view still counts the cluster as modified, so the read-only commit has not dropped the
    // pending change.
    EXPECT_EQ(sq_cluster_view_get_modified_count(view), 1u);
    EXPECT_NE(states_bytes(), states);
    // An empty operation with write access is enough to make the session a writing one. The next
    // commit then writes the cluster stored earlier and brings the modified count back to 0.
    ASSERT_TRUE(ok(sq_transaction_begin_operation(transaction_, log_, SQ_ACCESS_SHARED_WRITE, 0, SQ_ACCESS_WAIT)));
    sq_transaction_end_operation(transaction_);
    EXPECT_FALSE(sq_transaction_is_read_only(transaction_));
    ASSERT_TRUE(ok(sq_transaction_commit(transaction_, log_)));
    EXPECT_TRUE(sq_cluster_cache_is_written(cache, cluster));
    EXPECT_EQ(sq_cluster_view_get_modified_count(view), 0u);
}

// The refused second begin leaves the first operation in place, which the single end below then
// closes. Ending once more aborts; EXPECT_DEATH runs that in a child process, so transaction_
// stays usable for TearDown.
TEST_F(TransactionTest, BeginningTwiceIsRefused) {
    ASSERT_TRUE(ok(sq_transaction_begin_operation(transaction_, log_, SQ_ACCESS_SHARED_READ, 0, SQ_ACCESS_WAIT)));
    EXPECT_TRUE(sq_transaction_in_operation(transaction_));
    expect_error(sq_transaction_begin_operation(transaction_, log_, SQ_ACCESS_SHARED_READ, 0, SQ_ACCESS_WAIT), 10010,
                 {"Already in operation."});
    sq_transaction_end_operation(transaction_);
    EXPECT_FALSE(sq_transaction_in_operation(transaction_));
    EXPECT_DEATH(sq_transaction_end_operation(transaction_), "Not in operation.");
}

TEST_F(TransactionTest, TerminationStopsNewOperations) {
    // The request applies to the whole process and is not withdrawn here. Only new operations are
    // refused: TearDown still expects the finish to succeed.
    ms_request_soft_termination(0);
    errstack_t *error = sq_transaction_begin_operation(transaction_, log_, SQ_ACCESS_SHARED_READ, 0, SQ_ACCESS_WAIT);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10017);
    es_destroy(error);
    EXPECT_FALSE(sq_transaction_in_operation(transaction_));
}

TEST_F(TransactionTest, FinishingInOperationLogsAndStillCommits) {
    ASSERT_TRUE(ok(sq_transaction_begin_operation(transaction_, log_, SQ_ACCESS_EXCLUSIVE_WRITE, 0, SQ_ACCESS_WAIT)));
    const uint32_t cluster = store_chunklet(5);
    EXPECT_TRUE(ok(sq_transaction_finish(transaction_, log_)));
    // The finish has freed the transaction even though an operation was open, so TearDown must not
    // see the pointer.
    transaction_ = nullptr;
    EXPECT_TRUE(captured_.has(LOG_LEVEL_ASSERT, "Transaction destroyed while still in operation."));
    EXPECT_TRUE(sq_cluster_cache_is_written(sq_strathom_get_cluster_cache(store_), cluster));
    // The lock went with it: an exclusive request is granted at once.
    sq_access_lock *lock = nullptr;
    ASSERT_TRUE(ok(sq_access_begin(sq_strathom_get_access(store_), SQ_ACCESS_EXCLUSIVE_READ, 0, SQ_ACCESS_TRY, &lock)));
    sq_access_end(sq_strathom_get_access(store_), lock);
}

TEST_F(TransactionTest, AFailedCommitStillFreesTheTransactionAndTheDataIsWrittenLater) {
    ASSERT_TRUE(ok(sq_transaction_begin_operation(transaction_, log_, SQ_ACCESS_SHARED_WRITE, 0, SQ_ACCESS_WAIT)));
    const tl_test::Bytes data = tl_test::chunklet(8, 3000);
    uint32_t cluster = 0;
    ASSERT_TRUE(ok(tl_test::store_chunklet(transaction_, log_, data, &cluster)));
    sq_transaction_end_operation(transaction_);
    // Syncs fail only around the finish. The fault is removed before reopen(), whose close has to
    // write the cluster that this commit could not.
    plat_file_test_fail(PLAT_FILE_OP_SYNC, EIO, 0, 1000000, 0);
    errstack_t *error = sq_transaction_finish(transaction_, log_);
    plat_file_test_fail(PLAT_FILE_OP_SYNC, 0, 0, 0, 0);
    // Cleared before the assertion below, since a failing ASSERT leaves the test at once and
    // TearDown would then finish a transaction that is already freed.
    transaction_ = nullptr;
    ASSERT_NE(error, nullptr);
    // The last entry is the one added on the way out, so the finish puts its own message on top of
    // the cause.
    EXPECT_EQ(tl_test::entries(error).back(), "Error finishing transaction.");
    es_destroy(error);
    // The cluster stays modified in the cache; the close writes it.
    reopen();
    EXPECT_EQ(tl_test::read_chunklet(store_, log_, cluster, data), tl_test::Readback::intact);
}

TEST_F(TransactionTest, TwoSessionsStoreAtTheSameTime) {
    constexpr uint32_t kEach = 20;
    std::vector<std::pair<uint32_t, tl_test::Bytes>> stored[2];
    // Runs on its own thread with its own transaction and appends only to stored[which], so the
    // lists need no lock. A failed ASSERT in here returns from the lambda only, not from the test.
    auto session = [&](uint32_t which) {
        sq_transaction *mine = nullptr;
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &mine)));
        ASSERT_TRUE(ok(sq_transaction_begin_operation(mine, log_, SQ_ACCESS_SHARED_WRITE, 0, SQ_ACCESS_WAIT)));
        for (uint32_t i = 0; i < kEach; ++i) {
            // Session 0 uses seeds 100 to 119 and session 1 uses 200 to 219, so no seed is shared.
            // Sizes run from 1500 to 3400 bytes.
            tl_test::Bytes data = tl_test::chunklet(100 * (which + 1) + i, 1500 + 100 * i);
            uint32_t cluster = 0;
            EXPECT_TRUE(ok(tl_test::store_chunklet(mine, log_, data, &cluster)));
            stored[which].emplace_back(cluster, std::move(data));
        }
        sq_transaction_end_operation(mine);
        EXPECT_TRUE(ok(sq_transaction_finish(mine, log_)));
    };
    std::thread first(session, 0), second(session, 1);
    first.join();
    second.join();
    // The fixture's idle transaction must also be finished before reopen() closes the store
    // beneath it.
    ASSERT_TRUE(ok(sq_transaction_finish(transaction_, log_)));
    transaction_ = nullptr;
    reopen();
    // Both threads are joined by now, so the lists can be read. Checking after the reopen shows
    // that the data outlived the cache in which the sessions stored it.
    for (const auto &one : stored)
        for (const auto &[cluster, data] : one)
            EXPECT_EQ(tl_test::read_chunklet(store_, log_, cluster, data), tl_test::Readback::intact) << cluster;
}

TEST_F(TransactionTest, AccessorsAndChecks) {
    EXPECT_EQ(sq_transaction_get_strathom(transaction_), store_);
    EXPECT_NE(sq_transaction_get_session_journal(transaction_), nullptr);
    EXPECT_EQ(sq_cluster_view_get_cluster_cache(sq_transaction_get_cluster_view(transaction_)),
              sq_strathom_get_cluster_cache(store_));
    // A new transaction has no observer, not even the store's; it has to be set explicitly.
    EXPECT_EQ(sq_transaction_get_observe(transaction_), nullptr);
    tl_observe_t *observe = sq_strathom_get_observe(store_);
    sq_transaction_set_observe(transaction_, observe);
    EXPECT_EQ(sq_transaction_get_observe(transaction_), observe);
    // Called outside an operation and with no other session running, the wait returns without an
    // error.
    EXPECT_TRUE(ok(sq_transaction_wait_for_earlier_operations(transaction_, log_)));
    EXPECT_DEATH(sq_transaction_check(nullptr), "NULL.");
}

}  // namespace

}  // namespace sq_transaction_test
