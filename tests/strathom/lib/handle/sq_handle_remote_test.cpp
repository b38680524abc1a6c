// Engine handles of the remote kind against the stand-in storage server on loopback:
// connect with the differencing protocol written back, open, close left open or
// sent, ping, the compound connect-and-open and close-and-disconnect.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/sq_client.h"
#include "engine/sq_credential.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server_features.h"
#include "engine/sq_server_access.h"
#include "files/o_stream.h"
#include "handle/sq_handle.h"
#include "settings/sq_settings.h"
#include "support/assert_capture.h"
#include "support/dispatch_server.h"
#include "threads/tl_thread.h"
#include "../engine/trans_test_support.h"

namespace sq_handle_remote_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Drives one remote engine handle through connecting, opening, closing and disconnecting against a
// DispatchServer in the same process. SetUp starts the server and fills a connect info that asks
// for SQ_QNP_4, but leaves the handle unconnected, so each test chooses its own way in. The tests
// look at both ends: the client's connection state and, through store_open(), whether the server
// holds the store open. The server needs the local engine to open stores, so clearing that engine
// makes an open fail while connecting still works.
class RemoteHandleTest : public tl_test::TransPairTest {
protected:
    void SetUp() override {
        TransPairTest::SetUp();
        tl_thread_initialise();  // the server frame runs client threads
        tl_test::install_settings_engine();
        load_config(tl_test::config_text(tl_test::virtual_server("a", "SQRootDir /stores/a/\n")));
        storage_ = std::make_unique<tl_test::DispatchServer>(config_, log_);
        storage_->start();
        ASSERT_TRUE(ok(sq_credential_create("", "", &credential_)));
        info_ = sq_connect_info_create();
        info_->type = SQ_HANDLE_REMOTE;
        rope_set_string(info_->host, "127.0.0.1");
        rope_set_string(info_->server_name, "a");
        // Read from the server after its start, so this line must stay below start().
        info_->port = storage_->port();
        info_->credential = credential_;
        info_->differencing = SQ_QNP_4;
        handle_ = sq_handle_create(SQ_HANDLE_REMOTE, nullptr, "test", nullptr);
    }
    // A test may end while still connected, as MisuseAsserts does; the connection is then aborted
    // and any error from that dropped. The handle goes before the server it talks to, and the info
    // before the credential it points to.
    void TearDown() override {
        sq_client_t *client = sq_handle_get_client(handle_);
        if (sq_client_is_connected(client))
            if (errstack_t *error = sq_client_abort(client))
                es_destroy(error);
        sq_handle_destroy(handle_);
        storage_.reset();
        sq_connect_info_destroy(info_);
        sq_credential_destroy(credential_);
        // The engine is shared by the whole process, so it is cleared only after the server that
        // uses it is gone.
        sq_handle_set_local_engine(nullptr);
        TransPairTest::TearDown();
    }
    // Asks the server's own access state directly, so the answer does not depend on the handle
    // under test.
    bool store_open() {
        return sq_server_access_is_store_open(storage_->state()->access, sq_config_find_by_id(config_, "a"));
    }

    std::unique_ptr<tl_test::DispatchServer> storage_;
    sq_credential_t *credential_ = nullptr;
    sq_connect_info_t *info_ = nullptr;
    sq_handle *handle_ = nullptr;
};

TEST_F(RemoteHandleTest, ConnectOpenCloseDisconnect) {
    // Unknown leaves the choice to the connect, which has to write the protocol it settled on back
    // into the info.
    info_->differencing = SQ_QNP_UNKNOWN;
    ASSERT_TRUE(ok(sq_handle_connect(handle_, info_)));
    EXPECT_EQ(sq_handle_get_differencing_protocol(handle_), SQ_QNP_4);
    EXPECT_EQ(info_->differencing, SQ_QNP_4);
    EXPECT_STREQ(sq_handle_get_reported_address(handle_), "127.0.0.1");
    EXPECT_STRNE(sq_handle_get_remote_identifier(handle_), "");
    EXPECT_TRUE(ok(sq_handle_ping(handle_)));

    ASSERT_TRUE(ok(sq_handle_open(handle_, SQ_OPEN_RECOVER_FOREGROUND, 0, nullptr)));
    EXPECT_TRUE(store_open());
    // The server's settings, not local ones.
    sq_handle *local = nullptr;
    ASSERT_TRUE(ok(sq_server_access_get_store(storage_->state()->access, nullptr, sq_config_find_by_id(config_, "a"),
                                              SQ_OPEN_RECOVER_BACKGROUND, &local)));
    // Equal ids show that the remote handle took over the settings of the store the server has
    // open.
    EXPECT_EQ(sq_settings_get_id(sq_handle_get_settings(handle_)), sq_settings_get_id(sq_handle_get_settings(local)));
    EXPECT_EQ(sq_handle_get_tag_length(handle_), sq_settings_get_tag_width(sq_handle_get_settings(local)));

    EXPECT_TRUE(ok(sq_handle_close(handle_, false, true, nullptr)));  // nothing sent
    EXPECT_TRUE(store_open());
    // The second argument decides whether the close is sent. With false above, the store stayed
    // open on the server; with true it is closed there, and the handle still accepts this second
    // close.
    EXPECT_TRUE(ok(sq_handle_close(handle_, true, true, nullptr)));
    EXPECT_FALSE(store_open());
    EXPECT_TRUE(ok(sq_handle_disconnect(handle_)));
    EXPECT_FALSE(sq_client_is_connected(sq_handle_get_client(handle_)));
}

TEST_F(RemoteHandleTest, QnpFourFromAServerWithoutTheFeatureIsUnsupported) {
    // The features are withheld as a bit mask, so the feature's number is shifted into its bit.
    // The info names SQ_QNP_4 outright, so the connect reports an error and does not settle for
    // another protocol.
    storage_->withhold_features(1u << SQ_SERVER_FEATURES_QNP4);
    expect_error(sq_handle_connect(handle_, info_), SQ_ERROR_UNSUPPORTED,
                 {"The requested differencing protocol \"QNP4\" is not supported by the server."});
    // The connection stays up.
    EXPECT_TRUE(sq_client_is_connected(sq_handle_get_client(handle_)));
    EXPECT_TRUE(ok(sq_handle_ping(handle_)));
    EXPECT_TRUE(ok(sq_handle_disconnect(handle_)));
}

TEST_F(RemoteHandleTest, ConnectAndOpenThenCloseAndDisconnect) {
    rope_t *said = rope_create("");
    o_stream_t *stream = o_stream_create();
    // The stream writes into the rope, so the rope must outlive it; the end of the test destroys
    // them in that order.
    os_att_rope(stream, said);
    ASSERT_TRUE(ok(sq_handle_connect_and_open(handle_, info_, 0, SQ_RECOVERY_REQUEST_DEFAULT, nullptr, stream)));
    const std::string text = rope_get_string(said);
    // rfind with position 0 can match only at the start, which makes this a prefix check; the
    // identifier after the last quote is left out of the comparison.
    EXPECT_EQ(text.rfind("Connecting to server \"127.0.0.1\"...\nSuccessfully connected.\nRemote identifier: \"", 0),
              0u);
    EXPECT_TRUE(store_open());
    // The store is left open on the server; End goes out.
    EXPECT_TRUE(ok(sq_handle_close_and_disconnect(handle_, nullptr, nullptr)));
    EXPECT_TRUE(store_open());
    EXPECT_FALSE(sq_client_is_connected(sq_handle_get_client(handle_)));
    o_stream_destroy(stream);
    rope_destroy(said);
}

TEST_F(RemoteHandleTest, LostConnectionSkipsEnd) {
    ASSERT_TRUE(ok(sq_handle_connect(handle_, info_)));
    // The connection is in fact still up; this error alone tells the handle that it is lost.
    errstack_t *earlier = es_create(SQ_ERROR_NETWORK, "Network connection lost.");
    // The result carries the code and text of the earlier error, and the client must be
    // disconnected all the same.
    expect_error(sq_handle_close_and_disconnect(handle_, nullptr, earlier), SQ_ERROR_NETWORK,
                 {"Network connection lost."});
    EXPECT_FALSE(sq_client_is_connected(sq_handle_get_client(handle_)));
}

TEST_F(RemoteHandleTest, FailedOpenDisconnects) {
    sq_handle_set_local_engine(nullptr);  // the server cannot open stores
    // Connecting succeeds and only the open fails, so the call has to undo its own first step
    // before returning the error.
    expect_error(sq_handle_connect_and_open(handle_, info_, 0, SQ_RECOVERY_REQUEST_FOREGROUND, nullptr, nullptr), 7,
                 {"Strathom feature is not supported."});
    EXPECT_FALSE(sq_client_is_connected(sq_handle_get_client(handle_)));
}

// The order matters: ping and the first socket option need the handle unconnected, while the last
// two checks need it connected.
TEST_F(RemoteHandleTest, MisuseAsserts) {
    EXPECT_ASSERTION((void)sq_handle_ping(handle_), "Not connected.");
    sq_handle *local = sq_handle_create(SQ_HANDLE_LOCAL, nullptr, "", nullptr);
    EXPECT_ASSERTION(sq_handle_get_client(local), "Not remote!");
    EXPECT_ASSERTION(sq_handle_get_differencing_protocol(local), "Not REMOTE!");
    EXPECT_ASSERTION(sq_handle_set_socket_option(local, 1, 1), "Socket options cannot be set on a local handle.");
    sq_handle_destroy(local);
    // On an unconnected remote handle the call returns false without asserting; the same call
    // asserts once connected.
    EXPECT_FALSE(sq_handle_set_socket_option(handle_, 1, 1));
    ASSERT_TRUE(ok(sq_handle_connect(handle_, info_)));
    EXPECT_ASSERTION((void)sq_handle_connect(handle_, info_), "Already connected.");
    EXPECT_ASSERTION(sq_handle_set_socket_option(handle_, 1, 1), "Already connected.");
}

}  // namespace

}  // namespace sq_handle_remote_test
