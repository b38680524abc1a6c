// The cluster table over real disk bitmaps: bit positions, batched run writes, the
// corrupt mark written through, damaged runs, the size check and best runs.
#include "cluster/sq_cluster_table.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "cluster_tree_fixture.h"
#include "containers/array.h"
#include "containers/tl_range_list.h"
#include "text/rope.h"

namespace sq_cluster_table_test {

namespace {

// Bitmaps for this flag fall back to cleared when a run can't be read, the opposite of 0x10, whose
// runs fall back to set.
constexpr uint8_t kVerified = 0x20;

// Each test starts with freshly created files but no open table, so it can change settings first
// and must call open() itself. Tests may also close, alter the files and open again.
class ClusterTableTest : public cluster_tree::TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        ASSERT_EQ(sq_cluster_table_create_files(statistics_, log_, dir_.c_str()), nullptr);
    }
    // The table was opened with the inherited log, settings and statistics, so it is closed before
    // the base class tears down.
    void TearDown() override {
        close();
        TreeTest::TearDown();
    }
    // Overwrites table_, so a reopening test calls close() first. A failed ASSERT here leaves this
    // helper, not the calling test.
    void open(bool check_files = false, uint32_t highest = 0) {
        ASSERT_EQ(sq_cluster_table_open(statistics_, log_, dir_.c_str(), settings_, states_, check_files, highest,
                                        &table_),
                  nullptr);
    }
    // Works when nothing is open, which lets a test close early and TearDown call it again. EXPECT
    // doesn't return, so table_ is reset even if closing fails and the same handle is not closed
    // twice.
    void close() {
        if (table_ != nullptr) {
            EXPECT_EQ(sq_cluster_table_close(table_), nullptr);
        }
        table_ = nullptr;
    }
    void set(uint32_t cluster, uint8_t flags, bool on = true) {
        ASSERT_EQ(sq_cluster_table_set_flags(table_, cluster, flags, on, SQ_CLUSTER_TABLE_QUIET), nullptr);
    }
    // Uses EXPECT because a fatal gtest assertion can't be used in a function that returns a
    // value.
    bool test(uint32_t cluster, uint8_t flags) {
        bool result = false;
        EXPECT_EQ(sq_cluster_table_test_flags(table_, cluster, flags, false, &result), nullptr);
        return result;
    }
    std::string file(const char *name) { return dir_ + "/cluster_table/" + name + ".dat"; }

    sq_cluster_table_t *table_ = nullptr;
};

}  // namespace

TEST_F(ClusterTableTest, ClustersMapToRunsOf3968Bits) {
    open();
    EXPECT_EQ(table_->bits, 3968u);
    // Cluster numbers start at 1, so the run is (cluster - 1) / 3968: 3968 gives 0, whose first
    // cluster is 1, while 3969 gives 1, whose first cluster is 3969.
    EXPECT_EQ(sq_cluster_table_run_first_cluster(table_, 3968), 1u);
    EXPECT_EQ(sq_cluster_table_run_first_cluster(table_, 3969), 3969u);
    set(3969, kVerified);
    set(3968, 0x02);
    uint32_t found = 0;
    ASSERT_EQ(sq_cluster_table_find_next(table_, 1, 10000, kVerified, true, &found), nullptr);
    EXPECT_EQ(found, 3969u);
    ASSERT_EQ(sq_cluster_table_find_next(table_, 1, 10000, 0x02, true, &found), nullptr);
    EXPECT_EQ(found, 3968u);
    // 3968 was set last, so the highest cluster is the largest number seen, not the latest.
    EXPECT_EQ(sq_cluster_table_get_highest_cluster(table_), 3969u);
    // No flush comes first, so the flags survive the reopen only if closing writes the two changed
    // runs.
    close();
    open();
    EXPECT_TRUE(test(3969, kVerified));
    EXPECT_FALSE(test(3968, kVerified));
    EXPECT_TRUE(test(3968, 0x02));
}

TEST_F(ClusterTableTest, ARunIsWrittenOnItsFortiethChange) {
    open();
    EXPECT_EQ(table_->dirty_threshold, 40u);
    for (uint32_t n = 1; n <= 39; ++n)
        set(n, kVerified);
    set(5, kVerified);  // already set: no change
    // 39 real changes are pending. Had the repeated set of cluster 5 counted, it would have been
    // the fortieth and the write would show here.
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT), 0);
    set(40, kVerified);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT), 1);
}

TEST_F(ClusterTableTest, ACorruptMarkReachesTheDiskBeforeReturning) {
    open();
    set(7, 0x10, false);  // a clear is batched
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT), 0);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT), 0);
    set(7, 0x10, true);
    // The earlier clear and this set fall in the same run, so a single write carries both. The
    // flush counter must move too, as a write alone doesn't force data to disk.
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT), 1);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT), 1);
}

TEST_F(ClusterTableTest, ADamagedRunReadsAsTheDefault) {
    open();
    set(3, kVerified);
    set(3, 0x10, false);
    // Closing first puts both runs in their files and drops the cached copies, so the reopened
    // table has to read the damaged bytes.
    close();
    for (const char *name : {"verified", "corrupt"}) {
        std::vector<uint8_t> bytes = tl_test::read_file(file(name));
        ASSERT_GE(bytes.size(), 512u);
        // Flipping all eight bits changes the byte whatever it held. Offset 10 lies in the first
        // run, so run 0 is the one reported.
        bytes[10] ^= 0xFF;
        tl_test::write_file(file(name), bytes);
    }
    open();
    EXPECT_FALSE(test(3, kVerified));
    // Cluster 3 was stored with this flag cleared, so reading it as set shows that the default
    // replaced the stored bits.
    EXPECT_TRUE(test(3, 0x10));
    EXPECT_TRUE(test(4, 0x10));
    EXPECT_TRUE(captured_.contains("Cluster table run 0 read for Verified encountered corruption. Ignored. Cached "
                                   "bitmap are all default to cleared."));
    EXPECT_TRUE(captured_.contains("Cluster table run 0 read for Corrupt encountered corruption. Ignored. Cached "
                                   "bitmap are all default to set."));
}

TEST_F(ClusterTableTest, CheckFilesCutsBitmapsToTheHighestCluster) {
    open();
    set(5, SQ_CLUSTER_TABLE_ALL_FLAGS);
    close();
    // A highest cluster of 0 means no cluster is covered, so any bitmap with data is too large.
    // Setting all the flags on cluster 5 gave each of the six bitmaps a run, hence six warnings.
    open(true, 0);
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Cluster table data file too large for flag"), 6u);
    close();
    // Measured after closing, so a run written back by close would also be caught.
    EXPECT_EQ(std::filesystem::file_size(file("verified")), 0u);
}

TEST_F(ClusterTableTest, BestRunTiesGoToTheFirst) {
    open();
    uint32_t first = 0;
    uint64_t count = 0;
    ASSERT_EQ(sq_cluster_table_find_best_run(table_, kVerified, false, nullptr, &first, &count), nullptr);
    EXPECT_EQ(first, 1u);  // no runs yet
    EXPECT_EQ(count, 3968u);
    // Run 0 gets clusters 2, 9 and 11, and run 1 gets 3973 to 3975: three each, which makes the
    // tie.
    for (uint32_t n : {2u, 9u, 11u, 3969u + 4, 3969u + 5, 3969u + 6})
        set(n, kVerified);
    ASSERT_EQ(sq_cluster_table_flush(table_), nullptr);
    ASSERT_EQ(sq_cluster_table_find_best_run(table_, kVerified, true, nullptr, &first, &count), nullptr);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(count, 3u);
    tl_range_list_t *exclude = tl_range_list_create();
    // The range includes both ends. Without cluster 9, run 0 counts 2 and run 1 still counts 3, so
    // run 1 wins. The list stays the test's to destroy.
    tl_range_list_add(exclude, 9, 9);
    ASSERT_EQ(sq_cluster_table_find_best_run(table_, kVerified, true, exclude, &first, &count), nullptr);
    EXPECT_EQ(first, 3969u);
    EXPECT_EQ(count, 3u);
    tl_range_list_destroy(exclude);
}

TEST_F(ClusterTableTest, WriteFlagsMakesTheMaskedFlagsEqualToTheValues) {
    open();
    set(9, 0x02 | 0x08);
    // Values 0x21 under mask 0x23: from 0x0A, bits 0x01 and 0x20 become set, 0x02 is cleared and
    // 0x08 stays, giving 0x29.
    ASSERT_EQ(sq_cluster_table_write_flags(table_, 9, 0x01 | 0x20, 0x01 | 0x02 | 0x20, SQ_CLUSTER_TABLE_AUTOMATIC),
              nullptr);
    uint8_t flags = 0;
    ASSERT_EQ(sq_cluster_table_get_flags(table_, 9, &flags), nullptr);
    // "Corrupt" is masked out because it reads as set by default on a cluster where nobody cleared
    // it.
    EXPECT_EQ(flags & ~SQ_CLUSTER_TABLE_CORRUPT, 0x01 | 0x08 | 0x20);  // 0x08 is outside the mask
    // Automatic clears other than "Corrupt" are logged corrections, setting is too.
    EXPECT_TRUE(captured_.contains("cluster 9 flag \"Skipped compaction\" is stale (set)"));
    // The word in brackets is the value found before the correction, not the new one.
    EXPECT_TRUE(captured_.contains("cluster 9 flag \"Skip Reuse\" is stale (clear)"));
}

// A table that lags its headers after an unclean stop corrects at Information; at any
// other time a stale flag is damage, a Warning.
TEST_F(ClusterTableTest, StaleFlagsAreAWarningUnlessTheTableLags) {
    open();
    for (const bool lagging : {false, true}) {
        SCOPED_TRACE(lagging ? "lagging" : "in step");
        sq_cluster_table_set_lagging(table_, lagging);
        // A separate cluster for each round, so the second starts with 0x01 clear and both flags
        // are stale again.
        const uint32_t cluster = lagging ? 12 : 11;
        set(cluster, 0x02);
        captured_.clear();
        ASSERT_EQ(sq_cluster_table_write_flags(table_, cluster, 0x01, 0x01 | 0x02, SQ_CLUSTER_TABLE_AUTOMATIC),
                  nullptr);
        // Two messages per round: 0x02 was set but should be clear, and 0x01 was clear but should
        // be set.
        EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Cluster table: cluster "), lagging ? 0u : 2u);
        EXPECT_EQ(captured_.count(LOG_LEVEL_INFORMATION, "Cluster table: cluster "), lagging ? 2u : 0u);
    }
}

TEST_F(ClusterTableTest, CorrectFlagsChangesOnlyWhatDisagrees) {
    open();
    struct Case {
        uint8_t before;
        uint8_t flags;
        bool expected;
        bool changed;
        uint8_t after;
    };
    // In the third row 0x22 with expected false clears both bits. In the last, 0x02 lacks 0x20, so
    // the pair doesn't count as set and a change is made.
    constexpr std::array<Case, 4> cases{{
        {0x00, 0x20, true, true, 0x20},
        {0x20, 0x20, true, false, 0x20},
        {0x22, 0x22, false, true, 0x00},
        {0x02, 0x22, true, true, 0x22},  // not every flag set: all become set
    }};
    uint32_t cluster = 100;
    for (const Case &c : cases) {
        ++cluster;
        if (c.before != 0)
            set(cluster, c.before);
        bool changed = false;
        ASSERT_EQ(sq_cluster_table_correct_flags(table_, cluster, c.flags, c.expected, &changed), nullptr);
        EXPECT_EQ(changed, c.changed) << cluster;
        uint8_t flags = 0;
        ASSERT_EQ(sq_cluster_table_get_flags(table_, cluster, &flags), nullptr);
        // 0x2F leaves out 0x10, which is set by default and would spoil the comparison.
        EXPECT_EQ(flags & 0x2F, c.after) << cluster;
    }
    EXPECT_FALSE(captured_.contains("is stale"));  // corrections are quiet
}

TEST_F(ClusterTableTest, ClearFlagAboveClearsEveryCoveredClusterAboveN) {
    open();
    // 50 and 51 sit on either side of the bound within run 0, which is cleared in part. 4000 and
    // 7000 are both in run 1, wholly above it.
    for (uint32_t n : {3u, 50u, 51u, 4000u, 7000u})
        set(n, kVerified);
    ASSERT_EQ(sq_cluster_table_flush(table_), nullptr);
    ASSERT_EQ(sq_cluster_table_clear_flag_above(table_, 50, kVerified), nullptr);
    EXPECT_TRUE(test(3, kVerified));
    EXPECT_TRUE(test(50, kVerified));
    for (uint32_t n : {51u, 4000u, 7000u})
        EXPECT_FALSE(test(n, kVerified)) << n;
}

TEST_F(ClusterTableTest, PinnedRunsStayCachedAndEmptyCacheKeepsDirtyOnes) {
    // The limit is in bytes, 496 for the 3968 bits of a run, and is set before open() so that the
    // table takes it up.
    sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_TABLE_CACHE_SIZE, 2 * 496);  // two runs
    open();
    ASSERT_EQ(table_->cache_runs, 2u);
    ASSERT_EQ(sq_cluster_table_pin_range(table_, 1, 3968 * 2, kVerified, 1), nullptr);
    EXPECT_EQ(sq_cluster_table_cached_runs(table_), 2u);
    EXPECT_EQ(sq_cluster_table_get_cache_memory(table_), 2u * 496);
    // Both cached runs pinned: loading a third ("Corrupt" runs default to set, so
    // they are read) has nothing to evict.
    bool on = false;
    // The death test runs in a child process, so the abort leaves this process's table and pins as
    // they were. Cluster 11905 is the first of run 2.
    EXPECT_DEATH((void)sq_cluster_table_test_flags(table_, 3 * 3968 + 1, 0x10, false, &on),
                 "Cache full of pinned entries.");
    ASSERT_EQ(sq_cluster_table_pin_range(table_, 1, 3968 * 2, kVerified, 0), nullptr);
    set(5, kVerified);  // run 0 dirty
    sq_cluster_table_empty_cache(table_);
    // Run 1, unpinned and unchanged, is dropped. Run 0 holds an unwritten change and must stay, or
    // the flag would be lost.
    EXPECT_EQ(sq_cluster_table_cached_runs(table_), 1u);
    EXPECT_EQ(sq_cluster_table_get_cache_memory(table_), 496u);
    EXPECT_TRUE(test(5, kVerified));
}

TEST_F(ClusterTableTest, IteratorReturnsFlaggedClustersAndCountsThem) {
    open();
    for (uint32_t n : {4u, 3969u, 9000u})
        set(n, kVerified);
    set(20, 0x02);
    set(9100, 0x04);  // the highest cluster, not iterated
    sq_cluster_table_iterator_t *it = sq_cluster_table_iterator_create(table_, kVerified | 0x02);
    uint64_t count = 0;
    ASSERT_EQ(sq_cluster_table_iterator_get_count(it, &count), nullptr);
    // A cluster counts if it has either flag: 4, 20, 3969 and 9000. Cluster 9100 has only 0x04.
    EXPECT_EQ(count, 4u);
    std::vector<uint32_t> seen;
    for (uint32_t n = 0;;) {
        ASSERT_EQ(sq_cluster_table_iterator_next(it, &n), nullptr);
        // Zero marks the end, which is unambiguous because cluster numbers start at 1.
        if (n == 0)
            break;
        seen.push_back(n);
        if (seen.size() == 2) {
            // Asking midway still gives the full total, not what remains, and must not disturb the
            // iterator's position.
            ASSERT_EQ(sq_cluster_table_iterator_get_count(it, &count), nullptr);
            EXPECT_EQ(count, 4u);
        }
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{4, 20, 3969, 9000}));
    sq_cluster_table_iterator_destroy(it);
}

TEST(ClusterTableTitle, NamesEachClusterOrEveryCluster) {
    rope_t *title = sq_cluster_table_dump_title(nullptr);
    EXPECT_STREQ(rope_get_string(title), "Dumping cluster table flags for each cluster.");
    rope_destroy(title);
    array_t *clusters = array_create(sizeof(uint32_t));
    // The array grows between rounds, so the first title has one cluster and the singular wording,
    // the second two and the plural. The caller destroys each title.
    for (uint32_t n : {7u, 12u}) {
        array_append(clusters, &n);
        title = sq_cluster_table_dump_title(clusters);
        EXPECT_STREQ(rope_get_string(title), n == 7 ? "Dumping cluster table flags for cluster 7."
                                                  : "Dumping cluster table flags for clusters 7, 12.");
        rope_destroy(title);
    }
    array_destroy(clusters);
}

TEST_F(ClusterTableTest, FilesAreFoundMeasuredAndDeleted) {
    bool exists = false;
    ASSERT_EQ(sq_cluster_table_exists(dir_.c_str(), &exists), nullptr);
    EXPECT_TRUE(exists);
    open();
    const uint64_t empty = sq_cluster_table_get_disk_size(table_);
    set(5, kVerified);
    ASSERT_EQ(sq_cluster_table_flush(table_), nullptr);
    EXPECT_GT(sq_cluster_table_get_disk_size(table_), empty);
    close();
    ASSERT_EQ(sq_cluster_table_delete_files(dir_.c_str()), nullptr);
    ASSERT_EQ(sq_cluster_table_exists(dir_.c_str(), &exists), nullptr);
    EXPECT_FALSE(exists);
    // Deleting removes the data files but leaves their directory in place.
    EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/cluster_table"));
    // A missing directory is not an error: the call succeeds and reports false.
    ASSERT_EQ(sq_cluster_table_exists((dir_ + "/nowhere").c_str(), &exists), nullptr);
    EXPECT_FALSE(exists);
}

}  // namespace sq_cluster_table_test
