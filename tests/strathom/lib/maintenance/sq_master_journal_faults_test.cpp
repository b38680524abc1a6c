// Journals across write failures: BLOBs stored in short sessions while the store's
// writes fail now and then leave, once the disk is well again, a clean close whose next
// open finds every journal empty, warns of nothing and still holds every BLOB stored.
// A session whose cluster write failed gives its journal back pending; the close that
// writes the cluster settles it, a close that cannot leaves it to the next open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maintenance/sq_verify.h"
#include "maintenance/sq_master_journal.h"
#include "platform/plat_file_fault.h"
#include "strathom/lib/blob/store_stream_fixture.h"
#include "strathom/lib/maintenance/store_recovery_support.h"
#include "support/file_faults.h"

namespace sq_master_journal_faults_test {

namespace {

using tl_test::Bytes;
using tl_test::ok;
using tl_test::random_bytes;

struct Faults {
    const char *name;
    const char *rule;  // fault rule text; the store's root is appended as its path
};

const Faults FAULTS[] = {
    {"writes", "op=write,errno=EIO,prob=0.05,seed=7"},
    {"syncs", "op=sync,errno=EIO,prob=0.05,seed=3"},
    {"journal_writes", "op=write,errno=EIO,prob=0.3,seed=5,path=*/journal/*"},
    {"first_journal_write", "op=write,errno=EIO,count=1,path=*/journal/*"},
    {"cluster_syncs", "op=sync,errno=EIO,prob=0.05,seed=3,path=*/clusters/*"},
    {"all", "op=all,errno=EIO,prob=0.05,seed=4"},
};

class JournalFaultsTest : public tl_test::StoreStreamTest, public ::testing::WithParamInterface<Faults> {
protected:
    void TearDown() override {
        plat_file_fault_clear();
        StoreStreamTest::TearDown();
    }
    // Stores one BLOB; false (the error dropped) when any step fails.
    bool try_store(uint32_t seed) {
        Bytes data = random_bytes(seed, 40000);
        sq_store_stream_t *stream = nullptr;
        errstack_t *error = sq_store_stream_open(session_, log_, &options_, &store_options_, nullptr, &stream);
        Bytes tag(tag_width());
        if (error == nullptr)
            error = sq_store_stream_write(stream, log_, data.data(), data.size(), true);
        if (error == nullptr)
            error = sq_store_stream_finish(stream, log_, tag.data());
        if (stream != nullptr)
            error = es_keep_first(error, sq_store_stream_destroy(stream, log_));
        const bool stored = error == nullptr;
        drop(error);
        if (stored)
            stored_.push_back(tag);
        return stored;
    }
    // A new session on the same store; the old one's end may fail with the disk.
    void next_session() {
        drop(sq_session_handle_destroy(session_, log_));
        session_ = nullptr;
        for (int tries = 0; session_ == nullptr && tries < 100; ++tries)
            drop(sq_session_handle_create(handle_, log_, &session_));
        ASSERT_NE(session_, nullptr);
    }
    static void drop(errstack_t *error) {
        if (error != nullptr)
            es_destroy(error);
    }
    std::vector<std::string> warnings() {
        std::vector<std::string> found;
        std::lock_guard<std::mutex> hold(captured_.mutex);
        for (const auto &[level, text] : captured_.lines)
            if (level >= LOG_LEVEL_WARNING)
                found.push_back(text);
        return found;
    }
    std::vector<Bytes> stored_;
};

TEST_P(JournalFaultsTest, ACleanCloseAfterFailedStoresLeavesNoJournalForTheNextOpen) {
    const std::string given = GetParam().rule;
    const std::string rule = given + (given.find("path=") != std::string::npos ? "" : ",path=" + root_ + "*");
    for (uint32_t seed = 1; seed <= 3; ++seed)
        ASSERT_TRUE(try_store(seed));
    ASSERT_TRUE(plat_file_fault_add_text(rule.c_str(), nullptr));
    int failed = 0;
    for (uint32_t seed = 10; seed < 70; ++seed) {
        failed += try_store(seed) ? 0 : 1;
        if (seed % 4 == 0) {
            ASSERT_NO_FATAL_FAILURE(next_session());
        }
    }
    EXPECT_GT(failed, 0);
    plat_file_fault_clear();
    close_session();
    captured_.clear();
    open_session();
    EXPECT_EQ(warnings(), std::vector<std::string>{});
    for (const Bytes &tag : stored_)
        EXPECT_TRUE(holds(tag));
    // Clusters, BLOB index and BLOB data check clean. (The reference passes may still
    // mend surplus references a failed store kept: it keeps rather than frees what a
    // record that may reach the disk names.)
    captured_.clear();
    int status = 0;
    EXPECT_TRUE(ok(sq_verify_run(sq_session_handle_get_transaction(session_), log_, SQ_VERIFY_DEPTH_DATA, false,
                                 nullptr, &status)));
    EXPECT_EQ(warnings(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Faults, JournalFaultsTest, ::testing::ValuesIn(FAULTS),
                         [](const ::testing::TestParamInfo<Faults> &info) { return std::string(info.param.name); });

class PendingJournalTest : public tl_test::StoreTest {
protected:
    void TearDown() override {
        plat_file_fault_clear();
        StoreTest::TearDown();
    }
    uint32_t slot_state() { return sq_master_journal_slot_state(sq_strathom_get_master_journal(store_), 0, nullptr); }
};

// Cluster 3 changed in a session whose write of it fails: its journal goes back
// pending. A close that writes the cluster settles it; a close on a disk that still
// fails keeps it, and the next open recovers the cluster as after an unclean stop.
TEST_F(PendingJournalTest, IsSettledByTheCloseThatWritesItsClustersAndKeptByOneThatCannot) {
    const struct {
        const char *name;
        bool disk_well_at_close;
    } cases[] = {{"disk well again", true}, {"disk still failing", false}};
    ASSERT_TRUE(ok(create()));
    uint32_t tag = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ok(open()));
        ++tag;
        sq_transaction *transaction = nullptr;
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
        sq_session_journal *journal = sq_transaction_get_session_journal(transaction);
        array_t *numbers = tl_test::cluster_numbers({3});
        ASSERT_TRUE(ok(sq_session_journal_open_clusters(journal, log_, numbers)));
        array_destroy(numbers);
        ASSERT_TRUE(ok(tl_test::tag_clusters(store_, log_, 3, 3, tag)));
        ASSERT_TRUE(ok(sq_session_journal_close_cluster(journal, log_, 3)));
        const uint32_t id = tl_test::add_file_fault("*/clusters/*", PLAT_FILE_OP_WRITE, EIO, 0);
        ASSERT_NE(id, 0u);
        errstack_t *error = sq_transaction_finish(transaction, log_);
        EXPECT_NE(error, nullptr);
        if (error != nullptr)
            es_destroy(error);
        EXPECT_EQ(slot_state(), SQ_JOURNAL_SLOT_PENDING);
        if (c.disk_well_at_close) {
            plat_file_fault_remove(id);
            close(true);
        } else {
            error = sq_strathom_close(store_, true, log_);
            EXPECT_NE(error, nullptr);
            if (error != nullptr)
                es_destroy(error);
            sq_strathom_free(store_);
            store_ = nullptr;
            plat_file_fault_remove(id);
        }
        captured_.clear();
        ASSERT_TRUE(ok(open()));
        EXPECT_EQ(unclean_, !c.disk_well_at_close);
        EXPECT_EQ(captured_.has(LOG_LEVEL_WARNING, "Journal is not empty."), !c.disk_well_at_close);
        EXPECT_EQ(tl_test::clusters_checked(captured_),
                  c.disk_well_at_close ? std::vector<uint32_t>{} : std::vector<uint32_t>{3});
        EXPECT_EQ(slot_state(), SQ_JOURNAL_SLOT_FREE);
        if (c.disk_well_at_close) {
            EXPECT_EQ(tl_test::cluster_tags(store_, log_, 3).back(), tag);
        }
        close(true);
    }
}

}  // namespace

}  // namespace sq_master_journal_faults_test
