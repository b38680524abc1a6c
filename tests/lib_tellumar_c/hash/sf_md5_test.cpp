/*
 * Checks the MD5 code against two independent sources: digests written as literals, and digests
 * OpenSSL computes over the same bytes. Small helpers turn either side into a 16-byte vector, so
 * the tests compare whole values. The tests go through one-shot digests, streamed contexts, sealed
 * memory blocks and the batch self-test, which is handed substitute batch functions written here.
 * The streaming tests depend on finalising without altering the context, since they read a digest
 * and then go on using or inspecting the same context.
 */
#include "hash/sf_md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "memory/block.h"
#include "support/assert_capture.h"

namespace sf_md5_test {

namespace {

using Digest = std::vector<uint8_t>;

Digest ours(const void *data, size_t length) {
    Digest d(16);
    sf_md5_digest_buffer(data, length, d.data());
    return d;
}

Digest ours(const std::string &text) { return ours(text.data(), text.size()); }

// The reference side. The checks inside are EXPECT because a gtest ASSERT can only be used in a
// function returning void.
Digest openssl(const void *data, size_t length) {
    Digest d(16);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data, length, d.data(), &size, EVP_md5(), nullptr), 1);
    EXPECT_EQ(size, 16u);
    return d;
}

// Takes the context by const reference, so a caller can read the digest midway, keep feeding the
// same context and read again.
Digest final_of(const sf_md5_context_t &context) {
    Digest d(16);
    sf_md5_final(&context, d.data());
    return d;
}

std::string hex(const Digest &d) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string upper(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The signature self-test's standard inputs: test number -> bytes.
std::string standard_input(uint64_t test) {
    static const char *const texts[] = {
        "", "1", "12", "123", "1234", "12345", "123456", "1234567", "12345678", "123456789", "a", "abc",
        "abcdefghijklmnopqrstuvwxyz", "message digest", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"};
    if (test <= 15)
        return texts[test];
    // Larger inputs are a block repeated count times: test 16 is 10 * 8 = 80 bytes, test 100 is
    // 256 * 4096 = 1048576 and the last branch is 1000 * 1000 = 1000000. That branch takes any
    // other number, so callers should reach it only with 101.
    std::string block;
    int count = 0;
    if (test == 16) {
        block = "1234567890";
        count = 8;
    } else if (test == 100) {
        // 59 is odd, so the 256 products modulo 256 all differ and the block holds every byte
        // value once; i = 5 gives 295 % 256 = 39.
        for (int i = 0; i < 256; ++i)
            block += static_cast<char>((i * 59) % 256);
        count = 4096;
    } else {
        block = std::string(1000, 'a');
        count = 1000;
    }
    std::string input;
    for (int i = 0; i < count; ++i)
        input += block;
    return input;
}

// A correct batch implementation: each job digested on its own by OpenSSL.
void openssl_batch(sg_batch_record *records, uint64_t count) {
    for (uint64_t k = 0; k < count; ++k) {
        unsigned int size = 0;
        EVP_Digest(records[k].data, records[k].length, records[k].digest, &size, EVP_md5(), nullptr);
    }
}

// Correct except that the fourth job's digest comes out with one bit flipped.
void faulty_batch(sg_batch_record *records, uint64_t count) {
    openssl_batch(records, count);
    // Smaller batches stay correct, so the self-test can first fail at a batch of four, on index
    // 3.
    if (count > 3)
        records[3].digest[7] ^= 0x10;
}

// Globals because a batch function is a plain function taking only records and a count, with
// nowhere to pass a recorder object.
std::vector<uint64_t> g_seen_counts;
std::vector<uint64_t> g_seen_lengths;
Digest g_longest_job;

// Notes each batch size but looks into the records only for the batch of sixteen, then does the
// real digesting so the self-test still passes.
void recording_batch(sg_batch_record *records, uint64_t count) {
    g_seen_counts.push_back(count);
    if (count == 16) {
        for (uint64_t k = 0; k < count; ++k) {
            g_seen_lengths.push_back(records[k].length);
            EXPECT_EQ(records[k].data, records[0].data) << "every job starts at the buffer's start";
        }
        auto *bytes = static_cast<const uint8_t *>(records[0].data);
        EXPECT_EQ((std::vector<uint8_t>(bytes, bytes + 4)), (std::vector<uint8_t>{245, 32, 81, 119}));
        g_longest_job = openssl(records[15].data, records[15].length);
    }
    openssl_batch(records, count);
}

}  // namespace

TEST(Md5Test, ContextIsTheDescriptorsStateSize) { EXPECT_EQ(sizeof(sf_md5_context_t), 96u); }

TEST(Md5Test, RfcTestSuiteDigests) {
    struct Case {
        uint64_t test;
        const char *input;
        const char *digest;  // as RFC 1321 prints it
    };
    const Case cases[] = {
        {0, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {10, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {11, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {13, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {12, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {15, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {16, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hex(ours(c.input)), c.digest) << c.input;
        EXPECT_STREQ(sf_md5_standard_digest(c.test), c.digest);
    }
}

TEST(Md5Test, StandardDigestsAreTheDigestsOfTheStandardInputs) {
    std::vector<uint64_t> tests;
    for (uint64_t t = 0; t <= 16; ++t)
        tests.push_back(t);
    tests.push_back(100);
    tests.push_back(101);
    for (uint64_t t : tests) {
        const std::string input = standard_input(t);
        const char *expected = sf_md5_standard_digest(t);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(std::strlen(expected), 32u);
        EXPECT_EQ(lower(expected), hex(openssl(input.data(), input.size()))) << "test " << t;
        EXPECT_EQ(ours(input), openssl(input.data(), input.size())) << "test " << t;
        // Upper case except for the RFC's own suite.
        const bool rfc = t == 0 || (t >= 10 && t <= 13) || t == 15 || t == 16;
        // Tests 1 to 9, 14, 100 and 101 are the ones expected in upper case.
        EXPECT_EQ(std::string(expected), rfc ? lower(expected) : upper(expected)) << "test " << t;
    }
    EXPECT_ASSERTION(sf_md5_standard_digest(17), "Unknown standard test 17.");
    EXPECT_ASSERTION(sf_md5_standard_digest(102), "Unknown standard test 102.");
    // There is no standard input 200, so no digest either.
    EXPECT_ASSERTION(sf_md5_standard_digest(200), "Unknown standard test 200.");
}

TEST(Md5Test, SplitUpdatesEqualOneUpdate) {
    uint8_t data[64];
    for (int i = 0; i < 64; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    sf_md5_context_t split;
    sf_md5_context_init(&split);
    // One byte leaves the context mid-block, so the later 63 have to complete the block from
    // pending and new bytes together.
    sf_md5_update(&split, data, 1);
    sf_md5_update(&split, nullptr, 0);  // an empty update with a byte pending changes nothing
    sf_md5_update(&split, data + 1, 63);
    sf_md5_context_t whole;
    sf_md5_context_init(&whole);
    sf_md5_update(&whole, data, 64);
    EXPECT_EQ(final_of(split), final_of(whole));
    EXPECT_EQ(final_of(split), ours(data, 64));
    // 64 bytes fill one block exactly, so nothing is pending and the length is 64 * 8 = 512 bits.
    // Reading this after two finals also shows that padding was not written back into the context.
    EXPECT_EQ(split.pending, 0);
    EXPECT_EQ(split.length_bits, 512u);
}

TEST(Md5Test, RandomBuffersInRandomPiecesMatchOpenSsl) {
    std::mt19937_64 gen(20240611);
    for (int round = 0; round < 300; ++round) {
        // The first 200 rounds stay below 300 bytes to hit many positions around the 64-byte
        // blocks; the last 100 go up to 19999. Length 0 is possible too.
        const size_t length = round < 200 ? gen() % 300 : gen() % 20000;
        std::vector<uint8_t> data(length);
        for (uint8_t &b : data)
            b = static_cast<uint8_t>(gen());
        const Digest reference = openssl(data.data(), length);
        ASSERT_EQ(ours(data.data(), length), reference) << "length " << length;

        sf_md5_context_t context;
        sf_md5_context_init(&context);
        size_t at = 0;
        while (at < length) {
            // A piece may be 0 bytes, which makes an empty update, possibly with bytes pending;
            // the loop moves on with the next draw.
            size_t piece = std::min<size_t>(length - at, gen() % 150);
            sf_md5_update(&context, data.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(final_of(context), reference) << "length " << length;
    }
}

TEST(Md5Test, FinalLeavesTheContextUsable) {
    const std::string text = "The quick brown fox jumps over the lazy dog, more than once, to fill a block.";
    sf_md5_context_t context;
    sf_md5_context_init(&context);
    // 40 bytes are less than a block, so the first digest comes wholly from pending data. The
    // remaining 37 of the 77 bytes then cross the block boundary, which goes wrong if finalising
    // has touched the pending bytes or the length.
    sf_md5_update(&context, text.data(), 40);
    const Digest first = final_of(context);
    EXPECT_EQ(final_of(context), first);
    EXPECT_EQ(first, ours(text.data(), 40));
    sf_md5_update(&context, text.data() + 40, text.size() - 40);
    EXPECT_EQ(final_of(context), ours(text));

    // The pending counts that need one and two padding blocks.
    for (size_t n : {55u, 56u, 63u, 64u, 119u, 120u}) {
        const std::string bytes(n, 'x');
        EXPECT_EQ(ours(bytes), openssl(bytes.data(), n)) << n;
    }
}

TEST(Md5Test, Be32AddsTheMostSignificantByteFirst) {
    sf_md5_context_t context;
    sf_md5_context_init(&context);
    sf_md5_update_be32(&context, 0x01020304u);
    sf_md5_update_be32(&context, 0xA0B0C0D0u);
    const uint8_t bytes[8] = {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
    EXPECT_EQ(final_of(context), ours(bytes, 8));
}

TEST(Md5Test, SignatureSlotsAreTheContextOperations) {
    sf_md5_context_t state;
    sf_md5_signature_init(&state);
    sf_md5_signature_update(&state, "abc", 3);
    Digest d(16);
    sf_md5_signature_final(&state, d.data());
    EXPECT_EQ(hex(d), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, MatchesRejectsAnyChangedByte) {
    uint8_t data[100];
    for (int i = 0; i < 100; ++i)
        data[i] = static_cast<uint8_t>(i);
    Digest expected = ours(data, sizeof data);
    EXPECT_TRUE(sf_md5_matches(data, sizeof data, expected.data()));
    data[57] ^= 1;
    EXPECT_FALSE(sf_md5_matches(data, sizeof data, expected.data()));
    // The same XOR undoes the data change, so the last check fails only because of the digest, and
    // on its final byte, which a comparison stopping early would miss.
    data[57] ^= 1;
    expected[15] ^= 0x80;
    EXPECT_FALSE(sf_md5_matches(data, sizeof data, expected.data()));
}

TEST(Md5Test, SealedBlocksVerifyUntilAnyByteChanges) {
    block_t *block = block_create_zeroed(80);
    for (uwide i = 0; i < 64; ++i)
        block->address[i] = static_cast<uint8_t>(i * 3);
    sf_md5_block_seal(block);
    EXPECT_EQ(Digest(block->address + 64, block->address + 80), ours(block->address, 64));
    EXPECT_TRUE(sf_md5_block_verify(block));
    // Runs over all 80 bytes, so damage to the stored digest in 64 to 79 must be noticed as well
    // as damage to the content.
    for (uwide i = 0; i < 80; ++i) {
        block->address[i] ^= 0x04;
        EXPECT_FALSE(sf_md5_block_verify(block)) << "byte " << i;
        block->address[i] ^= 0x04;
    }
    block_destroy(block);

    // Exactly a digest: the digest of nothing. Shorter cannot hold one.
    block_t *bare = block_create_zeroed(16);
    sf_md5_block_seal(bare);
    EXPECT_EQ(hex(Digest(bare->address, bare->address + 16)), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(sf_md5_block_verify(bare));
    block_destroy(bare);
    // Verification answers false for a block that cannot hold a digest, whereas sealing one is a
    // caller's error and asserts.
    block_t *short_block = block_create_zeroed(15);
    EXPECT_FALSE(sf_md5_block_verify(short_block));
    EXPECT_ASSERTION(sf_md5_block_seal(short_block), "Block too short for a digest.");
    block_destroy(short_block);
    block_t empty{nullptr, 0};
    EXPECT_FALSE(sf_md5_block_verify(&empty));
}

TEST(Md5Test, BrokenPendingCountAsserts) {
    sf_md5_context_t context;
    sf_md5_context_init(&context);
    // A full block is processed at once, so pending stays in 0 to 63 and 64 marks a damaged
    // context. Update and final each have to refuse it.
    context.pending = 64;
    EXPECT_ASSERTION(sf_md5_update(&context, "x", 1), "Buffer is non-empty.");
    Digest d(16);
    EXPECT_ASSERTION(sf_md5_final(&context, d.data()), "Buffer is non-empty.");
}

TEST(Md5Test, BatchSelfTestPassesACorrectBatch) {
    sf_md5_batch_self_test(openssl_batch);
    sf_md5_batch_self_test(recording_batch);
    EXPECT_EQ(g_seen_counts, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(g_seen_lengths,
              (std::vector<uint64_t>{21, 447, 449, 448, 512, 513, 512, 513, 513, 518, 512, 513, 512, 513, 513, 523}));
    // The buffer is the seed-1182 generator's top bytes; digest of its first 523 bytes
    // computed with Python's MT19937 (random.seed(1182 << 32) is the key {0, 1182}).
    EXPECT_EQ(lower(hex(g_longest_job)), lower("A42411C20B8ACF51472C8F76B50D1A1F"));
}

TEST(Md5Test, BatchSelfTestCatchesAWrongDigest) {
    // EXPECT_DEATH runs the call in a child process, as the failure ends the program. The pattern
    // is a regular expression, hence the escapes; hash 3 is the zero-based index of the job
    // faulty_batch spoils.
    EXPECT_DEATH(sf_md5_batch_self_test(faulty_batch),
                 "Vector hash 3 \\([0-9A-F]{32}\\) does not match serial hash \\([0-9A-F]{32}\\)\\.");
}

}  // namespace sf_md5_test
