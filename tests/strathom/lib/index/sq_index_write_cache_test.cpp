/*
 * Checks how the index write cache of one cycle takes additions and deletions, answers lookups and
 * decides that it is full. The fixture builds a cache for cycle 3, and the tests question it
 * through one helper whose answer is found, absent or undetermined. Additions and deletions draw
 * on the same capacity, and a reset empties the counts while the old entries stay findable until
 * later additions overwrite them. Expected capacities come from a Mersenne Twister written out
 * here, so they do not depend on the code under test.
 */
#include "index/sq_index_write_cache.h"

#include <gtest/gtest.h>


#include "strathom/lib/index/index_fixture.h"
#include "support/assert_capture.h"

namespace sq_index_write_cache_test {

namespace {

using index_fixture::IndexTest;
using tl_test::ok;

// First output of the reference MT19937 seeded by array with {high, low} words.
uint32_t mt_first_draw(uint32_t high, uint32_t low) {
    uint32_t mt[624];
    mt[0] = 19650218u;
    for (uint32_t i = 1; i < 624; ++i)
        mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i;
    const uint32_t key[2] = {high, low};
    uint32_t i = 1, j = 0;
    // One round per state word, with j alternating between the two key words. i wraps to 1, not 0,
    // so the last word is first copied to mt[0], which the round for mt[1] reads as its
    // predecessor.
    for (int k = 624; k > 0; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1664525u)) + key[j] + j;
        if (++i >= 624) {
            mt[0] = mt[623];
            i = 1;
        }
        if (++j >= 2)
            j = 0;
    }
    // Starts at i = 2: the 624 rounds above cover 623 positions and end one past their start.
    for (int k = 623; k > 0; --k) {
        mt[i] = (mt[i] ^ ((mt[i - 1] ^ (mt[i - 1] >> 30)) * 1566083941u)) - i;
        if (++i >= 624) {
            mt[0] = mt[623];
            i = 1;
        }
    }
    mt[0] = 0x80000000u;
    // The first word of the first regeneration, tempered.
    uint32_t y = (mt[0] & 0x80000000u) | (mt[1] & 0x7FFFFFFFu);
    // The first output depends on words 0, 1 and 397 alone, so the rest of the state need not be
    // regenerated.
    uint32_t x = mt[397] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
    x ^= x >> 11;
    x ^= (x << 7) & 0x9D2C5680u;
    x ^= (x << 15) & 0xEFC60000u;
    return x ^ (x >> 18);
}

// Matches every candidate cluster; counts the calls.
errstack_t *match_any(void *data, log_t *, const uint8_t *, uint32_t, uint8_t *matched) {
    ++*static_cast<int *>(data);
    *matched = 1;
    return nullptr;
}

class WriteCacheTest : public IndexTest {
protected:
    void SetUp() override {
        IndexTest::SetUp();
        sq_index_write_cache_create(&cache_, settings_, 3);
    }
    void TearDown() override {
        sq_index_write_cache_destroy(&cache_);
        IndexTest::TearDown();
    }
    // Result code of a lookup of `hash`; `*cluster` gets the cluster.
    uint32_t lookup(uint64_t hash, uint32_t *cluster = nullptr) {
        // Preset to a value none of the tests expects, so a lookup that leaves the result unset
        // cannot pass.
        uint32_t result = 99;
        uint32_t found = 0;
        EXPECT_TRUE(ok(sq_index_write_cache_lookup(&cache_, log_, hash, nullptr, match_any, &calls_, stats_, &result,
                                                   &found)));
        if (cluster != nullptr)
            *cluster = found;
        return result;
    }
    sq_index_write_cache_t cache_{};
    int calls_ = 0;
};

}  // namespace

TEST_F(WriteCacheTest, CapacitiesAreDrawnPerCycle) {
    EXPECT_EQ(sq_index_write_cache_largest_capacity(settings_), 1820u);
    for (uint32_t cycle : {0u, 1u, 2u, 1000u, 123456u}) {
        // N = base + r - 1 with r = 1 + floor(draw / 2^32 x (base + 1)).
        const double draw = mt_first_draw(0, cycle + 1);
        // The extremes give the bounds below: draw 0 makes r = 1 and n = 910, the highest draw
        // makes r = 911 and n = 1820.
        const auto r = 1 + static_cast<uint32_t>(draw / 4294967296.0 * 911);
        const uint16_t n = sq_index_write_cache_capacity(settings_, cycle);
        EXPECT_EQ(n, 910 + r - 1) << cycle;
        EXPECT_GE(n, 910u);
        EXPECT_LE(n, 1820u);
        EXPECT_EQ(n, sq_index_write_cache_capacity(settings_, cycle));
    }
    // The capacity follows from settings and cycle, so a second cache for cycle 3 must match the
    // fixture's.
    sq_index_write_cache_t other;
    sq_index_write_cache_create(&other, settings_, 3);
    EXPECT_EQ(other.capacity, cache_.capacity);
    EXPECT_EQ(sq_index_write_cache_memory_size(&other), other.capacity * 12u + 32u);
    sq_index_write_cache_destroy(&other);
}

TEST_F(WriteCacheTest, DeletingAPendingNewEntry) {
    sq_index_write_cache_add(&cache_, 7, 0x70);
    sq_index_write_cache_add(&cache_, 8, 0x80);
    sq_index_write_cache_delete(&cache_, 7, 0x70);
    EXPECT_EQ(sq_index_write_cache_new_count(&cache_), 1u);
    EXPECT_EQ(sq_index_write_cache_get_new(&cache_, 0).cluster, 8u);  // the last moved into the hole
    EXPECT_EQ(sq_index_write_cache_deleted_count(&cache_), 1u);
    EXPECT_EQ(lookup(0x70), SQ_INDEX_LOOKUP_ABSENT);
    sq_index_write_cache_delete(&cache_, 7, 0x70);
    EXPECT_EQ(sq_index_write_cache_deleted_count(&cache_), 1u);  // recorded once
    EXPECT_TRUE(sq_index_write_cache_is_deleted(&cache_, 7, 0x70));
    // The deletion record is matched by cluster and hash together, unlike the lookup, which has no
    // cluster to compare.
    EXPECT_FALSE(sq_index_write_cache_is_deleted(&cache_, 9, 0x70));
    // A deletion with another cluster still answers "not present".
    EXPECT_EQ(lookup(0x70), SQ_INDEX_LOOKUP_ABSENT);
    uint32_t cluster = 0;
    EXPECT_EQ(lookup(0x80, &cluster), SQ_INDEX_LOOKUP_FOUND);
    EXPECT_EQ(cluster, 8u);
    EXPECT_EQ(lookup(0x90), SQ_INDEX_LOOKUP_UNDETERMINED);
    // Two absent answers and one found count as hits; the undetermined one does not.
    EXPECT_EQ(stat(SQ_STAT_WRITE_CACHE_HITS), 3);
}

TEST_F(WriteCacheTest, RecentlyWrittenEntriesStayReadable) {
    sq_index_write_cache_add(&cache_, 1, 0x10);
    sq_index_write_cache_add(&cache_, 2, 0x20);
    sq_index_write_cache_reset(&cache_);
    EXPECT_EQ(sq_index_write_cache_total_count(&cache_), 0u);
    EXPECT_EQ(sq_index_write_cache_new_entries(&cache_), nullptr);
    uint32_t cluster = 0;
    EXPECT_EQ(lookup(0x20, &cluster), SQ_INDEX_LOOKUP_FOUND);
    EXPECT_EQ(cluster, 2u);
    sq_index_write_cache_add(&cache_, 3, 0x30);  // overwrites slot 0
    // Undetermined, not absent: losing a slot to a newer entry says nothing about whether the hash
    // is in the index.
    EXPECT_EQ(lookup(0x10), SQ_INDEX_LOOKUP_UNDETERMINED);
    // Deleting a recently written entry blanks its slot.
    sq_index_write_cache_delete(&cache_, 2, 0x20);
    EXPECT_EQ(cache_.entries[1].cluster, 0u);
    // The deletion itself is now pending, so the answer is a definite absent although the slot is
    // blank.
    EXPECT_EQ(lookup(0x20), SQ_INDEX_LOOKUP_ABSENT);
}

TEST_F(WriteCacheTest, FullnessAndMisuse) {
    const uint32_t n = cache_.capacity;
    // Leaves two slots free. Clusters start at 1 because 0 is SQ_CLUSTER_NONE, which add rejects.
    for (uint32_t i = 0; i + 2 < n; ++i)
        sq_index_write_cache_add(&cache_, i + 1, i);
    EXPECT_FALSE(sq_index_write_cache_is_full(&cache_));
    EXPECT_TRUE(sq_index_write_cache_has_room(&cache_, 1));
    EXPECT_FALSE(sq_index_write_cache_has_room(&cache_, 2));
    // Matches no entry, so it frees nothing and its record takes a slot: with n = 910, 908
    // additions and this make 909.
    sq_index_write_cache_delete(&cache_, 99999, 0xFFFF);
    EXPECT_TRUE(sq_index_write_cache_is_full(&cache_));  // one free slot left
    sq_index_write_cache_add(&cache_, 5, 5);
    EXPECT_ASSERTION(sq_index_write_cache_add(&cache_, 6, 6), "Cache is already full.");
    // The cache is full here as well, so this message shows that the cluster is checked before the
    // room.
    EXPECT_ASSERTION(sq_index_write_cache_add(&cache_, 0, 6), "Can't add SQ_CLUSTER_NONE.");
    EXPECT_ASSERTION(sq_index_write_cache_get_new(&cache_, n), "Entry number too high.");
    EXPECT_ASSERTION(sq_index_write_cache_check(nullptr), "Index write cache is NULL.");
}

}  // namespace sq_index_write_cache_test
