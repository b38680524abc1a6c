/*
 * Exercises the helpers that carry errors, session parameters, number lists and statistics between
 * the two ends of a loopback transaction. The usual path is that server_ writes on numbered
 * channels and calls tr_end, after which client_ reads the same channels and the decoded result is
 * compared. Numbers travel with the most significant byte first, so several tests build raw bytes
 * by hand to reach malformed input that the writing helpers would not produce. The parsing and
 * formatting helpers are called directly, without any traffic.
 */
#include "engine/sq_trans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "net/clientsv.h"
#include "support/assert_capture.h"
#include "text/rope.h"
#include "trans_test_support.h"

namespace sq_trans_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

class TransConventionsTest : public tl_test::TransPairTest {
protected:
    // The server writes `code` bytes on channel 0 and `text` on channel 1, ends both
    // and its side; the client reads the error reply.
    errstack_t *reply_with(const std::vector<uint8_t> &code, const std::string &text) {
        tr_write_end(server_, 0, code.data(), code.size());
        tr_write_string_end(server_, 1, text.c_str());
        tr_end(server_);
        tr_end(client_);
        return sq_trans_error_read(client_, 0, 1);
    }
};

// The stack is destroyed straight after the write and before tr_end, so the write must not keep a
// pointer to it. The entries come back in the order in which they were added, the created text
// first and the pushed one last.
TEST_F(TransConventionsTest, ErrorReplyRoundTrip) {
    errstack_t *sent = es_create(SQ_ERROR_BUSY, "first");
    es_push(sent, "second");
    sq_trans_error_write(server_, sent, 0, 1);
    es_destroy(sent);
    tr_end(server_);
    tr_end(client_);
    expect_error(sq_trans_error_read(client_, 0, 1), SQ_ERROR_BUSY, {"first", "second"});
}

TEST_F(TransConventionsTest, MalformedCodeChannel) {
    // The code has to be exactly 4 bytes, and 3 and 5 lie on either side of that. All the bytes
    // are zero, so a reader that skipped the length test could take the reply for code 0, which is
    // success.
    for (size_t length : {3u, 5u}) {
        SCOPED_TRACE(length);
        expect_error(reply_with(std::vector<uint8_t>(length, 0), "x"), SQ_ERROR_NETWORK,
                     {"Malformed error code returned by server.", "Network connection lost."});
        // Both sides wait for the end and finish before the pair can carry the next length as a
        // new transaction.
        tr_wait_end(server_);
        tr_finish(server_);
        tr_wait_end(client_);
        tr_finish(client_);
    }
}

// The code decides first: 0 is success whatever text comes with it. The bytes 0, 0, 0, 9 make code
// 9, which needs a text, so the empty text turns the reply into SQ_ERROR_NETWORK and the 9 is not
// passed on.
TEST_F(TransConventionsTest, CodeZeroWithTextIsSuccessAndCodeWithoutTextIsMalformed) {
    EXPECT_TRUE(ok(reply_with({0, 0, 0, 0}, "ignored")));
    tr_wait_end(server_);
    tr_finish(server_);
    tr_wait_end(client_);
    tr_finish(client_);
    expect_error(reply_with({0, 0, 0, 9}, ""), SQ_ERROR_NETWORK,
                 {"Malformed error stack returned by server.", "Network connection lost."});
}

TEST_F(TransConventionsTest, PackedErrorRecords) {
    errstack_t *sent = es_create(SQ_ERROR_STORE_CORRUPT, "bad");
    // The size is the value of the record's leading n word, which does not count itself. No error
    // takes 4 bytes for the code alone; "bad" takes 4 for the code, 4 for the text length and 3
    // for the text, which is 11.
    EXPECT_EQ(sq_trans_error_packed_size(nullptr), 4u);
    EXPECT_EQ(sq_trans_error_packed_size(sent), 11u);
    ASSERT_TRUE(ok(sq_trans_error_write_packed(server_, 3, sent)));
    ASSERT_TRUE(ok(sq_trans_error_write_packed(server_, 3, nullptr)));
    // n = 4 claiming a code that needs a text: only its own 4 bytes are taken.
    const uint8_t short_record[] = {0, 0, 0, 4, 0, 0, 0, 7};
    tr_write(server_, 3, short_record, sizeof short_record);
    // These bytes follow the last record directly. Had any of the three reads taken too much or
    // too little, the final read would not find exactly "tail".
    tr_write_string(server_, 3, "tail");
    es_destroy(sent);
    tr_end(server_);
    errstack_t *received = nullptr;
    ASSERT_TRUE(ok(sq_trans_error_read_packed(client_, 3, &received)));
    expect_error(received, SQ_ERROR_STORE_CORRUPT, {"bad"});
    ASSERT_TRUE(ok(sq_trans_error_read_packed(client_, 3, &received)));
    EXPECT_EQ(received, nullptr);
    ASSERT_TRUE(ok(sq_trans_error_read_packed(client_, 3, &received)));
    ASSERT_NE(received, nullptr);
    // A record without a text still yields an error stack, so the code is not lost.
    EXPECT_EQ(es_get_code(received), 7);
    es_destroy(received);
    char tail[5] = {};
    EXPECT_EQ(transact_read_available(client_, 3, tail, 4), 4u);
    EXPECT_STREQ(tail, "tail");
}

// The text of a packed record is sized by the peer's words: an oversized claim is
// neither allocated nor read past the record, and the next record still reads.
TEST_F(TransConventionsTest, PackedErrorTextIsBounded) {
    // The limit is passed by 4096 bytes, and the text really is sent in full. The reader therefore
    // has to consume the excess as well, or it would look for the next n in the middle of the 'x'
    // bytes.
    const uint32_t text_length = static_cast<uint32_t>(SQ_TRANS_ERROR_TEXT_MAX) + 4096;
    auto be32 = [](std::vector<uint8_t> &out, uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(value >> shift));
    };
    std::vector<uint8_t> records;
    be32(records, 8 + text_length);  // n
    be32(records, 5);                // code
    be32(records, text_length);
    records.insert(records.end(), text_length, 'x');
    // Here n is 11, which leaves 11 - 8 = 3 bytes for the text whatever the length word says,
    // hence "abc" below. Adding 8 to 0xFFFFFFFF in 32 bits would wrap to 7 and seem to fit into
    // 11.
    be32(records, 8 + 3);  // a length word far beyond its record
    be32(records, 6);
    be32(records, 0xFFFFFFFF);
    records.insert(records.end(), {'a', 'b', 'c'});
    tr_write(server_, 3, records.data(), records.size());
    // A plain "no error" record comes last to show that the reader is still aligned after both
    // oversized claims.
    ASSERT_TRUE(ok(sq_trans_error_write_packed(server_, 3, nullptr)));
    tr_end(server_);
    errstack_t *received = nullptr;
    ASSERT_TRUE(ok(sq_trans_error_read_packed(client_, 3, &received)));
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(es_get_code(received), 5);
    es_destroy(received);
    ASSERT_TRUE(ok(sq_trans_error_read_packed(client_, 3, &received)));
    expect_error(received, 6, {"abc"});
    ASSERT_TRUE(ok(sq_trans_error_read_packed(client_, 3, &received)));
    EXPECT_EQ(received, nullptr);
}

TEST_F(TransConventionsTest, SessionParameters) {
    // The flag `client` says which side applies the parameters, and `channels` is the count
    // expected afterwards. The same 33 is refused on the client and accepted without effect on the
    // server.
    struct case_t {
        const char *text;
        bool client;
        const char *error;  // last entry, or NULL
        uint32_t channels;
    };
    // A rejected value leaves the count at 16. The last case shows that the name matches in lower
    // case and that an empty item and an unknown name are passed over without an error.
    const case_t cases[] = {
        {"CHANNELS=0", false, "Invalid 'CHANNELS' value '0' conversion returned error Less than or equal to zero.", 16},
        {"CHANNELS=x", false, "Invalid 'CHANNELS' value 'x' conversion returned error Bad decimal constant.", 16},
        {"CHANNELS", false, "Invalid 'CHANNELS' value '' conversion returned error No value.", 16},
        {"CHANNELS=33", true,
         "The session parameter of 33 transaction channels exceeds the clients requested channel count of 32.", 16},
        {"CHANNELS=33", false, nullptr, 16},  // the server keeps its count
        {"channels=20,,UNKNOWN=1", true, nullptr, 20},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.text);
        // The count lives in client_ and outlasts a case, so it is set back to 16 each time;
        // otherwise an unchanged count could not be told from one left by an earlier case.
        ASSERT_EQ(transact_set_channel_count(client_, 16), 16u);
        errstack_t *error =
            sq_trans_apply_session_parameters(log_, c.text, version_make(0, 3, 1, 0), client_, c.client);
        if (c.error == nullptr)
            EXPECT_TRUE(ok(error));
        else
            expect_error(error, SQ_ERROR_NETWORK, {c.error});
        EXPECT_EQ(transact_get_channel_count(client_), c.channels);
    }
}

TEST_F(TransConventionsTest, ChannelsWithoutTheItemFollowThePeersVersion) {
    ASSERT_TRUE(ok(sq_trans_apply_session_parameters(log_, "CONNECTION_ID=12", version_make(0, 3, 2, 0), client_,
                                                     true)));
    EXPECT_EQ(transact_get_channel_count(client_), 32u);
    EXPECT_STREQ(transact_get_label(client_), "12");
    ASSERT_TRUE(ok(sq_trans_apply_session_parameters(log_, "CONNECTION_ID=9\x01", version_make(0, 3, 1, 9), server_,
                                                     false)));
    EXPECT_EQ(transact_get_channel_count(server_), 16u);
    EXPECT_TRUE(captured_.has(LOG_LEVEL_INFORMATION, "Unprintable connection identifier received."));
    char own[SQ_TRANS_PARAMETERS_SIZE];
    cs_set_id(pair_.client, 77);
    sq_trans_format_session_parameters(client_, 32, own);
    EXPECT_STREQ(own, "CHANNELS=32,CONNECTION_ID=77");
}

TEST_F(TransConventionsTest, BannerVersions) {
    version_t version = 0;
    ASSERT_TRUE(ok(sq_trans_parse_banner_version("Strathom Developer V10.2.0 (27-Nov-2019)", &version)));
    // The mask drops the top byte and compares the lower three.
    EXPECT_EQ(version & 0xFFFFFF, version_make(0, 10, 2, 0));  // the date reads as an unknown release type
    expect_error(sq_trans_parse_banner_version("Strathom", &version), SQ_ERROR_PROTOCOL_VERSION,
                 {"The client version could not be determined from the version string \"Strathom\", error \"Version "
                  "not found.\"."});
}

TEST_F(TransConventionsTest, NumberListsArraysAndStatistics) {
    array_t *values = array_create(sizeof(uint32_t));
    // An empty item counts as 0, and the bad item "x" is reported but does not stop the parse. The
    // array therefore holds 1, 0 and 3 although an error is returned.
    expect_error(sq_trans_parse_u32_list("1,,x,3", values), SQ_ERROR_INVALID_ARGUMENT,
                 {"Error parsing received cluster number \"x\"."});
    ASSERT_EQ(array_get_length(values), 3u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(values, 1)), 0u);
    rope_t *text = rope_create("");
    sq_trans_format_u32_list(values, text);
    EXPECT_STREQ(rope_get_string(text), "1,0,3");
    rope_destroy(text);
    array_destroy(values);

    // The layout is a 4-byte count followed by 8-byte numbers, here the count 10 and the values 0
    // to 9.
    std::vector<uint8_t> buffer = {0, 0, 0, 10};
    for (uint8_t i = 0; i < 10; ++i) {
        buffer.insert(buffer.end(), 7, 0);
        buffer.push_back(i);
    }
    uint64_t got[4];
    uint64_t count = 0;
    // There is room for only 4 numbers, yet the count reports all 10 in the buffer. A caller must
    // not use the count as the number of filled slots: got ends at got[3].
    ASSERT_TRUE(sq_trans_parse_array_u64(buffer.data(), buffer.size(), 4, got, &count));
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(got[3], 3u);
    // Three bytes cannot hold even the count word, so the parse fails.
    EXPECT_FALSE(sq_trans_parse_array_u64(buffer.data(), 3, 4, got, &count));

    sq_operation_statistics_t sent;
    sq_operation_statistics_init(&sent);
    sq_operation_statistics_set(&sent, 100, 50, 25);
    sq_trans_write_operation_statistics(server_, 2, &sent);
    const uint64_t numbers[] = {5, 6};
    sq_trans_write_array_u64(server_, 3, 2, numbers);
    // These are three 8-byte numbers, the first of them 1 because byte 7 is its lowest byte. They
    // are enough for a complete read, which empties channel 4, so the second read there reports
    // missing statistics.
    uint8_t exactly_24[24] = {};
    exactly_24[7] = 1;
    tr_write(server_, 4, exactly_24, sizeof exactly_24);
    tr_end(server_);
    tr_end(client_);
    tr_wait_end(client_);
    sq_operation_statistics_t received;
    sq_operation_statistics_init(&received);
    ASSERT_TRUE(ok(sq_trans_read_operation_statistics(client_, 2, &received)));
    EXPECT_EQ(received.unique_bytes_after_compression, 25u);
    EXPECT_EQ(received.valid, 1u);
    ASSERT_TRUE(ok(sq_trans_read_operation_statistics(client_, 4, &received)));
    EXPECT_EQ(received.input_bytes, 1u);
    EXPECT_EQ(received.valid, 1u);
    expect_error(sq_trans_read_operation_statistics(client_, 4, &received), SQ_ERROR_BAD_NETWORK_ARGUMENT,
                 {"Not all of the operation statistics have been supplied by the server."});
    uint64_t read[2] = {};
    EXPECT_TRUE(sq_trans_read_array_u64(client_, 3, 2, read));
    EXPECT_EQ(read[1], 6u);
}

TEST_F(TransConventionsTest, FailuresBecomeNetworkErrors) {
    errstack_t *error = nullptr;
    sq_trans_network_error(&error);
    expect_error(error, SQ_ERROR_NETWORK, {"Network transaction error.", "Network connection lost."});
    expect_error(sq_trans_exception_error(client_), SQ_ERROR_NETWORK,
                 {"Network transaction exception error.", "Network connection lost."});
    EXPECT_ASSERTION(sq_trans_log_error(log_, nullptr), "NULL error stack passed.");
    // The code selects the log level: the invalid argument is logged as an error and the busy one
    // as severe. Logging leaves both stacks with the caller, who destroys them below.
    errstack_t *low = es_create(SQ_ERROR_INVALID_ARGUMENT, "low");
    errstack_t *high = es_create(SQ_ERROR_BUSY, "high");
    sq_trans_log_error(log_, low);
    sq_trans_log_error(log_, high);
    EXPECT_EQ(captured_.count(LOG_LEVEL_ERROR, ""), 1u);
    EXPECT_EQ(captured_.count(LOG_LEVEL_SEVERE, ""), 1u);
    es_destroy(low);
    es_destroy(high);
}

}  // namespace

}  // namespace sq_trans_test
