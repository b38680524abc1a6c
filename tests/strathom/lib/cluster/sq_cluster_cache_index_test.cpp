// The cluster cache index over real clusters: lookups across clusters, the in-use
// filter, the full index and resizing.
#include "cluster/sq_cluster_cache_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "chunklet_map_stripes.h"
#include "cluster/sq_chunklet_map.h"
#include "cluster_rows_fixture.h"
#include "containers/array.h"

namespace sq_cluster_cache_index_test {

namespace {

// Holds one index per test. A chunklet is rebuilt from its seed wherever it is needed, so the
// clusters and the lookups agree on its hash without storing it.
class ClusterCacheIndexTest : public cluster_rows::RowsTest {
protected:
    void TearDown() override {
        // The index was created with the base fixture's settings, states and log, so it goes
        // before the base tears down.
        sq_cluster_cache_index_destroy(index_);
        RowsTest::TearDown();
    }
    void open(uint64_t clusters) {
        // A failing ASSERT leaves only this helper, not the calling test.
        ASSERT_EQ(sq_cluster_cache_index_create(settings_, states_, log_, clusters, &index_), nullptr);
    }
    // A cluster holding chunklets of the given seeds with the given reference counts.
    sq_cluster_t *filled(uint32_t number, const std::vector<uint32_t> &seeds, uint32_t references = 1) {
        sq_cluster_t *cluster = new_cluster(true, number);
        // Data depends on the seed alone, so a seed given to two clusters yields the same hash in
        // both.
        for (uint32_t seed : seeds)
            add(cluster, chunklet(seed, 100, false), references);
        return cluster;
    }
    std::vector<uint32_t> lookup(uint32_t seed) {
        const cluster_fixture::Bytes hash = hash_of(chunklet(seed, 100, false));
        array_t *found = array_create(sizeof(uint32_t));
        const uint64_t n = sq_cluster_cache_index_lookup(index_, statistics_, hash.data(), found);
        // The lookup's return value sizes the result; the array holds that many cluster numbers.
        std::vector<uint32_t> out(n);
        for (uint64_t i = 0; i < n; ++i)
            out[i] = *static_cast<uint32_t *>(array_get(found, static_cast<uwide>(i)));
        array_destroy(found);
        // Sorted so that tests can compare with a literal list whatever order the index returns.
        std::sort(out.begin(), out.end());
        return out;
    }
    sq_cluster_cache_index_t *index_ = nullptr;
};

}  // namespace

TEST_F(ClusterCacheIndexTest, LookupReturnsEveryCachedClusterHoldingTheHash) {
    open(4);
    EXPECT_EQ(sq_cluster_cache_index_get_capacity(index_), 4ull * sq_cluster_max_chunklets(settings_, states_));
    sq_cluster_cache_index_add_cluster(index_, filled(5, {1, 2, 3}), false);
    sq_cluster_cache_index_add_cluster(index_, filled(8, {3, 4}), false);
    EXPECT_EQ(lookup(3), (std::vector<uint32_t>{5, 8}));
    EXPECT_EQ(lookup(1), (std::vector<uint32_t>{5}));
    EXPECT_TRUE(lookup(99).empty());
    // Counted per successful lookup, not per cluster found: seeds 3 and 1 hit, 99 misses, which
    // makes 2 although three cluster numbers came back.
    EXPECT_EQ(sq_statistics_get(statistics_, SQ_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT), 2);
    // Pairs of hash and cluster are counted, so seed 3 counts twice: 3 + 2 = 5.
    EXPECT_EQ(sq_cluster_cache_index_get_count(index_), 5u);
}

TEST_F(ClusterCacheIndexTest, UnreferencedChunkletsAreSkippedAndRemoved) {
    open(2);
    sq_cluster_t *cluster = filled(3, {1, 2});
    add(cluster, chunklet(7, 100, false), 0);
    sq_cluster_cache_index_add_cluster(index_, cluster, false);
    EXPECT_TRUE(lookup(7).empty());
    // The last argument decides whether rows with reference count 0 go in: false skipped seed 7
    // above, true adds it.
    sq_cluster_cache_index_add_cluster(index_, cluster, true);
    EXPECT_EQ(lookup(7), (std::vector<uint32_t>{3}));
    // Only the pair of the row with reference count 0 goes; seed 2 must still be found.
    sq_cluster_cache_index_remove_unreferenced(index_, cluster);
    EXPECT_TRUE(lookup(7).empty());
    EXPECT_EQ(lookup(2), (std::vector<uint32_t>{3}));
    sq_cluster_cache_index_remove_cluster(index_, cluster);
    EXPECT_EQ(sq_cluster_cache_index_get_count(index_), 0u);
}

TEST_F(ClusterCacheIndexTest, FullIndexWarnsOnceAndNeverTakesTheLastSlot) {
    // One cluster's worth of pairs, filled from many threads: the index refuses at its
    // capacity instead of letting the map run out of empty slots.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_BODY_SIZE, 1 << 20);
    // Capacity is derived from the settings at creation, so the body size has to be set first.
    open(1);
    chunklet_map_test::limit_stripes_under_tsan(index_->map);  // long runs, one slot per stripe
    const uint64_t capacity = sq_cluster_cache_index_get_capacity(index_);
    std::vector<sq_cluster_t *> clusters;
    for (uint32_t c = 0; c < 6; ++c) {
        std::vector<uint32_t> seeds;
        // Six clusters offer more than twice the capacity. With a capacity of 300, each brings 102
        // seeds, 612 in all. The step of 100000 keeps the seeds of different clusters apart.
        for (uint32_t i = 0; i < capacity / 3 + 2; ++i)
            seeds.push_back(c * 100000 + i);
        clusters.push_back(filled(c + 1, seeds));
    }
    std::vector<std::thread> adders;
    // The loop variable is captured by value, because it changes while earlier threads may still
    // be running.
    for (sq_cluster_t *cluster : clusters)
        adders.emplace_back([&, cluster] { sq_cluster_cache_index_add_cluster(index_, cluster, true); });
    for (auto &t : adders)
        t.join();
    EXPECT_TRUE(sq_cluster_cache_index_is_full(index_));
    // Exact equality: racing adders may neither overshoot the capacity nor give up before it is
    // reached.
    EXPECT_EQ(sq_cluster_cache_index_get_count(index_), capacity);
    EXPECT_LT(sq_cluster_cache_index_get_count(index_), index_->map->slots);
    // A seventh add to the index, already full, must not log the warning again.
    sq_cluster_cache_index_add_cluster(index_, clusters[0], true);
    EXPECT_EQ(warned("Cluster cache index is full."), 1);
}

TEST_F(ClusterCacheIndexTest, ResizeKeepsPairsAndNeverShrinksBelowThem) {
    open(2);
    chunklet_map_test::limit_stripes_under_tsan(index_->map);  // resizing iterates every stripe
    sq_cluster_cache_index_add_cluster(index_, filled(4, {1, 2, 3}), true);
    // Zero clusters would mean a capacity of 0, but the three pairs held set the lower limit.
    ASSERT_EQ(sq_cluster_cache_index_resize(log_, index_, settings_, states_, 0), nullptr);
    EXPECT_EQ(sq_cluster_cache_index_get_capacity(index_), 3u);
    EXPECT_EQ(lookup(2), (std::vector<uint32_t>{4}));
    // Growing goes back to clusters times chunklets per cluster, and the pairs survive this second
    // move too.
    ASSERT_EQ(sq_cluster_cache_index_resize(log_, index_, settings_, states_, 10), nullptr);
    EXPECT_EQ(sq_cluster_cache_index_get_capacity(index_), 10ull * sq_cluster_max_chunklets(settings_, states_));
    EXPECT_EQ(lookup(3), (std::vector<uint32_t>{4}));
    EXPECT_EQ(sq_cluster_cache_index_get_count(index_), 3u);
}

}  // namespace sq_cluster_cache_index_test
