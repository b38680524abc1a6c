/*
 * Digests one lane of a chunklet sequence on a worker thread. Notify adds to `pending`, and the
 * body turns that count into batches by stepping `next` through the array. A batch is digested
 * with the thread mutex released, then published in the lane table and from there in the shared
 * counter. Reset and destroy both need `pending` back at zero first.
 */
#include "chunking/chunklets_hash_thread.h"

#include <algorithm>
#include <new>

#include "base/assertion.h"
#include "chunking/chunklets_array.h"
#include "chunking/chunklets_counter.h"
#include "engine/sq_wrapper.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"
#include "threads/condition.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "chunklets_hash_thread";

namespace {

// Length of the prefix of chunklets that every thread has digested: chunklet k is
// digested once lane (k mod T) has passed it, so the first undigested chunklet is the
// smallest lane.
uint64_t hashed_prefix(const chunklets_hash_thread_t *thread) {
    // With T = 3 and lanes 6, 4, 5, chunklets 0 to 3 are digested and 4 is not, so the result is
    // 4.
    uint64_t prefix = UWIDE_MAX;
    for (uint64_t lane = 0; lane < thread->stride; ++lane)
        prefix = std::min(prefix, thread->lanes[lane].load(std::memory_order_seq_cst));
    return prefix;
}

void hash_thread_body(void *argument) {
    auto *thread = static_cast<chunklets_hash_thread_t *>(argument);
    // Lock order: the array's shared side before the thread mutex.
    chunklets_array_read_lock(thread->array);
    tl_mutex_lock(thread->mutex);
    uint64_t digested = 0;
    for (;;) {
        if (digested != 0) {
            // Subtracted only after the digest, so `pending` stays nonzero while a batch is in
            // flight and a reset cannot take the thread for idle. Notify may have added more
            // meanwhile, hence no plain zeroing.
            thread->pending -= digested;
            // Must precede the prefix scan. Threads finishing together hold different mutexes;
            // sequential consistency makes at least one of them see both lanes, where a weaker
            // order could let each miss the other and leave the hashed count short.
            thread->lanes[thread->index].store(thread->next, std::memory_order_seq_cst);
            // Raised under the thread mutex, so a reset (which takes it) never meets a
            // report still on its way.
            const uint64_t prefix = std::min(hashed_prefix(thread),
                                             static_cast<uint64_t>(chunklets_counter_parsed(thread->counter)));
            chunklets_counter_raise_hashed(thread->counter, static_cast<uint32_t>(prefix));
            digested = 0;
        }
        if (thread->pending == 0 && thread->stop == 0) {
            tl_mutex_unlock(thread->mutex);
            chunklets_array_read_unlock(thread->array);
            tl_mutex_lock(thread->mutex);
            thread->waiting = 1;
            // Tested before the first wait because a notify may have landed while both locks were
            // free; it saw `waiting` at 0 and sent no signal. A nudge with nothing pending goes
            // back to sleep here.
            while (thread->pending == 0 && thread->stop == 0)
                condition_wait(thread->condition);
            thread->waiting = 0;
            // Dropped to keep the lock order: waiting for the array with the mutex held could
            // deadlock against an array holder calling notify.
            tl_mutex_unlock(thread->mutex);
            chunklets_array_read_lock(thread->array);
            tl_mutex_lock(thread->mutex);
        }
        if (thread->stop != 0)
            break;
        // With B = 1000 and 1000 pending, the batches are 256, 256, 256 and 232.
        const uint64_t n = std::min(thread->pending, thread->batch_size);
        for (uint64_t k = 0; k < n; ++k) {
            chunklets_array_batch_entry(thread->array, thread->next, &thread->batch[k]);
            thread->next += thread->stride;
        }
        // Digesting needs only the array's shared side: the cutter can notify meanwhile.
        tl_mutex_unlock(thread->mutex);
        sg_digest_batch(thread->signature_type, thread->batch, n);
        tl_mutex_lock(thread->mutex);
        digested = n;
    }
    tl_mutex_unlock(thread->mutex);
    chunklets_array_read_unlock(thread->array);
}

// Copes with a half-built thread, whose missing parts are still null. No worker may be running,
// and the condition goes before the mutex it was created with.
void free_parts(chunklets_hash_thread_t *thread) {
    if (thread->condition != nullptr)
        condition_destroy(thread->condition);
    if (thread->mutex != nullptr)
        tl_mutex_destroy(thread->mutex);
    mem_free(thread->batch);
    thread->magic1 = CHUNKLETS_HASH_THREAD_DEAD1;
    thread->magic2 = CHUNKLETS_HASH_THREAD_DEAD2;
    mem_free(thread);
}

}  // namespace

errstack_t *chunklets_hash_thread_create(log_t *log, chunklets_array_t *array, chunklets_counter_t *counter,
                                         uint64_t index, uint64_t block_count, uint64_t stride,
                                         int32_t signature_type, std::atomic<uint64_t> *lanes,
                                         chunklets_hash_thread_t **out) {
    *out = nullptr;
    // A zero would make batches empty, and the body would spin without `pending` ever falling.
    TL_ASSERT(block_count != 0, "Zero hash block count.");
    TL_ASSERT(index < stride, "Hash thread index out of range.");
    auto *thread = static_cast<chunklets_hash_thread_t *>(mem_alloc(sizeof(chunklets_hash_thread_t)));
    *thread = chunklets_hash_thread_t{};
    thread->magic1 = CHUNKLETS_HASH_THREAD_MAGIC1;
    thread->batch_size = std::min(block_count, CHUNKLETS_MAX_BATCH);
    thread->batch = static_cast<sg_batch_record *>(mem_alloc(thread->batch_size * sizeof(sg_batch_record)));
    thread->next = index;
    thread->array = array;
    thread->counter = counter;
    thread->wake = block_count;
    thread->stride = stride;
    thread->index = index;
    thread->signature_type = signature_type;
    thread->lanes = lanes;
    thread->magic2 = CHUNKLETS_HASH_THREAD_MAGIC2;
    // Fresh lanes hold 0 to T - 1, so their minimum is 0: nothing digested.
    lanes[index].store(index, std::memory_order_seq_cst);

    errstack_t *error = sq_wrap_mutex_create(log, &thread->mutex, TL_MUTEX_RANK_NONE, "Chunklets hash thread mutex.");
    if (error == nullptr)
        error = sq_wrap_condition_create(log, thread->mutex, &thread->condition);
    // Launched last because the body uses the mutex, condition and batch at once; a failure
    // therefore leaves no thread to join.
    if (error == nullptr)
        error = sq_wrap_thread_launch(log, hash_thread_body, thread, "chunklets_hasher", &thread->thread);
    if (error != nullptr) {
        free_parts(thread);
        es_push(error, "Error creating chunklets hash thread.");
        return error;
    }
    *out = thread;
    return nullptr;
}

void chunklets_hash_thread_notify(chunklets_hash_thread_t *thread, uint64_t n) {
    tl_mutex_lock(thread->mutex);
    thread->pending += n;
    // With B = 16, two calls of 10 signal on the second, at 20. A thread that is awake needs no
    // signal, as it tests `pending` before sleeping.
    if (thread->pending >= thread->wake && thread->waiting != 0)
        condition_signal(thread->condition);
    tl_mutex_unlock(thread->mutex);
}

void chunklets_hash_thread_nudge(chunklets_hash_thread_t *thread) {
    tl_mutex_lock(thread->mutex);
    if (thread->waiting != 0)
        condition_signal(thread->condition);
    tl_mutex_unlock(thread->mutex);
}

void chunklets_hash_thread_reset(chunklets_hash_thread_t *thread, uint64_t index) {
    chunklets_hash_thread_check(thread, TL_CHECK_MEDIUM);
    tl_mutex_lock(thread->mutex);
    if (thread->pending != 0) {
        tl_mutex_unlock(thread->mutex);
        TL_FAIL("Resetting hash thread which has not finished working.");
        return;
    }
    thread->next = index;
    // The slot is the thread's own lane; the parameter is only the position stored there.
    thread->lanes[thread->index].store(index, std::memory_order_seq_cst);
    tl_mutex_unlock(thread->mutex);
}

void chunklets_hash_thread_destroy(chunklets_hash_thread_t *thread) {
    chunklets_hash_thread_check(thread, TL_CHECK_MEDIUM);
    tl_mutex_lock(thread->mutex);
    TL_ASSERT(thread->pending == 0, "Destroying hash thread which has not finished working.");
    // Set under the mutex, so it cannot fall between the body's test and its wait.
    thread->stop = 1;
    condition_signal(thread->condition);
    tl_mutex_unlock(thread->mutex);
    tl_thread_join(thread->thread);
    free_parts(thread);
}

void chunklets_hash_thread_check(const chunklets_hash_thread_t *thread, uint32_t strength) {
    if (thread == nullptr) {
        TL_FAIL("Chunklets hash thread is NULL.");
        return;
    }
    // The two marks are the first and last fields, so an overwrite running in from either end can
    // be noticed.
    TL_ASSERT(thread->magic1 == CHUNKLETS_HASH_THREAD_MAGIC1, "Chunklets hash thread MAG1.");
    if (strength != TL_CHECK_LIGHT)
        TL_ASSERT(thread->magic2 == CHUNKLETS_HASH_THREAD_MAGIC2, "Chunklets hash thread MAG2.");
}
