// Mutex arrays: a fixed block of M base-library mutexes, each named "mutex array
// mutex", indexed 0 .. M-1. The array has no lock of its own and is fixed after
// creation, so any thread may lock its mutexes. Misuse is an assertion of module
// "tl_mutex_array".
#pragma once

#include <cstdint>

#include "threads/tl_mutex.h"

constexpr uint32_t TL_MUTEX_ARRAY_MAGIC1 = 0x6C876E1B;
constexpr uint32_t TL_MUTEX_ARRAY_MAGIC2 = 0x21729DB6;
constexpr uint32_t TL_MUTEX_ARRAY_DEAD1 = 0x937891E4;
constexpr uint32_t TL_MUTEX_ARRAY_DEAD2 = 0xDE8D6249;

// "mutex array" in the object-type registry.
struct tl_mutex_array_t {
    uint32_t magic1;
    uint64_t count;
    tl_mutex_t *mutexes;  // `count` embedded mutexes
    uint32_t magic2;
};

// A new array of `count` mutexes, the caller's. Asserts "Mutex count must be more
// than zero." for 0.
tl_mutex_array_t *tl_mutex_array_create(uint64_t count);
// REQUIRES: no mutex held. NULL is ignored.
void tl_mutex_array_destroy(tl_mutex_array_t *array);
uint64_t tl_mutex_array_count(const tl_mutex_array_t *array);
// Mutex `index`; asserts "Array index out of bounds.".
tl_mutex_t *tl_mutex_array_get(tl_mutex_array_t *array, uint64_t index);
void tl_mutex_array_lock(tl_mutex_array_t *array, uint64_t index);
void tl_mutex_array_unlock(tl_mutex_array_t *array, uint64_t index);
// Asserts "Mutex array is NULL.", "Mutex array mag1.", "Mutex array mag2.".
void tl_mutex_array_check(const tl_mutex_array_t *array);
