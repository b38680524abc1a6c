/*
 * Exercises a hash table with fixed-size keys and values in both of its kinds: one closes the gap
 * after a removal by shifting entries back, the other leaves a deleted mark in the bucket. Small
 * helpers build tables with 8-byte keys and values and pick keys by home bucket, so a test can lay
 * out a known chain of collisions and then check exact bucket indexes. Tests loop over both kinds
 * where the behaviour should agree and name one kind where it depends on shifting or marks. Some
 * tests write the count or the bitmaps directly to reach damaged states; they leave out the
 * invariant check afterwards, since it would fail or mean nothing there.
 */
#include "containers/hash_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "bits/tl_bitmap.h"
#include "containers/array.h"
#include "hash/cityhash.h"
#include "report_match.h"
#include "text/rope.h"

namespace hash_table_test {

using containers_test::is_report;
using containers_test::report_of;

namespace {

constexpr uint32_t KINDS[] = {HASH_TABLE_LINEAR, HASH_TABLE_MARKED};

// Has to match the hash and the reduction the table uses, because tests predict bucket indexes
// from it. If the table chooses buckets differently, the layouts built from these keys no longer
// hold.
uwide home_of(uint64_t key, uwide buckets) { return tl_cityhash64(&key, sizeof key) % buckets; }

// The first `n` keys at or above `from` whose home bucket is `home`.
std::vector<uint64_t> keys_with_home(uwide home, uwide buckets, size_t n, uint64_t from = 1) {
    std::vector<uint64_t> keys;
    // Walks consecutive keys and keeps about one in `buckets`, so two keys for one of 8 buckets
    // take about 16 tries. `home` must be below `buckets`; otherwise no key ever matches and the
    // loop does not end.
    for (uint64_t k = from; keys.size() < n; k++)
        if (home_of(k, buckets) == home)
            keys.push_back(k);
    return keys;
}

// The caller owns the table and destroys it. Expected is a capacity in entries, not a bucket
// count: 6 gives 8 buckets in the linear kind.
hash_table_t *u64_table(uint32_t kind, uwide expected) {
    return hash_table_create(kind, expected, sizeof(uint64_t), sizeof(uint64_t));
}

// True means the key was already there and its value was replaced; false means a new entry.
bool insert(hash_table_t *t, uint64_t key, uint64_t value) { return hash_table_insert(t, &key, &value); }

// Points at the value inside the table, directly behind the key, or is null for an absent key.
// Read it before the next change to the table: growth or a shifting removal can move the entry.
uint64_t *find(const hash_table_t *t, uint64_t key) { return static_cast<uint64_t *>(hash_table_find(t, &key)); }

// For an absent key the result is the bucket count, one past the last valid index, so compare it
// before using it as a bucket.
uwide index_of(const hash_table_t *t, uint64_t key) { return hash_table_find_index(t, &key); }

// Between operations: count below the bucket count, the occupied bits counted right,
// no bucket both occupied and marked deleted.
void expect_invariants(const hash_table_t *t) {
    // At least one bucket stays unoccupied, which is what lets a linear probe for an absent key
    // stop at a gap.
    EXPECT_LT(t->count, t->buckets);
    // New keys trigger growth when the count reaches the capacity, so a capacity below the bucket
    // count leaves a gap even in a table filled to its limit.
    EXPECT_GT(t->buckets, t->capacity);
    EXPECT_EQ(tl_bitmap_count_set(t->occupied), t->count);
    // Only the marked kind has this bitmap; for the linear kind the pointer is null.
    if (t->deleted != nullptr) {
        for (uwide i = 0; i < t->buckets; i++)
            EXPECT_FALSE(tl_bitmap_test_bit(t->occupied, i) && tl_bitmap_test_bit(t->deleted, i)) << i;
    }
}

}  // namespace

TEST(HashTableTest, BucketCountsForCapacities) {
    struct Case {
        uint32_t kind;
        uwide capacity;
        uwide buckets;
    };
    // The linear counts follow capacity * 4/3 rounded up, with at least one bucket: 4 gives 5.33,
    // so 6, and 100 gives 133.3, so 134. The marked counts go on to the next prime where that
    // number is above 1 and not prime itself: 4 becomes 5, 6 becomes 7, 134 becomes 137.
    const Case cases[] = {
        {HASH_TABLE_LINEAR, 0, 1},   {HASH_TABLE_MARKED, 0, 1},   {HASH_TABLE_LINEAR, 1, 2},
        {HASH_TABLE_MARKED, 1, 2},   {HASH_TABLE_LINEAR, 2, 3},   {HASH_TABLE_LINEAR, 3, 4},
        {HASH_TABLE_MARKED, 3, 5},   {HASH_TABLE_LINEAR, 4, 6},   {HASH_TABLE_MARKED, 4, 7},
        {HASH_TABLE_LINEAR, 100, 134}, {HASH_TABLE_MARKED, 100, 137},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hash_table_bucket_count(c.kind, c.capacity), c.buckets) << c.kind << " " << c.capacity;

    hash_table_t *linear = u64_table(HASH_TABLE_LINEAR, 100);
    hash_table_t *marked = u64_table(HASH_TABLE_MARKED, 100);
    EXPECT_EQ(hash_table_buckets(linear), 134u);
    EXPECT_EQ(hash_table_buckets(marked), 137u);
    EXPECT_EQ(marked->deleted != nullptr, true);
    EXPECT_EQ(linear->deleted, nullptr);
    hash_table_destroy(linear);
    hash_table_destroy(marked);
}

TEST(HashTableTest, EmptyTableGrowsOnSecondAndThirdKey) {
    // Indexed by the number of keys held, with the empty table first. The third key doubles the
    // capacity from 2 to 4, which gives 6 linear or 7 marked buckets.
    const uwide linear_buckets[] = {2, 2, 3, 6};
    const uwide marked_buckets[] = {2, 2, 3, 7};
    for (uint32_t kind : KINDS) {
        const uwide *expected = kind == HASH_TABLE_LINEAR ? linear_buckets : marked_buckets;
        hash_table_t *t = u64_table(kind, 0);
        // An expected size of 0 is raised to a capacity of 1, hence two buckets from the start.
        EXPECT_EQ(t->capacity, 1u);
        EXPECT_EQ(hash_table_buckets(t), expected[0]);
        const uwide capacities[] = {1, 2, 4};
        for (uint64_t k = 1; k <= 3; k++) {
            // The first key fits the capacity of 1. The second and the third each find the count
            // equal to the capacity, so the table grows before it stores them.
            EXPECT_FALSE(insert(t, k, k * 10));
            EXPECT_EQ(t->capacity, capacities[k - 1]);
            EXPECT_EQ(hash_table_buckets(t), expected[k]);
            expect_invariants(t);
        }
        for (uint64_t k = 1; k <= 3; k++)
            ASSERT_NE(find(t, k), nullptr);
        EXPECT_EQ(*find(t, 3), 30u);
        hash_table_destroy(t);
    }
}

TEST(HashTableTest, InsertReplacesAndAddKeeps) {
    for (uint32_t kind : KINDS) {
        hash_table_t *t = u64_table(kind, 0);
        EXPECT_FALSE(insert(t, 7, 1));
        // Present key: replaced, no growth although the count reached the capacity.
        EXPECT_TRUE(insert(t, 7, 2));
        EXPECT_EQ(*find(t, 7), 2u);
        EXPECT_EQ(t->capacity, 1u);
        EXPECT_EQ(hash_table_count(t), 1u);

        uint64_t key = 7, value = 3;
        // The result has the opposite sense to insert: add returns true when it stored the key and
        // false when the key was present and its old value was kept.
        EXPECT_FALSE(hash_table_add(t, &key, &value));
        EXPECT_EQ(*find(t, 7), 2u);
        key = 8;
        EXPECT_TRUE(hash_table_add(t, &key, &value));
        EXPECT_EQ(*find(t, 8), 3u);
        EXPECT_EQ(t->capacity, 2u);  // the add grew the table as an insert does
        EXPECT_EQ(hash_table_count(t), 2u);
        hash_table_destroy(t);
    }
}

TEST(HashTableTest, InsertBoundedNeverGrows) {
    for (uint32_t kind : KINDS) {
        // A capacity of 2 has 3 buckets, so the refusal further down comes from the capacity limit
        // and not from a lack of buckets.
        hash_table_t *t = u64_table(kind, 2);
        uint64_t key = 1, value = 10;
        // Preset to the opposite of the expected answer, so the check shows that the call wrote
        // it.
        bool existed = true;
        EXPECT_TRUE(hash_table_insert_bounded(t, &key, &value, &existed));
        EXPECT_FALSE(existed);
        key = 2;
        EXPECT_TRUE(hash_table_insert_bounded(t, &key, &value, &existed));
        EXPECT_FALSE(existed);
        // Full: an existing key is replaced, a new one refused.
        key = 1;
        value = 11;
        EXPECT_TRUE(hash_table_insert_bounded(t, &key, &value, &existed));
        EXPECT_TRUE(existed);
        EXPECT_EQ(*find(t, 1), 11u);
        key = 3;
        // Set to true again because the flag must be written as false even when the key is
        // refused.
        existed = true;
        EXPECT_FALSE(hash_table_insert_bounded(t, &key, &value, &existed));
        EXPECT_FALSE(existed);
        EXPECT_EQ(find(t, 3), nullptr);
        EXPECT_EQ(hash_table_count(t), 2u);
        EXPECT_EQ(t->capacity, 2u);
        hash_table_destroy(t);
    }
}

TEST(HashTableTest, InsertGetIndexAfterGrowth) {
    for (uint32_t kind : KINDS) {
        hash_table_t *t = u64_table(kind, 0);
        for (uint64_t k = 1; k <= 40; k++) {
            uint64_t value = k + 100;
            // This start value would fail the range check below, so a call that left the index
            // unwritten is noticed.
            uwide index = UWIDE_MAX;
            // The table starts with a capacity of 1 and grows several times in this loop. The
            // index must name the bucket after any growth the same call caused, since one from the
            // smaller table could point elsewhere.
            EXPECT_FALSE(hash_table_insert_get_index(t, &k, &value, &index));
            ASSERT_LT(index, hash_table_buckets(t));
            void *value_at = nullptr;
            auto *entry = static_cast<uint64_t *>(hash_table_entry_at(t, index, &value_at));
            EXPECT_EQ(entry[0], k);
            EXPECT_EQ(*static_cast<uint64_t *>(value_at), k + 100);
        }
        uint64_t k = 5, value = 0;
        uwide index = UWIDE_MAX;
        EXPECT_TRUE(hash_table_insert_get_index(t, &k, &value, &index));
        EXPECT_EQ(index, index_of(t, 5));
        // The index output is optional, and a null pointer is accepted.
        EXPECT_TRUE(hash_table_insert_get_index(t, &k, &value, nullptr));
        hash_table_destroy(t);
    }
}

TEST(HashTableTest, AbsentKeyIndexIsBucketCount) {
    for (uint32_t kind : KINDS) {
        hash_table_t *t = u64_table(kind, 10);
        insert(t, 1, 1);
        EXPECT_EQ(index_of(t, 2), hash_table_buckets(t));
        EXPECT_EQ(find(t, 2), nullptr);
        EXPECT_LT(index_of(t, 1), hash_table_buckets(t));
        hash_table_destroy(t);
    }
}

// A cluster that wraps past the last bucket: removing its head shifts the entries
// whose home lies outside the hole's cyclic range and leaves the others.
TEST(HashTableTest, LinearRemovalShiftsAcrossTheWrap) {
    // Five keys stay below the capacity of 6, so no growth disturbs the planned layout.
    hash_table_t *t = u64_table(HASH_TABLE_LINEAR, 6);  // 8 buckets
    ASSERT_EQ(hash_table_buckets(t), 8u);
    std::vector<uint64_t> at_last = keys_with_home(7, 8, 2);
    uint64_t at_zero = keys_with_home(0, 8, 1, 1000)[0];
    uint64_t at_two = keys_with_home(2, 8, 1, 2000)[0];
    uint64_t at_one = keys_with_home(1, 8, 1, 3000)[0];
    // Buckets: 7 = a (home 7), 0 = b (home 7), 1 = z (home 0), 2 = t (home 2),
    // 3 = o (home 1).
    for (uint64_t k : {at_last[0], at_last[1], at_zero, at_two, at_one})
        insert(t, k, k);
    EXPECT_EQ(index_of(t, at_last[0]), 7u);
    EXPECT_EQ(index_of(t, at_last[1]), 0u);
    EXPECT_EQ(index_of(t, at_zero), 1u);
    EXPECT_EQ(index_of(t, at_two), 2u);
    EXPECT_EQ(index_of(t, at_one), 3u);

    EXPECT_TRUE(hash_table_remove(t, &at_last[0]));
    // The second removal must report false: the bucket has been refilled by the shift, so a lookup
    // that trusted the old position would find another key there.
    EXPECT_FALSE(hash_table_remove(t, &at_last[0]));
    // b and z move back across the wrap, t stays at its home, o moves past it into
    // the hole z left.
    EXPECT_EQ(index_of(t, at_last[1]), 7u);
    EXPECT_EQ(index_of(t, at_zero), 0u);
    EXPECT_EQ(index_of(t, at_two), 2u);
    EXPECT_EQ(index_of(t, at_one), 1u);
    // Bucket 3 is the final hole. The gap travelled 7, 0, 1, 3, passing over bucket 2 because its
    // entry was already at home.
    EXPECT_FALSE(tl_bitmap_test_bit(t->occupied, 3));
    for (uint64_t k : {at_last[1], at_zero, at_two, at_one})
        EXPECT_EQ(*find(t, k), k);
    EXPECT_EQ(hash_table_count(t), 4u);
    expect_invariants(t);
    hash_table_destroy(t);
}

// Removing the entry just returned moves its successor (same home) into its bucket;
// the iteration still visits it.
TEST(HashTableTest, RemovingDuringIterationVisitsMovedEntry) {
    hash_table_t *t = u64_table(HASH_TABLE_LINEAR, 6);  // 8 buckets
    // These three fill buckets 3, 4 and 5. The key with home 6 sits right behind them, joins the
    // same cluster and must not move when a gap opens.
    std::vector<uint64_t> same = keys_with_home(3, 8, 3);
    uint64_t other = keys_with_home(6, 8, 1, 5000)[0];
    for (uint64_t k : same)
        insert(t, k, k);
    insert(t, other, other);

    std::map<uint64_t, int> visits;
    uwide it;
    ASSERT_TRUE(hash_table_iterate_begin(t, &it));
    void *value = nullptr;
    while (void *entry = hash_table_iterate_next(t, &it, &value)) {
        // The key is copied out first because the removal below may overwrite this entry with its
        // successor, and the key is still needed as the argument.
        uint64_t key;
        std::memcpy(&key, entry, sizeof key);
        EXPECT_EQ(*static_cast<uint64_t *>(value), key);
        visits[key]++;
        if (key == same[0]) {
            // After returning bucket 3 the iterator has moved on. The removal pulls the entries of
            // buckets 4 and 5 back to 3 and 4, so the iterator has to be set back to 3 or the
            // second key would be skipped.
            EXPECT_TRUE(hash_table_remove_iterating(t, &key, &it));
            EXPECT_EQ(it, 3u);  // the moved entry now sits in the hole
        }
    }
    // At the end of the walk the value pointer is cleared along with the null entry.
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(visits.size(), 4u);
    for (const auto &[key, n] : visits)
        EXPECT_EQ(n, 1) << key;
    EXPECT_EQ(hash_table_count(t), 3u);
    hash_table_destroy(t);
}

// Removing every entry or every other entry as it is returned, over many tables,
// visits each entry exactly once.
TEST(HashTableTest, RemovingDuringIterationVisitsEachOnce) {
    // A fixed seed repeats the same key sets in every run, so a failing round can be reproduced.
    std::mt19937_64 random(17);
    for (uint32_t kind : KINDS) {
        for (int round = 0; round < 40; round++) {
            // Value size 0 makes this a set. The 60 keys exceed the expected 50, so the table also
            // grows while it is being filled.
            hash_table_t *t = hash_table_create(kind, 50, sizeof(uint64_t), 0);
            std::set<uint64_t> keys;
            // Counts distinct keys: the set drops repeated draws, and the loop goes on until 60
            // remain.
            while (keys.size() < 60)
                keys.insert(random() % 500);
            for (uint64_t k : keys)
                hash_table_insert(t, &k, nullptr);
            std::map<uint64_t, int> visits;
            uwide it;
            hash_table_iterate_begin(t, &it);
            bool remove = true;
            while (void *entry = hash_table_iterate_next(t, &it, nullptr)) {
                uint64_t key;
                std::memcpy(&key, entry, sizeof key);
                visits[key]++;
                // Even rounds remove each entry as it is returned. Odd rounds remove the first,
                // third, fifth and so on, which takes 30 of the 60 and leaves 30.
                if (remove || round % 2 == 0) {
                    EXPECT_TRUE(hash_table_remove_iterating(t, &key, &it));
                }
                remove = !remove;
            }
            ASSERT_EQ(visits.size(), keys.size());
            for (const auto &[key, n] : visits)
                ASSERT_EQ(n, 1) << key;
            EXPECT_EQ(hash_table_count(t), round % 2 == 0 ? 0u : keys.size() / 2);
            expect_invariants(t);
            hash_table_destroy(t);
        }
    }
}

TEST(HashTableTest, IterationInBucketOrder) {
    hash_table_t *t = u64_table(HASH_TABLE_LINEAR, 20);
    uwide it;
    // On an empty table begin returns false and puts the iterator at the bucket count, the same
    // end position that a finished walk reaches.
    EXPECT_FALSE(hash_table_iterate_begin(t, &it));
    EXPECT_EQ(it, hash_table_buckets(t));
    // Starts as a non-null pointer, so the null check after the call proves that the value output
    // was cleared at the end.
    void *value = &it;
    EXPECT_EQ(hash_table_iterate_next(t, &it, &value), nullptr);
    EXPECT_EQ(value, nullptr);
    for (uint64_t k = 0; k < 15; k++)
        insert(t, k, k);
    std::vector<uwide> order;
    hash_table_iterate_begin(t, &it);
    // The iterator holds the bucket of the entry about to be returned, so it is recorded before
    // next moves it on.
    while (it < hash_table_buckets(t)) {
        order.push_back(it);
        hash_table_iterate_next(t, &it, nullptr);
    }
    EXPECT_EQ(order.size(), 15u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // Next index searches strictly after the given bucket: from the first occupied one it reaches
    // the second, and from the last one the bucket count.
    uwide b = order[0];
    hash_table_next_index(t, &b);
    EXPECT_EQ(b, order[1]);
    b = order.back();
    hash_table_next_index(t, &b);
    EXPECT_EQ(b, hash_table_buckets(t));
    hash_table_destroy(t);
}

// A marked lookup passes over deleted buckets and stops at the first never-used one;
// an insertion reuses the first deleted bucket on its path.
TEST(HashTableTest, MarkedProbingOverDeletedBuckets) {
    hash_table_t *t = u64_table(HASH_TABLE_MARKED, 10);  // 14 -> 17 buckets
    const uwide buckets = hash_table_buckets(t);
    ASSERT_EQ(buckets, 17u);
    const uwide home = 5;  // stride 5
    // Keys with the same home follow one path here: 5, 10, 15, then 20 % 17 = 3. Three are
    // inserted to fill the first three stops, and the fourth is kept back as the absent key.
    std::vector<uint64_t> keys = keys_with_home(home, buckets, 4);
    for (int i = 0; i < 3; i++)
        insert(t, keys[i], keys[i]);
    EXPECT_EQ(index_of(t, keys[0]), 5u);
    EXPECT_EQ(index_of(t, keys[1]), 10u);
    EXPECT_EQ(index_of(t, keys[2]), 15u);

    EXPECT_TRUE(hash_table_remove(t, &keys[0]));
    EXPECT_TRUE(hash_table_remove(t, &keys[1]));
    EXPECT_TRUE(tl_bitmap_test_bit(t->deleted, 5));
    EXPECT_TRUE(tl_bitmap_test_bit(t->deleted, 10));
    // The third key is still found behind two deleted buckets.
    EXPECT_EQ(index_of(t, keys[2]), 15u);

    // An absent key of the same home: probe 5 (deleted), 10 (deleted), 15 (other
    // key), 3 (never used) -> not found, the free bucket is the first deleted one.
    uwide index;
    void *entry;
    EXPECT_FALSE(hash_table_lookup_marked(t, &keys[3], nullptr, &index, &entry));
    EXPECT_EQ(index, 5u);
    // Even when the key is absent the lookup hands out the entry address of the free bucket, so an
    // insertion can write there.
    EXPECT_NE(entry, nullptr);
    insert(t, keys[3], 99);
    EXPECT_EQ(index_of(t, keys[3]), 5u);
    // Reusing a bucket must clear its deleted mark, or it would read as both occupied and deleted.
    // The mark on bucket 10 stays, because the path to the key in bucket 15 still runs through it.
    EXPECT_FALSE(tl_bitmap_test_bit(t->deleted, 5));
    EXPECT_TRUE(tl_bitmap_test_bit(t->deleted, 10));
    expect_invariants(t);

    // Clear drops the marks and keeps the geometry.
    hash_table_clear(t);
    EXPECT_EQ(hash_table_count(t), 0u);
    EXPECT_EQ(tl_bitmap_count_set(t->deleted), 0u);
    EXPECT_EQ(hash_table_buckets(t), 17u);
    EXPECT_EQ(t->capacity, 10u);
    hash_table_destroy(t);
}

// With every bucket deleted, a marked lookup probes all of them and gives the first.
TEST(HashTableTest, MarkedLookupWithOnlyDeletedBuckets) {
    hash_table_t *t = u64_table(HASH_TABLE_MARKED, 3);  // 4 -> 5 buckets
    // Set by hand, so no never-used bucket is left to stop a probe and the search has to be
    // bounded by the number of buckets. With 5 being prime, any stride from 1 to 4 reaches all of
    // them.
    tl_bitmap_set_all(t->deleted);
    uint64_t key = 42;
    uwide index;
    void *entry;
    EXPECT_FALSE(hash_table_lookup_marked(t, &key, nullptr, &index, &entry));
    EXPECT_EQ(index, home_of(key, 5));
    EXPECT_EQ(find(t, key), nullptr);  // the find stops after one round as well
    // The key is new, so insert returns false, and it takes a deleted bucket since no other kind
    // is left.
    EXPECT_TRUE(insert(t, key, 1) == false);
    EXPECT_EQ(*find(t, key), 1u);
    hash_table_destroy(t);
}

// A table whose every bucket reads as occupied (a damaged bitmap) still ends a find
// of an absent key after one round of probes, for either kind.
TEST(HashTableTest, FindOfAbsentKeyEndsWhenNoBucketIsFree) {
    for (uint32_t kind : KINDS) {
        hash_table_t *t = u64_table(kind, 3);
        insert(t, 7, 70);
        // The count stays at 1 while the bitmap shows all buckets in use, so an absent key meets
        // no gap and the find must end by counting its probes.
        tl_bitmap_set_all(t->occupied);
        uint64_t absent = 42;
        EXPECT_EQ(hash_table_find(t, &absent), nullptr) << kind;
        EXPECT_EQ(hash_table_find_index(t, &absent), hash_table_buckets(t)) << kind;
        EXPECT_EQ(*find(t, 7), 70u) << kind;
        hash_table_destroy(t);
    }
}

TEST(HashTableTest, ToArrayHoldsKeysOnly) {
    hash_table_t *t = u64_table(HASH_TABLE_LINEAR, 4);
    // The fifth key exceeds the expected 4 and makes the table grow. The values are 1000 times the
    // keys, so a value copied into the array by mistake would not match the expected set.
    for (uint64_t k = 10; k < 15; k++)
        insert(t, k, k * 1000);
    array_t *keys = hash_table_to_array(t);
    EXPECT_EQ(array_element_size(keys), sizeof(uint64_t));
    ASSERT_EQ(array_get_length(keys), 5u);
    std::set<uint64_t> got;
    // The comparison below allows equality because the first entry may itself sit in bucket 0.
    uwide previous_bucket = 0;
    for (uwide i = 0; i < 5; i++) {
        uint64_t k = *static_cast<uint64_t *>(array_get(keys, i));
        got.insert(k);
        EXPECT_GE(index_of(t, k), previous_bucket);  // bucket order
        previous_bucket = index_of(t, k);
    }
    EXPECT_EQ(got, (std::set<uint64_t>{10, 11, 12, 13, 14}));
    array_destroy(keys);

    // The report interrupts the walk with the array made: death tests, so nothing leaks.
    t->count = 4;
    EXPECT_DEATH(array_destroy(hash_table_to_array(t)), "Too many entries in the hash table.");
    // Five buckets are occupied, so a count of 4 gives one entry too many and a count of 6 one too
    // few. Each death test runs in a child process, and the parent's table is left as it was.
    t->count = 6;
    EXPECT_DEATH(array_destroy(hash_table_to_array(t)), "Too few entries in the hash table.");
    // Restores the true count before the table is used again.
    t->count = 5;
    hash_table_destroy(t);
}

TEST(HashTableTest, ReserveResizesToAtLeastTheCount) {
    for (uint32_t kind : KINDS) {
        hash_table_t *t = u64_table(kind, 100);
        for (uint64_t k = 0; k < 30; k++)
            insert(t, k, k);
        hash_table_reserve(t, 10);  // below the count: capacity = count
        EXPECT_EQ(t->capacity, 30u);
        // Reserve sizes the table by the same rule as creation, so shrinking to 30 gives 40 linear
        // or 41 marked buckets.
        EXPECT_EQ(hash_table_buckets(t), hash_table_bucket_count(kind, 30));
        // Resizing changes the bucket count and with it the home buckets, so the entries have to
        // be placed anew; this checks that none was lost.
        for (uint64_t k = 0; k < 30; k++)
            ASSERT_EQ(*find(t, k), k);
        hash_table_reserve(t, 1000);
        EXPECT_EQ(t->capacity, 1000u);
        EXPECT_EQ(hash_table_count(t), 30u);
        for (uint64_t k = 0; k < 30; k++)
            ASSERT_EQ(*find(t, k), k);
        expect_invariants(t);
        hash_table_destroy(t);
    }
}

// Reserving 0 on an empty table keeps a capacity of 1, as creation does: a capacity
// of 0 would let the growth rule fill the only bucket.
TEST(HashTableTest, ReserveZeroKeepsRoom) {
    for (uint32_t kind : KINDS) {
        hash_table_t *t = u64_table(kind, 50);
        hash_table_reserve(t, 0);
        EXPECT_EQ(t->capacity, 1u);
        for (uint64_t k = 0; k < 10; k++)
            insert(t, k, k);
        for (uint64_t k = 0; k < 10; k++)
            ASSERT_EQ(*find(t, k), k);
        expect_invariants(t);
        hash_table_destroy(t);
    }
}

TEST(HashTableTest, SetOfKeysWithValueSizeZero) {
    // Three-byte keys without a value. The string literals below also hold a terminating zero,
    // which is not part of the key.
    hash_table_t *t = hash_table_create(HASH_TABLE_LINEAR, 0, 3, 0);
    EXPECT_EQ(hash_table_key_size(t), 3u);
    EXPECT_EQ(hash_table_value_size(t), 0u);
    EXPECT_FALSE(hash_table_insert(t, "abc", nullptr));
    EXPECT_TRUE(hash_table_insert(t, "abc", nullptr));
    EXPECT_NE(hash_table_find(t, "abc"), nullptr);
    EXPECT_EQ(hash_table_find(t, "abd"), nullptr);
    uwide it;
    hash_table_iterate_begin(t, &it);
    void *value = &it;
    EXPECT_NE(hash_table_iterate_next(t, &it, &value), nullptr);
    // The pointer keeps its earlier contents, so callers iterating a set must not take it for a
    // result.
    EXPECT_EQ(value, &it);  // not written for a set
    hash_table_destroy(t);
}

TEST(HashTableTest, DuplicateAndCopyAreIndependent) {
    for (uint32_t kind : KINDS) {
        hash_table_t *t = u64_table(kind, 4);
        for (uint64_t k = 0; k < 6; k++)
            insert(t, k, k);
        // The temporary lives until the end of the full expression, long enough for the call to
        // read the key through its address.
        hash_table_remove(t, &(const uint64_t &)3);
        hash_table_t *d = hash_table_duplicate(t);
        // The destination starts with the other kind and a smaller capacity, so the copy must take
        // over the kind, the bucket count and the presence of the deleted bitmap, not just the
        // entries.
        hash_table_t *c = hash_table_create(kind == HASH_TABLE_LINEAR ? HASH_TABLE_MARKED : HASH_TABLE_LINEAR, 1, 8, 8);
        hash_table_copy(c, t);
        for (hash_table_t *x : {d, c}) {
            EXPECT_EQ(x->kind, kind);
            EXPECT_EQ(hash_table_count(x), 5u);
            EXPECT_EQ(hash_table_buckets(x), hash_table_buckets(t));
            EXPECT_EQ(x->deleted != nullptr, kind == HASH_TABLE_MARKED);
            EXPECT_EQ(find(x, 3), nullptr);
            for (uint64_t k : {0, 1, 2, 4, 5})
                EXPECT_EQ(*find(x, k), k);
        }
        // Replaces a value in the source only. If a copy shared its entry storage with the source,
        // it would now read 100 instead of 1.
        insert(t, 1, 100);
        EXPECT_EQ(*find(d, 1), 1u);
        EXPECT_EQ(*find(c, 1), 1u);
        EXPECT_THAT(report_of([&] { hash_table_copy(t, t); }),
                    is_report("Source and destination must be different.", "hash_table"));
        hash_table_destroy(c);
        hash_table_destroy(d);
        hash_table_destroy(t);
    }
}

TEST(HashTableTest, MemorySizeAndStatistics) {
    for (uint32_t kind : KINDS) {
        hash_table_t *t = u64_table(kind, 100);
        // Counts the table structure, its entry array and its occupied bitmap. The marked kind
        // adds its second bitmap.
        uwide expected = tl_bitmap_memory_size(t->occupied) + array_memory_size(t->entries) + sizeof(hash_table_t);
        if (kind == HASH_TABLE_MARKED)
            expected += tl_bitmap_memory_size(t->deleted);
        EXPECT_EQ(hash_table_memory_size(t), expected);
        rope_t *out = rope_create("");
        hash_table_print_statistics_rope(t, "names", out);
        EXPECT_STREQ(rope_get_string(out), "\nnames: hash table statistics is not tracked in current build.\n");
        rope_destroy(out);
        hash_table_destroy(t);
    }
}

TEST(HashTableTest, BrokenPreconditionsAssert) {
    EXPECT_THAT(report_of([] { hash_table_create(HASH_TABLE_LINEAR, 1, 0, 8); }),
                is_report("Key size must by >0.", "hash_table"));
    EXPECT_THAT(report_of([] { hash_table_create(0x12345678, 1, 8, 8); }),
                is_report("Invalid hash table type.", "hash_table"));

    hash_table_t *t = u64_table(HASH_TABLE_LINEAR, 4);
    insert(t, 1, 1);
    // With a single entry and six buckets, the bucket after it, taken modulo the count, is sure to
    // be empty.
    uwide empty = (index_of(t, 1) + 1) % hash_table_buckets(t);
    EXPECT_THAT(report_of([&] { hash_table_entry_at(t, empty, nullptr); }),
                is_report("Must not dereference an empty bucket.", "hash_table"));
    uint64_t key = 1;
    uwide index;
    void *entry;
    // Any non-null pointer will do here, because the lookup is expected to report it rather than
    // use it.
    auto *stats = reinterpret_cast<hash_table_stats_t *>(&key);
    // Both lookups get the same linear table, whose deleted bitmap is null, so the marked lookup
    // has to check its arguments before it reads that bitmap.
    for (auto lookup : {hash_table_lookup_linear, hash_table_lookup_marked}) {
        EXPECT_THAT(report_of([&] { lookup(t, &key, stats, &index, &entry); }),
                    is_report("p_stats shall be NULL in this build.", "hash_table"));
        EXPECT_THAT(report_of([&] { lookup(t, &key, nullptr, nullptr, &entry); }),
                    is_report("NULL p_index.", "hash_table"));
        EXPECT_THAT(report_of([&] { lookup(t, &key, nullptr, &index, nullptr); }),
                    is_report("NULL pp_entry_data.", "hash_table"));
    }
    // A table whose every bucket looks occupied has no free bucket for a new key.
    tl_bitmap_set_all(t->occupied);
    // One entry against a capacity of 4 causes no growth, so the add goes straight to the search
    // for a free bucket and has to report that there is none.
    key = 2;
    EXPECT_THAT(report_of([&] { hash_table_add(t, &key, &key); }),
                is_report("No bucket left to add a new entry.", "hash_table"));
    hash_table_destroy(t);
}

// Random operations on both kinds against std::unordered_map.
TEST(HashTableTest, AgreesWithUnorderedMap) {
    for (uint32_t kind : KINDS) {
        // Seeded with the kind, so each kind has its own sequence and repeats it in every run.
        std::mt19937_64 random(kind);
        hash_table_t *t = u64_table(kind, 0);
        std::unordered_map<uint64_t, uint64_t> model;
        for (int step = 0; step < 20000; step++) {
            uint64_t key = random() % 700;
            uint64_t value = random();
            // Two cases in four insert, one removes and one looks up. With insertions twice as
            // likely as removals, about 467 of the 700 keys are present once the mix settles, so
            // operations meet both present and absent keys.
            switch (random() % 4) {
            case 0:
            case 1:
                // The model is asked before it is updated, since the return value tells whether
                // the key existed before this insertion.
                ASSERT_EQ(insert(t, key, value), model.count(key) == 1);
                model[key] = value;
                break;
            case 2:
                ASSERT_EQ(hash_table_remove(t, &key), model.erase(key) == 1);
                break;
            default: {
                uint64_t *found = find(t, key);
                auto it = model.find(key);
                ASSERT_EQ(found != nullptr, it != model.end());
                // The find and the probes that insertions use walk the same path.
                const uwide index = index_of(t, key);
                ASSERT_EQ(index != hash_table_buckets(t), found != nullptr);
                if (found != nullptr) {
                    // Entries store the key first and the value right behind it, so one 8-byte
                    // step from the entry is the address that find returns.
                    ASSERT_EQ(found, static_cast<uint64_t *>(hash_table_entry_at(t, index, nullptr)) + 1);
                }
                if (found != nullptr) {
                    ASSERT_EQ(*found, it->second);
                }
            }
            }
            ASSERT_EQ(hash_table_count(t), model.size());
            // The check counts whole bitmaps and, for marked tables, scans each bucket, so it runs
            // only every 1000 steps.
            if (step % 1000 == 0)
                expect_invariants(t);
        }
        for (const auto &[key, value] : model)
            ASSERT_EQ(*find(t, key), value);
        expect_invariants(t);
        hash_table_destroy(t);
    }
}

// Every key size compares all of its bytes: keys that differ only in their first or
// only in their last byte are distinct, for the word-sized sizes and odd ones alike.
TEST(HashTableTest, KeysOfEverySizeCompareAllBytes) {
    for (uint32_t kind : KINDS) {
        for (uwide size : {1u, 4u, 5u, 8u, 12u, 16u, 24u}) {
            hash_table_t *t = hash_table_create(kind, 0, size, sizeof(uint32_t));
            std::vector<std::vector<uint8_t>> keys;
            for (uint32_t i = 0; i < 100; i++) {
                std::vector<uint8_t> key(size, 0x5A);
                // Even numbers go into the first byte and odd ones into the last; the other bytes
                // stay 0x5A, which is 90. At 90 the key is 0x5A throughout, but no odd key can
                // equal it because its last byte is odd. All 100 keys are therefore distinct.
                key[i % 2 == 0 ? 0 : size - 1] = static_cast<uint8_t>(i);
                // For one-byte keys only the 50 even values are used.
                if (i % 2 == 1 && size == 1)
                    continue;  // one byte is both first and last
                keys.push_back(key);
            }
            // The position in the vector is the stored value, so the later lookup can tell which
            // key it really matched.
            for (uint32_t i = 0; i < keys.size(); i++)
                EXPECT_FALSE(hash_table_insert(t, keys[i].data(), &i)) << size;
            EXPECT_EQ(hash_table_count(t), keys.size());
            for (uint32_t i = 0; i < keys.size(); i++) {
                void *value = hash_table_find(t, keys[i].data());
                ASSERT_NE(value, nullptr) << size;
                uint32_t stored;  // values after odd key sizes are not aligned
                std::memcpy(&stored, value, sizeof stored);
                EXPECT_EQ(stored, i) << size;
            }
            // 0xA5 is 165, above the highest varied byte of 99 and different from the filler, so
            // this key differs from the stored ones at each size.
            std::vector<uint8_t> absent(size, 0xA5);
            EXPECT_EQ(hash_table_find(t, absent.data()), nullptr) << size;
            expect_invariants(t);
            hash_table_destroy(t);
        }
    }
}

}  // namespace hash_table_test
