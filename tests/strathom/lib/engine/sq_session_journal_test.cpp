// The session journal over a real master journal, with a stand-in for the cluster
// cache that says which clusters are written out.
#include "engine/sq_session_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "containers/array.h"
#include "maintenance/sq_journal.h"
#include "maintenance/sq_master_journal.h"
#include "platform/plat_file.h"
#include "strathom/lib/maintenance/journal_fixture.h"
#include "support/file_faults.h"

namespace sq_session_journal_test {

namespace {

using tl_test::ok;

// The set of written numbers is the whole state of this fake. A cluster gets into it when the
// journal calls write_out, or when a test inserts the number to act as a cache that wrote the
// cluster on its own.
class FakeClusters final : public sq_session_journal_clusters_t {
public:
    bool is_active() override { return true; }
    bool is_written(uint32_t cluster) override { return written.count(cluster) != 0; }
    errstack_t *write_out(log_t *, const array_t *clusters) override {
        for (uwide i = 0; i < array_get_length(clusters); ++i)
            written.insert(*static_cast<const uint32_t *>(array_get(clusters, i)));
        // A null error stack means success, so writing out cannot fail in these tests.
        return nullptr;
    }
    std::set<uint32_t> written;
};

// Gives each test an open master journal and one session journal created from it. A test may
// destroy and recreate the session journal, but must leave journal_ either valid or null for
// TearDown.
class SessionJournalTest : public tl_test::JournalTest {
protected:
    void SetUp() override {
        JournalTest::SetUp();
        root_ = dir_ + "/";
        std::filesystem::create_directory(root_ + "journal");
        ASSERT_TRUE(ok(sq_master_journal_open(log_, root_.c_str(), settings_, statistics_, states_,
                                              path("states.dat").c_str(), nullptr, &master_)));
        ASSERT_TRUE(ok(sq_session_journal_create(settings_, log_, &clusters_, master_, &journal_)));
    }
    void TearDown() override {
        // The session journal goes back before the master journal it came from is closed.
        // Destroying it with open entries aborts the process, so a test has to close what it
        // opened before it ends.
        if (journal_ != nullptr) {
            EXPECT_TRUE(ok(sq_session_journal_destroy(journal_, log_)));
        }
        EXPECT_TRUE(ok(sq_master_journal_close(master_, log_)));
        JournalTest::TearDown();
    }
    // Records of one kind and state in the journal as written so far.
    size_t records(uint32_t kind, uint32_t state) {
        size_t n = 0;
        const array_t *entries = journal_->journal->entries;
        for (uwide i = 0; i < array_get_length(entries); ++i) {
            const auto *e = static_cast<const sq_journal_entry_t *>(array_get(entries, i));
            // The condition adds 1 when kind and state both match and 0 otherwise.
            n += e->kind == kind && e->state == state;
        }
        return n;
    }

    std::string root_;
    sq_master_journal_t *master_ = nullptr;
    // The journal is created with a pointer to this object, so the fake has to live until the
    // journal is destroyed in TearDown.
    FakeClusters clusters_;
    sq_session_journal *journal_ = nullptr;
};

}  // namespace

// Two opens with a close between them must leave one opening record, not two. It is counted while
// the BLOB is open for the second time.
TEST_F(SessionJournalTest, OpenCloseOpenOfOneBlobWritesOneOpenRecord) {
    sq_blob_tag_t t = tag(3);
    ASSERT_TRUE(ok(sq_session_journal_open_blob(journal_, log_, &t)));
    ASSERT_TRUE(ok(sq_session_journal_close_blob(journal_, log_, &t)));
    ASSERT_TRUE(ok(sq_session_journal_open_blob(journal_, log_, &t)));
    EXPECT_EQ(records(SQ_JOURNAL_KIND_BLOB, SQ_JOURNAL_STATE_OPEN), 1u);
    ASSERT_TRUE(ok(sq_session_journal_close_blob(journal_, log_, &t)));
    sq_blob_tag_finalise(&t);
}

TEST_F(SessionJournalTest, ABlobClosedBeforeItsClusterIsRetiredOnlyWithTheWrittenCluster) {
    sq_blob_tag_t t = tag(5);
    array_t *c = clusters({9});
    // The cluster is opened before the BLOB, which makes it the older entry. That order is what
    // lets it hold the BLOB back after the BLOB is closed.
    ASSERT_TRUE(ok(sq_session_journal_open_clusters(journal_, log_, c)));
    ASSERT_TRUE(ok(sq_session_journal_open_blob(journal_, log_, &t)));
    ASSERT_TRUE(ok(sq_session_journal_close_blob(journal_, log_, &t)));
    EXPECT_EQ(journal_->blobs.size(), 1u);  // cluster 9 is older and still open
    ASSERT_TRUE(ok(sq_session_journal_close_cluster(journal_, log_, 9)));
    EXPECT_EQ(journal_->blobs.size(), 1u);  // closed but not written
    // Flush has the closed cluster written out: nothing else in this test puts 9 into the fake's
    // set. With 9 written, the cluster entry and the BLOB waiting behind it can both go.
    ASSERT_TRUE(ok(sq_session_journal_flush(journal_, log_)));
    EXPECT_TRUE(clusters_.written.count(9));
    EXPECT_TRUE(journal_->blobs.empty());
    EXPECT_TRUE(journal_->cluster_entries.empty());
    // With no entry left there is nothing to order against, and the sequence starts again from 0.
    EXPECT_EQ(journal_->next_sequence, 0u);
    EXPECT_TRUE(sq_journal_is_empty(journal_->journal));
    array_destroy(c);
    sq_blob_tag_finalise(&t);
}

// Clusters 4 and 6 are opened three times here, yet the count of opening records stays at 2, one
// for each cluster. The second open finds the entries closed, the third finds them written.
TEST_F(SessionJournalTest, ReopeningAClosedOrWrittenClusterWritesNoSecondRecordAndFlushRetiresIt) {
    array_t *c = clusters({4, 6});
    ASSERT_TRUE(ok(sq_session_journal_open_clusters(journal_, log_, c)));
    ASSERT_TRUE(ok(sq_session_journal_close_clusters(journal_, log_, c)));
    ASSERT_TRUE(ok(sq_session_journal_open_clusters(journal_, log_, c)));
    EXPECT_EQ(records(SQ_JOURNAL_KIND_CLUSTER, SQ_JOURNAL_STATE_OPEN), 2u);
    ASSERT_TRUE(ok(sq_session_journal_close_clusters(journal_, log_, c)));
    // Written out: the open records stay for the next BLOB that fills the clusters.
    sq_session_journal_forget_clusters(journal_, c);
    EXPECT_EQ(journal_->cluster_entries.size(), 2u);
    // The fake was never told that 4 or 6 is written, so the state comes from
    // sq_session_journal_forget_clusters alone.
    EXPECT_EQ(journal_->cluster_entries[4].state, SQ_SESSION_JOURNAL_WRITTEN);
    ASSERT_TRUE(ok(sq_session_journal_open_clusters(journal_, log_, c)));
    EXPECT_EQ(records(SQ_JOURNAL_KIND_CLUSTER, SQ_JOURNAL_STATE_OPEN), 2u);
    // Closing and forgetting leave no closing record so far, which is why reopening needs no new
    // opening record.
    EXPECT_EQ(records(SQ_JOURNAL_KIND_CLUSTER, SQ_JOURNAL_STATE_CLOSED), 0u);
    ASSERT_TRUE(ok(sq_session_journal_close_clusters(journal_, log_, c)));
    sq_session_journal_forget_clusters(journal_, c);
    // Flush also retires entries in the written state, not just closed ones, and leaves the
    // journal empty.
    ASSERT_TRUE(ok(sq_session_journal_flush(journal_, log_)));
    EXPECT_TRUE(journal_->cluster_entries.empty());
    EXPECT_TRUE(sq_journal_is_empty(journal_->journal));
    array_destroy(c);
}

TEST_F(SessionJournalTest, AWrittenClusterKeptOpenHoldsBackNoBlobAndGoesAtDestroy) {
    sq_blob_tag_t t = tag(7);
    array_t *c = clusters({3});
    ASSERT_TRUE(ok(sq_session_journal_open_clusters(journal_, log_, c)));
    ASSERT_TRUE(ok(sq_session_journal_close_clusters(journal_, log_, c)));
    // Marks cluster 3 as written without telling the journal, which has to find out by asking
    // is_written.
    clusters_.written.insert(3);
    ASSERT_TRUE(ok(sq_session_journal_open_blob(journal_, log_, &t)));
    ASSERT_TRUE(ok(sq_session_journal_close_blob(journal_, log_, &t)));
    // Cluster 3 is older than the BLOB but already written, so the BLOB is retired without a
    // flush. The cluster's own entry stays, now in the written state.
    EXPECT_TRUE(journal_->blobs.empty());
    EXPECT_EQ(journal_->cluster_entries[3].state, SQ_SESSION_JOURNAL_WRITTEN);
    // Reopened for the next BLOB, the cluster holds back only BLOBs after it.
    ASSERT_TRUE(ok(sq_session_journal_open_clusters(journal_, log_, c)));
    ASSERT_TRUE(ok(sq_session_journal_close_clusters(journal_, log_, c)));
    sq_session_journal_forget_clusters(journal_, c);
    // A written entry may still be present at destroy; it is open entries that are forbidden.
    ASSERT_TRUE(ok(sq_session_journal_destroy(journal_, log_)));
    // Given back empty, the journal is lent again rather than kept for recovery.
    ASSERT_TRUE(ok(sq_session_journal_create(settings_, log_, &clusters_, master_, &journal_)));
    // A count of 1 shows that the second create got the same journal back. Had the first been kept
    // for recovery, a second one would have been needed.
    EXPECT_EQ(sq_master_journal_get_count(master_), 1u);
    EXPECT_TRUE(sq_journal_is_empty(journal_->journal));
    array_destroy(c);
    sq_blob_tag_finalise(&t);
}

TEST_F(SessionJournalTest, SessionsOfOneBlobEachWriteTheJournalOnceABlob) {
    // As the mount stores files: a session each, which takes the clusters of its batch,
    // stores one BLOB and commits. The commit leaves the closing records for the next
    // write; the next session's clusters, open in the file still, need none; its BLOB's
    // opening record is the one write, and carries the closing records along. The file
    // always names the last session's BLOB and clusters, and no earlier BLOB.
    const std::string file = sq_journal_get_path(journal_->journal);
    // Reads the journal file through a second journal object, so the result is what a reopened
    // store would find and not what journal_ holds in memory. Returns the number of open BLOBs and
    // the open cluster numbers; the comparison with {9, 10} depends on their order too.
    const auto on_disk = [&]() {
        sq_journal_t *read = nullptr;
        // EXPECT is used because the fatal ASSERT macros return without a value, which a lambda
        // returning a pair cannot do.
        EXPECT_TRUE(ok(sq_journal_open(file.c_str(), log_, settings_, statistics_, false, &read)));
        std::pair<size_t, std::vector<uint32_t>> found{};
        array_t *blobs = sq_journal_get_open_blobs(read);
        found.first = array_get_length(blobs);
        array_destroy(blobs);
        array_t *open = sq_journal_get_open_clusters(read);
        for (uwide i = 0; i < array_get_length(open); ++i)
            found.second.push_back(*static_cast<const uint32_t *>(array_get(open, i)));
        array_destroy(open);
        EXPECT_TRUE(ok(sq_journal_close(read, log_, true)));
        return found;
    };
    // Every session takes the same clusters, 9 and 10, but a BLOB of its own, with tags made from
    // 20 to 23.
    for (uint32_t session = 0; session < 4; ++session) {
        SCOPED_TRACE(session);
        // SetUp has already created the journal for session 0.
        if (session != 0) {
            ASSERT_TRUE(ok(sq_session_journal_create(settings_, log_, &clusters_, master_, &journal_)));
        }
        // Renames stand for writes of the journal file. The counter runs on across sessions, so
        // each session compares against its value at the start.
        const uint64_t renames = plat_file_test_calls(PLAT_FILE_OP_RENAME);
        array_t *batch = clusters({9, 10});
        ASSERT_TRUE(ok(sq_session_journal_open_clusters(journal_, log_, batch)));
        sq_blob_tag_t t = tag(20 + session);
        ASSERT_TRUE(ok(sq_session_journal_open_blob(journal_, log_, &t)));
        // Session 0 writes twice, once for the clusters and once for the BLOB. Later sessions find
        // 9 and 10 still open in the file and write once, for the BLOB.
        EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_RENAME) - renames, session == 0 ? 2u : 1u);
        EXPECT_EQ(on_disk(), std::make_pair(size_t{1}, std::vector<uint32_t>{9, 10}));
        ASSERT_TRUE(ok(sq_session_journal_close_clusters(journal_, log_, batch)));
        ASSERT_TRUE(ok(sq_session_journal_close_blob(journal_, log_, &t)));
        ASSERT_TRUE(ok(sq_session_journal_flush(journal_, log_)));
        // The journal in memory is empty here, while the file read below still names the BLOB and
        // both clusters: the closing records have not been written yet.
        EXPECT_TRUE(sq_journal_is_empty(journal_->journal));
        ASSERT_TRUE(ok(sq_session_journal_destroy(journal_, log_)));
        // Cleared so that TearDown does not destroy the journal a second time.
        journal_ = nullptr;
        // Same numbers as before the closes, so closing, flushing and destroying caused no write
        // of their own.
        EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_RENAME) - renames, session == 0 ? 2u : 1u);
        EXPECT_EQ(on_disk(), std::make_pair(size_t{1}, std::vector<uint32_t>{9, 10}));
        array_destroy(batch);
        sq_blob_tag_finalise(&t);
    }
    // The close of the store writes the closing records: nothing stays named.
    EXPECT_TRUE(ok(sq_master_journal_close(master_, log_)));
    // Opening again loads whatever the close left behind, and also gives TearDown a valid master
    // journal to close.
    ASSERT_TRUE(ok(sq_master_journal_open(log_, root_.c_str(), settings_, statistics_, states_,
                                          path("states.dat").c_str(), nullptr, &master_)));
    EXPECT_TRUE(sq_master_journal_none_loaded(master_));
}

TEST_F(SessionJournalTest, WrittenClustersPastTheBoundAreAllRetired) {
    std::vector<uint32_t> numbers;
    // One cluster more than the bound, the smallest number that cannot all be kept.
    for (uint32_t n = 1; n <= SQ_SESSION_JOURNAL_KEPT_CLUSTERS + 1; ++n)
        numbers.push_back(n);
    array_t *c = array_create(sizeof(uint32_t));
    for (uint32_t n : numbers)
        array_append(c, &n);
    ASSERT_TRUE(ok(sq_session_journal_open_clusters(journal_, log_, c)));
    ASSERT_TRUE(ok(sq_session_journal_close_clusters(journal_, log_, c)));
    sq_session_journal_forget_clusters(journal_, c);
    EXPECT_LE(journal_->cluster_entries.size(), SQ_SESSION_JOURNAL_KEPT_CLUSTERS);
    // Every entry that was dropped must have left one closing record, so kept entries and closing
    // records together make up the bound plus one. Within the bound no such record is written, as
    // the reopening test shows.
    EXPECT_EQ(records(SQ_JOURNAL_KIND_CLUSTER, SQ_JOURNAL_STATE_CLOSED),
              numbers.size() - journal_->cluster_entries.size());
    array_destroy(c);
}

// An opening record whose write fails is withdrawn: the caller changes nothing under
// it, so the journal goes back to the master journal empty and the file written next
// holds nothing open, whichever step of the write failed.
TEST_F(SessionJournalTest, AnOpeningRecordWhoseWriteFailsIsWithdrawn) {
    enum Open { blob, blob_unsettled, cluster };
    // Each case pairs the call that makes the opening record with the file operation that fails
    // during it.
    const struct {
        const char *name;
        Open open;
        plat_file_op op;
    } cases[] = {
        {"BLOB, write", blob, PLAT_FILE_OP_WRITE},
        {"BLOB, sync", blob, PLAT_FILE_OP_SYNC},
        {"BLOB settled later, write", blob_unsettled, PLAT_FILE_OP_WRITE},
        {"clusters, write", cluster, PLAT_FILE_OP_WRITE},
        {"clusters, rename", cluster, PLAT_FILE_OP_RENAME},
    };
    uint8_t seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = sq_journal_get_path(journal_->journal);
        // The seed moves on between the tag and the clusters: the first case uses tag 1 with
        // clusters 2 and 42, the second tag 2 with clusters 3 and 43. No case meets a tag or
        // cluster number of an earlier one.
        sq_blob_tag_t t = tag(seed++);
        array_t *numbers = clusters({seed, 40u + seed});
        // The pattern limits the fault to paths with "journal" in them.
        const uint32_t id = tl_test::add_file_fault("*journal*", c.op, EIO, 1);
        ASSERT_NE(id, 0u);
        errstack_t *error = c.open == cluster          ? sq_session_journal_open_clusters(journal_, log_, numbers)
                            : c.open == blob_unsettled ? sq_session_journal_open_blob_unsettled(journal_, log_, &t)
                                                       : sq_session_journal_open_blob(journal_, log_, &t);
        // One hit proves that the call reached the chosen operation and that the error below comes
        // from the injected fault.
        EXPECT_EQ(plat_file_fault_hits(id), 1u);
        plat_file_fault_remove(id);
        ASSERT_NE(error, nullptr);
        es_destroy(error);
        // An entry still counted as open would make the destroy further down abort.
        EXPECT_EQ(journal_->open_count, 0u);
        EXPECT_TRUE(sq_journal_is_empty(journal_->journal));
        // The journal has to be usable after the failure: this flush must succeed, and the file is
        // then read back to see that the withdrawn record did not reach it.
        ASSERT_TRUE(ok(sq_session_journal_flush(journal_, log_)));
        sq_journal_t *read = nullptr;
        ASSERT_TRUE(ok(sq_journal_open(file.c_str(), log_, settings_, statistics_, false, &read)));
        EXPECT_TRUE(sq_journal_is_empty(read));
        EXPECT_TRUE(ok(sq_journal_close(read, log_, true)));
        // Given back and lent again: free, not pending.
        ASSERT_TRUE(ok(sq_session_journal_destroy(journal_, log_)));
        journal_ = nullptr;
        EXPECT_EQ(sq_master_journal_slot_state(master_, 0, nullptr), SQ_JOURNAL_SLOT_FREE);
        // Provides the journal for the next case, or for TearDown after the last one.
        ASSERT_TRUE(ok(sq_session_journal_create(settings_, log_, &clusters_, master_, &journal_)));
        array_destroy(numbers);
        sq_blob_tag_finalise(&t);
    }
}

TEST_F(SessionJournalTest, DestroyingWithOpenEntriesIsABrokenInvariant) {
    array_t *c = clusters({2});
    ASSERT_TRUE(ok(sq_session_journal_open_clusters(journal_, log_, c)));
    // The death test runs its statement in a child process, so here the journal still exists with
    // cluster 2 open. It must be closed below, or the destroy in TearDown would abort in the same
    // way.
    EXPECT_DEATH({ (void)sq_session_journal_destroy(journal_, log_); }, "Open entries in journal.");
    ASSERT_TRUE(ok(sq_session_journal_close_clusters(journal_, log_, c)));
    array_destroy(c);
}

}  // namespace sq_session_journal_test
