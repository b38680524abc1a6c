// B+ tree iterators: walk the elements in (key, serial) order, all of them, those of
// one key (either direction) or the first of each key. An iterator holds no node
// between calls, only a copy of its element and the tree's change count; after a
// change it finds its place again by searching for the remembered (key, serial).
#include "storage/bplustree.h"

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/tl_cache_lib.h"
#include "memory/block.h"
#include "memory/mem_thin.h"
#include "storage/bplustree_ops.h"
#include "threads/tl_mutex.h"

// Moves a cursor over the leaf elements of a B+ tree and hands out copies of the element it stands
// on. Creating, stepping, refreshing and deleting take the tree's lock, locate a leaf position
// under a cache reference, move it where needed, and store the result through set_position, which
// is also where the end is decided. The getters read those copies without the lock. Once at the
// end an iterator stays there: moving, refreshing and deleting assert that it is not, so a new
// walk needs a new iterator.
static constexpr const char *AS_MODULE = "bplustree";

namespace {

// A leaf position under a cache reference; releases it at scope end.
struct Position {
    // Keeps the cached leaf in place; `leaf` and `element` may be used only as long as it is held.
    tl_cache_reference_t *reference = nullptr;
    bplustree_node_t *leaf = nullptr;
    bplustree_element_t *element = nullptr;

    Position() = default;
    // Not copyable, because two positions with one reference would release it twice. A second
    // position on the same leaf needs a reference of its own, as bplustree_iterator_delete makes.
    Position(const Position &) = delete;
    Position &operator=(const Position &) = delete;
    ~Position() { release(); }
    // Clears the pointers too, so the position can be filled again and the destructor does not
    // release the same reference a second time.
    void release() {
        bplustree_node_release(reference);
        reference = nullptr;
        leaf = nullptr;
        element = nullptr;
    }
};

// Compares the key alone and ignores the serial, so (7,1) and (7,4) count as the same key.
bool same_key(const bplustree_iterator_t *it, const bplustree_element_t *element) {
    return bplustree_key_compare(it->tree, block_address(&element->key), block_address(it->key)) == 0;
}

// Puts the iterator at the end. With one-key iteration the key stays, since it is the search key
// given at creation and not a copy of the current element; the iterator owns it until it is
// destroyed.
void clear_copies(bplustree_iterator_t *it) {
    if (it->style != BPLUSTREE_ITERATE_ONE_KEY) {
        block_destroy(it->key);
        it->key = nullptr;
    }
    block_destroy(it->user_data);
    it->user_data = nullptr;
    it->serial = 0;
    it->leaf_index = 0;
    it->value = 0;
    it->at_end = 1;
}

// Sets the iterator's copy to `element` of `leaf` (NULL: at end).
void set_position(bplustree_iterator_t *it, const bplustree_node_t *leaf, const bplustree_element_t *element) {
    bplustree_t *tree = it->tree;
    // One-key iteration ends here: the moves may run on to a neighbouring key, and that element is
    // turned into the end. With key 7 and the elements (7,1), (7,2), (8,1), the step after (7,2)
    // reaches (8,1) and the iterator is at its end.
    if (element == nullptr || (it->style == BPLUSTREE_ITERATE_ONE_KEY && !same_key(it, element))) {
        clear_copies(it);
        return;
    }
    // Must be taken under the same lock as the leaf index below: find_current trusts that index
    // only while the two change counts are equal.
    it->change_count = tree->change_count;
    if (it->style != BPLUSTREE_ITERATE_ONE_KEY) {
        if (it->key == nullptr)
            it->key = block_create_zeroed(tree->key_width);
        block_copy(it->key, &element->key, tree->key_width);
    }
    // Created even when the width is 0, because the check demands user data whenever the iterator
    // is not at the end. The block is then reused by later moves.
    if (it->user_data == nullptr)
        it->user_data = block_create_zeroed(tree->user_data_width);
    if (tree->user_data_width > 0)
        block_copy(it->user_data, &element->user_data, tree->user_data_width);
    it->serial = element->serial;
    it->value = element->value;
    it->leaf_index = leaf->index;
    it->at_end = 0;
}

// The remembered element, or the least element greater than it when it is gone
// (`*exact` tells which); at the tree's end the position has no element.
errstack_t *find_current(bplustree_iterator_t *it, log_t *log, Position *at, bool *exact) {
    bplustree_t *tree = it->tree;
    const uint8_t *key = block_address(it->key);
    *exact = false;
    // After a change the element may sit in another leaf, or the leaf index may no longer fit, so
    // a full search from the root replaces the shortcut below.
    if (tree->change_count != it->change_count)
        return bplustree_search(tree, key, it->serial, true, log, &at->reference, &at->leaf, &at->element, exact,
                                nullptr);
    // The tree is unchanged, so the remembered leaf (level 1) is fetched directly and scanned,
    // which saves the descent.
    errstack_t *error = bplustree_node_get(tree, 1, it->leaf_index, log, &at->reference, &at->leaf);
    if (error != nullptr)
        return error;
    if (at->leaf == nullptr)
        return bplustree_corrupt("Iterator leaf not found.");
    for (bplustree_element_t *e = bplustree_node_first(at->leaf); e != nullptr; e = bplustree_node_next(at->leaf, e)) {
        // The elements are in ascending order, so the first one not below the remembered pair is
        // the answer. Looking for (7,2) among (7,1), (7,3), the scan passes (7,1) and stops at
        // (7,3) with `*exact` false.
        int c = bplustree_element_compare(tree, e, key, it->serial);
        if (c >= 0) {
            at->element = e;
            *exact = c == 0;
            return nullptr;
        }
    }
    // Nothing at or after it in this leaf: the right neighbour's first element.
    at->element = bplustree_node_last(at->leaf);
    if (at->element == nullptr)
        return bplustree_corrupt("B+ Tree node with no elements.");
    // `*exact` stays false here, so step takes the neighbour's element as it is and does not move
    // past it.
    return bplustree_advance_one_element(tree, &at->reference, &at->leaf, &at->element, true, log);
}

errstack_t *move_one(bplustree_t *tree, Position *at, bool forward, log_t *log) {
    return forward ? bplustree_advance_one_element(tree, &at->reference, &at->leaf, &at->element, true, log)
                   : bplustree_retreat_one_element(tree, &at->reference, &at->leaf, &at->element, true, log);
}

// Style rule after a move: distinct keys skip the rest of the current key.
errstack_t *apply_style(bplustree_iterator_t *it, Position *at, bool forward, log_t *log) {
    if (it->style != BPLUSTREE_ITERATE_DISTINCT_KEYS)
        return nullptr;  // one key: set_position ends at another key
    TL_ASSERT(it->key != nullptr && block_length(it->key) == it->tree->key_width,
              "No valid comparison key for style all keys.");
    // Compares with the iterator's key from before the move, so this has to run before
    // set_position overwrites it. From (7,1) forward over (7,2), (7,3), (8,1) the loop stops at
    // (8,1). Running off the tree leaves no element, which set_position takes as the end.
    while (at->element != nullptr && same_key(it, at->element)) {
        errstack_t *error = move_one(it->tree, at, forward, log);
        if (error != nullptr)
            return error;
    }
    return nullptr;
}

// The first element of the tree, through the first element of every level.
errstack_t *first_element(bplustree_t *tree, log_t *log, Position *at) {
    // An empty tree has no root; the position stays without an element and the iterator starts at
    // its end.
    if (tree->root == 0)
        return nullptr;
    errstack_t *error = bplustree_node_get(tree, tree->level_count, tree->root, log, &at->reference, &at->leaf);
    while (error == nullptr && at->leaf != nullptr) {
        bplustree_element_t *first = bplustree_node_first(at->leaf);
        if (first == nullptr)
            return bplustree_corrupt("B+ Tree node with no elements.");
        if (at->leaf->level == 1) {
            TL_ASSERT(first->level == 1, "Not a leaf.");
            at->element = first;
            return nullptr;
        }
        // Level and child index are read before the release, because `first` lies in the node that
        // is let go. In an internal node an element's value is the index of its child: with 3
        // levels the walk goes from the root at level 3 through a node at level 2 to the leaf at
        // level 1.
        uint32_t level = at->leaf->level - 1;
        uint64_t child = first->value;
        at->release();
        error = bplustree_node_get(tree, level, child, log, &at->reference, &at->leaf);
        if (error == nullptr && at->leaf == nullptr)
            error = bplustree_corrupt("Element does not point to node.");
    }
    return error;
}

// Places a new iterator; the caller holds the tree's lock. The key may be null except with one-key
// iteration.
errstack_t *position_new(bplustree_iterator_t *it, const block_t *key, log_t *log) {
    bplustree_t *tree = it->tree;
    Position at;
    bool exact = false;
    errstack_t *error = nullptr;
    if (it->style != BPLUSTREE_ITERATE_ONE_KEY) {
        // Elements carry serials other than 0, so (key, 0) sorts before all elements of the key.
        // With (7,1), (7,3), (9,1), a start key of 7 gives (7,1) and a start key of 8 gives (9,1).
        if (key != nullptr)
            error = bplustree_search(tree, block_address(key), 0, true, log, &at.reference, &at.leaf, &at.element,
                                     &exact, nullptr);
        else
            error = first_element(tree, log, &at);
    } else if (it->direction == BPLUSTREE_FORWARD) {
        error = bplustree_search(tree, block_address(key), 0, false, log, &at.reference, &at.leaf, &at.element,
                                 &exact, nullptr);
    } else if (tree->root != 0) {
        // Reverse iteration starts at the key's highest serial. The descent used for inserting
        // reports it in `last_serial`, and a second search then fetches that element; 0 means the
        // key has none, and the iterator starts at its end.
        bplustree_element_t *before = nullptr;
        uint32_t last_serial = 0;
        bool exhausted = false;
        error = bplustree_insert_descend(tree, block_address(key), log, &at.reference, &at.leaf, &before,
                                         &last_serial, &exhausted);
        // The search below fills the same position, so the descent's reference has to go first or
        // it would be overwritten and never released.
        at.release();
        if (error == nullptr && last_serial != 0)
            error = bplustree_search(tree, block_address(key), last_serial, false, log, &at.reference, &at.leaf,
                                     &at.element, &exact, nullptr);
    }
    if (error != nullptr)
        return error;
    set_position(it, at.leaf, at.element);
    return nullptr;
}

// One step in direction `forward`: from the remembered element, or from the least
// element greater than it when it vanished (taken as it is, in either direction).
errstack_t *step(bplustree_iterator_t *it, bool forward, log_t *log) {
    bplustree_iterator_check(it, TL_CHECK_MEDIUM, true);
    bplustree_t *tree = it->tree;
    tl::TreeLock lock(tree);
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr)
        return error;
    // Declared after the lock, so its destructor releases the leaf while the tree is still locked.
    Position at;
    bool exact = false;
    error = find_current(it, log, &at, &exact);
    // Moves only when the remembered element still exists. If (7,2) was deleted and find_current
    // already stands on (7,3), another move forward would skip (7,3).
    if (error == nullptr && exact && at.element != nullptr)
        error = move_one(tree, &at, forward, log);
    if (error == nullptr)
        error = apply_style(it, &at, forward, log);
    // Reached only without an error; a failed step leaves the iterator's copies as they were, so
    // the call can be repeated.
    if (error == nullptr)
        set_position(it, at.leaf, at.element);
    return error;
}

}  // namespace

// The light check looks at the magic words only and ignores `not_at_end`; medium adds the tree
// pointer and the copied fields, and full also checks the whole tree.
void bplustree_iterator_check(const bplustree_iterator_t *it, uint32_t strength, bool not_at_end) {
    TL_ASSERT(it != nullptr, "Null iterator.");
    if (it == nullptr)
        return;
    TL_ASSERT(it->magic1 == BPLUSTREE_ITERATOR_MAGIC1, "Header magic number wrong.");
    TL_ASSERT(it->magic2 == BPLUSTREE_ITERATOR_MAGIC2, "Trailer magic number wrong.");
    if (strength == TL_CHECK_LIGHT)
        return;
    TL_ASSERT(it->tree != nullptr, "NULL bplustree");
    if (it->at_end == 0) {
        TL_ASSERT(it->style != BPLUSTREE_ITERATE_ONE_KEY || it->key != nullptr, "1 key iteration always needs a key!");
        TL_ASSERT(it->key != nullptr, "Iterator not at end, but current key is null!");
        TL_ASSERT(it->user_data != nullptr, "Iterator not at end, but current user data is null!");
        TL_ASSERT(it->serial != 0, "Iterator not at end, but current serial is 0!");
    }
    TL_ASSERT(!not_at_end || it->at_end == 0, "Shouldn't be at end, but it is.");
    if (strength == TL_CHECK_MEDIUM)
        return;
    if (strength == TL_CHECK_FULL) {
        bplustree_check(it->tree);
        return;
    }
    TL_FAIL("Invalid check_strength %d", static_cast<int>(strength));
}

errstack_t *bplustree_iterator_create(bplustree_t *tree, uint32_t style, uint32_t direction, const block_t *key,
                                      log_t *log, bplustree_iterator_t **out) {
    bplustree_check(tree);
    // Only the creation direction is limited; bplustree_iterator_previous can still step back with
    // the other styles.
    TL_ASSERT(direction == BPLUSTREE_FORWARD || (direction == BPLUSTREE_REVERSE && style == BPLUSTREE_ITERATE_ONE_KEY),
              "Reverse iteration is only certian to work with single key style.");
    TL_ASSERT(out != nullptr, "Passed null reference to return iterator.");
    TL_ASSERT(style >= BPLUSTREE_ITERATE_ALL && style <= BPLUSTREE_ITERATE_DISTINCT_KEYS, "Invalid iteration style");
    TL_ASSERT(style != BPLUSTREE_ITERATE_ONE_KEY || key != nullptr, "1 key iteration needs a key!");
    TL_ASSERT(key == nullptr || block_length(key) == tree->key_width, "Provided key does not match tree key width!");
    *out = nullptr;
    tl::TreeLock lock(tree);
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr)
        return error;
    auto *it = static_cast<bplustree_iterator_t *>(mem_alloc(sizeof(bplustree_iterator_t)));
    *it = bplustree_iterator_t{};
    it->magic1 = BPLUSTREE_ITERATOR_MAGIC1;
    it->magic2 = BPLUSTREE_ITERATOR_MAGIC2;
    it->style = style;
    it->direction = direction;
    it->tree = tree;
    // Set before anything is positioned, so that an iterator whose positioning fails has a
    // consistent state to be destroyed in.
    it->at_end = 1;
    // The iterator keeps its own copy, so the caller's key is needed only during this call.
    if (style == BPLUSTREE_ITERATE_ONE_KEY)
        it->key = block_create_copy(block_address(key), block_length(key));
    error = position_new(it, key, log);
    if (error != nullptr) {
        bplustree_iterator_destroy(it);
        return error;
    }
    *out = it;
    return nullptr;
}

errstack_t *bplustree_iterator_next(bplustree_iterator_t *it, log_t *log) {
    // The light check suffices here, as step repeats it at medium strength and demands an element.
    bplustree_iterator_check(it, TL_CHECK_LIGHT, false);
    return step(it, it->direction == BPLUSTREE_FORWARD, log);
}

// Goes against the creation direction: for a reverse iterator this is a step towards greater
// serials.
errstack_t *bplustree_iterator_previous(bplustree_iterator_t *it, log_t *log) {
    bplustree_iterator_check(it, TL_CHECK_LIGHT, false);
    return step(it, it->direction != BPLUSTREE_FORWARD, log);
}

// Brings the copies up to date without stepping. `*moved` tells that the remembered element is
// gone and the iterator now stands on the next greater one, or at its end if none fits.
errstack_t *bplustree_iterator_refresh(bplustree_iterator_t *it, log_t *log, bool *moved) {
    bplustree_iterator_check(it, TL_CHECK_MEDIUM, true);
    TL_ASSERT(moved != nullptr, "Passed null pointer for was updated.");
    bplustree_t *tree = it->tree;
    tl::TreeLock lock(tree);
    *moved = false;
    errstack_t *error = bplustree_require_attached(tree);
    // Also the exit when nothing has changed: the error is null then, and the copies still match
    // the tree.
    if (error != nullptr || tree->change_count == it->change_count)
        return error;
    Position at;
    bool exact = false;
    error = bplustree_search(tree, block_address(it->key), it->serial, true, log, &at.reference, &at.leaf,
                             &at.element, &exact, nullptr);
    if (error != nullptr)
        return error;
    *moved = !exact;
    // Needed even when the same element was found, as its leaf, value or user data may differ and
    // the new change count must be stored.
    set_position(it, at.leaf, at.element);
    return nullptr;
}

// Deletes the current element and moves the iterator to its neighbour. With `style_step` the move
// follows the iterator's direction and style; without it, it is one element forward. For distinct
// keys at (7,1) before (7,2), (8,1), the first gives (8,1) and the second (7,2).
errstack_t *bplustree_iterator_delete(bplustree_iterator_t *it, bool style_step, log_t *log, uint64_t *value) {
    bplustree_iterator_check(it, TL_CHECK_MEDIUM, true);
    TL_ASSERT(value != nullptr, "Value pointer NULL.");
    bplustree_t *tree = it->tree;
    tl::TreeLock lock(tree);
    *value = 0;
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr)
        return error;
    Position found;
    bool exact = false;
    error = find_current(it, log, &found, &exact);
    // An element that is already gone is no error: `*value` stays 0 and the iterator is not moved.
    if (error != nullptr || !exact || found.element == nullptr)
        return error;

    // The following element, found through a second reference to the same leaf.
    Position next;
    // The move gives up or replaces the reference it works on, so it gets a copy, while `found`
    // keeps the leaf for the deletion.
    next.reference = tl_cache_lib_reference_create_copy(found.reference);
    next.leaf = found.leaf;
    next.element = found.element;
    bool forward = !style_step || it->direction == BPLUSTREE_FORWARD;
    error = move_one(tree, &next, forward, log);
    if (error == nullptr && style_step)
        error = apply_style(it, &next, forward, log);
    if (error != nullptr)
        return error;
    // Done before the deletion, while the neighbour's leaf is still held and its element can be
    // copied. The iterator has therefore moved on even if the deletion then returns an error.
    set_position(it, next.leaf, next.element);
    // Let go before the tree is altered, so the iterator holds no reference during the deletion
    // but the one it hands over.
    next.release();

    tl_cache_reference_t *reference = found.reference;
    bplustree_node_t *leaf = found.leaf;
    bplustree_element_t *element = found.element;
    // Cleared so that the destructor of `found` does not release it again; the pointers were saved
    // above for the call.
    found.reference = nullptr;  // consumed by the deletion
    return bplustree_delete_found(tree, reference, leaf, element, log, value);
}

bool bplustree_iterator_at_end(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, TL_CHECK_LIGHT, false);
    return it->at_end != 0;
}

bplustree_t *bplustree_iterator_get_tree(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, TL_CHECK_MEDIUM, true);
    return it->tree;
}

// The block belongs to the iterator. Except with one-key iteration, a later move overwrites it in
// place and reaching the end frees it, so a caller who needs the key longer must copy it.
const block_t *bplustree_iterator_get_key(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, TL_CHECK_MEDIUM, true);
    return it->key;
}

uint32_t bplustree_iterator_get_serial(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, TL_CHECK_MEDIUM, true);
    return it->serial;
}

// Also owned by the iterator and overwritten by the next move; it is freed at the end with every
// style.
const block_t *bplustree_iterator_get_user_data(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, TL_CHECK_MEDIUM, true);
    return it->user_data;
}

uint64_t bplustree_iterator_get_value(const bplustree_iterator_t *it) {
    bplustree_iterator_check(it, TL_CHECK_MEDIUM, true);
    return it->value;
}

// Works at any position, including the end, and does not touch the tree or its lock. Clearing the
// magic words lets a later check of a stale pointer fail as long as the memory has not been
// reused.
void bplustree_iterator_destroy(bplustree_iterator_t *it) {
    bplustree_iterator_check(it, TL_CHECK_LIGHT, false);
    block_destroy(it->key);
    block_destroy(it->user_data);
    it->magic1 = 0;
    it->magic2 = 0;
    mem_free(it);
}
