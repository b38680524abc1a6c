// Online reference verify killed while it works: a child process prepares and rebuilds
// the reference counts of a store whose file calls fail at an injected point, and dies
// with SIGKILL at the first error (or when its job ended anywhere but Idle). The
// reopened store keeps the phase its states file says, every BLOB still reads back
// byte-identical, and one more start finishes the run with exactly the counts the BLOB
// lists hold, wherever the kill fell (a batch killed between its durable counts and
// its BLOB headers makes the resume prepare the pool again).
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/sq_strathom.h"
#include "maintenance/sq_verify_references_online.h"
#include "settings/sq_settings_array.h"
#include "platform/plat_file.h"
#include "strathom/lib/maintenance/verify_references_online_fixture.h"

namespace sq_verify_references_online_crash_test {

namespace {

using rcvol_test::Ref;
using rcvol_test::VerifyReferencesOnlineTest;
using tl_test::Bytes;
using tl_test::ok;

// Where the child's file calls start failing: before the pool is prepared, or once it
// is and the rebuild job runs.
enum class Stage { preparing, rebuilding };

struct Injection {
    Stage stage;
    plat_file_op op;
    uint32_t skip;
};

// How far the child got: 1 the pool is prepared (Rebuilding committed), 2 the run
// finished in Idle and the store closed cleanly.
struct Report {
    uint32_t step;
};

// One BLOB of the test store: its tag byte, the chunklets it lists (by cluster and
// row) and how often it is stored.
struct BlobSpec {
    uint8_t tag;
    std::vector<std::pair<int, int>> chunklets;
    uint32_t references;
};

constexpr uint32_t kTenure = 3;

// Clusters 1 to 3 hold three chunklets each; (2, 2) is listed by no BLOB, (0, 1) more
// often than the tenure threshold.
const std::vector<BlobSpec> kBlobs = {
    {0x71, {{0, 0}, {0, 1}, {1, 0}, {2, 1}}, 1},
    {0x72, {{0, 1}, {1, 1}}, 2},
    {0x73, {{1, 2}, {0, 1}, {2, 0}}, 1},
    {0x74, {{0, 2}}, 1},
    {0x75, {{2, 0}, {1, 0}}, 1},
    {0x76, {{0, 0}, {2, 1}}, 1},
};

class VerifyReferencesOnlineKilledTest : public VerifyReferencesOnlineTest,
                                         public ::testing::WithParamInterface<Injection> {
protected:
    // What a walk over the BLOB lists gives each chunklet, saturated at the threshold.
    std::map<std::pair<int, int>, uint32_t> expected_counts() const {
        std::map<std::pair<int, int>, uint32_t> counts;
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i)
                counts[{k, i}] = 0;
        for (const BlobSpec &b : kBlobs)
            for (const auto &at : b.chunklets)
                counts[at] = std::min(counts[at] + b.references, kTenure);
        return counts;
    }
    void expect_blobs_read_back(const std::vector<std::vector<Ref>> &c) {
        for (const BlobSpec &b : kBlobs) {
            Bytes want;
            for (const auto &[k, i] : b.chunklets)
                want.insert(want.end(), c[k][i].data.begin(), c[k][i].data.end());
            Bytes got;
            errstack_t *error = read_blob(b.tag, want.size(), &got);
            EXPECT_TRUE(ok(error)) << "BLOB " << int(b.tag);
            EXPECT_TRUE(got == want) << "BLOB " << int(b.tag) << " read " << got.size() << " of " << want.size();
        }
    }
    // Batches of one BLOB, so that a kill can fall between batches, and a low tenure
    // threshold: written to the store's settings file, so the child's open and every
    // reopen have them, and put in force on the open store for its first run.
    void tune() {
        sq_settings_array *array = sq_settings_array_create();
        sq_settings_array_set_integer(array, SQ_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE, 1);
        sq_settings_array_set_integer(array, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD, kTenure);
        ASSERT_TRUE(ok(sq_strathom_update_settings_validated(store_, array, log_)));
        sq_settings_array_destroy(array);
        set(SQ_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE, 1);
        set(SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD, kTenure);
    }
    void expect_tuned() {
        EXPECT_EQ(sq_strathom_get_setting(store_, SQ_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE), 1);
        EXPECT_EQ(sq_strathom_get_setting(store_, SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD), kTenure);
    }
    void expect_counts(const std::vector<std::vector<Ref>> &c) {
        sq_cluster_cache_drop_unmodified(cache());
        for (const auto &[at, count] : expected_counts())
            EXPECT_EQ(count_of(c[at.first][at.second]), count) << at.first << "," << at.second;
    }
};

TEST_P(VerifyReferencesOnlineKilledTest, BlobsReadBackAndAResumeFinishesTheRunExactly) {
    tune();
    const auto c = clusters(3, 3);
    for (const BlobSpec &b : kBlobs) {
        std::vector<Ref> refs;
        for (const auto &[k, i] : b.chunklets)
            refs.push_back(c[k][i]);
        record(b.tag, refs, b.references);
    }
    // Exact counts to start from, then two too high: a store with counts never below
    // what its BLOBs hold, as a running one has.
    write_and_drop();
    ASSERT_TRUE(ok(run(nullptr)));
    expect_counts(c);
    begin();
    spoil(c[0][0], 7);
    spoil(c[2][2], 2);
    write_and_drop();
    end();
    close(true);

    const Injection inject = GetParam();
    const auto reports = run_child<Report>(inject.op, UINT32_MAX, 0, [&](int fd) {
        sq_strathom *store = nullptr;
        die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
        sq_transaction *transaction = nullptr;
        die_on(sq_transaction_start(store, log_, &transaction));
        if (inject.stage == Stage::preparing)
            plat_file_test_fail(inject.op, EIO, inject.skip, 1000000, 0);
        die_on(sq_verify_references_online_start(transaction, log_, sq_strathom_get_statistics(store), nullptr, false));
        report(fd, Report{1});
        if (inject.stage == Stage::rebuilding)
            plat_file_test_fail(inject.op, EIO, inject.skip, 1000000, 0);
        captured_.clear();
        die_on(sq_verify_references_online_start(transaction, log_, sq_strathom_get_statistics(store), nullptr, true));
        wait(store);
        if (sq_states_get(sq_strathom_get_states(store), SQ_STATES_RCVOL_PHASE) != SQ_RCVOL_PHASE_IDLE)
            raise(SIGKILL);
        die_on(sq_transaction_finish(transaction, log_));
        die_on(sq_strathom_close(store, true, log_));
        report(fd, Report{2});
    });
    const uint32_t step = reports.empty() ? 0 : reports.back().step;

    captured_.clear();
    ASSERT_TRUE(ok(open()));
    expect_tuned();
    EXPECT_EQ(unclean_, step != 2);
    const uint64_t reopened = phase();
    // Only a rebuild batch leaves its mark, and a finished run none.
    const bool marked = sq_states_get(sq_strathom_get_states(store_), SQ_STATES_RCVOL_BATCH_IN_PROGRESS) != 0;
    if (marked) {
        EXPECT_EQ(reopened, SQ_RCVOL_PHASE_REBUILDING);
    }
    // The phase is the last one committed: never back before a phase the child saw
    // committed, and Idle after a clean finish.
    if (step == 2)
        EXPECT_EQ(reopened, SQ_RCVOL_PHASE_IDLE);
    else if (step == 1)
        EXPECT_NE(reopened, SQ_RCVOL_PHASE_PREPARING);
    else
        EXPECT_NE(reopened, SQ_RCVOL_PHASE_VERIFYING);
    EXPECT_EQ(sq_verify_references_online_is_busy(sq_strathom_get_states(store_)),
              reopened == SQ_RCVOL_PHASE_PREPARING || reopened == SQ_RCVOL_PHASE_REBUILDING);
    // Outside the busy phases compaction may act on the counts: none may be low.
    if (!sq_verify_references_online_phase_busy(reopened)) {
        sq_cluster_cache_drop_unmodified(cache());
        for (const auto &[at, count] : expected_counts())
            EXPECT_GE(count_of(c[at.first][at.second]), count) << at.first << "," << at.second;
    }
    begin();
    expect_blobs_read_back(c);

    // A resume from the kept phase (a new run when it is Idle) finishes the run with
    // exact counts; one that finds a batch's mark prepares the pool again.
    ASSERT_TRUE(ok(run(nullptr)));
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_IDLE);
    EXPECT_EQ(captured_.contains("The pool is prepared again."), marked);
    expect_counts(c);
    begin();
    expect_blobs_read_back(c);
    end();
    reopen();
    expect_tuned();
    EXPECT_FALSE(unclean_);
    EXPECT_EQ(phase(), SQ_RCVOL_PHASE_IDLE);
    expect_counts(c);
}

const Injection kKilled[] = {
    {Stage::preparing, PLAT_FILE_OP_WRITE, 0},   {Stage::preparing, PLAT_FILE_OP_WRITE, 3},
    {Stage::preparing, PLAT_FILE_OP_SYNC, 1},    {Stage::rebuilding, PLAT_FILE_OP_WRITE, 0},
    {Stage::rebuilding, PLAT_FILE_OP_WRITE, 2},  {Stage::rebuilding, PLAT_FILE_OP_WRITE, 5},
    {Stage::rebuilding, PLAT_FILE_OP_WRITE, 9},  {Stage::rebuilding, PLAT_FILE_OP_SYNC, 0},
    {Stage::rebuilding, PLAT_FILE_OP_SYNC, 1},   {Stage::rebuilding, PLAT_FILE_OP_SYNC, 3},
    // The states file's renames: the first batch's mark cleared, the second's set.
    {Stage::rebuilding, PLAT_FILE_OP_RENAME, 1}, {Stage::rebuilding, PLAT_FILE_OP_RENAME, 2},
};

INSTANTIATE_TEST_SUITE_P(Points, VerifyReferencesOnlineKilledTest, ::testing::ValuesIn(kKilled),
                         [](const ::testing::TestParamInfo<Injection> &info) {
                             return std::string(info.param.stage == Stage::preparing ? "preparing_" : "rebuilding_") +
                                    (info.param.op == PLAT_FILE_OP_WRITE  ? "write_"
                                     : info.param.op == PLAT_FILE_OP_SYNC ? "sync_"
                                                                          : "rename_") +
                                    std::to_string(info.param.skip);
                         });

}  // namespace

}  // namespace sq_verify_references_online_crash_test
