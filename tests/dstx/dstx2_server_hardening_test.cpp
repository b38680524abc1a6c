// The storage server and the interface against hostile or failing peers, through real
// processes: a server that stops answering (SIGSTOP) ends connect, retrieve and store
// within their limits; idle connections that never log in do not lock clients out;
// nothing is looked up or opened for them and their churn is summarised in the log;
// the store is private whatever the umask; hard links do not lead out of the file
// root.
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"

namespace dstx2_server_hardening_test {

namespace {

using dstx_test::kPassword;
using dstx_test::message_t;
using dstx_test::StorageServer;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Limits the tests set, and how long a call bounded by them may take at most on a
// loaded machine: far above the limit (a sanitizer build on two busy cores), far below
// the defaults the limit replaces (a read without limit waits for ever, an ending call
// for a minute).
constexpr int32_t kLimitMs = 1000;
constexpr auto kBound = std::chrono::seconds(20);

Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// A plain TCP connection to loopback `port`; -1 when it cannot be made.
// A connect gives up after two seconds: on a loaded machine a burst can overflow the
// listen queue, and a dropped SYN is otherwise retried for minutes.
int raw_connect(int32_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const timeval limit{2, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Dstx2ServerHardening : public dstx_test::HandleTest {
protected:
    void TearDown() override {
        for (dstx_session *&session : sessions_) {
            if (session == nullptr) continue;
            (void)dstx2_session_finish(session, 0, nullptr);
            (void)dstx2_session_destroy(session, 0, nullptr);
        }
        for (dstx_handle *&handle : handles_) {
            if (handle == nullptr) continue;
            (void)dstx2_disconnect(handle, 0, nullptr);
            (void)dstx2_handle_destroy(handle, 0, nullptr);
        }
        HandleTest::TearDown();
    }

    // A handle on "secure" with the given limits (0: leave the default), not connected.
    dstx_handle *handle(int32_t port, int32_t connect_ms = 0, int32_t idle_ms = 0, int32_t stall_ms = 0) {
        dstx_handle *made = nullptr;
        EXPECT_EQ(dstx_test::create_secure_handle(port, &made, m_.out()), 0u) << m_.str();
        handles_.push_back(made);
        const std::pair<int32_t, int32_t> limits[] = {{DSTX2_SOCKET_OPTION_CONNECT_TIMEOUT, connect_ms},
                                                      {DSTX2_SOCKET_OPTION_READ_IDLE_TIMEOUT, idle_ms},
                                                      {DSTX2_SOCKET_OPTION_WRITE_STALL_TIMEOUT, stall_ms}};
        for (const auto &[option, value] : limits) {
            if (value != 0) {
                EXPECT_EQ(dstx2_handle_set_socket_option(made, option, value, 0, m_.out()), 0u) << m_.str();
            }
        }
        return made;
    }
    // Connects, opens and starts a session on `made`.
    dstx_session *session(dstx_handle *made) {
        dstx_session *started = nullptr;
        EXPECT_EQ(dstx2_connect(made, 0, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_open(made, DSTX2_FLAG_FOREGROUND, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_session_create(made, 0, &started, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_session_start(started, 0, m_.out()), 0u) << m_.str();
        sessions_.push_back(started);
        return started;
    }
    // Stores `data` as one BLOB: the status of the first failing call; the tag in `*tag`.
    uint32_t store(dstx_session *in, Bytes &data, Bytes *tag) {
        dstx_store *context = nullptr;
        dstx_buffer *buffer = nullptr;
        uint32_t status = dstx2_store_create(in, 0, &context, m_.out());
        if (status == 0) status = dstx2_buffer_create(0, &buffer, m_.out());
        if (status == 0) status = dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, m_.out());
        if (status == 0) status = dstx2_store_start(context, 0, m_.out());
        if (status == 0) status = dstx2_store_buffer(context, buffer, data.size(), 0, m_.out());
        int32_t width = 0;
        if (status == 0) status = dstx2_session_get_tag_length(in, &width, m_.out());
        tag->assign(1 + static_cast<size_t>(width), 0);
        (*tag)[0] = static_cast<uint8_t>(width);
        if (status == 0) status = dstx2_store_tag(context, 0, reinterpret_cast<dstx_tag *>(tag->data()), m_.out());
        if (status == 0) status = dstx2_store_finish(context, 0, m_.out());
        if (buffer != nullptr) (void)dstx2_buffer_destroy(buffer, 0, nullptr);
        if (context != nullptr && status != 0) (void)dstx2_store_cancel(context, 0, nullptr);
        if (context != nullptr && status != 0) (void)dstx2_store_finish(context, 0, nullptr);
        if (context != nullptr) (void)dstx2_store_destroy(context, 0, nullptr);
        return status;
    }
    // Reads the BLOB `tag` of `length` bytes into `*out`: the status of the first failing call.
    uint32_t retrieve(dstx_session *in, Bytes &tag, size_t length, Bytes *out) {
        out->assign(length, 0);
        dstx_retrieve *context = nullptr;
        dstx_buffer *buffer = nullptr;
        uint64_t got = 0, left = 0;
        uint32_t status = dstx2_retrieve_create(in, 0, &context, m_.out());
        if (status == 0) status = dstx2_buffer_create(0, &buffer, m_.out());
        if (status == 0) status = dstx2_buffer_attach_memory(buffer, out->data(), length, 0, m_.out());
        if (status == 0)
            status = dstx2_retrieve_start(context, reinterpret_cast<const dstx_tag *>(tag.data()), 0, m_.out());
        if (status == 0) status = dstx2_retrieve_buffer(context, buffer, length, 0, &got, &left, m_.out());
        if (buffer != nullptr) (void)dstx2_buffer_destroy(buffer, 0, nullptr);
        if (context != nullptr) {
            (void)dstx2_retrieve_finish(context, 0, nullptr);
            (void)dstx2_retrieve_destroy(context, 0, nullptr);
        }
        return status;
    }

    std::vector<dstx_handle *> handles_;
    std::vector<dstx_session *> sessions_;
};

// ---- A server that stops answering ------------------------------------------------------

TEST_F(Dstx2ServerHardening, StoppedServerEndsConnectRetrieveAndStoreWithinTheirLimits) {
    StorageServer server(dir_);
    Bytes data = random_bytes(4u << 20, 1);
    // The BLOB to retrieve is stored without limits: a loaded machine may take longer
    // than the limits to store it.
    dstx_session *storing = session(handle(server.port()));
    ASSERT_FALSE(HasFailure());
    Bytes tag;
    ASSERT_EQ(store(storing, data, &tag), 0u) << m_.str();
    dstx_handle *reader = handle(server.port(), 0, kLimitMs);
    dstx_session *reading = session(reader);
    dstx_handle *writer = handle(server.port(), 0, kLimitMs, kLimitMs);
    dstx_session *writing = session(writer);
    ASSERT_FALSE(HasFailure());

    // Stopped for sure: a server that the signal has not reached yet would still greet.
    ASSERT_TRUE(server.pause());
    // The system still completes the TCP handshake; the greeting never comes.
    dstx_handle *late = handle(server.port(), kLimitMs);
    auto begin = Clock::now();
    EXPECT_EQ(dstx2_connect(late, 0, m_.out()), DSTX2_STATUS_NETWORK_ERROR) << m_.str();
    EXPECT_LT(Clock::now() - begin, kBound);
    EXPECT_EQ(state(late), DSTX_HANDLE_DISCONNECTED);

    begin = Clock::now();
    Bytes back;
    EXPECT_NE(retrieve(reading, tag, data.size(), &back), 0u);
    EXPECT_LT(Clock::now() - begin, kBound);

    begin = Clock::now();
    Bytes other = random_bytes(16u << 20, 2);
    Bytes other_tag;
    EXPECT_NE(store(writing, other, &other_tag), 0u);
    EXPECT_LT(Clock::now() - begin, kBound);

    // Once the server answers again, the handles connect anew.
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    EXPECT_EQ(dstx2_connect(late, 0, m_.out()), 0u) << m_.str();
    for (dstx_session *&s : sessions_) {
        (void)dstx2_session_finish(s, 0, nullptr);
        EXPECT_EQ(dstx2_session_destroy(s, 0, m_.out()), 0u) << m_.str();
        s = nullptr;
    }
    (void)dstx2_disconnect(reader, 0, nullptr);
    EXPECT_EQ(state(reader), DSTX_HANDLE_DISCONNECTED);
    dstx_session *again = session(reader);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(retrieve(again, tag, data.size(), &back), 0u) << m_.str();
    EXPECT_TRUE(back == data);
}

// The calls that end something wait for a stopped server at most the connect limit,
// although reads have no limit (the default): here 1 s instead of the default minute.
TEST_F(Dstx2ServerHardening, EndingCallsGiveUpOnAStoppedServerWithinTheConnectLimit) {
    StorageServer server(dir_);
    dstx_handle *closing = handle(server.port(), kLimitMs);
    dstx_session *finishing = session(closing);
    dstx_handle *leaving = handle(server.port(), kLimitMs);
    ASSERT_EQ(dstx2_connect(leaving, 0, m_.out()), 0u) << m_.str();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(server.pause());

    auto begin = Clock::now();
    EXPECT_EQ(dstx2_session_finish(finishing, 0, m_.out()), DSTX2_STATUS_NETWORK_ERROR) << m_.str();
    EXPECT_LT(Clock::now() - begin, kBound);
    EXPECT_EQ(dstx2_session_destroy(finishing, 0, m_.out()), 0u) << m_.str();
    sessions_.clear();

    begin = Clock::now();
    EXPECT_NE(dstx2_close(closing, 0, m_.out()), 0u);
    EXPECT_LT(Clock::now() - begin, kBound);
    EXPECT_NE(m_.str().find("Read time limit of 1000 milliseconds"), std::string::npos) << m_.str();

    for (dstx_handle *h : {closing, leaving}) {
        begin = Clock::now();
        (void)dstx2_disconnect(h, 0, m_.out());
        EXPECT_LT(Clock::now() - begin, kBound);
        EXPECT_EQ(state(h), DSTX_HANDLE_DISCONNECTED);
    }
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    // The limit was for the ending exchange only: a new connection of the handle works.
    dstx_session *again = session(closing);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(dstx2_session_finish(again, 0, m_.out()), 0u) << m_.str();
}

// ---- Connections that never log in --------------------------------------------------------

TEST_F(Dstx2ServerHardening, IdleAnonymousConnectionsDoNotKeepClientsOut) {
    StorageServer server(dir_);  // MaxClients 16
    std::vector<int> idle;
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 200 && Clock::now() < until; ++i) {
        const int fd = raw_connect(server.port());
        if (fd >= 0) idle.push_back(fd);
    }
    // Far more than the table holds, even where a loaded machine timed a few out.
    EXPECT_GE(idle.size(), 100u);
    // The server has dealt with every one of them once each has something to read: the
    // greeting of an admitted one, the refusal or the end of the others. Until then it
    // may still admit the last ones, which are too young to make room.
    std::vector<pollfd> answers;
    for (int fd : idle) answers.push_back({fd, POLLIN, 0});
    size_t answered = 0;
    ASSERT_TRUE(dstx_test::wait_until([&] {
        answered = 0;
        if (poll(answers.data(), answers.size(), 0) < 0) return false;
        for (const pollfd &answer : answers) answered += answer.revents != 0 ? 1 : 0;
        return answered == answers.size();
    })) << "the server answered " << answered << " of " << answers.size() << " idle connections within a minute";
    // Room is made by dropping anonymous connections that have waited at least two
    // seconds (SERVER_THREAD_IDLE_MS): all of them were admitted before the answers
    // above, so this wait makes each old enough, however slow the machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // More clients than the share kept for them log in and stay.
    for (int i = 0; i < 6; ++i) {
        dstx_handle *client = handle(server.port());
        EXPECT_EQ(dstx2_connect(client, 0, m_.out()), 0u) << "client " << i << ": " << m_.str();
    }
    for (int fd : idle) close(fd);
}

// Anonymous connections that close at once, half of them after switching to the
// transaction protocol and sending noise: the log grows by a summary, not by lines
// per connection. (By hand: 10,000 such connections left the log under 1,000 lines.)
TEST_F(Dstx2ServerHardening, ChurnOfAnonymousConnectionsIsSummarised) {
    constexpr int kConnections = 1000;
    StorageServer server(dir_, dstx_test::kWithLogFile);
    const Bytes noise = random_bytes(64, 3);
    for (int i = 0; i < kConnections; ++i) {
        const int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        if (i % 2 == 1) {
            const std::string line = "QNTP-V1\r\n";
            // The server may have closed it already (its client limit): no SIGPIPE.
            (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            (void)!send(fd, noise.data(), noise.size(), MSG_NOSIGNAL);
        }
        close(fd);
    }
    server.stop();  // the summary of the last interval is written at the stop
    std::ifstream log(dir_ + "/master.log");
    size_t lines = 0, summaries = 0;
    for (std::string line; std::getline(log, line);) {
        ++lines;
        if (line.find("connections ended before logging in") != std::string::npos) ++summaries;
    }
    EXPECT_GE(summaries, 1u);
    EXPECT_LT(lines, static_cast<size_t>(kConnections) / 10);
}

// Neither a name service nor any file outside the store is asked for on behalf of a
// client that has not logged in (seen by strace attached to the running server).
TEST_F(Dstx2ServerHardening, NothingIsLookedUpOrOpenedBeforeLogin) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    StorageServer server(dir_);
    const std::string trace = dir_ + "/trace.txt";
    const pid_t tracer = fork();
    if (tracer == 0) {
        execlp("strace", "strace", "-f", "-qq", "-e", "trace=open,openat,connect,socket,sendto", "-o", trace.c_str(),
               "-p", std::to_string(server.pid()).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // strace announces nothing once attached; a first connection that it records
    // shows it is.
    bool attached = false;
    for (int i = 0; i < 100 && !attached; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int fd = raw_connect(server.port());
        if (fd >= 0) close(fd);
        std::ifstream in(trace);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        attached = text.find("sendto(") != std::string::npos;
    }
    if (!attached) {
        kill(tracer, SIGKILL);
        waitpid(tracer, nullptr, 0);
        GTEST_SKIP() << "strace could not attach";
    }
    for (int i = 0; i < 20; ++i) {
        const int fd = raw_connect(server.port());
        ASSERT_GE(fd, 0);
        const std::string line = i % 2 == 0 ? "HELP\r\nQUIT\r\n" : "QNTP-V1\r\n";
        (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        close(fd);
    }
    // A wrong password is the last thing before a login.
    dstx_handle *wrong = nullptr;
    ASSERT_EQ(dstx_test::create_secure_handle(server.port(), &wrong, m_.out(), "wrong-horse"), 0u) << m_.str();
    handles_.push_back(wrong);
    EXPECT_NE(dstx2_connect(wrong, 0, m_.out()), 0u);
    // The trace ends once the server has closed every one of these connections.
    EXPECT_TRUE(dstx_test::wait_until([&] { return server.open_connections() == 0; }))
        << server.open_connections() << " connections still open after a minute";
    kill(tracer, SIGINT);
    waitpid(tracer, nullptr, 0);

    std::ifstream in(trace);
    std::vector<std::string> offending;
    for (std::string line; std::getline(in, line);) {
        const bool opened = line.find("open(") != std::string::npos || line.find("openat(") != std::string::npos;
        const bool looked_up = line.find("connect(") != std::string::npos || line.find("AF_UNIX") != std::string::npos ||
                               line.find("AF_NETLINK") != std::string::npos;
        // The C library looks at the memory overcommit policy when it trims a thread's heap.
        const bool allowed = line.find(dir_ + "/store") != std::string::npos ||
                             line.find("/proc/sys/vm/overcommit_memory") != std::string::npos;
        if ((opened && !allowed) || looked_up) offending.push_back(line);
    }
    EXPECT_TRUE(offending.empty()) << (offending.empty() ? "" : offending.front()) << " (of " << offending.size()
                                   << ")";
}

// A client certificate from a CA the server does not trust is refused during the TLS
// handshake; the client hears of it as a certificate error, not as a lost connection.
TEST_F(Dstx2ServerHardening, ClientCertificateFromAnUntrustedCaIsReportedAsSuch) {
    dstx_test::make_certificates(dir_);
    ASSERT_FALSE(HasFatalFailure());
    dstx_test::run_in(dir_, "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
                            "rogue-ca.key -out rogue-ca.pem -days 2 -subj /CN=rogue");
    dstx_test::run_in(dir_, "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout rogue.key "
                            "-out rogue.csr -subj /CN=rogue && openssl x509 -req -in rogue.csr -CA rogue-ca.pem "
                            "-CAkey rogue-ca.key -CAcreateserial -out rogue.pem -days 2");
    ASSERT_FALSE(HasFatalFailure());
    StorageServer server(dir_, dstx_test::kWithTls);
    const std::string ca = dir_ + "/ca.pem", cert = dir_ + "/rogue.pem", key = dir_ + "/rogue.key";
    dstx_credential *credential = nullptr;
    ASSERT_EQ(dstx2_credential_create_certificate_files(DSTX2_SECURITY_TLS_SHA256_AES256, DSTX2_CERTIFICATE_FORMAT_PEM,
                                                        ca.c_str(), cert.c_str(), key.c_str(), nullptr, 0, &credential,
                                                        m_.out()),
              0u)
        << m_.str();
    dstx_handle *client = nullptr;
    ASSERT_EQ(dstx2_handle_create_remote_with_credential("127.0.0.1", server.port(), 0, "tls", credential, 0, &client,
                                                         m_.out()),
              0u)
        << m_.str();
    handles_.push_back(client);
    EXPECT_NE(dstx2_connect(client, 0, m_.out()), 0u);
    EXPECT_NE(m_.str().find("The peer refused our certificate"), std::string::npos) << m_.str();
    EXPECT_NE(m_.str().find("unknown ca"), std::string::npos) << m_.str();
    EXPECT_EQ(dstx2_credential_destroy(credential, 0, nullptr), 0u);
}

// ---- A soft stop ---------------------------------------------------------------------

// Clients that hold their connections between requests (a mount does) must not hold up
// a soft stop until their deadline (120 s here): the stop ends them at once, the stores
// close cleanly, and the BLOB acknowledged before stays readable after the restart. The
// client that had a session open meets a clear error, not a hang.
TEST_F(Dstx2ServerHardening, SoftStopEndsIdleConnectionsAtOnceAndClosesTheStoreCleanly) {
    std::unique_ptr<StorageServer> server =
        std::make_unique<StorageServer>(dir_, dstx_test::kWithLogFile | dstx_test::kWithLongStopDeadline);
    dstx_handle *holder = handle(server->port());
    dstx_session *in = session(holder);
    Bytes data = random_bytes(300000, 7), tag;
    ASSERT_EQ(store(in, data, &tag), 0u) << m_.str();
    dstx_handle *opened = handle(server->port());  // connected and opened, no session
    ASSERT_EQ(dstx2_connect(opened, 0, m_.out()), 0u) << m_.str();
    ASSERT_EQ(dstx2_open(opened, DSTX2_FLAG_FOREGROUND, m_.out()), 0u) << m_.str();

    // A stop that ends the idle clients takes a second or two (several in a sanitizer
    // build on busy cores); one that waited for their deadline would take 120 s.
    const Clock::time_point start = Clock::now();
    server->stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(40)) << "the stop waited for the idle clients' deadline";
    Bytes back;
    EXPECT_NE(retrieve(in, tag, data.size(), &back), 0u);

    server->restart();
    dstx_session *again = session(handle(server->port()));
    ASSERT_EQ(retrieve(again, tag, data.size(), &back), 0u) << m_.str();
    EXPECT_EQ(back, data);
    server.reset();
    std::ifstream log(dir_ + "/master.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("uncleanly shut down"), std::string::npos) << text.substr(0, 4000);
    EXPECT_EQ(text.find("The connection was aborted"), std::string::npos) << text.substr(0, 4000);
}

// ---- What the server keeps on disk ------------------------------------------------------

TEST_F(Dstx2ServerHardening, StoreIsPrivateUnderAnOpenUmask) {
    const mode_t before = umask(022);
    std::unique_ptr<StorageServer> server =
        std::make_unique<StorageServer>(dir_, dstx_test::kWithLogFile | dstx_test::kWithOpenConfig);
    umask(before);
    dstx_handle *client = handle(server->port());
    dstx_session *in = session(client);
    Bytes data = random_bytes(1u << 20, 4), tag;
    ASSERT_EQ(store(in, data, &tag), 0u) << m_.str();
    server.reset();  // killed: whatever it wrote stays as it was

    size_t files = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_ + "/store-secure")) {
        const auto permissions = entry.status().permissions();
        EXPECT_EQ(permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
                  std::filesystem::perms::none)
            << entry.path();
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_GT(files, 3u);
    EXPECT_EQ(std::filesystem::status(dir_ + "/master.log").permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    // The configuration (written by the test under the open mask) holds passwords.
    std::ifstream log(dir_ + "/master.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("The server configuration \"" + dir_ + "/server.cfg\" can be read by other users (mode 644)"),
              std::string::npos)
        << text.substr(0, 2000);
}

TEST_F(Dstx2ServerHardening, HardLinksInTheFileRootAreRefused) {
    StorageServer server(dir_);
    std::filesystem::create_directories(dir_ + "/files");
    const std::string outside = dir_ + "/outside.txt";
    const std::string secret = "kept outside the file root\n";
    std::ofstream(outside) << secret;
    const std::string link = dir_ + "/files/link.bin";
    ASSERT_EQ(::link(outside.c_str(), link.c_str()), 0);
    dstx_handle *client = handle(server.port());
    dstx_session *in = session(client);
    Bytes data = random_bytes(4096, 5), tag;
    ASSERT_EQ(store(in, data, &tag), 0u) << m_.str();

    // RetrieveLocalBLOB: the server would write through the link.
    dstx_retrieve *retrieve = nullptr;
    ASSERT_EQ(dstx2_retrieve_create(in, 0, &retrieve, m_.out()), 0u) << m_.str();
    EXPECT_NE(dstx2_retrieve_file(retrieve, reinterpret_cast<const dstx_tag *>(tag.data()), nullptr, link.c_str(),
                                  nullptr, 0, DSTX2_FLAG_COLOCATED, m_.out()),
              0u);
    EXPECT_NE(m_.str().find("link.bin"), std::string::npos) << m_.str();
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, m_.out()), 0u) << m_.str();
    // StoreLocalBLOB: the server would read the file outside.
    dstx_store *context = nullptr;
    ASSERT_EQ(dstx2_store_create(in, 0, &context, m_.out()), 0u) << m_.str();
    EXPECT_NE(dstx2_store_file(context, link.c_str(), nullptr, 0, DSTX2_FLAG_COLOCATED, m_.out()), 0u);
    EXPECT_NE(m_.str().find("link.bin"), std::string::npos) << m_.str();
    (void)dstx2_store_finish(context, 0, nullptr);
    EXPECT_EQ(dstx2_store_destroy(context, 0, m_.out()), 0u) << m_.str();

    std::ifstream back(outside);
    const std::string kept((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, secret);
    // A file of its own in the root is served as before.
    const std::string own = dir_ + "/files/own.bin";
    ASSERT_EQ(dstx2_retrieve_create(in, 0, &retrieve, m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_retrieve_file(retrieve, reinterpret_cast<const dstx_tag *>(tag.data()), nullptr, own.c_str(),
                                  nullptr, 0, DSTX2_FLAG_COLOCATED, m_.out()),
              0u)
        << m_.str();
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, m_.out()), 0u) << m_.str();
    EXPECT_EQ(std::filesystem::file_size(own), data.size());
}

// A server on 127.0.0.2 sees its local clients come from 127.0.0.1: the same host, so
// the colocated calls, which read and write the server's files, are served.
TEST_F(Dstx2ServerHardening, ColocatedCallsServeClientsOnAnotherLoopbackAddress) {
    StorageServer server(dir_, 0, 0, "127.0.0.2");
    std::filesystem::create_directories(dir_ + "/files");
    dstx_handle *client = nullptr;
    ASSERT_EQ(dstx2_handle_create_remote("127.0.0.2", server.port(), 0, DSTX2_SECURITY_SHA256_AES256, "secure",
                                         kPassword, 0, &client, m_.out()),
              0u)
        << m_.str();
    handles_.push_back(client);
    dstx_session *in = session(client);
    ASSERT_FALSE(HasFailure());
    const std::string source = dir_ + "/files/source.bin";
    const Bytes data = random_bytes(100000, 6);
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                  static_cast<std::streamsize>(data.size()));
    dstx_store *context = nullptr;
    ASSERT_EQ(dstx2_store_create(in, 0, &context, m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_store_file(context, source.c_str(), nullptr, 0, DSTX2_FLAG_COLOCATED, m_.out()), 0u) << m_.str();
    int32_t width = 0;
    ASSERT_EQ(dstx2_session_get_tag_length(in, &width, m_.out()), 0u) << m_.str();
    Bytes tag(1 + static_cast<size_t>(width), 0);
    tag[0] = static_cast<uint8_t>(width);
    EXPECT_EQ(dstx2_store_tag(context, 0, reinterpret_cast<dstx_tag *>(tag.data()), m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_store_destroy(context, 0, m_.out()), 0u) << m_.str();
    const std::string copy = dir_ + "/files/copy.bin";
    dstx_retrieve *retrieve = nullptr;
    ASSERT_EQ(dstx2_retrieve_create(in, 0, &retrieve, m_.out()), 0u) << m_.str();
    EXPECT_EQ(dstx2_retrieve_file(retrieve, reinterpret_cast<const dstx_tag *>(tag.data()), nullptr, copy.c_str(),
                                  nullptr, 0, DSTX2_FLAG_COLOCATED, m_.out()),
              0u)
        << m_.str();
    EXPECT_EQ(dstx2_retrieve_destroy(retrieve, 0, m_.out()), 0u) << m_.str();
    std::ifstream in_copy(copy, std::ios::binary);
    const Bytes back((std::istreambuf_iterator<char>(in_copy)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(back == data);
}

}  // namespace

}  // namespace dstx2_server_hardening_test
