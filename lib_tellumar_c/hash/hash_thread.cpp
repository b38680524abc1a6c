/*
 * One flag passes a single buffer slot back and forth between an owner and a worker thread that
 * feeds a running signature. Adding waits for idle, fills the slot and flips the flag to busy; the
 * worker digests the slot and flips it back. Waiting, retrieving and destroying also begin by
 * waiting for idle, so the owner touches the slot or the signature only while the worker is
 * parked.
 */
#include "hash/hash_thread.h"

#include <atomic>

#include "base/assertion.h"
#include "engine/sq_wrapper.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"
#include "threads/mutex_variable.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "hash_thread";

namespace {

constexpr uint64_t kIdle = 1;
constexpr uint64_t kBusy = 0;

// `stop` is written by the owner and read by the thread around the variable's
// hand-overs; atomic accesses keep the read at the top of the loop well defined.
uint8_t load_stop(hash_thread_t *thread) {
    return std::atomic_ref<uint8_t>(thread->stop).load(std::memory_order_acquire);
}

void hash_thread_body(void *argument) {
    auto *thread = static_cast<hash_thread_t *>(argument);
    while (load_stop(thread) == 0) {
        mutex_variable_wait_equal(thread->awake, kBusy);
        // Destroy wakes the thread with no new buffer, so without this second look the previous
        // one would be digested again.
        if (load_stop(thread) != 0)
            break;
        // A NULL buffer is caught here on the hash thread, not in the add that passed it, and even
        // with length 0.
        TL_ASSERT(thread->data != nullptr, "hash_thread.hash_thread: Data is NULL.");
        sg_add_bytes(thread->instance, thread->data, thread->length);
        mutex_variable_set(thread->awake, kIdle);
    }
}

}  // namespace

errstack_t *hash_thread_create(hash_thread_t **out, log_t *log, int type) {
    *out = nullptr;
    auto *thread = static_cast<hash_thread_t *>(mem_alloc(sizeof(hash_thread_t)));
    *thread = hash_thread_t{HASH_THREAD_MAGIC1, nullptr, nullptr, nullptr, nullptr, 0, 0, HASH_THREAD_MAGIC2};

    // Starting idle lets the first add pass at once while the new thread blocks until it.
    errstack_t *error = sq_wrap_mutex_variable_create_internal(log, kIdle, "hash thread awake variable", &thread->awake);
    if (error != nullptr) {
        mem_free(thread);
        return error;
    }
    thread->instance = sg_create(type);
    error = sq_wrap_thread_launch(log, hash_thread_body, thread, "hash_thread", &thread->thread);
    if (error != nullptr) {
        // No thread is running on this path, so there is nothing to join.
        mutex_variable_destroy(thread->awake);
        sg_destroy(thread->instance);
        mem_free(thread);
        return error;
    }
    // Reading or writing the next buffer goes first; a refusal leaves normal priority.
    (void)tl_thread_set_priority(thread->thread, 0);
    *out = thread;
    hash_thread_check(thread);
    return nullptr;
}

void hash_thread_add(hash_thread_t *thread, const void *data, uint64_t length) {
    hash_thread_check(thread);
    // Until idle, the thread may still be reading the old pointer and length.
    mutex_variable_wait_equal(thread->awake, kIdle);
    thread->data = data;
    thread->length = length;
    mutex_variable_set(thread->awake, kBusy);
}

void hash_thread_wait(hash_thread_t *thread) {
    hash_thread_check(thread);
    mutex_variable_wait_equal(thread->awake, kIdle);
}

void hash_thread_retrieve(hash_thread_t *thread, uint8_t *digest) {
    hash_thread_check(thread);
    mutex_variable_wait_equal(thread->awake, kIdle);
    sg_retrieve_to(thread->instance, digest);
}

void hash_thread_destroy(hash_thread_t *thread) {
    hash_thread_check(thread);
    // Let a busy thread finish its buffer first, so the stop request always finds it
    // waiting for the next one.
    mutex_variable_wait_equal(thread->awake, kIdle);
    // The stop flag must be stored before the wake-up: in the other order the thread could wake,
    // read 0 and digest a stale buffer.
    std::atomic_ref<uint8_t>(thread->stop).store(1, std::memory_order_release);
    mutex_variable_set(thread->awake, kBusy);
    // The thread uses the variable and the struct until it exits, so the join precedes every
    // release.
    tl_thread_join(thread->thread);
    mutex_variable_destroy(thread->awake);
    sg_destroy(thread->instance);
    thread->magic1 = HASH_THREAD_DEAD1;
    thread->magic2 = HASH_THREAD_DEAD2;
    mem_free(thread);
}

void hash_thread_check(const hash_thread_t *thread) {
    if (thread == nullptr) {
        TL_FAIL("hash_thread_check: Thread is NULL.");
        return;
    }
    TL_ASSERT(thread->magic1 == HASH_THREAD_MAGIC1, "hash_thread_check: Mag1.");
    TL_ASSERT(thread->magic2 == HASH_THREAD_MAGIC2, "hash_thread_check: Mag2.");
}
