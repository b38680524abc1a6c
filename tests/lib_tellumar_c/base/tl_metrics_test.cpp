/*
 * Drives the metrics registry through its C and C++ entry points and checks mostly the text that a
 * dump prints. The fixture starts a fresh registry for each test, the tests record samples under
 * names, and the dump helper turns the printed table into lines that are compared whole or in
 * part. The registry is shared by the whole process, so initialise and finalise must alternate. A
 * dump also records a sample about its own locking, which later dumps print as a row, and the
 * helper normally filters that row out.
 */
#include "base/tl_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "files/o_stream.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace tl_metrics_test {

namespace {

class MetricsTest : public testing::Test {
protected:
    void SetUp() override { tl_metrics_initialise(); }
    void TearDown() override {
        // Finalising without a registry asserts, so a test that stops after finalising must not
        // reach this call again.
        if (tl::metrics::registry() != nullptr)
            tl_metrics_finalise();
    }

    // The dump's lines, without the "metrics dump table locked" row of earlier dumps;
    // `squeeze` turns every run of blanks into one (for tests not about widths).
    static std::vector<std::string> dump(bool reset, bool keep_locked_row = false, bool squeeze = false) {
        o_stream_t *stream = o_stream_create();
        rope_t *collected = rope_create(nullptr);
        os_att_rope(stream, collected);
        tl_metrics_c_dump(stream, reset);
        // The text is copied out with its length before the rope that holds it is destroyed.
        std::string text(rope_get_string(collected), rope_get_length(collected));
        o_stream_destroy(stream);
        rope_destroy(collected);
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            if (squeeze) {
                std::string squeezed;
                // A blank is kept only at the start or after a non-blank, so "mean:   100" becomes
                // "mean: 100".
                for (char c : line)
                    if (c != ' ' || squeezed.empty() || squeezed.back() != ' ')
                        squeezed += c;
                line = squeezed;
            }
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The row is dropped here, but its effect on the column widths stays.
            if (keep_locked_row || line.rfind(tl::metrics::DUMP_LOCKED_NAME, 0) != 0)
                lines.push_back(line);
            start = end + 1;
        }
        return lines;
    }
};

TEST_F(MetricsTest, CountSumMinMaxAndMean) {
    // The sum is 17 over 3 samples, and the mean is cut down to 5, not rounded to 6.
    for (uint64_t sample : {5, 3, 9})
        tl_metrics_record("journal write", sample);
    EXPECT_EQ(dump(false), (std::vector<std::string>{
                               "Times are in nanoseconds.",
                               "journal write: mean: 5  min: 3  max: 9  sum: 17  count: 3",
                           }));
}

TEST_F(MetricsTest, SumSaturates) {
    // A wrapping sum would end at 9. It stays at UINT64_MAX instead, and the mean is half of that
    // capped sum.
    tl_metrics_record("big", UINT64_MAX - 10);
    tl_metrics_record("big", 20);
    EXPECT_EQ(dump(false), (std::vector<std::string>{
                               "Times are in nanoseconds.",
                               "big: mean: 9223372036854775807  min: 20  max: 18446744073709551605  "
                               "sum: 18446744073709551615  count: 2",
                           }));
}

TEST_F(MetricsTest, SortedNamesWidthsAndEmptyMetricsLeftOut) {
    // This name has 26 characters, more than the 24 of the longest printed one, so the expected
    // padding also shows that a metric without samples does not widen the name column.
    tl_metrics_c_register("registered without samples");
    tl_metrics_register("cluster header read");
    tl_metrics_record("cluster header read", 100);
    tl_metrics_record("cluster body random read", 12345);
    // With the sample above this makes 12345 samples of 12345, a sum of 152399025, which sets the
    // width of the sum column.
    for (int i = 0; i < 12344; ++i)
        tl_metrics_record("cluster body random read", 12345);
    for (int i = 0; i < 6; ++i)
        tl_metrics_record("cluster header read", 100);
    EXPECT_EQ(dump(false), (std::vector<std::string>{
                               "Times are in nanoseconds.",
                               "cluster body random read: mean: 12345  min: 12345  max: 12345  sum: 152399025  count: 12345",
                               "cluster header read     : mean:   100  min:   100  max:   100  sum:       700  count:     7",
                           }));
}

TEST_F(MetricsTest, ResetAndTheDumpMeasuresItself) {
    tl_metrics_record("a", 1);
    tl_metrics_record("ab", 2);
    EXPECT_EQ(dump(true, true).size(), 3u);  // header, "a", "ab"; the lock row comes later
    // The reset emptied "a" and "ab", so they vanish, while the lock sample of the first dump was
    // recorded late enough to survive it.
    std::vector<std::string> after = dump(false, true);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].rfind("metrics dump table locked: mean: ", 0), 0u) << after[1];
    tl_metrics_record("ab", 4);
    EXPECT_EQ(dump(false, false, true), (std::vector<std::string>{
                                            "Times are in nanoseconds.",
                                            "ab : mean: 4 min: 4 max: 4 sum: 4 count: 1",  // widths include the lock row
                                        }));
}

TEST_F(MetricsTest, RecordSinceAndManyThreads) {
    uint64_t start = tl_metrics_c_now();
    tl_metrics_c_record("since", start);
    // The start lies 1000 seconds ahead. A plain unsigned subtraction would wrap to a huge value,
    // so the minimum of 0 checked below depends on the clamp.
    tl_metrics_record_since("since", start + 1000000000000ULL);  // a start in the future counts 0
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i)
                tl_metrics_record("shared", 2);
        });
    // All threads must end before the dump. Then 4 times 10000 samples of 2 give exactly 80000,
    // and a lost update would show as a smaller sum or count.
    for (auto &thread : threads)
        thread.join();
    std::vector<std::string> lines = dump(false, false, true);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "shared: mean: 2 min: 2 max: 2 sum: 80000 count: 40000");
    EXPECT_NE(lines[2].find("min: 0"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("count: 2"), std::string::npos) << lines[2];
}

TEST_F(MetricsTest, Lifecycle) {
    EXPECT_ASSERTION(tl_metrics_initialise(), "Must not already have initialised metrics.");
    tl_metrics_c_finalise();
    EXPECT_EQ(tl::metrics::registry(), nullptr);
    EXPECT_ASSERTION(tl_metrics_record("x", 1), "Must have already initialised metrics.");
    EXPECT_ASSERTION(tl_metrics_register("x"), "Must have already initialised metrics.");
    EXPECT_ASSERTION(tl_metrics_finalise(), "Must have already initialised metrics.");
    // Starting again after a finalise is allowed and gives an empty registry, which TearDown then
    // finalises.
    tl_metrics_c_initialise();
    EXPECT_EQ(dump(false), std::vector<std::string>{"Times are in nanoseconds."});
}

}  // namespace

}  // namespace tl_metrics_test
