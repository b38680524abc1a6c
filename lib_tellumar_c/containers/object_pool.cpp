/*
 * Keeps object pointers in an array used as a stack, where `held` is both the count and the index
 * of the next free slot. A put checks the record, enlarges a full array and writes at `held`; a
 * get steps `held` back and clears the slot it read. Slots from `held` up to `capacity` thus stay
 * NULL. The array does not shrink when objects are taken.
 */
#include "containers/object_pool.h"

#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "object_pool";

namespace {

// On overflow `bytes` holds a wrapped product, so it is usable only after a true result.
bool slot_bytes(uwide slots, uwide *bytes) { return !__builtin_mul_overflow(slots, sizeof(void *), bytes); }

}  // namespace

object_pool_t *object_pool_create(uwide n) {
    uwide bytes = 0;
    if (!slot_bytes(n, &bytes)) {
        TL_FAIL("object_pool_create: Too many slots.");
        return nullptr;
    }
    auto *pool = static_cast<object_pool_t *>(mem_alloc(sizeof(object_pool_t)));
    pool->magic1 = OBJECT_POOL_MAGIC1;
    pool->held = 0;
    pool->capacity = n;
    pool->slots = static_cast<void **>(mem_alloc(bytes));
    memset(pool->slots, 0, bytes);
    pool->magic2 = OBJECT_POOL_MAGIC2;
    return pool;
}

void object_pool_put_object(object_pool_t *pool, void *object) {
    object_pool_check(pool);
    if (object == nullptr) {
        TL_FAIL("object_pool_put_object: Object is NULL.");
        return;
    }
    if (pool->held == pool->capacity) {
        uwide capacity = pool->capacity + OBJECT_POOL_GROWTH;
        uwide bytes = 0;
        // The first test catches the sum wrapping, the second the byte size. Both run before the
        // array is touched, so a refused put leaves the pool as it was.
        if (capacity < pool->capacity || !slot_bytes(capacity, &bytes)) {
            TL_FAIL("object_pool_put_object: Too many slots.");
            return;
        }
        void *slots = pool->slots;
        mem_realloc(&slots, bytes);
        pool->slots = static_cast<void **>(slots);
        // The old capacity is still needed here to find the new slots: growing from 3 gives 103
        // slots and clears 3 to 102.
        memset(pool->slots + pool->capacity, 0, OBJECT_POOL_GROWTH * sizeof(void *));
        pool->capacity = capacity;
    }
    pool->slots[pool->held++] = object;
}

void *object_pool_get_object(object_pool_t *pool, void **out) {
    object_pool_check(pool);
    if (pool->held == 0) {
        TL_FAIL("object_pool_get_object: Pool is empty.");
        return nullptr;
    }
    --pool->held;
    void *object = pool->slots[pool->held];
    pool->slots[pool->held] = nullptr;
    if (out != nullptr)
        *out = object;
    return object;
}

uwide object_pool_count(const object_pool_t *pool) {
    object_pool_check(pool);
    return pool->held;
}

uwide object_pool_memory_size(const object_pool_t *pool) {
    return pool->capacity * sizeof(void *) + sizeof(object_pool_t);
}

void object_pool_destroy(object_pool_t *pool) {
    object_pool_check(pool);
    // A refused destroy frees nothing, so the caller still owns the pool and can empty it and call
    // again.
    if (pool->held != 0) {
        TL_FAIL("object_pool_destroy: Pool is not empty.");
        return;
    }
    pool->magic1 = 0;
    pool->magic2 = 0;
    mem_free(pool->slots);
    pool->slots = nullptr;
    mem_free(pool);
}

// Reports the first failure only: later tests would read a broken record.
void object_pool_check(const object_pool_t *pool) {
    if (pool == nullptr)
        TL_FAIL("object_pool_check: NULL.");
    else if (pool->magic1 != OBJECT_POOL_MAGIC1)
        TL_FAIL("object_pool_check: Mag1.");
    else if (pool->magic2 != OBJECT_POOL_MAGIC2)
        TL_FAIL("object_pool_check: Mag2.");
    else if (pool->held > pool->capacity)
        TL_FAIL("object_pool_check: Pool size is greater than array size.");
}
