/*
 * Checks a set of small helpers shared by the engine: cancellable progress, argument checks, range
 * and counter arithmetic, cluster list files, worker threads and report lines. Most helpers stand
 * alone, so each test calls them directly and compares results or collected output. Quiet mode and
 * the limit on thread starts are different: they are settings that outlast a call, and the tests
 * that change them must put them back.
 */
#include "engine/sq_misc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>

#include "base/diagnost.h"
#include "base/errstack.h"
#include "base/tl_observe.h"
#include "base/tl_progress.h"
#include "containers/array.h"
#include "engine/sq_progress.h"
#include "files/o_stream.h"
#include "settings/sq_settings.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"
#include "threads/tl_thread.h"

namespace sq_misc_test {

using tl_test::expect_error;
using tl_test::ok;

namespace {

// An output stream that collects its text.
class Output {
public:
    // Both members exist before the body runs, so the stream can be attached to the rope here.
    Output() : stream_(o_stream_create()), rope_(rope_create(nullptr)) { os_att_rope(stream_, rope_); }
    // The stream goes first because it is still attached to the rope.
    ~Output() {
        o_stream_destroy(stream_);
        rope_destroy(rope_);
    }
    o_stream_t *stream() { return stream_; }
    std::string text() const { return std::string(rope_get_string(rope_), rope_get_length(rope_)); }

private:
    o_stream_t *stream_;
    rope_t *rope_;
};

class MiscTest : public tl_test::TempDirTest {};

TEST_F(MiscTest, CancellableUpdateReadsTheObservedCancelValue) {
    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    tl_progress_t *progress = sq_progress_create(nullptr, "Scanning", 10, observe);
    sq_progress_start(progress);
    // A missing value counts as not cancelled, so an observe object needs no preparation before
    // the work starts.
    EXPECT_EQ(sq_progress_update_cancellable(progress, 1), nullptr);  // no such value
    tl_observe_set_value(observe, SQ_PROGRESS_CANCEL_VALUE, "true", 0);
    // Only the exact upper-case "TRUE" cancels; the lower-case value set above is ignored.
    EXPECT_EQ(sq_progress_update_cancellable(progress, 2), nullptr);
    tl_observe_set_value(observe, SQ_PROGRESS_CANCEL_VALUE, "TRUE", 0);
    expect_error(sq_progress_update_cancellable(progress, 3), SQ_ERROR_CANCELLED, {"Transaction has been canceled."});
    sq_progress_finish(progress, nullptr);
    sq_progress_destroy(progress);
    // The progress was created with this observe object, so the object is destroyed after it.
    tl_observe_destroy(observe);
}

TEST_F(MiscTest, ProgressWithoutObserveIsNeverCancelled) {
    tl_progress_t *progress = sq_progress_create_format(nullptr, 0, nullptr, "Pass %d", 2);
    sq_progress_set_total(progress, 4);
    sq_progress_check(progress);
    // Without an observe object there is no place to read a cancel value from, and the update
    // succeeds even at the full total of 4.
    EXPECT_EQ(sq_progress_update_cancellable(progress, 4), nullptr);
    sq_progress_destroy(progress);
}

TEST_F(MiscTest, BlockSizeCheck) {
    for (int64_t good : {512, 1024, 262144})
        EXPECT_EQ(sq_misc_check_block_size(good), nullptr) << good;
    // Each value breaks a different part of the rule: 1000 is in range but no multiple of 512,
    // 262656 is a multiple but one step above 262144, and 0 and -512 are multiples below the
    // minimum.
    for (int64_t bad : {0, 511, 1000, 262656, -512}) {
        errstack_t *error = sq_misc_check_block_size(bad);
        ASSERT_NE(error, nullptr) << bad;
        std::string expected =
            "The value " + std::to_string(bad) + " is not a multiple of 512 between 512 and 256K.";
        expect_error(error, SQ_ERROR_INVALID_ARGUMENT, {expected});
    }
}

TEST_F(MiscTest, TagLengthCheckReportsCharacters) {
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_HASH_FUNCTION, 1);  // sha1: 20 bytes
    sq_settings_set_integer(settings, SQ_SETTINGS_BLOB_TAG, 0);
    // The expected message depends on this width. Lengths are passed in bytes but reported as
    // hexadecimal characters, two per byte: 20 becomes 40, and the wrong length 16 becomes 32.
    ASSERT_EQ(sq_settings_get_tag_width(settings), 20u);
    EXPECT_EQ(sq_misc_check_tag_length(20, settings), nullptr);
    // The line break of the message becomes a blank in an error entry.
    expect_error(sq_misc_check_tag_length(16, settings), SQ_ERROR_STORE_INTERNAL,
                 {"The tag argument is not the correct length. Expecting 40 characters, got 32.",
                  "The tag argument contained an error."});
    sq_settings_destroy(settings);
}

TEST_F(MiscTest, ArithmeticHelpers) {
    uint64_t offset = 0;
    uint64_t length = 0;
    // The ranges cover 0 to 100 and 150 to 200. The gap of 50 equals the permitted gap, so they
    // merge into 0 to 200.
    EXPECT_TRUE(sq_misc_merge_ranges(0, 100, 150, 50, 50, &offset, &length));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 200u);
    // With one less permitted the gap is too wide. The outputs are still written and hold the
    // first range alone, not the merged result left from the call before.
    EXPECT_FALSE(sq_misc_merge_ranges(0, 100, 150, 50, 49, &offset, &length));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 100u);
    EXPECT_TRUE(sq_misc_merge_ranges(150, 50, 0, 100, 50, &offset, &length));  // B before A
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 200u);
    // The merged end is the larger of the two ends, here 100 and not 15, so a range inside the
    // other does not shorten it.
    EXPECT_TRUE(sq_misc_merge_ranges(10, 5, 0, 100, 0, &offset, &length));  // B contains A
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 100u);

    EXPECT_EQ(sq_misc_add_capped(1, 2, 10), 3u);
    EXPECT_EQ(sq_misc_add_capped(6, 5, 10), 10u);
    // A plain 32-bit sum would wrap round to 1 here; the helper has to notice that and return the
    // cap.
    EXPECT_EQ(sq_misc_add_capped(UINT32_MAX, 2, UINT32_MAX), UINT32_MAX);
    EXPECT_EQ(sq_misc_compare_u32(1, 2), -1);
    EXPECT_EQ(sq_misc_compare_u32(2, 2), 0);
    // Returning the difference as a signed number would give -1 for this pair, so the values have
    // to be compared properly.
    EXPECT_EQ(sq_misc_compare_u32(UINT32_MAX, 0), 1);

    uint16_t words[3] = {1, 0xFFFF, 7};
    // The length is in bytes: 5 covers two 16-bit words. Addition wraps, so 0xFFFF plus 2 becomes
    // 1.
    sq_misc_add_to_shorts(words, 5, 2);  // two whole words; the odd byte is left
    EXPECT_EQ(words[0], 3);
    EXPECT_EQ(words[1], 1);
    EXPECT_EQ(words[2], 7);
    // One byte holds no whole word and adding 0 changes nothing, so neither call may alter the
    // array.
    sq_misc_add_to_shorts(words, 1, 2);
    sq_misc_add_to_shorts(words, 6, 0);
    EXPECT_EQ(words[0], 3);
}

TEST_F(MiscTest, CountersText) {
    char text[SQ_MISC_COUNTS_TEXT_SIZE] = "";
    sq_blob_store_counters counters{};
    sq_blob_stitch_counters stitch{};
    counters.b = 12;
    EXPECT_TRUE(sq_misc_format_counts(text, &counters, &stitch));
    // Counters that are zero are left out, so a single one that is set gives a single piece.
    EXPECT_STREQ(text, " B12");

    // The function appends to what the buffer holds, so the text has to be emptied before it is
    // used again.
    text[0] = '\0';
    // Distinct values show which field goes with which label. The flag at the end prints as a bare
    // "C" without a number.
    counters = {1, 2, 3, 4, 5, 6, 7, true};
    stitch = {8, 9};
    EXPECT_TRUE(sq_misc_format_counts(text, &counters, &stitch));
    EXPECT_STREQ(text, " B1 N2 MD3 H4 P5 NL6 U7 C S8 R9");

    // Appending stops at the first piece that does not fit.
    std::memset(text, 'x', sizeof text - 6);
    text[sizeof text - 6] = '\0';
    counters = {1, 2, 0, 0, 0, 0, 0, false};
    stitch = {};
    EXPECT_FALSE(sq_misc_format_counts(text, &counters, &stitch));
    EXPECT_EQ(std::strlen(text), sizeof text - 3);  // " B1" fitted, " N2" did not
}

TEST_F(MiscTest, ClusterListWithBadLines) {
    std::string name = path("clusters.txt");
    // The temporary stream is closed at the end of this statement, so the contents are in the file
    // before it is read.
    std::ofstream(name) << "7\n\n0\nx\n";
    Output output;
    dg_tuple_t diagnostics{};
    // A pointer that is not null and is never followed; finding null afterwards proves that the
    // function wrote to it.
    array_t *numbers = reinterpret_cast<array_t *>(1);
    expect_error(sq_misc_read_cluster_list(output.stream(), &diagnostics, name.c_str(), &numbers), -1,
                 {"Invalid entries in cluster list file."});
    EXPECT_EQ(numbers, nullptr);
    EXPECT_EQ(output.text(),
              "S: Error parsing cluster number (\"0\") at line 3: Out of range.\n"
              "S: Error parsing cluster number (\"x\") at line 4: Parse error.\n");
    EXPECT_EQ(diagnostics.severe, 2u);
}

TEST_F(MiscTest, ClusterListGoodEmptyAndMissing) {
    std::string name = path("good.txt");
    // Covers blanks and tabs around a number, a carriage return before the line break, the largest
    // 32-bit value and a last line without a line break.
    std::ofstream(name) << "  12 \r\n\n4294967295\n\t3";
    Output output;
    dg_tuple_t diagnostics{};
    array_t *numbers = nullptr;
    ASSERT_TRUE(ok(sq_misc_read_cluster_list(output.stream(), &diagnostics, name.c_str(), &numbers)));
    ASSERT_NE(numbers, nullptr);
    ASSERT_EQ(array_get_length(numbers), 3u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(numbers, 0)), 12u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(numbers, 1)), 0xFFFFFFFFu);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(numbers, 2)), 3u);
    // The caller owns the returned array.
    array_destroy(numbers);

    std::string empty = path("empty.txt");
    std::ofstream(empty) << "\n  \n";
    numbers = reinterpret_cast<array_t *>(1);
    // A file without numbers is a success with a null list, so callers must test the pointer as
    // well as the error.
    EXPECT_TRUE(ok(sq_misc_read_cluster_list(output.stream(), &diagnostics, empty.c_str(), &numbers)));
    EXPECT_EQ(numbers, nullptr);

    // A line longer than 80 characters is an error, not a silently split number.
    std::string overlong = path("long.txt");
    std::ofstream(overlong) << std::string(100, '1') << "\n";
    errstack_t *error = sq_misc_read_cluster_list(output.stream(), &diagnostics, overlong.c_str(), &numbers);
    EXPECT_NE(error, nullptr);
    // EXPECT_NE does not end the test on failure, so the error may still be null here.
    if (error != nullptr)
        es_destroy(error);
    EXPECT_EQ(numbers, nullptr);

    error = sq_misc_read_cluster_list(output.stream(), &diagnostics, path("missing.txt").c_str(), &numbers);
    EXPECT_NE(error, nullptr);
    if (error != nullptr)
        es_destroy(error);
    EXPECT_EQ(numbers, nullptr);
    // The overlong line and the missing file are reported through the returned error alone; the
    // severe counter is for bad entries.
    EXPECT_EQ(diagnostics.severe, 0u);

    EXPECT_NE(tl_test::assertion_of([&] { (void)sq_misc_read_cluster_list(nullptr, nullptr, nullptr, &numbers); })
                  .find("filename is NULL."),
              std::string::npos);
}

std::atomic<int> g_runs{0};
// Runs on several threads at once, so the counter behind the argument has to be atomic.
void count_run(void *argument) {
    g_runs.fetch_add(1);
    static_cast<std::atomic<int> *>(argument)->fetch_add(1);
}

TEST_F(MiscTest, RunThreadsSharesTheWorkAmongThoseThatStart) {
    // The thread library has to be initialised before the first start and is finalised at the end
    // of the test.
    tl_thread_initialise();
    std::atomic<int> runs{0};
    ASSERT_TRUE(ok(sq_misc_run_threads(count_run, &runs, "worker", 3)));
    // The count is read straight after the call, which therefore has to wait until its threads
    // have finished.
    EXPECT_EQ(runs.load(), 3);

    runs = 0;
    sq_misc_test_limit_thread_starts(2);
    // Only two of four threads may start, yet the call succeeds: those that run are expected to
    // share the work. It fails only when no thread starts at all, as the next case shows.
    ASSERT_TRUE(ok(sq_misc_run_threads(count_run, &runs, "worker", 4)));
    EXPECT_EQ(runs.load(), 2);

    runs = 0;
    sq_misc_test_limit_thread_starts(0);
    expect_error(sq_misc_run_threads(count_run, &runs, "worker", 4), SQ_ERROR_RESOURCE_LIMIT,
                 {"Cannot start any \"worker\" threads."});
    EXPECT_EQ(runs.load(), 0);
    // The limit stays in force between calls, so it is lifted again for whatever starts threads
    // later.
    sq_misc_test_limit_thread_starts(UINT32_MAX);

    EXPECT_NE(tl_test::assertion_of([&] { (void)sq_misc_run_threads(count_run, &runs, "worker", 0); })
                  .find("Thread count boundary check."),
              std::string::npos);
    EXPECT_NE(tl_test::assertion_of([&] { (void)sq_misc_run_threads(count_run, &runs, "worker", 1001); })
                  .find("Thread count boundary check."),
              std::string::npos);
    // The name has eleven characters and is refused by its length, while the six of "worker" pass.
    EXPECT_NE(tl_test::assertion_of([&] { (void)sq_misc_run_threads(count_run, &runs, "elevenchars", 1); })
                  .find("Thread name length check."),
              std::string::npos);
    tl_thread_finalise();
}

TEST_F(MiscTest, BannerVersionAndQuiet) {
    Output output;
    sq_misc_write_banner(output.stream(), false);
    std::string line = output.text();
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(line.rfind("Strathom Developer ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);

    Output underlined;
    sq_misc_write_banner(underlined.stream(), true);
    // The underline has as many dashes as the banner has characters, so it follows the length of
    // the version text. Only this form ends with a line break.
    EXPECT_EQ(underlined.text(), line + "\n" + std::string(line.size(), '-') + "\n");

    char version[SQ_MISC_VERSION_TEXT_SIZE];
    sq_misc_version_text(version);
    EXPECT_EQ(line, "Strathom Developer " + std::string(version));

    // Quiet mode applies to the whole process, not to one stream. It has to be switched off at the
    // end, or the report tests that follow would find no output.
    sq_misc_set_quiet(true);
    Output quiet;
    sq_misc_write_banner(quiet.stream(), true);
    sq_misc_write_memory_used(quiet.stream());
    sq_misc_write_index_cache_mode(quiet.stream(), 0);
    sq_misc_time_t start;
    sq_misc_start_time(&start);
    sq_misc_write_run_time(quiet.stream(), nullptr, &start);
    EXPECT_EQ(quiet.text(), "");
    sq_misc_version_text(version);
    // Even the version text shrinks to a single blank in quiet mode, so code that builds a line
    // from it gets a valid string.
    EXPECT_STREQ(version, " ");
    sq_misc_set_quiet(false);
}

TEST_F(MiscTest, FormatVersionAndRevisionNumber) {
    char text[SQ_MISC_VERSION_TEXT_SIZE];
    uint32_t version = 0x000A0200;  // V10.2.0
    uint32_t date = 0xC6B60000;     // 27-Nov-2019
    // The zero third part of the version is not printed, giving "V10.2". A revision of 0 likewise
    // drops the "r" part in the next call.
    sq_misc_format_version(version, date, 58088, text);
    EXPECT_STREQ(text, "V10.2 (27-Nov-2019) r58088");
    sq_misc_format_version(version, date, 0, text);
    EXPECT_STREQ(text, "V10.2 (27-Nov-2019)");
    EXPECT_EQ(sq_misc_revision_number(), 0u);  // no revision text applied
}

TEST_F(MiscTest, ReportLines) {
    Output output;
    // Five modes produce four lines, so one of them writes nothing; a mode outside the known range
    // asserts.
    for (int64_t mode : {0, 1, 2, 3, 4})
        sq_misc_write_index_cache_mode(output.stream(), mode);
    EXPECT_EQ(output.text(),
              "Accessing index directly on disk.\nLoading entire index into memory.\n"
              "Loading entire index into memory.\nAccessing index directly on ramdisk.\n");
    EXPECT_NE(tl_test::assertion_of([&] { sq_misc_write_index_cache_mode(output.stream(), 5); })
                  .find("Unknown index cache mode."),
              std::string::npos);

    Output run;
    sq_misc_time_t start;
    sq_misc_start_time(&start);
    uint64_t warnings = 0;
    sq_misc_write_run_time(run.stream(), &warnings, &start);
    EXPECT_EQ(run.text().rfind("\nStarted at ", 0), 0u);
    EXPECT_NE(run.text().find("\nEnded   at "), std::string::npos);
    // The match stops after the first decimal, which allows any running time below a tenth of a
    // second.
    EXPECT_NE(run.text().find("Running time was 0.0"), std::string::npos) << run.text();
    EXPECT_EQ(warnings, 0u);

    // A monotonic clock that went backwards is clock skew.
    start.clock_us += 1000000000;
    sq_misc_write_run_time(run.stream(), &warnings, &start);
    EXPECT_NE(run.text().find("Running time was 0.00 seconds.\nW: Clock skew detected.\n"), std::string::npos);
    EXPECT_EQ(warnings, 1u);

    Output memory;
    sq_misc_write_memory_used(memory.stream());
    EXPECT_EQ(memory.text().rfind("Total memory malloced was ", 0), 0u);
}

}  // namespace

}  // namespace sq_misc_test
