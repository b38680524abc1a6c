// NetWorker filter judged on chunks, records and markers built here.
#include <gtest/gtest.h>

#include <random>

#include "filters/sq_filter_networker.h"
#include "vendor_filter_harness.h"

namespace sq_filter_networker_test {

using namespace vendor_test;

namespace {

constexpr size_t MAGIC_AT = 16;  // 10 header bytes, 6 blanks, then the magic

Bytes chunk_header(uint32_t chunk_size, uint32_t data_size, uint32_t records, uint32_t format = 6) {
    Bytes h(164, 0x21);
    for (size_t i = 10; i < MAGIC_AT; ++i)
        h[i] = ' ';
    put_text(h, MAGIC_AT, "NETWORKER");
    put_be32(h, 120, format);
    put_be32(h, 124, chunk_size);
    put_be32(h, 156, data_size);
    put_be32(h, 160, records);
    return h;
}

Bytes record(uint32_t type, uint32_t data_length, uint8_t fill = 0x77) {
    Bytes r(32 + data_length, fill);
    put_be32(r, 0, type);
    put_be32(r, 28, data_length);
    return r;
}

// The filter with its magic offset learnt as the framework's search would.
struct Networker : Filter {
    Networker() : Filter(sq_filter_networker_fill) {
        const Bytes header = chunk_header(0, 0, 0);
        EXPECT_EQ(magic_offset(header, MAGIC_AT), int64_t(MAGIC_AT));
    }
};

}  // namespace

TEST(NetworkerFilter, Registration) {
    Filter filter(sq_filter_networker_fill);
    expect_registration(filter.registration(), "networker", 12, "V7.3", 1,
                        Bytes{'N', 'E', 'T', 'W', 'O', 'R', 'K', 'E', 'R'}, 512);
    EXPECT_EQ(filter.advance(10), 0u);
    EXPECT_EQ(filter.registration().advance_offsets(nullptr, nullptr, nullptr, 10), SQ_FILTER_FAILED);
}

TEST(NetworkerFilter, MagicOffsetCountsTheBlanks) {
    Filter filter(sq_filter_networker_fill);
    // 6 blanks before the magic: 16.
    EXPECT_EQ(filter.magic_offset(chunk_header(0, 0, 0), MAGIC_AT), 16);
    // No blanks: 9 bytes before the magic are too few, 10 are enough.
    Bytes plain(40, 'x');
    EXPECT_EQ(filter.magic_offset(plain, 9), -1);
    EXPECT_EQ(filter.magic_offset(plain, 10), 10);
    // Only blanks within the 120 bytes looked at, or fewer than 10 bytes before them.
    Bytes blanks(200, ' ');
    EXPECT_EQ(filter.magic_offset(blanks, 150), -1);
    Bytes short_lead(30, ' ');
    short_lead[0] = 'x';
    EXPECT_EQ(filter.magic_offset(short_lead, 20), -1);
    // 110 blanks after 10 bytes: the most the header can hold.
    Bytes widest(200, ' ');
    for (size_t i = 0; i < 10; ++i)
        widest[i] = 'x';
    EXPECT_EQ(filter.magic_offset(widest, 120), 120);
    EXPECT_EQ(filter.registration().get_magic_offset(nullptr, nullptr, nullptr, 20, plain.data(), plain.size()), -1);
    EXPECT_EQ(filter.registration().get_magic_offset(filter.handle(), nullptr, nullptr, 20, nullptr, 0), -1);
}

TEST(NetworkerFilter, RecordsOfAChunk) {
    Networker filter;
    Bytes s = chunk_header(8192, 8192, 2);
    append(s, record(6, 100));
    append(s, record(9, 50));
    // A type-6 record right after the chunk header: the headers are metadata.
    sq_filter_header_result r = filter.judge(s, 0);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 196u);
    EXPECT_EQ(r.next_header_offset, 296);
    EXPECT_EQ(r.boundary_flag, 0);
    // A type-9 record is metadata whole, with a boundary after it.
    r = filter.judge(s, 296);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 82u);
    EXPECT_EQ(r.boundary_flag, 1);
    EXPECT_EQ(r.boundary_offset, 378);
    // The chunk's records are used up and chunk size equals data size: no padding,
    // and the next header is a chunk header again.
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_NONE);
    EXPECT_EQ(r.next_header_offset, 378);
    Bytes next = chunk_header(4096, 4096, 1);
    append(next, record(0, 10));
    EXPECT_TRUE(is_metadata(filter.judge(next, 0)));
}

TEST(NetworkerFilter, LargeChunkMarkGivesPaddingAfterTheLastRecord) {
    Networker filter;
    Bytes s = chunk_header(1000, 1000, 1);
    Bytes rec = record(0, 1000 - 164 - 32);
    rec[32] = 0x00;
    rec[33] = 0x07;
    rec[34] = 0x04;
    rec[35] = 0x60;
    append(s, rec);
    const sq_filter_header_result r = filter.judge(s, 0, s.size(), 50);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 1000u);
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_PADDING);
    EXPECT_EQ(r.marker_offset, 50 + 1000);
    EXPECT_EQ(r.marker_length, 32768u - 1000);
    EXPECT_EQ(r.next_header_offset, 50 + 32768);
}

TEST(NetworkerFilter, MarkersInsideRecordData) {
    for (bool overlong : {false, true}) {
        SCOPED_TRACE(overlong ? "second marker longer than the first" : "markers to the record end");
        Networker filter;
        Bytes s = chunk_header(400, 400, 1);
        Bytes rec = record(6, 200);
        // Marker at 216 (needle 00 00 01 00, 40 bytes), the next one at 264.
        const size_t first = 216 - 164, second = 264 - 164;
        put_be32(rec, first, 0x00000100);
        put_be32(rec, first + 4, 40);
        put_be32(rec, second, 0x00000100);
        put_be32(rec, second + 4, overlong ? 48 : 396 - 264 - 8);
        append(s, rec);

        sq_filter_header_result r = filter.judge(s, 0);
        ASSERT_TRUE(is_metadata(r));
        EXPECT_EQ(r.header_length, 196u);
        EXPECT_EQ(r.next_header_offset, 216);
        // Markers of needle 00 00 01 00 are 12 bytes of metadata.
        r = filter.judge(s, 216);
        ASSERT_TRUE(is_metadata(r));
        EXPECT_EQ(r.header_length, 12u);
        EXPECT_EQ(r.next_header_offset, 264);
        r = filter.judge(s, 264);
        if (overlong) {
            EXPECT_EQ(r.code, SQ_FILTER_HEADER_SKIP);
        } else {
            ASSERT_TRUE(is_metadata(r));
            EXPECT_EQ(r.header_length, 12u);
        }
        EXPECT_EQ(r.next_header_offset, 396);
    }
}

TEST(NetworkerFilter, PendingMarkerMovesWithTheBuffer) {
    Networker filter;
    Bytes s = chunk_header(400, 400, 1);
    Bytes rec = record(6, 200);
    put_be32(rec, 216 - 164, 0x00000001);
    put_be32(rec, 216 - 164 + 4, 37);  // rounded up to 40
    put_be32(rec, 264 - 164, 0x00000001);
    put_be32(rec, 264 - 164 + 4, 124);
    append(s, rec);
    sq_filter_header_result r = filter.judge(s, 0);
    ASSERT_EQ(r.next_header_offset, 216);
    // The buffer ends at 200; the marker is at 16 of the next one.
    EXPECT_EQ(filter.advance(200), 0u);
    r = filter.judge(s, 216, s.size() - 216, 16);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 8u);  // needle 00 00 00 01: no extra bytes
    EXPECT_EQ(r.next_header_offset, 64);
    r = filter.judge(s, 264, s.size() - 264, 64);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.next_header_offset, 196);
}

TEST(NetworkerFilter, RefusesBadChunksAndRecords) {
    struct Case {
        const char *what;
        Bytes chunk;
        Bytes rec;
    };
    const Case cases[] = {
        {"chunk size 524289", chunk_header(524289, 1000, 1), record(0, 10)},
        {"data size 524289", chunk_header(524288, 524289, 1), record(0, 10)},
        {"data beyond chunk", chunk_header(1000, 1001, 1), record(0, 10)},
        {"format 5", chunk_header(1000, 1000, 1, 5), record(0, 10)},
        {"record type 5", chunk_header(1000, 1000, 1), record(5, 10)},
        {"record beyond 512 KiB", chunk_header(1000, 1000, 1), record(0, 524288 - 164 - 31)},
    };
    for (const Case &c : cases) {
        Networker filter;
        Bytes s = c.chunk;
        append(s, c.rec);
        EXPECT_EQ(filter.judge(s, 0).code, SQ_FILTER_HEADER_NONE) << c.what;
    }
    // Type 5 after a good record resets the handle: the next position must be a chunk header.
    Networker filter;
    Bytes s = chunk_header(1000, 1000, 3);
    append(s, record(0, 10));
    append(s, record(5, 10));
    append(s, record(0, 10));
    s.resize(s.size() + 200, 0x77);
    ASSERT_TRUE(is_metadata(filter.judge(s, 0)));
    EXPECT_EQ(filter.judge(s, 206).code, SQ_FILTER_HEADER_NONE);
    EXPECT_EQ(filter.judge(s, 248).code, SQ_FILTER_HEADER_NONE);

    Networker partial;
    EXPECT_EQ(partial.judge(s, 0, 163, 0).code, SQ_FILTER_HEADER_PARTIAL);
    EXPECT_EQ(partial.judge(s, 0, 195, 0).code, SQ_FILTER_HEADER_PARTIAL);
    EXPECT_EQ(partial.judge(s, 0, 199, 0).code, SQ_FILTER_HEADER_PARTIAL);
}

TEST(NetworkerFilter, CountsStopAtZeroOnInconsistentChunks) {
    // The record is longer than the chunk claims: the chunk's remaining bytes stop at 0
    // instead of wrapping into a padding region of 4 GiB.
    Networker filter;
    Bytes s = chunk_header(250, 200, 1);
    append(s, record(0, 100));
    sq_filter_header_result r = filter.judge(s, 0);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_NONE);
    EXPECT_EQ(r.next_header_offset, 296);
    // A chunk that claims no records: after its one record the next header is a chunk header.
    Networker empty;
    Bytes e = chunk_header(296, 296, 0);
    append(e, record(0, 100));
    append(e, chunk_header(296, 296, 1));
    append(e, record(0, 100));
    r = empty.judge(e, 0);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.next_header_offset, 296);
    EXPECT_TRUE(is_metadata(empty.judge(e, 296)));
}

TEST(NetworkerFilter, DamagedStreamsAreFollowedSafely) {
    std::mt19937 random(5);
    Bytes original = chunk_header(400, 400, 2);
    Bytes rec = record(6, 150);
    put_be32(rec, 216 - 164, 0x00000100);
    put_be32(rec, 216 - 164 + 4, 40);
    put_be32(rec, 264 - 164, 0x00000100);
    put_be32(rec, 264 - 164 + 4, 346 - 264 - 8);
    append(original, rec);
    append(original, record(9, 22));
    append(original, chunk_header(300, 200, 1));
    append(original, record(0, 4));
    original.resize(original.size() + 200, 0x77);
    {
        Networker intact;
        EXPECT_GE(follow(intact, original, 0, original.size()), 5);
    }
    for (int round = 0; round < 500; ++round) {
        Bytes s = original;
        for (int k = 0; k < 2; ++k)
            s[random() % s.size()] = uint8_t(random() % 3 == 0 ? 0 : random());
        Networker filter;
        follow(filter, s, 0, 1 + random() % s.size());
    }
}

}  // namespace sq_filter_networker_test
