// BLOB tree over sub-trees: creation, opening, the sub-tree limit, growth, the
// upgrade of an old single-tree layout (also when a child is killed after each of its
// steps), and taking a damaged sub-tree out of service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "blob/sq_blob_header.h"
#include "blob/sq_blob_space.h"
#include "base/miscsys.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_tree_repair.h"
#include "platform/plat_file.h"
#include "platform/plat_file_fault.h"
#include "threads/mutex_variable.h"
#include "threads/tl_mutex.h"
#include "strathom/lib/blob/blob_tree_fixture.h"

namespace sq_blob_tree_test {

namespace {

using tl_test::BlobTreeTest;
using tl_test::expect_error;
using tl_test::ok;
namespace fs = std::filesystem;

TEST_F(BlobTreeTest, NewStoreSubTreesOpenInService) {
    create_files(2);
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_BLOB_TREE_SUB_TREE_COUNT), 2u);
    EXPECT_TRUE(fs::is_directory(sub_tree_dir(0)));
    EXPECT_TRUE(fs::is_directory(sub_tree_dir(1)));
    open();
    EXPECT_EQ(sq_blob_tree_get_sub_tree_count(tree_), 2u);
    EXPECT_FALSE(sq_blob_tree_is_degraded(tree_));
    EXPECT_EQ(sq_blob_tree_get_blob_count(tree_), 0u);
    // The second open is refused without harm to the first: the information read next still shows
    // an open tree with both sub-trees healthy.
    expect_error(sq_blob_tree_open(tree_), SQ_ERROR_CONCURRENT_ACCESS, {"BLOB tree is already open."});
    sq_blob_tree_info_t info{};
    sq_blob_tree_get_info(tree_, &info);
    EXPECT_TRUE(info.open);
    EXPECT_EQ(info.slots, 2u);
    EXPECT_EQ(info.healthy, 2u);
    EXPECT_TRUE(info.all_healthy);
    uint64_t size = 0;
    EXPECT_TRUE(ok(sq_blob_tree_get_size(tree_, &size)));
    // The tree holds no BLOBs, so this size comes from the files of the empty sub-trees.
    EXPECT_GT(size, 0u);
    EXPECT_TRUE(ok(sq_blob_tree_flush(tree_, log_, SQ_BLOB_BPLUS_TREE_FLUSH_ALL)));
    EXPECT_TRUE(ok(sq_blob_tree_verify(tree_, false, log_)));
}

TEST_F(BlobTreeTest, MaximumBelowSubTreeCountIsCorrupt) {
    create_files(2);
    // Lowered after the files were made, so the recorded count of 2 exceeds the limit of 1.
    // Creation fails on this before there is a tree to open.
    sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 1);
    expect_error(create(), SQ_ERROR_CORRUPT,
                 {"BLOBTreeMaximumSubTrees settings is less than actual number of sub-trees."});
    EXPECT_EQ(tree_, nullptr);
}

// Growing from one sub-tree to two must also update the stored count, which is what the next
// creation compares with the maximum.
TEST_F(BlobTreeTest, GrowStopsAtTheMaximum) {
    sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 2);
    create_files(1);
    open();
    ASSERT_TRUE(ok(sq_blob_tree_grow(tree_, log_, 2)));
    EXPECT_EQ(sq_blob_tree_get_sub_tree_count(tree_), 2u);
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_BLOB_TREE_SUB_TREE_COUNT), 2u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "BLOB tree successfully created new BLOB sub-tree 0x00000001."));
    EXPECT_FALSE(sq_blob_tree_is_degraded(tree_));
    // Adding at the maximum logs it and adds nothing.
    tl_mutex_lock(tree_->mutex);
    // Called with the tree mutex held. Reaching the maximum is not an error for the caller: the
    // call succeeds and the count stays 2.
    EXPECT_TRUE(ok(sq_blob_tree_add_sub_tree(tree_, log_)));
    tl_mutex_unlock(tree_->mutex);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "BLOB tree reached the maximum allowable number of sub-trees (2)."));
    EXPECT_EQ(sq_blob_tree_get_sub_tree_count(tree_), 2u);
}

// Opening succeeds despite the damage. Sub-tree 0 goes on working, and sub-tree 1 stays out
// because a repair needs a work queue to run on.
TEST_F(BlobTreeTest, DamagedSubTreeWithoutWorkQueueStaysOutOfService) {
    create_files(2);
    damage_index(1);
    open();
    EXPECT_TRUE(sq_blob_tree_is_degraded(tree_));
    EXPECT_TRUE(sq_blob_tree_sub_tree_is_corrupt(tree_, 1));
    // The epoch goes up by one each time a sub-tree leaves or enters service. Here one has left
    // and none has come back.
    EXPECT_EQ(sq_blob_tree_get_epoch(tree_), 1);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Unable to repair BLOB sub-tree 0x00000001: no work queue."));
    sq_blob_tree_info_t info{};
    sq_blob_tree_get_info(tree_, &info);
    EXPECT_EQ(info.healthy, 1u);
    EXPECT_FALSE(info.all_healthy);
}

TEST_F(BlobTreeTest, EveryDamagedSubTreeGetsOneRepairJob) {
    create_files(3);
    damage_index(0);
    damage_index(2);
    start_work_queue();
    open();
    ASSERT_TRUE(wait_repairs());
    // Sub-tree 1 is undamaged and gets no job, so three sub-trees give two registrations.
    EXPECT_EQ(captured_.count(LOG_LEVEL_DEBUG, "BLOB tree registered repair job "), 2u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Finalised BLOB sub-tree 0x00000000 repair on attempt 1."));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Finalised BLOB sub-tree 0x00000002 repair on attempt 1."));
    EXPECT_EQ(sq_blob_tree_get_epoch(tree_), 4);  // two out of service, two back
    EXPECT_EQ(mutex_variable_get(tree_->total_repairs), 2u);
}

TEST_F(BlobTreeTest, ScanOfASubTreeOutOfServiceRetriesUntilTermination) {
    create_files(2);
    damage_index(1);
    start_work_queue();
    // Terminated before the tree is opened, so the job for sub-tree 1 cannot be registered and
    // nothing brings the sub-tree back during the test.
    sq_work_queue_terminate(queue_, log_);  // the repair job is refused
    queue_terminated_ = true;
    open();
    ASSERT_TRUE(sq_blob_tree_is_degraded(tree_));
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "Failed to register repair job for BLOB sub-tree 0x00000001"));
    // -1 means the scan has not returned yet. The scanner thread overwrites it with the error
    // code, or with 0 on success.
    std::atomic<int32_t> code{-1};
    std::thread scanner([&] {
        sq_blob_bplus_tree_iterator_t *it = nullptr;
        errstack_t *error = sq_blob_tree_iterate_sub_tree(tree_, log_, 1, &it);
        code = es_get_code_or_zero(error);
        if (error != nullptr)
            es_destroy(error);
    });
    usleep(200000);
    EXPECT_EQ(code.load(), -1);  // still retrying, without holding the tree mutex
    EXPECT_EQ(sq_blob_tree_get_sub_tree_count(tree_), 2u);
    // Has to come before the join: with no repair on its way, the termination request is what ends
    // the retry loop.
    ms_request_soft_termination(1);
    scanner.join();
    EXPECT_EQ(code.load(), 50013);
}

// ---- Repair job callbacks, driven directly -----------------------------------------------

class BlobTreeRepairJobTest : public BlobTreeTest {
protected:
    // No work queue is started, so opening leaves sub-tree 1 out of service without a job. The
    // test makes the job itself and can stop between any two executions to look at its state.
    void SetUp() override {
        BlobTreeTest::SetUp();
        create_files(2);
        damage_index(1);
        open();
        ASSERT_TRUE(sq_blob_tree_is_degraded(tree_));
        job_ = sq_blob_tree_repair_create(tree_, 1);
    }
    // A job must have ended before it is destroyed, or the destroy asserts. The state is therefore
    // forced for tests that stop half-way, and the job goes before the base class takes down the
    // tree it refers to.
    void TearDown() override {
        if (job_ != nullptr) {
            job_->state = SQ_BLOB_TREE_REPAIR_ENDED;
            sq_blob_tree_repair_destroy(job_, log_);
        }
        BlobTreeTest::TearDown();
    }
    // Runs the job until it completes (at most `limit` executions).
    void run_to_completion(int limit = 1000) {
        // Starting from CONTINUE makes sure the job is executed at least once. The limit turns a
        // job that makes no progress into a failed assertion instead of a hang.
        uint32_t status = SQ_WORK_STATUS_CONTINUE;
        for (int i = 0; i < limit && status != SQ_WORK_STATUS_COMPLETED; ++i)
            status = sq_blob_tree_repair_execute(job_, log_);
        ASSERT_EQ(status, SQ_WORK_STATUS_COMPLETED);
    }
    // Null once a test has destroyed the job itself, which keeps TearDown from doing it again.
    sq_blob_tree_repair_t *job_ = nullptr;
};

TEST_F(BlobTreeRepairJobTest, RepairBringsTheSubTreeBack) {
    // The fixture's job counts from its creation, before its first execution, so the number of
    // jobs is not 0.
    EXPECT_FALSE(sq_blob_tree_repair_jobs_equal(tree_, 0));
    run_to_completion();
    EXPECT_EQ(job_->state, SQ_BLOB_TREE_REPAIR_ENDED);
    EXPECT_EQ(job_->attempts, 1);
    EXPECT_FALSE(sq_blob_tree_is_degraded(tree_));
    // One step for leaving service at the open and one for coming back.
    EXPECT_EQ(sq_blob_tree_get_epoch(tree_), 2);
    uint64_t done = 0, remaining = 0;
    EXPECT_TRUE(ok(sq_blob_tree_repair_progress(job_, &done, &remaining)));
    EXPECT_EQ(remaining, 0u);
    sq_blob_tree_repair_destroy(job_, log_);
    job_ = nullptr;
    // The job is counted until it is destroyed, not just until it has ended.
    EXPECT_TRUE(sq_blob_tree_repair_jobs_equal(tree_, 0));
}

TEST_F(BlobTreeRepairJobTest, FinishFailingTwiceShowsThreeAttempts) {
    // Run until the batches are done, then make the next two finishes fail.
    for (int i = 0; i < 1000 && job_->state != SQ_BLOB_TREE_REPAIR_BATCHES_DONE; ++i)
        (void)sq_blob_tree_repair_execute(job_, log_);
    ASSERT_EQ(job_->state, SQ_BLOB_TREE_REPAIR_BATCHES_DONE);
    for (int failure = 0; failure < 2; ++failure) {
        // The finish renames files, so a failing rename breaks that step alone, after the batches
        // have gone through.
        plat_file_test_fail(PLAT_FILE_OP_RENAME, EIO, 0, UINT32_MAX, 0);
        // A failed finish asks to be run again instead of completing, and the sub-tree stays out
        // of service meanwhile.
        EXPECT_EQ(sq_blob_tree_repair_execute(job_, log_), SQ_WORK_STATUS_CONTINUE);
        // The fault is lifted before the job goes on, so the repeated batches run undisturbed up
        // to the next finish.
        plat_file_test_fail(PLAT_FILE_OP_RENAME, 0, 0, 0, 0);
        ASSERT_EQ(job_->state, SQ_BLOB_TREE_REPAIR_FINISH_FAILED);
        EXPECT_TRUE(sq_blob_tree_is_degraded(tree_));
        for (int i = 0; i < 1000 && job_->state != SQ_BLOB_TREE_REPAIR_BATCHES_DONE; ++i)
            (void)sq_blob_tree_repair_execute(job_, log_);
    }
    run_to_completion();
    // Two failed finishes and the one that succeeds: 2 + 1 = 3.
    EXPECT_EQ(job_->attempts, 3);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Finalised BLOB sub-tree 0x00000001 repair on attempt 3."));
    EXPECT_FALSE(sq_blob_tree_is_degraded(tree_));
}

TEST_F(BlobTreeRepairJobTest, ARepairWhoseReadsKeepFailingGivesUpAndDropsNothing) {
    // Reads of the sub-tree's files fail for good: the job ends after its attempts,
    // the sub-tree stays out of service, and a later repair brings it back whole.
    const plat_file_fault_t rule{1u << PLAT_FILE_OP_READ, EIO, "*/00000001/*", 0, 0, 1.0, 0};
    const uint32_t id = plat_file_fault_add(&rule);
    // The higher limit leaves room for the job to use up its 20 attempts. Giving up also reports
    // COMPLETED, so the status alone does not tell success from failure.
    run_to_completion(10000);
    // Shows that the rule's path pattern really matched reads of the sub-tree. Without a hit the
    // checks below would say nothing about failing reads.
    EXPECT_GT(plat_file_fault_hits(id), 0u);
    plat_file_fault_remove(id);
    EXPECT_EQ(job_->state, SQ_BLOB_TREE_REPAIR_ENDED);
    EXPECT_EQ(static_cast<uint32_t>(job_->attempts), SQ_BLOB_TREE_REPAIR_MAX_ATTEMPTS);
    EXPECT_TRUE(captured_.contains("repair gave up after 20 attempts"));
    EXPECT_TRUE(sq_blob_tree_is_degraded(tree_));
    sq_blob_tree_repair_destroy(job_, log_);
    // Attempts are counted per job, so the new one succeeds on attempt 1 although the last one
    // reached 20.
    job_ = sq_blob_tree_repair_create(tree_, 1);
    run_to_completion();
    EXPECT_EQ(job_->attempts, 1);
    EXPECT_FALSE(sq_blob_tree_is_degraded(tree_));
}

TEST_F(BlobTreeRepairJobTest, TerminationEndsTheJobWithTheSubTreeOutOfService) {
    // Requested before the first execution, so the job ends at once. COMPLETED here means that
    // there is no more work to run, not that the sub-tree was repaired.
    ms_request_soft_termination(1);
    EXPECT_EQ(sq_blob_tree_repair_execute(job_, log_), SQ_WORK_STATUS_COMPLETED);
    EXPECT_EQ(job_->state, SQ_BLOB_TREE_REPAIR_ENDED);
    EXPECT_TRUE(sq_blob_tree_is_degraded(tree_));
    EXPECT_TRUE(captured_.contains("BLOB sub-tree 0x00000001 repair cancelled."));
}

TEST_F(BlobTreeRepairJobTest, CompareOrdersBySubTree) {
    sq_blob_tree_repair_t *other = sq_blob_tree_repair_create(tree_, 0);
    // The fixture's job is for sub-tree 1 and the other for 0, so the results are 1, -1 when
    // swapped, and 0 for a job against itself.
    EXPECT_EQ(sq_blob_tree_repair_compare(job_, other), 1);
    EXPECT_EQ(sq_blob_tree_repair_compare(other, job_), -1);
    EXPECT_EQ(sq_blob_tree_repair_compare(job_, job_), 0);
    // This job was never run, and destroying it in any other state would assert.
    other->state = SQ_BLOB_TREE_REPAIR_ENDED;
    sq_blob_tree_repair_destroy(other, log_);
}

TEST_F(BlobTreeRepairJobTest, DestroyingAnUnfinishedJobAsserts) {
    // The death test runs the statement in a child process, so the job still exists in this one
    // and TearDown destroys it.
    EXPECT_DEATH(sq_blob_tree_repair_destroy(job_, log_), "Destroying an incomplete repair job.");
}

// ---- Upgrade of the old single-tree layout ------------------------------------------------

class BlobTreeUpgradeTest : public BlobTreeTest {
protected:
    // The old layout: the strand system "blob" directly in the root, holding one BLOB.
    void make_old_layout() {
        // The files go straight into the root, not into a sub-tree directory, which is how the
        // upgrade recognises the old layout.
        ASSERT_TRUE(ok(sq_blob_bplus_tree_create_files(root_.c_str(), 0, settings_, log_, nullptr)));
        sq_blob_space_t *space = sq_blob_space_create(4, tag_width());
        sq_blob_bplus_tree_t *old = nullptr;
        ASSERT_TRUE(ok(sq_blob_bplus_tree_create(&old, log_, 0, root_.c_str(), settings_, states_, nullptr, space, 0,
                                                 ignore_corruption, this)));
        ASSERT_TRUE(ok(sq_blob_bplus_tree_open(old, log_)));
        sq_blob_header_t *header = sq_blob_header_create(settings_);
        std::vector<uint8_t> tag(tag_width(), 0x5A);
        sq_blob_header_set_tag(header, tag.data());
        sq_blob_header_add_chunklet(header, 0, 0, 100, 100);
        sq_blob_store_t *store = nullptr;
        ASSERT_TRUE(ok(sq_blob_bplus_tree_store(old, header, nullptr, log_, &store)));
        // The record is closed first, then the tree that holds it is destroyed, and the space
        // passed to that tree goes last.
        sq_blob_store_close(store);
        sq_blob_header_destroy(header);
        sq_blob_bplus_tree_destroy(old, log_);
        sq_blob_space_destroy(space);
    }
    // The tree wants a callback for corruption. The old layout is built intact, so there is
    // nothing to do in it.
    static void ignore_corruption(void *, uint32_t, log_t *) {}

    // The tree opens with the old BLOB in sub-tree 0 and state 31 = 1.
    void expect_upgraded() {
        // Opening creates the tree first, and creation carries out the upgrade or finishes one
        // that was interrupted.
        open();
        EXPECT_EQ(sq_states_get(states_, SQ_STATES_BLOB_TREE_SUB_TREE_COUNT), 1u);
        EXPECT_EQ(sq_blob_tree_get_blob_count(tree_), 1u);
        // Neither the root nor the temporary directory may keep anything, or a later creation
        // could take it for an upgrade still to be done.
        EXPECT_TRUE(sq_blob_bplus_tree_files_absent(root_.c_str()));
        EXPECT_FALSE(fs::exists(path("blobs_tmp")));
    }
};

TEST_F(BlobTreeUpgradeTest, OldLayoutMovesIntoSubTreeZero) {
    make_old_layout();
    expect_upgraded();
    // This message is for an upgrade picked up half-way. One that runs from start to end must not
    // log it.
    EXPECT_FALSE(captured_.contains("BLOB tree upgrade continuing."));
}

TEST_F(BlobTreeUpgradeTest, BothSubTreeZeroAndTemporaryPresentMovesNothing) {
    make_old_layout();
    // An interrupted upgrade leaves the old files either in the temporary directory or in sub-tree
    // 0. With both present it is unclear which holds the data, so creation must refuse.
    fs::create_directories(path("blobs_tmp"));
    fs::create_directories(sub_tree_dir(0));
    expect_error(create(), SQ_ERROR_CORRUPT,
                 {"BLOB tree upgrade error: upgrade started from an inconsistent state. Aborting to prevent possible "
                  "data loss."});
    EXPECT_FALSE(sq_blob_bplus_tree_files_absent(root_.c_str()));
    // The count stays 0 because the upgrade was not committed, and the old files are still in the
    // root.
    EXPECT_EQ(sq_states_get(states_, SQ_STATES_BLOB_TREE_SUB_TREE_COUNT), 0u);
}

TEST_F(BlobTreeUpgradeTest, AFileInPlaceOfSubTreeZeroIsAnError) {
    make_old_layout();
    FILE *f = fopen(path("blobs/00000000").c_str(), "w");
    fclose(f);
    // Calls the upgrade directly. The obstacle must be noticed before anything is moved, which the
    // check on the root's files confirms.
    expect_error(sq_blob_tree_upgrade(root_.c_str(), log_, states_), 50003,
                 {"File \"" + path("blobs/00000000") + "\" is not a directory."});
    EXPECT_FALSE(sq_blob_bplus_tree_files_absent(root_.c_str()));
}

// A child upgrading the layout is killed after step `steps` (1: moved aside, 2: root
// recreated, 3: moved into sub-tree 0 but not committed); a new create finishes it.
class BlobTreeUpgradeCrashTest : public BlobTreeUpgradeTest, public ::testing::WithParamInterface<int> {};

TEST_P(BlobTreeUpgradeCrashTest, NewCreateContinuesTheUpgrade) {
    const int steps = GetParam();
    make_old_layout();
    // The child works on the same files on disk but has its own copy of memory. Its injected
    // faults and its change to the states do not reach the parent, which sees just what the steps
    // left on disk.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Step 1 lets the first rename through and stops at making the new root. Step 2 lets one
        // rename pass and fails the second, the move into sub-tree 0. Step 3 sets no fault, so
        // both moves are done.
        if (steps == 1)
            plat_file_test_fail(PLAT_FILE_OP_MKDIR, EIO, 0, UINT32_MAX, 0);
        else if (steps == 2)
            plat_file_test_fail(PLAT_FILE_OP_RENAME, EIO, 1, UINT32_MAX, 0);
        (void)sq_blob_tree_upgrade(root_.c_str(), log_, states_);
        // SIGKILL ends the child without destructors or exit handlers, so nothing is tidied up or
        // saved on the way out.
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that ended in any other way did not leave the state this test is about.
    ASSERT_TRUE(WIFSIGNALED(status));
    expect_upgraded();
    // Each of the three stopping points must be recognised as an upgrade under way, not as a new
    // store or a finished one.
    EXPECT_TRUE(captured_.has(LOG_LEVEL_WARNING, "BLOB tree upgrade continuing."));
}

INSTANTIATE_TEST_SUITE_P(Steps, BlobTreeUpgradeCrashTest, ::testing::Values(1, 2, 3));

}  // namespace

}  // namespace sq_blob_tree_test
