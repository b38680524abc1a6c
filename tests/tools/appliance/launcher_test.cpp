// The appliance launcher script: brought up on a loopback address of its own, it
// serves storage on port 1062 ("ost" and "ost-no-encrypt") and MI on port 10002
// under a password made for the run, writes the daemon's credentials file, and its
// stop verb leaves no process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dstx2.h"
#include "pgn_mi.h"
#include "tools/appliance/appliance_fixture.h"
#include "tools/appliance/launcher_support.h"

namespace launcher_test {

namespace {

namespace fs = std::filesystem;

using appliance_test::Launcher;

std::string read_line(const fs::path &file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Connects a dstx2 handle with security `method` to `server` on port 1062 of `addr`, opens the store, runs a
// session and takes it all down again; the first failing status.
uint32_t storage_round_trip(const std::string &addr, const char *server, int32_t method, const std::string &password) {
    dstx_handle *handle = nullptr;
    uint32_t status = dstx2_handle_create_remote(addr.c_str(), 1062, 0, method, server,
                                                 password.c_str(), 0, &handle, nullptr);
    if (status != 0) return status;
    status = dstx2_connect(handle, 0, nullptr);
    if (status == 0) {
        status = dstx2_open(handle, 0, nullptr);
        dstx_session *session = nullptr;
        if (status == 0) status = dstx2_session_create(handle, 0, &session, nullptr);
        if (status == 0) status = dstx2_session_start(session, 0, nullptr);
        if (status == 0) status = dstx2_session_finish(session, 0, nullptr);
        if (session != nullptr && dstx2_session_destroy(session, 0, nullptr) != 0 && status == 0) status = 1;
        if (dstx2_disconnect(handle, 0, nullptr) != 0 && status == 0) status = 1;
    }
    if (dstx2_handle_destroy(handle, 0, nullptr) != 0 && status == 0) status = 1;
    return status;
}

class ApplianceLauncher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Launcher::adopt_services(), 0);
        for (const std::string &file : launcher_.files())
            ASSERT_TRUE(fs::exists(file)) << file;
        ASSERT_EQ(dstx2_initialize("launcher_test", nullptr), 0u);
    }
    void TearDown() override {
        std::string out;
        launcher_.stop(dir_.path(), &out);
        Launcher::reap();
        EXPECT_EQ(dstx2_finalize(nullptr), 0u);
    }
    int start(const std::string &addr, std::string *out) { return launcher_.start(addr, dir_.path(), "", out); }

    xmtest::TempDir dir_;
    Launcher launcher_;
};

TEST_F(ApplianceLauncher, ServesStorageAndMiAndStopsWithoutTrace) {
    const std::string addr = appliance_test::unique_loopback();
    std::string out;
    // A client kept past the stop would cost the stop the hard termination: a minute here,
    // far from the soft stop's few seconds, also in a sanitizer build on a busy machine.
    ASSERT_EQ(launcher_.start(addr, dir_.path(), " --hard-termination 60", &out), 0) << out;
    const fs::path dir = dir_.path();

    // A password of this run, readable by the owner only, in every file that holds it.
    const std::string password = read_line(dir / "password");
    EXPECT_EQ(password.size(), 32u);
    for (const char *file : {"password", "server.cfg", "sorvelfs.creds", "strathom.log"}) {
        struct stat st {};
        ASSERT_EQ(stat((dir / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    std::ifstream creds(dir / "sorvelfs.creds");
    std::string text((std::istreambuf_iterator<char>(creds)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "username=backup\npassword=" + password + "\nstorage_password=" + password + "\nremote=" + addr +
                        ":share1\n");

    EXPECT_EQ(storage_round_trip(addr, "ost", DSTX2_SECURITY_SHA256_AES256, password), 0u);
    EXPECT_EQ(storage_round_trip(addr, "ost-no-encrypt", DSTX2_SECURITY_SHA_NONE, password), 0u);
    EXPECT_EQ(storage_round_trip(addr, "ost", DSTX2_SECURITY_SHA256_AES256, "not-" + password), 158083499u);
    // The refused login is on record for the operator (the server's log, warnings and
    // worse), never the password tried.
    std::string log;
    EXPECT_TRUE(xmtest::wait_until([&] {
        log = appliance_test::read_file(dir / "strathom.log");
        return log.find("incorrect password") != std::string::npos;
    })) << "no refused login on record within a minute:\n" << log;
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_NO_THROW({
        auto session = pgn::create_mi_session(addr, "backup", password, false, "", "launcher_test");
        EXPECT_NE(session, nullptr);
    });

    // A second appliance on the same address is refused; the first keeps serving.
    xmtest::TempDir other;
    EXPECT_NE(launcher_.start(addr, other.path(), "", &out), 0);
    EXPECT_NE(out.find("already in use"), std::string::npos) << out;

    std::vector<pid_t> pids;
    for (const auto &service : Launcher::services(dir.string()))
        pids.push_back(service.second);
    ASSERT_EQ(pids.size(), 2u);
    // A connection held idle with its session started, as a mount holds one: the server
    // ends it at the stop, and the launcher waits for the server's own end.
    dstx_handle *held = nullptr;
    dstx_session *session = nullptr;
    ASSERT_EQ(dstx2_handle_create_remote(addr.c_str(), 1062, 0, DSTX2_SECURITY_SHA256_AES256, "ost", password.c_str(),
                                         0, &held, nullptr),
              0u);
    ASSERT_EQ(dstx2_connect(held, 0, nullptr), 0u);
    ASSERT_EQ(dstx2_open(held, 0, nullptr), 0u);
    ASSERT_EQ(dstx2_session_create(held, 0, &session, nullptr), 0u);
    ASSERT_EQ(dstx2_session_start(session, 0, nullptr), 0u);
    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_EQ(launcher_.stop(dir.string(), &out), 0) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(30)) << "the held client was kept: " << out;
    EXPECT_EQ(out.find("did not end"), std::string::npos) << out;
    EXPECT_EQ(out.find("No such file"), std::string::npos) << out;
    (void)dstx2_session_finish(session, 0, nullptr);
    (void)dstx2_session_destroy(session, 0, nullptr);
    (void)dstx2_disconnect(held, 0, nullptr);
    (void)dstx2_handle_destroy(held, 0, nullptr);
    Launcher::reap();
    // Gone, or a zombie waiting for whichever process adopted it to reap it.
    const auto gone = [](pid_t pid) {
        if (kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    };
    for (pid_t pid : pids)
        EXPECT_TRUE(xmtest::wait_until([&] { return gone(pid); })) << "process " << pid << " is still there a minute on";
    EXPECT_FALSE(fs::exists(dir / "pids"));
    EXPECT_THROW(pgn::create_mi_session(addr, "backup", password, false, "", "launcher_test"), std::runtime_error);
}

TEST_F(ApplianceLauncher, RefusesAnAddressOutsideLoopback) {
    std::string out;
    EXPECT_EQ(start("10.1.2.3", &out), 1);
    EXPECT_NE(out.find("127.x.y.z"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "pids"));
}

}  // namespace

}  // namespace launcher_test
