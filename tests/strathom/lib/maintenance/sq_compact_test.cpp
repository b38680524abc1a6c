// Compaction runs on a real store: clusters holding referenced and unreferenced
// chunklets are compacted in batches, on the caller's thread or on background
// threads; the referenced data must read back and the dropped chunklets leave the
// chunklet index.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/tl_observe.h"
#include "containers/array.h"
#include "engine/sq_progress.h"
#include "maintenance/sq_compact.h"
#include "strathom/lib/maintenance/compact_fixture.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "support/file_faults.h"

namespace sq_compact_test {

namespace {

using compact_test::CompactTest;
using compact_test::Filled;
using tl_test::Bytes;
using tl_test::ok;

bool flagged(sq_cluster_view_t *view, uint32_t number) {
    bool result = false;
    EXPECT_TRUE(ok(sq_cluster_view_test_table_flags(view, number, 0x2, false, &result)));
    return result;
}

TEST_F(CompactTest, ARunDropsUnreferencedChunkletsAndKeepsTheRest) {
    const std::vector<Filled> clusters = fill_mixed(3, 4, 4);
    for (const Filled &f : clusters)
        ASSERT_TRUE(flagged(view_, f.number)) << f.number;
    sq_transaction *transaction = own_transaction();
    bool cancelled = true;
    ASSERT_TRUE(ok(sq_compact_run(transaction, &cancelled, log_)));
    EXPECT_FALSE(cancelled);
    finish(transaction);
    EXPECT_TRUE(captured_.contains("Compact started using 1 threads. Expecting to compact 3 of"));
    EXPECT_TRUE(captured_.contains("Compaction performed for 3 clusters. Reclaimed approximately"));
    expect_compacted(clusters);
    EXPECT_EQ(sq_statistics_get(sq_strathom_get_statistics(store_), SQ_STAT_OP_COMPACT_COUNT), 1);
}

struct StepCase {
    uint32_t flagged;
    std::vector<uint32_t> steps;  // clusters compacted by each step; the last finishes
};

class CompactStepTest : public CompactTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(CompactStepTest, StepsTakeBatchesUntilTheFlaggedClustersAreUsedUp) {
    const StepCase &c = GetParam();
    fill_mixed(c.flagged, 0, 1, 200);
    sq_transaction *transaction = own_transaction();
    sq_compact_t *context = nullptr;
    ASSERT_TRUE(ok(sq_compact_create(transaction, 0, &context, log_)));
    uint32_t total = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        bool finished = false;
        ASSERT_TRUE(ok(sq_compact_step(context, 100, &finished)));
        total += c.steps[i];
        EXPECT_EQ(sq_compact_get_count(context), total) << "step " << i;
        EXPECT_EQ(finished, i + 1 == c.steps.size()) << "step " << i;
        sq_compact_statistics_t statistics{};
        ASSERT_TRUE(ok(sq_compact_get_statistics(context, &statistics)));
        EXPECT_EQ(statistics.compacted, total);
        EXPECT_EQ(statistics.remaining, c.flagged - total);
    }
    EXPECT_EQ(sq_compact_get_reclaimed(context) > 0, c.flagged > 0);
    ASSERT_TRUE(ok(sq_compact_destroy(context)));
    finish(transaction);
    EXPECT_TRUE(captured_.contains("Expecting to compact " + std::to_string(c.flagged) + " of"));
    EXPECT_TRUE(captured_.contains("Compaction performed for " + std::to_string(c.flagged) +
                                   " clusters. Reclaimed approximately"));
}

INSTANTIATE_TEST_SUITE_P(Batches, CompactStepTest,
                         ::testing::Values(StepCase{250, {100, 100, 50}}, StepCase{200, {100, 100, 0}},
                                           StepCase{0, {0}}),
                         [](const ::testing::TestParamInfo<StepCase> &info) {
                             return "Flagged" + std::to_string(info.param.flagged);
                         });

TEST_F(CompactTest, FourThreadsGiveWhatOneGives) {
    set(SQ_SETTINGS_COMPACT_THREAD_COUNT, 4);
    const std::vector<Filled> clusters = fill_mixed(9, 3, 2);
    sq_transaction *transaction = own_transaction();
    sq_compact_t *context = nullptr;
    ASSERT_TRUE(ok(sq_compact_create(transaction, 1, &context, log_)));
    EXPECT_EQ(array_get_length(context->threads), 4u);
    bool finished = false;
    while (!finished)
        ASSERT_TRUE(ok(sq_compact_step(context, 4, &finished)));
    EXPECT_EQ(sq_compact_get_count(context), 9u);
    ASSERT_TRUE(ok(sq_compact_destroy(context)));
    finish(transaction);
    EXPECT_TRUE(captured_.contains("Compact started using 4 threads. Expecting to compact 9 of"));
    expect_compacted(clusters);
}

TEST_F(CompactTest, OneThreadStartsNoBackgroundThread) {
    set(SQ_SETTINGS_COMPACT_THREAD_COUNT, 1);
    sq_transaction *transaction = own_transaction();
    sq_compact_t *context = nullptr;
    ASSERT_TRUE(ok(sq_compact_create(transaction, 0, &context, log_)));
    EXPECT_EQ(array_get_length(context->threads), 0u);
    ASSERT_TRUE(ok(sq_compact_destroy(context)));
    finish(transaction);
}

// A second run started on a thread of its own while the first is between its batches
// is refused at once with the busy code and the access kind's text; the first goes on
// to compact every cluster, and once it has ended a new run is granted.
TEST_F(CompactTest, ASecondRunIsRefusedWhileOneIsBetweenBatches) {
    const std::vector<Filled> clusters = fill_mixed(3, 2, 2);
    sq_transaction *first = own_transaction();
    sq_compact_t *context = nullptr;
    ASSERT_TRUE(ok(sq_compact_create(first, 0, &context, log_)));
    bool finished = false;
    ASSERT_TRUE(ok(sq_compact_step(context, 1, &finished)));
    ASSERT_FALSE(finished);
    ASSERT_EQ(sq_compact_get_count(context), 1u);

    errstack_t *refused = nullptr;
    bool cancelled = true;
    std::thread second([&] {
        sq_transaction *transaction = nullptr;
        if (!ok(sq_transaction_start(store_, log_, &transaction)))
            return;
        refused = sq_compact_run(transaction, &cancelled, log_);
        EXPECT_FALSE(sq_transaction_in_operation(transaction));
        EXPECT_TRUE(ok(sq_transaction_finish(transaction, log_)));
    });
    second.join();
    EXPECT_FALSE(cancelled);
    tl_test::expect_error(refused, SQ_ERROR_BUSY,
                          {"Compact operation is already running.", "Internal reference #B0F483FD."});

    while (!finished)
        ASSERT_TRUE(ok(sq_compact_step(context, 1, &finished)));
    EXPECT_EQ(sq_compact_get_count(context), 3u);
    ASSERT_TRUE(ok(sq_compact_destroy(context)));
    finish(first);
    expect_compacted(clusters);

    sq_transaction *third = nullptr;
    ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &third)));
    ASSERT_TRUE(ok(sq_compact_run(third, &cancelled, log_)));
    finish(third);
}

// The store's disk figure follows its files through a run: it changes by what all of
// them together changed (the rewritten bodies shrink, the header log may grow), and the
// bodies give back about what the run reports reclaimed (they are rounded on disk).
TEST_F(CompactTest, TheDiskFigureFollowsWhatARunReclaims) {
    const std::vector<Filled> clusters = fill_mixed(4, 2, 3, 4000);
    const auto sizes = [&] {
        uint64_t all = 0;
        uint64_t bodies = 0;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root_))
            if (entry.is_regular_file())
                all += entry.file_size();
        for (const Filled &f : clusters)
            bodies += std::filesystem::file_size(body_file(f.number));
        return std::pair{all, bodies};
    };
    sq_statistics_t *statistics = sq_strathom_get_statistics(store_);
    const int64_t disk_before = sq_statistics_get(statistics, SQ_STAT_DISK);
    const auto [all_before, bodies_before] = sizes();
    sq_transaction *transaction = own_transaction();
    sq_compact_t *context = nullptr;
    ASSERT_TRUE(ok(sq_compact_create(transaction, 0, &context, log_)));
    bool finished = false;
    while (!finished)
        ASSERT_TRUE(ok(sq_compact_step(context, 100, &finished)));
    const uint64_t reclaimed = sq_compact_get_reclaimed(context);
    ASSERT_TRUE(ok(sq_compact_destroy(context)));
    finish(transaction);
    const auto [all_after, bodies_after] = sizes();
    const int64_t disk_after = sq_statistics_get(statistics, SQ_STAT_DISK);

    EXPECT_EQ(disk_after - disk_before, int64_t(all_after) - int64_t(all_before));
    ASSERT_LT(bodies_after, bodies_before);
    // Twelve chunklets of 4000 bytes, each stored behind its 4-byte length, went.
    EXPECT_EQ(reclaimed, 12u * 4004u);
    const uint64_t shrunk = bodies_before - bodies_after;
    EXPECT_GE(shrunk + 4 * 4096u, reclaimed);
    EXPECT_LE(shrunk, reclaimed + 4 * 4096u);
    expect_compacted(clusters);
}

TEST_F(CompactTest, AnAnalysisStoreIsRefused) {
    set(SQ_SETTINGS_POOL_TYPE, 1);
    sq_transaction *transaction = own_transaction();
    sq_compact_t *context = nullptr;
    errstack_t *error = sq_compact_create(transaction, 0, &context, log_);
    tl_test::expect_error(error, SQ_ERROR_UNSUPPORTED,
                          {"Internal reference #6C283F11.", "Compact is unsupported on an analysis Strathom."});
    EXPECT_EQ(context, nullptr);
    finish(transaction);
}

TEST_F(CompactTest, ACancelledRunReportsCancelledWithoutAnError) {
    fill_mixed(3, 1, 1);
    set(SQ_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT, 1);
    sq_transaction *transaction = own_transaction();
    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    tl_observe_set_value(observe, SQ_PROGRESS_CANCEL_VALUE, "TRUE", 0);
    sq_transaction_set_observe(transaction, observe);
    bool cancelled = false;
    ASSERT_TRUE(ok(sq_compact_run(transaction, &cancelled, log_)));
    EXPECT_TRUE(cancelled);
    finish(transaction);
    tl_observe_destroy(observe);
}

// A compaction whose write fails has taken the rows out of the cluster in memory; the
// cluster stays modified and its next write takes them off the disk: the dropped
// chunklets' links go at once all the same, the kept ones' stay. The rows truncated
// (kept rows first) or the body rewritten (interleaved).
class CompactWriteFailsTest : public CompactTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CompactWriteFailsTest, StillTakesTheDroppedLinksAndOnlyThose) {
    const std::vector<Filled> clusters = fill_mixed(1, 4, 4, 1000, GetParam());
    const Filled &f = clusters[0];
    const uint32_t id = tl_test::add_file_fault("*/clusters/*", PLAT_FILE_OP_WRITE, EIO, 0);
    ASSERT_NE(id, 0u);
    errstack_t *error = sq_compact_cluster(store_, view_, f.number, nullptr, nullptr, log_);
    EXPECT_GT(plat_file_fault_hits(id), 0u);
    plat_file_fault_remove(id);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_STORE_IO);
    es_destroy(error);
    for (const Bytes &data : f.kept)
        EXPECT_TRUE(indexed(data, f.number));
    for (const Bytes &data : f.dropped)
        EXPECT_FALSE(indexed(data, f.number));
    ASSERT_TRUE(ok(sq_cluster_view_write_modified(view_, log_)));
    expect_compacted(clusters);
}

INSTANTIATE_TEST_SUITE_P(Ways, CompactWriteFailsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Rewritten" : "Truncated");
                         });

TEST(CompactFlags, OnlyZeroAndOneAreKnown) {
    sq_compact_flags_check(0);
    sq_compact_flags_check(1);
    EXPECT_ASSERTION(sq_compact_flags_check(2), "Unknown compact flags.");
}

}  // namespace

}  // namespace sq_compact_test
