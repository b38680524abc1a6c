/*
 * Keeps a set of uint32_t values as disjoint inclusive ranges in a red-black tree, in ascending
 * order and with at least one missing value between neighbours. Changes and lookups start from a
 * search that yields a position: the range holding a value, or the two ranges around the gap it
 * falls in. Insertion and deletion probe the values just outside their argument, f - 1 and l + 1,
 * and the two positions decide which ranges to merge, split, shorten or drop. Iterators are plain
 * tree nodes, so a change to the list can invalidate them.
 */
#include "containers/tl_range_list.h"

#include <algorithm>

#include "base/assertion.h"
#include "containers/array.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "tl_range_list";

namespace {

using range_t = tl_range_list_range_t;

range_t *range_of(low_rbtree_node *node) { return static_cast<range_t *>(tl_rbtree_record(node)); }
const range_t *range_of(const low_rbtree_node *node) { return static_cast<const range_t *>(tl_rbtree_record(node)); }

// Searches in signed 64-bit values so first - 1 and last + 1 never wrap: -1 lies
// below every range and 2^32 above every range.
low_rbtree_position search(const tl_range_list_t *list, int64_t value) {
    low_rbtree_position position{nullptr, nullptr};
    low_rbtree_node *cursor = list->tree->root;
    while (cursor != nullptr) {
        const range_t *range = range_of(cursor);
        // A range compares equal when it holds the value: against [5-9], 4 gives -1, 7 gives 0 and
        // 12 gives 1.
        int comparison = value > range->last ? 1 : value < range->first ? -1 : 0;
        low_rbtree_search_step(&position, &cursor, comparison);
    }
    return position;
}

// On a hit both sides name the same range. In an empty tree both are null, which the first test
// keeps from counting as a hit.
bool is_hit(const low_rbtree_position &position) {
    return position.before != nullptr && position.before == position.after;
}

bool same_position(const low_rbtree_position &a, const low_rbtree_position &b) {
    return a.before == b.before && a.after == b.after;
}

// Reports a range argument with last < first.
bool valid_range(uint32_t first, uint32_t last) {
    if (last < first) {
        TL_FAIL("Range list contains invalid range: [%u-%u]", first, last);
        return false;
    }
    return true;
}

// [first, last] lies inside the range that holds `first`.
bool tl_range_list_lookup(const tl_range_list_t *list, uint32_t first, uint32_t last) {
    // Testing a single range is enough: touching ranges are kept merged, so values spread over two
    // ranges have a gap between them.
    low_rbtree_position position = search(list, first);
    return is_hit(position) && range_of(position.before)->last >= last;
}

// Probing one value beyond each end also finds ranges that merely touch [f, l], which keeps
// neighbours merged. With [1-3] and [7-9] stored, adding [4-6] hits both, drops the first and
// turns the second into [1-9].
void tl_range_list_insert(tl_range_list_t *list, uint32_t f, uint32_t l) {
    low_rbtree_position a = search(list, int64_t{f} - 1);
    low_rbtree_position b = search(list, int64_t{l} + 1);
    if (same_position(a, b)) {
        // A hit means one range holds f - 1 and l + 1; otherwise nothing meets [f, l].
        if (!is_hit(a)) {
            range_t record{f, l};
            tl_rbtree_insert_at(list->tree, &a, &record);
        }
        return;
    }
    low_rbtree_node *start = a.after;  // first range holding f - 1 or above it
    low_rbtree_node *end = b.before;   // last range holding l + 1 or below it
    // The positions differ here, so in a well-formed tree at least one range lies at or between
    // the two probes and both nodes exist.
    if (start == nullptr) {
        TL_FAIL("Invalid start pair.");
        return;
    }
    if (end == nullptr) {
        TL_FAIL("Invalid end pair.");
        return;
    }
    // Must be read before the removal, which takes `start` out of the tree unless it is also
    // `end`.
    uint32_t start_first = range_of(start)->first;
    tl_rbtree_remove_range(list->tree, start, end);
    // The removal stops short of `end`, so its record is reused for the result. Its last value is
    // the highest of the merged ranges, and only l can exceed it.
    range_t *merged = range_of(end);
    merged->first = std::min(start_first, f);
    merged->last = std::max(merged->last, l);
}

// Can only shorten, and never to nothing, since a stored range must keep first <= last. Setting
// the end it already has passes; that happens when a range stops exactly at f - 1.
void truncate_last(range_t *range, uint32_t last) {
    if (range->last < last) {
        TL_FAIL("Invalid truncation.");
        return;
    }
    if (last < range->first) {
        TL_FAIL("Range list contains invalid range: [%u-%u]", range->first, last);
        return;
    }
    range->last = last;
}

// Moving `first` in place keeps the tree order, because the new value still lies inside the old
// range.
void truncate_first(range_t *range, uint32_t first) {
    if (range->first > first) {
        TL_FAIL("Invalid truncation.");
        return;
    }
    if (range->last < first) {
        TL_FAIL("Range list contains invalid range: [%u-%u]", first, range->last);
        return;
    }
    range->first = first;
}

// With [1-5], [8-9] and [12-20] stored, deleting [4-14] shortens the outer two to [1-3] and
// [15-20] and removes the middle one.
void tl_range_list_delete(tl_range_list_t *list, uint32_t f, uint32_t l) {
    low_rbtree_position a = search(list, int64_t{f} - 1);
    low_rbtree_position b = search(list, int64_t{l} + 1);
    if (same_position(a, b)) {
        if (!is_hit(a))
            return;
        // One range holds f - 1 and l + 1: split it around [f, l].
        low_rbtree_node *hit = a.before;
        range_t *range = range_of(hit);
        if (!(range->first < f)) {
            TL_FAIL("The first element of a tree range must be less than the first element of removing range.");
            return;
        }
        if (!(l < range->last)) {
            TL_FAIL("The last element of a tree range must be greater than the last element of removing range.");
            return;
        }
        // The upper part is saved before range->last is overwritten. The two tests above keep l +
        // 1 and f - 1 from wrapping. Deleting [4-6] from [1-9] leaves [1-3] here and inserts
        // [7-9].
        range_t tail{l + 1, range->last};
        range->last = f - 1;
        low_rbtree_node *successor = hit;
        low_rbtree_next(&successor);
        // No search is needed: the tail belongs directly between the shortened range and its old
        // successor, which is null if the hit was the last range.
        low_rbtree_position after_hit{hit, successor};
        tl_rbtree_insert_at(list->tree, &after_hit, &tail);
        return;
    }
    if (a.after == nullptr) {
        TL_FAIL("Invalid start position.");
        return;
    }
    if (b.before == nullptr) {
        TL_FAIL("Invalid end position.");
        return;
    }
    low_rbtree_node *start = a.after;
    // The range holding f - 1 survives, so the removal begins at its successor. With f = 0 the
    // probe is -1, which hits nothing, so f - 1 is not computed in 32 bits.
    if (is_hit(a)) {
        truncate_last(range_of(a.before), f - 1);
        low_rbtree_next(&start);
    }
    // With l = 0xFFFFFFFF the probe is 2^32, which hits nothing, so l + 1 cannot wrap to 0 here.
    if (is_hit(b))
        truncate_first(range_of(b.before), l + 1);
    // A hit at l + 1 has b.after on that range, which therefore stays.
    if (start != nullptr)
        tl_rbtree_remove_range(list->tree, start, b.after);
}

void check_walk(const tl_range_list_t *list) {
    bool have_previous = false;
    int64_t previous_last = 0;
    for (const low_rbtree_node *node = tl_rbtree_first(list->tree); node != nullptr;) {
        const range_t *range = range_of(node);
        if (range->last < range->first) {
            TL_FAIL("Range list contains invalid range: [%u-%u]", range->first, range->last);
            return;
        }
        // Touching ranges fail as well as overlapping ones: after [1-3], a range starting at 4 is
        // rejected and one starting at 5 passes. The 64-bit sum does not wrap after a range ending
        // at 0xFFFFFFFF.
        if (have_previous && !(range->first > previous_last + 1)) {
            TL_FAIL("Range list unsorted or contains non-merged adjacent range.");
            return;
        }
        have_previous = true;
        previous_last = range->last;
        auto *cursor = const_cast<low_rbtree_node *>(node);
        node = low_rbtree_next(&cursor);
    }
}

}  // namespace

// Fills the comparison slot the tree asks for at creation. Positions come from `search`, so a call
// means a tree operation tried to order records by itself.
int tl_range_list_no_compare(const void *, const void *) {
    TL_FAIL("The function must not be called");
    return 0;
}

void tl_range_list_check(const tl_range_list_t *list, uint32_t check_strength) {
    if (list == nullptr) {
        TL_FAIL("NULL.");
        return;
    }
    // Each failed test returns, so the walk does not follow a tree pointer from a broken record.
    if (list->magic1 != TL_RANGE_LIST_MAGIC1) {
        TL_FAIL("MAG1.");
        return;
    }
    if (list->magic2 != TL_RANGE_LIST_MAGIC2) {
        TL_FAIL("MAG2.");
        return;
    }
    // Any strength other than light visits every range, so its cost grows with the list.
    if (check_strength != TL_CHECK_LIGHT)
        check_walk(list);
}

tl_range_list_t *tl_range_list_create() {
    auto *list = static_cast<tl_range_list_t *>(mem_alloc(sizeof(tl_range_list_t)));
    list->magic1 = TL_RANGE_LIST_MAGIC1;
    list->tree = tl_rbtree_create_simple(sizeof(range_t), tl_range_list_no_compare);
    list->magic2 = TL_RANGE_LIST_MAGIC2;
    tl_range_list_check(list, TL_CHECK_FULL);
    return list;
}

tl_range_list_t *tl_range_list_duplicate(const tl_range_list_t *list) {
    tl_range_list_check(list, TL_CHECK_FULL);
    auto *copy = static_cast<tl_range_list_t *>(mem_alloc(sizeof(tl_range_list_t)));
    copy->magic1 = TL_RANGE_LIST_MAGIC1;
    copy->tree = tl_rbtree_duplicate(list->tree);
    copy->magic2 = TL_RANGE_LIST_MAGIC2;
    tl_range_list_check(copy, TL_CHECK_FULL);
    return copy;
}

void tl_range_list_destroy(tl_range_list_t *list) {
    tl_range_list_check(list, TL_CHECK_MEDIUM);
    // The tree goes first, while the record still points to it; the dead magic words then mark the
    // record as no longer a list.
    tl_rbtree_destroy(list->tree);
    list->tree = nullptr;
    list->magic1 = TL_RANGE_LIST_DEAD1;
    list->magic2 = TL_RANGE_LIST_DEAD2;
    mem_free(list);
}

void tl_range_list_add(tl_range_list_t *list, uint32_t first, uint32_t last) {
    tl_range_list_check(list, TL_CHECK_LIGHT);
    if (valid_range(first, last))
        tl_range_list_insert(list, first, last);
}

// Values that are not in the list are ignored. A range with last < first is reported and changes
// nothing.
void tl_range_list_remove(tl_range_list_t *list, uint32_t first, uint32_t last) {
    tl_range_list_check(list, TL_CHECK_LIGHT);
    if (valid_range(first, last))
        tl_range_list_delete(list, first, last);
}

void tl_range_list_add_list(tl_range_list_t *destination, const tl_range_list_t *source) {
    tl_range_list_check(destination, TL_CHECK_LIGHT);
    tl_range_list_check(source, TL_CHECK_LIGHT);
    // Adding a stored range again only widens it in place, so walking a list while
    // adding it to itself stays valid.
    low_rbtree_node *node = tl_rbtree_first(source->tree);
    while (node != nullptr) {
        // The range is copied and the cursor moved on before the insertion, which may rewrite this
        // very record when both lists are the same.
        const range_t range = *range_of(node);
        low_rbtree_next(&node);
        tl_range_list_insert(destination, range.first, range.last);
    }
}

bool tl_range_list_contains(const tl_range_list_t *list, uint32_t first, uint32_t last) {
    tl_range_list_check(list, TL_CHECK_LIGHT);
    return valid_range(first, last) && tl_range_list_lookup(list, first, last);
}

bool tl_range_list_contains_list(const tl_range_list_t *list, const tl_range_list_t *other) {
    tl_range_list_check(list, TL_CHECK_LIGHT);
    tl_range_list_check(other, TL_CHECK_LIGHT);
    // Each range of `other` must fit inside one range of `list`; an empty `other` gives true.
    for (low_rbtree_node *node = tl_rbtree_first(other->tree); node != nullptr; low_rbtree_next(&node)) {
        const range_t *range = range_of(node);
        if (!tl_range_list_lookup(list, range->first, range->last))
            return false;
    }
    return true;
}

uwide tl_range_list_count(const tl_range_list_t *list) {
    tl_range_list_check(list, TL_CHECK_LIGHT);
    uwide count = 0;
    for (low_rbtree_node *node = tl_rbtree_first(list->tree); node != nullptr; low_rbtree_next(&node)) {
        const range_t *range = range_of(node);
        // Widened before the arithmetic: the single range [0-4294967295] holds 4294967296 values,
        // one more than uint32_t can express.
        count += uwide{range->last} - range->first + 1;
    }
    return count;
}

// Appends in ascending order after whatever the array already holds, one element for each value,
// so a wide range needs much memory.
void tl_range_list_to_array(const tl_range_list_t *list, array_t *array) {
    tl_range_list_check(list, TL_CHECK_LIGHT);
    if (array_element_size(array) != sizeof(uint32_t)) {
        TL_FAIL("Array elements wrong size.");
        return;
    }
    for (low_rbtree_node *node = tl_rbtree_first(list->tree); node != nullptr; low_rbtree_next(&node)) {
        const range_t *range = range_of(node);
        array_set_min_capacity(array, array_get_length(array) + (uwide{range->last} - range->first + 1));
        // Counting in 64 bits ends the loop after a range that reaches 0xFFFFFFFF.
        for (uwide value = range->first; value <= range->last; ++value) {
            uint32_t element = static_cast<uint32_t>(value);
            array_append(array, &element);
        }
    }
}

// With [1-3] and [7-9] stored, 2 yields [1-3], 5 yields [7-9] and 10 yields null, which
// `tl_range_list_next` treats as the end.
void tl_range_list_find(const tl_range_list_t *list, uint32_t value, low_rbtree_node **iterator) {
    tl_range_list_check(list, TL_CHECK_LIGHT);
    if (iterator == nullptr) {
        TL_FAIL("Iterator is NULL.");
        return;
    }
    // Without a hit, `after` is the first range above the value.
    *iterator = search(list, value).after;
}

// Reports the range under the iterator and then steps, so repeated calls after a find walk upward.
// The first range may begin below the value sought. At the end both outputs become 0, which could
// also be a stored range, so only the return value tells them apart.
bool tl_range_list_next(const tl_range_list_t *list, low_rbtree_node **iterator, uint32_t *first,
                        uint32_t *last) {
    tl_range_list_check(list, TL_CHECK_LIGHT);
    if (iterator == nullptr) {
        TL_FAIL("Iterator is NULL.");
        return false;
    }
    const range_t range = *iterator == nullptr ? range_t{0, 0} : *range_of(*iterator);
    if (first != nullptr)
        *first = range.first;
    if (last != nullptr)
        *last = range.last;
    if (*iterator == nullptr)
        return false;
    low_rbtree_next(iterator);
    return true;
}
