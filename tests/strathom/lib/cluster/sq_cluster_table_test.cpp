// The cluster table over real disk bitmaps: bit positions, batched run writes, the
// corrupt mark written through, damaged runs, the size check and best runs.
#include "cluster/sq_cluster_table.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cluster_tree_fixture.h"
#include "containers/tl_range_list.h"

namespace {

constexpr uint8_t kVerified = 0x20;

class ClusterTableTest : public cluster_tree::TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        ASSERT_EQ(sq_cluster_table_create_files(statistics_, log_, dir_.c_str()), nullptr);
    }
    void TearDown() override {
        close();
        TreeTest::TearDown();
    }
    void open(bool check_files = false, uint32_t highest = 0) {
        ASSERT_EQ(sq_cluster_table_open(statistics_, log_, dir_.c_str(), settings_, states_, check_files, highest,
                                        &table_),
                  nullptr);
    }
    void close() {
        if (table_ != nullptr) {
            EXPECT_EQ(sq_cluster_table_close(table_), nullptr);
        }
        table_ = nullptr;
    }
    void set(uint32_t cluster, uint8_t flags, bool on = true) {
        ASSERT_EQ(sq_cluster_table_set_flags(table_, cluster, flags, on, SQ_CLUSTER_TABLE_QUIET), nullptr);
    }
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
    EXPECT_EQ(sq_cluster_table_run_first_cluster(table_, 3968), 1u);
    EXPECT_EQ(sq_cluster_table_run_first_cluster(table_, 3969), 3969u);
    set(3969, kVerified);
    set(3968, 0x02);
    uint32_t found = 0;
    ASSERT_EQ(sq_cluster_table_find_next(table_, 1, 10000, kVerified, true, &found), nullptr);
    EXPECT_EQ(found, 3969u);
    ASSERT_EQ(sq_cluster_table_find_next(table_, 1, 10000, 0x02, true, &found), nullptr);
    EXPECT_EQ(found, 3968u);
    EXPECT_EQ(sq_cluster_table_get_highest_cluster(table_), 3969u);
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
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_TABLE_DISK_WRITE_COUNT), 1);
    EXPECT_EQ(stat(SQ_STAT_CLUSTER_TABLE_DISK_FLUSH_COUNT), 1);
}

TEST_F(ClusterTableTest, ADamagedRunReadsAsTheDefault) {
    open();
    set(3, kVerified);
    set(3, 0x10, false);
    close();
    for (const char *name : {"verified", "corrupt"}) {
        std::vector<uint8_t> bytes = tl_test::read_file(file(name));
        ASSERT_GE(bytes.size(), 512u);
        bytes[10] ^= 0xFF;
        tl_test::write_file(file(name), bytes);
    }
    open();
    EXPECT_FALSE(test(3, kVerified));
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
    open(true, 0);
    EXPECT_EQ(captured_.count(LOG_LEVEL_WARNING, "Cluster table data file too large for flag"), 6u);
    close();
    EXPECT_EQ(std::filesystem::file_size(file("verified")), 0u);
}

TEST_F(ClusterTableTest, BestRunTiesGoToTheFirst) {
    open();
    uint32_t first = 0;
    uint64_t count = 0;
    ASSERT_EQ(sq_cluster_table_find_best_run(table_, kVerified, false, nullptr, &first, &count), nullptr);
    EXPECT_EQ(first, 1u);  // no runs yet
    EXPECT_EQ(count, 3968u);
    for (uint32_t n : {2u, 9u, 11u, 3969u + 4, 3969u + 5, 3969u + 6})
        set(n, kVerified);
    ASSERT_EQ(sq_cluster_table_flush(table_), nullptr);
    ASSERT_EQ(sq_cluster_table_find_best_run(table_, kVerified, true, nullptr, &first, &count), nullptr);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(count, 3u);
    tl_range_list_t *exclude = tl_range_list_create();
    tl_range_list_add(exclude, 9, 9);
    ASSERT_EQ(sq_cluster_table_find_best_run(table_, kVerified, true, exclude, &first, &count), nullptr);
    EXPECT_EQ(first, 3969u);
    EXPECT_EQ(count, 3u);
    tl_range_list_destroy(exclude);
}
