// CommVault, Luminex and NetApp dump filters judged on headers built here.
#include <gtest/gtest.h>

#include "filters/sq_filter_commvault.h"
#include "filters/sq_filter_luminex.h"
#include "filters/sq_filter_netappdump.h"
#include "vendor_filter_harness.h"

namespace sq_filter_commvault_test {

using namespace vendor_test;

namespace {

// Builds a 96-byte header with big-endian words. Bytes not named stay zero, and the refusal test
// relies on that for bytes 65 to 67. The alternative length at 36 matters to the filter when the
// length at 40 is 0.
Bytes commvault_header(uint32_t type, uint32_t length, uint32_t alternative = 0, uint32_t flags = 0) {
    Bytes h(96, 0);
    put_text(h, 0, "TAGHD01");
    put_be32(h, 32, type);
    put_be32(h, 36, alternative);
    put_be32(h, 40, length);
    put_be32(h, 56, flags);
    return h;
}

// Builds the 24-byte header that precedes each data run. The registered magic is the second text,
// at offset 12, not the one at offset 0, though the filter checks both.
Bytes luminex_header(uint32_t previous, uint32_t length) {
    Bytes h(24, 0);
    put_text(h, 0, "1XENIMUL");
    put_be32(h, 8, previous);
    put_text(h, 12, "LUMINEX1");
    put_be32(h, 20, length);
    return h;
}

// A dump record of `type` whose words sum to 84446 (word 255 balances the sum).
Bytes dump_record(uint32_t type, uint32_t count, uint64_t file_size = 0, uint32_t sum = SQ_FILTER_NETAPPDUMP_CHECKSUM) {
    Bytes r(1024, 0);
    put_be32(r, 0, type);
    put_be32(r, 24, SQ_FILTER_NETAPPDUMP_MAGIC);
    put_be64(r, 40, file_size);
    put_be32(r, 160, count);
    uint32_t total = 0;
    for (size_t i = 0; i < 1020; i += 4)
        total += uint32_t(r[i]) << 24 | uint32_t(r[i + 1]) << 16 | uint32_t(r[i + 2]) << 8 | r[i + 3];
    // The unsigned subtraction wraps modulo 2^32, so a large file size that drives the total above
    // the wanted sum still balances. For type 2, count 2, size 1500 and the magic 0xEA6C (60012),
    // the total is 61516 and the last word becomes 22930.
    put_be32(r, 1020, sum - total);
    return r;
}

}  // namespace

TEST(CommVaultFilter, Registration) {
    Filter filter(sq_filter_commvault_fill);
    expect_registration(filter.registration(), "commvault", 11, "v6.1.0", 1,
                        Bytes{'T', 'A', 'G', 'H', 'D', '0', '1', 0}, 96);
    // This filter keeps no state between headers, so there is no handle, unlike the Luminex and
    // NetApp filters, which remember earlier headers.
    EXPECT_EQ(filter.handle(), nullptr);
    // Eight zero bytes suffice: the answer is the offset of the magic within a header, and the
    // content is not compared here.
    EXPECT_EQ(filter.magic_offset(Bytes(8), 0), 0);
    EXPECT_EQ(filter.registration().get_magic_offset(nullptr, nullptr, nullptr, 0, nullptr, 0), -1);
    EXPECT_EQ(filter.advance(100), 0u);
}

TEST(CommVaultFilter, HeaderTypesGiveLengthsAndBoundaries) {
    struct Case {
        uint32_t type, length, alternative, flags;
        uint32_t header_length;
        int64_t next;
        bool boundary;
    };
    // The expected values are relative to the header's start. Type 2 keeps its data out of the
    // metadata, so length 4096 gives a 96-byte header but a next header at 96 + 4096 = 4192. In
    // the other rows the data is added to the header length itself.
    const Case cases[] = {
        {1, 1000, 0, 0, 1096, 1096, false},     // the data is metadata too
        {2, 4096, 0, 7, 96, 4192, true},        // file data ending a file
        {2, 4096, 0, 0, 96, 4192, false},       // file data, more to come
        {128, 500, 0, 0, 596, 596, true},       // ends a file
        {1, 0, 300, 0, 396, 396, false},        // the alternative length stands in for 0
        {5, 0, 0, 0, 96, 96, false},            // no data
        {1, 65536, 0, 0, 96 + 65536, 96 + 65536, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " length " << c.length);
        Filter filter(sq_filter_commvault_fill);
        // The 100 filler bytes put the header at a non-zero position, so a result counted from the
        // header instead of the stream start would fail. The payload is left out, as the lengths
        // come from the header alone.
        Bytes stream(100, 0xEE);
        append(stream, commvault_header(c.type, c.length, c.alternative, c.flags));
        const sq_filter_header_result r = filter.judge(stream, 100);
        ASSERT_TRUE(is_metadata(r));
        EXPECT_EQ(r.header_length, c.header_length);
        EXPECT_EQ(r.next_header_offset, 100 + c.next);
        EXPECT_EQ(r.boundary_flag, c.boundary ? 1 : 0);
        if (c.boundary) {
            EXPECT_EQ(r.boundary_offset, 100 + c.next);
        }
        EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_NONE);
    }
}

TEST(CommVaultFilter, RefusesMalformedHeaders) {
    Filter filter(sq_filter_commvault_fill);
    Bytes bad_magic = commvault_header(1, 10);
    bad_magic[6] = '2';
    EXPECT_EQ(filter.judge(bad_magic).code, SQ_FILTER_HEADER_NONE);
    EXPECT_TRUE(filter.log().has("Encountered unexpected CommVault header format. No data loss occurred. "
                                 "Dedupe performance may be impacted."));
    // These bytes must be zero. Each gets a fresh header, so every one is shown to cause a refusal
    // by itself.
    for (size_t at : {65, 66, 67}) {
        Bytes h = commvault_header(1, 10);
        h[at] = 1;
        EXPECT_EQ(filter.judge(h).code, SQ_FILTER_HEADER_NONE) << at;
    }
    // The malformed-field text differs from the bad-magic text above. Clearing the log makes sure
    // it comes from the two length checks below and not from the loop.
    filter.log().clear();
    // 65537 is one past the largest length accepted above, 65536.
    EXPECT_EQ(filter.judge(commvault_header(1, 65537)).code, SQ_FILTER_HEADER_NONE);
    // With length 0 the alternative length is used and must obey the limit too. Added to 96 in 32
    // bits, 0xFFFFFFFF would wrap to 95.
    EXPECT_EQ(filter.judge(commvault_header(1, 0, 0xFFFFFFFF)).code, SQ_FILTER_HEADER_NONE);
    EXPECT_TRUE(filter.log().has("Filter encountered unexpected CommVault header format. No data loss occurred. "
                                 "Dedupe performance may be impacted."));
    // 95 bytes are not enough to judge.
    const Bytes h = commvault_header(1, 10);
    EXPECT_EQ(filter.judge(h, 0, 95, 0).code, SQ_FILTER_HEADER_PARTIAL);
    sq_filter_header_result result;
    // A direct call, past the harness, with a null buffer said to hold 96 bytes. That is a failed
    // call, which is a different answer from a refused header.
    EXPECT_EQ(filter.registration().process_header(nullptr, nullptr, &result, nullptr, 0, nullptr, 96),
              SQ_FILTER_FAILED);
}

TEST(LuminexFilter, Registration) {
    Filter filter(sq_filter_luminex_fill);
    expect_registration(filter.registration(), "luminex", 26, "v1.0.1.6", 1,
                        Bytes{'L', 'U', 'M', 'I', 'N', 'E', 'X', '1'}, 24);
    EXPECT_EQ(filter.magic_offset(Bytes(24), 12), 12);
    // Same position and size as the line before, but null pointers in place of what the harness
    // passes: the answer changes from 12 to -1.
    EXPECT_EQ(filter.registration().get_magic_offset(nullptr, nullptr, nullptr, 12, Bytes(24).data(), 24), -1);
    EXPECT_EQ(filter.advance(10), 0u);
    EXPECT_EQ(filter.registration().advance_offsets(nullptr, nullptr, nullptr, 10), SQ_FILTER_FAILED);
}

TEST(LuminexFilter, HeadersChainByThePreviousLength) {
    Filter filter(sq_filter_luminex_fill);
    // The first header may name any previous length.
    Bytes stream = luminex_header(7, 1000);
    // Fills the 1000 data bytes the first header announces, so the second header lands at 24 +
    // 1000 = 1024, where the chain expects it.
    stream.resize(24 + 1000, 0x55);
    append(stream, luminex_header(1000, 262144));
    // Only the 24 header bytes are offered, which is enough to compute the next position.
    sq_filter_header_result r = filter.judge(stream, 0, 24, 0);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 24u);
    EXPECT_EQ(r.next_header_offset, 1024);
    r = filter.judge(stream, 1024);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.next_header_offset, 1024 + 24 + 262144);

    // A header that names another previous length is refused; the handle keeps 262144.
    EXPECT_EQ(filter.judge(luminex_header(1000, 10)).code, SQ_FILTER_HEADER_NONE);
    EXPECT_TRUE(filter.log().has("Filter encountered unexpected Luminex header format. No data loss occurred. "
                                 "Dedupe performance may be impacted."));
    EXPECT_TRUE(is_metadata(filter.judge(luminex_header(262144, 10))));
}

TEST(LuminexFilter, RefusesMalformedHeaders) {
    {
        Filter filter(sq_filter_luminex_fill);
        // The limit of 262144 holds for both fields: first the length, then the previous length,
        // is one too large.
        EXPECT_EQ(filter.judge(luminex_header(0, 262145)).code, SQ_FILTER_HEADER_NONE);
        EXPECT_EQ(filter.judge(luminex_header(262145, 0)).code, SQ_FILTER_HEADER_NONE);
        // Still nothing known: a good header is accepted whatever its previous length.
        EXPECT_TRUE(is_metadata(filter.judge(luminex_header(99, 0))));
    }
    Filter filter(sq_filter_luminex_fill);
    Bytes h = luminex_header(0, 10);
    // The leading text is checked as well, even though the magic at offset 12 is intact.
    h[0] = '2';
    EXPECT_EQ(filter.judge(h).code, SQ_FILTER_HEADER_NONE);
    EXPECT_TRUE(filter.log().has("Encountered unexpected Luminex header format. No data loss occurred. "
                                 "Dedupe performance may be impacted."));
    EXPECT_EQ(filter.judge(luminex_header(0, 10), 0, 23, 0).code, SQ_FILTER_HEADER_PARTIAL);
}

TEST(NetAppDumpFilter, Registration) {
    Filter filter(sq_filter_netappdump_fill);
    expect_registration(filter.registration(), "netappdump", 21, "7.2.4", 1, Bytes{0x00, 0x00, 0xEA, 0x6C}, 1024);
    EXPECT_EQ(filter.magic_offset(Bytes(1024), 24), 24);
    EXPECT_EQ(filter.registration().get_magic_offset(nullptr, nullptr, nullptr, 24, Bytes(30).data(), 30), -1);
}

TEST(NetAppDumpFilter, InodeFileEndsWithinItsBlocks) {
    Filter filter(sq_filter_netappdump_fill);
    // An inode record for a 1500-byte file followed by 2 data blocks.
    Bytes stream(8, 0);
    append(stream, dump_record(2, 2, 1500));
    const sq_filter_header_result r = filter.judge(stream, 8);
    ASSERT_TRUE(is_metadata(r));
    // End of the record and start of the file data. The two blocks hold 2048 bytes, of which the
    // file uses 1500, leaving 2048 - 1500 = 548 bytes of padding before the next header at 3080.
    const int64_t e = 8 + 1024;
    EXPECT_EQ(r.header_length, 1024u);
    EXPECT_EQ(r.boundary_flag, 1);
    EXPECT_EQ(r.boundary_offset, e + 1500);
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_PADDING);
    EXPECT_EQ(r.marker_offset, e + 1500);
    EXPECT_EQ(r.marker_length, 548u);
    EXPECT_EQ(r.next_header_offset, e + 2048);
}

TEST(NetAppDumpFilter, FileDataCountsAcrossAddressRecords) {
    Filter filter(sq_filter_netappdump_fill);
    // 5000 bytes: an inode record with 3 blocks, then an address record with 2.
    sq_filter_header_result r = filter.judge(dump_record(2, 3, 5000));
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.boundary_flag, 0);
    EXPECT_EQ(r.next_header_offset, 1024 + 3072);
    r = filter.judge(dump_record(4, 2, 5000));
    ASSERT_TRUE(is_metadata(r));
    // The second record supplies the missing 1928 bytes of its 2048, so the file ends at 2952 and
    // 120 bytes of padding follow.
    EXPECT_EQ(r.boundary_offset, 1024 + (5000 - 3072));
    EXPECT_EQ(r.marker_length, uint32_t(5 * 1024 - 5000));
    // The file is complete: the next inode starts counting afresh, and an exact fit has no padding.
    r = filter.judge(dump_record(2, 1, 1024));
    EXPECT_EQ(r.boundary_offset, 2048);
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_NONE);
}

TEST(NetAppDumpFilter, OtherRecordTypes) {
    Filter filter(sq_filter_netappdump_fill);
    // Tape and bits records carry no count: the word at 160 is ignored.
    for (uint32_t type : {1u, 5u}) {
        const sq_filter_header_result r = filter.judge(dump_record(type, 9));
        ASSERT_TRUE(is_metadata(r));
        // If the count of 9 were used, the next header would be at 1024 + 9216 instead.
        EXPECT_EQ(r.next_header_offset, 1024);
        EXPECT_EQ(r.boundary_flag, 0);
    }
    // Type 3 does use its count: 4 blocks give 4096 bytes, and the boundary falls at their end,
    // with no file size needed.
    const sq_filter_header_result r = filter.judge(dump_record(3, 4));
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.next_header_offset, 1024 + 4096);
    EXPECT_EQ(r.boundary_flag, 1);
    EXPECT_EQ(r.boundary_offset, 1024 + 4096);
}

TEST(NetAppDumpFilter, RefusesBadRecordsAndResets) {
    Filter filter(sq_filter_netappdump_fill);
    EXPECT_EQ(filter.judge(dump_record(2, 1, 3000), 0, 1023, 0).code, SQ_FILTER_HEADER_PARTIAL);
    EXPECT_TRUE(is_metadata(filter.judge(dump_record(2, 1, 3000))));
    // A wrong word sum is refused and resets the handle: the address record that
    // follows counts from 0 again and so does not reach the file's end.
    EXPECT_EQ(filter.judge(dump_record(4, 1, 3000, 84445)).code, SQ_FILTER_HEADER_NONE);
    // After the reset only 2048 of 3000 bytes are counted. Had the earlier 1024 been kept, the
    // total of 3072 would have passed the file size and set a boundary.
    sq_filter_header_result r = filter.judge(dump_record(4, 2, 3000));
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.boundary_flag, 0);

    EXPECT_EQ(filter.judge(dump_record(0, 1)).code, SQ_FILTER_HEADER_NONE);
    EXPECT_EQ(filter.judge(dump_record(8, 1)).code, SQ_FILTER_HEADER_NONE);
    // A count this large times 1024 is 2^41, which would wrap to 0 in 32-bit arithmetic.
    EXPECT_EQ(filter.judge(dump_record(3, 0x80000000u)).code, SQ_FILTER_HEADER_NONE);
    Bytes no_magic = dump_record(3, 1);
    no_magic[27] ^= 1;
    no_magic[1023] ^= 1;  // keep the sum
    EXPECT_EQ(filter.judge(no_magic).code, SQ_FILTER_HEADER_NONE);
    // Data seen beyond the file size, and padding beyond 32 bits, are refused.
    EXPECT_TRUE(is_metadata(filter.judge(dump_record(2, 2, 4096))));
    // The inode record before it already counted 2048 bytes, more than the 1000 this record claims
    // for the whole file.
    EXPECT_EQ(filter.judge(dump_record(4, 1, 1000)).code, SQ_FILTER_HEADER_NONE);
    EXPECT_EQ(filter.judge(dump_record(2, 0x7FFFFFFF, 1)).code, SQ_FILTER_HEADER_NONE);
}

}  // namespace sq_filter_commvault_test
