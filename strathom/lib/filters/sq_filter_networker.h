// The `networker` format filter: NetWorker (V7.3) save streams, chunks opened by a
// 164-byte chunk header carrying "NETWORKER", each holding a counted run of records
// with 32-byte record headers whose data may be cut by 8-byte markers. Chunk and
// record headers and the markers are metadata, whole records of some types too; a
// boundary follows records of type 9 and the unused tail of a chunk is padding. The
// handle follows the stream across buffers.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

constexpr uint8_t SQ_FILTER_NETWORKER_TYPE = 12;
constexpr uint32_t SQ_FILTER_NETWORKER_MAXIMUM_HEADER_SIZE = 512;
constexpr uint32_t SQ_FILTER_NETWORKER_CHUNK_HEADER_SIZE = 164;
constexpr uint32_t SQ_FILTER_NETWORKER_RECORD_HEADER_SIZE = 32;
// The largest chunk, chunk data and record accepted.
constexpr uint32_t SQ_FILTER_NETWORKER_MAXIMUM_CHUNK = 524288;

// Fills the registration of "networker" (type 12, magic "NETWORKER"; the magic's place
// in the chunk header is found by counting the blanks before it).
void sq_filter_networker_fill(sq_filter_registration *registration);
