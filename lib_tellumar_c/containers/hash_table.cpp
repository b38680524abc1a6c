// Open-addressing hash table: linear probing with backward-shift deletion, or prime
// bucket counts with hash-derived strides and deletion marks.
#include "containers/hash_table.h"

#include <bit>
#include <cstring>

#include "base/assertion.h"
#include "bits/tl_bitmap.h"
#include "containers/array.h"
#include "hash/cityhash.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "text/misc.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "hash_table";

// The word loads of the inline key hash read bytes as CityHash does on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little);

namespace {

inline uint8_t *entry_of(const hash_table_t *table, uwide bucket) {
    return static_cast<uint8_t *>(table->entries->data) + bucket * table->entry_size;
}

// Sets `buckets` with its reciprocal.
void set_buckets(hash_table_t *table, uwide buckets) {
    const unsigned __int128 reciprocal = ~static_cast<unsigned __int128>(0) / buckets + 1;
    table->buckets = buckets;
    table->bucket_reciprocal[0] = static_cast<uint64_t>(reciprocal);
    table->bucket_reciprocal[1] = static_cast<uint64_t>(reciprocal >> 64);
}

// h % buckets by the reciprocal (Lemire, Kaser and Kurz: with a 128-bit reciprocal
// the remainder is exact for every 64-bit h and divisor; a divisor of 1 wraps the
// reciprocal to 0, which gives 0 as it should).
inline uwide bucket_of(const hash_table_t *table, uint64_t h) {
    using u128 = unsigned __int128;
    const u128 reciprocal = (u128{table->bucket_reciprocal[1]} << 64) | table->bucket_reciprocal[0];
    const u128 fraction = reciprocal * h;
    const u128 low = static_cast<u128>(static_cast<uint64_t>(fraction)) * table->buckets;
    const u128 high = static_cast<u128>(static_cast<uint64_t>(fraction >> 64)) * table->buckets;
    return static_cast<uwide>((high + (low >> 64)) >> 64);
}

inline uwide home_bucket(const hash_table_t *table, const void *key) {
    return bucket_of(table, tl_cityhash64(key, table->key_size));
}

// Key equality and hash over the table's key size. The usual sizes compare as whole
// words (no call into memcmp) and 8- and 16-byte keys hash inline; the bytes compared
// and the hash values are the same either way.
struct KeyEqualAny {
    uwide size;
    bool operator()(const void *a, const void *b) const { return block_mem_equal(a, b, size); }
    uint64_t hash(const void *key) const { return tl_cityhash64(key, size); }
};
template <size_t N>
struct KeyEqualFixed {
    bool operator()(const void *a, const void *b) const { return std::memcmp(a, b, N) == 0; }
    uint64_t hash(const void *key) const {
        if constexpr (N == 8 || N == 16) {
            uint64_t first, last;
            std::memcpy(&first, key, 8);
            std::memcpy(&last, static_cast<const uint8_t *>(key) + N - 8, 8);
            return tl_cityhash64_words(first, last, N);
        } else {
            return tl_cityhash64(key, N);
        }
    }
};

inline bool bit_set(const uint64_t *words, uwide i) { return (words[i / 64] >> (i % 64)) & 1; }

// Every step of a marked path lands anywhere in the table. The first step's bucket
// starts loading beside the home bucket, rather than after the home key compare:
// about a third of the finds at the usual load go past the home bucket, and their
// first step then costs no second wait on memory. Loading a second step as well
// measured slower: a find then fetches three lines where it mostly needs one or two,
// and the fetches it does not need crowd out those of the next finds.
inline void prefetch_first_step(const hash_table_t *table, uwide home, uwide stride) {
    uwide first = home + stride;
    if (first >= table->buckets)
        first -= table->buckets;
    __builtin_prefetch(static_cast<const uint8_t *>(table->entries->data) + first * table->entry_size);
}

template <typename Equal>
bool probe_linear(const hash_table_t *table, const void *key, uwide *index, void **entry, Equal equal) {
    const uwide buckets = table->buckets;
    const uwide entry_size = table->entry_size;
    const uint64_t *occupied = tl_bitmap_words(table->occupied);
    uint8_t *data = static_cast<uint8_t *>(table->entries->data);
    uwide i = bucket_of(table, equal.hash(key));
    for (uwide probes = 0; probes < buckets; probes++) {
        uint8_t *candidate = data + i * entry_size;
        if (!((occupied[i / 64] >> (i % 64)) & 1)) {
            *index = i;
            *entry = candidate;
            return false;
        }
        if (equal(candidate, key)) {
            *index = i;
            *entry = candidate;
            return true;
        }
        i = i + 1 == buckets ? 0 : i + 1;
    }
    *index = buckets;
    *entry = nullptr;
    return false;
}

template <typename Equal>
bool probe_marked(const hash_table_t *table, const void *key, uwide *index, void **entry, Equal equal) {
    const uwide buckets = table->buckets;
    const uwide entry_size = table->entry_size;
    const uint64_t *occupied = tl_bitmap_words(table->occupied);
    const uint64_t *deleted = tl_bitmap_words(table->deleted);
    uint8_t *data = static_cast<uint8_t *>(table->entries->data);
    uwide h = bucket_of(table, equal.hash(key));
    uwide stride = h == 0 ? 1 : h;
    uwide i = h;
    uwide free_bucket = buckets;  // none met yet
    prefetch_first_step(table, h, stride);
    for (uwide probes = 0; probes < buckets; probes++) {
        if ((occupied[i / 64] >> (i % 64)) & 1) {
            if (equal(data + i * entry_size, key)) {
                *index = i;
                *entry = data + i * entry_size;
                return true;
            }
        } else {
            if (free_bucket == buckets)
                free_bucket = i;
            if (!((deleted[i / 64] >> (i % 64)) & 1))
                break;
        }
        i += stride;
        if (i >= buckets)
            i -= buckets;
    }
    *index = free_bucket;
    *entry = free_bucket < buckets ? data + free_bucket * entry_size : nullptr;
    return false;
}

// The entry of `key`, or NULL: the probes of a lookup without the free bucket that
// only an insertion needs, for the finds, which run far more often than anything else.
template <typename Equal>
[[gnu::always_inline]] inline uint8_t *find_linear(const hash_table_t *table, const void *key, Equal equal) {
    const uwide buckets = table->buckets;
    const uint64_t *occupied = tl_bitmap_words(table->occupied);
    uint8_t *data = static_cast<uint8_t *>(table->entries->data);
    uwide i = bucket_of(table, equal.hash(key));
    for (uwide probes = 0; probes < buckets && bit_set(occupied, i); probes++) {
        uint8_t *candidate = data + i * table->entry_size;
        if (equal(candidate, key))
            return candidate;
        i = i + 1 == buckets ? 0 : i + 1;
    }
    return nullptr;
}

template <typename Equal>
[[gnu::always_inline]] inline uint8_t *find_marked(const hash_table_t *table, const void *key, Equal equal) {
    const uwide buckets = table->buckets;
    const uint64_t *occupied = tl_bitmap_words(table->occupied);
    const uint64_t *deleted = tl_bitmap_words(table->deleted);
    uint8_t *data = static_cast<uint8_t *>(table->entries->data);
    const uwide h = bucket_of(table, equal.hash(key));
    const uwide stride = h == 0 ? 1 : h;
    prefetch_first_step(table, h, stride);
    uwide i = h;
    for (uwide probes = 0; probes < buckets; probes++) {
        if (bit_set(occupied, i)) {
            if (equal(data + i * table->entry_size, key))
                return data + i * table->entry_size;
        } else if (!bit_set(deleted, i)) {
            break;
        }
        i += stride;
        if (i >= buckets)
            i -= buckets;
    }
    return nullptr;
}

template <typename Find>
[[gnu::always_inline]] inline uint8_t *with_key_equal(const hash_table_t *table, Find find) {
    switch (table->key_size) {
    case 4:
        return find(KeyEqualFixed<4>{});
    case 8:
        return find(KeyEqualFixed<8>{});
    case 16:
        return find(KeyEqualFixed<16>{});
    default:
        return find(KeyEqualAny{table->key_size});
    }
}

// The entry of `key` in the table of either kind, or NULL.
inline uint8_t *find_entry(const hash_table_t *table, const void *key) {
    if (table->kind == HASH_TABLE_MARKED)
        return with_key_equal(table, [&](auto equal) { return find_marked(table, key, equal); });
    return with_key_equal(table, [&](auto equal) { return find_linear(table, key, equal); });
}

// Runs `probe` with the key comparison suited to the table's key size.
#define HASH_TABLE_DISPATCH(probe, table, key, index, entry)                         \
    switch ((table)->key_size) {                                                     \
    case 4:                                                                          \
        return probe(table, key, index, entry, KeyEqualFixed<4>{});                  \
    case 8:                                                                          \
        return probe(table, key, index, entry, KeyEqualFixed<8>{});                  \
    case 16:                                                                         \
        return probe(table, key, index, entry, KeyEqualFixed<16>{});                 \
    default:                                                                         \
        return probe(table, key, index, entry, KeyEqualAny{(table)->key_size});     \
    }

// The probe of the table's kind, without the argument checks of the exported lookups.
inline bool lookup(const hash_table_t *table, const void *key, uwide *index, void **entry) {
    if (table->kind == HASH_TABLE_MARKED) {
        HASH_TABLE_DISPATCH(probe_marked, table, key, index, entry)
    }
    HASH_TABLE_DISPATCH(probe_linear, table, key, index, entry)
}

// Fills the free bucket that a failed lookup gave. False (after the assertion) when
// the probe met none.
bool place_entry(hash_table_t *table, uwide index, void *entry, const void *key, const void *value) {
    if (entry == nullptr) {
        TL_FAIL("No bucket left to add a new entry.");
        return false;
    }
    tl_bitmap_set_bit(table->occupied, index);
    if (table->deleted != nullptr)
        tl_bitmap_clear_bit(table->deleted, index);
    table->count++;
    block_mem_copy(entry, key, table->key_size);
    if (table->value_size != 0)
        block_mem_copy(static_cast<uint8_t *>(entry) + table->key_size, value, table->value_size);
    return true;
}

// Insert core: true when the key existed (its value replaced when `replace`), false
// when it was added. `index` (may be NULL) receives the entry's bucket.
bool insert_entry(hash_table_t *table, const void *key, const void *value, bool replace, uwide *index) {
    uwide i;
    void *entry;
    if (lookup(table, key, &i, &entry)) {
        if (replace && table->value_size != 0)
            block_mem_copy(static_cast<uint8_t *>(entry) + table->key_size, value, table->value_size);
        if (index != nullptr)
            *index = i;
        return true;
    }
    if (!place_entry(table, i, entry, key, value))
        i = table->buckets;
    if (index != nullptr)
        *index = i;
    return false;
}

// Rebuilds the table with the bucket count of capacity n, in old bucket order.
void resize(hash_table_t *table, uwide n) {
    array_t *old_entries = table->entries;
    tl_bitmap_t *old_occupied = table->occupied;
    uwide old_buckets = table->buckets;
    uwide old_count = table->count;

    set_buckets(table, hash_table_bucket_count(table->kind, n));
    table->entries = array_create_length(table->entry_size, table->buckets);
    table->occupied = tl_bitmap_create(table->buckets);
    if (table->deleted != nullptr) {
        tl_bitmap_destroy(table->deleted);
        table->deleted = tl_bitmap_create(table->buckets);
    }
    table->count = 0;
    table->capacity = n;

    const uint8_t *old_data = static_cast<const uint8_t *>(array_data(old_entries));
    uwide bucket = 0;
    while (bucket < old_buckets && tl_bitmap_find_next(old_occupied, true, bucket, old_buckets - bucket, &bucket)) {
        const uint8_t *old_entry = old_data + bucket * table->entry_size;
        uwide i;
        void *entry;
        if (lookup(table, old_entry, &i, &entry))
            TL_FAIL("Found duplicate mapping!");
        else
            place_entry(table, i, entry, old_entry, old_entry + table->key_size);
        bucket++;
    }
    TL_ASSERT(table->count == old_count, "Entry count differ in resized table.");
    array_destroy(old_entries);
    tl_bitmap_destroy(old_occupied);
}

// Growth rule: a new key that arrived while the count had reached the capacity.
inline void grow_after_insert(hash_table_t *table, uwide count_before) {
    if (count_before >= table->capacity)
        resize(table, table->capacity * 2);
}

// Removal core. Keeps an iteration at `*iterator` (may be NULL) valid for the
// removal of the entry just returned.
bool remove_entry(hash_table_t *table, const void *key, uwide *iterator) {
    uwide hole;
    void *entry;
    if (!lookup(table, key, &hole, &entry))
        return false;
    tl_bitmap_clear_bit(table->occupied, hole);
    table->count--;

    if (table->kind == HASH_TABLE_MARKED) {
        tl_bitmap_set_bit(table->deleted, hole);
        return true;
    }

    // Backward shift: pull back every entry of the cluster behind the hole whose home
    // does not lie between the hole and its own bucket.
    if (iterator != nullptr && *iterator == hole)
        hash_table_next_index(table, iterator);
    uwide j = hole;
    for (uwide probes = 0; probes < table->buckets; probes++) {
        j = (j + 1) % table->buckets;
        if (!tl_bitmap_test_bit(table->occupied, j))
            break;
        uwide k = home_bucket(table, entry_of(table, j));
        if (misc_in_circular_range(k, (hole + 1) % table->buckets, j))
            continue;
        block_mem_copy(entry_of(table, hole), entry_of(table, j), table->entry_size);
        tl_bitmap_set_bit(table->occupied, hole);
        tl_bitmap_clear_bit(table->occupied, j);
        // The moved entry was not visited yet; step back so that it is.
        if (iterator != nullptr && hole < *iterator && *iterator <= j)
            *iterator = hole;
        hole = j;
    }
    return true;
}

}  // namespace

uwide hash_table_bucket_count(uint32_t kind, uwide n) {
    double exact = static_cast<double>(n) / 0.75;
    uwide b = static_cast<uwide>(exact);
    if (static_cast<double>(b) < exact)
        b++;
    if (b == n)
        b++;
    if (kind == HASH_TABLE_MARKED) {
        while (!misc_is_prime(b))
            b++;
    }
    return b;
}

hash_table_t *hash_table_create(uint32_t kind, uwide expected, uwide key_size, uwide value_size) {
    if (key_size == 0) {
        TL_FAIL("Key size must by >0.");
        return nullptr;
    }
    if (kind != HASH_TABLE_LINEAR && kind != HASH_TABLE_MARKED) {
        TL_FAIL("Invalid hash table type.");
        return nullptr;
    }
    auto *table = static_cast<hash_table_t *>(mem_alloc(sizeof(hash_table_t)));
    table->magic1 = HASH_TABLE_MAGIC1;
    table->kind = kind;
    table->capacity = expected == 0 ? 1 : expected;
    set_buckets(table, hash_table_bucket_count(kind, table->capacity));
    table->count = 0;
    table->entry_size = key_size + value_size;
    table->key_size = key_size;
    table->value_size = value_size;
    table->entries = array_create_length(table->entry_size, table->buckets);
    table->occupied = tl_bitmap_create(table->buckets);
    table->deleted = kind == HASH_TABLE_MARKED ? tl_bitmap_create(table->buckets) : nullptr;
    table->magic2 = HASH_TABLE_MAGIC2;
    return table;
}

void hash_table_destroy(hash_table_t *table) {
    if (table == nullptr)
        return;
    array_destroy(table->entries);
    tl_bitmap_destroy(table->occupied);
    if (table->deleted != nullptr)
        tl_bitmap_destroy(table->deleted);
    table->magic1 = HASH_TABLE_DEAD1;
    table->magic2 = HASH_TABLE_DEAD2;
    mem_free(table);
}

hash_table_t *hash_table_duplicate(const hash_table_t *table) {
    auto *copy = static_cast<hash_table_t *>(mem_alloc(sizeof(hash_table_t)));
    *copy = *table;
    copy->entries = array_duplicate(table->entries);
    copy->occupied = tl_bitmap_duplicate(table->occupied);
    copy->deleted = table->deleted != nullptr ? tl_bitmap_duplicate(table->deleted) : nullptr;
    return copy;
}

void hash_table_copy(hash_table_t *destination, const hash_table_t *source) {
    if (destination == source) {
        TL_FAIL("Source and destination must be different.");
        return;
    }
    tl_bitmap_destroy(destination->occupied);
    if (destination->deleted != nullptr)
        tl_bitmap_destroy(destination->deleted);
    array_t *entries = destination->entries;
    *destination = *source;
    destination->entries = entries;
    array_copy(destination->entries, source->entries);
    destination->occupied = tl_bitmap_duplicate(source->occupied);
    destination->deleted = source->deleted != nullptr ? tl_bitmap_duplicate(source->deleted) : nullptr;
}

bool hash_table_insert(hash_table_t *table, const void *key, const void *value) {
    uwide count_before = table->count;
    bool existed = insert_entry(table, key, value, true, nullptr);
    if (!existed)
        grow_after_insert(table, count_before);
    return existed;
}

bool hash_table_insert_get_index(hash_table_t *table, const void *key, const void *value, uwide *index) {
    uwide count_before = table->count;
    uwide capacity_before = table->capacity;
    bool existed = insert_entry(table, key, value, true, index);
    if (!existed) {
        grow_after_insert(table, count_before);
        if (index != nullptr && table->capacity != capacity_before)
            *index = hash_table_find_index(table, key);
    }
    return existed;
}

bool hash_table_insert_bounded(hash_table_t *table, const void *key, const void *value, bool *existed) {
    bool present;
    if (table->count < table->capacity) {
        present = insert_entry(table, key, value, true, nullptr);
        if (existed != nullptr)
            *existed = present;
        return true;
    }
    uwide i;
    void *entry;
    present = lookup(table, key, &i, &entry);
    if (existed != nullptr)
        *existed = present;
    if (!present)
        return false;
    if (table->value_size != 0)
        block_mem_copy(static_cast<uint8_t *>(entry) + table->key_size, value, table->value_size);
    return true;
}

bool hash_table_add(hash_table_t *table, const void *key, const void *value) {
    uwide i;
    void *entry;
    if (lookup(table, key, &i, &entry))
        return false;
    uwide count_before = table->count;
    if (!place_entry(table, i, entry, key, value))
        return false;
    grow_after_insert(table, count_before);
    return true;
}

void *hash_table_find(const hash_table_t *table, const void *key) {
    uint8_t *entry = find_entry(table, key);
    return entry == nullptr ? nullptr : entry + table->key_size;
}

uwide hash_table_find_index(const hash_table_t *table, const void *key) {
    uwide i;
    void *entry;
    return lookup(table, key, &i, &entry) ? i : table->buckets;
}

uwide hash_table_count(const hash_table_t *table) { return table->count; }

array_t *hash_table_to_array(const hash_table_t *table) {
    array_t *keys = array_create(table->key_size);
    uwide bucket = 0;
    while (bucket < table->buckets &&
           tl_bitmap_find_next(table->occupied, true, bucket, table->buckets - bucket, &bucket)) {
        if (array_get_length(keys) == table->count) {
            TL_FAIL("Too many entries in the hash table.");
            return keys;
        }
        array_append(keys, entry_of(table, bucket));
        bucket++;
    }
    TL_ASSERT(array_get_length(keys) == table->count, "Too few entries in the hash table.");
    return keys;
}

bool hash_table_iterate_begin(const hash_table_t *table, uwide *iterator) {
    if (tl_bitmap_find_first(table->occupied, true, iterator))
        return true;
    *iterator = table->buckets;
    return false;
}

void *hash_table_iterate_next(const hash_table_t *table, uwide *iterator, void **value) {
    if (*iterator >= table->buckets) {
        if (value != nullptr)
            *value = nullptr;
        return nullptr;
    }
    uint8_t *entry = entry_of(table, *iterator);
    if (value != nullptr && table->value_size != 0)
        *value = entry + table->key_size;
    hash_table_next_index(table, iterator);
    return entry;
}

void *hash_table_entry_at(const hash_table_t *table, uwide bucket, void **value) {
    if (bucket >= table->buckets || !tl_bitmap_test_bit(table->occupied, bucket)) {
        TL_FAIL("Must not dereference an empty bucket.");
        return nullptr;
    }
    uint8_t *entry = entry_of(table, bucket);
    if (value != nullptr && table->value_size != 0)
        *value = entry + table->key_size;
    return entry;
}

void hash_table_next_index(const hash_table_t *table, uwide *bucket) {
    uwide start = *bucket + 1;
    if (*bucket >= table->buckets || start >= table->buckets ||
        !tl_bitmap_find_next(table->occupied, true, start, table->buckets - start, bucket))
        *bucket = table->buckets;
}

uwide hash_table_buckets(const hash_table_t *table) { return table->buckets; }

void hash_table_reserve(hash_table_t *table, uwide n) {
    // A capacity of 0 would let the growth rule fill every bucket, so 1 is the least,
    // as at creation.
    uwide target = n > table->count ? n : table->count;
    if (target == 0)
        target = 1;
    if (target != table->capacity)
        resize(table, target);
}

bool hash_table_remove(hash_table_t *table, const void *key) { return remove_entry(table, key, nullptr); }

bool hash_table_remove_iterating(hash_table_t *table, const void *key, uwide *iterator) {
    return remove_entry(table, key, iterator);
}

void hash_table_clear(hash_table_t *table) {
    tl_bitmap_clear_all(table->occupied);
    if (table->deleted != nullptr)
        tl_bitmap_clear_all(table->deleted);
    table->count = 0;
}

uwide hash_table_memory_size(const hash_table_t *table) {
    uwide size = tl_bitmap_memory_size(table->occupied) + array_memory_size(table->entries) + sizeof(hash_table_t);
    if (table->kind == HASH_TABLE_MARKED)
        size += tl_bitmap_memory_size(table->deleted);
    return size;
}

uwide hash_table_key_size(const hash_table_t *table) { return table->key_size; }
uwide hash_table_value_size(const hash_table_t *table) { return table->value_size; }

void hash_table_print_statistics_rope(const hash_table_t *, const char *name, rope_t *out) {
    rope_append_printf(out, "\n%s: hash table statistics is not tracked in current build.\n", name);
}


bool hash_table_lookup_linear(const hash_table_t *table, const void *key, hash_table_stats_t *stats, uwide *index,
                              void **entry) {
    TL_ASSERT(stats == nullptr, "p_stats shall be NULL in this build.");
    if (index == nullptr || entry == nullptr) {
        TL_FAIL(index == nullptr ? "NULL p_index." : "NULL pp_entry_data.");
        return false;
    }
    HASH_TABLE_DISPATCH(probe_linear, table, key, index, entry)
}

bool hash_table_lookup_marked(const hash_table_t *table, const void *key, hash_table_stats_t *stats, uwide *index,
                              void **entry) {
    TL_ASSERT(stats == nullptr, "p_stats shall be NULL in this build.");
    if (index == nullptr || entry == nullptr) {
        TL_FAIL(index == nullptr ? "NULL p_index." : "NULL pp_entry_data.");
        return false;
    }
    HASH_TABLE_DISPATCH(probe_marked, table, key, index, entry)
}
