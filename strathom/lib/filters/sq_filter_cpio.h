// The `cpio_newc` format filter: SVR4 portable ASCII cpio headers ("070701"). Each
// header with its name is metadata, the end of the member's data a boundary, the
// padding to a multiple of 4 a padding marker. Stateless.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

constexpr uint8_t SQ_FILTER_CPIO_NEWC_TYPE = 20;
constexpr uint32_t SQ_FILTER_CPIO_HEADER_SIZE = 110;
constexpr uint32_t SQ_FILTER_CPIO_MAXIMUM_HEADER_SIZE = 2048;

// Fills the registration of "cpio_newc" (type 20, magic "070701" at offset 0, headers up to 2048 bytes).
void sq_filter_cpio_newc_fill(sq_filter_registration *registration);

// The process-header callback (exposed for tests).
uint32_t sq_filter_cpio_newc_process_header(void *handle, log_t *log, sq_filter_header_result *result,
                                            void *filter_private, int64_t position, const uint8_t *header,
                                            uwide available);

// Reads `count` (1 to 8) hexadecimal characters (0-9, A-F, a-f) at `text`; false for
// any other count or character (NUL included).
bool sq_filter_cpio_read_hex(const uint8_t *text, uwide count, uint32_t *value);
