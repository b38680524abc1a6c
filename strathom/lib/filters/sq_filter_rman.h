// The Oracle RMAN format filters `rman2K`, `rman4K`, `rman8K`, `rman16K` and
// `rman32K`: RMAN backup pieces (10.2) of database blocks of 2 to 32 KiB. In a data
// block (type 6) the block and row-directory headers and the 4-byte block tail are
// metadata and the free space padding; other blocks are passed over whole. A stream
// is followed only once four consecutive consistent blocks (or one block with a valid
// checksum) prove it. The five filters differ only in their registration and in the
// block size their handle starts with.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

constexpr uint8_t SQ_FILTER_RMAN2K_TYPE = 15;
constexpr uint8_t SQ_FILTER_RMAN4K_TYPE = 16;
constexpr uint8_t SQ_FILTER_RMAN8K_TYPE = 17;
constexpr uint8_t SQ_FILTER_RMAN16K_TYPE = 18;
constexpr uint8_t SQ_FILTER_RMAN32K_TYPE = 19;
constexpr uint32_t SQ_FILTER_RMAN_MAXIMUM_HEADER_SIZE = 32768;
constexpr uint32_t SQ_FILTER_RMAN_TAIL_SIZE = 4;
// Header length of a data block whose row directory is not recognised.
constexpr uint32_t SQ_FILTER_RMAN_DEFAULT_HEADER = 224;

// Fill the registrations of the five filters (magic 06 62/82/A2/C2/E2 00 00 at offset 0).
void sq_filter_rman2K_fill(sq_filter_registration *registration);
void sq_filter_rman4K_fill(sq_filter_registration *registration);
void sq_filter_rman8K_fill(sq_filter_registration *registration);
void sq_filter_rman16K_fill(sq_filter_registration *registration);
void sq_filter_rman32K_fill(sq_filter_registration *registration);

// Row-header length t and free-space length r of the data block at `block` (at least
// 128 bytes readable): t = 224 and r = 0 when the row directory is not recognised.
void sq_filter_rman_row_header(const uint8_t *block, uint32_t *header_length, uint32_t *free_length);
