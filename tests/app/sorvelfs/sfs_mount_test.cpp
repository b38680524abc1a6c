// The daemon mounted for real: the storage server and the appliance emulator brought up by
// their launcher on a loopback address of this run, sorvelfs mounted on a temporary
// directory, and the file system used through ordinary system calls. Skips only where the
// machine cannot mount FUSE file systems (no /dev/fuse, mount(2) refused), and says so.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/sorvelfs/sfs_mount_fixture.h"
#include "tools/appliance/appliance_fixture.h"
#include "appliance_store.h"

namespace sfs_mount_test {

// Names only: nothing here goes through the storage interface.
TEST_F(MountTest, NamesAndDirectoriesThroughSystemCalls) {
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(stat(at("d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(chmod(at("d").c_str(), 0750), 0) << strerror(errno);
    ASSERT_EQ(chown(at("d").c_str(), 4321, 1234), 0) << strerror(errno);
    ASSERT_EQ(stat(at("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 1234u);

    ASSERT_EQ(symlink("some/target", at("d/link").c_str()), 0) << strerror(errno);
    char target[64] = {};
    EXPECT_EQ(readlink(at("d/link").c_str(), target, sizeof target - 1), 11);
    EXPECT_STREQ(target, "some/target");

    EXPECT_EQ(rmdir(at("d").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    ASSERT_EQ(rename(at("d/link").c_str(), at("d/moved").c_str()), 0) << strerror(errno);
    EXPECT_EQ(lstat(at("d/link").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(lstat(at("d/moved").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_size, 11);  // the length of the link's text

    for (int i = 0; i < 50; i++) ASSERT_EQ(mkdir(at("d/n" + std::to_string(i)).c_str(), 0700), 0);
    std::multiset<std::string> names;
    DIR *dir = opendir(at("d").c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent *e = readdir(dir)) names.insert(e->d_name);
    closedir(dir);
    names.erase(".");
    names.erase("..");
    EXPECT_EQ(names.size(), 51u);
    for (const auto &n : names) EXPECT_EQ(names.count(n), 1u) << n;

    ASSERT_EQ(rename(at("d/n0").c_str(), at("d/renamed").c_str()), 0) << strerror(errno);
    EXPECT_EQ(rmdir(at("d/renamed").c_str()), 0);
    EXPECT_EQ(unlink(at("d/moved").c_str()), 0);
    for (int i = 1; i < 50; i++) EXPECT_EQ(rmdir(at("d/n" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(rmdir(at("d").c_str()), 0) << strerror(errno);
    EXPECT_EQ(stat(at("d").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Renames as POSIX has them: a file replaces a file and an empty directory a directory in one
// step; a non-empty directory, or a file and a directory crossed, are refused with nothing
// changed. The appliance serves on afterwards.
TEST_F(MountTest, RenamesReplaceFilesAndEmptyDirectoriesAndRefuseTheRest) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    for (const char *name : {"a", "b"}) {
        const int fd = open(at(name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(write_all(fd, name, 1));
        ASSERT_EQ(close(fd), 0) << strerror(errno);
    }
    ASSERT_EQ(rename(at("a").c_str(), at("b").c_str()), 0) << strerror(errno);
    EXPECT_EQ(read_file(at("b")), "a");
    struct stat st {};
    EXPECT_EQ(stat(at("a").c_str(), &st), -1);
    for (const char *dir : {"full", "full/in", "empty", "other", "other/x"}) ASSERT_EQ(mkdir(at(dir).c_str(), 0755), 0);
    struct Case {
        const char *from, *to;
        int expect;
    };
    for (const Case c : {Case{"full", "other", ENOTEMPTY}, Case{"b", "empty", EISDIR}, Case{"full", "b", ENOTDIR},
                         Case{"full", "full/in/deeper", EINVAL}, Case{"full", "empty", 0}}) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        errno = 0;
        EXPECT_EQ(rename(at(c.from).c_str(), at(c.to).c_str()), c.expect == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.expect);
    }
    ASSERT_EQ(stat(at("empty/in").c_str(), &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(stat(at("full").c_str(), &st), -1);
    EXPECT_EQ(read_file(at("b")), "a");
    ASSERT_EQ(stat(at("other/x").c_str(), &st), 0);
    ASSERT_EQ(stat(mount_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Names of 255 bytes (ASCII and UTF-8) as files and directories, a path of 125 levels and
// about 3,750 bytes, and the refusals past each limit; listings give back the names made.
TEST_F(MountTest, LongNamesAndDeepPaths) {
    std::string utf8;
    while (utf8.size() < 254) utf8 += "\xc3\xa9";  // U+00E9, two bytes
    utf8 += "x";
    const std::string ascii(255, 'n');
    for (const std::string &name : {ascii, utf8}) {
        ASSERT_EQ(name.size(), 255u);
        ASSERT_EQ(mkdir(at("d" + name.substr(1)).c_str(), 0755), 0) << strerror(errno);
        const int fd = open(at(name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(close(fd), 0);
    }
    std::set<std::string> listed;
    DIR *dir = opendir(mount_.c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent *e = readdir(dir)) listed.insert(e->d_name);
    closedir(dir);
    listed.erase(".");
    listed.erase("..");
    EXPECT_EQ(listed, (std::set<std::string>{ascii, utf8, "d" + ascii.substr(1), "d" + utf8.substr(1)}));
    ASSERT_EQ(rename(at(ascii).c_str(), at(utf8 + ".").c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    ASSERT_EQ(rename(at(ascii).c_str(), at("short").c_str()), 0) << strerror(errno);
    ASSERT_EQ(rename(at("short").c_str(), at(ascii).c_str()), 0) << strerror(errno);
    errno = 0;
    EXPECT_EQ(open(at(std::string(256, 'n')).c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(mkdir(at(std::string(256, 'n')).c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);

    std::string deep = "deep";
    ASSERT_EQ(mkdir(at(deep).c_str(), 0755), 0);
    for (int level = 0; level < 125; level++) {
        deep += "/" + std::string(29, char('a' + level % 26));
        ASSERT_EQ(mkdir(at(deep).c_str(), 0755), 0) << deep.size() << ": " << strerror(errno);
    }
    EXPECT_GT(deep.size(), 3700u);
    const int fd = open(at(deep + "/f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(write_all(fd, "deep", 4));
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    EXPECT_EQ(read_file(at(deep + "/f")), "deep");
    // Past what one MI payload carries, the name is refused whole, never cut.
    const std::string too_deep = deep + "/" + std::string(255, 'z');
    errno = 0;
    EXPECT_EQ(mkdir(at(too_deep).c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG) << strerror(errno);
}

// Hard links and special files are refused as by a file system without them; symbolic links
// work. Times keep their nanoseconds, UTIME_OMIT keeps a time, and a write moves the
// modification and change times.
TEST_F(MountTest, LinksTimesInNanosecondsAndWritesMovingTheModificationTime) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    int fd = open(at("f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(close(fd), 0);
    errno = 0;
    EXPECT_EQ(link(at("f").c_str(), at("g").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(mkfifo(at("fifo").c_str(), 0644), -1);
    EXPECT_EQ(errno, EPERM);
    ASSERT_EQ(symlink("f", at("s").c_str()), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(stat(at("s").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    const struct timespec both[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("f").c_str(), both, 0), 0) << strerror(errno);
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    const struct timespec mtime_only[2] = {{0, UTIME_OMIT}, {1300000000, 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("f").c_str(), mtime_only, 0), 0) << strerror(errno);
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 5);
    const time_t now_before = time(nullptr);
    const struct timespec atime_now[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("f").c_str(), atime_now, 0), 0) << strerror(errno);
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_GE(st.st_atime, now_before);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);

    const time_t before = time(nullptr);
    fd = open(at("f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(write_all(fd, "new bytes", 9));
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before);
    EXPECT_GE(st.st_ctime, before);
    // Times set on an open file before its close (cp -p) are the ones that stay.
    fd = open(at("f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(write_all(fd, "more", 4));
    ASSERT_EQ(futimens(fd, both), 0) << strerror(errno);
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(read_file(at("f")), "morebytes");
}

// A directory's times follow every change made in it, however recently it was stat'ed (the
// daemon answers the kernel's stat of a parent from what it made there), and its own
// attribute changes show at once.
TEST_F(MountTest, DirectoryTimesFollowWhatIsMadeInIt) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0) << strerror(errno);
    ASSERT_EQ(close(open(at("d/old").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    struct Change {
        const char *what;
        int (*make)(const std::string &dir, int round);
    };
    const Change changes[] = {
        {"create", [](const std::string &d, int r) {
             return close(open((d + "/f" + std::to_string(r)).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644));
         }},
        {"mkdir", [](const std::string &d, int r) { return mkdir((d + "/s" + std::to_string(r)).c_str(), 0755); }},
        {"symlink", [](const std::string &d, int r) { return symlink("x", (d + "/l" + std::to_string(r)).c_str()); }},
        {"rename", [](const std::string &d, int r) {
             return rename((d + "/old").c_str(), (d + "/old" + std::to_string(r)).c_str()) != 0
                        ? -1
                        : rename((d + "/old" + std::to_string(r)).c_str(), (d + "/old").c_str());
         }},
        {"unlink", [](const std::string &d, int r) { return unlink((d + "/f" + std::to_string(r)).c_str()); }},
        {"rmdir", [](const std::string &d, int r) { return rmdir((d + "/s" + std::to_string(r)).c_str()); }},
    };
    const struct timespec old_times[2] = {{1000000000, 1}, {1000000000, 2}};
    for (int round = 0; round < 3; round++) {
        for (const Change &change : changes) {
            SCOPED_TRACE(std::string(change.what) + " round " + std::to_string(round));
            struct stat st {};
            ASSERT_EQ(utimensat(AT_FDCWD, at("d").c_str(), old_times, 0), 0) << strerror(errno);
            ASSERT_EQ(stat(at("d").c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
            EXPECT_EQ(st.st_mtim.tv_nsec, 2);
            const nlink_t links = st.st_nlink;
            const time_t before = time(nullptr);
            ASSERT_EQ(change.make(at("d"), round), 0) << strerror(errno);
            ASSERT_EQ(stat(at("d").c_str(), &st), 0);
            EXPECT_GE(st.st_mtime, before);
            EXPECT_GE(st.st_ctime, before);
            const std::string what = change.what;
            if (what == "mkdir") {
                EXPECT_EQ(st.st_nlink, links + 1);
            } else if (what == "rmdir") {
                EXPECT_EQ(st.st_nlink, links - 1);
            }
        }
    }
}

// A create that cannot reach the storage server fails, and leaves no empty file behind; the
// names already there stay.
TEST_F(MountTest, FailedCreateLeavesNoName) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    ASSERT_EQ(mkdir(at("kept").c_str(), 0755), 0) << strerror(errno);
    const pid_t server = service_pid("storage_server");
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    waitpid(server, nullptr, 0);
    errno = 0;
    EXPECT_EQ(open(at("kept/new").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_NE(errno, 0);
    struct stat st {};
    EXPECT_EQ(stat(at("kept/new").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    std::set<std::string> listed;
    DIR *dir = opendir(at("kept").c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent *e = readdir(dir)) listed.insert(e->d_name);
    closedir(dir);
    EXPECT_EQ(listed.count("new"), 0u);
}

TEST_F(MountTest, ContentsWrittenReadTruncatedAndRenamedWhileOpen) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    // An empty file made, seen and removed.
    const int empty = open(at("empty").c_str(), O_CREAT | O_WRONLY, 0640);
    ASSERT_GE(empty, 0) << strerror(errno);
    EXPECT_EQ(close(empty), 0);
    struct stat st {};
    ASSERT_EQ(stat(at("empty").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(unlink(at("empty").c_str()), 0);

    std::string data(3 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = char((i * 7919) >> 8);
    {
        std::ofstream out(at("big"), std::ios::binary);
        out.write(data.data(), std::streamsize(data.size()));
        ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(stat(at("big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(data.size()));
    EXPECT_EQ(read_file(at("big")), data);

    // Truncated down and up: the new tail reads as zeros.
    ASSERT_EQ(truncate(at("big").c_str(), 1000), 0) << strerror(errno);
    ASSERT_EQ(truncate(at("big").c_str(), 3000), 0) << strerror(errno);
    EXPECT_EQ(read_file(at("big")), data.substr(0, 1000) + std::string(2000, '\0'));

    // A file renamed while open keeps working under its new name.
    const int fd = open(at("big").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(at("big").c_str(), at("moved").c_str()), 0) << strerror(errno);
    ASSERT_EQ(pwrite(fd, "tail", 4, 3000), 4);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(read_file(at("moved")), data.substr(0, 1000) + std::string(2000, '\0') + "tail");
    EXPECT_EQ(unlink(at("moved").c_str()), 0);

    // So does a file whose directory is renamed, two levels up: its size and the bytes read
    // right after its close are those written, not what the appliance held before.
    ASSERT_EQ(mkdir(at("top").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("top/sub").c_str(), 0755), 0);
    const int deep = open(at("top/sub/f").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(deep, 0) << strerror(errno);
    ASSERT_TRUE(write_all(deep, data.data(), 5000));
    ASSERT_EQ(rename(at("top").c_str(), at("top2").c_str()), 0) << strerror(errno);
    ASSERT_TRUE(write_all(deep, data.data() + 5000, 10));
    ASSERT_EQ(fchmod(deep, 0600), 0) << strerror(errno);
    ASSERT_EQ(fstat(deep, &st), 0);
    EXPECT_EQ(st.st_size, 5010);
    EXPECT_EQ(close(deep), 0);
    EXPECT_EQ(read_file(at("top2/sub/f")), data.substr(0, 5010));
    ASSERT_EQ(stat(at("top2/sub/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The appliance restarts under the mount: the next request reconnects, and names made before
// are still there.
TEST_F(MountTest, ReconnectsWhenTheApplianceRestarts) {
    ASSERT_EQ(mkdir(at("kept").c_str(), 0700), 0) << strerror(errno);
    const pid_t emulator = service_pid("sorvel-appliance");
    ASSERT_GT(emulator, 0);
    std::string addr;
    {
        std::ifstream creds(services_ + "/sorvelfs.creds");
        for (std::string line; std::getline(creds, line);)
            if (line.rfind("remote=", 0) == 0) addr = line.substr(7, line.find(':') - 7);
    }
    ASSERT_FALSE(addr.empty());
    // Stop it and start it again on the same database, the address free again.
    ASSERT_EQ(kill(emulator, SIGTERM), 0);
    waitpid(emulator, nullptr, 0);
    const std::string &appliance = launcher_.appliance();
    const pid_t restarted = fork();
    ASSERT_GE(restarted, 0);
    if (restarted == 0) {
        const int fd = ::open((services_ + "/restarted.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(appliance.c_str(), "sorvel-appliance", "--addr", addr.c_str(), "--db",
              (services_ + "/appliance.db").c_str(), "--user", appliance_test::kUser, "--password-file",
              (services_ + "/password").c_str(), "--share", appliance_test::kShare, nullptr);
        _exit(127);
    }
    // The new emulator needs a moment to listen (a sanitizer build on a busy machine many);
    // each attempt before is one EIO. A mkdir always reaches the daemon (a lookup may be
    // answered from the kernel's cache).
    int rc = -1, failure = 0;
    xmtest::wait_until(
        [&] {
            rc = mkdir(at("after").c_str(), 0700);
            failure = rc != 0 ? errno : 0;
            if (rc != 0) {
                EXPECT_EQ(failure, EIO);
            }
            return rc == 0 || failure != EIO;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    EXPECT_EQ(rc, 0) << "the daemon never reached the restarted emulator: " << strerror(failure) << " "
                     << read_file(services_ + "/restarted.log");
    std::set<std::string> names;
    DIR *dir = opendir(mount_.c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent *e = readdir(dir)) names.insert(e->d_name);
    closedir(dir);
    EXPECT_EQ(names.count("kept"), 1u);
    EXPECT_EQ(names.count("after"), 1u);
    EXPECT_EQ(rmdir(at("kept").c_str()), 0);
    EXPECT_EQ(rmdir(at("after").c_str()), 0);
    // Unmount before the emulator goes, so that the daemon's last requests find it.
    std::string out;
    EXPECT_EQ(run("fusermount -u '" + mount_ + "'", &out), 0) << out;
    kill(restarted, SIGTERM);
    waitpid(restarted, nullptr, 0);
}

// A listing longer than many MI batches and many kernel buffers: every entry exactly once.
TEST_F(MountTest, ListsThousandsOfEntriesEachOnce) {
    constexpr int kEntries = 2500;
    ASSERT_EQ(mkdir(at("big").c_str(), 0755), 0) << strerror(errno);
    for (int i = 0; i < kEntries; i++) {
        const std::string name = at("big/entry-with-a-longer-name-" + std::to_string(i));
        ASSERT_EQ(symlink("t", name.c_str()), 0) << name << ": " << strerror(errno);
    }
    std::multiset<std::string> names;
    DIR *dir = opendir(at("big").c_str());
    ASSERT_NE(dir, nullptr);
    while (struct dirent *e = readdir(dir)) names.insert(e->d_name);
    closedir(dir);
    names.erase(".");
    names.erase("..");
    EXPECT_EQ(names.size(), size_t(kEntries));
    for (int i = 0; i < kEntries; i++)
        EXPECT_EQ(names.count("entry-with-a-longer-name-" + std::to_string(i)), 1u) << i;
}

// A file past the 256 MiB BLOB boundary, compared with the same bytes written to a local
// file. SORVELFS_MOUNT_LARGE_MIB sets the size (the soak run takes 600 MiB).
TEST_F(MountTest, LargeFileAcrossTheBlobBoundaryMatchesALocalCopy) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    const char *env = std::getenv("SORVELFS_MOUNT_LARGE_MIB");
    const uint64_t mib = env != nullptr && std::atoi(env) > 0 ? uint64_t(std::atoi(env)) : 257;
    const std::string local = dir_.path() + "/large.local";
    const int out = open(at("large").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    const int copy = open(local.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(out, 0) << strerror(errno);
    ASSERT_GE(copy, 0) << strerror(errno);
    // An odd write size, so that writes straddle the boundary instead of meeting it.
    std::vector<char> chunk((1 << 20) + 4093);
    for (uint64_t done = 0; done < (mib << 20);) {
        const size_t n = size_t(std::min<uint64_t>(chunk.size(), (mib << 20) - done));
        fill_pattern(1, done, chunk.data(), n);
        ASSERT_TRUE(write_all(out, chunk.data(), n)) << "at " << done << ": " << strerror(errno);
        ASSERT_TRUE(write_all(copy, chunk.data(), n)) << strerror(errno);
        done += n;
    }
    ASSERT_EQ(close(out), 0) << strerror(errno);
    ASSERT_EQ(close(copy), 0);
    struct stat st {};
    ASSERT_EQ(stat(at("large").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), mib << 20);
    EXPECT_EQ(compare_files(local, at("large")), "");

    // Reads that cross the boundary from a fresh open, at odd offsets around it.
    const int in = open(at("large").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    constexpr off_t kBoundary = off_t(256) << 20;
    for (const off_t start : {kBoundary - 1, kBoundary - 70000, kBoundary - 4096, kBoundary + 1}) {
        std::vector<char> want(200000), got(200000);
        fill_pattern(1, uint64_t(start), want.data(), want.size());
        ASSERT_EQ(pread(in, got.data(), got.size(), start), ssize_t(got.size())) << start;
        EXPECT_TRUE(want == got) << "bytes differ reading at " << start;
    }
    // Small reads hopping between the BLOBs (random reads: one block each, over a storage
    // connection per BLOB), and back to blocks read before.
    const off_t size = off_t(mib << 20), blobs = (size + kBoundary - 1) / kBoundary;
    std::vector<off_t> hops;
    for (off_t i = 0; i < 40; i++) {
        const off_t base = (i % blobs) * kBoundary, span = std::min(kBoundary, size - base) - 8192;
        hops.push_back(base + (i * 7919 * 4096 + i * 13) % span);
    }
    for (int round = 0; round < 2; round++) {
        for (const off_t start : hops) {
            char want[5000], got[5000];
            fill_pattern(1, uint64_t(start), want, sizeof want);
            ASSERT_EQ(pread(in, got, sizeof got, start), ssize_t(sizeof got)) << start;
            EXPECT_EQ(std::memcmp(want, got, sizeof got), 0) << "bytes differ reading at " << start;
        }
    }
    close(in);
    EXPECT_EQ(unlink(at("large").c_str()), 0);
}

// Sequential reads fetch the next window over a second storage connection while the current
// one comes in: a write between the two windows is seen by the reads after it, and a close
// while windows are still fetched succeeds and leaves the file whole.
TEST_F(MountTest, ReadAheadOverTwoConnectionsSeesAWriteAndEndsAtAClose) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    constexpr size_t kBytes = 40u << 20, kPiece = 128u << 10;
    std::string want(kBytes, '\0');
    fill_pattern(2, 0, want.data(), want.size());
    const int out = open(at("windows").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(out, 0) << strerror(errno);
    ASSERT_TRUE(write_all(out, want.data(), want.size())) << strerror(errno);
    ASSERT_EQ(close(out), 0) << strerror(errno);

    const int fd = open(at("windows").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<char> got(kPiece);
    size_t at_byte = 0;
    for (; at_byte < (2u << 20); at_byte += kPiece) {  // the second window is on its way now
        ASSERT_EQ(pread(fd, got.data(), kPiece, off_t(at_byte)), ssize_t(kPiece)) << at_byte;
        ASSERT_EQ(0, std::memcmp(got.data(), want.data() + at_byte, kPiece)) << at_byte;
    }
    const size_t patched = (36u << 20) + 3;  // in the window the second connection reads next
    const std::string patch(4096, 'W');
    ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), off_t(patched)), ssize_t(patch.size())) << strerror(errno);
    want.replace(patched, patch.size(), patch);
    for (; at_byte < kBytes; at_byte += kPiece) {
        ASSERT_EQ(pread(fd, got.data(), kPiece, off_t(at_byte)), ssize_t(kPiece)) << at_byte;
        ASSERT_EQ(0, std::memcmp(got.data(), want.data() + at_byte, kPiece)) << "bytes differ at " << at_byte;
    }
    ASSERT_EQ(close(fd), 0) << strerror(errno);

    for (int round = 0; round < 3; round++) {  // closes while both connections fetch
        const int in = open(at("windows").c_str(), O_RDONLY);
        ASSERT_GE(in, 0) << strerror(errno);
        for (size_t o = 0; o < 4 * kPiece; o += kPiece)
            ASSERT_EQ(read(in, got.data(), kPiece), ssize_t(kPiece)) << round;
        EXPECT_EQ(close(in), 0) << strerror(errno);
    }
    EXPECT_EQ(read_file(at("windows")), want);
}

// Through one descriptor, inside the window just read (and the windows read ahead of it): a
// write is seen by the next read, a truncation shortens what reads return and drops what was
// fetched past it, and growing the file again reads zeros there; the file then holds exactly
// what a local model of the same calls holds.
TEST_F(MountTest, TruncationsAndWritesInsideTheReadAheadWindows) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    constexpr size_t kBytes = 40u << 20, kPiece = 128u << 10;
    std::string want(kBytes, '\0');
    fill_pattern(4, 0, want.data(), want.size());
    const int out = open(at("cut").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(out, 0) << strerror(errno);
    ASSERT_TRUE(write_all(out, want.data(), want.size())) << strerror(errno);
    ASSERT_EQ(close(out), 0) << strerror(errno);

    const int fd = open(at("cut").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<char> got(kPiece);
    const auto expect_read = [&](size_t o, size_t n) {
        std::vector<char> buf(n);
        const ssize_t done = pread(fd, buf.data(), n, off_t(o));
        const size_t wanted = o >= want.size() ? 0 : std::min(n, want.size() - o);
        ASSERT_EQ(done, ssize_t(wanted)) << "at " << o;
        EXPECT_EQ(0, std::memcmp(buf.data(), want.data() + std::min(o, want.size()), wanted)) << "bytes differ at " << o;
    };
    for (size_t o = 0; o < (1u << 20); o += kPiece) expect_read(o, kPiece);  // windows ahead start

    const std::string patch(5000, 'P');
    ASSERT_EQ(pwrite(fd, patch.data(), patch.size(), off_t((2u << 20) + 5)), ssize_t(patch.size()));
    want.replace((2u << 20) + 5, patch.size(), patch);
    expect_read(2u << 20, kPiece);  // the write, inside the window read before it
    expect_read(20u << 20, kPiece);  // a window read ahead, untouched by the write

    ASSERT_EQ(ftruncate(fd, off_t((3u << 20) + 17)), 0) << strerror(errno);
    want.resize((3u << 20) + 17);
    expect_read(3u << 20, kPiece);  // 17 bytes: the cut inside the window
    expect_read(20u << 20, kPiece);  // nothing: the window fetched ahead is gone

    ASSERT_EQ(ftruncate(fd, off_t(24u << 20)), 0) << strerror(errno);
    want.resize(24u << 20, '\0');
    expect_read(3u << 20, kPiece);  // the old cut, then zeros
    expect_read(20u << 20, kPiece);  // zeros where the old bytes were
    ASSERT_EQ(pwrite(fd, "tail", 4, off_t((23u << 20) + 1)), 4);
    want.replace((23u << 20) + 1, 4, "tail");
    for (size_t o = 0; o < want.size(); o += kPiece) expect_read(o, kPiece);
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    EXPECT_EQ(read_file(at("cut")), want);
    EXPECT_EQ(unlink(at("cut").c_str()), 0);
}

// A seeded run of random calls on one file, as a file-system exerciser makes them: writes of
// one byte to a MiB anywhere (past the end too), truncations both ways, reads through the
// writing descriptor and through a second one, fsyncs, and both descriptors closed and opened
// again. After every call the size, and after every read the bytes, are those of a local
// model of the same calls; so is the whole file at the end.
TEST_F(MountTest, RandomCallsThroughTwoDescriptorsMatchALocalModel) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    constexpr size_t kSpan = 6u << 20;
    constexpr size_t kWrites[] = {1, 7, 512, 4096, 65536, 131072 + 3, 300000, 1u << 20};
    constexpr size_t kReads[] = {1, 100, 4096, 65536, 1u << 20};
    std::mt19937_64 random(20261217);
    const auto pick = [&](size_t n) { return size_t(random() % n); };
    const std::string path = at("exercised");
    int writer = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(writer, 0) << strerror(errno);
    ASSERT_GE(reader, 0) << strerror(errno);
    std::string model;
    std::vector<char> buffer(1u << 20);
    for (int call = 0; call < 600; ++call) {
        const size_t kind = pick(100);
        std::string what;
        if (kind < 45) {
            const size_t o = pick(kSpan), n = kWrites[pick(std::size(kWrites))];
            std::string data(n, char(pick(256)));
            if (pick(3) != 0) fill_pattern(uint64_t(call), o, data.data(), n);
            what = "pwrite " + std::to_string(n) + " at " + std::to_string(o);
            ASSERT_EQ(pwrite(writer, data.data(), n, off_t(o)), ssize_t(n)) << what << ": " << strerror(errno);
            if (model.size() < o + n) model.resize(o + n, '\0');
            model.replace(o, n, data);
        } else if (kind < 55) {
            const size_t n = pick(kSpan);
            what = "ftruncate to " + std::to_string(n);
            ASSERT_EQ(ftruncate(writer, off_t(n)), 0) << what << ": " << strerror(errno);
            model.resize(n, '\0');
        } else if (kind < 90) {
            const size_t o = model.empty() ? 0 : pick(model.size()), n = kReads[pick(std::size(kReads))];
            const bool second = pick(2) == 0;
            what = std::string(second ? "second descriptor " : "") + "pread " + std::to_string(n) + " at " +
                   std::to_string(o);
            const ssize_t got = pread(second ? reader : writer, buffer.data(), n, off_t(o));
            const size_t want = o >= model.size() ? 0 : std::min(n, model.size() - o);
            ASSERT_EQ(got, ssize_t(want)) << "call " << call << ", " << what << ": " << strerror(errno);
            ASSERT_EQ(0, std::memcmp(buffer.data(), model.data() + o, want)) << "call " << call << ", " << what;
        } else if (kind < 96) {
            what = "fsync";
            ASSERT_EQ(fsync(writer), 0) << strerror(errno);
        } else {
            what = "close and open again";
            ASSERT_EQ(close(writer), 0) << "call " << call << ": " << strerror(errno);
            ASSERT_EQ(close(reader), 0) << strerror(errno);
            writer = open(path.c_str(), O_RDWR);
            reader = open(path.c_str(), O_RDONLY);
            ASSERT_GE(writer, 0) << strerror(errno);
            ASSERT_GE(reader, 0) << strerror(errno);
        }
        struct stat st {};
        ASSERT_EQ(fstat(reader, &st), 0) << strerror(errno);
        ASSERT_EQ(uint64_t(st.st_size), model.size()) << "call " << call << ", after " << what;
    }
    EXPECT_EQ(close(reader), 0) << strerror(errno);
    EXPECT_EQ(close(writer), 0) << strerror(errno);
    EXPECT_TRUE(read_file(path) == model) << "the file differs from the model at the end";
    EXPECT_EQ(unlink(path.c_str()), 0);
}

// Writers and readers at once: on many files (one writer each, readers of finished files)
// and on one file (writers on their own regions through their own descriptors, readers
// seeing each byte either as it was or as written).
TEST_F(MountTest, ConcurrentReadersAndWritersOnOneFileAndOnMany) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    constexpr int kThreads = 4;
    constexpr size_t kBytes = 2 << 20;
    std::vector<std::string> errors(2 * kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                const std::string name = at("many-" + std::to_string(t));
                std::string data(kBytes, '\0');
                fill_pattern(uint64_t(10 + t), 0, data.data(), data.size());
                const int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                if (fd < 0 || !write_all(fd, data.data(), data.size()) || close(fd) != 0) {
                    errors[size_t(t)] = name + ": " + strerror(errno);
                    return;
                }
                // Read back twice while the other threads still write.
                for (int pass = 0; pass < 2; pass++)
                    if (read_file(name) != data) errors[size_t(t)] = name + " read back wrong";
            });
        for (auto &t : threads) t.join();
    }
    for (const auto &e : errors) EXPECT_EQ(e, "");

    // One file: a known old content, then each writer replaces its own quarter.
    std::string old(kBytes, 'o');
    {
        const int fd = open(at("one").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(write_all(fd, old.data(), old.size()));
        ASSERT_EQ(close(fd), 0);
    }
    const size_t region = kBytes / kThreads;
    auto written = [&](size_t offset) { return char('a' + offset / region); };
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {  // writer
                const int fd = open(at("one").c_str(), O_WRONLY);
                const std::string data(region, written(size_t(t) * region));
                bool ok = fd >= 0;
                for (size_t at = 0; ok && at < region; at += 65536)
                    ok = pwrite(fd, data.data(), 65536, off_t(size_t(t) * region + at)) == 65536;
                if (!ok || close(fd) != 0) errors[size_t(t)] = std::string("writer: ") + strerror(errno);
            });
            threads.emplace_back([&, t] {  // reader
                const int fd = open(at("one").c_str(), O_RDONLY);
                std::vector<char> buf(kBytes);
                for (int pass = 0; fd >= 0 && pass < 3 && errors[size_t(kThreads + t)].empty(); pass++) {
                    const ssize_t n = pread(fd, buf.data(), buf.size(), 0);
                    if (n < 0) errors[size_t(kThreads + t)] = std::string("reader: ") + strerror(errno);
                    for (ssize_t i = 0; i < n; i++)
                        if (buf[size_t(i)] != 'o' && buf[size_t(i)] != written(size_t(i))) {
                            errors[size_t(kThreads + t)] = "reader saw a foreign byte at " + std::to_string(i);
                            break;
                        }
                }
                if (fd < 0) errors[size_t(kThreads + t)] = std::string("reader open: ") + strerror(errno);
                else close(fd);
            });
        }
        for (auto &t : threads) t.join();
    }
    for (const auto &e : errors) EXPECT_EQ(e, "");
    std::string want(kBytes, '\0');
    for (size_t i = 0; i < kBytes; i++) want[i] = written(i);
    EXPECT_TRUE(read_file(at("one")) == want) << "the file does not hold every writer's region";
}

// A file replaced again and again by a rename over it (the way editors and installers
// update a file) while other threads read it by name: every read that opened the file gets
// one whole version, old or new, and an open descriptor never fails. libfuse hides the old
// file while it is open and unlinks it at the release it counts as the last, also while other
// opens of it are on their way; the daemon keeps it for those. An open racing a replacement
// may still find no file (ENOENT): libfuse 2.9 resolves the name per request.
TEST_F(MountTest, AFileReplacedByRenamesWhileReadReadsWholeVersions) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    const auto version = [](int i) {
        std::string data(size_t(3000 + (i % 5) * 9000), '\0');
        fill_pattern(uint64_t(300 + i), 0, data.data(), data.size());
        std::memcpy(data.data(), &i, sizeof i);
        return data;
    };
    const auto write_version = [&](const std::string &name, int i) {
        const std::string data = version(i);
        const int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        return fd >= 0 && write_all(fd, data.data(), data.size()) && close(fd) == 0;
    };
    ASSERT_TRUE(write_version(at("target"), 0)) << strerror(errno);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, missing{0};
    std::vector<std::string> errors(4);
    std::vector<std::thread> readers;
    for (size_t t = 0; t < 3; t++)
        readers.emplace_back([&, t] {
            std::vector<char> buf(64 << 10);
            while (!done && errors[t].empty()) {
                const int fd = open(at("target").c_str(), O_RDONLY);
                if (fd < 0) {
                    if (errno == ENOENT) missing++;
                    else errors[t] = std::string("open: ") + strerror(errno);
                    continue;
                }
                struct stat st {};
                std::string got;
                ssize_t n = fstat(fd, &st) == 0 ? 1 : -1;
                while (n > 0) {
                    n = read(fd, buf.data(), buf.size());
                    if (n > 0) got.append(buf.data(), size_t(n));
                }
                if (n < 0) errors[t] = std::string("fstat or read: ") + strerror(errno);
                close(fd);
                int i = -1;
                if (got.size() >= sizeof i) std::memcpy(&i, got.data(), sizeof i);
                if (n == 0 && (i < 0 || got != version(i)))
                    errors[t] = "a read of " + std::to_string(got.size()) + " bytes is no whole version";
                reads++;
            }
        });
    for (int i = 1; i <= 150 && errors[3].empty(); i++)
        if (!write_version(at("target.tmp"), i) || rename(at("target.tmp").c_str(), at("target").c_str()) != 0)
            errors[3] = std::string("writer: ") + strerror(errno);
    done = true;
    for (auto &t : readers) t.join();
    for (const auto &e : errors) EXPECT_EQ(e, "");
    EXPECT_GT(reads, 150);
    EXPECT_EQ(read_file(at("target")), version(150));
}

// A directory removed with a file in it still open (rm -rf while a program holds a log open):
// the removal succeeds, the file is read and written through its descriptor and closes
// without an error, and nothing of it stays in the share. libfuse hides such a file beside
// its name, where it kept the directory from being removed (ENOTEMPTY).
TEST_F(MountTest, ADirectoryIsRemovedWhileAFileInItIsOpen) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    ASSERT_EQ(mkdir(at("gone").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("gone/sub").c_str(), 0755), 0);
    const int fd = open(at("gone/sub/log").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(write_all(fd, "first ", 6));
    ASSERT_EQ(unlink(at("gone/sub/log").c_str()), 0) << strerror(errno);
    ASSERT_EQ(rmdir(at("gone/sub").c_str()), 0) << strerror(errno);
    ASSERT_EQ(rmdir(at("gone").c_str()), 0) << strerror(errno);
    ASSERT_TRUE(write_all(fd, "second", 6)) << strerror(errno);
    char back[12] = {};
    EXPECT_EQ(pread(fd, back, sizeof back, 0), ssize_t(sizeof back)) << strerror(errno);
    EXPECT_EQ(std::string(back, sizeof back), "first second");
    EXPECT_EQ(close(fd), 0) << strerror(errno);
    struct stat st {};
    EXPECT_EQ(stat(at("gone").c_str(), &st), -1);
    // The kernel hands the close's release over after close returns.
    std::vector<std::string> left;
    xmtest::wait_until([&] {
        left.clear();
        for (const auto &entry : fs::recursive_directory_iterator(mount_))
            if (entry.is_regular_file()) left.push_back(entry.path().string());
        return left.empty();
    });
    EXPECT_TRUE(left.empty()) << "still in the share a minute after the close: " << left.front();
}

// The same tree copied in twice: the second copy reads back whole, and the store's unique
// bytes barely grow while its input bytes double.
TEST_F(MountTest, TreeCopiedInTwiceIsDeduplicatedOnTheServer) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    const std::string tree = dir_.path() + "/tree";
    uint64_t tree_bytes = 0;
    for (int d = 0; d < 3; d++) {
        fs::create_directories(tree + "/d" + std::to_string(d));
        for (int f = 0; f < 6; f++) {
            std::string data(size_t(100000 + 150000 * f), '\0');
            fill_pattern(uint64_t(100 + d * 10 + f), 0, data.data(), data.size());
            std::ofstream(tree + "/d" + std::to_string(d) + "/f" + std::to_string(f), std::ios::binary) << data;
            tree_bytes += data.size();
        }
    }
    std::string out;
    ASSERT_EQ(run("cp -r '" + tree + "' '" + at("first") + "'", &out), 0) << out;
    const appliance::Report once = store_report();
    ASSERT_EQ(run("cp -r '" + tree + "' '" + at("second") + "'", &out), 0) << out;
    const appliance::Report twice = store_report();
    for (const char *copy : {"first", "second"})
        EXPECT_EQ(run("diff -r '" + tree + "' '" + at(copy) + "'", &out), 0) << copy << ": " << out;

    EXPECT_GE(once.input_bytes, tree_bytes);
    EXPECT_GE(twice.input_bytes - once.input_bytes, tree_bytes);
    EXPECT_GE(once.unique_bytes, tree_bytes / 2) << "the first copy cannot be mostly duplicate";
    EXPECT_LT(twice.unique_bytes - once.unique_bytes, tree_bytes / 20)
        << "unique bytes " << once.unique_bytes << " -> " << twice.unique_bytes << " for " << tree_bytes;
}

// Truncation to a larger size gives zeros; sizes and times follow writes, truncations and
// utimensat (both times at once: the library's high-level layer drops a one-sided change); chmod and chown on a file, and the kernel's own permission check
// (default_permissions) refusing another user.
TEST_F(MountTest, FileSizesTimesAndPermissions) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    const int fd = open(at("f").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(write_all(fd, "0123456789", 10));
    ASSERT_EQ(ftruncate(fd, 4), 0) << strerror(errno);
    ASSERT_EQ(ftruncate(fd, 9000), 0) << strerror(errno);
    ASSERT_EQ(close(fd), 0);
    struct stat st {};
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 9000);
    EXPECT_EQ(read_file(at("f")), "0123" + std::string(8996, '\0'));

    const struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0) << strerror(errno);
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(st.st_mtime, 1200000000);
    // A truncation moves the modification time to now.
    const time_t before = time(nullptr);
    ASSERT_EQ(truncate(at("f").c_str(), 100), 0) << strerror(errno);
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100);
    EXPECT_GE(st.st_mtime, before - 1);

    ASSERT_EQ(chmod(at("f").c_str(), 0640), 0) << strerror(errno);
    ASSERT_EQ(chown(at("f").c_str(), 4321, 4321), 0) << strerror(errno);
    ASSERT_EQ(stat(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
    // The mount admits only its owner (no allow_other), so the caller stays uid 0 and gives up
    // the capabilities that pass over permission bits: the kernel then checks the mode bits
    // itself. Group 4321 may read, not write; others may do neither.
    struct Case {
        bool in_group;
        int flags;
        int expect;
    };
    for (const Case c : {Case{true, O_RDONLY, 0}, Case{true, O_WRONLY, EACCES}, Case{false, O_RDONLY, EACCES}}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const gid_t group = 4321;
            if (setgroups(c.in_group ? 1 : 0, &group) != 0) _exit(100);
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct caps[2]{};
            if (syscall(SYS_capget, &header, caps) != 0) _exit(101);
            for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                caps[cap / 32].effective &= ~(1u << (cap % 32));
            if (syscall(SYS_capset, &header, caps) != 0) _exit(102);
            const int got = open(at("f").c_str(), c.flags);
            _exit(got >= 0 ? 0 : errno);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expect) << "in group " << c.in_group << ", flags " << c.flags;
    }
    EXPECT_EQ(unlink(at("f").c_str()), 0);
}

// A name's inode number is the appliance's number for it: the same from a stat by name, from
// fstat after an open, from the listing and from the create's own fstat, also after the kernel
// forgot the node (its dentries and inodes dropped) and after a remount (libfuse's node ids
// start again). cp -a out of the mount compares stat and fstat and skips a file whose number
// changed between them as "replaced while being copied".
TEST_F(MountTest, InodeNumbersStayAcrossForgetsOpensListingsAndRemounts) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0) << strerror(errno);
    std::map<std::string, ino_t> created;  // from the creating handle's fstat
    for (int i = 0; i < 20; i++) {
        const std::string name = "d/f" + std::to_string(i);
        const int fd = open(at(name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(write_all(fd, name.data(), name.size()));
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        created[name] = st.st_ino;
        ASSERT_EQ(close(fd), 0);
    }
    ASSERT_EQ(symlink("f0", at("d/link").c_str()), 0) << strerror(errno);
    ASSERT_EQ(mkdir(at("d/sub").c_str(), 0755), 0) << strerror(errno);
    const auto by_name = [&](const std::string &name) {
        struct stat st {};
        EXPECT_EQ(lstat(at(name).c_str(), &st), 0) << name << ": " << strerror(errno);
        return st.st_ino;
    };
    const auto opened = [&](const std::string &name) {
        const int fd = open(at(name).c_str(), O_RDONLY | O_NOFOLLOW | (name == "d/sub" ? O_DIRECTORY : 0));
        EXPECT_GE(fd, 0) << name << ": " << strerror(errno);
        struct stat st {};
        EXPECT_EQ(fstat(fd, &st), 0);
        close(fd);
        return st.st_ino;
    };
    const auto listed = [&] {
        std::map<std::string, ino_t> inos;
        DIR *dir = opendir(at("d").c_str());
        EXPECT_NE(dir, nullptr);
        while (struct dirent *e = dir != nullptr ? readdir(dir) : nullptr)
            if (e->d_name[0] != '.') inos["d/" + std::string(e->d_name)] = e->d_ino;
        if (dir != nullptr) closedir(dir);
        return inos;
    };
    // The kernel forgets every node it holds no reference to (FUSE_FORGET reaches the daemon).
    // Only dentries and inodes are dropped, never the page cache, and only a few times.
    const auto forget = [] {
        sync();
        std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
    };
    std::map<std::string, ino_t> first;
    for (const auto &[name, ino] : created) {
        first[name] = by_name(name);
        EXPECT_EQ(first[name], ino) << name << ": the create's fstat and a later stat differ";
    }
    first["d/link"] = by_name("d/link");
    first["d/sub"] = by_name("d/sub");
    std::set<ino_t> distinct;
    for (const auto &[name, ino] : first) {
        EXPECT_NE(ino, 0u) << name;
        distinct.insert(ino);
    }
    EXPECT_EQ(distinct.size(), first.size()) << "two names share an inode number";
    EXPECT_EQ(listed(), first) << "the listing's numbers differ from the stats'";

    struct Step {
        const char *what;
        std::function<void()> before;
    };
    for (const Step &step : {Step{"forgotten nodes", forget}, Step{"a remount", [&] { remount(); }}}) {
        step.before();
        // Names in reverse order: a node id handed out afresh would follow the order of lookups.
        for (auto it = first.rbegin(); it != first.rend(); ++it) {
            if (it->first != "d/link") {
                EXPECT_EQ(opened(it->first), it->second) << it->first << " after " << step.what << ": fstat";
            }
        }
        forget();
        for (auto it = first.rbegin(); it != first.rend(); ++it)
            EXPECT_EQ(by_name(it->first), it->second) << it->first << " after " << step.what << ": stat";
        EXPECT_EQ(listed(), first) << "the listing after " << step.what;
    }
}

// The storage server killed under an open file: closing it reports EIO instead of success.
TEST_F(MountTest, CloseReportsEioWhenTheStorageServerDied) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    const int fd = open(at("lost").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<char> data(3 << 20);
    fill_pattern(7, 0, data.data(), data.size());
    ASSERT_TRUE(write_all(fd, data.data(), data.size())) << strerror(errno);
    const pid_t server = service_pid("storage_server");
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
    waitpid(server, nullptr, 0);
    // Whatever is still to write may fail already; close must not report success.
    (void)!write(fd, data.data(), 4096);
    errno = 0;
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EIO);
}

// The appliance grants no space: write(2) reports ENOSPC, and name operations still work.
class FullApplianceMountTest : public MountTest {
 protected:
    FullApplianceMountTest() { launch_options_ = " --quota 0"; }
};

TEST_F(FullApplianceMountTest, WriteReportsEnospc) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    const int fd = open(at("full").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::vector<char> data(1 << 20, 'x');
    errno = 0;
    EXPECT_EQ(write(fd, data.data(), data.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
    ASSERT_EQ(mkdir(at("still").c_str(), 0755), 0) << strerror(errno);
    EXPECT_EQ(rmdir(at("still").c_str()), 0);
}

// A copy of many small files as cp -a makes it (create, write, times, mode, close): every
// close reports success, and every file reads back as written.
TEST_F(MountTest, SmallFilesCopiedLikeCpCloseWithoutErrorAndReadBack) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    ASSERT_EQ(mkdir(at("tree").c_str(), 0755), 0) << strerror(errno);
    constexpr int kFiles = 40;
    const auto size_of = [](int i) { return size_t(1 + (i * 7919) % 70000); };
    for (int i = 0; i < kFiles; i++) {
        std::vector<char> data(size_of(i));
        fill_pattern(uint64_t(1000 + i), 0, data.data(), data.size());
        const std::string name = at("tree/f" + std::to_string(i));
        const int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
        ASSERT_TRUE(write_all(fd, data.data(), data.size())) << name << ": " << strerror(errno);
        const struct timespec times[2] = {{1000000 + i, 0}, {2000000 + i, 0}};
        EXPECT_EQ(futimens(fd, times), 0) << name << ": " << strerror(errno);
        EXPECT_EQ(fchmod(fd, 0644), 0) << name << ": " << strerror(errno);
        ASSERT_EQ(close(fd), 0) << name << ": " << strerror(errno);
    }
    for (int i = 0; i < kFiles; i++) {
        const std::string name = at("tree/f" + std::to_string(i));
        std::vector<char> want(size_of(i));
        fill_pattern(uint64_t(1000 + i), 0, want.data(), want.size());
        const std::string local = dir_.path() + "/small";
        std::ofstream(local, std::ios::binary | std::ios::trunc).write(want.data(), std::streamsize(want.size()));
        EXPECT_EQ(compare_files(local, name), "") << name;
    }
}

// Files read back after a remount (nothing in the kernel's or the daemon's caches), as cp reads
// them: stat, open, reads up to the one that returns nothing, close. Each asks the appliance for
// its one extent once and for nothing past its end, and its bytes come back.
TEST_F(MountTest, SmallFilesReadAfterARemountAskForTheirOneExtentOnce) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    ASSERT_EQ(mkdir(at("r").c_str(), 0755), 0) << strerror(errno);
    const std::vector<size_t> sizes = {1, 4095, 4096, 70000, 131072, 131073, 200000};
    for (size_t i = 0; i < sizes.size(); i++) {
        std::vector<char> data(sizes[i]);
        fill_pattern(uint64_t(500 + i), 0, data.data(), data.size());
        const int fd = open(at("r/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(write_all(fd, data.data(), data.size()));
        ASSERT_EQ(close(fd), 0) << strerror(errno);
    }
    {
        const int fd = open(at("first").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(write_all(fd, "1", 1));
        ASSERT_EQ(close(fd), 0) << strerror(errno);
    }
    ASSERT_NO_FATAL_FAILURE(remount());
    const pid_t emulator = service_pid("sorvel-appliance");
    ASSERT_GT(emulator, 0);
    // The emulator's count of MI_DSTX_GET_EXTENT so far, from the report SIGUSR1 asks for.
    const auto extents_asked = [&] {
        const std::string log = services_ + "/sorvel-appliance.log";
        const size_t before = read_file(log).size();
        EXPECT_EQ(kill(emulator, SIGUSR1), 0);
        std::string text;
        // A loaded machine may take seconds to answer.
        EXPECT_TRUE(xmtest::wait_until([&] {
            text = read_file(log).substr(before);
            return text.find("served 0x2000001d ") != std::string::npos;
        })) << "the emulator wrote no report within a minute of SIGUSR1";
        const size_t at_count = text.find("served 0x2000001d ");
        return at_count == std::string::npos ? -1L : std::stol(text.substr(at_count + 18));
    };
    // The first open after the mount makes the storage connection, which may take longer than
    // the kernel keeps the attributes of the lookup before it: then the open asks again, and
    // reads as it would without them. Later opens take a kept connection.
    {
        const int fd = open(at("first").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        char c = 0;
        EXPECT_EQ(read(fd, &c, 1), 1);
        ASSERT_EQ(close(fd), 0);
    }
    struct stat st {};
    ASSERT_EQ(stat(at("r").c_str(), &st), 0);
    long asked = extents_asked();
    for (size_t i = 0; i < sizes.size(); i++) {
        const std::string name = at("r/f" + std::to_string(i));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(stat(name.c_str(), &st), 0) << strerror(errno);
        EXPECT_EQ(size_t(st.st_size), sizes[i]);
        const int fd = open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << strerror(errno);
        std::vector<char> got, buffer(128 << 10);
        for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) != 0;) {
            ASSERT_GT(n, 0) << strerror(errno);
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(size_t(st.st_size), sizes[i]);
        ASSERT_EQ(close(fd), 0);
        std::vector<char> want(sizes[i]);
        fill_pattern(uint64_t(500 + i), 0, want.data(), want.size());
        EXPECT_TRUE(got == want) << name << ": " << got.size() << " bytes of " << want.size();
        // The lookup's attributes answer for a second: a machine so loaded that the file took
        // half of it may have outlived them, and then the read asks past the end as well.
        const bool quick = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500);
        const long now = extents_asked();
        EXPECT_EQ(now - asked, quick ? 1 : std::min(now - asked, 2L)) << name << ", " << sizes[i] << " bytes";
        asked = now;
    }
}

// cp -a of a tree: each file's bytes, mode, owner and times to the nanosecond arrive, and so do
// the directories' and a symbolic link's.
TEST_F(MountTest, CpArchiveKeepsModesOwnersAndNanosecondTimes) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    const std::string local = dir_.path() + "/tree";
    fs::create_directories(local + "/sub");
    struct Entry {
        std::string name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        struct timespec mtime;
    };
    const std::vector<Entry> files = {{"a", 0640, 4321, 1234, {1500000000, 123456789}},
                                      {"sub/b", 0755, 0, 0, {1600000000, 1}},
                                      {"sub/c", 0600, 1000, 100, {1700000000, 999999999}}};
    for (const Entry &e : files) {
        std::ofstream(local + "/" + e.name) << "contents of " << e.name;
        ASSERT_EQ(chmod((local + "/" + e.name).c_str(), e.mode), 0);
        ASSERT_EQ(chown((local + "/" + e.name).c_str(), e.uid, e.gid), 0) << strerror(errno);
        const struct timespec t[2] = {{1400000000, 5}, e.mtime};
        ASSERT_EQ(utimensat(AT_FDCWD, (local + "/" + e.name).c_str(), t, 0), 0);
    }
    ASSERT_EQ(symlink("sub/b", (local + "/link").c_str()), 0);
    const struct timespec dir_times[2] = {{1400000000, 5}, {1450000000, 424242}};
    ASSERT_EQ(utimensat(AT_FDCWD, (local + "/sub").c_str(), dir_times, 0), 0);
    std::string out;
    ASSERT_EQ(run("cp -a '" + local + "' '" + at("copy") + "'", &out), 0) << out;
    for (const std::string name : {"a", "sub/b", "sub/c", "link", "sub"}) {
        SCOPED_TRACE(name);
        struct stat want {}, got {};
        ASSERT_EQ(lstat((local + "/" + name).c_str(), &want), 0);
        ASSERT_EQ(lstat(at("copy/" + name).c_str(), &got), 0) << strerror(errno);
        EXPECT_EQ(got.st_mode, want.st_mode);
        EXPECT_EQ(got.st_uid, want.st_uid);
        EXPECT_EQ(got.st_gid, want.st_gid);
        EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
        EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
        if (!S_ISDIR(want.st_mode)) {
            EXPECT_EQ(got.st_size, want.st_size);
        }
        if (S_ISREG(want.st_mode)) {
            EXPECT_EQ(compare_files(local + "/" + name, at("copy/" + name)), "");
        }
    }
}

// A mount whose daemon logs every operation it serves (the test mounts it).
class TracedMountTest : public MountTest {
 protected:
    TracedMountTest() { mount_in_setup_ = false; }

    // `settings`: more lines of the daemon's configuration file.
    void mount_traced(const std::string &settings = "") {
        fs::create_directories(dir_.path() + "/home/kestovafs");
        std::ofstream(dir_.path() + "/home/kestovafs/ZENTAVOPlugin.conf") << "DEBUG_LEVEL=TRACE\n" << settings;
        start_daemon();
        await_mount();
    }

    // Unmounts and counts the lines of the daemon's log that contain `text`, before the first
    // line that contains `until` when one is given.
    size_t unmount_and_count(const std::string &text, const std::string &until = "") {
        std::string out;
        EXPECT_EQ(run("fusermount -u '" + mount_ + "'", &out), 0) << out;
        waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
        size_t n = 0;
        for (const auto &entry : fs::recursive_directory_iterator(dir_.path() + "/home")) {
            if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
            std::istringstream lines(read_file(entry.path()));
            for (std::string line; std::getline(lines, line);) {
                if (!until.empty() && line.find(until) != std::string::npos) break;
                n += line.find(text) != std::string::npos;
            }
        }
        return n;
    }
};

// The share keeps no extended attributes: setting one, an access ACL as cp -a does, fails with
// EOPNOTSUPP on files and directories every time, and the file stays as it was.
TEST_F(TracedMountTest, ExtendedAttributesAreRefusedEveryTime) {
    mount_traced();
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0) << strerror(errno);
    const int fd = open(at("d/f").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0640);
    ASSERT_GE(fd, 0) << strerror(errno);
    // An access ACL in the kernel's form (version 2, then tag, permissions and id per entry):
    // owner rw-, user 1000 r--, group r--, mask r--, others none.
    struct AclEntry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const struct {
        uint32_t version = 2;
        AclEntry entries[5] = {{0x01, 6, uint32_t(-1)}, {0x02, 4, 1000}, {0x04, 4, uint32_t(-1)},
                               {0x10, 4, uint32_t(-1)}, {0x20, 0, uint32_t(-1)}};
    } acl;
    const struct {
        std::string path;
        const char *name;
        const void *value;
        size_t size;
    } cases[] = {{at("d/f"), "user.a", "1", 1},
                 {at("d"), "user.b", "", 0},
                 {at("d/f"), "system.posix_acl_access", &acl, sizeof acl},
                 {at("d"), "security.x", "v", 1},
                 {at("d/f"), "user.a", "2", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " " + c.name);
        errno = 0;
        EXPECT_EQ(setxattr(c.path.c_str(), c.name, c.value, c.size, 0), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
    }
    errno = 0;
    EXPECT_EQ(fsetxattr(fd, "user.c", "3", 1, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    ASSERT_EQ(write(fd, "x", 1), 1);
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(stat(at("d/f").c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_size, 1);
    EXPECT_EQ(unmount_and_count("ENTER sfs_setxattr"), 6u);
}

// A mount given a longer attribute time (the share's only writer) keeps missing names in the
// kernel that long: a name looked up again after the default second is not asked for again,
// and a create through the mount replaces the missing name at once. By default the kernel
// asks every time. The kernel may still drop a missing name it keeps when memory runs short (a
// loaded machine): the configured mount then has up to three tries to show it.
TEST_F(TracedMountTest, AConfiguredAttributeTimeKeepsMissingNamesInTheKernel) {
    // The lookups of `name` that reached the daemon before its create: each stat's and the
    // open's, or the first stat's alone.
    const auto lookups_before_create = [&](const std::string &settings, const std::string &name) -> size_t {
        mount_traced(settings);
        struct stat st {};
        EXPECT_EQ(stat(at(name).c_str(), &st), -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(stat(at(name).c_str(), &st), -1);
        EXPECT_EQ(errno, ENOENT);
        // Not exclusive: an exclusive open makes the kernel look the name up again.
        const int fd = open(at(name).c_str(), O_CREAT | O_WRONLY, 0600);
        EXPECT_GE(fd, 0) << strerror(errno);
        if (fd >= 0) {
            EXPECT_EQ(close(fd), 0);
        }
        EXPECT_EQ(stat(at(name).c_str(), &st), 0) << strerror(errno);
        return unmount_and_count("ENTER sfs_getattr: path '/" + name + "'", "ENTER sfs_create: path '/" + name + "'");
    };
    EXPECT_GE(lookups_before_create("", "missing-default"), 2u);
    std::vector<size_t> configured;
    for (int attempt = 0; attempt < 3 && (configured.empty() || configured.back() != 1); attempt++)
        configured.push_back(
            lookups_before_create("ATTRIBUTE_TIMEOUT_MS=60000\n", "missing-long" + std::to_string(attempt)));
    EXPECT_EQ(configured.back(), 1u) << "lookups per try: " << ::testing::PrintToString(configured);
}

// A program that keeps many files of the mount open at once (git keeps every pack it reads):
// each holds its own storage connection, and the appliance's server takes them all, also
// while every one is read and a new file is written beside them. The daemon is told to give
// up on a busy server at once, so that a server that refuses is a failed open, not a wait.
TEST_F(TracedMountTest, ManyFilesHeldOpenAtOnceAreReadAndWrittenBeside) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    mount_traced("DATA_CONNECTION_BUSY_TIMEOUT=0\n");
    constexpr int kFiles = 40;
    constexpr size_t kBytes = 200 << 10;
    std::vector<char> want(kBytes), got(kBytes);
    for (int i = 0; i < kFiles; i++) {
        fill_pattern(uint64_t(700 + i), 0, want.data(), kBytes);
        const int fd = open(at("held" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(write_all(fd, want.data(), kBytes));
        ASSERT_EQ(close(fd), 0) << strerror(errno);
    }
    std::vector<int> held;
    for (int i = 0; i < kFiles; i++) {
        const int fd = open(at("held" + std::to_string(i)).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << "open " << i << ": " << strerror(errno);
        held.push_back(fd);
    }
    for (int i = 0; i < kFiles; i++) {
        fill_pattern(uint64_t(700 + i), 0, want.data(), kBytes);
        ASSERT_EQ(pread(held[i], got.data(), kBytes, 0), ssize_t(kBytes)) << "read " << i << ": " << strerror(errno);
        EXPECT_EQ(got, want) << "file " << i;
    }
    const int fd = open(at("beside").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(write_all(fd, want.data(), kBytes));
    EXPECT_EQ(close(fd), 0) << strerror(errno);
    for (const int h : held) EXPECT_EQ(close(h), 0);
    const int back = open(at("beside").c_str(), O_RDONLY);
    ASSERT_GE(back, 0) << strerror(errno);
    EXPECT_EQ(pread(back, got.data(), kBytes, 0), ssize_t(kBytes));
    EXPECT_EQ(got, want);
    EXPECT_EQ(close(back), 0);
}

// The daemon's write-behind and read-ahead buffers share one memory limit: files written at
// once, each of which would hold a run of up to 16 MiB until its close, are stored in smaller
// runs instead of growing the daemon with every file open, and read back through smaller
// windows, every byte as written.
TEST_F(TracedMountTest, FilesWrittenAndReadAtOnceStayWithinTheCachesMemoryLimit) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    mount_traced("CACHE_MEMORY_LIMIT_MB=32\n");
    const auto rss_mib = [&] {
        std::istringstream status(read_file("/proc/" + std::to_string(daemon_) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
        return 0L;
    };
    constexpr int kFiles = 60;
    constexpr size_t kPiece = 256 << 10, kPieces = 16;  // 4 MiB a file
    std::vector<int> fds;
    for (int i = 0; i < kFiles; i++) {
        fds.push_back(open(at("many" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
        ASSERT_GE(fds.back(), 0) << strerror(errno);
    }
    const long base = rss_mib();
    long peak = base;
    std::vector<char> piece(kPiece), back(kPiece);
    for (size_t k = 0; k < kPieces; k++) {
        for (int i = 0; i < kFiles; i++) {
            fill_pattern(uint64_t(900 + i), k * kPiece, piece.data(), kPiece);
            ASSERT_TRUE(write_all(fds[i], piece.data(), kPiece)) << strerror(errno);
        }
        peak = std::max(peak, rss_mib());
    }
    for (const int fd : fds) EXPECT_EQ(close(fd), 0) << strerror(errno);
    // Held whole, the runs would take 240 MiB; within the limit, 32 MiB and each file's first
    // buffer, beside the storage connections' own. A sanitizer's allocator keeps what is freed
    // for a while.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak - base, 150) << "the daemon grew from " << base << " to " << peak << " MiB";
#endif
    fds.clear();
    for (int i = 0; i < kFiles; i++) {
        fds.push_back(open(at("many" + std::to_string(i)).c_str(), O_RDONLY));
        ASSERT_GE(fds.back(), 0) << strerror(errno);
    }
    for (size_t k = 0; k < kPieces; k++) {
        for (int i = 0; i < kFiles; i++) {
            fill_pattern(uint64_t(900 + i), k * kPiece, piece.data(), kPiece);
            ASSERT_EQ(read(fds[i], back.data(), kPiece), ssize_t(kPiece)) << strerror(errno);
            ASSERT_EQ(back, piece) << "file " << i << " piece " << k;
        }
    }
    for (const int fd : fds) EXPECT_EQ(close(fd), 0);
}

// Attribute changes through an open descriptor reach the appliance at its close, in one
// request: the same mount shows them at once, by the descriptor and by name, after a rename
// too; a write after them moves the modification time past them; an unlink of the name
// loses nothing and fails no close; a remount finds them on the appliance.
TEST_F(MountTest, ChangesThroughAnOpenDescriptorShowAtOnceAndStayAfterItsClose) {
    ASSERT_TRUE(missing_.empty()) << "the storage interface lacks " << missing_;
    const struct timespec times[2] = {{1400000000, 5}, {1500000000, 7}};
    const auto expect_changed = [&](const std::string &name, mode_t mode) {
        struct stat st {};
        ASSERT_EQ(stat(at(name).c_str(), &st), 0) << name << ": " << strerror(errno);
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
        EXPECT_EQ(st.st_uid, 1234u) << name;
        EXPECT_EQ(st.st_gid, 4321u) << name;
        EXPECT_EQ(st.st_mtim.tv_sec, 1500000000) << name;
        EXPECT_EQ(st.st_mtim.tv_nsec, 7) << name;
        EXPECT_EQ(st.st_size, 5) << name;
    };
    int fd = open(at("f").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    ASSERT_EQ(futimens(fd, times), 0) << strerror(errno);
    ASSERT_EQ(fchown(fd, 1234, 4321), 0) << strerror(errno);
    ASSERT_EQ(fchmod(fd, 0604), 0) << strerror(errno);
    expect_changed("f", 0604);
    ASSERT_EQ(rename(at("f").c_str(), at("g").c_str()), 0) << strerror(errno);
    expect_changed("g", 0604);
    ASSERT_EQ(fchmod(fd, 0640), 0) << strerror(errno);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    expect_changed("g", 0640);

    fd = open(at("w").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    ASSERT_EQ(futimens(fd, times), 0) << strerror(errno);
    ASSERT_EQ(pwrite(fd, "de", 2, 3), 2);
    ASSERT_EQ(close(fd), 0) << strerror(errno);

    fd = open(at("u").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    ASSERT_EQ(fchmod(fd, 0600), 0) << strerror(errno);
    ASSERT_EQ(unlink(at("u").c_str()), 0) << strerror(errno);
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    EXPECT_NE(stat(at("u").c_str(), &st), 0);

    remount();
    expect_changed("g", 0640);
    ASSERT_EQ(stat(at("w").c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_GT(st.st_mtim.tv_sec, 1500000000);
    EXPECT_NE(stat(at("u").c_str(), &st), 0);
}

}  // namespace sfs_mount_test
