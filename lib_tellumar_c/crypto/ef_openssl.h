// The block cipher adapter over OpenSSL's EVP cipher interface: AES-128-CBC and
// AES-256-CBC, all-zero IV, no padding, no final step (the chain carries over between
// updates). Used only by crypto/encrypt.h, which checks arguments first. An adapter
// belongs to one encrypt context. Misuse is an assertion of module "ef_openssl".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

// OpenSSL's types, kept opaque here.
struct evp_cipher_st;
struct evp_cipher_ctx_st;

struct ef_openssl_context {
    const evp_cipher_st *cipher;       // not owned; NULL before a successful init
    evp_cipher_ctx_st *cipher_context; // owned
};

// Largest piece handed to one EVP update (its length is an int).
constexpr uwide EF_OPENSSL_PIECE_MAX = 0x7FFFFFFF;

// Selects the cipher of `cipher_id` (else "Failed switch statement.") and makes a
// fresh cipher context keyed with `key` for the direction. Asserts "Cipher context
// initialisation failed." when OpenSSL refuses (out of memory).
void ef_openssl_init(ef_openssl_context *adapter, uint32_t cipher_id, const uint8_t *key, bool encrypting);

// Runs the cipher over `input_length` bytes in pieces of at most 0x7FFFFFFF bytes.
// True with the bytes produced in `*output_length`; false with 0 there when an update
// fails (the chain is then broken). A capacity below the input length asserts
// "Output buffer too small.".
[[nodiscard]] bool ef_openssl_update(ef_openssl_context *adapter, const void *input, uwide input_length, void *output,
                                     uwide output_capacity, uwide *output_length);

// 16.
uwide ef_openssl_block_length(const ef_openssl_context *adapter);
// 16 or 32; an unknown id asserts "Failed switch statement.".
uwide ef_openssl_key_length(uint32_t cipher_id);
// Frees the cipher context (the record itself is the caller's).
void ef_openssl_free(ef_openssl_context *adapter);

// Test seam: the next `count` updates fail as if OpenSSL refused them. Any thread.
void ef_openssl_inject_update_failures(uint64_t count);
