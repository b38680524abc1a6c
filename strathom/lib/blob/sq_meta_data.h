// Meta data record: one region of a BLOB's unfiltered data that a format filter lifted
// out of the stream (where it lay, how long it is, which filter found it) together
// with its bytes, and the record's serialised form, which META_DATA chunklets carry
// back to back.
//
// A record is plain caller storage and owns nothing: its data pointer points into a
// meta data array's buffer or into a caller's buffer. No lock. Broken invariants are
// assertions of module "sq_meta_data".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

// First four bytes of every serialised record (bytes E9 1A 39 91).
constexpr uint32_t SQ_META_DATA_MAGIC = 0x91391AE9;
// Bytes of the serialised header in front of a record's data.
constexpr uwide SQ_META_DATA_HEADER_SIZE = 19;

struct sq_meta_data_t {
    uint8_t flag;         // 1: a region met again (its length is not new input)
    uint8_t filter_type;  // type id of the filter that produced it
    uint8_t sub_type;     // value the filter attaches to the region
    uint64_t offset;      // where the region lies in the BLOB's unfiltered data
    uint64_t length;      // bytes of the region
    const uint8_t *data;  // the region's bytes; not owned
};

// Fills the record. NULL asserts "sq_meta_data_initialise: NULL.".
void sq_meta_data_initialise(sq_meta_data_t *record, uint8_t filter_type, uint8_t sub_type, uint8_t flag,
                             uint64_t offset, const void *data, uint64_t length);
// Clears offset, length and data pointer. NULL asserts "sq_meta_data_finalise: NULL.".
void sq_meta_data_finalise(sq_meta_data_t *record);

// Writes the 19-byte header and the data into `buffer`; returns the bytes written
// (length + 19). Asserts "Meta data length too large." above 0xFFFFFFFF bytes and
// "sq_meta_data_serialise: Buffer too small." when `buffer_length` is short.
uwide sq_meta_data_serialise(const sq_meta_data_t *record, void *buffer, uwide buffer_length);
// True, with the record filled and its data pointing into `bytes` (no copy), when
// `count` bytes hold a header with the magic and the whole declared data; else false
// and the record untouched.
bool sq_meta_data_deserialise(sq_meta_data_t *record, const void *bytes, uwide count);
// Bytes of a record's serialised form (length + 19).
inline uint64_t sq_meta_data_serialised_size(const sq_meta_data_t *record) {
    return record->length + SQ_META_DATA_HEADER_SIZE;
}

uint8_t sq_meta_data_get_flag(const sq_meta_data_t *record);
uint8_t sq_meta_data_get_filter_type(const sq_meta_data_t *record);
uint8_t sq_meta_data_get_sub_type(const sq_meta_data_t *record);
uint64_t sq_meta_data_get_offset(const sq_meta_data_t *record);
void sq_meta_data_set_offset(sq_meta_data_t *record, uint64_t offset);
uint64_t sq_meta_data_get_length(const sq_meta_data_t *record);
void sq_meta_data_set_length(sq_meta_data_t *record, uint64_t length);
// The data pointer. A NULL record asserts "sq_meta_data_get_data: Pointer is NULL." and
// "sq_meta_data_set_data: Pointer is NULL." respectively.
const uint8_t *sq_meta_data_get_data(const sq_meta_data_t *record);
void sq_meta_data_set_data(sq_meta_data_t *record, const void *data);

// True when `count` bytes are a valid META_DATA chunklet: every record deserialises,
// offsets never decrease and the records fill the bytes exactly (no bytes: true).
bool sq_meta_data_validate(const void *bytes, uwide count);
