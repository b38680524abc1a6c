// The dispatcher: block layout per algorithm, the stored fallback, the error codes
// of decompression, independent decoders (zlib, bzip2) on our bodies and our
// decoder on theirs, and crafted blocks whose CRCs are right but whose bodies are
// garbage. Buffers are exact-size vectors so that the sanitizer build sees any
// access outside them.
#include "compress/compress.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/assert_capture.h"

namespace compress_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Ids that can both compress and decompress data. COMPRESS_NONE is left out, and so are the ids 5,
// 8 and 11, which assert when asked to compress data.
const uint32_t kRealAlgorithms[] = {COMPRESS_RLC,  COMPRESS_GZIP,   COMPRESS_BZIP2,   COMPRESS_FAST_GZIP,
                                    COMPRESS_NULL, COMPRESS_LZ_JB,  COMPRESS_TOOFAST, COMPRESS_PLAYBACK_LZ_JB};

// Holds copies of the texts, so it stays usable after the stack it came from is destroyed.
struct Result {
    int32_t code;
    std::vector<std::string> entries;  // oldest first
};

// Takes over the stack: code and entries are copied out before es_destroy. Success arrives as a
// null pointer and becomes code 0 with no entries.
Result result_of(errstack_t *error) {
    Result r{0, {}};
    if (error == nullptr)
        return r;
    r.code = es_get_code(error);
    for (uwide i = 0; i < error->count; ++i)
        r.entries.emplace_back(error->entries[i]);
    es_destroy(error);
    return r;
}

Bytes random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 gen(seed);
    Bytes data(n);
    for (auto &b : data)
        b = static_cast<uint8_t>(gen());
    return data;
}

// Whole words are appended until there are at least n bytes, then the tail is cut to make the size
// exact. The few repeated words give data that compresses, and the fixed seed makes a shorter text
// a prefix of a longer one.
Bytes text_bytes(size_t n) {
    static const char *const words[] = {"the ", "chunklet ", "store ", "of ", "backup ", "data\n", "cluster "};
    std::mt19937_64 gen(3);
    Bytes data;
    while (data.size() < n)
        for (const char *w = words[gen() % 7]; *w != '\0'; ++w)
            data.push_back(static_cast<uint8_t>(*w));
    data.resize(n);
    return data;
}

// Compresses into a destination of the worst-case size and returns the exact block.
Bytes compress(uint32_t algorithm, uint32_t version, const Bytes &source) {
    Bytes block(source.size() + source.size() / 2 + 1024);
    uwide size = 0;
    errstack_t *error =
        compress_buffer_compress(algorithm, version, source.data(), source.size(), block.data(), block.size(), &size);
    // The message takes its text from the stack, so es_destroy has to wait until after this check.
    EXPECT_EQ(error, nullptr) << (error != nullptr ? es_text(error, ES_STYLE_ONE_LINE) : "");
    if (error != nullptr)
        es_destroy(error);
    block.resize(size);
    return block;
}

// A block whose header says what the arguments say, sealed with correct CRCs.
Bytes make_block(uint32_t version, uint32_t algorithm, const Bytes &body, const Bytes &uncompressed,
                 bool compressed_crc = true, bool uncompressed_crc = false) {
    // The uncompressed data supplies just a length and a CRC for the header and is not compared
    // with the body, so a test can pair a body with whatever result it wants to claim. A body
    // longer than that data gives a block that a verified header read refuses as corrupt.
    Bytes block(32 + body.size());
    compress_header header;
    compress_header_init(&header, version, algorithm, 0);
    compress_header_set(&header, version, algorithm != 0, uncompressed_crc, compressed_crc, uncompressed.data(),
                        uncompressed.size(), body.data(), body.size());
    compress_header_write(&header, block.data());
    compress_header_retire(&header);
    // data() of an empty vector may be null, and memcpy does not allow a null source even for zero
    // bytes.
    if (!body.empty())
        std::memcpy(block.data() + 32, body.data(), body.size());
    return block;
}

Result decompress(const Bytes &block, size_t destination_size, Bytes *out = nullptr) {
    // The vector has exactly the size that is passed on, so a write beyond it is visible to the
    // sanitizer. Afterwards it shrinks to the reported length, or to nothing on failure, so a
    // caller never sees a partial result.
    Bytes destination(destination_size);
    uwide length = 0;
    Result r = result_of(compress_buffer_decompress(block.data(), block.size(), destination.data(),
                                                    destination.size(), &length));
    destination.resize(r.code == 0 ? length : 0);
    if (out != nullptr)
        *out = destination;
    return r;
}

uint32_t be32(const Bytes &b, size_t at) {
    // Each byte is widened to unsigned 32 bits before its shift. As a plain int, a byte of 0x80 or
    // more shifted by 24 would run into the sign bit.
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

class Compress : public testing::Test {
protected:
    void SetUp() override { if (!es_is_initialised()) es_initialise(); }
};

TEST_F(Compress, RoundTripsEveryAlgorithmAndVersion) {
    const std::vector<Bytes> sources = {text_bytes(1), text_bytes(100), text_bytes(70000), Bytes(5000, 0),
                                        random_bytes(3000, 1)};
    for (uint32_t version : {2u, 3u}) {
        // 12 and 255 belong to no algorithm. Decompression refuses blocks marked with them, so
        // their round trip can work only because the data is stored under id 0. The ids 5, 8 and
        // 11 are absent, since compressing data with them asserts.
        for (uint32_t algorithm : {0u, 1u, 2u, 3u, 4u, 6u, 7u, 9u, 10u, 12u, 255u}) {
            for (const Bytes &source : sources) {
                SCOPED_TRACE(testing::Message() << "v" << version << " algorithm " << algorithm << " length "
                                                << source.size());
                const Bytes block = compress(algorithm, version, source);
                ASSERT_EQ(block[0], 0xFE);
                ASSERT_EQ(block[4], version);
                EXPECT_EQ(compress_buffer_verify(block.data(), block.size(), source.size()), nullptr);
                Bytes out;
                ASSERT_EQ(decompress(block, source.size(), &out).code, 0);
                EXPECT_EQ(out, source);
            }
        }
    }
}

TEST_F(Compress, EmptySourceIsA32ByteStoredBlock) {
    // The range includes 5, 8 and 11, which assert for a source with data. An empty source becomes
    // a bare header whatever the id, and the 32-byte destination leaves no room for anything more.
    for (uint32_t algorithm = 0; algorithm <= 13; ++algorithm) {
        Bytes block(32);
        uwide size = 0;
        ASSERT_EQ(compress_buffer_compress(algorithm, 2, "", 0, block.data(), block.size(), &size), nullptr);
        EXPECT_EQ(size, 32u);
        EXPECT_EQ(block[1], 0) << algorithm;
        EXPECT_EQ(block[3], 0);
        EXPECT_EQ(be32(block, 5), 0u);
        EXPECT_EQ(be32(block, 13), 0u);
    }
}

TEST_F(Compress, RlcOfZerosKeepsBothCrcs) {
    const Bytes zeros(1000, 0);
    const Bytes block = compress(COMPRESS_RLC, 2, zeros);
    // Each run takes three bytes: 0xFF, the value and the count. The count is a single byte, so
    // 1000 zeros split into 255 + 255 + 255 + 235, which makes four runs and 12 bytes.
    ASSERT_EQ(block.size(), 32u + 12);
    EXPECT_EQ(block[1], COMPRESS_RLC);
    EXPECT_EQ(block[3], 0x03);
    const Bytes body(block.begin() + 32, block.end());
    EXPECT_EQ(body, (Bytes{0xFF, 0, 255, 0xFF, 0, 255, 0xFF, 0, 255, 0xFF, 0, 235}));
}

TEST_F(Compress, RandomDataFallsBackToStored) {
    const Bytes source = random_bytes(4096, 7);
    for (uint32_t algorithm : kRealAlgorithms) {
        // The null algorithm keeps its own id even when nothing is saved, so it does not fall back
        // to a stored block; the next test covers it.
        if (algorithm == COMPRESS_NULL)
            continue;
        SCOPED_TRACE(algorithm);
        const Bytes block = compress(algorithm, 2, source);
        EXPECT_EQ(block.size(), source.size() + 32);
        EXPECT_EQ(block[1], 0);
        EXPECT_EQ(block[3], 0);
        EXPECT_TRUE(std::equal(source.begin(), source.end(), block.begin() + 32));
    }
}

TEST_F(Compress, NullIsAlwaysKept) {
    const Bytes source = random_bytes(100, 2);
    const Bytes block = compress(COMPRESS_NULL, 2, source);
    // 100 + 32 bytes: the body is as long as the source, and the block still keeps id 6 instead of
    // turning into id 0. Flags of 0x02, against 0x03 for RLC, mean that one of the two CRCs is
    // recorded.
    EXPECT_EQ(block.size(), 132u);
    EXPECT_EQ(block[1], COMPRESS_NULL);
    EXPECT_EQ(block[3], 0x02);
}

TEST_F(Compress, TryCompressKeepsTheSameBlocksAndMakesNoStoredCopy) {
    const std::vector<Bytes> sources = {text_bytes(1), text_bytes(100), text_bytes(70000), Bytes(5000, 0),
                                        random_bytes(3000, 1), random_bytes(4096, 7)};
    for (uint32_t version : {2u, 3u}) {
        for (uint32_t algorithm : {0u, 1u, 2u, 3u, 4u, 6u, 7u, 9u, 10u, 12u, 255u}) {
            for (const Bytes &source : sources) {
                SCOPED_TRACE(testing::Message() << "v" << version << " algorithm " << algorithm << " length "
                                                << source.size());
                const Bytes expected = compress(algorithm, version, source);
                // Byte 1 is 0 for a requested id 0 as well as for a fallback, so in both cases the
                // try function must return false.
                const bool stored = expected[1] == 0;
                Bytes block(source.size() + source.size() / 2 + 1024, 0xA5);
                // The nonzero start value proves that size is really set to 0 when no block is
                // kept.
                uwide size = 99;
                const bool kept = compress_buffer_try_compress(algorithm, version, source.data(), source.size(),
                                                               block.data(), block.size(), &size);
                EXPECT_EQ(kept, !stored);
                if (kept) {
                    block.resize(size);
                    EXPECT_EQ(block, expected);
                } else {
                    EXPECT_EQ(size, 0u);
                    // Nothing of a stored block was written: the header's byte 0 is untouched.
                    EXPECT_EQ(block[0], 0xA5);
                }
            }
        }
    }
    Bytes small(10);
    uwide size = 99;
    const Bytes zeros(100, 0);
    // RLC would need 32 + 3 = 35 bytes for these zeros. The try function answers a short
    // destination with plain false and has no error stack to release, unlike
    // compress_buffer_compress.
    EXPECT_FALSE(compress_buffer_try_compress(COMPRESS_RLC, 2, zeros.data(), zeros.size(), small.data(),
                                              small.size(), &size));
    EXPECT_EQ(size, 0u);
}

TEST_F(Compress, CompressDestinationTooSmall) {
    const Bytes source = random_bytes(20, 3);
    Bytes small(10);
    uwide size = 99;
    Result r = result_of(compress_buffer_compress(COMPRESS_LZ_JB, 2, source.data(), source.size(), small.data(),
                                                  small.size(), &size));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.entries, (std::vector<std::string>{"Internal reference #3B0F3DB3.",
                                                   "Destination buffer is too small: 20 vs 10."}));
    EXPECT_EQ(size, 0u);
    Bytes header_only(40);  // room for the header but not for the stored copy
    // 40 bytes leave 8 for a body, too few for 20 random bytes. The stored fallback needs 32 + 20
    // = 52, which is the size named in the message.
    r = result_of(compress_buffer_compress(COMPRESS_LZ_JB, 2, source.data(), source.size(), header_only.data(),
                                           header_only.size(), &size));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.entries,
              (std::vector<std::string>{"Internal reference #DB3A5350.",
                                        "Destination buffer size 40 is insufficient for compressed output size 52."}));
    // A compressible source still fits where the stored copy would not.
    const Bytes zeros(100, 0);
    // One run of 100 covers the whole source, so the block takes 32 + 3 = 35 of the 40 bytes. A
    // stored copy would need 132, so the limit applies to the form that is actually kept.
    ASSERT_EQ(compress_buffer_compress(COMPRESS_RLC, 2, zeros.data(), zeros.size(), header_only.data(),
                                       header_only.size(), &size),
              nullptr);
    EXPECT_EQ(size, 35u);
}

TEST_F(Compress, DecompressResults) {
    const Bytes source = text_bytes(5000);
    const Bytes lzjb = compress(COMPRESS_LZ_JB, 2, source);
    ASSERT_EQ(lzjb[1], COMPRESS_LZ_JB);

    // A damaged body.
    Bytes damaged = lzjb;
    // Offset 40 is byte 8 of the body. The header stays intact, so the error has to come from the
    // body CRC.
    damaged[40] ^= 0x10;
    Result r = decompress(damaged, source.size());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.entries.back(), "Compressed body CRC check failed.");
    // Trailing bytes after the body are covered by the compressed CRC as well.
    Bytes trailing = lzjb;
    trailing.push_back(0);
    EXPECT_EQ(decompress(trailing, source.size()).code, 1);

    // Destination too small, compressed and stored.
    r = decompress(lzjb, source.size() - 1);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.entries, (std::vector<std::string>{"Internal reference #1624F11B.", "Destination buffer is too small."}));
    const Bytes stored = compress(COMPRESS_NONE, 2, source);
    r = decompress(stored, source.size() - 1);
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.entries, (std::vector<std::string>{"Internal reference #6741931E.", "Destination buffer is too small."}));
    Bytes out;
    // A larger destination is allowed. The helper cuts its 5010 bytes to the reported length,
    // which must be 5000 for the comparison to hold.
    EXPECT_EQ(decompress(stored, source.size() + 10, &out).code, 0);
    EXPECT_EQ(out, source);

    // Name-only and unknown ids.
    struct IdCase {
        uint32_t algorithm;
        const char *text;
    };
    const IdCase ids[] = {
        {5, "Cannot decompress LZ Compression Algorithm compressed blocks."},
        {8, "Cannot decompress Playback LZ compressed blocks."},
        {11, "Unknown compression algorithm (11)."},
        {12, "Unknown compression algorithm (12)."},
        {255, "Unknown compression algorithm (255)."},
    };
    for (const IdCase &c : ids) {
        // The header is sealed correctly and the lengths agree, so decompression gets past those
        // checks and fails at the choice of a decoder, with code 5 and a single entry.
        r = decompress(make_block(2, c.algorithm, {1, 2, 3}, {1, 2, 3}), 3);
        EXPECT_EQ(r.code, 5);
        EXPECT_EQ(r.entries, std::vector<std::string>{c.text});
    }
}

TEST_F(Compress, DecodingFailuresCarryCode2WhenTheBodyCrcWasRight) {
    const Bytes source = {'a', 'a', 'a', 'b'};
    // An RLC body ending in an incomplete escape.
    const Bytes broken = {0xFF, 'a'};
    // The body CRC decides the code. When it matches, the body is what was written, and a decoding
    // failure gives 2. Without it, damage to the body cannot be ruled out, and the same failure
    // gives 1, the code of a CRC mismatch.
    Result r = decompress(make_block(2, COMPRESS_RLC, broken, source, true), source.size());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.entries, std::vector<std::string>{"Decompression failed."});
    r = decompress(make_block(2, COMPRESS_RLC, broken, source, false), source.size());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.entries, std::vector<std::string>{"Decompression failed."});

    // A body that decodes, but to bytes whose CRC is not the recorded one.
    const Bytes other = {0xFF, 'a', 3, 'c'};
    r = decompress(make_block(3, COMPRESS_RLC, other, source, true, true), source.size());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.entries, std::vector<std::string>{"Uncompressed body CRC check failed."});
    r = decompress(make_block(3, COMPRESS_RLC, other, source, false, true), source.size());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.entries, std::vector<std::string>{"Uncompressed body CRC check failed."});
    // The right body passes.
    Bytes out;
    EXPECT_EQ(decompress(make_block(3, COMPRESS_RLC, {0xFF, 'a', 3, 'b'}, source, true, true), 4, &out).code, 0);
    EXPECT_EQ(out, source);
}

TEST_F(Compress, Verify) {
    const Bytes source = text_bytes(3000);
    const Bytes block = compress(COMPRESS_GZIP, 3, source);
    EXPECT_EQ(compress_buffer_verify(block.data(), block.size(), source.size()), nullptr);
    Bytes longer = block;
    // Decompression answers an extra byte with a CRC failure. Verify compares the block size with
    // the header and names the length instead.
    longer.push_back(0);
    EXPECT_EQ(result_of(compress_buffer_verify(longer.data(), longer.size(), source.size())).entries,
              std::vector<std::string>{"Unexpected compressed length."});
    EXPECT_EQ(result_of(compress_buffer_verify(block.data(), block.size(), source.size() + 1)).entries,
              std::vector<std::string>{"Unexpected uncompressed length."});
    Bytes damaged = block;
    damaged.back() ^= 1;
    Result r = result_of(compress_buffer_verify(damaged.data(), damaged.size(), source.size()));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.entries, std::vector<std::string>{"Compressed body CRC check failed."});
    // Cut down to its header, the block is too short to be recognised, hence code 4 and not a
    // length error.
    EXPECT_EQ(result_of(compress_buffer_verify(block.data(), 32, 0)).code, 4);
}

TEST_F(Compress, ZlibAndBzip2DecodeOurBodies) {
    const Bytes source = text_bytes(50000);
    for (uint32_t algorithm : {COMPRESS_GZIP, COMPRESS_FAST_GZIP}) {
        const Bytes block = compress(algorithm, 2, source);
        ASSERT_EQ(block[1], algorithm);
        Bytes out(source.size());
        uLongf out_size = out.size();
        // The body from offset 32 is a complete zlib stream with nothing added, so zlib can read
        // it directly.
        ASSERT_EQ(uncompress(out.data(), &out_size, block.data() + 32, block.size() - 32), Z_OK);
        EXPECT_EQ(out, source);
    }
    const Bytes block = compress(COMPRESS_BZIP2, 2, source);
    ASSERT_EQ(block[1], COMPRESS_BZIP2);
    Bytes out(source.size());
    unsigned int out_size = static_cast<unsigned int>(out.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(out.data()), &out_size,
                                         const_cast<char *>(reinterpret_cast<const char *>(block.data() + 32)),
                                         static_cast<unsigned int>(block.size() - 32), 0, 0),
              BZ_OK);
    EXPECT_EQ(out_size, source.size());
    EXPECT_EQ(out, source);
}

TEST_F(Compress, WrappedZlibAndBzip2StreamsDecode) {
    const Bytes source = text_bytes(30000);
    for (int level : {0, 1, 6, 9}) {
        Bytes body(compressBound(source.size()));
        uLongf size = body.size();
        ASSERT_EQ(compress2(body.data(), &size, source.data(), source.size(), level), Z_OK);
        body.resize(size);
        Bytes out;
        // A verified header read refuses a compressed length above the uncompressed one, so
        // wrapping such a body would exercise the header checks and not the decoder.
        if (body.size() > source.size())
            continue;  // level 0 does not shrink: no valid block
        // The two ids differ in how they compress; each must decode streams from all the levels
        // that get this far.
        for (uint32_t algorithm : {COMPRESS_GZIP, COMPRESS_FAST_GZIP}) {
            ASSERT_EQ(decompress(make_block(2, algorithm, body, source), source.size(), &out).code, 0);
            EXPECT_EQ(out, source);
        }
    }
    // 1 and 9 are the smallest and largest block sizes bzip2 offers, and the stream itself records
    // which one was used.
    for (int block_size : {1, 9}) {
        Bytes body(source.size() + 1000);
        unsigned int size = static_cast<unsigned int>(body.size());
        ASSERT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(body.data()), &size,
                                           const_cast<char *>(reinterpret_cast<const char *>(source.data())),
                                           static_cast<unsigned int>(source.size()), block_size, 0, 0),
                  BZ_OK);
        body.resize(size);
        Bytes out;
        ASSERT_EQ(decompress(make_block(3, COMPRESS_BZIP2, body, source), source.size(), &out).code, 0);
        EXPECT_EQ(out, source);
    }
}

// Bodies of garbage under correct CRCs reach every decoder; all must stay inside
// their buffers (the sanitizer build checks) and either fail or produce the length.
TEST_F(Compress, GarbageBodiesStayInBounds) {
    std::mt19937_64 gen(11);
    for (uint32_t algorithm : kRealAlgorithms) {
        for (int round = 0; round < 300; ++round) {
            const size_t uncompressed = gen() % 600;
            // The body is never longer than the claimed length, as the header check would
            // otherwise stop the block before a decoder saw it. With a claimed length of 0 the
            // block is a bare 32-byte header and is refused as unrecognisable.
            const size_t body_size = uncompressed == 0 ? 0 : gen() % (uncompressed + 1);
            Bytes body = random_bytes(body_size, gen());
            if (round % 3 == 0 && body_size > 0)
                body[0] = 0xFF;  // escapes, long matches, full flag bytes
            // Even rounds also record the CRC of all-zero output, so garbage that happens to
            // decode to the right length is still refused unless it yields that CRC. Odd rounds
            // leave this check out and let such output through.
            const Bytes block = make_block(2, algorithm, body, Bytes(uncompressed, 0), true, round % 2 == 0);
            std::unique_ptr<uint8_t[]> destination(new uint8_t[uncompressed]);  // non-NULL even when empty
            uwide length = 0;
            errstack_t *error = compress_buffer_decompress(block.data(), block.size(), destination.get(),
                                                           uncompressed, &length);
            if (error == nullptr)
                EXPECT_EQ(length, uncompressed);
            else
                es_destroy(error);
        }
    }
}

TEST_F(Compress, Names) {
    struct Row {
        uint32_t id;
        const char *name;
        const char *description;
        bool name_only;
    };
    const Row rows[] = {
        {0, "None", "No compression algorithm", false},
        {1, "RLC", "RLC", false},
        {2, "GZip", zlibVersion(), false},
        {3, "BZip2", BZ2_bzlibVersion(), false},
        {4, "FastGZip", zlibVersion(), false},
        {5, nullptr, "LZ Compression Algorithm", true},
        {6, "Null", "Null compression algorithm", false},
        {7, "LZJB", "LZJB", false},
        {8, nullptr, "Playback LZ", true},
        {9, "Toofast", "Toofast", false},
        {10, "Playback LZJB", "Playback LZJB", false},
        {11, nullptr, "Unknown", true},
        {12, nullptr, nullptr, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        // EXPECT_STREQ treats two null pointers as equal, which the rows without a name or
        // description depend on.
        EXPECT_STREQ(compress_name(row.id), row.name);
        EXPECT_STREQ(compress_description(row.id), row.description);
        EXPECT_EQ(compress_is_name_only(row.id), row.name_only);
        EXPECT_EQ(compress_can_decompress(row.id), !row.name_only);
    }
    struct NameCase {
        const char *text;
        uint32_t id;
    };
    const NameCase names[] = {{"none", 0},  {"NULL", 6},          {"rlc", 1},           {"gzip", 2},
                              {"BZIP2", 3}, {"fastgzip", 4},      {"lz", 5},            {"lzjb", 7},
                              {"playback lz", 8}, {"PLAYBACK LZJB", 10}, {"TooFast", 9}, {"LZJB ", 11},
                              {"", 11},     {"Unknown", 11},      {nullptr, 11}};
    // Matching ignores case but needs the whole text: LZJB with a trailing space gives 11, as do
    // an empty and a null name. The ids 5 and 8 can be looked up although compress_name returns
    // null for them.
    for (const NameCase &c : names)
        EXPECT_EQ(compress_id_from_name(c.text), c.id) << (c.text != nullptr ? c.text : "NULL");
}

TEST_F(Compress, Misuse) {
    Bytes source(100, 1), destination(200);
    uwide size = 0;
    EXPECT_ASSERTION((void)compress_buffer_compress(1, 4, source.data(), 100, destination.data(), 200, &size),
                     "Invalid compress header version specified.");
    EXPECT_ASSERTION((void)compress_buffer_compress(1, 2, nullptr, 100, destination.data(), 200, &size),
                     "Buffer is NULL.");
    EXPECT_ASSERTION((void)compress_buffer_compress(1, 2, source.data(), 100, nullptr, 200, &size),
                     "Buffer is NULL.");
    // An empty source at the start of the destination still counts as overlap, so a length of 0
    // does not skip the check.
    EXPECT_ASSERTION((void)compress_buffer_compress(1, 2, destination.data(), 0, destination.data(), 200, &size),
                     "Compress and decompress buffers overlap.");
    // The destination covers offsets 0 to 150 and the source starts at 150, so a single shared
    // byte is enough.
    EXPECT_ASSERTION((void)compress_buffer_compress(1, 2, destination.data() + 150, 100, destination.data(), 151, &size),
                     "Compress and decompress buffers overlap.");
    // Asking to compress with a name-only id is a mistake in the calling code and asserts. In
    // decompression the id comes from the block, and the same ids are answered with code 5.
    EXPECT_ASSERTION((void)compress_buffer_compress(5, 2, source.data(), 100, destination.data(), 200, &size),
                     "Unsupported compression function \"LZ Compression Algorithm\".");
    EXPECT_ASSERTION((void)compress_buffer_compress(8, 2, source.data(), 100, destination.data(), 200, &size),
                     "Unsupported compression function \"Playback LZ\".");
    EXPECT_ASSERTION((void)compress_buffer_compress(11, 2, source.data(), 100, destination.data(), 200, &size),
                     "Unsupported compression function \"Unknown\".");
    // 2^32 is one more than the 32-bit length field can hold. The vector has just 100 bytes, so
    // the assertion has to come before the source is read.
    EXPECT_ASSERTION((void)compress_buffer_compress(1, 2, source.data(), uwide{1} << 32, destination.data(), 200, &size),
                     "Source is too large for a compressed block.");
    // The block's last byte is at offset 99, which is where the destination begins.
    EXPECT_ASSERTION((void)compress_buffer_decompress(destination.data(), 100, destination.data() + 99, 10, &size),
                     "Compress and decompress buffers overlap.");
    EXPECT_ASSERTION((void)compress_buffer_decompress(nullptr, 100, destination.data(), 10, &size), "Buffer is NULL.");
}

}  // namespace

}  // namespace compress_test
