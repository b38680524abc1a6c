// "Ping" over a loopback transaction pair: an empty error reply, the termination
// answer that keeps the connection, and a lost connection on the client.
#include "engine/sq_trans_ping.h"

#include <gtest/gtest.h>

#include "base/miscsys.h"
#include "engine/sq_server_transaction.h"
#include "trans_test_support.h"

namespace sq_trans_ping_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

class PingTest : public tl_test::TransPairTest {};

TEST_F(PingTest, AliveServerAnswersWithoutError) {
    serve([this] { return sq_trans_ping_server(server_, log_); });
    EXPECT_TRUE(ok(sq_trans_ping_client(client_)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_DEBUG, "Ping."));
    // The connection carries the next transaction.
    serve([this] { return sq_trans_ping_server(server_, log_); });
    EXPECT_TRUE(ok(sq_trans_ping_client(client_)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

// Requests a termination of this process: relies on a process of its own (CTest).
TEST_F(PingTest, TerminatingServerAnswers10017AndKeepsTheConnection) {
    ms_request_soft_termination(1);
    serve([this] { return sq_trans_ping_server(server_, log_); });
    errstack_t *error = sq_trans_ping_client(client_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10017);
    es_destroy(error);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_FAILED);
    EXPECT_EQ(captured_.count(LOG_LEVEL_SEVERE, ""), 1u);  // the answered error is logged
    serve([this] { return sq_trans_ping_server(server_, log_); });
    error = sq_trans_ping_client(client_);
    ASSERT_NE(error, nullptr);  // answered again over the same connection
    EXPECT_EQ(es_get_code(error), 10017);
    es_destroy(error);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_FAILED);
}

TEST_F(PingTest, LostConnectionIsANetworkError) {
    transact_destroy(server_);
    errstack_t *closed = cs_destroy(pair_.server);
    if (closed != nullptr)
        es_destroy(closed);
    pair_.server = nullptr;
    server_ = transact_create(pair_.client);  // keeps TearDown's destroy harmless
    errstack_t *error = sq_trans_ping_client(client_);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 10021);
    EXPECT_EQ(tl_test::entries(error).back(), "Network connection lost.");
    es_destroy(error);
}

}  // namespace

}  // namespace sq_trans_ping_test
