// The chunklet filter on its own: which clusters it tracks and how they spread over
// partitions, that what was added is always found (no false negatives), that a
// rebuild forgets, and that cluster lists a rebuild cannot take are refused.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/errstack.h"
#include "containers/array.h"
#include "maintenance/sq_chunklet_filter.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"

namespace sq_chunklet_filter_test {

namespace {

using Hash = std::vector<uint8_t>;

Hash random_hash(std::mt19937 &random, size_t width = 20) {
    Hash h(width);
    for (uint8_t &b : h)
        b = static_cast<uint8_t>(random());
    return h;
}

struct Clusters {
    explicit Clusters(const std::vector<uint32_t> &numbers) : array(array_create(sizeof(uint32_t))) {
        for (uint32_t n : numbers)
            array_append(array, &n);
    }
    ~Clusters() { array_destroy(array); }
    Clusters(const Clusters &) = delete;
    Clusters &operator=(const Clusters &) = delete;
    array_t *array;
};

std::vector<uint32_t> range(uint32_t first, uint32_t count) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(first + i);
    return out;
}

class ChunkletFilterTest : public ::testing::Test {
protected:
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
    void TearDown() override {
        sq_chunklet_filter_destroy(filter_);
        es_finalise();
    }
    void reset(const std::vector<uint32_t> &numbers) {
        Clusters clusters(numbers);
        ASSERT_EQ(sq_chunklet_filter_reset(filter_, clusters.array, nullptr), nullptr);
    }
    sq_chunklet_filter_t *filter_ = sq_chunklet_filter_create(10, 64);
};

TEST_F(ChunkletFilterTest, ClustersOutsideTheBatchAreAlwaysKept) {
    std::mt19937 random(1);
    const Hash h = random_hash(random);
    // Before any rebuild nothing is tracked: everything counts as used.
    EXPECT_TRUE(sq_chunklet_filter_contains(filter_, h.data(), h.size(), 5));
    reset({3, 4});
    EXPECT_TRUE(sq_chunklet_filter_contains(filter_, h.data(), h.size(), 5));
    EXPECT_FALSE(sq_chunklet_filter_contains(filter_, h.data(), h.size(), 3));
    // Adding to an untracked cluster changes nothing.
    sq_chunklet_filter_add_chunklet(filter_, h.data(), h.size(), 5);
    EXPECT_FALSE(sq_chunklet_filter_has_cluster(filter_, 5));
}

TEST_F(ChunkletFilterTest, EveryAddedChunkletIsFoundAndARebuildForgetsThem) {
    std::mt19937 random(7);
    reset(range(1, 8));
    std::vector<std::pair<Hash, uint32_t>> added;
    for (int i = 0; i < 400; ++i) {
        added.emplace_back(random_hash(random), 1 + random() % 8);
        sq_chunklet_filter_add_chunklet(filter_, added.back().first.data(), 20, added.back().second);
    }
    for (const auto &[hash, cluster] : added)
        EXPECT_TRUE(sq_chunklet_filter_contains(filter_, hash.data(), 20, cluster));
    // Few strangers pass (7 bits per chunklet, 4 probes).
    int passed = 0;
    for (int i = 0; i < 1000; ++i) {
        const Hash stranger = random_hash(random);
        passed += sq_chunklet_filter_contains(filter_, stranger.data(), 20, 1 + random() % 8) ? 1 : 0;
    }
    EXPECT_LT(passed, 300);
    reset(range(1, 8));
    for (const auto &[hash, cluster] : added)
        EXPECT_FALSE(sq_chunklet_filter_contains(filter_, hash.data(), 20, cluster));
}

TEST_F(ChunkletFilterTest, ClustersSpreadOverAtMost128PartitionsByTheirPlace) {
    reset(range(1, 1000));
    EXPECT_EQ(filter_->partition_count, 128u);
    EXPECT_EQ(filter_->capacity, 1000u);  // grew with the list
    for (uint32_t i : {0u, 1u, 127u, 128u, 129u, 999u})
        EXPECT_EQ(sq_chunklet_filter_get_partition(filter_, i + 1), i % 128) << i;
    // 7 bits for each of k = 64 chunklets of each cluster.
    EXPECT_GE(sq_chunklet_filter_get_memory(filter_) * 8, 1000u * 64 * 7);
    reset({9, 2, 5});
    EXPECT_EQ(filter_->partition_count, 3u);
    EXPECT_EQ(sq_chunklet_filter_get_partition(filter_, 5), 2u);
    EXPECT_EQ(sq_chunklet_filter_get_partition(filter_, 1), UINT32_MAX);
}

TEST_F(ChunkletFilterTest, ListsARebuildCannotTakeAreRefused) {
    struct Case {
        std::vector<uint32_t> numbers;
        bool good;
    };
    const Case cases[] = {
        {{1, 2, 3}, true}, {{}, true},       {{7, 3, 3}, false},
        {{0, 4}, false},   {{10, 11}, false}, {{10}, true},
    };
    for (const Case &c : cases) {
        Clusters clusters(c.numbers);
        errstack_t *error = sq_chunklet_filter_check_clusters(clusters.array, 10);
        EXPECT_EQ(error == nullptr, c.good) << ::testing::PrintToString(c.numbers);
        if (error != nullptr) {
            EXPECT_EQ(es_get_code(error), SQ_ERROR_INVALID_ARGUMENT);
            es_destroy(error);
        }
    }
}

TEST_F(ChunkletFilterTest, ARepeatedClusterIsABrokenInvariantOfTheRebuild) {
    Clusters clusters({4, 4});
    errstack_t *error = nullptr;
    EXPECT_ASSERTION(error = sq_chunklet_filter_reset(filter_, clusters.array, nullptr), "Duplicate cluster number");
    EXPECT_EQ(error, nullptr);
    // The filter is as it was: nothing tracked.
    EXPECT_FALSE(sq_chunklet_filter_has_cluster(filter_, 4));
}

TEST_F(ChunkletFilterTest, NarrowHashesAreABrokenInvariant) {
    reset({1});
    const Hash narrow(8, 1);
    EXPECT_ASSERTION(sq_chunklet_filter_add_chunklet(filter_, narrow.data(), narrow.size(), 1),
                     "Hash width is too small.");
}

// The store path calls these whether or not a liberate run has made a filter: with
// none they touch nothing, while the same chunklet added to a filter is recorded.
TEST_F(ChunkletFilterTest, WithoutAFilterTheStorePathCallsDoNothing) {
    reset({1});
    const Hash h(20, 3);
    const uint64_t memory = sq_chunklet_filter_get_memory(filter_);
    sq_chunklet_filter_begin_blob(nullptr, nullptr);
    sq_chunklet_filter_add(nullptr, h.data(), h.size(), 1);
    sq_chunklet_filter_end_blob(nullptr, nullptr);
    EXPECT_FALSE(sq_chunklet_filter_contains(filter_, h.data(), h.size(), 1));
    EXPECT_EQ(sq_chunklet_filter_get_partial_count(filter_), 0u);
    EXPECT_EQ(sq_chunklet_filter_get_memory(filter_), memory);
    sq_chunklet_filter_add(filter_, h.data(), h.size(), 1);
    EXPECT_TRUE(sq_chunklet_filter_contains(filter_, h.data(), h.size(), 1));
}

}  // namespace

}  // namespace sq_chunklet_filter_test
