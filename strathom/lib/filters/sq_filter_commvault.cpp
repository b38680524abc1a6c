/*
 * Recognises CommVault tag headers and turns each into metadata, a next-header offset and
 * sometimes a boundary. The fill operation publishes the magic and the callbacks; the
 * process-header callback does the real work, judging a header from its own 96 bytes alone. As
 * nothing is remembered between calls, the other callbacks return fixed answers.
 */
#include "filters/sq_filter_commvault.h"

#include <cstring>

#include "log/log.h"

static constexpr const char *AS_MODULE = "sq_filter_commvault";

namespace {

// The closing NUL is part of the magic: sizeof gives 8, and all 8 bytes are compared and
// registered.
constexpr uint8_t MAGIC[8] = {'T', 'A', 'G', 'H', 'D', '0', '1', 0};

// Header fields (big-endian).
constexpr uwide OFFSET_TYPE = 32;
constexpr uwide OFFSET_ALTERNATIVE_LENGTH = 36;
constexpr uwide OFFSET_LENGTH = 40;
constexpr uwide OFFSET_FLAGS = 56;
constexpr uint32_t TYPE_DATA = 2;       // file data; not metadata, boundary when flagged
constexpr uint32_t TYPE_END = 128;      // ends a file: boundary after its data

// Assembles the value byte by byte, so neither host byte order nor the alignment of the header
// matters.
uint32_t read_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void debug(log_t *log, const char *text) {
    if (log != nullptr)
        log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "%s", text);
}

uint32_t commvault_create(log_t *, const char *, uwide, void *, void **handle) {
    if (handle != nullptr)
        *handle = nullptr;
    return 0;
}

uint32_t commvault_process_header(void *, log_t *log, sq_filter_header_result *result, void *, int64_t position,
                                  const uint8_t *header, uwide available) {
    if (result == nullptr || header == nullptr)
        return SQ_FILTER_FAILED;
    // Every field read below lies inside these 96 bytes, so this one test covers them all.
    if (available < SQ_FILTER_COMMVAULT_HEADER_SIZE) {
        result->code = SQ_FILTER_HEADER_PARTIAL;
        return 0;
    }
    if (std::memcmp(header, MAGIC, sizeof MAGIC) != 0 || header[65] != 0 || header[66] != 0 || header[67] != 0) {
        debug(log, "Encountered unexpected CommVault header format. No data loss occurred. "
                   "Dedupe performance may be impacted.");
        result->code = SQ_FILTER_HEADER_NONE;
        return 0;
    }
    // The field at 40 wins; the one at 36 is read only when that is zero. Both zero means a header
    // with no data after it.
    uint32_t length = read_be32(header + OFFSET_LENGTH);
    if (length == 0)
        length = read_be32(header + OFFSET_ALTERNATIVE_LENGTH);
    // Tested before any result field but the code is set, so a rejected header leaves no offsets
    // behind.
    if (length > SQ_FILTER_COMMVAULT_MAXIMUM_DATA) {
        debug(log, "Filter encountered unexpected CommVault header format. No data loss occurred. "
                   "Dedupe performance may be impacted.");
        result->code = SQ_FILTER_HEADER_NONE;
        return 0;
    }
    const uint32_t type = read_be32(header + OFFSET_TYPE);
    result->code = SQ_FILTER_HEADER_METADATA;
    // The data counts as metadata except for type 2, while the next offset passes over it in both
    // cases. With 512 data bytes at position 1000, type 128 gives a header length of 608 and type
    // 2 gives 96; the next header is at 1608 for both.
    result->header_length = SQ_FILTER_COMMVAULT_HEADER_SIZE + (length == 0 || type == TYPE_DATA ? 0 : length);
    result->next_header_offset = position + SQ_FILTER_COMMVAULT_HEADER_SIZE + length;
    if (type == TYPE_END || (type == TYPE_DATA && read_be32(header + OFFSET_FLAGS) != 0)) {
        result->boundary_flag = 1;
        result->boundary_offset = result->next_header_offset;
    }
    return 0;
}

// A header yields no markers beyond its result, so the first request already ends the list.
uint32_t commvault_additional_info(void *, log_t *, void *, uint32_t, uint32_t, sq_filter_marker *) {
    return SQ_FILTER_FAILED;
}

// No buffer-relative offsets are kept, so there is nothing to shift, and returning 0 keeps the
// pending header.
uint32_t commvault_advance_offsets(void *, log_t *, void *, int64_t) { return 0; }

int64_t commvault_get_magic_offset(void *, log_t *, void *, uwide, const uint8_t *buffer, uwide) {
    return buffer == nullptr ? -1 : 0;
}

uint32_t commvault_destroy(void *, log_t *, void *) { return 0; }

}  // namespace

void sq_filter_commvault_fill(sq_filter_registration *registration) {
    (void)AS_MODULE;
    sq_filter_set_text(registration->name, "commvault");
    registration->type_id = SQ_FILTER_COMMVAULT_TYPE;
    sq_filter_set_text(registration->version, "v6.1.0");
    registration->magic_kind = 1;
    std::memset(registration->magic, 0, sizeof registration->magic);
    std::memcpy(registration->magic, MAGIC, sizeof MAGIC);
    registration->magic_length = sizeof MAGIC;
    registration->maximum_header_size = SQ_FILTER_COMMVAULT_HEADER_SIZE;
    registration->create = commvault_create;
    registration->process_header = commvault_process_header;
    registration->additional_info = commvault_additional_info;
    registration->advance_offsets = commvault_advance_offsets;
    registration->get_magic_offset = commvault_get_magic_offset;
    registration->destroy = commvault_destroy;
}
