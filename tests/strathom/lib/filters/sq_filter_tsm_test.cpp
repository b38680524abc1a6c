// TSM filter judged on frames, records and verbs built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

#include "filters/sq_filter_tsm.h"
#include "vendor_filter_harness.h"

namespace sq_filter_tsm_test {

using namespace vendor_test;

namespace {

const char *const CONFIRMATION_FAILED =
    "Suspected TSM header failed confirmation. No data was lost. Dedupe performance may be impacted.";
const char *const UNEXPECTED_LENGTH =
    "Filter encountered unexpected TSM header length. No data loss occurred. Dedupe performance may be impacted.";

void put_frame(Bytes &b, size_t at, uint32_t sequence, uint32_t length) {
    const uint8_t magic[8] = {'Z', 'M', 'N', 'P', 0, 0, 0, 5};
    for (size_t i = 0; i < 8; ++i)
        b.at(at + i) = magic[i];
    put_be32(b, at + 12, sequence);
    put_be32(b, at + 16, length);
}

Bytes frame(uint32_t sequence, uint32_t length) {
    Bytes b(48, 0x11);
    put_frame(b, 0, sequence, length);
    return b;
}

void put_record(Bytes &b, size_t at, bool little, uint32_t first, uint32_t length, uint32_t second) {
    const uint8_t rfes[8] = {'R', 'F', 'E', 'S', 0x02, 0x00, 0x20, 0x00};
    const uint8_t sefr[8] = {'S', 'E', 'F', 'R', 0x00, 0x02, 0x00, 0x20};
    for (size_t i = 0; i < 8; ++i)
        b.at(at + i) = (little ? rfes : sefr)[i];
    auto put = little ? put_le32 : put_be32;
    put(b, at + 8, first);
    put(b, at + 12, length);
    put(b, at + 20, second);
}

Bytes record(bool little, uint32_t first, uint32_t length, uint32_t second) {
    Bytes b(32, 0x11);
    put_record(b, 0, little, first, length, second);
    return b;
}

// A verb of the first kind, `length` bytes long.
void put_first_verb(Bytes &b, size_t at, uint16_t length) {
    put_be16(b, at, uint16_t(length - 11));
    b[at + 2] = 0xC5;
    b[at + 3] = 0xA5;
    const uint8_t trailer[9] = {0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04};
    for (size_t i = 0; i < 9; ++i)
        b.at(at + length - 9 + i) = trailer[i];
}

// A stream whose frame and record both end at 262176, with a 31-byte first-kind verb
// at 80 and a fourth-kind verb of `bits` length bits at 111 that the next frame and
// record headers (at 262176) may cut.
constexpr size_t HEADERS_AT = 262176;
Bytes long_verb_stream(uint32_t bits) {
    Bytes s(std::max(111 + 9 + size_t(bits) + 80, HEADERS_AT + 80) + 64, 0x11);
    put_frame(s, 0, 1, 262128);
    put_record(s, 48, true, 1, 262096, 7);
    put_first_verb(s, 80, 31);
    s[111] = 2;  // fourth kind
    put_be32(s, 111 + 5, bits);
    put_frame(s, HEADERS_AT, 2, 262128);
    put_record(s, HEADERS_AT + 48, true, 2, 262096, 7);
    return s;
}

sq_filter_tsm_handle *state(Filter &filter) { return static_cast<sq_filter_tsm_handle *>(filter.handle()); }

}  // namespace

TEST(TsmFilter, Registration) {
    Filter filter(sq_filter_tsm_fill);
    expect_registration(filter.registration(), "tsm", 13, "v5.3", 2, Bytes{'Z', 'M', 'N', 'P', 0, 0, 0, 5}, 65535);
    EXPECT_EQ(filter.magic_offset(Bytes(48), 0), 0);
    EXPECT_EQ(filter.registration().get_magic_offset(nullptr, nullptr, nullptr, 0, Bytes(8).data(), 8), -1);
    EXPECT_EQ(state(filter)->current_type, SQ_FILTER_TSM_NEXT_FRAME);
    EXPECT_EQ(filter.registration().advance_offsets(nullptr, nullptr, nullptr, 1), SQ_FILTER_FAILED);
}

TEST(TsmFilter, FrameThenRecordThenNearestHeader) {
    Filter filter(sq_filter_tsm_fill);
    Bytes s = frame(10, 1000);
    append(s, record(true, 1, 400, 3));
    s.resize(48 + 32 + 400, 0x11);
    append(s, record(true, 2, 1000 - 32 - 400 - 32, 3));
    // After a frame header at a, the next header is the record header at a + 48.
    sq_filter_header_result r = filter.judge(s, 0, 48, 0);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 48u);
    EXPECT_EQ(r.next_header_offset, 48);
    // The record ends before the frame: the next record comes first.
    r = filter.judge(s, 48);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 32u);
    EXPECT_EQ(r.next_header_offset, 48 + 32 + 400);
    // The second record fills the frame: frame and record end together, the frame comes first.
    r = filter.judge(s, 480);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.next_header_offset, 1048);
    EXPECT_EQ(state(filter)->current_type, SQ_FILTER_TSM_NEXT_FRAME);
    // The stream moves on by a buffer: every predicted position moves with it.
    EXPECT_EQ(filter.advance(1000), 0u);
    EXPECT_EQ(state(filter)->frame.next, 48);
    EXPECT_EQ(state(filter)->record.next, 48);
    EXPECT_EQ(state(filter)->verb.searched, 0);
    // Sequence 12 is at most 2 ahead of 10.
    r = filter.judge(frame(12, 1000), 0, 48, 48);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.next_header_offset, 96);
}

TEST(TsmFilter, FrameChecks) {
    {
        Filter filter(sq_filter_tsm_fill);
        EXPECT_EQ(filter.judge(frame(1, 262145)).code, SQ_FILTER_HEADER_NONE);
        EXPECT_TRUE(filter.log().has(CONFIRMATION_FAILED));
        EXPECT_TRUE(is_metadata(filter.judge(frame(1, 262144))));
    }
    {
        // Sequence numbers 5 and then 8 differ by 3: the second frame is refused.
        Filter filter(sq_filter_tsm_fill);
        ASSERT_TRUE(is_metadata(filter.judge(frame(5, 1000))));
        ASSERT_TRUE(is_metadata(filter.judge(record(false, 1, 1000 - 32, 9), 0, 32, 48)));
        ASSERT_EQ(state(filter)->current_type, SQ_FILTER_TSM_NEXT_FRAME);
        EXPECT_TRUE(filter.log().lines().empty());
        EXPECT_EQ(filter.judge(frame(8, 1000), 0, 48, 1048).code, SQ_FILTER_HEADER_NONE);
        EXPECT_TRUE(filter.log().has(CONFIRMATION_FAILED));
        // All trackers are cleared: the next frame is taken whatever its sequence.
        EXPECT_EQ(state(filter)->frame.valid, 0);
        EXPECT_EQ(state(filter)->record.valid, 0);
        EXPECT_TRUE(is_metadata(filter.judge(frame(8, 1000))));
    }
    Filter filter(sq_filter_tsm_fill);
    Bytes bad = frame(1, 100);
    bad[7] = 6;
    EXPECT_EQ(filter.judge(bad).code, SQ_FILTER_HEADER_NONE);
    EXPECT_EQ(filter.judge(frame(1, 100), 0, 47, 0).code, SQ_FILTER_HEADER_PARTIAL);
}

TEST(TsmFilter, RecordFormsGiveTheSameLengths) {
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "RFES" : "SEFR");
        Filter filter(sq_filter_tsm_fill);
        ASSERT_TRUE(is_metadata(filter.judge(frame(1, 5000))));
        sq_filter_header_result r = filter.judge(record(little, 1, 1000, 4), 0, 32, 48);
        ASSERT_TRUE(is_metadata(r));
        EXPECT_EQ(r.header_length, 32u);
        EXPECT_EQ(r.next_header_offset, 48 + 32 + 1000);
        EXPECT_EQ(state(filter)->record.last_length, 1000u);
        EXPECT_EQ(state(filter)->record.last_second, 4u);
        // A record of length 0 covers the rest of the frame.
        r = filter.judge(record(little, 2, 0, 4), 0, 32, 1080);
        ASSERT_TRUE(is_metadata(r));
        EXPECT_EQ(r.header_length, 5000u - 1000 - 32);
        EXPECT_EQ(r.next_header_offset, 1080 + 5000 - 1000 - 32);
    }
}

TEST(TsmFilter, RecordChecks) {
    struct Case {
        const char *what;
        Bytes rec;
        uint32_t code;
    };
    Bytes wrong_magic = record(true, 1, 100, 4);
    wrong_magic[4] = 0;
    const Case cases[] = {
        {"length 262097", record(true, 1, 262097, 4), SQ_FILTER_HEADER_NONE},
        {"length 262096", record(true, 1, 262096, 4), SQ_FILTER_HEADER_METADATA},
        {"magic", wrong_magic, SQ_FILTER_HEADER_NONE},
        {"other second number", record(true, 3, 100, 5), SQ_FILTER_HEADER_NONE},
        {"first number 3 ahead", record(true, 5, 100, 4), SQ_FILTER_HEADER_NONE},
        {"first number 2 ahead", record(true, 4, 100, 4), SQ_FILTER_HEADER_METADATA},
        {"first number 1 starts afresh", record(true, 1, 100, 99), SQ_FILTER_HEADER_METADATA},
        {"zero length: the rest of the frame", record(true, 3, 0, 4), SQ_FILTER_HEADER_METADATA},
    };
    for (const Case &c : cases) {
        Filter filter(sq_filter_tsm_fill);
        ASSERT_TRUE(is_metadata(filter.judge(frame(1, 262144))));
        ASSERT_TRUE(is_metadata(filter.judge(record(true, 2, 262144 - 32 - 16, 4), 0, 32, 48)));
        // The next header is due at 262176 - 16: put the frame where the record ends.
        state(filter)->current_type = SQ_FILTER_TSM_NEXT_RECORD;
        EXPECT_EQ(filter.judge(c.rec, 0, 32, 1000).code, c.code) << c.what;
    }
    // A zero-length record in a frame with no room after the last record is refused.
    Filter filter(sq_filter_tsm_fill);
    ASSERT_TRUE(is_metadata(filter.judge(frame(1, 100))));
    ASSERT_TRUE(is_metadata(filter.judge(record(true, 1, 90, 4), 0, 32, 48)));
    state(filter)->current_type = SQ_FILTER_TSM_NEXT_RECORD;
    EXPECT_EQ(filter.judge(record(true, 2, 0, 4), 0, 32, 170).code, SQ_FILTER_HEADER_NONE);
    state(filter)->current_type = SQ_FILTER_TSM_NEXT_RECORD;
    EXPECT_EQ(filter.judge(record(true, 1, 10, 1), 0, 31, 0).code, SQ_FILTER_HEADER_PARTIAL);
}

TEST(TsmFilter, VerbsFoundInRecordDataAndCutByHeaders) {
    // bits 262096: the fourth-kind verb runs over the frame and record headers at 262176.
    Filter filter(sq_filter_tsm_fill);
    const Bytes s = long_verb_stream(262096);
    ASSERT_TRUE(is_metadata(filter.judge(s, 0, 48, 0)));
    // The record's data is searched for a verb: the first-kind verb at 80 is next.
    sq_filter_header_result r = filter.judge(s, 48);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.next_header_offset, 80);
    EXPECT_EQ(state(filter)->verb.state, SQ_FILTER_TSM_VERB_FIRST);
    r = filter.judge(s, 80);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 31u);
    EXPECT_EQ(r.next_header_offset, 111);
    EXPECT_EQ(state(filter)->verb.state, SQ_FILTER_TSM_VERB_AFTER_FIRST);
    // The fourth-kind verb: 9 bytes of metadata and the 80 bytes of headers inside it.
    r = filter.judge(s, 111);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 89u);
    const int64_t end = 111 + 9 + 262096 + 80;
    EXPECT_EQ(r.next_header_offset, end);
    EXPECT_EQ(state(filter)->frame.last_sequence, 2u);
    EXPECT_EQ(state(filter)->frame.next, int64_t(HEADERS_AT + 48 + 262128));
    EXPECT_EQ(state(filter)->record.last_first, 2u);
    EXPECT_EQ(state(filter)->verb.state, SQ_FILTER_TSM_VERB_FIRST);
    EXPECT_TRUE(filter.log().lines().empty());
}

TEST(TsmFilter, NextHeaderTooFarMakesTheCallbackFail) {
    Filter filter(sq_filter_tsm_fill);
    const Bytes s = long_verb_stream(262097);
    ASSERT_TRUE(is_metadata(filter.judge(s, 0, 48, 0)));
    ASSERT_EQ(filter.judge(s, 48).next_header_offset, 80);
    ASSERT_EQ(filter.judge(s, 80).next_header_offset, 111);
    uint32_t status = 0;
    filter.judge(s, 111, s.size() - 111, 111, &status);
    EXPECT_EQ(status, SQ_FILTER_FAILED);
    EXPECT_TRUE(filter.log().has(UNEXPECTED_LENGTH));
    EXPECT_EQ(state(filter)->current_type, SQ_FILTER_TSM_NEXT_FRAME);
}

TEST(TsmFilter, BrokenVerbsAndHeadersInsideThem) {
    {
        // The verb's trailer is wrong: the search finds no verb, the frame stays next.
        Filter filter(sq_filter_tsm_fill);
        Bytes s = long_verb_stream(100);
        s[80 + 30] = 5;
        ASSERT_TRUE(is_metadata(filter.judge(s, 0, 48, 0)));
        const sq_filter_header_result r = filter.judge(s, 48);
        EXPECT_EQ(r.next_header_offset, int64_t(HEADERS_AT));
        EXPECT_EQ(state(filter)->verb.state, SQ_FILTER_TSM_VERB_NONE);
    }
    {
        // The frame header inside the long verb is damaged: the verb is refused.
        Filter filter(sq_filter_tsm_fill);
        Bytes s = long_verb_stream(262096);
        s[HEADERS_AT] = 'Y';
        ASSERT_TRUE(is_metadata(filter.judge(s, 0, 48, 0)));
        ASSERT_EQ(filter.judge(s, 48).next_header_offset, 80);
        ASSERT_EQ(filter.judge(s, 80).next_header_offset, 111);
        EXPECT_EQ(filter.judge(s, 111).code, SQ_FILTER_HEADER_NONE);
        EXPECT_TRUE(filter.log().has(CONFIRMATION_FAILED));
    }
    {
        // The verb's bytes are not all at hand: more are needed; an unknown kind is refused.
        Filter filter(sq_filter_tsm_fill);
        Bytes s = long_verb_stream(262096);
        ASSERT_TRUE(is_metadata(filter.judge(s, 0, 48, 0)));
        ASSERT_EQ(filter.judge(s, 48).next_header_offset, 80);
        EXPECT_EQ(filter.judge(s, 80, 30, 80).code, SQ_FILTER_HEADER_PARTIAL);
        ASSERT_EQ(filter.judge(s, 80).next_header_offset, 111);
        EXPECT_EQ(filter.judge(s, 111, 60000, 111).code, SQ_FILTER_HEADER_PARTIAL);
        EXPECT_EQ(filter.judge(s, 111, 8, 111).code, SQ_FILTER_HEADER_PARTIAL);
        s[111] = 7;
        EXPECT_EQ(filter.judge(s, 111).code, SQ_FILTER_HEADER_NONE);
    }
}

TEST(TsmFilter, DamagedStreamsAreFollowedSafely) {
    // The verb stream with bytes changed at random near its headers and verbs, followed
    // with windows of random size: every judgement stays within the bytes it is given.
    std::mt19937 random(99);
    const Bytes original = long_verb_stream(262096);
    const size_t hot[] = {0, 48, 80, 111, HEADERS_AT, HEADERS_AT + 48};
    Filter intact(sq_filter_tsm_fill);
    EXPECT_GE(follow(intact, original, 0, original.size()), 4);
    for (int round = 0; round < 300; ++round) {
        Bytes s = original;
        for (int k = 0; k < 3; ++k)
            s[hot[random() % std::size(hot)] + random() % 40] = uint8_t(random());
        Filter filter(sq_filter_tsm_fill);
        const size_t window = round % 3 == 0 ? s.size() : 1 + random() % 70000;
        follow(filter, s, 0, window);
    }
}

}  // namespace sq_filter_tsm_test
