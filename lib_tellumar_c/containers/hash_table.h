// Open-addressing hash table of fixed-size keys and values: the library's general
// map.
//
// Entries (the key's bytes immediately followed by the value's bytes) sit side by
// side in one array of buckets, with a bitmap marking the occupied buckets. The
// home bucket of a key is CityHash64 of its bytes modulo the bucket count; keys are
// compared byte for byte. Two kinds:
//   HASH_TABLE_LINEAR  linear probing, backward-shift deletion (no marks);
//   HASH_TABLE_MARKED  prime bucket counts, probing by a stride derived from the
//                      hash, deletion marks kept until the next resize or clear.
// The table grows to twice its capacity when a new key arrives while the count had
// reached the capacity; the bucket count always exceeds the capacity.
//
// The table holds key and value bytes by value and never owns what they point to.
// No operation returns an error: broken preconditions are assertions of module
// "hash_table". No lock: a caller sharing a table between threads guards it.
// Entry and value pointers stay valid until the next insertion, removal or resize.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct tl_bitmap_t;
struct rope_t;

constexpr uint32_t HASH_TABLE_MAGIC1 = 0x904571A3;
constexpr uint32_t HASH_TABLE_MAGIC2 = 0xDC14A4C7;
constexpr uint32_t HASH_TABLE_DEAD1 = 0x6FBA8E5C;
constexpr uint32_t HASH_TABLE_DEAD2 = 0x23EB5B38;

// Table kinds.
enum : uint32_t {
    HASH_TABLE_LINEAR = 0x0D713196,
    HASH_TABLE_MARKED = 0x0B315DF2,
};

struct hash_table_t {
    uint32_t magic1;
    uint32_t kind;
    uwide buckets;
    uwide count;
    uwide capacity;    // entries taken before the table grows
    uwide entry_size;  // key size + value size
    uwide key_size;    // >= 1
    uwide value_size;  // 0 makes a set of keys
    array_t *entries;  // `buckets` elements of `entry_size` bytes
    tl_bitmap_t *occupied;
    tl_bitmap_t *deleted;  // HASH_TABLE_MARKED only, else NULL
    // 2^128 / buckets rounded up (low, high words): the home bucket is then taken by
    // two multiplications instead of a division. Set with `buckets`.
    uint64_t bucket_reciprocal[2];
    uint32_t magic2;
};

// Lookup statistics; this build keeps none, so callers pass NULL.
struct hash_table_stats_t;

// Bucket count for a capacity n: ceil(n / 0.75), n + 1 when that equals n, raised
// to the next value `misc_is_prime` accepts for HASH_TABLE_MARKED.
uwide hash_table_bucket_count(uint32_t kind, uwide n);

// New empty table for `expected` entries (capacity 1 when 0); the caller destroys
// it. Asserts "Key size must by >0." and "Invalid hash table type.".
hash_table_t *hash_table_create(uint32_t kind, uwide expected, uwide key_size, uwide value_size);
void hash_table_destroy(hash_table_t *table);
// A new independent copy; the caller destroys it.
hash_table_t *hash_table_duplicate(const hash_table_t *table);
// Makes `destination` a copy of `source`. Asserts "Source and destination must be
// different.".
void hash_table_copy(hash_table_t *destination, const hash_table_t *source);

// Inserts or replaces; true when the key existed (its value is replaced).
bool hash_table_insert(hash_table_t *table, const void *key, const void *value);
// As hash_table_insert; `index` (may be NULL) receives the entry's bucket.
bool hash_table_insert_get_index(hash_table_t *table, const void *key, const void *value, uwide *index);
// Never grows. Below the capacity: inserts or replaces, `existed` tells which,
// true. Full: replaces an existing key's value (true, existed true) or refuses a
// new key (false, existed false). `existed` may be NULL.
bool hash_table_insert_bounded(hash_table_t *table, const void *key, const void *value, bool *existed);
// Adds a new key; false (nothing changes) when the key is present.
bool hash_table_add(hash_table_t *table, const void *key, const void *value);

// Pointer to the key's value (entry + key size), NULL when absent. With value size
// 0 a non-NULL result only signals presence.
void *hash_table_find(const hash_table_t *table, const void *key);
// Bucket of the key's entry, or the bucket count when absent.
uwide hash_table_find_index(const hash_table_t *table, const void *key);
uwide hash_table_count(const hash_table_t *table);
// New array (owned by the caller) of the keys only, in bucket order. Asserts "Too
// many entries in the hash table." / "Too few entries in the hash table." when the
// occupied bitmap disagrees with the count.
array_t *hash_table_to_array(const hash_table_t *table);

// Iteration in ascending bucket order:
//   uwide it; if (hash_table_iterate_begin(t, &it))
//       while ((entry = hash_table_iterate_next(t, &it, &value)) != NULL) ...
// Removal while iterating must use hash_table_remove_iterating with the iterator.
// An insertion that grows the table invalidates the iterator.
// Sets the iterator to the first occupied bucket; false (iterator = bucket count)
// when the table is empty.
bool hash_table_iterate_begin(const hash_table_t *table, uwide *iterator);
// The entry at the iterator and (when `value` is given and the value size is not 0)
// its value, then moves on; NULL (value NULL) at the end.
void *hash_table_iterate_next(const hash_table_t *table, uwide *iterator, void **value);
// Entry of an occupied bucket; asserts "Must not dereference an empty bucket.".
// `value` (may be NULL) is set only when the value size is not 0.
void *hash_table_entry_at(const hash_table_t *table, uwide bucket, void **value);
// Moves `*bucket` to the next occupied bucket after it, or to the bucket count.
void hash_table_next_index(const hash_table_t *table, uwide *bucket);
// The bucket count: the iterator value that means the end.
uwide hash_table_buckets(const hash_table_t *table);

// Resizes to capacity max(n, count, 1) unless that is the current capacity (shrinks
// as well as grows). Invalidates entry pointers and iterators.
void hash_table_reserve(hash_table_t *table, uwide n);
// True when the key was present and is removed.
bool hash_table_remove(hash_table_t *table, const void *key);
// As hash_table_remove, keeping the iteration at `*iterator` valid: after removing
// the entry just returned (or the one the iterator points at), every other entry is
// still visited, also one that the removal moved backwards. Exception (linear
// kind): when the shifted cluster wraps past the last bucket, an entry already
// visited at the start of the table can be shifted into a bucket not yet reached
// and is then returned a second time; callers must tolerate that.
bool hash_table_remove_iterating(hash_table_t *table, const void *key, uwide *iterator);
// Removes every entry; capacity, bucket count and entry bytes stay.
void hash_table_clear(hash_table_t *table);

// Bitmaps, entries array and record, in bytes.
uwide hash_table_memory_size(const hash_table_t *table);
uwide hash_table_key_size(const hash_table_t *table);
uwide hash_table_value_size(const hash_table_t *table);
// Appends "\n<name>: hash table statistics is not tracked in current build.\n" to
// `out`; the form on an output stream (`hash_table_print_statistics`) writes this
// same text once the stream module exists.
void hash_table_print_statistics_rope(const hash_table_t *table, const char *name, rope_t *out);

// Probes for `key` with the kind's rule. Returns true with `*index` = the key's
// bucket, or false with `*index` = the first free bucket met on the path; `*entry`
// is that bucket's entry, NULL when no free bucket was met. `stats` must be NULL
// ("p_stats shall be NULL in this build."); NULL `index` or `entry` asserts
// "NULL p_index." / "NULL pp_entry_data.".
bool hash_table_lookup_linear(const hash_table_t *table, const void *key, hash_table_stats_t *stats, uwide *index,
                              void **entry);
bool hash_table_lookup_marked(const hash_table_t *table, const void *key, hash_table_stats_t *stats, uwide *index,
                              void **entry);
