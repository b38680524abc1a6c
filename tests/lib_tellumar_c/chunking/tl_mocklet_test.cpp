/*
 * Checks how filler records, a header and digest followed by repeated text, are built, recognised,
 * and cut down or refilled inside a stream of segments. mock() builds a valid record around a
 * seeded digest, append_segment() puts a length in front of it, and tl_mocklet_convert() is run
 * over the result in both directions. With true it cuts mocks flagged compressed to their
 * compressed length behind a 12-byte stream header; with false it restores the full fill. Refusals
 * are provoked by taking a valid buffer and changing a byte, a size or the room given.
 */
#include "chunking/tl_mocklet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/assert_capture.h"

namespace tl_mocklet_test {

namespace {

// Byte i is seed + 17 * i modulo 256, so seed 1 gives 1, 18, 35 and so on. Neighbouring bytes
// differ and two seeds differ at every position, so a shifted digest or one from another mock
// cannot compare equal.
std::vector<uint8_t> digest_of(uint8_t seed, size_t n) {
    std::vector<uint8_t> digest(n);
    for (size_t i = 0; i < n; ++i)
        digest[i] = static_cast<uint8_t>(seed + 17 * i);
    return digest;
}

// The buffer has exactly `length` bytes, the size the builder is told to fill. With a digest
// length of 0 the digest vector is empty and its data() may be null, so the builder must not read
// through it then.
std::vector<uint8_t> mock(uint32_t length, uint32_t compressed, uint8_t digest_length, uint8_t seed = 1) {
    std::vector<uint8_t> out(length);
    std::vector<uint8_t> digest = digest_of(seed, digest_length);
    tl_mocklet_build(length, compressed, digest_length, digest.data(), out.data());
    return out;
}

// Lowest byte first, whatever the host's byte order: 20000 is 0x4E20 and is appended as 20 4E 00
// 00.
void put_u32(std::vector<uint8_t> &out, uint32_t value) {
    for (int k = 0; k < 4; ++k)
        out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

// The top byte is cast before the shift because it would otherwise be promoted to a signed int,
// and a value of 0x80 or more shifted by 24 does not fit in one.
uint32_t get_u32(const uint8_t *at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }

// A segment: its u32 length and its bytes.
void append_segment(std::vector<uint8_t> &out, const std::vector<uint8_t> &bytes) {
    // The prefix does not count its own 4 bytes: a segment of 10 bytes takes 14.
    put_u32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

TEST(TlMockletTest, BuildWritesHeaderAndFill) {
    std::vector<uint8_t> m = mock(100, TL_MOCKLET_NOT_COMPRESSED, 16);
    // Magic in bytes 0 to 3, length at 4, compressed length at 8, flags at 12, digest length at
    // 13. A mock that is not compressed records 0 both as compressed length and as flags.
    const uint8_t head[14] = {0x44, 0xD4, 0x47, 0xE5, 100, 0, 0, 0, 0, 0, 0, 0, 0, 16};
    EXPECT_EQ(memcmp(m.data(), head, 14), 0);
    EXPECT_EQ(memcmp(m.data() + 14, digest_of(1, 16).data(), 16), 0);
    // 70 fill bytes: "MOCKTANK" eight times and its first six bytes.
    std::string fill(reinterpret_cast<const char *>(m.data()) + 30, 70);
    EXPECT_EQ(fill, "MOCKTANKMOCKTANKMOCKTANKMOCKTANKMOCKTANKMOCKTANKMOCKTANKMOCKTANKMOCKTA");

    // 20000 and 7000 need more than one byte each, so the compressed length is also checked beyond
    // its low byte.
    std::vector<uint8_t> c = mock(20000, 7000, 16);
    EXPECT_EQ(get_u32(c.data() + 8), 7000u);
    EXPECT_EQ(c[12], TL_MOCKLET_FLAG_COMPRESSED);

    // The smallest mocks: all header, no fill.
    std::vector<uint8_t> tight = mock(30, 30, 16);
    // 30 is 14 fixed bytes plus a digest of 16, the least that either length may be with this
    // digest.
    EXPECT_EQ(get_u32(tight.data() + 4), 30u);
    std::vector<uint8_t> bare = mock(14, TL_MOCKLET_NOT_COMPRESSED, 0);
    EXPECT_EQ(bare[13], 0);
}

TEST(TlMockletTest, BuildRefusesMocksTooSmallForTheirHeader) {
    std::vector<uint8_t> out(64);
    const std::vector<uint8_t> digest = digest_of(3, 16);
    // 29 is one byte short of the 30 that the header and digest need.
    EXPECT_ASSERTION(tl_mocklet_build(29, TL_MOCKLET_NOT_COMPRESSED, 16, digest.data(), out.data()),
                     "Playback chunklet is too small.");
    // The full length of 64 is large enough here, so only the compressed length can set off the
    // assertion.
    EXPECT_ASSERTION(tl_mocklet_build(64, 29, 16, digest.data(), out.data()),
                     "Compressed playback chunklet is too small.");
}

TEST(TlMockletTest, ReadHeaderAcceptsOnlyWellFormedHeaders) {
    std::vector<uint8_t> m = mock(64, 40, 16, 9);
    tl_mocklet_header_t header;
    // ASSERT rather than EXPECT: the fields below hold nothing meaningful if the read failed.
    ASSERT_TRUE(tl_mocklet_read_header(m.data(), m.size(), &header));
    EXPECT_EQ(header.length, 64u);
    EXPECT_EQ(header.compressed_length, 40u);
    EXPECT_EQ(header.flags, TL_MOCKLET_FLAG_COMPRESSED);
    EXPECT_EQ(header.digest_length, 16);
    EXPECT_EQ(memcmp(header.digest, digest_of(9, 16).data(), 16), 0);
    // The header alone suffices; one byte less does not.
    EXPECT_TRUE(tl_mocklet_read_header(m.data(), 30, &header));
    EXPECT_FALSE(tl_mocklet_read_header(m.data(), 29, &header));

    std::vector<uint8_t> bare = mock(14, TL_MOCKLET_NOT_COMPRESSED, 0);
    EXPECT_TRUE(tl_mocklet_is_mock(bare.data(), 14));
    // Without a digest the header is 14 bytes, so each shorter count from 0 to 13 must be refused.
    for (size_t count = 0; count < 14; ++count)
        EXPECT_FALSE(tl_mocklet_read_header(bare.data(), count, &header)) << count;

    std::vector<uint8_t> bad = m;
    bad[3] = 0xE4;  // magic
    EXPECT_FALSE(tl_mocklet_is_mock(bad.data(), bad.size()));
    std::vector<uint8_t> wide = mock(100, TL_MOCKLET_NOT_COMPRESSED, 32);
    EXPECT_TRUE(tl_mocklet_is_mock(wide.data(), wide.size()));
    // The buffer holds 100 bytes and 14 + 33 is 47, so it is the limit of 32 that refuses this
    // header and not a lack of bytes.
    wide[13] = 33;  // digest length above 32
    EXPECT_FALSE(tl_mocklet_is_mock(wide.data(), wide.size()));
}

TEST(TlMockletTest, WriteHeaderRoundTripsAndRespectsCapacity) {
    std::vector<uint8_t> m = mock(80, TL_MOCKLET_NOT_COMPRESSED, 20, 5);
    tl_mocklet_header_t header;
    ASSERT_TRUE(tl_mocklet_read_header(m.data(), m.size(), &header));
    // 34 is the 14 fixed bytes plus the digest of 20. The 0xEE fill shows below that the refused
    // write at capacity 33 left the first byte alone.
    std::vector<uint8_t> out(34, 0xEE);
    EXPECT_FALSE(tl_mocklet_write_header(&header, out.data(), 33));
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_TRUE(tl_mocklet_write_header(&header, out.data(), 34));
    EXPECT_EQ(memcmp(out.data(), m.data(), 34), 0);
    header.digest_length = 33;
    EXPECT_FALSE(tl_mocklet_write_header(&header, out.data(), out.size()));
}

TEST(TlMockletTest, GetDigestNeedsOneWholeMockOfThatWidth) {
    std::vector<uint8_t> m = mock(64, TL_MOCKLET_NOT_COMPRESSED, 16, 7);
    uint8_t out[32];
    memset(out, 0xAA, sizeof out);
    ASSERT_TRUE(tl_mocklet_get_digest(m.data(), m.size(), out, 16));
    EXPECT_EQ(memcmp(out, digest_of(7, 16).data(), 16), 0);
    // Only 16 bytes may be written although the buffer has 32.
    EXPECT_EQ(out[16], 0xAA);

    // Each case overwrites one byte of a valid mock, then asks with its own count and width.
    struct Case {
        const char *what;
        size_t offset;
        uint8_t value;
        size_t count;
        size_t width;
    };
    // Rows with offset 0 and value 0x44 write back the byte already there, so the mock stays valid
    // and only the count or width is wrong. In the others one header byte disagrees with the call,
    // such as a recorded length of 65 against a count of 64.
    const Case cases[] = {
        {"shorter than the recorded length", 0, 0x44, 63, 16},
        {"other width", 0, 0x44, 64, 20},
        {"bad magic", 1, 0xD5, 64, 16},
        {"recorded length differs", 4, 65, 64, 16},
        {"recorded digest length differs", 13, 15, 64, 16},
        {"count below width + 14", 0, 0x44, 29, 16},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = m;
        bytes[c.offset] = c.value;
        memset(out, 0xAA, sizeof out);
        EXPECT_FALSE(tl_mocklet_get_digest(bytes.data(), c.count, out, c.width)) << c.what;
        // A refused call must leave the caller's buffer as it was.
        EXPECT_EQ(out[0], 0xAA) << c.what;
    }
    EXPECT_FALSE(tl_mocklet_get_digest(nullptr, 0, out, 16));
}

// One mock of 20000 bytes flagged compressed to 7000, then a plain segment of 10 bytes.
std::vector<uint8_t> two_segments() {
    // Together 4 + 20000 + 4 + 10 = 20018 bytes. The plain segment must pass through unchanged,
    // and it shows that the next segment is found after a cut one.
    std::vector<uint8_t> input;
    append_segment(input, mock(20000, 7000, 16, 2));
    append_segment(input, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    return input;
}

TEST(TlMockletTest, ConvertCutsMocksAndExpandsThemAgain) {
    std::vector<uint8_t> input = two_segments();
    ASSERT_EQ(input.size(), 4u + 20000 + 4 + 10);
    // Stream header, then each segment with its prefix: 7030 bytes in all, as only the mock
    // shrinks, from 20000 to 7000.
    const size_t stream_size = 12 + 4 + 7000 + 4 + 10;
    std::vector<uint8_t> stream(stream_size);
    uwide out_size = 0;
    ASSERT_TRUE(tl_mocklet_convert(input.data(), input.size(), stream.data(), stream.size(), true, &out_size));
    EXPECT_EQ(out_size, stream_size);
    EXPECT_EQ(get_u32(stream.data()), TL_MOCKLET_STREAM_MAGIC);
    // The stream header records its own total size at 4, itself included, and the size of the
    // original input at 8.
    EXPECT_EQ(get_u32(stream.data() + 4), stream_size);
    EXPECT_EQ(get_u32(stream.data() + 8), input.size());
    EXPECT_EQ(get_u32(stream.data() + 12), 7000u);
    // The cut mock keeps its header and its fill up to the compressed length.
    EXPECT_EQ(memcmp(stream.data() + 16, input.data() + 4, 7000), 0);
    // The next prefix follows the cut mock directly, with no padding between segments.
    EXPECT_EQ(get_u32(stream.data() + 16 + 7000), 10u);

    // One byte short of room fails.
    std::vector<uint8_t> small(stream_size - 1);
    EXPECT_FALSE(tl_mocklet_convert(input.data(), input.size(), small.data(), small.size(), true, &out_size));

    std::vector<uint8_t> expanded(input.size());
    ASSERT_TRUE(tl_mocklet_convert(stream.data(), stream.size(), expanded.data(), expanded.size(), false, &out_size));
    EXPECT_EQ(out_size, input.size());
    EXPECT_EQ(expanded, input);  // the first mock has its full fill again
    EXPECT_FALSE(
        tl_mocklet_convert(stream.data(), stream.size(), expanded.data(), expanded.size() - 1, false, &out_size));

    // A mock not flagged compressed keeps its length both ways.
    std::vector<uint8_t> whole;
    append_segment(whole, mock(500, TL_MOCKLET_NOT_COMPRESSED, 16));
    // Nothing is cut, so the stream is the input of 504 bytes plus the 12-byte header.
    std::vector<uint8_t> out(12 + whole.size());
    ASSERT_TRUE(tl_mocklet_convert(whole.data(), whole.size(), out.data(), out.size(), true, &out_size));
    EXPECT_EQ(out_size, 12 + whole.size());
    EXPECT_EQ(memcmp(out.data() + 12, whole.data(), whole.size()), 0);
}

TEST(TlMockletTest, ConvertRefusesMalformedInput) {
    // Larger than any result below needs, so a refusal that uses all of it is not caused by lack
    // of room.
    std::vector<uint8_t> out(30000);
    uwide out_size = 0;
    const std::vector<uint8_t> input = two_segments();

    // 1 to 3 bytes after the last segment.
    for (size_t extra = 1; extra <= 3; ++extra) {
        std::vector<uint8_t> tail = input;
        tail.insert(tail.end(), extra, 0);
        EXPECT_FALSE(tl_mocklet_convert(tail.data(), tail.size(), out.data(), out.size(), true, &out_size)) << extra;
        // The header is written whatever the result.
        EXPECT_EQ(get_u32(out.data()), TL_MOCKLET_STREAM_MAGIC);
        EXPECT_EQ(get_u32(out.data() + 8), tail.size());
    }
    // A segment longer than what remains.
    std::vector<uint8_t> longer = input;
    // The last prefix still says 10 but 9 bytes remain.
    longer.pop_back();
    EXPECT_FALSE(tl_mocklet_convert(longer.data(), longer.size(), out.data(), out.size(), true, &out_size));
    // A mock whose recorded length is not its segment's length.
    std::vector<uint8_t> mismatch;
    // The header records 200 while the added byte makes the segment 201 long.
    std::vector<uint8_t> m = mock(200, 100, 16);
    m.push_back(0);
    append_segment(mismatch, m);
    EXPECT_FALSE(tl_mocklet_convert(mismatch.data(), mismatch.size(), out.data(), out.size(), true, &out_size));
    // Below 12 bytes of room nothing is written.
    uint8_t tiny[11] = {};
    EXPECT_FALSE(tl_mocklet_convert(input.data(), input.size(), tiny, sizeof tiny, true, &out_size));
    EXPECT_EQ(tiny[0], 0);
    // An empty input is an empty stream.
    ASSERT_TRUE(tl_mocklet_convert(nullptr, 0, out.data(), 12, true, &out_size));
    EXPECT_EQ(out_size, 12u);
    // Only the first 12 bytes of the large buffer belong to the empty stream.
    std::vector<uint8_t> empty_stream(out.begin(), out.begin() + 12);
    // Expanding to nothing needs no destination, so null with capacity 0 is accepted.
    ASSERT_TRUE(tl_mocklet_convert(empty_stream.data(), 12, nullptr, 0, false, &out_size));
    EXPECT_EQ(out_size, 0u);

    // Expand: magic, total size, capacity against the input size, trailing bytes.
    std::vector<uint8_t> stream(12 + 4 + 7000 + 4 + 10);
    ASSERT_TRUE(tl_mocklet_convert(input.data(), input.size(), stream.data(), stream.size(), true, &out_size));
    struct Case {
        const char *what;
        size_t offset;
        uint8_t value;
    };
    // The total 7030 is 0x1B76, and clearing its low byte makes it 6912. The input size 20018 is
    // 0x4E32, and a 1 in its third byte adds 65536, giving 85554.
    const Case cases[] = {{"magic", 0, 0xDC}, {"total size", 4, 0}, {"input size above capacity", 10, 1}};
    for (const Case &c : cases) {
        std::vector<uint8_t> bad = stream;
        bad[c.offset] = c.value;
        EXPECT_FALSE(tl_mocklet_convert(bad.data(), bad.size(), out.data(), input.size(), false, &out_size))
            << c.what;
    }
    for (size_t extra = 1; extra <= 3; ++extra) {
        std::vector<uint8_t> tail = stream;
        tail.insert(tail.end(), extra, 0);
        // The recorded total is brought up to the new length. Otherwise the size check would
        // refuse the stream before the stray bytes were reached.
        const uint32_t total = static_cast<uint32_t>(tail.size());
        memcpy(tail.data() + 4, &total, 4);
        EXPECT_FALSE(tl_mocklet_convert(tail.data(), tail.size(), out.data(), out.size(), false, &out_size)) << extra;
    }
    EXPECT_FALSE(tl_mocklet_convert(stream.data(), 11, out.data(), out.size(), false, &out_size));
}

// A mock whose header records a segment too short to hold the header itself would
// make a segment length that does not describe the bytes written: refused both ways.
TEST(TlMockletTest, ConvertRefusesSegmentsShorterThanTheirHeader) {
    std::vector<uint8_t> m = mock(100, 40, 16);
    // Patched after building, since tl_mocklet_build asserts on a compressed length this small.
    m[8] = 20;  // compressed length 20 < 30 header bytes
    std::vector<uint8_t> input;
    append_segment(input, m);
    std::vector<uint8_t> out(200);
    uwide out_size = 0;
    EXPECT_FALSE(tl_mocklet_convert(input.data(), input.size(), out.data(), out.size(), true, &out_size));

    // Expand: a mock segment whose recorded length is below its header.
    std::vector<uint8_t> stream;
    put_u32(stream, TL_MOCKLET_STREAM_MAGIC);
    // The total size is not known yet; it is filled in once the segment has been appended.
    put_u32(stream, 0);
    put_u32(stream, 100);
    std::vector<uint8_t> short_mock = mock(40, TL_MOCKLET_NOT_COMPRESSED, 16);
    // Low byte of the recorded length: the mock now claims 20 bytes inside a segment of 40, while
    // its header alone takes 30.
    short_mock[4] = 20;
    append_segment(stream, short_mock);
    const uint32_t total = static_cast<uint32_t>(stream.size());
    memcpy(stream.data() + 4, &total, 4);
    EXPECT_FALSE(tl_mocklet_convert(stream.data(), stream.size(), out.data(), out.size(), false, &out_size));
}

// Remote bodies: whatever the bytes say, the conversion stays inside both buffers
// (the buffers are exactly sized heap blocks, so a sanitizer build catches a stray).
TEST(TlMockletTest, ExpandOfDamagedStreamsStaysInsideItsBuffers) {
    // A mock that gets cut, a plain segment and a mock that keeps its length, so damage can land
    // in each kind.
    std::vector<uint8_t> input;
    append_segment(input, mock(3000, 900, 16, 4));
    append_segment(input, std::vector<uint8_t>(50, 0x61));
    append_segment(input, mock(800, TL_MOCKLET_NOT_COMPRESSED, 32, 8));
    std::vector<uint8_t> stream(input.size() + 12);
    uwide stream_size = 0;
    ASSERT_TRUE(tl_mocklet_convert(input.data(), input.size(), stream.data(), stream.size(), true, &stream_size));
    stream.resize(stream_size);

    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(77);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> body = stream;
        // One to four bytes are overwritten, all behind the 12-byte stream header, so that its
        // magic and input size stay valid.
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < changes; ++k)
            body[12 + random() % (body.size() - 12)] = static_cast<uint8_t>(random());
        // Every third round also cuts the body short, at the least to the bare stream header.
        if (round % 3 == 0)
            body.resize(12 + random() % (body.size() - 12));
        // Without the corrected total a shortened body would be refused at once and its segments
        // never read.
        const uint32_t total = static_cast<uint32_t>(body.size());
        memcpy(body.data() + 4, &total, 4);
        auto *heap_in = new uint8_t[body.size()];
        memcpy(heap_in, body.data(), body.size());
        // Even rounds give the full room, odd rounds up to 99 bytes less.
        const size_t capacity = input.size() - (round % 2 == 0 ? 0 : random() % 100);
        auto *heap_out = new uint8_t[capacity];
        uwide out_size = 0;
        (void)tl_mocklet_convert(heap_in, body.size(), heap_out, capacity, false, &out_size);
        // Success is not asserted, because a changed digest or plain byte can leave the stream
        // valid. The reported size must fit the room either way.
        EXPECT_LE(out_size, capacity);
        delete[] heap_out;
        delete[] heap_in;
    }
}

// The switch is state that outlives a call, and nothing here turns it on again. The first check
// therefore needs a process in which it has not been switched off yet.
TEST(TlMockletTest, SimulateWorkIsOnUntilSwitchedOff) {
    EXPECT_TRUE(tl_mocklet_simulate_work());
    tl_mocklet_simulate_work_off();
    EXPECT_FALSE(tl_mocklet_simulate_work());
    // A second call must leave it off, not toggle it.
    tl_mocklet_simulate_work_off();
    EXPECT_FALSE(tl_mocklet_simulate_work());
}

}  // namespace

}  // namespace tl_mocklet_test
