/*
 * Checks `low_merge_sort` for order and for stability. Records carry their original place in
 * `sequence`, which the comparator ignores, so two equal keys that change places show up as a
 * wrong sequence. Short arrays are compared with `std::stable_sort`, a large one is checked
 * neighbour by neighbour.
 */
#include "low/low_merge_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace low_merge_sort_test {

namespace {

// A key that many records share and the record's original place.
struct Record {
    uint32_t key;
    uint32_t sequence;
    uint8_t padding[5];  // odd element size
};

int by_key(const void *a, const void *b) {
    uint32_t ka = static_cast<const Record *>(a)->key;
    uint32_t kb = static_cast<const Record *>(b)->key;
    // Compares instead of subtracting, because the difference of two 32-bit unsigned keys can wrap
    // and give the wrong sign.
    return ka > kb ? 1 : ka < kb ? -1 : 0;
}

}  // namespace

TEST(LowMergeSortTest, SortsLikeStableSortForEveryLength) {
    std::mt19937 gen(5);
    for (uint32_t n = 0; n <= 70; ++n) {
        // One distinct key makes the whole array a tie, three give many ties, and 1000 gives
        // mostly different keys.
        for (uint32_t distinct : {1u, 3u, 1000u}) {
            std::vector<Record> records(n);
            for (uint32_t i = 0; i < n; ++i)
                records[i] = Record{static_cast<uint32_t>(gen() % distinct), i, {}};
            std::vector<Record> expected = records;
            std::stable_sort(expected.begin(), expected.end(),
                             [](const Record &a, const Record &b) { return a.key < b.key; });
            low_merge_sort(records.data(), records.size(), sizeof(Record), by_key);
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(records[i].key, expected[i].key) << "n=" << n << " i=" << i;
                ASSERT_EQ(records[i].sequence, expected[i].sequence) << "n=" << n << " i=" << i;
            }
        }
    }
}

TEST(LowMergeSortTest, EqualKeysKeepTheirOrderInALargeSort) {
    std::mt19937 gen(9);
    std::vector<Record> records(100000);
    for (uint32_t i = 0; i < records.size(); ++i)
        records[i] = Record{static_cast<uint32_t>(gen() % 50), i, {}};
    low_merge_sort(records.data(), records.size(), sizeof(Record), by_key);
    for (size_t i = 1; i < records.size(); ++i) {
        ASSERT_LE(records[i - 1].key, records[i].key);
        if (records[i - 1].key == records[i].key) {
            // Strictly less, since sequences are unique. Checking neighbours is enough, as the
            // order carries over along a run of equal keys.
            ASSERT_LT(records[i - 1].sequence, records[i].sequence);
        }
    }
}

TEST(LowMergeSortTest, ShortArraysAreLeftAlone) {
    Record one{7, 0, {}};
    low_merge_sort(&one, 1, sizeof one, by_key);
    low_merge_sort(nullptr, 0, sizeof one, by_key);
    EXPECT_EQ(one.key, 7u);
}

}  // namespace low_merge_sort_test
