// Range list: a set of 32-bit unsigned values held as sorted, disjoint inclusive
// ranges [first, last], kept merged (ranges never overlap or touch). Adding merges
// with every stored range it overlaps or touches; removing truncates or splits.
//
// The ranges are 8-byte records of a `tl_rbtree_t`. Iterators are tree nodes and
// become invalid on any add or remove. Broken preconditions are assertions of
// module "tl_range_list"; running out of memory is fatal. No lock.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "containers/tl_rbtree.h"

struct array_t;

constexpr uint32_t TL_RANGE_LIST_MAGIC1 = 0xBAB4386B;
constexpr uint32_t TL_RANGE_LIST_MAGIC2 = 0xC4ED8B89;
constexpr uint32_t TL_RANGE_LIST_DEAD1 = 0x454BC794;
constexpr uint32_t TL_RANGE_LIST_DEAD2 = 0x3B127476;

// One stored range, inclusive at both ends.
struct tl_range_list_range_t {
    uint32_t first;
    uint32_t last;
};

struct tl_range_list_t {
    uint32_t magic1;
    tl_rbtree_t *tree;  // records are tl_range_list_range_t
    uint32_t magic2;
};

// Every operation checks the list first ("NULL.", "MAG1.", "MAG2."), and a range
// argument with last < first asserts "Range list contains invalid range: [%u-%u]".

// Empty list; the caller owns it (`tl_range_list_destroy`).
tl_range_list_t *tl_range_list_create();
// New list holding the same ranges.
tl_range_list_t *tl_range_list_duplicate(const tl_range_list_t *list);
// Frees the ranges and the list (dead magic words written first).
void tl_range_list_destroy(tl_range_list_t *list);
// NULL and magic words; at any strength but TL_CHECK_LIGHT also walks the ranges:
// "Range list contains invalid range: [%u-%u]" and "Range list unsorted or contains
// non-merged adjacent range.".
void tl_range_list_check(const tl_range_list_t *list, uint32_t check_strength);

// Adds [first, last], merging with the ranges it overlaps or touches.
void tl_range_list_add(tl_range_list_t *list, uint32_t first, uint32_t last);
// Removes [first, last], truncating and splitting the ranges it meets.
void tl_range_list_remove(tl_range_list_t *list, uint32_t first, uint32_t last);
// Adds every range of `source` to `destination`.
void tl_range_list_add_list(tl_range_list_t *destination, const tl_range_list_t *source);

// True when [first, last] lies wholly inside one stored range.
bool tl_range_list_contains(const tl_range_list_t *list, uint32_t first, uint32_t last);
// True when every range of `other` lies wholly inside one range of `list`.
bool tl_range_list_contains_list(const tl_range_list_t *list, const tl_range_list_t *other);
// Number of values covered.
uwide tl_range_list_count(const tl_range_list_t *list);
// Appends every value, ascending, as a u32 element to `array`, whose element size
// must be 4 ("Array elements wrong size.").
void tl_range_list_to_array(const tl_range_list_t *list, array_t *array);

// `*iterator` = node of the range containing `value`, else of the first range above
// it, else NULL. A NULL `iterator` asserts "Iterator is NULL.".
void tl_range_list_find(const tl_range_list_t *list, uint32_t value, low_rbtree_node **iterator);
// False with *first = *last = 0 when `*iterator` is NULL; else gives its range,
// advances `*iterator` and returns true. A NULL `iterator` asserts "Iterator is NULL.".
bool tl_range_list_next(const tl_range_list_t *list, low_rbtree_node **iterator, uint32_t *first,
                        uint32_t *last);

// The tree's compare function, never called: asserts "The function must not be called".
int tl_range_list_no_compare(const void *key, const void *record_key);
