// The TLS upgrade of a client/server connection over a real loopback pair: one end
// secured with cs_secure_client, the other with cs_secure_server, with a CA and
// certificates made by `openssl req` / `openssl x509` in the test's directory.
#include "net/clientsv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tl_secure_socket.h"
#include "net/tl_socket.h"
#include "net_test_support.h"
#include "support/errstack_checks.h"
#include "support/test_keys.h"

namespace clientsv_tls_test {

using tl_test::entries;
using tl_test::ok;

namespace {

// Ends the process when a step does not finish in time, so a stuck handshake or read
// fails the test instead of hanging it.
class Watchdog {
public:
    Watchdog(const char *step, int seconds) : thread_([this, step, seconds] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "%s did not finish within %d s\n", step, seconds);
            std::fflush(stderr);
            std::_Exit(1);
        }
    }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// Bytes that differ from position to position, so a lost or repeated piece shows.
std::string pattern(size_t n, uint32_t seed) {
    std::string out(n, '\0');
    uint32_t x = seed;
    for (char &c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return out;
}

// Reads `n` bytes in pieces of the given sizes (the last one repeated).
std::string read_in_pieces(cs_t *connection, size_t n, std::vector<size_t> pieces) {
    std::string out(n, '\0');
    size_t done = 0;
    for (size_t i = 0; done < n; ++i) {
        size_t want = std::min(pieces[std::min(i, pieces.size() - 1)], n - done);
        int64_t count = cs_read(connection, out.data() + done, static_cast<int64_t>(want));
        if (count != static_cast<int64_t>(want)) {
            ADD_FAILURE() << "read " << count << " of " << want << " bytes after " << done;
            out.resize(done + static_cast<size_t>(std::max<int64_t>(count, 0)));
            return out;
        }
        done += want;
    }
    return out;
}

class ClientsvTlsTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_NE(tl_secure_socket_initialise(), nullptr);
        for (const std::string ca : {"ca", "other_ca"}) {
            ASSERT_TRUE(tl_test::write_rsa_key(ca, path(ca + ".key")));
            run("openssl req -new -x509 -key " + ca + ".key -out " + ca + ".pem -days 2 -subj /CN=" + ca);
        }
        make_leaf("server", "ca");
        make_leaf("client", "ca");
        make_leaf("stranger", "other_ca");
        listener_ = tl_test::listen_loopback(&port_);
        ASSERT_NE(listener_, nullptr);
    }
    void TearDown() override {
        for (cs_t *connection : {client_, server_})
            if (connection != nullptr) {
                errstack_t *error = cs_destroy(connection);
                if (error != nullptr)
                    es_destroy(error);
            }
        for (tl_secure_socket_t *context : contexts_)
            tl_secure_socket_context_destroy(context);
        if (listener_ != nullptr)
            tl_socket_close(listener_);
        tl_secure_socket_finalise();
        TempDirTest::TearDown();
    }

    void run(const std::string &command) {
        std::string quiet = "cd '" + dir_ + "' && " + command + " >>openssl.log 2>&1";
        ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
    }

    // A leaf key and certificate "<name>.key" / "<name>.pem" signed by the CA "<ca>".
    void make_leaf(const std::string &name, const std::string &ca) {
        ASSERT_TRUE(tl_test::write_rsa_key(name, path(name + ".key")));
        run("openssl req -new -key " + name + ".key -out " + name + ".csr -subj /CN=" + name);
        run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
            name + ".pem -days 2");
    }

    tl_secure_socket_t *credentials(const std::string &ca, const std::string &name) {
        tl_secure_socket_t *made = nullptr;
        EXPECT_TRUE(ok(tl_secure_socket_context_create(path(ca + ".pem").c_str(), path(name + ".pem").c_str(),
                                                       path(name + ".key").c_str(), nullptr, &made)));
        if (made != nullptr)
            contexts_.push_back(made);
        return made;
    }

    // A plain connection pair over loopback.
    void open() {
        ASSERT_TRUE(ok(cs_connect("127.0.0.1", port_, 10000, nullptr, nullptr, &client_)));
        ASSERT_TRUE(ok(cs_accept(listener_, 10000, nullptr, &server_)));
    }

    // Runs both handshakes at once; the errors in `*client_error` / `*server_error`.
    void upgrade(const tl_secure_socket_t *client_side, const tl_secure_socket_t *server_side,
                 errstack_t **client_error, errstack_t **server_error) {
        Watchdog watchdog("the TLS upgrade", 30);
        std::thread server([&] { *server_error = cs_secure_server(server_, server_side); });
        *client_error = cs_secure_client(client_, client_side);
        server.join();
    }

    // Writes `data` on `from` while `to` reads it in `pieces`; both at once, so
    // neither waits on a full socket buffer.
    void transfer(cs_t *from, cs_t *to, const std::string &data, std::vector<size_t> pieces) {
        Watchdog watchdog("a transfer", 30);
        std::string received;
        std::thread reader([&] { received = read_in_pieces(to, data.size(), pieces); });
        EXPECT_TRUE(cs_write(from, data.data(), static_cast<int64_t>(data.size())));
        reader.join();
        EXPECT_EQ(received.size(), data.size());
        EXPECT_TRUE(received == data) << "the bytes differ";
    }

    std::vector<tl_secure_socket_t *> contexts_;
    tl_socket_t *listener_ = nullptr;
    uint16_t port_ = 0;
    cs_t *client_ = nullptr;
    cs_t *server_ = nullptr;
};

TEST_F(ClientsvTlsTest, BytesCrossTheUpgradedConnectionExactly) {
    tl_secure_socket_t *client_side = credentials("ca", "client");
    tl_secure_socket_t *server_side = credentials("ca", "server");
    ASSERT_NE(client_side, nullptr);
    ASSERT_NE(server_side, nullptr);
    open();
    // A plain exchange first: the upgrade happens between two of them.
    transfer(client_, server_, "hello", {5});
    errstack_t *client_error = nullptr;
    errstack_t *server_error = nullptr;
    upgrade(client_side, server_side, &client_error, &server_error);
    ASSERT_TRUE(ok(client_error));
    ASSERT_TRUE(ok(server_error));
    EXPECT_TRUE(cs_is_secure(client_));
    EXPECT_TRUE(cs_is_secure(server_));

    // A few KiB each way, read in small, odd and whole pieces.
    transfer(client_, server_, pattern(3000, 1), {3000});
    transfer(server_, client_, pattern(5000, 2), {1, 7, 999, 4096});
    // Well over the 64 KiB read buffer one way: small reads served from the buffer,
    // a read larger than the buffer straight into the caller's memory, and the rest.
    transfer(client_, server_, pattern(300000, 3), {3, 100000, 65536, 17});
    // And the other way in one read.
    transfer(server_, client_, pattern(150000, 4), {150000});

    {
        Watchdog watchdog("the TLS shutdown", 30);
        errstack_t *server_shutdown = nullptr;
        std::thread server([&] { server_shutdown = cs_secure_shutdown(server_); });
        EXPECT_TRUE(ok(cs_secure_shutdown(client_)));
        server.join();
        EXPECT_TRUE(ok(server_shutdown));
    }
    EXPECT_FALSE(cs_is_secure(client_));
    EXPECT_FALSE(cs_is_secure(server_));
    EXPECT_FALSE(cs_has_read_error(client_));
    EXPECT_FALSE(cs_has_read_error(server_));
}

TEST_F(ClientsvTlsTest, ByteCountersCountThePlainBytesOfBothPhases) {
    tl_secure_socket_t *client_side = credentials("ca", "client");
    tl_secure_socket_t *server_side = credentials("ca", "server");
    open();
    EXPECT_EQ(cs_get_bytes_written(client_), 0u);
    EXPECT_EQ(cs_get_bytes_read(server_), 0u);
    transfer(client_, server_, "plain", {5});
    cs_observe_context_t observed{cs_get_bytes_read(server_), server_};

    errstack_t *client_error = nullptr;
    errstack_t *server_error = nullptr;
    upgrade(client_side, server_side, &client_error, &server_error);
    ASSERT_TRUE(ok(client_error));
    ASSERT_TRUE(ok(server_error));
    // The handshake's own bytes are not the connection's traffic.
    EXPECT_EQ(cs_get_bytes_written(client_), 5u);
    EXPECT_EQ(cs_get_bytes_read(server_), 5u);
    EXPECT_EQ(cs_get_bytes_read(client_), 0u);
    EXPECT_EQ(cs_get_bytes_written(server_), 0u);

    transfer(client_, server_, pattern(70000, 5), {70000});
    transfer(server_, client_, pattern(2048, 6), {1024});
    EXPECT_EQ(cs_get_bytes_written(client_), 70005u);
    EXPECT_EQ(cs_get_bytes_read(server_), 70005u);
    EXPECT_EQ(cs_get_bytes_written(server_), 2048u);
    EXPECT_EQ(cs_get_bytes_read(client_), 2048u);
    char value[64];
    ASSERT_TRUE(ok(cs_observe_bytes_read(&observed, value)));
    EXPECT_STREQ(value, "70000");
}

TEST_F(ClientsvTlsTest, AClientOfAnotherAuthorityFailsOnBothSides) {
    // The client trusts the server, but its own certificate is signed by "other_ca".
    tl_secure_socket_t *client_side = credentials("ca", "stranger");
    tl_secure_socket_t *server_side = credentials("ca", "server");
    open();
    errstack_t *client_error = nullptr;
    errstack_t *server_error = nullptr;
    upgrade(client_side, server_side, &client_error, &server_error);

    ASSERT_NE(server_error, nullptr);
    EXPECT_EQ(es_get_code(server_error), TL_ERROR_AUTHENTICATION) << es_text(server_error, ES_STYLE_ONE_LINE);
    EXPECT_EQ(entries(server_error)[0], "Failed to accept the secure socket.");
    EXPECT_NE(entries(server_error).back().find("certificate verify failed"), std::string::npos)
        << es_text(server_error, ES_STYLE_ONE_LINE);
    es_destroy(server_error);
    EXPECT_FALSE(cs_is_secure(server_));

    // Under TLS 1.3 the client's handshake ends before the server has judged its
    // certificate; the refusal then arrives with the first read.
    if (client_error != nullptr) {
        EXPECT_EQ(es_get_code(client_error), TL_ERROR_NETWORK) << es_text(client_error, ES_STYLE_ONE_LINE);
        EXPECT_EQ(entries(client_error)[0], "Failed to connect the secure socket.");
        es_destroy(client_error);
        EXPECT_FALSE(cs_is_secure(client_));
        return;
    }
    Watchdog watchdog("the refused client's read", 30);
    char byte = 0;
    EXPECT_EQ(cs_read(client_, &byte, 1), -1);
    ASSERT_TRUE(cs_has_read_error(client_));
    errstack_t *read_error = cs_get_read_error(client_);
    ASSERT_NE(read_error, nullptr);
    EXPECT_EQ(es_get_code(read_error), TL_ERROR_NETWORK) << es_text(read_error, ES_STYLE_ONE_LINE);
    EXPECT_EQ(entries(read_error).back(), "Error reading network socket: 127.0.0.1:" + std::to_string(port_) + ".")
        << es_text(read_error, ES_STYLE_ONE_LINE);
    es_destroy(read_error);
}

}  // namespace

}  // namespace clientsv_tls_test
