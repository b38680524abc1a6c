// The hash thread: a thread of its own that digests a stream of buffers with one
// signature instance while its owner reads or writes the next buffer.
//
// The owner alternates two buffers: after `hash_thread_add` returns, the buffer belongs
// to the hash thread until the next add, wait or retrieve returns. The instance is
// never reset, so the digest covers every buffer handed over since creation, in order.
// Owner and thread meet only at the "awake" variable (1 = idle, 0 = a buffer is waiting
// or being digested), whose mutex orders every access to the buffer and the instance.
// One owner thread per hash thread. Misuse is an assertion of module "hash_thread".
#pragma once

#include <cstdint>

#include "base/errstack.h"
#include "base/tl_types.h"

struct log_t;
struct mutex_variable_t;
struct sg_instance;
struct tl_thread_t;

constexpr uint32_t HASH_THREAD_MAGIC1 = 0xC6F6C184;
constexpr uint32_t HASH_THREAD_MAGIC2 = 0xC1441E63;
constexpr uint32_t HASH_THREAD_DEAD1 = 0x39093E7B;
constexpr uint32_t HASH_THREAD_DEAD2 = 0x3EBBE19C;

struct hash_thread_t {
    uint32_t magic1;
    tl_thread_t *thread;        // "hash_thread", lowest priority
    mutex_variable_t *awake;    // "hash thread awake variable"
    sg_instance *instance;      // owned
    const void *data;           // last buffer handed over; the caller's
    uint64_t length;
    uint8_t stop;               // set by destroy
    uint32_t magic2;
};

// Builds a hash thread digesting with signature `type` into `*out` (the caller
// destroys it). Code 50010 "Error creating mutex variable." or "Error launching
// thread." (through the engine wrappers) when the system refuses; nothing is left
// behind then and `*out` is NULL. `log` (may be NULL) is the wrappers' log.
[[nodiscard]] errstack_t *hash_thread_create(hash_thread_t **out, log_t *log, int type);

// Waits until the thread is idle, hands over the `length` bytes at `data` and returns
// at once; the bytes must stay unchanged until the next add, wait or retrieve returns.
void hash_thread_add(hash_thread_t *thread, const void *data, uint64_t length);

// Waits until the last buffer handed over is digested.
void hash_thread_wait(hash_thread_t *thread);

// Waits until idle, then writes the digest of every byte handed over since creation
// into `digest` (the type's width). Feeding may continue afterwards.
void hash_thread_retrieve(hash_thread_t *thread, uint8_t *digest);

// Lets the thread finish the buffer it holds, stops and joins it, frees everything.
void hash_thread_destroy(hash_thread_t *thread);

// Asserts "hash_thread_check: Thread is NULL.", "hash_thread_check: Mag1." and
// "hash_thread_check: Mag2." in this order.
void hash_thread_check(const hash_thread_t *thread);
