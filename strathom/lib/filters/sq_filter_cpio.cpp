/*
 * Recognises cpio "newc" entries and reports header and name as metadata, the end of the file data
 * as a boundary, and the fill bytes after it as padding. Sizes are stored as hexadecimal text, so
 * a header is judged by parsing its fields and then checking the name behind them. No state is
 * kept between calls; the process-header callback derives everything from the bytes and position
 * it is given.
 */
#include "filters/sq_filter_cpio.h"

#include <cstring>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sq_filter_cpio";

namespace {

constexpr uint32_t FILE_SIZE_OFFSET = 54;
constexpr uint32_t NAME_SIZE_OFFSET = 94;
constexpr uint32_t CHECK_OFFSET = 102;
constexpr uint32_t FIELD_LENGTH = 8;
constexpr char MAGIC[] = "070701";
constexpr uint32_t MAGIC_LENGTH = 6;
// Bounds the name so that the fixed header and name together never exceed the registered maximum
// header size.
constexpr uint32_t MAXIMUM_NAME_SIZE = SQ_FILTER_CPIO_MAXIMUM_HEADER_SIZE - SQ_FILTER_CPIO_HEADER_SIZE;  // 1938

uint32_t cpio_create(log_t *, const char *, uwide, void *, void **handle) {
    if (handle != nullptr)
        *handle = nullptr;
    return 0;
}

uint32_t cpio_additional_info(void *, log_t *, void *, uint32_t, uint32_t, sq_filter_marker *) {
    return SQ_FILTER_FAILED;
}

uint32_t cpio_advance_offsets(void *, log_t *, void *, int64_t) { return 0; }

int64_t cpio_get_magic_offset(void *, log_t *, void *, uwide, const uint8_t *buffer, uwide) {
    return buffer == nullptr ? -1 : 0;
}

uint32_t cpio_destroy(void *, log_t *, void *) { return 0; }

}  // namespace

// Accepts upper and lower case digits, without sign, blank or prefix. Eight digits fill 32 bits
// exactly, so the shift cannot overflow. On failure the caller's value stays untouched; "0000001A"
// gives 26.
bool sq_filter_cpio_read_hex(const uint8_t *text, uwide count, uint32_t *value) {
    if (text == nullptr || count < 1 || count > 8)
        return false;
    uint32_t v = 0;
    for (uwide i = 0; i < count; ++i) {
        const uint8_t c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        v = v << 4 | digit;
    }
    *value = v;
    return true;
}

uint32_t sq_filter_cpio_newc_process_header(void *, log_t *, sq_filter_header_result *result, void *,
                                            int64_t position, const uint8_t *header, uwide available) {
    if (result == nullptr || header == nullptr)
        return SQ_FILTER_FAILED;
    if (available < SQ_FILTER_CPIO_HEADER_SIZE) {
        result->code = SQ_FILTER_HEADER_PARTIAL;
        return 0;
    }
    result->code = SQ_FILTER_HEADER_NONE;
    uint32_t check = 0;
    // The check field must parse as well as be zero: text that is not hexadecimal rejects the
    // header too.
    if (memcmp(header, MAGIC, MAGIC_LENGTH) != 0 || !sq_filter_cpio_read_hex(header + CHECK_OFFSET, FIELD_LENGTH, &check) ||
        check != 0)
        return 0;
    uint32_t file_size = 0;
    uint32_t name_size = 0;
    // The name size is limited before it is used, so a huge value is no header rather than a
    // request for more bytes.
    if (!sq_filter_cpio_read_hex(header + FILE_SIZE_OFFSET, FIELD_LENGTH, &file_size) ||
        !sq_filter_cpio_read_hex(header + NAME_SIZE_OFFSET, FIELD_LENGTH, &name_size) || name_size > MAXIMUM_NAME_SIZE)
        return 0;
    uint32_t full = SQ_FILTER_CPIO_HEADER_SIZE + name_size;
    // The name must be wholly readable before it is searched for its NUL.
    if (available < full) {
        result->code = SQ_FILTER_HEADER_PARTIAL;
        return 0;
    }
    // The name ends with its only NUL; an empty name has none.
    const uint8_t *name = header + SQ_FILTER_CPIO_HEADER_SIZE;
    // The first NUL must be the last counted byte, which rejects both an unterminated name and one
    // with an embedded NUL.
    if (name_size == 0 || memchr(name, 0, name_size) != name + name_size - 1)
        return 0;
    // Header plus name is rounded up to a multiple of 4: an 11-byte name gives 110 + 11 = 121,
    // rounded to 124. The added bytes are counted but not read.
    full = (full + 3) & ~uint32_t{3};
    // The outer modulo turns 4 into 0 for sizes already aligned. A 10-byte file gets 2: at
    // position 0 with a 124-byte header, data ends at 134 and the next header starts at 136.
    const uint32_t padding = (4 - file_size % 4) % 4;
    const int64_t end = position + full + int64_t{file_size};
    // An empty file has no data to close, so it reports no boundary.
    if (file_size > 0) {
        result->boundary_flag = 1;
        result->boundary_offset = end;
    }
    if (padding > 0) {
        result->marker_type = SQ_FILTER_MARKER_PADDING;
        result->marker_offset = end;
        result->marker_length = padding;
    }
    result->header_length = full;
    result->next_header_offset = end + padding;
    result->code = SQ_FILTER_HEADER_METADATA;
    return 0;
}

void sq_filter_cpio_newc_fill(sq_filter_registration *registration) {
    TL_ASSERT(registration != nullptr, "Filter registration is NULL.");
    if (registration == nullptr)
        return;
    sq_filter_set_text(registration->name, "cpio_newc");
    registration->type_id = SQ_FILTER_CPIO_NEWC_TYPE;
    sq_filter_set_text(registration->version, "SVR4");
    registration->magic_kind = 1;
    memset(registration->magic, 0, sizeof registration->magic);
    memcpy(registration->magic, MAGIC, MAGIC_LENGTH);
    registration->magic_length = MAGIC_LENGTH;
    registration->maximum_header_size = SQ_FILTER_CPIO_MAXIMUM_HEADER_SIZE;
    registration->create = cpio_create;
    registration->process_header = sq_filter_cpio_newc_process_header;
    registration->additional_info = cpio_additional_info;
    registration->advance_offsets = cpio_advance_offsets;
    registration->get_magic_offset = cpio_get_magic_offset;
    registration->destroy = cpio_destroy;
}
