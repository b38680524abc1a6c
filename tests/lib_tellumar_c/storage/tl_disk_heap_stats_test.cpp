/*
 * Checks the counters a disk heap keeps about its work, and the text report made from them. Plain
 * counters are added to by index, while recording a data list updates several at once: the totals,
 * the smallest and largest span count, and a row of the distribution table. The report prints
 * labelled counters, then two averages, then that table, and the tests pick lines out by position,
 * so a new counter shifts the expected indexes.
 */
#include "storage/tl_disk_heap_stats.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/o_stream.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace tl_disk_heap_stats_test {

namespace {

// Each test gets a new statistics object, so the expected values are absolute and not differences.
class DiskHeapStatsTest : public ::testing::Test {
protected:
    void SetUp() override { stats_ = tl_disk_heap_stats_create(); }
    void TearDown() override { tl_disk_heap_stats_destroy(stats_); }

    std::string report(bool distribution_only = false) {
        o_stream_t *out = o_stream_create();
        rope_t *text = rope_create("");
        os_att_rope(out, text);
        if (distribution_only)
            tl_disk_heap_stats_report_distribution(stats_, out);
        else
            tl_disk_heap_stats_report(stats_, out);
        // The text is copied into a std::string before the stream and the rope holding it are
        // destroyed.
        std::string result = rope_get_string(text);
        o_stream_destroy(out);
        rope_destroy(text);
        return result;
    }
    static std::vector<std::string> lines(const std::string &text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        // getline does not return an extra entry after a final newline, so an empty last element
        // means the report really ends with a blank line.
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    int64_t get(uint32_t index) const { return tl_disk_heap_stats_get(stats_, index); }

    tl_disk_heap_stats_t *stats_ = nullptr;
};

TEST_F(DiskHeapStatsTest, ThresholdAndMinimumMaximum) {
    // Data lists under 10 blocks are left out altogether. The loop below relies on the data-list
    // counters having consecutive indexes.
    tl_disk_heap_stats_record_data_list(stats_, 9, 2);
    for (uint32_t i = TL_DHS_DATA_LISTS; i <= TL_DHS_MAX_SPANS; ++i)
        EXPECT_EQ(get(i), 0) << i;
    for (uint32_t row = 0; row < TL_DHS_DISTRIBUTION_ROWS; ++row)
        EXPECT_EQ(tl_disk_heap_stats_get_distribution(stats_, row), 0u);

    tl_disk_heap_stats_record_data_list(stats_, 10, 3);
    EXPECT_EQ(get(TL_DHS_DATA_LISTS), 1);
    EXPECT_EQ(get(TL_DHS_DATA_LIST_BLOCKS), 10);
    EXPECT_EQ(get(TL_DHS_DATA_LIST_SPANS), 3);
    // The first recorded list has to set the minimum outright; comparing 3 with the initial 0
    // would leave it at 0 for good.
    EXPECT_EQ(get(TL_DHS_MIN_SPANS), 3);
    EXPECT_EQ(get(TL_DHS_MAX_SPANS), 3);

    tl_disk_heap_stats_record_data_list(stats_, 40, 1);
    tl_disk_heap_stats_record_data_list(stats_, 400, 200);
    EXPECT_EQ(get(TL_DHS_MIN_SPANS), 1);
    EXPECT_EQ(get(TL_DHS_MAX_SPANS), 200);
    EXPECT_EQ(get(TL_DHS_DATA_LISTS), 3);
}

TEST_F(DiskHeapStatsTest, DistributionRowsFollowTheirLabels) {
    struct {
        uint64_t spans;
        uint32_t row;
    } cases[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {63, 5}, {64, 6}, {127, 6}, {128, 7}, {5000, 7}};
    uint32_t want[TL_DHS_DISTRIBUTION_ROWS] = {};
    for (const auto &c : cases) {
        // 100 blocks is well over the recording threshold, so no case is dropped and just the span
        // count decides the row.
        tl_disk_heap_stats_record_data_list(stats_, 100, c.spans);
        ++want[c.row];
    }
    for (uint32_t row = 0; row < TL_DHS_DISTRIBUTION_ROWS; ++row)
        EXPECT_EQ(tl_disk_heap_stats_get_distribution(stats_, row), want[row]) << row;
}

TEST_F(DiskHeapStatsTest, EmptyReport) {
    std::vector<std::string> out = lines(report());
    // Two title lines, 21 counters, 2 averages, 6 lines of table heading, 8 rows and a closing
    // blank line make 40, so the valid indexes are 0 to 39.
    ASSERT_EQ(out.size(), 2u + 21 + 2 + 6 + 8 + 1);
    EXPECT_EQ(out[0], "DISK HEAP STATISTICS");
    EXPECT_EQ(out[1], "--------------------");
    const std::string longest = "Total bytes between first and second block stored during a block array store";
    ASSERT_EQ(longest.size(), 76u);
    // Labels are padded to the 76 characters of the longest one. This label has 49, so 27 spaces
    // follow, and values start at column 79 after the separator.
    EXPECT_EQ(out[2], std::string("Number of times a header write has been requested").append(76 - 49, ' ') + " = 0");
    EXPECT_EQ(out[6], longest + " = 0");
    // Covers the 21 counters and both averages. The averages must print 0 when no data list was
    // recorded, where a plain division would divide by zero.
    for (uwide i = 2; i < 25; ++i) {
        EXPECT_EQ(out[i].find(" = "), 76u) << out[i];
        EXPECT_EQ(out[i].substr(79), "0") << out[i];
    }
    EXPECT_EQ(out[23].rfind("Average number of disk blocks needed per data list ", 0), 0u);
    EXPECT_EQ(out[24].rfind("Average number of block spans used per data list ", 0), 0u);
    EXPECT_EQ(out[25], "");
    EXPECT_EQ(out[26], "DISK HEAP DATA LIST ALLOCATION DISTRIBUTION");
    EXPECT_EQ(out[27], "-------------------------------------------");
    EXPECT_EQ(out[28], "");
    EXPECT_EQ(out[29], " Block Spans    Data list count");
    EXPECT_EQ(out[30], "-------------------------------");
    EXPECT_EQ(out[31], "    1 to   1                  0");
    EXPECT_EQ(out[32], "    2 to   3                  0");
    EXPECT_EQ(out[37], "   64 to 127                  0");
    EXPECT_EQ(out[38], "  128 to   -                  0");
    EXPECT_EQ(out[39], "");
}

TEST_F(DiskHeapStatsTest, ReportCountersAndRoundedUpAverages) {
    // Larger than 32 bits can hold, so a counter or format cut to that width would show up in the
    // report.
    tl_disk_heap_stats_add(stats_, TL_DHS_WRITE_BYTES, 123456789012);
    tl_disk_heap_stats_add(stats_, TL_DHS_FLUSHES, 2);
    tl_disk_heap_stats_record_data_list(stats_, 10, 1);
    tl_disk_heap_stats_record_data_list(stats_, 11, 2);  // averages 10.5 and 1.5: 11 and 2
    std::vector<std::string> out = lines(report());
    EXPECT_EQ(out[5].substr(76), " = 2");
    EXPECT_EQ(out[11].substr(76), " = 123456789012");
    EXPECT_EQ(out[23].substr(76), " = 11");
    EXPECT_EQ(out[24].substr(76), " = 2");
    EXPECT_EQ(out[31], "    1 to   1                  1");
    EXPECT_EQ(out[32], "    2 to   3                  1");

    std::string table = report(true);
    EXPECT_EQ(table.rfind("\nDISK HEAP DATA LIST ALLOCATION DISTRIBUTION\n", 0), 0u);
    // The table printed alone must appear unchanged, leading blank line included, within the full
    // report.
    EXPECT_NE(report().find(table), std::string::npos);
}

TEST_F(DiskHeapStatsTest, ParallelAdds) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            // Four threads update the same two counters without a lock of their own. Additions
            // that were not atomic could lose some, and the totals, read after the joins, would
            // fall short of 40000.
            for (int i = 0; i < 10000; ++i) {
                tl_disk_heap_stats_add(stats_, TL_DHS_READS, 1);
                tl_disk_heap_stats_add(stats_, TL_DHS_READ_BYTES, 512);
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(get(TL_DHS_READS), 40000);
    EXPECT_EQ(get(TL_DHS_READ_BYTES), 40000 * 512);
}

TEST_F(DiskHeapStatsTest, Misuse) {
    EXPECT_ASSERTION(tl_disk_heap_stats_add(stats_, TL_DHS_COUNTER_COUNT, 1), "Counter index out of range.");
    EXPECT_ASSERTION((void)tl_disk_heap_stats_get(stats_, 99), "Counter index out of range.");
    // The table has 8 rows, so 8 is the first row out of range, just as the counter count above is
    // the first bad index.
    EXPECT_ASSERTION((void)tl_disk_heap_stats_get_distribution(stats_, 8), "Row out of range.");
    EXPECT_ASSERTION(tl_disk_heap_stats_check(nullptr, TL_CHECK_LIGHT), "Disk heap stats is NULL.");
    tl_disk_heap_stats_t copy = {};
    // The second magic stays zero from the initialiser, so the check gets past the first and must
    // stop at the second.
    copy.magic1 = TL_DISK_HEAP_STATS_MAGIC1;
    EXPECT_ASSERTION(tl_disk_heap_stats_check(&copy, TL_CHECK_LIGHT), "Disk heap stats MAG2.");
}

}  // namespace

}  // namespace tl_disk_heap_stats_test
