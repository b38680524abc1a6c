// Online reference verify on a real store: BLOBs are recorded over chunklets in
// clusters of the test's choosing, counts are spoiled, and a run through the work
// queue must leave every count equal to what a walk over the BLOB lists finds.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "containers/array.h"
#include "engine/sq_strathom.h"
#include "hash/sf_md5.h"
#include "maintenance/sq_verify_references_online.h"
#include "maintenance/sq_work_queue.h"
#include "settings/sq_settings_array.h"
#include "strathom/lib/maintenance/verify_references_online_fixture.h"
#include "support/assert_capture.h"

namespace sq_verify_references_online_test {

namespace {

using rcvol_test::Ref;
using rcvol_test::VerifyReferencesOnlineTest;
using tl_test::Bytes;
using tl_test::ok;

// Two counts are spoiled upwards, one on a chunklet a BLOB lists and one on a chunklet no BLOB
// lists, so the run has to correct the first and bring the second to zero. A null list means the
// whole pool.
TEST_F(VerifyReferencesOnlineTest, AFullRunLeavesTheCountsTheBlobListsHold) {
    const auto c = clusters(3, 3);
    // A references every chunklet of clusters 1 and 2 once; B (stored twice) shares
    // two of A's and one of cluster 3.
    record(0xA1, {c[0][0], c[0][1], c[0][2], c[1][0], c[1][1], c[1][2]});
    record(0xB2, {c[0][1], c[1][2], c[2][0]}, 2);
    spoil(c[0][0], 7);
    spoil(c[2][1], 5);  // referenced by nothing
    write_and_drop();
    ASSERT_EQ(phase(), SQ_RCVOL_PHASE_IDLE);
    ASSERT_TRUE(ok(run(nullptr)));
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_IDLE);
    EXPECT_EQ(sq_states_get(sq_strathom_get_states(store_), SQ_STATES_RCVOL_BATCH_IN_PROGRESS), 0u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "RCVOL has been triggered."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "RCVOL is verifying the cluster table."));
    // Unmodified clusters leave the cache first, so that the counts checked below are not read
    // from copies cached earlier.
    sq_cluster_cache_drop_unmodified(cache());
    // Each count is the sum of stores over the BLOBs that list the chunklet. (0, 1) and (1, 2) get
    // 1 from A and 2 from B, which makes 3; (2, 0) gets 2 from B alone; (0, 0) falls from the
    // spoiled 7 to 1 and (2, 1) from 5 to 0.
    const std::map<std::pair<int, int>, uint32_t> expected = {
        {{0, 0}, 1}, {{0, 1}, 3}, {{0, 2}, 1}, {{1, 0}, 1}, {{1, 1}, 1},
        {{1, 2}, 3}, {{2, 0}, 2}, {{2, 1}, 0}, {{2, 2}, 0}};
    for (const auto &[at, count] : expected)
        EXPECT_EQ(count_of(c[at.first][at.second]), count) << at.first << "," << at.second;
}

TEST_F(VerifyReferencesOnlineTest, ThePhaseSurvivesARestartAndAResumeFinishesIt) {
    const auto c = clusters(2, 2);
    record(0x11, {c[0][0], c[1][0], c[1][1]});
    record(0x22, {c[1][0]});
    spoil(c[1][0], 9);
    write_and_drop();
    // With false as second argument the run stops once the pool is prepared. No rebuild job
    // follows, which gives the same state as a restart between the two phases.
    ASSERT_TRUE(ok(run(nullptr, false)));
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_REBUILDING);
    EXPECT_TRUE(sq_verify_references_online_is_busy(sq_strathom_get_states(store_)));
    // Preparing has already reset the count, so the spoiled 9 reads 0 although two BLOBs list the
    // chunklet. The true value comes back only with the rebuild.
    EXPECT_EQ(count_of(c[1][0]), 0u);
    reopen();
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_REBUILDING);
    // The same call that starts a new run from Idle resumes here, because the phase kept in the
    // states is Rebuilding.
    ASSERT_TRUE(ok(run(nullptr)));
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_IDLE);
    sq_cluster_cache_drop_unmodified(cache());
    EXPECT_EQ(count_of(c[0][0]), 1u);
    EXPECT_EQ(count_of(c[0][1]), 0u);
    // Listed by both BLOBs, 0x11 and 0x22, hence 2; the spoiled 9 leaves no trace.
    EXPECT_EQ(count_of(c[1][0]), 2u);
    EXPECT_EQ(count_of(c[1][1]), 1u);
}

// With reference counting off a count only says whether a chunklet is used. Chunklet 0 is
// referenced 3 + 2 = 5 times and chunklet 1 three times, yet both must end at 1.
TEST_F(VerifyReferencesOnlineTest, WithoutReferenceCountingEveryCountedChunkletGetsOne) {
    set(SQ_SETTINGS_REFERENCE_COUNTING, 0);
    const auto c = clusters(1, 2);
    record(0x31, {c[0][0], c[0][1]}, 3);
    record(0x32, {c[0][0]}, 2);
    write_and_drop();
    ASSERT_TRUE(ok(run(nullptr)));
    sq_cluster_cache_drop_unmodified(cache());
    EXPECT_EQ(count_of(c[0][0]), 1u);
    EXPECT_EQ(count_of(c[0][1]), 1u);
}

TEST_F(VerifyReferencesOnlineTest, CountsSaturateAtTheChunkletTenureThreshold) {
    set(SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD, 4);
    const auto c = clusters(1, 3);
    // Chunklet 0 is referenced 3 + 3 = 6 times, chunklet 1 three times, chunklet 2 four.
    record(0x41, {c[0][0], c[0][1]}, 3);
    record(0x42, {c[0][0], c[0][2]}, 3);
    record(0x43, {c[0][2]}, 1);
    // One count is spoiled below its true value and one above, so the run must correct both ways:
    // 1 rises to 4, where the threshold cuts off the sum of 6, and 9 falls to 3, which stays under
    // the threshold.
    spoil(c[0][0], 1);
    spoil(c[0][1], 9);
    write_and_drop();
    ASSERT_TRUE(ok(run(nullptr)));
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_IDLE);
    sq_cluster_cache_drop_unmodified(cache());
    EXPECT_EQ(count_of(c[0][0]), 4u);
    EXPECT_EQ(count_of(c[0][1]), 3u);
    // The sum of 3 + 1 meets the threshold exactly, the boundary case where saturating must change
    // nothing.
    EXPECT_EQ(count_of(c[0][2]), 4u);
}

TEST_F(VerifyReferencesOnlineTest, AListAlsoTakesClustersAnEarlierRunPrepared) {
    const auto c = clusters(9, 1);
    std::vector<Ref> all;
    for (const auto &cluster : c)
        all.push_back(cluster[0]);
    record(0x41, all);
    record(0x42, {c[4][0], c[8][0]});
    // Cluster numbers start at 1 while the indexes of c start at 0, so c[4] is cluster 5, c[8]
    // cluster 9 and c[2] cluster 3. The literal numbers used below rest on this.
    ASSERT_EQ(c[4][0].cluster, 5u);
    ASSERT_EQ(c[8][0].cluster, 9u);
    // Cluster 9 still carries an earlier run's marks; cluster 3 a wrong count that a
    // run over {5} must not touch.
    sq_cluster_t *held = nullptr;
    // The check-out is paired with a check-in that asks for write-back; without that the flag set
    // in between would not be certain to reach the store, and the run finds cluster 9 by this flag
    // alone, as the list names only 5.
    ASSERT_TRUE(ok(sq_cluster_cache_check_out(cache(), log_, 9, 0, &held)));
    sq_cluster_set_chunklet_flags(held, 0, SQ_CHUNKLET_FLAG_RECOUNT, true);
    ASSERT_TRUE(ok(sq_cluster_cache_check_in(cache(), log_, held, SQ_CLUSTER_CACHE_WRITE_BACK)));
    spoil(c[2][0], 6);
    spoil(c[4][0], 6);
    write_and_drop();
    const std::vector<uint32_t> list = {5};
    ASSERT_TRUE(ok(run(&list)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION,
                              "Cluster number 9 will also be verified because it was prepared by a previous RCVOL "
                              "operation."));
    sq_cluster_cache_drop_unmodified(cache());
    // Clusters 5 and 9 are each listed by both BLOBs, so their counts are rebuilt to 2. Cluster 3
    // keeps its wrong 6, although one BLOB lists it, because it is neither in the list nor marked.
    EXPECT_EQ(count_of(c[4][0]), 2u);
    EXPECT_EQ(count_of(c[8][0]), 2u);
    EXPECT_EQ(count_of(c[2][0]), 6u);
}

TEST_F(VerifyReferencesOnlineTest, AJobTheQueueCancelsStaysInRebuildingAndAResumeFinishesIt) {
    set(SQ_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE, 1);
    // Enough one-BLOB batches that the cancel lands while they run: with 24 a job on
    // an idle machine sometimes finished them first.
    constexpr int kBlobs = 144;
    const auto c = clusters(2, 4);
    // Tags run from 0x60 to 0xEF, so the cast never wraps and no two BLOBs share a tag. Each BLOB
    // lists one chunklet in either cluster: BLOB 0 takes (0, 0) and (1, 3), BLOB 1 takes (1, 1)
    // and (0, 0).
    for (uint8_t b = 0; b < kBlobs; ++b)
        record(static_cast<uint8_t>(0x60 + b), {c[b % 2][b % 4], c[(b + 1) % 2][(b + 3) % 4]});
    write_and_drop();
    // The run is started by hand and not through run(), because the job has to be cancelled while
    // it still works.
    sq_transaction *transaction = own_transaction();
    captured_.clear();
    ASSERT_TRUE(ok(sq_verify_references_online_start(transaction, log_, sq_strathom_get_statistics(store_), nullptr,
                                                     true)));
    finish(transaction);
    // Zero stands for not found: sscanf leaves the variable alone on lines that don't match, and
    // the assertion after the loop catches a start that logged no job number.
    unsigned long long job = 0;
    {
        // The job may log from another thread while the lines are read, so the capture's mutex is
        // held. The block ends before the queue is called, since those calls are given the same
        // log.
        std::lock_guard<std::mutex> hold(captured_.mutex);
        for (const auto &line : captured_.lines)
            std::sscanf(line.second.c_str(), "Verifying chunklet reference counts online - job number %llu.", &job);
    }
    ASSERT_NE(job, 0u);
    sq_work_queue_t *queue = sq_strathom_get_work_queue(store_);
    sq_work_queue_cancel(queue, job, log_);
    // Cancelling doesn't by itself mean the job has ended. Waiting for it makes the phase checked
    // next the one the job left behind.
    sq_work_queue_wait_job(queue, job, log_);
    // BLOBs still ask for their references: only a resume may count them.
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_REBUILDING);
    ASSERT_TRUE(ok(run(nullptr)));
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_IDLE);
    sq_cluster_cache_drop_unmodified(cache());
    // The expected counts repeat the formula that built the BLOBs. Cluster and row always have the
    // same parity, so only (0, 0), (0, 2), (1, 1) and (1, 3) are used, each by two of every four
    // BLOBs: 144 / 4 * 2 = 72.
    std::map<std::pair<int, int>, uint32_t> expected;
    for (int b = 0; b < kBlobs; ++b) {
        ++expected[{b % 2, b % 4}];
        ++expected[{(b + 1) % 2, (b + 3) % 4}];
    }
    // Indexing the map creates a zero for a chunklet no BLOB lists, so the unused four are checked
    // too. The extra parentheses keep the macro from splitting its argument at the comma in the
    // braces.
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(count_of(c[k][i]), (expected[{k, i}])) << k << "," << i;
}

// Two BLOBs over two clusters, prepared and left in Rebuilding as a restart finds it.
class InterruptedRebuildTest : public VerifyReferencesOnlineTest {
protected:
    void SetUp() override {
        VerifyReferencesOnlineTest::SetUp();
        c_ = clusters(2, 3);
        record(0x51, {c_[0][0], c_[0][1], c_[1][0]});
        record(0x52, {c_[0][1], c_[1][2]}, 2);
        write_and_drop();
        // A fatal failure in SetUp keeps the test body from running, so each test can rely on a
        // prepared pool with its counts at zero.
        ASSERT_TRUE(ok(run(nullptr, false)));
        ASSERT_EQ(phase(), SQ_RCVOL_PHASE_REBUILDING);
    }
    uint64_t mark() { return sq_states_get(sq_strathom_get_states(store_), SQ_STATES_RCVOL_BATCH_IN_PROGRESS); }
    // Holds only if every BLOB was counted exactly once per store: (0, 1) gets 1 from 0x51 and 2
    // from 0x52. A BLOB counted twice shows up as a count too high.
    void expect_exact_counts() {
        sq_cluster_cache_drop_unmodified(cache());
        const std::map<std::pair<int, int>, uint32_t> expected = {{{0, 0}, 1}, {{0, 1}, 3}, {{0, 2}, 0},
                                                                  {{1, 0}, 1}, {{1, 1}, 0}, {{1, 2}, 2}};
        for (const auto &[at, count] : expected)
            EXPECT_EQ(count_of(c_[at.first][at.second]), count) << at.first << "," << at.second;
    }
    static constexpr const char *kPreparedAgain =
        "RCVOL was interrupted while it rebuilt a batch of reference counts. The pool is prepared again.";
    std::vector<std::vector<Ref>> c_;
};

TEST_F(InterruptedRebuildTest, AResumeAfterABatchStoppedBetweenCountsAndHeadersPreparesAgain) {
    // A batch counted BLOB 0x51 durably and stopped before its header stopped asking:
    // the BLOB still carries flag 1024 and the batch's mark is on disk.
    begin();
    // These three are exactly the chunklets of 0x51, each given the 1 that BLOB adds. Counting on
    // from here would add it again and end at 2, 4 and 2 instead of 1, 3 and 1.
    spoil(c_[0][0], 1);
    spoil(c_[0][1], 1);
    spoil(c_[1][0], 1);
    write_and_drop();
    end();
    sq_states_set(sq_strathom_get_states(store_), SQ_STATES_RCVOL_BATCH_IN_PROGRESS, 1);
    // Reopening makes the resume depend on the mark read back from the states file and not on the
    // value just set in memory.
    reopen();
    ASSERT_EQ(mark(), 1u);
    ASSERT_EQ(phase(), SQ_RCVOL_PHASE_REBUILDING);
    ASSERT_TRUE(ok(run(nullptr)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE, kPreparedAgain));
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_IDLE);
    EXPECT_EQ(mark(), 0u);
    expect_exact_counts();
}

TEST_F(InterruptedRebuildTest, AResumeInTheSameRunAfterAFailedBatchPreparesAgain) {
    // A batch that failed while it updated its BLOB headers leaves its mark set in the
    // running store; the next resume must not count on from there either.
    begin();
    // Only one of the BLOB's counts is in place. Counting on would give 1 + 1 + 2 = 4 for this
    // chunklet where 3 is right.
    spoil(c_[0][1], 1);
    write_and_drop();
    end();
    // There is no reopen after this, unlike in the test before: the resume must notice the mark in
    // the states of the store that is still open.
    sq_states_set(sq_strathom_get_states(store_), SQ_STATES_RCVOL_BATCH_IN_PROGRESS, 1);
    ASSERT_TRUE(ok(run(nullptr)));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_NOTICE, kPreparedAgain));
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_IDLE);
    EXPECT_EQ(mark(), 0u);
    expect_exact_counts();
}

TEST_F(InterruptedRebuildTest, AStoreWrittenBeforeTheMarkExistedResumesWhereItStopped) {
    close(true);
    // The states file as the previous program wrote it: 42 values.
    const std::string path = file("admin/states.dat");
    std::ifstream in(path, std::ios::binary);
    Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    // The file is a count of 4 bytes, 8 bytes for each value and an MD5 digest of 16 bytes, which
    // explains the 20. The cut below relies on this layout.
    ASSERT_EQ(bytes.size(), 8u * SQ_STATES_COUNT + 20);
    Bytes old(bytes.begin(), bytes.begin() + 4 + 8 * 42);
    // Changes the low byte of the leading count to the 42 values kept. It has to come before the
    // digest, which covers the count as well: 4 + 8 * 42 = 340 bytes.
    old[0] = 42;
    uint8_t digest[SF_MD5_DIGEST_SIZE];
    sf_md5_digest_buffer(old.data(), old.size(), digest);
    old.insert(old.end(), digest, digest + SF_MD5_DIGEST_SIZE);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the store opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(old.data()),
                                                                   static_cast<std::streamsize>(old.size()));
    ASSERT_TRUE(ok(open()));
    begin();
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_REBUILDING);
    EXPECT_EQ(mark(), 0u);
    ASSERT_TRUE(ok(run(nullptr)));
    // With no mark set the counts can be continued, so neither the notice nor a second prepare may
    // appear in the log.
    EXPECT_FALSE(captured_.has(LOG_LEVEL_NOTICE, kPreparedAgain));
    EXPECT_FALSE(captured_.contains("RCVOL is preparing the pool."));
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_IDLE);
    expect_exact_counts();
    reopen();
    // The shorter file has been replaced by one of full size, with all the values of the current
    // layout.
    EXPECT_EQ(std::filesystem::file_size(path), 8u * SQ_STATES_COUNT + 20);
}

TEST_F(VerifyReferencesOnlineTest, SettingsWrittenToTheStoreHoldAfterAReopen) {
    // The settings in force come from the settings file at open: a value set only on
    // the open store's settings lasts until it closes; a local change is written and
    // takes effect at the next open.
    set(SQ_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE, 7);
    sq_settings_array *array = sq_settings_array_create();
    sq_settings_array_set_integer(array, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD, 2);
    sq_settings_array_set_integer(array, SQ_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE, 1);
    ASSERT_TRUE(ok(sq_strathom_update_settings_validated(store_, array, log_)));
    sq_settings_array_destroy(array);
    // The update went to the settings file only: the open store still has the 7 set on it, not the
    // 1 just written.
    EXPECT_EQ(sq_strathom_get_setting(store_, SQ_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE), 7);
    const auto c = clusters(1, 2);
    record(0x61, {c[0][0], c[0][1]}, 2);
    record(0x62, {c[0][0]}, 1);
    write_and_drop();
    end();
    reopen();
    EXPECT_EQ(sq_strathom_get_setting(store_, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD), 2);
    EXPECT_EQ(sq_strathom_get_setting(store_, SQ_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE), 1);
    ASSERT_TRUE(ok(run(nullptr)));
    sq_cluster_cache_drop_unmodified(cache());
    // Stored 2 + 1 = 3 times but cut to the threshold of 2, which shows that the run used the
    // reopened value. Chunklet 1 reaches 2 without the cut.
    EXPECT_EQ(count_of(c[0][0]), 2u);
    EXPECT_EQ(count_of(c[0][1]), 2u);
}

TEST_F(VerifyReferencesOnlineTest, InvalidClusterNumbersAreRefused) {
    clusters(2, 1);
    // Only clusters 1 and 2 exist, so 3 is the first number past the end and 0 lies just below the
    // first valid one.
    for (const std::vector<uint32_t> &list : {std::vector<uint32_t>{3}, std::vector<uint32_t>{0}}) {
        errstack_t *error = run(&list);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_INVALID_ARGUMENT);
        // The error returned by the run belongs to the caller and is destroyed in each round,
        // after its code has been read.
        es_destroy(error);
        EXPECT_TRUE(captured_.contains("RCVOL has not completed preparing the pool."));
        EXPECT_EQ(phase(), SQ_RCVOL_PHASE_IDLE);
        begin();
    }
}

TEST(VerifyReferencesOnlinePhases, NamesAndBusyness) {
    EXPECT_STREQ(sq_verify_references_online_phase_name(SQ_RCVOL_PHASE_IDLE), "Idle");
    EXPECT_STREQ(sq_verify_references_online_phase_name(SQ_RCVOL_PHASE_PREPARING), "Preparing pool");
    EXPECT_STREQ(sq_verify_references_online_phase_name(SQ_RCVOL_PHASE_REBUILDING), "Rebuilding references");
    EXPECT_STREQ(sq_verify_references_online_phase_name(SQ_RCVOL_PHASE_VERIFYING), "Verifying cluster table");
    // A number that is no phase still gets a printable name and not a null pointer.
    EXPECT_STREQ(sq_verify_references_online_phase_name(42), "Unknown");
    EXPECT_TRUE(sq_verify_references_online_phase_busy(SQ_RCVOL_PHASE_PREPARING));
    EXPECT_TRUE(sq_verify_references_online_phase_busy(SQ_RCVOL_PHASE_REBUILDING));
    EXPECT_FALSE(sq_verify_references_online_phase_busy(SQ_RCVOL_PHASE_IDLE));
    // Verifying is not busy: the counts are rebuilt by then, and compaction may act on them again.
    EXPECT_FALSE(sq_verify_references_online_phase_busy(SQ_RCVOL_PHASE_VERIFYING));
}

}  // namespace

}  // namespace sq_verify_references_online_test
