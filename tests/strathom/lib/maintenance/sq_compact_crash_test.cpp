// Compaction killed in the middle of a batch: a child process compacts a store whose
// writes fail at an injected point (the child then dies with SIGKILL); the reopened
// store must still read back every referenced chunklet, and a new run finishes the compaction. Index entries of chunklets dropped
// just before the kill may stay behind: the index treats an entry whose cluster no
// longer holds the chunklet as stale, so they cost a lookup, never data.
#include <gtest/gtest.h>

#include "maintenance/sq_compact.h"
#include "platform/plat_file.h"
#include "strathom/lib/maintenance/compact_fixture.h"

namespace sq_compact_crash_test {

namespace {

using compact_test::CompactTest;
using compact_test::Filled;
using tl_test::Bytes;
using tl_test::ok;

struct Injection {
    plat_file_op op;
    uint32_t skip;
};

struct Report {
    uint32_t step;  // 1: compaction started, 2: finished and closed
};

class CompactCrashTest : public CompactTest, public ::testing::WithParamInterface<Injection> {};

TEST_P(CompactCrashTest, ReferencedChunkletsSurviveAndANewRunFinishes) {
    set(SQ_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT, 2);
    const std::vector<Filled> clusters = fill_mixed(6, 3, 2);
    end();
    close(true);
    const Injection inject = GetParam();
    const auto reports = run_child<Report>(inject.op, UINT32_MAX, 0, [&](int fd) {
        sq_strathom *store = nullptr;
        die_on(sq_strathom_open_store(root_.c_str(), log_, &store, nullptr));
        sq_transaction *transaction = nullptr;
        die_on(sq_transaction_start(store, log_, &transaction));
        report(fd, Report{1});
        plat_file_test_fail(inject.op, EIO, inject.skip, 1000000, 0);
        bool cancelled = false;
        die_on(sq_compact_run(transaction, &cancelled, log_));
        die_on(sq_transaction_finish(transaction, log_));
        die_on(sq_strathom_close(store, true, log_));
        report(fd, Report{2});
    });
    ASSERT_FALSE(reports.empty());
    captured_.clear();
    ASSERT_TRUE(ok(open()));
    EXPECT_EQ(unclean_, reports.back().step != 2);
    for (const Filled &f : clusters)
        for (const Bytes &data : f.kept)
            EXPECT_EQ(tl_test::read_chunklet(store_, log_, f.number, data), tl_test::Readback::intact) << f.number;
    sq_transaction *transaction = nullptr;
    ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
    bool cancelled = false;
    ASSERT_TRUE(ok(sq_compact_run(transaction, &cancelled, log_)));
    finish(transaction);
    expect_compacted(clusters, false);
    reopen();
    EXPECT_FALSE(unclean_);
    expect_compacted(clusters, false);
}

const Injection kInjections[] = {
    {PLAT_FILE_OP_WRITE, 0}, {PLAT_FILE_OP_WRITE, 1}, {PLAT_FILE_OP_WRITE, 2}, {PLAT_FILE_OP_WRITE, 12},
    {PLAT_FILE_OP_SYNC, 0},  {PLAT_FILE_OP_SYNC, 4},  {PLAT_FILE_OP_WRITE, 100000},
};

INSTANTIATE_TEST_SUITE_P(Points, CompactCrashTest, ::testing::ValuesIn(kInjections),
                         [](const ::testing::TestParamInfo<Injection> &info) {
                             return std::string(info.param.op == PLAT_FILE_OP_WRITE ? "write_" : "sync_") +
                                    std::to_string(info.param.skip);
                         });

}  // namespace

}  // namespace sq_compact_crash_test
