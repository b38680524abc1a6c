// The query transactions over a loopback pair against a real store: listing in
// batches from a start tag, one BLOB's attributes, existence and length; replies of
// the wrong shape read by the client halves; the server's answers to a bad tag and to
// a connection without a session.
#include "trans/sq_trans_query.h"

#include <gtest/gtest.h>

#include "blob/sq_blob_attributes.h"
#include "engine/sq_blob_tag.h"
#include "containers/array.h"
#include "engine/sq_server_transaction.h"
#include "store_pair_fixture.h"

namespace sq_trans_query_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

class QueryTransactionTest : public tl_test::StorePairTest {
protected:
    void SetUp() override {
        StorePairTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        // Stores the BLOBs with tag bytes 1, 2 and 3 in that order and keeps the length of what
        // each one returned, so lengths_[i] belongs to tag byte i + 1.
        for (uint8_t byte : {1, 2, 3})
            lengths_.push_back(store_blob(byte, data_pieces(byte * 10u, byte, 3000)).size());
    }
    void serve_all() {
        serve([this] { return sq_trans_query_all_blobs_server(server_, log_, session_); });
    }
    // Lists from `start` (empty: the first tag) up to `count` entries.
    std::vector<sq_blob_attributes_t *> list(const std::string &start, uint32_t count, errstack_t **error) {
        // The elements are pointers, not the records themselves, which is why every read below
        // goes through a pointer to a pointer.
        array_t *records = array_create(sizeof(sq_blob_attributes_t *));
        rope_t *from = rope_create("");
        rope_set_bytes(from, start.data(), start.size());
        serve_all();
        *error = sq_trans_query_all_blobs_client(client_, from, count, records);
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
        std::vector<sq_blob_attributes_t *> out;
        // Copies the pointers out before the array goes. The caller owns the records afterwards
        // and has to release them with destroy().
        for (uwide i = 0; i < array_get_length(records); ++i)
            out.push_back(*static_cast<sq_blob_attributes_t **>(array_get(records, i)));
        array_destroy(records);
        rope_destroy(from);
        return out;
    }
    // A scripted server: after the client's EOT, `channels` and a success reply.
    void script(const std::vector<std::pair<uint32_t, std::string>> &channels) {
        // The channels are captured by value because callers pass temporaries, which may be gone
        // by the time the server half runs.
        serve([this, channels] {
            tr_wait_end(server_);
            for (const auto &[channel, bytes] : channels)
                tr_write_end(server_, channel, bytes.data(), bytes.size());
            sq_trans_error_write(server_, nullptr, 0, 1);
            tr_end(server_);
            tr_finish(server_);
            // This value comes back from served(), so tests using a script expect a plain 0.
            return 0;
        });
    }
    // The first tag byte is enough to tell the fixture's BLOBs apart, as they are stored under 1,
    // 2 and 3.
    static uint8_t first_byte(const sq_blob_attributes_t *record) {
        return sq_blob_attributes_get_tag(record)->data[0];
    }
    // The vector keeps its now dangling pointers, so it must not be read after this call.
    static void destroy(std::vector<sq_blob_attributes_t *> &records) {
        for (sq_blob_attributes_t *record : records)
            sq_blob_attributes_destroy(record);
    }

    // Indexed from 0 while the tag bytes start at 1: the BLOB of tag 2 has its length in
    // lengths_[1].
    std::vector<uint64_t> lengths_;
};

TEST_F(QueryTransactionTest, AListingGivesEveryBLOBInTagOrderAndABatchFromAStartTagTheRest) {
    errstack_t *error = nullptr;
    std::vector<sq_blob_attributes_t *> all = list("", SQ_TRANS_QUERY_BATCH, &error);
    ASSERT_TRUE(ok(error));
    ASSERT_EQ(all.size(), 3u);
    // Index 0 must be tag byte 1, index 1 byte 2 and so on, which checks the order and pairs each
    // length with its own BLOB.
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(first_byte(all[i]), i + 1);
        EXPECT_EQ(sq_blob_attributes_get_length(all[i]), lengths_[i]);
        EXPECT_EQ(sq_blob_attributes_get_reference_count(all[i]), 1u);
    }
    destroy(all);

    // With a limit of 1 and no start tag, the listing stops after the lowest tag although two more
    // BLOBs follow.
    std::vector<sq_blob_attributes_t *> one = list("", 1, &error);
    ASSERT_TRUE(ok(error));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(first_byte(one[0]), 1);
    destroy(one);

    // The start tag is included in the result: starting at 2 gives 2 and 3. Asking for 10 when
    // only two remain is no error.
    std::vector<sq_blob_attributes_t *> rest = list(tag_text(2), 10, &error);
    ASSERT_TRUE(ok(error));
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(first_byte(rest[0]), 2);
    EXPECT_EQ(first_byte(rest[1]), 3);
    destroy(rest);
}

TEST_F(QueryTransactionTest, OneBLOBsAttributesAndLength) {
    // Starting at 9 shows that the reference count was really written, since 1 is expected. The
    // flags, summary and extra value are passed but not checked.
    uint32_t references = 9, flags = 9, summary[3] = {9, 9, 9};
    uint64_t length = 9, extra = 0;
    const std::string two = tag_text(2);
    serve([this] { return sq_trans_query_blob_server(server_, log_, session_); });
    ASSERT_TRUE(ok(sq_trans_query_blob_client(client_, two.data(), two.size(), &references, &length, &flags, summary,
                                              &extra)));
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(references, 1u);
    EXPECT_EQ(length, lengths_[1]);

    struct Case {
        uint8_t tag;
        bool exists;
        uint64_t length;
    };
    // Tag 3 was stored by the fixture and tag 7 was not. A BLOB that is absent is still a
    // successful reply, with exists false and length 0.
    for (const Case &c : {Case{3, true, lengths_[2]}, Case{7, false, 0}}) {
        SCOPED_TRACE(c.tag);
        // Starts as the opposite of the expected answer, and the length as 99, so a client that
        // left either output alone would fail the case.
        bool exists = !c.exists;
        uint64_t got = 99;
        const std::string tag = tag_text(c.tag);
        serve([this] { return sq_trans_query_blob_length_server(server_, log_, session_); });
        ASSERT_TRUE(ok(sq_trans_query_blob_length_client(client_, tag.data(), tag.size(), &exists, &got)));
        EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
        EXPECT_EQ(exists, c.exists);
        EXPECT_EQ(got, c.length);
    }
}

TEST_F(QueryTransactionTest, ATagOfAnotherWidthOrNoSessionIsAnErrorReplyAndTheConnectionGoesOn) {
    bool exists = true;
    uint64_t length = 1;
    serve([this] { return sq_trans_query_blob_length_server(server_, log_, session_); });
    // Three bytes are not the store's tag width. The server reports this to the client in its
    // reply and still returns SQ_SERVER_RESULT_OK itself, so the fault does not end the
    // connection.
    expect_error(sq_trans_query_blob_length_client(client_, "abc", 3, &exists, &length), SQ_ERROR_NETWORK,
                 {"Error retrieving BLOB tag."});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_FALSE(exists);

    array_t *records = array_create(sizeof(sq_blob_attributes_t *));
    // Runs on the same pair as the refused request above, which shows the connection is still
    // usable. The null session alone causes the error here.
    serve([this] { return sq_trans_query_all_blobs_server(server_, log_, nullptr); });
    expect_error(sq_trans_query_all_blobs_client(client_, nullptr, 5, records), SQ_ERROR_SESSION, {});
    EXPECT_EQ(served(), SQ_SERVER_RESULT_OK);
    EXPECT_EQ(array_get_length(records), 0u);
    array_destroy(records);
}

TEST_F(QueryTransactionTest, RepliesOfTheWrongShapeAreTheClientsErrors) {
    // A four-byte number 4, sent on channel 2 as the tag width in the listing replies below.
    const std::string four = be(4, 4);
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, std::string>> reply;
        const char *text;
    };
    // The first reply has a sound count on channel 3 but no channel 2; the second has the width
    // but only three bytes of count. Each must fail with its own text and add no record.
    const std::vector<Case> listings = {
        {"no width", {{3, be(1, 4)}}, "Error querying BLOB tag width."},
        {"short count", {{2, four}, {3, std::string(3, '\0')}}, "Error querying BLOB counts."},
    };
    for (const Case &c : listings) {
        SCOPED_TRACE(c.name);
        array_t *records = array_create(sizeof(sq_blob_attributes_t *));
        script(c.reply);
        expect_error(sq_trans_query_all_blobs_client(client_, nullptr, 5, records), SQ_ERROR_NETWORK, {c.text});
        EXPECT_EQ(served(), 0);
        EXPECT_EQ(array_get_length(records), 0u);
        array_destroy(records);
    }
    // Count 0 gives no records whatever else came; an older server's five channels
    // give records with the defaults.
    array_t *records = array_create(sizeof(sq_blob_attributes_t *));
    // Eight bytes on channel 4 would be two tags of width 4, but the count of 0 decides and they
    // are ignored.
    script({{2, four}, {3, be(0, 4)}, {4, std::string(8, 'x')}});
    EXPECT_TRUE(ok(sq_trans_query_all_blobs_client(client_, nullptr, 5, records)));
    EXPECT_EQ(served(), 0);
    EXPECT_EQ(array_get_length(records), 0u);
    // One record: width 4, count 1, tag "ABCD", reference count 2 and length 77. Nothing is sent
    // for the flags or the store order, so those two must come out as their defaults.
    script({{2, four}, {3, be(1, 4)}, {4, "ABCD"}, {5, be(2, 4)}, {6, be(77, 8)}});
    EXPECT_TRUE(ok(sq_trans_query_all_blobs_client(client_, nullptr, 5, records)));
    EXPECT_EQ(served(), 0);
    ASSERT_EQ(array_get_length(records), 1u);
    sq_blob_attributes_t *record = *static_cast<sq_blob_attributes_t **>(array_get(records, 0));
    EXPECT_EQ(sq_blob_attributes_get_reference_count(record), 2u);
    EXPECT_EQ(sq_blob_attributes_get_length(record), 77u);
    EXPECT_EQ(sq_blob_attributes_get_flags(record), 0u);
    EXPECT_EQ(sq_blob_attributes_get_store_order(record), SQ_BLOB_ATTRIBUTES_NO_ORDER);
    // The record is released on its own, because destroying the array frees only the pointers it
    // holds.
    sq_blob_attributes_destroy(record);
    array_destroy(records);

    // The first reply has a valid eight-byte length but "yes" for "Yes", so the word is compared
    // by case. The second has the right word and a length of four bytes. Both give the same error
    // text.
    const std::vector<Case> lengths = {
        {"lower case", {{2, "yes"}, {3, be(5, 8)}}, "Error retrieving BLOB length."},
        {"short length", {{2, "Yes"}, {3, be(5, 4)}}, "Error retrieving BLOB length."},
    };
    for (const Case &c : lengths) {
        SCOPED_TRACE(c.name);
        // Both outputs start as if a BLOB had been found, so the checks below prove that a failed
        // call resets them to false and 0.
        bool exists = true;
        uint64_t length = 1;
        script(c.reply);
        expect_error(sq_trans_query_blob_length_client(client_, "t", 1, &exists, &length), SQ_ERROR_NETWORK, {c.text});
        EXPECT_EQ(served(), 0);
        EXPECT_FALSE(exists);
        EXPECT_EQ(length, 0u);
    }
    uint32_t references = 0, flags = 0, summary[3] = {};
    uint64_t length = 0, extra = 0;
    // Both values are four bytes wide. The error expected is the one for the length, so the value
    // on channel 2 is accepted before the call fails.
    script({{2, be(1, 4)}, {3, be(1, 4)}});
    expect_error(sq_trans_query_blob_client(client_, "t", 1, &references, &length, &flags, summary, &extra),
                 SQ_ERROR_NETWORK, {"Error retrieving BLOB length."});
    EXPECT_EQ(served(), 0);
}

}  // namespace

}  // namespace sq_trans_query_test
