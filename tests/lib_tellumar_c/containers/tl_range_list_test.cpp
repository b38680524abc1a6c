/*
 * Checks a set of 32-bit values kept as inclusive ranges in a red-black tree. Stored ranges are
 * sorted and neither overlap nor touch: an add merges what it meets or borders, and a remove
 * shortens, splits or drops ranges. Tables of cases cover the edges, including 0 and the highest
 * value, where a step of 1 would wrap. A random test compares the list with a plain set of values,
 * and the misuse test provokes assertions, partly by damaging a record by hand. Walking a list
 * takes a find to place the iterator, then next until it returns false.
 */
#include "containers/tl_range_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../low/rbtree_invariants.h"
#include "containers/array.h"
#include "memory/mem_thin.h"
#include "report_match.h"

namespace tl_range_list_test {

using containers_test::is_report;
using containers_test::report_of;

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// The top of the value domain. MAX + 1 wraps to 0 in uint32_t, so comparing a range's end plus 1
// with the next start goes wrong here unless it is guarded.
constexpr uint32_t MAX = 0xFFFFFFFFu;

// Reads the list back through its iterator. Searching for 0 starts at the lowest range, because
// find takes the first range that holds or follows the value. An empty list gives an empty vector.
Ranges ranges_of(const tl_range_list_t *list) {
    Ranges out;
    low_rbtree_node *it = nullptr;
    tl_range_list_find(list, 0, &it);
    uint32_t first;
    uint32_t last;
    while (tl_range_list_next(list, &it, &first, &last))
        out.emplace_back(first, last);
    return out;
}

// Looks at the tree's own structure, apart from the ranges in it: an unbalanced tree could still
// list the right ranges.
testing::AssertionResult rbtree_ok(const tl_range_list_t *list) { return rbtree_test::is_red_black(list->tree->root); }

// Adds one range at a time, so ranges that touch would be merged on the way. The start lists in
// the tables leave gaps between their ranges and therefore stay as written. The caller has to
// destroy the list.
tl_range_list_t *make_list(const Ranges &ranges) {
    tl_range_list_t *list = tl_range_list_create();
    for (const auto &[first, last] : ranges)
        tl_range_list_add(list, first, last);
    return list;
}

}  // namespace

TEST(RangeListTest, AddMergesOverlappingAndTouchingRanges) {
    struct Case {
        Ranges start;
        uint32_t first;
        uint32_t last;
        Ranges expected;
    };
    // Ranges merge when they overlap or when one ends right before the other begins. [1-3] and
    // [4-6] give [1-6], since 3 + 1 = 4, while [5-6] leaves 4 uncovered and stays apart. Adding 4
    // alone to [1-3] and [5-6] closes the gap and joins them. 0 and MAX are not neighbours,
    // although MAX + 1 wraps to 0.
    const Case cases[] = {
        {{{1, 3}}, 4, 6, {{1, 6}}},
        {{{1, 3}}, 5, 6, {{1, 3}, {5, 6}}},
        {{{1, 3}, {5, 6}, {9, 9}}, 2, 5, {{1, 6}, {9, 9}}},
        {{{1, 3}, {5, 6}, {9, 9}}, 4, 4, {{1, 6}, {9, 9}}},
        {{{1, 3}, {5, 6}, {9, 9}}, 0, 20, {{0, 20}}},
        {{{1, 3}, {5, 6}, {9, 9}}, 7, 8, {{1, 3}, {5, 9}}},
        {{{1, 9}}, 3, 5, {{1, 9}}},                   // already covered
        {{{1, 9}}, 1, 9, {{1, 9}}},
        {{{5, 6}}, 1, 3, {{1, 3}, {5, 6}}},           // below, not touching
        {{{5, 6}}, 1, 4, {{1, 6}}},                   // below, touching
        {{{5, 6}}, 8, 9, {{5, 6}, {8, 9}}},           // above
        {{{5, 6}}, 7, 9, {{5, 9}}},
        {{{10, 20}, {30, 40}}, 15, 35, {{10, 40}}},
        {{{10, 20}, {30, 40}, {50, 60}}, 21, 29, {{10, 40}, {50, 60}}},
        {{}, 0, 0, {{0, 0}}},
        {{}, MAX, MAX, {{MAX, MAX}}},
        {{{0, 0}}, MAX, MAX, {{0, 0}, {MAX, MAX}}},
        {{{0, 0}, {MAX, MAX}}, 1, MAX - 1, {{0, MAX}}},
        {{{0, 5}}, 0, MAX, {{0, MAX}}},
        {{{0, MAX}}, 0, 0, {{0, MAX}}},
        {{{0, MAX}}, MAX, MAX, {{0, MAX}}},
    };
    for (const Case &c : cases) {
        tl_range_list_t *list = make_list(c.start);
        tl_range_list_add(list, c.first, c.last);
        // Walks the ranges and asserts on an unsorted or unmerged result, independently of the
        // expected values.
        tl_range_list_check(list, TL_CHECK_FULL);
        EXPECT_EQ(ranges_of(list), c.expected) << "adding [" << c.first << "-" << c.last << "]";
        tl_range_list_destroy(list);
    }
}

TEST(RangeListTest, RemoveTruncatesAndSplits) {
    struct Case {
        Ranges start;
        uint32_t first;
        uint32_t last;
        Ranges expected;
    };
    // Removing [4-5] from [1-9] splits it into [1-3] and [6-9], while a cut at one end only
    // shortens it. Removing [3-10] from [1-3], [5-6] and [9-12] trims the outer two to [1-2] and
    // [11-12] and drops the one between. At the domain's ends no value lies beyond the cut, so
    // removing 0 from [0-MAX] leaves the single range [1-MAX].
    const Case cases[] = {
        {{{1, 9}}, 4, 5, {{1, 3}, {6, 9}}},
        {{{1, 9}}, 1, 9, {}},
        {{{1, 9}}, 0, 2, {{3, 9}}},
        {{{1, 9}}, 8, 20, {{1, 7}}},
        {{{1, 9}}, 2, 9, {{1, 1}}},
        {{{1, 9}}, 1, 8, {{9, 9}}},
        {{{1, 9}}, 10, 20, {{1, 9}}},  // meets nothing
        {{{5, 9}}, 0, 4, {{5, 9}}},
        {{{1, 3}, {7, 9}}, 4, 6, {{1, 3}, {7, 9}}},
        {{{1, 3}, {5, 6}, {9, 9}}, 2, 9, {{1, 1}}},
        {{{1, 3}, {5, 6}, {9, 12}}, 3, 10, {{1, 2}, {11, 12}}},
        {{{1, 3}, {5, 6}, {9, 12}}, 4, 8, {{1, 3}, {9, 12}}},
        {{{1, 3}, {5, 6}, {9, 12}}, 0, MAX, {}},
        {{{0, MAX}}, 0, 0, {{1, MAX}}},
        {{{0, MAX}}, MAX, MAX, {{0, MAX - 1}}},
        {{{0, MAX}}, 1, MAX - 1, {{0, 0}, {MAX, MAX}}},
        {{{0, 0}, {MAX, MAX}}, 0, 0, {{MAX, MAX}}},
        {{{0, 0}, {MAX, MAX}}, MAX, MAX, {{0, 0}}},
        {{}, 0, MAX, {}},
    };
    for (const Case &c : cases) {
        tl_range_list_t *list = make_list(c.start);
        tl_range_list_remove(list, c.first, c.last);
        tl_range_list_check(list, TL_CHECK_FULL);
        EXPECT_EQ(ranges_of(list), c.expected) << "removing [" << c.first << "-" << c.last << "]";
        tl_range_list_destroy(list);
    }
}

TEST(RangeListTest, RandomAddsAndRemovesMatchASetOfValues) {
    std::mt19937 gen(17);
    tl_range_list_t *list = tl_range_list_create();
    // Holds each value on its own, so the model needs no merging or splitting that could repeat a
    // mistake of the list.
    std::set<uint32_t> model;
    for (int step = 0; step < 6000; ++step) {
        // Values stay within 0 to 299 + 11 = 310 and a range spans at most 12 of them, so the
        // steps often overlap, touch or split what is already there.
        uint32_t first = gen() % 300;
        uint32_t last = first + gen() % 12;
        bool add = gen() % 2 == 0;
        if (add)
            tl_range_list_add(list, first, last);
        else
            tl_range_list_remove(list, first, last);
        for (uint32_t v = first; v <= last; ++v) {
            if (add)
                model.insert(v);
            else
                model.erase(v);
        }
        tl_range_list_check(list, TL_CHECK_FULL);
        // The count is of values, not of ranges, so it equals the size of the set.
        ASSERT_EQ(tl_range_list_count(list), model.size());
        ASSERT_TRUE(rbtree_ok(list));
        // Probes reach up to 319 + 4 = 323, past the highest value 310, so lookups beyond the last
        // range can occur too.
        uint32_t probe = gen() % 320;
        uint32_t probe_last = probe + gen() % 5;
        bool inside = true;
        for (uint32_t v = probe; v <= probe_last; ++v)
            inside = inside && model.count(v) == 1;
        // Containment inside one range equals containment of every value, since
        // ranges never touch.
        ASSERT_EQ(tl_range_list_contains(list, probe, probe_last), inside) << probe << "-" << probe_last;
    }
    array_t *values = array_create(sizeof(uint32_t));
    tl_range_list_to_array(list, values);
    // List and set both give their values in ascending order, so the two can be compared element
    // by element.
    std::vector<uint32_t> got(static_cast<uint32_t *>(array_data(values)),
                              static_cast<uint32_t *>(array_data(values)) + array_get_length(values));
    EXPECT_EQ(got, std::vector<uint32_t>(model.begin(), model.end()));
    array_destroy(values);
    tl_range_list_destroy(list);
}

TEST(RangeListTest, CountAndToArrayCoverEveryValue) {
    tl_range_list_t *list = make_list({{1, 3}, {10, 10}});
    EXPECT_EQ(tl_range_list_count(list), 4u);
    array_t *values = array_create(sizeof(uint32_t));
    // This element is in the array before the call: to_array appends behind existing elements and
    // does not clear them.
    uint32_t already = 77;
    array_append(values, &already);
    tl_range_list_to_array(list, values);
    const uint32_t expected[] = {77, 1, 2, 3, 10};
    ASSERT_EQ(array_get_length(values), 5u);
    for (uwide i = 0; i < 5; ++i)
        EXPECT_EQ(*static_cast<uint32_t *>(array_get(values, i)), expected[i]);
    array_destroy(values);

    tl_range_list_t *whole = make_list({{0, MAX}});
    // The full domain has 2^32 values, one more than the largest uint32_t, so the count needs the
    // wider type.
    EXPECT_EQ(tl_range_list_count(whole), uwide{1} << 32);
    tl_range_list_t *empty = tl_range_list_create();
    EXPECT_EQ(tl_range_list_count(empty), 0u);
    // The last value of the domain ends the walk.
    tl_range_list_t *top = make_list({{MAX - 2, MAX}});
    values = array_create(sizeof(uint32_t));
    tl_range_list_to_array(top, values);
    // A loop of the form v <= last would not end for last == MAX, since v wraps to 0 after it.
    // Here the values MAX - 2, MAX - 1 and MAX have to come out once each.
    EXPECT_EQ(array_get_length(values), 3u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_last(values)), MAX);
    array_destroy(values);
    tl_range_list_destroy(top);
    tl_range_list_destroy(empty);
    tl_range_list_destroy(whole);
    tl_range_list_destroy(list);
}

TEST(RangeListTest, FindPositionsAtTheRangeHoldingOrFollowingTheValue) {
    tl_range_list_t *list = make_list({{1, 3}, {10, 12}});
    low_rbtree_node *it = nullptr;
    uint32_t first = 99;
    uint32_t last = 99;
    // 5 lies in the gap between the two ranges, so the walk starts at [10-12].
    tl_range_list_find(list, 5, &it);
    EXPECT_TRUE(tl_range_list_next(list, &it, &first, &last));
    EXPECT_EQ(first, 10u);
    EXPECT_EQ(last, 12u);
    EXPECT_FALSE(tl_range_list_next(list, &it, &first, &last));
    // At the end, next sets both outputs to 0 and does not leave the 10 and 12 of the call before.
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);

    tl_range_list_find(list, 2, &it);
    EXPECT_TRUE(tl_range_list_next(list, &it, &first, &last));
    EXPECT_EQ(first, 1u);
    // Nothing holds or follows 13, so find sets the iterator to null, overwriting the position
    // left by the walk before.
    tl_range_list_find(list, 13, &it);
    EXPECT_EQ(it, nullptr);
    tl_range_list_find(list, MAX, &it);
    EXPECT_EQ(it, nullptr);
    tl_range_list_destroy(list);
}

TEST(RangeListTest, ContainmentNeedsOneRange) {
    tl_range_list_t *list = make_list({{1, 9}});
    tl_range_list_t *gapped = make_list({{1, 9}, {11, 20}});
    EXPECT_TRUE(tl_range_list_contains(list, 2, 5));
    EXPECT_TRUE(tl_range_list_contains(list, 1, 9));
    EXPECT_FALSE(tl_range_list_contains(list, 0, 1));
    EXPECT_FALSE(tl_range_list_contains(list, 9, 10));
    // 8 and 12 are both present but 10 is not, so testing only the two ends would give the wrong
    // answer.
    EXPECT_FALSE(tl_range_list_contains(gapped, 8, 12));
    EXPECT_TRUE(tl_range_list_contains(gapped, 11, 20));

    tl_range_list_t *inner = make_list({{2, 3}, {12, 15}});
    tl_range_list_t *empty = tl_range_list_create();
    // Each range of the second list has to fit into one range of the first: [2-3] lies in [1-9]
    // and [12-15] in [11-20]. Against a list that has only [1-9], [12-15] finds no place and the
    // answer is false.
    EXPECT_TRUE(tl_range_list_contains_list(gapped, inner));
    EXPECT_FALSE(tl_range_list_contains_list(inner, gapped));
    EXPECT_FALSE(tl_range_list_contains_list(list, inner));
    EXPECT_TRUE(tl_range_list_contains_list(gapped, gapped));
    // An empty list has no range that could fail to fit, so it is contained even in another empty
    // list.
    EXPECT_TRUE(tl_range_list_contains_list(empty, empty));
    EXPECT_TRUE(tl_range_list_contains_list(list, empty));
    EXPECT_FALSE(tl_range_list_contains_list(empty, list));
    tl_range_list_destroy(empty);
    tl_range_list_destroy(inner);
    tl_range_list_destroy(gapped);
    tl_range_list_destroy(list);
}

TEST(RangeListTest, DuplicateAndAddListMakeIndependentLists) {
    tl_range_list_t *list = make_list({{1, 3}, {7, 9}, {20, 30}});
    tl_range_list_t *copy = tl_range_list_duplicate(list);
    EXPECT_EQ(ranges_of(copy), ranges_of(list));
    // [4-6] fills the gap between [1-3] and [7-9] in the copy. The source must keep its three
    // ranges, so the two lists cannot share records.
    tl_range_list_add(copy, 4, 6);
    EXPECT_EQ(ranges_of(copy), (Ranges{{1, 9}, {20, 30}}));
    EXPECT_EQ(ranges_of(list), (Ranges{{1, 3}, {7, 9}, {20, 30}}));

    tl_range_list_t *other = make_list({{10, 19}, {40, 40}});
    // [10-19] borders both 9 and 20 and so joins [1-9] and [20-30] into [1-30], while [40-40]
    // touches nothing and stays apart.
    tl_range_list_add_list(copy, other);
    EXPECT_EQ(ranges_of(copy), (Ranges{{1, 30}, {40, 40}}));
    tl_range_list_add_list(list, list);  // adding a list to itself changes nothing
    EXPECT_EQ(ranges_of(list), (Ranges{{1, 3}, {7, 9}, {20, 30}}));
    tl_range_list_check(list, TL_CHECK_FULL);
    tl_range_list_destroy(other);
    tl_range_list_destroy(copy);
    tl_range_list_destroy(list);
}

TEST(RangeListTest, MisuseAssertsWithTheModulesMessages) {
    tl_range_list_t *list = make_list({{1, 3}, {10, 12}});
    // A shallow copy that shares its tree with list. Only its magic fields are altered, and it
    // must not be destroyed, as the tree belongs to list.
    tl_range_list_t broken = *list;
    // Its 8-byte elements do not match the 4-byte values that to_array delivers.
    array_t *wide = array_create(sizeof(uint64_t));
    // The first value must not exceed the last. Add, remove and contains report this with the same
    // message, which names the range as it was passed.
    EXPECT_THAT(report_of([&] { tl_range_list_add(list, 5, 3); }),
                is_report("Range list contains invalid range: [5-3]", "tl_range_list"));
    EXPECT_THAT(report_of([&] { tl_range_list_remove(list, MAX, 0); }),
                is_report("Range list contains invalid range: [4294967295-0]", "tl_range_list"));
    EXPECT_THAT(report_of([&] { tl_range_list_contains(list, 2, 1); }),
                is_report("Range list contains invalid range: [2-1]", "tl_range_list"));
    EXPECT_THAT(report_of([&] { tl_range_list_check(nullptr, TL_CHECK_LIGHT); }), is_report("NULL.", "tl_range_list"));
    EXPECT_THAT(report_of([&] { tl_range_list_count(nullptr); }), is_report("NULL.", "tl_range_list"));
    EXPECT_THAT(report_of([&] {
                    broken.magic1 = TL_RANGE_LIST_DEAD1;
                    tl_range_list_add(&broken, 1, 1);
                }),
                is_report("MAG1.", "tl_range_list"));
    EXPECT_THAT(report_of([&] {
                    // Copying again restores magic1, so that only magic2 is wrong when the check
                    // runs.
                    broken = *list;
                    broken.magic2 = 0;
                    tl_range_list_check(&broken, TL_CHECK_LIGHT);
                }),
                is_report("MAG2.", "tl_range_list"));
    EXPECT_THAT(report_of([&] { tl_range_list_no_compare(nullptr, nullptr); }),
                is_report("The function must not be called", "tl_range_list"));
    EXPECT_THAT(report_of([&] { tl_range_list_to_array(list, wide); }),
                is_report("Array elements wrong size.", "tl_range_list"));
    EXPECT_THAT(report_of([&] { tl_range_list_find(list, 1, nullptr); }),
                is_report("Iterator is NULL.", "tl_range_list"));
    EXPECT_THAT(report_of([&] { tl_range_list_next(list, nullptr, nullptr, nullptr); }),
                is_report("Iterator is NULL.", "tl_range_list"));

    // Corrupt records: the walk of a full check finds them.
    low_rbtree_node *it = nullptr;
    tl_range_list_find(list, 10, &it);
    // Reaches the record inside the tree and changes it in place, past the list's own functions,
    // because an add would have merged the touching ranges.
    auto *second = static_cast<tl_range_list_range_t *>(tl_rbtree_record(it));
    second->first = 4;  // touches [1-3]
    // The light check does not walk the ranges, so [4-12] next to [1-3] goes unreported; the
    // medium check walks them and finds it.
    EXPECT_EQ(report_of([&] { tl_range_list_check(list, TL_CHECK_LIGHT); }), "");
    EXPECT_THAT(report_of([&] { tl_range_list_check(list, TL_CHECK_MEDIUM); }),
                is_report("Range list unsorted or contains non-merged adjacent range.", "tl_range_list"));
    second->first = 13;  // past its last
    EXPECT_THAT(report_of([&] { tl_range_list_check(list, TL_CHECK_FULL); }),
                is_report("Range list contains invalid range: [13-12]", "tl_range_list"));
    // The record gets its real start back before the list is read and destroyed, and the full
    // check confirms that it is whole again.
    second->first = 10;
    tl_range_list_check(list, TL_CHECK_FULL);
    EXPECT_EQ(ranges_of(list), (Ranges{{1, 3}, {10, 12}}));  // the failed calls changed nothing
    array_destroy(wide);
    tl_range_list_destroy(list);
}

}  // namespace tl_range_list_test
