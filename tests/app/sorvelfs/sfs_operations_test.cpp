// The FUSE operations called directly, as the FUSE loop would, against the appliance emulator
// with a recording storage interface behind the files' storage IO path.
#include "sfs_operations.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <atomic>
#include <string>
#include <vector>

#include "lib/common/fake_storage.h"
#include "lib/common/no_storage_api.h"
#include "log.h"
#include "mi_comm.h"
#include "pgn_directory_ops.h"
#include "pgn_file.h"
#include "pgnconfig.h"
#include "pgndstx.h"
#include "sfs_globals.h"
#include "tools/appliance/appliance_fixture.h"

namespace sfs_operations_test {

using namespace appliance_test;
using fake_storage::Fake;
namespace fs = std::filesystem;

namespace {

const pgn::StorageApi &kNoStorageApi = no_storage::kApi;

// Entry names a readdir delivered, with a buffer that holds at most `room` of them.
struct Listing {
    std::vector<std::string> names;
    std::vector<off_t> offsets;
    size_t room = SIZE_MAX;
    static int fill(void *buffer, const char *name, const struct stat *, off_t next) {
        auto *l = static_cast<Listing *>(buffer);
        if (l->names.size() >= l->room) return 1;
        l->names.emplace_back(name);
        l->offsets.push_back(next);
        return 0;
    }
};

class OperationsTest : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_EQ(app_.rc, 0);
        log_ = pgn_log_open(dir_.path());
        ASSERT_NE(log_, nullptr);
        pgn_log_set_level(log_, PGN_LOG_DEBUG);
        pgn_log_set_default(log_);
        pgndstx_set_storage_password("per-run-storage-secret");
        globals_ = std::make_unique<sfs::Globals>(app_.options.addr, kShare, kUser, kPassword, false, "",
                                                  kNoStorageApi);
        fsp_fuse_get_context()->private_data = globals_.get();
        fake_ = std::make_unique<Fake>(app_.server.get());
    }
    void TearDown() override {
        fsp_fuse_get_context()->private_data = nullptr;
        globals_.reset();
        EXPECT_EQ(fake_->open_objects, 0);
        fake_.reset();
        pgn_settings_reset();
        pgndstx_set_storage_password("");
        pgn_log_set_default(nullptr);
        pgn_log_close(log_);
    }
    struct fuse_file_info create(const char *path, mode_t mode = 0644) {
        struct fuse_file_info fi {};
        fi.flags = O_RDWR | O_CREAT;
        EXPECT_EQ(sfs_create(path, mode, &fi), 0) << path;
        return fi;
    }
    struct fuse_file_info open(const char *path, int flags = O_RDWR) {
        struct fuse_file_info fi {};
        fi.flags = flags;
        EXPECT_EQ(sfs_open(path, &fi), 0) << path;
        return fi;
    }
    void close(const char *path, struct fuse_file_info &fi) {
        EXPECT_EQ(sfs_flush(path, &fi), 0);
        EXPECT_EQ(sfs_release(path, &fi), 0);
    }
    size_t sent(uint32_t id) {
        const auto log = app_.server->request_log();
        return size_t(std::count(log.begin(), log.end(), id));
    }
    std::string logged() {
        fflush(log_->current);
        std::string all;
        for (const auto &e : fs::directory_iterator(dir_.path())) {
            if (e.path().extension() != ".log") continue;
            std::ifstream in(e.path());
            std::stringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        return all;
    }
    // Makes the appliance drop the connection at the next request, and sends one by path:
    // the context reconnects while open files keep the lost session.
    void drop_session() {
        appliance::Faults f;
        f.close_after = int(app_.server->request_log().size());
        app_.server->set_faults(f);
        struct stat st {};
        sfs_getattr("/", &st);
        app_.server->set_faults({});
        ASSERT_EQ(sfs_getattr("/", &st), 0);  // a session again for requests by path
    }
    // Runs `round` (given its number, for fresh names) until one runs, from its first call to
    // its last, within the kept time, and returns that one's number and the result of its last
    // call: what the round kept must still answer then. The kept time is short, so that the
    // test may wait for its end, and a busy machine may take longer than that between two
    // calls: such a round proves nothing and is made again.
    struct KeptRound {
        int n = -1;
        int last = 0;
    };
    KeptRound round_within_kept_time(const std::function<int(int)> &round) {
        const auto kept = std::chrono::milliseconds(pgn::attributes_kept_ms());
        for (int n = 0; n < 20; n++) {
            const auto start = std::chrono::steady_clock::now();
            const int last = round(n);
            if (std::chrono::steady_clock::now() - start < kept) return {n, last};
        }
        ADD_FAILURE() << "no round ran within the kept time of " << kept.count() << " ms";
        return {};
    }
    // Waits out the kept time of everything kept so far.
    static void past_kept_time() {
        std::this_thread::sleep_for(std::chrono::milliseconds(pgn::attributes_kept_ms() + 50));
    }

    Listing list(const char *path, off_t offset = 0, size_t room = SIZE_MAX) {
        struct fuse_file_info fi {};
        EXPECT_EQ(sfs_opendir(path, &fi), 0);
        Listing l;
        l.room = room;
        EXPECT_EQ(sfs_readdir(path, &l, Listing::fill, offset, &fi), 0);
        EXPECT_EQ(sfs_releasedir(path, &fi), 0);
        return l;
    }

    Appliance app_;
    xmtest::TempDir dir_;
    pgn_logger_t *log_ = nullptr;
    std::unique_ptr<sfs::Globals> globals_;
    std::unique_ptr<Fake> fake_;
};

}  // namespace

TEST(OperationsTable, FillsTheOperationsByNameAndLeavesTheRestNull) {
    const struct fuse_operations &op = sfs_operations();
    const void *filled[] = {
        reinterpret_cast<void *>(op.getattr),  reinterpret_cast<void *>(op.readlink),
        reinterpret_cast<void *>(op.mkdir),    reinterpret_cast<void *>(op.unlink),
        reinterpret_cast<void *>(op.rmdir),    reinterpret_cast<void *>(op.symlink),
        reinterpret_cast<void *>(op.rename),   reinterpret_cast<void *>(op.chmod),
        reinterpret_cast<void *>(op.chown),    reinterpret_cast<void *>(op.truncate),
        reinterpret_cast<void *>(op.open),     reinterpret_cast<void *>(op.read),
        reinterpret_cast<void *>(op.write),    reinterpret_cast<void *>(op.statfs),
        reinterpret_cast<void *>(op.flush),    reinterpret_cast<void *>(op.release),
        reinterpret_cast<void *>(op.fsync),    reinterpret_cast<void *>(op.setxattr),
        reinterpret_cast<void *>(op.opendir),  reinterpret_cast<void *>(op.readdir),
        reinterpret_cast<void *>(op.releasedir), reinterpret_cast<void *>(op.init),
        reinterpret_cast<void *>(op.create),   reinterpret_cast<void *>(op.ftruncate),
        reinterpret_cast<void *>(op.fgetattr), reinterpret_cast<void *>(op.utimens),
        reinterpret_cast<void *>(op.link),     reinterpret_cast<void *>(op.mknod),
    };
    for (const void *f : filled) EXPECT_NE(f, nullptr);
    EXPECT_EQ(op.getxattr, nullptr);
    EXPECT_EQ(op.access, nullptr);
    EXPECT_EQ(op.destroy, nullptr);
    EXPECT_EQ(op.lock, nullptr);
    EXPECT_EQ(op.flag_nullpath_ok, 1u);  // open files whose names are gone work by handle
    EXPECT_EQ(op.flag_utime_omit_ok, 1u);
    // Hard links and special files are refused the way a file system without them does.
    EXPECT_EQ(op.link("/a", "/b"), -EPERM);
    EXPECT_EQ(op.mknod("/fifo", S_IFIFO | 0644, 0), -EPERM);
}

TEST(OperationsResult, OnlyErrnoValuesLinuxKnowsReachTheKernel) {
    const struct {
        int rc;
        int expected;
    } cases[] = {
        {0, 0},          {ENOENT, -ENOENT}, {-EACCES, -EACCES}, {ENOSPC, -ENOSPC},
        {ENOTEMPTY, -ENOTEMPTY}, {133, -133}, {134, -EIO},      {723, -EIO},
        {-723, -EIO},    {100000, -EIO},
    };
    for (const auto &c : cases) EXPECT_EQ(sfs_fuse_result(c.rc), c.expected) << c.rc;
}

TEST_F(OperationsTest, TwoOpensShareOneRecordClosedOnTheLastRelease) {
    struct fuse_file_info a = create("/f");
    const size_t opens = sent(MI_OPEN_FILE_V2);
    struct fuse_file_info b = open("/f");
    EXPECT_EQ(a.fh, b.fh);
    EXPECT_EQ(sent(MI_OPEN_FILE_V2), opens);
    close("/f", a);
    EXPECT_EQ(sent(MI_CLOSE_FILE), 0u);
    close("/f", b);
    EXPECT_EQ(sent(MI_CLOSE_FILE), 1u);
    EXPECT_EQ(a.fh, 0u);
}

TEST_F(OperationsTest, WrittenBytesReadBackThroughAnyHandleAndSizeTheFile) {
    struct fuse_file_info w = create("/data");
    const std::string text = "hello, deduplicated world";
    EXPECT_EQ(sfs_write("/data", text.data(), text.size(), 0, &w), int(text.size()));
    struct stat st {};
    ASSERT_EQ(sfs_getattr("/data", &st), 0);
    EXPECT_EQ(st.st_size, off_t(text.size()));  // held bytes count before any flush
    struct fuse_file_info r = open("/data", O_RDONLY);
    std::string got(text.size(), '\0');
    EXPECT_EQ(sfs_read("/data", got.data(), got.size(), 0, &r), int(text.size()));
    EXPECT_EQ(got, text);
    close("/data", r);
    close("/data", w);
    ASSERT_EQ(sfs_getattr("/data", &st), 0);
    EXPECT_EQ(st.st_size, off_t(text.size()));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(OperationsTest, HandlesWithoutAServerHandleAreRefused) {
    pgn::File never_opened(*globals_, "/x");
    struct fuse_file_info closed {};
    closed.fh = reinterpret_cast<uint64_t>(&never_opened);
    struct fuse_file_info empty {};
    char byte = 0;
    for (struct fuse_file_info *fi : {&closed, &empty}) {
        EXPECT_EQ(sfs_read("/x", &byte, 1, 0, fi), -EBADF);
        EXPECT_EQ(sfs_write("/x", &byte, 1, 0, fi), -EBADF);
        EXPECT_EQ(sfs_flush("/x", fi), -EBADF);
        EXPECT_EQ(sfs_fsync("/x", 0, fi), -EBADF);
        EXPECT_EQ(sfs_release("/x", fi), -EBADF);
    }
    struct stat st {};
    EXPECT_EQ(sfs_fgetattr("/x", &st, &empty), -EBADF);
    EXPECT_EQ(sfs_ftruncate("/x", 0, &empty), -EBADF);
    EXPECT_EQ(sfs_readdir("/", nullptr, Listing::fill, 0, &empty), -EBADF);
    EXPECT_EQ(sfs_releasedir("/", &empty), -EBADF);
    EXPECT_NE(logged().find("Image handle does not exist for path '/x'"), std::string::npos);
    EXPECT_NE(logged().find("Directory has not been opened."), std::string::npos);
}

TEST_F(OperationsTest, ReadAndFlushOnALostSessionAreEio) {
    struct fuse_file_info fi = create("/lost");
    char byte = 'x';
    ASSERT_EQ(sfs_write("/lost", &byte, 1, 0, &fi), 1);
    drop_session();
    EXPECT_EQ(sfs_read("/lost", &byte, 1, 0, &fi), -EIO);
    EXPECT_EQ(sfs_flush("/lost", &fi), -EIO);
    // The old handle still releases its record; a new open works on the new session.
    sfs_release("/lost", &fi);
    EXPECT_EQ(globals_->files.invalid_count(), 0u);
    struct fuse_file_info again = open("/lost");
    close("/lost", again);
}

TEST_F(OperationsTest, RenameOntoAnOpenDestinationIsRefusedWithNothingSent) {
    struct fuse_file_info src = create("/src");
    struct fuse_file_info dst = create("/dst");
    EXPECT_EQ(sfs_rename("/src", "/dst"), -EACCES);
    EXPECT_EQ(sent(MI_RENAME), 0u);
    close("/dst", dst);
    // An open source moves with its record; getattr of the new name uses it.
    EXPECT_EQ(sfs_rename("/src", "/moved"), 0);
    EXPECT_EQ(sent(MI_RENAME), 1u);
    pgn::File *found = globals_->files.find("/moved");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, reinterpret_cast<pgn::File *>(src.fh));
    EXPECT_EQ(globals_->files.release(found), 0);
    struct stat st {};
    EXPECT_EQ(sfs_getattr("/src", &st), -ENOENT);
    EXPECT_EQ(sfs_getattr("/moved", &st), 0);
    close("/moved", src);
}

TEST_F(OperationsTest, UnlinkRmdirAndMkdirByPath) {
    ASSERT_EQ(sfs_mkdir("/dir", 0755), 0);
    struct stat st {};
    ASSERT_EQ(sfs_getattr("/dir", &st), 0);
    EXPECT_EQ(st.st_mode, mode_t(040755));
    struct fuse_file_info fi = create("/dir/file");
    close("/dir/file", fi);
    EXPECT_EQ(sfs_rmdir("/dir"), -ENOTEMPTY);
    EXPECT_EQ(sfs_unlink("/dir/file"), 0);
    EXPECT_EQ(sent(MI_UNLINK), 1u);
    EXPECT_EQ(sfs_getattr("/dir/file", &st), -ENOENT);
    EXPECT_EQ(sfs_unlink("/dir/file"), -ENOENT);
    EXPECT_EQ(sfs_rmdir("/dir"), 0);
    EXPECT_EQ(sfs_getattr("/dir", &st), -ENOENT);
    // A name longer than PATH_MAX is refused before anything is sent.
    const std::string long_path = "/" + std::string(PATH_MAX, 'n');
    const size_t unlinks = sent(MI_UNLINK);
    EXPECT_EQ(sfs_unlink(long_path.c_str()), -ENAMETOOLONG);
    EXPECT_EQ(sent(MI_UNLINK), unlinks);
}

TEST_F(OperationsTest, TruncateByPathAndByHandle) {
    struct fuse_file_info fi = create("/t");
    const std::string text(100, 'a');
    ASSERT_EQ(sfs_write("/t", text.data(), text.size(), 0, &fi), 100);
    EXPECT_EQ(sfs_ftruncate("/t", 10, &fi), 0);
    struct stat st {};
    ASSERT_EQ(sfs_fgetattr("/t", &st, &fi), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(sfs_truncate("/t", 30), 0);  // by the open record
    std::string got(40, 'x');
    EXPECT_EQ(sfs_read("/t", got.data(), got.size(), 0, &fi), 30);
    EXPECT_EQ(got.substr(0, 30), std::string(10, 'a') + std::string(20, '\0'));
    close("/t", fi);
    EXPECT_EQ(sfs_truncate("/t", 5), 0);  // by path
    ASSERT_EQ(sfs_getattr("/t", &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(sfs_truncate("/t", -1), -EINVAL);
}

TEST_F(OperationsTest, UtimensLeavesOmittedTimesAndSetsNow) {
    struct fuse_file_info fi = create("/times");
    close("/times", fi);
    const struct timespec set[2] = {{1000, 5}, {2000, 7}};
    ASSERT_EQ(sfs_utimens("/times", set), 0);
    struct stat st {};
    ASSERT_EQ(sfs_getattr("/times", &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    const time_t before = time(nullptr);
    const struct timespec now_omit[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ASSERT_EQ(sfs_utimens("/times", now_omit), 0);
    ASSERT_EQ(sfs_getattr("/times", &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    EXPECT_GE(st.st_mtim.tv_sec, before);
}

TEST_F(OperationsTest, ChmodAndChownByPathAndThroughAnOpenFile) {
    struct fuse_file_info fi = create("/perm", 0600);
    EXPECT_EQ(sfs_chmod("/perm", 0640), 0);
    EXPECT_EQ(sfs_chown("/perm", 1234, gid_t(-1)), 0);
    close("/perm", fi);
    struct stat st {};
    ASSERT_EQ(sfs_getattr("/perm", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(sfs_chmod("/perm", 0604), 0);
    ASSERT_EQ(sfs_getattr("/perm", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(sfs_chmod("/missing", 0604), -ENOENT);
}

// The stat the kernel makes after each attribute change of an open file (cp -a: times, mode,
// owner) is answered from what the file's record made and set, through its own writes and
// stores too; what was answered is what the appliance keeps, and a rename or a truncation
// makes it ask again.
TEST_F(OperationsTest, AnOpenFileAnswersStatsAfterItsOwnChangesWritesAndStores) {
    pgn::set_attributes_kept_ms(600000);
    const size_t before_create = sent(MI_STAT);
    struct fuse_file_info fi = create("/kept", 0600);
    struct stat st {};
    // The create made the name: the kernel's stat right after it asks the appliance once, for
    // the inode number among the rest; the next one is answered.
    ASSERT_EQ(sfs_fgetattr("/kept", &st, &fi), 0);
    EXPECT_EQ(sent(MI_STAT), before_create + 1);
    const ino_t created_ino = st.st_ino;
    EXPECT_NE(created_ino, 0u);
    ASSERT_EQ(sfs_fgetattr("/kept", &st, &fi), 0);
    EXPECT_EQ(st.st_ino, created_ino);
    const size_t stats = sent(MI_STAT);
    const struct timespec times[2] = {{1000000001, 123456789}, {1500000002, 987654321}};
    ASSERT_EQ(sfs_utimens("/kept", times), 0);
    ASSERT_EQ(sfs_chmod("/kept", 0640), 0);
    ASSERT_EQ(sfs_chown("/kept", 4321, gid_t(-1)), 0);
    const auto expect_set = [&](const struct stat &s, off_t size) {
        EXPECT_TRUE(S_ISREG(s.st_mode));
        EXPECT_EQ(s.st_mode & 07777, 0640u);
        EXPECT_EQ(s.st_uid, 4321u);
        EXPECT_EQ(s.st_atim.tv_sec, times[0].tv_sec);
        EXPECT_EQ(s.st_atim.tv_nsec, times[0].tv_nsec);
        EXPECT_EQ(s.st_mtim.tv_sec, times[1].tv_sec);
        EXPECT_EQ(s.st_mtim.tv_nsec, times[1].tv_nsec);
        EXPECT_EQ(s.st_size, size);
    };
    ASSERT_EQ(sfs_getattr("/kept", &st), 0);
    expect_set(st, 0);
    ASSERT_EQ(sfs_fgetattr("/kept", &st, &fi), 0);
    expect_set(st, 0);
    EXPECT_EQ(sent(MI_STAT), stats);

    // This record's own write and store move the size and the times, as the appliance does
    // when it records the extent: still nothing to ask.
    const std::string text(5000, 'k');
    ASSERT_EQ(sfs_write("/kept", text.data(), text.size(), 0, &fi), 5000);
    ASSERT_EQ(sfs_fgetattr("/kept", &st, &fi), 0);
    EXPECT_EQ(st.st_size, 5000);
    EXPECT_NE(st.st_mtim.tv_sec, times[1].tv_sec);
    ASSERT_EQ(sfs_flush("/kept", &fi), 0);
    ASSERT_EQ(sfs_fgetattr("/kept", &st, &fi), 0);
    EXPECT_EQ(st.st_size, 5000);
    EXPECT_NE(st.st_mtim.tv_sec, times[1].tv_sec);
    ASSERT_EQ(sfs_utimens("/kept", times), 0);  // as cp -a does before its close
    ASSERT_EQ(sfs_fgetattr("/kept", &st, &fi), 0);
    expect_set(st, 5000);
    EXPECT_EQ(sent(MI_STAT), stats);
    // What was answered is what the appliance holds once the close's flush sent the changes
    // held for the handle.
    ASSERT_EQ(sfs_flush("/kept", &fi), 0);
    struct stat real {};
    ASSERT_EQ(pgn::stat(*globals_, "/kept", &real), 0);
    expect_set(real, 5000);
    EXPECT_EQ(real.st_ino, created_ino);
    EXPECT_EQ(st.st_ino, created_ino);
    EXPECT_EQ(real.st_nlink, st.st_nlink);
    EXPECT_EQ(real.st_gid, st.st_gid);
    EXPECT_EQ(real.st_blocks, st.st_blocks);
    // A rename moves the change time: asked again.
    ASSERT_EQ(sfs_rename("/kept", "/moved"), 0);
    ASSERT_EQ(sfs_fgetattr("/moved", &st, &fi), 0);
    EXPECT_EQ(sent(MI_STAT), stats + 2);
    // A truncation drops them too.
    ASSERT_EQ(sfs_ftruncate("/moved", 100, &fi), 0);
    ASSERT_EQ(sfs_fgetattr("/moved", &st, &fi), 0);
    EXPECT_EQ(sent(MI_STAT), stats + 3);
    EXPECT_EQ(st.st_size, 100);
    close("/moved", fi);
    ASSERT_EQ(sfs_getattr("/moved", &st), 0);
    EXPECT_EQ(st.st_size, 100);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    pgn::set_attributes_kept_ms(1000);
}

TEST_F(OperationsTest, AnOpenOfAnExistingFileAsksForItsAttributes) {
    pgn::set_attributes_kept_ms(600000);
    struct fuse_file_info made = create("/old", 0600);
    close("/old", made);
    ASSERT_EQ(pgn::set_mode(*globals_, "/old", 0604), 0);  // beside the daemon's tables
    struct fuse_file_info fi = open("/old");
    const size_t stats = sent(MI_STAT);
    struct stat st {};
    ASSERT_EQ(sfs_fgetattr("/old", &st, &fi), 0);
    EXPECT_EQ(sent(MI_STAT), stats + 1);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    close("/old", fi);
    pgn::set_attributes_kept_ms(1000);
}

// cp -a out of the mount: the kernel looks a file up, opens it, reads it to its end and
// stats it again. The open record starts with what the lookup brought: the stat after the read
// is answered, and the read asks for the one extent of a small file and nothing past its end,
// so the read ends normally (retrieve and storage session stay for the next file). Whatever
// changed the file through this daemon between the lookup and the open makes the open ask.
TEST_F(OperationsTest, AnOpenAfterALookupStartsWithItsAttributesAndReadsNoExtentPastTheEnd) {
    pgn::set_attributes_kept_ms(600000);
    const std::string text(5000, 'r');
    struct Case {
        const char *name;
        std::function<void(const char *)> between;  // after the lookup, before the open
        bool kept;                                  // the open starts with the lookup's answer
        off_t size;                                 // what the read and the stat find
    };
    const std::vector<Case> cases = {
        {"nothing", [](const char *) {}, true, 5000},
        {"truncate", [](const char *p) { ASSERT_EQ(sfs_truncate(p, 100), 0); }, false, 100},
        {"chmod", [](const char *p) { ASSERT_EQ(sfs_chmod(p, 0600), 0); }, false, 5000},
        {"utimens",
         [](const char *p) {
             const struct timespec t[2] = {{1000, 0}, {2000, 0}};
             ASSERT_EQ(sfs_utimens(p, t), 0);
         },
         false, 5000},
        {"written through an open",
         [&](const char *p) {
             struct fuse_file_info w = open(p);
             ASSERT_EQ(sfs_write(p, text.data(), 3000, 5000, &w), 3000);
             close(p, w);
         },
         false, 8000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/read-") + std::to_string(&c - cases.data());
        struct fuse_file_info made = create(path.c_str());
        ASSERT_EQ(sfs_write(path.c_str(), text.data(), text.size(), 0, &made), 5000);
        close(path.c_str(), made);
        struct stat st {};
        ASSERT_EQ(sfs_getattr(path.c_str(), &st), 0);  // the lookup
        ASSERT_EQ(st.st_size, 5000);
        c.between(path.c_str());
        fake_->clear_trace();
        struct fuse_file_info fi = open(path.c_str(), O_RDONLY);
        std::vector<char> buffer(128 << 10);
        ASSERT_EQ(sfs_read(path.c_str(), buffer.data(), buffer.size(), 0, &fi), int(c.size));
        for (off_t i = 0; i < c.size; i++) ASSERT_EQ(buffer[size_t(i)], 'r') << i;
        ASSERT_EQ(sfs_read(path.c_str(), buffer.data(), buffer.size(), c.size, &fi), 0);
        ASSERT_EQ(sfs_fgetattr(path.c_str(), &st, &fi), 0);
        EXPECT_EQ(st.st_size, c.size);
        const auto trace = fake_->trace();
        const auto count = [&](const char *what) { return std::count(trace.begin(), trace.end(), what); };
        EXPECT_EQ(count("MI_STAT"), c.kept ? 0 : 1);
        if (c.kept) {
            EXPECT_EQ(count("MI_DSTX_GET_EXTENT"), 1);
            EXPECT_EQ(count("dstx2_retrieve_finish"), 0);
            EXPECT_EQ(count("dstx2_session_finish"), 0);
        }
        close(path.c_str(), fi);
    }
    pgn::set_attributes_kept_ms(1000);
}

// A name the appliance said is missing is answered missing again (the kernel looks a name up
// twice before it creates it) until this daemon makes it, whatever makes it.
TEST_F(OperationsTest, AMissingNameIsAnsweredAgainUntilTheDaemonMakesIt) {
    pgn::set_attributes_kept_ms(600000);
    ASSERT_EQ(pgn::mkdir(*globals_, "/d", 0755), 0);  // beside the daemon's tables: not known empty
    struct fuse_file_info other = create("/d/other");
    close("/d/other", other);
    const struct {
        const char *name;
        std::function<void(const char *path)> make;
        bool directory;
    } cases[] = {
        {"create", [this](const char *p) { struct fuse_file_info fi = create(p); close(p, fi); }, false},
        {"mkdir", [](const char *p) { EXPECT_EQ(sfs_mkdir(p, 0700), 0); }, true},
        {"symlink", [](const char *p) { EXPECT_EQ(sfs_symlink("target", p), 0); }, false},
        {"rename onto", [](const char *p) { EXPECT_EQ(sfs_rename("/d/other", p), 0); }, false},
    };
    for (const auto &c : cases) {
        const std::string path = std::string("/d/") + c.name;
        struct stat st {};
        const size_t stats = sent(MI_STAT);
        EXPECT_EQ(sfs_getattr(path.c_str(), &st), -ENOENT) << c.name;
        EXPECT_EQ(sfs_getattr(path.c_str(), &st), -ENOENT) << c.name;
        EXPECT_EQ(sent(MI_STAT), stats + 1) << c.name << ": the second lookup was sent";
        c.make(path.c_str());
        ASSERT_EQ(sfs_getattr(path.c_str(), &st), 0) << c.name;
        EXPECT_EQ(S_ISDIR(st.st_mode), c.directory) << c.name;
    }
    // A rename of a directory brings names below it: everything kept goes.
    struct stat st {};
    EXPECT_EQ(sfs_getattr("/e/inside", &st), -ENOENT);
    ASSERT_EQ(sfs_mkdir("/x", 0755), 0);
    struct fuse_file_info fi = create("/x/inside");
    close("/x/inside", fi);
    ASSERT_EQ(sfs_rename("/x", "/e"), 0);
    EXPECT_EQ(sfs_getattr("/e/inside", &st), 0);
    // An unlinked name is missing at once; without a kept time every lookup asks.
    ASSERT_EQ(sfs_unlink("/e/inside"), 0);
    EXPECT_EQ(sfs_getattr("/e/inside", &st), -ENOENT);
    pgn::set_attributes_kept_ms(0);
    const size_t stats = sent(MI_STAT);
    EXPECT_EQ(sfs_getattr("/e/inside", &st), -ENOENT);
    EXPECT_EQ(sfs_getattr("/e/inside", &st), -ENOENT);
    EXPECT_EQ(sent(MI_STAT), stats + 2);
    pgn::set_attributes_kept_ms(1000);
}

// A directory this daemon made was empty then: a name in it is missing without asking until
// the daemon makes it, or the appliance shows it (a create that runs into a name made beside).
TEST_F(OperationsTest, NamesInADirectoryTheDaemonMadeAreMissingWithoutAsking) {
    pgn::set_attributes_kept_ms(600000);
    ASSERT_EQ(sfs_mkdir("/m", 0755), 0);
    struct stat st {};
    const size_t stats = sent(MI_STAT);
    EXPECT_EQ(sfs_getattr("/m/a", &st), -ENOENT);
    EXPECT_EQ(sfs_getattr("/m/sub", &st), -ENOENT);
    EXPECT_EQ(sfs_getattr("/m/l", &st), -ENOENT);
    EXPECT_EQ(sent(MI_STAT), stats);
    struct fuse_file_info fi = create("/m/a");
    close("/m/a", fi);
    ASSERT_EQ(sfs_mkdir("/m/sub", 0700), 0);
    ASSERT_EQ(sfs_symlink("target", "/m/l"), 0);
    ASSERT_EQ(sfs_getattr("/m/a", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(sfs_getattr("/m/sub", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(sfs_getattr("/m/l", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The made subdirectory is known empty too.
    EXPECT_EQ(sfs_getattr("/m/sub/x", &st), -ENOENT);
    // A name made beside the daemon: an exclusive create runs into it, then it exists.
    ASSERT_EQ(pgn::symlink(*globals_, "t", "/m/beside"), 0);
    struct fuse_file_info excl {};
    excl.flags = O_RDWR | O_CREAT | O_EXCL;
    EXPECT_EQ(sfs_create("/m/beside", 0644, &excl), -EEXIST);
    EXPECT_EQ(sfs_getattr("/m/beside", &st), 0);
    // Removed and made again: empty again.
    ASSERT_EQ(sfs_unlink("/m/a"), 0);
    ASSERT_EQ(sfs_rmdir("/m/sub"), 0);
    ASSERT_EQ(sfs_mkdir("/m/sub", 0700), 0);
    EXPECT_EQ(sfs_getattr("/m/sub/x", &st), -ENOENT);
    // No longer than the kept time: a name made beside shows then.
    pgn::set_attributes_kept_ms(500);
    const KeptRound made = round_within_kept_time([&](int n) {
        const std::string dir = "/n" + std::to_string(n);
        EXPECT_EQ(sfs_mkdir(dir.c_str(), 0755), 0);
        EXPECT_EQ(pgn::symlink(*globals_, "t", dir + "/x"), 0);
        return sfs_getattr((dir + "/x").c_str(), &st);
    });
    ASSERT_GE(made.n, 0);
    EXPECT_EQ(made.last, -ENOENT);
    past_kept_time();
    EXPECT_EQ(sfs_getattr(("/n" + std::to_string(made.n) + "/x").c_str(), &st), 0);
    pgn::set_attributes_kept_ms(1000);
}

// The stat the kernel makes after chmod, chown and utimens of a directory (cp -a: three for
// each directory) is answered from what was set; the answer is what the appliance keeps.
TEST_F(OperationsTest, ADirectoryAnswersStatsAfterItsOwnAttributeChanges) {
    pgn::set_attributes_kept_ms(600000);
    ASSERT_EQ(sfs_mkdir("/d", 0700), 0);
    struct stat st {};
    ASSERT_EQ(sfs_getattr("/d", &st), 0);
    const struct timespec times[2] = {{1000, 5}, {2000, 7}};
    const struct timespec now_omit[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    const struct {
        const char *name;
        std::function<int()> change;
    } cases[] = {
        {"utimens", [&] { return sfs_utimens("/d", times); }},
        {"chown", [&] { return sfs_chown("/d", 1234, gid_t(-1)); }},
        {"chown of the group", [&] { return sfs_chown("/d", uid_t(-1), 77); }},
        {"chmod", [&] { return sfs_chmod("/d", 040751); }},
        {"utimens now", [&] { return sfs_utimens("/d", now_omit); }},
    };
    for (const auto &c : cases) {
        struct stat before {};
        ASSERT_EQ(sfs_getattr("/d", &before), 0);
        const size_t stats = sent(MI_STAT);
        ASSERT_EQ(c.change(), 0) << c.name;
        ASSERT_EQ(sfs_getattr("/d", &st), 0) << c.name;
        EXPECT_EQ(sent(MI_STAT), stats) << c.name << ": asked the appliance";
        struct stat fresh {};
        ASSERT_EQ(pgn::stat(*globals_, "/d", &fresh), 0);
        EXPECT_EQ(st.st_mode, fresh.st_mode) << c.name;
        EXPECT_EQ(st.st_uid, fresh.st_uid) << c.name;
        EXPECT_EQ(st.st_gid, fresh.st_gid) << c.name;
        EXPECT_EQ(st.st_ino, fresh.st_ino) << c.name;
        EXPECT_EQ(st.st_size, fresh.st_size) << c.name;
        EXPECT_EQ(st.st_nlink, fresh.st_nlink) << c.name;
        for (const auto &[kept, appliance] : {std::pair{st.st_atim, fresh.st_atim}, {st.st_mtim, fresh.st_mtim}}) {
            EXPECT_EQ(kept.tv_sec, appliance.tv_sec) << c.name;
            EXPECT_EQ(kept.tv_nsec, appliance.tv_nsec) << c.name;
        }
        // The change time moved, and is not before the appliance's.
        EXPECT_TRUE(st.st_ctim.tv_sec > before.st_ctim.tv_sec ||
                    (st.st_ctim.tv_sec == before.st_ctim.tv_sec && st.st_ctim.tv_nsec > before.st_ctim.tv_nsec))
            << c.name;
        EXPECT_TRUE(st.st_ctim.tv_sec > fresh.st_ctim.tv_sec ||
                    (st.st_ctim.tv_sec == fresh.st_ctim.tv_sec && st.st_ctim.tv_nsec >= fresh.st_ctim.tv_nsec))
            << c.name;
    }
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 77u);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    // A change the appliance refused leaves nothing kept: the next stat asks.
    appliance::Faults f;
    f.status[MI_SET_ATTR] = MI_STS_EINTERNAL;
    app_.server->set_faults(f);
    EXPECT_NE(sfs_chmod("/d", 040700), 0);
    app_.server->set_faults({});
    const size_t stats = sent(MI_STAT);
    ASSERT_EQ(sfs_getattr("/d", &st), 0);
    EXPECT_EQ(sent(MI_STAT), stats + 1);
    EXPECT_EQ(st.st_mode & 07777, 0700u);  // the emulator made the change, then answered the fault
    // Nothing is kept past the kept time: another client's change shows then.
    pgn::set_attributes_kept_ms(200);
    ASSERT_EQ(sfs_getattr("/d", &st), 0);
    ASSERT_EQ(pgn::set_mode(*globals_, "/d", 0705), 0);  // beside the daemon's tables
    past_kept_time();
    ASSERT_EQ(sfs_getattr("/d", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0705u);
    pgn::set_attributes_kept_ms(1000);
}

// A file made in a directory moves the directory's times by the appliance's clock: the stat of
// the directory after the create (the kernel drops its attributes then) answers with the
// times the appliance keeps, taken from the new file's first stat inside the create; without
// that stat, or for a file made beside, it asks.
TEST_F(OperationsTest, ADirectoryAnswersAfterACreateInItWithTheAppliancesTimes) {
    pgn::set_attributes_kept_ms(600000);
    ASSERT_EQ(sfs_mkdir("/d", 0755), 0);
    struct stat st {};
    const auto same_as_appliance = [&](const char *what) {
        struct stat fresh {};
        ASSERT_EQ(pgn::stat(*globals_, "/d", &fresh), 0);
        for (const auto &[kept, appliance] : {std::pair{st.st_mtim, fresh.st_mtim}, {st.st_ctim, fresh.st_ctim}}) {
            EXPECT_EQ(kept.tv_sec, appliance.tv_sec) << what;
            EXPECT_EQ(kept.tv_nsec, appliance.tv_nsec) << what;
        }
        EXPECT_EQ(st.st_ino, fresh.st_ino) << what;
    };
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(sfs_getattr("/d", &st), 0);
        const std::string a = "/d/a" + std::to_string(round), b = "/d/b" + std::to_string(round);
        // Two creates at once, their stats in the other order, as libfuse's create does them.
        struct fuse_file_info fa = create(a.c_str()), fb = create(b.c_str());
        struct stat file {};
        ASSERT_EQ(sfs_fgetattr(b.c_str(), &file, &fb), 0);
        ASSERT_EQ(sfs_fgetattr(a.c_str(), &file, &fa), 0);
        const size_t stats = sent(MI_STAT);
        ASSERT_EQ(sfs_getattr("/d", &st), 0);
        EXPECT_EQ(sent(MI_STAT), stats) << "asked the appliance";
        same_as_appliance("after two creates and their stats");
        close(a.c_str(), fa);
        close(b.c_str(), fb);
    }
    // The directory is stat'ed before the new file: the appliance is asked.
    ASSERT_EQ(sfs_getattr("/d", &st), 0);
    struct fuse_file_info fc = create("/d/c");
    const size_t stats = sent(MI_STAT);
    ASSERT_EQ(sfs_getattr("/d", &st), 0);
    EXPECT_EQ(sent(MI_STAT), stats + 1);
    same_as_appliance("stat before the file's");
    struct stat file {};
    ASSERT_EQ(sfs_fgetattr("/d/c", &file, &fc), 0);
    ASSERT_EQ(sfs_getattr("/d", &st), 0);
    same_as_appliance("after the file's late stat");
    close("/d/c", fc);
    pgn::set_attributes_kept_ms(1000);
}

// A name longer than a directory entry's is refused as the appliance refuses it, also where
// the daemon knows every name (a directory it made) and where the appliance said it is missing.
TEST_F(OperationsTest, ANameTooLongIsRefusedNotMissing) {
    pgn::set_attributes_kept_ms(600000);
    ASSERT_EQ(sfs_mkdir("/made", 0755), 0);
    ASSERT_EQ(pgn::mkdir(*globals_, "/beside", 0755), 0);
    struct stat st {};
    for (const std::string dir : {"/made/", "/beside/"}) {
        SCOPED_TRACE(dir);
        const std::string longest = dir + std::string(NAME_MAX, 'n');
        const std::string too_long = longest + "x";
        EXPECT_EQ(sfs_getattr(too_long.c_str(), &st), -ENAMETOOLONG);
        EXPECT_EQ(sfs_getattr(too_long.c_str(), &st), -ENAMETOOLONG);
        EXPECT_EQ(sfs_getattr(longest.c_str(), &st), -ENOENT);
        const size_t stats = sent(MI_STAT);
        EXPECT_EQ(sfs_getattr(longest.c_str(), &st), -ENOENT);
        EXPECT_EQ(sent(MI_STAT), stats) << "a missing name that fits was asked for again";
    }
    pgn::set_attributes_kept_ms(1000);
}

// Missing names are kept no longer than the kept time: another client's create shows then.
TEST_F(OperationsTest, AMissingNameIsAskedForAgainAfterTheKeptTime) {
    pgn::set_attributes_kept_ms(500);
    struct stat st {};
    const KeptRound missing = round_within_kept_time([&](int n) {
        const std::string late = "/late" + std::to_string(n);
        EXPECT_EQ(sfs_getattr(late.c_str(), &st), -ENOENT);
        EXPECT_EQ(pgn::symlink(*globals_, "t", late), 0);  // beside the daemon's tables
        return sfs_getattr(late.c_str(), &st);
    });
    ASSERT_GE(missing.n, 0);
    EXPECT_EQ(missing.last, -ENOENT);
    past_kept_time();
    EXPECT_EQ(sfs_getattr(("/late" + std::to_string(missing.n)).c_str(), &st), 0);
    pgn::set_attributes_kept_ms(1000);
}

TEST_F(OperationsTest, SetxattrIsNotSupported) {
    const struct {
        const char *name;
        const char *value;
    } cases[] = {{"user.a", "1"}, {"security.selinux", ""}, {"", "x"}};
    for (const auto &c : cases) EXPECT_EQ(sfs_setxattr("/", c.name, c.value, std::strlen(c.value), 0), -ENOTSUP);
}

TEST_F(OperationsTest, ReaddirListsEveryEntryOnceAcrossFullBuffers) {
    ASSERT_EQ(sfs_mkdir("/many", 0755), 0);
    std::set<std::string> want;
    for (int i = 0; i < 25; i++) {
        const std::string path = "/many/e" + std::to_string(i);
        struct fuse_file_info fi = create(path.c_str());
        close(path.c_str(), fi);
        want.insert("e" + std::to_string(i));
    }
    std::set<std::string> got;
    struct fuse_file_info dir {};
    ASSERT_EQ(sfs_opendir("/many", &dir), 0);
    off_t offset = 0;
    for (int rounds = 0; rounds < 10; rounds++) {
        Listing l;
        l.room = 10;
        ASSERT_EQ(sfs_readdir("/many", &l, Listing::fill, offset, &dir), 0);
        if (l.names.empty()) break;
        for (const auto &n : l.names) EXPECT_TRUE(got.insert(n).second) << n << " listed twice";
        offset = l.offsets.back();
    }
    EXPECT_EQ(sfs_releasedir("/many", &dir), 0);
    got.erase(".");
    got.erase("..");
    EXPECT_EQ(got, want);
}

TEST_F(OperationsTest, StatfsAndSymlinks) {
    struct statvfs sv {};
    EXPECT_EQ(sfs_statfs("/", &sv), 0);
    ASSERT_EQ(sfs_symlink("target/file", "/link"), 0);
    char buffer[64];
    EXPECT_EQ(sfs_readlink("/link", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "target/file");
    Listing l = list("/");
    EXPECT_NE(std::find(l.names.begin(), l.names.end(), "link"), l.names.end());
}

TEST_F(OperationsTest, InitHandsTheGlobalStateOn) {
    struct fuse_conn_info conn {};
    EXPECT_EQ(sfs_init(&conn), globals_.get());
}

// Opens, lookups through the open record and releases of one path from several threads: one
// record at a time, every handle closed, nothing left open.
TEST_F(OperationsTest, ParallelOpensLookupsAndReleasesOfOnePath) {
    struct fuse_file_info made = create("/p");
    close("/p", made);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; i++) {
                struct fuse_file_info fi {};
                fi.flags = O_RDWR;
                struct stat st {};
                if (sfs_open("/p", &fi) != 0) failures++;
                if (sfs_getattr("/p", &st) != 0) failures++;
                if (fi.fh != 0 && (sfs_flush("/p", &fi) != 0 || sfs_release("/p", &fi) != 0)) failures++;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(globals_->files.refs("/p"), 0u);
    EXPECT_EQ(sent(MI_OPEN_FILE_V2), sent(MI_CLOSE_FILE));
}

}  // namespace sfs_operations_test
