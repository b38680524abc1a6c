/*
 * Splits a networker stream into chunk headers, record headers, data markers and chunk padding,
 * one step per call. A START or RECORD step runs record_step, which takes a chunk header when no
 * records are left and then a record header; a MARKER step checks the marker foreseen in the
 * record data. networker_process_header then picks the next stop: the pending marker if it lies
 * before the record's end, else that end. The magic offset must be asked for before the first
 * chunk, as record_step compares the magic there, and advance_offsets must shift the kept
 * positions when the buffer moves.
 */
#include "filters/sq_filter_networker.h"

#include <cstring>

#include "memory/block.h"
#include "memory/mem_thin.h"
#include "text/tl_scanner.h"

static constexpr const char *AS_MODULE = "sq_filter_networker";

namespace {

constexpr uint8_t MAGIC[9] = {'N', 'E', 'T', 'W', 'O', 'R', 'K', 'E', 'R'};
constexpr uwide MAGIC_LOOKBACK = 120;     // bytes before the magic that may hold its header
constexpr uwide MAGIC_LEAD = 10;          // header bytes before the blanks
constexpr uwide OFFSET_FORMAT = 120;
constexpr uwide OFFSET_CHUNK_SIZE = 124;
constexpr uwide OFFSET_DATA_SIZE = 156;
constexpr uwide OFFSET_RECORD_COUNT = 160;
constexpr uint32_t CHUNK_FORMAT = 6;
constexpr uwide OFFSET_RECORD_LENGTH = 28;
constexpr uint8_t LARGE_CHUNK_MARK[4] = {0x00, 0x07, 0x04, 0x60};  // record data of a 32 KiB chunk
constexpr uint32_t LARGE_CHUNK = 32768;
constexpr uint32_t MARKER_SIZE = 8;

constexpr uint8_t NEEDLES[3][4] = {{0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x01, 0x00}, {0x00, 0x00, 0x1C, 0x00}};
constexpr int NEEDLE_EXTRA = 1;  // the needle whose markers carry 4 bytes more

enum : uint32_t { STATE_START = 0, STATE_MARKER = 1, STATE_RECORD = 2 };

struct networker_handle {
    uint32_t records_left;        // 0: a chunk header comes next
    // Bytes of the chunk not yet taken, counted from the start of its header; never below
    // data_remaining.
    uint32_t chunk_remaining;
    uint32_t data_remaining;
    uint32_t magic_offset;        // the last get-magic-offset answer
    uint32_t record_header_offset;
    uint8_t needles[3][4];
    tl_scanner_t *scanner;        // over the three needles; owned
    uint32_t marker_data_length;
    int32_t marker_needle;        // -1: none
    uint32_t marker_pending;      // MARKER_SIZE while a marker is expected
    uint32_t marker_extra;
    int64_t next_marker;          // buffer-relative
    int64_t record_end;           // buffer-relative
    uint32_t chunk_padding;
    uint32_t state;
};

uint32_t read_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// A marker's length field rounded up to a multiple of 4 (in 64 bits: no overflow).
uint64_t marker_length_at(const uint8_t *p) { return (uint64_t{read_be32(p)} + 3) & ~uint64_t{3}; }

uint32_t saturating_less(uint32_t value, uint32_t amount) { return value > amount ? value - amount : 0; }

// Leaves the needles and the scanner alone, so the handle can go on after a refusal. magic_offset
// is cleared too, so the next chunk is judged by a new get-magic-offset answer.
void reset(networker_handle *state) {
    state->records_left = 0;
    state->chunk_remaining = 0;
    state->data_remaining = 0;
    state->magic_offset = 0;
    state->record_header_offset = 0;
    state->marker_data_length = 0;
    state->marker_needle = -1;
    state->marker_pending = 0;
    state->marker_extra = 0;
    state->next_marker = 0;
    state->record_end = 0;
    state->chunk_padding = 0;
    state->state = STATE_START;
}

void drop_marker(networker_handle *state) {
    state->marker_pending = 0;
    state->next_marker = 0;
    state->marker_data_length = 0;
    state->marker_needle = -1;
}

// Searches the record data at header[start, limit) for a marker whose length leads to
// the same needle again (or exactly to the record's end); the first one found becomes
// the pending marker.
void search_marker(networker_handle *state, const uint8_t *header, uwide available, int64_t position,
                   uwide start, uwide limit) {
    block_t haystack{const_cast<uint8_t *>(header), limit};
    uwide from = start;
    tl_scanner_match_t match;
    while (from < limit && tl_scanner_find_one(state->scanner, &haystack, limit, from, &match)) {
        const uwide at = match.position;
        if (limit - at < MARKER_SIZE)
            return;
        // The length stands after the 4 needle bytes. Example: 5 is rounded up to 8, so a marker
        // at 100 ends at 100 + 8 + 8 = 116.
        const uint64_t length = marker_length_at(header + at + 4);
        const uint64_t end = at + MARKER_SIZE + length;
        // A marker that ends exactly with the record is accepted on that alone. Otherwise its end
        // must lie in the bytes present, where the same needle has to follow.
        if (position + int64_t(end) != state->record_end) {
            if (length < 1 || length > SQ_FILTER_NETWORKER_MAXIMUM_CHUNK) {
                from = at + 1;
                continue;
            }
            // The proof lies outside the bytes given, so the search ends with no marker pending.
            if (end > available || available - end < MARKER_SIZE)
                return;
            if (std::memcmp(header + end, state->needles[match.needle], 4) != 0) {
                from = at + 1;
                continue;
            }
        }
        state->marker_extra = match.needle == NEEDLE_EXTRA ? 4 : 0;
        state->marker_needle = int32_t(match.needle);
        state->next_marker = position + int64_t(at);
        state->marker_data_length = uint32_t(length);
        state->marker_pending = MARKER_SIZE;
        return;
    }
}

// The record step: a chunk header first when the chunk's records are used up, then
// a record header.
uint32_t record_step(networker_handle *state, sq_filter_header_result *result, int64_t position,
                     const uint8_t *header, uwide available) {
    if (state->records_left == 0) {
        state->record_header_offset = 0;
        if (available < SQ_FILTER_NETWORKER_CHUNK_HEADER_SIZE)
            return SQ_FILTER_HEADER_PARTIAL;
        const uint32_t chunk_size = read_be32(header + OFFSET_CHUNK_SIZE);
        const uint32_t data_size = read_be32(header + OFFSET_DATA_SIZE);
        const uint32_t record_count = read_be32(header + OFFSET_RECORD_COUNT);
        // The magic offset is at most 120, so the magic lies within the header.
        if (state->magic_offset > MAGIC_LOOKBACK ||
            std::memcmp(header + state->magic_offset, MAGIC, sizeof MAGIC) != 0 ||
            read_be32(header + OFFSET_FORMAT) != CHUNK_FORMAT || chunk_size > SQ_FILTER_NETWORKER_MAXIMUM_CHUNK ||
            data_size > SQ_FILTER_NETWORKER_MAXIMUM_CHUNK || data_size > chunk_size)
            return SQ_FILTER_HEADER_NONE;
        state->records_left = record_count;
        state->chunk_remaining = chunk_size;
        state->data_remaining = data_size;
        state->chunk_padding = chunk_size - data_size;
        // Stays set if the record header is not there yet: the next call at the same position then
        // finds records_left above 0 and steps over the chunk header without reading it again.
        state->record_header_offset = SQ_FILTER_NETWORKER_CHUNK_HEADER_SIZE;
    }
    const uwide record = state->record_header_offset;
    const uwide data = record + SQ_FILTER_NETWORKER_RECORD_HEADER_SIZE;
    if (available < data)
        return SQ_FILTER_HEADER_PARTIAL;
    // The length runs from the header position, so it includes the chunk header when one was just
    // taken. That is why it can be taken off chunk_remaining, which counts from the same place.
    const uint64_t length = data + uint64_t{read_be32(header + record + OFFSET_RECORD_LENGTH)};
    if (length > SQ_FILTER_NETWORKER_MAXIMUM_CHUNK)
        return SQ_FILTER_HEADER_NONE;
    if (available < data + 4)
        return SQ_FILTER_HEADER_PARTIAL;
    if (std::memcmp(header + data, LARGE_CHUNK_MARK, sizeof LARGE_CHUNK_MARK) == 0) {
        if (state->data_remaining < LARGE_CHUNK)
            state->chunk_remaining = LARGE_CHUNK;
        // No wrap: data_remaining never exceeds chunk_remaining, and the new value 32768 is set
        // only when data_remaining is below it.
        state->chunk_padding = state->chunk_remaining - state->data_remaining;
    }
    const uint32_t type = read_be32(header + record);
    // `metadata` becomes the offset where plain data begins. When the whole record is metadata it
    // equals the length, and search_marker then gets an empty range and does nothing.
    uwide metadata = 0;
    if (type == 6) {
        metadata = data;  // only the headers
    } else if (type == 0 || type == 9 || type == 0xFFFFFFFFu) {
        metadata = uwide(length);  // the whole record
    } else {
        return SQ_FILTER_HEADER_NONE;
    }
    if (type == 9) {
        result->boundary_flag = 1;
        result->boundary_offset = position + int64_t(length);
    }
    // The counts stop at 0: a stream that claims fewer records or bytes than it holds
    // must not wrap them into a chunk of 4 GiB.
    state->records_left = saturating_less(state->records_left, 1);
    // Reached only when the record is accepted, so a call repeated after PARTIAL does not count it
    // twice.
    state->chunk_remaining = saturating_less(state->chunk_remaining, uint32_t(length));
    state->data_remaining = saturating_less(state->data_remaining, uint32_t(length));
    state->record_header_offset = 0;
    state->record_end = position + int64_t(length);
    // A pending marker here lies at or past the old record's end. Its distance was counted in data
    // bytes only, so the metadata now standing in between is added. Example: with a record ending
    // at 1000 and a marker at 1200, a new record with 150 bytes of metadata moves the marker to
    // 1350.
    if (state->marker_pending != 0)
        state->next_marker += int64_t(metadata);
    else
        search_marker(state, header, available, position, metadata, available < length ? available : uwide(length));
    result->header_length = uint32_t(metadata);
    return SQ_FILTER_HEADER_METADATA;
}

// The marker step: the header position is the expected marker.
uint32_t marker_step(networker_handle *state, sq_filter_header_result *result, const uint8_t *header,
                     uwide available) {
    if (available < state->marker_pending)
        return SQ_FILTER_HEADER_PARTIAL;
    if (state->marker_needle < 0 || state->marker_needle > 2 || available < MARKER_SIZE ||
        std::memcmp(header, state->needles[state->marker_needle], 4) != 0)
        return SQ_FILTER_HEADER_NONE;
    const uint64_t length = marker_length_at(header + 4);
    state->next_marker += int64_t(MARKER_SIZE + length);
    // marker_data_length was set by search_marker and stays the same along the chain: a marker
    // that does not end with the record may not be longer than the first one found. A longer one
    // gives SKIP, and networker_process_header then drops the chain.
    if (state->next_marker == state->record_end || state->marker_data_length >= length) {
        result->header_length = MARKER_SIZE + state->marker_extra;
        return SQ_FILTER_HEADER_METADATA;
    }
    return SQ_FILTER_HEADER_SKIP;
}

uint32_t networker_create(log_t *, const char *, uwide, void *, void **handle) {
    if (handle == nullptr)
        return SQ_FILTER_FAILED;
    auto *state = static_cast<networker_handle *>(mem_try_alloc(sizeof(networker_handle)));
    if (state == nullptr)
        return SQ_FILTER_FAILED;
    reset(state);
    std::memcpy(state->needles, NEEDLES, sizeof NEEDLES);
    // The blocks point into the handle's own copy of the needles, which lives as long as the
    // scanner.
    block_t needles[3];
    for (int i = 0; i < 3; ++i)
        needles[i] = block_t{state->needles[i], 4};
    state->scanner = tl_scanner_create_auto(needles, 3);
    *handle = state;
    return 0;
}

uint32_t networker_process_header(void *handle, log_t *, sq_filter_header_result *result, void *,
                                  int64_t position, const uint8_t *header, uwide available) {
    auto *state = static_cast<networker_handle *>(handle);
    if (state == nullptr || result == nullptr || header == nullptr)
        return SQ_FILTER_FAILED;
    const uint32_t step_state = state->state;
    uint32_t code = SQ_FILTER_HEADER_NONE;
    if (step_state == STATE_START || step_state == STATE_RECORD)
        code = record_step(state, result, position, header, available);
    else if (step_state == STATE_MARKER)
        code = marker_step(state, result, header, available);
    result->code = code;

    if (code == SQ_FILTER_HEADER_NONE) {
        reset(state);
        sq_filter_result_reset(result);
        return 0;
    }
    if (code == SQ_FILTER_HEADER_PARTIAL)
        return 0;
    // Without this the abandoned marker could still be chosen as the next stop below.
    if (code == SQ_FILTER_HEADER_SKIP && step_state == STATE_MARKER)
        drop_marker(state);
    // A marker at or past the record's end waits: the next record header comes first.
    if (state->marker_pending != 0 && state->next_marker < state->record_end) {
        state->state = STATE_MARKER;
        result->next_header_offset = state->next_marker;
        return 0;
    }
    // Example: chunk size 32768 and data size 30000 give chunk_padding 2768; records of 30000
    // bytes in all leave chunk_remaining at 2768, so 2768 bytes from the record's end are padding.
    if (state->chunk_padding != 0 && state->chunk_remaining != 0 && state->records_left == 0) {
        // The chunk's records are all taken but the chunk is not filled.
        result->marker_type = SQ_FILTER_MARKER_PADDING;
        result->marker_offset = state->record_end;
        result->marker_length = state->chunk_remaining;
        state->record_end += state->chunk_padding;
        // The marker's distance counts data only, so the padding pushes it back as well.
        if (state->marker_pending != 0)
            state->next_marker += state->chunk_padding;
        state->chunk_padding = 0;
    }
    state->state = STATE_RECORD;
    result->next_header_offset = state->record_end;
    return 0;
}

uint32_t networker_additional_info(void *, log_t *, void *, uint32_t, uint32_t, sq_filter_marker *) {
    return SQ_FILTER_FAILED;
}

uint32_t networker_advance_offsets(void *handle, log_t *, void *, int64_t buffer_length) {
    auto *state = static_cast<networker_handle *>(handle);
    if (state == nullptr)
        return SQ_FILTER_FAILED;
    // Both positions count from the buffer's start. Example: record_end 1000 becomes 400 after a
    // buffer of 600 bytes. next_marker means something only while a marker is pending.
    state->record_end -= buffer_length;
    if (state->marker_pending != 0)
        state->next_marker -= buffer_length;
    return 0;
}

int64_t networker_get_magic_offset(void *handle, log_t *, void *, uwide magic_position, const uint8_t *buffer,
                                   uwide limit) {
    auto *state = static_cast<networker_handle *>(handle);
    if (state == nullptr || buffer == nullptr || magic_position > limit)
        return -1;
    const uwide window = magic_position < MAGIC_LOOKBACK ? magic_position : MAGIC_LOOKBACK;
    // Counts the blanks just before the magic, at most 120 bytes back; before them at least 10
    // more bytes must belong to the header. Example: 20 blanks put the magic at offset 30 of the
    // chunk header.
    uwide blanks = 0;
    while (blanks < window && buffer[magic_position - blanks - 1] == ' ')
        ++blanks;
    if (window - blanks < MAGIC_LEAD)
        return -1;
    // Kept for record_step, which looks for the magic of each chunk at this offset until a reset.
    state->magic_offset = uint32_t(blanks + MAGIC_LEAD);
    return int64_t(state->magic_offset);
}

uint32_t networker_destroy(void *handle, log_t *, void *) {
    auto *state = static_cast<networker_handle *>(handle);
    if (state == nullptr)
        return 0;
    // Done before the handle is freed, because the needles the scanner was built from lie inside
    // the handle.
    tl_scanner_destroy(state->scanner);
    mem_free(state);
    return 0;
}

}  // namespace

void sq_filter_networker_fill(sq_filter_registration *registration) {
    (void)AS_MODULE;
    sq_filter_set_text(registration->name, "networker");
    registration->type_id = SQ_FILTER_NETWORKER_TYPE;
    sq_filter_set_text(registration->version, "V7.3");
    registration->magic_kind = 1;
    std::memset(registration->magic, 0, sizeof registration->magic);
    std::memcpy(registration->magic, MAGIC, sizeof MAGIC);
    registration->magic_length = sizeof MAGIC;
    registration->maximum_header_size = SQ_FILTER_NETWORKER_MAXIMUM_HEADER_SIZE;
    registration->create = networker_create;
    registration->process_header = networker_process_header;
    registration->additional_info = networker_additional_info;
    registration->advance_offsets = networker_advance_offsets;
    registration->get_magic_offset = networker_get_magic_offset;
    registration->destroy = networker_destroy;
}
