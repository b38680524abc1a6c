// MTF filter judged on descriptor blocks and streams built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "filters/sq_filter_mtf.h"
#include "vendor_filter_harness.h"

namespace sq_filter_mtf_test {

using namespace vendor_test;

namespace {

uint16_t xor_words(const Bytes &b, size_t words) {
    uint16_t sum = 0;
    for (size_t i = 0; i < words; ++i)
        sum ^= uint16_t(b[2 * i] | b[2 * i + 1] << 8);
    return sum;
}

// A stream header (22 bytes) followed by `data` bytes of data.
Bytes stream(const char *id, uint64_t length, size_t data, uint16_t file_system = 0, uint16_t media = 0) {
    Bytes s(22, 0);
    put_text(s, 0, id);
    put_le16(s, 4, file_system);
    put_le16(s, 6, media);
    put_le64(s, 8, length);
    put_le16(s, 20, xor_words(s, 10));
    s.resize(22 + data, 0x5A);
    return s;
}

// A descriptor block with `first_stream` bytes before its first stream.
Bytes descriptor(const char *id, uint16_t first_stream, uint8_t string_type = 1) {
    Bytes d(first_stream < 52 ? 52 : first_stream, 0);
    put_text(d, 0, id);
    put_le16(d, 8, first_stream);
    d[48] = string_type;
    put_le16(d, 50, xor_words(d, 25));
    return d;
}

}  // namespace

TEST(MtfFilter, Registration) {
    Filter filter(sq_filter_mtf_fill);
    expect_registration(filter.registration(), "mtf", 22, "1.x", 1, Bytes{'S', 'T', 'A', 'N'}, 55);
    EXPECT_EQ(filter.handle(), nullptr);
    EXPECT_EQ(filter.magic_offset(Bytes(4), 0), 0);
    EXPECT_EQ(filter.registration().get_magic_offset(nullptr, nullptr, nullptr, 0, nullptr, 0), -1);
}

TEST(MtfFilter, IdentifierTableIsSortedAndComplete) {
    const char *ids[] = {"ADAT", "CFIL", "CPAD", "CRPT", "CSUM", "DIRB", "EOTM", "ESET", "ESPB", "FDD2", "FILE", "FNAM",
                         "MAP2", "MFID", "NACL", "NTEA", "NTED", "NTOI", "NTPR", "NTQP", "NTQU", "NTRP", "OTCP", "PNAM",
                         "SFMB", "SMP2", "SPAD", "SPAR", "SSET", "STAN", "TAPE", "TFDD", "TSMP", "VOLB"};
    const int descriptors[] = {1, 5, 6, 7, 8, 10, 24, 28, 30, 33};
    for (int i = 0; i < 34; ++i) {
        int klass = -1;
        EXPECT_EQ(sq_filter_mtf_identifier(reinterpret_cast<const uint8_t *>(ids[i]), &klass), i) << ids[i];
        const bool descriptor = std::find(std::begin(descriptors), std::end(descriptors), i) != std::end(descriptors);
        EXPECT_EQ(klass, descriptor ? SQ_FILTER_MTF_DESCRIPTOR : SQ_FILTER_MTF_STREAM) << ids[i];
    }
    EXPECT_EQ(sq_filter_mtf_identifier(reinterpret_cast<const uint8_t *>("STAM"), nullptr), -1);
    EXPECT_EQ(sq_filter_mtf_identifier(reinterpret_cast<const uint8_t *>("ZZZZ"), nullptr), -1);
    EXPECT_EQ(sq_filter_mtf_identifier(reinterpret_cast<const uint8_t *>("AAAA"), nullptr), -1);
}

TEST(MtfFilter, StandardStreamThenPadding) {
    Filter filter(sq_filter_mtf_fill);
    Bytes s = stream("STAN", 4000, 4000);
    append(s, stream("SPAD", 30, 30));
    append(s, descriptor("FILE", 60));
    // The STAN header is metadata, the boundary and next header at the end of its data.
    sq_filter_header_result r = filter.judge(s, 0);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 22u);
    EXPECT_EQ(r.boundary_flag, 1);
    EXPECT_EQ(r.boundary_offset, 4022);
    EXPECT_EQ(r.next_header_offset, 4022);
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_NONE);
    // The SPAD: its header is metadata and its data padding.
    r = filter.judge(s, 4022);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 22u);
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_PADDING);
    EXPECT_EQ(r.marker_offset, 4022 + 22);
    EXPECT_EQ(r.marker_length, 30u);
    EXPECT_EQ(r.next_header_offset, 4022 + 52);
    EXPECT_EQ(r.boundary_flag, 0);
}

TEST(MtfFilter, DescriptorWithStreamsUpToTheFileData) {
    Filter filter(sq_filter_mtf_fill);
    Bytes s = descriptor("FILE", 100);
    append(s, stream("NACL", 50, 50));
    append(s, stream("STAN", 1000, 1000));
    append(s, stream("CSUM", 4, 4));
    append(s, stream("STAN", 8, 8));
    const sq_filter_header_result r = filter.judge(s, 0, s.size(), 7);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 194u);  // 100 + 72 + 22
    EXPECT_EQ(r.boundary_flag, 1);
    EXPECT_EQ(r.boundary_offset, 7 + 1194);
    // The checksum stream after the data is further metadata; the next STAN ends the walk.
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_METADATA);
    EXPECT_EQ(r.marker_offset, 7 + 1194);
    EXPECT_EQ(r.marker_length, 26u);
    EXPECT_EQ(r.next_header_offset, 7 + 1194 + 26);

    // With the bytes ending inside the data, the walk still reports the data it found.
    const sq_filter_header_result cut = filter.judge(s, 0, 300, 0);
    ASSERT_TRUE(is_metadata(cut));
    EXPECT_EQ(cut.header_length, 194u);
    EXPECT_EQ(cut.next_header_offset, 1194);
    EXPECT_EQ(cut.marker_type, SQ_FILTER_MARKER_NONE);
}

TEST(MtfFilter, HeadersOnlyAndVariableStreams) {
    Filter filter(sq_filter_mtf_fill);
    // Descriptor blocks and header-only streams: metadata up to where the bytes run out.
    Bytes s = descriptor("SSET", 60);
    append(s, stream("SPAD", 0, 0));
    const sq_filter_header_result r = filter.judge(s, 0);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 82u);
    EXPECT_EQ(r.next_header_offset, 82);
    EXPECT_EQ(r.boundary_flag, 0);

    // A variable-length STAN part that is not the last has no boundary; its last part has one.
    sq_filter_header_result v = filter.judge(stream("STAN", 100, 0, 0, 0x2), 0, 22, 0);
    ASSERT_TRUE(is_metadata(v));
    EXPECT_EQ(v.boundary_flag, 0);
    EXPECT_EQ(v.next_header_offset, 122);
    v = filter.judge(stream("STAN", 100, 0, 0, 0x6), 0, 22, 0);
    EXPECT_EQ(v.boundary_flag, 1);
    // Sparse streams keep their 8-byte prefix as metadata.
    v = filter.judge(stream("SPAR", 108, 0, 0x8), 0, 22, 0);
    ASSERT_TRUE(is_metadata(v));
    EXPECT_EQ(v.header_length, 30u);
    EXPECT_EQ(v.boundary_offset, 130);
    EXPECT_EQ(filter.judge(stream("TSMP", 7, 0), 0, 22, 0).code, SQ_FILTER_HEADER_NONE);
    v = filter.judge(stream("TSMP", 8, 8), 0, 30, 0);
    EXPECT_EQ(v.header_length, 30u);  // only header: the walk runs out of bytes after it
    EXPECT_EQ(v.boundary_flag, 0);
}

TEST(MtfFilter, PaddingBlocks) {
    Filter filter(sq_filter_mtf_fill);
    // An ESPB with offset 52 is accepted; any other block with offset 52 is refused.
    Bytes espb = descriptor("ESPB", 52);
    EXPECT_TRUE(is_metadata(filter.judge(espb, 0)));
    EXPECT_EQ(filter.judge(descriptor("FILE", 52), 0).code, SQ_FILTER_HEADER_NONE);
    EXPECT_EQ(filter.judge(descriptor("FILE", 51), 0).code, SQ_FILTER_HEADER_NONE);
    // A longer ESPB: its first 52 bytes are metadata, the rest padding.
    const sq_filter_header_result r = filter.judge(descriptor("ESPB", 512), 0, 60, 0);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 52u);
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_PADDING);
    EXPECT_EQ(r.marker_offset, 52);
    EXPECT_EQ(r.marker_length, 460u);
    EXPECT_EQ(r.next_header_offset, 512);
    // After data, an ESPB ends the walk.
    Bytes s = stream("STAN", 10, 10);
    append(s, descriptor("ESPB", 100));
    const sq_filter_header_result d = filter.judge(s, 0);
    EXPECT_EQ(d.next_header_offset, 32);
    EXPECT_EQ(d.marker_type, SQ_FILTER_MARKER_NONE);
}

TEST(MtfFilter, ZeroBytesBeforeAnIdentifier) {
    Filter filter(sq_filter_mtf_fill);
    for (size_t zeros = 0; zeros <= 4; ++zeros) {
        Bytes s(zeros, 0);
        append(s, stream("STAN", 10, 10));
        const sq_filter_header_result r = filter.judge(s, 0);
        if (zeros <= 3) {
            ASSERT_TRUE(is_metadata(r)) << zeros;
            EXPECT_EQ(r.header_length, zeros + 22) << zeros;
        } else {
            EXPECT_EQ(r.code, SQ_FILTER_HEADER_NONE);
        }
    }
}

TEST(MtfFilter, RefusesMalformedStructures) {
    Filter filter(sq_filter_mtf_fill);
    struct Case {
        const char *what;
        Bytes bytes;
        uint32_t code;
    };
    Bytes bad_checksum = stream("STAN", 10, 10);
    bad_checksum[20] ^= 1;
    Bytes bad_block_checksum = descriptor("FILE", 60);
    bad_block_checksum[50] ^= 1;
    Bytes huge = stream("STAN", uint64_t(INT64_MAX), 0);
    const Bytes stan = stream("STAN", 10, 10);
    const Bytes file = descriptor("FILE", 60);
    const Case cases[] = {
        {"stream checksum", bad_checksum, SQ_FILTER_HEADER_NONE},
        {"block checksum", bad_block_checksum, SQ_FILTER_HEADER_NONE},
        {"string type 3", descriptor("FILE", 60, 3), SQ_FILTER_HEADER_NONE},
        {"length 2^63-1", huge, SQ_FILTER_HEADER_NONE},
        {"file-system bit 4", stream("STAN", 10, 10, 0x10), SQ_FILTER_HEADER_NONE},
        {"sparse bit on data STAN", stream("STAN", 10, 10, 0x8), SQ_FILTER_HEADER_NONE},
        {"sparse bit on empty STAN", stream("STAN", 0, 0, 0x8), SQ_FILTER_HEADER_METADATA},
        {"empty STAN", stream("STAN", 0, 0), SQ_FILTER_HEADER_NONE},
        {"empty NACL", stream("NACL", 0, 0), SQ_FILTER_HEADER_NONE},
        {"media 128", stream("STAN", 10, 10, 0, 128), SQ_FILTER_HEADER_NONE},
        {"media end without variable", stream("STAN", 10, 10, 0, 0x4), SQ_FILTER_HEADER_NONE},
        {"unknown identifier", stream("XXXX", 10, 10), SQ_FILTER_HEADER_NONE},
        {"SPAD beyond 32 bits", stream("SPAD", 0x100000000ull, 0), SQ_FILTER_HEADER_NONE},
        {"short stream header", Bytes(stan.begin(), stan.begin() + 21), SQ_FILTER_HEADER_PARTIAL},
        {"six bytes", Bytes{'S', 'T', 'A', 'N', 0, 0}, SQ_FILTER_HEADER_PARTIAL},
        {"short block", Bytes(file.begin(), file.begin() + 51), SQ_FILTER_HEADER_PARTIAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(filter.judge(c.bytes, 0).code, c.code) << c.what;
    // A structure whose end lies beyond 32 bits of header length is not reported whole.
    Bytes big = descriptor("FILE", 60);
    append(big, stream("NACL", 0x100000000ull, 0));
    EXPECT_EQ(filter.judge(big, 0).code, SQ_FILTER_HEADER_NONE);
    sq_filter_header_result result;
    EXPECT_EQ(filter.registration().process_header(nullptr, nullptr, &result, nullptr, 0, nullptr, 10),
              SQ_FILTER_FAILED);
}

}  // namespace sq_filter_mtf_test
