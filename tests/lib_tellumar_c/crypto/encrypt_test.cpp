/*
 * Checks AES-CBC encryption and decryption, both through a reusable context and in one call on a
 * buffer. Results are compared with published vectors and with OpenSSL driven directly, always
 * from a zero IV and without padding, so input must be whole 16-byte blocks and output has the
 * same length. A context carries the chain from one call to the next until it is reset. Further
 * tests cover key lengths, misuse, failed updates and random bytes.
 */
#include "crypto/encrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/ef_openssl.h"
#include "support/assert_capture.h"

namespace encrypt_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "00ff" gives 0 and 255. A single digit left at the end is ignored.
Bytes from_hex(const std::string &text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Gives the bytes 0, 1, 2 and so on. At 16 and 32 bytes these are the keys of the FIPS 197
// examples.
Bytes counting(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(i);
    return out;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(generator());
    return v;
}

// Expects success and an output as long as the input. The count starts at 99 and the buffer has 16
// spare bytes, so a count left unset or a block of padding would show up.
Bytes process(encrypt_context *context, const Bytes &input) {
    Bytes output(input.size() + 16, 0xCC);
    uwide produced = 99;
    EXPECT_TRUE(encrypt_process(context, input.data(), input.size(), output.data(), output.size(), &produced));
    EXPECT_EQ(produced, input.size());
    output.resize(produced);
    return output;
}

// AES-CBC with a zero IV and no padding straight through OpenSSL, as an independent peer.
Bytes openssl_cbc(const EVP_CIPHER *cipher, const Bytes &key, const Bytes &input, bool encrypting) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {};
    Bytes out(input.size() + 16);
    int n = 0;
    int tail = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypting ? 1 : 0), 1);
    // Without this OpenSSL would add a whole block of padding when encrypting, and the output
    // would be 16 bytes longer than the input.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, input.data(), static_cast<int>(input.size())), 1);
    // With padding off and whole blocks in, nothing is left over for this call to write; it fails
    // if a partial block remains.
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

const Bytes kPlain = from_hex("00112233445566778899aabbccddeeff");

// The standard's vectors are for a single block without chaining. They apply to CBC here because
// the first block is combined with the zero IV, which leaves it unchanged.
TEST(Encrypt, FirstBlockIsTheFips197Vector) {
    struct Case {
        uint32_t cipher;
        size_t key_length;
        const char *cipher_text;
    };
    const Case kCases[] = {
        {CIPHER_AES128_CBC, 16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {CIPHER_AES256_CBC, 32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Case &c : kCases) {
        const Bytes key = counting(c.key_length);
        encrypt_context *enc = encrypt_create(c.cipher, CRYPT_ACTION_ENCRYPT, key.data(), key.size());
        EXPECT_TRUE(encrypt_is_encrypting(enc));
        EXPECT_EQ(encrypt_block_length(enc), 16u);
        EXPECT_EQ(process(enc, kPlain), from_hex(c.cipher_text));
        encrypt_destroy(enc);

        encrypt_context *dec = encrypt_create(c.cipher, CRYPT_ACTION_DECRYPT, key.data(), key.size());
        EXPECT_FALSE(encrypt_is_encrypting(dec));
        EXPECT_EQ(process(dec, from_hex(c.cipher_text)), kPlain);
        encrypt_destroy(dec);

        // The same buffer is encrypted and then decrypted in place, so the second call starts from
        // the first one's result and must restore the plaintext.
        Bytes buffer = kPlain;
        ASSERT_TRUE(encrypt_process_in_place(c.cipher, CRYPT_ACTION_ENCRYPT, key.data(), key.size(), buffer.data(),
                                             buffer.size()));
        EXPECT_EQ(buffer, from_hex(c.cipher_text));
        ASSERT_TRUE(encrypt_process_in_place(c.cipher, 0, key.data(), key.size(), buffer.data(), buffer.size()));
        EXPECT_EQ(buffer, kPlain);
    }
}

TEST(Encrypt, ChainsAcrossCallsAndMatchesOpenSsl) {
    const Bytes key = random_bytes(32, 1);
    const Bytes input = random_bytes(4096, 2);
    for (uint32_t cipher : {uint32_t{CIPHER_AES128_CBC}, uint32_t{CIPHER_AES256_CBC}}) {
        const EVP_CIPHER *evp = cipher == CIPHER_AES128_CBC ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
        // The contexts below get all 32 bytes of the key, while OpenSSL gets just the part the
        // cipher uses, 16 bytes for AES-128.
        const Bytes key_used(key.begin(), key.begin() + static_cast<long>(encrypt_key_length(cipher)));
        const Bytes want = openssl_cbc(evp, key_used, input, true);

        encrypt_context *whole = encrypt_create(cipher, CRYPT_ACTION_ENCRYPT, key.data(), key.size());
        EXPECT_EQ(process(whole, input), want);
        // After a reset the chain starts again from the zero IV.
        encrypt_reset(whole);
        // The first ciphertext block depends only on the key, the IV and the first input block. If
        // the old chain were still active, this block would differ from the start of the full
        // result.
        EXPECT_EQ(process(whole, Bytes(input.begin(), input.begin() + 16)), Bytes(want.begin(), want.begin() + 16));
        encrypt_destroy(whole);

        // The same bytes in pieces of 16, 32, 48 ... on one context.
        encrypt_context *pieces = encrypt_create(cipher, CRYPT_ACTION_ENCRYPT, key.data(), key.size());
        Bytes got;
        // The position moves on before the next size is worked out, so the size is capped by what
        // remains. Twenty-two pieces of 16 to 352 bytes cover 4048 of the 4096 bytes, and the last
        // piece is cut to 48. Then the size becomes 0 and the loop ends.
        for (size_t at = 0, step = 16; at < input.size(); at += step, step = std::min(step + 16, input.size() - at)) {
            const Bytes part = process(pieces, Bytes(input.begin() + static_cast<long>(at),
                                                     input.begin() + static_cast<long>(at + step)));
            got.insert(got.end(), part.begin(), part.end());
        }
        // Equality holds only if the last ciphertext block of each call feeds the first block of
        // the next.
        EXPECT_EQ(got, want);
        encrypt_destroy(pieces);

        encrypt_context *dec = encrypt_create(cipher, CRYPT_ACTION_DECRYPT, key.data(), key.size());
        EXPECT_EQ(process(dec, want), input);
        encrypt_destroy(dec);
    }
}

TEST(Encrypt, KeysActionsAndLengths) {
    EXPECT_EQ(encrypt_key_length(CIPHER_AES128_CBC), 16u);
    EXPECT_EQ(encrypt_key_length(CIPHER_AES256_CBC), 32u);
    // A 32-byte key for AES-128 uses its first 16 bytes.
    const Bytes long_key = random_bytes(32, 3);
    // After the comparison below this buffer holds ciphertext, which the loop over other action
    // values decrypts back to the plaintext.
    Bytes a = kPlain;
    Bytes b = kPlain;
    ASSERT_TRUE(encrypt_process_in_place(CIPHER_AES128_CBC, 27, long_key.data(), 32, a.data(), a.size()));
    ASSERT_TRUE(encrypt_process_in_place(CIPHER_AES128_CBC, 27, long_key.data(), 16, b.data(), b.size()));
    EXPECT_EQ(a, b);
    // Any action but 27 deciphers.
    for (uint8_t action : {uint8_t{0}, uint8_t{26}, uint8_t{43}, uint8_t{255}}) {
        encrypt_context *context = encrypt_create(CIPHER_AES128_CBC, action, long_key.data(), 16);
        EXPECT_FALSE(encrypt_is_encrypting(context));
        EXPECT_EQ(process(context, a), kPlain);
        encrypt_destroy(context);
    }
    // Nothing in, nothing out.
    encrypt_context *context = encrypt_create(CIPHER_AES256_CBC, 27, long_key.data(), 32);
    // Starts at a nonzero value to show that the count is written even when there is no input.
    uwide produced = 7;
    EXPECT_TRUE(encrypt_process(context, nullptr, 0, nullptr, 0, &produced));
    EXPECT_EQ(produced, 0u);
    encrypt_destroy(context);
}

TEST(Encrypt, MisuseIsAnAssertion) {
    const Bytes key = counting(32);
    // Each key is one byte shorter than its cipher needs.
    EXPECT_ASSERTION(encrypt_create(CIPHER_AES128_CBC, 27, key.data(), 15), "Key is too short.");
    EXPECT_ASSERTION(encrypt_create(CIPHER_AES256_CBC, 27, key.data(), 31), "Key is too short.");
    EXPECT_ASSERTION(encrypt_key_length(0x12345678), "Failed switch statement.");

    encrypt_context *context = encrypt_create(CIPHER_AES128_CBC, 27, key.data(), 16);
    Bytes buffer(32);
    uwide produced = 0;
    EXPECT_ASSERTION((void)encrypt_process(context, buffer.data(), 17, buffer.data(), 32, &produced),
                     "Input length (17) is not a multiple of block length (16).");
    // The output must hold as many bytes as the input, so 31 is refused for 32.
    EXPECT_ASSERTION((void)encrypt_process(context, buffer.data(), 32, buffer.data(), 31, &produced),
                     "Output buffer too small.");
    encrypt_destroy(context);

    EXPECT_ASSERTION(encrypt_check(nullptr), "NULL.");
    // Starts from an all-zero context and fills one field at a time, so each call gets past the
    // previous check and stops at the next. Once the adapter and both magic values are set, the
    // last call must pass silently.
    encrypt_context broken{};
    EXPECT_ASSERTION(encrypt_check(&broken), "NULL encryption context");
    ef_openssl_context adapter{};
    broken.adapter = &adapter;
    EXPECT_ASSERTION(encrypt_check(&broken), "Mag1.");
    broken.magic1 = ENCRYPT_MAGIC1;
    EXPECT_ASSERTION(encrypt_check(&broken), "Mag2.");
    broken.magic2 = ENCRYPT_MAGIC2;
    encrypt_check(&broken);
}

// Expects the process itself to end, so the call runs in a child process started by the death
// test. The message is matched as a pattern, hence the escaped brackets and dots.
TEST(Encrypt, InPlaceRefusesAPartialBlock) {
    const Bytes key = counting(16);
    Bytes buffer(17);
    EXPECT_DEATH((void)encrypt_process_in_place(CIPHER_AES128_CBC, 27, key.data(), 16, buffer.data(), 17),
                 "Input length \\(17\\) is not a multiple of block length \\(16\\)\\.");
}

TEST(Encrypt, AFailingUpdateIsNeverReportedAsSuccess) {
    const Bytes key = counting(16);
    const Bytes secret = random_bytes(64, 9);

    // A real failure: OpenSSL refuses an update on a context that lost its cipher.
    encrypt_context *context = encrypt_create(CIPHER_AES128_CBC, 27, key.data(), 16);
    // Clears the OpenSSL context beneath the wrapper, whose own fields stay valid, so the failure
    // comes from the update and not from a consistency check.
    EVP_CIPHER_CTX_reset(reinterpret_cast<EVP_CIPHER_CTX *>(context->adapter->cipher_context));
    Bytes output(64);
    uwide produced = 99;
    EXPECT_FALSE(encrypt_process(context, secret.data(), secret.size(), output.data(), output.size(), &produced));
    // A failed call must report zero bytes, replacing the 99 set above.
    EXPECT_EQ(produced, 0u);
    // A reset mends the chain.
    encrypt_reset(context);
    // Matching a fresh encryption shows that the reset restored the cipher and key as well as the
    // zero IV.
    EXPECT_EQ(process(context, secret), openssl_cbc(EVP_aes_128_cbc(), key, secret, true));
    encrypt_destroy(context);

    // An injected failure in the one-shot form: false, and the plaintext is not left
    // in the buffer.
    Bytes buffer = secret;
    // Arms one failure, which the next update uses up; the call after it works normally.
    ef_openssl_inject_update_failures(1);
    EXPECT_FALSE(encrypt_process_in_place(CIPHER_AES128_CBC, 27, key.data(), 16, buffer.data(), buffer.size()));
    // All 64 bytes must be zero after the failure, so the caller has to fill the buffer again
    // before retrying.
    EXPECT_EQ(buffer, Bytes(64, 0));
    // The next call succeeds again.
    buffer = secret;
    EXPECT_TRUE(encrypt_process_in_place(CIPHER_AES128_CBC, 27, key.data(), 16, buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, openssl_cbc(EVP_aes_128_cbc(), key, secret, true));
}

TEST(Encrypt, RandomFillGivesFreshBytes) {
    Bytes a(64, 0);
    Bytes b(64, 0);
    encrypt_random_fill(a.data(), a.size());
    encrypt_random_fill(b.data(), b.size());
    // Two independent fills of 64 random bytes agree with a chance of one in 2^512, so equality
    // would mean that the bytes were not fresh.
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(64, 0));
    // A null buffer is accepted when the length is zero.
    encrypt_random_fill(nullptr, 0);
}

}  // namespace

}  // namespace encrypt_test
