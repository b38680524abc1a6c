#include "crypto/ef_openssl.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>

#include "base/assertion.h"
#include "crypto/encrypt.h"

static constexpr const char *AS_MODULE = "ef_openssl";

namespace {

constexpr uwide kBlockLength = 16;

// Updates still to fail on purpose (tests only).
std::atomic<uint64_t> g_injected_failures{0};

bool take_injected_failure() {
    uint64_t left = g_injected_failures.load(std::memory_order_relaxed);
    while (left > 0)
        if (g_injected_failures.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return true;
    return false;
}

}  // namespace

void ef_openssl_init(ef_openssl_context *adapter, uint32_t cipher_id, const uint8_t *key, bool encrypting) {
    adapter->cipher = nullptr;
    adapter->cipher_context = nullptr;
    switch (cipher_id) {
    case CIPHER_AES128_CBC:
        adapter->cipher = EVP_aes_128_cbc();
        break;
    case CIPHER_AES256_CBC:
        adapter->cipher = EVP_aes_256_cbc();
        break;
    default:
        TL_FAIL("Failed switch statement.");
        return;
    }
    adapter->cipher_context = EVP_CIPHER_CTX_new();
    TL_ASSERT(adapter->cipher_context != nullptr, "Cipher context initialisation failed.");
    EVP_CIPHER_CTX_reset(adapter->cipher_context);
    // No IV: OpenSSL starts the chain from an all-zero IV.
    const bool ready = EVP_CipherInit_ex(adapter->cipher_context, adapter->cipher, nullptr, key, nullptr,
                                         encrypting ? 1 : 0) == 1 &&
                       EVP_CIPHER_CTX_set_padding(adapter->cipher_context, 0) == 1;
    TL_ASSERT(ready, "Cipher context initialisation failed.");
}

bool ef_openssl_update(ef_openssl_context *adapter, const void *input, uwide input_length, void *output,
                       uwide output_capacity, uwide *output_length) {
    TL_ASSERT(output_capacity >= input_length, "Output buffer too small.");
    *output_length = 0;
    const auto *in = static_cast<const unsigned char *>(input);
    auto *out = static_cast<unsigned char *>(output);
    uwide produced = 0;
    while (input_length > 0) {
        const uwide piece = std::min(input_length, EF_OPENSSL_PIECE_MAX);
        int written = 0;
        if (take_injected_failure() ||
            EVP_CipherUpdate(adapter->cipher_context, out, &written, in, static_cast<int>(piece)) != 1 ||
            written < 0)
            return false;
        in += piece;
        input_length -= piece;
        out += written;
        produced += static_cast<uwide>(written);
    }
    *output_length = produced;
    return true;
}

uwide ef_openssl_block_length(const ef_openssl_context *adapter) {
    if (adapter->cipher == nullptr)
        return kBlockLength;  // both ciphers are AES
    return static_cast<uwide>(EVP_CIPHER_get_block_size(adapter->cipher));
}

uwide ef_openssl_key_length(uint32_t cipher_id) {
    switch (cipher_id) {
    case CIPHER_AES128_CBC:
        return 16;
    case CIPHER_AES256_CBC:
        return 32;
    default:
        TL_FAIL("Failed switch statement.");
        return 0;
    }
}

void ef_openssl_free(ef_openssl_context *adapter) {
    if (adapter->cipher_context != nullptr) {
        EVP_CIPHER_CTX_reset(adapter->cipher_context);
        EVP_CIPHER_CTX_free(adapter->cipher_context);
    }
    adapter->cipher_context = nullptr;
    adapter->cipher = nullptr;
}

void ef_openssl_inject_update_failures(uint64_t count) {
    g_injected_failures.store(count, std::memory_order_relaxed);
}
