/*
 * Keeps one fixed-stride record per chunklet in a single growable block, with the digest right
 * behind its head. The appender writes the record just past the current count and only then raises
 * the count with release order, so a reader that loads the count with acquire order finds finished
 * heads below it. Ordinary appends and reads share the lock, while a reallocation may move the
 * block and so needs the exclusive side. Digests start as zeros and are filled in place through
 * the slots that chunklets_array_batch_entry hands out.
 */
#include "chunking/chunklets_array.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/assertion.h"
#include "engine/sq_wrapper.h"
#include "hash/signature.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "threads/mutex_shared.h"

static constexpr const char *AS_MODULE = "chunklets_array";

namespace {

// The fixed front of an element; the digest follows it.
struct element_head_t {
    // Points into the caller's buffer; the bytes are neither copied nor owned here.
    const uint8_t *data;
    uint64_t length;
};

constexpr uint64_t kHeadSize = sizeof(element_head_t);

// Does no range check, and the result is good only while a hold on the lock keeps the block from
// moving. With a stride of 40, element 3 starts at byte 120.
uint8_t *element_at(const chunklets_array_t *array, uint64_t i) { return array->elements + i * array->stride; }

// Grows the storage to at least count + max(1024, 4 x (length / mean)) elements.
// REQUIRES the exclusive hold.
void grow_locked(chunklets_array_t *array, uint64_t length) {
    const uint64_t count = array->count.load(std::memory_order_relaxed);
    // For 10 MiB and a mean of 4096 this asks for 4 x 2560 = 10240 more elements; for 100 KiB it
    // would be 4 x 25 = 100, so the minimum of 1024 applies.
    const uint64_t wanted = count + std::max(CHUNKLETS_ARRAY_MIN_RESERVE, 4 * (length / array->mean));
    // Recorded even when the capacity already suffices, because a later append that fills the
    // array grows by this length.
    array->anticipated = length;
    if (wanted <= array->capacity)
        return;
    // Checked by division before the multiplication below, which could otherwise wrap and yield a
    // block smaller than the capacity claims.
    TL_ASSERT(wanted <= UWIDE_MAX / array->stride, "Chunklets array too large.");
    void *block = array->elements;
    mem_realloc(&block, wanted * array->stride);
    array->elements = static_cast<uint8_t *>(block);
    array->capacity = wanted;
}

void write_element(chunklets_array_t *array, uint64_t i, const void *data, uint64_t length) {
    uint8_t *element = element_at(array, i);
    const element_head_t head{static_cast<const uint8_t *>(data), length};
    memcpy(element, &head, kHeadSize);
    // Storage is reused after a clear, so without this an old digest would show up in the new
    // element until it is hashed.
    memset(element + kHeadSize, 0, array->hash_width);
}

}  // namespace

errstack_t *chunklets_array_create(log_t *log, uint64_t hash_width, uint64_t mean, chunklets_array_t **out) {
    *out = nullptr;
    TL_ASSERT(mean != 0, "Mean chunklet length must not be zero.");
    TL_ASSERT(hash_width != 0 && hash_width <= SG_MAX_WIDTH, "Invalid hash width %llu.",
              static_cast<unsigned long long>(hash_width));
    // The lock is made before the array is allocated, so a failure here leaves nothing to free.
    mutex_shared_t *lock = nullptr;
    errstack_t *error = sq_wrap_mutex_shared_create_internal(log, "Chunklets array mutex.", &lock);
    if (error != nullptr) {
        es_push(error, "Error creating chunklet array.");
        return error;
    }
    // The struct holds an atomic, so it is constructed in the raw allocation;
    // chunklets_array_destroy calls the destructor by hand to match.
    auto *array = new (mem_alloc(sizeof(chunklets_array_t))) chunklets_array_t{};
    array->magic1 = CHUNKLETS_ARRAY_MAGIC1;
    array->log = log;
    array->lock = lock;
    // No storage is allocated yet: with a capacity of 0, the first reserve or append does it.
    array->elements = nullptr;
    array->count.store(0, std::memory_order_relaxed);
    array->capacity = 0;
    array->hash_width = hash_width;
    // Whole words keep every element's head aligned.
    array->stride = kHeadSize + (hash_width + 7) / 8 * 8;
    array->anticipated = 0;
    array->mean = mean;
    array->magic2 = CHUNKLETS_ARRAY_MAGIC2;
    *out = array;
    return nullptr;
}

void chunklets_array_destroy(chunklets_array_t *array) {
    chunklets_array_check(array);
    mutex_shared_destroy(array->lock);
    mem_free(array->elements);
    array->magic1 = CHUNKLETS_ARRAY_DEAD1;
    array->magic2 = CHUNKLETS_ARRAY_DEAD2;
    array->~chunklets_array_t();
    mem_free(array);
}

void chunklets_array_check(const chunklets_array_t *array) {
    if (array == nullptr) {
        TL_FAIL("Chunklets array is NULL.");
        return;
    }
    TL_ASSERT(array->magic1 == CHUNKLETS_ARRAY_MAGIC1, "Chunklets MAG1.");
    TL_ASSERT(array->magic2 == CHUNKLETS_ARRAY_MAGIC2, "Chunklets MAG2.");
}

void chunklets_array_reserve(chunklets_array_t *array, uint64_t length) {
    chunklets_array_check(array);
    mutex_shared_lock(array->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    grow_locked(array, length);
    mutex_shared_unlock(array->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
}

void chunklets_array_append(chunklets_array_t *array, const void *data, uint64_t length) {
    // The shared side is enough for writing, since the new slot lies at the count, where readers
    // do not look yet, and there is only one appender.
    mutex_shared_lock(array->lock, MUTEX_SHARED_LOCK_SHARED);
    const uint8_t *storage = array->elements;
    const uint64_t count = array->count.load(std::memory_order_relaxed);
    if (count < array->capacity) {
        write_element(array, count, data, length);
        // Readers hold the shared side too; nobody may have moved the storage meanwhile.
        TL_ASSERT(array->elements == storage, "Chunklet array data has moved.");
        array->count.store(count + 1, std::memory_order_release);
        mutex_shared_unlock(array->lock, MUTEX_SHARED_LOCK_SHARED);
        return;
    }
    // The shared hold is given up before the exclusive one is requested, as waiting for exclusive
    // access while still holding the shared side would block on itself. The count read above stays
    // valid because no one else appends.
    mutex_shared_unlock(array->lock, MUTEX_SHARED_LOCK_SHARED);

    mutex_shared_lock(array->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    if (array->log != nullptr)
        log_printf(array->log, LOG_LEVEL_DEBUG, "chunklets_array", "", __LINE__,
                   "Chunklets array resizing. Anticipated %llu chunklets in %llu bytes.",
                   static_cast<unsigned long long>(count), static_cast<unsigned long long>(array->anticipated));
    // The array is full here, so adding at least 1024 to the count always exceeds the capacity and
    // the slot written next exists.
    grow_locked(array, array->anticipated);
    write_element(array, count, data, length);
    array->count.store(count + 1, std::memory_order_release);
    mutex_shared_unlock(array->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
}

void chunklets_array_get(chunklets_array_t *array, uint64_t i, uint64_t *length, uint8_t *digest) {
    chunklets_array_check(array);
    mutex_shared_lock(array->lock, MUTEX_SHARED_LOCK_SHARED);
    // The index equal to the count is already out of range: with 5 elements the last valid index
    // is 4.
    if (i >= array->count.load(std::memory_order_acquire)) {
        mutex_shared_unlock(array->lock, MUTEX_SHARED_LOCK_SHARED);
        TL_FAIL("Chunklet index out of range.");
        *length = 0;
        return;
    }
    const uint8_t *element = element_at(array, i);
    element_head_t head;
    memcpy(&head, element, kHeadSize);
    *length = head.length;
    if (digest != nullptr)
        memcpy(digest, element + kHeadSize, array->hash_width);
    mutex_shared_unlock(array->lock, MUTEX_SHARED_LOCK_SHARED);
}

void chunklets_array_clear(chunklets_array_t *array) {
    chunklets_array_check(array);
    mutex_shared_lock(array->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
    // Capacity and old contents stay; the next append overwrites element 0.
    array->count.store(0, std::memory_order_relaxed);
    mutex_shared_unlock(array->lock, MUTEX_SHARED_LOCK_EXCLUSIVE);
}

// Takes no lock, so the result is a snapshot that an append may outdate at once.
uint64_t chunklets_array_count(const chunklets_array_t *array) {
    chunklets_array_check(array);
    return array->count.load(std::memory_order_acquire);
}

// Growth waits for this hold to end, so the appender must not keep it across
// chunklets_array_append: a full array would then wait for its own caller.
void chunklets_array_read_lock(chunklets_array_t *array) {
    mutex_shared_lock(array->lock, MUTEX_SHARED_LOCK_SHARED);
}

void chunklets_array_read_unlock(chunklets_array_t *array) {
    mutex_shared_unlock(array->lock, MUTEX_SHARED_LOCK_SHARED);
}

void chunklets_array_batch_entry(chunklets_array_t *array, uint64_t i, sg_batch_record *record) {
    TL_ASSERT(i < array->count.load(std::memory_order_acquire), "Chunklet index out of range.");
    uint8_t *element = element_at(array, i);
    element_head_t head;
    memcpy(&head, element, kHeadSize);
    record->data = head.data;
    record->length = head.length;
    // The slot is inside the element itself, so a digest written there needs no copying back, and
    // hashers given different indices write to separate memory.
    record->digest = element + kHeadSize;
}
