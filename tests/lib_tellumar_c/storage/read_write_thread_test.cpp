// The read-ahead and write-behind workers. Pipes make the overlap visible without
// timing: the worker blocks in the system call while the caller's own thread supplies
// or drains the data, which would deadlock if the transfer ran on the caller's thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "files/file.h"
#include "storage/read_thread.h"
#include "storage/write_thread.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "threads/mutex_variable.h"
#include "threads/tl_thread.h"

namespace read_write_thread_test {

namespace {

using tl_test::ok;

class WorkerThreadTest : public tl_test::TempDirTest {
protected:
    // The thread layer is started before a test creates any worker and shut down after the test
    // body, so each test destroys its own readers and writers before it returns.
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
    }
    void TearDown() override {
        tl_thread_finalise();
        TempDirTest::TearDown();
    }

    // Binary mode keeps the bytes exact, and the stream's destructor flushes and closes the file
    // before a test opens it for reading.
    static void put(const std::string &file, const std::string &bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    static std::string get(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Steps of 7 through the alphabet give "aho..." and would repeat every 26 bytes. The i / 251
    // term moves the sequence on by one letter every 251 bytes, so i = 251 gives 1758 % 26 = 16, a
    // 'q', instead of 'p'. Misplaced or repeated blocks are then easier to notice.
    static std::string pattern(size_t n) {
        std::string text(n, '\0');
        for (size_t i = 0; i < n; ++i)
            text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        return text;
    }

    // This member hides the system call of the same name, which is why the pipe tests write ::open
    // for raw descriptors. On failure the expectation is recorded and file keeps whatever
    // file_open left in it, null at first.
    file_t *open(const std::string &name, uint32_t flags) {
        file_t *file = nullptr;
        EXPECT_TRUE(ok(file_open(&file, name.c_str(), flags)));
        return file;
    }
};

// ---- Read-ahead -------------------------------------------------------------------------

TEST_F(WorkerThreadTest, FileOfExactlyOneBuffer) {
    // A read that fills the buffer says nothing about the end, even when no bytes are left. The
    // end is reported by the next load, which brings 0 bytes.
    put(path("one"), pattern(4096));
    file_t *file = open(path("one"), FILE_RDONLY | FILE_BINARY);
    read_thread_t *reader = nullptr;
    ASSERT_TRUE(ok(read_thread_create(&reader, nullptr, file)));
    std::vector<char> buffer(4096);
    // Both results start with values the first wait must overwrite, so an output left untouched
    // would be caught.
    uint64_t bytes = 99;
    bool end = true;

    read_thread_load(reader, buffer.data(), 4096);
    ASSERT_TRUE(ok(read_thread_wait(reader, &bytes, &end)));
    EXPECT_EQ(bytes, 4096u);
    EXPECT_FALSE(end);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), pattern(4096));

    read_thread_load(reader, buffer.data(), 4096);
    ASSERT_TRUE(ok(read_thread_wait(reader, &bytes, &end)));
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(end);
    EXPECT_ASSERTION(read_thread_load(reader, buffer.data(), 4096), "Attempt to load after reaching EOF.");

    read_thread_destroy(reader);  // the worker has ended: joins at once
    EXPECT_TRUE(ok(file_close(file)));
}

// With nothing to read, the first load already reports the end with 0 bytes. No data-bearing wait
// has to come before it.
TEST_F(WorkerThreadTest, EmptyFileEndsAtTheFirstWait) {
    put(path("empty"), "");
    file_t *file = open(path("empty"), FILE_RDONLY | FILE_BINARY);
    read_thread_t *reader = nullptr;
    ASSERT_TRUE(ok(read_thread_create(&reader, nullptr, file)));
    char buffer[64];
    uint64_t bytes = 99;
    bool end = false;
    read_thread_load(reader, buffer, sizeof buffer);
    ASSERT_TRUE(ok(read_thread_wait(reader, &bytes, &end)));
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(end);
    read_thread_destroy(reader);
    EXPECT_TRUE(ok(file_close(file)));
}

// The 100000 bytes make 24 full buffers of 4096 and a last one of 1696, so both full and short
// reads are covered.
TEST_F(WorkerThreadTest, DoubleBufferedReadGivesTheWholeFile) {
    const std::string data = pattern(100000);
    put(path("big"), data);
    file_t *file = open(path("big"), FILE_RDONLY | FILE_BINARY);
    read_thread_t *reader = nullptr;
    ASSERT_TRUE(ok(read_thread_create(&reader, nullptr, file)));

    std::vector<char> buffers[2] = {std::vector<char>(4096), std::vector<char>(4096)};
    std::string seen;
    uint64_t bytes = 0;
    bool end = false;
    int current = 0;
    read_thread_load(reader, buffers[current].data(), 4096);
    ASSERT_TRUE(ok(read_thread_wait(reader, &bytes, &end)));
    // Bytes that came together with the end flag would be dropped here. The loop relies on the end
    // arriving on its own, after the short last buffer has been delivered.
    while (!end) {
        // Saved because the wait below overwrites bytes with the size of the next buffer, while
        // the append needs the size of this one.
        uint64_t ready = bytes;
        read_thread_load(reader, buffers[1 - current].data(), 4096);  // next read runs ...
        seen.append(buffers[current].data(), ready);                  // ... while this one is used
        ASSERT_TRUE(ok(read_thread_wait(reader, &bytes, &end)));
        // The swap comes after the wait: only then is the other buffer filled and ready to be
        // used, and this one free for the next load.
        current = 1 - current;
    }
    EXPECT_EQ(seen, data);
    read_thread_destroy(reader);
    EXPECT_TRUE(ok(file_close(file)));
}

TEST_F(WorkerThreadTest, ReadOverlapsTheCallersWork) {
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    int writer = ::open(path("pipe").c_str(), O_RDWR);  // keeps the pipe open without blocking
    ASSERT_GE(writer, 0);
    // Opening a pipe for reading alone normally blocks until a writer exists. The descriptor
    // opened above already counts as one.
    file_t *file = open(path("pipe"), FILE_RDONLY | FILE_BINARY);
    read_thread_t *reader = nullptr;
    ASSERT_TRUE(ok(read_thread_create(&reader, nullptr, file)));

    char buffer[100] = {};
    read_thread_load(reader, buffer, sizeof buffer);
    // The worker now waits in its read; the caller is free and is the one to supply data.
    char other[10];
    // Nothing has been written to the pipe yet, so the first load can't have finished and the busy
    // state is certain, not a matter of timing.
    EXPECT_ASSERTION(read_thread_load(reader, other, sizeof other), "Attempt to load when thread is busy.");
    const std::string data = pattern(100);
    // Supplies exactly the 100 bytes asked for, few enough for the pipe to take without blocking
    // this thread.
    ASSERT_EQ(::write(writer, data.data(), data.size()), 100);
    uint64_t bytes = 0;
    bool end = true;
    ASSERT_TRUE(ok(read_thread_wait(reader, &bytes, &end)));
    EXPECT_EQ(bytes, 100u);
    EXPECT_FALSE(end);
    EXPECT_EQ(std::string(buffer, 100), data);

    read_thread_load(reader, buffer, sizeof buffer);
    ::close(writer);  // the last writer goes: the pending read sees the end
    ASSERT_TRUE(ok(read_thread_wait(reader, &bytes, &end)));
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(end);
    read_thread_destroy(reader);
    EXPECT_TRUE(ok(file_close(file)));
}

TEST_F(WorkerThreadTest, FailedReadIsParkedForTheNextWait) {
    put(path("wo"), "data");
    // Opening and creating the reader both succeed, so the failure first arises on the worker
    // thread, inside the read.
    file_t *file = open(path("wo"), FILE_WRONLY | FILE_BINARY);  // reading it fails
    read_thread_t *reader = nullptr;
    ASSERT_TRUE(ok(read_thread_create(&reader, nullptr, file)));
    char buffer[16];
    read_thread_load(reader, buffer, sizeof buffer);
    uint64_t bytes = 99;
    bool end = true;
    errstack_t *error = read_thread_wait(reader, &bytes, &end);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(tl_test::entries(error).back(), "Error reading from file \"" + path("wo") + "\".");
    // The wait handed the error stack over, so the caller frees it.
    es_destroy(error);
    // A failure is kept apart from the end of the file: no bytes, and the end flag goes from true
    // to false.
    EXPECT_EQ(bytes, 0u);
    EXPECT_FALSE(end);
    // Handing over the error does not clear the error state. The reader accepts no further load
    // and can only be destroyed.
    EXPECT_ASSERTION(read_thread_load(reader, buffer, sizeof buffer), "Attempt to load when thread is in error.");
    // A second wait neither blocks nor hands the error over twice.
    EXPECT_TRUE(ok(read_thread_wait(reader, &bytes, &end)));
    read_thread_destroy(reader);
    EXPECT_TRUE(ok(file_close(file)));
}

// Here the error is never collected by a wait, so it still belongs to the reader when the reader
// is destroyed.
TEST_F(WorkerThreadTest, DestroyFreesAParkedReadError) {
    put(path("wo"), "data");
    file_t *file = open(path("wo"), FILE_WRONLY | FILE_BINARY);
    read_thread_t *reader = nullptr;
    ASSERT_TRUE(ok(read_thread_create(&reader, nullptr, file)));
    char buffer[16];
    read_thread_load(reader, buffer, sizeof buffer);
    // Watches the worker's own state variable instead of calling read_thread_wait, which would
    // take the error away. Once it is 1, error_stack can be looked at.
    mutex_variable_wait_equal(reader->awake, 1);  // the read ran and failed, nobody waited
    ASSERT_NE(reader->error_stack, nullptr);
    read_thread_destroy(reader);
    EXPECT_TRUE(ok(file_close(file)));
}

// The worker has never been given a load, so destroy has to wake and end a thread that is still
// waiting for its first one. If it did not, the test would hang.
TEST_F(WorkerThreadTest, DestroyAnIdleReader) {
    put(path("idle"), "x");
    file_t *file = open(path("idle"), FILE_RDONLY | FILE_BINARY);
    read_thread_t *reader = nullptr;
    ASSERT_TRUE(ok(read_thread_create(&reader, nullptr, file)));
    EXPECT_EQ(reader->magic1, READ_THREAD_MAGIC1);
    read_thread_destroy(reader);
    EXPECT_TRUE(ok(file_close(file)));  // the file stayed open
}

TEST_F(WorkerThreadTest, ReaderMisuse) {
    EXPECT_ASSERTION(read_thread_check(nullptr), "Thread is NULL.");
    // Value initialisation zeroes both magic fields. They are checked in order, so the first must
    // be set before the second can be reported.
    read_thread_t broken{};
    EXPECT_ASSERTION(read_thread_check(&broken), "Mag1.");
    broken.magic1 = READ_THREAD_MAGIC1;
    EXPECT_ASSERTION(read_thread_check(&broken), "Mag2.");
}

TEST_F(WorkerThreadTest, ReaderAssertsOnNullBuffer) {
    put(path("data"), "x");
    // The block runs in a child process that is expected to die, so its file and reader don't
    // exist in this one. The wait keeps the child from leaving the block before a failure on the
    // worker thread can bring it down.
    EXPECT_DEATH(
        {
            file_t *file = open(path("data"), FILE_RDONLY | FILE_BINARY);
            read_thread_t *reader = nullptr;
            (void)read_thread_create(&reader, nullptr, file);
            read_thread_load(reader, nullptr, 1);
            uint64_t bytes;
            bool end;
            (void)read_thread_wait(reader, &bytes, &end);
        },
        "Buffer is NULL!");
}

// ---- Write-behind ------------------------------------------------------------------------

TEST_F(WorkerThreadTest, DoubleBufferedWriteGivesTheWholeFile) {
    file_t *file = open(path("out"), FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
    write_thread_t *writer = nullptr;
    ASSERT_TRUE(ok(write_thread_create(&writer, nullptr, file)));
    const std::string data = pattern(50000);
    std::vector<char> buffers[2] = {std::vector<char>(4096), std::vector<char>(4096)};
    uint64_t written = 0;
    int current = 0;
    // The 50000 bytes take 13 rounds: 12 full buffers and a last one of 50000 - 49152 = 848.
    for (size_t offset = 0; offset < data.size(); offset += 4096) {
        size_t n = std::min<size_t>(4096, data.size() - offset);
        std::copy_n(data.data() + offset, n, buffers[current].data());  // fill while the other is written
        // A write while the worker is busy asserts, so each one is preceded by a wait. This also
        // collects the error of the previous write. In the first round nothing is pending and the
        // wait returns at once.
        ASSERT_TRUE(ok(write_thread_wait(writer)));
        write_thread_write(writer, buffers[current].data(), static_cast<uint32_t>(n));
        EXPECT_EQ(write_thread_get_length(writer), n);
        written += n;
        current = 1 - current;
    }
    // The loop waits only for earlier writes, so the last one still needs its own wait before the
    // writer is destroyed and the file is compared.
    ASSERT_TRUE(ok(write_thread_wait(writer)));
    EXPECT_EQ(written, data.size());
    write_thread_destroy(writer);
    EXPECT_TRUE(ok(file_close(file)));
    EXPECT_EQ(get(path("out")), data);
}

TEST_F(WorkerThreadTest, WriteOverlapsTheCallersWork) {
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
    int reader = ::open(path("pipe").c_str(), O_RDWR);
    ASSERT_GE(reader, 0);
    // Opening a pipe for writing alone would block without a reader. The read-write descriptor
    // above already serves as one.
    file_t *file = open(path("pipe"), FILE_WRONLY | FILE_BINARY);
    write_thread_t *writer = nullptr;
    ASSERT_TRUE(ok(write_thread_create(&writer, nullptr, file)));

    // Far more than the pipe holds: the worker blocks until the caller drains it.
    const std::string data = pattern(1 << 20);
    write_thread_write(writer, data.data(), static_cast<uint32_t>(data.size()));
    // Nothing has been drained so far, so the worker is still stuck in its write and must count as
    // busy.
    EXPECT_ASSERTION(write_thread_write(writer, data.data(), 1),
                     "write_thread_write: Attempt to write when thread is busy.");
    std::string drained;
    std::vector<char> chunk(65536);
    // A read returns whatever the pipe holds, often less than a chunk, so the loop goes by the
    // total. It can't wait for an end of file: the reader descriptor is also open for writing, and
    // one read too many would block.
    while (drained.size() < data.size()) {
        ssize_t n = ::read(reader, chunk.data(), chunk.size());
        ASSERT_GT(n, 0);
        drained.append(chunk.data(), static_cast<size_t>(n));
    }
    ASSERT_TRUE(ok(write_thread_wait(writer)));
    EXPECT_EQ(drained, data);
    write_thread_destroy(writer);
    EXPECT_TRUE(ok(file_close(file)));
    ::close(reader);
}

TEST_F(WorkerThreadTest, FailedWriteIsParkedForTheNextWait) {
    // On Linux this device opens normally, but each write to it fails with "no space left". That
    // gives a disk-full error without filling a disk.
    file_t *file = open("/dev/full", FILE_WRONLY | FILE_BINARY);
    write_thread_t *writer = nullptr;
    ASSERT_TRUE(ok(write_thread_create(&writer, nullptr, file)));
    char buffer[16] = {};
    write_thread_write(writer, buffer, sizeof buffer);
    errstack_t *error = write_thread_wait(writer);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_DISK_FULL);
    es_destroy(error);
    // As with the reader, the error state outlasts the handover. Further writes assert, while
    // another wait returns at once without an error.
    EXPECT_ASSERTION(write_thread_write(writer, buffer, sizeof buffer),
                     "write_thread_write: Attempt to write when thread is in error.");
    EXPECT_TRUE(ok(write_thread_wait(writer)));
    write_thread_destroy(writer);
    EXPECT_TRUE(ok(file_close(file)));
}

// Covers the two ways a writer can end without a wait: with an uncollected error, and without ever
// having been given a write.
TEST_F(WorkerThreadTest, DestroyFreesAParkedWriteErrorAndIdleWriters) {
    file_t *full = open("/dev/full", FILE_WRONLY | FILE_BINARY);
    write_thread_t *failing = nullptr;
    ASSERT_TRUE(ok(write_thread_create(&failing, nullptr, full)));
    char buffer[16] = {};
    write_thread_write(failing, buffer, sizeof buffer);
    // Waits for the worker to finish without taking the error, so that destroy finds it still in
    // place.
    mutex_variable_wait_equal(failing->awake, 1);  // the write ran and failed, nobody waited
    ASSERT_NE(failing->error_stack, nullptr);
    write_thread_destroy(failing);
    EXPECT_TRUE(ok(file_close(full)));

    file_t *file = open(path("idle"), FILE_WRONLY | FILE_CREATE | FILE_BINARY);
    write_thread_t *idle = nullptr;
    ASSERT_TRUE(ok(write_thread_create(&idle, nullptr, file)));
    write_thread_destroy(idle);
    EXPECT_TRUE(ok(file_close(file)));
}

// Same order as in the reader's check: null first, then each magic field in turn, with messages
// that carry the function name.
TEST_F(WorkerThreadTest, WriterMisuse) {
    EXPECT_ASSERTION(write_thread_check(nullptr), "write_thread_check: Thread is NULL.");
    write_thread_t broken{};
    EXPECT_ASSERTION(write_thread_check(&broken), "write_thread_check: Mag1.");
    broken.magic1 = WRITE_THREAD_MAGIC1;
    EXPECT_ASSERTION(write_thread_check(&broken), "write_thread_check: Mag2.");
}

}  // namespace

}  // namespace read_write_thread_test
