// Shared fixture of the B+ tree operation and iterator tests: a tree in a temporary
// directory, keys made from numbers, and looks at nodes through the node API.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/errstack.h"
#include "log/log.h"
#include "memory/block.h"
#include "storage/bplustree.h"
#include "support/errstack_checks.h"

namespace bplustree_test {

using Bytes = std::vector<uint8_t>;

// An element as the tests see it: key number, serial, value.
using Element = std::tuple<uint32_t, uint32_t, uint64_t>;

// A K-byte key whose first four bytes are `n` big-endian (so numeric order is key
// order), the rest filled with `fill`.
inline Bytes make_key(uint32_t n, uint32_t width, uint8_t fill = 0) {
    // The four leading bytes are written whatever the width is, so width must be at least 4. The
    // shifts are 24, 16, 8 and 0: n = 0x01020304 with width 6 and fill 0xFF gives 01 02 03 04 FF
    // FF.
    Bytes key(width, fill);
    for (int i = 0; i < 4; ++i)
        key[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return key;
}

// Inverse of make_key for the number alone: it reads four bytes and ignores the fill. Widening
// each byte before the shift keeps a first byte of 0x80 or more out of the sign bit of an int.
inline uint32_t key_number(const uint8_t *key) {
    return (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) | key[3];
}

// Holds one log and at most one open tree per test. key(), user() and whatever builds on them read
// the widths from tree_, so a test has to open a tree before it uses them.
class TreeTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        log_ = log_create(nullptr, nullptr, nullptr);
    }
    // The tree goes first because closing it still needs the log. A null tree_ is skipped, which
    // lets a test close the tree itself as long as it clears the pointer.
    void TearDown() override {
        if (tree_ != nullptr) {
            EXPECT_TRUE(tl_test::ok(bplustree_close(tree_, log_, nullptr)));
            tree_ = nullptr;
        }
        log_destroy(log_);
        TempDirTest::TearDown();
    }

    std::string tree_path() const { return path("tree"); }

    // A failed ASSERT returns from this helper only, so the calling test runs on, possibly with
    // tree_ still null.
    void create_and_open(uint32_t node_size, uint32_t key_width, uint32_t user_width, uint32_t leaf_cache = 16,
                         uint32_t internal_cache = 16) {
        uint64_t size = 0;
        ASSERT_TRUE(tl_test::ok(bplustree_create(nullptr, nullptr, tree_path().c_str(), node_size, key_width,
                                                 user_width, nullptr, log_, &size)));
        open(leaf_cache, internal_cache);
    }
    void open(uint32_t leaf_cache = 16, uint32_t internal_cache = 16) {
        ASSERT_TRUE(tl_test::ok(bplustree_open(&tree_, nullptr, nullptr, tree_path().c_str(), 0, leaf_cache,
                                               internal_cache, "test tree", log_)));
        leaf_cache_ = leaf_cache;
        internal_cache_ = internal_cache;
    }
    // tree_ is cleared before the reopen, so that a failed open does not make TearDown close the
    // same tree twice. The cache sizes are those of the last successful open.
    void close_and_reopen() {
        ASSERT_TRUE(tl_test::ok(bplustree_close(tree_, log_, nullptr)));
        tree_ = nullptr;
        open(leaf_cache_, internal_cache_);
    }

    Bytes key(uint32_t n) const { return make_key(n, tree_->key_width); }
    // User data follows from the key number, so it can be recomputed instead of stored. Bytes wrap
    // at 256: n = 40 starts with 280 - 256 = 24, then 25, 26 and so on. A user width of 0 gives an
    // empty vector.
    Bytes user(uint32_t n) const {
        Bytes data(tree_->user_data_width);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(n * 7 + i);
        return data;
    }

    // The blocks point into k and u, which are named locals so that their bytes last through the
    // call. A tree without user data gets a null block pointer, not a block of length 0. The error
    // is returned unchecked, so a test can also expect a failure.
    errstack_t *insert(uint32_t n, uint64_t value, uint32_t *serial) {
        Bytes k = key(n);
        Bytes u = user(n);
        block_t kb, ub;
        block_init(&kb, k.data(), k.size());
        block_init(&ub, u.empty() ? nullptr : u.data(), u.size());
        return bplustree_insert(tree_, &kb, u.empty() ? nullptr : &ub, value, log_, serial);
    }
    uint32_t insert_ok(uint32_t n, uint64_t value) {
        uint32_t serial = 0;
        EXPECT_TRUE(tl_test::ok(insert(n, value, &serial)));
        return serial;
    }
    // The element is addressed by key and serial together, so the caller keeps the serial that
    // insert gave out.
    errstack_t *erase(uint32_t n, uint32_t serial, uint64_t *value) {
        Bytes k = key(n);
        block_t kb;
        block_init(&kb, k.data(), k.size());
        return bplustree_delete(tree_, &kb, serial, log_, value);
    }
    uint64_t erase_ok(uint32_t n, uint32_t serial) {
        uint64_t value = 0;
        EXPECT_TRUE(tl_test::ok(erase(n, serial, &value)));
        return value;
    }

    // Bulk load (key, serial, value) in order through the rebuild steps.
    void rebuild(const std::vector<Element> &elements) {
        // Begin, adds and end must run in this order. Serials come from the caller here, while
        // insert reports one back. A failed add leaves the function before the end step.
        bplustree_rebuild_begin(tree_);
        for (const auto &[n, serial, value] : elements) {
            Bytes k = key(n);
            Bytes u = user(n);
            block_t kb, ub;
            block_init(&kb, k.data(), k.size());
            block_init(&ub, u.empty() ? nullptr : u.data(), u.size());
            ASSERT_TRUE(tl_test::ok(bplustree_rebuild_add(tree_, &kb, u.empty() ? nullptr : &ub, serial, value, log_)));
        }
        ASSERT_TRUE(tl_test::ok(bplustree_rebuild_end(tree_, log_)));
    }

    // Every element in order, through a forward ALL iterator.
    std::vector<Element> contents() {
        std::vector<Element> out;
        bplustree_iterator_t *it = nullptr;
        EXPECT_TRUE(tl_test::ok(bplustree_iterator_create(tree_, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, nullptr,
                                                          log_, &it)));
        if (it == nullptr)
            return out;
        while (!bplustree_iterator_at_end(it)) {
            out.emplace_back(key_number(block_address(bplustree_iterator_get_key(it))),
                             bplustree_iterator_get_serial(it), bplustree_iterator_get_value(it));
            // A failed step ends the loop, since the iterator may not have moved on. The elements
            // gathered so far are still returned, next to the recorded failure.
            errstack_t *error = bplustree_iterator_next(it, log_);
            if (error != nullptr) {
                EXPECT_TRUE(tl_test::ok(error));
                break;
            }
        }
        bplustree_iterator_destroy(it);
        return out;
    }

    uint64_t verify() {
        uint64_t count = 0;
        EXPECT_TRUE(tl_test::ok(bplustree_verify(tree_, log_, &count)));
        return count;
    }

    // A node's (key number, serial) pairs, and its links.
    struct NodeView {
        uint64_t index = 0, left = 0, right = 0;
        uint32_t level = 0;
        // Runs parallel to children: entry i of both comes from the same node element.
        std::vector<std::pair<uint32_t, uint32_t>> elements;
        std::vector<uint64_t> children;
    };
    // Copies everything out while the cache reference is held, so the view stays usable after the
    // release. If the node can't be fetched, the default view with no elements comes back.
    NodeView node(uint32_t level, uint64_t index) {
        NodeView view;
        tl_cache_reference_t *ref = nullptr;
        bplustree_node_t *n = nullptr;
        EXPECT_TRUE(tl_test::ok(bplustree_node_get(tree_, level, index, log_, &ref, &n)));
        if (n == nullptr)
            return view;
        view.index = n->index;
        view.left = n->left;
        view.right = n->right;
        view.level = n->level;
        for (bplustree_element_t *e = bplustree_node_first(n); e != nullptr; e = bplustree_node_next(n, e)) {
            view.elements.emplace_back(key_number(block_address(&e->key)), e->serial);
            view.children.push_back(e->value);
        }
        bplustree_node_release(ref);
        return view;
    }
    // The level count doubles as the root's level number: with a count of 3, the root is fetched
    // at level 3.
    NodeView root() { return node(tree_->level_count, tree_->root); }

    log_t *log_ = nullptr;
    bplustree_t *tree_ = nullptr;
    uint32_t leaf_cache_ = 16;
    uint32_t internal_cache_ = 16;
};

}  // namespace bplustree_test
