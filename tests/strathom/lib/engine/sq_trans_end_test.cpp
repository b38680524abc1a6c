/*
 * Checks the two ways to wind up a session: closing the store and ending the connection. The
 * server half of the close calls back into a function given by the test, and that function's error
 * travels to the client as the reply while the server half itself still succeeds. Transaction
 * numbers on both sides show whether the transaction was finished or left open.
 */
#include "engine/sq_trans_end.h"

#include <gtest/gtest.h>

#include "engine/sq_server_transaction.h"
#include "trans_test_support.h"

namespace sq_trans_end_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

class CloseEndTest : public tl_test::TransPairTest {};

errstack_t *store_busy(void *) {
    return es_create(SQ_ERROR_BUSY, "Unable to close Strathom \"%s\" due to active client connections.", "s");
}
// Counts its calls through the context, so the test can tell that the store was closed once and
// not merely that a success was sent.
errstack_t *store_closed(void *context) {
    ++*static_cast<int *>(context);
    return nullptr;
}

TEST_F(CloseEndTest, CloseReportsTheStoresResultAndAlwaysSucceedsOnTheServer) {
    int closed = 0;
    serve([this, &closed] { return sq_trans_close_server(server_, log_, store_closed, &closed); });
    EXPECT_TRUE(ok(sq_trans_close_client(client_)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(closed, 1);
    // The second close runs on the same connection, which works only because the first one
    // finished its transaction on both sides. `store_busy` ignores its context, so null will do.
    serve([this] { return sq_trans_close_server(server_, log_, store_busy, nullptr); });
    expect_error(sq_trans_close_client(client_), SQ_ERROR_BUSY,
                 {"Unable to close Strathom \"s\" due to active client connections."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);  // the connection still moves to READY
    EXPECT_EQ(captured_.count(LOG_LEVEL_SEVERE, "Unable to close Strathom"), 1u);
    EXPECT_EQ(transact_get_number(client_), transact_get_number(server_));
}

TEST_F(CloseEndTest, EndLeavesBothSidesUnfinished) {
    // The number moves on when a transaction is finished. The end transaction is the last on a
    // connection and nobody finishes it, so both sides must still show the number taken here.
    const uint32_t number = transact_get_number(client_);
    serve([this] { return sq_trans_end_server(server_, log_); });
    EXPECT_TRUE(ok(sq_trans_end_client(client_)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(transact_get_number(client_), number);
    EXPECT_EQ(transact_get_number(server_), number);
}

}  // namespace

}  // namespace sq_trans_end_test
