// PID files: the lock, the PID record, and what a second handle or process sees.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/miscsys.h"
#include "files/file.h"
#include "files/pid_file.h"
#include "files_fixture.h"

namespace pid_file_test {

namespace {

using files_test::expect_error;
using files_test::FilesTest;
using files_test::ok;

class PidFileTest : public FilesTest {};

// The 50-byte record of `pid`.
std::string record(const std::string &text) {
    // The decimal text is padded with NULs to the fixed record size: "123" is followed by 47 of
    // them.
    std::string bytes = text;
    bytes.resize(PID_FILE_RECORD_SIZE, '\0');
    return bytes;
}

TEST_F(PidFileTest, LocksMissingFileAndWritesRecord) {
    std::string name = path("server.pid");
    // The outputs start with values the call would not give, so the checks show that it really set
    // them.
    uint32_t status = 99;
    uint64_t pid = 99;
    file_t *file = nullptr;
    ASSERT_TRUE(ok(pid_file_lock(name.c_str(), nullptr, &status, &pid, &file)));
    EXPECT_EQ(status, PID_FILE_LOCKED);
    // The PID output names another holder; when the lock is obtained it is 0, and the caller's own
    // PID appears only in the file.
    EXPECT_EQ(pid, 0u);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(get(name), record(std::to_string(getpid())));

    // A second handle of this process sees the lock held by a running process.
    file_t *second = reinterpret_cast<file_t *>(1);
    // The file output starts as a junk pointer, so the null check below proves that it is cleared
    // when the lock is not obtained.
    ASSERT_TRUE(ok(pid_file_lock(name.c_str(), nullptr, &status, &pid, &second)));
    EXPECT_EQ(status, PID_FILE_RUNNING);
    EXPECT_EQ(pid, static_cast<uint64_t>(getpid()));
    EXPECT_EQ(second, nullptr);

    // A plain unlock leaves the file and its old record behind. The next lock succeeds all the
    // same, since it is the lock that counts and not the presence of the file.
    ASSERT_TRUE(ok(pid_file_unlock(file, nullptr)));
    EXPECT_TRUE(exists(name));
    ASSERT_TRUE(ok(pid_file_lock(name.c_str(), nullptr, &status, &pid, &file)));
    EXPECT_EQ(status, PID_FILE_LOCKED);
    ASSERT_TRUE(ok(pid_file_unlock_delete(file, nullptr)));
    EXPECT_FALSE(exists(name));
}

TEST_F(PidFileTest, SecondProcessSeesFirstAsRunning) {
    std::string name = path("server.pid");
    uint32_t status = 0;
    uint64_t pid = 0;
    file_t *file = nullptr;
    ASSERT_TRUE(ok(pid_file_lock(name.c_str(), nullptr, &status, &pid, &file)));
    ASSERT_EQ(status, PID_FILE_LOCKED);

    // The lock is taken before the fork, so the child is sure to find it held.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32_t child_status = 0;
        uint64_t holder = 0;
        file_t *child_file = nullptr;
        errstack_t *error = pid_file_lock(name.c_str(), nullptr, &child_status, &holder, &child_file);
        // The child reports through its exit code, where 2, 3 and 4 name the check that failed. It
        // leaves with _exit so that it doesn't return into the test runner or run the fixture's
        // cleanup on the parent's files.
        if (error != nullptr)
            _exit(2);
        if (child_status != PID_FILE_RUNNING)
            _exit(3);
        // The recorded holder must be the parent, which is waiting in waitpid and so still
        // running.
        _exit(holder == static_cast<uint64_t>(getppid()) && child_file == nullptr ? 0 : 4);
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 0);
    ASSERT_TRUE(ok(pid_file_unlock_delete(file, nullptr)));
}

// The lock is held by another handle, but the recorded process has ended.
TEST_F(PidFileTest, StaleHolderAndBadRecords) {
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    // Waiting for the child removes it from the process table, so its PID no longer names a
    // process. Until then it would remain as a zombie and could still be found.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);

    struct Case {
        std::string bytes;
        uint32_t status;
    };
    // The same lock is held in each case and only the recorded PID differs, so the status follows
    // from the record. The second case is short and has text after the number, which must not
    // spoil the parsing.
    const Case cases[] = {
        {record(std::to_string(gone)), PID_FILE_STALE},
        {std::to_string(gone) + "\n" + "junk", PID_FILE_STALE},  // cut at the first LF
        {record(std::to_string(getpid())), PID_FILE_RUNNING},
    };
    std::string name = path("held.pid");
    for (const Case &c : cases) {
        put(name, c.bytes);
        file_t *holder = nullptr;
        // The lock is taken with the plain file calls, which write no record, so the file keeps
        // the bytes of the case whatever process holds it.
        ASSERT_TRUE(ok(file_open(&holder, name.c_str(), FILE_RDWR | FILE_BINARY)));
        uint32_t lock = 9;
        ASSERT_TRUE(ok(file_lock(holder, &lock)));
        ASSERT_EQ(lock, FILE_LOCK_ACQUIRED);

        uint32_t status = 9;
        uint64_t pid = 9;
        file_t *file = nullptr;
        ASSERT_TRUE(ok(pid_file_lock(name.c_str(), nullptr, &status, &pid, &file)));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(get(name), c.bytes);  // a reader never writes

        // Released before the next round, which rewrites the file and needs to get the lock
        // afresh.
        ASSERT_TRUE(ok(file_unlock(holder)));
        ASSERT_TRUE(ok(file_close(holder)));
    }

    // A record that is not a number.
    put(name, record("12x"));
    file_t *holder = nullptr;
    ASSERT_TRUE(ok(file_open(&holder, name.c_str(), FILE_RDWR | FILE_BINARY)));
    uint32_t lock = 9;
    ASSERT_TRUE(ok(file_lock(holder, &lock)));
    uint32_t status = 9;
    uint64_t pid = 9;
    file_t *file = nullptr;
    errstack_t *error = pid_file_lock(name.c_str(), nullptr, &status, &pid, &file);
    // An unreadable record is an error, not a stale holder: "12x" is not taken as 12.
    EXPECT_EQ(status, PID_FILE_ERROR);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), -1);
    std::vector<std::string> all = files_test::entries(error);
    // The stack is compared by position: the message that names the file comes before the one
    // about parsing, which was added last.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1], "Error reading from file \"" + name + "\".");
    EXPECT_EQ(all[2], "Error parsing PID from PID file.");
    // The returned error belongs to the caller, who has to destroy it.
    es_destroy(error);
    ASSERT_TRUE(ok(file_unlock(holder)));
    ASSERT_TRUE(ok(file_close(holder)));
}

TEST_F(PidFileTest, OpenFailure) {
    uint32_t status = 0;
    uint64_t pid = 0;
    file_t *file = nullptr;
    errstack_t *error = pid_file_lock(path("no/such/dir/x.pid").c_str(), nullptr, &status, &pid, &file);
    EXPECT_EQ(status, PID_FILE_ERROR);
    ASSERT_NE(error, nullptr);
    // Only the last entry is compared, as the entries before it describe the failure at lower
    // levels.
    EXPECT_EQ(files_test::entries(error).back(), "Error opening PID file.");
    es_destroy(error);
}

}  // namespace

}  // namespace pid_file_test
