// The `luminex` format filter: Luminex virtual-tape streams, a 24-byte block header
// ("1XENIMUL", the previous block's data length, "LUMINEX1", this block's data
// length) before each block's data. Headers are metadata; each header must name the
// data length of the one before it, so that a false magic inside data is rejected.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

constexpr uint8_t SQ_FILTER_LUMINEX_TYPE = 26;
constexpr uint32_t SQ_FILTER_LUMINEX_HEADER_SIZE = 24;
constexpr uint32_t SQ_FILTER_LUMINEX_MAGIC_OFFSET = 12;
// The largest block data length accepted (256 KiB).
constexpr uint32_t SQ_FILTER_LUMINEX_MAXIMUM_DATA = 262144;

// Fills the registration of "luminex" (type 26, magic "LUMINEX1" at offset 12, headers
// of 24 bytes). The handle is the data length the next header must name as its
// previous length, -1 until a header was taken.
void sq_filter_luminex_fill(sq_filter_registration *registration);
