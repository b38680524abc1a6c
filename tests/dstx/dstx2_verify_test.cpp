// The verify exports against a real storage server on loopback: depths refused before
// any exchange, a clean store verified at each named depth, a store with one damaged
// cluster byte found corrupt (and its BLOB named as the corrupt one), a server that
// vanished before or during the run, and runs stopped while they were going (a
// terminating caller's cancel, a Terminate from another client): every refusal or
// failure reports the Error status, never OK.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/miscsys.h"
#include "base/progparam.h"
#include "base/tellumarlib.h"
#include "base/tl_observe.h"
#include "containers/array.h"
#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"
#include "engine/sq_client.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_connection.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "engine/sq_qnp.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_trans_authenticate.h"
#include "engine/sq_trans_status.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_verify.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "memory/usebanks.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace dstx2_verify_test {

namespace {

namespace fs = std::filesystem;
using dstx_test::kPassword;
using dstx_test::StorageServer;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPlain = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;

// Bytes that neither compress nor repeat, so that each one lands in a cluster body.
Bytes noise(uint32_t seed, size_t length) {
    Bytes bytes(length);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto &b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

// A client of the server through this test program's own copy of the engine (the
// interface keeps its copy inside dstx64), independent of the exports under test:
// watches the server's connections with "Status" and, opened, runs the engine's own
// verify. The first one of a process starts the engine's libraries, which stay up:
// they cannot be started a second time in one process.
class EngineClient {
public:
    EngineClient(int32_t port, bool open) {
        start_engine();
        log_ = log_create(nullptr, "engine_client", nullptr);
        credential_ = sq_credential_create_password(SQ_SECURITY_SHA256_AES256, kPassword);
        info_ = sq_connect_info_create();
        info_->type = SQ_HANDLE_REMOTE;
        rope_set_string(info_->host, "127.0.0.1");
        rope_set_string(info_->server_name, "secure");
        info_->port = static_cast<uint16_t>(port);
        info_->credential = credential_;
        info_->differencing = SQ_QNP_4;
        handle_ = sq_handle_create(SQ_HANDLE_REMOTE, nullptr, "engine_client", nullptr);
        connected_ = tl_test::ok(sq_handle_connect(handle_, info_));
        EXPECT_TRUE(connected_);
        if (!open || !connected_) return;
        opened_ = tl_test::ok(sq_handle_open(handle_, SQ_OPEN_RECOVER_FOREGROUND, 0, log_));
        EXPECT_TRUE(opened_);
        if (opened_ && tl_test::ok(sq_session_handle_create(handle_, log_, &session_)))
            started_ = tl_test::ok(sq_session_handle_transaction_start(session_));
        EXPECT_TRUE(started_);
    }
    ~EngineClient() {
        if (started_) {
            EXPECT_TRUE(tl_test::ok(sq_session_handle_transaction_finish(session_)));
        }
        if (session_ != nullptr) {
            EXPECT_TRUE(tl_test::ok(sq_session_handle_destroy(session_, log_)));
        }
        if (opened_) {
            // The store stays open for the test's other clients.
            EXPECT_TRUE(tl_test::ok(sq_handle_close(handle_, false, true, log_)));
        }
        // A test may have killed the server: the goodbye may find no one to hear it.
        if (connected_ && sq_client_is_connected(sq_handle_get_client(handle_)))
            if (errstack_t *error = sq_handle_disconnect(handle_)) es_destroy(error);
        sq_handle_destroy(handle_);
        sq_connect_info_destroy(info_);
        sq_credential_destroy(credential_);
        log_destroy(log_);
    }
    EngineClient(const EngineClient &) = delete;
    EngineClient &operator=(const EngineClient &) = delete;

    // Connected, and opened with a started session when asked for.
    bool ready() const { return connected_ && (session_ == nullptr || started_); }
    sq_session_handle *session() { return session_; }
    log_t *log() { return log_; }

    // True once a connection of the server runs "Verify2" and has published its
    // progress, as the server's "Status" shows it.
    bool verify_in_progress() {
        array_t *list = array_create(sizeof(tl_observe_t *));
        EXPECT_TRUE(tl_test::ok(sq_trans_status(sq_client_get_transaction(sq_handle_get_client(handle_)), list)));
        bool seen = false;
        for (uwide i = 0; i < array_get_length(list); ++i) {
            tl_observe_t *object = *static_cast<tl_observe_t **>(array_get(list, i));
            tl_observe_value_t kind;
            tl_observe_value_t progress;
            tl_observe_get_value(object, SQ_CONNECTION_OBSERVE_KIND, 0, &kind);
            tl_observe_get_value(object, "Progress Description", 0, &progress);
            seen = seen || (std::string(kind.value) == "Verify2" && progress.value[0] != '\0');
            tl_observe_destroy(object);
        }
        array_destroy(list);
        return seen;
    }
    // Polls verify_in_progress() while `running`; false when the run ended first.
    bool wait_for_progress(const std::atomic<bool> &running) {
        while (running.load()) {
            if (verify_in_progress()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    static void start_engine() {
        static const bool started = [] {
            progparam_t block;
            sq_param_fill(&block);
            progparam_apply(&block);
            progparam_fini(&block);
            // The test main started the first stages on its own; the library starts
            // them all in its order.
            es_finalise();
            if (usebanks_is_initialised()) usebanks_finalise();
            return tellumarlib_initialise() && tl_test::ok(sq_library_initialise());
        }();
        ASSERT_TRUE(started);
    }

    log_t *log_ = nullptr;
    sq_credential_t *credential_ = nullptr;
    sq_connect_info_t *info_ = nullptr;
    sq_handle *handle_ = nullptr;
    sq_session_handle *session_ = nullptr;
    bool connected_ = false;
    bool opened_ = false;
    bool started_ = false;
};

class Dstx2Verify : public dstx_test::HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        server_ = std::make_unique<StorageServer>(dir_);
        connect();
    }
    void TearDown() override {
        disconnect();
        watcher_.reset();
        server_.reset();
        HandleTest::TearDown();
    }

    // A handle, a started session and a started verify context on the server.
    void connect() {
        ASSERT_NO_FATAL_FAILURE(dstx_test::open_remote_session(m_, server_->port(), "secure", &handle_, &session_));
        ASSERT_EQ(dstx2_verify_create(session_, 0, &verify_, m_.out()), 0u) << m_.str();
        ASSERT_EQ(dstx2_verify_start(verify_, 0, m_.out()), 0u) << m_.str();
    }
    void disconnect() {
        if (verify_ != nullptr) {
            (void)dstx2_verify_finish(verify_, 0, nullptr);
            EXPECT_EQ(dstx2_verify_destroy(verify_, 0, m_.out()), 0u) << m_.str();
        }
        dstx_test::close_remote_session(m_, &handle_, &session_);
        verify_ = nullptr;
    }

    // Stores `data` as one BLOB through a store context of the verify's session (the
    // verify context is finished and started around it); the tag as the interface's
    // length-prefixed bytes.
    Bytes store(const Bytes &data) {
        EXPECT_EQ(dstx2_verify_finish(verify_, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_verify_destroy(verify_, 0, m_.out()), 0u) << m_.str();
        verify_ = nullptr;
        int32_t width = 0;
        EXPECT_EQ(dstx2_get_tag_length(handle_, &width, m_.out()), 0u) << m_.str();
        const Bytes tag = dstx_test::store_whole_blob(m_, session_, width, kPlain, data);
        EXPECT_EQ(dstx2_verify_create(session_, 0, &verify_, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_verify_start(verify_, 0, m_.out()), 0u) << m_.str();
        return tag;
    }
    // `mib` MiB of new data in BLOBs of 4 MiB: enough for a verify that runs a while.
    void fill(size_t mib) {
        for (size_t i = 0; i < mib; i += 4)
            (void)store(noise(static_cast<uint32_t>(1000 + i), 4u << 20));
    }
    int32_t verify_blob(const Bytes &tag) {
        int32_t status = -1;
        EXPECT_EQ(dstx2_verify_blob(verify_, reinterpret_cast<const dstx_tag *>(tag.data()), &status, 0, m_.out()),
                  0u)
            << m_.str();
        return status;
    }

    // A watcher of the server's connections, made on first use.
    EngineClient &watcher() {
        if (watcher_ == nullptr) watcher_ = std::make_unique<EngineClient>(server_->port(), false);
        return *watcher_;
    }

    std::unique_ptr<StorageServer> server_;
    dstx_handle *handle_ = nullptr;
    dstx_session *session_ = nullptr;
    dstx_verify *verify_ = nullptr;
    std::unique_ptr<EngineClient> watcher_;
};

// One verify of the whole store through the exports, on its own thread as a caller
// would run it while something else happens.
struct BackgroundVerify {
    std::atomic<bool> running{true};
    uint32_t result = 0;
    int32_t status = -1;
    std::string text;
    std::thread thread;

    BackgroundVerify(dstx_verify *verify, uint64_t depth) {
        thread = std::thread([this, verify, depth] {
            dstx_test::message_t message;
            result = dstx2_verify_pool(verify, depth, &status, DSTX2_FLAG_SKIP_COMPACT, message.out());
            text = message.str();
            running.store(false);
        });
    }
    ~BackgroundVerify() { join(); }
    void join() {
        if (thread.joinable()) thread.join();
    }
};

// Tries of a run that must be seen in progress: a run that ends before the watcher's
// poll sees it (a fast machine, or a watcher the scheduler kept waiting) is run again
// over a store twice as large.
constexpr int kProgressTries = 4;

TEST_F(Dstx2Verify, DepthsOutsideTheTableAreRefusedWithTheErrorStatus) {
    struct Case {
        uint64_t depth;
        const char *text;
    };
    for (const Case &c : {Case{3, "dstx2_verify_pool() failed: Invalid depth specified."},
                          Case{4096, "dstx2_verify_pool() failed: Invalid verify type specified."},
                          Case{0, "dstx2_verify_pool() failed: Invalid verify type specified."}}) {
        SCOPED_TRACE(c.depth);
        int32_t status = 0;
        EXPECT_EQ(dstx2_verify_pool(verify_, c.depth, &status, 0, m_.out()), DSTX2_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(m_.str(), c.text);
        EXPECT_EQ(status, DSTX2_VERIFY_STATUS_ERROR);
    }
}

TEST_F(Dstx2Verify, ACleanStoreVerifiesOkAtEveryNamedDepth) {
    for (uint64_t depth : {uint64_t{2}, uint64_t{71}, uint64_t{127}}) {
        SCOPED_TRACE(depth);
        int32_t status = -1;
        EXPECT_EQ(dstx2_verify_pool(verify_, depth, &status, DSTX2_FLAG_SKIP_COMPACT, m_.out()), 0u) << m_.str();
        EXPECT_EQ(status, DSTX2_VERIFY_STATUS_OK);
    }
}

TEST_F(Dstx2Verify, AVerifyOnAVanishedServerIsAnErrorNeverOk) {
    server_->kill_now();
    int32_t status = 0;
    EXPECT_NE(dstx2_verify_pool(verify_, 71, &status, 0, m_.out()), 0u);
    EXPECT_EQ(status, DSTX2_VERIFY_STATUS_ERROR);
}

TEST_F(Dstx2Verify, NotStartedIsRefused) {
    ASSERT_EQ(dstx2_verify_finish(verify_, 0, m_.out()), 0u) << m_.str();
    int32_t status = 0;
    EXPECT_EQ(dstx2_verify_pool(verify_, 71, &status, 0, m_.out()), DSTX2_STATUS_NOT_STARTED);
    EXPECT_EQ(m_.str(), "dstx2_verify_pool() failed: Verify not started.");
    EXPECT_EQ(status, DSTX2_VERIFY_STATUS_ERROR);
    ASSERT_EQ(dstx2_verify_start(verify_, 0, m_.out()), 0u) << m_.str();
}

TEST_F(Dstx2Verify, OneDamagedClusterByteIsCorruptAndNamesItsBlob) {
    const Bytes intact = store(noise(1, 1u << 20));
    const Bytes damaged = store(noise(2, 1u << 20));
    EXPECT_EQ(verify_blob(damaged), DSTX2_VERIFY_STATUS_OK);
    disconnect();
    server_->stop();
    // Both BLOBs went to the first cluster, in order: a byte 4 KiB before the body's
    // end belongs to the second one's last chunklet.
    std::vector<fs::path> bodies;
    for (const auto &entry : fs::recursive_directory_iterator(dir_ + "/store-secure/clusters/cluster_bodies"))
        if (entry.is_regular_file() && entry.file_size() > 0) bodies.push_back(entry.path());
    ASSERT_EQ(bodies.size(), 1u);
    {
        std::fstream body(bodies[0], std::ios::in | std::ios::out | std::ios::binary);
        body.seekg(-4096, std::ios::end);
        const char byte = static_cast<char>(body.get() ^ 0x5A);
        body.seekp(-4096, std::ios::end);
        body.put(byte);
        ASSERT_TRUE(body.good());
    }
    server_->restart();
    connect();

    // The run itself succeeds; what it found is in the status.
    int32_t status = -1;
    EXPECT_EQ(dstx2_verify_pool(verify_, 71, &status, 0, m_.out()), 0u) << m_.str();
    EXPECT_EQ(status, DSTX2_VERIFY_STATUS_CORRUPT);
    EXPECT_EQ(verify_blob(intact), DSTX2_VERIFY_STATUS_OK);
    EXPECT_EQ(verify_blob(damaged), DSTX2_VERIFY_STATUS_CORRUPT);
}

TEST_F(Dstx2Verify, AServerKilledDuringTheRunIsAnErrorNeverOk) {
    // The watcher connects before the run starts: under load its log-in alone can
    // outlast a verify of the whole store.
    EngineClient &watch = watcher();
    std::unique_ptr<BackgroundVerify> run;
    bool seen = false;
    for (int tries = 0, mib = 64; tries < kProgressTries && !seen; ++tries, mib *= 2) {
        fill(mib);
        run = std::make_unique<BackgroundVerify>(verify_, 127);
        seen = watch.wait_for_progress(run->running);
        if (!seen) run->join();
    }
    server_->kill_now();
    run->join();
    ASSERT_TRUE(seen) << "the verify ended before its progress was seen";
    EXPECT_EQ(run->result, DSTX2_STATUS_NETWORK_ERROR) << run->text;
    EXPECT_EQ(run->status, DSTX2_VERIFY_STATUS_ERROR);
}

// A Terminate from another client reaches the verify thread of the connection it ends:
// the run stops at its next step and the caller gets the cancellation.
TEST_F(Dstx2Verify, ATerminateOfTheConnectionCancelsTheRunningVerify) {
    fill(32);
    dstx_handle *other = nullptr;
    dstx_session *session = nullptr;
    dstx_terminate *terminate = nullptr;
    ASSERT_EQ(dstx2_handle_create_remote("127.0.0.1", server_->port(), 0, DSTX2_SECURITY_SHA256_AES256, "secure",
                                         kPassword, 0, &other, m_.out()),
              0u)
        << m_.str();
    EXPECT_EQ(dstx2_connect(other, 0, m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_open(other, DSTX2_FLAG_FOREGROUND, m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_session_create(other, 0, &session, m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_session_start(session, 0, m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_terminate_create(session, 0, &terminate, m_.out()), 0u) << m_.str();

    EngineClient &watch = watcher();
    std::unique_ptr<BackgroundVerify> run;
    bool seen = false;
    for (int tries = 0, mib = 32; tries < kProgressTries && !seen; ++tries, mib *= 2) {
        if (tries != 0) fill(mib);
        run = std::make_unique<BackgroundVerify>(verify_, 127);
        seen = watch.wait_for_progress(run->running);
        if (!seen) run->join();
    }
    EXPECT_EQ(dstx2_terminate_all_connections(terminate, 0, m_.out()), 0u) << m_.str();
    run->join();
    ASSERT_TRUE(seen) << "the verify ended before its progress was seen";
    EXPECT_EQ(run->result, DSTX2_STATUS_CANCELLED) << run->text;
    EXPECT_NE(run->text.find("Operation has been terminated."), std::string::npos) << run->text;
    EXPECT_EQ(run->status, DSTX2_VERIFY_STATUS_ERROR);

    EXPECT_EQ(dstx2_terminate_destroy(terminate, 0, m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_session_finish(session, 0, m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_session_destroy(session, 0, m_.out()), 0u) << m_.str();
    (void)dstx2_disconnect(other, 0, nullptr);
    EXPECT_EQ(dstx2_handle_destroy(other, 0, m_.out()), 0u) << m_.str();
}

// The engine's "Verify2" client whose library is told to terminate while the server
// verifies sends the cancel byte: the server stops the run at its next step, answers
// with the cancellation and the Error status, and the connection serves on.
TEST_F(Dstx2Verify, ATerminatingEngineClientCancelsTheServersRun) {
    EngineClient client(server_->port(), true);
    ASSERT_TRUE(client.ready() && client.session() != nullptr);
    std::atomic<bool> running{true};
    uint8_t stop = 0;
    uint32_t status = 9;
    errstack_t *error = nullptr;
    EngineClient &watch = watcher();
    std::thread caller;
    bool seen = false;
    for (int tries = 0, mib = 64; tries < kProgressTries && !seen; ++tries, mib *= 2) {
        fill(mib);
        if (error != nullptr) es_destroy(std::exchange(error, nullptr));
        running.store(true);
        caller = std::thread([&] {
            ms_set_thread_stop_flag(&stop);
            error = sq_handle_verify(client.session(), client.log(), 127, true, nullptr, &status);
            ms_set_thread_stop_flag(nullptr);
            running.store(false);
        });
        seen = watch.wait_for_progress(running);
        if (!seen) caller.join();
    }
    // The server is held still while the client's next poll (every 250 ms) sends the
    // cancel byte: on fast storage the whole run can take less than one poll, and the
    // cancel must find it still going. The byte waits unread at the stopped server.
    const bool held = server_->pause();
    EXPECT_TRUE(held);
    std::atomic_ref<uint8_t>(stop).store(1);
    if (held) {
        EXPECT_TRUE(dstx_test::wait_until([&] { return server_->unread_input() != 0; }))
            << "the client sent no cancel within a minute";
        EXPECT_EQ(kill(server_->pid(), SIGCONT), 0);
    }
    if (caller.joinable()) caller.join();
    ASSERT_TRUE(seen) << "the verify ended before its progress was seen";
    ASSERT_NE(error, nullptr) << "the run ended without its cancellation";
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CANCELLED);
    EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("Transaction has been canceled."),
              std::string::npos)
        << es_text(error, ES_STYLE_ONE_LINE);
    es_destroy(error);
    EXPECT_EQ(status, 2u);

    EXPECT_TRUE(tl_test::ok(sq_handle_verify(client.session(), client.log(), 71, true, nullptr, &status)));
    EXPECT_EQ(status, 0u);
}

}  // namespace

}  // namespace dstx2_verify_test
