/*
 * Runs the client and server halves of the choice of a differencing protocol against each other
 * and checks that both settle on the same one. The server sends its offer as text, and the client
 * picks from it or refuses, which ends the server half with an abort. The shared helper starts the
 * server first, runs the client on the test's own thread and then collects the server's result.
 * One test writes the client's messages by hand, because the real client half would not name a
 * protocol that was not offered.
 */
#include "engine/sq_trans_difference.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/sq_qnp.h"
#include "engine/sq_server_transaction.h"
#include "support/assert_capture.h"
#include "text/rope.h"
#include "trans_test_support.h"

namespace sq_trans_difference_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

class SelectDifferenceTest : public tl_test::TransPairTest {
protected:
    // The offer is passed through unparsed, so a test can offer any text. The returned error
    // belongs to the caller, and `*result` is filled on success and on failure alike.
    errstack_t *select(const char *offer, int32_t requested, int32_t *chosen, int32_t *result) {
        int32_t server_choice = -1;
        serve([this, offer, &server_choice] {
            return sq_trans_select_difference_server(server_, log_, offer, &server_choice);
        });
        rope_t *list = rope_create("");
        // The server half is already waiting at this point. Its lambda holds `server_choice` by
        // reference, so `served()` has to return before that variable is read or goes out of
        // scope.
        errstack_t *error = sq_trans_select_difference_client(client_, list, chosen, requested);
        *result = served();
        if (error == nullptr) {
            EXPECT_EQ(server_choice, *chosen);
            EXPECT_STREQ(rope_get_string(list), offer);
        }
        rope_destroy(list);
        return error;
    }
};

TEST_F(SelectDifferenceTest, AgreedProtocols) {
    struct case_t {
        const char *offer;
        int32_t requested;
        int32_t chosen;
    };
    // An unknown request leaves the choice to the client, which takes version 4 from the standard
    // offer. An explicit request for none is honoured even though version 4 is on offer.
    const case_t cases[] = {{SQ_TRANS_DIFFERENCE_OFFER, SQ_QNP_UNKNOWN, SQ_QNP_4},
                            {SQ_TRANS_DIFFERENCE_OFFER, SQ_QNP_NONE, SQ_QNP_NONE},
                            {"QNP4", SQ_QNP_4, SQ_QNP_4}};
    for (const case_t &c : cases) {
        int32_t chosen = -1;
        int32_t result = -1;
        ASSERT_TRUE(ok(select(c.offer, c.requested, &chosen, &result)));
        EXPECT_EQ(result, SQ_SERVER_RESULT_OK);
        EXPECT_EQ(chosen, c.chosen);
    }
}

TEST_F(SelectDifferenceTest, MissingProtocols) {
    struct case_t {
        const char *offer;
        int32_t requested;
        const char *text;
    };
    const case_t cases[] = {
        {"None", SQ_QNP_4,
         "The server provided the following list of differencing protocols. \"None\". The QNP version 4 is not in "
         "this list and is required in order to perform differencing."},
        {"QNP4", SQ_QNP_NONE,
         "The server provided the following list of differencing protocols. \"QNP4\". The server did not provide the "
         "None differencing protocol which allows this transaction not to use differencing."},
    };
    for (const case_t &c : cases) {
        int32_t chosen = -1;
        int32_t result = -1;
        // `select` runs while the arguments are evaluated, so `result` and `chosen` are final
        // before the checks below. `chosen` must keep its -1, since a refusal leaves the caller's
        // variable alone.
        expect_error(select(c.offer, c.requested, &chosen, &result), SQ_ERROR_UNSUPPORTED, {c.text});
        EXPECT_EQ(result, SQ_SERVER_RESULT_ABORT);
        EXPECT_EQ(chosen, -1);
        // The server half has aborted, so the next case needs a fresh connection.
        reconnect();
    }
    EXPECT_EQ(captured_.count(LOG_LEVEL_SEVERE, "The client rejected all available differencing protocols."), 2u);
}

TEST_F(SelectDifferenceTest, UnknownNameAndRequest) {
    int32_t chosen = 0;
    serve([this, &chosen] { return sq_trans_select_difference_server(server_, log_, "None,QNP4", &chosen); });
    // The order matters: name the transaction, wait until the whole offer has arrived on channel
    // 2, then answer on channel 1 with a name the server does not know.
    tr_write_string_end(client_, 0, "SelectDifference");
    tr_wait_channel_end(client_, 2);
    tr_write_string_end(client_, 1, "QNP3");
    tr_end(client_);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_SEVERE, "The client selected an unknown differencing protocol."));
    EXPECT_ASSERTION((void)sq_qnp_version_name(3), "Unrecognised QNP version");
    // Parsing ignores case and turns an unknown name into a value, whereas asking for the name of
    // an unknown version is an assertion.
    EXPECT_EQ(sq_qnp_version_parse("qnp4"), SQ_QNP_4);
    EXPECT_EQ(sq_qnp_version_parse("QNP3"), SQ_QNP_UNKNOWN);
}

}  // namespace

}  // namespace sq_trans_difference_test
