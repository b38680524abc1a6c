/*
 * Recognises the 24-byte block headers of a Luminex stream and reports each accepted one as
 * metadata, with the next header expected right after the block's data. Process calls share one
 * value in the handle, the data length of the last accepted header, which the following header
 * must repeat as its previous length. The fill function at the end hands these callbacks to the
 * caller through the registration, and the handle lives from create to destroy.
 */
#include "filters/sq_filter_luminex.h"

#include <cstring>

#include "log/log.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_filter_luminex";

namespace {

constexpr uint8_t MAGIC[8] = {'L', 'U', 'M', 'I', 'N', 'E', 'X', '1'};
constexpr uint8_t LEAD[8] = {'1', 'X', 'E', 'N', 'I', 'M', 'U', 'L'};
constexpr uwide OFFSET_PREVIOUS_LENGTH = 8;
constexpr uwide OFFSET_LENGTH = 20;

struct luminex_handle {
    int32_t expected_previous;  // -1: nothing known yet
};

uint32_t read_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void debug(log_t *log, const char *text) {
    // The text goes through "%s", so a percent sign in it is not read as a format. __LINE__
    // expands here, so the two messages differ in their text, not in the line they carry.
    if (log != nullptr)
        log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "%s", text);
}

uint32_t luminex_create(log_t *, const char *, uwide, void *, void **handle) {
    if (handle == nullptr)
        return SQ_FILTER_FAILED;
    auto *state = static_cast<luminex_handle *>(mem_try_alloc(sizeof(luminex_handle)));
    if (state == nullptr)
        return SQ_FILTER_FAILED;
    // With -1 the first header passes whatever previous length it names, so a stream can be picked
    // up in the middle.
    state->expected_previous = -1;
    *handle = state;
    return 0;
}

uint32_t luminex_process_header(void *handle, log_t *log, sq_filter_header_result *result, void *,
                                int64_t position, const uint8_t *header, uwide available) {
    auto *state = static_cast<luminex_handle *>(handle);
    if (state == nullptr || result == nullptr || header == nullptr)
        return SQ_FILTER_FAILED;
    // Nothing is read or changed before the whole header is there, so the same position can be
    // offered again with more bytes.
    if (available < SQ_FILTER_LUMINEX_HEADER_SIZE) {
        result->code = SQ_FILTER_HEADER_PARTIAL;
        return 0;
    }
    if (std::memcmp(header, LEAD, sizeof LEAD) != 0) {
        debug(log, "Encountered unexpected Luminex header format. No data loss occurred. "
                   "Dedupe performance may be impacted.");
        result->code = SQ_FILTER_HEADER_NONE;
        return 0;
    }
    const uint32_t previous = read_be32(header + OFFSET_PREVIOUS_LENGTH);
    const uint32_t length = read_be32(header + OFFSET_LENGTH);
    const bool chained = state->expected_previous == -1 || uint32_t(state->expected_previous) == previous;
    if (!chained || length > SQ_FILTER_LUMINEX_MAXIMUM_DATA || previous > SQ_FILTER_LUMINEX_MAXIMUM_DATA) {
        // The handle keeps its last accepted length.
        debug(log, "Filter encountered unexpected Luminex header format. No data loss occurred. "
                   "Dedupe performance may be impacted.");
        result->code = SQ_FILTER_HEADER_NONE;
        return 0;
    }
    // The length is at most 262144 here, so the cast cannot yield -1 and the chain check stays
    // active from now on. Example: a header at position 5000 with length 1000 puts the next header
    // at 6024, and that one must name 1000 as its previous length.
    state->expected_previous = int32_t(length);
    result->code = SQ_FILTER_HEADER_METADATA;
    result->header_length = SQ_FILTER_LUMINEX_HEADER_SIZE;
    result->next_header_offset = position + SQ_FILTER_LUMINEX_HEADER_SIZE + length;
    return 0;
}

uint32_t luminex_additional_info(void *, log_t *, void *, uint32_t, uint32_t, sq_filter_marker *) {
    return SQ_FILTER_FAILED;
}

// The handle holds a length, not a position, so a moved buffer needs no correction.
uint32_t luminex_advance_offsets(void *handle, log_t *, void *, int64_t) {
    return handle == nullptr ? SQ_FILTER_FAILED : 0;
}

int64_t luminex_get_magic_offset(void *handle, log_t *, void *, uwide, const uint8_t *buffer, uwide) {
    return handle == nullptr || buffer == nullptr ? -1 : int64_t{SQ_FILTER_LUMINEX_MAGIC_OFFSET};
}

uint32_t luminex_destroy(void *handle, log_t *, void *) {
    mem_free(handle);
    return 0;
}

}  // namespace

void sq_filter_luminex_fill(sq_filter_registration *registration) {
    (void)AS_MODULE;
    sq_filter_set_text(registration->name, "luminex");
    registration->type_id = SQ_FILTER_LUMINEX_TYPE;
    sq_filter_set_text(registration->version, "v1.0.1.6");
    registration->magic_kind = 1;
    std::memset(registration->magic, 0, sizeof registration->magic);
    std::memcpy(registration->magic, MAGIC, sizeof MAGIC);
    registration->magic_length = sizeof MAGIC;
    registration->maximum_header_size = SQ_FILTER_LUMINEX_HEADER_SIZE;
    registration->create = luminex_create;
    registration->process_header = luminex_process_header;
    registration->additional_info = luminex_additional_info;
    registration->advance_offsets = luminex_advance_offsets;
    registration->get_magic_offset = luminex_get_magic_offset;
    registration->destroy = luminex_destroy;
}
