// Chunklet map: an in-memory multi-map from a 64-bit key (a chunklet's partial hash)
// to nonzero 32-bit values (cluster numbers), for many threads at once. An
// open-addressed table with linear probing and backward-shift deletion; every
// operation locks exactly the run of slots its probe can touch (home slot through the
// first empty slot) through a range lock over 4096 stripe mutexes, taken in
// ascending order. The map never grows: its owner keeps the entries at or below the
// capacity it was made for, so there is always an empty slot.
//
// Get, put, remove and count are safe from any number of threads; create and destroy
// are not. Misuse is an assertion of module "sq_chunklet_map".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct log_t;
struct tl_mutex_array_t;
struct sq_chunklet_map_counter_t;

constexpr uint32_t SQ_CHUNKLET_MAP_MAGIC1 = 0xBC68FAFD;
constexpr uint32_t SQ_CHUNKLET_MAP_MAGIC2 = 0x0743F3D7;
constexpr uint32_t SQ_CHUNKLET_MAP_DEAD1 = 0x43970502;
constexpr uint32_t SQ_CHUNKLET_MAP_DEAD2 = 0xF8BC0C28;  // also while being built
constexpr uint64_t SQ_CHUNKLET_MAP_MUTEXES = 4096;

// "Chunklet map" in the object-type registry.
struct sq_chunklet_map_t {
    uint32_t magic1;
    uint64_t slots;                      // N
    tl_mutex_array_t *mutexes;           // stripe mutexes
    sq_chunklet_map_counter_t *counter;  // per-processor entry counts
    array_t *pairs;                      // ceil(N / 2) 24-byte slot pairs
    uint32_t magic2;
};

// Called once by iterate with the number of entries; may be NULL.
typedef void (*sq_chunklet_map_count_fn)(void *context, uint64_t count);
// Called per entry in slot order; false stops the walk.
typedef bool (*sq_chunklet_map_entry_fn)(void *context, uint64_t key, uint32_t value);

// Slots of a map of capacity c: ceil(c / 0.75), plus one when that equals c.
uint64_t sq_chunklet_map_slot_count(uint64_t capacity);
// A map for `capacity` entries in `*out` (the caller's). Out of memory for the slot
// array: SQ_ERROR_OUT_OF_MEMORY naming "DB64CA84", `*out` NULL.
[[nodiscard]] errstack_t *sq_chunklet_map_create(uint64_t capacity, log_t *log, sq_chunklet_map_t **out);
// REQUIRES: no operation in progress. NULL is ignored.
void sq_chunklet_map_destroy(sq_chunklet_map_t *map);
// Adds (key, value) unless present. Returns the number of entries with the same key
// that the probe passed (the pair itself counted when already present). A zero value
// or a full table is an assertion.
uint64_t sq_chunklet_map_put(sq_chunklet_map_t *map, uint64_t key, uint32_t value);
// `sq_chunklet_map_put` that also says whether the pair was stored (false: present).
uint64_t sq_chunklet_map_put_ex(sq_chunklet_map_t *map, uint64_t key, uint32_t value, bool *added);
// Appends every value stored with `key` to `values` (u32 elements) in probe order;
// returns their number.
uint64_t sq_chunklet_map_get(sq_chunklet_map_t *map, uint64_t key, array_t *values);
// Removes the pair; 1 when it was present, else 0.
uint64_t sq_chunklet_map_remove(sq_chunklet_map_t *map, uint64_t key, uint32_t value);
// Sum of the per-processor counts; concurrent changes may or may not be seen.
uint64_t sq_chunklet_map_count(sq_chunklet_map_t *map);
// With the whole table locked: count callback, then each entry in slot order until
// the entry callback returns false. Callbacks must not call into the same map.
void sq_chunklet_map_iterate(sq_chunklet_map_t *map, void *context, sq_chunklet_map_count_fn count_fn,
                             sq_chunklet_map_entry_fn entry_fn);
// Slot array memory plus the map object.
uint64_t sq_chunklet_map_memory_size(sq_chunklet_map_t *map);
// What a map of `capacity` would use, measured by building and freeing a slot array.
uint64_t sq_chunklet_map_predict_memory_size(uint64_t capacity);
// Asserts "Chunklet map is NULL.", "Chunklet map MAG1.", "Chunklet map MAG2."; at
// TL_CHECK_FULL also checks the slot array.
void sq_chunklet_map_check(const sq_chunklet_map_t *map, uint32_t strength);
