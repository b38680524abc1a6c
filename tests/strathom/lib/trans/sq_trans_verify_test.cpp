// The verify transactions over a loopback pair against a real store: requests the
// server refuses (with or without a reply), the client halves against the server
// halves, the cancel byte of "Verify2" reaching a run, and the handle layer's remote
// branches.
#include "trans/sq_trans_verify.h"

#include <gtest/gtest.h>

#include <string>

#include "base/tl_observe.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_progress.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_transaction.h"
#include "handle/sq_handle_verify.h"
#include "maintenance/sq_verify_cluster.h"
#include "trans/sq_trans_verify2.h"
#include "trans/sq_trans_verify_cluster.h"
#include "maintenance_pair_fixture.h"

namespace sq_trans_verify_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

class VerifyTransactionTest : public tl_test::MaintenancePairTest {
protected:
    void SetUp() override {
        MaintenancePairTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        (void)store_blob(7, data_pieces(70, 7, 3000));
        const auto stored = tag(7);
        tag_.assign(stored.begin(), stored.end());
    }
    // A raw request; the reply's channels 0 and 2 as received.
    std::pair<std::string, std::string> exchange(const std::vector<std::pair<uint32_t, std::string>> &channels) {
        send(channels);
        tr_end(client_);
        tr_wait_end(client_);
        std::pair<std::string, std::string> reply{take(0), take(2)};
        tr_finish(client_);
        return reply;
    }
    std::string tag_;
};

TEST_F(VerifyTransactionTest, VerifyActionsAreReadOrRefusedWithoutReply) {
    struct Case {
        const char *action;
        int32_t result;
        const char *status;
    };
    for (const Case &c : {Case{"", SQ_SERVER_RESULT_OK, "OK"}, Case{"2", SQ_SERVER_RESULT_OK, "OK"},
                          Case{"131072", SQ_SERVER_RESULT_ABORT, ""}, Case{"abc", SQ_SERVER_RESULT_ABORT, ""}}) {
        SCOPED_TRACE(c.action);
        serve([this] { return sq_trans_verify_server(server_, log_, session_); });
        const auto [code, status] = exchange({{0, "Verify"}, {2, c.action}});
        EXPECT_EQ(served(), c.result);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(code, c.result == SQ_SERVER_RESULT_OK ? be(0, 4) : "");
        reconnect_wrapped();
    }
}

TEST_F(VerifyTransactionTest, ClientHalvesReadTheServersAnswers) {
    uint32_t status = 9;
    serve([this] { return sq_trans_verify_server(server_, log_, session_); });
    EXPECT_TRUE(ok(sq_trans_verify_client(client_, 0x2 | 0x4, &status)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(status, 0u);

    bool valid = false;
    serve([this] { return sq_trans_verify_blob_server(server_, log_, session_); });
    EXPECT_TRUE(ok(sq_trans_verify_blob_client(client_, tag_.data(), tag_.size(), &valid)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_TRUE(valid);

    serve([this] { return sq_trans_verify_cluster_server(server_, log_, session_); });
    EXPECT_TRUE(ok(sq_trans_verify_cluster_client(client_, SQ_VERIFY_ACTION_CLUSTER_FAST, 1, true, &status)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(status, 0u);

    // Cluster numbers start at 1: a 0 from the wire is an error, not a crash.
    serve([this] { return sq_trans_verify_cluster_server(server_, log_, session_); });
    expect_error(sq_trans_verify_cluster_client(client_, SQ_VERIFY_ACTION_CLUSTER, 0, true, &status),
                 SQ_ERROR_INVALID_ARGUMENT, {"The cluster is not in the strathom.", "Error verifying cluster 0."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_FAILED);
    EXPECT_EQ(status, 2u);
}

TEST_F(VerifyTransactionTest, ATagOfAnotherLengthIsCode10018AndNotValid) {
    const std::string short_tag = tag_.substr(0, tag_.size() - 1);
    bool valid = true;
    serve([this] { return sq_trans_verify_blob_server(server_, log_, session_); });
    expect_error(sq_trans_verify_blob_client(client_, short_tag.data(), short_tag.size(), &valid), SQ_ERROR_TAG_LENGTH,
                 {"Internal reference #F3F4F5D2.", "The specified tag was an incorrect length. Expected " +
                                                       std::to_string(tag_.size()) + " characters."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_FAILED);
    EXPECT_FALSE(valid);
}

TEST_F(VerifyTransactionTest, VerifyClusterRequestsAreReadOrRefused) {
    // A request that is read gets a reply (the verify's own outcome aside); one that
    // is refused gets none and ends the connection.
    struct Case {
        std::vector<std::pair<uint32_t, std::string>> channels;
        bool answered;
    };
    const std::vector<Case> cases{
        {{{0, "VerifyCluster"}, {1, "1"}}, true},  // action 4096, waiting
        {{{0, "VerifyCluster"}, {2, "8192"}, {1, "1"}, {3, "No"}}, true},
        {{{0, "VerifyCluster"}, {2, "1"}, {1, "1"}}, false},
        {{{0, "VerifyCluster"}, {2, "131072"}, {1, "1"}}, false},
        {{{0, "VerifyCluster"}, {1, "1"}, {3, "Maybe"}}, false},
        {{{0, "VerifyCluster"}, {1, "x"}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channels.back().second);
        serve([this] { return sq_trans_verify_cluster_server(server_, log_, session_); });
        const auto [code, status] = exchange(c.channels);
        if (c.answered) {
            EXPECT_NE(served(), SQ_SERVER_RESULT_ABORT);
            EXPECT_EQ(code.size(), 4u);
            EXPECT_FALSE(status.empty());
        } else {
            EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
            EXPECT_EQ(code, "");
            EXPECT_EQ(status, "");
        }
        reconnect_wrapped();
    }
}

TEST_F(VerifyTransactionTest, Verify2RefusesBadRequestsWithAnErrorAndStatusError) {
    struct Case {
        const char *action;
        const char *list;
        const char *text;
    };
    for (const Case &c : {Case{"2", "1,x", "Invalid cluster list value."}, Case{"", "", "Invalid verify action value."},
                          Case{"131072", "", "Invalid verify action value."}}) {
        SCOPED_TRACE(c.text);
        serve([this] { return sq_trans_verify2_server(server_, log_, session_); });
        send({{0, "Verify2"}, {3, "No"}, {4, c.list}, {1, c.action}});
        const std::string status = [this] {
            tr_wait_channel_end(client_, 2);
            return take(2);
        }();
        expect_error(finish(), SQ_ERROR_INVALID_ARGUMENT, {c.text});
        EXPECT_EQ(status, "Error");
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
        reconnect_wrapped();
    }
}

TEST_F(VerifyTransactionTest, Verify2RunsWithAClusterListAndAnswersACancel) {
    array_t *clusters = array_create(sizeof(uint32_t));
    const uint32_t first = 0;
    array_append(clusters, &first);
    uint32_t status = 9;
    serve([this] { return sq_trans_verify2_server(server_, log_, session_); });
    EXPECT_TRUE(ok(sq_trans_verify2_run(client_, 0x2, false, clusters, &status)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(status, 0u);
    array_destroy(clusters);

    // A cancel sent with the request while another operation holds the store for
    // exclusive write. The run's shared-read passes go on beside it, but its statistics
    // step waits for exclusive read, so the run cannot finish by itself while the store
    // is held: it ends only by the cancel, either at a progress check of an earlier
    // pass (then the server's watch ends with it and its reply comes) or, once the
    // store is let go, at the index pass. The store is let go when one of the two is
    // seen: the server's cancel flag, which lasts as long as the run, or the reply.
    sq_transaction *holder = nullptr;
    ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &holder)));
    ASSERT_TRUE(ok(sq_transaction_begin_operation(holder, log_, SQ_ACCESS_EXCLUSIVE_WRITE, 0, SQ_ACCESS_WAIT)));
    serve([this] { return sq_trans_verify2_server(server_, log_, session_); });
    ASSERT_TRUE(ok(sq_trans_verify2_client(client_, 0x7F, false, nullptr)));
    ASSERT_TRUE(ok(sq_trans_verify2_cancel(client_)));
    tl_observe_t *observe = transact_get_observe(server_);
    for (;;) {
        tl_observe_value_t cancel;
        tl_observe_get_value(observe, SQ_PROGRESS_CANCEL_VALUE, 0, &cancel);
        if (std::string(cancel.value) == "TRUE" || !sq_trans_verify2_running(client_))
            break;
        bool ready = false;
        const ::testing::AssertionResult waited = ok(transact_wait_input(client_, 5000, &ready));
        EXPECT_TRUE(waited);
        if (!waited)
            break;
    }
    sq_transaction_end_operation(holder);
    EXPECT_TRUE(ok(sq_transaction_finish(holder, log_)));
    errstack_t *error = sq_trans_verify2_finish(client_, &status);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    ASSERT_NE(error, nullptr) << "the run ended without its cancellation";
    EXPECT_EQ(es_get_code(error), SQ_ERROR_CANCELLED);
    EXPECT_EQ(status, 2u);
    es_destroy(error);
}

TEST_F(VerifyTransactionTest, TheRemoteHandleUsesVerify2OnlyWhenAnnounced) {
    for (const char *features : {"SQ_SERVER_FEATURES_VERIFY2", ""}) {
        SCOPED_TRACE(features);
        set_features(features);
        std::string name;
        serve([this, &name] {
            tr_wait_channel_end(server_, 0);
            name = std::string(transact_get_available(server_, 0), '\0');
            (void)transact_read_available(server_, 0, name.data(), name.size());
            return name == "Verify2" ? sq_trans_verify2_server(server_, log_, session_)
                                     : sq_trans_verify_server(server_, log_, session_);
        });
        uint32_t status = 9;
        EXPECT_TRUE(ok(sq_handle_verify(&remote_, log_, 0x2, false, nullptr, &status)));
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
        EXPECT_EQ(name, *features != '\0' ? "Verify2" : "Verify");
        EXPECT_EQ(status, 0u);
    }
}

}  // namespace

}  // namespace sq_trans_verify_test
