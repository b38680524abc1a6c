// The vendor filters registered by the filter library and driven by the framework
// over synthetic streams, buffer by buffer.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/errstack.h"
#include "containers/array.h"
#include "filters/sq_filter.h"
#include "filters/sq_filter_commvault.h"
#include "filters/sq_filter_hpdp.h"
#include "filters/sq_filter_library.h"
#include "filters/sq_filter_luminex.h"
#include "filters/sq_filter_mtf.h"
#include "filters/sq_filter_netappdump.h"
#include "filters/sq_filter_networker.h"
#include "filters/sq_filter_registrar.h"
#include "filters/sq_filter_rman.h"
#include "filters/sq_filter_tsm.h"
#include "vendor_filter_harness.h"

namespace sq_filter_vendor_stream_test {

using namespace vendor_test;

namespace {

// One reported region reduced to the fields the tests compare. The offset counts from the start of
// the stream, not of the buffer, so results from different buffer sizes can be compared directly.
struct Loc {
    uint32_t kind;
    uint32_t type;
    int64_t offset;
    uint64_t length;
    bool operator==(const Loc &) const = default;
};

// Lets a failed vector comparison print each region's numbers instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const Loc &l) {
    return out << "{" << l.kind << ", " << l.type << ", " << l.offset << ", " << l.length << "}";
}

class VendorStreamTest : public testing::Test {
protected:
    void SetUp() override {
        // The flag outlives each test, and es_is_initialised covers setup done elsewhere in the
        // process. The error stack is therefore started at most once from here, and TearDown
        // leaves it running while the filter library is started and finalised around each test.
        static bool errors = false;
        if (!errors && !es_is_initialised())
            es_initialise();
        errors = true;
        // A non-null result is an error. The fatal assertion then keeps the test body from running
        // on a library that did not start.
        ASSERT_EQ(sq_filter_library_initialise(), nullptr);
    }
    void TearDown() override { sq_filter_library_finalise(); }

    // Scans `stream` cut into buffers of `buffer_size` bytes with a context in `mode`;
    // the locations of each buffer, offsets made stream-relative.
    static std::vector<Loc> scan(const Bytes &stream, size_t buffer_size, int mode = SQ_FILTER_MODE_AUTO_DETECT) {
        // One context serves the whole stream, so what a filter learned in one buffer is still
        // there for the next. A fresh context per buffer would lose a header chain at each cut.
        sq_filter_t *filter = sq_filter_create(nullptr, 0, mode, 1 << 20, 20 << 20, nullptr, 0, nullptr);
        array_t *locations = array_create(sizeof(sq_filter_location));
        std::vector<Loc> all;
        // The step must be above zero or the loop would not advance. The last buffer is shorter
        // when the stream is not a multiple of it: 76372 bytes cut by 4096 end with a buffer of
        // 2644.
        for (size_t at = 0; at < stream.size(); at += buffer_size) {
            const size_t n = std::min(buffer_size, stream.size() - at);
            // The array is reused, so it is emptied first; otherwise regions from earlier buffers
            // would be collected again with the wrong base offset.
            array_set_length(locations, 0);
            // A buffer of its own, so that a sanitizer build catches any read past it.
            const Bytes buffer(stream.begin() + long(at), stream.begin() + long(at + n));
            sq_filter_find_next(filter, buffer.data(), n, locations);
            for (uwide i = 0; i < array_get_length(locations); ++i) {
                const auto *l = static_cast<const sq_filter_location *>(array_get(locations, i));
                // Partial regions depend on where the stream is cut, so they are dropped to keep
                // results comparable between buffer sizes.
                if (l->kind != SQ_FILTER_LOCATION_PARTIAL)
                    all.push_back({l->kind, l->filter_type, int64_t(at) + l->offset, l->length});
            }
        }
        array_destroy(locations);
        sq_filter_destroy(filter);
        return all;
    }
};

// Builds a 24-byte header. `previous` is the data length given in the header before it, or 0 for
// the first, and this backward link must match for the chain to be consistent.
Bytes luminex_header(uint32_t previous, uint32_t length) {
    Bytes h(24, 0);
    put_text(h, 0, "1XENIMUL");
    put_be32(h, 8, previous);
    put_text(h, 12, "LUMINEX1");
    put_be32(h, 20, length);
    return h;
}

// Builds a 96-byte header. The text fills seven bytes and the eighth stays zero, which completes
// the eight-byte magic used by the random tests below.
Bytes commvault_header(uint32_t type, uint32_t length, uint32_t flags = 0) {
    Bytes h(96, 0);
    put_text(h, 0, "TAGHD01");
    put_be32(h, 32, type);
    put_be32(h, 40, length);
    put_be32(h, 56, flags);
    return h;
}

}  // namespace

TEST_F(VendorStreamTest, AllVendorFiltersAreRegistered) {
    for (const char *name : {"commvault", "networker", "tsm", "hpdp", "rman2K", "rman4K", "rman8K", "rman16K",
                             "rman32K", "netappdump", "mtf", "luminex"})
        EXPECT_NE(sq_filter_registrar_find_name(name), nullptr) << name;
}

// With data lengths 5000, 300 and 70000 after 1000 filler bytes, the headers fall at 1000, 6024
// and 6348. Only the 24 header bytes are expected as regions, not the data.
TEST_F(VendorStreamTest, LuminexChainFoundAndFollowed) {
    Bytes stream(1000, 0x61);
    uint32_t previous = 0;
    std::vector<Loc> expected;
    for (uint32_t length : {5000u, 300u, 70000u}) {
        expected.push_back({1, 26, int64_t(stream.size()), 24});
        append(stream, luminex_header(previous, length));
        stream.resize(stream.size() + length, 0x62);
        previous = length;
    }
    // The three sizes must give the same answer. The first holds the whole stream, while 4096 and
    // 1000 cut the data between headers, so the next header has to be found in a later buffer. At
    // 1000 the first header also starts exactly on a buffer edge.
    for (size_t buffer : {size_t(1) << 20, size_t(4096), size_t(1000)})
        EXPECT_EQ(scan(stream, buffer), expected) << buffer;
}

TEST_F(VendorStreamTest, CommVaultHeadersAndBoundaries) {
    Bytes stream(10, 0);
    append(stream, commvault_header(1, 100));
    stream.resize(stream.size() + 100, 0x70);
    append(stream, commvault_header(2, 4000, 1));
    stream.resize(stream.size() + 4000, 0x71);
    append(stream, commvault_header(128, 0));
    stream.resize(stream.size() + 10, 0);
    // The headers start at 10, 206 and 4302. The first region runs from 10 to 302: 96 + 100 bytes,
    // then the second header's 96. The 4000 data bytes after it are not reported. The zero-length
    // kind-0 entries mark positions 4302 and 4398, and the one at 4302 comes before the header
    // region that starts there.
    const std::vector<Loc> expected = {
        {1, 11, 10, 196 + 96},  // the type-1 header with its data, merged with the next header
        {0, 11, 10 + 196 + 96 + 4000, 0},
        {1, 11, 10 + 196 + 96 + 4000, 96},
        {0, 11, 10 + 196 + 96 + 4000 + 96, 0},
    };
    EXPECT_EQ(scan(stream, 1 << 20), expected);
}

TEST_F(VendorStreamTest, RmanBlocksInDirectedMode) {
    Bytes stream;
    for (int i = 0; i < 5; ++i) {
        Bytes b(8192, 0x3C);
        b[0] = 6;
        b[1] = 0xA2;
        b[2] = b[3] = 0;
        b[8] = 0x12;
        b[9] = 0x34;
        b[15] = 0;
        put_be32(b, 100, 0x00010100);
        b[104] = b[105] = 0xFF;
        put_be16(b, 109, 3000);
        // The block's last three bytes repeat byte 0 and bytes 8 and 9, so the tail agrees with
        // the header. Changing one side means changing the other.
        b[8189] = 6;
        b[8190] = 0x12;
        b[8191] = 0x34;
        append(stream, b);
    }
    // Mode 17 is the type number expected in the results, so this filter is named outright rather
    // than detected. The whole stream goes in as one buffer, which lets a region cross from one
    // block into the next.
    const std::vector<Loc> locations = scan(stream, stream.size(), 17);
    ASSERT_FALSE(locations.empty());
    // The header and the free space after it are one region; the tail runs into the
    // next block's header and free space.
    ASSERT_GE(locations.size(), 2u);
    // The first region covers 0 to 3120. The next starts at the tail of block 0, at 8188, and ends
    // 3120 bytes into block 1, at 11312, which gives 3124 bytes.
    EXPECT_EQ(locations[0], (Loc{1, 17, 0, 120 + 3000}));
    EXPECT_EQ(locations[1], (Loc{1, 17, 8188, 4 + 120 + 3000}));
}

TEST_F(VendorStreamTest, NoFilterReadsPastTheBytesItIsGiven) {
    // Random streams sown with every filter's magic, scanned in auto-detect mode with
    // small buffers: the filters judge partial headers and garbage.
    std::mt19937 random(12345);
    // The fixed seed makes a failing round repeatable, as long as the number and order of random
    // draws stay the same. Reordering this list also changes the streams.
    const std::vector<Bytes> magics = {
        {'T', 'A', 'G', 'H', 'D', '0', '1', 0},  {'L', 'U', 'M', 'I', 'N', 'E', 'X', '1'},
        {0x00, 0x00, 0xEA, 0x6C},                {'n', 'N', 'B', 'S', 'A', 'B', 'C', 'D'},
        {'S', 'T', 'A', 'N'},                    {'N', 'E', 'T', 'W', 'O', 'R', 'K', 'E', 'R'},
        {'Z', 'M', 'N', 'P', 0, 0, 0, 5},        {0x06, 0x62, 0, 0},
        {0x06, 0xA2, 0, 0},                      {0x06, 0xE2, 0, 0},
    };
    for (int round = 0; round < 40; ++round) {
        Bytes stream(200000);
        for (uint8_t &b : stream)
            b = uint8_t(random() % 4 == 0 ? 0 : random());
        // Later marks may overwrite earlier ones, leaving damaged magics as well as whole ones,
        // and a buffer edge can fall inside a mark.
        for (int k = 0; k < 400; ++k) {
            const Bytes &magic = magics[random() % magics.size()];
            const size_t at = random() % (stream.size() - magic.size());
            std::copy(magic.begin(), magic.end(), stream.begin() + long(at));
        }
        const size_t buffer = 1 + random() % 70000;
        // The kind check is only a sanity bound. The stronger check is the exactly sized buffer in
        // scan, which exposes an overread when built with a sanitizer.
        for (const Loc &l : scan(stream, buffer))
            EXPECT_LT(l.kind, 4u);
    }
}

// This test stands outside the fixture because the harness calls each fill function directly and
// needs no registered library.
TEST(VendorFilters, JudgeGarbageOfEveryLength) {
    // Each filter's handle walks a random sequence of headers: random bytes with the
    // format's marks sown in, at every length up to a few KiB, with buffer advances
    // in between. Each judgement sees exactly `available` bytes of a buffer of its own.
    const Filter::fill_fn fills[] = {sq_filter_commvault_fill, sq_filter_luminex_fill, sq_filter_netappdump_fill,
                                     sq_filter_hpdp_fill,      sq_filter_mtf_fill,     sq_filter_networker_fill,
                                     sq_filter_tsm_fill,       sq_filter_rman2K_fill,  sq_filter_rman8K_fill};
    const std::vector<Bytes> marks = {
        {'T', 'A', 'G', 'H', 'D', '0', '1', 0}, {'1', 'X', 'E', 'N', 'I', 'M', 'U', 'L'}, {0x00, 0x00, 0xEA, 0x6C},
        {'n', 'N', 'B', 'S', 'A', 'B', 'C', 'D'}, {0xAA, 0xAA, 0xAA, 0xAA}, {0xBB, 0xBB, 0xBB, 0xBB},
        {'S', 'T', 'A', 'N'}, {'S', 'P', 'A', 'D'}, {'E', 'S', 'P', 'B'}, {'N', 'E', 'T', 'W', 'O', 'R', 'K', 'E', 'R'},
        {0, 0, 1, 0}, {0, 0, 0, 1}, {'Z', 'M', 'N', 'P', 0, 0, 0, 5}, {'R', 'F', 'E', 'S', 2, 0, 0x20, 0},
        {'S', 'E', 'F', 'R', 0, 2, 0, 0x20}, {0xC5, 0xA5}, {0x06, 0xA2, 0, 0}, {0x06, 0x62, 0, 0}, {0x01, 0x06},
    };
    std::mt19937 random(777);
    for (Filter::fill_fn fill : fills) {
        // The handle is kept for all 3000 judgements, so state left by one header meets unrelated
        // bytes in the next. The harness log also fails the test if a filter logs at a level other
        // than Debug.
        Filter filter(fill);
        for (int i = 0; i < 3000; ++i) {
            const size_t length = 1 + random() % (i % 10 == 0 ? 40000 : 1200);
            Bytes bytes(length);
            // Noise bytes stay below 16 and are often zero, so small type codes turn up far more
            // often than with uniform bytes.
            for (uint8_t &b : bytes)
                b = uint8_t(random() % 3 == 0 ? 0 : random() % 16);
            for (size_t k = 0; k < 1 + length / 64; ++k) {
                const Bytes &mark = marks[random() % marks.size()];
                // The size check guards the unsigned subtraction below. The added 1 lets a mark
                // end on the last byte and keeps the divisor above zero: an 8-byte mark in 8 bytes
                // can only go at 0.
                if (mark.size() <= length) {
                    const size_t at = random() % (length - mark.size() + 1);
                    std::copy(mark.begin(), mark.end(), bytes.begin() + long(at));
                }
            }
            uint32_t status = 0;
            // The cast comes before the subtraction so that positions can be negative, from -1000
            // to 98999. They are unrelated to any offset the filter predicted.
            const int64_t position = int64_t(random() % 100000) - 1000;
            const sq_filter_header_result r = filter.judge(bytes, 0, length, position, &status);
            // A callback may fail on garbage, and passing `status` keeps the harness from treating
            // that as a test failure. The result code is checked only when the call succeeded.
            if (status == 0) {
                EXPECT_TRUE(r.code == SQ_FILTER_HEADER_NONE || r.code == SQ_FILTER_HEADER_METADATA ||
                            r.code == SQ_FILTER_HEADER_PARTIAL || r.code == SQ_FILTER_HEADER_SKIP);
            }
            // Advancing shifts the filter's stored positions by 0 to 69999 between judgements. The
            // return value is ignored because a refusal is acceptable here.
            if (random() % 8 == 0)
                (void)filter.advance(int64_t(random() % 70000));
            if (random() % 16 == 0)
                (void)filter.magic_offset(bytes, random() % length);
        }
    }
}

}  // namespace sq_filter_vendor_stream_test
