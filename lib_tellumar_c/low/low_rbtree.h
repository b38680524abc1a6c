// Red-black tree core over caller-owned nodes.
//
// A tree is a pointer to its root node (NULL when empty); operations take the
// address of that pointer ("root pointer") and keep it up to date. The core only
// links, unlinks, rebalances and walks: it never allocates, never compares keys
// (callers search with `low_rbtree_search_step` and their own comparisons) and
// takes no lock. Broken preconditions are assertions of module "low/low_rbtree".
#pragma once

#include <cstdint>

constexpr uint8_t LOW_RBTREE_BLACK = 0;
constexpr uint8_t LOW_RBTREE_RED = 1;

struct low_rbtree_node {
    uint8_t colour;          // LOW_RBTREE_RED or LOW_RBTREE_BLACK
    low_rbtree_node *left;   // smaller keys
    low_rbtree_node *right;  // greater keys
    low_rbtree_node *parent; // NULL at the root
};

// Where a search ended. `before` is the visited node with the greatest key below
// the searched key, `after` the visited node with the smallest key above it; both
// are the equal node when the key was found and both NULL for an empty tree.
struct low_rbtree_position {
    low_rbtree_node *before;
    low_rbtree_node *after;
};

// The empty tree (NULL).
low_rbtree_node *low_rbtree_empty();

// Leftmost node; NULL for an empty tree or a NULL root pointer.
low_rbtree_node *low_rbtree_first(low_rbtree_node *const *root);
// Rightmost node (NULL for an empty tree); `position` becomes {that node, NULL},
// which places a new node after it. A NULL position asserts
// "Pointer to position cannot be NULL.".
low_rbtree_node *low_rbtree_last(low_rbtree_node *const *root, low_rbtree_position *position);

// Move `*iterator` to its in-order successor / predecessor and return it (NULL past
// either end; a NULL `*iterator` stays NULL). A NULL iterator asserts
// "Pointer on iterator can not be NULL.".
low_rbtree_node *low_rbtree_next(low_rbtree_node **iterator);
low_rbtree_node *low_rbtree_prev(low_rbtree_node **iterator);

// One search step at `*cursor` given the comparison of the searched key with that
// node's key: negative records the node as `after` and goes left, positive records
// it as `before` and goes right, zero records it as both and sets `*cursor` to NULL.
// Returns the node visited. Start with `*cursor` = root and a zeroed position;
// repeat while `*cursor` is not NULL.
low_rbtree_node *low_rbtree_search_step(low_rbtree_position *position, low_rbtree_node **cursor,
                                        int comparison);

// Links `node` where a search that did not find its key ended, rebalances, and
// returns the new root (also stored in `*root`). Asserts "Only one node." when the
// position is an exact hit and "Invalid search result." when it does not fit the tree.
low_rbtree_node *low_rbtree_insert_at(low_rbtree_node **root, const low_rbtree_position *position,
                                      low_rbtree_node *node);
// Makes `node` a red leaf under `parent` (its right child when `right`, else its
// left; that child must be empty) or the root when `parent` is NULL, rebalances and
// returns the new, black root (also stored in `*root`).
low_rbtree_node *low_rbtree_link(low_rbtree_node **root, low_rbtree_node *node, low_rbtree_node *parent,
                                 bool right);
// Removes `node` from the tree and rebalances. Other nodes keep their addresses
// (nodes are relinked, never copied); the node's memory stays the caller's.
void low_rbtree_unlink(low_rbtree_node **root, low_rbtree_node *node);
