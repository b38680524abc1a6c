/*
 * Exercises the crypt calls of the dstx2 interface: key length queries, creation, tag translation,
 * refusals and damaged objects. The fixture initializes the library before each test and finalizes
 * it afterwards, and its keys and message pointer are shared by the helpers and the tests.
 * Expected ciphertext comes from an independent path, two AES passes under MD5-derived keys
 * computed with OpenSSL, so a translation is not merely compared with itself. Crypt objects come
 * mostly from make(), and each test destroys its own before the fixture finalizes the library.
 * Error texts are compared exactly and released through take().
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dstx2.h"

namespace dstx2_crypt_test {

namespace {

// The documented layout of a crypt object, for corrupting one on purpose.
struct crypt_layout {
    // The members need no padding: offsets are 0, 4, 8, 12, 44 and 76, 80 bytes in all.
    // CorruptedObjects writes through this view, so it must stay in step with the library's own
    // layout.
    uint32_t magic1;
    int32_t cipher_type;
    int32_t crypt_action;
    uint8_t namespace_key[32];
    uint8_t data_key[32];
    uint32_t magic2;
};

// Copies the text before freeing it and nulls the caller's pointer, so a message is released once
// and a later null check sees only what the next call stored. A null message yields "<null>",
// which keeps failure output printable.
std::string take(char *&message) {
    std::string text = message != nullptr ? message : "<null>";
    if (message != nullptr) dstx2_free_error_string(message);
    message = nullptr;
    return text;
}

// One AES-128-CBC pass, zero IV, no padding, computed with OpenSSL directly.
std::vector<uint8_t> aes_pass(const uint8_t *key, const std::vector<uint8_t> &in, bool encrypt) {
    // With padding off the output is as long as the input, so this size suffices, but the input
    // must be a multiple of 16 bytes. Whole blocks all come out of the update call, so no final
    // call is needed.
    std::vector<uint8_t> out(in.size());
    uint8_t iv[16] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Hashes just the first 16 bytes, so the upper half of a 32-byte key has no influence on the
// expected ciphertext.
std::array<uint8_t, 16> md5_of_16(const uint8_t *key) {
    std::array<uint8_t, 16> digest{};
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(key, 16, digest.data(), &n, EVP_md5(), nullptr), 1);
    return digest;
}

class Dstx2Crypt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(dstx2_initialize("dstx_test", nullptr), 0u);
        for (int i = 0; i < 32; ++i) {
            // The namespace bytes run from 1 to 218 and the data bytes from 255 down to 162,
            // without wrapping. The two keys differ at every index, so swapping them would change
            // the result.
            ns_key_[i] = static_cast<uint8_t>(i * 7 + 1);
            data_key_[i] = static_cast<uint8_t>(255 - i * 3);
        }
    }
    void TearDown() override { EXPECT_EQ(dstx2_finalize(nullptr), 0u); }

    // A failed creation is recorded without ending the test, so the result may be null. The caller
    // destroys the returned object.
    dstx_crypt *make(int32_t action, uint32_t key_length = 32) {
        dstx_crypt *crypt = nullptr;
        EXPECT_EQ(dstx2_crypt_create(DSTX2_CIPHER_TYPE_AES, ns_key_, data_key_, key_length, action, 0, &crypt,
                                     &message_),
                  0u)
            << take(message_);
        return crypt;
    }

    uint8_t ns_key_[32];
    uint8_t data_key_[32];
    char *message_ = nullptr;
};

TEST_F(Dstx2Crypt, KeyLengths) {
    // Starts at a value neither call produces, so both the 32 and the 0 written on failure are
    // visible.
    uint8_t length = 9;
    EXPECT_EQ(dstx2_cipher_get_key_length(DSTX2_CIPHER_TYPE_AES, 0, &length, nullptr), 0u);
    EXPECT_EQ(length, 32);
    EXPECT_EQ(dstx2_cipher_get_key_length(5, 0, &length, &message_), 142949813u);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(message_, nullptr);

    // Only the low byte of the length is compared; the copy is 32 bytes (clean under ASan).
    dstx_crypt *crypt = make(DSTX2_CRYPT_ACTION_ENCRYPT, 288);
    ASSERT_NE(crypt, nullptr);
    EXPECT_EQ(dstx2_crypt_destroy(crypt, 0, nullptr), 0u);

    // Destroy received the pointer by value, so the old address is still here; clearing it lets
    // the checks below show that failed creations leave it null.
    crypt = nullptr;
    EXPECT_EQ(dstx2_crypt_create(DSTX2_CIPHER_TYPE_AES, ns_key_, data_key_, 16, DSTX2_CRYPT_ACTION_ENCRYPT, 0, &crypt,
                                 &message_),
              142949813u);
    EXPECT_EQ(take(message_), "dstx2_crypt_create() failed: Unexpected key length 16, expecting 32.");
    EXPECT_EQ(crypt, nullptr);
    EXPECT_EQ(dstx2_crypt_create(DSTX2_CIPHER_TYPE_AES, ns_key_, data_key_, 32, 1, 0, &crypt, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_crypt_create() failed: Unexpected crypt action.");
    EXPECT_EQ(dstx2_crypt_create(7, ns_key_, data_key_, 32, DSTX2_CRYPT_ACTION_ENCRYPT, 0, &crypt, &message_),
              142949813u);
    EXPECT_EQ(crypt, nullptr);
    take(message_);
}

TEST_F(Dstx2Crypt, TranslationMatchesOpenSslAndReverses) {
    dstx_crypt *encrypt = make(DSTX2_CRYPT_ACTION_ENCRYPT);
    dstx_crypt *decrypt = make(DSTX2_CRYPT_ACTION_DECRYPT);
    int32_t action = 0;
    EXPECT_EQ(dstx2_crypt_get_crypt_action(decrypt, 0, &action, nullptr), 0u);
    EXPECT_EQ(action, DSTX2_CRYPT_ACTION_DECRYPT);

    // Two tags of 16 and 32 bytes end to end.
    std::vector<uint8_t> tags(1 + 16 + 1 + 32);
    tags[0] = 16;
    tags[17] = 32;
    for (size_t i = 1; i < 17; ++i) tags[i] = static_cast<uint8_t>(i * 13);
    for (size_t i = 18; i < tags.size(); ++i) tags[i] = static_cast<uint8_t>(i * 29 + 5);
    std::vector<uint8_t> out(tags.size(), 0), back(tags.size(), 0);
    // The length bytes of the output tags are input too: they state the room available and must be
    // set before the call.
    out[0] = back[0] = 16;
    out[17] = back[17] = 32;
    ASSERT_EQ(dstx2_crypt_translate_tags(encrypt, reinterpret_cast<const dstx_tag *>(tags.data()), 2, 0,
                                         reinterpret_cast<dstx_tag *>(out.data()), &message_),
              0u)
        << take(message_);

    auto k_ns = md5_of_16(ns_key_);
    auto k_data = md5_of_16(data_key_);
    for (size_t start : {size_t{1}, size_t{18}}) {
        std::vector<uint8_t> in(tags.begin() + start, tags.begin() + start + tags[start - 1]);
        // The namespace key's pass runs first and the data key's pass encrypts its result. Each
        // pass starts from a zero IV for each tag, so no chaining carries over from the first tag
        // to the second.
        auto expected = aes_pass(k_data.data(), aes_pass(k_ns.data(), in, true), true);
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + start, out.begin() + start + in.size()), expected) << start;
    }
    ASSERT_EQ(dstx2_crypt_translate_tags(decrypt, reinterpret_cast<const dstx_tag *>(out.data()), 2, 0,
                                         reinterpret_cast<dstx_tag *>(back.data()), nullptr),
              0u);
    EXPECT_EQ(back, tags);
    EXPECT_EQ(dstx2_crypt_destroy(encrypt, 0, nullptr), 0u);
    EXPECT_EQ(dstx2_crypt_destroy(decrypt, 0, nullptr), 0u);
}

TEST_F(Dstx2Crypt, TagRefusals) {
    struct refusal {
        uint8_t in_length;
        uint8_t out_length;
        const char *text;
    };
    // Each row trips one rule: 24 is not whole blocks, 0 is refused with the same text, 48 is
    // whole blocks but above 32, and 32 does not fit an output of 16. The 48 row offers equal
    // room, so output size is not the reason for its refusal.
    const refusal cases[] = {
        {24, 32, "Passed tag length 24 is not a multiple of key length 16"},
        {0, 32, "Passed tag length 0 is not a multiple of key length 16"},
        {48, 48, "Passed tag length 48 is too big."},
        {32, 16, "Passed output tag length 16 is insufficent to hold tag with tag length 32."},
    };
    dstx_crypt *crypt = make(DSTX2_CRYPT_ACTION_ENCRYPT);
    for (const auto &c : cases) {
        // 64 data bytes exceed the largest length in the table, and the differing fill values make
        // a copied byte show up in the output.
        std::vector<uint8_t> in(1 + 64, 0x55), out(1 + 64, 0xAA);
        in[0] = c.in_length;
        out[0] = c.out_length;
        EXPECT_EQ(dstx2_crypt_translate_tags(crypt, reinterpret_cast<const dstx_tag *>(in.data()), 1, 0,
                                             reinterpret_cast<dstx_tag *>(out.data()), &message_),
                  174893151u);
        EXPECT_EQ(take(message_), c.text);
        EXPECT_EQ(out[1], 0xAA);  // nothing written for the failing tag
    }
    EXPECT_EQ(dstx2_crypt_destroy(crypt, 0, nullptr), 0u);
}

TEST_F(Dstx2Crypt, CorruptedObjects) {
    dstx_crypt *crypt = make(DSTX2_CRYPT_ACTION_ENCRYPT);
    auto *layout = reinterpret_cast<crypt_layout *>(crypt);
    int32_t action = 0;
    layout->crypt_action = 3;
    EXPECT_EQ(dstx2_crypt_get_crypt_action(crypt, 0, &action, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_crypt_get_crypt_action() failed:: Corrupted crypt passed.");
    // Each field is restored before the next is damaged, so every refusal has a single cause and
    // the final destroy gets the object as it was created. The two texts differ by one colon,
    // which tells the checks apart.
    layout->crypt_action = DSTX2_CRYPT_ACTION_ENCRYPT;
    layout->cipher_type = 1;
    EXPECT_EQ(dstx2_crypt_get_crypt_action(crypt, 0, &action, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_crypt_get_crypt_action() failed: Corrupted crypt passed.");
    layout->cipher_type = DSTX2_CIPHER_TYPE_AES;
    EXPECT_EQ(dstx2_crypt_get_crypt_action(nullptr, 0, &action, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_crypt_get_crypt_action() failed: NULL crypt passed.");
    EXPECT_EQ(dstx2_crypt_get_crypt_action(crypt, 0x3, &action, &message_), 142949813u);
    EXPECT_EQ(take(message_),
              "dstx2_crypt_get_crypt_action() failed: DSTX2_FLAG_COLOCATED and DSTX2_FLAG_QNP can not be specified "
              "together.");
    EXPECT_EQ(dstx2_crypt_destroy(nullptr, 0, &message_), 142949813u);
    EXPECT_EQ(take(message_), "dstx2_crypt_destroy() failed: Parameter \"dstx_crypt\" is NULL.");
    EXPECT_EQ(dstx2_crypt_destroy(crypt, 0, nullptr), 0u);
}

}  // namespace

}  // namespace dstx2_crypt_test
