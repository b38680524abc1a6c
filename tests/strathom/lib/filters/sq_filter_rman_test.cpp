// Oracle RMAN filters judged on database blocks built here.
#include <gtest/gtest.h>

#include "filters/sq_filter_rman.h"
#include "vendor_filter_harness.h"

namespace sq_filter_rman_test {

using namespace vendor_test;

namespace {

// Gives the format byte that stands at offset 1 of a block. Sizes outside the four listed fall
// through to 0xE2, so 32768 needs no case of its own, and a wrong size goes unnoticed here.
uint8_t format_of(uint32_t size) {
    switch (size) {
    case 2048: return 0x62;
    case 4096: return 0x82;
    case 8192: return 0xA2;
    case 16384: return 0xC2;
    default: return 0xE2;
    }
}

// Recipe for one block. The defaults give a consistent data block, so a test sets only the field
// whose effect it checks.
struct BlockSpec {
    uint32_t size = 8192;
    uint8_t type = 6;
    uint16_t change = 0x1234;
    uint8_t flags = 0;
    bool checksum = false;        // set flag bit 2 and make the words XOR to 0
    size_t directory = 104;       // where FF FF lies (0: none)
    // Stored in the 4 bytes before FF FF, and like free_space left out when directory is 0.
    uint32_t selector = 0x00010100;
    uint16_t free_space = 3000;
    bool bad_tail = false;
};

// Builds the block over a 0x3C filler, so FF FF turns up only where the spec puts it. A non-zero
// directory must be at least 4, because the selector is written in front of it.
Bytes block(const BlockSpec &spec) {
    Bytes b(spec.size, 0x3C);
    b[0] = spec.type;
    b[1] = format_of(spec.size);
    b[2] = b[3] = 0;
    b[8] = uint8_t(spec.change >> 8);
    b[9] = uint8_t(spec.change);
    b[15] = uint8_t(spec.flags | (spec.checksum ? 0x04 : 0));
    if (spec.directory != 0) {
        // With the default directory of 104, the selector fills bytes 100 to 103, FF FF bytes 104
        // and 105, and the free space bytes 109 and 110, high byte first.
        put_be32(b, spec.directory - 4, spec.selector);
        b[spec.directory] = b[spec.directory + 1] = 0xFF;
        put_be16(b, spec.directory + 5, spec.free_space);
    }
    // The tail repeats the type and both change bytes. Type 6 and change 0x1234 give 01 06 12 34,
    // and bad_tail turns the last byte into 0x35.
    b[spec.size - 4] = 0x01;
    b[spec.size - 3] = spec.type;
    b[spec.size - 2] = b[8];
    b[spec.size - 1] = uint8_t(b[9] ^ (spec.bad_tail ? 1 : 0));
    // This step has to come last, since the sum covers the header, directory and tail written
    // above. A byte changed later makes the checksum wrong.
    if (spec.checksum) {
        // The field is zeroed so that its filler does not enter the sum. Storing the sum there
        // then brings the XOR of all words to 0.
        b[16] = b[17] = 0;
        uint16_t sum = 0;
        for (size_t i = 0; i < b.size(); i += 2)
            sum ^= uint16_t(b[i] << 8 | b[i + 1]);
        put_be16(b, 16, sum);
    }
    return b;
}

// The copies are identical, change number included, so each block's tail matches its own header.
Bytes blocks(const BlockSpec &spec, int count) {
    Bytes s;
    for (int i = 0; i < count; ++i)
        append(s, block(spec));
    return s;
}

}  // namespace

TEST(RmanFilters, Registrations) {
    struct Case {
        void (*fill)(sq_filter_registration *);
        const char *name;
        uint8_t type;
        uint8_t format;
    };
    const Case cases[] = {
        {sq_filter_rman2K_fill, "rman2K", 15, 0x62},  {sq_filter_rman4K_fill, "rman4K", 16, 0x82},
        {sq_filter_rman8K_fill, "rman8K", 17, 0xA2},  {sq_filter_rman16K_fill, "rman16K", 18, 0xC2},
        {sq_filter_rman32K_fill, "rman32K", 19, 0xE2},
    };
    for (const Case &c : cases) {
        Filter filter(c.fill);
        expect_registration(filter.registration(), c.name, c.type, "10.2.0.1.0", 1, Bytes{0x06, c.format, 0, 0},
                            32768);
        EXPECT_EQ(filter.magic_offset(Bytes(4), 0), 0);
        // A null handle gives -1 even though four bytes are at hand.
        EXPECT_EQ(filter.registration().get_magic_offset(nullptr, nullptr, nullptr, 0, Bytes(4).data(), 4), -1);
        EXPECT_EQ(filter.advance(100), 0u);
        EXPECT_EQ(filter.registration().advance_offsets(nullptr, nullptr, nullptr, 100), SQ_FILTER_FAILED);
    }
}

TEST(RmanFilters, DataBlockHeaderPaddingAndTail) {
    Filter filter(sq_filter_rman8K_fill);
    const Bytes s = blocks(BlockSpec{}, 5);
    // Four consistent blocks prove the stream; the first block's header is 120 bytes.
    sq_filter_header_result r = filter.judge(s, 0, 4 * 8192, 0);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 120u);
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_PADDING);
    EXPECT_EQ(r.marker_offset, 120);
    EXPECT_EQ(r.marker_length, 3000u);
    // The 3000 free bytes end at 3120, but the next header is the tail at 8192 - 4, so the row
    // data between them is left as ordinary data.
    EXPECT_EQ(r.next_header_offset, 8188);
    // The tail: 4 bytes of metadata; the next block follows.
    r = filter.judge(s, 8188, 4 * 8192 - 8188, 8188);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 4u);
    EXPECT_EQ(r.next_header_offset, 8192);
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_NONE);
    // Once proven, one block at hand is enough.
    r = filter.judge(s, 4 * 8192, 8192, 0);
    ASSERT_TRUE(is_metadata(r));
    // The position passed in is 0, so the tail is reported at 8188 although the block begins at
    // 32768 in s.
    EXPECT_EQ(r.next_header_offset, 8188);
}

TEST(RmanFilters, SmallBuffersWithoutChecksumNeverProve) {
    Filter filter(sq_filter_rman8K_fill);
    const Bytes s = blocks(BlockSpec{}, 8);
    // Six overlapping windows of three blocks go to the same handle. Each must be refused, which
    // shows that blocks seen in earlier calls do not add up to the four needed.
    for (size_t at = 0; at + 3 * 8192 <= s.size(); at += 8192)
        EXPECT_EQ(filter.judge(s, at, 3 * 8192, 0).code, SQ_FILTER_HEADER_NONE) << at;
    // Fewer bytes than a block: more are needed.
    EXPECT_EQ(filter.judge(s, 0, 8191, 0).code, SQ_FILTER_HEADER_PARTIAL);
    EXPECT_EQ(filter.judge(s, 0, 3, 0).code, SQ_FILTER_HEADER_PARTIAL);
}

TEST(RmanFilters, OneBlockWithAValidChecksumProves) {
    BlockSpec spec;
    spec.checksum = true;
    {
        // This filter has its own scope because a proof stays with the handle, and the broken
        // block below must meet an unproven one.
        Filter filter(sq_filter_rman8K_fill);
        EXPECT_TRUE(is_metadata(filter.judge(block(spec))));
    }
    Filter filter(sq_filter_rman8K_fill);
    Bytes broken = block(spec);
    // Byte 500 lies in the filler, away from header, directory and tail, so only the checksum is
    // upset: the words now XOR to 0x1000 instead of 0.
    broken[500] ^= 0x10;
    EXPECT_EQ(filter.judge(broken).code, SQ_FILTER_HEADER_NONE);
    // Flags above 15 before the proof.
    BlockSpec flagged;
    // 0x10 is the first value above 15. Four blocks are given, so that the flags and not a short
    // run cause the refusal.
    flagged.flags = 0x10;
    EXPECT_EQ(filter.judge(blocks(flagged, 4)).code, SQ_FILTER_HEADER_NONE);
}

TEST(RmanFilters, InconsistentBlocksReset) {
    Filter filter(sq_filter_rman8K_fill);
    BlockSpec bad;
    bad.bad_tail = true;
    // A tail that does not repeat the change-number byte resets the handle, wherever it is.
    EXPECT_EQ(filter.judge(block(bad)).code, SQ_FILTER_HEADER_NONE);
    Bytes mixed = blocks(BlockSpec{}, 2);
    append(mixed, block(bad));
    append(mixed, block(BlockSpec{}));
    EXPECT_EQ(filter.judge(mixed).code, SQ_FILTER_HEADER_NONE);
    // A block of another format in the run breaks the first-word check; a block of
    // another type is compared by its format bytes only.
    Bytes run = blocks(BlockSpec{}, 3);
    Bytes other_format = block(BlockSpec{});
    // Only the format byte changes. The tail still matches, so the refusal comes from comparing
    // this block with the first.
    other_format[1] = 0x82;
    append(run, other_format);
    EXPECT_EQ(filter.judge(run).code, SQ_FILTER_HEADER_NONE);
    BlockSpec other_type;
    // block() writes the type into the tail as well, so this block remains consistent in itself.
    other_type.type = 0x20;
    run = blocks(BlockSpec{}, 3);
    append(run, block(other_type));
    {
        // A separate handle keeps this proof away from the outer filter, which must still be
        // unproven for the steps below.
        Filter fresh(sq_filter_rman8K_fill);
        EXPECT_TRUE(is_metadata(fresh.judge(run)));
    }

    // After a proof, a block with a bad tail resets it, and the proof starts again.
    ASSERT_TRUE(is_metadata(filter.judge(blocks(BlockSpec{}, 4))));
    // The first block has been judged, so its 4-byte tail comes next, and the filter must take it
    // before another block is offered.
    ASSERT_TRUE(is_metadata(filter.judge(block(BlockSpec{}), 8188)));
    EXPECT_EQ(filter.judge(block(bad)).code, SQ_FILTER_HEADER_NONE);
    // A proven handle would accept this single good block, so the refusal shows that the bad tail
    // discarded the proof.
    EXPECT_EQ(filter.judge(block(BlockSpec{})).code, SQ_FILTER_HEADER_NONE);
}

TEST(RmanFilters, TailOnlyAfterADataBlock) {
    Filter filter(sq_filter_rman8K_fill);
    Bytes tail_first(8192, 0);
    // Type 6 is in the second byte, where a tail carries it, but this handle has not yet judged a
    // data block.
    tail_first[1] = 6;
    EXPECT_EQ(filter.judge(tail_first).code, SQ_FILTER_HEADER_NONE);
    Bytes nothing(8192, 0x3C);
    EXPECT_EQ(filter.judge(nothing).code, SQ_FILTER_HEADER_NONE);
}

TEST(RmanFilters, OtherBlockTypesArePassedOver) {
    Filter filter(sq_filter_rman8K_fill);
    BlockSpec other;
    other.type = 0x20;
    const sq_filter_header_result r = filter.judge(blocks(other, 4), 0, 4 * 8192, 100);
    // The block is skipped whole, with no separate stop at its tail: the next header is a full
    // 8192 bytes on, not 8188.
    EXPECT_EQ(r.code, SQ_FILTER_HEADER_SKIP);
    EXPECT_EQ(r.next_header_offset, 100 + 8192);
    EXPECT_EQ(r.header_length, 0u);
    // Proven: a data block next is taken alone.
    EXPECT_TRUE(is_metadata(filter.judge(block(BlockSpec{}))));
}

TEST(RmanFilters, BlockSizeFollowsTheFormatByte) {
    // The 2K filter finds a 32 KiB block: the size comes from the block's format.
    Filter filter(sq_filter_rman2K_fill);
    BlockSpec big;
    big.size = 32768;
    big.checksum = true;
    const Bytes b = block(big);
    EXPECT_EQ(filter.judge(b, 0, 32767, 0).code, SQ_FILTER_HEADER_PARTIAL);
    const sq_filter_header_result r = filter.judge(b);
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.next_header_offset, 32768 - 4);
    for (uint32_t size : {2048u, 4096u, 16384u}) {
        BlockSpec spec;
        spec.size = size;
        // The default of 3000 would not fit the smallest block, whose tail starts at 2044. With
        // 100, the free space ends at 220.
        spec.free_space = 100;
        Filter sized(sq_filter_rman32K_fill);
        const sq_filter_header_result s = sized.judge(blocks(spec, 4));
        ASSERT_TRUE(is_metadata(s)) << size;
        EXPECT_EQ(s.next_header_offset, int64_t(size) - 4) << size;
    }
}

TEST(RmanFilters, FreeSpaceRunningIntoTheTail) {
    Filter filter(sq_filter_rman8K_fill);
    BlockSpec spec;
    // This is 8069 bytes, which after the 120-byte header would end at 8189, one byte into the
    // tail at 8188. The filter then falls back to a 224-byte header without padding.
    spec.free_space = 8192 - 120 - 4 + 1;
    const sq_filter_header_result r = filter.judge(blocks(spec, 4));
    ASSERT_TRUE(is_metadata(r));
    EXPECT_EQ(r.header_length, 224u);
    EXPECT_EQ(r.marker_type, SQ_FILTER_MARKER_NONE);
    // 8068 bytes end exactly at 8188, which is still accepted.
    spec.free_space = 8192 - 120 - 4;
    Filter exact(sq_filter_rman8K_fill);
    EXPECT_EQ(exact.judge(blocks(spec, 4)).marker_length, uint32_t(8192 - 124));
}

// Calls the row header parser directly, so no proof or tail is involved. The header length depends
// on directory and selector together: at 104, selector 0x00010100 gives 120 and 0x00020800 gives
// 138. The fallback is 224 with no free space, used for an unknown selector or when FF FF is not
// at an offset the parser looks at, such as 100.
TEST(RmanFilters, RowHeaderLengths) {
    struct Case {
        size_t directory;
        uint32_t selector;
        uint32_t header_length;
        uint32_t free_length;
    };
    const Case cases[] = {
        {96, 0x00010100, 112, 77},  {104, 0x00010100, 120, 77}, {112, 0x00012C00, 214, 77},
        {120, 0x00011800, 214, 77}, {96, 0x00030200, 122, 77},  {104, 0x00020800, 138, 77},
        {120, 0x00020700, 152, 77}, {96, 0x00010101, 224, 0},   {0, 0x00010100, 224, 0},
        {100, 0x00010100, 224, 0},
    };
    for (const Case &c : cases) {
        BlockSpec spec;
        spec.directory = c.directory;
        spec.selector = c.selector;
        spec.free_space = 77;
        const Bytes b = block(spec);
        uint32_t t = 0, r = 0;
        sq_filter_rman_row_header(b.data(), &t, &r);
        EXPECT_EQ(t, c.header_length) << c.directory << " " << std::hex << c.selector;
        EXPECT_EQ(r, c.free_length) << c.directory << " " << std::hex << c.selector;
    }
    // The first offset holding FF FF counts, even when its selector is unknown.
    BlockSpec spec;
    spec.directory = 112;
    Bytes b = block(spec);
    // The selector belonging to offset 96 is the filler in bytes 92 to 95, which is unknown. The
    // search must stop there with the fallback and not go on to the directory at 112.
    b[96] = b[97] = 0xFF;
    uint32_t t = 0, r = 0;
    sq_filter_rman_row_header(b.data(), &t, &r);
    EXPECT_EQ(t, 224u);
    EXPECT_EQ(r, 0u);

    Filter filter(sq_filter_rman8K_fill);
    // Left unset, because only the return code of the call with a null handle is checked.
    sq_filter_header_result result;
    EXPECT_EQ(filter.registration().process_header(nullptr, nullptr, &result, nullptr, 0, b.data(), b.size()),
              SQ_FILTER_FAILED);
}

}  // namespace sq_filter_rman_test
