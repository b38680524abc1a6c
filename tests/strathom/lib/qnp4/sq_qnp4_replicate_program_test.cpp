// Replication between a local store and storage_server child processes on loopback:
// a pull ("QNP4Source") of a BLOB the server holds into the local store, and a push
// ("QNP4Server") of a local BLOB into a second server. Both read back byte-identical;
// a second replication of the same BLOB is settled by its tag alone.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/sq_blob_tag.h"
#include "engine/sq_client.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_replicate.h"
#include "handle/sq_session_handle.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "support/session_support.h"
#include "support/random_data.h"
#include "support/storage_server_fixture.h"
#include "trans/sq_trans_transaction.h"

namespace sq_qnp4_replicate_program_test {

namespace {

using tl_test::ok;

using tl_test::random_data;

class Qnp4ReplicateProgramTest : public tl_test::StorageServerChildTest {
protected:
    void SetUp() override {
        StorageServerChildTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The local store chunks as the servers' stores do (default settings).
        ASSERT_TRUE(ok(sq_strathom_create_store(root_.c_str(), nullptr, log_)));
    }
    void TearDown() override {
        close_local();
        StorageServerChildTest::TearDown();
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

    void disconnect(sq_client_t *client) {
        EXPECT_TRUE(ok(sq_trans_transaction_finish_client(sq_client_get_transaction(client))));
        EXPECT_TRUE(ok(sq_client_close_store(client)));
        EXPECT_TRUE(ok(sq_client_close(client)));
        tl_test::drop_client(client);
    }

    // The BLOB of `tag` read back from the local session.
    std::vector<uint8_t> read_local(const std::vector<uint8_t> &tag) {
        return tl_test::read_session_blob(session_, tag, log_);
    }

    // Replicates `tag` between the local session and the server at `port`.
    errstack_t *replicate(uint16_t port, bool pull, const std::vector<uint8_t> &tag, std::vector<uint8_t> *result,
                          uint64_t *written = nullptr) {
        // A connection and an open target session on the server at `port`.
        sq_client_t *client = nullptr;
        EXPECT_TRUE(ok(tl_test::connect_session(port, credential_, log_, &client)));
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
        else
            tl_test::drop_client(client);
        return error;
    }

    sq_handle *handle_ = nullptr;
    sq_session_handle *session_ = nullptr;
};

TEST_F(Qnp4ReplicateProgramTest, PullIntoLocalStoreThenPushToSecondServerReadBackIdentical) {
    constexpr size_t SIZE = 6u << 20;
    const std::vector<uint8_t> data = random_data(SIZE, 11);
    const uint16_t first = start_server("first");
    const uint16_t second = start_server("second");
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    std::vector<uint8_t> tag;
    ASSERT_TRUE(ok(store_over_qnp4(first, data, &tag)));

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
    stop_server(1);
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

}  // namespace sq_qnp4_replicate_program_test
