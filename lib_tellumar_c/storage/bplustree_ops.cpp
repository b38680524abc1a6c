// B+ tree: lookups, insertion with serial numbers and splits, update, deletion with
// borrowing, merging and root collapse, and the parent helpers they share.
#include "storage/bplustree_ops.h"

#include <cstdio>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/tl_cache_lib.h"
#include "memory/block.h"
#include "storage/bplustree.h"
#include "threads/tl_mutex.h"

// Keeps the tree ordered by (key, serial) and balanced while elements are found, added, changed
// and removed. Each internal element repeats the last key and serial of its child and names that
// child in `value`, while nodes of one level are chained through `left` and `right`. Nodes are
// reached through cache references that must be given back, and some helpers consume the one they
// are passed. Parents are found by descending again from the root, so a change to a node's last
// key has to reach its ancestors before a checked parent search runs. Insert, update and delete
// run between bplustree_change_begin and bplustree_after_change, with the tree's lock held.
static constexpr const char *AS_MODULE = "bplustree";

namespace {

// Copies (key, serial) of `from` into the internal element `to`.
void copy_key(bplustree_t *tree, bplustree_element_t *to, const bplustree_element_t *from) {
    // `value` is left alone on purpose: in an internal element it names the child, so only the
    // separator changes and the link stays.
    block_mem_copy(block_address(&to->key), block_address(&from->key), tree->key_width);
    to->serial = from->serial;
}

// The element of internal `node` whose child to follow for (key, serial): the first
// not less than it (serial 0 matching any), else the last.
bplustree_element_t *choose_child(bplustree_t *tree, const bplustree_node_t *node, const uint8_t *key,
                                  uint32_t serial) {
    for (bplustree_element_t *e = bplustree_node_first(node); e != nullptr; e = bplustree_node_next(node, e))
        if (bplustree_element_compare(tree, e, key, serial) >= 0)
            return e;
    // A key beyond every separator still has to go somewhere. With separators 10, 20 and 30, key
    // 25 follows 30 by the loop above, and key 35 follows 30 as well through this line.
    return bplustree_node_last(node);
}

// Moves `*ref`/`*node` from an internal node down to the child `chosen` names; the
// parent's reference is released whatever happens.
errstack_t *step_down(bplustree_t *tree, const bplustree_element_t *chosen, log_t *log, tl_cache_reference_t **ref,
                      bplustree_node_t **node) {
    if (chosen == nullptr) {
        bplustree_node_release(*ref);
        *ref = nullptr;
        return bplustree_corrupt("B+ Tree internal node with no children.");
    }
    // The child is fetched into locals first because `chosen` lies inside the parent, whose
    // reference must last until `chosen->value` has been read.
    tl_cache_reference_t *child_ref = nullptr;
    bplustree_node_t *child = nullptr;
    errstack_t *error = bplustree_node_get(tree, (*node)->level - 1, chosen->value, log, &child_ref, &child);
    bplustree_node_release(*ref);
    *ref = child_ref;
    *node = child;
    // A child that is absent without an error still counts as corruption. The caller's `*ref` no
    // longer stands for the parent by now, so its error path releases whatever replaced it.
    if (error == nullptr && child == nullptr)
        error = bplustree_corrupt("Element does not point to node.");
    return error;
}

// Matches on the child's index rather than on a key, so the right element is found even while its
// separator is out of step with the child's last key. Returns NULL if no element names the child.
bplustree_element_t *find_element_by_value(const bplustree_node_t *node, uint64_t child) {
    for (bplustree_element_t *e = bplustree_node_first(node); e != nullptr; e = bplustree_node_next(node, e))
        if (e->value == child)
            return e;
    return nullptr;
}

// Key text for messages: upper-case hexadecimal, cut after 128 bytes (an error entry
// keeps 255 characters anyway).
void key_hex(const bplustree_t *tree, const uint8_t *key, char *text, uwide size) {
    // Each byte takes two digits, so 128 bytes give 256 characters plus the terminator, which fits
    // the 260-byte buffer that insert_element passes.
    uwide n = tree->key_width < 128 ? tree->key_width : 128;
    uwide at = 0;
    // `at + 3 <= size` keeps room for two digits and the terminator that snprintf writes after
    // them, so a short buffer cuts the text at a whole byte.
    for (uwide i = 0; i < n && at + 3 <= size; ++i, at += 2)
        std::snprintf(text + at, size - at, "%02X", key[i]);
    text[at < size ? at : size - 1] = '\0';
}

}  // namespace

// An equal-key element with the last serial ends a node's scan there. The reverse
// one-key iterator learns the key's last serial this way.
errstack_t *bplustree_insert_descend(bplustree_t *tree, const uint8_t *key, log_t *log,
                                     tl_cache_reference_t **reference, bplustree_node_t **leaf,
                                     bplustree_element_t **before, uint32_t *max_serial, bool *exhausted) {
    *reference = nullptr;
    *leaf = nullptr;
    *before = nullptr;
    *max_serial = 0;
    *exhausted = false;
    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *node = nullptr;
    errstack_t *error = bplustree_node_get(tree, tree->level_count, tree->root, log, &ref, &node);
    if (error != nullptr)
        return error;
    // A tree with root 0 must be handled before the call, as insert_element does by creating the
    // first leaf itself.
    TL_ASSERT(node != nullptr, "Called with empty tree.");
    for (;;) {
        bplustree_element_t *chosen = nullptr;
        for (bplustree_element_t *e = bplustree_node_first(node); e != nullptr; e = bplustree_node_next(node, e)) {
            // Only the key is compared, not the serial, so the scan passes all equal keys and
            // stops at the first greater one. A new element therefore lands behind the existing
            // serials of its key.
            int c = bplustree_key_compare(tree, block_address(&e->key), key);
            if (c > 0) {
                chosen = e;
                break;
            }
            if (c == 0) {
                // The highest serial is gathered on internal levels too, because the key's last
                // element may sit at the end of the leaf before the one reached. With separators
                // (5,7) and (9,1), key 5 goes down to the second child. If that leaf starts with
                // key 6, the 7 is known only from the separator.
                if (e->serial > *max_serial)
                    *max_serial = e->serial;
                // No greater serial can follow, so the descent goes to the child that ends with
                // this element. Exhaustion is reported only once the element itself is met in a
                // leaf.
                if (e->serial == BPLUSTREE_SERIAL_MAX) {
                    chosen = e;
                    if (node->level == 1)
                        *exhausted = true;
                    break;
                }
            }
        }
        // `chosen` may still be NULL here, which tells the caller to append behind the leaf's last
        // element. On success the leaf's reference passes to the caller.
        if (node->level == 1) {
            *reference = ref;
            *leaf = node;
            *before = chosen;
            return nullptr;
        }
        // The key is not less than any separator, so the new element belongs at the end of the
        // last child. The separators on this path are then too small until
        // bplustree_update_parent_keys raises them.
        if (chosen == nullptr)
            chosen = bplustree_node_last(node);
        error = step_down(tree, chosen, log, &ref, &node);
        if (error != nullptr) {
            bplustree_node_release(ref);
            return error;
        }
    }
}

// Finds the parent by searching from the root for the node's first element down to the level above
// it. On success the caller must release `*reference`. The root yields a NULL parent and no error,
// so callers have to tell that case apart.
errstack_t *bplustree_node_get_parent(bplustree_t *tree, const bplustree_node_t *node, bool key_check, log_t *log,
                                      tl_cache_reference_t **reference, bplustree_node_t **parent,
                                      bplustree_element_t **element) {
    *reference = nullptr;
    *parent = nullptr;
    *element = nullptr;
    TL_ASSERT(tree->root != 0, "Called with empty tree.");
    TL_ASSERT(node->level <= tree->level_count, "Called with node of higher level than root.");
    if (node->index == tree->root) {
        TL_ASSERT(node->level == tree->level_count, "Root node level different than tree level.");
        return nullptr;
    }
    // The first element guides the search because callers may just have changed the last one. If a
    // leaf 10, 20, 30 loses 30, its separator still says 30, but a search for 10 reaches the same
    // parent.
    const bplustree_element_t *first = bplustree_node_first(node);
    TL_ASSERT(first != nullptr, "Child node has no elements.");
    if (first == nullptr)
        return bplustree_corrupt("Child node has no elements.");
    const uint8_t *key = block_address(&first->key);
    uint32_t serial = first->serial;

    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *current = nullptr;
    errstack_t *error = bplustree_node_get(tree, tree->level_count, tree->root, log, &ref, &current);
    if (error != nullptr)
        return error;
    // Stops one level above the node: for a leaf at level 1 the last step down leads to level 2.
    while (current != nullptr && current->level > node->level + 1) {
        error = step_down(tree, choose_child(tree, current, key, serial), log, &ref, &current);
        if (error != nullptr) {
            bplustree_node_release(ref);
            return error;
        }
    }
    // The child's index decides the match, so a descent that ended in the wrong parent shows up as
    // corruption here instead of handing back an unrelated element.
    bplustree_element_t *found = current == nullptr ? nullptr : find_element_by_value(current, node->index);
    if (found == nullptr) {
        bplustree_node_release(ref);
        error = bplustree_corrupt("B+ Tree error searching for index.");
        es_push(error, "Error finding parent node.");
        return error;
    }
    if (found->level != node->level + 1) {
        bplustree_node_release(ref);
        return bplustree_corrupt("B+ Tree child node level inconsistent with parent.");
    }
    // The separator must equal the node's last key and serial. bplustree_update_parent_keys
    // switches this check off, since it is called exactly when the two differ.
    if (key_check) {
        const bplustree_element_t *last = bplustree_node_last(node);
        if (bplustree_key_compare(tree, block_address(&found->key), block_address(&last->key)) != 0) {
            bplustree_node_release(ref);
            return bplustree_corrupt("B+ Tree child node key inconsistent.");
        }
        if (found->serial != last->serial) {
            bplustree_node_release(ref);
            return bplustree_corrupt("B+ Tree child node serial number inconsistent.");
        }
    }
    *reference = ref;
    *parent = current;
    *element = found;
    return nullptr;
}

// Copies a node's last key and serial into its parent's element and climbs for as long as that
// element is also the parent's last. If a leaf's last key goes from 30 to 40 and its parent holds
// 20, 30, the parent becomes 20, 40 and the grandparent needs 40 too. The caller keeps its own
// reference to the node it passed.
errstack_t *bplustree_update_parent_keys(bplustree_t *tree, bplustree_node_t *node, log_t *log) {
    tl_cache_reference_t *held = nullptr;  // reference to `node` once it is a parent
    // The root has no parent, so the climb ends there at the latest. In a tree of one level the
    // loop does not run at all.
    while (node->level < tree->level_count) {
        const bplustree_element_t *last = bplustree_node_last(node);
        TL_ASSERT(last != nullptr, "Node with no elements.");
        tl_cache_reference_t *ref = nullptr;
        bplustree_node_t *parent = nullptr;
        bplustree_element_t *element = nullptr;
        errstack_t *error = bplustree_node_get_parent(tree, node, false, log, &ref, &parent, &element);
        if (error != nullptr) {
            bplustree_node_release(held);
            return error;
        }
        // `last` points into the child, so the child's reference in `held` may be released only
        // after this copy.
        copy_key(tree, element, last);
        bplustree_node_set_modified(tree, parent);
        bplustree_node_release(held);
        // The parent becomes the child of the next round and must stay referenced until its own
        // last key has been copied upwards.
        held = ref;
        // An element that is not the parent's last leaves the parent's own last key as it was, so
        // no higher separator is affected.
        if (element != bplustree_node_last(parent))
            break;
        node = parent;
    }
    bplustree_node_release(held);
    return nullptr;
}

// ---- Lookups ------------------------------------------------------------------

namespace {

// The element (key, any serial) of a leaf: the first of the key's serials.
errstack_t *find_element(bplustree_t *tree, const block_t *key, log_t *log, uint32_t *serial, uint64_t *value,
                         block_t *user_data, bool *found) {
    tl::TreeLock lock(tree);
    *found = false;
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr)
        return error;
    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *leaf = nullptr;
    bplustree_element_t *element = nullptr;
    bool exact = false;
    // Serial 0 matches whichever serial of the key comes first. An absent key is no error:
    // `*found` simply stays false.
    error = bplustree_search(tree, block_address(key), 0, false, log, &ref, &leaf, &element, &exact, nullptr);
    if (error == nullptr && exact && element != nullptr) {
        *found = true;
        // The results are copied out while the leaf is still referenced, because `element` points
        // into it.
        if (serial != nullptr)
            *serial = element->serial;
        if (value != nullptr)
            *value = element->value;
        if (user_data != nullptr && tree->user_data_width > 0)
            block_copy(user_data, &element->user_data, tree->user_data_width);
    }
    bplustree_node_release(ref);
    return error;
}

// The element (key, serial) exactly, the tree's lock taken by the caller: `*ref` holds
// its leaf on return, or `*element` is NULL and nothing is held.
errstack_t *search_exact(bplustree_t *tree, const block_t *key, uint32_t serial, log_t *log,
                         tl_cache_reference_t **ref, bplustree_node_t **leaf, bplustree_element_t **element) {
    *ref = nullptr;
    *leaf = nullptr;
    *element = nullptr;
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr)
        return error;
    bool exact = false;
    error = bplustree_search(tree, block_address(key), serial, false, log, ref, leaf, element, &exact, nullptr);
    // An inexact hit is treated like a miss, so callers need to test only `*element`. A missing
    // element leaves it NULL with no error.
    if (error != nullptr || !exact || *element == nullptr) {
        bplustree_node_release(*ref);
        *ref = nullptr;
        *element = nullptr;
    }
    return error;
}

}  // namespace

// Looks up the key's first serial and copies out its value and user data. The `user_data` block is
// required exactly when the tree stores user data, and must then have the tree's width.
errstack_t *bplustree_find(bplustree_t *tree, const block_t *key, log_t *log, uint32_t *serial, uint64_t *value,
                           block_t *user_data, bool *found) {
    bplustree_check(tree);
    TL_ASSERT(key != nullptr && block_length(key) == tree->key_width, "Key not correct length.");
    TL_ASSERT((user_data == nullptr && tree->user_data_width == 0) ||
                  (user_data != nullptr && block_length(user_data) == tree->user_data_width),
              "Header not correct length.");
    return find_element(tree, key, log, serial, value, user_data, found);
}

// Gives the value alone and passes no block for user data, so unlike bplustree_find it also serves
// trees that store user data without asking the caller for a buffer.
errstack_t *bplustree_find_value(bplustree_t *tree, const block_t *key, log_t *log, uint64_t *value, bool *found) {
    bplustree_check(tree);
    TL_ASSERT(key != nullptr && block_length(key) == tree->key_width, "Key not correct length.");
    return find_element(tree, key, log, nullptr, value, nullptr, found);
}

errstack_t *bplustree_find_serial(bplustree_t *tree, const block_t *key, uint32_t serial, log_t *log,
                                  uint64_t *value, bool *found) {
    bplustree_check(tree);
    TL_ASSERT(key != nullptr && block_length(key) == tree->key_width, "Key not correct length.");
    // Zero would match any serial of the key, and the result would no longer name one particular
    // element.
    TL_ASSERT(serial != 0, "Serial 0 names no one element.");
    TL_ASSERT(value != nullptr && found != nullptr, "Output pointer NULL.");
    tl::TreeLock lock(tree);
    *value = 0;
    *found = false;
    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *leaf = nullptr;
    bplustree_element_t *element = nullptr;
    errstack_t *error = search_exact(tree, key, serial, log, &ref, &leaf, &element);
    // A non-NULL element means that search_exact left the leaf referenced, so it is released only
    // in this branch, once the value has been read.
    if (element != nullptr) {
        *found = true;
        *value = element->value;
        bplustree_node_release(ref);
    }
    return error;
}

// Reads just the root: its last element repeats the last key of the whole tree, however many
// levels lie below. An empty tree gives a NULL `*key` and no error.
errstack_t *bplustree_get_last_key(bplustree_t *tree, log_t *log, block_t **key) {
    bplustree_check(tree);
    tl::TreeLock lock(tree);
    *key = nullptr;
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr || tree->root == 0)
        return error;
    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *root = nullptr;
    error = bplustree_node_get(tree, tree->level_count, tree->root, log, &ref, &root);
    if (error != nullptr)
        return error;
    const bplustree_element_t *last = root == nullptr ? nullptr : bplustree_node_last(root);
    // The key is copied because the element belongs to the root node, whose reference is given
    // back below.
    if (last != nullptr)
        *key = block_create_copy(block_address(&last->key), tree->key_width);
    else
        error = bplustree_corrupt("B+ Tree root node with no elements.");
    bplustree_node_release(ref);
    return error;
}

// ---- Insertion ----------------------------------------------------------------

namespace {

// Splits the full node `node` (reference held by the caller, kept): its lower half
// moves to a new left neighbour, whose element goes into the parent just before the
// node's own; an over-full parent splits in turn.
errstack_t *split(bplustree_t *tree, bplustree_node_t *node, log_t *log) {
    tl_cache_reference_t *node_ref = nullptr;  // held for parents split in turn
    errstack_t *error = nullptr;
    for (;;) {
        uint32_t order = bplustree_node_order(tree, node->level);
        bplustree_node_set_modified(tree, node);

        tl_cache_reference_t *parent_ref = nullptr;
        bplustree_node_t *parent = nullptr;
        bplustree_element_t *parent_element = nullptr;
        // The root has no parent to take a second child, so a new root is put above it with the
        // old one as its only child. The tree gains a level here, and the steps below then treat
        // both cases alike.
        if (node->index == tree->root) {
            bplustree_node_create_new(tree, node->level + 1, &parent_ref, &parent);
            const bplustree_element_t *last = bplustree_node_last(node);
            parent_element = bplustree_node_insert(tree, parent, nullptr, block_address(&last->key), last->serial,
                                                   node->index, nullptr);
            bplustree_set_root(tree, parent->index, tree->level_count + 1);
        } else {
            // The separator is checked against the node's last key, because the new element is
            // placed by its position next to this one.
            error = bplustree_node_get_parent(tree, node, true, log, &parent_ref, &parent, &parent_element);
            if (error != nullptr)
                break;
        }

        tl_cache_reference_t *new_ref = nullptr;
        bplustree_node_t *fresh = nullptr;
        bplustree_node_create_new(tree, node->level, &new_ref, &fresh);
        // A leaf is split when it reaches its order, an internal node only after exceeding it. A
        // leaf of order 5 with 5 elements moves 3 and keeps 2. An internal node of order 4 with 5
        // elements moves 2 and keeps 3.
        uint32_t lower = (order + 1) / 2;
        // Moving the lower half lets the node keep its index and its last key, so the existing
        // parent element stays correct and only one new element is needed.
        bplustree_node_move_first_to_end(tree, node, lower, fresh);

        tl_cache_reference_t *left_ref = nullptr;
        bplustree_node_t *left = nullptr;
        // The old left neighbour is fetched before any link changes, so on failure it is enough to
        // move the elements back and drop the new node.
        error = bplustree_node_get(tree, node->level, node->left, log, &left_ref, &left);
        if (error != nullptr) {
            bplustree_node_move_last_to_front(tree, fresh, fresh->count, node);
            bplustree_node_drop(tree, new_ref, fresh);
            bplustree_node_release(parent_ref);
            break;
        }
        // The new node goes between the old left neighbour and the node: L, N becomes L, F, N. A
        // leftmost node has no L, and the new node then takes over its empty left link.
        fresh->right = node->index;
        fresh->left = node->left;
        if (left != nullptr) {
            left->right = fresh->index;
            bplustree_node_set_modified(tree, left);
            bplustree_node_release(left_ref);
        }
        node->left = fresh->index;

        const bplustree_element_t *fresh_last = bplustree_node_last(fresh);
        TL_ASSERT(fresh_last != nullptr, "New node has no elements.");
        bplustree_node_set_modified(tree, parent);
        bplustree_node_insert(tree, parent, parent_element, block_address(&fresh_last->key), fresh_last->serial,
                              fresh->index, nullptr);
        bplustree_node_release(new_ref);

        // An internal node may hold exactly its order, so only one element more than that leads to
        // another round.
        if (parent->count <= tree->internal_order) {
            bplustree_node_release(parent_ref);
            break;
        }
        // The previous parent is finished with and this one becomes the node to split. `node_ref`
        // is NULL in the first round, since the leaf's reference stays with the caller.
        bplustree_node_release(node_ref);
        node_ref = parent_ref;
        node = parent;
    }
    bplustree_node_release(node_ref);
    return error;
}

// Adds the element behind the existing serials of its key and hands back the serial it got.
// `*serial` is written only on success.
errstack_t *insert_element(bplustree_t *tree, const uint8_t *key, const uint8_t *user_data, uint64_t value,
                           log_t *log, uint32_t *serial) {
    // In an empty tree the first leaf is also the root, at level 1, and the key gets serial 1.
    if (tree->root == 0) {
        tl_cache_reference_t *ref = nullptr;
        bplustree_node_t *leaf = nullptr;
        bplustree_create_first_node(tree, &ref, &leaf);
        bplustree_node_insert(tree, leaf, nullptr, key, 1, value, user_data);
        bplustree_node_set_modified(tree, leaf);
        bplustree_set_root(tree, leaf->index, 1);
        bplustree_node_release(ref);
        *serial = 1;
        return nullptr;
    }
    for (;;) {
        tl_cache_reference_t *ref = nullptr;
        bplustree_node_t *leaf = nullptr;
        bplustree_element_t *before = nullptr;
        uint32_t max_serial = 0;
        bool exhausted = false;
        errstack_t *error =
            bplustree_insert_descend(tree, key, log, &ref, &leaf, &before, &max_serial, &exhausted);
        if (error != nullptr)
            return error;
        // The leaf is split before the insertion, so it never goes over its order.
        if (leaf->count >= tree->leaf_order) {
            error = split(tree, leaf, log);
            bplustree_node_release(ref);
            if (error != nullptr)
                return error;
            // After the split the key may belong to either half, and `before` and `max_serial`
            // describe the old leaf, so the descent starts again from the root.
            continue;
        }
        if (exhausted) {
            bplustree_node_release(ref);
            char text[260];
            key_hex(tree, key, text, sizeof text);
            return es_create(BPLUSTREE_ERROR_SERIALS_EXHAUSTED, "B+ tree no remaining serial numbers for key %s.",
                             text);
        }
        // Serials count on from the highest one present, and a new key starts at 1. With 1, 2 and
        // 3 stored, deleting 2 makes the next one 4, while deleting 3 makes it 3 again.
        uint32_t new_serial = max_serial + 1;
        bplustree_element_t *element = bplustree_node_insert(tree, leaf, before, key, new_serial, value, user_data);
        bplustree_node_set_modified(tree, leaf);
        // A NULL `before` means the element was appended and is now the leaf's last, so the
        // separators above must follow. An insertion further forward leaves the last key alone,
        // and a leaf that is the root has no parent.
        if (before == nullptr && leaf->index != tree->root) {
            error = bplustree_update_parent_keys(tree, leaf, log);
            if (error != nullptr) {
                // Takes the new element out again, so that a failed insertion does not leave it in
                // the leaf.
                bplustree_node_remove(leaf, element);
                bplustree_node_release(ref);
                return error;
            }
        }
        bplustree_node_release(ref);
        *serial = new_serial;
        return nullptr;
    }
}

}  // namespace

errstack_t *bplustree_insert(bplustree_t *tree, const block_t *key, const block_t *user_data, uint64_t value,
                             log_t *log, uint32_t *serial) {
    bplustree_check(tree);
    TL_ASSERT(key != nullptr, "Can't insert NULL key value");
    TL_ASSERT(block_length(key) == tree->key_width, "Key length not the same as the B+ tree's.");
    TL_ASSERT(tree->user_data_width == 0 || user_data != nullptr, "User data required, but is NULL!");
    TL_ASSERT(user_data == nullptr || block_length(user_data) == tree->user_data_width,
              "User data length not the same as the B+ tree's.");
    TL_ASSERT(serial != nullptr, "Serial number pointer NULL.");
    tl::TreeLock lock(tree);
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr)
        return error;
    bplustree_change_begin(tree);
    // In a tree without user data the pointer is NULL even if the caller passed a block.
    const uint8_t *data = user_data == nullptr || tree->user_data_width == 0 ? nullptr : block_address(user_data);
    error = insert_element(tree, block_address(key), data, value, log, serial);
    // The error is handed on rather than returned early, so a change that was begun is concluded
    // on failure as well.
    error = bplustree_after_change(tree, error, false, log);
    if (error != nullptr)
        es_set_code(error, BPLUSTREE_ERROR_WRITE);
    return error;
}

// Overwrites the user data of one element in place. Key, serial and value stay, so no separator
// changes and no balancing follows. `defer` is passed on to bplustree_after_change.
errstack_t *bplustree_update(bplustree_t *tree, const block_t *key, uint32_t serial, const block_t *user_data,
                             bool defer, log_t *log) {
    bplustree_check(tree);
    TL_ASSERT(key != nullptr && block_length(key) == tree->key_width, "Key not correct length.");
    TL_ASSERT((user_data == nullptr && tree->user_data_width == 0) ||
                  (user_data != nullptr && block_length(user_data) == tree->user_data_width),
              "User data not correct length.");
    tl::TreeLock lock(tree);
    errstack_t *error = bplustree_require_attached(tree);
    if (error != nullptr)
        return error;
    bplustree_change_begin(tree);
    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *leaf = nullptr;
    bplustree_element_t *element = nullptr;
    bool exact = false;
    error = bplustree_search(tree, block_address(key), serial, false, log, &ref, &leaf, &element, &exact, nullptr);
    if (error == nullptr) {
        if (exact && element != nullptr) {
            if (tree->user_data_width > 0)
                block_copy(&element->user_data, user_data, tree->user_data_width);
            bplustree_node_set_modified(tree, leaf);
        } else {
            // A missing element is an error here, unlike in the lookups and in bplustree_delete,
            // which report it without one.
            error = es_create(BPLUSTREE_ERROR_NOT_FOUND, "Couldn't find element to update header in B+ tree.");
        }
    }
    bplustree_node_release(ref);
    return bplustree_after_change(tree, error, defer, log);
}

// ---- Deletion -----------------------------------------------------------------

namespace {

// Moves the last elements of `left` to the front of `node` so that `left` keeps
// floor((a + n) / 2); `left_parent_element` takes left's new last key.
void borrow_from_left(bplustree_t *tree, bplustree_node_t *left, bplustree_node_t *node,
                      bplustree_node_t *left_parent, bplustree_element_t *left_parent_element) {
    // With 7 elements on the left and 2 in the node, `keep` is 4: 3 elements move and the node
    // ends with 5.
    uint32_t keep = (left->count + node->count) / 2;
    bplustree_node_move_last_to_front(tree, left, left->count - keep, node);
    bplustree_node_set_modified(tree, left);
    bplustree_node_set_modified(tree, node);
    // Must follow the move, since it copies the last element that `left` has afterwards. The node
    // gained elements only at its front, so its own separator still holds.
    copy_key(tree, left_parent_element, bplustree_node_last(left));
    bplustree_node_set_modified(tree, left_parent);
}

// Empties `left` into the front of its right neighbour `right` and drops it (the
// reference `left_ref` is consumed).
errstack_t *merge(bplustree_t *tree, tl_cache_reference_t *left_ref, bplustree_node_t *left, bplustree_node_t *right,
                  log_t *log) {
    TL_ASSERT(right->left == left->index && left->right == right->index, "Merging nodes that are not neighbours.");
    TL_ASSERT(left->count > 0 && right->count > 0, "Merging an empty node.");
    tl_cache_reference_t *outer_ref = nullptr;
    bplustree_node_t *outer = nullptr;
    // Fetched before anything changes, so a failure leaves both nodes as they were. The reference
    // to `left` is consumed on this path too.
    errstack_t *error = bplustree_node_get(tree, left->level, left->left, log, &outer_ref, &outer);
    if (error != nullptr) {
        bplustree_node_release(left_ref);
        return error;
    }
    if (outer != nullptr) {
        outer->right = right->index;
        right->left = outer->index;
        bplustree_node_set_modified(tree, outer);
        bplustree_node_release(outer_ref);
    } else {
        right->left = 0;
    }
    // The right node keeps its index and last key, so its parent element stays valid. Removing the
    // element of the dropped left node is up to the caller.
    bplustree_node_move_last_to_front(tree, left, left->count, right);
    bplustree_node_set_modified(tree, right);
    bplustree_node_drop(tree, left_ref, left);
    return nullptr;
}

// The root fell below its minimum: an empty root leaf empties the tree; an internal
// root with one child hands the root over to it. Consumes `ref`.
errstack_t *collapse_root(bplustree_t *tree, tl_cache_reference_t *ref, bplustree_node_t *root, log_t *log) {
    if (root->level == 1) {
        TL_ASSERT(root->count == 0, "Root collapse of a non-empty leaf.");
        bplustree_node_drop(tree, ref, root);
        // Root 0 at level 0 is the empty state that insert_element and bplustree_get_last_key test
        // for.
        bplustree_set_root(tree, 0, 0);
        tree->emptied = 1;
        return nullptr;
    }
    const bplustree_element_t *only = bplustree_node_first(root);
    TL_ASSERT(only != nullptr, "Internal root node with no elements.");
    TL_ASSERT(root->count == 1, "Root collapse with more than one child.");
    tl_cache_reference_t *child_ref = nullptr;
    bplustree_node_t *child = nullptr;
    errstack_t *error = bplustree_node_get(tree, root->level - 1, only->value, log, &child_ref, &child);
    if (error == nullptr && child == nullptr)
        error = bplustree_corrupt("Element does not point to node.");
    if (error != nullptr) {
        bplustree_node_release(ref);
        return error;
    }
    // A child that takes over as root must be alone on its level, or its neighbours could no
    // longer be reached from the root.
    TL_ASSERT(child->left == 0, "New root node has left sibling.");
    TL_ASSERT(child->right == 0, "New root node has right sibling.");
    // The child becomes the root before the old one is dropped, so the tree's root does not name a
    // dropped node in between.
    bplustree_set_root(tree, child->index, tree->level_count - 1);
    bplustree_node_release(child_ref);
    bplustree_node_drop(tree, ref, root);
    return nullptr;
}

// Restores the minimum fill of `node`, which lost one element, and of its ancestors.
// Consumes `ref` (the node may be dropped on the way).
errstack_t *rebalance(bplustree_t *tree, tl_cache_reference_t *ref, bplustree_node_t *node, log_t *log) {
    errstack_t *error = nullptr;
    for (;;) {
        uint32_t min = bplustree_node_min(tree, node);
        if (node->count >= min)
            break;
        // One element is removed per level and round, so a node can be only one short of its
        // minimum.
        TL_ASSERT(node->count + 1 == min, "Node underflow error.");

        tl_cache_reference_t *parent_ref = nullptr;
        bplustree_node_t *parent = nullptr;
        bplustree_element_t *element = nullptr;
        // The key check is on, so separators must already match the node's last key. That is why
        // bplustree_delete_found updates the parents before it calls this.
        error = bplustree_node_get_parent(tree, node, true, log, &parent_ref, &parent, &element);
        if (error != nullptr)
            break;
        if (parent == nullptr) {
            if (node->left != 0 || node->right != 0) {
                error = bplustree_corrupt("B+ Tree neighbors with no parent");
                break;
            }
            // Returns directly because collapse_root has consumed `ref`, and leaving the loop
            // would release it a second time.
            error = collapse_root(tree, ref, node, log);
            return error;
        }
        bplustree_element_t *left_element = bplustree_node_prev(parent, element);
        bplustree_element_t *right_element = bplustree_node_next(parent, element);
        // The parent's order and the sibling chain must name the same neighbours, since the steps
        // below fetch nodes through the chain but change separators through the parent.
        if (left_element != nullptr && node->left != left_element->value) {
            bplustree_node_release(parent_ref);
            error = bplustree_corrupt("B+ Tree left sibling node has different index.");
            break;
        }
        if (right_element != nullptr && node->right != right_element->value) {
            bplustree_node_release(parent_ref);
            error = bplustree_corrupt("B+ Tree right sibling node has different index.");
            break;
        }

        tl_cache_reference_t *left_ref = nullptr;
        bplustree_node_t *left = nullptr;
        // Follows the chain, so `left` may hang under another parent. A NULL `left_element` with a
        // non-NULL `left` marks that case.
        error = bplustree_node_get(tree, node->level, node->left, log, &left_ref, &left);
        if (error != nullptr) {
            bplustree_node_release(parent_ref);
            break;
        }
        // Borrowing is tried before merging because it ends the work: no node is dropped and the
        // parent keeps its element count. Only a neighbour above the minimum can give something
        // away.
        if (left_element != nullptr && left != nullptr && left->count > min) {
            borrow_from_left(tree, left, node, parent, left_element);
            bplustree_node_release(left_ref);
            bplustree_node_release(parent_ref);
            break;
        }

        tl_cache_reference_t *right_ref = nullptr;
        bplustree_node_t *right = nullptr;
        error = bplustree_node_get(tree, node->level, node->right, log, &right_ref, &right);
        if (error != nullptr) {
            bplustree_node_release(left_ref);
            bplustree_node_release(parent_ref);
            break;
        }
        if (right != nullptr && right->count > min) {
            // With 2 elements in the node and 5 on the right, `keep` is 3: 2 elements move and the
            // node ends with 4. The right node keeps its last key, so only the node's separator
            // changes.
            uint32_t keep = (node->count + right->count) / 2;
            bplustree_node_move_first_to_end(tree, right, right->count - keep, node);
            bplustree_node_set_modified(tree, right);
            bplustree_node_set_modified(tree, node);
            copy_key(tree, element, bplustree_node_last(node));
            bplustree_node_set_modified(tree, parent);
            // Without a right sibling in this parent, the node's element is the parent's last, so
            // the raised key has to be carried further up.
            if (right_element == nullptr)
                error = bplustree_update_parent_keys(tree, parent, log);
            bplustree_node_release(right_ref);
            bplustree_node_release(left_ref);
            bplustree_node_release(parent_ref);
            break;
        }
        bplustree_node_release(right_ref);  // kept out of the cache while merging
        right = nullptr;

        // A left neighbour under the same parent was dealt with above, so this one belongs to a
        // different parent.
        if (left != nullptr && left->count > min) {
            // The left neighbour has a parent of its own: P's left neighbour.
            tl_cache_reference_t *outer_ref = nullptr;
            bplustree_node_t *outer = nullptr;
            error = bplustree_node_get(tree, parent->level, parent->left, log, &outer_ref, &outer);
            if (error == nullptr) {
                bplustree_element_t *outer_last = outer == nullptr ? nullptr : bplustree_node_last(outer);
                // The lender has to be the last child of the parent's left neighbour. Anything
                // else means that the levels disagree about their order.
                if (outer_last != nullptr && outer_last->value == left->index) {
                    borrow_from_left(tree, left, node, outer, outer_last);
                    // The separator just lowered is the last one in `outer`, so the ancestors of
                    // `outer` must be adjusted as well.
                    error = bplustree_update_parent_keys(tree, outer, log);
                } else {
                    error = bplustree_corrupt(parent->left != 0 ? "B+ Tree parent left neighbors inconsistent."
                                                                : "B+ Tree parent inconsistent.");
                }
            }
            bplustree_node_release(outer_ref);
            bplustree_node_release(left_ref);
            bplustree_node_release(parent_ref);
            break;
        }

        // Neither neighbour can lend now, so each holds at most the minimum and the merged node at
        // most twice the minimum less one. Merging stays within one parent, which then loses
        // exactly one element.
        if (left_element != nullptr) {
            TL_ASSERT(left != nullptr, "Node has neighbor nodes, but could not merge with them.");
            error = merge(tree, left_ref, left, node, log);
            if (error == nullptr) {
                // The removed element lies before the node's own, so the parent's last key is
                // unchanged and nothing needs to be carried upwards.
                bplustree_node_remove(parent, left_element);
                bplustree_node_set_modified(tree, parent);
            }
        } else if (right_element != nullptr) {
            // merge empties the left of its two nodes, so without a left sibling the node itself
            // is emptied into its right sibling. Any `left` fetched earlier belongs to another
            // parent and is not needed.
            bplustree_node_release(left_ref);
            error = bplustree_node_get(tree, node->level, node->right, log, &right_ref, &right);
            if (error == nullptr && right == nullptr)
                error = bplustree_corrupt("B+ Tree right sibling node has different index.");
            if (error == nullptr) {
                error = merge(tree, ref, node, right, log);
                ref = nullptr;  // consumed: `node` was dropped
                node = nullptr;
                bplustree_node_release(right_ref);
                if (error == nullptr) {
                    // The dropped node's element goes, and the right sibling's element after it
                    // already carries the merged node's last key.
                    bplustree_node_remove(parent, element);
                    bplustree_node_set_modified(tree, parent);
                }
            }
        } else {
            bplustree_node_release(left_ref);
            bplustree_node_release(parent_ref);
            TL_FAIL("Node has neighbor nodes, but could not merge with them.");
            error = bplustree_corrupt("Node has neighbor nodes, but could not merge with them.");
            break;
        }
        if (error != nullptr) {
            bplustree_node_release(parent_ref);
            break;
        }
        bplustree_node_release(ref);
        // The parent has lost one element and may now be too small itself, so the next round
        // checks it, up to the root if need be.
        ref = parent_ref;
        node = parent;
    }
    bplustree_node_release(ref);
    return error;
}

}  // namespace

// Removes an element already located in a referenced leaf, and consumes that reference whether or
// not it succeeds. It takes no lock itself; bplustree_delete calls it with the tree's lock held.
errstack_t *bplustree_delete_found(bplustree_t *tree, tl_cache_reference_t *reference, bplustree_node_t *leaf,
                                   bplustree_element_t *element, log_t *log, uint64_t *value) {
    TL_ASSERT(element != nullptr, "Passed NULL node.");
    TL_ASSERT(leaf != nullptr, "Passed NULL leaf.");
    TL_ASSERT(leaf->level == 1, "Passed a non-leaf node.");
    bplustree_change_begin(tree);
    // Determined before the removal, after which `element` no longer stands for the deleted entry.
    bool was_last = element == bplustree_node_last(leaf);
    *value = element->value;
    bplustree_node_remove(leaf, element);
    bplustree_node_set_modified(tree, leaf);
    errstack_t *error = nullptr;
    // Losing the last element lowers the leaf's separator, which rebalance will check. An emptied
    // leaf has no last key to copy.
    if (was_last && leaf->count > 0)
        error = bplustree_update_parent_keys(tree, leaf, log);
    if (error == nullptr)
        error = rebalance(tree, reference, leaf, log);
    else
        bplustree_node_release(reference);
    return bplustree_after_change(tree, error, false, log);
}

// Deletes the element found for (key, serial) and returns its value. A missing element gives no
// error and leaves `*value` at 0, so a stored value of 0 looks the same to the caller.
errstack_t *bplustree_delete(bplustree_t *tree, const block_t *key, uint32_t serial, log_t *log, uint64_t *value) {
    bplustree_check(tree);
    TL_ASSERT(key != nullptr && block_length(key) == tree->key_width, "Key not correct length.");
    TL_ASSERT(value != nullptr, "Value pointer NULL.");
    tl::TreeLock lock(tree);
    *value = 0;
    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *leaf = nullptr;
    bplustree_element_t *element = nullptr;
    errstack_t *error = search_exact(tree, key, serial, log, &ref, &leaf, &element);
    // Covers both a failed search and a missing element; search_exact holds no reference in either
    // case, so there is nothing to release.
    if (element == nullptr)
        return error;
    return bplustree_delete_found(tree, ref, leaf, element, log, value);
}
