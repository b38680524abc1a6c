// The mount with its services failing under it: the daemon, the storage server or the
// appliance emulator killed during a copy, and the storage server's volume full or its disk
// failing at random. Writers get errors and never hang, files closed before stay whole, and
// storing works again once the service or the disk is back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/sorvelfs/sfs_mount_fixture.h"
#include "tools/appliance/appliance_fixture.h"

namespace sfs_mount_fault_test {

namespace fs = std::filesystem;

using sfs_mount_test::compare_files;
using sfs_mount_test::fill_pattern;
using sfs_mount_test::MountTest;
using sfs_mount_test::mounted_at;
using sfs_mount_test::read_file;
using sfs_mount_test::run;
using sfs_mount_test::write_all;

// ---- Services that die during a copy ------------------------------------------------------------

namespace {

constexpr size_t kFaultFileBytes = 3 << 20;  // each file completed before the fault
constexpr int kFaultFiles = 3;
constexpr size_t kWriterPiece = 1 << 20;
constexpr uint64_t kWriterBytes = 256ull << 20;  // more than the writer gets through before the fault

}  // namespace

// A copy in progress when one of the services is killed: the writer gets an error and never
// hangs, the files completed before stay intact, and the daemon works again once the service
// is back.
class MountFaultTest : public MountTest {
 protected:
    // Writes the completed files f0.. with their patterns.
    void write_completed_files() {
        std::vector<char> data(kFaultFileBytes);
        for (int i = 0; i < kFaultFiles; i++) {
            fill_pattern(uint64_t(100 + i), 0, data.data(), data.size());
            const int fd = open(at("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            ASSERT_GE(fd, 0) << strerror(errno);
            ASSERT_TRUE(write_all(fd, data.data(), data.size())) << strerror(errno);
            ASSERT_EQ(close(fd), 0) << strerror(errno);
        }
    }

    // Compares the completed files with their patterns.
    void expect_completed_files() {
        std::vector<char> want(kFaultFileBytes);
        for (int i = 0; i < kFaultFiles; i++) {
            const std::string local = dir_.path() + "/f" + std::to_string(i);
            fill_pattern(uint64_t(100 + i), 0, want.data(), want.size());
            std::ofstream(local, std::ios::binary).write(want.data(), std::streamsize(want.size()));
            EXPECT_EQ(compare_files(local, at("f" + std::to_string(i))), "") << "f" << i;
        }
    }

    // Starts a process writing kWriterBytes to `name` in pieces; it reports each piece done on
    // a pipe and exits 0 only when every write and the close succeeded.
    void start_writer(const std::string &name) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        writer_ = fork();
        ASSERT_GE(writer_, 0);
        if (writer_ == 0) {
            ::close(fds[0]);
            std::vector<char> piece(kWriterPiece);
            const int fd = ::open(at(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (fd < 0) _exit(2);
            for (uint64_t done = 0; done < kWriterBytes; done += kWriterPiece) {
                fill_pattern(9, done, piece.data(), piece.size());
                if (!write_all(fd, piece.data(), piece.size())) _exit(3);
                const char tick = 1;
                (void)!::write(fds[1], &tick, 1);
            }
            _exit(::close(fd) == 0 ? 0 : 4);
        }
        ::close(fds[1]);
        progress_ = fds[0];
    }

    // Waits until the writer has written `pieces` pieces.
    void wait_for_writer(int pieces) {
        for (int seen = 0; seen < pieces;) {
            char tick = 0;
            ASSERT_EQ(read(progress_, &tick, 1), 1) << "the writer ended before the fault";
            seen++;
        }
    }

    // The writer's exit status once it ends, within two minutes (a hang fails the test).
    int writer_status() {
        int status = 0;
        for (int tenths = 0; tenths < 1200; tenths++) {
            if (waitpid(writer_, &status, WNOHANG) == writer_) {
                writer_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(100000);
        }
        ADD_FAILURE() << "the writer hangs";
        kill(writer_, SIGKILL);
        return -1;
    }

    void kill_service(const std::string &name) {
        const pid_t pid = service_pid(name);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        waitpid(pid, nullptr, 0);
    }

    // Starts the killed storage server again on the same stores; returns once it takes
    // connections again.
    void start_storage_server_again() {
        const std::string log = services_ + "/storage_server.restarted.log";
        restarted_.push_back(spawn(launcher_.files()[1], {"-c", services_ + "/server.cfg"}, log));
        std::string said;
        // It opens its stores first: a sanitizer build on a busy machine takes long.
        const bool back = xmtest::wait_until(
            [&] { return run("bash -c 'exec 3<>/dev/tcp/" + addr_ + "/1062'", &said) == 0; },
            std::chrono::seconds(120), std::chrono::milliseconds(100));
        ASSERT_TRUE(back) << "the restarted storage server took no connection within two minutes: " << read_file(log);
    }

    // Starts `program` with `args` in the background, its output in `log`; its PID.
    static pid_t spawn(const std::string &program, const std::vector<std::string> &args, const std::string &log) {
        const pid_t pid = fork();
        if (pid == 0) {
            setsid();
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        return pid;
    }

    // Repeats a mkdir of a new name until the daemon gets through (EIO while a service is
    // still coming back, for up to two minutes); true once it did.
    bool mkdir_until_served(const std::string &name) {
        bool served = false, failed = false;
        xmtest::wait_until(
            [&] {
                served = mkdir(at(name).c_str(), 0700) == 0;
                if (!served && errno != EIO && errno != ENOTCONN) {
                    ADD_FAILURE() << "mkdir: " << strerror(errno);
                    failed = true;
                }
                return served || failed;
            },
            std::chrono::seconds(120), std::chrono::milliseconds(100));
        return served;
    }

    // A new file written, closed and read back: storing works again.
    void expect_new_file_stored(const std::string &name) {
        std::vector<char> data(2 << 20);
        fill_pattern(55, 0, data.data(), data.size());
        const int fd = open(at(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(write_all(fd, data.data(), data.size())) << strerror(errno);
        ASSERT_EQ(close(fd), 0) << strerror(errno);
        const std::string local = dir_.path() + "/" + name;
        std::ofstream(local, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        EXPECT_EQ(compare_files(local, at(name)), "");
    }

    void TearDown() override {
        if (writer_ > 0) {
            kill(writer_, SIGKILL);
            waitpid(writer_, nullptr, 0);
        }
        if (progress_ >= 0) ::close(progress_);
        // The daemon's last requests at the unmount find the services it works with.
        MountTest::TearDown();
        for (const pid_t pid : restarted_) {
            kill(pid, SIGINT);
            waitpid(pid, nullptr, 0);
        }
    }

    pid_t writer_ = -1;
    int progress_ = -1;
    std::vector<pid_t> restarted_;  // services started again by the test
};

TEST_F(MountFaultTest, DaemonKilledDuringACopy) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    write_completed_files();
    start_writer("big");
    wait_for_writer(8);
    ASSERT_EQ(kill(daemon_, SIGKILL), 0);
    waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
    EXPECT_NE(writer_status(), 0) << "the writer was told its bytes were stored";
    // The dead mount goes, the daemon comes back on the same appliance.
    std::string out;
    if (run("fusermount -u '" + mount_ + "'", &out) != 0) run("umount -l '" + mount_ + "'", &out);
    ASSERT_FALSE(mounted_at(mount_));
    start_daemon();
    ASSERT_NO_FATAL_FAILURE(await_mount());
    expect_completed_files();
    expect_new_file_stored("after");
}

// A daemon killed while it held a file of a removed directory open (unlinked, moved aside):
// the next daemon's start removes the file, so that nothing of it stays in the share.
TEST_F(MountFaultTest, FilesADaemonHeldUnlinkedWhenKilledAreRemovedAtTheNextStart) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    ASSERT_EQ(mkdir(at("gone").c_str(), 0755), 0);
    const int fd = open(at("gone/log").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(write_all(fd, "held", 4));
    ASSERT_EQ(unlink(at("gone/log").c_str()), 0) << strerror(errno);
    ASSERT_EQ(rmdir(at("gone").c_str()), 0) << strerror(errno);
    const auto held_files = [&] {
        std::vector<std::string> files;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(mount_, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file()) files.push_back(it->path().string());
        return files;
    };
    ASSERT_EQ(held_files().size(), 1u) << "the open file is kept aside";
    ASSERT_EQ(kill(daemon_, SIGKILL), 0);
    waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
    ::close(fd);
    std::string out;
    if (run("fusermount -u '" + mount_ + "'", &out) != 0) run("umount -l '" + mount_ + "'", &out);
    ASSERT_FALSE(mounted_at(mount_));
    start_daemon();
    ASSERT_NO_FATAL_FAILURE(await_mount());
    EXPECT_EQ(held_files(), std::vector<std::string>{});
    struct stat st {};
    EXPECT_EQ(stat(at(".sorvelfs-unlinked").c_str(), &st), -1) << "the emptied directories are removed";
}

// The start's sweep removes only what a stopped daemon of this host left: the directories of a
// daemon still running here (a process running the daemon's program) and of other hosts keep
// their files, and so does the directory that holds them.
TEST_F(MountFaultTest, TheStartKeepsWhatRunningDaemonsAndOtherHostsHoldUnlinked) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // A process running a program of the daemon's name (a copy of sleep), and one that is gone.
    const std::string idle = dir_.path() + "/" + fs::path(SORVELFS_PROGRAM).filename().string();
    fs::copy_file("/bin/sleep", idle);
    fs::permissions(idle, fs::perms::owner_all);
    const pid_t running = spawn(idle, {"60"}, dir_.path() + "/idle.log");
    const pid_t stopped = fork();
    if (stopped == 0) _exit(0);
    ASSERT_GT(stopped, 0);
    waitpid(stopped, nullptr, 0);
    const std::vector<std::string> kept = {std::string(host) + "-" + std::to_string(running),
                                           "elsewhere-" + std::to_string(stopped)};
    const std::string gone = std::string(host) + "-" + std::to_string(stopped);
    ASSERT_EQ(mkdir(at(".sorvelfs-unlinked").c_str(), 0700), 0) << strerror(errno);
    for (const std::string &owner : {kept[0], kept[1], gone}) {
        ASSERT_EQ(mkdir(at(".sorvelfs-unlinked/" + owner).c_str(), 0700), 0) << strerror(errno);
        std::ofstream(at(".sorvelfs-unlinked/" + owner + "/.fuse_hidden0000000200000001")) << owner;
    }
    ASSERT_NO_FATAL_FAILURE(remount());
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    for (const std::string &owner : kept)
        EXPECT_EQ(read_file(at(".sorvelfs-unlinked/" + owner + "/.fuse_hidden0000000200000001")), owner);
    struct stat st {};
    EXPECT_EQ(stat(at(".sorvelfs-unlinked/" + gone).c_str(), &st), -1) << "a stopped daemon's directory is removed";
}

TEST_F(MountFaultTest, StorageServerKilledDuringACopy) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    write_completed_files();
    start_writer("big");
    wait_for_writer(8);
    kill_service("storage_server");
    EXPECT_NE(writer_status(), 0) << "the writer was told its bytes were stored";
    // Back on the same stores: reads and new files go over new connections.
    ASSERT_NO_FATAL_FAILURE(start_storage_server_again());
    expect_completed_files();
    expect_new_file_stored("after");
}

// A file whose first run had gone to the storage server when the server was killed, written on
// after it is back: its close fails, and no byte of it reads back other than what was written
// (the file may be shorter, or a read fail with EIO, but no zeros stand in for data), through
// the same mount and after a remount.
TEST_F(MountFaultTest, AFileWhoseStoreAKillCutNeverReadsBackOtherBytes) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    constexpr uint64_t kSeed = 21, kBefore = 17 << 20, kTotal = 40 << 20;
    // The daemon traces its calls: the end of the store of a full write-behind run (on the
    // cache's helper thread) shows in its log.
    std::ofstream(dir_.path() + "/home/kestovafs/ZENTAVOPlugin.conf") << "DEBUG_LEVEL=TRACE\n";
    ASSERT_NO_FATAL_FAILURE(remount());
    const auto daemon_log = [&] {
        std::string all;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir_.path() + "/home/kestovafs/log", ec))
            if (e.path().extension() == ".log") all += read_file(e.path());
        return all;
    };
    std::vector<char> piece(kWriterPiece);
    // Not inherited by the restarted server: the close must be this one.
    const int fd = open(at("cut").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    for (uint64_t done = 0; done < kBefore; done += piece.size()) {
        fill_pattern(kSeed, done, piece.data(), piece.size());
        ASSERT_TRUE(write_all(fd, piece.data(), piece.size())) << strerror(errno);
    }
    // The first full run (the cache holds 16 MiB) is in the server's hands once its store returned.
    ASSERT_TRUE(xmtest::wait_until(
        [&] { return daemon_log().find("EXIT pgn::pgn_dstx_write_cb: rc 0") != std::string::npos; }))
        << "the store of the first write-behind run did not end within a minute";
    kill_service("storage_server");
    ASSERT_NO_FATAL_FAILURE(start_storage_server_again());
    int failed_writes = 0;
    for (uint64_t done = kBefore; done < kTotal; done += piece.size()) {
        fill_pattern(kSeed, done, piece.data(), piece.size());
        if (pwrite(fd, piece.data(), piece.size(), off_t(done)) != ssize_t(piece.size())) {
            EXPECT_TRUE(errno == EIO || errno == ENOSPC) << strerror(errno);
            failed_writes++;
        }
    }
    const int closed = close(fd);
    const int close_errno = closed != 0 ? errno : 0;
    EXPECT_TRUE(closed != 0 || failed_writes == 0) << "writes failed, the close succeeded";

    // Every byte that reads back is the written one; a clean close means all of them.
    const auto check = [&](const char *when) {
        const int in = open(at("cut").c_str(), O_RDONLY);
        ASSERT_GE(in, 0) << when << ": " << strerror(errno);
        std::vector<char> got(piece.size());
        uint64_t read_back = 0, eio = 0;
        for (uint64_t at = 0; at < kTotal; at += piece.size()) {
            const ssize_t n = pread(in, got.data(), got.size(), off_t(at));
            if (n < 0) {
                EXPECT_EQ(errno, EIO) << when << " at " << at;
                eio++;
                continue;
            }
            if (n == 0) break;
            fill_pattern(kSeed, at, piece.data(), size_t(n));
            ASSERT_EQ(std::memcmp(got.data(), piece.data(), size_t(n)), 0) << when << ": other bytes at " << at;
            read_back += uint64_t(n);
        }
        ::close(in);
        struct stat st {};
        ASSERT_EQ(stat(at("cut").c_str(), &st), 0) << strerror(errno);
        EXPECT_LE(uint64_t(st.st_size), kTotal) << when;
        if (closed == 0) {
            EXPECT_EQ(read_back, kTotal) << when;
        }
        std::printf("%s: close %s, %d writes failed, %llu bytes read back, %llu reads EIO, size %lld\n", when,
                    closed == 0 ? "succeeded" : strerror(close_errno), failed_writes, (unsigned long long)read_back,
                    (unsigned long long)eio, (long long)st.st_size);
    };
    check("same mount");
    // Whether the kill met the run in the server's hands (else its bytes were stored again).
    const bool lost = daemon_log().find("was not stored") != std::string::npos;
    std::printf("the kill cut a stored run: %s\n", lost ? "yes" : "no");
    ASSERT_NO_FATAL_FAILURE(remount());
    check("remounted");
}

// A tree of small files copied in with cp -a leaves the daemon kept storage connections, their
// sessions going on. The storage server is killed and started again while they wait: the next
// copies close every file without an error and read back as written.
TEST_F(MountFaultTest, StorageServerRestartedUnderKeptConnectionsNextCopiesSucceed) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    const std::string local = dir_.path() + "/small";
    fs::create_directories(local + "/sub");
    for (int i = 0; i < 12; i++) {
        std::vector<char> data(size_t(100 + i * 3001));
        fill_pattern(uint64_t(700 + i), 0, data.data(), data.size());
        std::ofstream(local + (i % 2 ? "/sub/f" : "/f") + std::to_string(i), std::ios::binary)
            .write(data.data(), std::streamsize(data.size()));
    }
    std::string out;
    ASSERT_EQ(run("cp -a '" + local + "' '" + at("before") + "'", &out), 0) << out;
    kill_service("storage_server");
    ASSERT_NO_FATAL_FAILURE(start_storage_server_again());
    for (const char *copy : {"after1", "after2"}) {
        ASSERT_EQ(run("cp -a '" + local + "' '" + at(copy) + "'", &out), 0) << copy << ": " << out;
        EXPECT_EQ(run("diff -r '" + local + "' '" + at(copy) + "'", &out), 0) << copy << ": " << out;
    }
    EXPECT_EQ(run("diff -r '" + local + "' '" + at("before") + "'", &out), 0) << out;
}

// Small reads at scattered offsets of a file stored as many BLOBs (every piece written out of
// order ends one) return the written bytes: between sequential runs, after writes and
// truncations through the same descriptor (the blocks kept for random reads are never
// stale), and after the storage server restarted (on a fresh open, and on the descriptor
// that was open across the restart once it reconnected).
TEST_F(MountFaultTest, RandomReadsAcrossBlobsWritesTruncationsAndAServerRestart) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    constexpr size_t kPiece = 2u << 20, kPieces = 12;
    std::string want(kPiece * kPieces, '\0');
    fill_pattern(9, 0, want.data(), want.size());
    const std::string path = at("scattered");
    {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        for (size_t i = 0; i < kPieces; i++) {
            const size_t piece = i ^ 1;  // 1, 0, 3, 2, ...: each write leaves a gap or goes back
            ASSERT_EQ(pwrite(fd, want.data() + piece * kPiece, kPiece, off_t(piece * kPiece)), ssize_t(kPiece))
                << strerror(errno);
        }
        ASSERT_EQ(close(fd), 0) << strerror(errno);
    }
    uint64_t state = 12345;
    const auto next = [&state](uint64_t below) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 17) % below;
    };
    // `count` reads of up to 5000 bytes at scattered offsets, every tenth a sequential run of
    // 128 KiB reads; each compared with `want`.
    const auto check_reads = [&](int fd, int count, const char *when) {
        std::vector<char> got(128 << 10);
        for (int i = 0; i < count; i++) {
            const uint64_t o = next(want.size() + 100);
            const size_t n = size_t(1 + next(5000));
            const ssize_t r = pread(fd, got.data(), n, off_t(o));
            const size_t expect = o >= want.size() ? 0 : std::min(n, want.size() - o);
            ASSERT_EQ(r, ssize_t(expect)) << when << ": at " << o << ": " << strerror(errno);
            ASSERT_EQ(0, std::memcmp(got.data(), want.data() + o, expect)) << when << ": bytes differ at " << o;
            if (i % 10 != 9 || o >= want.size()) continue;
            for (uint64_t s = o; s < std::min<uint64_t>(o + (1u << 20), want.size()); s += got.size()) {
                const size_t m = size_t(std::min<uint64_t>(got.size(), want.size() - s));
                ASSERT_EQ(pread(fd, got.data(), got.size(), off_t(s)), ssize_t(m)) << when << ": run at " << s;
                ASSERT_EQ(0, std::memcmp(got.data(), want.data() + s, m)) << when << ": run differs at " << s;
            }
        }
    };
    // Close-on-exec: the storage server started again below must not hold the file open.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    check_reads(fd, 300, "stored");
    // Writes over bytes just read (their blocks are kept) and elsewhere.
    for (int i = 0; i < 20; i++) {
        const uint64_t o = next(want.size() - 9000);
        char before[64];
        ASSERT_EQ(pread(fd, before, sizeof before, off_t(o)), ssize_t(sizeof before));
        const std::string patch(size_t(1 + next(9000)), char('a' + i));
        ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), off_t(o)), ssize_t(patch.size())) << strerror(errno);
        want.replace(o, patch.size(), patch);
        check_reads(fd, 20, "after a write");
        char after[64];
        ASSERT_EQ(pread(fd, after, sizeof after, off_t(o)), ssize_t(sizeof after));
        ASSERT_EQ(0, std::memcmp(after, want.data() + o, sizeof after)) << "stale after the write at " << o;
    }
    // Shorter, then longer again: the bytes past the cut read as zeros.
    ASSERT_EQ(ftruncate(fd, off_t(want.size() - 3 * kPiece - 777)), 0) << strerror(errno);
    want.resize(want.size() - 3 * kPiece - 777);
    check_reads(fd, 100, "after a truncation");
    ASSERT_EQ(ftruncate(fd, off_t(want.size() + kPiece)), 0) << strerror(errno);
    want.resize(want.size() + kPiece, '\0');
    check_reads(fd, 100, "after an extension");

    kill_service("storage_server");
    ASSERT_NO_FATAL_FAILURE(start_storage_server_again());
    // The descriptor open across the restart: its connections died with the server. Reads
    // come back once the server serves again (each attempt before is one EIO).
    std::vector<char> got(4096);
    uint64_t o = 0;
    ssize_t r = -1;
    const bool served = xmtest::wait_until(
        [&] {
            o = next(want.size() - got.size());
            r = pread(fd, got.data(), got.size(), off_t(o));
            const int failure = r < 0 ? errno : 0;
            if (r < 0) {
                EXPECT_EQ(failure, EIO);
            }
            return r >= 0 || failure != EIO;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(100));
    ASSERT_TRUE(served && r >= 0) << "reads on the descriptor open across the restart never came back";
    ASSERT_EQ(r, ssize_t(got.size()));
    ASSERT_EQ(0, std::memcmp(got.data(), want.data() + o, got.size())) << "bytes differ at " << o;
    const int fresh = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fresh, 0) << strerror(errno);
    check_reads(fresh, 200, "restarted, fresh open");
    EXPECT_EQ(close(fresh), 0);
    check_reads(fd, 200, "restarted, old descriptor");
    EXPECT_EQ(close(fd), 0) << strerror(errno);
    EXPECT_EQ(unlink(path.c_str()), 0);
}

TEST_F(MountFaultTest, EmulatorKilledDuringACopy) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    write_completed_files();
    start_writer("big");
    wait_for_writer(8);
    kill_service("sorvel-appliance");
    EXPECT_NE(writer_status(), 0) << "the writer was told its bytes were stored";
    restarted_.push_back(spawn(launcher_.appliance(),
                               {"--addr", addr_, "--db", services_ + "/appliance.db", "--user", appliance_test::kUser,
                                "--password-file", services_ + "/password", "--share", appliance_test::kShare},
                               services_ + "/restarted.log"));
    ASSERT_TRUE(mkdir_until_served("back")) << read_file(services_ + "/restarted.log");
    expect_completed_files();
    expect_new_file_stored("after");
}

// The storage server's volume fills during a copy (its writes to the store fail with ENOSPC,
// by fault rules it reads from a file while it runs): the writer gets ENOSPC and never a
// success for bytes that were not stored, the files closed before stay intact, and once the
// volume takes bytes again new files are stored, with nothing restarted.
class FullStoreMountTest : public MountFaultTest {
 protected:
    FullStoreMountTest() {
        faults_ = dir_.path() + "/faults";
        std::ofstream(faults_) << "\n";
        // Read by the storage server the launcher starts; only it loads fault rules.
        setenv("TL_FAULTS_FILE", faults_.c_str(), 1);
    }
    ~FullStoreMountTest() override { unsetenv("TL_FAULTS_FILE"); }

    void set_faults(const std::string &rules) {
        const std::string next = faults_ + ".next";
        std::ofstream(next) << rules << "\n";
        fs::rename(next, faults_);
    }

    // Writes `bytes` of pattern `seed` to `name` in 1 MiB pieces, sets its times (unless
    // `set_times` is false) and closes it, as cp -a does: 0 when every call succeeded, else the
    // first failure's errno, or the errno of a later call that failed otherwise than with ENOSPC.
    int write_file(const std::string &name, uint64_t seed, size_t bytes, bool set_times = true) {
        const int fd = open(at(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) return errno;
        std::vector<char> piece(1 << 20);
        int failure = 0;
        const auto failed = [&failure](int e) {
            if (failure == 0 || (failure == ENOSPC && e != ENOSPC)) failure = e;
        };
        for (size_t done = 0; done < bytes && failure == 0; done += piece.size()) {
            const size_t n = std::min(piece.size(), bytes - done);
            fill_pattern(seed, done, piece.data(), n);
            if (!write_all(fd, piece.data(), n)) failed(errno);
        }
        const struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
        if (set_times && futimens(fd, times) != 0) failed(errno);
        if (close(fd) != 0) failed(errno);
        return failure;
    }

    // An empty result when `name` holds `bytes` of pattern `seed`.
    std::string compare_with_pattern(const std::string &name, uint64_t seed, size_t bytes) {
        std::vector<char> want(bytes);
        fill_pattern(seed, 0, want.data(), want.size());
        const std::string local = dir_.path() + "/want";
        std::ofstream(local, std::ios::binary | std::ios::trunc).write(want.data(), std::streamsize(want.size()));
        return compare_files(local, at(name));
    }

    struct Written {
        std::string name;
        uint64_t seed;
        size_t bytes;
        int failure;  // what writing it met: 0, or the errno
    };

    // Writes every file (the ones of odd seed without setting their times) and notes what each
    // met, which must be 0 or `error`. Returns the number of files that failed.
    int write_files(std::vector<Written> &written, int error) {
        int failed = 0;
        for (Written &w : written) {
            w.failure = write_file(w.name, w.seed, w.bytes, w.seed % 2 == 0);
            EXPECT_TRUE(w.failure == 0 || w.failure == error) << w.name << ": " << strerror(w.failure);
            failed += w.failure != 0 ? 1 : 0;
        }
        return failed;
    }

    // Every file closed without an error holds what was written to it.
    void expect_closed_files_stored(const std::vector<Written> &written) {
        for (const Written &w : written) {
            if (w.failure == 0) {
                EXPECT_EQ(compare_with_pattern(w.name, w.seed, w.bytes), "") << w.name;
            }
        }
    }

    std::string faults_;
};

TEST_F(FullStoreMountTest, AFullVolumeGivesEnospcAndStoresResumeWhenItHasRoom) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    write_completed_files();
    set_faults("op=write|truncate,errno=ENOSPC,path=*/store-ost*/*");
    // Small files as a copy makes them, then one larger than a stored piece: each either
    // fails with ENOSPC or, closed without an error, was stored whole.
    std::vector<Written> written;
    for (int i = 0; i < 6; i++) written.push_back({"small" + std::to_string(i), uint64_t(300 + i), size_t(5000 + i * 40000), 0});
    written.push_back({"large", 400, size_t(40) << 20, 0});
    EXPECT_GT(write_files(written, ENOSPC), 0) << "every file was reported stored on a full volume";
    EXPECT_NE(written.back().failure, 0) << "40 MiB were reported stored on a full volume";
    // Room again: the same mount and the same services store and read back.
    set_faults("");
    expect_completed_files();
    expect_closed_files_stored(written);
    for (const Written &w : written) {
        ASSERT_EQ(write_file(w.name, w.seed, w.bytes), 0) << w.name;
        EXPECT_EQ(compare_with_pattern(w.name, w.seed, w.bytes), "") << w.name;
    }
    expect_new_file_stored("after");
}

// A failing disk under the storage server (a share of its file calls on the stores fail
// with EIO at random: opens, reads, writes, syncs, renames) while files are copied in, half
// of them closed right after their writes, so that the store's end is the close's: a file
// meets EIO or, closed without an error, was stored whole; the daemon goes on with
// the next file over a new session when the server dropped the failed one; once the disk
// works every file stores again, and after a remount all read back.
TEST_F(FullStoreMountTest, RandomDiskErrorsFailOnlyTheirFilesAndLoseNothingClosed) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    std::vector<Written> written;
    for (int i = 0; i < 120; i++) {
        const size_t bytes = i % 40 == 39 ? size_t(6) << 20 : size_t(1 + (i * 7919) % 60000);
        written.push_back({"f" + std::to_string(i), uint64_t(500 + i), bytes, 0});
    }
    set_faults("op=all,errno=EIO,path=*/store-ost*/*,prob=0.03,seed=17");
    const int failed = write_files(written, EIO);
    EXPECT_GT(failed, 0) << "no file met the failing disk";
    EXPECT_LT(failed, int(written.size())) << "no file was stored beside the failing disk";
    set_faults("");
    expect_closed_files_stored(written);
    for (const Written &w : written) {
        if (w.failure != 0) {
            ASSERT_EQ(write_file(w.name, w.seed, w.bytes), 0) << w.name;
        }
    }
    ASSERT_NO_FATAL_FAILURE(remount());
    for (const Written &w : written) EXPECT_EQ(compare_with_pattern(w.name, w.seed, w.bytes), "") << w.name;
    std::printf("random disk errors: %d of %zu files failed, the rest read back\n", failed, written.size());
}

}  // namespace sfs_mount_fault_test
