// Fixture of the chunklet index object tests: states, an index directory in the
// temporary directory, chunklet hashes spread over the whole hash range, and helpers
// that insert and find one chunklet through a cycle lock.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "engine/sq_states.h"
#include "index/sq_index.h"
#include "index/sq_index_cache.h"
#include "index/sq_index_tree.h"
#include "strathom/lib/index/index_fixture.h"

namespace index_fixture {

using tl_test::ok;
using Hash = std::array<uint8_t, 20>;

// A chunklet hash whose partial hash spreads over the whole 64-bit range.
inline Hash chunklet(uint64_t i) {
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    Hash h{};
    for (int b = 0; b < 8; ++b)
        h[b] = static_cast<uint8_t>(x >> (8 * b));
    h[8] = static_cast<uint8_t>(i);
    return h;
}
inline uint32_t cluster_of(uint64_t i) { return static_cast<uint32_t>(i % 100000 + 1); }

// Matches the cluster given as data.
inline errstack_t *match_cluster(void *data, log_t *, const uint8_t *, uint32_t cluster, uint8_t *matched) {
    *matched = *static_cast<uint32_t *>(data) == cluster ? 1 : 0;
    return nullptr;
}

class IndexObjectTest : public IndexTest {
protected:
    void SetUp() override {
        IndexTest::SetUp();
        states_ = sq_states_create();
        directory_ = dir_ + "/index/";
    }
    void TearDown() override {
        close();
        sq_states_destroy(states_);
        IndexTest::TearDown();
    }
    uint64_t cycle_size() const { return sq_cycle_get_size(settings_); }
    void open(uint32_t mode, uint32_t cycles = 2) {
        ASSERT_TRUE(ok(sq_index_create(&index_, log_, stats_, states_, directory_.c_str(), settings_, mode)));
        ASSERT_TRUE(ok(sq_index_open(index_, log_, cycles * cycle_size(), &created_)));
    }
    void close() {
        if (index_ != nullptr) {
            EXPECT_TRUE(ok(sq_index_destroy(index_, log_)));
        }
        index_ = nullptr;
    }
    void insert(uint64_t i) {
        const Hash h = chunklet(i);
        sq_cycle_lock_t lock{};
        ASSERT_TRUE(ok(sq_index_lock_cycle(index_, log_, h.data(), &lock)));
        ASSERT_TRUE(ok(sq_index_insert(index_, log_, &lock, cluster_of(i), h.data())));
        sq_index_unlock_cycle(index_, log_, &lock);
    }
    bool found(uint64_t i) {
        const Hash h = chunklet(i);
        sq_cycle_lock_t lock{};
        EXPECT_TRUE(ok(sq_index_lock_cycle(index_, log_, h.data(), &lock)));
        uint32_t wanted = cluster_of(i);
        uint8_t matched = 0;
        uint32_t cluster = 0;
        EXPECT_TRUE(ok(sq_index_lookup_full(index_, log_, &lock, nullptr, h.data(), match_cluster, &wanted, &matched,
                                            &cluster)));
        sq_index_unlock_cycle(index_, log_, &lock);
        return matched != 0 && cluster == wanted;
    }
    // Every partial hash owned by the cycle its leaf names, and the tree agrees with
    // the cycles' headers on disk.
    void expect_tree_agrees_with_array() {
        sq_index_tree_t *tree = sq_index_get_tree(index_);
        sq_cycle_t *image = cycle();
        for (uint32_t n = 0; n < sq_index_get_cycle_count(index_); ++n) {
            tl_disk_array_t *array = sq_index_cache_get_context(sq_index_get_cache(index_))->array;
            ASSERT_TRUE(ok(sq_cycle_read(array, log_, stats_, settings_, image, n)));
            EXPECT_EQ(sq_cycle_get_prefix(image), sq_index_tree_get_prefix(tree, n)) << n;
            EXPECT_EQ(sq_cycle_get_mask_bits(image), sq_index_tree_get_mask_bits(tree, n)) << n;
        }
    }

    sq_states *states_ = nullptr;
    std::string directory_;
    sq_index_t *index_ = nullptr;
    bool created_ = false;
};

}  // namespace index_fixture
