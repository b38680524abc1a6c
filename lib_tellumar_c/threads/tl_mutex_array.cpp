/*
 * Allocates a header and one block of mutexes, and checks the header's magic words before each use
 * of an existing array. Lock and unlock reach their mutex through the bounds-checked get. Where an
 * assertion handler returns, count and index are brought back into range so that the code can go
 * on.
 */
#include "threads/tl_mutex_array.h"

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "tl_mutex_array";

tl_mutex_array_t *tl_mutex_array_create(uint64_t count) {
    TL_ASSERT(count > 0, "Mutex count must be more than zero.");
    // At least one mutex must exist even when the assertion returns: get falls back on `count -
    // 1`, which would wrap for 0, and range locks divide by the count.
    if (count == 0)
        count = 1;
    auto *array = static_cast<tl_mutex_array_t *>(mem_alloc(sizeof(tl_mutex_array_t)));
    array->magic1 = TL_MUTEX_ARRAY_MAGIC1;
    array->count = count;
    array->mutexes = static_cast<tl_mutex_t *>(mem_alloc(static_cast<uwide>(sizeof(tl_mutex_t) * count)));
    for (uint64_t i = 0; i < count; ++i)
        tl_mutex_init(&array->mutexes[i], "mutex array mutex", TL_MUTEX_RANK_NONE);
    array->magic2 = TL_MUTEX_ARRAY_MAGIC2;
    return array;
}

void tl_mutex_array_destroy(tl_mutex_array_t *array) {
    if (array == nullptr)
        return;
    tl_mutex_array_check(array);
    for (uint64_t i = 0; i < array->count; ++i)
        tl_mutex_deinit(&array->mutexes[i]);
    mem_free(array->mutexes);
    array->magic1 = TL_MUTEX_ARRAY_DEAD1;
    array->magic2 = TL_MUTEX_ARRAY_DEAD2;
    mem_free(array);
}

uint64_t tl_mutex_array_count(const tl_mutex_array_t *array) {
    tl_mutex_array_check(array);
    return array->count;
}

tl_mutex_t *tl_mutex_array_get(tl_mutex_array_t *array, uint64_t index) {
    tl_mutex_array_check(array);
    TL_ASSERT(index < array->count, "Array index out of bounds.");
    // With 4 mutexes, index 9 yields mutex 3 if the assertion returns.
    return &array->mutexes[index < array->count ? index : array->count - 1];
}

void tl_mutex_array_lock(tl_mutex_array_t *array, uint64_t index) { tl_mutex_lock(tl_mutex_array_get(array, index)); }

void tl_mutex_array_unlock(tl_mutex_array_t *array, uint64_t index) {
    tl_mutex_unlock(tl_mutex_array_get(array, index));
}

void tl_mutex_array_check(const tl_mutex_array_t *array) {
    if (array == nullptr) {
        TL_FAIL("Mutex array is NULL.");
        return;
    }
    TL_ASSERT(array->magic1 == TL_MUTEX_ARRAY_MAGIC1, "Mutex array mag1.");
    TL_ASSERT(array->magic2 == TL_MUTEX_ARRAY_MAGIC2, "Mutex array mag2.");
}
