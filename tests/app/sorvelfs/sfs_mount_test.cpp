// The daemon mounted for real: the storage server and the appliance emulator brought up by
// their launcher on a loopback address of this run, sorvelfs mounted on a temporary
// directory, and the file system used through ordinary system calls. Skips only where the
// machine cannot mount FUSE file systems (no /dev/fuse, mount(2) refused), and says so.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "XM/xcomm_test_support.h"
#include "pgndstx.h"
#include "tools/appliance/appliance_fixture.h"

namespace fs = std::filesystem;

namespace {

fs::path build_dir() {
    fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
    while (dir != dir.root_path() && !fs::exists(dir / "CMakeCache.txt")) dir = dir.parent_path();
    return dir;
}

fs::path source_dir(const fs::path &build) {
    std::ifstream cache(build / "CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return {};
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run(const std::string &command, std::string *out) {
    out->clear();
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char chunk[4096];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out->append(chunk, n);
    const int raw = pclose(pipe);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

bool mounted_at(const std::string &dir) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        if (target == dir) return true;
    }
    return false;
}

// Says loudly why the mount tests do not run on this machine, in the output and the summary.
#define SKIP_LOUDLY(why)                                                                     \
    do {                                                                                     \
        std::fprintf(stderr, "\n*** MOUNT TEST SKIPPED: %s ***\n\n", std::string(why).c_str()); \
        GTEST_SKIP() << "MOUNT TEST SKIPPED: " << (why);                                     \
    } while (0)

class MountTest : public ::testing::Test {
 protected:
    void SetUp() override {
        if (access("/dev/fuse", R_OK | W_OK) != 0) SKIP_LOUDLY("/dev/fuse is missing or not usable");
        // The launched services outlive the launcher: adopt them so they can be reaped.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        const fs::path build = build_dir();
        script_ = (source_dir(build) / "tools/appliance/sorvel-appliance-launch.sh").string();
        const std::string storage_server = (build / "tools/storage_server/storage_server").string();
        const std::string appliance = (build / "tools/appliance/sorvel-appliance").string();
        for (const std::string &file : {script_, storage_server, appliance, std::string(SORVELFS_PROGRAM)})
            ASSERT_TRUE(fs::exists(file)) << file;

        const std::string addr = appliance_test::unique_loopback();
        services_ = dir_.path() + "/services";
        std::string out;
        ASSERT_EQ(run("'" + script_ + "' start " + addr + " '" + services_ + "' --storage-server '" + storage_server +
                          "' --appliance '" + appliance + "'",
                      &out),
                  0)
            << out;
        launched_ = true;
        // The storage server's password comes with the daemon's credentials.
        const std::string password = read_file(services_ + "/password").substr(0, 32);
        std::ofstream(services_ + "/sorvelfs.creds", std::ios::app) << "storage_password=" << password << "\n";

        mount_ = dir_.path() + "/mnt";
        fs::create_directories(mount_);
        fs::create_directories(dir_.path() + "/home");
        daemon_ = fork();
        ASSERT_GE(daemon_, 0);
        if (daemon_ == 0) {
            setenv("XDG_DATA_HOME", (dir_.path() + "/home").c_str(), 1);
            setenv("XDG_CONFIG_HOME", (dir_.path() + "/home").c_str(), 1);
            const int fd = ::open((dir_.path() + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            const std::string creds = "credentials=" + services_ + "/sorvelfs.creds";
            execl(SORVELFS_PROGRAM, "sorvelfs", "-f", "-o", creds.c_str(), mount_.c_str(), nullptr);
            _exit(127);
        }
        // Wait for the mount or for the daemon to give up.
        for (int tenths = 0; tenths < 600 && !mounted_at(mount_); tenths++) {
            int status = 0;
            if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
                daemon_ = -1;
                const std::string said = read_file(dir_.path() + "/daemon.out");
                if (said.find("fuse: ") != std::string::npos &&
                    (said.find("Operation not permitted") != std::string::npos ||
                     said.find("Permission denied") != std::string::npos ||
                     said.find("mount failed") != std::string::npos ||
                     said.find("device not found") != std::string::npos))
                    SKIP_LOUDLY("mount(2) was refused: " + said);
                FAIL() << "the daemon ended before mounting: " << said;
            }
            usleep(100000);
        }
        ASSERT_TRUE(mounted_at(mount_)) << read_file(dir_.path() + "/daemon.out");
        missing_ = pgndstx_calls_missing(pgndstx_calls());
    }

    void TearDown() override {
        std::string out;
        if (!mount_.empty() && mounted_at(mount_)) {
            if (run("fusermount -u '" + mount_ + "'", &out) != 0) {
                ADD_FAILURE() << "fusermount -u: " << out;
                run("umount -l '" + mount_ + "'", &out);
            }
        }
        if (daemon_ > 0) {
            int status = 0;
            int tenths = 0;
            while (waitpid(daemon_, &status, WNOHANG) == 0 && tenths++ < 200) usleep(100000);
            if (tenths > 200) {
                kill(daemon_, SIGKILL);
                waitpid(daemon_, &status, 0);
            }
        }
        if (HasFailure()) {
            // What the daemon said, and its log, to tell a failed call's cause.
            std::fprintf(stderr, "---- daemon output:\n%s\n", read_file(dir_.path() + "/daemon.out").c_str());
            std::error_code ignored;
            for (const auto &entry : fs::recursive_directory_iterator(dir_.path() + "/home", ignored))
                if (entry.is_regular_file())
                    std::fprintf(stderr, "---- %s:\n%s\n", entry.path().c_str(), read_file(entry.path()).c_str());
        }
        if (launched_) run("'" + script_ + "' stop '" + services_ + "'", &out);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    std::string at(const std::string &name) const { return mount_ + "/" + name; }

    xmtest::TempDir dir_;
    std::string script_;
    std::string services_;
    std::string mount_;
    std::string missing_;
    pid_t daemon_ = -1;
    bool launched_ = false;
};

}  // namespace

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
}

// The appliance restarts under the mount: the next request reconnects, and names made before
// are still there.
TEST_F(MountTest, ReconnectsWhenTheApplianceRestarts) {
    ASSERT_EQ(mkdir(at("kept").c_str(), 0700), 0) << strerror(errno);
    pid_t emulator = 0;
    {
        std::ifstream pids(services_ + "/pids");
        std::string name;
        pid_t pid = 0;
        while (pids >> name >> pid)
            if (name == "sorvel-appliance") emulator = pid;
    }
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
    const std::string appliance = (build_dir() / "tools/appliance/sorvel-appliance").string();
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
    // The new emulator needs a moment to listen; each attempt before is one EIO. A mkdir
    // always reaches the daemon (a lookup may be answered from the kernel's cache).
    int rc = -1;
    for (int attempt = 0; attempt < 100 && rc != 0; attempt++) {
        rc = mkdir(at("after").c_str(), 0700);
        if (rc != 0) {
            EXPECT_EQ(errno, EIO);
            usleep(100000);
        }
    }
    EXPECT_EQ(rc, 0) << strerror(errno) << " " << read_file(services_ + "/restarted.log");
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
