// Thread-local values: one pointer per thread under a key.
//
// Misuse and refusals of the system's thread-local slots are assertions (module
// "tl_thread_key"). Any thread may get and set its own value.
#pragma once

#include <cstdint>

constexpr uint32_t TL_THREAD_KEY_MAGIC1 = 0xD4BFAD78;
constexpr uint32_t TL_THREAD_KEY_MAGIC2 = 0xE4FEDC11;
constexpr uint32_t TL_THREAD_KEY_DEAD1 = 0x2B405287;
constexpr uint32_t TL_THREAD_KEY_DEAD2 = 0x1B0123EE;

typedef void (*tl_thread_key_destructor_t)(void *value);

struct tl_thread_key_t {
    uint32_t magic1;
    uint32_t slot;  // the system's thread-local slot
    uint32_t magic2;
};

// Returns a new key whose value is NULL on every thread; the caller destroys it.
// A destructor asserts "Destructor function pointer not implemented."; a refused
// slot asserts "Key creation failed".
tl_thread_key_t *tl_thread_key_create(tl_thread_key_destructor_t destructor);

// Sets the calling thread's value; a refusal asserts "Key set failed".
void tl_thread_key_set(tl_thread_key_t *key, void *value);

// The calling thread's value (NULL when never set). A NULL key asserts "Key is NULL!
// Please check thread package initialization."; the magic words are not checked here.
void *tl_thread_key_get(tl_thread_key_t *key);

// Frees the slot (a refusal asserts "Key deletion failed") and the record. Values
// stored under the key are the setters' to release.
void tl_thread_key_destroy(tl_thread_key_t *key);

// Asserts "Key is NULL!", "Mag1 failed.", "Mag2 failed." in this order.
void tl_thread_key_check(const tl_thread_key_t *key);

// Per-thread clean-up run by tl_thread_exit; keys keep nothing per thread to release.
void tl_thread_key_thread_end();
