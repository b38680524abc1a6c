/*
 * Records which bytes of a BLOB are present as a list of ranges and turns positions in offset
 * order into stored chunklet numbers. Additions build the list and reset the complete flag;
 * sq_blob_map_complete_start_numbers then sorts it and gives each range its start position.
 * Translation and sq_blob_map_find_range rely on that step and assert without it, while the
 * overlap, gap and cover queries do not ask for it. Another addition makes the start positions
 * stale, so completion has to be run again.
 */
#include "blob/sq_blob_map.h"

#include <algorithm>

#include "base/assertion.h"
#include "containers/array.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_blob_map";

namespace {

sq_blob_map_range_t *range_at(const sq_blob_map_t *map, uint64_t i) {
    return static_cast<sq_blob_map_range_t *>(array_get(map->ranges, i));
}

uint64_t end_of(const sq_blob_map_range_t *r) { return r->offset + r->length; }

// Both ranges are half-open, so ranges that only touch do not intersect: [0, 10) and [10, 15) fail
// on 10 < 10. An empty range intersects nothing.
bool intersects(const sq_blob_map_range_t *r, uint64_t offset, uint64_t length) {
    return r->length > 0 && length > 0 && offset < end_of(r) && r->offset < offset + length;
}

// Merges range i with range i + 1 when bytes and stored numbers run on.
void merge_with_next(sq_blob_map_t *map, uint64_t i) {
    if (i + 1 >= array_get_length(map->ranges))
        return;
    sq_blob_map_range_t *r = range_at(map, i);
    const sq_blob_map_range_t *next = range_at(map, i + 1);
    // Touching bytes are not enough. Chunklets 0..1 followed directly by chunklet 7 stay two
    // ranges, because a range finds its stored numbers by counting up from `first`.
    if (end_of(r) == next->offset && r->last + 1 == next->first) {
        r->length += next->length;
        r->last = next->last;
        array_remove(map->ranges, i + 1);
    }
}

}  // namespace

void sq_blob_map_check(const sq_blob_map_t *map) {
    if (map == nullptr) {
        TL_FAIL("BLOB map is NULL.");
        // The return keeps a NULL map from being read below if the failed assertion comes back.
        return;
    }
    if (map->magic1 != SQ_BLOB_MAP_MAGIC1)
        TL_FAIL("BLOB map MAG1.");
    else if (map->magic2 != SQ_BLOB_MAP_MAGIC2)
        TL_FAIL("BLOB map MAG2.");
}

sq_blob_map_t *sq_blob_map_create() {
    auto *map = static_cast<sq_blob_map_t *>(mem_alloc(sizeof(sq_blob_map_t)));
    map->magic1 = SQ_BLOB_MAP_MAGIC1;
    map->remembered = 0;
    map->complete = 0;
    map->ranges = array_create(sizeof(sq_blob_map_range_t));
    map->magic2 = SQ_BLOB_MAP_MAGIC2;
    return map;
}

void sq_blob_map_destroy(sq_blob_map_t *map) {
    sq_blob_map_check(map);
    map->magic1 = SQ_BLOB_MAP_DEAD1;
    map->magic2 = SQ_BLOB_MAP_DEAD2;
    array_destroy(map->ranges);
    mem_free(map);
}

void sq_blob_map_add_chunklet(sq_blob_map_t *map, uint64_t number, uint64_t offset, uint64_t length) {
    sq_blob_map_check(map);
    map->complete = 0;
    // start_number stays 0 here; it has no meaning until the ranges are numbered.
    const sq_blob_map_range_t added{number, number, 0, offset, length};
    for (uint64_t i = 0; i < array_get_length(map->ranges); ++i) {
        sq_blob_map_range_t *r = range_at(map, i);
        // The chunklet continues range r, and may also close the hole to the next one. With
        // chunklet 0 at [0, 10) and chunklet 2 at [20, 30), adding chunklet 1 at 10 with length 10
        // gives 0..1 at [0, 20), which the merge turns into 0..2 at [0, 30).
        if (offset == end_of(r) && number == r->last + 1) {
            r->length += length;
            r->last = number;
            merge_with_next(map, i);
            return;
        }
        // The mirror case: the chunklet ends where r begins and has the number just before it, so
        // r grows downwards.
        if (offset + length == r->offset && number + 1 == r->first) {
            r->offset -= length;
            r->length += length;
            r->first = number;
            if (i > 0)
                merge_with_next(map, i - 1);
            return;
        }
        // The first range that begins at or after the new end marks the place to insert, which
        // keeps an ordered list ordered.
        if (r->offset >= offset + length) {
            array_insert(map->ranges, i, &added);
            return;
        }
        if (intersects(r, offset, length)) {
            TL_FAIL("Overlaps are not supported.");
            return;
        }
        // Reached only with an empty range r inside the new bytes, since intersects() ignores
        // empty ranges: r empty at 5 and new bytes [0, 10).
        if (r->offset >= offset) {
            TL_FAIL("This should be the only case left.");
            return;
        }
    }
    array_append(map->ranges, &added);
}

void sq_blob_map_add_range(sq_blob_map_t *map, uint64_t first, uint64_t last, uint64_t offset, uint64_t length) {
    sq_blob_map_check(map);
    map->complete = 0;
    if (length > 0 && sq_blob_map_overlaps(map, offset, length)) {
        TL_FAIL("Overlaps are not supported.");
        return;
    }
    const sq_blob_map_range_t added{first, last, 0, offset, length};
    // No merging and no search for the right place: offset order comes from the sort in
    // sq_blob_map_complete_start_numbers. Until then the list may be out of order, which
    // sq_blob_map_first_gap asserts against.
    array_append(map->ranges, &added);
}

void sq_blob_map_clear(sq_blob_map_t *map) {
    sq_blob_map_check(map);
    array_clear(map->ranges);
    map->complete = 0;
    map->remembered = 0;
}

bool sq_blob_map_is_complete(const sq_blob_map_t *map) {
    sq_blob_map_check(map);
    return map->complete != 0;
}

// Compares instead of subtracting, as a difference of two 64-bit offsets does not fit an int.
int sq_blob_map_compare_ranges(const void *a, const void *b) {
    const auto *x = static_cast<const sq_blob_map_range_t *>(a);
    const auto *y = static_cast<const sq_blob_map_range_t *>(b);
    return (x->offset > y->offset) - (x->offset < y->offset);
}

// Start numbers are a running count of the chunklets in the ranges before. Chunklets 5..7 at
// offset 0 and 0..4 at offset 300 get start numbers 0 and 3, so position 4 translates to stored
// number 0 + (4 - 3) = 1.
void sq_blob_map_complete_start_numbers(sq_blob_map_t *map) {
    sq_blob_map_check(map);
    TL_ASSERT(map->complete == 0, "Complete start numbers already called.");
    array_sort(map->ranges, sq_blob_map_compare_ranges);
    uint64_t number = 0;
    for (uint64_t i = 0; i < array_get_length(map->ranges); ++i) {
        sq_blob_map_range_t *r = range_at(map, i);
        r->start_number = number;
        number += r->last - r->first + 1;
    }
    map->remembered = 0;
    map->complete = 1;
}

// The search begins at the range of the last hit and wraps round, so positions asked for in
// sequence are mostly found at once. Storing that hit changes the map, so even a lookup needs the
// owner's mutex. An empty map skips the loop, and with it the division by a zero count.
uint64_t sq_blob_map_to_stored_number(sq_blob_map_t *map, uint64_t i) {
    sq_blob_map_check(map);
    TL_ASSERT(map->complete != 0, "Complete start numbers has not been called.");
    const uint64_t count = array_get_length(map->ranges);
    for (uint64_t visited = 0; visited < count; ++visited) {
        uint64_t at = (map->remembered + visited) % count;
        const sq_blob_map_range_t *r = range_at(map, at);
        if (r->start_number <= i && i <= r->start_number + (r->last - r->first)) {
            map->remembered = at;
            return r->first + (i - r->start_number);
        }
    }
    TL_FAIL("The chunklet number is not found.");
    return 0;
}

// `*index` must be a valid range index on entry, so an empty map fails the assertion. On success
// it becomes the index of the range found, ready to be passed in again for a following offset. On
// failure the other outputs are left untouched.
bool sq_blob_map_find_range(const sq_blob_map_t *map, uint64_t offset, uint64_t *start, uint64_t *end,
                            uint64_t *first, uint64_t *last, uint64_t *index) {
    sq_blob_map_check(map);
    TL_ASSERT(map->complete != 0, "Complete start numbers has not been called.");
    const uint64_t count = array_get_length(map->ranges);
    TL_ASSERT(*index < count, "Map index out of range.");
    const sq_blob_map_range_t *found = nullptr;
    uint64_t at = 0;
    for (uint64_t i = *index; i < count && found == nullptr; ++i) {
        const sq_blob_map_range_t *r = range_at(map, i);
        // The ranges are sorted once complete, so no later one can hold `offset`.
        if (r->offset > offset)
            break;
        if (offset < end_of(r)) {
            found = r;
            at = i;
        }
    }
    for (uint64_t i = 0; i < *index && found == nullptr; ++i) {
        const sq_blob_map_range_t *r = range_at(map, i);
        if (end_of(r) > offset) {
            found = r;
            at = i;
        }
    }
    if (found == nullptr) {
        *index = 0;
        return false;
    }
    *start = found->offset;
    *end = end_of(found);
    *first = found->first;
    *last = found->last;
    *index = at;
    return true;
}

bool sq_blob_map_overlaps(const sq_blob_map_t *map, uint64_t offset, uint64_t length) {
    sq_blob_map_check(map);
    if (length == 0)
        return false;
    for (uint64_t i = 0; i < array_get_length(map->ranges); ++i) {
        const sq_blob_map_range_t *r = range_at(map, i);
        if (intersects(r, offset, length))
            return true;
        if (r->offset > offset + length)
            break;
    }
    return false;
}

bool sq_blob_map_first_gap(const sq_blob_map_t *map, uint64_t offset, uint64_t *gap_start, uint64_t *gap_length) {
    sq_blob_map_check(map);
    // Starting from 0 makes bytes missing before the first range count as a hole.
    uint64_t previous_end = 0;
    for (uint64_t i = 0; i < array_get_length(map->ranges); ++i) {
        const sq_blob_map_range_t *r = range_at(map, i);
        TL_ASSERT(r->offset >= previous_end, "Ranges are not sorted.");
        // The hole is cut to begin no earlier than `offset`. With ranges [0, 10) and [20, 30),
        // offset 5 reports start 10 and length 10, offset 15 reports start 15 and length 5, and
        // offset 25 finds none.
        uint64_t from = std::max(offset, previous_end);
        if (r->offset > from) {
            *gap_start = from;
            *gap_length = r->offset - from;
            return true;
        }
        previous_end = end_of(r);
    }
    return false;
}

// Looks at the ranges without relying on their order, so it also works before completion. An empty
// range covers nothing.
bool sq_blob_map_covers(const sq_blob_map_t *map, uint64_t offset) {
    sq_blob_map_check(map);
    for (uint64_t i = 0; i < array_get_length(map->ranges); ++i) {
        const sq_blob_map_range_t *r = range_at(map, i);
        if (r->offset <= offset && offset < end_of(r))
            return true;
    }
    return false;
}

// `index` is a place in the current list; additions and the completing sort can move a range to
// another index.
void sq_blob_map_get_range(const sq_blob_map_t *map, uint64_t index, uint64_t *first, uint64_t *last,
                           uint64_t *offset, uint64_t *length) {
    sq_blob_map_check(map);
    TL_ASSERT(index < array_get_length(map->ranges), "Range out of bounds.");
    TL_ASSERT(first != nullptr && last != nullptr && offset != nullptr && length != nullptr,
              "NULL input parameters.");
    const sq_blob_map_range_t *r = range_at(map, index);
    *first = r->first;
    *last = r->last;
    *offset = r->offset;
    *length = r->length;
}

uint64_t sq_blob_map_get_range_count(const sq_blob_map_t *map) {
    sq_blob_map_check(map);
    return array_get_length(map->ranges);
}
