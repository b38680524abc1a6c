// Last-in first-out pool of object pointers kept for reuse.
//
// The pool never creates or destroys the objects it holds; it must be emptied
// before it is destroyed. Broken preconditions are assertions of module
// "object_pool". No lock.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

constexpr uint32_t OBJECT_POOL_MAGIC1 = 0x54A9C21F;
constexpr uint32_t OBJECT_POOL_MAGIC2 = 0x9EC30A04;

// Slots added when a put finds the pool full.
constexpr uwide OBJECT_POOL_GROWTH = 100;

struct object_pool_t {
    uint32_t magic1;
    uwide held;
    uwide capacity;  // slots
    void **slots;    // NULL where nothing is held
    uint32_t magic2;
};

// Pool with n empty slots. The caller owns it (`object_pool_destroy`). A slot array
// whose byte size passes 64 bits asserts "object_pool_create: Too many slots.".
object_pool_t *object_pool_create(uwide n);
// Keeps `object`, growing by 100 slots when full. NULL asserts
// "object_pool_put_object: Object is NULL.".
void object_pool_put_object(object_pool_t *pool, void *object);
// Takes the most recently put object, stores it in `out` (when given) and returns
// it. An empty pool asserts "object_pool_get_object: Pool is empty.".
void *object_pool_get_object(object_pool_t *pool, void **out);
uwide object_pool_count(const object_pool_t *pool);
// Slots times the pointer size plus the record; unchecked.
uwide object_pool_memory_size(const object_pool_t *pool);
// Frees the pool (not its objects). Asserts "object_pool_destroy: Pool is not empty."
// while anything is held.
void object_pool_destroy(object_pool_t *pool);
// Asserts "object_pool_check: NULL.", "object_pool_check: Mag1.", "object_pool_check: Mag2."
// and "object_pool_check: Pool size is greater than array size.".
void object_pool_check(const object_pool_t *pool);
