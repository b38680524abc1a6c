// "StoreParsedTag" over a loopback pair against a real store: the remote reference
// increment reaches the server half on the local session; malformed requests from a
// scripted client end the connection without a reply and change nothing.
#include "trans/sq_trans_store_parsed.h"

#include <gtest/gtest.h>

#include "blob/sq_blob_header.h"
#include "blob/sq_retrieve_parsed.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_statistics.h"
#include "handle/sq_handle_query.h"
#include "handle/sq_handle_reference_count.h"
#include "handle/sq_session_handle.h"
#include "maintenance_pair_fixture.h"

namespace sq_trans_store_parsed_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Fixture with a store holding blobs 1 and 2, each with one reference. Increments go out through
// the remote handle, while counts are read on the local session, so a test sees the store's own
// state and not what the client was told.
class StoreParsedTagTest : public tl_test::MaintenancePairTest {
protected:
    void SetUp() override {
        MaintenancePairTest::SetUp();
        // A fatal failure inside the base SetUp() returns only from that function, so it has to be
        // checked here before the store is used.
        ASSERT_FALSE(HasFatalFailure());
        // Blob 1 is 3000 bytes and blob 2 is 6000 bytes, which the statistics checks rely on.
        // Nothing is stored for byte 9, so its tag serves as the unknown one.
        for (uint8_t byte : {1, 2})
            (void)store_blob(byte, data_pieces(byte * 10u, byte, 3000));
        set_features("SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS");
    }
    // Sets up the handler for one request. Tests call it before each client call and then take the
    // handler's result from served().
    void serve_increment() {
        serve([this] { return sq_trans_store_parsed_tag_server(server_, log_, session_); });
    }
    // If the query fails, the failure is recorded and the count stays 0, which no test expects.
    uint32_t references(uint8_t byte) {
        const std::string tag = tag_text(byte);
        uint32_t count = 0, flags = 0, summary[3];
        uint64_t length = 0, extra = 0;
        EXPECT_TRUE(ok(sq_handle_query_blob(session_, log_, tag.data(), tag.size(), &count, &length, &flags, summary,
                                            &extra)));
        return count;
    }
    errstack_t *increment(uint8_t byte, uint32_t count, sq_operation_statistics_t *statistics) {
        const std::string tag = tag_text(byte);
        return sq_handle_increment_reference_count(&remote_, log_, tag.data(), tag.size(), count, false, true, false,
                                                   statistics);
    }
};

TEST_F(StoreParsedTagTest, RemoteIncrementsRaiseTheCountAndReportTheInputBytes) {
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    serve_increment();
    ASSERT_TRUE(ok(increment(2, 3, &statistics)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    // The one reference from SetUp() plus the 3 added.
    EXPECT_EQ(references(2), 4u);
    EXPECT_EQ(statistics.valid, 1u);
    // Input bytes count the blob once per added reference: 3 times 6000 gives 18000, although no
    // blob data is sent.
    EXPECT_EQ(statistics.input_bytes, 3u * 6000u);

    // Without the server feature the record stays invalid; a caller may pass none.
    set_features("SQ_SERVER_FEATURES_QNP4");
    serve_increment();
    // The record still says valid from the first call, so the 0 expected below shows that the call
    // resets it.
    ASSERT_TRUE(ok(increment(1, 1, &statistics)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(statistics.valid, 0u);
    serve_increment();
    ASSERT_TRUE(ok(increment(1, 1, nullptr)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    // One reference from SetUp() and one from each of the two calls, with and without a record.
    EXPECT_EQ(references(1), 3u);
}

TEST_F(StoreParsedTagTest, CountZeroNeedsTheBlobAndChangesNothing) {
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    serve_increment();
    ASSERT_TRUE(ok(increment(1, 0, &statistics)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(references(1), 1u);
    EXPECT_EQ(statistics.input_bytes, 0u);

    // The store's refusal travels back and the connection goes on.
    serve_increment();
    // A count of 0 still looks the blob up, so an unknown tag is refused even though nothing would
    // be added.
    expect_error(increment(9, 0, &statistics), SQ_ERROR_BLOB_NOT_FOUND, {});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    serve_increment();
    expect_error(increment(9, 2, &statistics), SQ_ERROR_BLOB_NOT_FOUND, {});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

TEST_F(StoreParsedTagTest, ACorruptBlobNeedsTheAcceptWord) {
    const std::string tag = tag_text(1);
    sq_retrieve_parsed_t *retrieve = nullptr;
    ASSERT_TRUE(ok(sq_retrieve_parsed_open(sq_session_handle_get_transaction(session_), tag.data(), tag.size(),
                                           SQ_RETRIEVE_PLAIN_DATA, true, &retrieve, log_)));
    // Only the flag is set. The blob's data stays as it was, so the refusal below comes from the
    // flag alone.
    ASSERT_TRUE(ok(sq_retrieve_parsed_update_blob_flag(retrieve, log_, SQ_BLOB_FLAG_POSSIBLY_CORRUPT, true)));
    sq_retrieve_parsed_close(retrieve);

    serve_increment();
    // The accept word is compared exactly: "yes" is not a malformed request but counts as not
    // accepting, so the store answers with an error and the handler still returns OK.
    expect_error(raw({{0, "StoreParsedTag"}, {1, tag}, {2, be(1, 4)}, {3, "yes"}}), SQ_ERROR_CORRUPT, {});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(references(1), 1u);
    serve_increment();
    EXPECT_TRUE(ok(raw({{0, "StoreParsedTag"}, {1, tag}, {2, be(1, 4)}, {3, "Yes"}})));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(references(1), 2u);
}

TEST_F(StoreParsedTagTest, MalformedRequestsEndTheConnectionWithoutAReply) {
    const std::string tag = tag_text(1);
    struct Case {
        const char *name;
        std::string tag;
        std::string count;
        const char *logged;
    };
    // Each case spoils one field and leaves the others good, so the logged message shows which
    // check stopped the request.
    const std::vector<Case> cases = {
        {"tag one byte short", tag.substr(1), be(1, 4), "The server received a malformed tag."},
        {"tag one byte long", tag + "x", be(1, 4), "The server received a malformed tag."},
        {"tag of 33 bytes", std::string(33, '\x01'), be(1, 4), "The server received a malformed tag."},
        {"count of 3 bytes", tag, be(1, 3), "Error retrieving increment count."},
        {"count of 5 bytes", tag, be(1, 5), "Error retrieving increment count."},
        {"no count", tag, "", "Error retrieving increment count."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the messages of earlier cases, since several cases expect the same text and an old
        // one would satisfy the check.
        captured_.clear();
        serve_increment();
        expect_error(raw({{0, "StoreParsedTag"}, {1, c.tag}, {2, c.count}, {3, "No"}}), SQ_ERROR_NETWORK,
                     {"Malformed error code returned by server.", "Network connection lost."});
        EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
        EXPECT_TRUE(captured_.has(LOG_LEVEL_SEVERE, c.logged));
        // The aborted request ended the connection, so the next case needs a new one.
        reconnect_wrapped();
    }
    // The client half sees the same for a short tag.
    set_features("SQ_SERVER_FEATURES_STORE_OPERATION_STATISTICS");
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    serve_increment();
    expect_error(sq_trans_store_parsed_tag_client(client_wrapper_, tag.data(), tag.size() - 1, 1, false, &statistics),
                 SQ_ERROR_NETWORK, {"Malformed error code returned by server.", "Network connection lost."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_ABORT);
    EXPECT_EQ(statistics.valid, 0u);
    reconnect_wrapped();
    // One check covers all the requests above: had any been carried out, the count would be above
    // 1.
    EXPECT_EQ(references(1), 1u);
}

TEST_F(StoreParsedTagTest, TheClientWritesItsChannelsAndReadsOnlyAWholeRecord) {
    // A whole record is three 8-byte numbers, 24 bytes, so 23 is the longest length that must be
    // rejected.
    struct Case {
        size_t bytes;
        bool valid;
    };
    for (const Case &c : {Case{23, false}, Case{24, true}}) {
        SCOPED_TRACE(c.bytes);
        serve([this, c] {
            // The channels are measured only after the client has ended its request; sized
            // earlier, the strings could miss bytes.
            tr_wait_end(server_);
            std::string request[4];
            for (uint32_t channel = 0; channel < 4; ++channel) {
                request[channel].resize(transact_get_available(server_, channel));
                (void)transact_read_available(server_, channel, request[channel].data(), request[channel].size());
            }
            // The comparison becomes the handler's result, checked through served(). The reply is
            // sent even on a mismatch, so the client is not left waiting.
            const bool expected = request[0] == "StoreParsedTag" && request[1] == tag_text(2) &&
                                  request[2] == be(7, 4) && request[3] == "Yes";
            std::string record = be(7, 8) + be(5, 8) + be(3, 8);
            // Cutting to 23 bytes removes only the last byte of the third number. The 7 in front
            // arrives whole, yet the client must not report it.
            record.resize(c.bytes);
            tr_write_end(server_, 2, record.data(), record.size());
            // No error is passed, so the client call succeeds in both cases: a short record only
            // leaves the statistics invalid.
            sq_trans_error_write(server_, nullptr, 0, 1);
            tr_end(server_);
            tr_finish(server_);
            return expected ? 0 : 1;
        });
        const std::string tag = tag_text(2);
        sq_operation_statistics_t statistics;
        sq_operation_statistics_init(&statistics);
        EXPECT_TRUE(ok(sq_trans_store_parsed_tag_client(client_wrapper_, tag.data(), tag.size(), 7, true, &statistics)));
        EXPECT_EQ(served(), 0);
        EXPECT_EQ(statistics.valid != 0, c.valid);
        EXPECT_EQ(statistics.input_bytes, c.valid ? 7u : 0u);
    }
}

// Calls the parser directly, without a connection or store, with 20 as the expected tag length.
TEST(StoreParsedTagParsing, OnlyExactFieldsAreAccepted) {
    const std::string tag(20, '\x05');
    // The explicit length is needed because the text starts with zero bytes; without it the string
    // would be empty.
    const std::string count("\0\0\x01\x02", 4);
    struct Case {
        const char *name;
        std::string tag, count, accept;
        const char *malformed;
        bool accept_corrupt;
    };
    const std::vector<Case> cases = {
        {"well formed", tag, count, "Yes", nullptr, true},
        {"lower-case word", tag, count, "yes", nullptr, false},
        {"count of 3 bytes", tag, count.substr(1), "No", "Error retrieving increment count.", false},
        {"count of 5 bytes", tag, count + "x", "No", "Error retrieving increment count.", false},
        {"tag one byte short", tag.substr(1), count, "No", "The server received a malformed tag.", false},
        {"tag of 33 bytes", std::string(33, 'x'), count, "No", "The server received a malformed tag.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sq_store_parsed_tag_request_t request{};
        const char *malformed = sq_trans_store_parsed_tag_parse(c.tag, c.count, c.accept, 20, &request);
        // The parser returns null for a good request and the message to log otherwise.
        // EXPECT_STREQ accepts two nulls as equal and fails if only one is null.
        EXPECT_STREQ(malformed, c.malformed);
        if (malformed == nullptr) {
            // The bytes 0, 0, 1, 2 are read with the highest first: 1 * 256 + 2 = 258, or 0x102.
            EXPECT_EQ(request.count, 0x102u);
            EXPECT_EQ(request.accept_corrupt, c.accept_corrupt);
        }
    }
}

}  // namespace

}  // namespace sq_trans_store_parsed_test
