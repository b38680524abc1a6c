// Flushing an open store: the real structures behind the flush types, the flush inside
// a transaction's operation, and a writer killed between flushes: what a completed
// flush covered reads back, and the clusters its journal still held open are checked
// by the reopen.
#include "maintenance/sq_flush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/sq_access.h"
#include "engine/sq_session_journal.h"
#include "engine/sq_statistics.h"
#include "engine/sq_transaction.h"
#include "strathom/lib/maintenance/blob_record_support.h"
#include "strathom/lib/maintenance/store_recovery_support.h"

namespace sq_flush_store_test {

namespace {

using tl_test::expect_error;
using tl_test::Bytes;
using tl_test::ok;

constexpr uint32_t CLUSTERS = 6;

class FlushStoreTest : public tl_test::StoreTest {};

TEST_F(FlushStoreTest, FlushAllMakesTheStoreStructuresDurable) {
    create_and_open();
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
    ASSERT_TRUE(ok(tl_test::tag_clusters(store_, log_, 1, CLUSTERS, 0x77)));
    EXPECT_FALSE(sq_cluster_cache_is_written(cache, 1));
    sq_states_set(sq_strathom_get_states(store_), SQ_STATES_RCVOL_PHASE, 33);
    captured_.clear();
    ASSERT_TRUE(ok(sq_flush(store_, SQ_FLUSH_ALL, false, log_, true)));
    for (uint32_t n = 1; n <= CLUSTERS; ++n)
        EXPECT_TRUE(sq_cluster_cache_is_written(cache, n)) << n;
    // Every structure of the set logs its step ("All" names the BLOB tree's "all" flush).
    for (const char *name : {"Blob Tree All", "Index", "States", "Statistics", "Cluster Cache", "Cluster Table",
                             "Cluster Header Index", "Cluster Queue"})
        EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, std::string("Flushing \"") + name + "\" ...")) << name;
    EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "Flushed."), 8u);
    // A close that saves nothing: what the flush wrote is what the reopen reads.
    close(false);
    ASSERT_TRUE(ok(open()));
    EXPECT_EQ(tl_test::cluster_tags(store_, log_, CLUSTERS), std::vector<uint32_t>(CLUSTERS, 0x77));
    EXPECT_EQ(sq_states_get(sq_strathom_get_states(store_), SQ_STATES_RCVOL_PHASE), 33u);
}

TEST_F(FlushStoreTest, EmptyingWritesBackAndDropsTheCachedClusters) {
    create_and_open();
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store_);
    ASSERT_TRUE(ok(tl_test::tag_clusters(store_, log_, 1, CLUSTERS, 0x78)));
    ASSERT_GT(sq_cluster_cache_get_count(cache), 0u);
    captured_.clear();
    ASSERT_TRUE(ok(sq_flush(store_, SQ_FLUSH_CLUSTER_CACHE | SQ_FLUSH_CLUSTER_TABLE, true, log_, true)));
    EXPECT_EQ(sq_cluster_cache_get_count(cache), 0u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Emptying \"Cluster Cache\" ..."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Emptying \"Cluster Table\" ..."));
    EXPECT_EQ(tl_test::cluster_tags(store_, log_, CLUSTERS), std::vector<uint32_t>(CLUSTERS, 0x78));
    EXPECT_TRUE(ok(sq_flush_statistics(store_, log_)));
}

TEST_F(FlushStoreTest, BlobTreeStepFlushesAndEmptiesEverySubTree) {
    create_and_open();
    const Bytes tag = tl_test::tag_of(store_, 0x31);
    tl_test::record_blob(store_, log_, nullptr, tag, {{Bytes(100, 0x31), 1u}, {Bytes(200, 0x32), 2u}});
    captured_.clear();
    ASSERT_TRUE(ok(sq_flush(store_, SQ_FLUSH_BLOB_TREE, false, log_, true)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Flushing \"Blob Tree\" ..."));
    captured_.clear();
    ASSERT_TRUE(ok(sq_flush(store_, SQ_FLUSH_BLOB_TREE | SQ_FLUSH_BLOB_TREE_ALL, true, log_, true)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Emptying \"Blob Tree All\" ..."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Emptying BLOB tree caches."));
    EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "Flushed."), 1u);
    // Emptied caches read the BLOB back from disk, and a close that saves nothing keeps it.
    auto find = [&] {
        bool mismatch = false;
        sq_blob_t *blob = nullptr;
        EXPECT_TRUE(ok(sq_blob_tree_find_blob(sq_strathom_get_blob_tree(store_), tag.data(), SQ_BLOB_LOCK_READ, false,
                                              SQ_BLOB_FIND_COMPLETE, log_, &mismatch, &blob)));
        const uint64_t length = blob != nullptr ? sq_blob_get_length(blob) : 0;
        sq_blob_destroy(blob);
        return length;
    };
    EXPECT_EQ(find(), 300u);
    close(false);
    ASSERT_TRUE(ok(open()));
    EXPECT_EQ(find(), 300u);
}

TEST_F(FlushStoreTest, FlushInATransactionRunsInAnOperationOfItsOwn) {
    create_and_open();
    sq_transaction *transaction = nullptr;
    ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
    captured_.clear();
    EXPECT_TRUE(ok(sq_flush_in_transaction(transaction, SQ_FLUSH_STATES | SQ_FLUSH_INDEX, false, log_)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Flushing \"States\" ..."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Flushing \"Index\" ..."));
    EXPECT_FALSE(sq_transaction_in_operation(transaction));
    // An operation already in progress: nothing is flushed.
    ASSERT_TRUE(ok(sq_transaction_begin_operation(transaction, log_, SQ_ACCESS_SHARED_READ, SQ_ACCESS_KIND_NONE,
                                                  SQ_ACCESS_WAIT)));
    captured_.clear();
    errstack_t *error = sq_flush_in_transaction(transaction, SQ_FLUSH_STATES, false, log_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10010);
    EXPECT_EQ(tl_test::entries(error).back(), "Error flushing the Strathom.");
    es_destroy(error);
    EXPECT_FALSE(captured_.contains("Flushing"));
    sq_transaction_end_operation(transaction);
    // A failing step: its error carries the same last line.
    expect_error(sq_flush_in_transaction(transaction, SQ_FLUSH_REFERENCE_COUNT_JOURNAL, false, log_), 7,
                 {"Reference count journal is unsupported.", "Error flushing the Strathom."});
    ASSERT_TRUE(ok(sq_transaction_finish(transaction, log_)));
}

// ---- A writer killed between flushes ---------------------------------------------

struct Injection {
    plat_file_op op;
    uint32_t skip;
};

// The last round whose flush returned (0: the clusters were only journalled), and
// whether the store was closed.
struct Report {
    uint32_t round;
    uint32_t closed;
};

constexpr uint32_t ROUNDS = 5;

class FlushCrashTest : public FlushStoreTest, public ::testing::WithParamInterface<Injection> {};

TEST_P(FlushCrashTest, CompletedFlushesReadBackAndOpenClustersAreChecked) {
    create_and_open();
    ASSERT_TRUE(ok(tl_test::tag_clusters(store_, log_, 1, CLUSTERS, 0)));
    close(true);
    const Injection inject = GetParam();
    auto reports = run_child<Report>(inject.op, UINT32_MAX, 0, [&](int fd) {
        sq_strathom *store = nullptr;
        die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
        sq_transaction *transaction = nullptr;
        die_on(sq_transaction_start(store, log_, &transaction));
        // The first half of the clusters stay open in the session journal while they
        // change; the others are written without.
        array_t *numbers = tl_test::cluster_numbers({1, 2, 3});
        die_on(sq_session_journal_open_clusters(sq_transaction_get_session_journal(transaction), log_, numbers));
        report(fd, Report{0, 0});
        plat_file_test_fail(inject.op, EIO, inject.skip, 1000000, 0);
        for (uint32_t round = 1; round <= ROUNDS; ++round) {
            die_on(tl_test::tag_clusters(store, log_, 1, CLUSTERS, round));
            die_on(sq_flush_in_transaction(transaction, SQ_FLUSH_ALL, false, log_));
            report(fd, Report{round, 0});
        }
        die_on(sq_session_journal_close_clusters(sq_transaction_get_session_journal(transaction), log_, numbers));
        array_destroy(numbers);
        die_on(sq_transaction_finish(transaction, log_));
        die_on(sq_strathom_close(store, true, log_));
        report(fd, Report{ROUNDS, 1});
    });
    ASSERT_FALSE(reports.empty());  // the open and the journal come before the injected point
    const Report last = reports.back();
    captured_.clear();
    ASSERT_TRUE(ok(open()));
    EXPECT_EQ(unclean_, last.closed == 0);
    // A cluster checked at the open carries the integrity tag of the check instead of
    // the round's: the rounds are read back from the clusters that were not checked.
    const std::vector<uint32_t> tags = tl_test::cluster_tags(store_, log_, CLUSTERS);
    ASSERT_EQ(tags.size(), CLUSTERS);
    const std::vector<uint32_t> checked = tl_test::clusters_checked(captured_);
    const uint64_t integrity = sq_states_get(sq_strathom_get_states(store_), SQ_STATES_INTEGRITY_TAG);
    for (uint32_t n = 1; n <= CLUSTERS; ++n) {
        const uint32_t tag = tags[n - 1];
        if (std::find(checked.begin(), checked.end(), n) != checked.end()) {
            EXPECT_EQ(tag, integrity) << n;
        } else {
            EXPECT_GE(tag, last.round) << n;
            EXPECT_LE(tag, last.round + 1) << n;
        }
    }
    const std::vector<uint32_t> open_ones{1, 2, 3};
    if (last.closed != 0) {
        EXPECT_TRUE(checked.empty());
    } else if (last.round < ROUNDS) {
        EXPECT_EQ(checked, open_ones);
    } else {
        // Killed while finishing: the journal's closing write may have come first.
        EXPECT_TRUE(checked == open_ones || checked.empty());
    }
    // The check-point cleared the journal: the next open is clean.
    captured_.clear();
    reopen();
    EXPECT_FALSE(unclean_);
    EXPECT_TRUE(tl_test::clusters_checked(captured_).empty());
}

const Injection INJECTIONS[] = {
    {PLAT_FILE_OP_WRITE, 0}, {PLAT_FILE_OP_WRITE, 7},  {PLAT_FILE_OP_WRITE, 30}, {PLAT_FILE_OP_SYNC, 0},
    {PLAT_FILE_OP_SYNC, 9},  {PLAT_FILE_OP_SYNC, 25}, {PLAT_FILE_OP_RENAME, 2}, {PLAT_FILE_OP_WRITE, 100000},
};

std::string injection_name(const ::testing::TestParamInfo<Injection> &info) {
    static const char *const names[] = {"open", "read",  "write", "seek", "length", "truncate",
                                        "sync", "lock",  "close", "stat", "rename"};
    return std::string(names[info.param.op]) + "_" + std::to_string(info.param.skip);
}

INSTANTIATE_TEST_SUITE_P(Points, FlushCrashTest, ::testing::ValuesIn(INJECTIONS), injection_name);

}  // namespace

}  // namespace sq_flush_store_test
