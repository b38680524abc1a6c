#include "crypto/encrypt.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/assertion.h"
#include "crypto/ef_openssl.h"
#include "memory/mem_thin.h"
#include "platform/plat_random.h"

static constexpr const char *AS_MODULE = "encrypt";

namespace {

// Asserts unless `length` is a whole number of blocks.
void check_block_multiple(uwide length, uwide block_length) {
    TL_ASSERT(length % block_length == 0, "Input length (%llu) is not a multiple of block length (%llu).",
              static_cast<unsigned long long>(length), static_cast<unsigned long long>(block_length));
}

}  // namespace

encrypt_context *encrypt_create(uint32_t cipher_id, uint8_t action, const void *key, uwide key_length) {
    const uwide needed = ef_openssl_key_length(cipher_id);
    TL_ASSERT(key_length >= needed, "Key is too short.");
    auto *context = static_cast<encrypt_context *>(mem_alloc(sizeof(encrypt_context)));
    memset(context, 0, sizeof(encrypt_context));
    context->magic1 = ENCRYPT_MAGIC1;
    context->magic2 = ENCRYPT_MAGIC2;
    context->encrypting = action == CRYPT_ACTION_ENCRYPT;
    context->cipher_id = cipher_id;
    context->adapter = static_cast<ef_openssl_context *>(mem_alloc(sizeof(ef_openssl_context)));
    memcpy(context->key, key, needed);
    ef_openssl_init(context->adapter, cipher_id, context->key, context->encrypting);
    encrypt_check(context);
    return context;
}

bool encrypt_process(encrypt_context *context, const void *input, uwide input_length, void *output,
                     uwide output_capacity, uwide *output_length) {
    encrypt_check(context);
    check_block_multiple(input_length, ef_openssl_block_length(context->adapter));
    return ef_openssl_update(context->adapter, input, input_length, output, output_capacity, output_length);
}

void encrypt_reset(encrypt_context *context) {
    encrypt_check(context);
    ef_openssl_free(context->adapter);
    ef_openssl_init(context->adapter, context->cipher_id, context->key, context->encrypting);
    encrypt_check(context);
}

void encrypt_destroy(encrypt_context *context) {
    encrypt_check(context);
    ef_openssl_free(context->adapter);
    mem_free(context->adapter);
    context->adapter = nullptr;
    OPENSSL_cleanse(context->key, sizeof(context->key));
    context->magic1 = ENCRYPT_DEAD1;
    context->magic2 = ENCRYPT_DEAD2;
    mem_free(context);
}

uwide encrypt_block_length(encrypt_context *context) {
    encrypt_check(context);
    return ef_openssl_block_length(context->adapter);
}

bool encrypt_is_encrypting(encrypt_context *context) {
    encrypt_check(context);
    return context->encrypting;
}

uwide encrypt_key_length(uint32_t cipher_id) { return ef_openssl_key_length(cipher_id); }

bool encrypt_process_in_place(uint32_t cipher_id, uint8_t action, const void *key, uwide key_length, void *buffer,
                              uwide length) {
    encrypt_context *context = encrypt_create(cipher_id, action, key, key_length);
    // Checked before the temporary buffer exists, so a refusal leaves nothing behind
    // but the context.
    check_block_multiple(length, ef_openssl_block_length(context->adapter));
    auto *temporary = static_cast<uint8_t *>(mem_alloc(length > 0 ? length : 1));
    uwide produced = 0;
    bool ok = encrypt_process(context, buffer, length, temporary, length, &produced);
    ok = ok && produced == length;
    if (ok)
        memcpy(buffer, temporary, length);
    else
        memset(buffer, 0, length);  // never leave the input looking like the output
    OPENSSL_cleanse(temporary, length);
    mem_free(temporary);
    encrypt_destroy(context);
    return ok;
}

void encrypt_random_fill(void *buffer, uwide length) {
    const int error = plat_random_fill(buffer, length);
    TL_ASSERT(error == 0, "Random source failed (%d).", error);
}

void encrypt_check(const encrypt_context *context) {
    if (context == nullptr) {
        TL_FAIL("NULL.");
        return;
    }
    TL_ASSERT(context->adapter != nullptr, "NULL encryption context");
    TL_ASSERT(context->magic1 == ENCRYPT_MAGIC1, "Mag1.");
    TL_ASSERT(context->magic2 == ENCRYPT_MAGIC2, "Mag2.");
}
