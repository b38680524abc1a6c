// Cluster iterators over arrays and over the cluster header log.
#include "cluster/sq_cluster_iterator.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "cluster_header_log_fixture.h"
#include "cluster/sq_cluster_table.h"
#include "containers/array.h"

namespace sq_cluster_iterator_test {

namespace {

// Builds iterators from a range of numbers, an array, the header log and a flag table, and walks
// them until they give cluster 0, the end marker. The helpers take an iterator that the caller has
// just created: next takes one step and expects no error, and drain steps to the end and then
// destroys the iterator. A count must therefore be read before drain, since the iterator is gone
// afterwards.
class ClusterIteratorTest : public cluster_log::HeaderLogTest {
protected:
    static std::vector<uint32_t> drain(sq_cluster_iterator_t *iterator) {
        std::vector<uint32_t> out;
        for (uint32_t c = next(iterator); c != 0; c = next(iterator))
            out.push_back(c);
        // A step past the end must give 0 again rather than start over or fail.
        EXPECT_EQ(next(iterator), 0u);
        sq_cluster_iterator_destroy(iterator);
        return out;
    }
    static uint32_t next(sq_cluster_iterator_t *iterator) {
        // Starts away from 0 so that a step that leaves the number unset isn't mistaken for the
        // end.
        uint32_t c = 0xFFFFFFFF;
        EXPECT_EQ(sq_cluster_iterator_next(iterator, &c), nullptr);
        return c;
    }
    static uint64_t count_of(sq_cluster_iterator_t *iterator) {
        uint64_t count = 0;
        EXPECT_EQ(sq_cluster_iterator_get_count(iterator, &count), nullptr);
        return count;
    }
};

}  // namespace

TEST_F(ClusterIteratorTest, AnEmptyLogGivesNothingKnownButEveryNumber) {
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    EXPECT_TRUE(drain(sq_cluster_iterator_create_all(chl_, 4)).empty());
    EXPECT_EQ(drain(sq_cluster_iterator_create_all_numbers(chl_, 4)), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST_F(ClusterIteratorTest, AnArrayEndsAtTheFirstNumberAboveTheHighest) {
    array_t *numbers = array_create(sizeof(uint32_t));
    for (uint32_t c : {5u, 9u, 2u})
        array_append(numbers, &c);
    // With 7 as the highest number, 5 is given and 9 ends the walk, so 2 is never reached although
    // it is in range. The count is still 3, the length of the array.
    sq_cluster_iterator_t *iterator = sq_cluster_iterator_create_for_array(7, numbers);
    EXPECT_EQ(count_of(iterator), 3u);
    EXPECT_EQ(drain(iterator), (std::vector<uint32_t>{5}));
}

TEST_F(ClusterIteratorTest, EveryKnownClusterComesOnceWhileEntriesMove) {
    configure(12, 3, 4);
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_RATIO, 100);
    create_log();
    ASSERT_EQ(open_log(), nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> cold;
    for (uint32_t c = 1; c <= 20; c += 2)  // odd numbers only: the scan must skip the rest
        cold.push_back({c, c});
    ASSERT_EQ(append(cold), nullptr);
    ASSERT_EQ(sq_cluster_header_log_flush(chl_, log_, false), nullptr);
    sq_cluster_iterator_t *iterator = sq_cluster_iterator_create_all(chl_, 30);
    EXPECT_TRUE(sq_cluster_iterator_is_log_type(iterator));
    std::vector<uint32_t> seen;
    std::set<uint32_t> expected;
    for (const auto &[c, v] : cold)
        expected.insert(c);
    for (uint32_t round = 1;; ++round) {
        const uint32_t c = next(iterator);
        if (c == 0)
            break;
        seen.push_back(c);
        // Hot clusters push the tail round, moving the cold entries ahead of the walk.
        ASSERT_EQ(append({{21 + round % 6, round}, {21 + (round + 3) % 6, round}}), nullptr);
        ASSERT_EQ(sq_cluster_header_log_flush(chl_, log_, false), nullptr);
        expected.insert(21 + round % 6);
        expected.insert(21 + (round + 3) % 6);
    }
    sq_cluster_iterator_destroy(iterator);
    // Without a rewrite no entry would have moved, and the checks below would prove little.
    EXPECT_GT(stat(SQ_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
    const std::set<uint32_t> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size());
    // Only the odd clusters written before the walk must be seen. Those from 21 up first appear
    // during it, so they may be missed.
    for (uint32_t c : expected) {
        if (c <= 20) {
            EXPECT_EQ(unique.count(c), 1u) << c;
        }
    }
    for (uint32_t c : unique) {
        EXPECT_EQ(expected.count(c), 1u) << c;
    }
}

TEST_F(ClusterIteratorTest, AFlagIteratorGivesTheClustersCarryingTheFlagInOrder) {
    ASSERT_EQ(sq_cluster_table_create_files(statistics_, log_, dir_.c_str()), nullptr);
    sq_cluster_table_t *table = nullptr;
    ASSERT_EQ(sq_cluster_table_open(statistics_, log_, dir_.c_str(), settings_, states_, false, 0, &table), nullptr);
    for (uint32_t c : {40u, 3u, 17u})
        ASSERT_EQ(sq_cluster_table_set_flags(table, c, 0x02, true, SQ_CLUSTER_TABLE_QUIET), nullptr);
    // Cluster 9 carries another flag and must be left out of both the count and the walk.
    ASSERT_EQ(sq_cluster_table_set_flags(table, 9, 0x04, true, SQ_CLUSTER_TABLE_QUIET), nullptr);
    // The highest number is inclusive, as cluster 40 is still given.
    sq_cluster_iterator_t *iterator = sq_cluster_iterator_create_for_flag(table, 40, 0x02);
    EXPECT_FALSE(sq_cluster_iterator_is_log_type(iterator));
    EXPECT_EQ(count_of(iterator), 3u);
    EXPECT_EQ(drain(iterator), (std::vector<uint32_t>{3, 17, 40}));
    EXPECT_EQ(sq_cluster_table_close(table), nullptr);
}

TEST(ClusterIteratorDeathTest, AnIteratorOfAnUnknownTypeCannotStep) {
    // The block runs in a child process, so the abort doesn't end the test run.
    EXPECT_DEATH(
        {
            array_t *numbers = array_create(sizeof(uint32_t));
            sq_cluster_iterator_t *iterator = sq_cluster_iterator_create_for_array(7, numbers);
            iterator->type = 9;
            uint32_t c = 0;
            (void)sq_cluster_iterator_next(iterator, &c);
        },
        "Unknown iterator type.");
}

}  // namespace sq_cluster_iterator_test
