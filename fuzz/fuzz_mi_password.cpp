// libFuzzer target over encrypted password values: the input follows "Enc:" and is decrypted
// with a key made at start. Whatever the bytes, decryption must either return a password or
// raise a runtime error; it must not crash, over-read or leak.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "pgn_password.h"

namespace {

// A PEM private key made once per process.
std::string make_key() {
    EVP_PKEY *key = EVP_RSA_gen(2048);
    BIO *bio = BIO_new(BIO_s_mem());
    if (key == nullptr || bio == nullptr || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        std::abort();
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, size_t(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string key = make_key();
    if (size > 8192) return 0;
    const std::string value = "Enc:" + std::string(reinterpret_cast<const char *>(data), size);
    try {
        (void)pgn_decrypt_password(key.data(), key.size(), value.data(), value.size());
    } catch (const std::runtime_error &) {
    }
    return 0;
}
