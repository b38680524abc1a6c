// The options exchange (401, 402), stitches (501, 502), pulls (601, 602) and the
// source's refusal (701): declared lengths, short and long bodies, refusals.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_pull.h"
#include "qnp4/sq_qnp4_server.h"
#include "qnp4/sq_qnp4_stitch_reply.h"
#include "qnp4/sq_qnp4_stitch_request.h"
#include "qnp4_test_support.h"
#include "support/assert_capture.h"

namespace sq_qnp4_exchange_test {

namespace {

using tl_test::be32_at;
using tl_test::WireBytes;
using tl_test::expect_error;
using tl_test::ok;

class Qnp4ExchangeTest : public tl_test::Qnp4PairTest {};

TEST_F(Qnp4ExchangeTest, ClientAnswerRoundTripAndShortBodies) {
    ASSERT_TRUE(ok(sq_qnp4_client_answer_write(server_, 6, 5, 5)));
    tr_write(server_, 6, WireBytes().be32(402).be32(4).be32(2).v.data(), 12);
    tr_write(server_, 6, WireBytes().be32(402).be32(9).be32(1).be16(4).zeros(3).v.data(), 17);
    tr_write(server_, 6, WireBytes().be32(402).be32(3).zeros(3).v.data(), 11);
    tr_end(server_);
    const std::array<std::pair<uint32_t, uint16_t>, 3> expected{{{5, 5}, {2, 2}, {1, 4}}};
    for (const auto &[flags, version] : expected) {
        uint32_t read_flags = 0;
        uint16_t read_version = 0;
        ASSERT_TRUE(ok(sq_qnp4_client_answer_read(client_, 6, &read_flags, &read_version)));
        EXPECT_EQ(read_flags, flags);
        EXPECT_EQ(read_version, version);
    }
    uint32_t flags = 0;
    uint16_t version = 0;
    expect_error(sq_qnp4_client_answer_read(client_, 6, &flags, &version), SQ_ERROR_PROTOCOL,
                 {"The package size 3 is too small. Should at least be 4."});
}

TEST_F(Qnp4ExchangeTest, ServerHelloBodyLengths) {
    struct Case {
        uint32_t declared;
        const char *failure;  // nullptr: read
        uint32_t header_version;
    };
    const std::array<Case, 6> cases{{
        {12, nullptr, 2},
        {8, nullptr, 0},
        {16, nullptr, 1},
        {9, "Received QNP4 server configuration is corrupt.", 0},
        {11, "Received QNP4 server configuration is corrupt.", 0},
        {4, "Incorrect bytes read QNP4 message.", 0},
    }};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.declared);
        reconnect();
        if (test.declared == 12) {
            ASSERT_TRUE(ok(sq_qnp4_server_hello_write(server_, 6, 6, 1024, 2)));
        } else {
            WireBytes body;
            body.be32(SQ_QNP4_SERVER_HELLO).be32(test.declared).be32(6).be32(1024);
            if (test.declared >= 12)
                body.be32(test.header_version);
            feed(6, body.zeros(test.declared > 12 ? test.declared - 12 : 0).text("NEXT").v);
        }
        if (!server_->eot)
            tr_end(server_);
        uint32_t pending = 0;
        uint32_t size = 0;
        uint32_t header = 99;
        errstack_t *error = sq_qnp4_server_hello_read(client_, 6, &pending, &size, &header);
        if (test.failure != nullptr) {
            expect_error(error, SQ_ERROR_PROTOCOL, {test.failure});
            continue;
        }
        ASSERT_TRUE(ok(error));
        EXPECT_EQ(pending, 6u);
        EXPECT_EQ(size, 1024u);
        EXPECT_EQ(header, test.header_version);
        if (test.declared != 12) {
            EXPECT_EQ(next_text(6, 4), "NEXT");
        }
    }
    EXPECT_FALSE(sq_qnp4_server_takes_compressed(0));
    EXPECT_FALSE(sq_qnp4_server_takes_compressed(1));
    EXPECT_TRUE(sq_qnp4_server_takes_compressed(2));
}

TEST_F(Qnp4ExchangeTest, StitchRequestRoundTripAndRefusals) {
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, "0123456789ABCDEF", 16);
    ASSERT_TRUE(ok(sq_qnp4_stitch_request_write(true, &tag, 4096, 65536, server_, 4)));
    tr_write(server_, 4, WireBytes().be32(501).be32(18).zeros(18).v.data(), 26);
    tr_write(server_, 4, WireBytes().be32(501).be32(20).be16(0).u8(4).text("abcd").zeros(13).v.data(), 28);
    tr_end(server_);
    uint32_t code = 0;
    uint32_t length = 0;
    ASSERT_TRUE(ok(sq_qnp4_header_read(client_, 4, &code, &length)));
    EXPECT_EQ(code, 501u);
    EXPECT_EQ(length, 17u + 18);
    sq_qnp4_stitch_request_t request;
    ASSERT_TRUE(ok(sq_qnp4_stitch_request_read(&request, client_, 4, length)));
    sq_qnp4_stitch_request_check(&request);
    EXPECT_TRUE(request.flag);
    EXPECT_TRUE(sq_blob_tag_equal(&request.source, &tag));
    EXPECT_EQ(request.offset, 4096u);
    EXPECT_EQ(request.length, 65536u);
    ASSERT_TRUE(ok(sq_qnp4_header_read(client_, 4, &code, &length)));
    expect_error(sq_qnp4_stitch_request_read(&request, client_, 4, length), SQ_ERROR_PROTOCOL,
                 {"The package size 18 is too small. Should at least be 19."});
    EXPECT_TRUE(ok(sq_qnp4_skip(client_, 4, 18)));
    ASSERT_TRUE(ok(sq_qnp4_header_read(client_, 4, &code, &length)));
    expect_error(sq_qnp4_stitch_request_read(&request, client_, 4, length), SQ_ERROR_PROTOCOL,
                 {"The package size 20 is too small."});
    sq_blob_tag_finalise(&tag);
}

TEST_F(Qnp4ExchangeTest, StitchReplyWithoutErrorDeclares14AndOccupies18) {
    ASSERT_TRUE(ok(sq_qnp4_stitch_reply_write(1234, true, nullptr, server_, 4)));
    errstack_t *failure = es_create(SQ_ERROR_NOT_FOUND, "missing");
    ASSERT_TRUE(ok(sq_qnp4_stitch_reply_write(0, false, failure, server_, 4)));
    es_destroy(failure);
    tr_write(server_, 4, WireBytes().be32(502).be32(13).zeros(40).v.data(), 48);
    std::vector<uint8_t> bytes = wire(4);
    EXPECT_EQ(be32_at(bytes, 4), 14u);
    ASSERT_GE(bytes.size(), 26u + 8);
    EXPECT_EQ(be32_at(bytes, 26), 502u);  // the second reply starts after 8 + 18 bytes
}

TEST_F(Qnp4ExchangeTest, StitchReplyReaderConsumesExactlyItsBytes) {
    ASSERT_TRUE(ok(sq_qnp4_stitch_reply_write(1234, true, nullptr, server_, 4)));
    errstack_t *failure = es_create(SQ_ERROR_NOT_FOUND, "missing");
    ASSERT_TRUE(ok(sq_qnp4_stitch_reply_write(0, false, failure, server_, 4)));
    es_destroy(failure);
    tr_write(server_, 4, WireBytes().be32(502).be32(13).zeros(40).v.data(), 48);
    tr_end(server_);
    sq_qnp4_stitch_reply_t *reply = nullptr;
    ASSERT_TRUE(ok(sq_qnp4_stitch_reply_read(&reply, client_, 4)));
    EXPECT_EQ(reply->bytes, 1234u);
    EXPECT_TRUE(reply->flag);
    EXPECT_EQ(reply->error, nullptr);
    sq_qnp4_stitch_reply_destroy(reply);
    ASSERT_TRUE(ok(sq_qnp4_stitch_reply_read(&reply, client_, 4)));
    ASSERT_NE(reply->error, nullptr);
    EXPECT_EQ(es_get_code(reply->error), SQ_ERROR_NOT_FOUND);
    sq_qnp4_stitch_reply_destroy(reply);
    expect_error(sq_qnp4_stitch_reply_read(&reply, client_, 4), SQ_ERROR_PROTOCOL,
                 {"The package size 13 is too small. Should at least be 14."});
    EXPECT_EQ(reply, nullptr);
    // Nothing of the refused body was read.
    EXPECT_EQ(transact_get_available(client_, 4), 40u);
}

TEST_F(Qnp4ExchangeTest, PullRequestDeclares39ForASixteenByteTag) {
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, "0123456789ABCDEF", 16);
    const sq_qnp4_pull_request_fields_t fields{5, 6, 1024, 0x13, true};
    ASSERT_TRUE(ok(sq_qnp4_pull_request_write(server_, 6, &fields, &tag)));
    tr_write(server_, 6, WireBytes().be32(601).be32(22).zeros(22).v.data(), 30);
    tr_end(server_);
    EXPECT_EQ(transact_get_available(client_, 6), 0u);  // nothing read yet
    sq_qnp4_pull_request_fields_t read{};
    sq_blob_tag_t *read_tag = nullptr;
    ASSERT_TRUE(ok(sq_qnp4_pull_request_read(client_, 6, &read, &read_tag)));
    EXPECT_EQ(read.version, 5);
    EXPECT_EQ(read.pending_menus, 6u);
    EXPECT_EQ(read.menu_size, 1024u);
    EXPECT_EQ(read.compression_set, 0x13u);
    EXPECT_TRUE(read.skip_compression);
    ASSERT_NE(read_tag, nullptr);
    EXPECT_TRUE(sq_blob_tag_equal(read_tag, &tag));
    sq_blob_tag_destroy(read_tag);
    expect_error(sq_qnp4_pull_request_read(client_, 6, &read, &read_tag), SQ_ERROR_PROTOCOL,
                 {"Not enough bytes in pull request."});
    sq_blob_tag_finalise(&tag);
}

TEST_F(Qnp4ExchangeTest, PullRequestWireLength) {
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, "0123456789ABCDEF", 16);
    const sq_qnp4_pull_request_fields_t fields{5, 6, 1024, 0, false};
    ASSERT_TRUE(ok(sq_qnp4_pull_request_write(server_, 6, &fields, &tag)));
    std::vector<uint8_t> bytes = wire(6);
    EXPECT_EQ(be32_at(bytes, 4), 39u);
    EXPECT_EQ(bytes.size(), 8u + 39);
    sq_blob_tag_finalise(&tag);
}

TEST_F(Qnp4ExchangeTest, PullRepliesErrorsAndOtherCodes) {
    errstack_t *refusal = es_create(SQ_ERROR_NOT_FOUND, "abc");
    ASSERT_TRUE(ok(sq_qnp4_error_write(server_, 6, refusal)));
    ASSERT_TRUE(ok(sq_qnp4_pull_reply_write(server_, 6, 4, true)));
    tr_write(server_, 6, WireBytes().be32(999).be32(5).text("xxxxx").v.data(), 13);
    tr_write(server_, 6, WireBytes().be32(602).be32(5).zeros(5).v.data(), 13);
    tr_end(server_);
    uint16_t version = 0;
    bool flag = false;
    bool agreed = true;
    expect_error(sq_qnp4_pull_reply_read(client_, 6, &version, &flag, &agreed), SQ_ERROR_NOT_FOUND, {"abc"});
    EXPECT_FALSE(agreed);
    ASSERT_TRUE(ok(sq_qnp4_pull_reply_read(client_, 6, &version, &flag, &agreed)));
    EXPECT_TRUE(agreed);
    EXPECT_EQ(version, 4);
    EXPECT_TRUE(flag);
    ASSERT_TRUE(ok(sq_qnp4_pull_reply_read(client_, 6, &version, &flag, &agreed)));
    EXPECT_FALSE(agreed);
    expect_error(sq_qnp4_pull_reply_read(client_, 6, &version, &flag, &agreed), SQ_ERROR_PROTOCOL,
                 {"Not enough bytes in pull reply."});
    es_destroy(refusal);
}

TEST_F(Qnp4ExchangeTest, ErrorMessageForAbcDeclares11) {
    errstack_t *refusal = es_create(SQ_ERROR_NOT_FOUND, "abc");
    ASSERT_TRUE(ok(sq_qnp4_error_write(server_, 6, refusal)));
    es_destroy(refusal);
    std::vector<uint8_t> bytes = wire(6);
    EXPECT_EQ(be32_at(bytes, 0), 701u);
    EXPECT_EQ(be32_at(bytes, 4), 11u);
    EXPECT_EQ(bytes.size(), 8u + 15);
}

TEST(Qnp4StitchObjects, ChecksAndDestroy) {
    if (!es_is_initialised()) es_initialise();
    sq_qnp4_stitch_reply_t *reply = sq_qnp4_stitch_reply_create(5, false, es_create(1, "x"));
    sq_qnp4_stitch_reply_check(reply);
    sq_qnp4_stitch_reply_destroy(reply);
    sq_qnp4_stitch_request_t request{};
    EXPECT_ASSERTION(sq_qnp4_stitch_request_check(&request), "Magic 1.");
    EXPECT_ASSERTION(sq_qnp4_stitch_reply_check(nullptr), "NULL object.");
}

}  // namespace

}  // namespace sq_qnp4_exchange_test
