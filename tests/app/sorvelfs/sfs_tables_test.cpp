// The file and directory tables and the global state, against the appliance emulator, with an
// open-file record that opens and closes itself on the appliance over its own session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "XM/xcomm_test_support.h"
#include "lib/common/no_storage_api.h"
#include "log.h"
#include "mi_comm.h"
#include "pgn_directory_ops.h"
#include "sfs_globals.h"
#include "tools/appliance/appliance_fixture.h"

namespace sfs_tables_test {

using namespace appliance_test;
namespace fs = std::filesystem;

namespace {

const pgn::StorageApi &kFakeApi = no_storage::kApi;

std::atomic<int> g_live_records{0};

// Holds closes of TestRecord back while shut, and counts the closes that have ended.
struct CloseGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool shut = false;
    int waiting = 0;
    int ended = 0;

    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        waiting++;
        changed.notify_all();
        changed.wait(lock, [&] { return !shut; });
        waiting--;
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex);
        ended++;
    }
    void set_shut(bool value) {
        std::lock_guard<std::mutex> lock(mutex);
        shut = value;
        changed.notify_all();
    }
    void wait_for_waiters(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return waiting == n; });
    }
    int ended_count() {
        std::lock_guard<std::mutex> lock(mutex);
        return ended;
    }
};
CloseGate g_close_gate;

// An open-file record with the shape the table relies on: it opens the path with
// MI_OPEN_FILE_V2 and closes it with MI_CLOSE_FILE, over the session it was created with.
struct TestRecord {
    TestRecord(pgn::Context &ctx, std::shared_ptr<pgn::MISession> s, const std::string &p)
        : context(&ctx), session(std::move(s)), path_(p), closes_ended_before(g_close_gate.ended_count()) {
        g_live_records++;
    }
    ~TestRecord() { g_live_records--; }

    int open(bool create) {
        std::lock_guard<std::mutex> lock(mutex);
        if (server_handle != 0) return 0;
        std::string mi = "generic:/" + context->share() + "/" + path_;
        mi_open_file_v2_req_t req{create ? 0x18u : 0x10u, mi.data(), 0644, 0, 0};
        mi_open_file_v2_reply_t reply{};
        const int err = miSendRequest(session->ostc(), MI_OPEN_FILE_V2, &req, &reply);
        const int rc = err != 0 ? err : reply.status;
        if (rc == 0) server_handle = reply.handle;
        mi_free_reply(MI_OPEN_FILE_V2, &reply);
        return rc;
    }
    int close() {
        g_close_gate.pass();
        int rc = EIO;
        if (ost_mi_is_connected(session->ostc())) {
            mi_file_handle_req_t req{0, server_handle.load()};
            mi_file_handle_reply_t reply{};
            const int err = miSendRequest(session->ostc(), MI_CLOSE_FILE, &req, &reply);
            rc = err != 0 ? EIO : reply.status;
            mi_free_reply(MI_CLOSE_FILE, &reply);
        }
        closes++;
        server_handle = 0;
        g_close_gate.end();
        return rc;
    }

    bool is_open() const { return server_handle.load() != 0; }
    const std::string &path() const { return path_; }
    void set_path(const std::string &p) {
        std::lock_guard<std::mutex> lock(mutex);
        path_ = p;
    }

    pgn::Context *context;
    std::shared_ptr<pgn::MISession> session;
    std::string path_;
    std::mutex mutex;
    std::atomic<uint64_t> server_handle{0};
    int closes = 0;
    int closes_ended_before;  // closes of any record ended when this one was made
};

using Globals = sfs::BasicGlobals<TestRecord>;

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The daemon log at DEBUG in a temporary directory, its text read back.
class CapturedLog {
 public:
    CapturedLog() {
        log_ = pgn_log_open(dir_.path());
        pgn_log_set_level(log_, PGN_LOG_DEBUG);
        pgn_log_set_default(log_);
    }
    ~CapturedLog() { pgn_log_close(log_); }
    std::string text() const {
        fflush(log_->current);
        std::string all;
        for (const auto &e : fs::directory_iterator(dir_.path()))
            if (e.path().extension() == ".log") all += read_file(e.path());
        return all;
    }

 private:
    xmtest::TempDir dir_;
    pgn_logger_t *log_;
};

size_t count_of(appliance::Server &server, uint32_t id) {
    const auto log = server.request_log();
    return size_t(std::count(log.begin(), log.end(), id));
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class TablesTest : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_EQ(app_.rc, 0);
        globals_ = std::make_unique<Globals>(app_.options.addr, kShare, kUser, kPassword, false, "", kFakeApi);
    }
    void TearDown() override {
        globals_.reset();
        EXPECT_EQ(g_live_records, 0);
    }
    // What a FUSE open does: acquire, open, release on failure.
    TestRecord *open(const std::string &path, bool create = true, int *rc = nullptr) {
        TestRecord *r = globals_->files.acquire(path);
        const int err = r->open(create);
        if (rc != nullptr) *rc = err;
        if (err != 0) {
            globals_->files.release(r);
            return nullptr;
        }
        return r;
    }
    // Forces a reconnect as a failed request would.
    void reconnect() {
        app_.restart(true);
        ASSERT_EQ(app_.rc, 0);
        ASSERT_TRUE(globals_->reconnect(globals_->session()));
    }

    Appliance app_;
    std::unique_ptr<Globals> globals_;
};

}  // namespace

TEST_F(TablesTest, TwoOpensShareOneRecordClosedOnTheLastRelease) {
    TestRecord *a = open("/f");
    TestRecord *b = open("/f");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(count_of(*app_.server, MI_OPEN_FILE_V2), 1u);
    EXPECT_EQ(globals_->files.refs("/f"), 2u);
    EXPECT_EQ(globals_->files.release(a), 0);
    EXPECT_EQ(count_of(*app_.server, MI_CLOSE_FILE), 0u);
    EXPECT_EQ(g_live_records, 1);
    EXPECT_EQ(globals_->files.release(b), 0);
    EXPECT_EQ(count_of(*app_.server, MI_CLOSE_FILE), 1u);
    EXPECT_EQ(g_live_records, 0);
}

TEST_F(TablesTest, FailedOpenIsDestroyedWithoutAClose) {
    int rc = 0;
    EXPECT_EQ(open("/missing/f", true, &rc), nullptr);
    EXPECT_EQ(rc, ENOENT);
    EXPECT_EQ(count_of(*app_.server, MI_CLOSE_FILE), 0u);
    EXPECT_EQ(g_live_records, 0);
    EXPECT_EQ(globals_->files.refs("/missing/f"), 0u);
}

// find only sees records that are open on the appliance.
TEST_F(TablesTest, FindSeesOnlyOpenRecords) {
    EXPECT_EQ(globals_->files.find("/g"), nullptr);
    TestRecord *r = globals_->files.acquire("/g");
    EXPECT_EQ(globals_->files.find("/g"), nullptr);
    ASSERT_EQ(r->open(true), 0);
    TestRecord *found = globals_->files.find("/g");
    EXPECT_EQ(found, r);
    EXPECT_EQ(globals_->files.refs("/g"), 2u);
    globals_->files.release(found);
    globals_->files.release(r);
}

// A reconnect cuts the open records off with one WARNING; their handles still release them,
// and a new open of the same path gets a new record on the new session.
TEST_F(TablesTest, ReconnectCutsOpenFilesOff) {
    CapturedLog log;
    TestRecord *a = open("/a");
    TestRecord *a2 = open("/a");
    TestRecord *b = open("/b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const auto old_session = globals_->session();
    reconnect();
    EXPECT_EQ(occurrences(log.text(), "Marked 2 files as having invalid session handles.\n"), 1u);
    EXPECT_NE(log.text().find("Invalidating all file handles before reconnecting."), std::string::npos);
    EXPECT_EQ(globals_->files.invalid_count(), 2u);
    EXPECT_EQ(globals_->files.find("/a"), nullptr);

    TestRecord *fresh = open("/a");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, a);
    EXPECT_EQ(fresh->session, globals_->session());
    EXPECT_NE(fresh->session, old_session);

    EXPECT_EQ(globals_->files.release(a), 0);
    EXPECT_EQ(a->closes, 0);
    EXPECT_EQ(globals_->files.release(a2), EIO);  // the old session is gone; the record is destroyed
    EXPECT_EQ(globals_->files.release(b), EIO);
    EXPECT_EQ(globals_->files.invalid_count(), 0u);
    EXPECT_EQ(globals_->files.release(fresh), 0);
    EXPECT_EQ(g_live_records, 0);
}

TEST_F(TablesTest, RenameMovesTheOpenRecord) {
    TestRecord *r = open("/old");
    ASSERT_NE(r, nullptr);
    globals_->files.notify_rename("/old", "/new");
    EXPECT_EQ(r->path(), "/new");
    TestRecord *found = globals_->files.find("/new");
    EXPECT_EQ(found, r);
    EXPECT_EQ(globals_->files.find("/old"), nullptr);
    globals_->files.release(found);
    EXPECT_EQ(globals_->files.release(r), 0);
    EXPECT_EQ(count_of(*app_.server, MI_CLOSE_FILE), 1u);
}

// A directory's rename moves the records of the files below it, at every depth, and no
// record of a path that only begins with the directory's name.
TEST_F(TablesTest, ADirectoryRenameMovesTheRecordsBelowIt) {
    ASSERT_EQ(pgn::mkdir(*globals_, "/d", 0755), 0);
    ASSERT_EQ(pgn::mkdir(*globals_, "/d/sub", 0755), 0);
    ASSERT_EQ(pgn::mkdir(*globals_, "/dx", 0755), 0);
    TestRecord *deep = open("/d/sub/f");
    TestRecord *near = open("/d/g");
    TestRecord *other = open("/dx/h");
    ASSERT_NE(deep, nullptr);
    ASSERT_NE(near, nullptr);
    ASSERT_NE(other, nullptr);
    globals_->files.notify_rename("/d", "/e");
    EXPECT_EQ(deep->path(), "/e/sub/f");
    EXPECT_EQ(near->path(), "/e/g");
    EXPECT_EQ(other->path(), "/dx/h");
    for (const char *path : {"/e/sub/f", "/e/g", "/dx/h"}) {
        TestRecord *found = globals_->files.find(path);
        EXPECT_NE(found, nullptr) << path;
        if (found != nullptr) globals_->files.release(found);
    }
    EXPECT_EQ(globals_->files.find("/d/g"), nullptr);
    for (TestRecord *r : {deep, near, other}) EXPECT_EQ(globals_->files.release(r), 0);
}

// A rename onto a path whose record is still being opened leaves that record in place and
// detaches the moved one, which its handle still releases.
TEST_F(TablesTest, RenameOntoARecordBeingOpenedDetachesTheMovedRecord) {
    TestRecord *moved = open("/src");
    ASSERT_NE(moved, nullptr);
    TestRecord *opening = globals_->files.acquire("/dst");
    globals_->files.notify_rename("/src", "/dst");
    EXPECT_EQ(globals_->files.invalid_count(), 1u);
    EXPECT_EQ(globals_->files.refs("/dst"), 1u);
    ASSERT_EQ(opening->open(true), 0);
    EXPECT_EQ(globals_->files.release(moved), 0);
    EXPECT_EQ(globals_->files.release(opening), 0);
    EXPECT_EQ(count_of(*app_.server, MI_CLOSE_FILE), 2u);
}

// The last release closes its record without holding the table: other paths are found,
// opened and released meanwhile, while a new open of the closing path waits for the close to
// end and gets a record of its own.
TEST_F(TablesTest, CloseInProgressHoldsBackOnlyItsOwnPath) {
    TestRecord *a = open("/a");
    TestRecord *b = open("/b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const int ended = g_close_gate.ended_count();
    g_close_gate.set_shut(true);
    int closed_rc = -1;
    std::thread closer([&] { closed_rc = globals_->files.release(a); });
    g_close_gate.wait_for_waiters(1);

    TestRecord *found = globals_->files.find("/b");
    EXPECT_EQ(found, b);
    globals_->files.release(found);
    TestRecord *c = globals_->files.acquire("/c");  // never opened: destroyed without a close
    globals_->files.release(c);

    TestRecord *reopened = nullptr;
    std::thread opener([&] { reopened = open("/a"); });
    // The opener is given the chance to run ahead of the close; it must not.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_close_gate.set_shut(false);
    closer.join();
    opener.join();
    EXPECT_EQ(closed_rc, 0);
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->closes_ended_before, ended + 1);
    EXPECT_EQ(globals_->files.refs("/a"), 1u);
    EXPECT_EQ(globals_->files.release(reopened), 0);
    EXPECT_EQ(globals_->files.release(b), 0);
    EXPECT_EQ(count_of(*app_.server, MI_CLOSE_FILE), 3u);
}

// An unlink of a path with a record, open or still being opened, is made at the record's last
// release (after its close), once, also when the open fails; without a record it is made at
// once, and an open of the path waits until it is done, so that it never holds a handle to a
// file the unlink then removes.
TEST_F(TablesTest, AnUnlinkIsMadeAtTheLastReleaseOrBeforeTheNextOpen) {
    std::vector<std::string> unlinked;
    std::mutex unlinked_mutex;
    const auto record_unlink = [&](const std::string &path) {
        std::lock_guard<std::mutex> lock(unlinked_mutex);
        unlinked.push_back(path);
        return 0;
    };
    TestRecord *a = open("/h1");
    TestRecord *b = open("/h1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(globals_->files.unlink("/h1", record_unlink), 0);
    EXPECT_TRUE(unlinked.empty());
    globals_->files.release(a);
    EXPECT_TRUE(unlinked.empty());
    globals_->files.release(b);
    EXPECT_EQ(unlinked, std::vector<std::string>{"/h1"});
    EXPECT_EQ(count_of(*app_.server, MI_CLOSE_FILE), 1u);

    TestRecord *opening = globals_->files.acquire("/missing/h2");
    EXPECT_EQ(globals_->files.unlink("/missing/h2", record_unlink), 0);
    EXPECT_EQ(opening->open(false), ENOENT);
    globals_->files.release(opening);
    EXPECT_EQ(unlinked.back(), "/missing/h2");

    // Without a record: now, with the path's opens held back until it has been made.
    std::promise<void> entered, go;
    std::thread unlinker([&] {
        EXPECT_EQ(globals_->files.unlink("/h3",
                                         [&](const std::string &path) {
                                             entered.set_value();
                                             go.get_future().wait();
                                             return record_unlink(path) + ENOENT;
                                         }),
                  ENOENT);
    });
    entered.get_future().wait();
    std::atomic<bool> acquired{false};
    std::thread opener([&] {
        TestRecord *r = globals_->files.acquire("/h3");
        acquired = true;
        globals_->files.release(r);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired);
    go.set_value();
    unlinker.join();
    opener.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(unlinked, (std::vector<std::string>{"/h1", "/missing/h2", "/h3"}));
}

// Opens and releases on many threads while the session is replaced: no deadlock between a
// first open (table, then context) and a reconnect (context, then table), and every record is
// released exactly once.
TEST_F(TablesTest, OpensDuringReconnectsDoNotDeadlock) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> openers;
    for (int t = 0; t < 4; t++) {
        openers.emplace_back([&, t] {
            const std::string path = "/p" + std::to_string(t % 2);
            while (!stop) {
                TestRecord *r = globals_->files.acquire(path);
                globals_->files.release(r);
            }
        });
    }
    for (int i = 0; i < 5; i++) ASSERT_TRUE(globals_->reconnect(globals_->session()));
    stop = true;
    for (auto &t : openers) t.join();
    EXPECT_EQ(globals_->files.invalid_count(), 0u);
}

TEST_F(TablesTest, GlobalsAnswerTheCallersIdsAndNameThemselves) {
    EXPECT_EQ(globals_->uid(), uint32_t(getuid()));
    EXPECT_EQ(globals_->gid(), uint32_t(getgid()));
    const auto names = app_.server->client_descriptions();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0].rfind("SorvelFS 10.0.0-4674, Windows", 0), 0u) << names[0];
}

TEST(DirectoryTable, ParentOfAPath) {
    const struct {
        const char *path;
        const char *parent;
    } cases[] = {{"/a/b/c", "/a/b"}, {"/a", "/"}, {"/", "/"}, {"name", ""}, {"/a/", "/a"}};
    for (const auto &c : cases) EXPECT_EQ(sfs::parent_of(c.path), c.parent) << c.path;
}

TEST(DirectoryTable, ChangesDropTheListingsOfTheParentOnly) {
    sfs::DirectoryTable table;
    pgn::Directory root(nullptr, "/"), a(nullptr, "/a"), a2(nullptr, "/a"), ab(nullptr, "/a/b");
    for (pgn::Directory *d : {&root, &a, &a2, &ab}) {
        d->batch_valid = true;
        table.insert(d);
    }
    table.invalidate_children("/a/b/new");  // two levels below the root
    EXPECT_TRUE(root.batch_valid);
    EXPECT_TRUE(a.batch_valid);
    EXPECT_FALSE(ab.batch_valid);
    table.invalidate_children("/a/x");
    EXPECT_FALSE(a.batch_valid);
    EXPECT_FALSE(a2.batch_valid);
    EXPECT_TRUE(root.batch_valid);
    table.invalidate_children("/top");  // the root's own listings
    EXPECT_FALSE(root.batch_valid);
    for (pgn::Directory *d : {&root, &a, &a2, &ab}) table.remove(d);
    EXPECT_EQ(table.count("/a"), 0u);
}

TEST(DirectoryTable, RenameMovesTheDirectoryAndMarksItForReopen) {
    sfs::DirectoryTable table;
    pgn::Directory root(nullptr, "/"), moved(nullptr, "/a/m"), below(nullptr, "/a/m/s"), dest(nullptr, "/b");
    for (pgn::Directory *d : {&root, &moved, &below, &dest}) {
        d->batch_valid = true;
        table.insert(d);
    }
    table.notify_rename("/a/m", "/b/m");
    EXPECT_EQ(moved.path, "/b/m");
    EXPECT_TRUE(moved.reopen);
    EXPECT_EQ(below.path, "/a/m/s");  // directories below keep their paths
    EXPECT_FALSE(below.reopen);
    EXPECT_FALSE(dest.batch_valid);  // the new parent
    EXPECT_TRUE(root.batch_valid);
    EXPECT_EQ(table.count("/b/m"), 1u);
    EXPECT_EQ(table.count("/a/m"), 0u);
    for (pgn::Directory *d : {&root, &moved, &below, &dest}) table.remove(d);
}

TEST(DirectoryTableDeathTest, RemovingAnUnknownDirectoryEndsTheProcess) {
    sfs::DirectoryTable table;
    pgn::Directory d(nullptr, "/x");
    EXPECT_DEATH(table.remove(&d), "");
}

}  // namespace sfs_tables_test
