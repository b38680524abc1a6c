/*
 * Tests an intrusive red-black tree whose nodes sit inside the caller's items. A search walks down
 * step by step and yields a position, the pair of neighbours around the key, which an insert then
 * uses to link the node. The `Tree` helper owns the items and joins search, insert and unlink,
 * while the shared invariant checks confirm colours, black heights and parent links after changes.
 * Positions that do not fit the tree have to be refused with an assertion.
 */
#include "low/low_rbtree.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "../containers/report_match.h"
#include "rbtree_invariants.h"

namespace low_rbtree_test {

using containers_test::is_report;
using containers_test::report_of;
using rbtree_test::is_red_black;

namespace {

struct Item {
    low_rbtree_node node;  // first, so a node pointer is the item's address
    int key;
};

// The cast holds because `node` is the first member, so node and item share one address.
int key_of(const low_rbtree_node *node) { return reinterpret_cast<const Item *>(node)->key; }

// Feeds the three-way comparison to the step function until the cursor runs out. A miss leaves the
// neighbours in the position, a hit leaves the same node on both sides: with 10, 20 and 30 in the
// tree, 15 gives (10, 20) and 20 gives (20, 20).
low_rbtree_position search(low_rbtree_node *root, int key) {
    low_rbtree_position position{nullptr, nullptr};
    low_rbtree_node *cursor = root;
    while (cursor != nullptr)
        low_rbtree_search_step(&position, &cursor, key < key_of(cursor) ? -1 : key > key_of(cursor) ? 1 : 0);
    return position;
}

// The null test is needed because an empty tree yields two null pointers, which are equal but no
// hit.
bool found(const low_rbtree_position &p) { return p.before != nullptr && p.before == p.after; }

std::vector<int> walk_forward(low_rbtree_node *root) {
    std::vector<int> keys;
    low_rbtree_node *it = low_rbtree_first(&root);
    for (; it != nullptr; low_rbtree_next(&it))
        keys.push_back(key_of(it));
    return keys;
}

std::vector<int> walk_backward(low_rbtree_node *root) {
    std::vector<int> keys;
    // Not read here, but `low_rbtree_last` asserts when it is given no position.
    low_rbtree_position position;
    low_rbtree_node *it = low_rbtree_last(&root, &position);
    for (; it != nullptr; low_rbtree_prev(&it))
        keys.push_back(key_of(it));
    return keys;
}

// Owns the items of one tree.
struct Tree {
    low_rbtree_node *root = low_rbtree_empty();
    // Each item has its own heap allocation, so changes to the map never move a node that the tree
    // links to.
    std::map<int, std::unique_ptr<Item>> items;

    // The key must be absent: a duplicate would make the search return a hit, and inserting at a
    // hit asserts.
    Item *insert(int key) {
        low_rbtree_position position = search(root, key);
        auto item = std::make_unique<Item>();
        item->key = key;
        low_rbtree_node *new_root = low_rbtree_insert_at(&root, &position, &item->node);
        EXPECT_EQ(new_root, root);
        // Taken before the move below, which leaves `item` null.
        Item *raw = item.get();
        items[key] = std::move(item);
        return raw;
    }
    void unlink(int key) {
        // Unlinking comes first, because erasing destroys the node that neighbours still point to.
        low_rbtree_unlink(&root, &items.at(key)->node);
        items.erase(key);
    }
};

}  // namespace

TEST(LowRbtreeTest, AscendingInsertsKeepTheTreeRedBlackAndBalanced) {
    Tree tree;
    std::vector<int> expected;
    for (int key = 1; key <= 1000; ++key) {
        tree.insert(key);
        expected.push_back(key);
        ASSERT_TRUE(is_red_black(tree.root)) << "after inserting " << key;
    }
    // Larger than any path here, so the first leaf reached replaces it.
    int shortest = 1 << 30;
    int longest = 0;
    rbtree_test::path_lengths(tree.root, 0, &shortest, &longest);
    // Equal black counts on all paths and no two reds in a row mean that the longest path can at
    // most alternate colours, twice the length of an all-black one.
    EXPECT_LE(longest, 2 * shortest);
    EXPECT_LE(longest, 20);  // 2 log2(1001)
    EXPECT_EQ(walk_forward(tree.root), expected);
    std::vector<int> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(walk_backward(tree.root), reversed);

    // Deleting in ascending order exercises the fix-up on one side all the way.
    for (int key = 1; key <= 1000; ++key) {
        tree.unlink(key);
        ASSERT_TRUE(is_red_black(tree.root)) << "after unlinking " << key;
    }
    EXPECT_EQ(tree.root, nullptr);
}

TEST(LowRbtreeTest, RandomLinksAndUnlinksMatchASetAndKeepNodesInPlace) {
    std::mt19937 gen(11);
    Tree tree;
    std::set<int> model;
    for (int step = 0; step < 20000; ++step) {
        // With 600 keys over 20000 steps, a key is toggled about 33 times on average, so inserts
        // and unlinks mix at a moderate tree size.
        int key = static_cast<int>(gen() % 600);
        low_rbtree_position position = search(tree.root, key);
        if (model.count(key) != 0) {
            ASSERT_TRUE(found(position));
            ASSERT_EQ(position.before, &tree.items.at(key)->node);  // never moved
            tree.unlink(key);
            model.erase(key);
        } else {
            ASSERT_FALSE(found(position));
            tree.insert(key);
            model.insert(key);
        }
        // The check visits the whole tree, so it runs on a sample of steps and once more after the
        // loop.
        if (step % 97 == 0) {
            ASSERT_TRUE(is_red_black(tree.root)) << "step " << step;
        }
    }
    ASSERT_TRUE(is_red_black(tree.root));
    EXPECT_EQ(walk_forward(tree.root), std::vector<int>(model.begin(), model.end()));
}

TEST(LowRbtreeTest, SearchPositionsNameTheNeighbours) {
    Tree tree;
    low_rbtree_position empty = search(tree.root, 5);
    EXPECT_EQ(empty.before, nullptr);
    EXPECT_EQ(empty.after, nullptr);
    Item *a = tree.insert(10);
    Item *b = tree.insert(20);
    Item *c = tree.insert(30);
    struct Case {
        int key;
        Item *before;
        Item *after;
    };
    // Before the smallest key and behind the largest one side is null; the last row is a hit and
    // names the same node twice.
    const Case cases[] = {{5, nullptr, a}, {15, a, b}, {25, b, c}, {35, c, nullptr}, {20, b, b}};
    for (const Case &k : cases) {
        low_rbtree_position p = search(tree.root, k.key);
        EXPECT_EQ(p.before, k.before ? &k.before->node : nullptr) << k.key;
        EXPECT_EQ(p.after, k.after ? &k.after->node : nullptr) << k.key;
    }

    // The position of `low_rbtree_last` appends behind the last node.
    low_rbtree_position tail;
    EXPECT_EQ(low_rbtree_last(&tree.root, &tail), &c->node);
    EXPECT_EQ(tail.before, &c->node);
    EXPECT_EQ(tail.after, nullptr);
    // Linked directly from the stack and unknown to `tree.items`, hence the explicit unlink
    // further down.
    Item d{};
    d.key = 40;
    low_rbtree_insert_at(&tree.root, &tail, &d.node);
    EXPECT_EQ(walk_forward(tree.root), (std::vector<int>{10, 20, 30, 40}));
    EXPECT_TRUE(is_red_black(tree.root));
    low_rbtree_unlink(&tree.root, &d.node);

    // An empty tree and a finished iterator are both a null node pointer; stepping from it returns
    // null and leaves it null.
    low_rbtree_node *none = nullptr;
    EXPECT_EQ(low_rbtree_first(nullptr), nullptr);
    EXPECT_EQ(low_rbtree_first(&none), nullptr);
    EXPECT_EQ(low_rbtree_last(&none, &tail), nullptr);
    EXPECT_EQ(tail.before, nullptr);
    EXPECT_EQ(low_rbtree_next(&none), nullptr);
    EXPECT_EQ(low_rbtree_prev(&none), nullptr);
    EXPECT_EQ(none, nullptr);
}

TEST(LowRbtreeTest, MisuseAssertsWithTheModulesMessages) {
    Tree tree;
    Item *ten = tree.insert(10);
    tree.insert(20);
    Item extra{};
    const low_rbtree_position hit{&ten->node, &ten->node};
    const low_rbtree_position stale_empty{nullptr, nullptr};
    const low_rbtree_position past_child{&ten->node, nullptr};  // 10 already has 20 as right child
    low_rbtree_node *root_copy = tree.root;
    EXPECT_THAT(report_of([&] { low_rbtree_insert_at(&tree.root, &hit, &extra.node); }),
                is_report("Only one node.", "low/low_rbtree"));
    EXPECT_THAT(report_of([&] { low_rbtree_insert_at(&tree.root, &stale_empty, &extra.node); }),
                is_report("Invalid search result.", "low/low_rbtree"));
    EXPECT_THAT(report_of([&] { low_rbtree_insert_at(&tree.root, &past_child, &extra.node); }),
                is_report("Invalid search result.", "low/low_rbtree"));
    EXPECT_THAT(report_of([&] { low_rbtree_link(&tree.root, &extra.node, &ten->node, true); }),
                is_report("Invalid search result.", "low/low_rbtree"));
    EXPECT_THAT(report_of([&] { low_rbtree_last(&root_copy, nullptr); }),
                is_report("Pointer to position cannot be NULL.", "low/low_rbtree"));
    EXPECT_THAT(report_of([&] { low_rbtree_next(nullptr); }),
                is_report("Pointer on iterator can not be NULL.", "low/low_rbtree"));
    EXPECT_THAT(report_of([&] { low_rbtree_prev(nullptr); }),
                is_report("Pointer on iterator can not be NULL.", "low/low_rbtree"));
    // The refused calls must leave links and contents as they were.
    EXPECT_TRUE(is_red_black(tree.root));
    EXPECT_EQ(walk_forward(tree.root), (std::vector<int>{10, 20}));
}

}  // namespace low_rbtree_test
