// Meta data records, their serialised form, and the array's load, filter and merge.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/errstack.h"
#include "blob/sq_meta_data.h"
#include "blob/sq_meta_data_array.h"
#include "support/assert_capture.h"

namespace sq_meta_data_test {

namespace {

// Checks how meta data records turn into bytes and back, and how an array of them cuts record data
// out of a byte stream and puts it back. The two helpers build the input: one turns a single
// record into bytes, the other strings such pieces into a chunklet. The array tests either load a
// chunklet or add records one at a time, then filter, merge, search or discard by absolute offset.
// Damaged input is expected back as a false result or an error stack, while misuse by the caller
// is expected to assert.
std::vector<uint8_t> serialise(uint8_t type, uint8_t sub, uint8_t flag, uint64_t offset,
                               const std::vector<uint8_t> &data) {
    sq_meta_data_t record;
    sq_meta_data_initialise(&record, type, sub, flag, offset, data.data(), data.size());
    std::vector<uint8_t> out(data.size() + SQ_META_DATA_HEADER_SIZE);
    EXPECT_EQ(sq_meta_data_serialise(&record, out.data(), out.size()), out.size());
    return out;
}

// Appends the parts with nothing between them, because the parser finds the next record from the
// length in the previous header.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(MetaData, SerialisedFormAndItsLimits) {
    // The offset 258 is 0x0102, so a mistake in byte order shows up: it must come out as 02 01
    // followed by six zero bytes.
    const std::vector<uint8_t> bytes = serialise(5, 0, 1, 258, {0xAA, 0xBB, 0xCC});
    // Bytes 4 to 6 hold type, sub type and flag, bytes 7 to 14 the offset and bytes 15 to 18 the
    // length, low byte first. The data starts at byte 19.
    const std::vector<uint8_t> expected = {0xE9, 0x1A, 0x39, 0x91, 0x05, 0x00, 0x01, 0x02, 0x01, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
    EXPECT_EQ(bytes, expected);
    // A record without data is legal and consists of the header alone.
    EXPECT_EQ(serialise(1, 2, 0, 7, {}).size(), 19u);

    sq_meta_data_t record{};
    EXPECT_TRUE(sq_meta_data_deserialise(&record, bytes.data(), bytes.size()));
    EXPECT_EQ(sq_meta_data_get_offset(&record), 258u);
    EXPECT_EQ(sq_meta_data_get_length(&record), 3u);
    EXPECT_EQ(sq_meta_data_get_flag(&record), 1);
    EXPECT_EQ(sq_meta_data_get_filter_type(&record), 5);
    // The record points into the serialised bytes instead of holding a copy, so those bytes must
    // outlive it.
    EXPECT_EQ(sq_meta_data_get_data(&record), bytes.data() + 19);
    // 18 bytes never make a record; a length beyond the bytes that follow neither.
    EXPECT_FALSE(sq_meta_data_deserialise(&record, bytes.data(), 18));
    // The header promises 3 data bytes, but 21 - 19 leaves only 2.
    EXPECT_FALSE(sq_meta_data_deserialise(&record, bytes.data(), 21));
    std::vector<uint8_t> bad = bytes;
    // One flipped bit at the very start is enough for the record to be rejected.
    bad[0] ^= 1;
    EXPECT_FALSE(sq_meta_data_deserialise(&record, bad.data(), bad.size()));

    sq_meta_data_initialise(&record, 1, 0, 0, 0, bytes.data(), 3);
    // One byte short: 19 header bytes and 3 data bytes need 22.
    uint8_t small[21];
    const std::string report = tl_test::assertion_of([&] { sq_meta_data_serialise(&record, small, sizeof small); });
    EXPECT_NE(report.find("sq_meta_data_serialise: Buffer too small."), std::string::npos) << report;
}

TEST(MetaData, ValidationOfChunkletData) {
    const auto a = serialise(1, 0, 0, 100, {1, 2});
    const auto b = serialise(1, 0, 0, 200, {3});
    // The joined vector is a temporary that lives until the end of the full expression, so its
    // data pointer stays valid during the call. The sizes are 21 + 20 = 41 bytes.
    EXPECT_TRUE(sq_meta_data_validate(join({a, b}).data(), a.size() + b.size()));
    EXPECT_FALSE(sq_meta_data_validate(join({b, a}).data(), a.size() + b.size()));  // offsets decrease
    // With 40 bytes the second record loses its only data byte.
    EXPECT_FALSE(sq_meta_data_validate(join({a, b}).data(), a.size() + b.size() - 1));
    // A single trailing byte cannot hold another header, and leftovers make the whole chunklet
    // invalid.
    EXPECT_FALSE(sq_meta_data_validate(join({a, b, {0}}).data(), a.size() + b.size() + 1));
}

TEST(MetaDataArray, LoadTwiceEqualsLoadOnceAndBadDataIsAnError) {
    if (!es_is_initialised()) es_initialise();
    sq_meta_data_array_t *array = sq_meta_data_array_create();
    const auto chunklet = join({serialise(1, 0, 0, 10, {1, 2, 3}), serialise(1, 0, 1, 20, {4})});
    ASSERT_EQ(sq_meta_data_array_load(array, chunklet.data(), chunklet.size()), nullptr);
    // Loading replaces the contents. If it appended, the count below would be 4 and the used bytes
    // 8.
    ASSERT_EQ(sq_meta_data_array_load(array, chunklet.data(), chunklet.size()), nullptr);
    ASSERT_EQ(sq_meta_data_array_get_count(array), 2u);
    // Counts data bytes without headers: 3 + 1.
    EXPECT_EQ(array->used, 4u);
    EXPECT_EQ(sq_meta_data_array_get(array, 1)->data[0], 4);

    std::vector<uint8_t> broken = chunklet;
    // Cuts the last record's only data byte, so its length reaches past the end.
    broken.pop_back();
    errstack_t *error = sq_meta_data_array_load(array, broken.data(), broken.size());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), 6);
    // The caller owns a returned error and has to destroy it.
    es_destroy(error);
    sq_meta_data_array_destroy(array);
    es_finalise();
}

TEST(MetaDataArray, FilterAndMergeGiveTheInputBack) {
    std::vector<uint8_t> input(100);
    // Every byte differs from the others, so a piece copied from or to the wrong place cannot go
    // unnoticed.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<uint8_t>(i);
    sq_meta_data_array_t *array = sq_meta_data_array_create();
    sq_meta_data_t record;
    // Record offsets are absolute. The input is taken to start at 1000, so offset 1010 is input
    // byte 10.
    sq_meta_data_initialise(&record, 1, 0, 0, 1010, input.data() + 10, 5);
    sq_meta_data_array_add(array, &record);
    // The same variable is filled again after the add, which works because the array keeps its own
    // copy of the record.
    sq_meta_data_initialise(&record, 1, 0, 0, 1050, input.data() + 50, 10);
    sq_meta_data_array_add(array, &record);

    std::vector<uint8_t> filtered(100);
    uint64_t length = 0;
    sq_meta_data_array_filter(array, input.data(), 1000, 100, filtered.data(), filtered.size(), &length);
    // 100 input bytes less the 5 and 10 that belong to records.
    ASSERT_EQ(length, 85u);
    std::vector<uint8_t> expected(input.begin(), input.begin() + 10);
    expected.insert(expected.end(), input.begin() + 15, input.begin() + 50);
    expected.insert(expected.end(), input.begin() + 60, input.end());
    EXPECT_EQ(std::vector<uint8_t>(filtered.begin(), filtered.begin() + 85), expected);

    // Merging works in place: the 85 bytes at the front are spread out to fill all 100, so the
    // buffer must have room for the merged size.
    ASSERT_EQ(sq_meta_data_array_merge(array, 0, filtered.data(), 1000, 100), nullptr);
    EXPECT_EQ(filtered, input);

    // Sub-ranges that cut records: [1012, 1055) holds 3 + 5 record bytes.
    uwide first = 9;
    uwide count = 9;
    uint64_t bytes = 0;
    // The range ends before 1055. It takes 1012 to 1014 from the first record and 1050 to 1054
    // from the second.
    sq_meta_data_array_find_range(array, 0, 1012, 43, &first, &count, &bytes);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(sq_meta_data_array_bytes_in_range(array, 1012, 43), 8u);
    std::vector<uint8_t> part(43, 0);
    const std::vector<uint8_t> gap(input.begin() + 15, input.begin() + 50);
    // The 35 bytes between the records start at the front of the buffer. The merge has to move
    // them up by 3 to make room for the tail of the first record: 3 + 35 + 5 = 43.
    std::copy(gap.begin(), gap.end(), part.begin());
    ASSERT_EQ(sq_meta_data_array_merge(array, 0, part.data(), 1012, 43), nullptr);
    EXPECT_EQ(part, std::vector<uint8_t>(input.begin() + 12, input.begin() + 55));

    // A range without records is left alone.
    std::vector<uint8_t> untouched(5, 7);
    ASSERT_EQ(sq_meta_data_array_merge(array, 0, untouched.data(), 1020, 5), nullptr);
    EXPECT_EQ(untouched, std::vector<uint8_t>(5, 7));
    sq_meta_data_array_find_range(array, 0, 1020, 5, &first, &count, &bytes);
    EXPECT_EQ(count, 0u);
    sq_meta_data_array_destroy(array);
}

// Records that overlap pass the validation (offsets do not decrease) but cannot be
// merged: damaged META_DATA on disk is an error, not an assertion.
TEST(MetaDataArray, MergingOverlappingRecordsIsAnError) {
    if (!es_is_initialised()) es_initialise();
    const std::vector<uint8_t> ten(10, 0xAB);
    // In the first pair 1010 to 1019 runs into 1015 to 1024. In the second, 1012 to 1014 lies
    // wholly inside the first record.
    const std::vector<std::vector<uint8_t>> chunklets = {
        join({serialise(1, 0, 0, 1010, ten), serialise(1, 0, 0, 1015, ten)}),
        join({serialise(1, 0, 0, 1010, ten), serialise(1, 0, 0, 1012, {1, 2, 3})}),
    };
    for (const auto &chunklet : chunklets) {
        ASSERT_TRUE(sq_meta_data_validate(chunklet.data(), chunklet.size()));
        sq_meta_data_array_t *array = sq_meta_data_array_create();
        ASSERT_EQ(sq_meta_data_array_load(array, chunklet.data(), chunklet.size()), nullptr);
        std::vector<uint8_t> buffer(100, 0);
        errstack_t *error = sq_meta_data_array_merge(array, 0, buffer.data(), 1000, 100);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), 6);
        es_destroy(error);
        sq_meta_data_array_destroy(array);
    }
    es_finalise();
}

TEST(MetaDataArray, DiscardKeepsARecordThatReachesPastTheOffset) {
    sq_meta_data_array_t *array = sq_meta_data_array_create();
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sq_meta_data_t record;
    sq_meta_data_initialise(&record, 1, 0, 0, 10, data, 4);
    sq_meta_data_array_add(array, &record);
    sq_meta_data_initialise(&record, 1, 0, 0, 20, data + 4, 4);
    sq_meta_data_array_add(array, &record);
    // The first record ends at 14 and goes. The second covers 20 to 23, so it stays whole,
    // including the two bytes before 22.
    sq_meta_data_array_discard_before(array, 22);  // inside the second record
    ASSERT_EQ(sq_meta_data_array_get_count(array), 1u);
    EXPECT_EQ(sq_meta_data_array_get(array, 0)->offset, 20u);
    // The surviving data moves to the front of the buffer, and the record's pointer has to move
    // with it.
    EXPECT_EQ(sq_meta_data_array_get(array, 0)->data, array->buffer);
    EXPECT_EQ(sq_meta_data_array_get(array, 0)->data[0], 5);
    EXPECT_EQ(array->used, 4u);
    sq_meta_data_array_destroy(array);
}

TEST(MetaDataArray, FilterRefusesRecordsOutsideTheInput) {
    sq_meta_data_array_t *array = sq_meta_data_array_create();
    const uint8_t data[4] = {};
    sq_meta_data_t record;
    // The record covers 98 to 101, two bytes past the end of the 100-byte input.
    sq_meta_data_initialise(&record, 1, 0, 0, 98, data, 4);
    sq_meta_data_array_add(array, &record);
    std::vector<uint8_t> input(100), output(100);
    uint64_t length = 0;
    const std::string report = tl_test::assertion_of(
        [&] { sq_meta_data_array_filter(array, input.data(), 0, 100, output.data(), 100, &length); });
    EXPECT_NE(report.find("Miscalculation."), std::string::npos) << report;
    sq_meta_data_array_destroy(array);
}

}  // namespace sq_meta_data_test
