// Menus, menu replies, chunklet requests and replies, tag requests and replies, and
// cancels: byte layouts, both layouts' counting, and refusals of impossible input.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/sq_statistics.h"
#include "qnp4/sq_qnp4_cancel.h"
#include "qnp4/sq_qnp4_chunklet_reply.h"
#include "qnp4/sq_qnp4_chunklet_request.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_menu_reply.h"
#include "qnp4/sq_qnp4_menu_request.h"
#include "qnp4/sq_qnp4_tag_reply.h"
#include "qnp4/sq_qnp4_tag_request.h"
#include "qnp4_test_support.h"
#include "support/assert_capture.h"

namespace sq_qnp4_messages_test {

namespace {

using tl_test::be32_at;
using tl_test::WireBytes;
using tl_test::expect_error;
using tl_test::hash_bytes;
using tl_test::ok;
using tl_test::plain_chunklet;

class Qnp4MessagesTest : public tl_test::Qnp4PairTest {
protected:
    void SetUp() override {
        Qnp4PairTest::SetUp();
        sq_blob_tag_init(&tag_, "TAGTAGTAGTAGTAGTAGTA", 20);
    }
    void TearDown() override {
        sq_blob_tag_finalise(&tag_);
        Qnp4PairTest::TearDown();
    }
    // A menu of three plain chunklets.
    void fill_menu(sq_qnp4_menu_request_t *menu) {
        sq_qnp4_menu_request_init(menu, SQ_QNP4_MENU_FIRST | SQ_QNP4_MENU_STORE, 7, 600, &tag_);
        menu->entries = {plain_chunklet(100, 1), plain_chunklet(200, 2), plain_chunklet(300, 3)};
    }
    // Reads a menu from the client side: its header, then its body.
    errstack_t *read_menu(sq_qnp4_menu_request_t *menu) {
        uint32_t code = 0;
        uint32_t length = 0;
        if (errstack_t *error = sq_qnp4_header_read(client_, 4, &code, &length))
            return error;
        return sq_qnp4_menu_request_read(client_, 4, code, length, nullptr, menu);
    }
    sq_blob_tag_t tag_;
};

TEST_F(Qnp4MessagesTest, OldMenuCountsSixMoreForThreeRecordsAndBothReadersConsumeTheSameBytes) {
    sq_qnp4_menu_request_t menu;
    fill_menu(&menu);
    EXPECT_EQ(sq_qnp4_menu_request_length(&menu, 2), sq_qnp4_menu_request_length(&menu, 5) + 6);
    EXPECT_EQ(sq_qnp4_menu_request_length(&menu, 5), 18u + 21 + 3 * 41);
    uint64_t bytes = 0;
    ASSERT_TRUE(ok(sq_qnp4_menu_request_write(&menu, 2, server_, 4, log_, &bytes)));
    EXPECT_EQ(bytes, 600u);
    tr_write_string(server_, 4, "END1");
    ASSERT_TRUE(ok(sq_qnp4_menu_request_write(&menu, 5, server_, 4, log_, &bytes)));
    tr_write_string(server_, 4, "END2");
    tr_end(server_);
    for (const char *sentinel : {"END1", "END2"}) {
        sq_qnp4_menu_request_t read;
        sq_qnp4_menu_request_init(&read, 0, 0, 0, nullptr);
        ASSERT_TRUE(ok(read_menu(&read)));
        EXPECT_EQ(next_text(4, 4), sentinel);
        ASSERT_EQ(read.entries.size(), 3u);
        EXPECT_EQ(read.entries[2].length, 300u);
        EXPECT_EQ(read.position, 7u);
        EXPECT_EQ(read.blob_length, 600u);
        EXPECT_TRUE(sq_blob_tag_equal(&read.tag, &tag_));
        EXPECT_TRUE(sq_qnp4_menu_request_is_first(&read));
        EXPECT_TRUE(sq_qnp4_menu_request_is_store(&read));
        EXPECT_FALSE(sq_qnp4_menu_request_is_finish(&read));
        sq_qnp4_menu_request_clear(&read);
    }
    EXPECT_TRUE(captured_.contains("Menu request write [3 at 7]"));
    sq_qnp4_menu_request_clear(&menu);
}

TEST_F(Qnp4MessagesTest, MenuFlagRules) {
    // Empty with finish is valid; empty without finish or tag is 10022; finish with
    // tag from a peer is refused, never asserted.
    feed(4, WireBytes()
                .be32(104).be32(19).be16(SQ_QNP4_MENU_FINISH).be32(0).be32(0).be64(0).u8(0)
                .be32(104).be32(19).be16(SQ_QNP4_MENU_STORE).be32(0).be32(0).be64(0).u8(0)
                .be32(104).be32(19).be16(SQ_QNP4_MENU_FINISH | SQ_QNP4_MENU_TAG).be32(0).be32(0).be64(0).u8(0)
                .v);
    sq_qnp4_menu_request_t read;
    sq_qnp4_menu_request_init(&read, 0, 0, 0, nullptr);
    ASSERT_TRUE(ok(read_menu(&read)));
    EXPECT_TRUE(sq_qnp4_menu_request_is_finish(&read));
    expect_error(read_menu(&read), SQ_ERROR_PROTOCOL_VERSION,
                 {"Inconsistent QNP4 menu state. No flag set on empty menu."});
    EXPECT_TRUE(ok(sq_qnp4_skip(client_, 4, 1)));
    expect_error(read_menu(&read), SQ_ERROR_PROTOCOL, {"Conflicting menu flags."});
    sq_qnp4_menu_request_clear(&read);
    EXPECT_ASSERTION(sq_qnp4_menu_request_init(&read, SQ_QNP4_MENU_FINISH | SQ_QNP4_MENU_TAG, 0, 0, nullptr),
                     "Conflicting menu flags.");
}

TEST_F(Qnp4MessagesTest, ImpossibleMenuCountIsRefusedBeforeAllocation) {
    feed(4, WireBytes().be32(104).be32(19 + 21).be16(SQ_QNP4_MENU_STORE).be32(0).be32(0xFFFFFFFF).be64(0).u8(0).zeros(21).v);
    sq_qnp4_menu_request_t read;
    sq_qnp4_menu_request_init(&read, 0, 0, 0, nullptr);
    errstack_t *error = read_menu(&read);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), SQ_ERROR_PROTOCOL);
    es_destroy(error);
    EXPECT_TRUE(read.entries.empty());
    sq_qnp4_menu_request_clear(&read);
}

TEST_F(Qnp4MessagesTest, AHugeDeclaredMenuOnlyCostsWhatArrives) {
    // The body claims room for 100 million records; one arrives, then the peer ends.
    const std::string data(100, 'd');
    sq_parsed_chunklet one = plain_chunklet(100, 1, data.data());
    std::vector<uint8_t> record;
    sq_qnp4_check_record_put(&record, &one);
    feed(4, WireBytes().be32(104).be32(0xFFFFFFF0u).be16(SQ_QNP4_MENU_STORE).be32(0).be32(100000000).be64(0).u8(0).raw(record).v);
    sq_qnp4_menu_request_t read;
    sq_qnp4_menu_request_init(&read, 0, 0, 0, nullptr);
    errstack_t *error = read_menu(&read);
    ASSERT_NE(error, nullptr);
    es_destroy(error);
    EXPECT_TRUE(read.entries.empty());
    EXPECT_LT(read.entries.capacity(), 2048u);
    sq_qnp4_menu_request_clear(&read);
}

TEST_F(Qnp4MessagesTest, MenuReplyLayoutAndRoundTrip) {
    sq_qnp4_menu_reply_t reply;
    sq_qnp4_menu_reply_init(&reply, true, 7, 3, &tag_, nullptr);
    reply.outcomes[1] = {SQ_QNP4_OUTCOME_MATCHED, 42};
    reply.outcomes[2] = {SQ_QNP4_OUTCOME_MATCHED_DATA, 43};
    sq_operation_statistics_set(&reply.statistics, 1, 2, 3);
    EXPECT_EQ(sq_qnp4_menu_reply_length(&reply), 34u + 27 + 21 + 4);
    ASSERT_TRUE(ok(sq_qnp4_menu_reply_write(&reply, server_, 4, log_)));
    std::vector<uint8_t> bytes = wire(4);
    ASSERT_EQ(bytes.size(), 8u + 86 + 4);  // the error's length word is not counted
    EXPECT_EQ(be32_at(bytes, 0), 103u);
    EXPECT_EQ(be32_at(bytes, 4), 86u);
    const size_t entries = 8 + 2 + 8 + 8;
    EXPECT_EQ(bytes[entries], 0);
    EXPECT_EQ(bytes[entries + 9], 1);
    EXPECT_EQ(bytes[entries + 9 + 8], 42);
    EXPECT_EQ(bytes[entries + 18], 0);  // MATCHED_DATA needs the data: sent as 0
    EXPECT_EQ(bytes[entries + 18 + 8], 0);
    sq_qnp4_menu_reply_clear(&reply);
}

TEST_F(Qnp4MessagesTest, MenuReplyReaderMapsOutcomesSkipsTrailingBytesAndReadsOldRepliesWithoutStatistics) {
    WireBytes with_trailer;
    // Outcome bytes 1, 0, 2, 0xFF; statistics; then 5 unknown bytes.
    with_trailer.be32(103).be32(34 + 36 + 1 + 4 + 5).be16(0).be32(4).be32(0).be32(9).be32(4);
    for (uint8_t outcome : {1, 0, 2, 0xFF})
        with_trailer.u8(outcome).be64(outcome == 1 ? 77 : 0);
    with_trailer.u8(0).be64(10).be64(20).be64(30).text("xxxxx");
    // An older target: no statistics.
    with_trailer.be32(103).be32(10 + 1 + 4).be16(0).be32(4).be32(0).be32(9).be32(0).u8(0);
    feed(4, with_trailer.text("NEXT").v);
    sq_qnp4_menu_reply_t reply;
    sq_qnp4_menu_reply_init(&reply, false, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(ok(sq_qnp4_menu_reply_read(client_, 4, log_, &reply)));
    ASSERT_EQ(reply.outcomes.size(), 4u);
    EXPECT_EQ(reply.outcomes[0].word, static_cast<uint32_t>(SQ_QNP4_OUTCOME_MATCHED));
    EXPECT_EQ(reply.outcomes[0].value, 77u);
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(reply.outcomes[i].word, static_cast<uint32_t>(SQ_QNP4_OUTCOME_NEEDED));
    EXPECT_EQ(reply.position, 9u);
    EXPECT_EQ(reply.statistics.valid, 1u);
    EXPECT_EQ(reply.statistics.unique_bytes_after_compression, 30u);
    ASSERT_TRUE(ok(sq_qnp4_menu_reply_read(client_, 4, log_, &reply)));
    EXPECT_EQ(reply.statistics.valid, 0u);
    EXPECT_EQ(next_text(4, 4), "NEXT");
    sq_qnp4_menu_reply_clear(&reply);
}

TEST_F(Qnp4MessagesTest, MenuReplyRefusals) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *text;
    };
    const std::array<Case, 3> cases{{
        {"finish without tag or error", WireBytes().be32(103).be32(34 + 1 + 4).be16(1).be32(4).be32(0).be32(0).be32(0).u8(0).zeros(24).v,
         "Missing BLOB tag in a finish menu reply."},
        {"count beyond the body", WireBytes().be32(103).be32(34 + 1 + 4).be16(0).be32(4).be32(0).be32(0).be32(1000000).u8(0).zeros(24).v,
         "A count of 1000000 does not fit the 25 bytes left."},
        {"other code", WireBytes().be32(104).be32(0).v, "Unexpected command received."},
    }};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        reconnect();
        feed(4, test.bytes);
        sq_qnp4_menu_reply_t reply;
        sq_qnp4_menu_reply_init(&reply, false, 0, 0, nullptr, nullptr);
        expect_error(sq_qnp4_menu_reply_read(client_, 4, log_, &reply), SQ_ERROR_PROTOCOL, {test.text});
        EXPECT_TRUE(reply.outcomes.empty());
        sq_qnp4_menu_reply_clear(&reply);
    }
    EXPECT_TRUE(captured_.contains("Error reading menu reply"));
    sq_qnp4_menu_reply_t reply;
    EXPECT_ASSERTION(sq_qnp4_menu_reply_init(&reply, true, 0, 0, nullptr, nullptr), "Missing BLOB tag.");
}

TEST_F(Qnp4MessagesTest, ChunkletRequestListsUnmatchedEntriesFromTheStart) {
    std::vector<sq_parsed_chunklet> entries{plain_chunklet(100, 1, nullptr, 5), plain_chunklet(200, 2),
                                            plain_chunklet(300, 3), plain_chunklet(400, 4)};
    std::vector<sq_qnp4_outcome_t> outcomes{{SQ_QNP4_OUTCOME_NEEDED, 0},
                                            {SQ_QNP4_OUTCOME_MATCHED, 1},
                                            {SQ_QNP4_OUTCOME_NEEDED_SEEN, 0},
                                            {SQ_QNP4_OUTCOME_MATCHED_DATA, 9}};
    for (uint32_t layout : {2u, 5u}) {
        SCOPED_TRACE(layout);
        reconnect();
        uint32_t count = 0;
        ASSERT_TRUE(ok(sq_qnp4_chunklet_request_write(server_, 5, layout, true, true, &tag_, entries, outcomes, 0,
                                                      log_, &count)));
        EXPECT_EQ(count, 3u);
        tr_end(server_);
        sq_qnp4_chunklet_request_t request;
        sq_qnp4_chunklet_request_init(&request);
        ASSERT_TRUE(ok(sq_qnp4_chunklet_request_read(client_, 5, log_, &request)));
        ASSERT_EQ(request.entries.size(), 3u);
        EXPECT_EQ(request.entries[0].length, 100u);
        EXPECT_EQ(request.entries[0].filter_word, 5u);
        EXPECT_EQ(request.entries[1].length, 300u);
        EXPECT_EQ(request.entries[2].length, 400u);
        EXPECT_TRUE(request.bit0);
        EXPECT_FALSE(request.bit1);
        EXPECT_TRUE(request.compressed);
        EXPECT_TRUE(sq_blob_tag_equal(&request.tag, &tag_));
        sq_qnp4_chunklet_request_clear(&request);
    }
}

TEST_F(Qnp4MessagesTest, ChunkletRequestRefusesZeroAndImpossibleCounts) {
    feed(5, WireBytes()
                .be32(203).be32(7).be16(0).u8(0).be32(0)
                .be32(203).be32(7 + 16).be16(0).u8(0).be32(2).zeros(16)
                .v);
    sq_qnp4_chunklet_request_t request;
    sq_qnp4_chunklet_request_init(&request);
    expect_error(sq_qnp4_chunklet_request_read(client_, 5, log_, &request), SQ_ERROR_PROTOCOL,
                 {"Received chunklet request with zero chunklets."});
    expect_error(sq_qnp4_chunklet_request_read(client_, 5, log_, &request), SQ_ERROR_PROTOCOL,
                 {"A count of 2 does not fit the 16 bytes left."});
    sq_qnp4_chunklet_request_clear(&request);
}

TEST_F(Qnp4MessagesTest, ChunkletReplyCarriesDataOrErrorAndMapsFlags) {
    EXPECT_EQ(sq_qnp4_chunklet_reply_flags(1), 2);
    EXPECT_EQ(sq_qnp4_chunklet_reply_flags(2), 1);
    EXPECT_EQ(sq_qnp4_chunklet_reply_flags(3), 3);
    const std::string data(300, 'q');
    sq_parsed_chunklet chunklet = plain_chunklet(300, 3, data.data());
    errstack_t *failure = es_create(SQ_ERROR_STORE_CORRUPT, "gone");
    for (uint32_t layout : {2u, 5u}) {
        SCOPED_TRACE(layout);
        reconnect();
        ASSERT_TRUE(ok(sq_qnp4_chunklet_reply_write(server_, 5, layout, sq_qnp4_chunklet_reply_flags(1), nullptr,
                                                    &chunklet, nullptr, log_)));
        ASSERT_TRUE(ok(sq_qnp4_chunklet_reply_write(server_, 5, layout, 0, failure, &chunklet, nullptr, log_)));
        tr_write_string(server_, 5, "NEXT");
        tr_end(server_);
        std::vector<uint8_t> buffer(300);
        sq_qnp4_chunklet_reply_t reply;
        sq_qnp4_chunklet_reply_init(&reply);
        ASSERT_TRUE(ok(sq_qnp4_chunklet_reply_read(client_, 5, buffer.data(), buffer.size(), nullptr, log_, &reply)));
        EXPECT_EQ(reply.flags, 2);
        EXPECT_EQ(reply.chunklet.data, static_cast<const void *>(buffer.data()));
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), data);
        ASSERT_TRUE(ok(sq_qnp4_chunklet_reply_read(client_, 5, buffer.data(), buffer.size(), nullptr, log_, &reply)));
        EXPECT_EQ(reply.chunklet.data, nullptr);
        ASSERT_NE(reply.error, nullptr);
        EXPECT_EQ(es_get_code(reply.error), SQ_ERROR_STORE_CORRUPT);
        EXPECT_EQ(next_text(5, 4), "NEXT");
        sq_qnp4_chunklet_reply_clear(&reply);
    }
    es_destroy(failure);
}

TEST_F(Qnp4MessagesTest, ChunkletDataLargerThanTheBufferIsRefusedBeforeAnyCopy) {
    const std::string data(300, 'q');
    sq_parsed_chunklet chunklet = plain_chunklet(300, 3, data.data());
    ASSERT_TRUE(ok(sq_qnp4_chunklet_reply_write(server_, 5, 5, 0, nullptr, &chunklet, nullptr, log_)));
    tr_end(server_);
    std::vector<uint8_t> buffer(299, 0);
    sq_qnp4_chunklet_reply_t reply;
    sq_qnp4_chunklet_reply_init(&reply);
    expect_error(sq_qnp4_chunklet_reply_read(client_, 5, buffer.data(), buffer.size(), nullptr, log_, &reply),
                 SQ_ERROR_PROTOCOL, {"Replication settings mismatch"});
    EXPECT_EQ(buffer, std::vector<uint8_t>(299, 0));
    sq_qnp4_chunklet_reply_clear(&reply);
    sq_parsed_chunklet missing = plain_chunklet(10, 1);
    EXPECT_ASSERTION((void)sq_qnp4_chunklet_reply_write(server_, 6, 5, 0, nullptr, &missing, nullptr, log_),
                     "Chunklet data is missing.");
}

TEST_F(Qnp4MessagesTest, TagRequestAndReplyRoundTrip) {
    sq_qnp4_tag_request_t request;
    sq_qnp4_tag_request_init(&request, 1, &tag_, 1u << 20, 3);
    ASSERT_TRUE(ok(sq_qnp4_tag_request_write(&request, server_, 3)));
    sq_qnp4_tag_reply_t reply;
    sq_qnp4_tag_reply_init(&reply, &tag_, SQ_QNP4_TAG_ERROR, es_create(SQ_ERROR_BUSY, "busy"));
    ASSERT_TRUE(ok(sq_qnp4_tag_reply_write(&reply, server_, 3)));
    // A tag request shorter than its fields.
    tr_write(server_, 3, WireBytes().be32(1).be32(5).be16(0).u8(0).be16(0).v.data(), 13);
    tr_end(server_);
    sq_qnp4_tag_request_t read_request;
    sq_qnp4_tag_request_init(&read_request, 0, nullptr, 0, 0);
    ASSERT_TRUE(ok(sq_qnp4_tag_request_read(client_, 3, &read_request)));
    EXPECT_EQ(read_request.flags, 1);
    EXPECT_EQ(read_request.blob_length, 1u << 20);
    EXPECT_EQ(read_request.increment, 3u);
    EXPECT_TRUE(sq_blob_tag_equal(&read_request.tag, &tag_));
    sq_qnp4_tag_reply_t read_reply;
    sq_qnp4_tag_reply_init(&read_reply, nullptr, 0, nullptr);
    ASSERT_TRUE(ok(sq_qnp4_tag_reply_read(client_, 3, &read_reply)));
    EXPECT_EQ(read_reply.result, SQ_QNP4_TAG_ERROR);
    ASSERT_NE(read_reply.error, nullptr);
    EXPECT_EQ(es_get_code(read_reply.error), SQ_ERROR_BUSY);
    expect_error(sq_qnp4_tag_request_read(client_, 3, &read_request), SQ_ERROR_PROTOCOL,
                 {"Incorrect bytes read QNP4 message."});
    sq_qnp4_tag_request_clear(&request);
    sq_qnp4_tag_request_clear(&read_request);
    sq_qnp4_tag_reply_clear(&reply);
    sq_qnp4_tag_reply_clear(&read_reply);
}

TEST_F(Qnp4MessagesTest, CancelIsAnsweredByAnEmptyReply) {
    serve([this] {
        uint32_t code = 0;
        uint32_t length = 0;
        errstack_t *reason = nullptr;
        if (!ok(sq_qnp4_header_read(server_, 4, &code, &length)) || code != SQ_QNP4_CANCEL_REQUEST ||
            !ok(sq_qnp4_cancel_request_read(server_, 4, length, &reason)) || reason == nullptr)
            return -2;
        es_destroy(reason);
        return ok(sq_qnp4_cancel_reply_write(server_, 4)) ? 0 : -3;
    });
    errstack_t *reason = es_create(SQ_ERROR_CANCELLED, "stop");
    EXPECT_TRUE(ok(sq_qnp4_cancel_request(client_, 4, reason, SQ_QNP4_CANCEL_WAIT_US)));
    es_destroy(reason);
    EXPECT_EQ(served(), 0);
}

TEST_F(Qnp4MessagesTest, CancelWithoutReplyTimesOutAndAWrongReplyIsRefused) {
    expect_error(sq_qnp4_cancel_request(client_, 4, nullptr, 20000), SQ_ERROR_PROTOCOL,
                 {"Timeout waiting for cancel reply."});
    tr_write(server_, 4, WireBytes().be32(302).be32(1).u8(0).v.data(), 9);
    tr_flush_channel(server_, 4);
    expect_error(sq_qnp4_cancel_request(client_, 4, nullptr, SQ_QNP4_CANCEL_WAIT_US), SQ_ERROR_PROTOCOL,
                 {"Unexpected command received."});
}

}  // namespace

}  // namespace sq_qnp4_messages_test
