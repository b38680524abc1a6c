// Keyed cache: a bounded number of fixed-size items under fixed-size keys, kept in
// an order that names an eviction candidate.
//
// Entries live in one list; the first element is the front, the last the eviction
// candidate ("victim"). The aging algorithm decides how an entry moves when it is
// used (put, put_grow, get, and a victim request with `age` set):
//   TL_CACHE_AGING_LRU   the entry becomes the front; the victim is the least recently used;
//   TL_CACHE_AGING_LFU   use counts stay in descending order from the front; ties keep
//                        the earlier used entry nearer the back;
//   TL_CACHE_AGING_NONE  nothing moves; the victim is the newest entry.
// The cache never evicts by itself: a full cache refuses a new key in `tl_cache_put`
// (the owner takes the victim, removes its key and puts again) or grows by one slab
// of `capacity` frames in `tl_cache_put_grow`.
//
// Items are copied by value; item pointers stay valid until the entry is removed.
// No error returns: misuse is an assertion of module "tl_cache". No lock: the owner
// serialises every call.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "containers/link.h"

struct hash_table_t;
struct mem_cache_t;

constexpr uint32_t TL_CACHE_MAGIC1 = 0xABFBFE87;
constexpr uint32_t TL_CACHE_MAGIC2 = 0x8D559752;
constexpr uint32_t TL_CACHE_DEAD1 = 0x54040178;
constexpr uint32_t TL_CACHE_DEAD2 = 0x72AA68AD;
constexpr uint32_t TL_CACHE_ITERATOR_MAGIC1 = 0xA5DFE3FA;
constexpr uint32_t TL_CACHE_ITERATOR_MAGIC2 = 0x8F8DB6DD;
constexpr uint32_t TL_CACHE_ITERATOR_DEAD1 = 0x5A201C05;
constexpr uint32_t TL_CACHE_ITERATOR_DEAD2 = 0x70724922;

// Aging algorithms.
enum : uint32_t {
    TL_CACHE_AGING_LRU = 0,
    TL_CACHE_AGING_LFU = 1,
    TL_CACHE_AGING_NONE = 2,
    TL_CACHE_AGING_UNKNOWN = 3,  // only as a result of tl_cache_aging_from_name
};

// Iteration directions.
enum : uint32_t {
    TL_CACHE_ITERATE_FORWARD = 0,   // front towards back
    TL_CACHE_ITERATE_BACKWARD = 1,  // back towards front
};

// "cache" in the object-type registry. Fields belong to this module.
struct tl_cache_t {
    uint32_t magic1;
    uint32_t aging;
    hash_table_t *index;  // key -> entry pointer
    mem_cache_t *pool;    // entry frames of item size + 24 bytes
    uwide capacity;       // frames per slab
    uwide key_size;
    uwide item_size;
    link_t list;          // all entries; head.prev is the victim
    uint32_t magic2;
};

// "cache iterator" in the object-type registry; may live in caller storage.
struct tl_cache_iterator_t {
    uint32_t magic1;
    tl_cache_t *cache;
    link_t *current;  // the list head at the end
    uint32_t type;
    uint32_t magic2;
};

// Asserts "Cache is NULL.", "Cache MAG1.", "Cache MAG2.".
void tl_cache_check(const tl_cache_t *cache);
// Asserts "Cache Iterator is NULL.", "Cache Iterator MAG1.", "Cache Iterator MAG2.".
void tl_cache_iterator_check(const tl_cache_iterator_t *iterator);

// 0 for "LRU", 1 for "LFU", 2 for "None" (any case), 3 for anything else (or NULL).
uint32_t tl_cache_aging_from_name(const char *name);
// The name of an aging value; asserts "Unknown cache enumeration!" for others.
const char *tl_cache_aging_name(uint32_t aging);

// An empty cache with one slab of `capacity` frames; the caller destroys it.
// Asserts "Attempt to create 0 size cache!" and "Unknown cache aging algorithm.".
tl_cache_t *tl_cache_create(uwide capacity, uwide key_size, uwide item_size, uint32_t aging);
// Frees the cache and all its memory; item pointers become invalid.
void tl_cache_destroy(tl_cache_t *cache);

// Copies `item` under `key` (replacing the item of a present key) and ages the
// entry; false, nothing changed, when the key is new and no frame is free.
bool tl_cache_put(tl_cache_t *cache, const void *key, const void *item);
// As tl_cache_put, adding a slab of `capacity` frames when none is free.
void tl_cache_put_grow(tl_cache_t *cache, const void *key, const void *item);
// The key's item (aged), or NULL when absent.
void *tl_cache_get(tl_cache_t *cache, const void *key);
// The key's item without aging, or NULL.
void *tl_cache_peek(const tl_cache_t *cache, const void *key);
// The last entry's item (aged when `age`), NULL for an empty cache.
void *tl_cache_get_victim(tl_cache_t *cache, bool age);
// Removes the key's entry; true. Asserts "Attempt to remove non-existent key.".
bool tl_cache_remove(tl_cache_t *cache, const void *key);
// Removes every entry.
void tl_cache_clear(tl_cache_t *cache);

uwide tl_cache_get_capacity(const tl_cache_t *cache);  // frames of all slabs
uwide tl_cache_get_count(const tl_cache_t *cache);     // entries present
// Index memory + slab bytes + the record. Asserts on uwide overflow.
uwide tl_cache_memory_size(const tl_cache_t *cache);

// Iteration over the entries without aging; asserts "Unknown iteration type." for a
// type above 1. The cache must not change meanwhile except through the iterator.
void tl_cache_iterator_initialise(tl_cache_t *cache, uint32_t type, tl_cache_iterator_t *iterator);
tl_cache_iterator_t *tl_cache_iterator_create(tl_cache_t *cache, uint32_t type);
// The current item, then moves on; NULL at the end.
void *tl_cache_iterator_next(tl_cache_iterator_t *iterator);
void tl_cache_iterator_finalise(tl_cache_iterator_t *iterator);
void tl_cache_iterator_destroy(tl_cache_iterator_t *iterator);
