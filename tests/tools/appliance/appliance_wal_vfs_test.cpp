// The emulator store's write-ahead log: one write per commit, commits on the file when they
// return, a failing log write failing its commit and nothing before it.
#include "appliance_wal_vfs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "appliance_store.h"
#include "XM/xcomm_test_support.h"

namespace appliance_wal_vfs_test {

using namespace appliance;

namespace {

// Write calls this process has made so far.
uint64_t write_calls() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "syscw:") return value;
    }
    return 0;
}

// Rows of a table, read through SQLite's default VFS on a connection of its own.
int64_t rows_seen_by_another_reader(const std::string &db, const char *table) {
    sqlite3 *h = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        const std::string sql = std::string("SELECT count(*) FROM ") + table;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
            n = sqlite3_column_int64(s, 0);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return n;
}

// Opens a store at `db` holding share "s" with one file, `name`; *ino is the file's number.
void open_with_file(Store &store, const std::string &db, bool exclusive, const std::string &name, uint64_t *ino) {
    ASSERT_EQ(store.open(db, exclusive), 0);
    store.add_share("s");
    ASSERT_EQ(store.create(name, KIND_FILE, 0644, 0, 0, "", true, ino), 0);
}

}  // namespace

TEST(ApplianceWalVfs, OneWritePerCommit) {
    ASSERT_NE(wal_vfs(), nullptr);
    xmtest::TempDir dir;
    Store store;
    uint64_t ino = 0;
    ASSERT_NO_FATAL_FAILURE(open_with_file(store, dir.path() + "/s.db", true, "s:/f", &ino));
    // Each of these commits changes three to five pages (two writes each without batching).
    constexpr int kCommits = 40;
    const uint64_t before = write_calls();
    for (int i = 0; i < kCommits; i++) {
        uint64_t file = 0;
        ASSERT_EQ(store.create("s:/g" + std::to_string(i), KIND_FILE, 0644, 0, 0, "", true, &file), 0);
        ASSERT_EQ(store.set_extent(file, 0, 100, "T" + std::to_string(i), 0, {}), 0);
    }
    EXPECT_LE(write_calls() - before, uint64_t(2 * kCommits + 4));
}

TEST(ApplianceWalVfs, CommitsAreOnTheFileWhenTheyReturn) {
    xmtest::TempDir dir;
    const std::string db = dir.path() + "/s.db";
    Store store;
    uint64_t ino = 0;
    ASSERT_NO_FATAL_FAILURE(open_with_file(store, db, false, "s:/f", &ino));
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(store.set_extent(ino, uint64_t(i) * 10, 10, "T" + std::to_string(i), 0, {}), 0);
        EXPECT_EQ(rows_seen_by_another_reader(db, "extents"), i + 1);
    }
    ASSERT_EQ(store.hold_tag(ino, "T0"), 0);
    EXPECT_EQ(rows_seen_by_another_reader(db, "holds"), 1);
}

// A commit of more frames than one write of the base VFS takes (the unlink of a file of
// thousands of extents, as a zip archive written through the mount has): it succeeds and is
// there after a reopen.
TEST(ApplianceWalVfs, ALargeCommitIsWrittenWhole) {
    xmtest::TempDir dir;
    const std::string db = dir.path() + "/s.db";
    {
        Store store;
        uint64_t ino = 0;
        ASSERT_NO_FATAL_FAILURE(open_with_file(store, db, true, "s:/zip", &ino));
        for (uint64_t i = 0; i < 2000; i++) {
            const std::string tag = "T" + std::to_string(i) + std::string(30, 'x');
            ASSERT_EQ(store.set_extent(ino, (2000 - i) * 100, 50, tag, 0, {}), 0);
            ASSERT_EQ(store.hold_tag(ino, tag), 0);
        }
        const uint64_t before = write_calls();
        EXPECT_EQ(store.remove("s:/zip", false), 0);
        EXPECT_GT(write_calls() - before, 2u);  // more than one write's worth of frames
    }
    EXPECT_EQ(rows_seen_by_another_reader(db, "extents"), 0);
    EXPECT_EQ(rows_seen_by_another_reader(db, "holds"), 0);
    Store reopened;
    ASSERT_EQ(reopened.open(db, true), 0);
    Attr attr;
    EXPECT_EQ(reopened.lookup("s:/zip", &attr), ENOENT);
}

// The log cannot grow (the file size limit of the process): the change fails with an error,
// the store goes on, and every change committed before it is there after a kill.
TEST(ApplianceWalVfs, FailingLogWriteFailsTheCommitAlone) {
    xmtest::TempDir dir;
    const std::string db = dir.path() + "/s.db";
    uint64_t ino = 0;
    {
        Store s;
        ASSERT_NO_FATAL_FAILURE(open_with_file(s, db, true, "s:/f", &ino));
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Store s;
        if (s.open(db, true) != 0) _exit(10);
        for (int i = 0; i < 5; i++) {
            if (s.set_extent(ino, uint64_t(i) * 10, 10, "T" + std::to_string(i), 0, {}) != 0) _exit(11);
        }
        struct stat st {};
        if (stat((db + "-wal").c_str(), &st) != 0) _exit(12);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{rlim_t(st.st_size), rlim_t(st.st_size)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(13);
        bool failed = false;
        try {
            failed = s.set_extent(ino, 100, 10, std::string(6000, 'x'), 0, {}) != 0;
        } catch (const std::runtime_error &) {
            failed = true;
        }
        if (!failed) _exit(14);
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    Store reopened;
    ASSERT_EQ(reopened.open(db, true), 0);
    std::string tag;
    uint64_t off = 0, len = 0;
    ASSERT_EQ(reopened.get_extent(ino, 45, &tag, &off, &len), 0);
    EXPECT_EQ(tag, "T4");
    ASSERT_EQ(reopened.get_extent(ino, 100, &tag, &off, &len), 0);
    EXPECT_EQ(tag, "");  // the failed change left nothing
}

}  // namespace appliance_wal_vfs_test
