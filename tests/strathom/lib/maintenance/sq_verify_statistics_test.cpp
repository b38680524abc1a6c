// Statistics recount: the recounted list, one BLOB's and one cluster's share, the
// apply with its correction for concurrent changes, and the whole recount over a real
// store whose live statistics were made wrong.
#include "maintenance/sq_verify_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "blob/sq_blob_header.h"
#include "damaged_store_fixture.h"
#include "engine/sq_statistics.h"

namespace sq_verify_statistics_test {

namespace {

using damaged_store::Bytes;
using tl_test::ok;

// The three tables stand alone, apart from the store's own statistics. They play the parts the
// apply step tells apart: start_ is the copy taken when a recount begins, live_ is the table that
// may change meanwhile and gets corrected, and collected_ holds the recounted values. Each test
// fills just the entries it needs and relies on the rest being equal in all three, so that they
// give no corrections.
class VerifyStatisticsTest : public damaged_store::DamagedStoreTest {
protected:
    void SetUp() override {
        DamagedStoreTest::SetUp();
        start_ = sq_statistics_create();
        live_ = sq_statistics_create();
        collected_ = sq_statistics_create();
    }
    // The tables are released before the base fixture is torn down, the reverse of the order in
    // SetUp.
    void TearDown() override {
        sq_statistics_destroy(start_);
        sq_statistics_destroy(live_);
        sq_statistics_destroy(collected_);
        DamagedStoreTest::TearDown();
    }
    // One such debug line is expected per corrected statistic. The capital letter and the trailing
    // blank keep the closing line "3 statistics were incorrect. Fixed." and the opening "Verifying
    // statistics..." out of the count.
    size_t fixed_lines() { return captured_.count(LOG_LEVEL_DEBUG, "Statistic "); }

    sq_statistics_t *start_ = nullptr;
    sq_statistics_t *live_ = nullptr;
    sq_statistics_t *collected_ = nullptr;
};

}  // namespace

TEST(VerifyStatisticsIds, TheRecountedListHoldsEachNumberOnceInItsOrder) {
    const int32_t *ids = sq_verify_statistics_ids();
    // The set drops repeats, so its size equals the list's length only if no number occurs twice.
    // A repeated number would be corrected and counted more than once.
    const std::set<int32_t> unique(ids, ids + SQ_VERIFY_STATISTICS_COUNT);
    EXPECT_EQ(unique.size(), SQ_VERIFY_STATISTICS_COUNT);
    EXPECT_EQ(ids[0], 0);
    // Fixed positions are checked besides the two ends, so an entry inserted, lost or moved in the
    // middle of the list shows up even when the length still fits.
    EXPECT_EQ(ids[6], SQ_STAT_DATA_BLOBS_FULL_CHUNKLET_HASHES);
    EXPECT_EQ(ids[32], SQ_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES);
    EXPECT_EQ(ids[33], SQ_STAT_FRAGMENTATION);
    EXPECT_EQ(ids[SQ_VERIFY_STATISTICS_COUNT - 1], 579);
    EXPECT_EQ(unique.count(SQ_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT), 1u);
    for (int32_t absent : {11, 546, 563, 580})  // update counts and other statistics
        EXPECT_EQ(unique.count(absent), 0u) << absent;
}

TEST_F(VerifyStatisticsTest, ARightTableIsLeftAloneAndNothingIsLogged) {
    sq_statistics_set(live_, nullptr, SQ_STAT_DATA_CHUNKLETS, 12);
    sq_statistics_set(start_, nullptr, SQ_STAT_DATA_CHUNKLETS, 12);
    sq_statistics_set(collected_, nullptr, SQ_STAT_DATA_CHUNKLETS, 12);
    EXPECT_EQ(sq_verify_apply_statistics(log_, start_, live_, collected_), 0u);
    EXPECT_EQ(fixed_lines(), 0u);
    EXPECT_EQ(sq_statistics_get(live_, SQ_STAT_DATA_CHUNKLETS), 12);
}

// The target is collected + (live - start), held at zero or above. For the deleted chunklets that
// is 0 + (2 - 10) = -8, which becomes 0; for the data chunklets it is 5 + (8 - 5) = 8, which is
// already the live value and so needs no correction.
TEST_F(VerifyStatisticsTest, TargetsCorrectForConcurrentChangesAndNeverGoNegative) {
    struct Case {
        int32_t id;
        int64_t start, live, collected, expected;
    };
    const Case cases[] = {
        {SQ_STAT_DATA_BYTES, 100, 100, 70, 70},          // wrong: fixed
        {SQ_STAT_DATA_CHUNKLETS, 5, 8, 5, 8},            // 3 added after the start copy survive
        {SQ_STAT_DELETED_CHUNKLETS, 10, 2, 0, 0},        // the target would be -8
        {SQ_STAT_OP_VERIFY_CLUSTER_COUNT, 0, 4, 9, 4},   // not recounted: untouched
        {SQ_STAT_CLUSTER_USAGE_SERIALSED + 3, 0, 0, 2, 2},
    };
    // All cases go into the same three tables before the one apply call, since its return value
    // and the closing log line cover the whole table rather than a single statistic.
    for (const Case &c : cases) {
        sq_statistics_set(start_, nullptr, c.id, c.start);
        sq_statistics_set(live_, nullptr, c.id, c.live);
        sq_statistics_set(collected_, nullptr, c.id, c.collected);
    }
    // The corrections are the data bytes (100 to 70), the deleted chunklets (2 to 0) and the
    // cluster usage entry (0 to 2). The other two cases keep their live value and must not be
    // counted.
    EXPECT_EQ(sq_verify_apply_statistics(log_, start_, live_, collected_), 3u);
    for (const Case &c : cases)
        EXPECT_EQ(sq_statistics_get(live_, c.id), c.expected) << c.id;
    EXPECT_TRUE(captured_.contains("Statistic SQ_STAT_DATA_BYTES was 100 should be 70. Fixed."));
    EXPECT_TRUE(captured_.contains("Statistic SQ_STAT_DELETED_CHUNKLETS was 2 should be 0. Fixed."));
    EXPECT_TRUE(captured_.contains("3 statistics were incorrect. Fixed."));
    EXPECT_EQ(fixed_lines(), 3u);
}

// Input figures are scaled by the reference count, since each reference stands for one stored
// input. Two instances with 3 references and 5000 bytes give 2 * 3 * 5000 = 30000 input bytes.
// Other figures are taken once per instance whatever its references, so the two kinds must not be
// mixed up when a statistic is added.
TEST_F(VerifyStatisticsTest, ABlobInstanceCountsByItsReferences) {
    sq_blob_header_t *header = sq_blob_header_create(sq_strathom_get_settings(store_));
    sq_blob_header_set_reference_counts(header, 3, 3);
    header->length = 5000;
    header->chunklet_count = 4;
    header->flags = SQ_BLOB_FLAG_FILTERED | SQ_BLOB_FLAG_BUDGET_LIMITED | SQ_BLOB_FLAG_NEW_STATS;
    header->unique_clusters = 2;
    header->non_linear_segments = 1;
    sq_verify_add_blob_statistics(header, log_, sq_strathom_get_settings(store_), collected_);
    sq_verify_add_blob_statistics(header, log_, sq_strathom_get_settings(store_), collected_);  // a second instance
    sq_blob_header_destroy(header);
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_INPUT_BYTES), 2 * 3 * 5000);
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_INPUT_CHUNKLETS), 2 * 3 * 4);
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_INPUT_BLOBS), 2 * 3);
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_DATA_BLOBS), 0);  // counted per tag by the walk
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_FILTERED_BLOBS), 6);
    // This counts instances, not references: two calls give 2, while the filtered count above
    // reaches 6 from the same header.
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_BUDGET_LIMITED_BLOBS), 2);
    EXPECT_EQ(sq_statistics_get(collected_, sq_statistics_size_bucket_index(5000)), 6);
    // Two instances with 2 unique clusters each give 4; weighting by the 3 references would give
    // 12. The segment count below is weighted: 2 * 3 * 1 = 6.
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT), 4);
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT), 6);
}

// The live chunklets are 2000 bytes long and the dead ones 1000, so bytes booked under the wrong
// heading would change both sums.
TEST_F(VerifyStatisticsTest, AClusterCountsReferencedAndDeletedChunklets) {
    const std::vector<Bytes> live = chunklets(1, 3);
    const std::vector<Bytes> dead = chunklets(10, 2, 1000);
    std::vector<Bytes> all = live;
    all.insert(all.end(), dead.begin(), dead.end());
    // Setting the count to zero is what makes a chunklet deleted here: it stays in the cluster and
    // is still met by the count, which books it under the deleted figures.
    const uint32_t number = fill(all, 1, true, [&](sq_cluster_t *cluster) {
        for (const Bytes &d : dead)
            sq_cluster_set_reference_count(cluster, nullptr, log_, sq_cluster_find_chunklet(cluster, hash(d).data()),
                                           0);
    });
    sq_cluster_t *cluster = nullptr;
    // The cluster is borrowed from the view and has to be checked in again; the count runs between
    // the two calls, while the pointer is valid.
    ASSERT_TRUE(ok(sq_cluster_view_check_out(view_, log_, number, 0, &cluster)));
    sq_verify_add_cluster_statistics(cluster, log_, sq_strathom_get_settings(store_), collected_);
    ASSERT_TRUE(ok(sq_cluster_view_check_in(view_, log_, cluster, 0)));
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_DATA_CHUNKLETS), 3);
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_DATA_BYTES), 3 * 2000);
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_DELETED_CHUNKLETS), 2);
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_DELETED_BYTES), 2 * 1000);
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_DELETED_CLUSTERS), 1);  // once, for two chunklets
    // Each live chunklet adds 2004, which is 4 more than its 2000 data bytes. The two deleted
    // chunklets add nothing to this figure.
    EXPECT_EQ(sq_statistics_get(collected_, SQ_STAT_SERIALISED_PRE_DATA_BYTES), 3 * 2004);
}

// Four fills of six chunklets give 24. The seeds differ from fill to fill, because the expected
// totals count each stored chunklet once and would be too high if two fills shared content.
TEST_F(VerifyStatisticsTest, TheRecountOfAStoreMatchesItsContents) {
    std::vector<Bytes> stored;
    for (uint32_t i = 0; i < 4; ++i) {
        const std::vector<Bytes> data = chunklets(100 + 10 * i, 6);
        fill(data);
        stored.insert(stored.end(), data.begin(), data.end());
    }
    write_and_drop();
    sq_statistics_t *statistics = sq_strathom_get_statistics(store_);
    // One statistic is made too low and one too high, so the recount has to correct in both
    // directions: 3 up to 24 and 7 down to 0.
    sq_statistics_set(statistics, log_, SQ_STAT_DATA_CHUNKLETS, 3);
    sq_statistics_set(statistics, log_, SQ_STAT_DELETED_CLUSTERS, 7);
    ASSERT_TRUE(ok(sq_verify_statistics(store_, log_, nullptr, view_)));
    EXPECT_EQ(sq_statistics_get(statistics, SQ_STAT_DATA_CHUNKLETS), int64_t(stored.size()));
    EXPECT_EQ(sq_statistics_get(statistics, SQ_STAT_DATA_BYTES), int64_t(stored.size()) * 2000);
    EXPECT_EQ(sq_statistics_get(statistics, SQ_STAT_DELETED_CLUSTERS), 0);
    EXPECT_TRUE(captured_.contains("Statistic SQ_STAT_DATA_CHUNKLETS was 3 should be 24. Fixed."));
    // A second recount finds nothing wrong.
    captured_.clear();
    ASSERT_TRUE(ok(sq_verify_statistics(store_, log_, nullptr, view_)));
    EXPECT_EQ(fixed_lines(), 0u);
    // This line shows that the second recount did run, so the absence of corrections above comes
    // from a right table and not from a skipped pass.
    EXPECT_TRUE(captured_.contains("Verifying statistics..."));
}

}  // namespace sq_verify_statistics_test
