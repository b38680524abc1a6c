/*
 * Caches fixed-size items in pool frames that are reachable two ways: a hash index maps each key
 * to its frame's address, and a ring orders the frames from the front to the next victim at the
 * back. Storing or getting an item finds the frame through the index and then lets the aging rule
 * move it in the ring. Nothing is evicted automatically: when a plain put is refused for lack of a
 * frame, the caller picks a victim, removes it by key and puts again. Index, ring and pool must
 * agree, so an entry enters and leaves all three together.
 */
#include "containers/tl_cache.h"

#include <cstring>

#include "base/assertion.h"
#include "containers/hash_table.h"
#include "memory/mem_cache.h"
#include "memory/mem_thin.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "tl_cache";

namespace {

// One pool frame: the list node, the LFU use count, then the item bytes.
struct cache_entry_t {
    link_t link;
    uint64_t uses;
};
static_assert(sizeof(cache_entry_t) == 24, "entry header is 24 bytes");

// The cast works only while `link` is the first member, which makes node, entry and frame share
// one address. The item starts 24 bytes further on.
cache_entry_t *entry_of(link_t *node) { return reinterpret_cast<cache_entry_t *>(node); }
void *item_of(cache_entry_t *entry) { return entry + 1; }

cache_entry_t *find_entry(const tl_cache_t *cache, const void *key) {
    void *value = hash_table_find(cache->index, key);
    if (value == nullptr)
        return nullptr;
    cache_entry_t *entry;
    // The stored pointer follows the key bytes directly, so a 5-byte key leaves it unaligned;
    // copying avoids a misaligned read. The copy also outlives changes to the table, whose entries
    // can move while frames stay put.
    memcpy(&entry, value, sizeof(entry));
    return entry;
}

// Sized from the capacity given at creation, which growth leaves unchanged, so each further slab
// is requested for that same number of items. The cache allocates the memory and must free it
// itself when it is destroyed.
void add_slab(tl_cache_t *cache) {
    uwide bytes = mem_cache_slab_bytes_for(cache->pool, cache->capacity);
    mem_cache_add_slab(cache->pool, mem_alloc(bytes), bytes);
}

// Repositions an entry that is already in the ring after a use.
void age(tl_cache_t *cache, cache_entry_t *entry) {
    link_t *head = &cache->list;
    switch (cache->aging) {
    case TL_CACHE_AGING_LRU:
        if (head->next != &entry->link)  // moving a node before itself would break the ring
            link_move_before(head->next, &entry->link);
        return;
    case TL_CACHE_AGING_LFU: {
        uint64_t uses = ++entry->uses;
        link_t *before = entry->link.prev;
        // An equal count ahead is not overtaken: behind an entry with 3 uses, one going from 2 to
        // 3 stays where it is.
        if (before == head || entry_of(before)->uses >= uses)
            return;
        // With counts 5,3,3,3, a use of the last entry makes it 4; the walk passes both 3s, stops
        // at the 5, and the order becomes 5,4,3,3. At least one step is taken, so the move target
        // below cannot be the entry itself.
        while (before != head && entry_of(before)->uses < uses)
            before = before->prev;
        if (before == head) {
            TL_ASSERT(head->next != head, "Unable to find previous link in LFU.");
            link_move_before(head->next, &entry->link);
        } else {
            // Behind the first entry used as often or more, so that use counts stay
            // in descending order from the front.
            link_move_before(before->next, &entry->link);
        }
        return;
    }
    case TL_CACHE_AGING_NONE:
        return;
    default:
        TL_FAIL("Unknown cache age algorithm!");
    }
}

// Stores `item` under `key`; false when a new key finds no free frame.
bool put(tl_cache_t *cache, const void *key, const void *item, bool grow) {
    cache_entry_t *entry = find_entry(cache, key);
    if (entry == nullptr) {
        void *frame = mem_cache_get(cache->pool);
        if (frame == nullptr) {
            if (!grow)
                return false;
            add_slab(cache);
            frame = mem_cache_get(cache->pool);
        }
        entry = static_cast<cache_entry_t *>(frame);
        // A reused frame still holds its former count. Under LFU the aging below turns this 0 into
        // 1.
        entry->uses = 0;
        memcpy(item_of(entry), item, cache->item_size);
        if (grow) {
            // The index may enlarge itself only when the cache may grow. Otherwise the insertion
            // is refused if the pool still had a free frame while the index is at its capacity.
            // The entry is not linked yet, so returning the frame is enough to undo the put.
            hash_table_insert(cache->index, key, &entry);
        } else if (!hash_table_insert_bounded(cache->index, key, &entry, nullptr)) {
            mem_cache_put(cache->pool, frame);
            TL_FAIL("Failed to add entry.");
            return false;
        }
        // New entries join at the back. LRU then moves them to the front; LFU leaves them behind
        // the others, which have at least one use; without aging the ring keeps insertion order.
        link_insert_before(&cache->list, &entry->link);
    } else {
        // Overwritten in place, so item pointers handed out earlier now show the new bytes.
        memcpy(item_of(entry), item, cache->item_size);
    }
    age(cache, entry);
    return true;
}

}  // namespace

void tl_cache_check(const tl_cache_t *cache) {
    TL_ASSERT(cache != nullptr, "Cache is NULL.");
    if (cache == nullptr)
        return;
    TL_ASSERT(cache->magic1 == TL_CACHE_MAGIC1, "Cache MAG1.");
    TL_ASSERT(cache->magic2 == TL_CACHE_MAGIC2, "Cache MAG2.");
}

void tl_cache_iterator_check(const tl_cache_iterator_t *iterator) {
    TL_ASSERT(iterator != nullptr, "Cache Iterator is NULL.");
    if (iterator == nullptr)
        return;
    TL_ASSERT(iterator->magic1 == TL_CACHE_ITERATOR_MAGIC1, "Cache Iterator MAG1.");
    TL_ASSERT(iterator->magic2 == TL_CACHE_ITERATOR_MAGIC2, "Cache Iterator MAG2.");
}

uint32_t tl_cache_aging_from_name(const char *name) {
    if (name == nullptr)
        return TL_CACHE_AGING_UNKNOWN;
    // Relies on the aging constants being consecutive from LRU to None, each with a name in
    // `tl_cache_aging_name`. Case is ignored, so "lfu" matches.
    for (uint32_t aging = TL_CACHE_AGING_LRU; aging <= TL_CACHE_AGING_NONE; ++aging)
        if (tl_string_equal(name, tl_cache_aging_name(aging), TL_CASE_INSENSITIVE))
            return aging;
    return TL_CACHE_AGING_UNKNOWN;
}

const char *tl_cache_aging_name(uint32_t aging) {
    switch (aging) {
    case TL_CACHE_AGING_LRU:
        return "LRU";
    case TL_CACHE_AGING_LFU:
        return "LFU";
    case TL_CACHE_AGING_NONE:
        return "None";
    default:
        TL_FAIL("Unknown cache enumeration!");
        return "";
    }
}

tl_cache_t *tl_cache_create(uwide capacity, uwide key_size, uwide item_size, uint32_t aging) {
    TL_ASSERT(capacity > 0, "Attempt to create 0 size cache!");
    TL_ASSERT(aging <= TL_CACHE_AGING_NONE, "Unknown cache aging algorithm.");
    auto *cache = static_cast<tl_cache_t *>(mem_alloc(sizeof(tl_cache_t)));
    cache->magic1 = TL_CACHE_MAGIC1;
    cache->aging = aging;
    // The linear kind leaves no deletion marks, so steady replacement of entries does not fill the
    // index with them.
    cache->index = hash_table_create(HASH_TABLE_LINEAR, capacity, key_size, sizeof(cache_entry_t *));
    cache->pool = mem_cache_create(item_size + sizeof(cache_entry_t));
    cache->capacity = capacity;
    cache->key_size = key_size;
    cache->item_size = item_size;
    link_init(&cache->list);
    cache->magic2 = TL_CACHE_MAGIC2;
    // Comes last because it reads the pool and capacity set above.
    add_slab(cache);
    return cache;
}

void tl_cache_destroy(tl_cache_t *cache) {
    // Clearing first returns every frame, so that each slab is empty and can be taken out and
    // freed before the pool goes.
    tl_cache_clear(cache);
    while (mem_cache_slab_count(cache->pool) > 0)
        mem_free(mem_cache_remove_empty_slab(cache->pool));
    mem_cache_destroy(cache->pool);
    hash_table_destroy(cache->index);
    cache->magic1 = TL_CACHE_DEAD1;
    cache->magic2 = TL_CACHE_DEAD2;
    mem_free(cache);
}

bool tl_cache_put(tl_cache_t *cache, const void *key, const void *item) {
    tl_cache_check(cache);
    return put(cache, key, item, false);
}

void tl_cache_put_grow(tl_cache_t *cache, const void *key, const void *item) {
    tl_cache_check(cache);
    put(cache, key, item, true);
}

void *tl_cache_get(tl_cache_t *cache, const void *key) {
    tl_cache_check(cache);
    cache_entry_t *entry = find_entry(cache, key);
    if (entry == nullptr)
        return nullptr;
    age(cache, entry);
    return item_of(entry);
}

// Leaves the ring order and use count alone, unlike `tl_cache_get`.
void *tl_cache_peek(const tl_cache_t *cache, const void *key) {
    tl_cache_check(cache);
    cache_entry_t *entry = find_entry(cache, key);
    return entry == nullptr ? nullptr : item_of(entry);
}

// Returns the item only, so a caller that wants to evict it must be able to derive the key from
// the item. With `aged` under LRU, the victim moves to the front and repeated calls rotate: from
// A,B,C they return C, B, then A.
void *tl_cache_get_victim(tl_cache_t *cache, bool aged) {
    tl_cache_check(cache);
    if (link_is_empty(&cache->list))
        return nullptr;
    cache_entry_t *entry = entry_of(cache->list.prev);
    if (aged)
        age(cache, entry);
    return item_of(entry);
}

bool tl_cache_remove(tl_cache_t *cache, const void *key) {
    tl_cache_check(cache);
    cache_entry_t *entry = find_entry(cache, key);
    if (entry == nullptr) {
        TL_FAIL("Attempt to remove non-existent key.");
        return false;
    }
    if (!hash_table_remove(cache->index, key)) {
        TL_FAIL("Cache item not found in hash table.");
        return false;
    }
    // Unlinking must precede the return of the frame, because the link lives inside it.
    link_remove(&entry->link);
    mem_cache_put(cache->pool, entry);
    return true;
}

void tl_cache_clear(tl_cache_t *cache) {
    tl_cache_check(cache);
    link_t *node;
    while ((node = link_pop_first(&cache->list)) != nullptr)
        mem_cache_put(cache->pool, node);
    hash_table_clear(cache->index);
}

uwide tl_cache_get_capacity(const tl_cache_t *cache) {
    tl_cache_check(cache);
    // Counts the pool's frames, so slabs added by growth are included, unlike the `capacity`
    // field.
    return mem_cache_frame_count(cache->pool);
}

uwide tl_cache_get_count(const tl_cache_t *cache) {
    tl_cache_check(cache);
    return mem_cache_used_frames(cache->pool);
}

uwide tl_cache_memory_size(const tl_cache_t *cache) {
    tl_cache_check(cache);
    uwide total = sizeof(tl_cache_t);
    uwide hash = hash_table_memory_size(cache->index);
    // Tested by subtraction before adding, since a wrapped sum could no longer be recognised by
    // its value alone.
    TL_ASSERT(total <= UWIDE_MAX - hash, "UWIDE overflow detected adding hash memory.");
    total += hash;
    uwide data = mem_cache_total_bytes(cache->pool);
    TL_ASSERT(total <= UWIDE_MAX - data, "UWIDE overflow detected adding data memory.");
    return total + data;
}

void tl_cache_iterator_initialise(tl_cache_t *cache, uint32_t type, tl_cache_iterator_t *iterator) {
    tl_cache_check(cache);
    TL_ASSERT(type <= TL_CACHE_ITERATE_BACKWARD, "Unknown iteration type.");
    iterator->magic1 = TL_CACHE_ITERATOR_MAGIC1;
    iterator->cache = cache;
    // In an empty cache both neighbours are the head itself, so the first `tl_cache_iterator_next`
    // returns NULL.
    iterator->current = type == TL_CACHE_ITERATE_FORWARD ? cache->list.next : cache->list.prev;
    iterator->type = type;
    iterator->magic2 = TL_CACHE_ITERATOR_MAGIC2;
}

tl_cache_iterator_t *tl_cache_iterator_create(tl_cache_t *cache, uint32_t type) {
    auto *iterator = static_cast<tl_cache_iterator_t *>(mem_alloc(sizeof(tl_cache_iterator_t)));
    tl_cache_iterator_initialise(cache, type, iterator);
    return iterator;
}

void *tl_cache_iterator_next(tl_cache_iterator_t *iterator) {
    tl_cache_iterator_check(iterator);
    link_t *node = iterator->current;
    if (node == &iterator->cache->list)
        return nullptr;
    // Advancing before returning lets the caller remove the returned entry, but not the one now in
    // `current`. Aging during a walk changes the order: going backward under LRU and getting each
    // returned item moves it to the front, ahead of the walk, which then does not end.
    // `tl_cache_peek` avoids this.
    iterator->current = iterator->type == TL_CACHE_ITERATE_FORWARD ? node->next : node->prev;
    return item_of(entry_of(node));
}

// Releases no memory, so it also suits an iterator the caller placed itself; the changed marks
// make later use fail the check.
void tl_cache_iterator_finalise(tl_cache_iterator_t *iterator) {
    tl_cache_iterator_check(iterator);
    iterator->magic1 = TL_CACHE_ITERATOR_DEAD1;
    iterator->magic2 = TL_CACHE_ITERATOR_DEAD2;
    iterator->cache = nullptr;
    iterator->current = nullptr;
    iterator->type = 0;
}

void tl_cache_iterator_destroy(tl_cache_iterator_t *iterator) {
    tl_cache_iterator_finalise(iterator);
    mem_free(iterator);
}
