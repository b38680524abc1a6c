// Red-black tree of fixed-size records, each in its own heap element, ordered by a
// key inside the record and a caller's compare function. Keys are unique.
//
// A node pointer of the tree is the address of an element's `low_rbtree_node`; the
// record lies directly behind it (`tl_rbtree_record`). Elements never move while
// they are in the tree, so a record pointer stays valid until its own element is
// removed. Iterators are node pointers walked with `low_rbtree_next`/`_prev`; they
// become invalid when their element is removed.
//
// Broken preconditions are assertions of module "tl_rbtree"; running out of memory
// is fatal. No lock: a tree shared between threads is guarded by its owner.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "low/low_rbtree.h"

constexpr uint32_t TL_RBTREE_ELEMENT_MAGIC = 0x34391F71;
constexpr uint32_t TL_RBTREE_ELEMENT_DEAD = 0xCBC6E08E;

// Negative when `key` sorts before the record's key, 0 when equal, positive after.
// `record_key` points at the key offset of a stored record.
typedef int (*tl_rbtree_compare_t)(const void *key, const void *record_key);

struct tl_rbtree_t {
    uwide record_size;  // bytes per record
    uwide key_offset;   // where the key starts inside the record
    uwide key_size;     // at most record_size
    tl_rbtree_compare_t compare;
    low_rbtree_node *root;  // NULL when empty
    uint32_t count;         // elements allocated for the tree
};

// Empty tree; the caller owns it (`tl_rbtree_destroy`). Asserts "Record size must
// include key size." when record_size < key_size.
tl_rbtree_t *tl_rbtree_create(uwide record_size, uwide key_offset, uwide key_size, tl_rbtree_compare_t compare);
// Key offset 0, key size = record size: the whole record is the key.
tl_rbtree_t *tl_rbtree_create_simple(uwide record_size, tl_rbtree_compare_t compare);
// New tree with the same parameters, shape and colours, holding copies of every record.
tl_rbtree_t *tl_rbtree_duplicate(const tl_rbtree_t *tree);
// Removes and frees every element, then the tree. Asserts "Must release all
// elements before destroying tree." when elements remain counted.
void tl_rbtree_destroy(tl_rbtree_t *tree);

// The record holding `key`. When absent: with `insert`, a new element whose record
// is zero except the key (copied to the key offset), else NULL.
void *tl_rbtree_find_or_insert(tl_rbtree_t *tree, const void *key, bool insert);
// Links a new element holding a copy of the whole `record` at `position`, the result
// of an earlier search (with `low_rbtree_search_step`) that did not find its key.
// Returns its node. Asserts as `low_rbtree_insert_at`.
low_rbtree_node *tl_rbtree_insert_at(tl_rbtree_t *tree, const low_rbtree_position *position,
                                     const void *record);

// Node of the smallest key >= key (lower bound) or > key (upper bound), or NULL.
low_rbtree_node *tl_rbtree_lower_bound(const tl_rbtree_t *tree, const void *key);
low_rbtree_node *tl_rbtree_upper_bound(const tl_rbtree_t *tree, const void *key);
// First node in key order, NULL when empty.
low_rbtree_node *tl_rbtree_first(const tl_rbtree_t *tree);
// Address of the root field, for callers searching with `low_rbtree_search_step`.
low_rbtree_node **tl_rbtree_root(tl_rbtree_t *tree);
// The record behind `node`; NULL for NULL. Does not check the element.
void *tl_rbtree_record(low_rbtree_node *node);
const void *tl_rbtree_record(const low_rbtree_node *node);

// Removes and frees the element holding `key`; false when absent.
bool tl_rbtree_remove_key(tl_rbtree_t *tree, const void *key);
// Removes and frees the element holding `record` (a pointer given by this tree).
void tl_rbtree_remove_record(tl_rbtree_t *tree, void *record);
// Moves `*iterator` to its successor, then removes and frees the element it was on.
// A NULL iterator asserts "p_iterator must not be NULL.".
void tl_rbtree_remove_at(tl_rbtree_t *tree, low_rbtree_node **iterator);
// Removes and frees every element from `begin` up to but not including `end` in key
// order; `end` NULL means to the last. Asserts "If begin is null then end must be
// null" for a NULL begin with a non-NULL end.
void tl_rbtree_remove_range(tl_rbtree_t *tree, low_rbtree_node *begin, low_rbtree_node *end);

uint32_t tl_rbtree_count(const tl_rbtree_t *tree);
// count * (record size + element header) + the tree record.
uwide tl_rbtree_memory_size(const tl_rbtree_t *tree);

// Element allocation, counted in the tree's count; the node is not linked. The
// first copies a whole record, the second zeroes the record and copies the key in.
low_rbtree_node *tl_rbtree_new_element(tl_rbtree_t *tree, const void *record);
low_rbtree_node *tl_rbtree_new_element_key(tl_rbtree_t *tree, const void *key);
// Counts the (unlinked) element out, stamps its dead magic word and frees it.
// Every operation that takes an element back asserts "Tree element must not be
// NULL." and "Tree element magic." on a bad one.
void tl_rbtree_free_element(tl_rbtree_t *tree, low_rbtree_node *node);
