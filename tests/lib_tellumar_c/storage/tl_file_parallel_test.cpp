// Parallel files: positioned writes with zero-filled gaps, zero ranges, the write
// state of flush and sync, reconstruction, and concurrent positioned transfers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "files/file.h"
#include "platform/plat_file.h"
#include "storage/tl_file_parallel.h"
#include "support/assert_capture.h"
#include "threads/tl_thread.h"
#include "../files/files_fixture.h"

namespace tl_file_parallel_test {

namespace {

using files_test::ok;

// Each test works on one parallel file held in file_. TearDown closes whatever is still there, so
// a test that closes the file itself has to set file_ back to nullptr, or the same object would be
// closed twice.
class ParallelFileTest : public files_test::FilesTest {
protected:
    void SetUp() override {
        // The base fixture comes up before the thread layer, and TearDown undoes the steps in
        // reverse: file, thread layer, base fixture.
        FilesTest::SetUp();
        tl_thread_initialise();
    }
    void TearDown() override {
        // The pointer is still null when a test opened nothing or its open failed, as in
        // OpenFailureReturnsNoObject.
        if (file_ != nullptr) {
            EXPECT_TRUE(ok(tl_file_parallel_close(file_)));
        }
        tl_thread_finalise();
        FilesTest::TearDown();
    }
    // Puts the given bytes in "p" and then opens it for binary reading and writing. The pointer in
    // file_ is overwritten, so a loop that calls this again closes the previous file first.
    void open(const std::string &bytes) {
        put(path("p"), bytes);
        ASSERT_TRUE(ok(tl_file_parallel_open(nullptr, &file_, path("p").c_str(), FILE_RDWR | FILE_BINARY)));
    }

    tl_file_parallel_t *file_ = nullptr;
};

TEST_F(ParallelFileTest, WriteBeyondTheEndFillsTheGapWithZeros) {
    open("");
    uint64_t written = 0;
    ASSERT_TRUE(ok(tl_file_parallel_write_at(file_, "0123456789", 10, 100, &written)));
    // The count covers the zero fill too: 100 gap bytes plus 10 data bytes.
    EXPECT_EQ(written, 110u);
    EXPECT_EQ(get(path("p")), std::string(100, '\0') + "0123456789");
    EXPECT_EQ(file_->state, TL_FILE_PARALLEL_DIRTY);

    char buffer[8] = {};
    uwide bytes = 0;
    // The file ends at 110, so a read of 8 bytes at 106 succeeds with only 4, and bytes tells how
    // much of the buffer is valid.
    ASSERT_TRUE(ok(tl_file_parallel_read_at(file_, buffer, 106, 8, &bytes)));
    EXPECT_EQ(std::string(buffer, bytes), "6789");
}

// One positioned system call moves the data: no seek; a write takes the length once
// for the gap rule.
TEST_F(ParallelFileTest, TransfersAreSinglePositionedCalls) {
    open("0123456789");
    // The call counters are running totals, so the checks below compare against the values taken
    // here, after the open.
    uint64_t seeks = plat_file_test_calls(PLAT_FILE_OP_SEEK);
    uint64_t lengths = plat_file_test_calls(PLAT_FILE_OP_LENGTH);
    uint64_t reads = plat_file_test_calls(PLAT_FILE_OP_READ);
    uint64_t writes = plat_file_test_calls(PLAT_FILE_OP_WRITE);
    uint64_t written = 0;
    // The write lies inside the existing ten bytes, turning them into 0123ab6789. With no gap to
    // fill, written is just the 2 data bytes.
    ASSERT_TRUE(ok(tl_file_parallel_write_at(file_, "ab", 2, 4, &written)));
    EXPECT_EQ(written, 2u);
    char buffer[16] = {};
    uwide bytes = 0;
    ASSERT_TRUE(ok(tl_file_parallel_read_at(file_, buffer, 2, 16, &bytes)));  // short: the end
    EXPECT_EQ(std::string(buffer, bytes), "23ab6789");
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SEEK), seeks);
    // The one query comes from the write: it starts at 4, while this handle has written nothing so
    // far and so can't yet know that the file reaches that far. The read adds none.
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_LENGTH), lengths + 1);
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_READ), reads + 1);
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_WRITE), writes + 1);
    // A read that starts exactly at the end is a success with zero bytes, not an error.
    ASSERT_TRUE(ok(tl_file_parallel_read_at(file_, buffer, 10, 4, &bytes)));
    EXPECT_EQ(bytes, 0u);
}

// Appending writes ask the file for its length only when they start beyond what the
// writes so far reached; a file cut back asks again, and its gap is filled with zeros.
TEST_F(ParallelFileTest, WritesWithinTheReachedLengthAskNoLength) {
    open("");
    // The steps build on each other. The first three writes reach 4, 8 and still 8, since
    // rewriting 2 to 6 doesn't lower the mark. Offset 12 lies past 8 and costs a query, then 16
    // only continues. The cut to 6 lowers the mark, so offset 10 asks again and 14 does not.
    struct Step {
        const char *name;
        uint64_t cut;  // set the length to this first (UINT64_MAX: no)
        uint64_t offset;
        uint64_t lengths;  // length queries the write makes
    } steps[] = {
        {"first at the start", UINT64_MAX, 0, 0},
        {"appended", UINT64_MAX, 4, 0},
        {"rewritten", UINT64_MAX, 2, 0},
        {"beyond the end", UINT64_MAX, 12, 1},
        {"appended after the gap", UINT64_MAX, 16, 0},
        {"after a cut", 6, 10, 1},
        {"appended after the cut", UINT64_MAX, 14, 0},
    };
    std::string expected;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        if (step.cut != UINT64_MAX) {
            ASSERT_TRUE(ok(tl_file_parallel_set_length(file_, step.cut)));
            // The model is cut along with the file, so bytes dropped here have to come back as
            // zeros, not as their old contents, when the next write leaves a gap over them.
            expected.resize(step.cut);
        }
        // Taken after the cut, so that only queries made by the write itself are counted.
        const uint64_t lengths = plat_file_test_calls(PLAT_FILE_OP_LENGTH);
        uint64_t written = 0;
        ASSERT_TRUE(ok(tl_file_parallel_write_at(file_, "abcd", 4, step.offset, &written)));
        EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_LENGTH), lengths + step.lengths);
        // Models the gap rule: after the cut to 6, the write at 10 grows the string to 14, with
        // zeros at 6 to 9, before the data goes in.
        if (expected.size() < step.offset + 4)
            expected.resize(step.offset + 4, '\0');
        expected.replace(step.offset, 4, "abcd");
        EXPECT_EQ(get(path("p")), expected);
    }
}

// Failures: nothing counted as written, the state still dirty, partial data where the
// system put it; a failed read reports no bytes.
TEST_F(ParallelFileTest, FailedTransfersReportNothing) {
    // A case lets skip calls of the operation through, then fails one after partial bytes have
    // been stored. The write at 2 needs no fill, so its data write fails first and leaves one "a".
    // The write at 6 first fills bytes 4 and 5: failing that fill after one byte leaves five
    // bytes, while skipping it lets both zeros land and fails the data.
    struct Case {
        const char *name;
        plat_file_op op;
        uint32_t skip, partial;
        uint64_t offset;
        std::string after;
    } cases[] = {
        {"length", PLAT_FILE_OP_LENGTH, 0, 0, 2, "0123"},
        {"data", PLAT_FILE_OP_WRITE, 0, 1, 2, "01a3"},
        {"gap", PLAT_FILE_OP_WRITE, 0, 1, 6, std::string("0123\0", 5)},
        {"data after gap", PLAT_FILE_OP_WRITE, 1, 0, 6, std::string("0123\0\0", 6)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (file_ != nullptr) {
            ASSERT_TRUE(ok(tl_file_parallel_close(file_)));
        }
        file_ = nullptr;
        open("0123");
        plat_file_test_fail(c.op, EIO, c.skip, 1, c.partial);
        // The odd starting value shows that the failing call itself resets the count to 0.
        uint64_t written = 99;
        errstack_t *error = tl_file_parallel_write_at(file_, "abc", 3, c.offset, &written);
        // Disarms the failure before the file is looked at and closed, so nothing left over can
        // hit a later call.
        plat_file_test_fail(c.op, 0, 0, 0, 0);
        ASSERT_NE(error, nullptr);
        es_destroy(error);
        EXPECT_EQ(written, 0u);
        // This holds for the length case as well, where the file's bytes did not change.
        EXPECT_EQ(file_->state, TL_FILE_PARALLEL_DIRTY);
        EXPECT_EQ(get(path("p")), c.after);
    }
    char buffer[4];
    uwide bytes = 99;
    // Uses the file left open by the last case. As with written above, 99 proves that the failed
    // read sets bytes to 0.
    plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 0, 1, 0);
    errstack_t *error = tl_file_parallel_read_at(file_, buffer, 0, 4, &bytes);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 50000);
    es_destroy(error);
    EXPECT_EQ(bytes, 0u);
}

// Text files convert line ends as the file layer does; direct-I/O files take
// unaligned transfers through the page cache.
TEST_F(ParallelFileTest, TextAndDirectFilesKeepTheirRules) {
    put(path("t"), "x");
    ASSERT_TRUE(ok(tl_file_parallel_open(nullptr, &file_, path("t").c_str(), FILE_RDWR | FILE_TEXT)));
    uint64_t written = 0;
    ASSERT_TRUE(ok(tl_file_parallel_write_at(file_, "a\nb", 3, 3, &written)));
    EXPECT_EQ(written, 5u);  // two zero bytes and three source bytes
    // The line feed is stored as two bytes, so the file has 7 bytes although x and the 5 counted
    // bytes make 6. The count is in source bytes, not stored ones.
    EXPECT_EQ(get(path("t")), std::string("x\0\0a\r\nb", 7));
    char buffer[16] = {};
    uwide bytes = 0;
    // Reading converts back: the four stored bytes from offset 3 arrive as three.
    ASSERT_TRUE(ok(tl_file_parallel_read_at(file_, buffer, 3, 16, &bytes)));
    EXPECT_EQ(std::string(buffer, bytes), "a\nb");
    ASSERT_TRUE(ok(tl_file_parallel_close(file_)));
    file_ = nullptr;

    put(path("d"), "");
    ASSERT_TRUE(ok(tl_file_parallel_open(nullptr, &file_, path("d").c_str(), FILE_RDWR | FILE_BINARY | FILE_DIRECT)));
    // Neither the offset 5 nor the length 3 suits direct I/O. The gap rule still applies, so 5
    // zeros and 3 data bytes give 8.
    ASSERT_TRUE(ok(tl_file_parallel_write_at(file_, "odd", 3, 5, &written)));
    EXPECT_EQ(written, 8u);
    ASSERT_TRUE(ok(tl_file_parallel_read_at(file_, buffer, 1, 16, &bytes)));
    EXPECT_EQ(std::string(buffer, bytes), std::string("\0\0\0\0odd", 7));
}

TEST_F(ParallelFileTest, ZeroRangeRespectsTheLengthUnlessExtending) {
    // On a file of 100 bytes, a range of 50 at 80 is clipped to 20 unless it may extend, and then
    // the file grows to 130. A range that starts past the end does nothing without extending. With
    // it, 5 bytes at 110 also fill 100 to 109, so 15 are written and the length becomes 115.
    struct Case {
        uint64_t offset, n;
        bool extend;
        uint64_t written, new_length;
    } cases[] = {{80, 50, false, 20, 100}, {80, 50, true, 50, 130}, {120, 10, false, 0, 100},
                 {0, 10, false, 10, 100},  {110, 5, true, 15, 115}};
    for (const Case &c : cases) {
        if (file_ != nullptr) {
            ASSERT_TRUE(ok(tl_file_parallel_close(file_)));
        }
        file_ = nullptr;
        open(std::string(100, 'x'));
        uint64_t written = 99;
        uint64_t length = 0;
        ASSERT_TRUE(ok(tl_file_parallel_zero_range(file_, c.offset, c.n, c.extend, &written, &length)));
        EXPECT_EQ(written, c.written) << c.offset << " " << c.extend;
        EXPECT_EQ(length, c.new_length) << c.offset << " " << c.extend;
        std::string data = get(path("p"));
        ASSERT_EQ(data.size(), c.new_length);
        for (uint64_t i = 0; i < data.size(); ++i) {
            bool zero = i >= c.offset && i < c.offset + c.n;
            if (!c.extend && i >= 100)
                zero = false;
            // Positions from 100 up exist only after an extension and have to be zero whether they
            // lie in the range or in the gap before it. Below 100, a byte outside the range must
            // still be x.
            EXPECT_EQ(data[i], zero || i >= 100 ? '\0' : 'x') << i;
        }
    }
}

// A write makes the file dirty, a flush moves it to flushed and does the fsync, and a sync takes
// flushed to clean. A sync on its own doesn't move a dirty file forward.
TEST_F(ParallelFileTest, FlushAndSyncFollowTheWriteState) {
    open("abc");
    EXPECT_EQ(file_->state, TL_FILE_PARALLEL_CLEAN);
    uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    ASSERT_TRUE(ok(tl_file_parallel_sync(file_)));  // clean: no work
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs);

    uint64_t written = 0;
    ASSERT_TRUE(ok(tl_file_parallel_write_at(file_, "d", 1, 3, &written)));
    ASSERT_TRUE(ok(tl_file_parallel_sync(file_)));
    EXPECT_EQ(file_->state, TL_FILE_PARALLEL_DIRTY);  // unflushed writes need a flush first
    ASSERT_TRUE(ok(tl_file_parallel_flush(file_)));
    EXPECT_EQ(file_->state, TL_FILE_PARALLEL_FLUSHED);
    // The single fsync so far belongs to the flush; the sync on the dirty file made none.
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs + 1);
    // Nothing was written since the flush's fsync: the sync does not repeat it.
    ASSERT_TRUE(ok(tl_file_parallel_sync(file_)));
    EXPECT_EQ(file_->state, TL_FILE_PARALLEL_CLEAN);
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs + 1);

    // A failed sync keeps the state, so that a later sync runs again.
    ASSERT_TRUE(ok(tl_file_parallel_set_length(file_, 2)));
    // The length change alone made the clean file dirty, so the combined call has work to do and
    // reaches the failing fsync.
    plat_file_test_fail(PLAT_FILE_OP_SYNC, EIO, 0, 1, 0);
    errstack_t *error = tl_file_parallel_flush_sync(file_);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    EXPECT_EQ(file_->state, TL_FILE_PARALLEL_DIRTY);
    ASSERT_TRUE(ok(tl_file_parallel_flush_sync(file_)));
    EXPECT_EQ(file_->state, TL_FILE_PARALLEL_CLEAN);
    // Three in all: the first flush, the failed attempt, which counts too, and the repeat.
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs + 3);
    uint64_t length = 0;
    ASSERT_TRUE(ok(tl_file_parallel_get_length(file_, &length)));
    EXPECT_EQ(length, 2u);
}

TEST_F(ParallelFileTest, OpenFailureReturnsNoObject) {
    errstack_t *error = tl_file_parallel_open(nullptr, &file_, path("none").c_str(), FILE_RDONLY | FILE_BINARY);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 50005);
    es_destroy(error);
    EXPECT_EQ(file_, nullptr);
    // A null file is caught by an assertion, not reported through an error stack.
    EXPECT_ASSERTION(tl_file_parallel_check(nullptr), "NULL Parallel File!");
}

TEST_F(ParallelFileTest, ReconstructsADeletedFileFromTheHandle) {
    open("keep me");
    // Starts as true so that the first call has to clear it: while the file still exists under its
    // name there is nothing to rebuild.
    bool done = true;
    ASSERT_TRUE(ok(tl_file_parallel_reconstruct(file_, &done)));
    EXPECT_FALSE(done);
    // On POSIX systems this removes only the name; the data stays reachable through the open
    // handle, and that is what the rebuild reads from.
    std::filesystem::remove(path("p"));
    ASSERT_TRUE(ok(tl_file_parallel_reconstruct(file_, &done)));
    EXPECT_TRUE(done);
    EXPECT_EQ(get(path("p")), "keep me");
    EXPECT_EQ(file_->state, TL_FILE_PARALLEL_CLEAN);
}

// The argument of one thread. The file is shared by all writers, while index and error belong to
// one thread. The main thread reads error only after joining, so the field needs no lock.
struct Writer {
    tl_file_parallel_t *file;
    uint32_t index;
    errstack_t *error;
};

TEST_F(ParallelFileTest, ConcurrentPositionedTransfersDoNotInterleave) {
    open("");
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kRecords = 200;
    constexpr uint32_t kSize = 64;
    Writer writers[kThreads];
    tl_thread_t *threads[kThreads];
    for (uint32_t t = 0; t < kThreads; ++t) {
        writers[t] = Writer{file_, t, nullptr};
        threads[t] = tl_thread_create(
            [](void *argument) {
                auto *w = static_cast<Writer *>(argument);
                std::string record(kSize, static_cast<char>('A' + w->index));
                // Records of the threads interleave in the file: thread t owns slots t, t + 4, ...
                for (uint32_t r = 0; r < kRecords && w->error == nullptr; ++r) {
                    // For example, record 3 of thread 2 goes to slot 14, at byte 896. No two
                    // threads share a slot.
                    uint64_t slot = static_cast<uint64_t>(r) * kThreads + w->index;
                    uint64_t written = 0;
                    // A thread that runs ahead starts beyond the end and triggers the gap fill
                    // over slots that others own. That fill must not wipe a record another thread
                    // has just written.
                    w->error = tl_file_parallel_write_at(w->file, record.data(), kSize, slot * kSize, &written);
                    char back[kSize];
                    uwide bytes = 0;
                    if (w->error == nullptr)
                        w->error = tl_file_parallel_read_at(w->file, back, slot * kSize, kSize, &bytes);
                    // A short read fails here too, since the string built from it is shorter than
                    // the record.
                    if (w->error == nullptr && std::string(back, bytes) != record)
                        w->error = es_create(-1, "record %llu differs", static_cast<unsigned long long>(slot));
                }
            },
            &writers[t], "writer_%u", t);
        ASSERT_NE(threads[t], nullptr);
    }
    for (uint32_t t = 0; t < kThreads; ++t) {
        tl_thread_join(threads[t]);
        EXPECT_TRUE(ok(writers[t].error));
    }
    std::string data = get(path("p"));
    ASSERT_EQ(data.size(), kThreads * kRecords * kSize);
    for (uint64_t slot = 0; slot < kThreads * kRecords; ++slot) {
        // The slot number modulo the thread count gives the owner back: slot 14 belongs to thread
        // 2 and holds only C. A lost, torn or zeroed record shows up here even if its writer had
        // read it back correctly earlier.
        EXPECT_EQ(data.substr(slot * kSize, kSize), std::string(kSize, static_cast<char>('A' + slot % kThreads)));
    }
}

// Threads that write and then sync at once: every sync returns after an fsync that
// covers its thread's writes, they share fsyncs, and a file synced after the last
// write is clean.
TEST_F(ParallelFileTest, ConcurrentWritesAndSyncsShareFsyncsAndEndClean) {
    open("");
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kRecords = 50;
    constexpr uint32_t kSize = 64;
    Writer writers[kThreads];
    tl_thread_t *threads[kThreads];
    const uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    for (uint32_t t = 0; t < kThreads; ++t) {
        writers[t] = Writer{file_, t, nullptr};
        threads[t] = tl_thread_create(
            [](void *argument) {
                auto *w = static_cast<Writer *>(argument);
                std::string record(kSize, static_cast<char>('a' + w->index));
                // Even records use the combined flush and sync, odd ones the sync alone, so both
                // kinds of call meet while other threads are still writing.
                for (uint32_t r = 0; r < kRecords && w->error == nullptr; ++r) {
                    uint64_t written = 0;
                    w->error = tl_file_parallel_write_at(
                        w->file, record.data(), kSize, (static_cast<uint64_t>(r) * kThreads + w->index) * kSize,
                        &written);
                    if (w->error == nullptr)
                        w->error = r % 2 == 0 ? tl_file_parallel_flush_sync(w->file) : tl_file_parallel_sync(w->file);
                }
            },
            &writers[t], "syncer_%u", t);
        ASSERT_NE(threads[t], nullptr);
    }
    for (uint32_t t = 0; t < kThreads; ++t) {
        tl_thread_join(threads[t]);
        EXPECT_TRUE(ok(writers[t].error));
    }
    // Only an upper bound can be checked, one fsync for each of the 200 records, because how many
    // are shared depends on timing.
    EXPECT_LE(plat_file_test_calls(PLAT_FILE_OP_SYNC) - syncs, uint64_t{kThreads} * kRecords);
    // The last record of each thread is number 49, an odd one, so the threads end on a plain sync,
    // which may leave the file dirty. After the joins no writer is left, and this call has to
    // bring it to clean.
    ASSERT_TRUE(ok(tl_file_parallel_flush_sync(file_)));
    EXPECT_EQ(file_->state, TL_FILE_PARALLEL_CLEAN);
    std::string data = get(path("p"));
    ASSERT_EQ(data.size(), kThreads * kRecords * kSize);
    for (uint64_t slot = 0; slot < kThreads * kRecords; ++slot)
        EXPECT_EQ(data.substr(slot * kSize, kSize), std::string(kSize, static_cast<char>('a' + slot % kThreads)));
}

}  // namespace

}  // namespace tl_file_parallel_test
