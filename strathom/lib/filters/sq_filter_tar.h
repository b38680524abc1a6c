// The `tar` format filter: POSIX 1003.1-1990 ("ustar") archive member headers. Each
// header (with an extended header's data) is metadata, the end of the member's data a
// boundary, the padding up to the next 512-byte record a padding marker. Stateless.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "filters/sq_filter.h"

constexpr uint8_t SQ_FILTER_TAR_TYPE = 10;
constexpr uint32_t SQ_FILTER_TAR_HEADER_SIZE = 512;
constexpr uint32_t SQ_FILTER_TAR_MAGIC_OFFSET = 257;

// Fills the registration of "tar" (type 10, magic "ustar" at offset 257, headers of 512 bytes).
void sq_filter_tar_fill(sq_filter_registration *registration);

// The process-header callback (exposed for tests): judges `available` bytes at
// `header`, a header at buffer position `position`.
uint32_t sq_filter_tar_process_header(void *handle, log_t *log, sq_filter_header_result *result,
                                      void *filter_private, int64_t position, const uint8_t *header,
                                      uwide available);
