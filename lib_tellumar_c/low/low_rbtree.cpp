/*
 * Keeps a binary tree balanced by node colours: no red node has a red parent, and every path down
 * from a node passes the same number of black nodes. A caller descends with
 * low_rbtree_search_step, hands the resulting position to low_rbtree_insert_at, and that picks the
 * free slot for low_rbtree_link, which rebalances through insert_fixup. Removal relinks nodes and
 * calls delete_fixup when a black node has left a path. The tree must not change between a search
 * and the insertion that uses its position, since the position holds pointers to nodes.
 */
#include "low/low_rbtree.h"

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "low/low_rbtree";

namespace {

bool is_red(const low_rbtree_node *node) { return node != nullptr && node->colour == LOW_RBTREE_RED; }

// The node must not be NULL; callers test for an empty tree or subtree first.
low_rbtree_node *leftmost(low_rbtree_node *node) {
    while (node->left != nullptr)
        node = node->left;
    return node;
}

low_rbtree_node *rightmost(low_rbtree_node *node) {
    while (node->right != nullptr)
        node = node->right;
    return node;
}

// Puts `to` where `from` hangs under its parent (or at the root).
void replace_child(low_rbtree_node **root, low_rbtree_node *from, low_rbtree_node *to) {
    low_rbtree_node *parent = from->parent;
    if (parent == nullptr)
        *root = to;
    else if (parent->left == from)
        parent->left = to;
    else
        parent->right = to;
    // A NULL replacement occurs when a leaf is unlinked. The links of the replaced node stay as
    // they were, so callers can still read them afterwards.
    if (to != nullptr)
        to->parent = parent;
}

// Needs a right child, which takes the place of x while x becomes its left child. In-order
// sequence is unchanged: the former left subtree of y lies between x and y and so fits as the
// right subtree of x.
void rotate_left(low_rbtree_node **root, low_rbtree_node *x) {
    low_rbtree_node *y = x->right;
    x->right = y->left;
    if (y->left != nullptr)
        y->left->parent = x;
    // Must run before x->parent is overwritten, because replace_child finds the place to update
    // through that link.
    replace_child(root, x, y);
    y->left = x;
    x->parent = y;
}

void rotate_right(low_rbtree_node **root, low_rbtree_node *x) {
    low_rbtree_node *y = x->left;
    x->left = y->right;
    if (y->right != nullptr)
        y->right->parent = x;
    replace_child(root, x, y);
    y->right = x;
    x->parent = y;
}

// On entry z is red and the only possible faults are a red parent above it or a red root. Each
// pass either moves the red pair two levels up or removes it with one or two rotations.
void insert_fixup(low_rbtree_node **root, low_rbtree_node *z) {
    // A red parent is never the root, so the grandparent exists.
    while (is_red(z->parent)) {
        low_rbtree_node *parent = z->parent;
        low_rbtree_node *grand = parent->parent;
        if (parent == grand->left) {
            low_rbtree_node *uncle = grand->right;
            if (is_red(uncle)) {
                parent->colour = LOW_RBTREE_BLACK;
                uncle->colour = LOW_RBTREE_BLACK;
                grand->colour = LOW_RBTREE_RED;
                // Recolouring keeps the black counts below the grandparent equal, but the
                // grandparent is now red and may clash with its own parent, so the loop continues
                // from there.
                z = grand;
                continue;
            }
            // An inner grandchild is first rotated to the outside. With grandparent 30, parent 10
            // and z 20, the left rotation at 10 puts 20 above 10, and the right rotation at 30
            // then leaves 20 on top, black, with red children 10 and 30.
            if (z == parent->right) {
                z = parent;
                rotate_left(root, z);
                parent = z->parent;
            }
            parent->colour = LOW_RBTREE_BLACK;
            grand->colour = LOW_RBTREE_RED;
            rotate_right(root, grand);
        } else {
            // Mirror image of the branch above, with left and right exchanged.
            low_rbtree_node *uncle = grand->left;
            if (is_red(uncle)) {
                parent->colour = LOW_RBTREE_BLACK;
                uncle->colour = LOW_RBTREE_BLACK;
                grand->colour = LOW_RBTREE_RED;
                z = grand;
                continue;
            }
            if (z == parent->left) {
                z = parent;
                rotate_right(root, z);
                parent = z->parent;
            }
            parent->colour = LOW_RBTREE_BLACK;
            grand->colour = LOW_RBTREE_RED;
            rotate_left(root, grand);
        }
    }
    (*root)->colour = LOW_RBTREE_BLACK;
}

// `x` (possibly NULL) carries an extra black; `parent` is its parent. The sibling
// exists whenever x is not the root, because x's side lost one black node.
void delete_fixup(low_rbtree_node **root, low_rbtree_node *x, low_rbtree_node *parent) {
    // A red x ends the loop because painting it black after the loop supplies the missing black.
    // At the root the extra black can simply be dropped, since all paths lose it alike.
    while (x != *root && !is_red(x)) {
        if (x == parent->left) {
            low_rbtree_node *w = parent->right;
            // A red sibling has black children. Rotating it above the parent gives x a black
            // sibling without changing the black counts, so the cases below can assume a black
            // one.
            if (is_red(w)) {
                w->colour = LOW_RBTREE_BLACK;
                parent->colour = LOW_RBTREE_RED;
                rotate_left(root, parent);
                w = parent->right;
            }
            // Painting the sibling red takes one black from its side too, so both sides match
            // again and the shortage moves up to the parent. If the parent is red, the loop ends
            // and it turns black.
            if (!is_red(w->left) && !is_red(w->right)) {
                w->colour = LOW_RBTREE_RED;
                x = parent;
                parent = x->parent;
                continue;
            }
            // Only the nephew nearer to x is red. This rotation makes the farther one red, as the
            // last step requires.
            if (!is_red(w->right)) {
                w->left->colour = LOW_RBTREE_BLACK;
                w->colour = LOW_RBTREE_RED;
                rotate_right(root, w);
                w = parent->right;
            }
            // The sibling takes over the parent's place and colour, and the parent goes down black
            // on the side of x, which supplies the missing black. The far nephew turns black to
            // replace the sibling on its own side.
            w->colour = parent->colour;
            parent->colour = LOW_RBTREE_BLACK;
            w->right->colour = LOW_RBTREE_BLACK;
            rotate_left(root, parent);
            // The tree is balanced now; pointing x at the root makes the final recolouring act on
            // the root, not on the old x.
            x = *root;
            break;
        }
        low_rbtree_node *w = parent->left;
        if (is_red(w)) {
            w->colour = LOW_RBTREE_BLACK;
            parent->colour = LOW_RBTREE_RED;
            rotate_right(root, parent);
            w = parent->left;
        }
        if (!is_red(w->left) && !is_red(w->right)) {
            w->colour = LOW_RBTREE_RED;
            x = parent;
            parent = x->parent;
            continue;
        }
        // On this side the far nephew is the left one.
        if (!is_red(w->left)) {
            w->right->colour = LOW_RBTREE_BLACK;
            w->colour = LOW_RBTREE_RED;
            rotate_left(root, w);
            w = parent->left;
        }
        w->colour = parent->colour;
        parent->colour = LOW_RBTREE_BLACK;
        w->left->colour = LOW_RBTREE_BLACK;
        rotate_right(root, parent);
        x = *root;
        break;
    }
    // x is NULL when the last node of the tree has been removed.
    if (x != nullptr)
        x->colour = LOW_RBTREE_BLACK;
}

}  // namespace

low_rbtree_node *low_rbtree_empty() { return nullptr; }

low_rbtree_node *low_rbtree_first(low_rbtree_node *const *root) {
    if (root == nullptr || *root == nullptr)
        return nullptr;
    return leftmost(*root);
}

low_rbtree_node *low_rbtree_last(low_rbtree_node *const *root, low_rbtree_position *position) {
    if (position == nullptr) {
        TL_FAIL("Pointer to position cannot be NULL.");
        return nullptr;
    }
    low_rbtree_node *last = (root == nullptr || *root == nullptr) ? nullptr : rightmost(*root);
    position->before = last;
    position->after = nullptr;
    return last;
}

low_rbtree_node *low_rbtree_next(low_rbtree_node **iterator) {
    if (iterator == nullptr) {
        TL_FAIL("Pointer on iterator can not be NULL.");
        return nullptr;
    }
    low_rbtree_node *node = *iterator;
    if (node == nullptr)
        return nullptr;
    if (node->right != nullptr) {
        node = leftmost(node->right);
    } else {
        // Without a right subtree, the successor is the first ancestor reached from its left side.
        // Climbing from the greatest node ends above the root, which gives NULL.
        while (node->parent != nullptr && node == node->parent->right)
            node = node->parent;
        node = node->parent;
    }
    *iterator = node;
    return node;
}

low_rbtree_node *low_rbtree_prev(low_rbtree_node **iterator) {
    if (iterator == nullptr) {
        TL_FAIL("Pointer on iterator can not be NULL.");
        return nullptr;
    }
    low_rbtree_node *node = *iterator;
    if (node == nullptr)
        return nullptr;
    if (node->left != nullptr) {
        node = rightmost(node->left);
    } else {
        // Climbs while coming from the left; the first ancestor reached from its right side is the
        // predecessor.
        while (node->parent != nullptr && node == node->parent->left)
            node = node->parent;
        node = node->parent;
    }
    *iterator = node;
    return node;
}

// Later steps overwrite earlier bounds with closer ones. Searching 25 in a tree with root 20 and
// right child 30 sets before to 20, then after to 30, and stops at the empty left child of 30.
low_rbtree_node *low_rbtree_search_step(low_rbtree_position *position, low_rbtree_node **cursor,
                                        int comparison) {
    low_rbtree_node *node = *cursor;
    if (comparison < 0) {
        position->after = node;
        *cursor = node->left;
    } else if (comparison > 0) {
        position->before = node;
        *cursor = node->right;
    } else {
        position->before = node;
        position->after = node;
        *cursor = nullptr;
    }
    return node;
}

low_rbtree_node *low_rbtree_insert_at(low_rbtree_node **root, const low_rbtree_position *position,
                                      low_rbtree_node *node) {
    low_rbtree_node *before = position->before;
    low_rbtree_node *after = position->after;
    // Equal pointers mean either an exact hit or, when both are NULL, a search of an empty tree.
    if (before == after) {
        if (before != nullptr) {
            TL_FAIL("Only one node.");
            return *root;
        }
        if (*root != nullptr) {
            TL_FAIL("Invalid search result.");
            return *root;
        }
        return low_rbtree_link(root, node, nullptr, false);
    }
    // The new key is below all others, so it goes under the smallest node, whose left child must
    // be empty.
    if (before == nullptr) {
        if (after->left != nullptr) {
            TL_FAIL("Invalid search result.");
            return *root;
        }
        return low_rbtree_link(root, node, after, false);
    }
    // Of two in-order neighbours, one has the free slot facing the other. If before has no right
    // child, it lies in the left subtree of after; otherwise after is the leftmost node of
    // before's right subtree and has no left child.
    if (before->right == nullptr) {
        // The search turned left at `after` on its way down to `before`.
        if (after != nullptr && after->left == nullptr) {
            TL_FAIL("Invalid search result.");
            return *root;
        }
        return low_rbtree_link(root, node, before, true);
    }
    if (after == nullptr || after->left != nullptr) {
        TL_FAIL("Invalid search result.");
        return *root;
    }
    return low_rbtree_link(root, node, after, false);
}

low_rbtree_node *low_rbtree_link(low_rbtree_node **root, low_rbtree_node *node, low_rbtree_node *parent,
                                 bool right) {
    low_rbtree_node **slot = parent == nullptr ? root : right ? &parent->right : &parent->left;
    // Linking over an existing subtree would lose it.
    if (*slot != nullptr) {
        TL_FAIL("Invalid search result.");
        return *root;
    }
    // A red leaf leaves the black counts unchanged, so insert_fixup has only a red parent or a red
    // root to repair.
    node->colour = LOW_RBTREE_RED;
    node->left = nullptr;
    node->right = nullptr;
    node->parent = parent;
    *slot = node;
    insert_fixup(root, node);
    // Read again after the fixup, because rotations may have changed the root.
    return *root;
}

void low_rbtree_unlink(low_rbtree_node **root, low_rbtree_node *node) {
    // The colour that disappears from a path, which decides whether a fixup is needed. With two
    // children it is the successor's colour, since the successor leaves its old place and takes
    // over the colour of the node.
    uint8_t removed_colour = node->colour;
    low_rbtree_node *x;
    low_rbtree_node *x_parent;
    if (node->left == nullptr) {
        x = node->right;
        x_parent = node->parent;
        replace_child(root, node, x);
    } else if (node->right == nullptr) {
        x = node->left;
        x_parent = node->parent;
        replace_child(root, node, x);
    } else {
        // Relink the in-order successor into the node's place instead of copying
        // records, so every other node keeps its address.
        low_rbtree_node *successor = leftmost(node->right);
        removed_colour = successor->colour;
        x = successor->right;
        // The successor is the right child itself and keeps its right subtree, so x stays below
        // it. Using the node as x_parent would point the fixup at a node no longer in the tree.
        if (successor->parent == node) {
            x_parent = successor;
        } else {
            x_parent = successor->parent;
            replace_child(root, successor, x);
            successor->right = node->right;
            successor->right->parent = successor;
        }
        replace_child(root, node, successor);
        successor->left = node->left;
        successor->left->parent = successor;
        successor->colour = node->colour;
    }
    // Losing a red node changes no black count. The parent is passed separately because x may be
    // NULL and then cannot lead to it.
    if (removed_colour == LOW_RBTREE_BLACK)
        delete_fixup(root, x, x_parent);
    // With its links cleared the node leads nowhere, so a walk must step on before the node it
    // stands on is unlinked.
    node->left = nullptr;
    node->right = nullptr;
    node->parent = nullptr;
}
