/*
 * Runs the socket layer against a real listener on the loopback interface, covering connect,
 * accept, send, receive, waits, options and error reports. The fixture opens the listener and
 * records its port; tests that need a connection then open a client and server pair through it,
 * while others call connect or listen directly. Failures come back as an error stack that the test
 * must destroy or hand to a helper, and the output socket pointer is expected to stay null. Misuse
 * is checked separately, through captured assertions.
 */
#include "net/tl_socket.h"

#include <gtest/gtest.h>

#include <string>

#include "containers/hash_table.h"
#include "net/tl_socket_addr.h"
#include "net_test_support.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace tl_socket_test {

using tl_test::entries;
using tl_test::ok;

namespace {

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!es_is_initialised()) es_initialise();
        // The helper reports the chosen port through its argument, so tests use port_ and need no
        // fixed port for the listener.
        listener_ = tl_test::listen_loopback(&port_);
        ASSERT_NE(listener_, nullptr);
    }
    void TearDown() override {
        pair_.close();
        // A test may close the listener itself; it must then set listener_ to null, as the refused
        // connection test does, or it would be closed twice.
        if (listener_ != nullptr)
            tl_socket_close(listener_);
    }

    tl_socket_t *listener_ = nullptr;
    uint16_t port_ = 0;
    tl_test::SocketPair pair_;
};

TEST_F(SocketTest, ConnectAcceptAndExchangeBytes) {
    pair_.open(listener_, port_, TL_SOCKET_NODELAY | TL_SOCKET_KEEPALIVE, TL_SOCKET_NODELAY);
    EXPECT_FALSE(tl_socket_is_secure(pair_.client));
    ASSERT_EQ(tl_socket_send(pair_.client, "hello", 5), 5);
    // Zero filling supplies the terminator: five received bytes leave buffer[5] at 0, so the
    // string comparison below can stop there.
    char buffer[16] = {};
    ASSERT_EQ(tl_socket_recv(pair_.server, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "hello");
    ASSERT_EQ(tl_socket_send(pair_.server, "back", 4), 4);
    ASSERT_EQ(tl_socket_recv(pair_.client, buffer, 4), 4);
    // Only four bytes are overwritten, so the buffer now holds "backo"; the comparison must
    // therefore take an explicit length.
    EXPECT_EQ(std::string(buffer, 4), "back");

    // Each end knows the other: the client's peer port is the listening port, the
    // server's peer port is the client's local port.
    uint16_t client_peer = 0, client_local = 0, server_peer = 0, server_local = 0;
    ASSERT_TRUE(ok(tl_socket_addr_get_port(tl_socket_get_peer_address(pair_.client), &client_peer)));
    ASSERT_TRUE(ok(tl_socket_addr_get_port(tl_socket_get_local_address(pair_.client), &client_local)));
    ASSERT_TRUE(ok(tl_socket_addr_get_port(tl_socket_get_peer_address(pair_.server), &server_peer)));
    ASSERT_TRUE(ok(tl_socket_addr_get_port(tl_socket_get_local_address(pair_.server), &server_local)));
    EXPECT_EQ(client_peer, port_);
    EXPECT_EQ(server_local, port_);
    EXPECT_EQ(server_peer, client_local);
    rope_t *host = rope_create(nullptr);
    ASSERT_TRUE(ok(tl_socket_addr_get_host(tl_socket_get_peer_address(pair_.server), host)));
    EXPECT_STREQ(rope_get_string(host), "127.0.0.1");
    rope_destroy(host);
    // A listening socket is not connected to anyone, so it has no peer address to give.
    EXPECT_EQ(tl_socket_get_peer_address(listener_), nullptr);

    // Shutting down the sending side ends the peer's stream.
    EXPECT_TRUE(tl_socket_shutdown(pair_.client, 1));
    // The result 0 means an orderly end of stream, as distinct from TL_SOCKET_FAILED, which a
    // non-blocking read without data returns.
    EXPECT_EQ(tl_socket_recv(pair_.server, buffer, sizeof buffer), 0);
    EXPECT_ASSERTION(tl_socket_shutdown(pair_.client, 3), "Unknown shutdown mode.");
}

TEST_F(SocketTest, WaitsReportReadinessAndTimeOuts) {
    pair_.open(listener_, port_);
    bool available = true;
    // An idle socket: 0 microseconds returns at once, and a short wait times out.
    ASSERT_TRUE(ok(tl_socket_wait_readable(pair_.server, 0, &available)));
    EXPECT_FALSE(available);
    // Set back to true so that the false expected next must have been written by the call and is
    // not left from the previous wait.
    available = true;
    ASSERT_TRUE(ok(tl_socket_wait_readable(pair_.server, 20000, &available)));
    EXPECT_FALSE(available);
    ASSERT_TRUE(ok(tl_socket_wait_writable(pair_.server, 0, &available)));
    EXPECT_TRUE(available);
    ASSERT_EQ(tl_socket_send(pair_.client, "x", 1), 1);
    // The five seconds are only an upper bound; the wait ends as soon as the byte has crossed the
    // loopback interface.
    ASSERT_TRUE(ok(tl_socket_wait_readable(pair_.server, 5000000, &available)));
    EXPECT_TRUE(available);
    // Another direction returns at once with the flag clear.
    ASSERT_TRUE(ok(tl_socket_wait(pair_.server, 2, 0, &available)));
    EXPECT_FALSE(available);
    EXPECT_ASSERTION(errstack_t *e = tl_socket_wait(pair_.server, 0, 0, nullptr); if (e) es_destroy(e),
                     "p_available cannot be NULL.");
}

TEST_F(SocketTest, NonBlockingReadWithoutDataFails) {
    pair_.open(listener_, port_, TL_SOCKET_NONBLOCKING, TL_SOCKET_NONBLOCKING);
    char buffer[4];
    EXPECT_EQ(tl_socket_recv(pair_.client, buffer, sizeof buffer), TL_SOCKET_FAILED);
    EXPECT_EQ(tl_socket_recv(pair_.server, buffer, sizeof buffer), TL_SOCKET_FAILED);
    // A non-blocking listener has nothing to accept.
    tl_socket_apply_options(listener_, TL_SOCKET_NONBLOCKING);
    tl_socket_t *none = nullptr;
    errstack_t *error = tl_socket_accept(listener_, 0, 0, &none);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(none, nullptr);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The remainder of the text is not compared, so the test does not depend on its wording.
    EXPECT_EQ(entries(error).back().rfind("Error accepting socket connection: ", 0), 0u);
    es_destroy(error);
}

TEST_F(SocketTest, RefusedConnectionReportsTheSystemsText) {
    // Taking the port of a listener that is then closed gives a loopback port that nobody listens
    // on, so the connection is refused at once instead of timing out.
    uint16_t closed = port_;
    tl_socket_close(listener_);
    listener_ = nullptr;
    tl_socket_t *socket = nullptr;
    errstack_t *error = tl_socket_connect("127.0.0.1", closed, 0, 0, nullptr, &socket);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(socket, nullptr);
    std::vector<std::string> all = entries(error);
    ASSERT_EQ(all.size(), 2u);
    // Entries run from the innermost cause outwards: entry 0 is the system's text and entry 1
    // wraps it with the failed step.
    EXPECT_EQ(all[1], "Error connecting socket: " + all[0] + ".");
    EXPECT_EQ(es_get_code(error), TL_ERROR_GENERAL);
    es_destroy(error);
}

TEST_F(SocketTest, ListenRefusesBadPortAndBacklog) {
    tl_socket_t *socket = nullptr;
    // 65536 is the first value above the 16-bit port range, so this pins the upper bound exactly.
    tl_test::expect_error(tl_socket_listen("*", 65536, 5, 0, 0, &socket), -1, {"Port (65536) not in [0,65535]"});
    EXPECT_EQ(socket, nullptr);
    tl_test::expect_error(tl_socket_listen("*", 1062, 0, 0, 0, &socket), -1, {"Queuelen == 0."});
    EXPECT_EQ(socket, nullptr);
    // The port in use: the bind fails and no socket is made.
    errstack_t *error = tl_socket_listen("127.0.0.1", port_, 5, 0, 0, &socket);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(entries(error).back().rfind("Error binding socket: ", 0), 0u);
    es_destroy(error);
    EXPECT_EQ(socket, nullptr);
}

TEST_F(SocketTest, OptionsAreSetAndVerified) {
    pair_.open(listener_, port_);
    plat_socket_handle_t handle = tl_socket_get_os_handle(pair_.client);
    EXPECT_TRUE(ok(tl_socket_set_option(handle, 1, 0)));
    EXPECT_TRUE(ok(tl_socket_set_option(handle, 1, 1)));
    EXPECT_TRUE(ok(tl_socket_set_option(handle, 3, 1)));
    EXPECT_TRUE(ok(tl_socket_set_option(handle, 0, 1)));
    EXPECT_TRUE(ok(tl_socket_set_option(handle, 5, 16384)));
    EXPECT_TRUE(ok(tl_socket_set_option(handle, 4, 0)));  // non-blocking, whatever the value
    char buffer[4];
    // Shows that the option took effect although its value was 0: with nothing sent to the client,
    // a blocking read would hang here.
    EXPECT_EQ(tl_socket_recv(pair_.client, buffer, sizeof buffer), TL_SOCKET_FAILED);
    // A buffer the system caps does not read back as twice the size asked.
    errstack_t *error = tl_socket_set_option(handle, 6, 0x40000000);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_NETWORK);
    EXPECT_EQ(entries(error).back().rfind("Failed to verify buffer socket option: ", 0), 0u);
    es_destroy(error);
    // A closed handle cannot take options.
    error = tl_socket_set_option(-5, 1, 1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(entries(error).back().rfind("Failed to set socket option: ", 0), 0u);
    es_destroy(error);
    EXPECT_ASSERTION(errstack_t *e = tl_socket_set_option(handle, 7, 1); if (e) es_destroy(e),
                     "Invalid socket option");
}

TEST_F(SocketTest, ConnectAppliesTheOptionTableAndStopsAtItsFirstFailure) {
    // Keys are the option numbers that tl_socket_set_option takes and values are their settings,
    // both as int32_t.
    hash_table_t *options = hash_table_create(0x0D713196, 4, sizeof(int32_t), sizeof(int32_t));
    int32_t key = 1, value = 1;
    hash_table_insert(options, &key, &value);
    tl_socket_t *socket = nullptr;
    ASSERT_TRUE(ok(tl_socket_connect("127.0.0.1", port_, 0, 0, options, &socket)));
    tl_socket_t *accepted = nullptr;
    // The connection is accepted and closed so that it does not stay in the listener's queue for
    // the second half of the test.
    ASSERT_TRUE(ok(tl_socket_accept(listener_, 0, 0, &accepted)));
    tl_socket_close(accepted);
    tl_socket_close(socket);
    key = 6;
    value = 0x40000000;
    // The table now holds option 1, which has just been shown to work, and option 6 with a size
    // that cannot be verified. The error is therefore that of option 6, in whatever order the
    // entries are visited.
    hash_table_insert(options, &key, &value);
    socket = nullptr;
    errstack_t *error = tl_socket_connect("127.0.0.1", port_, 0, 0, options, &socket);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(entries(error).back().rfind("Failed to verify buffer socket option: ", 0), 0u);
    es_destroy(error);
    hash_table_destroy(options);
}

TEST_F(SocketTest, AnUnknownHostIsAResolverError) {
    tl_socket_t *socket = nullptr;
    // The top-level domain "invalid" is reserved and never resolves, so the connect fails at the
    // name lookup and port 1062 plays no part.
    errstack_t *error = tl_socket_connect("no-such-host.invalid", 1062, 0, 0, nullptr, &socket);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(entries(error).back(), "Error creating socket address \"no-such-host.invalid\".");
    es_destroy(error);
}

TEST_F(SocketTest, ChecksCatchBrokenRecords) {
    EXPECT_ASSERTION(tl_socket_check(nullptr), "Socket object is NULL");
    // A zeroed record fails on the first magic number; filling in only that one moves the failure
    // to the second, which shows that both are checked, in this order.
    tl_socket_t broken = {};
    EXPECT_ASSERTION(tl_socket_check(&broken), "Invalid socket magic number 1");
    broken.magic1 = TL_SOCKET_MAGIC1;
    EXPECT_ASSERTION(tl_socket_check(&broken), "Invalid socket magic number 2");
}

}  // namespace

}  // namespace tl_socket_test
