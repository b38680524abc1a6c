// The engine wrappers: code conversion, counting in the store statistics and in an
// iostat, the context texts, and the resource and termination wrappers. System-call
// failures are injected through the file platform's test hook.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/miscsys.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "files/filemisc.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "memory/mem_thin.h"
#include "platform/plat_file.h"
#include "storage/io_stat.h"
#include "support/assert_capture.h"
#include "text/rope.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"
#include "../files/files_fixture.h"

namespace sq_wrapper_test {

namespace {

using files_test::expect_error;
using files_test::ok;

// Log callback whose context is the fixture's lines_ vector. Each message is stored as the numeric
// level, a space and the text, so one string comparison checks both; the unnamed arguments are
// dropped.
void capture(void *context, log_level level, const char *, const char *, const char *, const char *, int,
             const char *message) {
    auto *lines = static_cast<std::vector<std::string> *>(context);
    lines->push_back(std::to_string(level) + " " + message);
}

// Every test gets its own statistics object and log, so the counts expected below are absolute
// numbers starting from zero and the captured lines belong to that test alone.
class WrapperTest : public files_test::FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        tl_thread_initialise();
        stats_ = sq_statistics_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_callback(log_, capture, &lines_);
    }
    void TearDown() override {
        // The injected failures live in the platform layer, not in the fixture, so a test that
        // ends early at an ASSERT could leave one armed for the next test. They are cleared first,
        // before the remaining teardown steps run.
        for (uint32_t op = 0; op < PLAT_FILE_OP_COUNT; ++op)
            plat_file_test_fail(static_cast<plat_file_op>(op), 0, 0, 0, 0);
        log_destroy(log_);
        sq_statistics_destroy(stats_);
        tl_thread_finalise();
        FilesTest::TearDown();
    }
    int64_t stat(int32_t id) const { return sq_statistics_get(stats_, id); }

    sq_statistics_t *stats_ = nullptr;
    log_t *log_ = nullptr;
    // The log callback holds the address of this vector, so the log must be destroyed before the
    // fixture object goes, as TearDown does.
    std::vector<std::string> lines_;
};

// The code a caller sees depends on the base code and on the store flag. For example, 50007
// becomes 10014 for a store and 10015 otherwise, while 50010 becomes 10009 either way. The last
// three rows share one fallback, 10007 or 11, which also takes a code such as -1.
TEST_F(WrapperTest, ClassifiesCodesByOwnership) {
    struct Case {
        int32_t base;
        int32_t store;
        int32_t other;
    } cases[] = {{50007, 10014, 10015}, {50010, 10009, 10009}, {50014, 6, 6},
                 {50000, 10007, 11},    {50005, 10007, 11},    {-1, 10007, 11}};
    for (const Case &c : cases) {
        for (bool store : {true, false}) {
            errstack_t *error = es_create(c.base, "base");
            // The same pointer comes back because the error is recoded in place. There is still
            // one object to destroy, not an old and a new one.
            EXPECT_EQ(sq_wrap_error_classify(error, store), error);
            EXPECT_EQ(es_get_code(error), store ? c.store : c.other) << c.base << " store " << store;
            es_destroy(error);
        }
    }
    // Null means success and passes straight through, so a result can be classified without
    // testing it first.
    EXPECT_EQ(sq_wrap_error_classify(nullptr, true), nullptr);
}

TEST_F(WrapperTest, CreateOnFullDiskIsCodedByStoreFlag) {
    std::string name = path("new");
    for (bool store : {true, false}) {
        // Armed anew in each round, because the failure is meant for a single open and both values
        // of the store flag have to meet it.
        plat_file_test_fail(PLAT_FILE_OP_OPEN, ENOSPC, 0, 1, 0);
        file_t *file = nullptr;
        // A full disk gives 10014 or 10015, the same pair that the classification table has for
        // 50007. The creation text is expected because the flags contain FILE_CREATE.
        expect_error(sq_wrap_file_open(stats_, log_, store, name.c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY, &file),
                     store ? 10014 : 10015, {"Error creating file \"" + name + "\"."});
        // The handle stays null after a failed open, so the caller has nothing to close.
        EXPECT_EQ(file, nullptr);
    }
    EXPECT_EQ(stat(SQ_STAT_OPEN_COUNT), 0);  // counted on success only

    file_t *file = nullptr;
    ASSERT_TRUE(ok(sq_wrap_file_open(stats_, log_, true, name.c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY, &file)));
    EXPECT_EQ(stat(SQ_STAT_OPEN_COUNT), 1);
    EXPECT_TRUE(ok(sq_wrap_file_close(true, file)));

    // Without FILE_CREATE there is no creation text on top.
    errstack_t *error = nullptr;
    error = sq_wrap_file_open(stats_, log_, false, path("missing").c_str(), FILE_RDONLY | FILE_BINARY, &file);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 11);
    // The last entry is the outermost context. Comparing just that one leaves the texts beneath it
    // open.
    EXPECT_EQ(files_test::entries(error).back(), "Error opening file \"" + path("missing") + "\".");
    es_destroy(error);
}

// An existing directory is reported with its own code 2 even though the store flag is set, so a
// caller can tell it from a general store failure, which would be 10007.
TEST_F(WrapperTest, PathCreateOfExistingDirectoryIsCode2) {
    std::string name = path("d");
    ASSERT_TRUE(ok(sq_wrap_path_create(stats_, log_, true, name.c_str(), name.size(), FT_DIRECTORY)));
    errstack_t *error = sq_wrap_path_create(stats_, log_, true, name.c_str(), name.size(), FT_DIRECTORY);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 2);
    es_destroy(error);
    // Both attempts are counted as opens, the failed one too. This differs from sq_wrap_file_open,
    // which counts after success.
    EXPECT_EQ(stat(SQ_STAT_OPEN_COUNT), 2);
    // Directory deletes have no place in these statistics. Asking for one here is a programming
    // error that raises an assertion, not an error object the caller could handle.
    EXPECT_ASSERTION((void)sq_wrap_path_delete(stats_, log_, true, name.c_str(), name.size(), FT_DIRECTORY),
                     "Wrapper does not capture dir delete stats.");
}

TEST_F(WrapperTest, ReadPartOfMissingFileIsEmptySuccessWithOneWarning) {
    char buffer[16];
    // Starts at a value the call cannot leave by chance, so the zero below proves that the wrapper
    // wrote the count itself.
    uint32_t bytes = 99;
    // Reading part of a missing file is a success with zero bytes. Callers that must tell a
    // missing file from an empty one cannot do so from the result; the difference shows in the
    // warning alone.
    ASSERT_TRUE(ok(sq_wrap_file_read_part(stats_, log_, true, path("gone").c_str(), 4, 8, 0, buffer, &bytes)));
    EXPECT_EQ(bytes, 0u);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], std::to_string(LOG_LEVEL_WARNING) + " File \"" + path("gone") + "\" is missing.");
    EXPECT_EQ(stat(SQ_STAT_OPEN_COUNT), 0);
}

TEST_F(WrapperTest, ReadPartSeeksReadsAndWarnsWhenTruncated) {
    put(path("f"), "0123456789");
    char buffer[16] = {};
    uint32_t bytes = 0;
    // The offset comes before the size: offset 3 and size 4 of the ten digits give "3456". A
    // non-zero offset costs one counted seek.
    ASSERT_TRUE(ok(sq_wrap_file_read_part(stats_, log_, true, path("f").c_str(), 3, 4, 0, buffer, &bytes)));
    EXPECT_EQ(std::string(buffer, bytes), "3456");
    EXPECT_TRUE(lines_.empty());
    EXPECT_EQ(stat(SQ_STAT_OPEN_COUNT), 1);
    EXPECT_EQ(stat(SQ_STAT_SEEK_COUNT), 1);
    EXPECT_EQ(stat(SQ_STAT_READ_COUNT), 1);
    EXPECT_EQ(stat(SQ_STAT_READ_BYTES), 4);

    // From the start no seek is made; asking past the end warns of truncation.
    ASSERT_TRUE(ok(sq_wrap_file_read_part(stats_, log_, true, path("f").c_str(), 0, 16, 0, buffer, &bytes)));
    // Sixteen bytes were asked for and ten exist. The short read is still a success, so a caller
    // has to look at the byte count to notice it.
    EXPECT_EQ(bytes, 10u);
    EXPECT_EQ(stat(SQ_STAT_SEEK_COUNT), 1);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], std::to_string(LOG_LEVEL_WARNING) + " File \"" + path("f") + "\" is truncated.");

    // A failing open other than a missing file is returned, classified.
    plat_file_test_fail(PLAT_FILE_OP_OPEN, EACCES, 0, 1, 0);
    errstack_t *error = sq_wrap_file_read_part(stats_, log_, false, path("f").c_str(), 0, 4, 0, buffer, &bytes);
    ASSERT_NE(error, nullptr);
    // The store flag is false here, so the refused open takes the general code 11 and not 10007.
    EXPECT_EQ(es_get_code(error), 11);
    es_destroy(error);
}

TEST_F(WrapperTest, ReadAtLeavesThePositionAndCountsLikeARead) {
    put(path("f"), "0123456789");
    file_t *file = nullptr;
    ASSERT_TRUE(ok(file_open(&file, path("f").c_str(), FILE_RDONLY | FILE_BINARY)));
    char buffer[16] = {};
    uint32_t bytes = 0;
    // Eight bytes are asked for at offset 6 of a ten-byte file, so four arrive: "6789".
    ASSERT_TRUE(ok(sq_wrap_file_read_at(stats_, log_, true, file, 6, buffer, 8, &bytes)));
    EXPECT_EQ(std::string(buffer, bytes), "6789");
    // This ordinary read starts at "0", which shows that the positioned read before it did not
    // move the file position.
    ASSERT_TRUE(ok(sq_wrap_file_read(stats_, log_, true, file, buffer, 3, &bytes)));
    EXPECT_EQ(std::string(buffer, bytes), "012");
    EXPECT_EQ(stat(SQ_STAT_READ_COUNT), 2);
    // Bytes are counted as delivered, not as requested: 4 + 3 = 7, where the requests add up to
    // 11.
    EXPECT_EQ(stat(SQ_STAT_READ_BYTES), 7);

    // A failing read is counted, classified, and leaves *bytes as it was.
    plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 0, 1, 0);
    bytes = 99;
    errstack_t *error = sq_wrap_file_read_at(stats_, log_, true, file, 0, buffer, 4, &bytes);
    plat_file_test_fail(PLAT_FILE_OP_READ, 0, 0, 0, 0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10007);  // a store's failed read
    es_destroy(error);
    EXPECT_EQ(bytes, 99u);
    // The failed read raises the number of reads from 2 to 3, so this counter shows attempts.
    EXPECT_EQ(stat(SQ_STAT_READ_COUNT), 3);
    ASSERT_TRUE(ok(file_close(file)));
}

// A seek is counted whether or not it works, so the counter is 1 although the position was never
// changed.
TEST_F(WrapperTest, FailedSeekStillCountsOneSeek) {
    put(path("f"), "abc");
    file_t *file = nullptr;
    ASSERT_TRUE(ok(file_open(&file, path("f").c_str(), FILE_RDONLY | FILE_BINARY)));
    plat_file_test_fail(PLAT_FILE_OP_SEEK, EIO, 0, 1, 0);
    errstack_t *error = sq_wrap_file_seek(stats_, log_, true, file, 1, FILE_BEGIN);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10007);
    es_destroy(error);
    EXPECT_EQ(stat(SQ_STAT_SEEK_COUNT), 1);
    EXPECT_TRUE(ok(file_close(file)));
}

// The number of reads is worked out from the size. Exactly one mebibyte counts as 2 and an empty
// file as 1, which fits bytes / 1 MiB + 1. An exact multiple therefore has one read more than its
// number of full mebibytes.
TEST_F(WrapperTest, ReadRopeCountsOneReadPerMebibyteStarted) {
    put(path("big"), std::string(1 << 20, 'x'));
    put(path("empty"), "");
    rope_t *rope = rope_create("");
    ASSERT_TRUE(ok(sq_wrap_file_read_rope(stats_, log_, true, path("big").c_str(), FILE_BINARY, rope)));
    EXPECT_EQ(stat(SQ_STAT_READ_COUNT), 2);
    EXPECT_EQ(stat(SQ_STAT_READ_BYTES), 1 << 20);
    // The rope is used again, so it is emptied before the second file is read into it.
    rope_clear(rope);
    ASSERT_TRUE(ok(sq_wrap_file_read_rope(stats_, log_, true, path("empty").c_str(), FILE_BINARY, rope)));
    // The total goes from 2 to 3: the empty file adds one read although it has no bytes.
    EXPECT_EQ(stat(SQ_STAT_READ_COUNT), 3);
    EXPECT_EQ(stat(SQ_STAT_OPEN_COUNT), 2);
    rope_destroy(rope);
}

// Statistics and log may both be null. The call then does the same work and returns the same data,
// without counting or logging.
TEST_F(WrapperTest, NullStatisticsCountNothingAndChangeNothing) {
    put(path("f"), "hello");
    char buffer[8] = {};
    uint32_t with = 0;
    uint32_t without = 0;
    ASSERT_TRUE(ok(sq_wrap_file_read_part(stats_, log_, true, path("f").c_str(), 1, 3, 0, buffer, &with)));
    ASSERT_TRUE(ok(sq_wrap_file_read_part(nullptr, nullptr, true, path("f").c_str(), 1, 3, 0, buffer, &without)));
    EXPECT_EQ(with, without);
    EXPECT_EQ(std::string(buffer, 3), "ell");
    bool missing = false;
    uint32_t length = 0;
    // Unlike sq_wrap_file_read_part, a load treats a missing file as an error. It also sets the
    // missing flag, so the caller can pick this case out without looking at the code.
    expect_error(sq_wrap_file_load(nullptr, nullptr, true, path("no").c_str(), 8, 0, &missing, buffer, &length),
                 10007, {"Error loading from file \"" + path("no") + "\"."});
    EXPECT_TRUE(missing);
}

TEST_F(WrapperTest, FileLoadAddsItsIostatOnSuccessOnly) {
    put(path("f"), "payload");
    char buffer[32];
    uint32_t length = 0;
    // Starts as true so that the check after the load proves the flag is cleared for a file that
    // exists.
    bool missing = true;
    ASSERT_TRUE(ok(sq_wrap_file_load(stats_, log_, true, path("f").c_str(), 32, 0, &missing, buffer, &length)));
    EXPECT_FALSE(missing);
    EXPECT_EQ(std::string(buffer, length), "payload");
    EXPECT_EQ(stat(SQ_STAT_OPEN_COUNT), 1);
    EXPECT_EQ(stat(SQ_STAT_READ_COUNT), 1);
    EXPECT_EQ(stat(SQ_STAT_READ_BYTES), 7);

    errstack_t *error = sq_wrap_file_load(stats_, log_, false, path("x").c_str(), 32, 0, &missing, buffer, &length);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 11);
    EXPECT_TRUE(missing);
    es_destroy(error);
    // Still 1 after the second load, because a load that fails adds nothing to the store
    // statistics.
    EXPECT_EQ(stat(SQ_STAT_OPEN_COUNT), 1);
}

TEST_F(WrapperTest, WriteWholeIsWrittenThroughToDisk) {
    // Syncs are compared with an earlier reading rather than with zero, since the platform's call
    // counter is not part of the fixture and may already have been raised.
    uint64_t syncs = plat_file_test_calls(PLAT_FILE_OP_SYNC);
    uint32_t written = 0;
    ASSERT_TRUE(ok(sq_wrap_file_write_whole(stats_, log_, true, path("w").c_str(), FILE_BINARY | FILE_TRUNC, "data",
                                            4, &written)));
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(get(path("w")), "data");
    EXPECT_GT(plat_file_test_calls(PLAT_FILE_OP_SYNC), syncs);
    EXPECT_EQ(stat(SQ_STAT_OPEN_COUNT), 1);
    EXPECT_EQ(stat(SQ_STAT_WRITE_COUNT), 1);
    EXPECT_EQ(stat(SQ_STAT_WRITE_BYTES), 4);

    // A failing sync is a failure, not a silent success.
    plat_file_test_fail(PLAT_FILE_OP_SYNC, EIO, 0, 1, 0);
    // The data must reach the disk before the call may report success, so an error from the sync
    // alone makes the whole write fail. With the store flag false the code is 11.
    errstack_t *error =
        sq_wrap_file_write_whole(stats_, log_, false, path("w").c_str(), FILE_BINARY, "more", 4, &written);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 11);
    es_destroy(error);
}

TEST_F(WrapperTest, RenameFailureCarriesReferenceAndNames) {
    std::string from = path("a");
    std::string to = path("b");
    // The source does not exist yet, so the rename fails. The error lists the internal reference
    // first and the text with both names after it.
    expect_error(sq_wrap_file_rename(stats_, log_, true, from.c_str(), to.c_str()), 10007,
                 {"Internal reference #5BD2D47A.", "Error renaming file from \"" + from + "\" to \"" + to + "\"."});
    // The failed rename is counted, as a failed seek or read is.
    EXPECT_EQ(stat(SQ_STAT_RENAME_COUNT), 1);
    put(from, "x");
    put(to, "old");
    // The target already exists with other content. The rename replaces it, so afterwards the
    // target holds "x" and the source name is gone.
    ASSERT_TRUE(ok(sq_wrap_file_rename(stats_, log_, true, from.c_str(), to.c_str())));
    EXPECT_EQ(get(to), "x");
    EXPECT_FALSE(exists(from));
}

TEST_F(WrapperTest, WriteReadAndDeleteCount) {
    file_t *file = nullptr;
    ASSERT_TRUE(ok(sq_wrap_file_open(stats_, log_, true, path("f").c_str(),
                                     FILE_RDWR | FILE_CREATE | FILE_BINARY, &file)));
    ASSERT_TRUE(ok(sq_wrap_file_write(stats_, log_, true, file, "abcdef", 6)));
    ASSERT_TRUE(ok(sq_wrap_file_write_string(stats_, log_, true, file, "gh")));
    EXPECT_EQ(stat(SQ_STAT_WRITE_COUNT), 2);
    // The count is 6 + 2 = 8 although the file then holds nine bytes. sq_wrap_file_write_string
    // adds a newline that the write statistics leave out, while reading it all back counts 9.
    EXPECT_EQ(stat(SQ_STAT_WRITE_BYTES), 8);
    // The position stands at the end after the writes, so the read below would find nothing
    // without this seek.
    ASSERT_TRUE(ok(sq_wrap_file_seek(stats_, log_, true, file, 0, FILE_BEGIN)));
    char buffer[16];
    uint32_t bytes = 0;
    ASSERT_TRUE(ok(sq_wrap_file_read(stats_, log_, true, file, buffer, sizeof buffer, &bytes)));
    EXPECT_EQ(std::string(buffer, bytes), "abcdefgh\n");
    EXPECT_EQ(stat(SQ_STAT_READ_BYTES), 9);
    ASSERT_TRUE(ok(sq_wrap_file_close_named(true, file)));

    ASSERT_TRUE(ok(sq_wrap_file_truncate(stats_, log_, true, path("f").c_str(), 3)));
    EXPECT_EQ(get(path("f")), "abc");
    EXPECT_EQ(stat(SQ_STAT_TRUNCATE_COUNT), 1);
    ASSERT_TRUE(ok(sq_wrap_path_delete(stats_, log_, true, path("f").c_str(), path("f").size(), FT_FILE)));
    EXPECT_EQ(stat(SQ_STAT_DELETE_COUNT), 1);
    // This delete takes neither statistics nor a store flag. It returns the base code 50005
    // unclassified, where sq_wrap_error_classify would make it 10007 or 11.
    expect_error(sq_wrap_file_delete(path("f").c_str(), path("f").size(), FT_FILE), 50005,
                 {"Internal reference #D41231BA.", "Error deleting file \"" + path("f") + "\"."});
}

TEST_F(WrapperTest, PidLockHoldsAndReportsAnotherHolder) {
    std::string name = path("server.pid");
    file_t *file = nullptr;
    ASSERT_TRUE(ok(sq_wrap_pid_lock(stats_, log_, true, name.c_str(), &file)));
    ASSERT_NE(file, nullptr);
    // Taking the lock goes through the counted operations and moves 50 bytes each way, so a change
    // in the size of the lock record shows up here.
    EXPECT_EQ(stat(SQ_STAT_WRITE_BYTES), 50);
    EXPECT_EQ(stat(SQ_STAT_READ_BYTES), 50);

    // A second handle sees the lock held by a running process: this one.
    file_t *second = nullptr;
    // The lock belongs to the handle, not to the process: a second attempt within the same process
    // is refused too. The message then names this very process as the holder.
    errstack_t *error = sq_wrap_pid_lock(stats_, log_, true, name.c_str(), &second);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10002);
    EXPECT_NE(files_test::entries(error).back().find("process ID of " + std::to_string(getpid()) + "."),
              std::string::npos);
    es_destroy(error);
    EXPECT_EQ(second, nullptr);

    // Releasing the lock also removes the file, which counts as one delete. The handle is not
    // closed separately afterwards.
    ASSERT_TRUE(ok(sq_wrap_pid_unlock(stats_, log_, true, file)));
    EXPECT_EQ(stat(SQ_STAT_DELETE_COUNT), 1);
    EXPECT_FALSE(exists(name));
}

TEST_F(WrapperTest, IostatFamilyCounts) {
    put(path("f"), std::string(100, 'z'));
    iostat_t io;
    iostat_initialise(&io);
    char buffer[128];
    uint32_t length = 0;
    ASSERT_TRUE(ok(sq_wrap_iostat_file_load(&io, nullptr, path("f").c_str(), 128, 0, buffer, &length)));
    EXPECT_EQ(length, 100u);
    // The iostat has no counter of its own for opens here. Loading the file adds one to "other"
    // for the open, then one read and its 100 bytes; the existence check below raises "other" to
    // 2.
    EXPECT_EQ(iostat_get_other(&io), 1u);
    EXPECT_EQ(iostat_get_reads(&io), 1u);
    EXPECT_EQ(iostat_get_read_bytes(&io), 100u);
    bool present = false;
    ASSERT_TRUE(ok(sq_wrap_iostat_file_exists(&io, nullptr, path("f").c_str(), &present)));
    EXPECT_TRUE(present);
    EXPECT_EQ(iostat_get_other(&io), 2u);
    // Creating the file with its space reserved counts one new allocation, and the 4096 bytes are
    // added to both the allocation and the extension totals.
    ASSERT_TRUE(ok(sq_wrap_iostat_file_create_allocated(&io, nullptr, path("g").c_str(), 4096, FT_FILE, true, true)));
    EXPECT_EQ(iostat_get_new_allocations(&io), 1u);
    EXPECT_EQ(iostat_get_allocation_bytes(&io), 4096u);
    EXPECT_EQ(iostat_get_extension_bytes(&io), 4096u);
    EXPECT_EQ(std::filesystem::file_size(path("g")), 4096u);
    iostat_finalise(&io);
}

TEST_F(WrapperTest, ResourceWrappers) {
    tl_mutex_t *mutex = nullptr;
    ASSERT_TRUE(ok(sq_wrap_mutex_create(log_, &mutex, 0x7FFFFFFF, "m %d", 1)));
    condition_t *condition = nullptr;
    ASSERT_TRUE(ok(sq_wrap_condition_start(log_, mutex, &condition)));
    // The condition was started on the mutex, so it is destroyed before the mutex is.
    condition_destroy(condition);
    tl_mutex_destroy(mutex);

    static int ran = 0;
    tl_thread_t *thread = nullptr;
    // The lambda captures nothing, which lets it convert to a plain function pointer. What it
    // needs reaches it through the argument, here the address of ran.
    ASSERT_TRUE(ok(sq_wrap_thread_start(
        log_, [](void *argument) { *static_cast<int *>(argument) = 7; }, &ran, "worker", &thread)));
    // The join makes the thread's write to ran visible here, so the check needs no atomic or lock.
    tl_thread_join(thread);
    EXPECT_EQ(ran, 7);

    void *block = nullptr;
    uint64_t limit = mem_thin_get_limit();
    mem_thin_set_limit(1 << 20);  // the process limit refuses the request
    errstack_t *error = sq_wrap_memory_allocate(log_, "5A5A5A5A", 4 << 20, &block);
    // The limit holds for the whole process, so it is put back before the first ASSERT, which
    // could leave the test early. The 4 MiB request was above the 1 MiB limit.
    mem_thin_set_limit(limit);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10008);
    EXPECT_EQ(block, nullptr);
    es_destroy(error);
    ASSERT_TRUE(ok(sq_wrap_memory_allocate_aligned(log_, "5A5A5A5A", 100, 4096, &block)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
    // No alignment is passed this time, yet the block must stay on a 4096-byte boundary. The
    // pointer is passed by address because growing from 100 to 9000 bytes may move the block.
    ASSERT_TRUE(ok(sq_wrap_memory_reallocate_aligned(log_, "5A5A5A5A", &block, 9000)));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
    mem_aligned_free(block);

    file_t *console = nullptr;
    ASSERT_TRUE(ok(sq_wrap_console_open(FILE_CONSOLE_STDERR, &console)));
    EXPECT_NE(console, nullptr);
    // The value 3 is not an accepted console, so the result is an error with the general code 11
    // and not an assertion.
    expect_error(sq_wrap_console_open(3, &console), 11, {"Internal reference #E2144136.", "Error opening console."});
}

// Before a request the check returns null and costs the caller no error handling. After it, the
// caller's own code and reference come back in the error, so the place that was cancelled can be
// recognised.
TEST_F(WrapperTest, HardTerminationCheck) {
    EXPECT_EQ(sq_wrap_hard_termination_check(10013, "01234567"), nullptr);
    ms_request_hard_termination(1);
    expect_error(sq_wrap_hard_termination_check(10013, "01234567"), 10013,
                 {"Internal reference #01234567.", "Hard terminating, operation cancelled."});
}

TEST_F(WrapperTest, DirectorySizeAddsEveryFileOfTheTree) {
    std::filesystem::create_directories(path("t/u"));
    put(path("t/a"), "12345");
    put(path("t/u/b"), "123");
    uint64_t total = 0;
    ASSERT_TRUE(ok(sq_wrap_directory_size(log_, path("t").c_str(), &total)));
    // The sum is 5 + 3 = 8 bytes. The directories add nothing themselves, and the second file
    // shows that nested levels are included.
    EXPECT_EQ(total, 8u);
}

TEST_F(WrapperTest, ChecksumMatchesMd5) {
    // MD5("abc")
    const uint8_t digest[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    // Both functions take the data, its length and the expected digest. The matching text passes,
    // and one changed letter is enough for a false result.
    EXPECT_TRUE(sq_wrap_checksum_check("abc", 3, digest));
    EXPECT_FALSE(sq_wrap_checksum_verify("abd", 3, digest));
}

}  // namespace

}  // namespace sq_wrapper_test
