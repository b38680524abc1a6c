/*
 * Exercises insert, find, update and delete on B+ trees, first on small trees whose exact contents
 * or node layout are known, then in long random runs compared with an ordered map. Small nodes
 * make a handful of elements enough to cause splits, borrows, merges and the collapse of the root,
 * and root, node and verify inspect the result. In the random part an operation goes to the tree
 * first and then to Model, and the two are compared along the way. Closing and reopening in
 * between shows that the same contents come back from disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib_tellumar_c/storage/bplustree_test_support.h"
#include "support/assert_capture.h"

namespace bplustree_ops_test {

namespace {

using bplustree_test::Bytes;
using bplustree_test::Element;
using bplustree_test::TreeTest;
using tl_test::expect_error;
using tl_test::ok;

using BplusTreeOpsTest = TreeTest;

// Node size giving leaf order `order` for K = 4, U = 0 (internal order the same).
constexpr uint32_t node_size_for_order(uint32_t order) { return order * 16 + 40; }

// A new element gets the greatest serial still present for its key plus one. With 1, 2 and 3
// stored, deleting 3 leaves 2 as the greatest, so 3 is given out again; deleting 1 leaves 3 as the
// greatest, so the next is 4.
TEST_F(BplusTreeOpsTest, SameKeyTakesSerialsInOrderAndLargestDecidesNext) {
    create_and_open(4096, 32, 16);
    EXPECT_EQ(insert_ok(7, 100), 1u);
    EXPECT_EQ(insert_ok(7, 101), 2u);
    EXPECT_EQ(insert_ok(7, 102), 3u);
    EXPECT_EQ(erase_ok(7, 3), 102u);
    EXPECT_EQ(insert_ok(7, 103), 3u);  // the largest went: its number comes again
    EXPECT_EQ(erase_ok(7, 1), 100u);
    EXPECT_EQ(insert_ok(7, 104), 4u);  // a smaller one went: never reused
    EXPECT_EQ(contents(), (std::vector<Element>{{7, 2, 101}, {7, 3, 103}, {7, 4, 104}}));
}

TEST_F(BplusTreeOpsTest, FindReturnsFirstSerialAndAbsentKeyIsNoError) {
    create_and_open(4096, 32, 16);
    insert_ok(5, 50);
    insert_ok(5, 51);
    insert_ok(9, 90);
    Bytes k = key(5);
    block_t kb;
    block_init(&kb, k.data(), k.size());
    Bytes got(16);
    block_t ub;
    block_init(&ub, got.data(), got.size());
    uint32_t serial = 0;
    uint64_t value = 0;
    bool found = false;
    ASSERT_TRUE(ok(bplustree_find(tree_, &kb, log_, &serial, &value, &ub, &found)));
    EXPECT_TRUE(found);
    EXPECT_EQ(serial, 1u);
    EXPECT_EQ(value, 50u);
    EXPECT_EQ(got, user(5));

    Bytes absent = key(6);
    // The key block is pointed at a key between the stored 5 and 9. A miss has to come back as
    // found being false, not as an error and not as the nearest neighbour.
    block_init(&kb, absent.data(), absent.size());
    value = 77;
    ASSERT_TRUE(ok(bplustree_find_value(tree_, &kb, log_, &value, &found)));
    EXPECT_FALSE(found);
    EXPECT_EQ(value, 77u);  // nothing copied

    block_t *last = nullptr;
    ASSERT_TRUE(ok(bplustree_get_last_key(tree_, log_, &last)));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(Bytes(block_address(last), block_address(last) + block_length(last)), key(9));
    // The returned key block belongs to the caller, who has to destroy it.
    block_destroy(last);
}

// A lookup by key and serial finds that one element only: a serial the key's largest
// gave back and a new element took again names the new element.
TEST_F(BplusTreeOpsTest, FindBySerialFindsThatElementOnly) {
    create_and_open(4096, 32, 16);
    insert_ok(5, 50);
    insert_ok(5, 51);
    insert_ok(5, 52);
    erase_ok(5, 3);
    EXPECT_EQ(insert_ok(5, 53), 3u);
    erase_ok(5, 2);
    insert_ok(9, 90);
    // After the steps above key 5 holds serials 1 and 3. The misses cover a gap between serials
    // (5, 2), a serial past the greatest (5, 4), a key between stored keys (6) and a key past the
    // last one (10).
    const struct {
        uint32_t key;
        uint32_t serial;
        bool found;
        uint64_t value;
    } cases[] = {{5, 1, true, 50}, {5, 2, false, 0}, {5, 3, true, 53}, {5, 4, false, 0},
                 {9, 1, true, 90}, {6, 1, false, 0}, {10, 1, false, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " serial " << c.serial);
        Bytes k = key(c.key);
        block_t kb;
        block_init(&kb, k.data(), k.size());
        // A preset that no case expects, so a pass shows that the call wrote the value. Unlike
        // bplustree_find_value, a miss here sets it to 0.
        uint64_t value = 77;
        // Preset to the wrong answer, so that a call which leaves it untouched fails the test.
        bool found = !c.found;
        ASSERT_TRUE(ok(bplustree_find_serial(tree_, &kb, c.serial, log_, &value, &found)));
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(value, c.value);
    }
}

// An empty tree gives success with a null key, so a caller has to test the pointer as well as the
// error.
TEST_F(BplusTreeOpsTest, LastKeyOfEmptyTreeIsNull) {
    create_and_open(4096, 32, 16);
    block_t *last = nullptr;
    ASSERT_TRUE(ok(bplustree_get_last_key(tree_, log_, &last)));
    EXPECT_EQ(last, nullptr);
}

// As signed bytes 0x80 would be -128 and sort before 0x7F. The greater key goes in first, so the
// expected order cannot come from the order of insertion.
TEST_F(BplusTreeOpsTest, KeysCompareAsUnsignedBytes) {
    create_and_open(4096, 32, 0);
    insert_ok(0x80000000u, 1);
    insert_ok(0x7F000000u, 2);
    auto all = contents();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(std::get<0>(all[0]), 0x7F000000u);
    EXPECT_EQ(std::get<0>(all[1]), 0x80000000u);
}

TEST_F(BplusTreeOpsTest, UpdateReplacesUserDataAndAbsentIs231) {
    create_and_open(4096, 32, 16);
    insert_ok(3, 30);
    insert_ok(3, 31);
    Bytes k = key(3);
    Bytes data(16, 0xEE);
    block_t kb, ub;
    block_init(&kb, k.data(), k.size());
    block_init(&ub, data.data(), data.size());
    // Only serial 2 is addressed. The new pattern differs from the data the element was inserted
    // with, and the reopen below makes sure it is read back from the file.
    ASSERT_TRUE(ok(bplustree_update(tree_, &kb, 2, &ub, false, log_)));
    close_and_reopen();

    bplustree_iterator_t *it = nullptr;
    // In reverse a one-key iterator starts at the key's greatest serial, which brings it straight
    // to the updated element 2.
    ASSERT_TRUE(ok(bplustree_iterator_create(tree_, BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_REVERSE, &kb, log_, &it)));
    EXPECT_EQ(bplustree_iterator_get_serial(it), 2u);
    const block_t *got = bplustree_iterator_get_user_data(it);
    EXPECT_EQ(Bytes(block_address(got), block_address(got) + block_length(got)), data);
    bplustree_iterator_destroy(it);

    uint64_t before = tree_->change_count;
    Bytes absent = key(4);
    block_init(&kb, absent.data(), absent.size());
    expect_error(bplustree_update(tree_, &kb, 0, &ub, false, log_), BPLUSTREE_ERROR_NOT_FOUND,
                 {"Couldn't find element to update header in B+ tree."});
    // The change count goes up by one even though the update found nothing, unlike a delete of an
    // absent element, which leaves it alone.
    EXPECT_EQ(tree_->change_count, before + 1);
}

TEST_F(BplusTreeOpsTest, FifthInsertSplitsLeafUnderNewRoot) {
    // 104 bytes is what node_size_for_order gives for order 4: 4 * 16 + 40.
    create_and_open(104, 4, 0);
    ASSERT_EQ(tree_->leaf_order, 4u);
    for (uint32_t n = 1; n <= 4; ++n)
        insert_ok(n * 10, n);
    EXPECT_EQ(tree_->level_count, 1u);
    // With a single level the root is itself the leaf, so this remembers the leaf that is about to
    // be split.
    uint64_t old_leaf = tree_->root;
    insert_ok(50, 5);
    ASSERT_EQ(tree_->level_count, 2u);
    auto r = root();
    ASSERT_EQ(r.elements.size(), 2u);
    // Each root entry repeats the last element of its child, key and serial: 20 for the new left
    // leaf and 50 for the old one.
    EXPECT_EQ(r.elements[0], std::make_pair(20u, 1u));
    EXPECT_EQ(r.elements[1], std::make_pair(50u, 1u));
    EXPECT_EQ(r.children[1], old_leaf);  // the old leaf keeps the upper half
    auto left = node(1, r.children[0]);
    auto right = node(1, r.children[1]);
    EXPECT_EQ(left.elements, (std::vector<std::pair<uint32_t, uint32_t>>{{10, 1}, {20, 1}}));
    EXPECT_EQ(right.elements, (std::vector<std::pair<uint32_t, uint32_t>>{{30, 1}, {40, 1}, {50, 1}}));
    // Index 0 stands for no neighbour, so the chain of leaves ends with 0 on both sides.
    EXPECT_EQ(left.left, 0u);
    EXPECT_EQ(left.right, right.index);
    EXPECT_EQ(right.left, left.index);
    EXPECT_EQ(right.right, 0u);
    EXPECT_EQ(verify(), 5u);
}

// Each key is greater than all before it, so each insert changes the last element of the rightmost
// leaf, and every node above it must follow.
TEST_F(BplusTreeOpsTest, GreatestKeyUpdatesRightEdgeAndDeepTreesVerify) {
    create_and_open(104, 4, 0);
    for (uint32_t n = 1; n <= 200; ++n)
        insert_ok(n, n);
    // Two hundred elements at four per node need at least 50 leaves, then 13, 4 and 1 nodes above
    // them, which makes four levels.
    EXPECT_GE(tree_->level_count, 4u);
    // Every node on the right edge ends with the greatest element.
    uint64_t index = tree_->root;
    for (uint32_t level = tree_->level_count; level >= 1; --level) {
        auto v = node(level, index);
        ASSERT_FALSE(v.elements.empty());
        EXPECT_EQ(v.elements.back(), std::make_pair(200u, 1u)) << "level " << level;
        index = v.children.back();
    }
    EXPECT_EQ(verify(), 200u);
    close_and_reopen();
    EXPECT_EQ(verify(), 200u);
}

TEST_F(BplusTreeOpsTest, ExhaustedSerialsFailWith222AndChangeNothing) {
    create_and_open(104, 4, 0);
    // rebuild places chosen serials directly, as it would take billions of inserts to get there.
    // Key 2 already has the greatest 32-bit serial, and one more would wrap to 0.
    rebuild({{1, 1, 10}, {2, 0xFFFFFFFEu, 20}, {2, 0xFFFFFFFFu, 21}, {3, 1, 30}});
    auto before = contents();
    uint32_t serial = 0;
    // Uses the plain insert, which hands back the error, so the test owns it and destroys it after
    // reading its code and text.
    errstack_t *error = insert(2, 99, &serial);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), BPLUSTREE_ERROR_WRITE);
    EXPECT_EQ(std::string(error->entries[0]), "B+ tree no remaining serial numbers for key 00000002.");
    es_destroy(error);
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(verify(), 4u);
    // Reads the elements again after a reopen, so the refused insert must have left no trace in
    // the file either.
    close_and_reopen();
    EXPECT_EQ(contents(), before);
}

TEST_F(BplusTreeOpsTest, InsertAssertsOnCallerMistakes) {
    create_and_open(4096, 32, 16);
    // The short blocks miss the tree's 32-byte keys and 16-byte user data by a single byte.
    Bytes k = key(1), shortk(31), u = user(1), shortu(15);
    block_t kb, skb, ub, sub;
    block_init(&kb, k.data(), k.size());
    block_init(&skb, shortk.data(), shortk.size());
    block_init(&ub, u.data(), u.size());
    block_init(&sub, shortu.data(), shortu.size());
    uint32_t serial = 0;
    EXPECT_ASSERTION((void)bplustree_insert(tree_, nullptr, &ub, 1, log_, &serial), "Can't insert NULL key value");
    EXPECT_ASSERTION((void)bplustree_insert(tree_, &skb, &ub, 1, log_, &serial),
                     "Key length not the same as the B+ tree's.");
    EXPECT_ASSERTION((void)bplustree_insert(tree_, &kb, nullptr, 1, log_, &serial), "User data required, but is NULL!");
    EXPECT_ASSERTION((void)bplustree_insert(tree_, &kb, &sub, 1, log_, &serial),
                     "User data length not the same as the B+ tree's.");
    EXPECT_ASSERTION((void)bplustree_insert(tree_, &kb, &ub, 1, log_, nullptr), "Serial number pointer NULL.");
}

// Using a detached tree is an error returned to the caller, not an assertion. The same answer
// comes from insert, delete and opening an iterator, and the iterator pointer stays null.
TEST_F(BplusTreeOpsTest, DetachedTreeAnswers203) {
    create_and_open(4096, 32, 0);
    insert_ok(1, 1);
    bplustree_detach(tree_, log_);
    uint32_t serial = 0;
    uint64_t value = 0;
    expect_error(insert(2, 2, &serial), BPLUSTREE_ERROR_NOT_REPAIRED, {"B+ tree not repaired."});
    expect_error(erase(1, 0, &value), BPLUSTREE_ERROR_NOT_REPAIRED, {"B+ tree not repaired."});
    bplustree_iterator_t *it = nullptr;
    expect_error(bplustree_iterator_create(tree_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log_, &it),
                 BPLUSTREE_ERROR_NOT_REPAIRED, {"B+ tree not repaired."});
    EXPECT_EQ(it, nullptr);
}

// ---- Deletion -------------------------------------------------------------------

TEST_F(BplusTreeOpsTest, DeletingOnlyElementEmptiesTreeOnDisk) {
    create_and_open(4096, 32, 0);
    insert_ok(1, 11);
    EXPECT_EQ(erase_ok(1, 0), 11u);
    // Index 0 stands for no root, and an empty tree has no levels at all, not one empty leaf.
    EXPECT_EQ(tree_->root, 0u);
    EXPECT_EQ(tree_->level_count, 0u);
    EXPECT_EQ(tree_->leaf_index, 0u);
    // Reopen without a clean close: the empty header was flushed.
    ASSERT_TRUE(ok(bplustree_reopen(tree_, nullptr, log_)));
    EXPECT_EQ(tree_->root, 0u);
    EXPECT_EQ(tree_->level_count, 0u);
    EXPECT_TRUE(contents().empty());
    // Nothing remembers the serials of a key once its elements are gone, so counting starts at 1
    // again.
    EXPECT_EQ(insert_ok(1, 12), 1u);
}

TEST_F(BplusTreeOpsTest, DeletingAbsentElementChangesNothing) {
    create_and_open(4096, 32, 0);
    insert_ok(1, 11);
    insert_ok(1, 12);
    uint64_t count = tree_->change_count;
    // Preset to something other than 0, because 0 is what a delete reports when it finds nothing.
    uint64_t value = 5;
    // The first miss has the right key but an unused serial, the second an absent key. Both
    // succeed and leave the change count as it was.
    ASSERT_TRUE(ok(erase(1, 3, &value)));
    EXPECT_EQ(value, 0u);
    ASSERT_TRUE(ok(erase(2, 0, &value)));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(tree_->change_count, count);
    EXPECT_EQ(erase_ok(1, 0), 11u);  // serial 0: the key's first element
    EXPECT_EQ(contents(), (std::vector<Element>{{1, 2, 12}}));
}

// Leaf order 8 (minimum 4): rebuild makes leaves of exactly 4 under one root.
class BplusTreeDeleteTest : public TreeTest {
protected:
    // Builds the starting shape of the delete tests: 168-byte nodes of order 8, with each leaf at
    // its minimum of four. One deletion therefore leaves a leaf short, and inserts made beforehand
    // decide which neighbour can lend. The assertions stop a test early if rebuild gives another
    // shape.
    void SetUp() override {
        TreeTest::SetUp();
        create_and_open(node_size_for_order(8), 4, 0);
        std::vector<Element> elements;
        for (uint32_t n = 1; n <= 12; ++n)
            elements.emplace_back(n * 10, 1, n);
        rebuild(elements);  // leaves [10..40] [50..80] [90..120]
        ASSERT_EQ(tree_->level_count, 2u);
        ASSERT_EQ(root().elements.size(), 3u);
    }
    // Reads the root's children as leaves, so it is right only for a tree of exactly two levels.
    std::vector<uint32_t> leaf_sizes() {
        std::vector<uint32_t> sizes;
        for (uint64_t index : root().children)
            sizes.push_back(static_cast<uint32_t>(node(1, index).elements.size()));
        return sizes;
    }
};

// After the delete the middle leaf has 60, 70 and 80 and the right leaf seven elements. The ten
// are shared five and five, so 90 and 100 move over, and the root's entry for the middle leaf
// becomes 100.
TEST_F(BplusTreeDeleteTest, BorrowsFromRightSoBothHoldHalf) {
    insert_ok(130, 13);
    insert_ok(140, 14);
    insert_ok(150, 15);  // right leaf 7
    erase_ok(50, 1);     // middle 3, left has only 4
    EXPECT_EQ(leaf_sizes(), (std::vector<uint32_t>{4, 5, 5}));
    auto r = root();
    EXPECT_EQ(r.elements[1], std::make_pair(100u, 1u));  // the middle leaf's new last key
    EXPECT_EQ(verify(), 14u);
}

// The right leaf has only four and cannot lend. The left one holds 10 to 13, 20, 30 and 40; it
// gives away 30 and 40, which leaves both with five and makes 20 the left leaf's last key.
TEST_F(BplusTreeDeleteTest, BorrowsFromLeftUnderSameParent) {
    insert_ok(11, 0);
    insert_ok(12, 0);
    insert_ok(13, 0);  // left leaf 7
    erase_ok(50, 1);
    EXPECT_EQ(leaf_sizes(), (std::vector<uint32_t>{5, 5, 4}));
    auto r = root();
    EXPECT_EQ(r.elements[0], std::make_pair(20u, 1u));  // the left leaf's new last key
    EXPECT_EQ(verify(), 14u);
}

// Both neighbours are at the minimum of four, so nothing can be lent. The left leaf's four
// elements join the middle one's three, and seven fit into a leaf of order 8.
TEST_F(BplusTreeDeleteTest, MergesLeftIntoRightAndFreesBlock) {
    uint64_t left = root().children[0];
    uint64_t middle = root().children[1];
    erase_ok(50, 1);
    EXPECT_EQ(leaf_sizes(), (std::vector<uint32_t>{7, 4}));
    EXPECT_EQ(root().children[0], middle);  // the surviving node is the right one
    EXPECT_NE(root().children[0], left);
    // The freed leaf was the first in the chain, so the survivor must no longer have a left
    // neighbour.
    EXPECT_EQ(node(1, middle).left, 0u);
    EXPECT_EQ(verify(), 11u);
    close_and_reopen();
    EXPECT_EQ(verify(), 11u);
}

TEST_F(BplusTreeDeleteTest, MergeToOneChildCollapsesRoot) {
    erase_ok(50, 1);  // merge: leaves 7, 4
    erase_ok(90, 1);  // borrow from the left: 5, 4
    // This leaves 10, 20, 30, 40, 60 on the left and 70, 80, 110, 120 on the right. In the loop
    // below, deleting 20 takes the left leaf down to three, and three and four merge into a single
    // leaf of seven.
    erase_ok(100, 1);
    // The first leaf runs short without a left sibling: merged into the right one,
    // which is the root's only child and becomes the root.
    for (uint32_t n : {10u, 20u, 30u, 40u, 110u})
        erase_ok(n, 1);
    EXPECT_EQ(tree_->level_count, 1u);
    auto r = root();
    // The new root was a leaf with a sibling until the merge, so its links on both sides must have
    // been cleared.
    EXPECT_EQ(r.left, 0u);
    EXPECT_EQ(r.right, 0u);
    EXPECT_EQ(contents(), (std::vector<Element>{{60, 1, 6}, {70, 1, 7}, {80, 1, 8}, {120, 1, 12}}));
    EXPECT_EQ(verify(), 4u);
    close_and_reopen();
    EXPECT_EQ(tree_->level_count, 1u);
    EXPECT_EQ(verify(), 4u);
}

// The two leaves that share elements are neighbours in the chain but have different parents.
// Entries therefore change under both parents, and also in the root that joins them.
TEST_F(BplusTreeOpsTest, BorrowsFromLeftAcrossParentBoundary) {
    create_and_open(node_size_for_order(8), 4, 0);
    std::vector<Element> elements;
    for (uint32_t n = 1; n <= 32; ++n)
        elements.emplace_back(n * 10, 1, n);
    rebuild(elements);  // 8 leaves of 4 under two parents of 4 children
    ASSERT_EQ(tree_->level_count, 3u);
    for (uint32_t n : {131u, 132u, 133u})
        insert_ok(n, n);  // the first parent's last leaf: 7 elements
    erase_ok(170, 1);     // the second parent's first leaf: 3, its right sibling only 4
    auto r = root();
    ASSERT_EQ(r.elements.size(), 2u);
    // The lending leaf held 130 to 133, 140, 150 and 160. It gives 150 and 160 to the leaf with
    // three, so 140 becomes the greatest key below the first parent.
    EXPECT_EQ(r.elements[0], std::make_pair(140u, 1u));  // the first parent's new greatest key
    auto second = node(2, r.children[1]);
    EXPECT_EQ(node(1, second.children[0]).elements,
              (std::vector<std::pair<uint32_t, uint32_t>>{{150, 1}, {160, 1}, {180, 1}, {190, 1}, {200, 1}}));
    EXPECT_EQ(verify(), 34u);
}

// The 80 new keys all lie above the fixture's 120, so they are distinct from the stored ones and
// give 92 elements, each with serial 1.
TEST_F(BplusTreeDeleteTest, RandomDeletesKeepStructureUntilEmpty) {
    for (uint32_t n = 121; n <= 200; ++n)
        insert_ok(n, n);
    ASSERT_EQ(tree_->level_count, 3u);
    EXPECT_EQ(verify(), 92u);
    // Delete everything in random order, checking the structure as it shrinks.
    std::vector<uint32_t> keys;
    for (const auto &e : contents())
        keys.push_back(std::get<0>(e));
    // The fixed seed gives the same order on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 random(11);
    std::shuffle(keys.begin(), keys.end(), random);
    uint64_t left = keys.size();
    for (uint32_t n : keys) {
        erase_ok(n, 1);
        --left;
        // Checks after each single delete, so the message names the key whose removal broke the
        // structure.
        ASSERT_EQ(verify(), left) << "after deleting " << n;
    }
    EXPECT_EQ(tree_->root, 0u);
}

// ---- Randomised differential test against std::multimap -------------------------

// Where two element lists first differ, for failure messages.
std::string first_difference(const std::vector<Element> &got, const std::vector<Element> &want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    // Writes one element as key/serial=value, for example 7/2=101, or end when that list has run
    // out. Equal lists give end for both.
    auto text = [](const std::vector<Element> &v, size_t at) {
        if (at >= v.size())
            return std::string("end");
        return std::to_string(std::get<0>(v[at])) + "/" + std::to_string(std::get<1>(v[at])) + "=" +
               std::to_string(std::get<2>(v[at]));
    };
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + ", at " +
           std::to_string(i) + ": tree " + text(got, i) + ", model " + text(want, i);
}

// The expected contents of the tree, kept in the tree's own order of key and then serial. all can
// therefore be compared with contents directly, and the elements of one key lie next to each
// other.
struct Model {
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> elements;

    // Steps back from the first element above key k to reach the greatest serial of k. With (7, 2)
    // and (7, 3) stored the answer for 7 is 4. If the element before belongs to a smaller key, or
    // there is none, the answer is 1.
    uint32_t next_serial(uint32_t k) const {
        auto it = elements.upper_bound({k, 0xFFFFFFFFu});
        if (it == elements.begin())
            return 1;
        --it;
        return it->first.first == k ? it->first.second + 1 : 1;
    }
    std::vector<Element> all() const {
        std::vector<Element> out;
        for (const auto &[ks, v] : elements)
            out.emplace_back(ks.first, ks.second, v);
        return out;
    }
};

class BplusTreeDifferentialTest : public TreeTest {
protected:
    // Thousands of flushes each sync the journal: keep the files in memory when the
    // machine offers a memory file system (each test runs in a process of its own).
    void SetUp() override {
        // With an error code the status query does not throw. If the directory is missing, the
        // checks below fail and the usual temporary directory stays in use.
        std::error_code ignored;
        auto shm = std::filesystem::status("/dev/shm", ignored);
        if (std::filesystem::is_directory(shm) &&
            (shm.permissions() & std::filesystem::perms::others_write) != std::filesystem::perms::none)
            setenv("TMPDIR", "/dev/shm", 1);
        // Runs after the environment is set, so that the base fixture sees the new directory when
        // it prepares its files.
        TreeTest::SetUp();
    }

    // Under the delayed mode a flush may still be skipped: force it as the owner does.
    void flush_now() {
        bplustree_set_flush_mode(tree_, BPLUSTREE_FLUSH_IMMEDIATE);
        uint64_t size = 0;
        ASSERT_TRUE(ok(bplustree_flush(tree_, log_, &size)));
        // Goes back to delayed flushing, the mode the rest of the run depends on.
        bplustree_set_flush_mode(tree_, BPLUSTREE_FLUSH_DELAYED);
    }

    // Applies random inserts and deletes to the tree and the model in step. All choices come from
    // one generator, so a seed repeats a run exactly, and one more draw anywhere changes
    // everything after it.
    void run(uint32_t operations, uint32_t seed) {
        create_and_open(node_size_for_order(6), 4, 0, 64, 16);  // fewer nodes than the tree: evictions
        bplustree_set_flush_mode(tree_, BPLUSTREE_FLUSH_DELAYED);
        std::mt19937_64 random(seed);
        Model model;
        // Starts at 1 because a delete reports 0 when it finds nothing. Each inserted element gets
        // a value of its own, so a delete that removes the wrong one shows up.
        uint64_t next_value = 1;
        uint32_t key_space = 600;
        for (uint32_t op = 1; op <= operations; ++op) {
            uint32_t k = static_cast<uint32_t>(random() % key_space);
            // Inserts win slightly while the tree is small, deletes when it is large.
            bool insert_now = model.elements.size() < 300 ? random() % 100 < 60 : random() % 100 < 45;
            if (insert_now) {
                uint32_t serial = 0;
                ASSERT_TRUE(ok(insert(k, next_value, &serial))) << "op " << op;
                // Must come before the model learns of the new element, since next_serial works
                // from what was stored before the insert.
                ASSERT_EQ(serial, model.next_serial(k)) << "op " << op;
                model.elements[{k, serial}] = next_value++;
            } else {
                uint32_t serial = 0;
                // Serials start at 1, so (k, 0) sorts before all elements of k and the search
                // lands on the key's first one, or on a later key if k is absent.
                auto it = model.elements.lower_bound({k, 0});
                bool exists = it != model.elements.end() && it->first.first == k;
                if (exists && random() % 3 != 0) {
                    // A serial the key really has (not always the first).
                    auto last = model.elements.upper_bound({k, 0xFFFFFFFFu});
                    // The key exists here, so the span is at least 1 and the remainder below is
                    // always defined.
                    auto span = static_cast<uint64_t>(std::distance(it, last));
                    std::advance(it, static_cast<long>(random() % span));
                    // When the first element was picked, one time in four it is asked for as
                    // serial 0, which means the key's first element. Otherwise its real serial is
                    // used.
                    serial = random() % 4 == 0 && it == model.elements.lower_bound({k, 0}) ? 0 : it->first.second;
                } else {
                    // Serial 0, 1 or 2, which may or may not exist, so deletes that find nothing
                    // are tried as well.
                    serial = static_cast<uint32_t>(random() % 3);
                }
                uint64_t value = 0;
                ASSERT_TRUE(ok(erase(k, serial, &value))) << "op " << op;
                auto found = serial == 0 ? model.elements.lower_bound({k, 0}) : model.elements.find({k, serial});
                // The key has to be compared because the search for serial 0 can land on another
                // key: with 5 absent it may stop at (6, 1), which must not count as a match.
                if (found != model.elements.end() && found->first.first == k &&
                    (serial == 0 || found->first.second == serial)) {
                    ASSERT_EQ(value, found->second) << "op " << op;
                    model.elements.erase(found);
                } else {
                    ASSERT_EQ(value, 0u) << "op " << op;
                }
            }
            if (op % 997 == 0) {
                flush_now();
                ASSERT_EQ(verify(), model.elements.size()) << "op " << op;
                ASSERT_TRUE(contents() == model.all())
                    << "op " << op << " " << first_difference(contents(), model.all());
            }
            if (op % 9973 == 0) {
                // Both ways back: a clean close, and a reopen that drops unflushed changes.
                if (op % 2 == 0) {
                    close_and_reopen();
                    // The mode is chosen again for the newly opened tree, so the run goes on with
                    // delayed flushing.
                    bplustree_set_flush_mode(tree_, BPLUSTREE_FLUSH_DELAYED);
                } else {
                    // The reopen drops what was not flushed, so without this flush the file would
                    // lag behind the model.
                    flush_now();
                    ASSERT_TRUE(ok(bplustree_reopen(tree_, nullptr, log_)));
                }
                ASSERT_TRUE(contents() == model.all())
                    << "op " << op << " " << first_difference(contents(), model.all());
                key_space = key_space == 600 ? 60 : 600;  // alternate many duplicates and few
            }
        }
        // The last comparison is made on a tree opened afresh, so it covers what reached the file
        // and not only what was cached.
        flush_now();
        close_and_reopen();
        EXPECT_EQ(verify(), model.elements.size());
        EXPECT_EQ(contents(), model.all());
    }
};

TEST_F(BplusTreeDifferentialTest, RandomInsertsAndDeletesMatchMultimap) { run(200000, 1); }

// Does without the delayed mode, so a reopen needs no flush before it. Small nodes of order 4 and
// very small caches make splits, merges and evictions frequent.
TEST_F(BplusTreeDifferentialTest, ImmediateFlushWithSmallestCaches) {
    create_and_open(node_size_for_order(4), 4, 0, 3, 5);
    std::mt19937 random(5);
    Model model;
    for (uint32_t op = 1; op <= 20000; ++op) {
        uint32_t k = random() % 200;
        if (random() % 100 < 55) {
            uint32_t serial = 0;
            ASSERT_TRUE(ok(insert(k, op, &serial)));
            // The operation number serves as the value. It starts at 1, so it cannot be mistaken
            // for the 0 of a delete that found nothing.
            model.elements[{k, serial}] = op;
        } else {
            uint64_t value = 0;
            // Serial 0 removes the key's first element, which is why the model looks up the first
            // entry at or after (k, 0) and then checks its key.
            ASSERT_TRUE(ok(erase(k, 0, &value)));
            auto it = model.elements.lower_bound({k, 0});
            if (it != model.elements.end() && it->first.first == k) {
                ASSERT_EQ(value, it->second);
                model.elements.erase(it);
            }
        }
        if (op % 1000 == 0) {
            ASSERT_TRUE(ok(bplustree_reopen(tree_, nullptr, log_)));  // every change was flushed
            ASSERT_TRUE(contents() == model.all())
                    << "op " << op << " " << first_difference(contents(), model.all());
            ASSERT_EQ(verify(), model.elements.size());
        }
    }
}

}  // namespace

}  // namespace bplustree_ops_test
