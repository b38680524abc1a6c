// The chunklets array: the cut positions and digests of the chunklets of one buffer,
// indexed from 0 in cut order.
//
// One element per chunklet: {data pointer, length, digest of the hash width}. A single
// cutting thread appends; hashers and readers work on existing elements under the
// shared side of the array's reader/writer lock "Chunklets array mutex.", and rely on
// elements never moving while any shared hold exists. Reserving, clearing and growing
// take the exclusive side. Broken preconditions are assertions of module
// "chunklets_array".
#pragma once

#include <atomic>
#include <cstdint>

#include "base/errstack.h"
#include "base/tl_types.h"

struct log_t;
struct mutex_shared_t;
struct sg_batch_record;

constexpr uint32_t CHUNKLETS_ARRAY_MAGIC1 = 0xD0A05B33;
constexpr uint32_t CHUNKLETS_ARRAY_MAGIC2 = 0x6E496410;
constexpr uint32_t CHUNKLETS_ARRAY_DEAD1 = 0x2F5FA4CC;
constexpr uint32_t CHUNKLETS_ARRAY_DEAD2 = 0x91B69BEF;

// Smallest number of elements a reservation adds.
constexpr uint64_t CHUNKLETS_ARRAY_MIN_RESERVE = 1024;

struct chunklets_array_t {
    uint32_t magic1;
    log_t *log;                   // borrowed, may be NULL
    mutex_shared_t *lock;         // "Chunklets array mutex."
    uint8_t *elements;            // capacity x stride bytes
    std::atomic<uint64_t> count;  // elements appended; written by the appender only
    uint64_t capacity;
    uint64_t hash_width;          // digest bytes of every element
    uint64_t stride;              // bytes of one element
    uint64_t anticipated;         // buffer length of the last reservation
    uint64_t mean;                // mean chunklet length
    uint32_t magic2;
};

// A new empty array into `*out` (the caller destroys it). A mean of 0 asserts "Mean
// chunklet length must not be zero.". When the lock cannot be made the error gets
// "Error creating chunklet array." and `*out` is NULL.
[[nodiscard]] errstack_t *chunklets_array_create(log_t *log, uint64_t hash_width, uint64_t mean,
                                                 chunklets_array_t **out);
// Frees the array. REQUIRES: no holder of the lock.
void chunklets_array_destroy(chunklets_array_t *array);
// Asserts "Chunklets array is NULL.", "Chunklets MAG1.", "Chunklets MAG2." in order.
void chunklets_array_check(const chunklets_array_t *array);

// Makes room for the chunklets of a buffer of `length` bytes: capacity at least count
// + max(1024, 4 x (length / mean)); records `length` as the anticipated length.
void chunklets_array_reserve(chunklets_array_t *array, uint64_t length);
// Appends {data, length} with a zero digest. A full array grows (exclusive lock) by
// another reservation for the anticipated length and logs the Debug line "Chunklets
// array resizing. Anticipated %llu chunklets in %llu bytes.". One appender at a time.
void chunklets_array_append(chunklets_array_t *array, const void *data, uint64_t length);
// Length of element i and, when `digest` is not NULL, a copy of its digest (hash
// width bytes), read under the shared lock. i must be below the count ("Chunklet
// index out of range.").
void chunklets_array_get(chunklets_array_t *array, uint64_t i, uint64_t *length, uint8_t *digest);
// Empties the array (exclusive lock); the storage is kept.
void chunklets_array_clear(chunklets_array_t *array);
uint64_t chunklets_array_count(const chunklets_array_t *array);

// Shared hold for hashers that work on many elements.
void chunklets_array_read_lock(chunklets_array_t *array);
void chunklets_array_read_unlock(chunklets_array_t *array);
// Fills `record` with element i's data, length and digest slot. REQUIRES a shared
// hold (the slot stays valid only while it lasts) and i below the count.
void chunklets_array_batch_entry(chunklets_array_t *array, uint64_t i, sg_batch_record *record);
