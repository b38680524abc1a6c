// "DeleteBLOB" and "Flush" over a loopback pair against a real store: the remote
// handle branches reach the server halves on the local session; malformed requests
// from a scripted client end the connection or get an error reply and leave the store
// as it was.
#include "trans/sq_trans_delete.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "blob/sq_blob_space.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_delete.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "handle/sq_handle_delete.h"
#include "handle/sq_handle_query.h"
#include "handle/sq_session_flush.h"
#include "maintenance/sq_flush.h"
#include "support/assert_capture.h"
#include "trans/sq_trans_flush.h"
#include "maintenance_pair_fixture.h"

namespace sq_trans_delete_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// The store starts with BLOBs 1, 2 and 3, each with one reference. Well-formed requests go through
// remote_ and the handle functions, malformed ones are written channel by channel; both meet the
// server half on session_. Each serve call is matched by a served(), which collects its result.
class DeleteTransactionTest : public tl_test::MaintenancePairTest {
protected:
    void SetUp() override {
        MaintenancePairTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        for (uint8_t byte : {1, 2, 3})
            (void)store_blob(byte, data_pieces(byte * 10u, byte, 3000));
    }
    void serve_delete() {
        serve([this] { return sq_trans_delete_blob_server(server_, log_, session_); });
    }
    void serve_flush() {
        serve([this] { return sq_trans_flush_server(server_, log_, session_); });
    }
    // References of BLOB `byte` in the store, read locally.
    uint32_t references(uint8_t byte) {
        const std::string tag = tag_text(byte);
        uint32_t count = 0, flags = 0, summary[3];
        uint64_t length = 0, extra = 0;
        // A BLOB that is no longer there is not an error for this query: the count comes back as
        // 0, which is how the tests see a deletion.
        EXPECT_TRUE(ok(sq_handle_query_blob(session_, log_, tag.data(), tag.size(), &count, &length, &flags, summary,
                                            &extra)));
        return count;
    }
    // A request for BLOB `byte` (the tag is the caller's to destroy).
    sq_delete_request_t request(uint8_t byte, uint32_t count, bool compaction_optional, bool wait) {
        const std::string tag = tag_text(byte);
        return sq_delete_request_t{sq_blob_tag_create(tag.data(), tag.size()), count,
                                   static_cast<uint8_t>(compaction_optional), static_cast<uint8_t>(wait)};
    }
    // A scripted delete request with these channels.
    std::vector<std::pair<uint32_t, std::string>> delete_channels(const std::string &tag, const std::string &count,
                                                                  const char *compaction, const char *wait) {
        return {{0, "DeleteBLOB"}, {1, tag}, {2, count}, {3, compaction}, {4, wait}};
    }
};

TEST_F(DeleteTransactionTest, RemoteDeletesReachTheStoreAndReportTheirStatistics) {
    // Count 1 takes away the only reference, so the BLOB disappears.
    sq_delete_request_t one = request(2, 1, true, true);
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    serve_delete();
    ASSERT_TRUE(ok(sq_handle_delete_blob(&remote_, log_, &one, &statistics)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(references(2), 0u);
    // The features set up by the fixture include delete statistics, so the record is read.
    EXPECT_EQ(statistics.valid, 1u);
    EXPECT_GT(statistics.input_bytes, 0u);
    // The request holds its tag as a pointer to const, while destroy needs a mutable one.
    sq_blob_tag_destroy(const_cast<sq_blob_tag_t *>(one.tag));

    // Without the server feature the record stays cleared.
    set_features("SQ_SERVER_FEATURES_QNP4");
    sq_delete_request_t all = request(3, 0, true, true);
    serve_delete();
    ASSERT_TRUE(ok(sq_handle_delete_blob_all(&remote_, log_, &all, &statistics)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(references(3), 0u);
    // `statistics` still held the first delete's values before this call, so 0 shows that the call
    // itself clears the record.
    EXPECT_EQ(statistics.valid, 0u);
    sq_blob_tag_destroy(const_cast<sq_blob_tag_t *>(all.tag));

    // The store's error travels back and the connection goes on.
    sq_delete_request_t missing = request(9, 1, true, true);
    serve_delete();
    expect_error(sq_handle_delete_blob(&remote_, log_, &missing, &statistics), SQ_ERROR_BLOB_NOT_FOUND, {});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    sq_blob_tag_destroy(const_cast<sq_blob_tag_t *>(missing.tag));
    // BLOB 1 was never named in a request and keeps its reference.
    EXPECT_EQ(references(1), 1u);
}

// A whole record is three 8-byte numbers, 24 bytes. With 23 the last number is cut and nothing is
// taken over; a 25th byte is ignored. The delete itself succeeds in all three cases.
TEST_F(DeleteTransactionTest, StatisticsAreReadOnlyWhenTheServerSentAWholeRecord) {
    struct Case {
        size_t bytes;
        bool valid;
    };
    for (const Case &c : {Case{23, false}, Case{24, true}, Case{25, true}}) {
        SCOPED_TRACE(c.bytes);
        serve([this, c] {
            tr_wait_end(server_);
            // Builds 25 bytes, which resize() then cuts to the case's length. The first number, 7,
            // is the one expected in input_bytes.
            std::string record = be(7, 8) + be(5, 8) + be(3, 8) + "\x01";
            record.resize(c.bytes);
            // The record has channel 2 to itself; the outcome follows on channels 0 and 1.
            tr_write_end(server_, 2, record.data(), record.size());
            sq_trans_error_write(server_, nullptr, 0, 1);
            tr_end(server_);
            tr_finish(server_);
            return 0;
        });
        sq_delete_request_t one = request(1, 1, true, true);
        sq_operation_statistics_t statistics;
        sq_operation_statistics_init(&statistics);
        EXPECT_TRUE(ok(sq_trans_delete_blob_count_client(client_wrapper_, &one, &statistics)));
        sq_blob_tag_destroy(const_cast<sq_blob_tag_t *>(one.tag));
        EXPECT_EQ(served(), 0);
        EXPECT_EQ(statistics.valid != 0, c.valid);
        EXPECT_EQ(statistics.input_bytes, c.valid ? 7u : 0u);
    }
}

TEST_F(DeleteTransactionTest, MalformedRequestsEndTheConnectionWithoutAReplyAndDeleteNothing) {
    const std::string tag = tag_text(1);
    struct Case {
        const char *name;
        std::string tag;
        std::string count;
    };
    // Each case breaks one field by one byte and keeps the other correct, so the server has to
    // check both the tag's and the count's exact length.
    const std::vector<Case> cases = {
        {"tag one byte short", tag.substr(1), be(1, 4)},
        {"tag one byte long", tag + "x", be(1, 4)},
        {"count of 3 bytes", tag, be(1, 3)},
        {"count of 5 bytes", tag, be(1, 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serve_delete();
        send(delete_channels(c.tag, c.count, "Yes", "Yes"));
        tr_end(client_);
        // Waiting for the server's end first makes the empty channels below mean that no reply was
        // sent, not that it has yet to arrive.
        tr_wait_end(client_);
        // ABORT sets these apart from refused requests, which are answered with an error and
        // return OK.
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
        EXPECT_EQ(transact_get_available(client_, 0), 0u);
        EXPECT_EQ(transact_get_available(client_, 1), 0u);
        tr_finish(client_);
        // An aborted connection cannot carry another request, so the next case gets a new pair.
        reconnect_wrapped();
    }
    EXPECT_EQ(references(1), 1u);
}

TEST_F(DeleteTransactionTest, OnlyTheExactWordsSetTheFlags) {
    // While compaction is disabled only a compaction-optional delete goes ahead:
    // "yes" is not "Yes".
    sq_states *states = sq_strathom_get_states(store_);
    // Stays set until the end of the test. The later requests say "Yes" to optional compaction and
    // so are not stopped by it.
    sq_states_set(states, SQ_STATES_COMPACT_DISABLED, 1);
    serve_delete();
    // Taken as "Yes", the word would let the delete go ahead and BLOB 1 would be gone.
    expect_error(raw(delete_channels(tag_text(1), be(1, 4), "yes", "No")), SQ_ERROR_UNAVAILABLE,
                 {"Compact operations are temporarily unavailable."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(references(1), 1u);

    // With the tag held elsewhere, "No" fails at once and "no" waits for it.
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store_);
    const std::string two = tag_text(2);
    // The test holds the tag's delete lock itself, so the server half cannot get it until the
    // unlock below.
    ASSERT_TRUE(sq_blob_tree_try_lock_tag(tree, two.data(), SQ_BLOB_LOCK_DELETE));
    serve_delete();
    expect_error(raw(delete_channels(two, be(1, 4), "Yes", "No")), SQ_ERROR_BUSY, {});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    serve_delete();
    // Sent in separate steps and not with raw(), which would also wait for the reply while this
    // thread still holds the lock the server needs.
    send(delete_channels(two, be(1, 4), "Yes", "no"));
    tr_end(client_);
    // The server waits for the lock once its Delete request stands beside this one's.
    sq_blob_record_t *record = sq_blob_space_find(tree->space, two.data());
    ASSERT_NE(record, nullptr);
    // The lock held here counts as one request and the waiting server as the second. Unlocking
    // before the count reaches 2 would let the delete succeed without ever having waited. 3000
    // pauses of 10 ms make the 30 s limit.
    for (int i = 0; i < 3000 && atomic32_get(&record->delete_requests) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(atomic32_get(&record->delete_requests), 2) << "the server did not reach the tag's lock within 30 s";
    sq_blob_tree_unlock_tag(tree, two.data(), SQ_BLOB_LOCK_DELETE);
    errstack_t *error = nullptr;
    tr_wait_end(client_);
    // The reply is read after the server's end has arrived and before finish closes the exchange.
    error = sq_trans_error_read(client_, 0, 1);
    tr_finish(client_);
    EXPECT_TRUE(ok(error));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(references(2), 0u);
    // Restores the state, so the store is not torn down with compaction still disabled.
    sq_states_set(states, SQ_STATES_COMPACT_DISABLED, 0);
}

TEST_F(DeleteTransactionTest, FlushRepliesItsOutcomeAndRefusesSetsItCannotRead) {
    serve_flush();
    EXPECT_TRUE(ok(sq_session_flush(&remote_, SQ_FLUSH_ALL, false, log_)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);

    struct Case {
        const char *name;
        std::string types;
        int32_t code;
    };
    // The set has to be exactly 4 bytes and hold known types only; 2048 lies above them. An empty
    // set is a valid request and succeeds.
    const std::vector<Case> cases = {
        {"3 bytes", be(1, 3), SQ_ERROR_INVALID_ARGUMENT},
        {"5 bytes", be(1, 5), SQ_ERROR_INVALID_ARGUMENT},
        {"none", "", SQ_ERROR_INVALID_ARGUMENT},
        {"type 2048", be(2048, 4), SQ_ERROR_INVALID_ARGUMENT},
        {"unsupported type", be(SQ_FLUSH_SECONDARY_CLUSTER_CACHE, 4), SQ_ERROR_UNSUPPORTED},
        {"empty set", be(0, 4), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serve_flush();
        // Written raw because the client function asserts on an unknown type and would never send
        // it.
        errstack_t *error = raw({{0, "Flush"}, {1, c.types}, {2, "No"}});
        // Unlike a malformed delete, a bad flush gets an error reply and the server half ends
        // normally, so all cases run on the same pair.
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
        if (c.code == 0)
            EXPECT_TRUE(ok(error));
        else
            expect_error(error, c.code, {});
    }
}

TEST_F(DeleteTransactionTest, BlobTreeAllBecomesBlobTreeForAServerWithoutTheFeature) {
    struct Case {
        const char *features;
        uint32_t sent;
    };
    // Both cases ask for the same set below; only the features differ, so any change in the sent
    // value comes from the client's translation.
    for (const Case &c : {Case{"SQ_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL", SQ_FLUSH_BLOB_TREE_ALL | SQ_FLUSH_INDEX},
                          Case{"SQ_SERVER_FEATURES_QNP4", SQ_FLUSH_BLOB_TREE | SQ_FLUSH_INDEX}}) {
        SCOPED_TRACE(c.features);
        set_features(c.features);
        std::string types, empty;
        serve([this, &types, &empty] {
            // After the client's end everything it sent is available, so the sizes read next are
            // those of the whole channels.
            tr_wait_end(server_);
            types = std::string(transact_get_available(server_, 1), '\0');
            (void)transact_read_available(server_, 1, types.data(), types.size());
            empty = std::string(transact_get_available(server_, 2), '\0');
            (void)transact_read_available(server_, 2, empty.data(), empty.size());
            sq_trans_error_write(server_, nullptr, 0, 1);
            tr_end(server_);
            tr_finish(server_);
            return 0;
        });
        // The `true` argument has to arrive as "Yes" on channel 2.
        EXPECT_TRUE(ok(sq_session_flush(&remote_, SQ_FLUSH_BLOB_TREE_ALL | SQ_FLUSH_INDEX, true, log_)));
        EXPECT_EQ(served(), 0);
        // Turns the 4 received bytes back into a number to compare with the set.
        EXPECT_EQ(be(types), c.sent);
        EXPECT_EQ(empty, "Yes");
    }
}

TEST_F(DeleteTransactionTest, AFlushSetAboveTheKnownTypesIsRefusedBeforeSending) {
    EXPECT_ASSERTION((void)sq_trans_flush_client(client_, 2048, false), "Unknown flush type: 2048.");
    // The assertion fires before the command name is written, so the server's channel 0 stays
    // empty.
    EXPECT_EQ(transact_get_available(server_, 0), 0u);
}

}  // namespace

}  // namespace sq_trans_delete_test
