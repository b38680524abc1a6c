/*
 * Checks the record formats that QNP4 messages share, by writing on a server end and reading on a
 * client end, or by feeding hand-built bytes to the client. Check, reference and error records are
 * read through a body that starts from a declared byte count, so records are taken one after
 * another and a check or error record that claims more than is left is refused. Tags and skips
 * work on the stream itself, outside that count. The tests without a link cover accepting a
 * received chunklet, tallying menu outcomes, observations and building a parser from settings, and
 * each starts the error library if nothing has yet.
 */
#include "qnp4/sq_qnp4_common.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/tl_observe.h"
#include "chunking/chunklet_parser.h"
#include "settings/sq_settings.h"
#include "engine/sq_statistics.h"
#include "qnp4/sq_qnp_misc.h"
#include "qnp4_test_support.h"
#include "support/assert_capture.h"

namespace sq_qnp4_common_test {

namespace {

using tl_test::be16_at;
using tl_test::WireBytes;
using tl_test::expect_error;
using tl_test::hash_bytes;
using tl_test::ok;
using tl_test::plain_chunklet;

// In these tests server_ is the writing end and client_ the reading end. Both must use the same
// stream number: 4 for check and error records, 5 for references and 3 for tags.
class Qnp4CommonTest : public tl_test::Qnp4PairTest {
protected:
    // Reads one check record from a body of `declared` bytes.
    errstack_t *read_check(uint64_t declared, sq_parsed_chunklet *chunklet, uint64_t *consumed) {
        // The body is local, so each call starts a fresh count and nothing carries over from an
        // earlier record. Bytes the record does not use stay on the client stream, where next_text
        // can look at them.
        sq_qnp4_body_t body;
        sq_qnp4_body_init(&body, client_, 4, declared);
        return sq_qnp4_check_record_read(&body, chunklet, consumed);
    }
};

// The length field counts what follows it: 1 flag byte, 2 bytes of hash width, the hash, two
// 4-byte lengths and an 8-byte word, so 1 + 2 + 20 + 4 + 4 + 8 = 39 for a 20-byte hash. A
// compressed chunklet adds 4 bytes for its compressed length, which gives 43.
TEST_F(Qnp4CommonTest, CheckRecordLengthIsWidthPlus19AndFourMoreWhenCompressed) {
    const std::vector<uint8_t> hash = hash_bytes(20, 1);
    sq_parsed_chunklet plain = plain_chunklet(1000, 1);
    sq_parsed_chunklet packed{};
    // The numbers are length, compressed length, input length and unfiltered length, then flags,
    // filter word and pattern word. The filter word 7 turns up again in the 8-byte field of the
    // second expected record.
    sq_parsed_chunklet_init_checked(&packed, nullptr, 1000, 600, 1000, 1000,
                                    SQ_PARSED_CHUNKLET_COMPRESSED | SQ_PARSED_CHUNKLET_SKIPPED_FILTER, 7, 0,
                                    hash.data(), hash.size());
    // The size functions include the length field itself, 2 bytes in one form and 4 in the old
    // one, so the same plain chunklet takes 41 or 43 bytes. A reference record is 5 bytes shorter
    // and takes 36 or 38.
    EXPECT_EQ(sq_qnp4_check_record_size(&plain), 39u + 2);
    EXPECT_EQ(sq_qnp4_check_record_size_old(&plain), 39u + 4);
    EXPECT_EQ(sq_qnp4_check_record_size(&packed), 43u + 2);
    EXPECT_EQ(sq_qnp4_reference_record_size(&plain), 34u + 2);
    EXPECT_EQ(sq_qnp4_reference_record_size_old(&plain), 34u + 4);
    EXPECT_EQ(sq_qnp4_chunklet_stored_length(&plain), 1000u);
    EXPECT_EQ(sq_qnp4_chunklet_stored_length(&packed), 600u);
    ASSERT_TRUE(ok(sq_qnp4_check_record_write(server_, 4, &plain)));
    ASSERT_TRUE(ok(sq_qnp4_check_record_write(server_, 4, &packed)));
    std::vector<uint8_t> bytes = wire(4);
    ASSERT_EQ(bytes.size(), 41u + 45u);
    // Flags 0x10 is the skipped-filter bit alone, and 0x14 adds the compressed bit 4. Spelling the
    // bytes out fixes field order and big-endian form, which a round trip cannot do: a writer and
    // a reader that swapped the same two fields would still agree.
    const std::vector<uint8_t> expected = WireBytes()
                                              .be16(39)
                                              .u8(0x10)
                                              .be16(20)
                                              .raw(hash)
                                              .be32(1000)
                                              .be32(1000)
                                              .be64(0)
                                              .be16(43)
                                              .u8(0x14)
                                              .be16(20)
                                              .raw(hash)
                                              .be32(1000)
                                              .be32(1000)
                                              .be64(7)
                                              .be32(600)
                                              .v;
    EXPECT_EQ(bytes, expected);
}

TEST_F(Qnp4CommonTest, MetaDataAndPatternRecordsRoundTrip) {
    const std::vector<uint8_t> hash = hash_bytes(16, 9);
    sq_parsed_chunklet meta{};
    // Length 300, input length 120 and unfiltered length 0 all differ, so a reader that filled one
    // from another would fail the checks below.
    sq_parsed_chunklet_init_checked(&meta, nullptr, 300, 0, 120, 0, SQ_PARSED_CHUNKLET_META_DATA, 0, 0, hash.data(),
                                    hash.size());
    sq_parsed_chunklet pattern{};
    sq_parsed_chunklet_init_checked(&pattern, nullptr, 4096, 0, 4096, 4096,
                                    SQ_PARSED_CHUNKLET_PATTERN | SQ_PARSED_CHUNKLET_SKIPPED_FILTER, 0, 0x41414141,
                                    hash.data(), hash.size());
    sq_parsed_chunklet filtered = plain_chunklet(777, 3, nullptr, 0xBEEF);
    for (const sq_parsed_chunklet *c : {&meta, &pattern, &filtered})
        ASSERT_TRUE(ok(sq_qnp4_check_record_write(server_, 4, c)));
    tr_end(server_);
    // A plain record with a 16-byte hash takes 2 + 16 + 19 = 37 bytes, so three fit well within
    // these 192. The declared length is only an upper bound here, as nothing reads the body to its
    // end.
    uint64_t left = 3ull * 64;
    sq_qnp4_body_t body;
    sq_qnp4_body_init(&body, client_, 4, left);
    std::array<sq_parsed_chunklet, 3> read{};
    // One body serves all three reads, so its count covers the records together and not each one
    // alone.
    for (sq_parsed_chunklet &c : read) {
        uint64_t consumed = 0;
        ASSERT_TRUE(ok(sq_qnp4_check_record_read(&body, &c, &consumed)));
    }
    EXPECT_EQ(read[0].input_length, 120u);
    // Meta data gets no unfiltered length back, while the filtered chunklet below gets 777, so the
    // reader has to tell the kinds apart by their flags.
    EXPECT_EQ(read[0].unfiltered_length, 0u);
    EXPECT_EQ(read[0].length, 300u);
    // The value must return in the member it came from: a pattern comes back as pattern word with
    // filter word 0, and 0xBEEF of the third chunklet as filter word.
    EXPECT_EQ(read[1].pattern_word, 0x41414141u);
    EXPECT_EQ(read[1].filter_word, 0u);
    EXPECT_EQ(read[2].filter_word, 0xBEEFu);
    EXPECT_EQ(read[2].input_length, 777u);
    EXPECT_EQ(read[2].unfiltered_length, 777u);
    EXPECT_TRUE(sq_chunklet_hash_equal(&read[0].hash, &meta.hash));
}

// A length above the known fields is accepted, so a record can carry more at its end. Here 44
// against the needed 39 leaves 5 bytes, which the reader must drop to stay in step with the
// stream.
TEST_F(Qnp4CommonTest, LongerRecordsAreSkippedAndShortOnesRefused) {
    const std::vector<uint8_t> hash = hash_bytes(20, 1);
    // Record length 39 + 5: five unknown bytes follow the fields.
    feed(4, WireBytes().be16(44).u8(0x10).be16(20).raw(hash).be32(10).be32(10).be64(0).text("extraNEXT").v);
    sq_parsed_chunklet c{};
    uint64_t consumed = 0;
    // The declared 46 is exactly the record, 2 + 44, and consumed has to include the dropped
    // bytes. A reader that stopped after the known fields would find "extr" next.
    ASSERT_TRUE(ok(read_check(46, &c, &consumed)));
    EXPECT_EQ(consumed, 46u);
    EXPECT_EQ(next_text(4, 4), "NEXT");
}

// Each case breaks one rule: width 40 with a matching length of 40 + 19 = 59, length 30 where 20 +
// 19 = 39 is needed, length 39 with the compressed bit where 43 is needed, and a record of 2 + 39
// = 41 bytes in a body of 30.
TEST_F(Qnp4CommonTest, ImpossibleRecordFieldsAreRefusedBeforeTheHash) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        uint64_t declared;
    };
    const std::vector<uint8_t> hash = hash_bytes(40, 1);
    const std::array<Case, 4> cases{{
        {"width above 32", WireBytes().be16(59).u8(0).be16(40).raw(hash).zeros(16).v, 61},
        {"record shorter than its fields", WireBytes().be16(30).u8(0).be16(20).zeros(40).v, 61},
        {"compressed record without room for its length", WireBytes().be16(39).u8(4).be16(20).zeros(40).v, 61},
        {"record longer than the body", WireBytes().be16(39).u8(0).be16(20).zeros(40).v, 30},
    }};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        // A refused record can leave bytes unread. A new link keeps them from being taken as the
        // start of the next case.
        reconnect();
        feed(4, test.bytes);
        // Known contents beforehand make a partly filled chunklet show up: length 5 must survive
        // the refusal.
        sq_parsed_chunklet c = plain_chunklet(5, 5);
        uint64_t consumed = 0;
        errstack_t *error = read_check(test.declared, &c, &consumed);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), SQ_ERROR_PROTOCOL);
        es_destroy(error);
        EXPECT_EQ(c.length, 5u);  // untouched
    }
}

// A reference record has 14 bytes besides the hash, so a 20-byte hash gives 34, or 36 with the
// length field. The chunklet read from it has equal length and input length, and flags 0.
TEST_F(Qnp4CommonTest, ReferenceRecordRoundTripAndWideHashRefused) {
    sq_parsed_chunklet c = plain_chunklet(4321, 4, nullptr, 0x1234);
    ASSERT_TRUE(ok(sq_qnp4_reference_record_write(server_, 5, &c)));
    // The length 33 + 14 = 47 agrees with the width, and all 2 + 2 + 45 = 49 bytes are present,
    // which leaves the width 33 as the only ground for refusal.
    tr_write(server_, 5, WireBytes().be16(47).be16(33).zeros(45).v.data(), 49);
    tr_end(server_);
    sq_qnp4_body_t body;
    // The body covers both records, 85 bytes, so the second is not refused for lack of room.
    sq_qnp4_body_init(&body, client_, 5, 36 + 49);
    sq_parsed_chunklet read{};
    uint64_t consumed = 0;
    ASSERT_TRUE(ok(sq_qnp4_reference_record_read(&body, &read, &consumed)));
    EXPECT_EQ(consumed, 36u);
    EXPECT_EQ(read.length, 4321u);
    EXPECT_EQ(read.input_length, 4321u);
    EXPECT_EQ(read.filter_word, 0x1234u);
    EXPECT_EQ(read.flags, 0u);
    EXPECT_TRUE(sq_chunklet_hash_equal(&read.hash, &c.hash));
    expect_error(sq_qnp4_reference_record_read(&body, &read, &consumed), SQ_ERROR_PROTOCOL,
                 {"Chunklet hash width 33 is larger than the maximum 32."});
}

// A tag travels as one length byte and then its bytes, so 16 characters take 17 bytes and a
// missing tag takes the length byte alone. The reads follow the order of the writes: a full tag,
// no tag, then a length of 33 with 40 bytes behind it.
TEST_F(Qnp4CommonTest, TagFieldsAndSkipping) {
    sq_blob_tag_t tag;
    sq_blob_tag_init(&tag, "0123456789abcdef", 16);
    EXPECT_EQ(sq_qnp4_tag_size(&tag), 17u);
    EXPECT_EQ(sq_qnp4_tag_size(nullptr), 1u);
    ASSERT_TRUE(ok(sq_qnp4_tag_write(server_, 3, &tag)));
    ASSERT_TRUE(ok(sq_qnp4_tag_write(server_, 3, nullptr)));
    tr_write(server_, 3, WireBytes().u8(33).zeros(40).v.data(), 41);
    tr_end(server_);
    uint8_t buffer[32];
    // 99 is no possible tag length, so a read that left the variable alone would be noticed.
    uint32_t length = 99;
    ASSERT_TRUE(ok(sq_qnp4_tag_read(client_, 3, buffer, &length)));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), length), "0123456789abcdef");
    ASSERT_TRUE(ok(sq_qnp4_tag_read(client_, 3, buffer, &length)));
    EXPECT_EQ(length, 0u);
    // The limit equals the size of the buffer and is applied before tag bytes are read, so the 40
    // bytes stay on the stream for the skip below.
    expect_error(sq_qnp4_tag_read(client_, 3, buffer, &length), SQ_ERROR_PROTOCOL,
                 {"BLOB tag length 33 is larger than the maximum 32."});
    // A negative count is refused without using up stream bytes, and zero succeeds. Only so can
    // the skip of 40 still find all its bytes.
    expect_error(sq_qnp4_skip(client_, 3, -1), SQ_ERROR_PROTOCOL, {"Incorrect bytes read QNP4 message."});
    EXPECT_TRUE(ok(sq_qnp4_skip(client_, 3, 0)));
    EXPECT_TRUE(ok(sq_qnp4_skip(client_, 3, 40)));
    sq_blob_tag_finalise(&tag);
}

// The length byte promises 8 bytes but 3 arrive. The read must fail and not return a short tag,
// and its code is the protocol one although the text speaks of a timeout.
TEST_F(Qnp4CommonTest, ShortTagIsATimeout) {
    feed(3, WireBytes().u8(8).text("abc").v);
    uint8_t buffer[32];
    uint32_t length = 0;
    expect_error(sq_qnp4_tag_read(client_, 3, buffer, &length), SQ_ERROR_PROTOCOL, {"Timeout waiting BLOB tag."});
}

TEST_F(Qnp4CommonTest, PackedErrorsInABodyAreBounded) {
    errstack_t *sent = es_create(SQ_ERROR_STORE_CORRUPT, "abc");
    std::vector<uint8_t> out;
    // Both puts append to the same vector and return the bytes they added. No error still takes 4
    // bytes, so a reader finds a record either way.
    EXPECT_EQ(sq_qnp4_error_put(&out, sent), 11u);
    EXPECT_EQ(sq_qnp4_error_put(&out, nullptr), 4u);
    es_destroy(sent);
    // A record claiming more than the body, and one whose text claims 4 GiB.
    out = WireBytes().raw(out).be32(200).be32(5).be32(0).be32(12).be32(5).be32(0xFFFFFFFF).zeros(4).v;
    // Four records now follow each other: one of 11 bytes, one of 4, one with length 200 but only
    // 8 bytes behind it, and one with length 12 and its 12 bytes.
    feed(4, out);
    sq_qnp4_body_t body;
    // This covers just the first two records, so left must be 0 after both are read.
    sq_qnp4_body_init(&body, client_, 4, 11 + 4);
    errstack_t *carried = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(ok(sq_qnp4_body_error(&body, &carried, &n)));
    EXPECT_EQ(n, 11u);
    expect_error(carried, SQ_ERROR_STORE_CORRUPT, {"abc"});
    ASSERT_TRUE(ok(sq_qnp4_body_error(&body, &carried, &n)));
    // carried still held the first error's pointer, so this shows that a record without an error
    // clears it.
    EXPECT_EQ(carried, nullptr);
    EXPECT_EQ(body.left, 0u);
    // A claim of 200 bytes in a body of 100 is refused once the 4-byte length is read, which
    // leaves 8 bytes on the stream.
    sq_qnp4_body_init(&body, client_, 4, 100);
    expect_error(sq_qnp4_body_error(&body, &carried, &n), SQ_ERROR_PROTOCOL,
                 {"Malformed QNP4 error record of 200 bytes."});
    // The skip below works on the client stream and does not touch this body, which therefore
    // still covers 4 + 12 bytes. The record fits in full, so the refusal comes from the text
    // length 0xFFFFFFFF inside it; adding to that value in 32 bits would wrap to a small number.
    sq_qnp4_body_init(&body, client_, 4, 4 + 12);
    EXPECT_TRUE(ok(sq_qnp4_skip(client_, 4, 8)));  // the rest of the refused record
    expect_error(sq_qnp4_body_error(&body, &carried, &n), SQ_ERROR_PROTOCOL,
                 {"Malformed QNP4 error record of 12 bytes."});
}

// The expected chunklet has a hash and lengths but no data. Accepting compares the received one
// with it, then hands over data, compressed flag and compressed length.
TEST(Qnp4Chunklets, AcceptChecksInOrderAndCompletesTheExpectedChunklet) {
    if (!es_is_initialised()) es_initialise();
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<uint8_t> hash = hash_bytes(20, 1);
    // Length, input length and unfiltered length get the same value here. Flag 4 is the compressed
    // bit, and equal seeds give equal hashes.
    auto make = [&](uint32_t flags, uint32_t length, uint32_t compressed, const void *bytes, uint8_t seed) {
        sq_parsed_chunklet c{};
        std::vector<uint8_t> h = hash_bytes(20, seed);
        sq_parsed_chunklet_init_checked(&c, bytes, length, compressed, length, length,
                                        flags | SQ_PARSED_CHUNKLET_SKIPPED_FILTER, 0, 0, h.data(), h.size());
        return c;
    };
    struct Case {
        const char *what;
        sq_parsed_chunklet received;
        sq_parsed_chunklet expected;
        const char *failure;  // nullptr: accepted
    };
    // Compressed lengths are compared when both sides are compressed, 5 against 6. When only the
    // received one is, lengths 8 and 9 are still accepted, so the plain lengths are not compared
    // in that case.
    const std::array<Case, 6> cases{{
        {"other hash", make(0, 8, 0, data, 2), make(0, 8, 0, nullptr, 1), "Incompatible hashes during replicate."},
        {"no data", make(0, 8, 0, nullptr, 1), make(0, 8, 0, nullptr, 1), "Received chunklet missing chunklet data."},
        {"compressed lengths", make(4, 8, 5, data, 1), make(4, 8, 6, nullptr, 1),
         "Incompatible chunklet compressed lengths during replication."},
        {"lengths", make(0, 8, 0, data, 1), make(0, 7, 0, nullptr, 1),
         "Incompatible chunklet lengths during replication."},
        {"compressed where plain was expected", make(4, 8, 5, data, 1), make(0, 9, 0, nullptr, 1), nullptr},
        {"equal", make(0, 8, 0, data, 1), make(0, 8, 0, nullptr, 1), nullptr},
    }};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        // Accepting writes to the expected chunklet, so each round works on a copy of the constant
        // entry.
        sq_parsed_chunklet expected = test.expected;
        errstack_t *error = sq_qnp4_chunklet_accept(&test.received, &expected);
        if (test.failure == nullptr) {
            ASSERT_TRUE(ok(error));
            // The pointer is handed over and the bytes are not copied, so the received data must
            // live as long as the expected chunklet is used.
            EXPECT_EQ(expected.data, static_cast<const void *>(data));
            EXPECT_EQ(expected.flags & SQ_PARSED_CHUNKLET_COMPRESSED, test.received.flags & 4);
            EXPECT_EQ(expected.compressed_length, test.received.compressed_length);
        } else {
            expect_error(error, SQ_ERROR_PROTOCOL, {test.failure});
        }
    }
}

// The tally adds to totals that already hold something. SQ_QNP4_OUTCOME_MATCHED alone raises
// matched, 5 + 1 = 6, while the length of every entry is covered, 1000 + 100 + 200 + 300 = 1600.
TEST(Qnp4Chunklets, TallyCountsMatchedAndCoversEveryEntry) {
    if (!es_is_initialised()) es_initialise();
    std::vector<sq_parsed_chunklet> menu{plain_chunklet(100, 1), plain_chunklet(200, 2), plain_chunklet(300, 3)};
    std::vector<sq_qnp4_outcome_t> outcomes{{SQ_QNP4_OUTCOME_NEEDED, 0},
                                            {SQ_QNP4_OUTCOME_MATCHED, 12},
                                            {SQ_QNP4_OUTCOME_MATCHED_DATA, 13}};
    uint64_t matched = 5;
    uint64_t covered = 1000;
    sq_qnp4_menu_reply_tally(menu, outcomes, &matched, &covered);
    EXPECT_EQ(matched, 6u);
    EXPECT_EQ(covered, 1600u);
    // Two outcomes for three menu entries break the rule that there is one outcome per entry. That
    // ends in an assertion and not in a returned error.
    outcomes.pop_back();
    EXPECT_ASSERTION(sq_qnp4_menu_reply_tally(menu, outcomes, &matched, &covered), "Menus replies match request.");
}

// A null reference falls back to a fixed one. These errors carry the network code, unlike the
// record readers above, which return the protocol code.
TEST(Qnp4Misc, ProtocolErrorObservationsAndStatistics) {
    if (!es_is_initialised()) es_initialise();
    expect_error(sq_qnp_protocol_error(nullptr), SQ_ERROR_NETWORK,
                 {"Internal reference #6C1F8A98.", "Error detected in the QNP protocol."});
    expect_error(sq_qnp_protocol_error("0BADF00D"), SQ_ERROR_NETWORK,
                 {"Internal reference #0BADF00D.", "Error detected in the QNP protocol."});
    tl_observe_t *observe = nullptr;
    ASSERT_TRUE(ok(tl_observe_create(&observe)));
    auto value = [&](const char *name) {
        tl_observe_value_t entry;
        tl_observe_get_value(observe, name, 0, &entry);
        return std::string(entry.value);
    };
    sq_operation_statistics_t statistics;
    sq_operation_statistics_init(&statistics);
    // Statistics fresh from init are not valid, and their counts read as Unavailable, not as zero.
    // Observing again after the set must replace the earlier values, so No becomes Yes.
    sq_qnp4_observe_operation_statistics(observe, &statistics);
    EXPECT_EQ(value("Operation stats are valid"), "No");
    EXPECT_EQ(value("Input bytes"), "Unavailable");
    sq_operation_statistics_set(&statistics, 10, 20, 30);
    sq_qnp4_observe_operation_statistics(observe, &statistics);
    EXPECT_EQ(value("Operation stats are valid"), "Yes");
    EXPECT_EQ(value("Unique bytes post-compression"), "30");
    const uint8_t tag[2] = {0xAB, 0x01};
    // The tag is shown as upper-case hexadecimal with two digits a byte, so 0x01 keeps its leading
    // zero. The call with length 0 then replaces it by Unavailable.
    sq_qnp_observe_blob_tag(observe, tag, 2);
    EXPECT_EQ(value("BLOB Tag"), "AB01");
    sq_qnp_observe_blob_tag(observe, nullptr, 0);
    EXPECT_EQ(value("BLOB Tag"), "Unavailable");
    sq_qnp_observe_set(observe, "5", SQ_QNP_OBSERVE_VERSION);
    sq_qnp_observe_start_time(observe);
    EXPECT_NE(value("Start Time"), "Unavailable");
    // Four of the seven are missing: the first failure comes back, the rest go.
    errstack_t *error = sq_qnp_observe_remove_all(observe);
    EXPECT_NE(error, nullptr);
    if (error != nullptr)
        es_destroy(error);
    EXPECT_EQ(value("QNP version"), "Unavailable");
    EXPECT_EQ(value("Start Time"), "Unavailable");
    EXPECT_ASSERTION(sq_qnp_observe_set(observe, "x", 6), "Invalid observation.");
    tl_observe_destroy(observe);
}

// Only the minimum is set here. Mean and maximum are compared with what the settings object
// returns, so the test does not depend on their default values. The mean becomes the parser's
// expected length.
TEST(Qnp4Misc, ParserFromSettingsTakesTheChunkletLengths) {
    if (!es_is_initialised()) es_initialise();
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_CHUNKLET_PARSER, 5);
    sq_settings_set_integer(settings, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, 2048);
    chunklet_parser_t *parser = sq_qnp_parser_from_settings(settings);
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(chunklet_parser_get_minimum(parser), 2048u);
    EXPECT_EQ(chunklet_parser_get_expected(parser),
              static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH)));
    EXPECT_EQ(chunklet_parser_get_maximum(parser),
              static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH)));
    chunklet_parser_destroy(parser);
    sq_settings_destroy(settings);
}

}  // namespace

}  // namespace sq_qnp4_common_test
