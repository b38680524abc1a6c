// BLOB map: the byte ranges covered by one BLOB's chunklets, each range tied to a run
// of consecutive stored chunklet numbers. While a BLOB is stored out of offset order
// it detects overlaps and holes; once complete it translates the i-th chunklet in
// offset order into the chunklet's stored number.
//
// The map has no lock: its owner (the in-memory BLOB) uses it under its own mutex.
// Broken invariants (overlaps, translation before completion, unknown numbers) are
// assertions of module "sq_blob_map".
#pragma once

#include <cstdint>

struct array_t;

constexpr uint32_t SQ_BLOB_MAP_MAGIC1 = 0x16652B60;
constexpr uint32_t SQ_BLOB_MAP_MAGIC2 = 0x8040A436;
constexpr uint32_t SQ_BLOB_MAP_DEAD1 = 0xE99AD49F;
constexpr uint32_t SQ_BLOB_MAP_DEAD2 = 0x7FBF5BC9;

// Chunklets first..last, stored consecutively, covering [offset, offset + length).
struct sq_blob_map_range_t {
    uint64_t first;
    uint64_t last;
    uint64_t start_number;  // position in offset order of `first`; valid while complete
    uint64_t offset;
    uint64_t length;
};

// "BLOB map" in the object-type registry.
struct sq_blob_map_t {
    uint32_t magic1;
    uint64_t remembered;  // range of the last successful translation
    uint8_t complete;
    array_t *ranges;  // sq_blob_map_range_t
    uint32_t magic2;
};

// Asserts "BLOB map is NULL.", "BLOB map MAG1.", "BLOB map MAG2.".
void sq_blob_map_check(const sq_blob_map_t *map);
// An empty map (the caller's).
sq_blob_map_t *sq_blob_map_create();
void sq_blob_map_destroy(sq_blob_map_t *map);

// Adds chunklet `number` at [offset, offset + length), extending or merging
// neighbouring ranges whose bytes and numbers run on. Overlap asserts "Overlaps are
// not supported.".
void sq_blob_map_add_chunklet(sq_blob_map_t *map, uint64_t number, uint64_t offset, uint64_t length);
// Appends a whole range in any order (overlap asserts as above).
void sq_blob_map_add_range(sq_blob_map_t *map, uint64_t first, uint64_t last, uint64_t offset, uint64_t length);
void sq_blob_map_clear(sq_blob_map_t *map);
bool sq_blob_map_is_complete(const sq_blob_map_t *map);
// Sorts by offset and numbers the ranges ("Complete start numbers already called.").
void sq_blob_map_complete_start_numbers(sq_blob_map_t *map);
// Stored number of the i-th chunklet in offset order (the map must be complete;
// "The chunklet number is not found." otherwise).
uint64_t sq_blob_map_to_stored_number(sq_blob_map_t *map, uint64_t i);
// The range holding `offset` or the next one after it, searched from `*index`
// (updated); false with `*index` 0 when none.
bool sq_blob_map_find_range(const sq_blob_map_t *map, uint64_t offset, uint64_t *start, uint64_t *end,
                            uint64_t *first, uint64_t *last, uint64_t *index);
// Whether [offset, offset + length) intersects a non-empty range.
bool sq_blob_map_overlaps(const sq_blob_map_t *map, uint64_t offset, uint64_t length);
// The first hole at or after `offset` before the last range; false when none.
bool sq_blob_map_first_gap(const sq_blob_map_t *map, uint64_t offset, uint64_t *gap_start, uint64_t *gap_length);
// Whether some range holds `offset`.
bool sq_blob_map_covers(const sq_blob_map_t *map, uint64_t offset);
void sq_blob_map_get_range(const sq_blob_map_t *map, uint64_t index, uint64_t *first, uint64_t *last,
                           uint64_t *offset, uint64_t *length);
uint64_t sq_blob_map_get_range_count(const sq_blob_map_t *map);
// Order of two ranges by offset (-1, 0, 1).
int sq_blob_map_compare_ranges(const void *a, const void *b);
