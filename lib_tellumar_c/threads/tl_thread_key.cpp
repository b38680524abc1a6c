/*
 * Wraps one system thread-local slot in a heap record framed by magic words. Set and destroy check
 * the record before using it, while get tests only for NULL.
 */
#include "threads/tl_thread_key.h"

#include "base/assertion.h"
#include "memory/mem_thin.h"
#include "platform/plat_thread.h"

static constexpr const char *AS_MODULE = "tl_thread_key";

tl_thread_key_t *tl_thread_key_create(tl_thread_key_destructor_t destructor) {
    TL_ASSERT(destructor == nullptr, "Destructor function pointer not implemented.");
    uint32_t slot = 0;
    // The slot is taken before the record is allocated, so a refusal leaves nothing to free.
    if (!plat_tls_alloc(&slot)) {
        TL_FAIL("Key creation failed");
        return nullptr;
    }
    auto *key = static_cast<tl_thread_key_t *>(mem_alloc(sizeof(tl_thread_key_t)));
    key->magic1 = TL_THREAD_KEY_MAGIC1;
    key->slot = slot;
    key->magic2 = TL_THREAD_KEY_MAGIC2;
    return key;
}

void tl_thread_key_set(tl_thread_key_t *key, void *value) {
    tl_thread_key_check(key);
    // The store happens inside the condition, so TL_ASSERT must evaluate it in every build.
    TL_ASSERT(plat_tls_set(key->slot, value), "Key set failed");
}

void *tl_thread_key_get(tl_thread_key_t *key) {
    if (key == nullptr) {
        TL_FAIL("Key is NULL! Please check thread package initialization.");
        return nullptr;
    }
    return plat_tls_get(key->slot);
}

void tl_thread_key_destroy(tl_thread_key_t *key) {
    tl_thread_key_check(key);
    TL_ASSERT(plat_tls_free(key->slot), "Key deletion failed");
    // Marked dead before the free, so the record no longer passes tl_thread_key_check.
    key->magic1 = TL_THREAD_KEY_DEAD1;
    key->magic2 = TL_THREAD_KEY_DEAD2;
    mem_free(key);
}

void tl_thread_key_check(const tl_thread_key_t *key) {
    if (key == nullptr) {
        TL_FAIL("Key is NULL!");
        return;
    }
    TL_ASSERT(key->magic1 == TL_THREAD_KEY_MAGIC1, "Mag1 failed.");
    TL_ASSERT(key->magic2 == TL_THREAD_KEY_MAGIC2, "Mag2 failed.");
}

void tl_thread_key_thread_end() {}
