#include "containers/tl_cache_lib.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "tl_cache_lib";

namespace {

tl_cache_lib_entry_t *entry_of(const link_t *node) {
    return reinterpret_cast<tl_cache_lib_entry_t *>(const_cast<char *>(reinterpret_cast<const char *>(node)) -
                                                    offsetof(tl_cache_lib_entry_t, list_node));
}

tl_cache_reference_t *reference_of(const link_t *node) {
    return reinterpret_cast<tl_cache_reference_t *>(const_cast<char *>(reinterpret_cast<const char *>(node)) -
                                                    offsetof(tl_cache_reference_t, ring_node));
}

void *inline_storage(tl_cache_lib_entry_t *entry) { return entry + 1; }

bool is_locked_status(int32_t status) {
    return status == TL_CACHE_LIB_LOCKED || status == TL_CACHE_LIB_LOCKED_REFERENCED;
}

// The status an entry takes when a reference is bound to it.
int32_t referenced_status(const tl_cache_lib_entry_t *entry) {
    return is_locked_status(entry->status) ? TL_CACHE_LIB_LOCKED_REFERENCED : TL_CACHE_LIB_REFERENCED;
}

bool valid_status(int32_t status) { return static_cast<uint32_t>(status) < TL_CACHE_LIB_LISTS; }

bool list_empty(const tl_cache_lib_t *cache, int32_t status) { return link_is_empty(&cache->lists[status]); }

// ---- The key map ---------------------------------------------------------------
// A cache maps at most its maximum entries, so the map stays small and hot: one
// multiplication places a key, and a lookup reads one slot in the common case.

constexpr uwide kFirstSlots = 16;

inline uwide home_slot(const tl_cache_lib_t *cache, uwide key) {
    // Fibonacci hashing: the top bits of the product spread a run of consecutive keys
    // (node numbers, block numbers) almost evenly over the slots, so that their
    // lookups seldom probe past the home slot, and still mix keys that differ only
    // in their high or low bits.
    return (key * 0x9E3779B97F4A7C15ull) >> cache->slot_shift;
}

void set_slots(tl_cache_lib_t *cache, uwide count) {
    cache->slots = static_cast<tl_cache_lib_entry_t **>(mem_alloc(count * sizeof(tl_cache_lib_entry_t *)));
    memset(cache->slots, 0, count * sizeof(tl_cache_lib_entry_t *));
    cache->slot_mask = count - 1;
    cache->slot_shift = static_cast<uwide>(std::countl_zero(cache->slot_mask));
}

// The slot holding the entry of `key` (non-zero), or the empty slot where it would
// go. Mapped entries carry their non-zero key.
inline tl_cache_lib_entry_t **slot_of(const tl_cache_lib_t *cache, uwide key) {
    tl_cache_lib_entry_t **slots = cache->slots;
    uwide i = home_slot(cache, key);
    while (slots[i] != nullptr && slots[i]->key != key)
        i = (i + 1) & cache->slot_mask;
    return &slots[i];
}

inline tl_cache_lib_entry_t *find_entry(const tl_cache_lib_t *cache, uwide key) {
    if (key == 0)
        return nullptr;
    return *slot_of(cache, key);
}

// Doubles the slots when the map would pass half of them.
void grow_map(tl_cache_lib_t *cache) {
    const uwide old_count = cache->slot_mask + 1;
    tl_cache_lib_entry_t **old_slots = cache->slots;
    set_slots(cache, 2 * old_count);
    for (uwide i = 0; i < old_count; ++i)
        if (old_slots[i] != nullptr)
            *slot_of(cache, old_slots[i]->key) = old_slots[i];
    mem_free(old_slots);
}

// Maps `key` (non-zero) to `entry`, which takes the key right after; false (nothing
// changes) when it is mapped already.
bool map_key(tl_cache_lib_t *cache, uwide key, tl_cache_lib_entry_t *entry) {
    tl_cache_lib_entry_t **slot = slot_of(cache, key);
    if (*slot != nullptr)
        return false;
    if (2 * (cache->mapped + 1) > cache->slot_mask + 1) {
        grow_map(cache);
        slot = slot_of(cache, key);
    }
    *slot = entry;
    cache->mapped++;
    return true;
}

// Unmaps the entry of `slot` (a used slot). Later entries of its run move back into
// the hole unless their home lies cyclically between the hole and where they stand.
void unmap_slot(tl_cache_lib_t *cache, tl_cache_lib_entry_t **slot) {
    tl_cache_lib_entry_t **slots = cache->slots;
    const uwide mask = cache->slot_mask;
    uwide hole = static_cast<uwide>(slot - slots);
    for (uwide j = (hole + 1) & mask; slots[j] != nullptr; j = (j + 1) & mask) {
        const uwide home = home_slot(cache, slots[j]->key);
        if (((j - home) & mask) < ((j - hole) & mask))
            continue;
        slots[hole] = slots[j];
        hole = j;
    }
    slots[hole] = nullptr;
    cache->mapped--;
}

// The link check of a list head; the common sound case stays inline and only a
// fault goes to the link module for its message.
inline void check_head(const link_t *head) {
    bool sound = head->next != nullptr && head->next->prev == head && head->prev != nullptr && head->prev->next == head;
    if (!sound) [[unlikely]]
        link_check_node(head);
}

// The links a move rewrites: the entry's own (unlinking rewrites both neighbours)
// and the head's forward link (linking after the head rewrites its successor). A
// damaged one is reported before the move spreads it; the sound case reads only
// lines the move touches anyway.
[[gnu::always_inline]] inline bool move_links_sound(const link_t *head, const link_t *node) {
    return head->next != nullptr && head->next->prev == head && node->next != nullptr && node->next->prev == node &&
           node->prev != nullptr && node->prev->next == node;
}

// A move may go ahead: the old list's count is above 0 and the links it rewrites
// are sound. Reads only, so that a fast path can fall back to the checked one.
[[gnu::always_inline]] inline bool move_is_sound(const tl_cache_lib_t *cache, const tl_cache_lib_entry_t *entry, int32_t status) {
    return valid_status(entry->status) && cache->list_counts[entry->status] > 0 &&
           move_links_sound(&cache->lists[status], &entry->list_node);
}

[[gnu::noinline, gnu::cold]] void report_unsound_move(const tl_cache_lib_t *cache, const tl_cache_lib_entry_t *entry,
                                                      int32_t status) {
    // A damaged status would index past the counts.
    TL_ASSERT(valid_status(entry->status), "tl_cache_lib.check_entry: Invalid entry status.");
    TL_ASSERT(!valid_status(entry->status) || cache->list_counts[entry->status] > 0, "Link count underflow.");
    if (!move_links_sound(&cache->lists[status], &entry->list_node)) {
        link_check_node(&entry->list_node);
        link_check_node(&cache->lists[status]);
    }
}

// The ring operations of the hot paths, inline here (the link module's are calls).
inline void unlink_node(link_t *node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

inline void link_node_after(link_t *position, link_t *node) {
    link_t *next = position->next;
    node->prev = position;
    node->next = next;
    next->prev = node;
    position->next = node;
}

// Unlinks the entry and links it at the front of the list of `status` (also for its
// present status, which is how promotion works). The caller has checked the move.
[[gnu::always_inline]] inline void move_entry(tl_cache_lib_t *cache, tl_cache_lib_entry_t *entry, int32_t status) {
    link_t *head = &cache->lists[status];
    // Hot entries are often at the front of their list already.
    if (entry->status == status && head->next == &entry->list_node)
        return;
    cache->list_counts[entry->status]--;
    unlink_node(&entry->list_node);
    entry->status = status;
    link_node_after(head, &entry->list_node);
    cache->list_counts[status]++;
}

void set_entry_status(tl_cache_lib_t *cache, tl_cache_lib_entry_t *entry, int32_t status) {
    if (!move_is_sound(cache, entry, status)) [[unlikely]]
        report_unsound_move(cache, entry, status);
    move_entry(cache, entry, status);
}

// The move of set_entry_status when it is sound, else false with nothing changed:
// the lookup's and release's own form, each link read once.
[[gnu::always_inline]] inline bool try_move_entry(tl_cache_lib_t *cache, tl_cache_lib_entry_t *entry, int32_t status) {
    link_t *node = &entry->list_node;
    link_t *head = &cache->lists[status];
    if (!valid_status(entry->status)) [[unlikely]]
        return false;
    link_t *first = head->next, *next = node->next, *prev = node->prev;
    uwide *old_count = &cache->list_counts[entry->status];
    if (*old_count == 0 || first == nullptr || first->prev != head || next == nullptr || next->prev != node ||
        prev == nullptr || prev->next != node) [[unlikely]]
        return false;
    // Hot entries are often at the front of their list already. Otherwise the entry
    // is not in the new list, and `first` stays its front after the unlink (a
    // status that disagrees with the entry's ring goes to the checked path).
    if (first == node)
        return entry->status == status;
    --*old_count;
    prev->next = next;
    next->prev = prev;
    entry->status = status;
    node->prev = head;
    node->next = first;
    first->prev = node;
    head->next = node;
    cache->list_counts[status]++;
    return true;
}

void move_to_back(tl_cache_lib_t *cache, tl_cache_lib_entry_t *entry) {
    link_remove(&entry->list_node);
    link_insert_before(&cache->lists[entry->status], &entry->list_node);
}

// Each entry taken from the front of `from` goes to the front of `to`, so the block
// ends up reversed at the front of `to`.
void move_list(tl_cache_lib_t *cache, int32_t from, int32_t to) {
    TL_ASSERT(from != to, "tl_cache_lib.move_list: Attempt to set status to itself.");
    while (!list_empty(cache, from))
        set_entry_status(cache, entry_of(cache->lists[from].next), to);
}

void expand_cache(tl_cache_lib_t *cache) {
    TL_ASSERT(cache->entries + 1 <= cache->max_entries, "tl_cache_lib.expand_cache: Cache at max size.");
    if (cache->entries + 1 > cache->max_entries)
        return;
    // The inline storage starts zeroed so that a caller never reads stale heap bytes.
    auto *entry = static_cast<tl_cache_lib_entry_t *>(mem_alloc(sizeof(tl_cache_lib_entry_t) + cache->item_size));
    memset(entry, 0, sizeof(tl_cache_lib_entry_t) + cache->item_size);
    entry->magic1 = TL_CACHE_LIB_ENTRY_MAGIC1;
    entry->status = TL_CACHE_LIB_FREE;
    entry->key = 0;
    entry->item = nullptr;
    link_init(&entry->references);
    entry->iterator_count = 0;
    entry->magic2 = TL_CACHE_LIB_ENTRY_MAGIC2;
    // New entries go to the back so that recently freed ones are reused first.
    link_insert_before(&cache->lists[TL_CACHE_LIB_FREE], &entry->list_node);
    cache->list_counts[TL_CACHE_LIB_FREE]++;
    cache->entries++;
}

tl_cache_lib_entry_t *assign_free_entry(tl_cache_lib_t *cache, int32_t status, uwide key, void *item) {
    // A NULL pointer would make the entry read as detached to its references.
    TL_ASSERT(!cache->pointer_mode || status == TL_CACHE_LIB_INITIALISING || item != nullptr,
              "tl_cache_lib.assign_free_entry: NULL item for pointer cache.");
    if (list_empty(cache, TL_CACHE_LIB_FREE))
        expand_cache(cache);
    TL_ASSERT(!list_empty(cache, TL_CACHE_LIB_FREE), "tl_cache_lib.assign_free_entry: Cache full.");
    tl_cache_lib_entry_t *entry = entry_of(cache->lists[TL_CACHE_LIB_FREE].next);
    TL_ASSERT(entry->status == TL_CACHE_LIB_FREE, "tl_cache_lib.assign_free_entry: Cache entry inconsistent.");
    TL_ASSERT(entry->iterator_count == 0,
              "tl_cache_lib.assign_free_entry: Cache entry inconsistent iterator count.");
    if (key != 0) {
        // Mapped before the entry leaves the free list, so a refused key changes nothing.
        TL_ASSERT(map_key(cache, key, entry), "tl_cache_lib.assign_free_entry: Already mapped.");
    }
    if (cache->pointer_mode) {
        entry->item = item;
    } else {
        entry->item = inline_storage(entry);
        if (item != nullptr)
            memcpy(entry->item, item, cache->item_size);
    }
    entry->key = key;
    set_entry_status(cache, entry, status);
    return entry;
}

// Fills `reference` (a spare or new record) as a new reference bound to `entry`.
inline tl_cache_reference_t *init_reference(tl_cache_reference_t *reference, tl_cache_lib_t *cache,
                                            tl_cache_lib_entry_t *entry) {
    reference->magic1 = TL_CACHE_REFERENCE_MAGIC1;
    reference->cache = cache;
    reference->key = entry->key;
    reference->item = entry->item;
    reference->entry = entry;
    link_node_after(entry->references.prev, &reference->ring_node);
    reference->magic2 = TL_CACHE_REFERENCE_MAGIC2;
    cache->references++;
    return reference;
}

// The most recently released record, or NULL when there is none.
inline tl_cache_reference_t *take_spare_reference(tl_cache_lib_t *cache) {
    tl_cache_reference_t *reference = cache->spare_references;
    if (reference != nullptr) {
        const link_t *next = reference->ring_node.next;
        cache->spare_references = next != nullptr ? reference_of(next) : nullptr;
    }
    return reference;
}

tl_cache_reference_t *create_reference(tl_cache_lib_t *cache, tl_cache_lib_entry_t *entry) {
    TL_ASSERT(entry != nullptr, "tl_cache_lib.create_reference: Passed NULL entry.");
    tl_cache_reference_t *reference = take_spare_reference(cache);
    if (reference == nullptr)
        reference = static_cast<tl_cache_reference_t *>(mem_alloc(sizeof(tl_cache_reference_t)));
    return init_reference(reference, cache, entry);
}

// The record goes to the cache's spares; its dead magic words make any later use
// of the handle an assertion.
inline void free_reference(tl_cache_reference_t *reference) {
    tl_cache_lib_t *cache = reference->cache;
    cache->references--;
    reference->magic1 = TL_CACHE_REFERENCE_DEAD1;
    reference->magic2 = TL_CACHE_REFERENCE_DEAD2;
    reference->entry = nullptr;
    reference->item = nullptr;
    reference->ring_node.prev = nullptr;
    reference->ring_node.next = cache->spare_references != nullptr ? &cache->spare_references->ring_node : nullptr;
    cache->spare_references = reference;
}

// Binds `reference` (detached, or new) to `entry`, which takes the referenced form
// of its status at the front of that list.
void bind_reference(tl_cache_lib_entry_t *entry, tl_cache_reference_t *reference) {
    reference->entry = entry;
    reference->item = entry->item;
    link_insert_before(&entry->references, &reference->ring_node);
    set_entry_status(reference->cache, entry, referenced_status(entry));
}

// Unmaps the entry, detaches its references and returns it to the front of the free list.
void drop_entry(tl_cache_lib_t *cache, tl_cache_lib_entry_t *entry) {
    tl_cache_lib_entry_t **slot = entry->key != 0 ? slot_of(cache, entry->key) : nullptr;
    TL_ASSERT(entry->iterator_count == 0, "tl_cache_lib.drop_entry: Attempt to drop entry with active iterator.");
    TL_ASSERT(slot != nullptr && *slot == entry, "tl_cache_lib.drop_entry: Attempt to drop entry not in hash table.");
    unmap_slot(cache, slot);
    while (link_t *node = link_pop_first(&entry->references)) {
        tl_cache_reference_t *reference = reference_of(node);
        link_init(node);
        reference->item = nullptr;
        reference->entry = nullptr;  // the key stays so that the reference can rebind
    }
    TL_ASSERT(link_is_empty(&entry->references), "tl_cache_lib.drop_entry: Error deleting reference");
    entry->key = 0;
    entry->item = nullptr;
    set_entry_status(cache, entry, TL_CACHE_LIB_FREE);
}

tl_cache_lib_entry_t *find_lowest_entry(const tl_cache_lib_t *cache, bool either) {
    if (!list_empty(cache, TL_CACHE_LIB_UNLOCKED))
        return entry_of(cache->lists[TL_CACHE_LIB_UNLOCKED].prev);
    if (either && !list_empty(cache, TL_CACHE_LIB_REFERENCED))
        return entry_of(cache->lists[TL_CACHE_LIB_REFERENCED].prev);
    return nullptr;
}

// The front entry of the first non-empty list from `from` to `last`.
tl_cache_lib_entry_t *first_entry_from(const tl_cache_lib_t *cache, int32_t from, int32_t last) {
    for (int32_t status = from; status <= last; ++status)
        if (!list_empty(cache, status))
            return entry_of(cache->lists[status].next);
    return nullptr;
}

void stand_on(tl_cache_lib_iterator_t *iterator, tl_cache_lib_entry_t *entry) {
    iterator->current = entry;
    if (entry != nullptr)
        entry->iterator_count++;
}

void leave_current(tl_cache_lib_iterator_t *iterator) {
    if (iterator->current != nullptr)
        iterator->current->iterator_count--;
    iterator->current = nullptr;
}

inline void check_cache_prefix(const tl_cache_lib_t *cache, bool light) {
    TL_ASSERT(cache != nullptr, "tl_cache_lib_check: Cache is NULL.");
    if (cache == nullptr)
        return;
    TL_ASSERT(cache->magic1 == TL_CACHE_LIB_MAGIC1, "tl_cache_lib_check: Cache MAG1.");
    TL_ASSERT(cache->magic2 == TL_CACHE_LIB_MAGIC2, "tl_cache_lib_check: Cache MAG2.");
    if (light)
        return;
    TL_ASSERT(!cache->pointer_mode || cache->item_size == 0,
              "tl_cache_lib_check.Item size not zero, but storing pointers.");
    TL_ASSERT(cache->pointer_mode || cache->item_size != 0,
              "tl_cache_lib_check.Item size zero, but not storing pointers.");
    TL_ASSERT(cache->entries <= cache->max_entries, "tl_cache_lib_check: Cache too large.");
    for (int32_t status = 0; status < TL_CACHE_LIB_LISTS; ++status)
        check_head(&cache->lists[status]);
}

bool valid_strength(uint32_t strength) {
    return strength == TL_CHECK_LIGHT || strength == TL_CHECK_MEDIUM || strength == TL_CHECK_FULL;
}

// The field checks of a reference, shared by the reference check and the full
// entry check.
[[gnu::always_inline]] inline void check_reference_fields(const tl_cache_reference_t *reference) {
    const tl_cache_lib_entry_t *entry = reference->entry;
    TL_ASSERT(entry == nullptr || reference->item != nullptr,
              "tl_cache_lib_reference_check: Entry valid, but item pointer invalid.");
    TL_ASSERT(reference->item == nullptr || entry != nullptr,
              "tl_cache_lib_reference_check: Item valid, but entry pointer invalid.");
    TL_ASSERT(reference->key != 0 || (entry != nullptr && entry->status == TL_CACHE_LIB_INITIALISING),
              "tl_cache_lib_reference_check: Key zero, but entry not Initialising.");
    if (entry == nullptr)
        return;
    TL_ASSERT(reference->key == entry->key, "tl_cache_lib_reference_check: Referenced entry key mismatch.");
    TL_ASSERT(entry->status == TL_CACHE_LIB_REFERENCED || entry->status == TL_CACHE_LIB_LOCKED_REFERENCED ||
                  entry->status == TL_CACHE_LIB_INITIALISING,
              "tl_cache_lib_reference_check: Referenced entry status error.");
}

void check_entry(const tl_cache_lib_entry_t *entry, uint32_t strength) {
    TL_ASSERT(entry != nullptr, "tl_cache_lib.check_entry: Entry is NULL.");
    if (entry == nullptr)
        return;
    TL_ASSERT(entry->magic1 == TL_CACHE_LIB_ENTRY_MAGIC1, "tl_cache_lib.check_entry: Cache entry MAG1.");
    TL_ASSERT(entry->magic2 == TL_CACHE_LIB_ENTRY_MAGIC2, "tl_cache_lib.check_entry: Cache entry MAG2.");
    if (strength == TL_CHECK_LIGHT)
        return;
    TL_ASSERT(entry->key == 0 || entry->item != nullptr,
              "tl_cache_lib.check_entry: Data pointer NULL for non-zero key.");
    TL_ASSERT(entry->status >= TL_CACHE_LIB_FREE && entry->status < TL_CACHE_LIB_LISTS,
              "tl_cache_lib.check_entry: Invalid entry status.");
    link_check_node(&entry->list_node);
    link_check_node(&entry->references);
    if (strength == TL_CHECK_MEDIUM)
        return;
    if (strength != TL_CHECK_FULL) {
        TL_FAIL("tl_cache_lib.check_entry: Invalid check strength.");
        return;
    }
    for (const link_t *node = entry->references.next; node != &entry->references; node = node->next) {
        const tl_cache_reference_t *reference = reference_of(node);
        TL_ASSERT(reference->magic1 == TL_CACHE_REFERENCE_MAGIC1,
                  "tl_cache_lib_reference_check: Cache reference MAG1.");
        TL_ASSERT(reference->magic2 == TL_CACHE_REFERENCE_MAGIC2,
                  "tl_cache_lib_reference_check: Cache reference MAG2.");
        check_reference_fields(reference);
    }
}

void check_medium(const tl_cache_lib_t *cache) { check_cache_prefix(cache, false); }

// Lookups by key run far more often than anything else: they check the magic words
// only, and set_entry_status checks the links each move rewrites.
inline void check_lookup(const tl_cache_lib_t *cache) { check_cache_prefix(cache, true); }

// The reference check at the normal strength, in the order of
// tl_cache_lib_reference_check, but with the light check of the cache (its magic
// words): the calls on a reference come in pairs with a lookup that has already
// checked the cache's list heads, and a stale or foreign handle shows in the magic
// words.
[[gnu::always_inline]] inline void check_reference_medium(const tl_cache_reference_t *reference) {
    TL_ASSERT(reference != nullptr, "tl_cache_lib_reference_check: Reference is NULL.");
    if (reference == nullptr)
        return;
    TL_ASSERT(reference->magic1 == TL_CACHE_REFERENCE_MAGIC1, "tl_cache_lib_reference_check: Cache reference MAG1.");
    TL_ASSERT(reference->magic2 == TL_CACHE_REFERENCE_MAGIC2, "tl_cache_lib_reference_check: Cache reference MAG2.");
    check_cache_prefix(reference->cache, true);
    check_reference_fields(reference);
}

// True when the cache's magic words are sound: the light check passes.
inline bool cache_sound(const tl_cache_lib_t *cache) {
    return cache != nullptr && cache->magic1 == TL_CACHE_LIB_MAGIC1 && cache->magic2 == TL_CACHE_LIB_MAGIC2;
}

// True when `reference` is bound and passes check_reference_medium. The calls on a
// reference test this and, when it fails, run the checks that report the fault.
[[gnu::always_inline]] inline bool bound_reference_sound(const tl_cache_reference_t *reference) {
    if (reference == nullptr || reference->magic1 != TL_CACHE_REFERENCE_MAGIC1 ||
        reference->magic2 != TL_CACHE_REFERENCE_MAGIC2 || !cache_sound(reference->cache))
        return false;
    const tl_cache_lib_entry_t *entry = reference->entry;
    return entry != nullptr && reference->item != nullptr && reference->key != 0 && reference->key == entry->key &&
           (entry->status == TL_CACHE_LIB_REFERENCED || entry->status == TL_CACHE_LIB_LOCKED_REFERENCED);
}

void check_iterator_medium(const tl_cache_lib_iterator_t *iterator) {
    tl_cache_lib_iterator_check(iterator, TL_CHECK_MEDIUM);
}

}  // namespace

// ---- Cache ----------------------------------------------------------------------

tl_cache_lib_t *tl_cache_lib_create(bool pointer_mode, uwide item_size, uwide minimum, uwide maximum) {
    TL_ASSERT(maximum >= 1, "tl_cache_lib_create: Maximum entries less than 1.");
    TL_ASSERT(maximum >= minimum, "tl_cache_lib_create: Minimum entries above maximum entries.");
    if (pointer_mode)
        item_size = 0;
    TL_ASSERT(item_size <= UWIDE_MAX - sizeof(tl_cache_lib_entry_t), "tl_cache_lib_create: Item size too large.");
    auto *cache = static_cast<tl_cache_lib_t *>(mem_alloc(sizeof(tl_cache_lib_t)));
    cache->magic1 = TL_CACHE_LIB_MAGIC1;
    cache->pointer_mode = pointer_mode;
    cache->entries = 0;
    cache->max_entries = maximum;
    cache->item_size = item_size;
    for (int32_t status = 0; status < TL_CACHE_LIB_LISTS; ++status) {
        link_init(&cache->lists[status]);
        cache->list_counts[status] = 0;
    }
    uwide slots = kFirstSlots;
    while (slots / 2 < minimum)
        slots *= 2;
    set_slots(cache, slots);
    cache->mapped = 0;
    cache->references = 0;
    cache->iterators = 0;
    cache->spare_references = nullptr;
    cache->magic2 = TL_CACHE_LIB_MAGIC2;
    for (uwide i = 0; i < minimum; ++i)
        expand_cache(cache);
    TL_ASSERT(cache->entries == minimum && cache->list_counts[TL_CACHE_LIB_FREE] == minimum,
              "tl_cache_lib_create: Wrong size.");
    check_medium(cache);
    return cache;
}

void tl_cache_lib_destroy(tl_cache_lib_t *cache) {
    check_medium(cache);
    // Live handles would point into freed memory afterwards.
    TL_ASSERT(cache->references == 0, "tl_cache_lib_destroy: References still exist.");
    TL_ASSERT(cache->iterators == 0, "tl_cache_lib_destroy: Iterators still exist.");
    TL_ASSERT(list_empty(cache, TL_CACHE_LIB_INITIALISING), "tl_cache_lib_destroy: Entry being initialised.");
    cache->magic1 = TL_CACHE_LIB_DEAD1;
    for (int32_t status = TL_CACHE_LIB_UNLOCKED; status < TL_CACHE_LIB_LISTS; ++status)
        while (!list_empty(cache, status))
            drop_entry(cache, entry_of(cache->lists[status].next));
    while (link_t *node = link_pop_first(&cache->lists[TL_CACHE_LIB_FREE])) {
        tl_cache_lib_entry_t *entry = entry_of(node);
        entry->magic1 = TL_CACHE_LIB_ENTRY_DEAD1;
        entry->magic2 = TL_CACHE_LIB_ENTRY_DEAD2;
        mem_free(entry);
    }
    while (tl_cache_reference_t *reference = take_spare_reference(cache))
        mem_free(reference);
    mem_free(cache->slots);
    cache->slots = nullptr;
    cache->magic2 = TL_CACHE_LIB_DEAD2;
    mem_free(cache);
}

tl_cache_lib_entry_t *tl_cache_lib_add(tl_cache_lib_t *cache, uwide key, void *item) {
    check_medium(cache);
    TL_ASSERT(key != 0, "tl_cache_lib_add: Zero key");
    return assign_free_entry(cache, TL_CACHE_LIB_UNLOCKED, key, item);
}

tl_cache_reference_t *tl_cache_lib_insert(tl_cache_lib_t *cache, uwide key, void *item,
                                          tl_cache_reference_t **reference) {
    check_medium(cache);
    TL_ASSERT(reference != nullptr, "tl_cache_lib_insert: NULL reference handle.");
    TL_ASSERT(key != 0, "tl_cache_lib_insert: Zero key");
    tl_cache_lib_entry_t *entry = assign_free_entry(cache, TL_CACHE_LIB_REFERENCED, key, item);
    *reference = create_reference(cache, entry);
    return *reference;
}

tl_cache_reference_t *tl_cache_lib_allocate(tl_cache_lib_t *cache, tl_cache_reference_t **reference) {
    check_medium(cache);
    TL_ASSERT(!cache->pointer_mode, "tl_cache_lib_allocate: Attempt to call when using pointers.");
    TL_ASSERT(reference != nullptr, "tl_cache_lib_allocate: NULL reference handle.");
    tl_cache_lib_entry_t *entry = assign_free_entry(cache, TL_CACHE_LIB_INITIALISING, 0, nullptr);
    *reference = create_reference(cache, entry);
    return *reference;
}

void tl_cache_lib_initialise_reference(tl_cache_lib_t *cache, tl_cache_reference_t *reference, uwide key) {
    check_medium(cache);
    check_reference_medium(reference);
    TL_ASSERT(reference->cache == cache, "tl_cache_lib_initialise_reference: Reference of another cache.");
    tl_cache_lib_entry_t *entry = reference->entry;
    TL_ASSERT(entry != nullptr && entry->status == TL_CACHE_LIB_INITIALISING,
              "tl_cache_lib_initialise_reference: Attempt initialise cache item not being initialised.");
    // Key 0 would leave a referenced entry that no key reaches.
    TL_ASSERT(key != 0, "tl_cache_lib_initialise_reference: Zero key");
    TL_ASSERT(map_key(cache, key, entry), "tl_cache_lib_initialise_reference: Already mapped.");
    entry->key = key;
    reference->key = key;
    set_entry_status(cache, entry, TL_CACHE_LIB_REFERENCED);
}

void tl_cache_lib_deallocate(tl_cache_reference_t *reference) {
    check_reference_medium(reference);
    tl_cache_lib_t *cache = reference->cache;
    tl_cache_lib_entry_t *entry = reference->entry;
    TL_ASSERT(entry != nullptr && &reference->ring_node != &entry->references &&
                  link_contains(&entry->references, &reference->ring_node),
              "tl_cache_lib_deallocate: Reference inconsistent.");
    TL_ASSERT(entry->status == TL_CACHE_LIB_INITIALISING,
              "tl_cache_lib_deallocate: Attempt to deallocate cache item not being initialised.");
    TL_ASSERT(entry->references.next == &reference->ring_node && entry->references.prev == &reference->ring_node,
              "tl_cache_lib_deallocate: Entry had more than one reference.");
    link_remove(&reference->ring_node);
    free_reference(reference);
    entry->key = 0;
    entry->item = nullptr;
    set_entry_status(cache, entry, TL_CACHE_LIB_FREE);
}

namespace {

// Every case of a lookup with its checks; the exported call runs the common one
// without calling anything.
[[gnu::noinline]] tl_cache_reference_t *get_reference_checked(tl_cache_lib_t *cache, uwide key,
                                                              tl_cache_reference_t **reference) {
    check_lookup(cache);
    TL_ASSERT(reference != nullptr, "tl_cache_lib_get_reference: Passed NULL handle for reference.");
    tl_cache_lib_entry_t *entry = find_entry(cache, key);
    if (entry == nullptr) {
        *reference = nullptr;
        return nullptr;
    }
    set_entry_status(cache, entry, referenced_status(entry));
    *reference = create_reference(cache, entry);
    return *reference;
}

}  // namespace

tl_cache_reference_t *tl_cache_lib_get_reference(tl_cache_lib_t *cache, uwide key, tl_cache_reference_t **reference) {
    // A sound cache, a miss or a hit whose move is sound, and a spare record: nothing
    // to report, nothing to allocate. The rest goes to the checked path, which has
    // changed nothing yet.
    if (cache_sound(cache) && reference != nullptr) [[likely]] {
        tl_cache_lib_entry_t *entry = find_entry(cache, key);
        if (entry == nullptr) {
            *reference = nullptr;
            return nullptr;
        }
        const int32_t status = referenced_status(entry);
        if (cache->spare_references != nullptr && try_move_entry(cache, entry, status)) [[likely]] {
            *reference = init_reference(take_spare_reference(cache), cache, entry);
            return *reference;
        }
    }
    return get_reference_checked(cache, key, reference);
}

void *tl_cache_lib_get_item(tl_cache_lib_t *cache, uwide key) {
    check_lookup(cache);
    tl_cache_lib_entry_t *entry = find_entry(cache, key);
    return entry == nullptr ? nullptr : entry->item;
}

bool tl_cache_lib_contains_key(tl_cache_lib_t *cache, uwide key) {
    check_lookup(cache);
    return find_entry(cache, key) != nullptr;
}

tl_cache_reference_t *tl_cache_lib_get_lowest(tl_cache_lib_t *cache, bool either, tl_cache_reference_t **reference) {
    check_medium(cache);
    TL_ASSERT(reference != nullptr, "tl_cache_lib_get_lowest: Passed NULL handle.");
    tl_cache_lib_entry_t *entry = find_lowest_entry(cache, either);
    if (entry == nullptr) {
        *reference = nullptr;
        return nullptr;
    }
    set_entry_status(cache, entry, TL_CACHE_LIB_REFERENCED);
    // Taking the candidate is not a use: it stays the oldest of list 2.
    move_to_back(cache, entry);
    *reference = create_reference(cache, entry);
    return *reference;
}

uwide tl_cache_lib_get_lowest_key(tl_cache_lib_t *cache, bool either) {
    check_medium(cache);
    tl_cache_lib_entry_t *entry = find_lowest_entry(cache, either);
    return entry == nullptr ? 0 : entry->key;
}

void tl_cache_lib_drop(tl_cache_reference_t *reference) {
    check_reference_medium(reference);
    tl_cache_lib_t *cache = reference->cache;
    TL_ASSERT(!cache->pointer_mode, "tl_cache_lib_drop: Attempt to drop pointer entry.");
    TL_ASSERT(reference->entry != nullptr, "tl_cache_lib_drop: No entry associated with reference.");
    drop_entry(cache, reference->entry);
    tl_cache_lib_reference_destroy(reference);
}

void tl_cache_lib_drop_key(tl_cache_lib_t *cache, uwide key) {
    check_medium(cache);
    TL_ASSERT(!cache->pointer_mode, "tl_cache_lib_drop_key: Attempt to drop pointer entry.");
    tl_cache_lib_entry_t *entry = find_entry(cache, key);
    if (entry != nullptr)
        drop_entry(cache, entry);
}

void *tl_cache_lib_drop_release(tl_cache_reference_t *reference, void **item) {
    check_reference_medium(reference);
    TL_ASSERT(item != nullptr, "tl_cache_lib_drop_release: NULL data handle.");
    tl_cache_lib_t *cache = reference->cache;
    TL_ASSERT(cache->pointer_mode, "tl_cache_lib_drop_release: Attempt to drop non-pointer entry.");
    TL_ASSERT(reference->entry != nullptr, "tl_cache_lib_drop_release: No entry associated with reference.");
    *item = reference->entry->item;
    drop_entry(cache, reference->entry);
    tl_cache_lib_reference_destroy(reference);
    return *item;
}

void *tl_cache_lib_drop_release_key(tl_cache_lib_t *cache, uwide key, void **item) {
    check_medium(cache);
    TL_ASSERT(item != nullptr, "tl_cache_lib_drop_release_key: NULL data handle.");
    TL_ASSERT(cache->pointer_mode, "tl_cache_lib_drop_release_key: Attempt to drop non entry.");
    *item = nullptr;
    tl_cache_lib_entry_t *entry = find_entry(cache, key);
    if (entry != nullptr) {
        *item = entry->item;
        drop_entry(cache, entry);
    }
    return *item;
}

void tl_cache_lib_lock(tl_cache_reference_t *reference) {
    check_reference_medium(reference);
    check_entry(reference->entry, TL_CHECK_MEDIUM);
    if (reference->entry == nullptr)
        return;
    // A locked entry with key 0 would be neither mapped nor reachable by deallocate.
    TL_ASSERT(reference->entry->status != TL_CACHE_LIB_INITIALISING,
              "tl_cache_lib_lock: Attempt to lock entry being initialised.");
    set_entry_status(reference->cache, reference->entry, TL_CACHE_LIB_LOCKED_REFERENCED);
}

void tl_cache_lib_lock_key(tl_cache_lib_t *cache, uwide key) {
    check_medium(cache);
    tl_cache_lib_entry_t *entry = find_entry(cache, key);
    if (entry == nullptr)
        return;
    bool referenced = entry->status == TL_CACHE_LIB_REFERENCED || entry->status == TL_CACHE_LIB_LOCKED_REFERENCED;
    set_entry_status(cache, entry, referenced ? TL_CACHE_LIB_LOCKED_REFERENCED : TL_CACHE_LIB_LOCKED);
}

bool tl_cache_lib_is_locked(tl_cache_reference_t *reference) {
    check_reference_medium(reference);
    return reference->entry != nullptr && is_locked_status(reference->entry->status);
}

bool tl_cache_lib_is_locked_key(tl_cache_lib_t *cache, uwide key) {
    check_medium(cache);
    tl_cache_lib_entry_t *entry = find_entry(cache, key);
    return entry != nullptr && is_locked_status(entry->status);
}

void tl_cache_lib_unlock(tl_cache_reference_t *reference) {
    check_reference_medium(reference);
    tl_cache_lib_entry_t *entry = reference->entry;
    TL_ASSERT(entry != nullptr, "tl_cache_lib_unlock: Attempt to unlock non-present entry.");
    TL_ASSERT(entry->status == TL_CACHE_LIB_LOCKED_REFERENCED, "tl_cache_lib_unlock: Attempt to unlock unlocked entry.");
    set_entry_status(reference->cache, entry, TL_CACHE_LIB_REFERENCED);
}

void tl_cache_lib_unlock_key(tl_cache_lib_t *cache, uwide key) {
    check_medium(cache);
    tl_cache_lib_entry_t *entry = find_entry(cache, key);
    TL_ASSERT(entry != nullptr, "tl_cache_lib_unlock_key: Attempt to unlock non-present entry.");
    TL_ASSERT(is_locked_status(entry->status), "tl_cache_lib_unlock_key: Attempt to unlock unlocked entry.");
    set_entry_status(cache, entry,
                     entry->status == TL_CACHE_LIB_LOCKED_REFERENCED ? TL_CACHE_LIB_REFERENCED : TL_CACHE_LIB_UNLOCKED);
}

void tl_cache_lib_unlock_all(tl_cache_lib_t *cache) {
    check_medium(cache);
    move_list(cache, TL_CACHE_LIB_LOCKED_REFERENCED, TL_CACHE_LIB_REFERENCED);
    move_list(cache, TL_CACHE_LIB_LOCKED, TL_CACHE_LIB_UNLOCKED);
}

void tl_cache_lib_promote(tl_cache_reference_t *reference) {
    check_reference_medium(reference);
    tl_cache_lib_entry_t *entry = reference->entry;
    TL_ASSERT(entry != nullptr, "tl_cache_lib_promote: No entry associated with reference.");
    set_entry_status(reference->cache, entry, entry->status);
}

void tl_cache_lib_promote_key(tl_cache_lib_t *cache, uwide key) {
    check_medium(cache);
    tl_cache_lib_entry_t *entry = find_entry(cache, key);
    if (entry != nullptr)
        set_entry_status(cache, entry, entry->status);
}

void tl_cache_lib_demote(tl_cache_reference_t *reference) {
    check_reference_medium(reference);
    tl_cache_lib_entry_t *entry = reference->entry;
    TL_ASSERT(entry != nullptr, "tl_cache_lib_demote: No entry associated with reference.");
    move_to_back(reference->cache, entry);
}

void tl_cache_lib_demote_key(tl_cache_lib_t *cache, uwide key) {
    check_medium(cache);
    tl_cache_lib_entry_t *entry = find_entry(cache, key);
    if (entry != nullptr)
        move_to_back(cache, entry);
}

bool tl_cache_lib_are_status(tl_cache_lib_t *cache, int32_t status) {
    check_medium(cache);
    TL_ASSERT(status >= 0 && status < TL_CACHE_LIB_LISTS, "tl_cache_lib_are_status: Invalid status.");
    return !list_empty(cache, status);
}

bool tl_cache_lib_is_full(tl_cache_lib_t *cache) {
    check_medium(cache);
    return cache->entries >= cache->max_entries && list_empty(cache, TL_CACHE_LIB_FREE);
}

bool tl_cache_lib_is_empty(tl_cache_lib_t *cache) {
    check_medium(cache);
    for (int32_t status = TL_CACHE_LIB_UNLOCKED; status < TL_CACHE_LIB_LISTS; ++status)
        if (!list_empty(cache, status))
            return false;
    return true;
}

bool tl_cache_lib_has_unreferenced(tl_cache_lib_t *cache) {
    check_medium(cache);
    return !list_empty(cache, TL_CACHE_LIB_UNLOCKED) || !list_empty(cache, TL_CACHE_LIB_LOCKED);
}

bool tl_cache_lib_has_referenced(tl_cache_lib_t *cache) {
    check_medium(cache);
    return !list_empty(cache, TL_CACHE_LIB_REFERENCED) || !list_empty(cache, TL_CACHE_LIB_LOCKED_REFERENCED);
}

bool tl_cache_lib_has_unlocked(tl_cache_lib_t *cache) {
    check_medium(cache);
    return !list_empty(cache, TL_CACHE_LIB_UNLOCKED) || !list_empty(cache, TL_CACHE_LIB_REFERENCED);
}

bool tl_cache_lib_has_locked(tl_cache_lib_t *cache) {
    check_medium(cache);
    return !list_empty(cache, TL_CACHE_LIB_LOCKED) || !list_empty(cache, TL_CACHE_LIB_LOCKED_REFERENCED);
}

uwide tl_cache_lib_free_entries(tl_cache_lib_t *cache) {
    check_medium(cache);
    return cache->list_counts[TL_CACHE_LIB_FREE] + cache->max_entries - cache->entries;
}

uwide tl_cache_lib_locked_entries(tl_cache_lib_t *cache) {
    check_medium(cache);
    return cache->list_counts[TL_CACHE_LIB_LOCKED] + cache->list_counts[TL_CACHE_LIB_LOCKED_REFERENCED];
}

uwide tl_cache_lib_entries(tl_cache_lib_t *cache) {
    check_medium(cache);
    return cache->entries;
}

uwide tl_cache_lib_max_entries(tl_cache_lib_t *cache) {
    check_medium(cache);
    return cache->max_entries;
}

bool tl_cache_lib_is_pointer_mode(tl_cache_lib_t *cache) {
    check_medium(cache);
    return cache->pointer_mode;
}

void tl_cache_lib_check(const tl_cache_lib_t *cache, uint32_t strength) {
    check_cache_prefix(cache, strength == TL_CHECK_LIGHT);
    if (cache == nullptr || strength == TL_CHECK_LIGHT || strength == TL_CHECK_MEDIUM)
        return;
    if (strength != TL_CHECK_FULL) {
        TL_FAIL("tl_cache_lib_check: Invalid check strength.");
        return;
    }
    uwide total = 0;
    for (int32_t status = 0; status < TL_CACHE_LIB_LISTS; ++status) {
        uwide count = 0;
        const link_t *head = &cache->lists[status];
        for (const link_t *node = head->next; node != head; node = node->next) {
            const tl_cache_lib_entry_t *entry = entry_of(node);
            check_entry(entry, TL_CHECK_FULL);
            TL_ASSERT(entry->status == status, "tl_cache_lib.check_entries: Entry has wrong status.");
            ++count;
        }
        TL_ASSERT(count == cache->list_counts[status], "Actual link count does not match stored value.");
        total += count;
    }
    // Every allocated entry is in exactly one list, and lists 1 to 4 are the mapped keys.
    TL_ASSERT(total == cache->entries, "tl_cache_lib_check: Entry count mismatch.");
    uwide mapped = cache->list_counts[TL_CACHE_LIB_UNLOCKED] + cache->list_counts[TL_CACHE_LIB_REFERENCED] +
                   cache->list_counts[TL_CACHE_LIB_LOCKED] + cache->list_counts[TL_CACHE_LIB_LOCKED_REFERENCED];
    TL_ASSERT(cache->mapped == mapped, "tl_cache_lib_check: Key map count mismatch.");
    // Every used slot holds a keyed entry that a lookup of its key reaches.
    for (uwide i = 0; i <= cache->slot_mask; ++i) {
        const tl_cache_lib_entry_t *entry = cache->slots[i];
        TL_ASSERT(entry == nullptr || (entry->key != 0 && slot_of(cache, entry->key) == &cache->slots[i]),
                  "tl_cache_lib_check: Key map slot does not match its entry.");
    }
}

// ---- References -----------------------------------------------------------------

namespace {

[[gnu::noinline]] void reference_destroy_checked(tl_cache_reference_t *reference) {
    check_reference_medium(reference);
    tl_cache_lib_entry_t *entry = reference->entry;
    if (entry != nullptr) {
        bool last = entry->references.next == &reference->ring_node && entry->references.prev == &reference->ring_node;
        if (last) {
            TL_ASSERT(entry->status == TL_CACHE_LIB_REFERENCED || entry->status == TL_CACHE_LIB_LOCKED_REFERENCED,
                      "Reference to unreferenced cache entry.");
            set_entry_status(reference->cache, entry,
                             entry->status == TL_CACHE_LIB_REFERENCED ? TL_CACHE_LIB_UNLOCKED : TL_CACHE_LIB_LOCKED);
        }
        unlink_node(&reference->ring_node);
    }
    free_reference(reference);
}

}  // namespace

void tl_cache_lib_reference_destroy(tl_cache_reference_t *reference) {
    // A sound bound reference whose release needs no move or a sound one; anything
    // else (detached, damaged, a move to report) goes to the checked path untouched.
    if (bound_reference_sound(reference)) [[likely]] {
        tl_cache_lib_entry_t *entry = reference->entry;
        const bool last =
            entry->references.next == &reference->ring_node && entry->references.prev == &reference->ring_node;
        const int32_t status = entry->status == TL_CACHE_LIB_REFERENCED ? TL_CACHE_LIB_UNLOCKED : TL_CACHE_LIB_LOCKED;
        if (!last || try_move_entry(reference->cache, entry, status)) [[likely]] {
            unlink_node(&reference->ring_node);
            free_reference(reference);
            return;
        }
    }
    reference_destroy_checked(reference);
}

tl_cache_reference_t *tl_cache_lib_reference_create_copy(tl_cache_reference_t *reference) {
    check_reference_medium(reference);
    TL_ASSERT(reference->entry != nullptr, "tl_cache_lib_reference_create_copy: Invalid reference passed in.");
    // An initialising entry has exactly one reference, which deallocate or
    // initialise_reference consumes.
    TL_ASSERT(reference->entry->status != TL_CACHE_LIB_INITIALISING,
              "tl_cache_lib_reference_create_copy: Entry being initialised.");
    return create_reference(reference->cache, reference->entry);
}

void *tl_cache_lib_get_referenced_item(tl_cache_reference_t *reference, void **item) {
    check_reference_medium(reference);
    TL_ASSERT(item != nullptr, "tl_cache_lib_get_referenced_item: Null handle.");
    if (reference->item == nullptr) {
        TL_ASSERT(reference->entry == nullptr, "tl_cache_lib_get_referenced_item: Inconsistent reference.");
        tl_cache_lib_entry_t *entry = find_entry(reference->cache, reference->key);
        if (entry != nullptr)
            bind_reference(entry, reference);
    }
    *item = reference->item;
    return *item;
}

namespace {

[[gnu::noinline]] void *reference_get_item_checked(tl_cache_reference_t *reference) {
    check_reference_medium(reference);
    return reference->item;
}

}  // namespace

void *tl_cache_lib_reference_get_item(tl_cache_reference_t *reference) {
    if (bound_reference_sound(reference)) [[likely]]
        return reference->item;
    return reference_get_item_checked(reference);
}

uwide tl_cache_lib_reference_get_key(tl_cache_reference_t *reference) {
    check_reference_medium(reference);
    return reference->key;
}

bool tl_cache_lib_reference_is_valid(tl_cache_reference_t *reference) {
    check_reference_medium(reference);
    return reference->entry != nullptr;
}

void tl_cache_lib_reference_check(const tl_cache_reference_t *reference, uint32_t strength) {
    TL_ASSERT(reference != nullptr, "tl_cache_lib_reference_check: Reference is NULL.");
    if (reference == nullptr)
        return;
    TL_ASSERT(reference->magic1 == TL_CACHE_REFERENCE_MAGIC1, "tl_cache_lib_reference_check: Cache reference MAG1.");
    TL_ASSERT(reference->magic2 == TL_CACHE_REFERENCE_MAGIC2, "tl_cache_lib_reference_check: Cache reference MAG2.");
    // Tested before the cache check so that this type's own message is the one seen.
    TL_ASSERT(valid_strength(strength), "tl_cache_lib_refernece_check: Invalid check strength.");
    tl_cache_lib_check(reference->cache, strength);
    if (strength == TL_CHECK_LIGHT)
        return;
    check_reference_fields(reference);
}

// ---- Iterators ------------------------------------------------------------------

tl_cache_lib_iterator_t *tl_cache_lib_get_first_reference(tl_cache_lib_t *cache, int32_t first_status,
                                                          int32_t last_status) {
    check_medium(cache);
    TL_ASSERT(first_status >= TL_CACHE_LIB_UNLOCKED, "tl_cache_lib_get_first_reference: first_status too low.");
    TL_ASSERT(last_status <= TL_CACHE_LIB_LOCKED_REFERENCED, "tl_cache_lib_get_first_reference: last_status too high.");
    TL_ASSERT(last_status >= first_status, "tl_cache_lib_get_first_reference: first_status > last_status.");
    auto *iterator = static_cast<tl_cache_lib_iterator_t *>(mem_alloc(sizeof(tl_cache_lib_iterator_t)));
    iterator->magic1 = TL_CACHE_LIB_ITERATOR_MAGIC1;
    iterator->first_status = first_status;
    iterator->last_status = last_status;
    iterator->cache = cache;
    iterator->current = nullptr;
    iterator->magic2 = TL_CACHE_LIB_ITERATOR_MAGIC2;
    cache->iterators++;
    stand_on(iterator, first_entry_from(cache, first_status, last_status));
    return iterator;
}

void *tl_cache_lib_iterator_get_item(tl_cache_lib_iterator_t *iterator) {
    check_iterator_medium(iterator);
    return iterator->current == nullptr ? nullptr : iterator->current->item;
}

tl_cache_lib_entry_t *tl_cache_lib_iterator_next(tl_cache_lib_iterator_t *iterator) {
    check_iterator_medium(iterator);
    tl_cache_lib_entry_t *current = iterator->current;
    TL_ASSERT(current != nullptr, "tl_cache_lib_iterator_next: Iterator already at end.");
    if (current == nullptr)
        return nullptr;
    const tl_cache_lib_t *cache = iterator->cache;
    int32_t status = current->status;
    tl_cache_lib_entry_t *next = nullptr;
    if (status >= iterator->first_status && status <= iterator->last_status) {
        const link_t *node = current->list_node.next;
        next = node != &cache->lists[status] ? entry_of(node)
                                             : first_entry_from(cache, status + 1, iterator->last_status);
    } else if (status < iterator->first_status) {
        // The entry left the range downwards: the walk resumes at the range's start
        // rather than visiting lists outside it.
        next = first_entry_from(cache, iterator->first_status, iterator->last_status);
    }
    leave_current(iterator);
    stand_on(iterator, next);
    return next;
}

tl_cache_lib_entry_t *tl_cache_lib_iterator_restart(tl_cache_lib_iterator_t *iterator) {
    check_iterator_medium(iterator);
    leave_current(iterator);
    stand_on(iterator, first_entry_from(iterator->cache, iterator->first_status, iterator->last_status));
    return iterator->current;
}

void tl_cache_lib_iterator_drop(tl_cache_lib_iterator_t *iterator, void **item) {
    check_iterator_medium(iterator);
    tl_cache_lib_t *cache = iterator->cache;
    TL_ASSERT(!cache->pointer_mode || item != nullptr,
              "tl_cache_lib_iterator_drop: NULL data handle for pointer cache.");
    tl_cache_lib_entry_t *entry = iterator->current;
    tl_cache_lib_iterator_next(iterator);
    if (entry == nullptr)
        return;
    void *dropped = cache->pointer_mode ? entry->item : nullptr;
    drop_entry(cache, entry);
    if (item != nullptr)
        *item = dropped;
}

void tl_cache_lib_iterator_destroy(tl_cache_lib_iterator_t *iterator) {
    check_iterator_medium(iterator);
    leave_current(iterator);
    iterator->cache->iterators--;
    iterator->magic1 = TL_CACHE_LIB_ITERATOR_DEAD1;
    iterator->magic2 = TL_CACHE_LIB_ITERATOR_DEAD2;
    mem_free(iterator);
}

void tl_cache_lib_iterator_check(const tl_cache_lib_iterator_t *iterator, uint32_t strength) {
    TL_ASSERT(iterator != nullptr, "tl_cache_lib_iterator_check: Iterator is NULL.");
    if (iterator == nullptr)
        return;
    TL_ASSERT(iterator->magic1 == TL_CACHE_LIB_ITERATOR_MAGIC1, "tl_cache_lib_iterator_check: Cache iterator MAG1.");
    TL_ASSERT(iterator->magic2 == TL_CACHE_LIB_ITERATOR_MAGIC2, "tl_cache_lib_iterator_check: Cache iterator MAG2.");
    if (strength == TL_CHECK_LIGHT)
        return;
    // Tested before the cache check so that this type's own message is the one seen.
    TL_ASSERT(valid_strength(strength), "tl_cache_lib_iterator_check: Invalid check strength.");
    tl_cache_lib_check(iterator->cache, strength);
    if (iterator->current != nullptr) {
        check_entry(iterator->current, strength);
        TL_ASSERT(iterator->current->iterator_count != 0, "tl_cache_lib_iterator_check: Entry invalid for iterator.");
    }
    TL_ASSERT(iterator->last_status <= TL_CACHE_LIB_LOCKED_REFERENCED, "tl_cache_lib_iterator_check: Last status invalid.");
}
