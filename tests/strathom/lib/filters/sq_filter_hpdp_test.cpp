// HP Data Protector filter judged on blocks and records built here.
#include <gtest/gtest.h>

#include "filters/sq_filter_hpdp.h"
#include "vendor_filter_harness.h"

namespace sq_filter_hpdp_test {

using namespace vendor_test;

namespace {

// A block header of `block_size`, with an extension when `used` is not 0; 120 bytes
// so that the extension words are present.
Bytes block_header(uint32_t block_size, uint32_t used = 0, uint32_t data = 0, uint32_t version = 1000) {
    Bytes h(120, 0);
    put_text(h, 0, "nNBSABCD");
    put_be32(h, 32, version);
    put_be32(h, 40, block_size);
    if (used != 0) {
        put_be32(h, 80, 0xBBBBBBBB);
        put_text(h, 84, "ABCD");
        put_be32(h, 108, used);
        put_be32(h, 112, data);
    }
    return h;
}

Bytes record(uint32_t record_type, uint32_t length, uint32_t version = 1002) {
    Bytes h(120, 0x11);
    put_be32(h, 0, 0xAAAAAAAA);
    put_be32(h, 4, record_type);
    put_be32(h, 12, version);
    put_be32(h, 20, length);
    return h;
}

// Puts the handle at `remaining` bytes left in a block (of 8192 + 80 + 144 bytes and
// more) through a block header with an extension.
void enter_block(Filter &filter, uint32_t block_size, uint32_t used = 0, uint32_t data = 0) {
    const sq_filter_header_result r = filter.judge(block_header(block_size, used, data));
    ASSERT_TRUE(is_metadata(r));
}

}  // namespace

TEST(HpdpFilter, Registration) {
    Filter filter(sq_filter_hpdp_fill);
    expect_registration(filter.registration(), "hpdp", 14, "V6.0", 1, Bytes{'n', 'N', 'B', 'S', 'A', 'B', 'C', 'D'},
                        120);
    EXPECT_EQ(filter.magic_offset(Bytes(120), 0), 0);
    EXPECT_EQ(filter.registration().get_magic_offset(nullptr, nullptr, nullptr, 0, Bytes(8).data(), 8), -1);
    EXPECT_EQ(filter.advance(4096), 0u);
}

TEST(HpdpFilter, BlockHeaderWithoutExtensionCoversTheBlock) {
    Filter filter(sq_filter_hpdp_fill);
    const sq_filter_header_result r = filter.judge(block_header(65536));
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 65456u);
    EXPECT_EQ(r.next_header_offset, 65456);
    // Remaining is 0: no record fits any more.
    EXPECT_EQ(filter.judge(record(0, 8)).code, SQ_FILTER_HEADER_NONE);
}

TEST(HpdpFilter, BlockSizeLimits) {
    for (uint32_t size : {8191u, 1048577u, 0u}) {
        Filter filter(sq_filter_hpdp_fill);
        EXPECT_EQ(filter.judge(block_header(size)).code, SQ_FILTER_HEADER_NONE) << size;
    }
    for (uint32_t size : {8192u, 1048576u}) {
        Filter filter(sq_filter_hpdp_fill);
        EXPECT_TRUE(is_metadata(filter.judge(block_header(size)))) << size;
    }
    Filter filter(sq_filter_hpdp_fill);
    EXPECT_EQ(filter.judge(block_header(65536, 0, 0, 999)).code, SQ_FILTER_HEADER_NONE);
    EXPECT_EQ(filter.judge(block_header(65536), 0, 119, 0).code, SQ_FILTER_HEADER_PARTIAL);
}

TEST(HpdpFilter, ExtendedBlockWithRecordsAndTrailingPart) {
    Filter filter(sq_filter_hpdp_fill);
    const uint32_t size = 8196;  // leaves the records a multiple of 8 before the tail
    // Used length 1000, data length 900: a 100-byte tail after the last record.
    sq_filter_header_result r = filter.judge(block_header(size, 1000, 900));
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 144u);
    EXPECT_EQ(r.next_header_offset, 144);
    uint32_t remaining = size - 224;

    // A record of length 100 (kind 3): a 4-byte padding marker, 104 bytes used.
    r = filter.judge(record(0, 100));
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 100u);
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_PADDING);
    EXPECT_EQ(r.marker_offset, 100);
    EXPECT_EQ(r.marker_length, 4u);
    EXPECT_EQ(r.next_header_offset, 104);
    remaining -= 104;

    // A file-data record (kind 5): only its 88-byte header is metadata.
    const uint32_t data_record = remaining - 100;
    r = filter.judge(record(2, data_record));
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 88u);
    EXPECT_EQ(r.next_header_offset, int64_t(data_record));
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_NONE);
    remaining -= data_record;
    ASSERT_EQ(remaining, 100u);

    // Remaining equals the trailing length: the next position is the 100-byte tail.
    Bytes tail(120, 0x42);
    r = filter.judge(tail);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 100u);
    EXPECT_EQ(r.next_header_offset, 100);
    // The handle was reset: the same bytes are no header now.
    EXPECT_EQ(filter.judge(tail).code, SQ_FILTER_HEADER_NONE);
}

TEST(HpdpFilter, RecordKinds) {
    {
        // A record of 100 bytes with 200 left: 96 remain, so a 100-byte record no longer fits.
        Filter filter(sq_filter_hpdp_fill);
        enter_block(filter, 8192, 8112 - 144 + 0, 8112 - 144);  // extension, no tail
        // Use up all but 200 bytes with one data record.
        ASSERT_TRUE(is_metadata(filter.judge(record(3, 8112 - 144 - 200))));
        ASSERT_TRUE(is_metadata(filter.judge(record(1, 100))));
        EXPECT_EQ(filter.judge(record(1, 100)).code, SQ_FILTER_HEADER_NONE);
    }
    {
        // Kind 7 (record type 5) is a boundary at its start; kind 8 (type 6) ends the block.
        Filter filter(sq_filter_hpdp_fill);
        enter_block(filter, 8192, 1000, 1000);
        sq_filter_header_result r = filter.judge(record(5, 40), 0, 120, 500);
        ASSERT_TRUE(is_metadata(r));
        EXPECT_EQ(r.boundary_flag, 1);
        EXPECT_EQ(r.boundary_offset, 500);
        EXPECT_EQ(r.header_length, 40u);
        EXPECT_EQ(r.next_header_offset, 540);
        r = filter.judge(record(6, 0), 0, 120, 540);
        ASSERT_TRUE(is_metadata(r));
        EXPECT_EQ(r.header_length, 8112u - 144 - 40);
        EXPECT_EQ(r.next_header_offset, 540 + 8112 - 144 - 40);
        // The block is over: a record needs a new block header.
        EXPECT_EQ(filter.judge(record(0, 8)).code, SQ_FILTER_HEADER_NONE);
    }
    {
        // A kind-5 record of length 80 is refused (80 < 88); record version 1002 is required.
        Filter filter(sq_filter_hpdp_fill);
        enter_block(filter, 8192, 1000, 1000);
        EXPECT_EQ(filter.judge(record(2, 80)).code, SQ_FILTER_HEADER_NONE);
        enter_block(filter, 8192, 1000, 1000);
        EXPECT_EQ(filter.judge(record(3, 79)).code, SQ_FILTER_HEADER_NONE);
        enter_block(filter, 8192, 1000, 1000);
        EXPECT_EQ(filter.judge(record(0, 8, 1001)).code, SQ_FILTER_HEADER_NONE);
        enter_block(filter, 8192, 1000, 1000);
        EXPECT_EQ(filter.judge(record(4, 8)).code, SQ_FILTER_HEADER_NONE);  // no kind for type 4
        enter_block(filter, 8192, 1000, 1000);
        EXPECT_EQ(filter.judge(record(0, 0xFFFFFFFF)).code, SQ_FILTER_HEADER_NONE);
    }
}

TEST(HpdpFilter, PrefixBeforeBlockHeaderAndBadExtensions) {
    Filter filter(sq_filter_hpdp_fill);
    Bytes prefix(80, 0x33);
    append(prefix, block_header(8192));
    const sq_filter_header_result r = filter.judge(prefix);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 80u);
    EXPECT_EQ(r.next_header_offset, 80);
    // An extension alone is no header; used < data length or used beyond the block is refused.
    Bytes extension = block_header(8192, 10, 5);
    extension.erase(extension.begin(), extension.begin() + 80);
    extension.resize(120, 0);
    EXPECT_EQ(filter.judge(extension).code, SQ_FILTER_HEADER_NONE);
    EXPECT_EQ(filter.judge(block_header(8192, 100, 200)).code, SQ_FILTER_HEADER_NONE);
    EXPECT_EQ(filter.judge(block_header(8192, 8113, 8113)).code, SQ_FILTER_HEADER_NONE);
    EXPECT_TRUE(is_metadata(filter.judge(block_header(8192, 8112, 8112))));
}

}  // namespace sq_filter_hpdp_test
