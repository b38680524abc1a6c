// TransactionStart and TransactionFinish over a connected transaction pair: the
// server halves with the access registry over a real store (opened by the start when
// no "Open" ran, one reference per session), a second start and a finish without a
// session refused with their texts, a failed acquire leaving the connection usable,
// and dropping a session when a connection ends.
#include <gtest/gtest.h>

#include <string>

#include "engine/sq_server_access.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "handle/sq_handle.h"
#include "handle/sq_session_handle.h"
#include "settings/sq_settings.h"
#include "support/session_support.h"
#include "threads/tl_thread.h"
#include "trans/sq_trans_transaction.h"
#include "../engine/trans_test_support.h"

namespace sq_trans_transaction_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Every exchange has the same shape: the server half is handed to serve first, the client half
// then runs in the test body, and served() collects the server's result afterwards. The two halves
// meet only in the access registry, which counts references per virtual server, and in session_,
// which the server half fills or clears through its address. Tests compare the client's error, the
// server's result and the reference count, because a refusal can show in one and not in another.
class TransactionStartFinishTest : public tl_test::TransPairTest {
protected:
    void SetUp() override {
        TransPairTest::SetUp();
        const std::string root = dir_ + "/store/";
        tl_test::start_store_engine(root, log_);
        // Server "a" gets the root the engine was started with. Server "b" names a directory that
        // nothing here creates, so a start on it has no store to open.
        load_config(tl_test::config_text(tl_test::virtual_server("a", "SQRootDir " + root + "\n") +
                                         tl_test::virtual_server("b", "SQRootDir " + dir_ + "/none/\n")));
        access_ = sq_server_access_create(log_);
        server_a_ = sq_config_find_by_id(config_, "a");
    }
    void TearDown() override {
        // A test may end with its session still held, so the session goes before the registry it
        // refers to, and the registry before the engine. With a null session this call does
        // nothing.
        sq_trans_transaction_drop_session(log_, access_, server_a_, &session_);
        sq_server_access_close_all(access_);
        sq_server_access_destroy(access_);
        tl_test::stop_store_engine();
        TransPairTest::TearDown();
    }

    // The client's error comes back through `error` and the server's result as the return value.
    // served() must come last, since the server half needs the client's request to get anywhere.
    int32_t start(const sq_virtual_server *server, errstack_t **error) {
        serve([this, server] {
            return sq_trans_transaction_start_server(server_, log_, access_, server, &handle_, &session_);
        });
        *error = sq_trans_transaction_start_client(client_);
        return served();
    }
    // Only session_ is passed by address, so handle_ is not reset here and should not be used
    // after a finish.
    int32_t finish(errstack_t **error) {
        serve([this] { return sq_trans_transaction_finish_server(server_, log_, access_, server_a_, &session_); });
        *error = sq_trans_transaction_finish_client(client_);
        return served();
    }
    uint64_t references() { return sq_server_access_store_references(access_, server_a_); }

    sq_server_access_t *access_ = nullptr;
    const sq_virtual_server *server_a_ = nullptr;
    sq_handle *handle_ = nullptr;
    sq_session_handle *session_ = nullptr;
};

TEST_F(TransactionStartFinishTest, StartOpensTheStoreAndHoldsOneReference) {
    errstack_t *error = nullptr;
    // No "Open" has run at this point, so a store found open further down was opened by the start
    // itself.
    EXPECT_FALSE(sq_server_access_is_store_open(access_, server_a_));
    EXPECT_EQ(start(server_a_, &error), SQ_SERVER_RESULT_OK);
    EXPECT_TRUE(ok(error));
    ASSERT_NE(session_, nullptr);
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(sq_session_handle_get_handle(session_), handle_);
    EXPECT_EQ(sq_session_handle_get_type(session_), SQ_SESSION_HANDLE_TYPE_LOCAL);
    EXPECT_EQ(references(), 1u);

    EXPECT_EQ(finish(&error), SQ_SERVER_RESULT_OK);
    EXPECT_TRUE(ok(error));
    EXPECT_EQ(session_, nullptr);
    EXPECT_EQ(references(), 0u);
    EXPECT_TRUE(sq_server_access_is_store_open(access_, server_a_));  // "Close" closes it
}

TEST_F(TransactionStartFinishTest, SecondStartIsRefusedAndTheSessionKept) {
    errstack_t *error = nullptr;
    ASSERT_EQ(start(server_a_, &error), SQ_SERVER_RESULT_OK);
    ASSERT_TRUE(ok(error));
    // Kept to compare by address: a refused start must not swap the session for another one.
    sq_session_handle *first = session_;
    EXPECT_EQ(start(server_a_, &error), SQ_SERVER_RESULT_FAILED);
    expect_error(error, SQ_ERROR_SESSION, {"Attempt to create a handle when one is already created."});
    EXPECT_EQ(session_, first);
    EXPECT_EQ(references(), 1u);
}

TEST_F(TransactionStartFinishTest, FinishWithoutSessionIsRefused) {
    errstack_t *error = nullptr;
    // The refusal travels in the reply, so the server half still returns OK here, unlike the
    // refused second start, which returns FAILED.
    EXPECT_EQ(finish(&error), SQ_SERVER_RESULT_OK);
    expect_error(error, SQ_ERROR_SESSION,
                 {"Attempt to destroy a handle when none is create.", "Unable to finish the current transaction."});
}

TEST_F(TransactionStartFinishTest, FailedAcquireLeavesTheConnectionUsable) {
    errstack_t *error = nullptr;
    EXPECT_EQ(start(sq_config_find_by_id(config_, "b"), &error), SQ_SERVER_RESULT_FAILED);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_STORE_NOT_FOUND) << es_text(error, ES_STYLE_ONE_LINE);
    // The error was inspected by hand and not handed to expect_error, so it is released here
    // before the variable is used again.
    es_destroy(error);
    EXPECT_EQ(session_, nullptr);
    // The client may retry on the same connection.
    EXPECT_EQ(start(server_a_, &error), SQ_SERVER_RESULT_OK);
    EXPECT_TRUE(ok(error));
    // references() looks at server "a" alone, so this counts the retry. That nothing was kept from
    // "b" shows in the null session above.
    EXPECT_EQ(references(), 1u);
}

TEST_F(TransactionStartFinishTest, DroppingASessionReleasesItsReference) {
    errstack_t *error = nullptr;
    ASSERT_EQ(start(server_a_, &error), SQ_SERVER_RESULT_OK);
    ASSERT_TRUE(ok(error));
    sq_trans_transaction_drop_session(log_, access_, server_a_, &session_);
    EXPECT_EQ(session_, nullptr);
    EXPECT_EQ(references(), 0u);
    // The count is unsigned, so one release too many would show as a huge number and not as 0.
    sq_trans_transaction_drop_session(log_, access_, server_a_, &session_);  // nothing left: nothing done
    EXPECT_EQ(references(), 0u);
}

TEST_F(TransactionStartFinishTest, ClientGoneRaisesOutOfTheServerHalf) {
    // The client leaves before the server half starts, so there is no client half to run and the
    // start helper cannot be used.
    hang_up_client();
    serve([this] { return sq_trans_transaction_start_server(server_, log_, access_, server_a_, &handle_, &session_); });
    EXPECT_EQ(served(), -1);
    EXPECT_EQ(session_, nullptr);
    EXPECT_EQ(references(), 0u);
}

}  // namespace

}  // namespace sq_trans_transaction_test
