// Stable merge sort of an array of fixed-size elements.
#pragma once

#include "base/tl_types.h"

// Returns > 0 when `a` belongs after `b`.
typedef int (*low_merge_sort_compare_t)(const void *a, const void *b);

// Sorts `count` elements of `element_size` bytes at `base` in place; elements that
// compare equal keep their order. One temporary buffer of count * element_size
// bytes is allocated for the sort (exhaustion is fatal). Reentrant, no lock.
void low_merge_sort(void *base, uwide count, uwide element_size, low_merge_sort_compare_t compare);
