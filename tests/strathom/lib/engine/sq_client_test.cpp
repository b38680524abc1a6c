// The client connection's connect sequence against the TCP server frame on loopback,
// served by the stand-in dispatcher: the security methods, refusals and what a failed
// connect leaves behind, the Open of a store, disconnect reports and the read limit.
#include "engine/sq_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "compress/compress.h"
#include "engine/sq_credential.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server_features.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "engine/sq_trans_end.h"
#include "engine/sq_trans_interactive.h"
#include "engine/sq_trans_ping.h"
#include "files/o_stream.h"
#include "net/tl_socket.h"
#include "support/assert_capture.h"
#include "support/dispatch_server.h"
#include "threads/tl_thread.h"
#include "trans_test_support.h"

namespace sq_client_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Must equal the text after the method in the servers' Security values below, or the logins with
// it are refused.
constexpr const char *PASSWORD = "correct-horse-7";

// Gives a test a fresh client and the means to start a server with its own configuration. The
// client is not connected and storage_ is null until the test calls start, so connect and greeted,
// which ask storage_ for the port, need start first.
class ClientTest : public tl_test::TransPairTest {
protected:
    void SetUp() override {
        TransPairTest::SetUp();
        tl_thread_initialise();  // the server frame runs client threads
        tl_test::install_settings_engine();
        client_connection_ = sq_client_create();
    }
    // A test that stopped early may leave the client connected, so the connection is aborted and
    // its error dropped. The order matters: the client goes before the server it talks to, and the
    // credentials go when neither is left. The local engine is cleared last, so that it does not
    // reach into the next test.
    void TearDown() override {
        if (sq_client_is_connected(client_connection_))
            if (errstack_t *error = sq_client_abort(client_connection_))
                es_destroy(error);
        sq_client_destroy(client_connection_);
        storage_.reset();
        for (sq_credential_t *credential : credentials_)
            sq_credential_destroy(credential);
        sq_handle_set_local_engine(nullptr);
        TransPairTest::TearDown();
    }

    // Loads a configuration of the virtual servers `servers` and starts the server.
    void start(const std::string &servers) {
        load_config(tl_test::config_text(servers));
        storage_ = std::make_unique<tl_test::DispatchServer>(config_, log_);
        storage_->start();
        // A failed assertion leaves this helper but not the test that called it, which runs on.
        ASSERT_NE(storage_->port(), 0);
    }
    // The fixture owns the credential until TearDown, so tests can pass the result straight into
    // connect without freeing it.
    sq_credential_t *credential(const char *method, const std::string &text) {
        sq_credential_t *made = nullptr;
        EXPECT_TRUE(ok(sq_credential_create(method, text.c_str(), &made)));
        credentials_.push_back(made);
        return made;
    }
    // With `open` false the store stays closed and the test calls sq_client_open itself. The
    // returned error belongs to the caller; the tests hand it to ok or expect_error.
    errstack_t *connect(const char *id, const sq_credential_t *with, bool open = false,
                        const char *host = "127.0.0.1") {
        return sq_client_connect(client_connection_, host, storage_->port(), id, with, SQ_QNP_4, 10000, false, open,
                                 log_, nullptr);
    }
    // A connection past the greeting, as a peer that skips the handshake has it; NULL
    // on failure.
    cs_t *greeted() {
        cs_t *connection = nullptr;
        EXPECT_TRUE(ok(cs_connect("127.0.0.1", storage_->port(), 5000, nullptr, nullptr, &connection)));
        if (connection != nullptr) {
            EXPECT_TRUE(ok(sq_trans_check_greeting(connection)));
        }
        // A failed greeting merely records a test failure. The connection is still returned, and
        // the caller has to hang up in that case too.
        return connection;
    }
    // The server may have dropped the connection already, so an error from ending it says nothing
    // about the test and is discarded.
    static void hang_up(cs_t *connection) {
        if (errstack_t *error = cs_destroy(connection))
            es_destroy(error);
    }
    // Sends just the name of a transaction and expects the refusal on its row's
    // error channels; the transaction is finished and the connection goes on.
    static void expect_out_of_order(transact_t *transaction, const char *name) {
        SCOPED_TRACE(name);
        tr_write_string_end(transaction, 0, name);
        tr_end(transaction);
        tr_wait_end(transaction);
        // The channels that carry the error code and text differ from one transaction to another,
        // so they are looked up by wire name in the server's own table. The name must belong to a
        // row that has such channels, which "Authenticate" does not.
        const sq_server_transaction_t *row = sq_server_transaction_row(sq_server_transaction_from_wire_name(name));
        expect_error(sq_trans_error_read(transaction, static_cast<uint32_t>(row->error_code_channel),
                                         static_cast<uint32_t>(row->error_text_channel)),
                     SQ_ERROR_SESSION,
                     {"Invalid transaction order, \"" + std::string(name) + "\" cannot be called in this sequence."});
        // Finishing frees the transact_t for another name, which lets callers use this helper in a
        // loop on one connection.
        tr_finish(transaction);
    }
    // Collects what sq_client_print_info writes in a rope attached to a stream. The text is copied
    // into the result before the rope is destroyed.
    std::string info() {
        rope_t *text = rope_create("");
        o_stream_t *stream = o_stream_create();
        os_att_rope(stream, text);
        EXPECT_EQ(sq_client_print_info(client_connection_, stream), 0);
        o_stream_destroy(stream);
        std::string out = rope_get_string(text);
        rope_destroy(text);
        return out;
    }

    sq_client_t *client_connection_ = nullptr;
    std::unique_ptr<tl_test::DispatchServer> storage_;
    std::vector<sq_credential_t *> credentials_;
};

// One row of the method test. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct MethodCase {
    const char *name;
    const char *security;  // the virtual server's Security value (certificates appended for TLS)
    const char *method;    // the client credential's method
    bool tls;
};

class ClientMethodTest : public ClientTest, public ::testing::WithParamInterface<MethodCase> {};

// Walks one client through its whole life for a security method: connect without opening, open the
// store, ping, close the store, close the connection. Checks before and after the open show what
// the connect alone settles and what has to wait for the store.
TEST_P(ClientMethodTest, ConnectsOpensAndEnds) {
    const MethodCase &c = GetParam();
    std::string security = c.security;
    // The credential text depends on the method: empty for none, the password for SHA256-AES256,
    // and for TLS the client certificate string, filled in below.
    std::string text = c.tls ? "" : (std::string(c.method).empty() ? "" : PASSWORD);
    if (c.tls) {
        make_certificates();
        // Server and client get different certificates. The server's is appended to the method
        // after a colon, in the place where the password stands for SHA256-AES256.
        security += ":" + certificate_string("localhost");
        text = certificate_string("client");
    }
    start(tl_test::virtual_server("a", "Security " + security + "\nCompression *\nSQRootDir /stores/a/\n"));
    ASSERT_TRUE(ok(connect("a", credential(c.method, text))));
    EXPECT_TRUE(sq_client_is_connected(client_connection_));
    EXPECT_EQ(storage_->authenticated(), 1);
    EXPECT_EQ(sq_client_get_compression(client_connection_), static_cast<int32_t>(COMPRESS_LZ_JB));
    EXPECT_EQ(sq_client_get_difference_protocol(client_connection_), SQ_QNP_4);
    EXPECT_STREQ(rope_get_string(sq_client_get_reported_address(client_connection_)), "127.0.0.1");
    EXPECT_TRUE(sq_server_features_has(sq_client_get_server_features(client_connection_), SQ_SERVER_FEATURES_QNP4));
    // The connect does not learn the number of settings; that arrives with the open, which turns
    // SQ_CLIENT_COUNT_UNKNOWN into 196 below. Until then the printed information says Unknown.
    EXPECT_EQ(sq_client_get_settings_count(client_connection_), SQ_CLIENT_COUNT_UNKNOWN);
    EXPECT_NE(info().find("Settings count           : Unknown\n"), std::string::npos);
    // Compares with the flag of the row, so it also proves that the two methods without TLS leave
    // the connection itself unsecured.
    EXPECT_EQ(cs_is_secure(transact_get_connection(sq_client_get_transaction(client_connection_))), c.tls);

    ASSERT_TRUE(ok(sq_client_open(client_connection_, SQ_OPEN_RECOVER_BACKGROUND)));
    EXPECT_EQ(sq_client_get_settings_count(client_connection_), 196);
    EXPECT_EQ(sq_client_get_compression_set(client_connection_), 0x36Fu);
    EXPECT_STREQ(rope_get_string(sq_client_get_store_path(client_connection_)), "/stores/a/");
    EXPECT_TRUE(ok(sq_trans_ping_client(sq_client_get_transaction(client_connection_))));
    EXPECT_TRUE(ok(sq_client_close_store(client_connection_)));
    EXPECT_GT(sq_client_get_bytes_read(client_connection_), 0u);
    EXPECT_TRUE(ok(sq_client_close(client_connection_)));
    EXPECT_FALSE(sq_client_is_connected(client_connection_));
    EXPECT_STREQ(rope_get_string(client_connection_->store_path), "/stores/a/");  // kept for the next connect
    // The count outlives the connection in the same way; closing does not set it back to
    // SQ_CLIENT_COUNT_UNKNOWN.
    EXPECT_EQ(client_connection_->settings_count, 196);
}

// The last argument names the instances after the rows, so that a failure reads
// Methods/ClientMethodTest.ConnectsOpensAndEnds/Tls instead of ending in an index.
INSTANTIATE_TEST_SUITE_P(Methods, ClientMethodTest,
                         ::testing::Values(MethodCase{"None", "None", "", false},
                                           MethodCase{"Sha256Aes256", "SHA256-AES256:correct-horse-7",
                                                      "SHA256-AES256", false},
                                           MethodCase{"Tls", "TLS-SHA256-AES256", "TLS-SHA256-AES256", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientTest, OpenDuringConnectAndInformationBlock) {
    start(tl_test::virtual_server("a", "SQRootDir /stores/a/\n"));
    ASSERT_TRUE(ok(connect("a", credential("", ""), true)));
    // The count is known without a call to sq_client_open, which shows that the connect opened the
    // store itself.
    EXPECT_EQ(sq_client_get_settings_count(client_connection_), 196);
    const std::string text = info();
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // block begins with the heading.
    EXPECT_EQ(text.rfind("\nServer Information\n------------------\nVersion                  : ", 0), 0u);
    EXPECT_NE(text.find("Virtual server           : a\n"), std::string::npos);
    EXPECT_NE(text.find("Negotiated channels      : 32\n"), std::string::npos);
    EXPECT_NE(text.find("Settings count           : 196\n"), std::string::npos);
    EXPECT_NE(text.find("Link compression methods : None\n"), std::string::npos);
    // Entries after the first go on lines of their own, indented to the column where the values
    // start. PrintList below checks that layout on its own.
    EXPECT_NE(text.find("Differencing protocols   : None\n                           QNP4\n"), std::string::npos);
    EXPECT_TRUE(ok(sq_client_close(client_connection_)));
}

// A refused login must leave the client as it was before the attempt. The connection, the
// transaction and the features are all null again, and the server has counted no authentication.
// The second connect, on the same client with the right password, proves that nothing was left in
// its way.
TEST_F(ClientTest, WrongPasswordIsRefusedAndTheClientCanTryAgain) {
    start(tl_test::virtual_server("a", "Security SHA256-AES256:correct-horse-7\n"));
    expect_error(connect("a", credential("SHA256-AES256", "wrong horse")), SQ_ERROR_AUTHENTICATION, {});
    EXPECT_FALSE(sq_client_is_connected(client_connection_));
    EXPECT_EQ(client_connection_->connection, nullptr);
    EXPECT_EQ(client_connection_->transaction, nullptr);
    EXPECT_EQ(client_connection_->features, nullptr);
    EXPECT_EQ(storage_->authenticated(), 0);
    ASSERT_TRUE(ok(connect("a", credential("SHA256-AES256", PASSWORD))));
    EXPECT_TRUE(ok(sq_client_close(client_connection_)));
}

// The virtual server has no Security line and so expects no credential. Offering a password is
// reported as a mismatch of methods, not as a failed authentication.
TEST_F(ClientTest, PasswordMethodAgainstNoneIsRefused) {
    start(tl_test::virtual_server("a"));
    expect_error(connect("a", credential("SHA256-AES256", PASSWORD)), SQ_ERROR_SECURITY_METHOD, {});
    EXPECT_FALSE(sq_client_is_connected(client_connection_));
}

TEST_F(ClientTest, CertificateForAnotherHostIsRefused) {
    make_certificates();
    start(tl_test::virtual_server("a", "Security TLS-SHA256-AES256:" + certificate_string("elsewhere") + "\n"));
    expect_error(connect("a", credential("TLS-SHA256-AES256", certificate_string("client"))),
                 TL_ERROR_AUTHENTICATION, {"The server certificate does not match the host \"127.0.0.1\"."});
    EXPECT_FALSE(sq_client_is_connected(client_connection_));
}

// Both virtual servers sit behind one port, so the refusal of "off" comes after the network
// connection is made. The client has to undo that connection by itself before it can go on to "a".
TEST_F(ClientTest, RefusedSelectServerLeavesItUnconnectedAndReconnectable) {
    start(tl_test::virtual_server("a") + tl_test::virtual_server("off", "Enabled No\n"));
    expect_error(connect("off", credential("", "")), SQ_ERROR_VIRTUAL_SERVER_DISABLED, {});
    EXPECT_FALSE(sq_client_is_connected(client_connection_));
    EXPECT_EQ(client_connection_->connection, nullptr);
    EXPECT_EQ(client_connection_->transaction, nullptr);
    EXPECT_EQ(client_connection_->features, nullptr);
    EXPECT_TRUE(ok(connect("a", credential("", ""))));
    // Connecting twice is a mistake of the caller and asserts instead of returning an error. The
    // first connection survives it and is closed normally.
    EXPECT_ASSERTION((void)connect("a", nullptr), "Already connected.");
    EXPECT_TRUE(ok(sq_client_close(client_connection_)));
}

// The port is saved before the server goes, because storage_ is null afterwards. For the same
// reason this test calls sq_client_connect itself: the connect helper would ask storage_ for the
// port.
TEST_F(ClientTest, NoServerListening) {
    start(tl_test::virtual_server("a"));
    const uint16_t port = storage_->port();
    storage_.reset();
    errstack_t *error = sq_client_connect(client_connection_, "127.0.0.1", port, "a", nullptr, SQ_QNP_4, 2000, false,
                                          false, log_, nullptr);
    expect_error(error, SQ_ERROR_NETWORK, {"Error connecting to 127.0.0.1:" + std::to_string(port) + "."});
}

TEST_F(ClientTest, LostServerIsReportedAsAReadFailureOnly) {
    start(tl_test::virtual_server("a"));
    ASSERT_TRUE(ok(connect("a", credential("", ""))));
    transact_t *transaction = sq_client_get_transaction(client_connection_);
    // A name the server does not know ends the connection without a reply.
    tr_write_string_end(transaction, 0, "Nonsense");
    tr_end(transaction);
    // The wait cannot end normally without a reply, so the broken connection surfaces as an
    // exception.
    EXPECT_THROW(tr_wait_end(transaction), tl::TransactError);
    (void)cs_write(transact_get_connection(transaction), "x", 1);  // may record a write failure too
    // Two failures may be on record by now, one for reading and one for writing. The disconnect
    // has to name the read failure, whether or not the write above failed as well.
    expect_error(sq_client_disconnect(client_connection_), SQ_ERROR_NETWORK, {"Error reading from server."});
    EXPECT_STREQ(rope_get_string(sq_client_get_reported_address(client_connection_)), "");
    EXPECT_ASSERTION(sq_client_get_transaction(client_connection_), "Not connected.");
}

TEST_F(ClientTest, OutOfOrderTransactionsAreRefused) {
    start(tl_test::virtual_server("a"));
    ASSERT_TRUE(ok(connect("a", credential("", ""))));
    transact_t *transaction = sq_client_get_transaction(client_connection_);
    // "Hello" again is out of order: 10010 on its error channels, the connection goes on.
    expect_out_of_order(transaction, "Hello");
    // The refusal goes to the log as well as to the peer.
    EXPECT_TRUE(captured_.contains("Invalid transaction order, \"Hello\" cannot be called in this sequence."));
    EXPECT_TRUE(ok(sq_trans_ping_client(transaction)));
    // "Authenticate" out of order has no error channels: the connection ends.
    tr_write_string_end(transaction, 0, "Authenticate");
    tr_end(transaction);
    EXPECT_THROW(tr_wait_end(transaction), tl::TransactError);
    // Whether the disconnect reports the lost connection is left open here; an error is freed if
    // there is one.
    errstack_t *error = sq_client_disconnect(client_connection_);
    if (error != nullptr)
        es_destroy(error);
}

// Uses a bare connection, since sq_client_connect performs the handshake in its proper order and
// could not send these names too early. Having passed the greeting is not enough for either of
// them.
TEST_F(ClientTest, OpenBeforeAuthenticateIsRefused) {
    start(tl_test::virtual_server("a"));
    cs_t *connection = greeted();
    ASSERT_NE(connection, nullptr);
    transact_t *transaction = transact_create(connection);
    for (const char *name : {"Open", "SelectCompression"})
        expect_out_of_order(transaction, name);
    EXPECT_EQ(storage_->authenticated(), 0);
    // The transaction was created on the connection, so it is destroyed first.
    transact_destroy(transaction);
    hang_up(connection);
}

TEST_F(ClientTest, TalkativeUnauthenticatedPeerIsDropped) {
    start(tl_test::virtual_server("a"));
    cs_t *connection = greeted();
    ASSERT_NE(connection, nullptr);
    transact_t *transaction = transact_create(connection);
    // A "Hello" of 200 KiB passes the cap of what an unauthenticated peer may send.
    const std::string big(200 * 1024, 'b');
    tr_write_string(transaction, 0, "Hello");
    tr_write_string(transaction, 5, big.c_str());
    // The drop may be noticed while the rest is sent or while the reply is awaited, so both calls
    // stand inside the expectation.
    EXPECT_THROW(
        {
            tr_end(transaction);
            tr_wait_end(transaction);
        },
        tl::TransactError);
    transact_destroy(transaction);
    hang_up(connection);
}

TEST_F(ClientTest, HugeDeclaredParcelBeforeAuthenticationIsDropped) {
    start(tl_test::virtual_server("a"));
    cs_t *connection = greeted();
    ASSERT_NE(connection, nullptr);
    tl_test::RawParcel parcel;
    parcel.number = 1;
    parcel.transaction = 1;
    parcel.channel = 0;
    parcel.declare_length = true;
    // This is 16 * 1024 * 1024, the 16 MiB that the parcel promises to carry.
    parcel.declared_length = 16777216;
    std::vector<uint8_t> bytes = tl_test::build_parcel(parcel);
    // Just the first 24 bytes of the parcel are sent. The declared data never follows, so a server
    // that waited for it would be stuck until its own time limit.
    ASSERT_TRUE(cs_write(connection, bytes.data(), 24));
    // The server drops the connection at once instead of waiting for 16 MiB. Waiting, it
    // would end the connection only at the test server's ten-second limit for an
    // unauthenticated one; a drop at once takes milliseconds. Eight seconds lies between,
    // with room for a sanitizer build on a busy machine.
    char byte = 0;
    const auto started = std::chrono::steady_clock::now();
    // A result of zero or less covers both an orderly end and a reset of the connection; the test
    // accepts either.
    EXPECT_LE(cs_read(connection, &byte, 1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    hang_up(connection);
}

TEST_F(ClientTest, ReadTimeLimitEndsAConnectToASilentServer) {
    uint16_t port = 0;
    // The operating system completes TCP connections to a listening socket by itself, so the
    // client gets through although nobody accepts it, and then waits for a greeting.
    tl_socket_t *listener = tl_test::listen_loopback(&port);  // connects, but never greets
    ASSERT_NE(listener, nullptr);
    // The read idle limit, or the connect limit alone, bounds the wait for the greeting.
    // Without the 200 ms limit the wait would last the minute of the connect limit, or
    // for ever; thirty seconds tells them apart with room for a sanitizer build on a busy
    // machine.
    const std::array<std::pair<uint64_t, uint64_t>, 2> limits{{{200, SQ_CLIENT_CONNECT_LIMIT_MS}, {0, 200}}};
    // In the first pair the idle limit of 200 ms is the shorter one. In the second the idle limit
    // is 0, which means none, and the connect limit of 200 ms takes over. Both must therefore name
    // 200 milliseconds as the reason.
    for (const auto &[idle_ms, connect_ms] : limits) {
        sq_client_set_read_timeout(client_connection_, idle_ms);
        sq_client_set_connect_limit(client_connection_, connect_ms);
        const auto started = std::chrono::steady_clock::now();
        errstack_t *error = sq_client_connect(client_connection_, "127.0.0.1", port, "a", nullptr, SQ_QNP_4, 2000,
                                              false, false, log_, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        // A network failure the caller may retry, with the connection's own reason below.
        ASSERT_NE(error, nullptr);
        // The text is searched before expect_error, which takes the error over. The time limit is
        // the underlying reason in the stack, while the message checked next is the one on top.
        EXPECT_NE(std::string(es_text(error, ES_STYLE_ONE_LINE)).find("Read time limit of 200 milliseconds"),
                  std::string::npos);
        expect_error(error, SQ_ERROR_NETWORK, {"The server did not greet within the connect time limit."});
        EXPECT_FALSE(sq_client_is_connected(client_connection_));
    }
    tl_socket_close(listener);
}

// Ending exchanges are bounded by the connect limit also where reads are not, and by
// the read limit where that is shorter.
TEST_F(ClientTest, EndingExchangesWaitAtMostTheConnectLimit) {
    struct Case {
        uint64_t idle_ms, connect_ms, expected_ms;
    };
    // The result is the shorter of the two limits, where 0 stands for no limit and does not count
    // as the shorter. So 10000 and 60000 give 10000, 90000 and 60000 give 60000, and 5000 with 0
    // gives 5000. Only when both are 0 is the wait unlimited, shown as 0.
    const std::array<Case, 5> cases{{{0, SQ_CLIENT_CONNECT_LIMIT_MS, SQ_CLIENT_CONNECT_LIMIT_MS},
                                     {10000, 60000, 10000},
                                     {90000, 60000, 60000},
                                     {0, 0, 0},
                                     {5000, 0, 5000}}};
    EXPECT_EQ(sq_client_ending_read_limit(client_connection_), SQ_CLIENT_CONNECT_LIMIT_MS);  // the defaults
    for (const Case &c : cases) {
        sq_client_set_read_timeout(client_connection_, c.idle_ms);
        sq_client_set_connect_limit(client_connection_, c.connect_ms);
        EXPECT_EQ(sq_client_ending_read_limit(client_connection_), c.expected_ms) << c.idle_ms << " " << c.connect_ms;
    }
}

// Entries are separated by commas and empty ones are skipped, so "One,,Two" prints two lines. The
// first entry follows the label and a space; later ones are indented by the same width, three
// columns for "L:". An empty list prints the label alone, without a space after it.
TEST_F(ClientTest, PrintList) {
    struct Case {
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        {"One,,Two", "L: One\n   Two\n"},
        {"", "L:\n"},
        {",Only,", "L: Only\n"},
    };
    for (const Case &c : cases) {
        rope_t *text = rope_create("");
        o_stream_t *stream = o_stream_create();
        os_att_rope(stream, text);
        EXPECT_EQ(sq_client_print_list(stream, "L:", c.text), 0);
        o_stream_destroy(stream);
        EXPECT_STREQ(rope_get_string(text), c.expected) << c.text;
        rope_destroy(text);
    }
}

TEST_F(ClientTest, MisuseAsserts) {
    EXPECT_ASSERTION(sq_client_get_transaction(client_connection_), "Not connected.");
    EXPECT_ASSERTION((void)sq_client_disconnect(client_connection_), "Not connected.");
    sq_settings *local = sq_settings_create();
    EXPECT_ASSERTION((void)sq_client_connect(client_connection_, "127.0.0.1", 1, "a", nullptr, SQ_QNP_4, 100, false,
                                             true, log_, local),
                     "Remote servers must be opened to support differencing to a local pool.");
    sq_settings_destroy(local);
    EXPECT_FALSE(sq_client_set_socket_option(client_connection_, 1, 1));
    EXPECT_TRUE(sq_client_set_socket_option(client_connection_, 1, 0));
    // Unlike sq_client_get_transaction above, this getter may be called without a connection and
    // answers that the count is unknown.
    EXPECT_EQ(sq_client_get_settings_count(client_connection_), SQ_CLIENT_COUNT_UNKNOWN);
}

}  // namespace

}  // namespace sq_client_test
