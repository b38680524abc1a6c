// The `mtf` format filter: Microsoft Tape Format 1.x streams, descriptor blocks
// (TAPE, SSET, VOLB, DIRB, FILE ...) each followed by a chain of data streams (a
// 22-byte stream header and its data), with ESPB and SPAD padding. Descriptor blocks
// and stream headers are metadata, the data of the standard, sparse and map streams
// plain data with a boundary at its end, padding padding. Stateless: each call walks
// as many consecutive structures as the bytes it is given hold.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

constexpr uint8_t SQ_FILTER_MTF_TYPE = 22;
constexpr uint32_t SQ_FILTER_MTF_MAXIMUM_HEADER_SIZE = 55;
constexpr uint32_t SQ_FILTER_MTF_DESCRIPTOR_SIZE = 52;  // common descriptor block header
constexpr uint32_t SQ_FILTER_MTF_STREAM_HEADER_SIZE = 22;

// Class of an identifier: a descriptor block or a stream; -1 when it is not one.
constexpr int SQ_FILTER_MTF_DESCRIPTOR = 0;
constexpr int SQ_FILTER_MTF_STREAM = 1;

// Fills the registration of "mtf" (type 22, magic "STAN" at offset 0: detection starts
// at a standard data stream header).
void sq_filter_mtf_fill(sq_filter_registration *registration);

// Number of the 4-character identifier at `id` in the sorted identifier table (0 to
// 33), or -1; `klass` gets its class.
int sq_filter_mtf_identifier(const uint8_t *id, int *klass);
