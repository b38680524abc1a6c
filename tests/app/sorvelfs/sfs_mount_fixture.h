// Shared fixture of the mount tests: the storage server and the appliance emulator brought up
// by their launcher on a loopback address of the test, sorvelfs mounted on a temporary
// directory (MountTest), and helpers that write, fill and compare files through system calls.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "XM/xcomm_test_support.h"
#include "appliance_store.h"
#include "pgndstx.h"
#include "tools/appliance/appliance_fixture.h"
#include "tools/appliance/launcher_support.h"

namespace sfs_mount_test {

namespace fs = std::filesystem;

using appliance_test::Launcher;
using appliance_test::read_file;
using appliance_test::mounted_at;
using appliance_test::run;

// Bytes that do not repeat within a file (so nothing is deduplicated inside it), the same for
// the same seed and offset.
inline void fill_pattern(uint64_t seed, uint64_t offset, char *out, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint64_t at = offset + i;
        uint64_t x = (seed + 1) * 0x9e3779b97f4a7c15ull ^ (at / 8) * 0xbf58476d1ce4e5b9ull;
        x ^= x >> 31;
        x *= 0x94d049bb133111ebull;
        x ^= x >> 29;
        const size_t skip = size_t(at % 8), take = std::min<size_t>(8 - skip, n - i);
        std::memcpy(out + i, reinterpret_cast<const char *>(&x) + skip, take);
        i += take;
    }
}

// Writes all of a buffer with write(2); false (errno kept) at the first failure.
inline bool write_all(int fd, const char *data, size_t n) {
    while (n > 0) {
        const ssize_t done = write(fd, data, n);
        if (done <= 0) return false;
        data += done;
        n -= size_t(done);
    }
    return true;
}

// Compares two files chunk by chunk; an empty result when they are equal.
inline std::string compare_files(const std::string &a, const std::string &b) {
    const int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    std::string diff;
    if (fa < 0 || fb < 0) diff = "cannot open: " + std::string(strerror(errno));
    std::vector<char> x(1 << 20), y(1 << 20);
    for (off_t at = 0; diff.empty();) {
        const ssize_t n = read(fa, x.data(), x.size());
        ssize_t m = 0;
        while (m < n) {  // a FUSE read may come back short; fill the same span
            const ssize_t r = read(fb, y.data() + m, size_t(n - m));
            if (r <= 0) break;
            m += r;
        }
        if (n < 0 || m < 0) diff = "read failed at " + std::to_string(at) + ": " + strerror(errno);
        else if (n != m) diff = "lengths differ after " + std::to_string(at);
        else if (std::memcmp(x.data(), y.data(), size_t(n)) != 0) diff = "bytes differ in the MiB at " + std::to_string(at);
        else if (n == 0) break;
        at += n;
    }
    if (diff.empty() && read(fb, y.data(), 1) != 0) diff = "the second file is longer";
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return diff;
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
        ASSERT_EQ(setup_error_, "");
        ASSERT_EQ(Launcher::adopt_services(), 0);
        std::vector<std::string> needed = launcher_.files();
        needed.push_back(SORVELFS_PROGRAM);
        for (const std::string &file : needed)
            ASSERT_TRUE(fs::exists(file)) << file;

        services_ = dir_.path() + "/services";
        std::string out;
        ASSERT_EQ(launcher_.start(addr_, services_, launch_options_, &out), 0) << out;
        launched_ = true;

        mount_ = dir_.path() + "/mnt";
        fs::create_directories(mount_);
        fs::create_directories(dir_.path() + "/home");
        if (!mount_in_setup_) return;
        start_daemon();
        ASSERT_GE(daemon_, 0);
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
        if (launched_) launcher_.stop(services_, &out);
        Launcher::reap();
    }

    // Starts the daemon in the foreground on the mount point, its output in daemon.out.
    void start_daemon() {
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
    }

    // Waits up to a minute for the daemon's mount.
    void await_mount() {
        for (int tenths = 0; tenths < 600 && !mounted_at(mount_); tenths++) usleep(100000);
        ASSERT_TRUE(mounted_at(mount_)) << read_file(dir_.path() + "/daemon.out");
    }

    // Unmounts, waits for the daemon to end and mounts a new one: nothing of the tree stays in
    // the kernel's or the daemon's caches.
    void remount() {
        std::string out;
        ASSERT_EQ(run("fusermount -u '" + mount_ + "'", &out), 0) << out;
        waitpid(daemon_, nullptr, 0);
        start_daemon();
        await_mount();
    }

    std::string at(const std::string &name) const { return mount_ + "/" + name; }

    // The PID the launcher recorded for one of its services, 0 when there is none.
    pid_t service_pid(const std::string &service) const { return Launcher::service_pid(services_, service); }

    // What the appliance's database holds now. The database is the running emulator's alone:
    // SIGUSR1 makes it write its report to its log.
    appliance::Report store_report() const {
        const std::string log = services_ + "/sorvel-appliance.log";
        static const std::string kPrefix = "sorvel-appliance: report ", kEnd = kPrefix + "end\n";
        const auto reports = [&] {
            const std::string text = read_file(log);
            size_t n = 0;
            for (size_t at = text.find(kEnd); at != std::string::npos; at = text.find(kEnd, at + 1)) n++;
            return n;
        };
        const size_t before = reports();
        EXPECT_EQ(kill(service_pid("sorvel-appliance"), SIGUSR1), 0);
        // A sanitizer build on a busy machine may take seconds to answer; an older report is
        // not this one.
        EXPECT_TRUE(xmtest::wait_until([&] { return reports() > before; }))
            << "the emulator wrote no report within a minute of SIGUSR1";
        const std::string text = read_file(log);
        const size_t end = text.rfind(kEnd);
        EXPECT_NE(end, std::string::npos) << "no report in the emulator's log";
        std::map<std::string, uint64_t> values;
        std::istringstream lines(text.substr(0, end == std::string::npos ? 0 : end));
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
            const std::string item = line.substr(kPrefix.size());
            const size_t space = item.rfind(' ');
            if (space != std::string::npos) values[item.substr(0, space)] = std::stoull(item.substr(space + 1));
        }
        appliance::Report r;
        r.files = values["files"];
        r.bytes = values["bytes"];
        r.extents = values["extents"];
        r.distinct_tags = values["distinct tags"];
        r.input_bytes = values["input bytes"];
        r.unique_bytes = values["unique bytes"];
        return r;
    }

    xmtest::TempDir dir_;
    const std::string addr_ = appliance_test::unique_loopback();  // the appliance's address
    // Set by a derived fixture's constructor: more launcher options, whether SetUp mounts,
    // and what went wrong preparing (SetUp fails with it).
    std::string launch_options_;
    bool mount_in_setup_ = true;
    std::string setup_error_;
    Launcher launcher_;
    std::string services_;
    std::string mount_;
    std::string missing_;
    pid_t daemon_ = -1;
    bool launched_ = false;
};

}  // namespace sfs_mount_test

#undef SKIP_LOUDLY
