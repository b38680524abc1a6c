/*
 * Checks the file layer against real files in a temporary directory: moves and exchanges, opening,
 * plain, positioned and vectored transfers, status and tree removal. Error paths are reached
 * through a test hook that makes chosen calls fail with a given errno, after a number of skipped
 * calls and, for writes, after some bytes have gone out. Call counters run on through the whole
 * process, so tests compare differences. An armed failure is also process state, and each test
 * makes enough calls to use up what it arms.
 */
#include "platform/plat_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace plat_file_test {

namespace {

class PlatFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "plat_file_XXXXXX").string();
        // The name is filled in within pattern's own buffer, so dir_ may be taken from it only
        // after this call. An assertion stops the setup if no directory could be made.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Errors are swallowed here, since a leftover directory should not turn into an exception
        // during teardown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(PlatFileTest, MoveReplacesAndReportsOtherDevices) {
    std::string from = path("from");
    std::string to = path("to");
    std::ofstream(from) << "a";
    std::ofstream(to) << "b";
    EXPECT_EQ(os_file_move(from.c_str(), to.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(from));
    EXPECT_EQ(std::filesystem::file_size(to), 1u);

    // A second file system: /dev/shm, or the disk when the temporary directory is on /dev/shm.
    struct stat here;
    ASSERT_EQ(stat(dir_.c_str(), &here), 0);
    std::string elsewhere;
    for (const char *candidate : {"/dev/shm", "/var/tmp"}) {
        struct stat there;
        // A candidate must exist, lie on another device than the test directory and be writable.
        // Otherwise the move could fail for a reason other than the device boundary.
        if (stat(candidate, &there) == 0 && there.st_dev != here.st_dev && access(candidate, W_OK) == 0) {
            elsewhere = candidate;
            break;
        }
    }
    if (elsewhere.empty())
        GTEST_SKIP() << "no second file system";
    // The process id keeps test processes running at the same time from using the same name.
    std::string other = elsewhere + "/plat_file_move_" + std::to_string(getpid());
    errno = 0;
    // A move is a plain rename with no fallback to copying, so it fails across devices and leaves
    // the source where it was.
    EXPECT_EQ(os_file_move(to.c_str(), other.c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_TRUE(std::filesystem::exists(to));
}

// An exchange swaps the two names (each file keeps its descriptors and bytes), fails
// with ENOENT when a name is missing, and is hooked as a rename. Whether a name leads
// to an open file follows the exchange.
TEST_F(PlatFileTest, ExchangeSwapsNamesAndIsNamedFollowsThem) {
    // The contents have different lengths, 5 and 7 bytes, so file sizes alone tell which file a
    // name leads to.
    const std::string a = path("a"), b = path("b");
    std::ofstream(a) << "first";
    std::ofstream(b) << "second!";
    const int fd = os_file_open(a.c_str(), O_RDONLY, 0);
    ASSERT_NE(fd, -1);
    bool named = false;
    ASSERT_TRUE(plat_file_is_named(fd, a.c_str(), &named));
    EXPECT_TRUE(named);
    const uint64_t renames = plat_file_test_calls(PLAT_FILE_OP_RENAME);
    ASSERT_TRUE(plat_file_exchange(a.c_str(), b.c_str()));
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_RENAME) - renames, 1u);
    EXPECT_EQ(std::filesystem::file_size(a), 7u);
    EXPECT_EQ(std::filesystem::file_size(b), 5u);
    // The descriptor stays with the file it opened, and that file is now called b.
    ASSERT_TRUE(plat_file_is_named(fd, a.c_str(), &named));
    EXPECT_FALSE(named);
    ASSERT_TRUE(plat_file_is_named(fd, b.c_str(), &named));
    EXPECT_TRUE(named);
    // A missing name is an answer and not an error: the call succeeds and reports false.
    ASSERT_TRUE(plat_file_is_named(fd, path("missing").c_str(), &named));
    EXPECT_FALSE(named);
    errno = 0;
    EXPECT_FALSE(plat_file_exchange(a.c_str(), path("missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
    // The numbers after the errno are the calls to skip, the calls to fail and the bytes to write
    // before failing: here the very next rename fails, once.
    plat_file_test_fail(PLAT_FILE_OP_RENAME, EINVAL, 0, 1, 0);
    EXPECT_FALSE(plat_file_exchange(a.c_str(), b.c_str()));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(std::filesystem::file_size(b), 5u);  // nothing swapped
    EXPECT_TRUE(plat_file_close(fd));
}

TEST_F(PlatFileTest, DescriptorPrimitives) {
    std::string name = path("fd");
    int fd = os_file_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(os_file_write_all(fd, "hello", 5), 5);
    EXPECT_EQ(os_file_write(fd, "!", 1), 1u);
    // Writing nothing returns 0, which is distinct from the -1 of a failure.
    EXPECT_EQ(os_file_write_all(fd, "", 0), 0);
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 0);
    EXPECT_EQ(os_file_write_all(fd, "x", 1), -1);
    EXPECT_EQ(os_file_close(fd), 0);
    // 5 + 1 bytes: the hooked write was armed with 0 partial bytes, so its "x" did not reach the
    // file.
    EXPECT_EQ(std::filesystem::file_size(name), 6u);
    EXPECT_EQ(os_file_create_directory(path("d").c_str()), 0);
    EXPECT_EQ(os_file_create_directory(path("d").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    // A directory does not open as a file.
    EXPECT_EQ(os_file_create(path("d").c_str(), PLAT_FILE_ACCESS_READ, PLAT_FILE_OPEN_EXISTING, 0), -1);
    EXPECT_EQ(errno, EISDIR);
}

// Every disposition leaves a blocking descriptor, a file made by an exclusive create
// too (opened so from the start); the exclusive create refuses a name that is taken,
// a FIFO's among them, without blocking on it.
TEST_F(PlatFileTest, CreatedFilesBlockAndExclusiveCreatesRefuseTakenNames) {
    struct Case {
        uint32_t access;
        uint32_t disposition;
    };
    int n = 0;
    for (const Case &c : {Case{PLAT_FILE_ACCESS_WRITE, PLAT_FILE_CREATE_NEW},
                          Case{PLAT_FILE_ACCESS_READ | PLAT_FILE_ACCESS_WRITE, PLAT_FILE_CREATE_NEW},
                          Case{PLAT_FILE_ACCESS_WRITE, PLAT_FILE_OPEN_ALWAYS},
                          Case{PLAT_FILE_ACCESS_WRITE, PLAT_FILE_CREATE_ALWAYS}}) {
        // The increment happens here, so the failure messages below count the cases from 1 while
        // the file names count from 0.
        const std::string name = path("made" + std::to_string(n++));
        const int fd = os_file_create(name.c_str(), c.access, c.disposition, 0);
        ASSERT_GE(fd, 0) << n;
        // Reads the flags back from the open descriptor, so the checks see its actual state and
        // not what was asked for.
        const int flags = fcntl(fd, F_GETFL);
        EXPECT_EQ(flags & O_NONBLOCK, 0) << n;
        EXPECT_EQ(flags & O_ACCMODE, (c.access & PLAT_FILE_ACCESS_READ) != 0 ? O_RDWR : O_WRONLY) << n;
        EXPECT_EQ(os_file_write_all(fd, "abc", 3), 3) << n;
        EXPECT_EQ(os_file_close(fd), 0) << n;
        EXPECT_EQ(std::filesystem::file_size(name), 3u) << n;
        // The file now exists, so the same exclusive create must refuse it. The other dispositions
        // accept an existing file and are not repeated.
        if (c.disposition == PLAT_FILE_CREATE_NEW) {
            errno = 0;
            EXPECT_EQ(os_file_create(name.c_str(), c.access, c.disposition, 0), -1) << n;
            EXPECT_EQ(errno, EEXIST) << n;
        }
    }
    // Opening a FIFO for writing normally waits for a reader. None exists here, so a create that
    // really opened it would hang the test.
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    errno = 0;
    EXPECT_EQ(os_file_create(fifo.c_str(), PLAT_FILE_ACCESS_WRITE, PLAT_FILE_CREATE_NEW, 0), -1);
    EXPECT_EQ(errno, EEXIST);
}

// Vectored positioned transfers: more pieces than one system call takes (IOV_MAX) go
// in several calls; a read stops at the end of the file; a hooked failing write
// writes its partial bytes first.
TEST_F(PlatFileTest, VectoredTransfersAtAnOffset) {
    std::string name = path("vector");
    int fd = os_file_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // More than the 1024 pieces that Linux takes in one call, so the transfer has to be split.
    const uint32_t n = 1500;
    std::string data;
    // The letters repeat every 23 bytes, which is no multiple of the piece sizes 3 and 7, so a
    // lost or swapped piece shifts the pattern and shows up.
    for (uint32_t i = 0; i < 3 * n; ++i)
        data += char('a' + i % 23);
    std::vector<plat_file_piece_t> pieces;
    for (uint32_t i = 0; i < n; ++i)
        pieces.push_back({data.data() + 3 * i, 3});
    uint64_t calls = plat_file_test_calls(PLAT_FILE_OP_WRITE);
    uint64_t written = 0;
    // Writing from offset 10 leaves a hole at the start that reads as zeros, so the file has 10 +
    // 4500 = 4510 bytes.
    ASSERT_TRUE(plat_file_write_vector_at(fd, pieces.data(), n, 10, &written));
    EXPECT_EQ(written, 3u * n);
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_WRITE), calls + 2);  // 1024 + 476 pieces
    std::ifstream in(name, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file, std::string(10, '\0') + data);

    // Read back from offset 4 into pieces of 7 bytes: the file ends inside the last ones.
    std::string back(7 * n, 'x');
    std::vector<plat_file_piece_t> into;
    for (uint32_t i = 0; i < n; ++i)
        into.push_back({back.data() + 7 * i, 7});
    // The buffers hold 10500 bytes but only 4510 - 4 = 4506 remain in the file. That fills 643
    // pieces and 5 bytes of the next, and the short count is a success.
    EXPECT_EQ(plat_file_read_vector_at(fd, into.data(), n, 4), int64_t(file.size() - 4));
    EXPECT_EQ(back.substr(0, file.size() - 4), file.substr(4));
    // The 5994 bytes past the end of the file must still hold the filler.
    EXPECT_EQ(back.substr(file.size() - 4), std::string(7 * n - (file.size() - 4), 'x'));

    // Five bytes go out before the failure: the first piece of 3 and 2 bytes of the second, so the
    // cut falls inside a piece.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 5);
    std::string over = "0123456789";
    plat_file_piece_t two[] = {{over.data(), 3}, {over.data() + 3, 7}};
    EXPECT_FALSE(plat_file_write_vector_at(fd, two, 2, 0, &written));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(written, 5u);
    plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 0, 1, 0);
    EXPECT_EQ(plat_file_read_vector_at(fd, into.data(), 1, 0), -1);
    EXPECT_EQ(errno, EIO);
    std::ifstream again(name, std::ios::binary);
    std::string head(10, ' ');
    again.read(head.data(), 10);
    // Bytes 5 to 9 still belong to the hole, which shows that nothing beyond the reported 5 was
    // written.
    EXPECT_EQ(head, std::string("01234") + std::string(5, '\0'));
    EXPECT_EQ(os_file_close(fd), 0);
}

// Single-buffer positioned transfers: the position stays; a read stops at the end of
// the file; a hooked failing write writes its partial bytes at the offset first.
TEST_F(PlatFileTest, PositionedTransfersAtAnOffset) {
    std::string name = path("at");
    int fd = os_file_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    uint32_t written = 0;
    // The bytes land at offsets 3 to 7, so the file is 8 bytes long and starts with a hole of 3.
    ASSERT_TRUE(plat_file_write_at(fd, "hello", 5, 3, &written));
    EXPECT_EQ(written, 5u);
    uint64_t position = 99;
    // Moving by 0 from the current position (1 is SEEK_CUR) only asks for it. The 99 set before
    // would remain if the call did not fill it in.
    ASSERT_TRUE(plat_file_seek(fd, 0, 1, &position));
    EXPECT_EQ(position, 0u);
    char buffer[16];
    // 16 bytes are asked for, but only 8 - 1 = 7 follow offset 1.
    EXPECT_EQ(plat_file_read_at(fd, buffer, 16, 1), 7);
    EXPECT_EQ(std::string(buffer, 7), std::string("\0\0hello", 7));
    // Offset 8 is exactly the end of the file, which gives 0 and not an error.
    EXPECT_EQ(plat_file_read_at(fd, buffer, 4, 8), 0);

    plat_file_test_fail(PLAT_FILE_OP_WRITE, ENOSPC, 0, 1, 2);
    EXPECT_FALSE(plat_file_write_at(fd, "XYZ", 3, 4, &written));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(written, 2u);
    plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 0, 1, 0);
    EXPECT_EQ(plat_file_read_at(fd, buffer, 4, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(plat_file_read_at(fd, buffer, 8, 0), 8);
    // The failed write still put "XY" at offsets 4 and 5, over the "el" of "hello"; the "Z" was
    // not written.
    EXPECT_EQ(std::string(buffer, 8), std::string("\0\0\0hXYlo", 8));
    EXPECT_EQ(os_file_close(fd), 0);
}

TEST_F(PlatFileTest, TestHookSkipsCountsAndStops) {
    std::string name = path("hook");
    uint64_t before = plat_file_test_calls(PLAT_FILE_OP_STAT);
    plat_file_status_t status;
    // Skips one call and fails the next two, so the four calls below give OK, ERROR, ERROR, OK.
    plat_file_test_fail(PLAT_FILE_OP_STAT, EACCES, 1, 2, 0);
    EXPECT_EQ(plat_file_stat(dir_.c_str(), &status), PLAT_FILE_STAT_OK);
    EXPECT_EQ(plat_file_stat(dir_.c_str(), &status), PLAT_FILE_STAT_ERROR);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(plat_file_stat(dir_.c_str(), &status), PLAT_FILE_STAT_ERROR);
    EXPECT_EQ(plat_file_stat(dir_.c_str(), &status), PLAT_FILE_STAT_OK);
    EXPECT_TRUE(status.is_directory);
    // A missing name has a result of its own, apart from ERROR, so callers need not look at errno
    // to tell them apart.
    EXPECT_EQ(plat_file_stat(name.c_str(), &status), PLAT_FILE_STAT_MISSING);
    // All five calls count, including the two that the hook failed.
    EXPECT_EQ(plat_file_test_calls(PLAT_FILE_OP_STAT), before + 5);
}

TEST_F(PlatFileTest, RemoveTreeDoesNotFollowLinks) {
    std::filesystem::create_directories(path("outside/inner"));
    std::ofstream(path("outside/inner/keep")) << "k";
    std::filesystem::create_directories(path("tree/x/y"));
    std::ofstream(path("tree/x/y/z")) << "z";
    // A removal that went through this link would delete the file "keep" outside the tree; only
    // the link itself may go.
    std::filesystem::create_directory_symlink(path("outside"), path("tree/x/dirlink"));
    EXPECT_TRUE(plat_file_remove_tree(path("tree").c_str()));
    EXPECT_FALSE(std::filesystem::exists(path("tree")));
    EXPECT_TRUE(std::filesystem::exists(path("outside/inner/keep")));
    std::ofstream(path("single")) << "s";
    // The path may also be a single file. Removing it a second time is an error, not a silent
    // success.
    EXPECT_TRUE(plat_file_remove_tree(path("single").c_str()));
    EXPECT_FALSE(plat_file_remove_tree(path("single").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace

}  // namespace plat_file_test
