/*
 * Recognises archive member headers and works out from the size field where the member's data ends
 * and the next header begins. A header counts only if its magic and its checksum both hold, and
 * each one is judged alone, without any state from earlier calls. The create callback therefore
 * hands out a null handle, and the other callbacks do not look at it. The fill function ties the
 * callbacks to the registration.
 */
#include "filters/sq_filter_tar.h"

#include <cstring>

#include "base/assertion.h"

static constexpr const char *AS_MODULE = "sq_filter_tar";

namespace {

constexpr uint32_t SIZE_OFFSET = 124;
// The byte after these eleven characters is not looked at. Eleven octal digits reach at most 8^11
// - 1 = 8589934591, more than 32 bits hold.
constexpr uint32_t SIZE_LENGTH = 11;
constexpr uint32_t CHECKSUM_OFFSET = 148;
constexpr uint32_t CHECKSUM_FIELD = 8;
constexpr uint32_t TYPE_FLAG_OFFSET = 156;
constexpr char MAGIC[] = "ustar";
// Leaves out the terminator of MAGIC, so whatever byte follows "ustar" in a header is accepted.
constexpr uint32_t MAGIC_LENGTH = 5;

// Leading blanks, then octal digits to the end of the `count` characters; all blanks
// read 0. False for any other character.
bool read_octal(const uint8_t *text, uwide count, uint64_t *value) {
    // Blanks are allowed only in front: "  17" reads 1 * 8 + 7 = 15, while "17 " fails at its last
    // character.
    uwide i = 0;
    while (i < count && text[i] == ' ')
        ++i;
    uint64_t v = 0;
    for (; i < count; ++i) {
        if (text[i] < '0' || text[i] > '7')
            return false;
        v = v * 8 + (text[i] - '0');  // at most 11 digits: no overflow
    }
    *value = v;
    return true;
}

bool checksum_holds(const uint8_t *header) {
    uint64_t sum = 0;
    // The checksum field itself counts as eight blanks, adding 8 * 32 = 256, because the sum is
    // formed before the field is filled in.
    for (uint32_t i = 0; i < SQ_FILTER_TAR_HEADER_SIZE; ++i)
        sum += (i >= CHECKSUM_OFFSET && i < CHECKSUM_OFFSET + CHECKSUM_FIELD) ? uint8_t{' '} : header[i];
    // Six digits followed by NUL and blank, or seven digits.
    const uwide digits = header[CHECKSUM_OFFSET + 6] != 0 ? 7 : 6;
    uint64_t stored = 0;
    if (!read_octal(header + CHECKSUM_OFFSET, digits, &stored))
        return false;
    // A blank field reads as 0 and is refused here.
    return stored > 0 && stored == sum;
}

uint32_t tar_create(log_t *, const char *, uwide, void *, void **handle) {
    if (handle != nullptr)
        *handle = nullptr;
    return 0;
}

uint32_t tar_additional_info(void *, log_t *, void *, uint32_t, uint32_t, sq_filter_marker *) {
    return SQ_FILTER_FAILED;
}

uint32_t tar_advance_offsets(void *, log_t *, void *, int64_t) { return 0; }

int64_t tar_get_magic_offset(void *, log_t *, void *, uwide, const uint8_t *buffer, uwide) {
    // The magic lies inside the header, not at its start, so the offset is 257 and not 0.
    return buffer == nullptr ? -1 : int64_t{SQ_FILTER_TAR_MAGIC_OFFSET};
}

uint32_t tar_destroy(void *, log_t *, void *) { return 0; }

}  // namespace

uint32_t sq_filter_tar_process_header(void *, log_t *, sq_filter_header_result *result, void *, int64_t position,
                                      const uint8_t *header, uwide available) {
    if (result == nullptr || header == nullptr)
        return SQ_FILTER_FAILED;
    if (available < SQ_FILTER_TAR_HEADER_SIZE) {
        result->code = SQ_FILTER_HEADER_PARTIAL;
        return 0;
    }
    // Set early so that each plain return below means "no header here", with status 0; the failure
    // status is kept for null arguments.
    result->code = SQ_FILTER_HEADER_NONE;
    if (memcmp(header + SQ_FILTER_TAR_MAGIC_OFFSET, MAGIC, MAGIC_LENGTH) != 0 || !checksum_holds(header))
        return 0;
    uint64_t size = 0;
    if (!read_octal(header + SIZE_OFFSET, SIZE_LENGTH, &size))
        return 0;
    // A size of 1000 gives 1000 % 512 = 488 and 24 bytes of padding. The outer remainder turns 512
    // into 0 when the size is already a multiple, such as 1024.
    const uint32_t padding = static_cast<uint32_t>((SQ_FILTER_TAR_HEADER_SIZE - size % 512) % 512);
    const int64_t end = position + SQ_FILTER_TAR_HEADER_SIZE + static_cast<int64_t>(size);  // size < 2^33
    uint64_t header_length = SQ_FILTER_TAR_HEADER_SIZE;
    const uint8_t type_flag = header[TYPE_FLAG_OFFSET];
    if (type_flag == 'x' || type_flag == 'g') {
        // An extended header's data is metadata too; one too long to count is no header.
        header_length += size;
        // An 'x' header with 100 bytes of data counts 612 bytes; its padding is not included.
        // Returning here, before a marker is set, leaves no half-filled result behind.
        if (header_length > UINT32_MAX)
            return 0;
    }
    if (padding > 0) {
        result->marker_type = SQ_FILTER_MARKER_PADDING;
        result->marker_offset = end;
        result->marker_length = padding;
    }
    result->header_length = static_cast<uint32_t>(header_length);
    // Set for a member without data too; the boundary then falls directly after the 512-byte
    // header.
    result->boundary_flag = 1;
    result->boundary_offset = end;
    // With position 0 and size 1000 this is 512 + 1000 + 24 = 1536, again a multiple of 512.
    result->next_header_offset = end + padding;
    result->code = SQ_FILTER_HEADER_METADATA;
    return 0;
}

void sq_filter_tar_fill(sq_filter_registration *registration) {
    TL_ASSERT(registration != nullptr, "Filter registration is NULL.");
    if (registration == nullptr)
        return;
    sq_filter_set_text(registration->name, "tar");
    registration->type_id = SQ_FILTER_TAR_TYPE;
    sq_filter_set_text(registration->version, "POSIX 1003.1-1990");
    registration->magic_kind = 1;
    memset(registration->magic, 0, sizeof registration->magic);
    memcpy(registration->magic, MAGIC, MAGIC_LENGTH);
    registration->magic_length = MAGIC_LENGTH;
    registration->maximum_header_size = SQ_FILTER_TAR_HEADER_SIZE;
    registration->create = tar_create;
    registration->process_header = sq_filter_tar_process_header;
    registration->additional_info = tar_additional_info;
    registration->advance_offsets = tar_advance_offsets;
    registration->get_magic_offset = tar_get_magic_offset;
    registration->destroy = tar_destroy;
}
