// The published hash rows: md2, md4, md5, sha0, sha1, sha256 and the Snefru forms.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>

#include <random>
#include <string>
#include <vector>

#include "hash/sf_md2.h"
#include "hash/sf_md4.h"
#include "hash/sf_sha.h"
#include "hash/sf_snefru.h"
#include "hash/signature.h"
#include "support/assert_capture.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    // Seeding with a constant gives identical data on each run, so a reported length is enough to
    // repeat a failure.
    std::mt19937 generator(seed);
    std::vector<uint8_t> out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(generator());
    return out;
}

// Renders OpenSSL's raw digest bytes in the upper case form that sg_hex gives, so the two can be
// compared as text.
std::string hex_bytes(const uint8_t *bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t k = 0; k < n; ++k) {
        out += digits[bytes[k] >> 4];
        out += digits[bytes[k] & 15];
    }
    return out;
}

// Hashes the input in one call on a fresh instance. The text is copied out before the instance is
// destroyed.
std::string digest_hex(int type, const void *data, size_t length) {
    sg_instance *instance = sg_create(type);
    sg_add_bytes(instance, data, length);
    std::string out = sg_hex(instance);
    sg_destroy(instance);
    return out;
}

std::string digest_hex(int type, const std::string &text) { return digest_hex(type, text.data(), text.size()); }

// Published digests: RFC 1319 (MD2), RFC 1320 (MD4), FIPS 180 (SHA-0, SHA-1),
// FIPS 180-2 (SHA-256) and the Snefru reference digests.
TEST(SfHashTest, PublishedVectors) {
    // The input is a std::string because some cases are built at run time, such as the million
    // letters; the digest can stay a literal.
    struct Case {
        int type;
        std::string input;
        const char *digest;
    };
    const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string digits8 =
        "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    // With 64-byte blocks, 56 bytes leave no room for the padding byte and the 8-byte length,
    // since 56 + 1 + 8 is 65. The padding therefore spills into a second block, a case that "abc"
    // does not reach.
    const std::string long56 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const Case cases[] = {
        {SG_MD2, "", "8350E5A3E24C153DF2275C9F80692773"},
        {SG_MD2, "a", "32EC01EC4A6DAC72C0AB96FB34C0B5D1"},
        {SG_MD2, "abc", "DA853B0D3F88D99B30283A69E6DED6BB"},
        {SG_MD2, "message digest", "AB4F496BFB2A530B219FF33031FE06B0"},
        {SG_MD2, "abcdefghijklmnopqrstuvwxyz", "4E8DDFF3650292AB5A4108C3AA47940B"},
        {SG_MD2, alnum, "DA33DEF2A42DF13975352846C30338CD"},
        {SG_MD2, digits8, "D5976F79D83D3A0DC9806C3C66F3EFD8"},
        {SG_MD4, "", "31D6CFE0D16AE931B73C59D7E0C089C0"},
        {SG_MD4, "a", "BDE52CB31DE33E46245E05FBDBD6FB24"},
        {SG_MD4, "abc", "A448017AAF21D8525FC10AE87AA6729D"},
        {SG_MD4, "message digest", "D9130A8164549FE818874806E1C7014B"},
        {SG_MD4, "abcdefghijklmnopqrstuvwxyz", "D79E1C308AA5BBCDEEA8ED63DF412DA9"},
        {SG_MD4, alnum, "043F8582F241DB351CE627E153E7F0E4"},
        {SG_MD4, digits8, "E33B4DDC9C38F2199C3E7B164FCC0536"},
        {SG_SHA0, "", "F96CEA198AD1DD5617AC084A3D92C6107708C0EF"},
        {SG_SHA0, "abc", "0164B8A914CD2A5E74C4F7FF082C4D97F1EDF880"},
        {SG_SHA0, long56, "D2516EE1ACFA5BAF33DFC1C471E438449EF134C8"},
        {SG_SHA0, std::string(1000000, 'a'), "3232AFFA48628A26653B5AAA44541FD90D690603"},
        {SG_SHA1, "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {SG_SHA1, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {SG_SHA1, long56, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {SG_SHA1, std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
        {SG_SHA256, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {SG_SHA256, long56, "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        {SG_SHA256, std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
        {SG_SNEFRU44, "", "C22A5255C0310CA2FB86286C70FB4434"},
        {SG_SNEFRU44, "abc", "B6029A546373F33217BE9515800C5E15"},
        {SG_SNEFRU48, "", "F1B1BCE4285633DBBDCDB34710A469008F958063235CC893D0E281451DB67131"},
        {SG_SNEFRU48, "abc", "BDA1E7EF98134710FDC3A1BFA714993EF35B22D81B1608D09FCA2BE479DF338C"},
        {SG_SNEFRU84, "", "AA2532A1422095F6E8DBFF85FD6EF2BC"},
        {SG_SNEFRU84, "abc", "553D0648928299A0F22A275A02C83B10"},
        {SG_SNEFRU88, "", "A4DF4C0A4AF3DAD3B7E9F4200144F74D6F44F875AB32715F5664119D676F8D19"},
        {SG_SNEFRU88, "abc", "7D033205647A2AF3DC8339F6CB25643C33EBC622D32979C4B612B02C4903031B"},
    };
    // The message shows only the first 20 characters, because a failure on the million-letter
    // input would otherwise print all of it.
    for (const Case &c : cases)
        EXPECT_EQ(digest_hex(c.type, c.input), c.digest)
            << sg_nickname_of_type(c.type) << " of \"" << c.input.substr(0, 20) << "\"";
}

// An input that fills whole 48-byte blocks hashes one more zero block before the length.
TEST(SfHashTest, SnefruWholeBlockGetsAZeroBlock) {
    const std::string a48(48, 'a');
    EXPECT_EQ(digest_hex(SG_SNEFRU44, a48), "F35C83CE266060E660148E7EDE3FA70E");
    EXPECT_EQ(digest_hex(SG_SNEFRU84, a48), "02504938E299FFD03ACC784FA59912B1");
    // 48 bytes are one and a half 32-byte blocks for the 8-word forms.
    EXPECT_EQ(digest_hex(SG_SNEFRU88, a48),
              "98044925B24D298389B8271A5C32B64BC74C2680762A612B6FE0F477275846FE");
}

TEST(SfHashTest, RowSelectors) {
    // The right-hand sides use plain numbers, so these lines also pin the numeric types: changing
    // the value of SG_SHA0 or another constant here would fail the comparison.
    EXPECT_EQ(sf_sha_descriptor(SG_SHA0), sg_descriptor_of_type(14));
    EXPECT_EQ(sf_sha_descriptor(SG_SHA256), sg_descriptor_of_type(23));
    EXPECT_EQ(sf_snefru_descriptor(SG_SNEFRU84), sg_descriptor_of_type(18));
    EXPECT_EQ(sf_md2_descriptor(), sg_descriptor_of_type(7));
    EXPECT_EQ(sf_md4_descriptor(), sg_descriptor_of_type(8));
    // 16 and 9 are types of other rows, and the selector must assert on them instead of returning
    // a row that is not SHA.
    EXPECT_ASSERTION(sf_sha_descriptor(16), "Signature 16 is not a SHA variant.");
    EXPECT_ASSERTION(sf_sha_descriptor(9), "Signature 9 is not a SHA variant.");
    // 15 and 20 are not Snefru types, so this selector has to refuse them in the same way.
    EXPECT_ASSERTION(sf_snefru_descriptor(15), "Invalid case 15.");
    EXPECT_ASSERTION(sf_snefru_descriptor(20), "Invalid case 20.");
}

TEST(SfHashTest, SelfTestSlotsPass) {
    sg_descriptor_of_type(SG_MD2)->self_test();
    // The loop relies on the Snefru types being consecutive numbers from SG_SNEFRU44 to
    // SG_SNEFRU88.
    for (int type = SG_SNEFRU44; type <= SG_SNEFRU88; ++type)
        sg_descriptor_of_type(type)->self_test();
}

const EVP_MD *md4_or_null() {
    // MD4 lives in OpenSSL's legacy provider, which may be absent.
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading any provider explicitly turns off OpenSSL's automatic loading of the default one.
    // Without this line MD5, SHA-1 and SHA-256 could no longer be found once the legacy provider
    // is loaded.
    static OSSL_PROVIDER *base = OSSL_PROVIDER_load(nullptr, "default");
    // The statics load and fetch once, and later calls return the same pointer. When a provider is
    // missing the result is null, and the caller then leaves MD4 out of the comparison.
    static EVP_MD *md4 = legacy != nullptr && base != nullptr ? EVP_MD_fetch(nullptr, "MD4", nullptr) : nullptr;
    return md4;
}

std::string openssl_hex(const EVP_MD *md, const uint8_t *data, size_t length) {
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // EVP_Digest returns 1 on success and stores the digest's real length in size, so the buffer
    // can have the largest size any digest needs.
    EXPECT_EQ(EVP_Digest(data, length, out, &size, md, nullptr), 1);
    return hex_bytes(out, size);
}

// Random buffers of many lengths, whole and in pieces, against OpenSSL.
TEST(SfHashTest, AgreesWithOpenSsl) {
    struct Peer {
        int type;
        const EVP_MD *md;
    };
    std::vector<Peer> peers = {{SG_MD5, EVP_md5()}, {SG_SHA1, EVP_sha1()}, {SG_SHA256, EVP_sha256()}};
    if (md4_or_null() != nullptr)
        peers.push_back({SG_MD4, md4_or_null()});
    // 70000 bytes match the largest length tested below, so each prefix lies within the buffer.
    std::vector<uint8_t> data = random_bytes(70000, 42);
    // One generator serves all peers and lengths, so the cut points vary from case to case but are
    // the same on each run.
    std::mt19937 cuts(7);
    std::vector<size_t> lengths;
    // The lengths 0 to 200 end at each position within a 64-byte block several times, including
    // those around 55 and 56, where the padding starts to need another block.
    for (size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    // These lengths sit at or next to powers of two, where buffering is most likely to go wrong,
    // and end with the whole buffer.
    for (size_t n : {255, 256, 511, 512, 513, 1000, 4095, 4096, 4097, 65535, 65536, 70000})
        lengths.push_back(n);
    for (const Peer &peer : peers) {
        sg_instance *instance = sg_create(peer.type);
        for (size_t length : lengths) {
            std::string expected = openssl_hex(peer.md, data.data(), length);
            // One instance is reused for all lengths, so this also checks that sg_reset removes
            // what the previous length and its retrieval left behind.
            sg_reset(instance);
            sg_add_bytes(instance, data.data(), length);
            // ASSERT ends the test at the first mismatch, so one broken digest does not produce
            // hundreds of similar failures.
            ASSERT_EQ(sg_hex(instance), expected) << sg_nickname(instance) << " length " << length;
            sg_reset(instance);
            for (size_t at = 0; at < length;) {
                // A piece may be 0 bytes, which must leave the digest unchanged, or up to 149
                // bytes, enough to cross more than one 64-byte block. The minimum keeps the last
                // piece from passing the end, so at lands exactly on length.
                size_t piece = std::min<size_t>(cuts() % 150, length - at);
                sg_add_bytes(instance, data.data() + at, piece);
                at += piece;
            }
            ASSERT_EQ(sg_hex(instance), expected) << sg_nickname(instance) << " in pieces, length " << length;
        }
        sg_destroy(instance);
    }
}

// Retrieval pads a copy, so feeding continues the same digest.
TEST(SfHashTest, RetrieveFeedRetrieve) {
    for (int type : {SG_MD2, SG_MD4, SG_SHA0, SG_SHA1, SG_SHA256, SG_SNEFRU44, SG_SNEFRU88}) {
        sg_instance *instance = sg_create(type);
        sg_add_bytes(instance, "message ", 8);
        // The early digest is copied into a std::string so that feeding more data and calling
        // sg_hex again cannot change it.
        std::string early = sg_hex(instance);
        EXPECT_EQ(early, digest_hex(type, "message "));
        sg_add_bytes(instance, "digest", 6);
        EXPECT_EQ(sg_hex(instance), digest_hex(type, "message digest")) << sg_nickname(instance);
        sg_destroy(instance);
    }
}

TEST(SfHashTest, BitCountMustNotWrap) {
    // The claimed length is UINT64_MAX / 4, about 2^62 bytes. Times 8 that is about 2^65 bits,
    // more than a 64-bit bit count can hold.
    sg_instance *sha0 = sg_create(SG_SHA0);
    // The check comes before any byte is read, so no data is needed.
    EXPECT_ASSERTION(sha0->descriptor->block(sha0->state, nullptr, UINT64_MAX / 4), "Message is too large.");
    sg_destroy(sha0);

    sg_instance *sha1 = sg_create(SG_SHA1);
    // The test reaches into the state and depends on the SHA-1 row keeping an OpenSSL SHA_CTX at
    // its start. Setting the counters directly avoids feeding 2^61 bytes.
    auto *context = reinterpret_cast<SHA_CTX *>(sha1->state);
    // Nh and Nl are the high and low 32-bit halves of the bit count.
    context->Nh = 0xFFFFFFFFu;
    context->Nl = 0xFFFFFE00u;  // 2^64 - 512 bits so far
    // 64 bytes are 512 bits, which would bring the count to exactly 2^64, the first value that no
    // longer fits.
    const uint8_t block[64] = {};
    EXPECT_ASSERTION(sg_add_bytes(sha1, block, 64), "Message is too large.");
    sg_destroy(sha1);
}

}  // namespace
