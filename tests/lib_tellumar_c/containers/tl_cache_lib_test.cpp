/*
 * Exercises a keyed cache whose entries move between lists according to whether they are locked
 * and whether references to them exist. The tests drive it through keys, references and iterators,
 * and read the lists back with keys_in and status_of to check both membership and order. Statuses
 * run 1 unlocked, 2 referenced, 3 locked, 4 locked and referenced, and the front of a list is its
 * most recently moved entry unless a demote or a take of the lowest put it at the back. References
 * and iterators must be given back before the cache is destroyed. Misuse and damage are run inside
 * EXPECT_DEATH, whose statement executes in a child process, so the parent's cache stays usable.
 * The last tests compare long random or crowded key sequences with what a simple model expects.
 */
#include "containers/tl_cache_lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "memory/mem_thin.h"
#include "support/assert_capture.h"

namespace tl_cache_lib_test {

namespace {

using Keys = std::vector<uwide>;

// Keys of list `status` front to back, read through an iterator over that list
// alone. Item mode caches in these tests hold their key as the item.
Keys keys_in(tl_cache_lib_t *cache, int32_t status) {
    Keys keys;
    tl_cache_lib_iterator_t *it = tl_cache_lib_get_first_reference(cache, status, status);
    // The item is tested before each step because moving an iterator that already stands at the
    // end asserts. A null item is the end mark, so an empty list gives no keys.
    for (void *item; (item = tl_cache_lib_iterator_get_item(it)) != nullptr; tl_cache_lib_iterator_next(it)) {
        uwide key;
        memcpy(&key, item, sizeof(key));
        keys.push_back(key);
    }
    tl_cache_lib_iterator_destroy(it);
    return keys;
}

// Searches lists 1 to 4 in turn and relies on those status constants being consecutive. Returns -1
// when the key is in none of them, for example after a drop.
int32_t status_of(tl_cache_lib_t *cache, uwide key) {
    for (int32_t status = TL_CACHE_LIB_UNLOCKED; status <= TL_CACHE_LIB_LOCKED_REFERENCED; ++status) {
        Keys keys = keys_in(cache, status);
        if (std::find(keys.begin(), keys.end(), key) != keys.end())
            return status;
    }
    return -1;
}

// Item mode with items the size of a key, which is what keys_in expects to read.
tl_cache_lib_t *item_cache(uwide minimum, uwide maximum) {
    return tl_cache_lib_create(false, sizeof(uwide), minimum, maximum);
}

// The address passed is that of the by-value parameter and is gone once the call returns, so this
// works only because item mode keeps its own copy of the bytes.
void add(tl_cache_lib_t *cache, uwide key) { tl_cache_lib_add(cache, key, &key); }

// The caller owns the returned reference and has to destroy it, or use it up with a drop, before
// the cache can be destroyed.
tl_cache_reference_t *insert(tl_cache_lib_t *cache, uwide key) {
    tl_cache_reference_t *reference = nullptr;
    tl_cache_lib_insert(cache, key, &key, &reference);
    return reference;
}

// Walks one entry through the four statuses. Locking adds 2 to the status (1 to 3, 2 to 4) and
// unlocking takes it off; a first reference adds 1 and the release of the last one takes it off.
TEST(TlCacheLib, StatusTransitions) {
    tl_cache_lib_t *cache = item_cache(4, 8);
    tl_cache_reference_t *reference = insert(cache, 7);
    EXPECT_EQ(status_of(cache, 7), TL_CACHE_LIB_REFERENCED);
    tl_cache_lib_reference_destroy(reference);
    EXPECT_EQ(status_of(cache, 7), TL_CACHE_LIB_UNLOCKED);

    tl_cache_lib_lock_key(cache, 7);
    EXPECT_EQ(status_of(cache, 7), TL_CACHE_LIB_LOCKED);
    EXPECT_TRUE(tl_cache_lib_is_locked_key(cache, 7));
    // EXPECT_EQ binds its arguments by reference, so the second one is compared after the call has
    // written it.
    EXPECT_EQ(tl_cache_lib_get_reference(cache, 7, &reference), reference);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(status_of(cache, 7), TL_CACHE_LIB_LOCKED_REFERENCED);
    EXPECT_TRUE(tl_cache_lib_is_locked(reference));
    tl_cache_lib_unlock(reference);
    EXPECT_EQ(status_of(cache, 7), TL_CACHE_LIB_REFERENCED);
    EXPECT_FALSE(tl_cache_lib_is_locked(reference));
    tl_cache_lib_reference_destroy(reference);
    EXPECT_EQ(status_of(cache, 7), TL_CACHE_LIB_UNLOCKED);

    // Lock by reference, release (4 -> 3), unlock by key (3 -> 1); a second
    // reference keeps the entry referenced until the last one goes.
    tl_cache_lib_get_reference(cache, 7, &reference);
    tl_cache_reference_t *copy = tl_cache_lib_reference_create_copy(reference);
    EXPECT_EQ(status_of(cache, 7), TL_CACHE_LIB_REFERENCED);
    tl_cache_lib_lock(reference);
    // The lock belongs to the entry and not to the reference used to set it: it counts once, and
    // it outlasts both references below.
    EXPECT_EQ(tl_cache_lib_locked_entries(cache), 1u);
    tl_cache_lib_reference_destroy(reference);
    EXPECT_EQ(status_of(cache, 7), TL_CACHE_LIB_LOCKED_REFERENCED);
    tl_cache_lib_reference_destroy(copy);
    EXPECT_EQ(status_of(cache, 7), TL_CACHE_LIB_LOCKED);
    tl_cache_lib_unlock_key(cache, 7);
    EXPECT_EQ(status_of(cache, 7), TL_CACHE_LIB_UNLOCKED);

    // By key from status 2: lock gives 4, unlock gives 2 back.
    tl_cache_lib_get_reference(cache, 7, &reference);
    tl_cache_lib_lock_key(cache, 7);
    EXPECT_EQ(status_of(cache, 7), TL_CACHE_LIB_LOCKED_REFERENCED);
    tl_cache_lib_unlock_key(cache, 7);
    EXPECT_EQ(status_of(cache, 7), TL_CACHE_LIB_REFERENCED);
    tl_cache_lib_reference_destroy(reference);

    // Unmapped keys: lookups give nothing, lock does nothing.
    EXPECT_EQ(tl_cache_lib_get_reference(cache, 8, &reference), nullptr);
    // A failed lookup also clears the handle, which until here still held the address of the
    // destroyed reference.
    EXPECT_EQ(reference, nullptr);
    tl_cache_lib_lock_key(cache, 8);
    EXPECT_FALSE(tl_cache_lib_is_locked_key(cache, 8));
    // Key 0 can be looked up, but adding it asserts, so it is never mapped.
    EXPECT_FALSE(tl_cache_lib_contains_key(cache, 0));
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    tl_cache_lib_destroy(cache);
}

TEST(TlCacheLib, LowestEntryFollowsPromoteAndDemote) {
    tl_cache_lib_t *cache = item_cache(0, 8);
    // Each add goes to the front, so the oldest key, 1, is at the back and counts as the lowest.
    for (uwide key : {1, 2, 3})
        add(cache, key);
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_UNLOCKED), (Keys{3, 2, 1}));
    EXPECT_EQ(tl_cache_lib_get_lowest_key(cache, false), 1u);
    tl_cache_lib_promote_key(cache, 1);
    EXPECT_EQ(tl_cache_lib_get_lowest_key(cache, false), 2u);
    // List 1 is 1 3 2 at this point. Demoting 3 puts it behind 2 and makes it the next candidate
    // for eviction.
    tl_cache_lib_demote_key(cache, 3);
    EXPECT_EQ(tl_cache_lib_get_lowest_key(cache, false), 3u);
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_UNLOCKED), (Keys{1, 2, 3}));
    tl_cache_lib_promote_key(cache, 99);  // unmapped: nothing
    tl_cache_lib_demote_key(cache, 99);

    // Taking the lowest entry leaves it at the back of list 2.
    tl_cache_reference_t *r3 = nullptr, *r2 = nullptr;
    add(cache, 4);
    // Taking and releasing a reference brings an entry back at the front of list 1. Key 4 is there
    // already, so the list stays 4 1 2 3 and key 3 remains the lowest.
    tl_cache_lib_get_reference(cache, 4, &r2);
    tl_cache_lib_reference_destroy(r2);
    r2 = insert(cache, 5);
    // Key 3 goes behind 5 in list 2, whereas an ordinary lookup would put it in front. An entry
    // taken as lowest thus keeps its low rank.
    EXPECT_EQ(tl_cache_lib_get_lowest(cache, false, &r3), r3);
    EXPECT_EQ(tl_cache_lib_reference_get_key(r3), 3u);
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_REFERENCED), (Keys{5, 3}));
    EXPECT_EQ(tl_cache_lib_get_lowest_key(cache, false), 2u);

    // Reference forms.
    tl_cache_lib_demote(r2);
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_REFERENCED), (Keys{3, 5}));
    tl_cache_lib_promote(r2);
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_REFERENCED), (Keys{5, 3}));
    tl_cache_lib_promote(r3);
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_REFERENCED), (Keys{3, 5}));

    // With list 1 empty only `either` reaches list 2; locked entries are never lowest.
    tl_cache_lib_lock_key(cache, 1);
    tl_cache_lib_lock_key(cache, 2);
    tl_cache_lib_lock_key(cache, 4);
    // Starts non-null so that the null checked below can only have been written by the call.
    tl_cache_reference_t *none = r3;
    EXPECT_EQ(tl_cache_lib_get_lowest(cache, false, &none), nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(tl_cache_lib_get_lowest_key(cache, true), 5u);
    tl_cache_reference_t *r5 = nullptr;
    // This makes a second reference to key 5, next to r2. The entry already is at the back of list
    // 2, so the order stays 3 5.
    tl_cache_lib_get_lowest(cache, true, &r5);
    EXPECT_EQ(tl_cache_lib_reference_get_key(r5), 5u);
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_REFERENCED), (Keys{3, 5}));
    for (tl_cache_reference_t *reference : {r2, r3, r5})
        tl_cache_lib_reference_destroy(reference);
    // With the references gone, 3 and 5 are back in list 1. Locking them leaves lists 1 and 2
    // empty, and key 0 then stands for no entry.
    tl_cache_lib_lock_key(cache, 3);
    tl_cache_lib_lock_key(cache, 5);
    EXPECT_EQ(tl_cache_lib_get_lowest_key(cache, true), 0u);
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    tl_cache_lib_destroy(cache);
}

TEST(TlCacheLib, FullCacheStopsUntilAnEntryIsDropped) {
    int a = 1, b = 2, c = 3;
    // Pointer mode stores the caller's address, so the tests below compare item pointers with &a,
    // &b and &c. A nonzero item size is accepted along with it.
    tl_cache_lib_t *cache = tl_cache_lib_create(true, 64, 0, 2);
    EXPECT_TRUE(tl_cache_lib_is_pointer_mode(cache));
    EXPECT_EQ(tl_cache_lib_entries(cache), 0u);
    EXPECT_EQ(tl_cache_lib_free_entries(cache), 2u);
    tl_cache_lib_add(cache, 1, &a);
    EXPECT_EQ(tl_cache_lib_entries(cache), 1u);
    tl_cache_lib_add(cache, 2, &b);
    EXPECT_EQ(tl_cache_lib_entries(cache), 2u);
    EXPECT_TRUE(tl_cache_lib_is_full(cache));
    EXPECT_EQ(tl_cache_lib_free_entries(cache), 0u);
    // The add that hits the limit aborts the child process only; the parent's cache still holds
    // just keys 1 and 2.
    EXPECT_DEATH(tl_cache_lib_add(cache, 3, &c), "tl_cache_lib.expand_cache: Cache at max size.");

    // Evict the lowest entry as a caller does, then the add succeeds on the recycled entry.
    tl_cache_reference_t *lowest = nullptr;
    ASSERT_NE(tl_cache_lib_get_lowest(cache, false, &lowest), nullptr);
    void *item = nullptr;
    // Dropping through a reference uses that reference up and hands the stored pointer back to the
    // caller, both as the result and through the handle.
    EXPECT_EQ(tl_cache_lib_drop_release(lowest, &item), &a);
    EXPECT_EQ(item, &a);
    EXPECT_FALSE(tl_cache_lib_is_full(cache));
    tl_cache_lib_add(cache, 3, &c);
    EXPECT_EQ(tl_cache_lib_entries(cache), 2u);
    EXPECT_EQ(tl_cache_lib_get_item(cache, 3), &c);
    EXPECT_EQ(tl_cache_lib_drop_release_key(cache, 2, &item), &b);
    // Dropping a key that is not mapped is no error: it returns null and clears the handle, which
    // still held &b.
    EXPECT_EQ(tl_cache_lib_drop_release_key(cache, 2, &item), nullptr);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(tl_cache_lib_max_entries(cache), 2u);
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    tl_cache_lib_destroy(cache);
}

TEST(TlCacheLib, DroppedEntryDetachesReferencesWhichRebindByKey) {
    tl_cache_lib_t *cache = item_cache(2, 4);
    tl_cache_reference_t *first = insert(cache, 5);
    tl_cache_reference_t *second = tl_cache_lib_reference_create_copy(first);
    // Uses up `first` and removes the entry, although the copy still refers to it. The copy stays
    // a live handle without an entry: it remembers key 5 but has no item.
    tl_cache_lib_drop(first);
    EXPECT_FALSE(tl_cache_lib_contains_key(cache, 5));
    EXPECT_FALSE(tl_cache_lib_reference_is_valid(second));
    EXPECT_EQ(tl_cache_lib_reference_get_item(second), nullptr);
    EXPECT_EQ(tl_cache_lib_reference_get_key(second), 5u);
    // Pointed at itself merely to be non-null, so that the null expected below shows the call
    // wrote it.
    void *item = &item;
    EXPECT_EQ(tl_cache_lib_get_referenced_item(second, &item), nullptr);  // key not mapped: stays detached
    EXPECT_EQ(item, nullptr);
    EXPECT_TRUE(tl_cache_lib_is_empty(cache));

    uwide fresh = 5;
    tl_cache_lib_add(cache, 5, &fresh);
    EXPECT_EQ(status_of(cache, 5), TL_CACHE_LIB_UNLOCKED);
    // Asking a detached reference for its item looks its key up again. Key 5 is mapped once more,
    // so the reference attaches to the new entry, which moves from list 1 to list 2.
    ASSERT_NE(tl_cache_lib_get_referenced_item(second, &item), nullptr);
    EXPECT_EQ(item, tl_cache_lib_get_item(cache, 5));
    EXPECT_TRUE(tl_cache_lib_reference_is_valid(second));
    EXPECT_EQ(status_of(cache, 5), TL_CACHE_LIB_REFERENCED);
    tl_cache_lib_reference_destroy(second);
    EXPECT_EQ(status_of(cache, 5), TL_CACHE_LIB_UNLOCKED);

    // A detached reference whose key comes back locked rebinds into status 4.
    tl_cache_lib_get_reference(cache, 5, &first);
    // Dropping by key detaches `first` but does not use it up, so it still has to be destroyed
    // later.
    tl_cache_lib_drop_key(cache, 5);
    EXPECT_FALSE(tl_cache_lib_reference_is_valid(first));
    add(cache, 5);
    tl_cache_lib_lock_key(cache, 5);
    tl_cache_lib_get_referenced_item(first, &item);
    EXPECT_EQ(status_of(cache, 5), TL_CACHE_LIB_LOCKED_REFERENCED);
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    // The lock was set on the new entry before the reference attached, so the release leads to
    // status 3 and not 1.
    tl_cache_lib_reference_destroy(first);
    EXPECT_EQ(status_of(cache, 5), TL_CACHE_LIB_LOCKED);
    tl_cache_lib_destroy(cache);
}

// Each lock moves its entry to the front, so the locked lists read newest first. Unlocking takes
// them from the front and pushes each one to the front of its target, which reverses the order: 3
// 2 1 in list 4 becomes 1 2 3 in list 2.
TEST(TlCacheLib, UnlockAllKeepsLockOrder) {
    tl_cache_lib_t *cache = item_cache(0, 8);
    std::vector<tl_cache_reference_t *> references;
    for (uwide key : {1, 2, 3}) {  // a, b, c locked in this order
        references.push_back(insert(cache, key));
        tl_cache_lib_lock(references.back());
    }
    for (uwide key : {4, 5}) {
        add(cache, key);
        tl_cache_lib_lock_key(cache, key);
    }
    // Key 6 was never locked and is already in list 1. The unlocked 5 and then 4 are pushed in
    // front of it, giving 4 5 6.
    add(cache, 6);
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_LOCKED_REFERENCED), (Keys{3, 2, 1}));
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_LOCKED), (Keys{5, 4}));
    EXPECT_TRUE(tl_cache_lib_has_locked(cache));
    tl_cache_lib_unlock_all(cache);
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_REFERENCED), (Keys{1, 2, 3}));
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_UNLOCKED), (Keys{4, 5, 6}));
    EXPECT_FALSE(tl_cache_lib_has_locked(cache));
    EXPECT_EQ(tl_cache_lib_locked_entries(cache), 0u);
    for (tl_cache_reference_t *reference : references)
        tl_cache_lib_reference_destroy(reference);
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    tl_cache_lib_destroy(cache);
}

TEST(TlCacheLib, IteratorVisitsListsInOrderAndDropsInPointerMode) {
    static int items[6];
    tl_cache_lib_t *cache = tl_cache_lib_create(true, 0, 2, 8);
    // Statuses: 1 -> keys 2, 1; 2 -> key 3; 3 -> key 4; 4 -> keys 6, 5.
    tl_cache_lib_add(cache, 1, &items[0]);
    tl_cache_lib_add(cache, 2, &items[1]);
    tl_cache_reference_t *r3 = nullptr, *r5 = nullptr, *r6 = nullptr;
    tl_cache_lib_insert(cache, 3, &items[2], &r3);
    tl_cache_lib_add(cache, 4, &items[3]);
    // Locking 4 by key without holding a reference puts it in list 3, while 5 and 6, which are
    // referenced as well, go to list 4.
    tl_cache_lib_lock_key(cache, 4);
    tl_cache_lib_insert(cache, 5, &items[4], &r5);
    tl_cache_lib_lock(r5);
    tl_cache_lib_insert(cache, 6, &items[5], &r6);
    tl_cache_lib_lock(r6);

    // The bounds are inclusive. The walk goes through the lists by rising status and through each
    // one front to back.
    tl_cache_lib_iterator_t *it = tl_cache_lib_get_first_reference(cache, 1, 4);
    std::vector<void *> seen;
    for (void *item; (item = tl_cache_lib_iterator_get_item(it)) != nullptr; tl_cache_lib_iterator_next(it))
        seen.push_back(item);
    EXPECT_EQ(seen, (std::vector<void *>{&items[1], &items[0], &items[2], &items[3], &items[5], &items[4]}));
    EXPECT_DEATH(tl_cache_lib_iterator_next(it), "tl_cache_lib_iterator_next: Iterator already at end.");

    // Restart, then drop everything unreferenced through the iterator.
    for (tl_cache_reference_t *reference : {r3, r5, r6})
        tl_cache_lib_reference_destroy(reference);
    // Releasing moved 3 to the front of list 1 and 5, 6 to the front of list 3.
    tl_cache_lib_entry_t *first = tl_cache_lib_iterator_restart(it);
    EXPECT_EQ(first, it->current);
    std::vector<void *> dropped;
    // There is no call to next in this loop because the drop itself moves the iterator on to the
    // following entry. Calling next as well would skip entries.
    while (tl_cache_lib_iterator_get_item(it) != nullptr) {
        void *item = nullptr;
        tl_cache_lib_iterator_drop(it, &item);
        dropped.push_back(item);
    }
    EXPECT_EQ(dropped, (std::vector<void *>{&items[2], &items[1], &items[0], &items[5], &items[4], &items[3]}));
    EXPECT_TRUE(tl_cache_lib_is_empty(cache));
    EXPECT_EQ(tl_cache_lib_free_entries(cache), 8u);
    // An iterator at the end is still owned by the caller and has to be destroyed.
    tl_cache_lib_iterator_destroy(it);

    // An empty range stands at the end at once.
    it = tl_cache_lib_get_first_reference(cache, 2, 3);
    EXPECT_EQ(tl_cache_lib_iterator_get_item(it), nullptr);
    tl_cache_lib_iterator_destroy(it);
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    tl_cache_lib_destroy(cache);
}

TEST(TlCacheLib, IteratorPinsItsEntryAndFollowsStatusChanges) {
    tl_cache_lib_t *cache = item_cache(0, 8);
    for (uwide key : {1, 2, 3})
        add(cache, key);
    tl_cache_lib_iterator_t *it = tl_cache_lib_get_first_reference(cache, 1, 1);
    // List 1 reads 3 2 1, so the iterator starts on key 3 and pins it.
    EXPECT_EQ(*static_cast<uwide *>(tl_cache_lib_iterator_get_item(it)), 3u);
    EXPECT_DEATH(tl_cache_lib_drop_key(cache, 3), "tl_cache_lib.drop_entry: Attempt to drop entry with active iterator.");
    // Locking the current entry moves it out of the range: the walk ends there
    // instead of wandering into list 3.
    tl_cache_lib_lock_key(cache, 3);
    EXPECT_EQ(tl_cache_lib_iterator_next(it), nullptr);
    // Restarting looks at the range afresh. Key 3 is now in list 3, so key 2 is the first entry of
    // list 1.
    ASSERT_NE(tl_cache_lib_iterator_restart(it), nullptr);
    EXPECT_EQ(*static_cast<uwide *>(tl_cache_lib_iterator_get_item(it)), 2u);
    tl_cache_lib_iterator_check(it, TL_CHECK_FULL);
    tl_cache_lib_iterator_destroy(it);
    tl_cache_lib_drop_key(cache, 2);  // no longer pinned
    EXPECT_FALSE(tl_cache_lib_contains_key(cache, 2));
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    tl_cache_lib_destroy(cache);
}

// Follows the two-step way of adding an item: reserve an entry, write its bytes in place, and only
// then give it a key. An entry that will not get a key has to be given back with deallocate.
TEST(TlCacheLib, AllocateInitialiseAndDeallocate) {
    // Fifteen characters and the terminating zero fill the 16 bytes exactly, so memcmp over the
    // whole array is meaningful.
    const char payload[16] = "written bytes!!";
    tl_cache_lib_t *cache = tl_cache_lib_create(false, sizeof(payload), 1, 2);
    tl_cache_reference_t *reference = nullptr;
    EXPECT_EQ(tl_cache_lib_allocate(cache, &reference), reference);
    EXPECT_TRUE(tl_cache_lib_are_status(cache, TL_CACHE_LIB_INITIALISING));
    // The reserved entry already counts although it has no key yet.
    EXPECT_FALSE(tl_cache_lib_is_empty(cache));
    memcpy(tl_cache_lib_reference_get_item(reference), payload, sizeof(payload));
    tl_cache_lib_initialise_reference(cache, reference, 9);
    EXPECT_EQ(tl_cache_lib_reference_get_key(reference), 9u);
    // Kept because the entry's status is still wanted after the reference has been destroyed.
    tl_cache_lib_entry_t *entry = reference->entry;
    EXPECT_EQ(entry->status, TL_CACHE_LIB_REFERENCED);
    tl_cache_lib_reference_destroy(reference);
    EXPECT_EQ(entry->status, TL_CACHE_LIB_UNLOCKED);
    ASSERT_NE(tl_cache_lib_get_item(cache, 9), nullptr);
    EXPECT_EQ(memcmp(tl_cache_lib_get_item(cache, 9), payload, sizeof(payload)), 0);

    // The cache holds at most 2 entries. Key 9 takes one and this reservation the other, so
    // free_entries falls to 0 before any key is set.
    tl_cache_lib_allocate(cache, &reference);
    EXPECT_DEATH(tl_cache_lib_initialise_reference(cache, reference, 9),
                 "tl_cache_lib_initialise_reference: Already mapped.");
    // A reserved entry is not in a referenced status, so an ordinary destroy is refused and the
    // entry must go through deallocate below.
    EXPECT_DEATH(tl_cache_lib_reference_destroy(reference), "Reference to unreferenced cache entry.");
    EXPECT_EQ(tl_cache_lib_free_entries(cache), 0u);
    tl_cache_lib_deallocate(reference);
    EXPECT_EQ(tl_cache_lib_free_entries(cache), 1u);
    EXPECT_FALSE(tl_cache_lib_are_status(cache, TL_CACHE_LIB_INITIALISING));
    EXPECT_FALSE(tl_cache_lib_is_full(cache));
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    tl_cache_lib_destroy(cache);
}

// Each misuse stops with its message.
// Destroyed references are kept for reuse: taking and releasing references in a
// loop allocates nothing after the first round, a stale handle is refused by its
// dead magic words, and destroying the cache gives every record back.
TEST(TlCacheLib, ReferenceRecordsAreReused) {
    mem_bank_t *bank = mem_get_default_bank();
    // Counted before the cache exists, so the comparison after the destroy covers everything the
    // cache took from the bank, reference records included.
    uint64_t before = mem_bank_block_count(bank);
    tl_cache_lib_t *pointers = tl_cache_lib_create(true, 0, 4, 4);
    static int objects[4];
    for (uwide key = 1; key <= 4; ++key)
        tl_cache_lib_add(pointers, key, &objects[key - 1]);
    // Holds eight references at once, two for each of the four keys, and then releases them all.
    // The handle it returns is already dead and serves only to show that later use is refused.
    auto round = [&] {
        std::vector<tl_cache_reference_t *> references;
        for (uwide key = 1; key <= 4; ++key) {
            tl_cache_reference_t *reference = nullptr;
            tl_cache_lib_get_reference(pointers, key, &reference);
            EXPECT_EQ(tl_cache_lib_reference_get_item(reference), &objects[key - 1]);
            references.push_back(reference);
            references.push_back(tl_cache_lib_reference_create_copy(reference));
        }
        for (tl_cache_reference_t *reference : references)
            tl_cache_lib_reference_destroy(reference);
        return references.back();
    };
    round();
    // The first round sets the number of records needed. The second uses just as many at a time,
    // so the count of blocks must not change.
    uint64_t after_first = mem_bank_block_count(bank);
    tl_cache_reference_t *stale = round();
    EXPECT_EQ(mem_bank_block_count(bank), after_first);
    EXPECT_TRUE(tl_cache_lib_is_empty(pointers) == false && !tl_cache_lib_has_referenced(pointers));
    EXPECT_DEATH(tl_cache_lib_reference_get_key(stale), "tl_cache_lib_reference_check: Cache reference MAG1.");
    EXPECT_DEATH(tl_cache_lib_reference_destroy(stale), "tl_cache_lib_reference_check: Cache reference MAG1.");
    tl_cache_lib_check(pointers, TL_CHECK_FULL);
    tl_cache_lib_destroy(pointers);
    EXPECT_EQ(mem_bank_block_count(bank), before);
}

// Every case gets a fresh pair of caches, one storing items and one storing pointers, and must die
// with its own message.
TEST(TlCacheLib, MisuseAsserts) {
    struct Case {
        const char *message;
        std::function<void(tl_cache_lib_t *items, tl_cache_lib_t *pointers)> run;
    };
    // Static storage lets the lambdas below use it without a capture.
    static int object;
    // The size has to match the number of rows: a missing row would leave a Case with a null
    // message and an empty function. Some rows also show that arguments are checked before the
    // lookup, such as dropping key 1 from a pointer cache in which it was never added.
    const std::array<Case, 24> cases{{
        {"tl_cache_lib_create: Maximum entries less than 1.", [](auto, auto) { tl_cache_lib_create(true, 0, 0, 0); }},
        {"tl_cache_lib_create: Minimum entries above maximum entries.",
         [](auto, auto) { tl_cache_lib_create(true, 0, 3, 2); }},
        {"tl_cache_lib_check.Item size zero, but not storing pointers.",
         [](auto, auto) { tl_cache_lib_create(false, 0, 1, 2); }},
        {"tl_cache_lib_add: Zero key", [](auto c, auto) { add(c, 0); }},
        {"tl_cache_lib.assign_free_entry: Already mapped.", [](auto c, auto) { add(c, 1), add(c, 1); }},
        {"tl_cache_lib.assign_free_entry: NULL item for pointer cache.",
         [](auto, auto p) { tl_cache_lib_add(p, 1, nullptr); }},
        {"tl_cache_lib_insert: NULL reference handle.", [](auto c, auto) { tl_cache_lib_insert(c, 1, nullptr, nullptr); }},
        {"tl_cache_lib_insert: Zero key", [](auto c, auto) { insert(c, 0); }},
        {"tl_cache_lib_allocate: Attempt to call when using pointers.",
         [](auto, auto p) {
             // May stay uninitialised, since the call is refused for a pointer cache before a
             // reference is made.
             tl_cache_reference_t *r;
             tl_cache_lib_allocate(p, &r);
         }},
        {"tl_cache_lib_drop: Attempt to drop pointer entry.",
         [](auto, auto p) {
             tl_cache_reference_t *r;
             tl_cache_lib_insert(p, 1, &object, &r);
             tl_cache_lib_drop(r);
         }},
        {"tl_cache_lib_drop_key: Attempt to drop pointer entry.", [](auto, auto p) { tl_cache_lib_drop_key(p, 1); }},
        {"tl_cache_lib_drop_release: Attempt to drop non-pointer entry.",
         [](auto c, auto) {
             void *item;
             tl_cache_lib_drop_release(insert(c, 1), &item);
         }},
        {"tl_cache_lib_drop_release_key: NULL data handle.",
         [](auto, auto p) { tl_cache_lib_drop_release_key(p, 1, nullptr); }},
        {"tl_cache_lib_unlock: Attempt to unlock unlocked entry.", [](auto c, auto) { tl_cache_lib_unlock(insert(c, 1)); }},
        {"tl_cache_lib_unlock_key: Attempt to unlock non-present entry.",
         [](auto c, auto) { tl_cache_lib_unlock_key(c, 4); }},
        {"tl_cache_lib_unlock_key: Attempt to unlock unlocked entry.",
         [](auto c, auto) { add(c, 4), tl_cache_lib_unlock_key(c, 4); }},
        {"tl_cache_lib_are_status: Invalid status.", [](auto c, auto) { tl_cache_lib_are_status(c, 6); }},
        {"tl_cache_lib.check_entry: Entry is NULL.",
         [](auto c, auto) {
             tl_cache_reference_t *r = insert(c, 1);
             tl_cache_reference_t *detached = tl_cache_lib_reference_create_copy(r);
             // Dropping through r leaves the copy without an entry. Locking it is then stopped by
             // the entry check, while promote in the next case has a message of its own for the
             // same state.
             tl_cache_lib_drop(r);
             tl_cache_lib_lock(detached);
         }},
        {"tl_cache_lib_promote: No entry associated with reference.",
         [](auto c, auto) {
             tl_cache_reference_t *r = insert(c, 1);
             tl_cache_reference_t *detached = tl_cache_lib_reference_create_copy(r);
             tl_cache_lib_drop(r);
             tl_cache_lib_promote(detached);
         }},
        {"tl_cache_lib_deallocate: Attempt to deallocate cache item not being initialised.",
         [](auto c, auto) { tl_cache_lib_deallocate(insert(c, 1)); }},
        {"tl_cache_lib_get_first_reference: first_status too low.",
         [](auto c, auto) { tl_cache_lib_get_first_reference(c, 0, 4); }},
        {"tl_cache_lib_get_first_reference: first_status > last_status.",
         [](auto c, auto) { tl_cache_lib_get_first_reference(c, 3, 2); }},
        {"tl_cache_lib_iterator_drop: NULL data handle for pointer cache.",
         [](auto, auto p) {
             tl_cache_lib_add(p, 1, &object);
             // The iterator stands on key 1, so there is an entry to drop and just the missing
             // handle is wrong. In pointer mode the caller would otherwise lose the stored
             // pointer.
             tl_cache_lib_iterator_drop(tl_cache_lib_get_first_reference(p, 1, 4), nullptr);
         }},
        {"tl_cache_lib_destroy: References still exist.", [](auto c, auto) { insert(c, 1), tl_cache_lib_destroy(c); }},
    }};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.message);
        tl_cache_lib_t *items = item_cache(1, 4);
        tl_cache_lib_t *pointers = tl_cache_lib_create(true, 0, 1, 4);
        // The case runs in the child process, so both caches here are still empty and can be
        // destroyed normally.
        EXPECT_DEATH(test.run(items, pointers), test.message);
        tl_cache_lib_destroy(items);
        tl_cache_lib_destroy(pointers);
    }
}

// Damages one field at a time. Each change is made inside the EXPECT_DEATH statement and is lost
// with the child process, so every check starts from the same sound cache: key 1 referenced, key 2
// not.
TEST(TlCacheLib, ChecksCatchDamage) {
    tl_cache_lib_t *cache = item_cache(1, 4);
    tl_cache_reference_t *reference = insert(cache, 1);
    uwide two = 2;
    tl_cache_lib_entry_t *unreferenced = tl_cache_lib_add(cache, 2, &two);
    tl_cache_lib_check(cache, TL_CHECK_LIGHT);
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    tl_cache_lib_reference_check(reference, TL_CHECK_FULL);
    EXPECT_DEATH(tl_cache_lib_check(nullptr, TL_CHECK_LIGHT), "tl_cache_lib_check: Cache is NULL.");
    // The strength is checked as well; 7 is not one of the accepted values.
    EXPECT_DEATH(tl_cache_lib_check(cache, 7), "tl_cache_lib_check: Invalid check strength.");
    EXPECT_DEATH(tl_cache_lib_reference_check(reference, 7), "tl_cache_lib_refernece_check: Invalid check strength.");
    // List 2 holds one entry, so raising its stored count to 2 no longer agrees with the links
    // counted in the ring.
    EXPECT_DEATH(
        {
            cache->list_counts[TL_CACHE_LIB_REFERENCED]++;
            tl_cache_lib_check(cache, TL_CHECK_FULL);
        },
        "Actual link count does not match stored value.");
    // The entry remains linked in list 1 while its status says locked, which the walk over the
    // lists notices.
    EXPECT_DEATH(
        {
            unreferenced->status = TL_CACHE_LIB_LOCKED;
            tl_cache_lib_check(cache, TL_CHECK_FULL);
        },
        "tl_cache_lib.check_entries: Entry has wrong status.");
    // The reference says 2 while its entry has key 1. Even reading the key of a reference compares
    // the two.
    EXPECT_DEATH(
        {
            reference->key = 2;
            tl_cache_lib_reference_get_key(reference);
        },
        "tl_cache_lib_reference_check: Referenced entry key mismatch.");
    // The map still finds this entry under key 2, but the entry now calls itself 9.
    EXPECT_DEATH(
        {
            unreferenced->key = 9;
            tl_cache_lib_check(cache, TL_CHECK_FULL);
        },
        "tl_cache_lib_check: Key map slot does not match its entry.");
    // A simple count query is enough to notice the damaged end mark.
    EXPECT_DEATH(
        {
            cache->magic2 = 0;
            tl_cache_lib_entries(cache);
        },
        "tl_cache_lib_check: Cache MAG2.");
    tl_cache_lib_reference_destroy(reference);
    tl_cache_lib_destroy(cache);
}

// A lookup that moves an entry first checks the links it is about to rewrite: the
// entry's own and the forward link of the list it joins. Damage there is reported
// instead of being spread through the lists.
TEST(TlCacheLib, LookupReportsDamagedLinksBeforeMoving) {
    tl_cache_lib_t *cache = item_cache(0, 4);
    std::array<tl_cache_lib_entry_t *, 4> entry{};
    for (uwide key = 1; key <= 3; ++key)
        entry[key] = tl_cache_lib_add(cache, key, &key);  // list 1, front to back: 3 2 1
    struct Case {
        const char *name;
        std::function<void()> damage;
        const char *message;
    };
    // Key 2 lies between 3 and 1, so the first two cases break one neighbour each. List 2 is
    // empty: bending its head's next leaves the head agreeing with neither neighbour, hence the
    // message naming both pointers. The brackets are escaped because EXPECT_DEATH takes a regular
    // expression.
    const Case cases[] = {
        {"successor's back link", [&] { entry[1]->list_node.prev = &entry[3]->list_node; },
         "Bad next pointer \\(previous is OK\\)."},
        {"predecessor's forward link", [&] { entry[3]->list_node.next = &entry[1]->list_node; },
         "Bad previous pointer \\(next is OK\\)."},
        {"new list's head", [&] { cache->lists[TL_CACHE_LIB_REFERENCED].next = &entry[1]->list_node; },
         "Bad previous and next pointers."},
        {"entry's status", [&] { entry[2]->status = 1000; }, "tl_cache_lib.check_entry: Invalid entry status."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both the damage and the lookup happen in the child, so the cases do not add up and the
        // plain lookup below still finds an intact list.
        EXPECT_DEATH(
            {
                c.damage();
                tl_cache_reference_t *reference = nullptr;
                tl_cache_lib_get_reference(cache, 2, &reference);
            },
            c.message);
    }
    // Undamaged, the same lookup moves the entry.
    tl_cache_reference_t *reference = nullptr;
    ASSERT_NE(tl_cache_lib_get_reference(cache, 2, &reference), nullptr);
    EXPECT_EQ(status_of(cache, 2), TL_CACHE_LIB_REFERENCED);
    tl_cache_lib_reference_destroy(reference);
    // The released entry goes to the front and not back to its old place, so 3 2 1 has become 2 3
    // 1.
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_UNLOCKED), (Keys{2, 3, 1}));
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    tl_cache_lib_destroy(cache);
}

// Releasing the last reference moves the entry back to its unreferenced list; damage
// to the links that move rewrites is reported first, as for a lookup.
TEST(TlCacheLib, ReleaseReportsDamagedLinksBeforeMoving) {
    tl_cache_lib_t *cache = item_cache(0, 4);
    std::array<tl_cache_lib_entry_t *, 4> entry{};
    for (uwide key = 1; key <= 3; ++key)
        entry[key] = tl_cache_lib_add(cache, key, &key);
    tl_cache_reference_t *reference = nullptr;
    tl_cache_lib_get_reference(cache, 2, &reference);  // list 1: 3 1, list 2: 2
    // The release unlinks key 2 from the second of these lists and links it in at the front of the
    // first, so the cases damage the neighbours on both sides of that move.
    link_t *unreferenced = &cache->lists[TL_CACHE_LIB_UNLOCKED];
    link_t *referenced = &cache->lists[TL_CACHE_LIB_REFERENCED];
    struct Case {
        const char *name;
        std::function<void()> damage;
        const char *message;
    };
    // In the first case list 1's head still points to key 3, which no longer points back. In the
    // other two key 2 is alone in list 2, so the head is both its neighbours: a wrong prev in the
    // head spoils key 2's next, and a wrong next spoils its prev.
    const Case cases[] = {
        {"front's back link", [&] { entry[3]->list_node.prev = &entry[1]->list_node; },
         "Bad next pointer \\(previous is OK\\)."},
        {"own list's back link", [&] { referenced->prev = unreferenced; }, "Bad next pointer \\(previous is OK\\)."},
        {"own list's forward link", [&] { referenced->next = unreferenced; },
         "Bad previous pointer \\(next is OK\\)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                c.damage();
                tl_cache_lib_reference_destroy(reference);
            },
            c.message);
    }
    // A second reference's release moves nothing; the last one's does.
    tl_cache_reference_t *copy = tl_cache_lib_reference_create_copy(reference);
    tl_cache_lib_reference_destroy(reference);
    EXPECT_EQ(status_of(cache, 2), TL_CACHE_LIB_REFERENCED);
    tl_cache_lib_reference_destroy(copy);
    EXPECT_EQ(keys_in(cache, TL_CACHE_LIB_UNLOCKED), (Keys{2, 3, 1}));
    EXPECT_FALSE(tl_cache_lib_has_referenced(cache));
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    tl_cache_lib_destroy(cache);
}

// Random operations against a model of the six lists: after every step the
// cache's lists, counts and lowest key must match.
TEST(TlCacheLib, MatchesListModel) {
    // Fifteen keys compete for twelve entries, so the cache can fill up while some keys are still
    // unmapped.
    constexpr uwide MAX = 12, KEYS = 15;
    // The model's view of one handle. `bound` is false once the entry has been dropped under it;
    // the handle remains valid and can attach again later.
    struct Ref {
        tl_cache_reference_t *handle;
        uwide key;
        bool bound;
    };
    std::array<std::deque<uwide>, 5> lists;  // statuses 1..4 at index 1..4
    std::map<uwide, int32_t> status;
    std::vector<Ref> refs;
    // A fixed seed makes the walk the same on each run, so a failing step can be reproduced.
    std::mt19937_64 random(20240611);
    tl_cache_lib_t *cache = item_cache(3, MAX);
    int rebinds = 0, full = 0;  // the walk must reach these states

    // Removes the key from its list but leaves its status alone, so the caller has to set or erase
    // that afterwards. The key must be mapped, as status.at throws otherwise.
    auto erase = [&](uwide key) {
        auto &list = lists[status.at(key)];
        list.erase(std::find(list.begin(), list.end(), key));
    };
    auto move_front = [&](uwide key, int32_t to) {
        // Must come before the status changes, because erase uses the old status to find the list.
        erase(key);
        status[key] = to;
        lists[to].push_front(key);
    };
    // Counts attached handles only. Detached ones with the same key do not keep an entry
    // referenced.
    auto bound_refs = [&](uwide key) {
        return std::count_if(refs.begin(), refs.end(), [&](const Ref &r) { return r.bound && r.key == key; });
    };
    // Status after gaining a reference: 1 and 2 lead to 2, 3 and 4 lead to 4, so the lock is kept.
    auto referenced = [](int32_t s) { return s == 3 || s == 4 ? 4 : 2; };

    for (int step = 0; step < 8000; ++step) {
        // Runs from 1 to 15 and so avoids 0, which may not be added.
        uwide key = random() % KEYS + 1;
        // Taken before the operation, so each case below can tell what the cache held beforehand.
        bool mapped = status.count(key) != 0;
        switch (random() % 11) {
        case 0:
            if (!mapped && !tl_cache_lib_is_full(cache)) {
                add(cache, key);
                status[key] = 1;
                lists[1].push_front(key);
            }
            break;
        case 1:
            // At most 16 handles are held at a time. The fullness test is needed because an insert
            // into a full cache asserts.
            if (!mapped && !tl_cache_lib_is_full(cache) && refs.size() < 16) {
                refs.push_back({insert(cache, key), key, true});
                status[key] = 2;
                lists[2].push_front(key);
            }
            break;
        case 2:
            if (refs.size() < 16) {
                tl_cache_reference_t *r = nullptr;
                tl_cache_lib_get_reference(cache, key, &r);
                EXPECT_EQ(r != nullptr, mapped);
                if (r != nullptr) {
                    refs.push_back({r, key, true});
                    // A lookup moves the entry to the front even if it was referenced already.
                    move_front(key, referenced(status[key]));
                }
            }
            break;
        case 3:
            if (!refs.empty()) {
                size_t i = random() % refs.size();
                // Copied first, because the erase on the next line shifts the elements behind it.
                Ref ref = refs[i];
                refs.erase(refs.begin() + static_cast<long>(i));
                tl_cache_lib_reference_destroy(ref.handle);
                // The handle is no longer in refs here, so a count of 0 means it was the last one
                // attached. The entry then goes 2 to 1 or 4 to 3; releasing a detached handle
                // moves nothing.
                if (ref.bound && bound_refs(ref.key) == 0)
                    move_front(ref.key, status[ref.key] == 2 ? 1 : 3);
            }
            break;
        case 4:
            // Called for unmapped keys too, which must have no effect. Locking an entry that is
            // already locked still brings it to the front of its list.
            tl_cache_lib_lock_key(cache, key);
            if (mapped)
                move_front(key, status[key] == 1 || status[key] == 3 ? 3 : 4);
            break;
        case 5:
            // Unlocking an absent or unlocked key asserts, so the walk only does it to locked
            // ones.
            if (mapped && (status[key] == 3 || status[key] == 4)) {
                tl_cache_lib_unlock_key(cache, key);
                move_front(key, status[key] == 4 ? 2 : 1);
            }
            break;
        case 6:
            // The status stays the same; only the place within the list changes.
            tl_cache_lib_promote_key(cache, key);
            if (mapped)
                move_front(key, status[key]);
            break;
        case 7:
            tl_cache_lib_demote_key(cache, key);
            if (mapped) {
                erase(key);
                lists[status[key]].push_back(key);
            }
            break;
        case 8:
            tl_cache_lib_drop_key(cache, key);
            if (mapped) {
                erase(key);
                status.erase(key);
                // The handles stay in refs after the drop, to be destroyed later or attached again
                // by case 9.
                for (Ref &r : refs)
                    if (r.key == key)
                        r.bound = false;
            }
            break;
        case 9:
            if (!refs.empty()) {
                Ref &ref = refs[random() % refs.size()];
                void *item = nullptr;
                tl_cache_lib_get_referenced_item(ref.handle, &item);
                // Unlike a new lookup, fetching the item of a handle that is still attached moves
                // nothing. Only a detached handle whose key is mapped again changes the lists.
                if (!ref.bound && status.count(ref.key) != 0) {
                    ++rebinds;
                    ref.bound = true;
                    move_front(ref.key, referenced(status[ref.key]));
                }
                EXPECT_EQ(item != nullptr, ref.bound);
            }
            break;
        case 10:
            // About one draw in eight unlocks everything. Doing it more often would leave few
            // locked entries for the other steps to work on.
            if (random() % 8 == 0) {
                tl_cache_lib_unlock_all(cache);
                // Taking from the front and pushing to the front reverses each list, as the cache
                // does. List 4 goes to 2 and list 3 to 1, so neither loop feeds the other.
                for (auto [from, to] : {std::pair{4, 2}, std::pair{3, 1}})
                    while (!lists[from].empty())
                        move_front(lists[from].front(), to);
            } else {
                // The lowest entry is the back of list 1, and 0 means the list is empty.
                uwide expected = !lists[1].empty() ? lists[1].back() : 0;
                EXPECT_EQ(tl_cache_lib_get_lowest_key(cache, false), expected);
            }
            break;
        }
        tl_cache_lib_check(cache, TL_CHECK_FULL);
        for (int32_t s = 1; s <= 4; ++s)
            ASSERT_EQ(keys_in(cache, s), Keys(lists[s].begin(), lists[s].end())) << "status " << s << " step " << step;
        ASSERT_EQ(tl_cache_lib_locked_entries(cache), lists[3].size() + lists[4].size());
        full += tl_cache_lib_is_full(cache) ? 1 : 0;
    }
    // Without these two checks the walk could pass without ever attaching a detached handle again
    // or filling the cache.
    EXPECT_GT(rebinds, 10) << full;
    EXPECT_GT(full, 100);
    // Detached handles are destroyed as well, since the cache must have no references left when it
    // goes.
    for (Ref &ref : refs)
        tl_cache_lib_reference_destroy(ref.handle);
    tl_cache_lib_destroy(cache);
}

}  // namespace

// Keys that crowd the key map (multiples of large powers of two, and runs of
// neighbours) stay reachable through growth and through removals in random order.
TEST(TlCacheLib, KeyMapKeepsCrowdedKeysThroughGrowthAndRemoval) {
    constexpr uwide N = 3000;
    static int object;
    std::vector<uwide> keys;
    // The three shapes cannot collide: k is at most 1000, k << 12 lies between 4096 and 4096000,
    // and k << 32 is larger still. A duplicate would assert in the add below.
    for (uwide k = 1; k <= N / 3; ++k) {
        keys.push_back(k << 32);
        keys.push_back(k << 12);
        keys.push_back(k);
    }
    // Starts with a minimum of 1 and has room for exactly the 3000 keys, so the adds make it grow
    // up to its limit.
    tl_cache_lib_t *cache = tl_cache_lib_create(true, 0, 1, N);
    for (uwide key : keys)
        tl_cache_lib_add(cache, key, &object);
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    std::mt19937_64 random(48);
    std::shuffle(keys.begin(), keys.end(), random);
    // Half of the shuffled keys, 1500, stay in the cache. The others are dropped in an order
    // unrelated to the order in which they were added.
    const size_t kept = keys.size() / 2;
    for (size_t k = kept; k < keys.size(); ++k) {
        void *item = nullptr;
        ASSERT_EQ(tl_cache_lib_drop_release_key(cache, keys[k], &item), &object) << keys[k];
    }
    tl_cache_lib_check(cache, TL_CHECK_FULL);
    // Tests every key after the removals: a dropped key must be gone, and a kept one must still be
    // found even if keys near it in the map were removed.
    for (size_t k = 0; k < keys.size(); ++k)
        ASSERT_EQ(tl_cache_lib_contains_key(cache, keys[k]), k < kept) << keys[k];
    // keys[0] belongs to the kept half, whatever the shuffle put there.
    EXPECT_EQ(tl_cache_lib_get_item(cache, keys[0]), &object);
    EXPECT_EQ(tl_cache_lib_get_item(cache, 0), nullptr);
    tl_cache_lib_destroy(cache);
}

}  // namespace tl_cache_lib_test
