// Session operations that go where the session's store lives: defragmenting a BLOB
// sub-tree (the engine for a local session, the "defrag" transaction against its
// server half for a remote one) and adding references to a stored BLOB (the parsed
// store locally; a remote session answers code 7 without sending anything).
#include <gtest/gtest.h>

#include "engine/sq_client.h"
#include "engine/sq_statistics.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_strathom.h"
#include "engine/sq_trans_status.h"
#include "handle/sq_handle_defrag.h"
#include "handle/sq_handle_reference_count.h"
#include "handle/sq_session_handle.h"
#include "settings/sq_settings.h"
#include "trans/sq_trans_store_parsed.h"
#include "remote_session_test.h"
#include "../trans/store_pair_fixture.h"
#include "support/session_support.h"

namespace sq_handle_defrag_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

using LocalSessionDefragTest = tl_test::LocalSessionStoreTest;

TEST_F(LocalSessionDefragTest, DefragmentsASubTreeOfTheStore) {
    ASSERT_TRUE(ok(sq_session_handle_defrag(session_, log_, 0)));
    errstack_t *error = sq_session_handle_defrag(session_, log_, 100000);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_INVALID_ARGUMENT);
    es_destroy(error);
}

TEST_F(LocalSessionDefragTest, ReferencesOfAnAbsentBlobAreCodeFive) {
    const std::vector<uint8_t> tag(sq_session_handle_get_tag_length(session_), 0x5A);
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    errstack_t *error = sq_handle_increment_reference_count(session_, log_, tag.data(), tag.size(), 1, false, true,
                                                            false, &statistics);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_BLOB_NOT_FOUND);
    es_destroy(error);
}

using RemoteSessionDefragTest = tl_test::RemoteSessionTest;

TEST_F(RemoteSessionDefragTest, DefragRunsTheTransactionOnTheServer) {
    serve([this] { return sq_trans_defrag_server(server_, log_, nullptr); });
    errstack_t *error = sq_session_handle_defrag(&session_, log_, 3);
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_SESSION);  // the server half has no session
    es_destroy(error);
}

TEST_F(RemoteSessionDefragTest, RemoteReferenceIncrementRunsTheTransactionOnTheServer) {
    const std::vector<uint8_t> tag(16, 1);
    serve([this] { return sq_trans_store_parsed_tag_server(server_, log_, nullptr); });
    errstack_t *error = sq_handle_increment_reference_count(&session_, log_, tag.data(), tag.size(), 1, false, true,
                                                            false, nullptr);
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_SESSION);  // the server half has no session
    es_destroy(error);
}

// A remote session over a loopback pair to the server half, which runs on a local
// session of a real store: the call reaches that store's engine, and the engine's
// error comes back packed, as the same call on the local session gives it.
class RemoteSessionDefragStoreTest : public tl_test::StorePairTest {
protected:
    void SetUp() override {
        StorePairTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        sq_settings *settings = sq_settings_create();
        sq_settings_copy(sq_strathom_get_settings(store_), settings);
        connection_ = sq_client_create_connected(nullptr, client_, nullptr, nullptr, nullptr, 0, settings);
        remote_.magic = SQ_SESSION_HANDLE_MAGIC1;
        remote_.magic2 = SQ_SESSION_HANDLE_MAGIC2;
        remote_.type = SQ_SESSION_HANDLE_REMOTE;
        remote_.client = connection_;
    }
    void TearDown() override {
        if (running_.valid())
            running_.wait();
        if (connection_ != nullptr) {
            connection_->transaction = nullptr;
            connection_->connected = 0;
            sq_client_destroy(connection_);
        }
        StorePairTest::TearDown();
    }
    errstack_t *defrag_remotely(uint32_t subtree) {
        serve([this] { return sq_trans_defrag_server(server_, log_, session_); });
        errstack_t *error = sq_session_handle_defrag(&remote_, log_, subtree);
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
        return error;
    }

    sq_client_t *connection_ = nullptr;
    sq_session_handle remote_{};
};

TEST_F(RemoteSessionDefragStoreTest, TheCallReachesTheEngineAndItsErrorComesBackPacked) {
    (void)store_blob(1, data_pieces(40, 3, 3000));
    EXPECT_TRUE(ok(defrag_remotely(0)));
    errstack_t *local = sq_session_handle_defrag(session_, log_, 100000);
    ASSERT_NE(local, nullptr);
    errstack_t *remote = defrag_remotely(100000);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(es_get_code(remote), es_get_code(local));
    EXPECT_EQ(es_get_code(remote), SQ_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(tl_test::entries(remote), tl_test::entries(local));
    es_destroy(local);
    es_destroy(remote);
    // The connection serves the next transaction.
    EXPECT_TRUE(ok(defrag_remotely(0)));
}

}  // namespace

}  // namespace sq_handle_defrag_test
