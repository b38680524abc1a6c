// Block cipher contexts: a key, a cipher and a direction that turn whole blocks of
// plaintext into ciphertext or back, one CBC chain per context.
//
// Used to encipher parcels on the wire, the challenges and proofs of password
// authentication and translated BLOB tags; nothing is enciphered at rest. Every chain
// starts from an all-zero IV and no padding is added: input lengths are whole blocks
// and the output has exactly the input's length. A context carries chain state and is
// used by one thread at a time. Misuse (short key, partial block, short output buffer,
// unknown cipher, bad context) is an assertion of module "encrypt"; a cipher failure
// is reported by the result, never as success.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct ef_openssl_context;

// Cipher ids.
enum : uint32_t {
    CIPHER_AES128_CBC = 0x093CC888,  // 16-byte key
    CIPHER_AES256_CBC = 0x09E92FCC,  // 32-byte key
};

// Crypt actions: 27 enciphers; any other value deciphers.
enum : uint8_t {
    CRYPT_ACTION_ENCRYPT = 27,
    CRYPT_ACTION_DECRYPT = 43,
};

constexpr uint32_t ENCRYPT_MAGIC1 = 0xB6D10BDC;
constexpr uint32_t ENCRYPT_MAGIC2 = 0x11C3D86B;
constexpr uint32_t ENCRYPT_DEAD1 = 0x492EF423;
constexpr uint32_t ENCRYPT_DEAD2 = 0xEE3C2794;
constexpr uwide ENCRYPT_KEY_MAX = 32;

struct encrypt_context {
    uint32_t magic1;
    ef_openssl_context *adapter;  // owned
    bool encrypting;              // the action was 27
    uint32_t cipher_id;
    uint8_t key[ENCRYPT_KEY_MAX];  // the first key-length bytes are the key
    uint32_t magic2;
};

// A new context (the caller destroys it). A key shorter than the cipher's key length
// asserts "Key is too short."; the surplus of a longer key is ignored.
encrypt_context *encrypt_create(uint32_t cipher_id, uint8_t action, const void *key, uwide key_length);

// Enciphers or deciphers `input_length` bytes (a multiple of 16, else "Input length
// (%llu) is not a multiple of block length (%llu).") into `output`, continuing the
// chain. True with `*output_length` = `input_length` on success; false with
// `*output_length` = 0 when the cipher fails (the output's contents are then
// undefined and the chain is broken until `encrypt_reset`). A capacity below the
// input length asserts "Output buffer too small.".
[[nodiscard]] bool encrypt_process(encrypt_context *context, const void *input, uwide input_length, void *output,
                                   uwide output_capacity, uwide *output_length);

// Restarts the chain: the context behaves as new with the same cipher, key and action.
void encrypt_reset(encrypt_context *context);

// Frees the context and its adapter, wiping the key.
void encrypt_destroy(encrypt_context *context);

// 16 for both ciphers.
uwide encrypt_block_length(encrypt_context *context);
// True when the context enciphers.
bool encrypt_is_encrypting(encrypt_context *context);
// 16 or 32; an unknown id asserts "Failed switch statement.".
uwide encrypt_key_length(uint32_t cipher_id);

// One-shot: enciphers or deciphers the `length` bytes (a multiple of 16) of `buffer` in
// place with a temporary context. True on success. When the cipher fails, false and
// the buffer is zeroed, so plaintext is never left behind as if it were ciphertext.
[[nodiscard]] bool encrypt_process_in_place(uint32_t cipher_id, uint8_t action, const void *key, uwide key_length,
                                            void *buffer, uwide length);

// Fills `length` bytes with unpredictable bytes from the system's random source (for
// challenges and session keys). Any thread. Asserts "Random source failed (%d)." if
// the source is unusable.
void encrypt_random_fill(void *buffer, uwide length);

// Asserts, in order: "NULL.", "NULL encryption context", "Mag1.", "Mag2.".
void encrypt_check(const encrypt_context *context);
