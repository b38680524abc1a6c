/*
 * Checks a red-black tree that stores fixed-size records and orders them by a key at a given
 * offset inside each record. The tests fill trees through a shared record type and comparison
 * function, then compare the in-order walk, the element count and the red-black rules with what
 * the operations should have left. A std::map serves as the reference, once for record addresses
 * and once for the contents after random operations. Elements and trees are released by hand, and
 * the order matters, because destroying a tree that still has unlinked elements is reported as an
 * error.
 */
#include "containers/tl_rbtree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "../low/rbtree_invariants.h"
#include "memory/mem_thin.h"
#include "report_match.h"

namespace tl_rbtree_test {

using containers_test::is_report;
using containers_test::report_of;
using rbtree_test::is_red_black;

namespace {

// The key sits inside the record, after a field that is not part of it.
struct Rec {
    uint32_t tag;
    // With the usual 8-byte alignment of uint64_t this field starts at offset 8, so a tree that
    // took the start of the record for the key would compare the wrong bytes.
    uint64_t key;
    uint32_t payload;
};

// Returns a three-way sign instead of the difference, because the difference of two 64-bit values
// does not fit in an int. Searching for 5 against a stored 10 gives -1, so the search goes left.
int compare_u64(const void *key, const void *record_key) {
    uint64_t a;
    uint64_t b;
    // Copying the bytes makes no assumption about the alignment of the void pointers.
    memcpy(&a, key, sizeof a);
    memcpy(&b, record_key, sizeof b);
    return a < b ? -1 : a > b ? 1 : 0;
}

// The key offset and key size must describe the field that compare_u64 reads, so both come from
// Rec itself. The caller has to destroy the tree.
tl_rbtree_t *make_tree() { return tl_rbtree_create(sizeof(Rec), offsetof(Rec, key), sizeof(uint64_t), compare_u64); }

Rec *rec(low_rbtree_node *node) { return static_cast<Rec *>(tl_rbtree_record(node)); }

// Walks from the first node until low_rbtree_next sets the pointer to null, so the result is in
// tree order and an empty tree gives an empty vector. Comparing it with a sorted list checks
// contents and order at once.
std::vector<uint64_t> keys_of(const tl_rbtree_t *tree) {
    std::vector<uint64_t> keys;
    for (low_rbtree_node *it = tl_rbtree_first(tree); it != nullptr; low_rbtree_next(&it))
        keys.push_back(rec(it)->key);
    return keys;
}

// The last argument asks for a new record when the key is absent. For a key already present the
// stored record comes back, so writing to the result can overwrite earlier data.
Rec *insert(tl_rbtree_t *tree, uint64_t key) { return static_cast<Rec *>(tl_rbtree_find_or_insert(tree, &key, true)); }

}  // namespace

// Ascending keys are the worst case for a tree that does not rebalance: 1000 of them would form a
// chain 1000 nodes deep. The rules are checked after every insertion so that a failure names the
// key that broke them.
TEST(TlRbtreeTest, AscendingInsertsStayRedBlackAndZeroTheRestOfTheRecord) {
    tl_rbtree_t *tree = make_tree();
    std::vector<uint64_t> expected;
    for (uint64_t key = 1; key <= 1000; ++key) {
        Rec *r = insert(tree, key);
        ASSERT_EQ(r->key, key);
        // Only a key is passed to the insertion, so the other fields must come back zeroed.
        ASSERT_EQ(r->tag, 0u);
        ASSERT_EQ(r->payload, 0u);
        r->payload = static_cast<uint32_t>(key * 3);
        expected.push_back(key);
        ASSERT_TRUE(is_red_black(*tl_rbtree_root(tree))) << key;
    }
    // The minimum starts far above any real path length and the maximum at zero, so the first path
    // measured replaces both.
    int shortest = 1 << 30;
    int longest = 0;
    rbtree_test::path_lengths(*tl_rbtree_root(tree), 0, &shortest, &longest);
    // All paths hold the same number of black nodes and no two red nodes follow each other, so the
    // longest path is at most twice the shortest. With 5 black nodes per path, lengths lie between
    // 5 and 10.
    EXPECT_LE(longest, 2 * shortest);
    EXPECT_EQ(keys_of(tree), expected);
    EXPECT_EQ(tl_rbtree_count(tree), 1000u);
    tl_rbtree_destroy(tree);  // a full tree is freed without asserting
}

TEST(TlRbtreeTest, FindOrInsertReturnsTheStoredRecordAndLeavesAbsentKeysAlone) {
    tl_rbtree_t *tree = make_tree();
    Rec *first = insert(tree, 42);
    first->payload = 7;
    // Getting the same address back shows that the second call found the record and did not
    // replace it; the payload of 7 must survive too.
    EXPECT_EQ(insert(tree, 42), first);
    EXPECT_EQ(tl_rbtree_count(tree), 1u);
    EXPECT_EQ(first->payload, 7u);
    uint64_t absent = 43;
    // Passing false turns the call into a pure lookup, so the count below must not move.
    EXPECT_EQ(tl_rbtree_find_or_insert(tree, &absent, false), nullptr);
    EXPECT_EQ(tl_rbtree_count(tree), 1u);
    EXPECT_EQ(keys_of(tree), std::vector<uint64_t>{42});
    EXPECT_FALSE(tl_rbtree_remove_key(tree, &absent));
    EXPECT_EQ(tl_rbtree_record(static_cast<low_rbtree_node *>(nullptr)), nullptr);
    tl_rbtree_destroy(tree);
}

TEST(TlRbtreeTest, RemovingANodeWithTwoChildrenKeepsEveryOtherRecordInPlace) {
    tl_rbtree_t *tree = make_tree();
    // Remembers where each record lives. Callers may hold such pointers, so removing one node has
    // to relink its neighbours and must not copy another record into its place.
    std::map<uint64_t, Rec *> addresses;
    for (uint64_t key = 1; key <= 100; ++key)
        addresses[key] = insert(tree, key);
    // Remove nodes with two children until none has.
    for (int round = 0; round < 40; ++round) {
        // The root of a red-black tree with three or more nodes has two children. Forty removals
        // from 100 keys leave 60, so every round meets the two-child case.
        low_rbtree_node *root = *tl_rbtree_root(tree);
        ASSERT_NE(root->left, nullptr);
        ASSERT_NE(root->right, nullptr);
        // The key is copied out first because it is needed after the removal, when the record no
        // longer belongs to the tree.
        uint64_t key = rec(root)->key;
        tl_rbtree_remove_record(tree, rec(root));
        addresses.erase(key);
        ASSERT_TRUE(is_red_black(*tl_rbtree_root(tree)));
        // The lookups pass false, so a lost key yields null and fails the comparison instead of
        // being inserted again.
        for (const auto &[k, address] : addresses)
            ASSERT_EQ(tl_rbtree_find_or_insert(tree, &k, false), address) << k;
    }
    EXPECT_EQ(tl_rbtree_count(tree), addresses.size());
    tl_rbtree_destroy(tree);
}

TEST(TlRbtreeTest, BoundsFindTheNextKeys) {
    tl_rbtree_t *tree = make_tree();
    for (uint64_t key : {10, 20, 30})
        insert(tree, key);
    struct Case {
        uint64_t key;
        uint64_t lower;  // 0: NULL
        uint64_t upper;
    };
    // The lower bound is the first key not less than the one searched, the upper bound the first
    // key greater. For 20 they are 20 and 30; for 15, which is absent, both are 20. Zero can mean
    // null here because no stored key is zero.
    const Case cases[] = {{5, 10, 10}, {10, 10, 20}, {15, 20, 20}, {20, 20, 30}, {30, 30, 0}, {31, 0, 0}};
    for (const Case &c : cases) {
        low_rbtree_node *lower = tl_rbtree_lower_bound(tree, &c.key);
        low_rbtree_node *upper = tl_rbtree_upper_bound(tree, &c.key);
        EXPECT_EQ(lower ? rec(lower)->key : 0, c.lower) << c.key;
        EXPECT_EQ(upper ? rec(upper)->key : 0, c.upper) << c.key;
    }
    tl_rbtree_destroy(tree);
}

TEST(TlRbtreeTest, RemoveRangeAndRemoveAtWalkInKeyOrder) {
    tl_rbtree_t *tree = make_tree();
    for (uint64_t key = 1; key <= 50; ++key)
        insert(tree, key);
    uint64_t from = 10;
    uint64_t to = 20;
    // The end of the range is excluded: keys 10 to 19 go and 20 stays, which takes the count from
    // 50 to 40.
    tl_rbtree_remove_range(tree, tl_rbtree_lower_bound(tree, &from), tl_rbtree_lower_bound(tree, &to));
    EXPECT_EQ(tl_rbtree_count(tree), 40u);
    EXPECT_TRUE(is_red_black(*tl_rbtree_root(tree)));

    // Remove every even key through the iterator.
    low_rbtree_node *it = tl_rbtree_first(tree);
    while (it != nullptr) {
        // Removal through the iterator moves it on to the following node, so only the other branch
        // advances it. Advancing after a removal as well would skip a key unseen.
        if (rec(it)->key % 2 == 0)
            tl_rbtree_remove_at(tree, &it);
        else
            low_rbtree_next(&it);
    }
    std::vector<uint64_t> expected;
    // Leaves the odd keys outside 10 to 19: five below 10 and fifteen from 21 to 49.
    for (uint64_t key = 1; key <= 50; ++key)
        if (key % 2 != 0 && (key < 10 || key >= 20))
            expected.push_back(key);
    EXPECT_EQ(keys_of(tree), expected);
    EXPECT_TRUE(is_red_black(*tl_rbtree_root(tree)));

    // A null end means up to the last record, so this empties the tree. The later call with two
    // nulls shows that an empty range on an empty tree is accepted.
    tl_rbtree_remove_range(tree, tl_rbtree_first(tree), nullptr);
    EXPECT_EQ(tl_rbtree_count(tree), 0u);
    EXPECT_EQ(tl_rbtree_first(tree), nullptr);
    tl_rbtree_remove_range(tree, nullptr, nullptr);
    tl_rbtree_destroy(tree);
}

TEST(TlRbtreeTest, RandomOperationsMatchAMap) {
    // The fixed seed makes a failing run repeatable.
    std::mt19937 gen(21);
    tl_rbtree_t *tree = make_tree();
    std::map<uint64_t, uint32_t> model;
    for (int step = 0; step < 20000; ++step) {
        // Only 500 different keys over 20000 steps, so hits and misses both come up often.
        uint64_t key = gen() % 500;
        switch (gen() % 4) {
        case 0: {  // insert a whole record at a searched position
            // The descent notes the neighbours of the key in this position, which then tells the
            // insertion where to link the new node.
            low_rbtree_position position{nullptr, nullptr};
            low_rbtree_node *cursor = *tl_rbtree_root(tree);
            while (cursor != nullptr)
                low_rbtree_search_step(&position, &cursor, compare_u64(&key, &rec(cursor)->key));
            // A match leaves both neighbours pointing at the same node, and the insertion is
            // skipped to avoid a duplicate key. The null test matters for an empty tree, where
            // both are null and equal without any match.
            if (position.before != nullptr && position.before == position.after)
                break;
            Rec record{99, key, static_cast<uint32_t>(step)};
            low_rbtree_node *node = tl_rbtree_insert_at(tree, &position, &record);
            ASSERT_EQ(rec(node)->payload, static_cast<uint32_t>(step));
            ASSERT_EQ(rec(node)->tag, 99u);
            model[key] = static_cast<uint32_t>(step);
            break;
        }
        case 1:
            ASSERT_EQ(tl_rbtree_remove_key(tree, &key), model.erase(key) == 1);
            break;
        case 2: {
            auto *r = static_cast<Rec *>(tl_rbtree_find_or_insert(tree, &key, false));
            // Tree and map must agree on whether the key exists before the record found is removed
            // by its address.
            ASSERT_EQ(r != nullptr, model.count(key) == 1);
            if (r != nullptr) {
                ASSERT_EQ(r->payload, model[key]);
                tl_rbtree_remove_record(tree, r);
                model.erase(key);
            }
            break;
        }
        default: {
            Rec *r = insert(tree, key);
            // The map still shows the state before the insertion, so it tells a new record from an
            // old one. An old record keeps its payload, which later steps compare with the map.
            if (model.count(key) == 0) {
                r->payload = static_cast<uint32_t>(step);
                model[key] = r->payload;
            }
            break;
        }
        }
        ASSERT_EQ(tl_rbtree_count(tree), model.size());
        if (step % 101 == 0) {
            ASSERT_TRUE(is_red_black(*tl_rbtree_root(tree)));
        }
    }
    std::vector<uint64_t> expected;
    for (const auto &[k, v] : model)
        expected.push_back(k);
    EXPECT_EQ(keys_of(tree), expected);
    tl_rbtree_destroy(tree);
}

TEST(TlRbtreeTest, DuplicateCopiesRecordsShapeAndColours) {
    tl_rbtree_t *tree = make_tree();
    // Since 101 is prime, the 64 products leave 64 different nonzero remainders in mixed order: 1
    // gives key 7, and 15 gives 105 % 101 = 4.
    for (uint64_t key = 1; key <= 64; ++key)
        insert(tree, key * 7 % 101)->payload = static_cast<uint32_t>(key);
    tl_rbtree_t *copy = tl_rbtree_duplicate(tree);
    EXPECT_EQ(tl_rbtree_count(copy), tl_rbtree_count(tree));
    EXPECT_EQ(tl_rbtree_memory_size(copy), tl_rbtree_memory_size(tree));
    // Walks both trees in step, one pair of nodes at a time. A pair with just one null means the
    // shapes differ.
    std::vector<std::pair<const low_rbtree_node *, const low_rbtree_node *>> pending{
        {*tl_rbtree_root(tree), *tl_rbtree_root(copy)}};
    while (!pending.empty()) {
        auto [a, b] = pending.back();
        pending.pop_back();
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (a == nullptr)
            continue;
        // Equal content at different addresses shows that nodes were copied and not shared.
        ASSERT_NE(a, b);
        ASSERT_EQ(a->colour, b->colour);
        const Rec *ra = static_cast<const Rec *>(tl_rbtree_record(a));
        const Rec *rb = static_cast<const Rec *>(tl_rbtree_record(b));
        ASSERT_EQ(ra->key, rb->key);
        ASSERT_EQ(ra->payload, rb->payload);
        pending.push_back({a->left, b->left});
        pending.push_back({a->right, b->right});
    }
    EXPECT_TRUE(is_red_black(*tl_rbtree_root(copy)));
    tl_rbtree_destroy(tree);
    // The copy stands on its own.
    uint64_t key = 7;
    EXPECT_TRUE(tl_rbtree_remove_key(copy, &key));
    EXPECT_EQ(tl_rbtree_count(copy), 63u);
    tl_rbtree_destroy(copy);
}

TEST(TlRbtreeTest, MemorySizeCountsRecordsAndElementHeaders) {
    // The record is the key alone here, so each element adds 8 bytes of record to its header.
    tl_rbtree_t *tree = tl_rbtree_create_simple(sizeof(uint64_t), compare_u64);
    uwide empty = tl_rbtree_memory_size(tree);
    EXPECT_EQ(empty, sizeof(tl_rbtree_t));
    for (uint64_t key = 0; key < 10; ++key)
        tl_rbtree_find_or_insert(tree, &key, true);
    // Element header: the magic word and the node, with the record right behind.
    EXPECT_EQ(tl_rbtree_memory_size(tree), empty + 10 * (sizeof(uint64_t) + 8 + sizeof(low_rbtree_node)));
    tl_rbtree_destroy(tree);
}

TEST(TlRbtreeTest, MisuseAssertsWithTheModulesMessages) {
    tl_rbtree_t *tree = make_tree();
    insert(tree, 1);
    // The call below passes the last of three entries, so the lookup of a header in front of the
    // record reads the zeroed entries before it.
    Rec fake_element[3] = {};  // zeroed: no element magic word in front of the record
    EXPECT_THAT(report_of([&] { tl_rbtree_create(4, 0, 8, compare_u64); }),
                is_report("Record size must include key size.", "tl_rbtree"));
    // The record is large enough for the key alone, but an offset of 4 plus 8 key bytes ends at
    // 12, past the record size of 8.
    EXPECT_THAT(report_of([&] { tl_rbtree_create(8, 4, 8, compare_u64); }),
                is_report("Record size must include key size.", "tl_rbtree"));
    EXPECT_THAT(report_of([&] { tl_rbtree_remove_at(tree, nullptr); }),
                is_report("p_iterator must not be NULL.", "tl_rbtree"));
    // A pointer to a null iterator is a different mistake from a null pointer to the iterator, and
    // each has its own message.
    low_rbtree_node *end_of_walk = nullptr;
    EXPECT_THAT(report_of([&] { tl_rbtree_remove_at(tree, &end_of_walk); }),
                is_report("Tree element must not be NULL.", "tl_rbtree"));
    EXPECT_THAT(report_of([&] { tl_rbtree_remove_range(tree, nullptr, tl_rbtree_first(tree)); }),
                is_report("If begin is null then end must be null", "tl_rbtree"));
    EXPECT_THAT(report_of([&] { tl_rbtree_remove_record(tree, nullptr); }),
                is_report("Tree element must not be NULL.", "tl_rbtree"));
    EXPECT_THAT(report_of([&] { tl_rbtree_remove_record(tree, &fake_element[2]); }),
                is_report("Tree element magic.", "tl_rbtree"));
    // None of the refused calls may have removed the one real record.
    EXPECT_EQ(tl_rbtree_count(tree), 1u);

    // An element allocated but never linked keeps the count up.
    Rec loose{};
    low_rbtree_node *unlinked = tl_rbtree_new_element(tree, &loose);
    EXPECT_THAT(report_of([&] { tl_rbtree_destroy(tree); }),
                is_report("Must release all elements before destroying tree.", "tl_rbtree"));
    // The tree structure outlives the failed destroy. The count falls to zero with this one
    // element, so the linked record had already been released.
    tl_rbtree_free_element(tree, unlinked);
    EXPECT_EQ(tl_rbtree_count(tree), 0u);
    // The failed destroy stopped before freeing the tree structure, so it is freed directly.
    mem_free(tree);
}

}  // namespace tl_rbtree_test
