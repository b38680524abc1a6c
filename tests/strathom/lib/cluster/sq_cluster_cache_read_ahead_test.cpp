// The header log's read-ahead thread taking headers of clean cached clusters from the
// cluster cache instead of the disk.
#include <gtest/gtest.h>

#include <map>

#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_queue.h"
#include "cluster_header_log_fixture.h"

namespace sq_cluster_cache_read_ahead_test {

namespace {

constexpr uint32_t kCold = 20;

class CacheReadAheadTest : public cluster_log::HeaderLogTest {
protected:
    void SetUp() override {
        HeaderLogTest::SetUp();
        open_tree();
        open_tight_log(kCold);
        adapter_ = new sq_cluster_header_log_adapter_t(chl_);
        ASSERT_EQ(sq_cluster_queue_create(log_, tree_, adapter_, statistics_, settings_, states_, &queue_), nullptr);
        sq_cluster_cache_parts_t parts{};
        parts.pool = pool_;
        parts.queue = queue_;
        parts.header_capacity = 2 * kCold;
        parts.statistics = statistics_;
        parts.header_log = chl_;
        ASSERT_EQ(sq_cluster_cache_create_with(&parts, &cache_), nullptr);
    }
    void TearDown() override {
        stop_cache();
        HeaderLogTest::TearDown();
    }
    // Ends the cache and the queue under it: the queue's workers tidy the header log, so they
    // go before the log is closed.
    void stop_cache() {
        if (cache_ != nullptr) {
            EXPECT_EQ(sq_cluster_cache_destroy(cache_, log_), nullptr);
        }
        cache_ = nullptr;
        if (queue_ != nullptr) {
            EXPECT_EQ(sq_cluster_queue_destroy(queue_, log_), nullptr);
        }
        queue_ = nullptr;
        delete adapter_;
        adapter_ = nullptr;
    }
    sq_cluster_t *check_out(uint32_t number) {
        sq_cluster_t *cluster = nullptr;
        EXPECT_EQ(sq_cluster_cache_check_out(cache_, log_, number, 0, &cluster), nullptr);
        return cluster;
    }
    // Hot clusters above the cold ones are rewritten until the cold ones moved a few
    // times, straight into the log or (`through_cache`) written back through the
    // cache; returns the newest versions.
    std::map<uint32_t, uint32_t> churn(bool through_cache = false) {
        std::map<uint32_t, uint32_t> newest;
        for (uint32_t c = 1; c <= kCold; ++c)
            newest[c] = c;
        for (uint32_t round = 1; round <= 40; ++round) {
            std::vector<std::pair<uint32_t, uint32_t>> batch;
            for (uint32_t c = 0; c < 3; ++c)
                batch.push_back({kCold + 1 + (round * 3 + c) % 10, round});
            for (const auto &[c, v] : batch)
                newest[c] = v;
            if (!through_cache) {
                EXPECT_EQ(append(batch), nullptr);
                continue;
            }
            for (const auto &[c, v] : batch) {
                sq_cluster_t *cluster = check_out(c);
                sq_cluster_set_integrity_tag(cluster, v);
                sq_cluster_mark_modified(cluster, 0x2);
                EXPECT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, SQ_CLUSTER_CACHE_WRITE_BACK), nullptr);
            }
            EXPECT_EQ(sq_cluster_queue_flush(queue_), nullptr);
        }
        return newest;
    }

    sq_cluster_header_log_adapter_t *adapter_ = nullptr;
    sq_cluster_queue_t *queue_ = nullptr;
    sq_cluster_cache_t *cache_ = nullptr;
};

}  // namespace

TEST_F(CacheReadAheadTest, CleanCachedClustersMoveMostlyWithoutDiskReads) {
    for (uint32_t c = 1; c <= kCold; ++c)
        ASSERT_EQ(sq_cluster_cache_check_in(cache_, log_, check_out(c), 0), nullptr);
    const auto newest = churn(true);
    // Runs stop taking from the cache at a cluster being written meanwhile (its
    // remainder is read), so some moves still read: most come from memory.
    const int64_t rewrites = stat(SQ_STAT_CLUSTER_HEADER_REWRITE_COUNT);
    EXPECT_GT(rewrites, 0);
    EXPECT_LT(stat(SQ_STAT_CLUSTER_HEADER_REREAD_COUNT) * 4, rewrites * 3);
    stop_cache();
    expect_newest_across_reopen(newest);
}

TEST_F(CacheReadAheadTest, TheRunContinuesFromDiskAfterTheCachedClusters) {
    // Only the first two cold clusters are cached: every move of the others is read.
    for (uint32_t c = 1; c <= 2; ++c)
        ASSERT_EQ(sq_cluster_cache_check_in(cache_, log_, check_out(c), 0), nullptr);
    const auto newest = churn();
    EXPECT_GT(stat(SQ_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
    EXPECT_GT(stat(SQ_STAT_CLUSTER_HEADER_REREAD_COUNT), 0);
    stop_cache();
    expect_newest_across_reopen(newest);
}

TEST_F(CacheReadAheadTest, AModifiedCachedClusterIsNotMovedFromTheCache) {
    // Cluster 1 holds an unwritten change: its move must carry the durable version.
    sq_cluster_t *cluster = check_out(1);
    ASSERT_NE(cluster, nullptr);
    sq_cluster_set_integrity_tag(cluster, 999);
    sq_cluster_mark_modified(cluster, 0x2);
    ASSERT_EQ(sq_cluster_cache_check_in(cache_, log_, cluster, 0), nullptr);
    for (uint32_t c = 2; c <= kCold; ++c)
        ASSERT_EQ(sq_cluster_cache_check_in(cache_, log_, check_out(c), 0), nullptr);
    churn();
    EXPECT_GT(stat(SQ_STAT_CLUSTER_HEADER_REREAD_COUNT), 0);
    EXPECT_EQ(version_of(1), 1u);
}

}  // namespace sq_cluster_cache_read_ahead_test
