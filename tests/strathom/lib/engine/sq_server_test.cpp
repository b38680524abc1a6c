// The storage server on loopback, run in-process: the dispatcher's order and
// authorisation rules, the administration transactions (Status, ServerSet,
// ServerGet, ServerReopenLogs, SetSettings, defrag, FailureSet, FailureUnSet,
// Terminate) and what a connection leaves behind.
#include "engine/sq_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/miscsys.h"
#include "base/tl_observe.h"
#include "containers/array.h"
#include "engine/sq_client.h"
#include "engine/sq_connection.h"
#include "engine/sq_credential.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server_state.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "engine/sq_trans_authenticate.h"
#include "engine/sq_trans_compress.h"
#include "engine/sq_trans_difference.h"
#include "engine/sq_trans_end.h"
#include "engine/sq_trans_failure.h"
#include "engine/sq_trans_hello.h"
#include "engine/sq_trans_interactive.h"
#include "engine/sq_trans_open.h"
#include "engine/sq_trans_ping.h"
#include "engine/sq_trans_server_set.h"
#include "engine/sq_trans_status.h"
#include "engine/sq_trans_terminate.h"
#include "handle/sq_handle.h"
#include "log/log.h"
#include "net/clientsv.h"
#include "net/server.h"
#include "net/transact.h"
#include "net/tl_socket.h"
#include "settings/sq_settings.h"
#include "support/dispatch_server.h"
#include "support/narrow_client.h"
#include "text/rope.h"
#include "threads/tl_mutex_hold.h"
#include "engine/sq_server_access.h"
#include "support/assert_capture.h"
#include "threads/tl_thread.h"
#include "trans_test_support.h"

namespace sq_server_test {

namespace {

using namespace std::chrono_literals;
using tl_test::expect_error;
using tl_test::NarrowClient;
using tl_test::ok;

// A master record for a server of the test: loopback (or any address), a port of
// the system's choice, no log or PID file.
std::string server_config(const std::string &servers, const std::string &listen, const std::string &dir) {
    // The virtual server records in `servers` go after the default settings and before the end
    // marker, so they must be complete blocks. With port 0 the real port is known only once the
    // server listens, which is why start() polls for it.
    return "=====(BeginStrathomServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
           "Arguments None\nListenIP " + listen + "\nServerIP *\nClientIP *\nPort 0\nMemoryLimit None\n"
           "ServerDir " + dir + "/\nLogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\n"
           "NeedsSuper No\nAdminEmail admin@example.com\nHardTerminationTimeout 10\n-----(EndMasterServer)-----\n"
           "-----(BeginDefaultSettings)-----\n"
           "Enabled Yes\nServerIP *\nClientIP *\nSecurity None\nCompression None\nSQRootDir /store/\nUser *\n"
           "Group *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /files/\nDomain None\nDomainAlias None\n"
           "-----(EndDefaultSettings)-----\n" + servers + "=====(EndStrathomServerConfigV1)=====\n";
}

// Polls `condition` for up to thirty seconds: the server's threads take their time in a
// sanitizer build on a busy machine.
bool eventually(const std::function<bool()> &condition) {
    // 3000 rounds of 10 ms make the thirty seconds; the time spent in the condition itself comes
    // on top.
    for (int i = 0; i < 3000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the last sleep, so a condition that came true during it still counts.
    return condition();
}

// Runs a real server on a thread of the test process, while the test thread plays its clients.
// Tests can therefore look straight into server_ and config_ to see what a request changed. A test
// calls start() itself, usually first, and TearDown undoes whatever it left.
class StorageServerTest : public tl_test::TransPairTest {
protected:
    void SetUp() override {
        TransPairTest::SetUp();
        tl_thread_initialise();
        tl_test::install_settings_engine();
        (void)sq_credential_create("", "", &none_);
    }
    // Clients go first, while the server is still running to see them leave. The local engine is
    // removed only after stop(), because connections may have stores open until then.
    void TearDown() override {
        for (sq_client_t *client : clients_) {
            // clients_ also holds clients whose connect failed; those are not aborted, only
            // destroyed.
            if (sq_client_is_connected(client))
                if (errstack_t *error = sq_client_abort(client))
                    es_destroy(error);
            sq_client_destroy(client);
        }
        stop();
        sq_credential_destroy(none_);
        sq_handle_set_local_engine(nullptr);
        TransPairTest::TearDown();
    }

    // The default configuration has the virtual servers "a" and "b". An assertion that fails in
    // here returns from start() only and does not end the calling test.
    void start(const std::string &servers = tl_test::virtual_server("a") + tl_test::virtual_server("b"),
               const std::string &listen = "127.0.0.1") {
        load_config(server_config(servers, listen, dir_));
        ASSERT_TRUE(ok(sq_server_create(nullptr, nullptr, nullptr, config_, &server_)));
        // The log is captured before the thread starts, so no line of the serve loop is missed.
        lines_.attach(server_->log);
        log_set_level(server_->log, 0xFF, 0);
        // The thread writes result_, so it may be read only after runner_ has been joined.
        runner_ = std::thread([this] { result_ = sq_server_serve(server_); });
        // The port stays 0 until the server has bound its listener. Without this wait, connect()
        // could try to reach port 0.
        ASSERT_TRUE(eventually([this] { return sq_server_get_port(server_) != 0; }));
    }
    void stop() {
        // Makes stop() harmless for tests that start no server and for those that have already
        // joined and destroyed it and set server_ to null.
        if (server_ == nullptr)
            return;
        sq_server_stop(server_);
        // Joined before anything else is touched: the serve loop still uses the server, and
        // result_ is not settled until the loop returns.
        runner_.join();
        if (result_ != nullptr)
            es_destroy(result_);
        sq_server_destroy(server_);
        server_ = nullptr;
    }

    // A client connected to virtual server `id` (READY), or NULL.
    sq_client_t *connect(const char *id = "a", const char *host = "127.0.0.1") {
        // The client is registered before it connects, so TearDown destroys it on failure too.
        // Callers must not destroy the client, and must check for null before using it.
        sq_client_t *client = sq_client_create();
        clients_.push_back(client);
        errstack_t *error = sq_client_connect(client, host, sq_server_get_port(server_), id, none_, SQ_QNP_4, 10000,
                                              false, false, log_, nullptr);
        EXPECT_TRUE(ok(error));
        return sq_client_is_connected(client) ? client : nullptr;
    }
    static transact_t *of(sq_client_t *client) { return sq_client_get_transaction(client); }

    // Sends `name` with `channels` (channel, bytes) and reads the reply on the row's
    // error channels.
    static errstack_t *call(transact_t *transaction, const char *name,
                            const std::vector<std::pair<uint32_t, std::string>> &channels = {}) {
        // The row tells on which channels this kind of transaction answers its errors; these
        // differ from kind to kind. The name must therefore be one the server knows. Tests of
        // other names write the request by hand.
        const sq_server_transaction_t *row = sq_server_transaction_row(sq_server_transaction_from_wire_name(name));
        errstack_t *error = nullptr;
        try {
            // A request is the name on channel 0, then the arguments, each closed on its own
            // channel, and then the end of the whole turn. Only after that may the client wait for
            // the reply.
            tr_write_string_end(transaction, 0, name);
            for (const auto &[channel, bytes] : channels)
                tr_write_end(transaction, channel, bytes.data(), bytes.size());
            tr_end(transaction);
            tr_wait_end(transaction);
            error = sq_trans_error_read(transaction, static_cast<uint32_t>(row->error_code_channel),
                                        static_cast<uint32_t>(row->error_text_channel));
            tr_finish(transaction);
        } catch (const tl::TransactError &) {
            // An error already read from the reply is kept when the connection breaks during
            // tr_finish, since it tells more than the network error would.
            if (error == nullptr)
                error = sq_trans_exception_error(transaction);
        }
        return error;
    }
    // True when the server closed the connection: the next call fails.
    static bool closed(transact_t *transaction) {
        // Costs a full ping when the connection is still alive. Only a network error counts as
        // closed; a ping answered with some other error means that the server is still there.
        errstack_t *error = sq_trans_ping_client(transaction);
        const bool lost = es_get_code_or_zero(error) == SQ_ERROR_NETWORK;
        if (error != nullptr)
            es_destroy(error);
        return lost;
    }
    static std::string order_error(const char *name) {
        return "Invalid transaction order, \"" + std::string(name) + "\" cannot be called in this sequence.";
    }
    // A connection's thread cleans up after the client has gone, so tests usually poll this number
    // with eventually().
    uint64_t live() { return sq_server_connection_count(server_->state); }

    sq_server_t *server_ = nullptr;
    std::thread runner_;
    // The result of the serve loop. Whoever joins the runner destroys it.
    errstack_t *result_ = nullptr;
    sq_credential_t *none_ = nullptr;
    // Every client made by connect(), in whatever state; destroyed in TearDown.
    std::vector<sq_client_t *> clients_;
    tl_test::CapturedLog lines_;
};

// ---- Dispatch ---------------------------------------------------------------------------

TEST_F(StorageServerTest, CallsOutOfOrderAreRefusedOnTheirRowsChannelsAndTheStateKept) {
    start();
    sq_client_t *client = connect();
    ASSERT_NE(client, nullptr);
    transact_t *transaction = of(client);
    // "Hello" answers on channels 1 and 2, "Flush" on 0 and 1; the connection goes on.
    expect_error(call(transaction, "Hello"), SQ_ERROR_SESSION, {order_error("Hello")});
    EXPECT_TRUE(ok(sq_trans_ping_client(transaction)));
    expect_error(call(transaction, "Flush"), SQ_ERROR_SESSION, {order_error("Flush")});
    // "defrag" has one channel for its errors: the packed record on channel 0.
    expect_error(sq_trans_defrag(transaction, 3), SQ_ERROR_SESSION, {order_error("defrag")});
    // Opening still works after three refusals, which shows that they left the connection in its
    // ready state.
    EXPECT_TRUE(ok(sq_client_open(client, SQ_OPEN_RECOVER_BACKGROUND)));
    EXPECT_TRUE(ok(sq_client_close(client)));
    EXPECT_TRUE(eventually([&] { return live() == 0; }));
    // An orderly close must not be logged as an aborted connection.
    EXPECT_FALSE(lines_.count(LOG_LEVEL_SEVERE, "The connection was aborted.") > 0);
}

TEST_F(StorageServerTest, TunnelInReadyEndsTheConnectionWithoutAReply) {
    start();
    sq_client_t *client = connect();
    ASSERT_NE(client, nullptr);
    transact_t *transaction = of(client);
    // Written by hand because call() would turn the exception into an error, and the point here is
    // that the wait itself throws.
    tr_write_string_end(transaction, 0, "Tunnel");
    tr_end(transaction);
    EXPECT_THROW(tr_wait_end(transaction), tl::TransactError);
    EXPECT_FALSE(transact_get_available(transaction, 2) > 0);
    EXPECT_TRUE(eventually([&] { return live() == 0; }));
}

TEST_F(StorageServerTest, UnknownNamesAndAuthenticateOutOfOrderEndTheConnection) {
    start();
    // Names are matched by exact case: "Hello" is known and merely out of order in the test above,
    // while "hello" cannot be resolved. "Authenticate" is a real transaction, but out of order it
    // ends the connection without an answer.
    for (const char *name : {"hello", "Authenticate", "Munge", ""}) {
        SCOPED_TRACE(name);
        // Each name needs a connection of its own, as the server drops the one that sent it.
        sq_client_t *client = connect();
        ASSERT_NE(client, nullptr);
        tr_write_string_end(of(client), 0, name);
        tr_end(of(client));
        EXPECT_THROW(tr_wait_end(of(client)), tl::TransactError);
    }
    EXPECT_TRUE(eventually([&] { return live() == 0; }));
    EXPECT_GE(lines_.count(LOG_LEVEL_SEVERE, "Unknown transaction."), 1u);
    EXPECT_TRUE(lines_.contains("Unable to resolve transaction \"hello\"."));
}

TEST_F(StorageServerTest, SoftTerminationServesOnlyTheKindsThatEndCleanly) {
    start();
    sq_client_t *refused = connect();
    sq_client_t *served = connect();
    ASSERT_NE(refused, nullptr);
    ASSERT_NE(served, nullptr);
    // Both clients have to be connected by now, because the request also ends the accept loop.
    ms_request_soft_termination(1);
    // Ping is not among the kinds still served. It gets a proper error reply first, and only then
    // is the connection closed.
    expect_error(call(of(refused), "Ping"), SQ_ERROR_CANCELLED, {"Cannot process request, Soft Terminating"});
    EXPECT_TRUE(closed(of(refused)));
    array_t *list = array_create(sizeof(tl_observe_t *));
    // Status is still answered, so an administrator can watch the server wind down.
    ASSERT_TRUE(ok(sq_trans_status(of(served), list)));
    ASSERT_GE(array_get_length(list), 1u);
    bool seen = false;
    for (uwide i = 0; i < array_get_length(list); ++i) {
        // The array holds pointers to the objects, so each object is destroyed here before the
        // array itself.
        tl_observe_t *object = *static_cast<tl_observe_t **>(array_get(list, i));
        tl_observe_value_t value;
        tl_observe_get_value(object, SQ_STATUS_SERVER_STATE, 0, &value);
        seen = seen || std::string(value.value) == "Soft Terminating";
        tl_observe_destroy(object);
    }
    array_destroy(list);
    EXPECT_TRUE(seen);
    // End is served as well and finishes this connection cleanly, which lets the serve loop
    // return.
    EXPECT_TRUE(ok(call(of(served), "End")));
    runner_.join();  // the accept loop ended on the termination
    sq_server_destroy(server_);
    // Tells the stop() in TearDown that there is nothing left to do. A second join of the same
    // thread would throw.
    server_ = nullptr;
    if (result_ != nullptr)
        es_destroy(result_);
}

// Local-only kinds compare the client's address with the server's own: a client of
// 127.0.0.1 reaching the server at 127.0.0.2 is "another host".
TEST_F(StorageServerTest, LocalOnlyKindsFromAnotherAddressAreRejectedAndClosed) {
    start(tl_test::virtual_server("a"), "*");
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, std::string>> channels;
        const char *display;
    };
    // The arguments are well formed, such as the eight bytes that Terminate asks for, so the
    // address is the only ground for refusal. The last column is the name used in the error text,
    // which can differ from the name on the wire: "ServerReopenLogs" becomes "Reopen Logs".
    const Case cases[] = {
        {"Terminate", {{1, std::string(8, '\0')}}, "Terminate"},
        {"ServerReopenLogs", {}, "Reopen Logs"},
        {"ServerSet", {{1, "MaxClients=20"}, {2, ""}}, "Server Set"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sq_client_t *client = connect("a", "127.0.0.2");
        ASSERT_NE(client, nullptr);
        errstack_t *error = call(of(client), c.name, c.channels);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_CONNECTION_REJECTED);
        char text[ES_TEXT_SIZE];
        uwide length = 0;
        es_format(error, text, sizeof text, &length, ES_STYLE_ONE_LINE);
        EXPECT_NE(std::string(text).find("Transaction " + std::string(c.display) + " from "), std::string::npos)
            << text;
        es_destroy(error);
        // The rejection is answered and then ends the connection, so each case connects anew.
        EXPECT_TRUE(closed(of(client)));
    }
    // The rejected "MaxClients=20" must not have been applied; 16 is the value the server started
    // with.
    EXPECT_EQ(server_->frame->max_clients.load(), 16u);
    // The same requests from the server's own address are served.
    sq_client_t *local = connect("a", "127.0.0.1");
    ASSERT_NE(local, nullptr);
    // Identifier 0 spares the caller, so the same client can go on to send the next request.
    EXPECT_TRUE(ok(sq_trans_terminate_client(of(local), 0)));
    EXPECT_TRUE(ok(sq_trans_server_set(of(local), "MaxClients=20", "")));
    EXPECT_EQ(server_->frame->max_clients.load(), 20u);
    // A virtual-server text alone concerns the caller's own virtual server.
    sq_client_t *remote = connect("a", "127.0.0.2");
    ASSERT_NE(remote, nullptr);
    EXPECT_TRUE(ok(sq_trans_server_set(of(remote), "", "MaxClients=Unlimited")));
    // The server works on the test's own config_, so the change can be read there directly.
    EXPECT_EQ(sq_config_find_by_id(config_, "a")->max_clients_number, SQ_CONFIG_UNLIMITED);
}

TEST_F(StorageServerTest, DroppedClientLeavesNothingBehind) {
    start();
    sq_client_t *client = connect();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(ok(sq_client_open(client, SQ_OPEN_RECOVER_BACKGROUND)));
    EXPECT_EQ(live(), 1u);
    EXPECT_EQ(sq_config_find_by_id(config_, "a")->connections, 1u);
    // The client vanishes with its store open and without sending Close, so the server has to
    // release everything itself.
    if (errstack_t *error = sq_client_abort(client))
        es_destroy(error);
    EXPECT_TRUE(eventually([&] { return live() == 0; }));
    // Read without polling. The server must have lowered the virtual server's count, and given
    // back the store reference checked below, by the time the connection leaves the server's
    // count.
    EXPECT_EQ(sq_config_find_by_id(config_, "a")->connections, 0u);
    // The store stays registered without references: Close of another client closes it.
    EXPECT_EQ(sq_server_access_store_references(server_->state->access, sq_config_find_by_id(config_, "a")), 0u);
}

TEST_F(StorageServerTest, ChannelCountsBelowTheHelloReplyAreRefusedInHello) {
    start();
    // 9 is the smallest count accepted, so 8 tests the edge from below.
    for (uint32_t channels : {1u, 4u, 8u}) {
        SCOPED_TRACE(channels);
        NarrowClient narrow(sq_server_get_port(server_), channels, none_, log_);
        ASSERT_NE(narrow.hello(), nullptr);
        // The client sees a network error whose text carries the server's reason, including the
        // value it was sent.
        EXPECT_EQ(es_get_code(narrow.hello()), SQ_ERROR_NETWORK);
        char text[ES_TEXT_SIZE];
        uwide length = 0;
        es_format(narrow.hello(), text, sizeof text, &length, ES_STYLE_ONE_LINE);
        EXPECT_NE(std::string(text).find("Invalid 'CHANNELS' value '" + std::to_string(channels) +
                                         "' conversion returned error Fewer than 9 channels."),
                  std::string::npos)
            << text;
    }
    // The narrowest accepted count gets through the handshake.
    NarrowClient narrow(sq_server_get_port(server_), 9, none_, log_);
    EXPECT_EQ(narrow.hello(), nullptr);
    // The handshake goes all the way to ready with 9 channels, although several transactions will
    // later need more.
    EXPECT_TRUE(narrow.ready());
    sq_client_t *client = connect();
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(ok(sq_trans_ping_client(of(client))));
}

// Requests whose halves would read or write beyond the agreed channels: refused
// without a reply, that connection ends and the server goes on serving others.
TEST_F(StorageServerTest, RequestsWiderThanTheAgreedChannelsEndOnlyTheirConnection) {
    start();
    // A bystander with the usual channels, pinged after each case to show that the refusals do not
    // spread.
    sq_client_t *other = connect();
    ASSERT_NE(other, nullptr);
    struct Case {
        uint32_t channels;
        const char *name;
        std::vector<std::pair<uint32_t, std::string>> request;
    };
    // Each count is enough for the handshake but too small for that transaction: Open is refused
    // at 9 and still at 12, Status even at 15. The arguments sit on channel 1, which all of these
    // clients have, so sending them is no problem.
    const Case cases[] = {
        {9, "Open", {{1, std::string(4, '\0')}}},
        {12, "Open", {{1, std::string(4, '\0')}}},
        {15, "Status", {}},
        {10, "ServerGet", {{1, "MaxClients"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.channels) + " channels");
        // Lives for one round only, so its client side is gone before the next case starts.
        NarrowClient narrow(sq_server_get_port(server_), c.channels, none_, log_);
        ASSERT_TRUE(narrow.ready());
        transact_t *transaction = narrow.transaction();
        tr_write_string_end(transaction, 0, c.name);
        for (const auto &[channel, bytes] : c.request)
            tr_write_end(transaction, channel, bytes.data(), bytes.size());
        // The request is complete and well formed. The server has to compare the channel count
        // with the needs of the transaction before it handles the request.
        tr_end(transaction);
        // The refusal's EOT carries no error reply; then the connection is gone.
        tr_wait_end(transaction);
        EXPECT_EQ(transact_get_available(transaction, 0) + transact_get_available(transaction, 1), 0u);
        tr_finish(transaction);
        EXPECT_TRUE(closed(transaction));
        // The log uses the display name, so the wire name is translated through the same table
        // that the server uses.
        EXPECT_TRUE(lines_.contains("Too few transaction channels (" + std::to_string(c.channels) + ") for " +
                                    sq_server_transaction_display_name(sq_server_transaction_from_wire_name(c.name)) +
                                    "."));
        EXPECT_TRUE(ok(sq_trans_ping_client(of(other))));
    }
    // The one connection left is the bystander.
    EXPECT_TRUE(eventually([&] { return live() == 1; }));
    // A narrow client still pings and ends; the count a connection starts with opens.
    NarrowClient narrow(sq_server_get_port(server_), 9, none_, log_);
    ASSERT_TRUE(narrow.ready());
    EXPECT_TRUE(ok(sq_trans_ping_client(narrow.transaction())));
    // End works with 9 channels too, so a narrow client can always leave in an orderly way.
    EXPECT_TRUE(ok(sq_trans_end_client(narrow.transaction())));
    NarrowClient usual(sq_server_get_port(server_), 16, none_, log_);
    ASSERT_TRUE(usual.ready());
    uint32_t count = 0;
    uint64_t compression_set = 0;
    rope_t *path = rope_create("");
    sq_settings *settings = sq_settings_create();
    // 16 channels suffice for Open, which was refused at 12. The settings, the counts and the path
    // are filled from the reply and belong to the test.
    EXPECT_TRUE(ok(sq_trans_open_client(usual.transaction(), SQ_OPEN_RECOVER_BACKGROUND, settings, &count,
                                        &compression_set, path)));
    sq_settings_destroy(settings);
    rope_destroy(path);
}

// ---- Administration -------------------------------------------------------------------------

TEST_F(StorageServerTest, StatusListsTheConnectionsOfTheCallersVirtualServer) {
    start();
    sq_client_t *first = connect("a");
    sq_client_t *second = connect("a");
    sq_client_t *other = connect("b");
    ASSERT_TRUE(first && second && other);
    // Only the second client opens the store, which matters for the "Store open" value checked on
    // the first one.
    ASSERT_TRUE(ok(sq_client_open(second, SQ_OPEN_RECOVER_BACKGROUND)));
    array_t *list = array_create(sizeof(tl_observe_t *));
    ASSERT_TRUE(ok(sq_trans_status(of(first), list)));
    // Two and not three: the connection to "b" is left out because the caller belongs to "a".
    ASSERT_EQ(array_get_length(list), 2u);
    std::vector<std::string> kinds;
    for (uwide i = 0; i < array_get_length(list); ++i) {
        tl_observe_t *object = *static_cast<tl_observe_t **>(array_get(list, i));
        tl_observe_value_t value;
        tl_observe_get_value(object, SQ_CONNECTION_OBSERVE_SERVER, 0, &value);
        EXPECT_STREQ(value.value, "a");
        tl_observe_get_value(object, SQ_CONNECTION_OBSERVE_KIND, 0, &value);
        // Copied into a string of its own, because the object that supplied the text is destroyed
        // at the end of this round.
        kinds.emplace_back(value.value);
        if (i == 0) {  // the caller, first in the server's connection order
            tl_observe_get_value(object, SQ_STATUS_STORE_OPEN, 0, &value);
            // The caller has not opened anything itself. The value describes the store of the
            // virtual server, which the second client has open.
            EXPECT_STREQ(value.value, "Yes");
            tl_observe_get_value(object, SQ_STATUS_SERVER_STATE, 0, &value);
            EXPECT_STREQ(value.value, "Running");
        }
        tl_observe_destroy(object);
    }
    array_destroy(list);
    // The other connection is between transactions, or just finishing its "Open".
    ASSERT_EQ(kinds.size(), 2u);
    // The caller sees itself in the middle of the very request that produces the list.
    EXPECT_EQ(kinds[0], "Status");
    EXPECT_TRUE(kinds[1] == "Idle" || kinds[1] == "Open") << kinds[1];
}

TEST_F(StorageServerTest, ServerSetRefusalsAnswerThenClose) {
    start();
    struct Case {
        const char *server_text;
        const char *vserver_text;
        std::vector<std::string> entries;
    };
    // The entries run from the cause outwards: for 1501 first the limit of 1500, then the setting
    // concerned, then the general refusal. An item with no name or no value is refused as
    // malformed before any value is looked at.
    const Case cases[] = {
        {"MaxClients=1501", "",
         {"Maximum number of clients must not be greater than 1500.", "MaxClients setting invalid.",
          "The settings provided are invalid."}},
        {"MaxClients=0", "",
         {"Value must be greater than 0.", "MaxClients setting invalid.", "The settings provided are invalid."}},
        {"LogFileSeverity=Debug:LogStreamSeverity=Loud", "", {"The settings provided are invalid."}},
        {"MaxClients=", "", {"Invalid single setting \"MaxClients=\"."}},
        {"", "=5", {"Invalid single vsetting \"=5\"."}},
        {"Port=5", "", {"Port is not a run time setting."}},
    };
    // Starts the file level at a value other than Debug, so that finding Debug at the end proves
    // that the first item of the third case took effect.
    log_set_facility_level(server_->log, LOG_FACILITY_FILE, LOG_LEVEL_WARNING);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server_text);
        sq_client_t *client = connect();
        ASSERT_NE(client, nullptr);
        // The client's own check refuses before sending; the connection goes on.
        expect_error(sq_trans_server_set(of(client), c.server_text, c.vserver_text), SQ_ERROR_BAD_SETTING, c.entries);
        EXPECT_TRUE(ok(sq_trans_ping_client(of(client))));
        // The server checks again: the same answer, then the connection closes.
        expect_error(call(of(client), "ServerSet", {{1, c.server_text}, {2, c.vserver_text}}), SQ_ERROR_BAD_SETTING,
                     c.entries);
        EXPECT_TRUE(closed(of(client)));
    }
    // The valid first item of the third case stayed applied.
    EXPECT_EQ(log_get_level(server_->log, LOG_FACILITY_FILE), static_cast<uint32_t>(LOG_LEVEL_DEBUG));
    // 1501 and 0 were both refused by the server, so the limit is still the one it started with.
    EXPECT_EQ(server_->frame->max_clients.load(), 16u);
}

// Calls the two checking functions directly, with no server running and null in place of the
// objects they would change; only the returned code counts.
TEST_F(StorageServerTest, SettingsTextsAreCheckedItemByItem) {
    struct Case {
        const char *text;
        bool vserver;
        int32_t code;  // 0: accepted
    };
    // 1500 is the highest limit accepted for the whole server. For a virtual server 0 and
    // UNLIMITED are accepted too, although the whole server refuses 0, but log severities are not
    // settings of a virtual server. Severity names are read in either case.
    const Case cases[] = {
        {"", false, 0},
        {"MaxClients=1500:NetworkLogSeverity=warning:LogSystemSeverity=Error", false, 0},
        {"maxclients=abc", false, SQ_ERROR_BAD_SETTING},
        {"x", false, SQ_ERROR_BAD_SETTING},
        {"MaxClients=0", true, 0},
        {"MaxClients=UNLIMITED", true, 0},
        {"MaxClients=-1", true, SQ_ERROR_BAD_SETTING},
        {"LogFileSeverity=Debug", true, SQ_ERROR_BAD_SETTING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // An accepted text yields no error, which es_get_code_or_zero turns into the 0 of the
        // table.
        errstack_t *error = c.vserver ? sq_trans_server_set_apply_vserver(c.text, nullptr, nullptr, false)
                                      : sq_trans_server_set_apply(c.text, nullptr, nullptr, false);
        EXPECT_EQ(es_get_code_or_zero(error), c.code);
        if (error != nullptr)
            es_destroy(error);
    }
}

TEST_F(StorageServerTest, VirtualServerLimitChangesAndIsLogged) {
    // The limit is written out in the configuration so that the old value in the log line, 16, is
    // certain.
    start(tl_test::virtual_server("b", "MaxClients 16\n"));
    sq_client_t *client = connect("b");
    ASSERT_NE(client, nullptr);
    // The name is given in lower case, but the log line uses the proper spelling of the setting.
    ASSERT_TRUE(ok(sq_trans_server_set(of(client), "", "maxclients=7")));
    EXPECT_EQ(sq_config_find_by_id(config_, "b")->max_clients_number, 7u);
    EXPECT_TRUE(lines_.has(LOG_LEVEL_NOTICE, "VServer \"b\" setting MaxClients changed from 16 to 7."));
    // The current count is logged beside the new limit, so a reader of the log can see whether the
    // limit is already exceeded.
    EXPECT_TRUE(lines_.has(LOG_LEVEL_NOTICE, "VServer \"b\" current connection count is 1."));
    EXPECT_TRUE(ok(sq_trans_ping_client(of(client))));
}

TEST_F(StorageServerTest, TerminateChecksItsArgumentAndSparesTheCaller) {
    start();
    sq_client_t *caller = connect();
    ASSERT_NE(caller, nullptr);
    // The identifier is eight bytes long, so seven are refused. Unlike the refusals of ServerSet,
    // this one leaves the connection open, and the same client carries on below.
    expect_error(call(of(caller), "Terminate", {{1, std::string(7, '\0')}}), SQ_ERROR_INVALID_ARGUMENT,
                 {"Invalid argument length."});
    expect_error(sq_trans_terminate_client(of(caller), 987654), SQ_ERROR_INVALID_ARGUMENT,
                 {"Connection identifier [987654] not found."});
    // Identifier 0 from the only connection ends nothing.
    ASSERT_TRUE(ok(sq_trans_terminate_client(of(caller), 0)));
    EXPECT_TRUE(ok(sq_trans_ping_client(of(caller))));
    EXPECT_EQ(live(), 1u);
    // The line is logged even though the caller was alone and no connection was signalled.
    EXPECT_TRUE(lines_.has(LOG_LEVEL_INFORMATION, "All connections have been sent a terminate signal."));
}

TEST_F(StorageServerTest, TerminateGivesTheNamedConnectionItsDeadline) {
    start();
    sq_client_t *caller = connect();
    sq_client_t *victim = connect();
    ASSERT_TRUE(caller && victim);
    // The server's identifier of a connection is the label its client received.
    const uint64_t id = std::stoull(transact_get_label(of(victim)));
    ASSERT_TRUE(ok(sq_trans_terminate_client(of(caller), id)));
    bool flagged = false;
    {
        // Connections can enter and leave the list at any time, so it is walked under the state's
        // mutex. The block ends before the ping below, so the server is not kept waiting for the
        // lock while the test waits for its reply.
        tl_mutex_hold hold(server_->state->mutex);
        // Passing the list head as the position yields the first node, and null marks the end.
        for (link_t *node = link_next(&server_->state->connections, &server_->state->connections); node != nullptr;
             node = link_next(&server_->state->connections, node)) {
            // The node is a link inside the connection record, and this steps from the link to the
            // record around it.
            sq_connection_t *record = sq_connection_of_node(node);
            if (sq_connection_get_id(record) == id)
                flagged = std::atomic_ref<uint8_t>(record->terminate).load() == 1;
        }
    }
    // Not polled: the flag must be set by the time the caller has its reply.
    EXPECT_TRUE(flagged);
    // Only the named connection is marked, and the caller goes on as before.
    EXPECT_TRUE(ok(sq_trans_ping_client(of(caller))));
}

TEST_F(StorageServerTest, SmallAdministrationTransactions) {
    start();
    sq_client_t *client = connect();
    ASSERT_NE(client, nullptr);
    // Starts with some text, so a length of zero afterwards proves that the call replaced the old
    // content.
    rope_t *text = rope_create("left over");
    EXPECT_TRUE(ok(sq_trans_server_get(of(client), text, true)));
    EXPECT_EQ(rope_get_length(text), 0u);
    rope_destroy(text);
    EXPECT_TRUE(ok(sq_trans_failure_set_client(of(client), "")));
    EXPECT_TRUE(ok(sq_trans_failure_unset_client(of(client))));
    // Without a log file there is nothing to reopen: the error is answered, the
    // connection stays.
    errstack_t *reopened = sq_trans_server_reopen_logs(of(client));
    // Either outcome is accepted here. What counts is the ping that follows.
    if (reopened != nullptr)
        es_destroy(reopened);
    EXPECT_TRUE(ok(sq_trans_ping_client(of(client))));
    // SetSettings with a store open but no session is answered, never asserted.
    ASSERT_TRUE(ok(sq_client_open(client, SQ_OPEN_RECOVER_BACKGROUND)));
    // An open store is not a session. The dispatcher lets the request through in this state, so
    // the transaction itself has to notice and answer with an error.
    expect_error(call(of(client), "SetSettings"), SQ_ERROR_SESSION,
                 {"\"SetSettings\" needs an open session on this connection."});
    EXPECT_TRUE(ok(sq_trans_ping_client(of(client))));
    EXPECT_TRUE(lines_.has(LOG_LEVEL_DEBUG, "FailureSet: Set active failure point list \"\"."));
}

TEST_F(StorageServerTest, TerminateConnectionOfNoLiveConnection) {
    start();
    // Called without any client, so the identifier cannot belong to a connection.
    expect_error(sq_server_terminate_connection(server_->state, 42), SQ_ERROR_INVALID_ARGUMENT,
                 {"Connection identifier [42] not found."});
    // Here 0 is a programming error, while the Terminate transaction takes 0 to mean all
    // connections but the caller's. Code that handles the transaction has to sort out that case
    // before it calls this function.
    EXPECT_ASSERTION((void)sq_server_terminate_connection(server_->state, 0), "No connection identifier supplied.");
}

}  // namespace

namespace {

// The dispatcher called on one record in session (a state no client reaches before
// sessions are offered), on a connection to `host` from 127.0.0.1: the client writes
// `name`, the reply on channels 0 and 1 is returned and the dispatcher's result kept.
class InSessionDispatchTest : public StorageServerTest {
protected:
    // Builds its own pair of connected sockets beside the running server, which lends only its
    // frame and state. The connection does not pass through the accept loop, and so it works even
    // after that loop has ended. The error returned belongs to the caller, and null means success.
    errstack_t *dispatch(const char *host, const char *name, int32_t *result) {
        tl_socket_t *listener = nullptr;
        // Listens on every address so that `host` may be 127.0.0.2. Port 0 lets the system choose,
        // and the choice is read back on the next line.
        EXPECT_TRUE(ok(tl_socket_listen("*", 0, 8, 0, TL_SOCKET_NODELAY, &listener)));
        const uint16_t port = tl_test::bound_port(tl_socket_get_os_handle(listener));
        cs_t *client = nullptr;
        cs_t *accepted = nullptr;
        // Connect and accept can run one after the other on a single thread, because the system
        // completes a TCP connection in the listener's queue before it is accepted.
        EXPECT_TRUE(ok(cs_connect(host, port, 10000, nullptr, nullptr, &client)));
        EXPECT_TRUE(ok(cs_accept(listener, 10000, nullptr, &accepted)));
        sq_connection_t *record = sq_connection_create(accepted);
        // State and kind are set by hand, as no earlier transactions have brought the record this
        // far.
        record->state = SQ_STATE_IN_SESSION;
        record->kind.store(static_cast<int32_t>(sq_server_transaction_from_wire_name(name)));
        transact_t *peer = transact_create(client);
        // The whole request is sent before the dispatcher starts; it is short enough not to need a
        // reader on the other side yet.
        tr_write_string_end(peer, 0, name);
        tr_end(peer);
        serve([&] {
            // The dispatcher expects the name to have arrived in full on channel 0, so that is
            // awaited first.
            tr_wait_channel_end(record->transaction, 0);
            return sq_server_dispatch(log_, server_->frame, server_->state, record);
        });
        errstack_t *error = nullptr;
        try {
            tr_wait_end(peer);
            // The channels are fixed here and not taken from the row as in call(), so this helper
            // suits only transactions that answer errors on 0 and 1, such as Flush.
            error = sq_trans_error_read(peer, 0, 1);
            tr_finish(peer);
        } catch (const tl::TransactError &) {
            error = sq_trans_exception_error(peer);
        }
        *result = served();
        // Torn down only after served() has returned the dispatcher's result, because the
        // dispatcher works on the record and its socket until then.
        transact_destroy(peer);
        sq_connection_destroy(record);
        // Destroying the transaction and the record does not close the sockets beneath them, so
        // both ends are destroyed separately, and after their users.
        for (cs_t *end : {client, accepted})
            if (errstack_t *dropped = cs_destroy(end))
                es_destroy(dropped);
        tl_socket_close(listener);
        return error;
    }
    // Formats into a buffer on the stack and returns a copy. The error stays with the caller, who
    // still has to destroy it.
    static std::string one_line(const errstack_t *error) {
        char text[ES_TEXT_SIZE];
        uwide length = 0;
        es_format(error, text, sizeof text, &length, ES_STYLE_ONE_LINE);
        return text;
    }
};

TEST_F(InSessionDispatchTest, ConnectionsReportFromAnotherAddressIsRejected) {
    start();
    // Starts at -1 so that a result that was not filled in would not pass for the expected one by
    // chance.
    int32_t result = -1;
    errstack_t *error = dispatch("127.0.0.2", "ConnectionsReport", &result);
    // The client gets the rejection as a reply, and the result tells the server to drop the
    // connection.
    EXPECT_EQ(result, SQ_SERVER_RESULT_ABORT);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CONNECTION_REJECTED);
    EXPECT_NE(one_line(error).find("Transaction Connections Report from "), std::string::npos) << one_line(error);
    es_destroy(error);
}

TEST_F(InSessionDispatchTest, FlushDuringASoftTerminationIsCancelled) {
    start();
    // Requested after start(), whose wait for the port needs a server that is still coming up
    // normally.
    ms_request_soft_termination(1);
    int32_t result = -1;
    // Flush is known and in order within a session, so the cancellation comes from the termination
    // and not from the order check.
    expect_error(dispatch("127.0.0.1", "Flush", &result), SQ_ERROR_CANCELLED,
                 {"Cannot process request, Soft Terminating"});
    EXPECT_EQ(result, SQ_SERVER_RESULT_ABORT);
    runner_.join();  // the accept loop ended on the termination
    // Only now may the server go, since dispatch() has used its frame and state.
    sq_server_destroy(server_);
    server_ = nullptr;
    if (result_ != nullptr)
        es_destroy(result_);
}

}  // namespace

}  // namespace sq_server_test
