// Encrypted password values: "Enc:" + Base64(RSA-OAEP(key block)) + '|' + Base64(AES-256-CBC
// (password)). The key block holds the AES key (bytes 0 to 31) and its initialisation vector
// (bytes 32 to 47). The RSA private key is never part of the program: it is read from the PEM
// file that the PASSWORD_KEY_FILE setting names, which only its owner may read.
//
// Every function raises std::runtime_error with a descriptive text on failure and logs
// nothing; texts of failed OpenSSL calls end with the OpenSSL error queue. All functions are
// thread-safe. Secrets that pass through them are wiped from the memory they used.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The prefix of an encrypted value.
inline constexpr const char *PGN_ENCRYPTED_PREFIX = "Enc:";

// The OpenSSL error queue as text (emptied by the call).
std::string pgn_openssl_error_text();

struct pgn_pkey_free {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using pgn_pkey_ptr = std::unique_ptr<EVP_PKEY, pgn_pkey_free>;

// An RSA private key from PEM text (traditional or PKCS#8, never encrypted: nothing prompts).
// Errors: "Could not get RSA key. ", "Could not get EVP_PKEY from RSA key. " (not RSA).
pgn_pkey_ptr pgn_load_rsa_key(const char *pem, size_t length);

// Decodes n characters of Base64 into 3 * (n / 4) bytes, '=' padding kept as zero bytes.
// Errors: "Unable to decode string. (error -1) ...", "Decoded %d bytes when %d bytes were
// expected".
std::vector<uint8_t> pgn_base64_decode(const char *text, size_t n);

// RSA-OAEP decryption of `cipher` cut to a multiple of 64 bytes; the result is as long as the
// modulus, zero behind the plain text. *plain_length (when given) gets the plain text's length.
std::vector<uint8_t> pgn_rsa_decrypt(EVP_PKEY *key, const std::vector<uint8_t> &cipher,
                                     size_t *plain_length = nullptr);

// AES-256-CBC decryption with standard block padding; a partial last block is ignored.
std::string pgn_aes_decrypt(const std::vector<uint8_t> &cipher, const uint8_t key[32], const uint8_t iv[16]);

// Decrypts an encrypted value (`value`, at least 4 bytes, beginning with "Enc:") with the PEM
// key text `key`. Returns the password.
std::string pgn_decrypt_password(const char *key, size_t key_length, const char *value, size_t value_length);

// Reads the PEM key file `path`. Refuses (and logs an ERROR line saying why) a file that is
// not a regular file, that group or others may read, or that is larger than 64 KiB, and an
// empty path. The caller wipes the returned text (pgn_wipe) when done.
std::string pgn_read_password_key(const std::string &path);

// Overwrites the text's bytes with zeros (the length stays).
void pgn_wipe(std::string &secret);

// Start-up's password step: a value beginning with "Enc:" is decrypted with the key of
// PASSWORD_KEY_FILE and replaced by the plain text. When that fails the value stays as it is
// and INFO "Password could not be decrypted, using as-is. %s\n" is logged. True when the
// value was replaced.
bool pgn_decrypt_password_in_place(std::string &password, const std::string &key_file);
