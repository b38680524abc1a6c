// Red-black invariants of a tree of `low_rbtree_node`s, for tests.
#pragma once

#include <gtest/gtest.h>

#include "low/low_rbtree.h"

namespace rbtree_test {

// Black height of the subtree (NULL leaves count as one); -1 once a rule is broken.
// Checks parent links, colour values, no red node with a red child and equal black
// heights on both sides of every node.
inline int black_height(const low_rbtree_node *node, const low_rbtree_node *parent) {
    if (node == nullptr)
        return 1;
    if (node->parent != parent || (node->colour != LOW_RBTREE_RED && node->colour != LOW_RBTREE_BLACK))
        return -1;
    if (node->colour == LOW_RBTREE_RED &&
        ((node->left != nullptr && node->left->colour == LOW_RBTREE_RED) ||
         (node->right != nullptr && node->right->colour == LOW_RBTREE_RED)))
        return -1;
    int left = black_height(node->left, node);
    int right = black_height(node->right, node);
    if (left < 0 || left != right)
        return -1;
    return left + (node->colour == LOW_RBTREE_BLACK ? 1 : 0);
}

// Root black, then the rules above; gtest-friendly.
inline testing::AssertionResult is_red_black(const low_rbtree_node *root) {
    if (root != nullptr && root->colour != LOW_RBTREE_BLACK)
        return testing::AssertionFailure() << "root is red";
    if (black_height(root, nullptr) < 0)
        return testing::AssertionFailure() << "red-red pair, unequal black heights or broken parent link";
    return testing::AssertionSuccess();
}

// Longest and shortest root-to-leaf path lengths, in nodes.
inline void path_lengths(const low_rbtree_node *node, int depth, int *shortest, int *longest) {
    if (node == nullptr) {
        if (depth < *shortest)
            *shortest = depth;
        if (depth > *longest)
            *longest = depth;
        return;
    }
    path_lengths(node->left, depth + 1, shortest, longest);
    path_lengths(node->right, depth + 1, shortest, longest);
}

}  // namespace rbtree_test
