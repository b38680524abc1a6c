// Replication between a local store and storage_server child processes on loopback:
// a pull ("QNP4Source") of a BLOB the server holds into the local store, and a push
// ("QNP4Server") of a local BLOB into a second server. Both read back byte-identical;
// a second replication of the same BLOB is settled by its tag alone.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/progparam.h"
#include "blob/sq_retrieve_stream.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_client.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "engine/sq_qnp.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_replicate.h"
#include "handle/sq_session_handle.h"
#include "net/clientsv.h"
#include "net/tl_secure_socket.h"
#include "net/transact.h"
#include "support/session_support.h"
#include "support/random_data.h"
#include "support/storage_server_child.h"
#include "trans/sq_trans_transaction.h"

namespace {

using tl_test::ok;

using tl_test::random_data;

class Qnp4ReplicateProgramTest : public tl_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (!children_.available())
            GTEST_SKIP() << "storage_server is not built: " << children_.program();
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        (void)tl_secure_socket_initialise();
        secure_ = true;
        ASSERT_TRUE(ok(sq_credential_create("", "", &credential_)));
        // The local store chunks as the servers' stores do (default settings).
        ASSERT_TRUE(ok(sq_strathom_create_store(root_.c_str(), nullptr, log_)));
    }
    void TearDown() override {
        close_local();
        if (credential_ != nullptr)
            sq_credential_destroy(credential_);
        if (secure_)
            tl_secure_socket_finalise();
        StoreTest::TearDown();
    }

    void open_local() {
        tl_test::open_local_handle(root_, log_, &handle_);
        ASSERT_NE(handle_, nullptr);
        ASSERT_TRUE(ok(sq_session_handle_create(handle_, log_, &session_)));
    }
    void close_local() {
        if (session_ != nullptr) {
            EXPECT_TRUE(ok(sq_session_handle_destroy(session_, log_)));
        }
        session_ = nullptr;
        if (handle_ != nullptr) {
            EXPECT_TRUE(ok(sq_handle_close(handle_, true, true, log_)));
            sq_handle_destroy(handle_);
            sq_handle_set_local_engine(nullptr);
        }
        handle_ = nullptr;
    }

    // A server of its own under `name` with a new default store; its port.
    uint16_t start_server(const std::string &name) {
        const std::string config = tl_test::write_storage_server_config(path(name), "None");
        configs_.push_back(config);
        auto instance = children_.start(config, true);
        instances_.push_back(instance);
        return instance.port;
    }

    // A connection and an open target session on the server at `port`.
    sq_client_t *connect(uint16_t port) {
        sq_client_t *client = sq_client_create();
        EXPECT_TRUE(ok(sq_client_connect(client, "127.0.0.1", port, "a", credential_, SQ_QNP_4, 10000, false, false,
                                         log_, nullptr)));
        EXPECT_TRUE(ok(sq_client_open(client, SQ_OPEN_RECOVER_BACKGROUND)));
        EXPECT_TRUE(ok(sq_trans_transaction_start_client(sq_client_get_transaction(client))));
        return client;
    }
    void disconnect(sq_client_t *client) {
        EXPECT_TRUE(ok(sq_trans_transaction_finish_client(sq_client_get_transaction(client))));
        EXPECT_TRUE(ok(sq_client_close_store(client)));
        EXPECT_TRUE(ok(sq_client_close(client)));
        if (sq_client_is_connected(client))
            if (errstack_t *dropped = sq_client_abort(client))
                es_destroy(dropped);
        sq_client_destroy(client);
    }

    // The BLOB of `tag` read back from the local session.
    std::vector<uint8_t> read_local(const std::vector<uint8_t> &tag) {
        std::vector<uint8_t> out;
        sq_retrieve_stream_t *stream = nullptr;
        EXPECT_TRUE(ok(sq_retrieve_stream_open(sq_session_handle_get_transaction(session_), log_, tag.data(),
                                               tag.size(), SQ_RETRIEVE_STREAM_UNBUFFERED, nullptr, &stream)));
        if (stream != nullptr) {
            out.resize(sq_retrieve_stream_get_length(stream));
            uint64_t got = 0;
            EXPECT_TRUE(ok(sq_retrieve_stream_read(stream, log_, out.data(), out.size(), &got)));
            out.resize(got);
            sq_retrieve_stream_close(stream);
        }
        return out;
    }

    // Replicates `tag` between the local session and the server at `port`.
    errstack_t *replicate(uint16_t port, bool pull, const std::vector<uint8_t> &tag, std::vector<uint8_t> *result,
                          uint64_t *written = nullptr) {
        sq_client_t *client = connect(port);
        const uint64_t before = cs_get_bytes_written(transact_get_connection(sq_client_get_transaction(client)));
        sq_blob_tag_t source;
        sq_blob_tag_t target;
        sq_blob_tag_init(&source, tag.data(), tag.size());
        sq_blob_tag_init(&target, nullptr, 0);
        errstack_t *error =
            pull ? sq_handle_replicate_blob_pull(session_, client, log_, &source, &target, nullptr, true, false, false)
                 : sq_handle_replicate_blob(session_, client, log_, &source, &target, nullptr, true, false, false);
        result->assign(sq_blob_tag_get_data(&target), sq_blob_tag_get_data(&target) + sq_blob_tag_get_length(&target));
        if (written != nullptr)
            *written = cs_get_bytes_written(transact_get_connection(sq_client_get_transaction(client))) - before;
        sq_blob_tag_finalise(&source);
        sq_blob_tag_finalise(&target);
        if (error == nullptr)
            disconnect(client);
        else {
            if (errstack_t *dropped = sq_client_abort(client))
                es_destroy(dropped);
            sq_client_destroy(client);
        }
        return error;
    }

    tl_test::StorageServerChildren children_;
    std::vector<std::string> configs_;
    std::vector<tl_test::StorageServerChildren::Instance> instances_;
    sq_credential_t *credential_ = nullptr;
    sq_handle *handle_ = nullptr;
    sq_session_handle *session_ = nullptr;
    bool secure_ = false;
};

TEST_F(Qnp4ReplicateProgramTest, PullIntoLocalStoreThenPushToSecondServerReadBackIdentical) {
    constexpr size_t SIZE = 6u << 20;
    const std::vector<uint8_t> data = random_data(SIZE, 11);
    const uint16_t first = start_server("first");
    const uint16_t second = start_server("second");
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    std::vector<uint8_t> tag;
    uint64_t written = 0;
    ASSERT_TRUE(ok(tl_test::qnp4_store_into(first, credential_, data, log_, &tag, &written)));

    open_local();
    std::vector<uint8_t> pulled;
    ASSERT_TRUE(ok(replicate(first, true, tag, &pulled)));
    EXPECT_EQ(pulled, tag);
    EXPECT_TRUE(read_local(tag) == data);
    // Pulled again: the local store holds it and settles it by its tag.
    ASSERT_TRUE(ok(replicate(first, true, tag, &pulled)));
    EXPECT_EQ(pulled, tag);

    std::vector<uint8_t> pushed;
    uint64_t sent = 0;
    ASSERT_TRUE(ok(replicate(second, false, tag, &pushed, &sent)));
    EXPECT_EQ(pushed, tag);
    EXPECT_GT(sent, SIZE);
    // The second push crosses as a tag request only.
    ASSERT_TRUE(ok(replicate(second, false, tag, &pushed, &sent)));
    EXPECT_EQ(pushed, tag);
    EXPECT_LT(sent, SIZE / 100);
    close_local();

    // What the second server stored reads back byte-identical once it stopped.
    EXPECT_EQ(children_.run({"-c", configs_[1], "--stop"}), 0);
    EXPECT_EQ(children_.wait_exit(instances_[1]), 0);
    root_ = path("second") + "/store/";
    open_local();
    EXPECT_TRUE(read_local(tag) == data);
}

TEST_F(Qnp4ReplicateProgramTest, PullOfMissingBlobFailsWithBlobNotFound) {
    const uint16_t port = start_server("first");
    ASSERT_NE(port, 0);
    open_local();
    std::vector<uint8_t> tag(sq_session_handle_get_tag_length(session_), 0x5A);
    std::vector<uint8_t> result;
    errstack_t *error = replicate(port, true, tag, &result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BLOB_NOT_FOUND) << es_text(error, ES_STYLE_ONE_LINE);
    es_destroy(error);
}

}  // namespace
