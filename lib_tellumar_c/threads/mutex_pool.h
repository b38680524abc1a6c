// Mutex pools: a fixed number N of named mutexes; index i uses mutex i mod N (lock
// striping), so a fixed number of locks serves an unbounded set of indexes.
//
// The mutexes follow the rules of tl_mutex (non-recursive, owner-checked). The pool
// has no lock of its own; it is fixed after creation and safe for concurrent use.
// Misuse is an assertion of module "mutex_pool".
#pragma once

#include <cstdint>

struct array_t;

constexpr uint32_t MUTEX_POOL_MAGIC1 = 0xE29881BF;
constexpr uint32_t MUTEX_POOL_MAGIC2 = 0x94F7D7A3;
constexpr uint32_t MUTEX_POOL_DEAD1 = 0x1D677E40;
constexpr uint32_t MUTEX_POOL_DEAD2 = 0x6B08285C;

struct mutex_pool_t {
    uint32_t magic1;
    const char *name;  // borrowed; must outlive the pool
    array_t *mutexes;  // tl_mutex_t pointers, "<name> <i>"
    uint32_t magic2;
};

// A new pool of `count` (>= 1) mutexes named "<name> 0" .. "<name> count-1". The
// caller destroys it.
mutex_pool_t *mutex_pool_create(uint32_t count, int32_t rank, const char *name);
// REQUIRES: no mutex of the pool held.
void mutex_pool_destroy(mutex_pool_t *pool);

// Lock, try (true when the caller now holds it) and unlock mutex index mod count.
void mutex_pool_lock(mutex_pool_t *pool, uint32_t index);
bool mutex_pool_try_lock(mutex_pool_t *pool, uint32_t index);
void mutex_pool_unlock(mutex_pool_t *pool, uint32_t index);

// Asserts "Mutex pool is NULL.", "Mutex pool mag1.", "Mutex pool mag2." in order.
void mutex_pool_check(const mutex_pool_t *pool);
