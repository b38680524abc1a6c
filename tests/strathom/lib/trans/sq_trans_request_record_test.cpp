// Asynchronous request records: sizes and round trips of both buffer kinds (64-bit
// lengths and offsets kept whole), a reader that consumes exactly one record and
// leaves the next intact, and malformed records refused with an error.
#include "trans/sq_trans_request_record.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errstack.h"
#include "blob/sq_stream_buffer.h"
#include "engine/sq_trans.h"
#include "net/transact.h"
#include "os/tl_shared_memory.h"
#include "../engine/trans_test_support.h"

namespace sq_trans_request_record_test {

namespace {

using tl_test::expect_error;
using tl_test::ok;

// This number lies beyond the sixteen lowest channels; the fixture below raises the channel count
// so that it exists.
constexpr uint32_t CHANNEL = 20;

sq_trans_request_record_t shared_record(const std::string &key) {
    sq_trans_request_record_t record;
    record.buffer_type = SQ_STREAM_BUFFER_SHARED;
    // Cut to 32 bits, this length would come back as 0x2000 and the offset as 0x1000. The numbers
    // also fit together: the offset plus the 4096 bytes of the request is exactly the buffer
    // length.
    record.buffer_length = 0x1'0000'2000ULL;
    record.buffer_offset = 0x1'0000'1000ULL;
    record.blob_offset = 0xFFFF'FFFF'0000ULL;
    record.length = 4096;
    record.segment_type = TL_SHARED_MEMORY_WINDOWS;
    record.key = key;
    return record;
}

std::string encoded(const sq_trans_request_record_t &record) {
    std::string bytes;
    sq_trans_request_record_encode(&record, &bytes);
    return bytes;
}

uint32_t size_word(const std::string &bytes) {
    // Each char goes through uint8_t first; where char is signed, a byte such as 0xF0 would
    // otherwise be extended with ones and spoil the upper bytes.
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 8 | static_cast<uint8_t>(bytes[3]);
}

errstack_t *parse(const std::string &bytes, sq_trans_request_record_t *record) {
    // The parser takes the record without its leading size word, hence the 4 on both arguments.
    // The string must have at least four bytes, or the subtraction would wrap.
    return sq_trans_request_record_parse(reinterpret_cast<const uint8_t *>(bytes.data()) + 4,
                                         static_cast<uint32_t>(bytes.size() - 4), record);
}

void put32(std::string &bytes, size_t at, uint32_t value) {
    // Overwrites four bytes in place, highest first: 59 becomes 00 00 00 3B. The string must
    // already reach to at + 4.
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (3 - i)));
}

class RequestRecordTest : public tl_test::TransPairTest {
protected:
    void SetUp() override {
        TransPairTest::SetUp();
        // Both ends are raised alike, so a record written by the client on CHANNEL can be read by
        // the server.
        transact_set_channel_count(client_, 32);
        transact_set_channel_count(server_, 32);
    }
};

TEST_F(RequestRecordTest, ASevenByteKeyMakesSeventyFiveBytesAndEveryFieldComesBack) {
    sq_trans_request_record_t record = shared_record("/abcdef");
    const std::string bytes = encoded(record);
    EXPECT_EQ(size_word(bytes), 75u);  // 56 + 8 + 7 + 4
    // The size word does not count itself, so the whole encoding is four bytes longer than the 75
    // it states.
    EXPECT_EQ(bytes.size(), 79u);
    sq_trans_request_record_t back;
    ASSERT_TRUE(ok(parse(bytes, &back)));
    EXPECT_EQ(back.buffer_type, record.buffer_type);
    EXPECT_EQ(back.buffer_length, record.buffer_length);
    EXPECT_EQ(back.buffer_offset, record.buffer_offset);
    EXPECT_EQ(back.blob_offset, record.blob_offset);
    EXPECT_EQ(back.length, record.length);
    EXPECT_EQ(back.segment_type, record.segment_type);
    EXPECT_EQ(back.key, "/abcdef");
    EXPECT_EQ(back.error, nullptr);

    // A memory buffer with a result and an error: 56 + the error's 8 + its text.
    sq_trans_request_record_t result;
    result.buffer_type = SQ_STREAM_BUFFER_MEMORY;
    result.buffer_length = 1ULL << 40;
    result.token = 77;
    // Truncated to 32 bits, this would come back as 5.
    result.data_length = (1ULL << 33) + 5;
    // The record owns this error, and the parsed record gets an error of its own; both are
    // therefore cleared at the end.
    result.error = es_create(SQ_ERROR_CANCELLED, "Cancelled.");
    const std::string with_error = encoded(result);
    sq_trans_request_record_t got;
    ASSERT_TRUE(ok(parse(with_error, &got)));
    EXPECT_EQ(got.buffer_length, 1ULL << 40);
    EXPECT_EQ(got.token, 77u);
    EXPECT_EQ(got.data_length, (1ULL << 33) + 5);
    ASSERT_NE(got.error, nullptr);
    EXPECT_EQ(es_get_code(got.error), SQ_ERROR_CANCELLED);
    // A memory buffer has no segment words and no key, so only the error adds to the fixed part.
    // The size is taken from result.error, which encoding leaves in place.
    EXPECT_EQ(size_word(with_error), 56u + sq_trans_error_packed_size(result.error));
    sq_trans_request_record_clear(&got);
    sq_trans_request_record_clear(&result);
}

TEST_F(RequestRecordTest, TheReaderTakesOneRecordAndLeavesTheNextIntact) {
    sq_trans_request_record_t first = shared_record("/seg123");
    sq_trans_request_record_t second;
    second.buffer_type = SQ_STREAM_BUFFER_MEMORY;
    second.buffer_length = 8192;
    second.blob_offset = 99;
    second.length = 100;
    // A record longer than the fields this reader knows: the rest is skipped with it.
    std::string longer = encoded(first);
    // The size word goes from 75 to 80 and five bytes are appended to match, so the record stays
    // consistent while holding more than its fields need.
    put32(longer, 0, size_word(longer) + 5);
    longer += "extra";
    // Both records go out in one write, so only the size word tells the reader where the second
    // begins.
    const std::string bytes = longer + encoded(second);
    tr_write_end(client_, CHANNEL, bytes.data(), bytes.size());
    sq_trans_request_record_t got;
    ASSERT_TRUE(ok(sq_trans_request_record_read(server_, CHANNEL, &got)));
    EXPECT_EQ(got.key, "/seg123");
    // Cleared before got is used for the next record.
    sq_trans_request_record_clear(&got);
    ASSERT_TRUE(ok(sq_trans_request_record_read(server_, CHANNEL, &got)));
    EXPECT_EQ(got.buffer_type, SQ_STREAM_BUFFER_MEMORY);
    EXPECT_EQ(got.blob_offset, 99u);
    EXPECT_EQ(got.length, 100u);
    // Nothing is left over, so the second read consumed its record to the last byte and the five
    // extra bytes were not carried along.
    EXPECT_EQ(transact_get_available(server_, CHANNEL), 0u);
    sq_trans_request_record_clear(&got);
    // The channel has ended: no record is a network error.
    expect_error(sq_trans_request_record_read(server_, CHANNEL, &got), SQ_ERROR_NETWORK,
                 {"Network transaction error."});
}

TEST_F(RequestRecordTest, MalformedRecordsAreRefused) {
    const std::string good = encoded(shared_record("/abcdef"));
    struct Case {
        const char *name;
        std::string bytes;
        int32_t code;
        const char *text;
    };
    // Both the bytes and the size word say 59, one below the minimum of 60, so the refusal is
    // about the minimum and not about missing bytes.
    std::string small = good.substr(0, 4 + 59);
    put32(small, 0, 59);
    std::string type = good;
    // The buffer type is the first word after the size word.
    put32(type, 4, 0x12345678);
    std::string segment_type = good;
    // The segment type sits 52 bytes into the record, and 4 is not one of the known types.
    put32(segment_type, 4 + 52, 4);
    std::string key_long = good;
    // The message follows from the sizes: 75 less the minimum of 60 and the 8 for the segment
    // words leaves 7, where the key claims 12.
    put32(key_long, 4 + 56, 12);  // 7 bytes of key and 4 of error left after the segment words
    std::string no_room = good;
    // 63 less the minimum of 60 leaves 3 bytes for them. The string itself is cut to the same size
    // in the table below.
    put32(no_room, 0, 63);  // a shared buffer needs 8 bytes for its segment words
    std::string error_long = good;
    // The key's length word is at 56, its seven characters start at 60, and the error's length
    // follows at 67.
    put32(error_long, 4 + 56 + 4 + 7, 1000);  // the error's n beyond the record
    const Case cases[] = {
        {"record below its minimum", small, SQ_ERROR_INVALID_ARGUMENT,
         "The request size parameter is too small, it is 59, needs to be at least 60."},
        {"unknown buffer type", type, SQ_ERROR_INVALID_ARGUMENT, "Unknown buffer type 0x12345678."},
        {"unknown segment type", segment_type, SQ_ERROR_INVALID_ARGUMENT, "Unknown buffer type 0x4."},
        {"key beyond the record", key_long, SQ_ERROR_INVALID_ARGUMENT,
         "The shared memory key parameter is too small, it is 7, needs to be at least 12."},
        {"no room for the segment", no_room.substr(0, 4 + 63), SQ_ERROR_INVALID_ARGUMENT,
         "The shared memory size parameter is too small, it is 3, needs to be at least 8."},
        {"error beyond the record", error_long, SQ_ERROR_NETWORK, "Network transaction error."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sq_trans_request_record_t got;
        expect_error(parse(c.bytes, &got), c.code, {c.text});
        // A refused record leaves neither a key nor an error behind, even when the fault lies
        // after the key, so this loop has nothing to clear.
        EXPECT_TRUE(got.key.empty());
        EXPECT_EQ(got.error, nullptr);
    }
}

TEST_F(RequestRecordTest, ARecordSizeBeyondTheLimitIsRefusedBeforeAnythingIsAllocated) {
    std::string huge(4, '\0');
    put32(huge, 0, 0xFFFFFFF0u);
    // Only the size word is sent before the channel ends. A reader that went for the body first
    // would report a network error, so the invalid-argument code shows that the limit is checked
    // before that.
    tr_write_end(client_, CHANNEL, huge.data(), huge.size());
    sq_trans_request_record_t got;
    expect_error(sq_trans_request_record_read(server_, CHANNEL, &got), SQ_ERROR_INVALID_ARGUMENT, {});
}

}  // namespace

}  // namespace sq_trans_request_record_test
