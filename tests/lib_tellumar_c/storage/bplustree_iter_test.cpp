/*
 * Checks B+ tree iterators against small trees whose contents are known element by element. The
 * main fixture builds a three-element tree; its tests open iterators with make, read one position
 * with at or a whole traversal with walk, and change the tree either through the iterator or
 * behind its back. The later tests use leaves of at most four elements, so that stepping crosses
 * leaf boundaries, rebalanced leaves and one damaged leaf. An iterator's position may be read only
 * while it is not at its end, and iterators are destroyed before the fixture is torn down.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib_tellumar_c/storage/bplustree_test_support.h"
#include "support/assert_capture.h"

namespace bplustree_iter_test {

namespace {

using bplustree_test::Bytes;
using bplustree_test::Element;
using bplustree_test::key_number;
using bplustree_test::TreeTest;
using tl_test::expect_error;
using tl_test::ok;

constexpr uint32_t A = 0x41000000;
constexpr uint32_t B = 0x42000000;
constexpr uint32_t C = 0x43000000;

using Visit = std::pair<uint32_t, uint32_t>;  // key number, serial

// Tree A(1) A(2) B(1), values 11, 12, 21.
class BplusTreeIteratorTest : public TreeTest {
protected:
    // A is inserted twice and so takes serials 1 and 2, while B takes serial 1. C stays out of the
    // tree, which lets tests use it as an absent key above everything stored.
    void SetUp() override {
        TreeTest::SetUp();
        create_and_open(4096, 8, 4);
        insert_ok(A, 11);
        insert_ok(A, 12);
        insert_ok(B, 21);
    }
    // The iterators are destroyed before the base teardown runs, because they were opened on the
    // base fixture's tree. A test that uses make must not destroy the result itself, or it would
    // be destroyed twice.
    void TearDown() override {
        for (auto *it : iterators_)
            bplustree_iterator_destroy(it);
        TreeTest::TearDown();
    }

    // A null k passes a null key block, so the iterator starts without a key. Otherwise the key
    // bytes sit in a local buffer that is gone once this returns. A failed create is recorded as a
    // test failure and the caller gets null.
    bplustree_iterator_t *make(uint32_t style, uint32_t direction, const uint32_t *k = nullptr) {
        Bytes kbytes = k == nullptr ? Bytes() : key(*k);
        block_t kb;
        block_init(&kb, kbytes.empty() ? nullptr : kbytes.data(), kbytes.size());
        bplustree_iterator_t *it = nullptr;
        EXPECT_TRUE(ok(bplustree_iterator_create(tree_, style, direction, k == nullptr ? nullptr : &kb, log_, &it)));
        // Only real iterators are kept, so TearDown has no null to destroy after a failed create.
        if (it != nullptr)
            iterators_.push_back(it);
        return it;
    }
    // Gives the current position as a pair that tests can compare directly. The iterator must not
    // be at its end, where reading the serial asserts.
    static Visit at(const bplustree_iterator_t *it) {
        return {key_number(block_address(bplustree_iterator_get_key(it))), bplustree_iterator_get_serial(it)};
    }
    // Collects positions up to the end and leaves the iterator there. One that starts at its end
    // gives an empty list.
    std::vector<Visit> walk(bplustree_iterator_t *it) {
        std::vector<Visit> out;
        while (!bplustree_iterator_at_end(it)) {
            out.push_back(at(it));
            // A failed step can leave the iterator where it was, so without the break the loop
            // could record the same element for ever.
            if (!ok(bplustree_iterator_next(it, log_))) {
                ADD_FAILURE();
                break;
            }
        }
        return out;
    }

    std::vector<bplustree_iterator_t *> iterators_;
};

TEST_F(BplusTreeIteratorTest, StylesVisitTheirElements) {
    struct Case {
        uint32_t style, direction;
        const uint32_t *key;
        std::vector<Visit> expected;
    };
    // With A1, A2 and B1 stored, the key only sets where an ALL iteration begins: B gives B1
    // alone, and C, above every key, gives nothing. DISTINCT_KEYS passes over A2. ONE_KEY stays
    // inside its key, and in reverse it starts from the greatest serial, A2 before A1. An absent
    // key is an empty walk, not an error.
    const Case cases[] = {
        {BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, {{A, 1}, {A, 2}, {B, 1}}},
        {BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, &B, {{B, 1}}},
        {BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, &C, {}},
        {BPLUSTREE_ITERATE_DISTINCT_KEYS, BPLUSTREE_FORWARD, nullptr, {{A, 1}, {B, 1}}},
        {BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_FORWARD, &A, {{A, 1}, {A, 2}}},
        {BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_REVERSE, &A, {{A, 2}, {A, 1}}},
        {BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_REVERSE, &B, {{B, 1}}},
        {BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_FORWARD, &C, {}},
        {BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_REVERSE, &C, {}},
    };
    for (const auto &c : cases) {
        bplustree_iterator_t *it = make(c.style, c.direction, c.key);
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(walk(it), c.expected) << "style " << c.style << " direction " << c.direction;
    }
}

TEST_F(BplusTreeIteratorTest, AccessorsCopyTheElement) {
    bplustree_iterator_t *it = make(BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, &B);
    EXPECT_EQ(bplustree_iterator_get_value(it), 21u);
    EXPECT_EQ(bplustree_iterator_get_tree(it), tree_);
    const block_t *data = bplustree_iterator_get_user_data(it);
    EXPECT_EQ(Bytes(block_address(data), block_address(data) + block_length(data)), user(B));
}

// Stepping back in the distinct style enters the previous key at its greatest serial, so B1 leads
// to A2 and not to A1. The next step back leaves key A altogether, passing over A1, and reaches
// the end.
TEST_F(BplusTreeIteratorTest, DistinctStepsBackToPreviousKeysLast) {
    bplustree_iterator_t *it = make(BPLUSTREE_ITERATE_DISTINCT_KEYS, BPLUSTREE_FORWARD, &B);
    ASSERT_EQ(at(it), Visit(B, 1));
    ASSERT_TRUE(ok(bplustree_iterator_previous(it, log_)));
    EXPECT_EQ(at(it), Visit(A, 2));
    ASSERT_TRUE(ok(bplustree_iterator_previous(it, log_)));
    EXPECT_TRUE(bplustree_iterator_at_end(it));
}

// An iterator remembers its position by key and serial, so it can still step after its element was
// deleted by someone else. From the vanished A1 the next greater element is A2.
TEST_F(BplusTreeIteratorTest, StepAfterOuterDeleteLandsOnNextGreater) {
    bplustree_iterator_t *it = make(BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD);
    ASSERT_EQ(at(it), Visit(A, 1));
    EXPECT_EQ(erase_ok(A, 1), 11u);
    ASSERT_TRUE(ok(bplustree_iterator_next(it, log_)));
    EXPECT_EQ(at(it), Visit(A, 2));
    // Backward after a vanished element also lands on the next greater one.
    bplustree_iterator_t *back = make(BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, &B);
    // Both C elements are inserted after the iterator was opened on B1, and the step below must
    // still find C1.
    insert_ok(C, 31);
    insert_ok(C, 32);
    ASSERT_TRUE(ok(bplustree_iterator_next(back, log_)));
    ASSERT_EQ(at(back), Visit(C, 1));
    erase_ok(C, 1);
    // C1 is gone, so stepping back goes to C2, the next greater element, and not to B1, the one
    // before.
    ASSERT_TRUE(ok(bplustree_iterator_previous(back, log_)));
    EXPECT_EQ(at(back), Visit(C, 2));
}

TEST_F(BplusTreeIteratorTest, RefreshReportsWhetherItMoved) {
    bplustree_iterator_t *it = make(BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD);
    // Starts as true so that the false below proves that refresh wrote it.
    bool moved = true;
    ASSERT_TRUE(ok(bplustree_iterator_refresh(it, log_, &moved)));
    EXPECT_FALSE(moved);
    // A change elsewhere in the tree does not count as a move: the iterator's own element A1 is
    // still present.
    insert_ok(C, 31);
    ASSERT_TRUE(ok(bplustree_iterator_refresh(it, log_, &moved)));
    EXPECT_FALSE(moved);
    EXPECT_EQ(at(it), Visit(A, 1));
    // Now the element under the iterator goes, so refresh has to settle on A2 and load that
    // element's value, 12 instead of 11.
    erase_ok(A, 1);
    ASSERT_TRUE(ok(bplustree_iterator_refresh(it, log_, &moved)));
    EXPECT_TRUE(moved);
    EXPECT_EQ(at(it), Visit(A, 2));
    EXPECT_EQ(bplustree_iterator_get_value(it), 12u);
}

// C1 is the next greater element after the deleted B1, but it has another key, so a one-key
// iterator must end there instead of moving on to it.
TEST_F(BplusTreeIteratorTest, RefreshOfOneKeyIteratorEndsWhenKeyIsGone) {
    bplustree_iterator_t *it = make(BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_FORWARD, &B);
    erase_ok(B, 1);
    insert_ok(C, 31);
    bool moved = false;
    ASSERT_TRUE(ok(bplustree_iterator_refresh(it, log_, &moved)));
    EXPECT_TRUE(moved);
    EXPECT_TRUE(bplustree_iterator_at_end(it));
}

TEST_F(BplusTreeIteratorTest, DeleteThroughIterator) {
    bplustree_iterator_t *it = make(BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD);
    uint64_t value = 0;
    // Deleting hands back the removed value and already moves the iterator on, from A1 to A2. A
    // step right after it would pass over an element.
    ASSERT_TRUE(ok(bplustree_iterator_delete(it, false, log_, &value)));
    EXPECT_EQ(value, 11u);
    EXPECT_EQ(at(it), Visit(A, 2));
    ASSERT_TRUE(ok(bplustree_iterator_next(it, log_)));
    EXPECT_EQ(at(it), Visit(B, 1));
    ASSERT_TRUE(ok(bplustree_iterator_delete(it, true, log_, &value)));  // the last element
    EXPECT_EQ(value, 21u);
    EXPECT_TRUE(bplustree_iterator_at_end(it));
    EXPECT_EQ(contents(), (std::vector<Element>{{A, 2, 12}}));
}

// The iterator still stands on A1, which was deleted behind its back. Deleting through it must
// succeed, report 0 in place of the preset 5, and leave A2 alone although that is the next
// element.
TEST_F(BplusTreeIteratorTest, DeleteOfVanishedElementDoesNothing) {
    bplustree_iterator_t *it = make(BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD);
    erase_ok(A, 1);
    uint64_t value = 5;
    ASSERT_TRUE(ok(bplustree_iterator_delete(it, false, log_, &value)));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(contents(), (std::vector<Element>{{A, 2, 12}, {B, 1, 21}}));
}

TEST_F(BplusTreeIteratorTest, DeleteWithStyleStepSkipsRestOfKey) {
    insert_ok(A, 13);
    bplustree_iterator_t *it = make(BPLUSTREE_ITERATE_DISTINCT_KEYS, BPLUSTREE_FORWARD);
    uint64_t value = 0;
    // The true asks for a step in the iterator's own style. After A1 is removed, the distinct
    // style moves past A2 and A3 to B1, and both of those stay in the tree.
    ASSERT_TRUE(ok(bplustree_iterator_delete(it, true, log_, &value)));
    EXPECT_EQ(value, 11u);
    EXPECT_EQ(at(it), Visit(B, 1));
    // Without the style step a one-key iterator moves to the key's next element.
    bplustree_iterator_t *one = make(BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_FORWARD, &A);
    ASSERT_TRUE(ok(bplustree_iterator_delete(one, false, log_, &value)));
    EXPECT_EQ(value, 12u);
    EXPECT_EQ(at(one), Visit(A, 3));
    // A3 was the last element of key A, so the iterator ends although B1 is still stored.
    ASSERT_TRUE(ok(bplustree_iterator_delete(one, false, log_, &value)));
    EXPECT_TRUE(bplustree_iterator_at_end(one));
    EXPECT_EQ(contents(), (std::vector<Element>{{B, 1, 21}}));
}

// Caller mistakes stop with an assertion and its message instead of returning an error. Each call
// breaks one rule at a time, so that the expected message can come only from that rule.
TEST_F(BplusTreeIteratorTest, MisuseAsserts) {
    bplustree_iterator_t *it = nullptr;
    Bytes k = key(A);
    // Four bytes against the tree's eight-byte keys.
    Bytes shortk(4);
    block_t kb, skb;
    block_init(&kb, k.data(), k.size());
    block_init(&skb, shortk.data(), shortk.size());
    EXPECT_ASSERTION((void)bplustree_iterator_create(tree_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_REVERSE, nullptr, log_,
                                                     &it),
                     "Reverse iteration is only certian to work with single key style.");
    // An unknown direction gets the same message as a reverse iteration over all keys.
    EXPECT_ASSERTION((void)bplustree_iterator_create(tree_, BPLUSTREE_ITERATE_ALL, 2, nullptr, log_, &it),
                     "Reverse iteration is only certian to work with single key style.");
    EXPECT_ASSERTION((void)bplustree_iterator_create(tree_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log_,
                                                     nullptr),
                     "Passed null reference to return iterator.");
    EXPECT_ASSERTION((void)bplustree_iterator_create(tree_, 4, BPLUSTREE_FORWARD, nullptr, log_, &it),
                     "Invalid iteration style");
    EXPECT_ASSERTION((void)bplustree_iterator_create(tree_, BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_FORWARD, nullptr,
                                                     log_, &it),
                     "1 key iteration needs a key!");
    EXPECT_ASSERTION((void)bplustree_iterator_create(tree_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, &skb, log_, &it),
                     "Provided key does not match tree key width!");

    // Key C is absent, so this iterator is at its end from the start and each call that needs a
    // current element must assert.
    bplustree_iterator_t *done = make(BPLUSTREE_ITERATE_ONE_KEY, BPLUSTREE_FORWARD, &C);
    ASSERT_TRUE(bplustree_iterator_at_end(done));
    bool moved = false;
    uint64_t value = 0;
    EXPECT_ASSERTION((void)bplustree_iterator_next(done, log_), "Shouldn't be at end, but it is.");
    EXPECT_ASSERTION((void)bplustree_iterator_previous(done, log_), "Shouldn't be at end, but it is.");
    EXPECT_ASSERTION((void)bplustree_iterator_refresh(done, log_, &moved), "Shouldn't be at end, but it is.");
    EXPECT_ASSERTION((void)bplustree_iterator_delete(done, false, log_, &value), "Shouldn't be at end, but it is.");
    EXPECT_ASSERTION((void)bplustree_iterator_get_serial(done), "Shouldn't be at end, but it is.");
    // The null result pointer is tried on an iterator with a current element, otherwise the check
    // for the end could be what fires.
    bplustree_iterator_t *live = make(BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD);
    EXPECT_ASSERTION((void)bplustree_iterator_refresh(live, log_, nullptr), "Passed null pointer for was updated.");
    EXPECT_ASSERTION(bplustree_iterator_check(nullptr, TL_CHECK_LIGHT, false), "Null iterator.");
    EXPECT_ASSERTION(bplustree_iterator_check(live, 5, false), "Invalid check_strength 5");
}

using BplusTreeIteratorLeaves = TreeTest;

// Many elements over many small leaves: iterating crosses leaf boundaries, also
// after deletes that rebalance the leaves under the iterator.
TEST_F(BplusTreeIteratorLeaves, WalksAcrossLeavesWhileDeleting) {
    create_and_open(104, 4, 0, 3, 5);  // 4 elements per node
    for (uint32_t n = 1; n <= 120; ++n)
        insert_ok(n % 40, n);  // keys 0..39, three serials each
    bplustree_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(bplustree_iterator_create(tree_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log_, &it)));
    uint32_t visited = 0;
    uint32_t deleted = 0;
    uint32_t last_key = 0;
    while (!bplustree_iterator_at_end(it)) {
        uint32_t k = key_number(block_address(bplustree_iterator_get_key(it)));
        // Equal keys are allowed because the serials of one key follow each other; only a step
        // down to a smaller key is wrong.
        EXPECT_GE(k, last_key);
        last_key = k;
        ++visited;
        // Only the else branch calls next, since deletion already moves to the following element.
        // That is why the count still reaches 120: each deleted element was visited once before it
        // went.
        if (bplustree_iterator_get_serial(it) == 2) {
            uint64_t value = 0;
            ASSERT_TRUE(ok(bplustree_iterator_delete(it, false, log_, &value)));
            ++deleted;
        } else {
            ASSERT_TRUE(ok(bplustree_iterator_next(it, log_)));
        }
    }
    // This suite has no list of iterators to clean up, so each one is destroyed by hand.
    bplustree_iterator_destroy(it);
    EXPECT_EQ(visited, 120u);
    EXPECT_EQ(deleted, 40u);
    EXPECT_EQ(verify(), 80u);
    // Distinct keys: one visit per key.
    ASSERT_TRUE(ok(bplustree_iterator_create(tree_, BPLUSTREE_ITERATE_DISTINCT_KEYS, BPLUSTREE_FORWARD, nullptr,
                                             log_, &it)));
    uint32_t keys = 0;
    while (!bplustree_iterator_at_end(it)) {
        // Only serial 2 was deleted, so each key still has 1 and 3, and a distinct walk stops on
        // the first of them.
        EXPECT_EQ(bplustree_iterator_get_serial(it), 1u);
        ++keys;
        ASSERT_TRUE(ok(bplustree_iterator_next(it, log_)));
    }
    bplustree_iterator_destroy(it);
    EXPECT_EQ(keys, 40u);
}

// A right neighbour whose first key is smaller than the leaf's last: 211.
TEST_F(BplusTreeIteratorLeaves, OutOfOrderNeighbourIsCorruption) {
    create_and_open(104, 4, 0);
    for (uint32_t n = 1; n <= 5; ++n)
        insert_ok(n * 10, n);  // leaves [10 20] [30 40 50]
    auto r = root();
    tl_cache_reference_t *ref = nullptr;
    bplustree_node_t *right = nullptr;
    // Level 1 is the leaf level, and children[1] is the leaf holding 30, 40 and 50. The reference
    // belongs to this test until it is released below.
    ASSERT_TRUE(ok(bplustree_node_get(tree_, 1, r.children[1], log_, &ref, &right)));
    // Damage the cached copy only (never flushed: the node stays unmodified).
    bplustree_element_t *first = bplustree_node_first(right);
    // Zeroing the four key bytes turns 30 into 0, which is smaller than 20, the last key of the
    // left leaf.
    block_mem_fill(block_address(&first->key), 4, 0);
    bplustree_node_release(ref);

    bplustree_iterator_t *it = nullptr;
    ASSERT_TRUE(ok(bplustree_iterator_create(tree_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr, log_, &it)));
    // The iterator opens on 10, and this step stays inside the left leaf. The following one
    // crosses into the damaged leaf and compares 20 with 0.
    ASSERT_TRUE(ok(bplustree_iterator_next(it, log_)));  // 20
    expect_error(bplustree_iterator_next(it, log_), BPLUSTREE_ERROR_CORRUPT,
                 {"B+ Tree elements with different keys out of order.", "B+ tree corruption detected."});
    EXPECT_EQ(key_number(block_address(bplustree_iterator_get_key(it))), 20u);  // stayed where it was
    bplustree_iterator_destroy(it);
    bplustree_empty_caches(tree_, log_);  // drop the damaged copy before the close
}

}  // namespace

}  // namespace bplustree_iter_test
