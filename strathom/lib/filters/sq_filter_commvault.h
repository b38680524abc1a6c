// The `commvault` format filter: CommVault data streams, a run of 96-byte "TAGHD01"
// tag headers each followed by a counted run of data. Each header is metadata (with
// its data, for headers that carry no file data), and a boundary follows the data of
// the header types that end a file's data. Stateless: create makes no handle.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

constexpr uint8_t SQ_FILTER_COMMVAULT_TYPE = 11;
constexpr uint32_t SQ_FILTER_COMMVAULT_HEADER_SIZE = 96;
// The most data bytes one header may count.
constexpr uint32_t SQ_FILTER_COMMVAULT_MAXIMUM_DATA = 65536;

// Fills the registration of "commvault" (type 11, magic "TAGHD01" and its NUL at
// offset 0, headers of 96 bytes).
void sq_filter_commvault_fill(sq_filter_registration *registration);
