// Meta data array: an ordered collection of meta data records (blob/sq_meta_data.h)
// with one buffer holding their data, and the operations that filter a stretch of a
// BLOB by the records (lifting their regions out) and merge the records back into
// filtered data (giving back the unfiltered bytes).
//
// The array owns its buffer and record array; each record's data pointer points into
// the buffer, in record order. No lock: one thread at a time. Broken invariants are
// assertions of module "sq_meta_data_array"; only loading returns an error stack.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "blob/sq_meta_data.h"

struct array_t;
struct errstack_t;

constexpr uint32_t SQ_META_DATA_ARRAY_MAGIC1 = 0xEAA10873;
constexpr uint32_t SQ_META_DATA_ARRAY_MAGIC2 = 0xD05ECD47;
constexpr uint32_t SQ_META_DATA_ARRAY_DEAD1 = 0x155EF78C;
constexpr uint32_t SQ_META_DATA_ARRAY_DEAD2 = 0x2FA132B8;

// Buffer capacity of a new array.
constexpr uint64_t SQ_META_DATA_ARRAY_INITIAL_CAPACITY = 10240;

// "meta data array" in the object-type registry.
struct sq_meta_data_array_t {
    uint32_t magic1;
    uint8_t *buffer;    // the records' data, in record order; owned
    uint64_t capacity;  // bytes of the buffer
    uint64_t used;      // bytes in use, never above the capacity
    array_t *records;   // sq_meta_data_t, ordered by offset; owned
    uint32_t magic2;
};

// Asserts "Meta data array is NULL.", "Meta data array mag1.", "Meta data array mag2.";
// every operation starts with it.
void sq_meta_data_array_check(const sq_meta_data_array_t *array);

// An empty array with a 10240-byte buffer (the caller destroys it).
sq_meta_data_array_t *sq_meta_data_array_create();
// Frees buffer, record array and object (dead magic words stamped first).
void sq_meta_data_array_destroy(sq_meta_data_array_t *array);
// No records and no bytes used; the capacity stays.
void sq_meta_data_array_clear(sq_meta_data_array_t *array);
// Makes room for at least `count` records and `bytes` data bytes.
void sq_meta_data_array_reserve(sq_meta_data_array_t *array, uwide count, uint64_t bytes);
// Appends a copy of `record` whose data is copied to the end of the buffer. Records
// are expected in offset order (the caller's duty).
void sq_meta_data_array_add(sq_meta_data_array_t *array, const sq_meta_data_t *record);
// Record `index` (owned by the array, valid until it changes); out of range asserts
// "Meta data index out of range.".
const sq_meta_data_t *sq_meta_data_array_get(const sq_meta_data_array_t *array, uwide index);
uwide sq_meta_data_array_get_count(const sq_meta_data_array_t *array);

// Appends every serialised record of a META_DATA chunklet's `count` bytes. A record at
// or below the offset of records already held (a chunklet delivered again) replaces
// them from that offset on. NULL, or code 6 "Failed to deserialise metadata chunklet."
// (the records before the bad one stay).
[[nodiscard]] errstack_t *sq_meta_data_array_load(sq_meta_data_array_t *array, const void *bytes, uwide count);

// The records from index `start` on that overlap [offset, offset + length): the index
// of the first, their count and the number of their bytes inside the range. None
// overlapping: first and count 0.
void sq_meta_data_array_find_range(const sq_meta_data_array_t *array, uwide start, uint64_t offset, uint64_t length,
                                   uwide *first, uwide *count, uint64_t *bytes);
// Bytes of all records that lie inside [offset, offset + length).
uint64_t sq_meta_data_array_bytes_in_range(const sq_meta_data_array_t *array, uint64_t offset, uint64_t length);
// Drops the leading records that end at or before `offset` together with their bytes.
void sq_meta_data_array_discard_before(sq_meta_data_array_t *array, uint64_t offset);

// Copies the `input_length` bytes of `input`, which lie at stream offset
// `input_offset`, into `output` without the records' regions; every record must lie
// inside the input. Asserts "Filter buffer too small." (capacity below the input
// length), "Unexpected meta-data offset." (records out of order), "Miscalculation."
// (a record beyond the input) and "Filtering increased length!".
void sq_meta_data_array_filter(const sq_meta_data_array_t *array, const void *input, uint64_t input_offset,
                               uint64_t input_length, void *output, uint64_t output_capacity,
                               uint64_t *output_length);
// `buffer` holds, from its start, the filtered bytes of [offset, offset + length)
// (length minus the bytes of the overlapping records); rebuilds the unfiltered bytes
// of the range in place, looking at records from index `start` on. The buffer must
// hold `length` bytes. Records that do not fit the range (overlapping ones, as damaged
// META_DATA chunklets on disk may hold) are code 6 with the buffer partly rebuilt.
[[nodiscard]] errstack_t *sq_meta_data_array_merge(const sq_meta_data_array_t *array, uwide start, void *buffer,
                                                   uint64_t offset, uint64_t length);
