// Remote directories: batched reads, the batch cache, restarts past the end, reconnects,
// names the kernel must not see, and mkdir, against the appliance emulator.
#include "pgn_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "fuse_library.h"
#include "mi_comm.h"
#include "no_storage_api.h"
#include "pgn_directory_ops.h"
#include "tools/appliance/appliance_fixture.h"

namespace pgn_directory_test {

using namespace appliance_test;

namespace {

const pgn::StorageApi &kFakeApi = no_storage::kApi;

class TestContext : public pgn::Context {
 public:
    explicit TestContext(const std::string &addr)
        : pgn::Context(addr, kShare, kUser, kPassword, false, "", "SorvelFS test", kFakeApi) {}
    uint32_t uid() override { return 1234; }
    uint32_t gid() override { return 5678; }
};

std::string key_of(const std::string &path) { return std::string(kShare) + ":" + path; }

// The listings are filled through a second connection to the database beside the running
// emulator, which therefore does not keep it to itself.
appliance::Options shared_database() {
    appliance::Options opts;
    opts.exclusive_db = false;
    return opts;
}

size_t count_of(appliance::Server &server, uint32_t id) {
    const auto log = server.request_log();
    return size_t(std::count(log.begin(), log.end(), id));
}

class DirectoryTest : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_EQ(app_.rc, 0);
        ASSERT_EQ(side_.open(app_.options.db_path), 0);
        ctx_ = std::make_unique<TestContext>(app_.options.addr);
    }
    void TearDown() override { ctx_.reset(); }

    // Creates directory `dir` with `n` files named e00, e01, ... through a second connection
    // to the emulator's database.
    void populate(const std::string &dir, int n) {
        uint64_t ino = 0;
        ASSERT_EQ(side_.create(key_of(dir), appliance::KIND_DIR, 0755, 0, 0, "", true, &ino), 0);
        for (int i = 0; i < n; i++) {
            char name[16];
            snprintf(name, sizeof name, "/e%02d", i);
            ASSERT_EQ(side_.create(key_of(dir + name), appliance::KIND_FILE, 0644, 0, 0, "", true, &ino), 0);
        }
    }

    std::unique_ptr<pgn::Directory> open_dir(const std::string &path) {
        auto dir = std::make_unique<pgn::Directory>(ctx_.get(), path);
        std::lock_guard<std::mutex> lock(dir->mutex);
        EXPECT_EQ(dir->open(), 0);
        return dir;
    }

    // Reads from the current offset to the end; the names in order.
    static std::vector<std::string> read_all(pgn::Directory &dir, int *rc = nullptr) {
        std::vector<std::string> names;
        for (;;) {
            const char *name = nullptr;
            uint64_t next = 0;
            struct stat st {};
            const int r = dir.read(&name, &st, &next);
            if (rc != nullptr) *rc = r;
            if (r != 0 || name == nullptr) break;
            names.push_back(name);
            EXPECT_EQ(next, dir.read_offset());
            if (names.size() > 1000) break;  // a listing that never ends
        }
        return names;
    }

    Appliance app_{shared_database()};
    appliance::Store side_;
    std::unique_ptr<TestContext> ctx_;
};

std::vector<std::string> entry_names(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
        char name[16];
        snprintf(name, sizeof name, "e%02d", i);
        names.push_back(name);
    }
    return names;
}

}  // namespace

TEST(DirectoryBatch, TenEntriesPerRequest) { EXPECT_EQ(pgn::directory_batch_count(), 10); }

TEST_F(DirectoryTest, ListingIsReadInBatchesOfTen) {
    populate("/d", 25);
    auto dir = open_dir("/d");
    EXPECT_EQ(read_all(*dir), entry_names(25));
    // Offsets 0, 10 and 20; the last batch ends the listing with next offset 0.
    EXPECT_EQ(count_of(*app_.server, MI_READ_DIR), 3u);
    // At the end the next read says so from the cache.
    const char *name = "x";
    uint64_t next = 7;
    EXPECT_EQ(dir->read(&name, nullptr, &next), 0);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(count_of(*app_.server, MI_READ_DIR), 3u);
}

TEST_F(DirectoryTest, EntriesCarryTheirAttributes) {
    uint64_t ino = 0;
    ASSERT_EQ(side_.create(key_of("/a"), appliance::KIND_DIR, 0750, 11, 22, "", true, &ino), 0);
    auto dir = open_dir("/");
    const char *name = nullptr;
    uint64_t next = 0;
    struct stat st {};
    ASSERT_EQ(dir->read(&name, &st, &next), 0);
    ASSERT_STREQ(name, "a");
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0750u);
    EXPECT_EQ(st.st_uid, 11u);
    EXPECT_EQ(st.st_gid, 22u);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(next, 1u);
}

TEST_F(DirectoryTest, SeekBackWithinTheBatchSendsNothing) {
    populate("/d", 25);
    auto dir = open_dir("/d");
    const char *name = nullptr;
    uint64_t next = 0;
    dir->seek(12);
    ASSERT_EQ(dir->read(&name, nullptr, &next), 0);
    EXPECT_STREQ(name, "e12");
    const size_t sent = count_of(*app_.server, MI_READ_DIR);
    for (uint64_t offset : {15u, 12u, 21u, 13u}) {  // the batch holds 12 to 21
        dir->seek(offset);
        ASSERT_EQ(dir->read(&name, nullptr, &next), 0);
        EXPECT_EQ(name, entry_names(25)[offset]);
        EXPECT_EQ(next, offset + 1);
    }
    EXPECT_EQ(count_of(*app_.server, MI_READ_DIR), sent);
    // A dropped batch is asked for again from the current offset.
    dir->batch_valid = false;
    dir->seek(12);
    ASSERT_EQ(dir->read(&name, nullptr, &next), 0);
    EXPECT_STREQ(name, "e12");
    EXPECT_EQ(count_of(*app_.server, MI_READ_DIR), sent + 1);
}

// Past the end at a non-zero offset the listing starts again and delivers the first entry.
TEST_F(DirectoryTest, PastTheEndRestartsFromTheFirstEntry) {
    populate("/d", 5);
    auto dir = open_dir("/d");
    const char *name = nullptr;
    uint64_t next = 0;
    dir->seek(10);
    ASSERT_EQ(dir->read(&name, nullptr, &next), 0);
    EXPECT_STREQ(name, "e00");
    EXPECT_EQ(next, 1u);
    EXPECT_EQ(count_of(*app_.server, MI_READ_DIR), 2u);
}

// An appliance answering "past the end" at offset 0, or again after the restart, fails the
// read instead of restarting without end.
TEST_F(DirectoryTest, PastTheEndWithoutEndIsAnError) {
    populate("/d", 5);
    auto dir = open_dir("/d");
    appliance::Faults f;
    f.status6_loop = true;
    app_.server->set_faults(f);
    for (uint64_t offset : {0u, 10u}) {
        const size_t sent = count_of(*app_.server, MI_READ_DIR);
        const char *name = "x";
        uint64_t next = 0;
        dir->seek(offset);
        EXPECT_EQ(dir->read(&name, nullptr, &next), EIO) << offset;
        EXPECT_EQ(count_of(*app_.server, MI_READ_DIR) - sent, offset == 0 ? 1u : 2u);
    }
}

TEST_F(DirectoryTest, EmptyDirectoryEnds) {
    populate("/d", 0);
    auto dir = open_dir("/d");
    EXPECT_TRUE(read_all(*dir).empty());
}

TEST_F(DirectoryTest, ApplianceRestartReconnectsAndReopens) {
    populate("/d", 15);
    auto dir = open_dir("/d");
    const char *name = nullptr;
    uint64_t next = 0;
    ASSERT_EQ(dir->read(&name, nullptr, &next), 0);
    auto old_session = ctx_->session();
    app_.restart(true);
    ASSERT_EQ(app_.rc, 0);
    // The next batch is needed at offset 10: the read reconnects, reopens and goes on there.
    dir->seek(10);
    ASSERT_EQ(dir->read(&name, nullptr, &next), 0);
    EXPECT_STREQ(name, "e10");
    EXPECT_NE(ctx_->session(), old_session);
    EXPECT_NE(dir->handle(), 0u);
    EXPECT_EQ(count_of(*app_.server, MI_OPEN_DIR), 1u);  // the reopen, on the new server
}

TEST_F(DirectoryTest, ApplianceGoneFailsTheReadWithEio) {
    populate("/d", 15);
    auto dir = open_dir("/d");
    app_.stop();
    const char *name = nullptr;
    uint64_t next = 0;
    EXPECT_EQ(dir->read(&name, nullptr, &next), EIO);
}

TEST_F(DirectoryTest, ReopenFlagReopensAtTheNewPath) {
    populate("/d", 3);
    auto dir = open_dir("/d");
    ASSERT_EQ(side_.rename(key_of("/d"), key_of("/moved")), 0);
    {
        std::lock_guard<std::mutex> lock(dir->mutex);
        dir->path = "/moved";
        dir->reopen = true;
        dir->batch_valid = false;
    }
    EXPECT_EQ(read_all(*dir), entry_names(3));
    EXPECT_EQ(count_of(*app_.server, MI_CLOSE_DIR), 1u);
    EXPECT_EQ(count_of(*app_.server, MI_OPEN_DIR), 2u);
}

TEST_F(DirectoryTest, MissingDirectoryFailsToOpen) {
    pgn::Directory dir(ctx_.get(), "/nope");
    std::lock_guard<std::mutex> lock(dir.mutex);
    EXPECT_EQ(dir.open(), ENOENT);
    EXPECT_EQ(dir.handle(), 0u);
}

// Names the appliance may send but the kernel must never see are skipped.
TEST_F(DirectoryTest, UnusableNamesAreSkipped) {
    uint64_t ino = 0;
    ASSERT_EQ(side_.create(key_of("/d"), appliance::KIND_DIR, 0755, 0, 0, "", true, &ino), 0);
    const std::vector<std::string> names = {"a", ".", "..", std::string(256, 'x'), std::string(255, 'y'), "z"};
    for (const auto &n : names)
        ASSERT_EQ(side_.create(key_of("/d/" + n), appliance::KIND_FILE, 0644, 0, 0, "", true, &ino), 0);
    auto dir = open_dir("/d");
    EXPECT_EQ(read_all(*dir), (std::vector<std::string>{"a", std::string(255, 'y'), "z"}));
}

TEST(DirectoryNames, AcceptableEntryNames) {
    const struct {
        const char *name;
        bool ok;
    } cases[] = {
        {"a", true}, {"..a", true}, {"a.", true}, {" ", true}, {"", false}, {".", false},
        {"..", false}, {"a/b", false}, {"/", false}, {nullptr, false},
    };
    for (const auto &c : cases) EXPECT_EQ(pgn::entry_name_acceptable(c.name), c.ok) << (c.name ? c.name : "null");
    EXPECT_TRUE(pgn::entry_name_acceptable(std::string(255, 'n').c_str()));
    EXPECT_FALSE(pgn::entry_name_acceptable(std::string(256, 'n').c_str()));
}

TEST_F(DirectoryTest, MkdirSendsTheDirectoryModeAndOwner) {
    std::string mi;
    ASSERT_EQ(pgn::mi_path(*ctx_, "/dir", &mi), 0);
    EXPECT_EQ(mi, "generic:/share1//dir");
    EXPECT_EQ(pgn::mkdir(*ctx_, "/dir", 0755), 0);
    appliance::Attr a;
    ASSERT_EQ(side_.lookup(key_of("/dir"), &a), 0);
    EXPECT_EQ(a.kind, appliance::KIND_DIR);
    EXPECT_EQ(a.mode, 0x41edu);
    EXPECT_EQ(a.uid, 1234u);
    EXPECT_EQ(a.gid, 5678u);
    EXPECT_EQ(pgn::mkdir(*ctx_, "/dir", 0755), -EEXIST);
    EXPECT_EQ(pgn::mkdir(*ctx_, "/no/dir", 0755), -ENOENT);
}

TEST_F(DirectoryTest, MkdirThroughTheFuseContext) {
    fsp_fuse_get_context()->private_data = static_cast<pgn::Context *>(ctx_.get());
    EXPECT_EQ(pgn::mkdir("/viafuse", 0700), 0);
    fsp_fuse_get_context()->private_data = nullptr;
    appliance::Attr a;
    EXPECT_EQ(side_.lookup(key_of("/viafuse"), &a), 0);
}

// Long names are never cut: what fits the MI payload is sent whole, what does not is refused
// before anything goes out.
TEST_F(DirectoryTest, LongPathsAreSentWholeOrRefused) {
    const std::string parent = "/" + std::string(200, 'p');
    const std::string child = parent + "/" + std::string(200, 'c');
    ASSERT_EQ(pgn::mkdir(*ctx_, parent.c_str(), 0755), 0);
    ASSERT_EQ(pgn::mkdir(*ctx_, child.c_str(), 0755), 0);
    appliance::Attr a;
    EXPECT_EQ(side_.lookup(key_of(child), &a), 0);
    EXPECT_NE(side_.lookup(key_of(child.substr(0, 250)), &a), 0);

    const size_t sent = app_.server->request_log().size();
    std::string deep;
    while (deep.size() < 4100) deep += "/" + std::string(250, 'q');
    EXPECT_EQ(pgn::mkdir(*ctx_, deep.c_str(), 0755), -ENAMETOOLONG);
    EXPECT_EQ(pgn::mkdir(*ctx_, std::string(PATH_MAX, 'r').c_str(), 0755), -ENAMETOOLONG);
    pgn::Directory dir(ctx_.get(), deep);
    {
        std::lock_guard<std::mutex> lock(dir.mutex);
        EXPECT_EQ(dir.open(), ENAMETOOLONG);
    }
    EXPECT_EQ(app_.server->request_log().size(), sent);
}

}  // namespace pgn_directory_test
