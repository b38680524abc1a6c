// Compaction runs on a real store: clusters holding referenced and unreferenced
// chunklets are compacted in batches, on the caller's thread or on background
// threads; the referenced data must read back and the dropped chunklets leave the
// chunklet index.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/tl_observe.h"
#include "containers/array.h"
#include "engine/sq_progress.h"
#include "maintenance/sq_compact.h"
#include "strathom/lib/maintenance/compact_fixture.h"
#include "support/assert_capture.h"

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

TEST_F(CompactTest, ASecondRunIsRefusedWhileOneRuns) {
    sq_transaction *first = own_transaction();
    sq_compact_t *context = nullptr;
    ASSERT_TRUE(ok(sq_compact_create(first, 0, &context, log_)));
    sq_transaction *second = nullptr;
    ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &second)));
    sq_compact_t *other = nullptr;
    errstack_t *error = sq_compact_create(second, 0, &other, log_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BUSY);
    es_destroy(error);
    bool cancelled = false;
    error = sq_compact_run(second, &cancelled, log_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BUSY);
    es_destroy(error);
    ASSERT_TRUE(ok(sq_compact_destroy(context)));
    finish(second);
    finish(first);
}

TEST_F(CompactTest, AnAnalysisStoreIsRefused) {
    set(SQ_SETTINGS_POOL_TYPE, 1);
    sq_transaction *transaction = own_transaction();
    sq_compact_t *context = nullptr;
    errstack_t *error = sq_compact_create(transaction, 0, &context, log_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_UNSUPPORTED);
    EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("Compact is unsupported on an analysis Strathom."),
              std::string::npos);
    es_destroy(error);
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

TEST(CompactFlags, OnlyZeroAndOneAreKnown) {
    sq_compact_flags_check(0);
    sq_compact_flags_check(1);
    EXPECT_ASSERTION(sq_compact_flags_check(2), "Unknown compact flags.");
}

}  // namespace
