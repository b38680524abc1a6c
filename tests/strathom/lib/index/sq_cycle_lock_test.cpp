/*
 * Checks a lock object that binds its holder to one cycle cache and carries what is collected
 * meanwhile: a lookup context, a bucket pointer and a list of stale hash and cluster pairs. A
 * zeroed lock counts as unlocked, so init must come before the other calls, and release ends its
 * use. The tests share a fixture with one Disk mode cache for cycle 7 and one lock.
 */
#include "index/sq_cycle_lock.h"

#include <gtest/gtest.h>

#include <array>

#include "containers/array.h"
#include "support/assert_capture.h"

namespace sq_cycle_lock_test {

namespace {

// Bytes count up from the seed: seed 1 gives 01, 02, 03 up to 10 in hex.
std::array<uint8_t, 16> chunklet_hash(uint8_t seed) {
    std::array<uint8_t, 16> h{};
    for (uint8_t i = 0; i < 16; ++i)
        h[i] = static_cast<uint8_t>(seed + i);
    return h;
}

class CycleLockTest : public ::testing::Test {
protected:
    // The lock points at the cache, so a lock that a test left held is released before the cache
    // is destroyed.
    void TearDown() override {
        if (sq_cycle_lock_is_locked(&lock_))
            sq_cycle_lock_release(&lock_);
        sq_cycle_cache_destroy(cycle_);
    }
    sq_cycle_cache_t *cycle_ = sq_cycle_cache_create(SQ_CACHE_MODE_DISK, 7, 0, 0);
    sq_cycle_lock_t lock_{};
};

TEST_F(CycleLockTest, LockedStateFollowsTheCycle) {
    EXPECT_FALSE(sq_cycle_lock_is_locked(nullptr));
    EXPECT_FALSE(sq_cycle_lock_is_locked(&lock_));
    sq_cycle_lock_init(&lock_, cycle_);
    EXPECT_TRUE(sq_cycle_lock_is_locked(&lock_));
    EXPECT_EQ(sq_cycle_lock_get_cycle_number(&lock_), 7u);
    EXPECT_EQ(sq_cycle_lock_get_lookup_context(&lock_)->hash, 0u);
    // Valid magics without a cycle count as unlocked.
    lock_.cycle = nullptr;
    EXPECT_FALSE(sq_cycle_lock_is_locked(&lock_));
    EXPECT_ASSERTION(sq_cycle_lock_release(&lock_), "Cycle lock object must be locked.");
    // The pointer is put back so that the real release below finds a complete lock.
    lock_.cycle = cycle_;
    sq_cycle_lock_release(&lock_);
    EXPECT_FALSE(sq_cycle_lock_is_locked(&lock_));
    // Release overwrites the magic, so a released lock can be told from a held one.
    EXPECT_EQ(lock_.magic1, SQ_CYCLE_LOCK_DEAD1);
    EXPECT_ASSERTION(sq_cycle_lock_init(&lock_, nullptr), "Cycle cache must not be NULL.");
}

TEST_F(CycleLockTest, StalePairs) {
    sq_cycle_lock_init(&lock_, cycle_);
    const auto a = chunklet_hash(1);
    const auto b = chunklet_hash(2);
    EXPECT_FALSE(sq_cycle_lock_has_stale(&lock_, a.data(), 5));
    EXPECT_ASSERTION(sq_cycle_lock_remove_stale(&lock_, a.data(), 5), "Cycle lock contains no stale entries.");
    // Duplicates are kept: a twice and b once make three entries.
    sq_cycle_lock_add_stale(&lock_, a.data(), 5);
    sq_cycle_lock_add_stale(&lock_, a.data(), 5);
    sq_cycle_lock_add_stale(&lock_, b.data(), 5);
    EXPECT_EQ(array_get_length(sq_cycle_lock_get_stale_entries(&lock_)), 3u);
    const auto *first = static_cast<const sq_index_entry_t *>(array_get(sq_cycle_lock_get_stale_entries(&lock_), 0));
    // An entry keeps the first eight of the sixteen hash bytes, read as a little-endian number.
    EXPECT_EQ(first->hash, 0x0807060504030201u);
    EXPECT_EQ(first->cluster, 5u);
    // One call removes both copies of a, and the result 1 agrees with the single entry left, that
    // of b.
    EXPECT_EQ(sq_cycle_lock_remove_stale(&lock_, a.data(), 5), 1u);
    EXPECT_FALSE(sq_cycle_lock_has_stale(&lock_, a.data(), 5));
    EXPECT_TRUE(sq_cycle_lock_has_stale(&lock_, b.data(), 5));
    // Hash and cluster must both match.
    EXPECT_FALSE(sq_cycle_lock_has_stale(&lock_, b.data(), 6));
    // The list still holds b, so the message differs from the one for an empty list.
    EXPECT_ASSERTION(sq_cycle_lock_remove_stale(&lock_, a.data(), 5), "Cycle lock does not contain stale entry.");
}

TEST_F(CycleLockTest, BucketIsSetOnce) {
    sq_cycle_lock_init(&lock_, cycle_);
    uint8_t bucket[512];
    EXPECT_EQ(sq_cycle_lock_get_bucket(&lock_), nullptr);
    sq_cycle_lock_set_bucket(&lock_, bucket);
    EXPECT_EQ(sq_cycle_lock_get_bucket(&lock_), bucket);
    // Even the same pointer is refused the second time.
    EXPECT_ASSERTION(sq_cycle_lock_set_bucket(&lock_, bucket), "Cycle lock bucket can only be set once.");
}

}  // namespace

}  // namespace sq_cycle_lock_test
