// RSA private keys for the certificates and key pairs the tests make.
//
// Making a 2048-bit RSA key costs 50-500 ms of CPU (4096 bits several seconds) and the
// suites make thousands, one process per test. So each named key is made once per build
// tree, in the directory TL_TEST_KEY_DIR, and read from there after. Different names
// give different keys: a "stranger" never shares the "server"'s key.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace tl_test {

enum class KeyFormat {
    pkcs8,        // "BEGIN PRIVATE KEY", as `openssl req -newkey` writes it
    traditional,  // "BEGIN RSA PRIVATE KEY", as `openssl genrsa -traditional` writes it
};

// Writes the key `name` of `bits` bits to `dest` as PEM, readable by its owner only.
// False when it could not be made or written.
bool write_rsa_key(const std::string &name, const std::string &dest, int bits = 2048,
                   KeyFormat format = KeyFormat::pkcs8);

// The key `name` of `bits` bits, for the caller to free with EVP_PKEY_free; null on failure.
EVP_PKEY *rsa_key(const std::string &name, int bits = 2048);

}  // namespace tl_test
