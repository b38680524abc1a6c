// The `hpdp` format filter: HP Data Protector (V6.0) backup streams, blocks of 8 KiB
// to 1 MiB each opened by an 80-byte prefix and a "nNBSABCD" block header and filled
// with records whose headers start with 0xAAAAAAAA. Block and record headers are
// metadata; the handle counts the bytes left in the current block.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

constexpr uint8_t SQ_FILTER_HPDP_TYPE = 14;
// Bytes needed to judge any header (a prefix looks 80 bytes ahead at the block header).
constexpr uint32_t SQ_FILTER_HPDP_MAXIMUM_HEADER_SIZE = 120;
constexpr uint32_t SQ_FILTER_HPDP_MINIMUM_BLOCK = 8192;
constexpr uint32_t SQ_FILTER_HPDP_MAXIMUM_BLOCK = 1048576;

// Fills the registration of "hpdp" (type 14, magic "nNBSABCD" at offset 0).
void sq_filter_hpdp_fill(sq_filter_registration *registration);
