// The storage_server program end to end, as child processes on loopback: started on
// a port of the system's choice (read from its "Listening on" line), reached by the
// client connection through each security method, stores made only by --create,
// stopped softly and hard by --stop, and two instances side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/sq_client.h"
#include "engine/sq_credential.h"
#include "engine/sq_qnp.h"
#include "engine/sq_trans_ping.h"
#include "handle/sq_handle.h"
#include "support/storage_server_child.h"
#include "threads/tl_thread.h"
#include "trans_test_support.h"

namespace storage_server_program_test {

namespace {

using namespace std::chrono_literals;
using tl_test::ok;

constexpr const char *PASSWORD = "correct-horse-7";

using Instance = tl_test::StorageServerChildren::Instance;

class StorageServerProgramTest : public tl_test::TransPairTest {
protected:
    void SetUp() override {
        TransPairTest::SetUp();
        if (!children_.available())
            GTEST_SKIP() << "storage_server is not built: " << children_.program();
        tl_thread_initialise();
    }
    void TearDown() override {
        children_.stop_all();
        TransPairTest::TearDown();
    }

    // Writes configuration `name` whose virtual server "a" has `security`; returns its path.
    std::string write_config(const std::string &name, const std::string &security) {
        return tl_test::write_storage_server_config(path(name), security);
    }
    int run_program(const std::vector<std::string> &arguments) { return children_.run(arguments); }
    Instance start(const std::string &config, bool create = false) { return children_.start(config, create); }
    int wait_exit(Instance &instance) { return children_.wait_exit(instance); }

    // Connects, opens the store, pings, closes the store and ends; the first error.
    errstack_t *session(uint16_t port, const sq_credential_t *credential, bool open = true) {
        sq_client_t *client = sq_client_create();
        errstack_t *error = sq_client_connect(client, "127.0.0.1", port, "a", credential, SQ_QNP_4, 10000, false,
                                              false, log_, nullptr);
        if (error == nullptr && open)
            error = sq_client_open(client, SQ_OPEN_RECOVER_BACKGROUND);
        if (error == nullptr)
            error = sq_trans_ping_client(sq_client_get_transaction(client));
        if (error == nullptr && open)
            error = sq_client_close_store(client);
        if (error == nullptr)
            error = sq_client_close(client);
        if (sq_client_is_connected(client))
            if (errstack_t *dropped = sq_client_abort(client))
                es_destroy(dropped);
        sq_client_destroy(client);
        return error;
    }

    tl_test::StorageServerChildren children_;
};

struct MethodCase {
    const char *name;
    const char *security;  // the virtual server's Security (TLS: certificates appended)
    const char *method;    // the client credential's method
    bool tls;
};

class StorageServerMethodTest : public StorageServerProgramTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(StorageServerMethodTest, CreatesServesAndStopsSoftly) {
    const MethodCase &c = GetParam();
    std::string security = c.security;
    std::string text = std::string(c.method).empty() ? "" : PASSWORD;
    if (c.tls) {
        make_certificates();
        security += ":" + certificate_string("localhost");
        text = certificate_string("client");
    }
    const std::string config = write_config("one", security);
    sq_credential_t *credential = nullptr;
    ASSERT_TRUE(ok(sq_credential_create(c.method, text.c_str(), &credential)));
    Instance instance = start(config, true);
    ASSERT_NE(instance.port, 0);
    EXPECT_TRUE(std::filesystem::exists(path("one/store/admin/settings.dat")));
    EXPECT_TRUE(std::filesystem::exists(path("one/server.pid")));
    EXPECT_TRUE(ok(session(instance.port, credential)));
    EXPECT_EQ(run_program({"-c", config, "--stop"}), 0);
    EXPECT_EQ(wait_exit(instance), 0);
    EXPECT_FALSE(std::filesystem::exists(path("one/server.pid")));
    sq_credential_destroy(credential);
}

INSTANTIATE_TEST_SUITE_P(Methods, StorageServerMethodTest,
                         ::testing::Values(MethodCase{"None", "None", "", false},
                                           MethodCase{"Sha256Aes256", "SHA256-AES256:correct-horse-7",
                                                      "SHA256-AES256", false},
                                           MethodCase{"Tls", "TLS-SHA256-AES256", "TLS-SHA256-AES256", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A store is never made at open: without --create "Open" fails; --create makes it
// and a later start (without --create) serves it.
TEST_F(StorageServerProgramTest, StoresAreMadeOnlyByCreate) {
    const std::string config = write_config("one", "None");
    sq_credential_t *none = nullptr;
    ASSERT_TRUE(ok(sq_credential_create("", "", &none)));
    Instance plain = start(config);
    ASSERT_NE(plain.port, 0);
    errstack_t *error = session(plain.port, none);
    EXPECT_NE(error, nullptr);
    if (error != nullptr)
        es_destroy(error);
    EXPECT_FALSE(std::filesystem::exists(path("one/store/admin/settings.dat")));
    EXPECT_TRUE(ok(session(plain.port, none, false)));  // the server itself goes on
    EXPECT_EQ(run_program({"-c", config, "--stop", "--hard"}), 0);
    EXPECT_EQ(wait_exit(plain), 0);

    Instance created = start(config, true);
    ASSERT_NE(created.port, 0);
    EXPECT_EQ(run_program({"-c", config, "--stop"}), 0);
    EXPECT_EQ(wait_exit(created), 0);
    Instance again = start(config);
    ASSERT_NE(again.port, 0);
    EXPECT_TRUE(ok(session(again.port, none)));
    kill(again.pid, SIGINT);  // the soft termination by signal
    EXPECT_EQ(wait_exit(again), 0);
    sq_credential_destroy(none);
}

TEST_F(StorageServerProgramTest, TwoInstancesRunSideBySide) {
    const std::string first_config = write_config("first", "None");
    const std::string second_config = write_config("second", "None");
    sq_credential_t *none = nullptr;
    ASSERT_TRUE(ok(sq_credential_create("", "", &none)));
    Instance first = start(first_config, true);
    Instance second = start(second_config, true);
    ASSERT_NE(first.port, 0);
    ASSERT_NE(second.port, 0);
    EXPECT_NE(first.port, second.port);
    EXPECT_TRUE(ok(session(first.port, none)));
    EXPECT_TRUE(ok(session(second.port, none)));
    kill(second.pid, SIGTERM);  // the hard termination by signal
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_TRUE(ok(session(first.port, none)));
    EXPECT_EQ(run_program({"-c", first_config, "--stop"}), 0);
    EXPECT_EQ(wait_exit(first), 0);
    sq_credential_destroy(none);
}

TEST_F(StorageServerProgramTest, ArgumentsAndConfigurationAreChecked) {
    EXPECT_EQ(run_program({}), 2);
    EXPECT_EQ(run_program({"-c"}), 2);
    EXPECT_EQ(run_program({"-c", path("missing.cfg"), "--hard"}), 2);
    EXPECT_EQ(run_program({"-c", path("missing.cfg")}), 1);  // no file, no start
}

}  // namespace

}  // namespace storage_server_program_test
