// The operation handles over a loopback pair against a real store and scripted peers:
// remote listings in batches (a repeated first entry skipped, exactly one full batch),
// the server's listing answers (an empty listing, a count it cannot read), the length
// query falling back to "QueryBLOB", and the dispatchers whose work is refused before
// any exchange (reports, replication).
#include "handle/sq_handle_query_iterator.h"

#include <gtest/gtest.h>

#include "blob/sq_blob_attributes.h"
#include "containers/array.h"
#include "engine/sq_blob_tag.h"
#include "engine/sq_server_transaction.h"
#include "files/o_stream.h"
#include "handle/sq_handle_query.h"
#include "handle/sq_handle_replicate.h"
#include "handle/sq_handle_report.h"
#include "handle/sq_handle_verify.h"
#include "handle/sq_replicate_request.h"
#include "text/rope.h"
#include "trans/sq_trans_query.h"
#include "../trans/maintenance_pair_fixture.h"

namespace sq_handle_operations_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// Runs the operation handles against a store holding three BLOBs, directly through session_ and
// remotely through remote_, whose calls cross the pair to a server half started by serve(). A test
// that exchanges data starts the server half first, then makes the client's calls, then collects
// the server's result with served(). Where a test needs batches of a chosen size or tag width,
// script_batch() answers in place of the real listing server. Two listing tests write the request
// channels by hand instead, to see the server's raw answer.
class OperationHandleTest : public tl_test::MaintenancePairTest {
protected:
    void SetUp() override {
        MaintenancePairTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked here before the store is used.
        ASSERT_FALSE(HasFatalFailure());
        // RemoteAndLocalListingsAgree counts on exactly these three BLOBs.
        for (uint8_t byte : {1, 2, 3})
            (void)store_blob(byte, data_pieces(byte * 10u, byte, 3000));
        // numbered() subtracts 4 from this width, so it must be at least 4.
        width_ = sq_session_handle_get_tag_length(session_);
    }
    // Every entry of an iterator up to its end: (first tag byte, references).
    std::vector<std::pair<std::string, uint32_t>> drain(sq_handle_query_iterator *iterator, errstack_t **error) {
        std::vector<std::pair<std::string, uint32_t>> entries;
        rope_t *tag = rope_create("");
        // The bound stops a listing that never reports its end from hanging the test.
        for (int guard = 0; guard < 5000; ++guard) {
            uint32_t references = 0, flags = 0, summary[3];
            uint64_t length = 0, extra = 0;
            *error = sq_handle_query_iterator_next(iterator, log_, tag, &references, &length, &flags, summary, &extra);
            // An empty tag together with zero references marks the end. An error also stops the
            // loop and stays in *error, so the caller has to check it before trusting the entries.
            if (*error != nullptr || (rope_get_length(tag) == 0 && references == 0))
                break;
            // The pair holds the whole tag, copied by its length because a binary tag may contain
            // zero bytes.
            entries.emplace_back(std::string(reinterpret_cast<const char *>(rope_get_data(tag)), rope_get_length(tag)),
                                 references);
        }
        rope_destroy(tag);
        return entries;
    }
    // The tag of the session's width ending in the 4 bytes of `n`.
    std::string numbered(uint32_t n) const { return std::string(width_ - 4, 'T') + be(n, 4); }
    // A scripted listing server answering one batch of `tags` (numbered, of `width`
    // bytes), each with one reference, plus the uncounted end entry when `end`; `*start`
    // is the tag asked from.
    void script_batch(const std::vector<uint32_t> &tags, bool end, std::string *start, uint64_t width = 0) {
        // A default argument cannot name the member width_, so 0 stands for it.
        if (width == 0)
            width = width_;
        // The server half runs while the client makes its call, after this function has returned.
        // That is why the tags are captured by value, and why the string behind start must live
        // until served().
        serve([this, tags, end, start, width] {
            tr_wait_end(server_);
            *start = std::string(transact_get_available(server_, 1), '\0');
            (void)transact_read_available(server_, 1, start->data(), start->size());
            // Channel 2 announces the tag width and channel 3 the number of entries, 4 bytes each;
            // the tags follow on channel 4 and the reference counts on channel 5.
            tr_write_end(server_, 2, be(width, 4).data(), 4);
            tr_write_end(server_, 3, be(tags.size(), 4).data(), 4);
            std::string names, references;
            for (uint32_t tag : tags) {
                std::string name = numbered(tag);
                name.resize(width, 'x');  // another width: cut or padded
                names += name;
                references += be(1, 4);
            }
            // Tags {1, 2} with an end give a count of 2 on channel 3 but three entries on channels
            // 4 and 5.
            if (end) {
                names += std::string(width, '\0');
                references += be(0, 4);
            }
            tr_write_end(server_, 4, names.data(), names.size());
            tr_write_end(server_, 5, references.data(), references.size());
            // The null error is the success status, which the client reads from channels 0 and 1.
            sq_trans_error_write(server_, nullptr, 0, 1);
            tr_end(server_);
            tr_finish(server_);
            return 0;
        });
    }

    uint64_t width_ = 0;
};

TEST_F(OperationHandleTest, RemoteAndLocalListingsAgree) {
    sq_handle_query_iterator *local = nullptr;
    ASSERT_TRUE(ok(sq_handle_query_iterator_create(session_, log_, &local)));
    errstack_t *error = nullptr;
    const auto expected = drain(local, &error);
    ASSERT_TRUE(ok(error));
    sq_handle_query_iterator_destroy(local);
    // Without this check two empty listings would agree and the comparison below would prove
    // nothing.
    ASSERT_EQ(expected.size(), 3u);

    sq_handle_query_iterator *remote = nullptr;
    ASSERT_TRUE(ok(sq_handle_query_iterator_create(&remote_, log_, &remote)));
    // The server half is started once, so one exchange has to deliver all three entries and the
    // end.
    serve([this] { return sq_trans_query_all_blobs_server(server_, log_, session_); });
    const auto got = drain(remote, &error);
    ASSERT_TRUE(ok(error));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    sq_handle_query_iterator_destroy(remote);
    EXPECT_EQ(got, expected);
}

// With a batch size of B, the first answer holds tags 1 to B and no end, so the iterator must ask
// again, starting from tag B. The second answer begins with B once more, and returning it would
// list that BLOB twice.
TEST_F(OperationHandleTest, AFullBatchIsFollowedByOneWhoseRepeatedFirstEntryIsSkipped) {
    std::vector<uint32_t> first;
    for (uint32_t i = 1; i <= SQ_TRANS_QUERY_BATCH; ++i)
        first.push_back(i);
    sq_handle_query_iterator *remote = nullptr;
    ASSERT_TRUE(ok(sq_handle_query_iterator_create(&remote_, log_, &remote)));
    std::string asked;
    script_batch(first, false, &asked);
    rope_t *tag = rope_create("");
    uint32_t references = 0, flags = 0, summary[3];
    uint64_t length = 0, extra = 0;
    for (uint32_t i = 1; i <= SQ_TRANS_QUERY_BATCH; ++i) {
        ASSERT_TRUE(ok(sq_handle_query_iterator_next(remote, log_, tag, &references, &length, &flags, summary, &extra)));
        // The first call fetches the whole first batch, so its server half can be collected at
        // once. The second has to be waiting before the call after the loop, which needs its
        // answer.
        if (i == 1) {
            EXPECT_EQ(served(), 0);
            // An empty start tag asks for the listing from its beginning.
            EXPECT_EQ(asked, "");
            // The second batch: the last tag again, then the end.
            script_batch({SQ_TRANS_QUERY_BATCH}, true, &asked);
        }
        ASSERT_EQ(std::string(reinterpret_cast<const char *>(rope_get_data(tag)), rope_get_length(tag)), numbered(i));
    }
    // Call B + 1 fetches the second batch, drops the repeated tag and lands on the end entry,
    // which is a success with an empty tag and zero references.
    ASSERT_TRUE(ok(sq_handle_query_iterator_next(remote, log_, tag, &references, &length, &flags, summary, &extra)));
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(asked, numbered(SQ_TRANS_QUERY_BATCH));
    EXPECT_EQ(rope_get_length(tag), 0u);
    EXPECT_EQ(references, 0u);
    // Exhausted: no further exchange.
    ASSERT_TRUE(ok(sq_handle_query_iterator_next(remote, log_, tag, &references, &length, &flags, summary, &extra)));
    // No server half is running at this point, so the answer must come from the iterator's own
    // state.
    EXPECT_EQ(rope_get_length(tag), 0u);
    rope_destroy(tag);
    sq_handle_query_iterator_destroy(remote);
}

// The client must refuse a width one below or one above the session's before it hands out either
// of the two scripted entries.
TEST_F(OperationHandleTest, AListingOfTagsOfAnotherWidthIsRefused) {
    for (uint64_t width : {width_ - 1, width_ + 1}) {
        SCOPED_TRACE(width);
        sq_handle_query_iterator *remote = nullptr;
        ASSERT_TRUE(ok(sq_handle_query_iterator_create(&remote_, log_, &remote)));
        std::string asked;
        // The announced width and the names agree with each other, so the answer is consistent in
        // itself and differs only from the session's width.
        script_batch({1, 2}, true, &asked, width);
        rope_t *tag = rope_create("");
        uint32_t references = 0, flags = 0, summary[3];
        uint64_t length = 0, extra = 0;
        expect_error(sq_handle_query_iterator_next(remote, log_, tag, &references, &length, &flags, summary, &extra),
                     SQ_ERROR_NETWORK, {});
        // The scripted server still runs to its end although the client refuses the answer.
        EXPECT_EQ(served(), 0);
        EXPECT_EQ(rope_get_length(tag), 0u);
        // The listing is over; no further exchange.
        ASSERT_TRUE(ok(sq_handle_query_iterator_next(remote, log_, tag, &references, &length, &flags, summary, &extra)));
        EXPECT_EQ(rope_get_length(tag), 0u);
        rope_destroy(tag);
        sq_handle_query_iterator_destroy(remote);
    }
}

TEST_F(OperationHandleTest, AnEmptyListingCountsNothingButSendsTheEndEntry) {
    serve([this] { return sq_trans_query_all_blobs_server(server_, log_, session_); });
    // A tag of all 0xFF bytes is the highest value of its width, which leaves none of the stored
    // tags to list; channel 2 carries the number of entries asked for, here 10.
    send({{0, "QueryAllBLOBs"}, {1, std::string(width_, '\xFF')}, {2, be(10, 4)}});
    tr_end(client_);
    tr_wait_end(client_);
    EXPECT_TRUE(ok(sq_trans_error_read(client_, 0, 1)));
    // The same layout that script_batch() writes for no tags with an end: a count of 0, then one
    // entry of zeros on channels 4 and 5.
    EXPECT_EQ(take(3), be(0, 4));
    EXPECT_EQ(take(4), std::string(width_, '\0'));
    EXPECT_EQ(take(5), be(0, 4));
    tr_finish(client_);
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
}

TEST_F(OperationHandleTest, AListingCountItCannotReadIsAnErrorWithoutEntries) {
    // A full count has 4 bytes; the cases are a count with no bytes and one with 3.
    for (const std::string &count : {std::string(), be(5, 3)}) {
        SCOPED_TRACE(count.size());
        serve([this] { return sq_trans_query_all_blobs_server(server_, log_, session_); });
        send({{0, "QueryAllBLOBs"}, {2, count}});
        tr_end(client_);
        tr_wait_end(client_);
        expect_error(sq_trans_error_read(client_, 0, 1), SQ_ERROR_INVALID_ARGUMENT, {});
        // Neither a count nor tags may come with the error, so a refused request cannot look like
        // an empty listing.
        EXPECT_EQ(transact_get_available(client_, 3), 0u);
        EXPECT_EQ(transact_get_available(client_, 4), 0u);
        tr_finish(client_);
        // The server half reports OK because it delivered the error to its peer, and the next pass
        // of the loop uses the same connection.
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    }
}

TEST_F(OperationHandleTest, TheLengthQueryFallsBackToQueryBLOBWithoutTheFeature) {
    struct Case {
        const char *features;
        const char *name;
    };
    const std::string two = tag_text(2);
    // The first case announces the length feature itself; the second announces a different one, so
    // the call has to take the other transaction.
    for (const Case &c : {Case{"SQ_SERVER_FEATURES_QUERY_BLOB_LENGTH", "QueryBLOBLength"},
                          Case{"SQ_SERVER_FEATURES_QNP4", "QueryBLOB"}}) {
        SCOPED_TRACE(c.name);
        set_features(c.features);
        std::string name;
        // This plays the dispatcher: it waits for the end of channel 0 alone, reads the
        // transaction's name there and leaves the other channels to the server half it picks.
        serve([this, &name] {
            tr_wait_channel_end(server_, 0);
            name = std::string(transact_get_available(server_, 0), '\0');
            (void)transact_read_available(server_, 0, name.data(), name.size());
            return name == "QueryBLOB" ? sq_trans_query_blob_server(server_, log_, session_)
                                       : sq_trans_query_blob_length_server(server_, log_, session_);
        });
        bool exists = false;
        uint64_t length = 0;
        ASSERT_TRUE(ok(sq_handle_query_blob_length(&remote_, log_, two.data(), &exists, &length)));
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
        // The server half writes name through a reference, so it may be read only after served()
        // has returned.
        EXPECT_EQ(name, c.name);
        EXPECT_TRUE(exists);
        EXPECT_GT(length, 0u);
    }
}

TEST_F(OperationHandleTest, ReportsRefuseWhatTheyCannotDo) {
    o_stream_t *out = o_stream_create();
    expect_error(sq_handle_report_connections(session_, out), SQ_HANDLE_REPORT_NO_SERVER,
                 {"Connections report should be run for DSTX server. There is no server in local mode."});
    // "0102" parses to two bytes and fails on the tag width, while "zz" already fails as
    // hexadecimal and is quoted in the message.
    expect_error(sq_handle_report_blob(session_, out, "0102", log_), -1, {"BLOB tag sizes do not match."});
    expect_error(sq_handle_report_blob(session_, out, "zz", log_), -1, {"Invalid BLOB tag: [zz] -> Value must consist only of hexadecimal digits."});
    // The local BLOBs report of every BLOB (the remote reports: sq_trans_report_test).
    EXPECT_TRUE(ok(sq_handle_report_blob(session_, out, nullptr, log_)));
    // The local verify runs the store's driver; actions it does not know are refused.
    uint32_t result = 9;
    expect_error(sq_handle_verify(session_, log_, 0x20000, false, nullptr, &result), SQ_ERROR_INVALID_ARGUMENT, {});
    // The starting value of 9 shows that even the refused call writes its result.
    EXPECT_EQ(result, 2u);
    EXPECT_TRUE(ok(sq_handle_verify(session_, log_, 0x2, false, nullptr, &result)));
    EXPECT_EQ(result, 0u);
    o_stream_destroy(out);
}

TEST_F(OperationHandleTest, ReplicationIsRefusedBeforeAnyExchange) {
    const std::string one = tag_text(1);
    sq_blob_tag_t *source = sq_blob_tag_create(one.data(), one.size());
    sq_blob_tag_t *target = sq_blob_tag_create(nullptr, 0);
    set_features("SQ_SERVER_FEATURES_QNP4");
    // Taken after the features are set, so that only bytes written by the calls below would show
    // in the final comparison.
    const uint64_t written = cs_get_bytes_written(pair_.client);
    const char *no_pull = "Replicate pull feature is not supported by remote server.";
    // The pull is tried both ways, from the remote session without a client and from the local
    // session with one; both must fail with this text, as only QNP4 is announced.
    expect_error(sq_handle_replicate_blob_pull(&remote_, nullptr, log_, source, target, nullptr, true, false, false),
                 SQ_ERROR_UNSUPPORTED, {no_pull});
    expect_error(sq_handle_replicate_blob_pull(session_, client_wrapper_, log_, source, target, nullptr, true, false,
                                               false),
                 SQ_ERROR_UNSUPPORTED, {no_pull});
    // The wrapped client holds a copy of the store's own settings: one identity.
    expect_error(
        sq_handle_replicate_blob(session_, client_wrapper_, log_, source, target, nullptr, true, false, false),
        SQ_ERROR_UNSUPPORTED, {"The source and destination strathoms must not be the same. "});
    EXPECT_EQ(cs_get_bytes_written(pair_.client), written);
    sq_blob_tag_destroy(source);
    sq_blob_tag_destroy(target);
}

TEST_F(OperationHandleTest, ReplicateRequestsAreFoundBySourceTag) {
    // The array holds pointers, so array_append takes the address of one and array_get returns a
    // pointer to a pointer.
    array_t *requests = array_create(sizeof(sq_replicate_request *));
    for (uint8_t byte : {1, 2}) {
        const std::string tag = tag_text(byte);
        sq_replicate_request *request = sq_replicate_request_create(tag.data(), tag.size(), 0, 0, 1, 1);
        array_append(requests, &request);
    }
    const std::string two = tag_text(2);
    sq_blob_tag_t *wanted = sq_blob_tag_create(two.data(), two.size());
    // The request found is still the one in the array, so it is destroyed by the loop below and
    // not on its own.
    sq_replicate_request *found = sq_replicate_request_find(requests, wanted);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(sq_blob_tag_equal(sq_replicate_request_get_source_tag(found), wanted));
    EXPECT_FALSE(sq_replicate_request_started(found));
    EXPECT_EQ(sq_replicate_request_get_error(found), nullptr);
    const std::string three = tag_text(3);
    sq_blob_tag_set(wanted, three.data(), three.size());
    // Requests exist for tags 1 and 2 only, so looking for tag 3 must give null and not the
    // nearest entry.
    EXPECT_EQ(sq_replicate_request_find(requests, wanted), nullptr);
    sq_blob_tag_destroy(wanted);
    for (uwide i = 0; i < array_get_length(requests); ++i)
        sq_replicate_request_destroy(*static_cast<sq_replicate_request **>(array_get(requests, i)));
    array_destroy(requests);
}

}  // namespace

}  // namespace sq_handle_operations_test
