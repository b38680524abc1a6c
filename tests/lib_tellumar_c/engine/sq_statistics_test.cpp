/*
 * Tests a table of 594 signed 64-bit counters that threads add to through stripes and readers sum
 * up. Counters are reached by id, and some runs of ids form histograms whose element is worked out
 * from a size, ratio, count or time. A dirty flag tells whether the table has moved since its last
 * save or load. The file holds a count, the values and an MD5 digest, and a damaged one resets the
 * table instead of failing the load. The fixture collects log lines through a callback, so reports
 * can be compared as text.
 */
#include "engine/sq_statistics.h"

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/tl_observe.h"
#include "containers/array.h"
#include "log/log.h"
#include "platform/plat_file.h"
#include "storage/io_stat.h"
#include "storage/tl_quarantine.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"
#include "threads/tl_thread.h"

namespace sq_statistics_test {

namespace {

using tl_test::ok;

struct Message {
    log_level level;
    std::string text;
};

// Gives a test a temporary directory, a log that reports to messages_ and a new table. A test may
// swap table_ for another; TearDown destroys the one it points to at the end, so a table taken out
// of it is the test's own to destroy.
class StatisticsTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        log_ = log_create(nullptr, nullptr, nullptr);
        // The log is handed the address of messages_, so it must be destroyed while the fixture
        // still exists, as TearDown does.
        log_set_callback(log_, capture, &messages_);
        table_ = sq_statistics_create();
    }
    void TearDown() override {
        if (table_ != nullptr)
            sq_statistics_destroy(table_);
        log_destroy(log_);
        TempDirTest::TearDown();
    }

    // Static, because the log takes a plain function and a context pointer, here the message
    // vector. It appends without a lock, so the worker threads in these tests pass a null log.
    static void capture(void *context, log_level level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        static_cast<std::vector<Message> *>(context)->push_back({level, message});
    }

    // The file's bytes as an independent writer would make them: u32 count, u64 values,
    // OpenSSL's MD5 of both.
    static std::string image(const std::vector<int64_t> &values) {
        std::string bytes;
        // Writes the low byte first, so 600 in four bytes becomes 58 02 00 00 in hex.
        auto put = [&bytes](uint64_t value, int width) {
            for (int i = 0; i < width; ++i)
                bytes.push_back(static_cast<char>(value >> (8 * i)));
        };
        // For 594 counters the image takes 4 + 594 * 8 + 16 = 4772 bytes. The digest covers the
        // count as well as the values.
        put(values.size(), 4);
        for (int64_t value : values)
            put(static_cast<uint64_t>(value), 8);
        return bytes + md5(bytes);
    }
    static std::string md5(const std::string &bytes) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
        return std::string(reinterpret_cast<char *>(digest), length);
    }
    static void put_file(const std::string &file, const std::string &bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static std::string get_file(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Returns null on success; otherwise the caller owns the stack and must destroy it, as the
    // failure tests do. The rope with the path is released either way.
    errstack_t *save(const std::string &name) {
        rope_t *file = rope_create(path(name).c_str());
        errstack_t *error = sq_statistics_save(table_, log_, file);
        rope_destroy(file);
        return error;
    }
    errstack_t *load(const std::string &name) {
        rope_t *file = rope_create(path(name).c_str());
        errstack_t *error = sq_statistics_load(table_, log_, file);
        rope_destroy(file);
        return error;
    }
    void fresh_table() {
        sq_statistics_destroy(table_);
        table_ = sq_statistics_create();
    }
    std::vector<std::string> texts(log_level level) const {
        std::vector<std::string> out;
        for (const Message &message : messages_)
            if (message.level == level)
                out.push_back(message.text);
        return out;
    }
    // Goes by the table's own count, since loading can grow the table beyond 594. A failing ASSERT
    // leaves this helper but not the test that called it.
    void expect_all_zero() const {
        for (int32_t id = 0; id < static_cast<int32_t>(table_->count); ++id)
            ASSERT_EQ(sq_statistics_get(table_, id), 0) << "id " << id;
    }

    log_t *log_ = nullptr;
    sq_statistics_t *table_ = nullptr;
    std::vector<Message> messages_;
};

std::string name_of(int32_t id) {
    char buffer[SQ_STATISTICS_NAME_SIZE];
    if (!sq_statistics_array_element_name(id, buffer))
        return "<none>";
    return buffer;
}

// ---- Counters ------------------------------------------------------------------------

TEST_F(StatisticsTest, NewTableIsZeroAndClean) {
    EXPECT_EQ(table_->count, 594u);
    EXPECT_FALSE(sq_statistics_is_dirty(table_));
    expect_all_zero();
    EXPECT_EQ(sq_statistics_serialized_size(table_), 4772u);
}

TEST_F(StatisticsTest, NegativeResultIsReportedAndCountedOnce) {
    sq_statistics_add(table_, log_, SQ_STAT_DATA_BYTES, 3);
    // 3 - 5 = -2 crosses from 0 or more to below 0. That crossing adds 1 to SQ_STAT_NEGATIVE_COUNT
    // and logs a line; a further fall from -2 to -3 does neither.
    sq_statistics_add(table_, log_, SQ_STAT_DATA_BYTES, -5);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_DATA_BYTES), -2);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_NEGATIVE_COUNT), 1);
    EXPECT_THAT(texts(LOG_LEVEL_INFORMATION),
                testing::ElementsAre(
                    "Statistic field SQ_STAT_DATA_BYTES has become negative when adding -5; the result was -2."));
    sq_statistics_add(table_, log_, SQ_STAT_DATA_BYTES, -1);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_DATA_BYTES), -3);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_NEGATIVE_COUNT), 1);
    EXPECT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(sq_statistics_is_dirty(table_));
    // Back to 0 or more and below again: counted again, not reported again.
    sq_statistics_add(table_, log_, SQ_STAT_DATA_BYTES, 3);
    sq_statistics_subtract(table_, log_, SQ_STAT_DATA_BYTES, 1);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_NEGATIVE_COUNT), 2);
    EXPECT_EQ(messages_.size(), 1u);
    // Returns the greater of the value and the bound: -1 against 0 gives 0, and against -4 it
    // gives -1.
    EXPECT_EQ(sq_statistics_get_at_least(table_, SQ_STAT_DATA_BYTES, 0), 0);
    EXPECT_EQ(sq_statistics_get_at_least(table_, SQ_STAT_DATA_BYTES, -4), -1);
}

TEST_F(StatisticsTest, NegativeSetIsClippedToZero) {
    sq_statistics_set(table_, log_, SQ_STAT_DISK, 9);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_DISK), 9);
    EXPECT_TRUE(messages_.empty());
    sq_statistics_set(table_, log_, SQ_STAT_DISK, -7);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_DISK), 0);
    ASSERT_GE(messages_.size(), 1u);  // the stack trace's lines, then the clipping line
    EXPECT_EQ(messages_.back().text,
              "Statistic field SQ_STAT_DISK has been clipped to 0 when attempting to set it to negative value -7.");
    for (const Message &message : messages_)
        EXPECT_EQ(message.level, LOG_LEVEL_INFORMATION);
    // Clipping stores 0, so the counter never went below 0 and no crossing is counted.
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_NEGATIVE_COUNT), 0);

    messages_.clear();
    sq_statistics_set(table_, nullptr, SQ_STAT_DISK, -7);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_DISK), 0);
    EXPECT_TRUE(messages_.empty());
}

TEST_F(StatisticsTest, InvalidIdsAssertBeforeAnyAdd) {
    EXPECT_ASSERTION(sq_statistics_add(table_, log_, 594, 1), "Invalid statistic 594");
    EXPECT_ASSERTION(sq_statistics_set(table_, log_, -1, 1), "Invalid statistic -1");
    // The bad id comes last, yet ids 1 and 2 still read 0 afterwards: the ids of a call are
    // checked before its first add.
    EXPECT_ASSERTION(sq_statistics_add_3(table_, log_, 1, 5, 2, 5, 600, 5), "Invalid statistic 600");
    EXPECT_EQ(sq_statistics_get(table_, 1), 0);
    EXPECT_EQ(sq_statistics_get(table_, 2), 0);
    EXPECT_ASSERTION(sq_statistics_get(table_, 594), "Invalid statistic 594");
    EXPECT_ASSERTION(sq_statistics_check(nullptr), "Pointer is NULL.");
}

TEST_F(StatisticsTest, MultiPairAddsListsAndArrays) {
    sq_statistics_add_2(table_, log_, 1, 1, 2, 2);
    sq_statistics_add_4(table_, log_, 1, 1, 2, 2, 3, 3, 4, 4);
    sq_statistics_add_5(table_, log_, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5);
    sq_statistics_add_6(table_, log_, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6);
    // A list ends at SQ_STAT_END, whose value must be 0. Adding this one once and subtracting it
    // twice leaves one subtraction: -10 for id 1 and -60 for id 6.
    const sq_statistics_pair_t list[] = {{1, 10}, {6, 60}, {SQ_STAT_END, 0}};
    sq_statistics_add_list(table_, log_, list);
    sq_statistics_subtract_list(table_, log_, list);
    sq_statistics_subtract_list(table_, log_, list);
    array_t *array = array_create(sizeof(sq_statistics_pair_t));
    sq_statistics_pair_t pair{7, 70};
    array_append(array, &pair);
    array_append(array, &pair);
    sq_statistics_add_array(table_, log_, array);
    array_destroy(array);

    // Slot 0 is a filler, as the loop starts at id 1. Id 1 is in all four calls and loses a net
    // 10, so 4 - 10 = -6; id 3 is in three of them, so 3 * 3 = 9; id 7 is in the array twice, so
    // 140.
    const int64_t expected[] = {0, -6, 8, 9, 12, 10, 6 - 60, 140};
    for (int32_t id = 1; id <= 7; ++id)
        EXPECT_EQ(sq_statistics_get(table_, id), expected[id]) << id;

    const sq_statistics_pair_t bad_end[] = {{1, 10}, {SQ_STAT_END, 1}};
    EXPECT_ASSERTION(sq_statistics_add_list(table_, log_, bad_end), "Terminating value should be 0.");
    EXPECT_EQ(sq_statistics_get(table_, 1), -6);  // nothing of the bad list was added
}

TEST_F(StatisticsTest, IoStatisticsGoToTheirCounters) {
    iostat_t io;
    iostat_initialise(&io);
    iostat_add_other(&io, 1);
    iostat_add_reads(&io, 2, 3);
    iostat_add_seeks(&io, 4);
    iostat_add_writes(&io, 5, 6);
    iostat_add_extension(&io, 7, 8);
    iostat_add_new_allocation(&io, 9, 10);
    iostat_add_existing_allocation(&io, 11, 12);
    iostat_add_unallocation(&io, 13, 14);
    // The -15 takes its counter below 0, which accounts for the SQ_STAT_NEGATIVE_COUNT of 1
    // expected below.
    iostat_add_unused_allocation(&io, -15);
    sq_statistics_add_and_io_stats(table_, log_, SQ_STAT_INPUT_BYTES, 100, &io);

    // New and existing allocations keep their own counts, 9 and 11, but share one byte counter: 10
    // + 12 = 22.
    const std::pair<int32_t, int64_t> expected[] = {
        {SQ_STAT_INPUT_BYTES, 100}, {SQ_STAT_OPEN_COUNT, 1},     {SQ_STAT_READ_COUNT, 2},
        {SQ_STAT_READ_BYTES, 3},    {SQ_STAT_SEEK_COUNT, 4},     {SQ_STAT_WRITE_COUNT, 5},
        {SQ_STAT_WRITE_BYTES, 6},   {SQ_STAT_ALLOC_NEW_COUNT, 9}, {SQ_STAT_ALLOC_EXISTING_COUNT, 11},
        {SQ_STAT_ALLOC_BYTES, 22},  {SQ_STAT_UNALLOC_COUNT, 13}, {SQ_STAT_UNALLOC_BYTES, 14},
        {SQ_STAT_UNUSED_ALLOC_BYTES, -15}, {SQ_STAT_NEGATIVE_COUNT, 1},
    };
    // Comparing the sum of the whole table with the sum of the expected values, 176, catches an
    // add that landed in a counter not listed.
    int64_t total = 0;
    for (auto [id, value] : expected) {
        EXPECT_EQ(sq_statistics_get(table_, id), value) << name_of(id);
        total += value;
    }
    // Nothing else moved: the extension counters are not carried into the table.
    int64_t all = 0;
    for (int32_t id = 0; id < SQ_STATISTICS_COUNT; ++id)
        all += sq_statistics_get(table_, id);
    EXPECT_EQ(all, total);
    sq_statistics_add_io_stats(table_, log_, nullptr);
}

TEST_F(StatisticsTest, ConcurrentAddsAddUp) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([this] {
            // The byte total must be 4 * 20000 * 4096 = 327680000; an update lost between two
            // threads would make it smaller.
            for (int i = 0; i < kRounds; ++i)
                sq_statistics_add_2(table_, nullptr, SQ_STAT_INPUT_BYTES, 4096, SQ_STAT_INPUT_CHUNKLETS, 1);
        });
    for (auto &worker : workers)
        worker.join();
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_INPUT_BYTES), int64_t{kThreads} * kRounds * 4096);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_INPUT_CHUNKLETS), int64_t{kThreads} * kRounds);
}

// More threads than stripes, so that threads share stripes; adds of both signs to one
// counter, a counter only one thread touches, and a reader summing all the while.
TEST_F(StatisticsTest, StripedAddsReadExactlyOnceDoneAndNeverAboveWhileRunning) {
    constexpr int kThreads = static_cast<int>(SQ_STATISTICS_STRIPES) + 4;
    constexpr int kRounds = 5000;
    // A worker lowers this after its last add, so the reading loop ends once all the adds are
    // done.
    std::atomic<int> running{kThreads};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([this, t, &running] {
            for (int i = 0; i < kRounds; ++i) {
                sq_statistics_add_2(table_, nullptr, SQ_STAT_INPUT_BYTES, 3, SQ_STAT_DATA_BYTES, 5);
                // 5 - 2 leaves 3 a round, the same total as INPUT_BYTES. A thread takes off 2 only
                // after adding 5, so the true total never falls below 0 and no crossing may be
                // counted.
                sq_statistics_subtract(table_, nullptr, SQ_STAT_DATA_BYTES, 2);
                if (t == 0)
                    sq_statistics_add(table_, nullptr, SQ_STAT_DISK, 1);
            }
            running.fetch_sub(1);
        });
    // Only positive adds reach INPUT_BYTES: each read is at least the one before and
    // never above the final total.
    int64_t last = 0;
    while (running.load() > 0) {
        const int64_t now = sq_statistics_get(table_, SQ_STAT_INPUT_BYTES);
        ASSERT_GE(now, last);
        ASSERT_LE(now, int64_t{kThreads} * kRounds * 3);
        last = now;
    }
    for (auto &worker : workers)
        worker.join();
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_INPUT_BYTES), int64_t{kThreads} * kRounds * 3);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_DATA_BYTES), int64_t{kThreads} * kRounds * 3);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_DISK), kRounds);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_NEGATIVE_COUNT), 0);

    // A set replaces what every thread added; adds after it count on top.
    sq_statistics_set(table_, log_, SQ_STAT_INPUT_BYTES, 10);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_INPUT_BYTES), 10);
    // The add comes from another thread, which may use a stripe other than the one holding the 10;
    // a read must still give 14.
    std::thread([this] { sq_statistics_add(table_, nullptr, SQ_STAT_INPUT_BYTES, 4); }).join();
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_INPUT_BYTES), 14);

    // The image holds the summed values.
    ASSERT_TRUE(ok(save("statistics.dat")));
    // Keeps the old table for comparison. Once table_ points to the new one, TearDown no longer
    // reaches the old, so it is destroyed by hand below.
    sq_statistics_t *saved = table_;
    table_ = sq_statistics_create();
    ASSERT_TRUE(ok(load("statistics.dat")));
    for (int32_t id : {SQ_STAT_INPUT_BYTES, SQ_STAT_DATA_BYTES, SQ_STAT_DISK})
        EXPECT_EQ(sq_statistics_get(table_, id), sq_statistics_get(saved, id)) << name_of(id);
    sq_statistics_destroy(saved);
}

// A counter that went below 0 where no log could report it is reported by the next add
// that has a log and leaves it below 0, even an add of a positive delta.
TEST_F(StatisticsTest, NegativeResultWithoutALogIsReportedByTheNextLoggedAdd) {
    // With no log at hand the fall to -5 is counted, but its report stays owed.
    std::thread([this] { sq_statistics_add(table_, nullptr, SQ_STAT_DATA_BYTES, -5); }).join();
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_NEGATIVE_COUNT), 1);
    EXPECT_TRUE(messages_.empty());
    // -5 + 1 = -4 is still below 0, so this add makes the report, quoting its own delta and result
    // and not those of the add that crossed.
    sq_statistics_add(table_, log_, SQ_STAT_DATA_BYTES, 1);
    EXPECT_THAT(texts(LOG_LEVEL_INFORMATION),
                testing::ElementsAre(
                    "Statistic field SQ_STAT_DATA_BYTES has become negative when adding 1; the result was -4."));
    sq_statistics_add(table_, log_, SQ_STAT_DATA_BYTES, 9);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_DATA_BYTES), 5);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_NEGATIVE_COUNT), 1);
    EXPECT_EQ(messages_.size(), 1u);
}

// A save racing adds: whenever the table reads clean afterwards, the file holds every
// add (the flag is cleared before the counters are read, never after).
TEST_F(StatisticsTest, CleanAfterASaveRacingAddsMeansTheFileHoldsThem) {
    std::atomic<bool> stop{false};
    std::thread adder([this, &stop] {
        while (!stop.load())
            sq_statistics_add(table_, nullptr, SQ_STAT_INPUT_BYTES, 1);
    });
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(ok(save("statistics.dat")));
    stop.store(true);
    adder.join();
    // If an add came after the flag was last cleared, the table is dirty and the file may lack
    // that add, so there is nothing to compare. That outcome is as valid as a clean table.
    if (!sq_statistics_is_dirty(table_)) {
        const int64_t expected = sq_statistics_get(table_, SQ_STAT_INPUT_BYTES);
        sq_statistics_destroy(table_);
        table_ = sq_statistics_create();
        ASSERT_TRUE(ok(load("statistics.dat")));
        EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_INPUT_BYTES), expected);
    }
    // Without racing adds a save leaves the table clean.
    ASSERT_TRUE(ok(save("statistics.dat")));
    EXPECT_FALSE(sq_statistics_is_dirty(table_));
}

TEST_F(StatisticsTest, CopyReadsNegativesAsZeroAndClearEmpties) {
    sq_statistics_add(table_, nullptr, 10, 7);
    sq_statistics_add(table_, nullptr, 11, -7);
    // The copy turns -7 into 0 and starts dirty, unlike a table from sq_statistics_create.
    sq_statistics_t *copy = sq_statistics_copy_table(table_);
    EXPECT_EQ(sq_statistics_get(copy, 10), 7);
    EXPECT_EQ(sq_statistics_get(copy, 11), 0);
    EXPECT_TRUE(sq_statistics_is_dirty(copy));
    sq_statistics_destroy(copy);

    sq_statistics_clear(table_);
    EXPECT_FALSE(sq_statistics_is_dirty(table_));
    expect_all_zero();
}

// ---- Histograms -------------------------------------------------------------------------

TEST(StatisticsBucketTest, SizeAndFragmentationIds) {
    constexpr uint64_t MiB = 1048576;
    struct Case {
        uint64_t bytes, ratio;
        int32_t id;
    };
    // The id is 178 + 10 * row + column. The row is the bit length of the whole MiB, capped at 21,
    // and the column that of the ratio, capped at 9. For 3 MiB and a ratio of 100 these are 2 and
    // 7 bits: 178 + 20 + 7 = 205.
    const Case cases[] = {
        {0, 0, 178},
        {3 * MiB, 100, 178 + 20 + 7},
        {MiB - 1, 1, 179},
        {MiB, 2, 178 + 10 + 2},
        {MiB, 3, 178 + 10 + 2},
        {MiB, 4, 178 + 10 + 3},
        {MiB, 255, 178 + 10 + 8},
        {MiB, 256, 178 + 10 + 9},
        {(MiB << 20) - 1, 0, 178 + 200},
        {MiB << 20, 0, 178 + 210},
        {UINT64_MAX, UINT64_MAX, 397},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sq_statistics_fragmentation_id(c.bytes, c.ratio), c.id) << c.bytes << " " << c.ratio;
    EXPECT_EQ(sq_statistics_size_bucket_index(0), 409);
    EXPECT_EQ(sq_statistics_size_bucket_index(2 * MiB - 1), 410);
    EXPECT_EQ(sq_statistics_size_bucket_index(2 * MiB), 411);
    EXPECT_EQ(sq_statistics_size_bucket_index(MiB << 20), 430);
    // The summary uses the ratio's column alone: 7 has 3 bits and gives 398 + 3 = 401, while 1000
    // has 10 bits and is held at 9.
    EXPECT_EQ(sq_statistics_fragmentation_summary_id(0), 398);
    EXPECT_EQ(sq_statistics_fragmentation_summary_id(7), 401);
    EXPECT_EQ(sq_statistics_fragmentation_summary_id(1000), 407);
}

TEST_F(StatisticsTest, FragmentationAddAndRemoveCancel) {
    constexpr uint64_t MiB = 1048576;
    // The row comes from the 3 whole MiB (2 bits, row 2), but the ratio divides by the MiB rounded
    // up: 20 / 4 = 5, 3 bits, column 3. The summary element grows by the 4 MiB and the last
    // counter by the 20 clusters.
    sq_statistics_add_fragmentation(table_, log_, 3 * MiB + 1, 20);  // m 4, ratio 5
    EXPECT_EQ(sq_statistics_get(table_, 178 + 20 + 3), 1);
    EXPECT_EQ(sq_statistics_get(table_, 398 + 3), 4);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT), 20);
    // A BLOB of no bytes: its removal undoes exactly what its addition counted.
    for (uint64_t clusters : {0u, 1u, 5u}) {
        // 0 MiB cannot serve as a divisor for the ratio, so add and remove must settle such a BLOB
        // in the same way, with clusters or without.
        sq_statistics_add_fragmentation(table_, log_, 0, clusters);
        sq_statistics_remove_fragmentation(table_, log_, 0, clusters);
    }
    sq_statistics_remove_fragmentation(table_, log_, 3 * MiB + 1, 20);
    expect_all_zero();
    EXPECT_TRUE(messages_.empty());
}

TEST(StatisticsBucketTest, StitchBuckets) {
    // The bucket is the bit length of the count less one, so 127 (7 bits) goes to 455 + 6 = 461
    // and 128 to 462, which also takes everything above.
    const std::pair<uint64_t, int32_t> counts[] = {{1, 455}, {2, 456}, {3, 456}, {4, 457}, {127, 461}, {128, 462},
                                                   {UINT64_MAX, 462}};
    for (auto [count, id] : counts)
        EXPECT_EQ(sq_statistics_stitch_count_id(count), id) << count;
    // Bucket 0 holds times below 125000; from 1 up, bucket n starts at 125000 << (n - 1). So
    // 250000 gives 463 + 2 = 465, and 125000 << 14 opens bucket 15, the last, with id 478.
    const std::pair<uint64_t, int32_t> times[] = {{0, 463},      {124999, 463},  {125000, 464},
                                                  {249999, 464}, {250000, 465},  {125000ull << 13, 477},
                                                  {(125000ull << 14) - 1, 477}, {125000ull << 14, 478},
                                                  {UINT64_MAX, 478}};
    for (auto [time, id] : times)
        EXPECT_EQ(sq_statistics_stitch_time_id(time), id) << time;

    // Every bucket's bounds map back to the bucket.
    for (uint32_t bucket = 0; bucket <= 7; ++bucket) {
        uint64_t lower = 0, upper = 0;
        sq_statistics_stitch_count_bounds(bucket, &lower, &upper);
        // Both bounds are inclusive, so the upper one must still map to this bucket and not to the
        // next.
        EXPECT_EQ(sq_statistics_stitch_count_id(lower), 455 + static_cast<int32_t>(bucket));
        EXPECT_EQ(sq_statistics_stitch_count_id(upper), 455 + static_cast<int32_t>(bucket));
        if (bucket == 7) {
            EXPECT_EQ(upper, UWIDE_MAX);
        }
    }
    for (uint32_t bucket = 0; bucket <= 15; ++bucket) {
        uint64_t lower = 0, upper = 0;
        sq_statistics_stitch_time_bounds(bucket, &lower, &upper);
        EXPECT_EQ(sq_statistics_stitch_time_id(lower), 463 + static_cast<int32_t>(bucket));
        EXPECT_EQ(sq_statistics_stitch_time_id(upper), 463 + static_cast<int32_t>(bucket));
    }
    uint64_t lower = 0, upper = 0;
    // A count of 0 has no bucket and asserts, whereas a time of 0 belongs to bucket 0.
    EXPECT_ASSERTION(sq_statistics_stitch_count_id(0), "Invalid count.");
    EXPECT_ASSERTION(sq_statistics_stitch_count_bounds(8, &lower, &upper), "Invalid bucket number.");
    EXPECT_ASSERTION(sq_statistics_stitch_time_bounds(16, &lower, &upper), "Invalid bucket number.");
}

TEST_F(StatisticsTest, ClusterReuseAndUsageGroups) {
    constexpr uint64_t MiB = 1048576;
    // These groups have 16 elements in steps of one MiB, not doubling ones. 16 MiB - 1 has 15
    // whole MiB and gives 497 + 15 = 512, and larger sizes stay there.
    EXPECT_EQ(sq_statistics_cluster_reuse_bucket(497, 16 * MiB - 1), 512);
    EXPECT_EQ(sq_statistics_cluster_reuse_bucket(497, 16 * MiB), 512);
    EXPECT_EQ(sq_statistics_cluster_reuse_bucket(497, UINT64_MAX), 512);
    EXPECT_EQ(sq_statistics_cluster_reuse_bucket(513, MiB - 1), 513);
    EXPECT_EQ(sq_statistics_cluster_reuse_bucket(564, 2 * MiB), 566);
    // A group is named by its first id; 498 lies inside the group that starts at 497.
    EXPECT_ASSERTION(sq_statistics_cluster_reuse_bucket(498, 0),
                     "Illegal cluster reuse and usage statistics group 498.");

    sq_statistics_add_to_group(table_, log_, 513, 5 * MiB, 3);
    EXPECT_EQ(sq_statistics_get(table_, 518), 3);

    // Writes 10 to all 16 elements, 530 to 545. Id 546 right behind them counts the moves of this
    // group and must stay 0.
    sq_statistics_set_usage_group(table_, log_, 530, 10);
    for (int32_t id = 530; id <= 545; ++id)
        EXPECT_EQ(sq_statistics_get(table_, id), 10);
    EXPECT_EQ(sq_statistics_get(table_, 546), 0);
    // 497 is accepted above as a group for reuse, but it is not a usage group, so the usage calls
    // refuse it.
    EXPECT_ASSERTION(sq_statistics_set_usage_group(table_, log_, 497, 1),
                     "Illegal cluster usage statistics group 497.");

    sq_statistics_move_usage(table_, log_, 530, 546, MiB, MiB + 5);  // same element
    sq_statistics_move_usage(table_, log_, 530, 546, 7, 7);
    EXPECT_EQ(sq_statistics_get(table_, 546), 0);
    // Moves one from element 1 to element 3: 531 drops from 10 to 9, 533 rises to 11, and 546
    // counts the move.
    sq_statistics_move_usage(table_, log_, 530, 546, MiB, 3 * MiB);
    EXPECT_EQ(sq_statistics_get(table_, 531), 9);
    EXPECT_EQ(sq_statistics_get(table_, 533), 11);
    EXPECT_EQ(sq_statistics_get(table_, 546), 1);
    EXPECT_ASSERTION(sq_statistics_move_usage(table_, log_, 530, 545, 0, MiB),
                     "Illegal cluster usage statistics count stat 545.");
    EXPECT_ASSERTION(sq_statistics_move_usage(table_, log_, 513, 546, 0, MiB),
                     "Illegal cluster usage statistics group 513.");
}

// ---- Names -------------------------------------------------------------------------------

TEST(StatisticsNameTest, ArrayElementsCarryTheirIndexes) {
    // Array names end in an index and the fragmentation names in [row][column], so 187 = 178 + 9
    // is [0][9] and 188 opens row 1. Ids outside 0 to 593 have no name.
    const std::pair<int32_t, const char *> cases[] = {
        {0, "SQ_STAT_INPUT_BYTES"},
        {177, "SQ_STAT_REFERENCE_JOURNAL_FULL_CLUSTER_COUNT"},
        {178, "SQ_STAT_FRAGMENTATION[0][0]"},
        {187, "SQ_STAT_FRAGMENTATION[0][9]"},
        {188, "SQ_STAT_FRAGMENTATION[1][0]"},
        {397, "SQ_STAT_FRAGMENTATION[21][9]"},
        {398, "SQ_STAT_FRAGMENTATION_SUMMARY[0]"},
        {408, "SQ_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT"},
        {430, "SQ_STAT_BLOB_SIZE[21]"},
        {455, "SQ_STAT_BLOB_STITCH_COUNT[0]"},
        {462, "SQ_STAT_BLOB_STITCH_COUNT[7]"},
        {479, "SQ_STAT_BLOB_STITCH_COUNT"},
        {564, "SQ_STAT_CLUSTER_USAGE_SERIALSED[0]"},
        {580, "SQ_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT"},
        {593, "SQ_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED"},
        {594, "<none>"},
        {-1, "<none>"},
    };
    for (auto [id, name] : cases)
        EXPECT_EQ(name_of(id), name) << id;
    // Id 479 has the same name as the array at 455 to 462, but without an index. In code its
    // constant ends in _TOTAL.
    EXPECT_EQ(SQ_STAT_BLOB_STITCH_COUNT_TOTAL, 479);
    EXPECT_EQ(sq_statistics_name_width(), std::strlen("SQ_STAT_REFERENCE_JOURNAL_FORCED_THRESHOLD_WRITE_COUNT"));
}

TEST(StatisticsNameTest, EveryNameIsUniqueAndFoundIgnoringCase) {
    for (int32_t id = 0; id < SQ_STATISTICS_COUNT; ++id) {
        std::string name = name_of(id);
        ASSERT_NE(name, "<none>") << id;
        // Looking up a name must give back its own id, which two ids sharing a name could not both
        // do.
        EXPECT_EQ(sq_statistics_id_by_name(name.c_str()), id) << name;
    }
    EXPECT_EQ(sq_statistics_id_by_name("sq_stat_fragmentation[1][0]"), 188);
    EXPECT_EQ(sq_statistics_id_by_name("SQ_STAT_FRAGMENTATION"), SQ_STAT_END);
    EXPECT_EQ(sq_statistics_id_by_name(""), SQ_STAT_END);
}

// ---- The statistics file ----------------------------------------------------------------

TEST_F(StatisticsTest, SaveWritesTheDocumentedImage) {
    // The values differ from id to id, so one stored in the wrong place would show, and id 0 gets
    // -5000 to cover a negative value.
    for (int32_t id = 0; id < SQ_STATISTICS_COUNT; ++id)
        sq_statistics_add(table_, nullptr, id, int64_t{id} * 1000003 - 5000);
    ASSERT_TRUE(ok(save("statistics.dat")));
    EXPECT_FALSE(sq_statistics_is_dirty(table_));

    std::vector<int64_t> values;
    // Read after the save, so that the expected image includes what the save itself added to the
    // table.
    for (int32_t id = 0; id < SQ_STATISTICS_COUNT; ++id)
        values.push_back(sq_statistics_get(table_, id));
    std::string bytes = get_file(path("statistics.dat"));
    EXPECT_EQ(bytes.size(), 4772u);
    EXPECT_EQ(bytes, image(values));
    // The save counted its own open, write and counter bytes before writing them.
    EXPECT_EQ(values[SQ_STAT_OPEN_COUNT], 12 * 1000003 - 5000 + 1);
    EXPECT_EQ(values[SQ_STAT_WRITE_COUNT], 15 * 1000003 - 5000 + 1);
    // Only the counters are counted, 594 * 8 = 4752 bytes, without the 4 of the count and the 16
    // of the digest.
    EXPECT_EQ(values[SQ_STAT_WRITE_BYTES], 19 * 1000003 - 5000 + 4752);
}

TEST_F(StatisticsTest, LoadRestoresEveryValue) {
    // The shift by 33 takes the values beyond 32 bits, and ids divisible by 3 get a minus sign, so
    // a load that cut values short or dropped the sign would be noticed.
    for (int32_t id = 0; id < SQ_STATISTICS_COUNT; ++id)
        sq_statistics_add(table_, nullptr, id, (id % 3 == 0 ? -1 : 1) * (int64_t{id} << 33));
    ASSERT_TRUE(ok(save("statistics.dat")));
    std::vector<int64_t> saved;
    for (int32_t id = 0; id < SQ_STATISTICS_COUNT; ++id)
        saved.push_back(sq_statistics_get(table_, id));

    fresh_table();
    messages_.clear();
    ASSERT_TRUE(ok(load("statistics.dat")));
    EXPECT_FALSE(sq_statistics_is_dirty(table_));
    for (int32_t id = 0; id < SQ_STATISTICS_COUNT; ++id) {
        int64_t expected = saved[id];
        // The load adds its own open and read to the restored values and, unlike the save, counts
        // the whole file of 4772 bytes. These adds still leave the table clean.
        if (id == SQ_STAT_OPEN_COUNT || id == SQ_STAT_READ_COUNT)
            expected += 1;
        if (id == SQ_STAT_READ_BYTES)
            expected += 4772;
        ASSERT_EQ(sq_statistics_get(table_, id), expected) << name_of(id);
    }
    EXPECT_TRUE(texts(LOG_LEVEL_WARNING).empty());
    // Nothing moved since the load: no save.
    rope_t *other = rope_create(path("again.dat").c_str());
    EXPECT_TRUE(ok(sq_statistics_save_if_changed(table_, log_, other)));
    rope_destroy(other);
    EXPECT_FALSE(std::filesystem::exists(path("again.dat")));
}

TEST_F(StatisticsTest, FileOfFewerCountersKeepsTheRest) {
    std::vector<int64_t> values(500);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int64_t>(i) + 1;
    put_file(path("statistics.dat"), image(values));
    // Id 550 lies beyond the 500 values of the file, so the load must leave its 42 alone while it
    // overwrites ids 0 to 499.
    sq_statistics_add(table_, nullptr, 550, 42);
    ASSERT_TRUE(ok(load("statistics.dat")));
    EXPECT_EQ(table_->count, 594u);
    EXPECT_EQ(sq_statistics_get(table_, 0), 1);
    EXPECT_EQ(sq_statistics_get(table_, 499), 500);
    EXPECT_EQ(sq_statistics_get(table_, 550), 42);
    EXPECT_EQ(sq_statistics_get(table_, 500), 0);
    // The file held 58 for this counter. The next save will write 94 counters more, and the load
    // already adds their 94 * 8 = 752 bytes to the disk figure.
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_DISK), 58 + 752);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_READ_BYTES), 19 + 4020);
    EXPECT_FALSE(sq_statistics_is_dirty(table_));
}

TEST_F(StatisticsTest, FileOfMoreCountersGrowsTheTable) {
    std::vector<int64_t> values(600);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<int64_t>(i) * 2;
    values[599] = -8;
    put_file(path("statistics.dat"), image(values));
    ASSERT_TRUE(ok(load("statistics.dat")));
    EXPECT_EQ(table_->count, 600u);
    EXPECT_EQ(sq_statistics_get(table_, 598), 1196);
    EXPECT_EQ(sq_statistics_get(table_, 599), -8);
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_DISK), 114);  // no growth ahead
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_NEGATIVE_COUNT), 886);  // loading counts no transition
    // A negative value from the file is reported in the words of an add, and an id without a name
    // is shown by its number.
    EXPECT_THAT(texts(LOG_LEVEL_INFORMATION),
                testing::ElementsAre(
                    "Statistic field (unknown stat 599) has become negative when adding -8; the result was -8."));

    // The six counters beyond the named 594 survive a load and a save, so the new file holds 600
    // values and takes 4800 + 20 = 4820 bytes.
    ASSERT_TRUE(ok(save("next.dat")));
    std::string bytes = get_file(path("next.dat"));
    EXPECT_EQ(bytes.size(), 8u * 600 + 20);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x58\x02\x00\x00", 4));
    EXPECT_EQ(bytes.substr(4 + 8 * 599, 8), std::string("\xf8\xff\xff\xff\xff\xff\xff\xff", 8));
    EXPECT_EQ(bytes.substr(bytes.size() - 16), md5(bytes.substr(0, bytes.size() - 16)));
}

TEST_F(StatisticsTest, DigestMismatchResetsWithoutError) {
    std::vector<int64_t> values(594, 77);
    std::string bytes = image(values);
    // Flips one bit among the values and leaves the digest as it was. The sizes still fit, so the
    // digest alone gives the damage away.
    bytes[100] ^= 1;
    put_file(path("statistics.dat"), bytes);
    // This 5 must go too: a damaged file clears what the table held before, while a whole file
    // with fewer counters keeps the rest.
    sq_statistics_add(table_, nullptr, 5, 5);
    ASSERT_TRUE(ok(load("statistics.dat")));
    expect_all_zero();
    EXPECT_FALSE(sq_statistics_is_dirty(table_));
    EXPECT_THAT(texts(LOG_LEVEL_WARNING), testing::ElementsAre("Statistics file checksum mismatch. Resetting statistics..."));
}

TEST_F(StatisticsTest, MissingAndShortFilesResetWithoutError) {
    ASSERT_TRUE(ok(load("absent.dat")));
    put_file(path("short.dat"), std::string(15, '\0'));
    ASSERT_TRUE(ok(load("short.dat")));
    expect_all_zero();
    EXPECT_THAT(texts(LOG_LEVEL_WARNING),
                testing::ElementsAre("The statistics file is missing. Resetting statistics...",
                                     "The statistics file is too small. Resetting statistics..."));
}

// Files whose digest matches but whose bytes cannot hold what they announce: no read
// past the bytes read, no growth, a reset.
TEST_F(StatisticsTest, CountBeyondTheBytesReadIsRejected) {
    struct Case {
        const char *name;
        std::string bytes;
    };
    std::string huge = image({1, 2, 3});
    huge.replace(0, 4, std::string("\xff\xff\xff\xff", 4));
    // The digest is made anew over the altered bytes, so the load gets past the digest check and
    // has to refuse the count itself.
    huge = huge.substr(0, 4 + 24) + md5(huge.substr(0, 4 + 24));
    std::string one_more = image({1, 2, 3});
    one_more[0] = 4;
    one_more = one_more.substr(0, 4 + 24) + md5(one_more.substr(0, 4 + 24));
    const Case cases[] = {
        {"huge count", huge},
        {"one value short", one_more},
        {"digest alone", md5("")},                                  // 16 bytes, no count
        {"three bytes", std::string("abc") + md5("abc")},           // 19 bytes, no whole count
    };
    for (const Case &c : cases) {
        fresh_table();
        messages_.clear();
        put_file(path("statistics.dat"), c.bytes);
        ASSERT_TRUE(ok(load("statistics.dat"))) << c.name;
        EXPECT_EQ(table_->count, 594u) << c.name;
        expect_all_zero();
        EXPECT_THAT(texts(LOG_LEVEL_WARNING),
                    testing::ElementsAre("The statistics file is too small. Resetting statistics..."))
            << c.name;
    }
    // A count of 0 is a whole file: nothing restored, the next save's growth counted.
    fresh_table();
    put_file(path("statistics.dat"), image({}));
    ASSERT_TRUE(ok(load("statistics.dat")));
    // The file held no values, so the bytes of all 594 counters, 594 * 8 = 4752, are still to
    // come.
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_DISK), 4752);
}

TEST_F(StatisticsTest, TruncatedSaveLoadsAsDamaged) {
    sq_statistics_add(table_, nullptr, 3, 33);
    ASSERT_TRUE(ok(save("statistics.dat")));
    // The cut leaves a count of 594 without the bytes for it, and the last 16 bytes are no longer
    // the digest. The test asks for one warning without saying which check gives it.
    std::filesystem::resize_file(path("statistics.dat"), 2000);
    fresh_table();
    ASSERT_TRUE(ok(load("statistics.dat")));
    expect_all_zero();
    EXPECT_EQ(texts(LOG_LEVEL_WARNING).size(), 1u);
}

TEST_F(StatisticsTest, SaveReplacesALongerFile) {
    put_file(path("statistics.dat"), std::string(10000, 'x'));
    sq_statistics_add(table_, nullptr, 3, 33);
    ASSERT_TRUE(ok(save("statistics.dat")));
    // The exact size matters because the digest is taken from the end of the file: bytes left over
    // from the old 10000 would be read in its place.
    EXPECT_EQ(get_file(path("statistics.dat")).size(), 4772u);
    fresh_table();
    ASSERT_TRUE(ok(load("statistics.dat")));
    EXPECT_EQ(sq_statistics_get(table_, 3), 33);
}

TEST_F(StatisticsTest, SaveFailureKeepsTheTableDirty) {
    sq_statistics_add(table_, nullptr, 3, 33);
    errstack_t *error = save("no/such/dir/statistics.dat");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10007);
    EXPECT_EQ(tl_test::entries(error).back(), "Error writing statistics file.");
    es_destroy(error);
    // The flag must survive the failure, or the unsaved counts would pass for saved ones.
    EXPECT_TRUE(sq_statistics_is_dirty(table_));
}

// A save that fails part-way (a full volume, a failing disk, a rename refused) leaves
// the file of the previous save whole, so the store opens with its figures; no
// partial file is left beside it, and the next save once the disk works goes through.
TEST_F(StatisticsTest, AFailedSaveLeavesThePreviousFileWhole) {
    const struct {
        plat_file_op op;
        int error;
        uint32_t partial;
    } cases[] = {{PLAT_FILE_OP_WRITE, ENOSPC, 0}, {PLAT_FILE_OP_WRITE, ENOSPC, 1000}, {PLAT_FILE_OP_WRITE, EIO, 4000},
                 {PLAT_FILE_OP_RENAME, EIO, 0}};
    int64_t value = 33;
    sq_statistics_add(table_, nullptr, SQ_STAT_DISK, value);
    ASSERT_TRUE(ok(save("statistics.dat")));
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " errno " << c.error << " partial " << c.partial);
        const std::string before = get_file(path("statistics.dat"));
        ASSERT_EQ(before.size(), 4772u);
        sq_statistics_add(table_, nullptr, SQ_STAT_DISK, 1000);
        plat_file_test_fail(c.op, c.error, 0, 1, c.partial);
        errstack_t *error = save("statistics.dat");
        // The fault is switched off ahead of the checks, so a failing ASSERT does not leave it on
        // for later tests.
        plat_file_test_fail(c.op, 0, 0, 0, 0);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), 10007);
        es_destroy(error);
        EXPECT_TRUE(sq_statistics_is_dirty(table_));
        EXPECT_EQ(get_file(path("statistics.dat")), before);
        // The new image is written under this name and then renamed over the old file, which is
        // why a failure leaves the old file alone.
        EXPECT_FALSE(std::filesystem::exists(path("statistics.dat.new")));
        ASSERT_TRUE(ok(save("statistics.dat")));
        // An add made before a failed save stays in the table and reaches the file with the retry.
        // After four rounds the value is 33 + 4 * 1000 = 4033.
        value += 1000;
    }
    fresh_table();
    ASSERT_TRUE(ok(load("statistics.dat")));
    EXPECT_EQ(sq_statistics_get(table_, SQ_STAT_DISK), value);
    EXPECT_TRUE(texts(LOG_LEVEL_WARNING).empty());
}

TEST_F(StatisticsTest, SaveIfChangedWaitsForAGibibyteOfMovement) {
    rope_t *file = rope_create(path("statistics.dat").c_str());
    // This is one byte short of 2^30, and the single byte added further down reaches the
    // threshold. A save that is held back still returns success.
    sq_statistics_add(table_, nullptr, SQ_STAT_DELETED_BYTES, (int64_t{1} << 30) - 1);
    sq_statistics_add(table_, nullptr, SQ_STAT_INPUT_CHUNKLETS, int64_t{1} << 40);  // not a trigger
    EXPECT_TRUE(ok(sq_statistics_save_if_changed(table_, log_, file)));
    EXPECT_FALSE(std::filesystem::exists(path("statistics.dat")));
    sq_statistics_add(table_, nullptr, SQ_STAT_DELETED_BYTES, 1);
    EXPECT_TRUE(ok(sq_statistics_save_if_changed(table_, log_, file)));
    EXPECT_EQ(get_file(path("statistics.dat")).size(), 4772u);
    EXPECT_FALSE(sq_statistics_is_dirty(table_));
    std::filesystem::remove(path("statistics.dat"));
    // A fall counts as movement too.
    sq_statistics_subtract(table_, nullptr, SQ_STAT_DISK, int64_t{1} << 30);
    EXPECT_TRUE(ok(sq_statistics_save_if_changed(table_, log_, file)));
    EXPECT_TRUE(std::filesystem::exists(path("statistics.dat")));
    rope_destroy(file);
}

TEST_F(StatisticsTest, QuarantineDumpAttachesTheImage) {
    sq_statistics_add(table_, nullptr, 3, 33);
    tl_quarantine_t *quarantine = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_create(log_, path("quarantine").c_str(), 1 << 20, -1, &quarantine)));
    tl_quarantine_event_t *event = nullptr;
    ASSERT_TRUE(ok(tl_quarantine_event_create(quarantine, log_, "damaged store", &event)));
    ASSERT_TRUE(ok(sq_statistics_quarantine_dump(table_, event, log_)));
    tl_quarantine_event_destroy(event, log_, nullptr);
    tl_quarantine_destroy(quarantine);

    // Serialised after the dump: equal bytes show that dumping, unlike saving, adds nothing to the
    // counters.
    rope_t *expected = sq_statistics_serialise(table_);
    std::vector<std::string> images;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path("quarantine")))
        if (entry.path().extension() == ".dat")
            images.push_back(get_file(entry.path().string()));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0], std::string(reinterpret_cast<const char *>(rope_get_data(expected)), rope_get_length(expected)));
    rope_destroy(expected);
}

TEST(StatisticsFileNameTest, RelativePathUsesThePlatformSeparator) {
    EXPECT_STREQ(SQ_STATISTICS_FILE_NAME, "admin/statistics.dat");
}

// ---- Operation statistics -----------------------------------------------------------------

TEST(OperationStatisticsTest, SetAddCopyAccumulate) {
    sq_operation_statistics_t a, b;
    sq_operation_statistics_init(&a);
    sq_operation_statistics_init(&b);
    EXPECT_EQ(a.valid, 0u);
    sq_operation_statistics_accumulate(&a, &b);
    EXPECT_EQ(a.valid, 0u);  // an invalid source does not make the target valid
    // 10, 6, 3 and then 1, 1, 1 make 11, 7, 4; accumulating that twice gives the 22, 14 and 8
    // below.
    sq_operation_statistics_set(&b, 10, 6, 3);
    sq_operation_statistics_add(&b, 1, 1, 1);
    EXPECT_EQ(b.valid, 1u);
    sq_operation_statistics_accumulate(&a, &b);
    sq_operation_statistics_accumulate(&a, &b);
    EXPECT_EQ(a.valid, 1u);
    EXPECT_EQ(a.input_bytes, 22u);
    EXPECT_EQ(a.unique_bytes_before_compression, 14u);
    EXPECT_EQ(a.unique_bytes_after_compression, 8u);
    sq_operation_statistics_t c;
    sq_operation_statistics_init(&c);
    sq_operation_statistics_copy(&c, &b);
    EXPECT_EQ(c.input_bytes, 11u);
    EXPECT_EQ(c.valid, 1u);

    EXPECT_ASSERTION(sq_operation_statistics_check(nullptr), "Pointer is NULL.");
    c.magic1 = 0;
    EXPECT_ASSERTION(sq_operation_statistics_check(&c), "Mag1.");
    c.magic1 = SQ_OPERATION_STATISTICS_MAGIC1;
    c.magic2 = 0;
    EXPECT_ASSERTION(sq_operation_statistics_check(&c), "Mag2.");
}

TEST(OperationStatisticsTest, FromObserve) {
    if (!es_is_initialised()) es_initialise();
    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    sq_operation_statistics_t record;
    sq_operation_statistics_init(&record);
    // Makes the record valid first, so the 0 below shows that missing values clear the flag and do
    // not just leave it.
    sq_operation_statistics_set(&record, 1, 1, 1);
    sq_operation_statistics_from_observe(&record, observe);
    EXPECT_EQ(record.valid, 0u);  // nothing published

    // The figures travel as text under fixed names. The record becomes valid only if this entry
    // says yes and all three numbers parse.
    tl_observe_set_value(observe, "Operation stats are valid", "yes", 0);
    tl_observe_set_value(observe, "Input bytes", "1000", 0);
    tl_observe_set_value(observe, "Unique bytes pre-compression", "600", 0);
    tl_observe_set_value(observe, "Unique bytes post-compression", "x", 0);
    sq_operation_statistics_from_observe(&record, observe);
    EXPECT_EQ(record.valid, 0u);  // one value does not parse

    tl_observe_set_value(observe, "Unique bytes post-compression", "250", 0);
    sq_operation_statistics_from_observe(&record, observe);
    EXPECT_EQ(record.valid, 1u);
    EXPECT_EQ(record.input_bytes, 1000u);
    EXPECT_EQ(record.unique_bytes_before_compression, 600u);
    EXPECT_EQ(record.unique_bytes_after_compression, 250u);

    // The three figures still parse, so the "No" alone makes the record invalid.
    tl_observe_set_value(observe, "Operation stats are valid", "No", 0);
    sq_operation_statistics_from_observe(&record, observe);
    EXPECT_EQ(record.valid, 0u);
    tl_observe_destroy(observe);
}

}  // namespace

}  // namespace sq_statistics_test
