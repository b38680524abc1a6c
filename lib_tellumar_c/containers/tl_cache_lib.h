// Cache library: a bounded, keyed cache of fixed-size items (item mode) or of
// caller pointers (pointer mode) in which every entry carries a status and sits in
// the list of its status, most recently touched first.
//
// Statuses combine two marks, locked and referenced:
//   0 free (on the free list, no key)     3 locked, no reference
//   1 unlocked, no reference              4 locked, referenced
//   2 unlocked, referenced                5 initialising (allocated, key 0, one reference)
// References are handles that pin an entry while a caller uses its item; they
// outlive their entry as detached handles (item and entry NULL, key kept) and rebind
// by key. Locks mark entries that must not be evicted. The back of list 1 is the
// least recently used unlocked, unreferenced entry: the eviction candidate.
//
// Entries are allocated on demand up to the maximum and recycled through the free
// list; they are freed only by `tl_cache_lib_destroy`. The cache never evicts by
// itself: assigning an entry to a full cache is the assertion
// "tl_cache_lib.expand_cache: Cache at max size.", so callers test
// `tl_cache_lib_is_full` and evict first (get_lowest, then drop or drop_release).
//
// No operation returns an error: every misuse is an assertion of module
// "tl_cache_lib". No lock: the user serialises all calls on one cache, its
// references and its iterators. Keys are u64; key 0 is never mapped.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "containers/link.h"

constexpr uint32_t TL_CACHE_LIB_MAGIC1 = 0xFCD550E5;
constexpr uint32_t TL_CACHE_LIB_MAGIC2 = 0xE1DA4305;
constexpr uint32_t TL_CACHE_LIB_DEAD1 = 0x032AAF1A;
constexpr uint32_t TL_CACHE_LIB_DEAD2 = 0x1E25BCFA;
constexpr uint32_t TL_CACHE_LIB_ENTRY_MAGIC1 = 0xF911C0E2;
constexpr uint32_t TL_CACHE_LIB_ENTRY_MAGIC2 = 0xD2ACBBC4;
constexpr uint32_t TL_CACHE_LIB_ENTRY_DEAD1 = 0x06EE3F1D;
constexpr uint32_t TL_CACHE_LIB_ENTRY_DEAD2 = 0x2D53443B;
constexpr uint32_t TL_CACHE_REFERENCE_MAGIC1 = 0xEDA52566;
constexpr uint32_t TL_CACHE_REFERENCE_MAGIC2 = 0xF11BFE8F;
constexpr uint32_t TL_CACHE_REFERENCE_DEAD1 = 0x125ADA99;
constexpr uint32_t TL_CACHE_REFERENCE_DEAD2 = 0x0EE40170;
constexpr uint32_t TL_CACHE_LIB_ITERATOR_MAGIC1 = 0x9A73F871;
constexpr uint32_t TL_CACHE_LIB_ITERATOR_MAGIC2 = 0xAEFA5A65;
// The complements of the live words, as for the other three types.
constexpr uint32_t TL_CACHE_LIB_ITERATOR_DEAD1 = 0x658C078E;
constexpr uint32_t TL_CACHE_LIB_ITERATOR_DEAD2 = 0x5105A59A;

// Entry statuses: the index of the list an entry is in.
enum : int32_t {
    TL_CACHE_LIB_FREE = 0,
    TL_CACHE_LIB_UNLOCKED = 1,
    TL_CACHE_LIB_REFERENCED = 2,
    TL_CACHE_LIB_LOCKED = 3,
    TL_CACHE_LIB_LOCKED_REFERENCED = 4,
    TL_CACHE_LIB_INITIALISING = 5,
};
constexpr int32_t TL_CACHE_LIB_LISTS = 6;

// "cache_lib" in the object-type registry. Fields belong to this module.
struct tl_cache_lib_t {
    uint32_t magic1;
    bool pointer_mode;  // items are caller pointers, not copies
    uwide entries;      // allocated so far; never decreases before destroy
    uwide max_entries;  // >= 1
    uwide item_size;    // 0 in pointer mode, else the bytes of inline storage
    link_t lists[TL_CACHE_LIB_LISTS];          // one ring per status, front = most recent
    uwide list_counts[TL_CACHE_LIB_LISTS];
    // The key map: open addressing over a power-of-two array of entry pointers,
    // linear probing from the key's multiplicative hash, backward-shift removal; NULL
    // marks an empty slot. A slot holds only the pointer and the entry its key, so
    // that the map takes half the memory of key and pointer pairs and a hit reads
    // the key from the entry line it loads anyway. At most half the slots are used.
    struct tl_cache_lib_entry_t **slots;
    uwide slot_mask;   // slot count - 1
    uwide slot_shift;  // 64 - log2(slot count): the home slot is the top bits of a product
    uwide mapped;      // keys in the map
    uwide references;       // live references, bound or detached
    uwide iterators;        // live iterators
    // Records of destroyed references kept for reuse (a stack chained through their
    // ring node's forward link, dead magic words stamped), so that a lookup does not
    // allocate; freed by destroy.
    struct tl_cache_reference_t *spare_references;
    uint32_t magic2;
};

// "cache_lib entry": the record is followed by item size bytes of inline storage.
struct tl_cache_lib_entry_t {
    uint32_t magic1;
    int32_t status;
    uwide key;         // 0 when free or initialising; otherwise unique in the cache
    void *item;        // the caller's pointer, or the inline storage
    link_t list_node;  // in the list of its status
    link_t references;  // ring of the references bound to it
    uwide iterator_count;
    uint32_t magic2;
};

// "cache_reference": bound (entry and item set) or detached (both NULL, key kept).
struct tl_cache_reference_t {
    uint32_t magic1;
    tl_cache_lib_t *cache;
    uwide key;
    void *item;
    tl_cache_lib_entry_t *entry;
    link_t ring_node;  // in the entry's reference ring
    uint32_t magic2;
};

// "cache_lib iterator".
struct tl_cache_lib_iterator_t {
    uint32_t magic1;
    int32_t first_status;
    int32_t last_status;
    tl_cache_lib_t *cache;
    tl_cache_lib_entry_t *current;  // NULL at the end
    uint32_t magic2;
};

// ---- Cache -------------------------------------------------------------------
// Every operation checks the cache at TL_CHECK_MEDIUM first, except the lookups by
// key (get_reference, get_item, contains_key): they check the magic words, and every
// move between lists checks the links it rewrites (the entry's and its new list head's).

// A cache with `minimum` entries on the free list; the caller destroys it. The item
// size is forced to 0 in pointer mode and must be non-zero in item mode. Asserts
// "tl_cache_lib_create: Maximum entries less than 1." and maximum >= minimum.
tl_cache_lib_t *tl_cache_lib_create(bool pointer_mode, uwide item_size, uwide minimum, uwide maximum);
// Drops every entry and frees the cache. Every reference and iterator must have been
// destroyed and no entry may be initialising (asserted).
void tl_cache_lib_destroy(tl_cache_lib_t *cache);

// Maps `key` (non-zero, not mapped) to a new entry of status 1 without a reference.
// Pointer mode keeps `item` (non-NULL); item mode copies item size bytes from it
// when it is not NULL. Returns the entry, owned by the cache.
tl_cache_lib_entry_t *tl_cache_lib_add(tl_cache_lib_t *cache, uwide key, void *item);
// As add, with status 2 and a new bound reference stored in `*reference` and
// returned; the caller destroys the reference.
tl_cache_reference_t *tl_cache_lib_insert(tl_cache_lib_t *cache, uwide key, void *item,
                                          tl_cache_reference_t **reference);
// Item mode only: an entry of status 5 with key 0 whose inline storage (not
// cleared) the caller fills through the reference, then initialises or deallocates.
tl_cache_reference_t *tl_cache_lib_allocate(tl_cache_lib_t *cache, tl_cache_reference_t **reference);
// Gives the initialising entry of `reference` the non-zero, unmapped `key`: status 2.
void tl_cache_lib_initialise_reference(tl_cache_lib_t *cache, tl_cache_reference_t *reference, uwide key);
// Undoes an allocation: destroys the entry's only reference and frees the entry.
void tl_cache_lib_deallocate(tl_cache_reference_t *reference);

// A new reference to the key's entry (status 4 if locked, else 2, front of that
// list), stored in `*reference` and returned; NULL when the key is not mapped.
tl_cache_reference_t *tl_cache_lib_get_reference(tl_cache_lib_t *cache, uwide key, tl_cache_reference_t **reference);
// The key's item, or NULL; no status change, no reference.
void *tl_cache_lib_get_item(tl_cache_lib_t *cache, uwide key);
// True when `key` is non-zero and mapped.
bool tl_cache_lib_contains_key(tl_cache_lib_t *cache, uwide key);
// Takes the eviction candidate: the back of list 1, or with `either` and list 1
// empty the back of list 2. It becomes status 2, stays at the back of list 2, and
// a new bound reference is stored and returned. NULL when there is none.
tl_cache_reference_t *tl_cache_lib_get_lowest(tl_cache_lib_t *cache, bool either, tl_cache_reference_t **reference);
// The key get_lowest would take, without taking it; 0 for none.
uwide tl_cache_lib_get_lowest_key(tl_cache_lib_t *cache, bool either);

// Item mode: drops the bound entry of `reference` (its other references become
// detached) and destroys the reference.
void tl_cache_lib_drop(tl_cache_reference_t *reference);
// Item mode: drops the key's entry when mapped.
void tl_cache_lib_drop_key(tl_cache_lib_t *cache, uwide key);
// Pointer mode: stores the bound entry's item in `*item` and returns it, drops the
// entry and destroys the reference. The caller owns the item again.
void *tl_cache_lib_drop_release(tl_cache_reference_t *reference, void **item);
// Pointer mode: `*item` = the key's item and the entry is dropped, or NULL when the
// key is not mapped. Returns `*item`.
void *tl_cache_lib_drop_release_key(tl_cache_lib_t *cache, uwide key, void **item);

// The bound entry becomes status 4 (front of list 4).
void tl_cache_lib_lock(tl_cache_reference_t *reference);
// A mapped entry of status 1 or 3 becomes 3, of status 2 or 4 becomes 4; an
// unmapped key does nothing.
void tl_cache_lib_lock_key(tl_cache_lib_t *cache, uwide key);
// True when bound (mapped) and locked.
bool tl_cache_lib_is_locked(tl_cache_reference_t *reference);
bool tl_cache_lib_is_locked_key(tl_cache_lib_t *cache, uwide key);
// The bound entry of status 4 becomes 2.
void tl_cache_lib_unlock(tl_cache_reference_t *reference);
// A mapped, locked entry: 4 becomes 2, 3 becomes 1.
void tl_cache_lib_unlock_key(tl_cache_lib_t *cache, uwide key);
// List 4 moves to status 2, then list 3 to status 1 (each block reversed at the front).
void tl_cache_lib_unlock_all(tl_cache_lib_t *cache);

// Moves the entry to the front (promote) or the back (demote) of its list. The
// reference forms require a bound reference; the key forms ignore unmapped keys.
void tl_cache_lib_promote(tl_cache_reference_t *reference);
void tl_cache_lib_promote_key(tl_cache_lib_t *cache, uwide key);
void tl_cache_lib_demote(tl_cache_reference_t *reference);
void tl_cache_lib_demote_key(tl_cache_lib_t *cache, uwide key);

// True when list `status` (0 to 5) is not empty.
bool tl_cache_lib_are_status(tl_cache_lib_t *cache, int32_t status);
// Entries >= maximum and the free list is empty: the next assignment would assert.
bool tl_cache_lib_is_full(tl_cache_lib_t *cache);
// Lists 1 to 5 are all empty.
bool tl_cache_lib_is_empty(tl_cache_lib_t *cache);
bool tl_cache_lib_has_unreferenced(tl_cache_lib_t *cache);  // lists 1 or 3
bool tl_cache_lib_has_referenced(tl_cache_lib_t *cache);    // lists 2 or 4
bool tl_cache_lib_has_unlocked(tl_cache_lib_t *cache);      // lists 1 or 2
bool tl_cache_lib_has_locked(tl_cache_lib_t *cache);        // lists 3 or 4
// Entries that can still be assigned: free list + maximum - entries.
uwide tl_cache_lib_free_entries(tl_cache_lib_t *cache);
uwide tl_cache_lib_locked_entries(tl_cache_lib_t *cache);  // lists 3 and 4
uwide tl_cache_lib_entries(tl_cache_lib_t *cache);
uwide tl_cache_lib_max_entries(tl_cache_lib_t *cache);
bool tl_cache_lib_is_pointer_mode(tl_cache_lib_t *cache);
// TL_CHECK_LIGHT: NULL and magic words; MEDIUM: also sizes and list heads; FULL:
// also every entry, its status and the list counts. Asserts on any fault.
void tl_cache_lib_check(const tl_cache_lib_t *cache, uint32_t strength);

// ---- References ----------------------------------------------------------------
// Every operation checks the reference at TL_CHECK_MEDIUM first.

// Releases the reference. The last reference of a bound entry turns status 2 into
// 1 and 4 into 3; the entry must be one of those.
void tl_cache_lib_reference_destroy(tl_cache_reference_t *reference);
// A new reference bound to the same entry (which must be bound); no status change.
tl_cache_reference_t *tl_cache_lib_reference_create_copy(tl_cache_reference_t *reference);
// The item of a bound reference; a detached reference whose key is mapped again is
// rebound first (status 4 if locked, else 2). NULL when still detached. The result
// is also stored in `*item` (non-NULL).
void *tl_cache_lib_get_referenced_item(tl_cache_reference_t *reference, void **item);
// The item pointer held now, without rebinding (NULL when detached).
void *tl_cache_lib_reference_get_item(tl_cache_reference_t *reference);
uwide tl_cache_lib_reference_get_key(tl_cache_reference_t *reference);
// True when bound.
bool tl_cache_lib_reference_is_valid(tl_cache_reference_t *reference);
void tl_cache_lib_reference_check(const tl_cache_reference_t *reference, uint32_t strength);

// ---- Iterators -----------------------------------------------------------------
// Every operation checks the iterator at TL_CHECK_MEDIUM first. An iterator walks
// lists first..last (1 to 4), each front to back, and pins the entry it stands on
// (such an entry cannot be dropped). An entry whose status changes carries the
// iterator into its new list; callers that change statuses while iterating restart.

// A new iterator on the front entry of the first non-empty list from `first_status`
// to `last_status`, or at the end; the caller destroys it.
tl_cache_lib_iterator_t *tl_cache_lib_get_first_reference(tl_cache_lib_t *cache, int32_t first_status,
                                                          int32_t last_status);
// The current item; NULL at the end.
void *tl_cache_lib_iterator_get_item(tl_cache_lib_iterator_t *iterator);
// Moves on; the new current entry or NULL at the end. Asserts at the end.
tl_cache_lib_entry_t *tl_cache_lib_iterator_next(tl_cache_lib_iterator_t *iterator);
// Stands again on the first entry; returns it or NULL.
tl_cache_lib_entry_t *tl_cache_lib_iterator_restart(tl_cache_lib_iterator_t *iterator);
// Moves on, then drops the entry it stood on. Pointer mode hands its item back in
// `*item` (required); item mode stores NULL there when `item` is given.
void tl_cache_lib_iterator_drop(tl_cache_lib_iterator_t *iterator, void **item);
void tl_cache_lib_iterator_destroy(tl_cache_lib_iterator_t *iterator);
void tl_cache_lib_iterator_check(const tl_cache_lib_iterator_t *iterator, uint32_t strength);
