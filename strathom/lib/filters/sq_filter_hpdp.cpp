/*
 * Recognises the block and record headers of a backup stream and reports how long each is and
 * where the next one starts. The process-header callback classifies the bytes at the given
 * position, then fills the result itself or through take_block or take_record. The handle carries
 * the bytes left in the current block from call to call, so headers must be presented in stream
 * order. A block header sets that count, records use it up, and bytes that are no header clear it.
 */
#include "filters/sq_filter_hpdp.h"

#include <cstring>

#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_filter_hpdp";

namespace {

constexpr uint8_t MAGIC[8] = {'n', 'N', 'B', 'S', 'A', 'B', 'C', 'D'};
constexpr uint32_t WORD_BLOCK = 0x6E4E4253;      // "nNBS"
constexpr uint32_t WORD_EXTENSION = 0xBBBBBBBB;
constexpr uint32_t WORD_ABCD = 0x41424344;       // "ABCD"
constexpr uint32_t WORD_RECORD = 0xAAAAAAAA;
constexpr uint32_t BLOCK_VERSION = 1000;
constexpr uint32_t RECORD_VERSION = 1002;
constexpr uint32_t PREFIX_LENGTH = 80;
constexpr uint32_t EXTENDED_HEADER_LENGTH = 144;  // block header with its extension
constexpr uint32_t RECORD_HEADER_LENGTH = 88;

// Header kinds.
enum : uint32_t {
    // The record kinds run without a gap, so classify can recognise a record with one range test.
    // The number in a record kind's name is the record type in the stream, not the kind's value:
    // type 5 is kind 7.
    KIND_NONE = 0,
    KIND_BLOCK = 1,
    KIND_EXTENSION = 2,
    KIND_RECORD_0 = 3,   // record types 0, 1, 2, 3, 5, 6, 8, 9 give kinds 3 to 10
    KIND_RECORD_2 = 5,
    KIND_RECORD_3 = 6,
    KIND_RECORD_5 = 7,   // ends a file: boundary at its start
    KIND_RECORD_6 = 8,   // fills the rest of the block
    KIND_RECORD_9 = 10,
    KIND_PREFIX = 11,    // the 80 bytes before a block header
    KIND_TRAILING = 12,  // the bytes after a block's last record
};

// Parse state between calls. trailing is set exactly when trailing_length is above zero; both stay
// fixed while records lower remaining towards the tail length.
struct hpdp_handle {
    uint32_t remaining;        // bytes of the current block after the headers taken
    uint32_t trailing_length;  // bytes at the block's end after its last record
    uint8_t trailing;          // the block has such a tail
};

uint32_t read_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void reset(hpdp_handle *state) {
    state->remaining = 0;
    state->trailing_length = 0;
    state->trailing = 0;
}

// Kind of the two words at `p` (8 bytes readable).
uint32_t kind_of_words(const uint8_t *p) {
    const uint32_t w0 = read_be32(p);
    const uint32_t w1 = read_be32(p + 4);
    if (w1 == WORD_ABCD && w0 == WORD_BLOCK)
        return KIND_BLOCK;
    if (w1 == WORD_ABCD && w0 == WORD_EXTENSION)
        return KIND_EXTENSION;
    if (w0 != WORD_RECORD)
        return KIND_NONE;
    switch (w1) {
    case 0: return 3;
    case 1: return 4;
    case 2: return 5;
    case 3: return 6;
    case 5: return 7;
    case 6: return 8;
    case 8: return 9;
    case 9: return 10;
    default: return KIND_NONE;
    }
}

// Classifies the header at `p` (`available` bytes readable): partial, none, or
// metadata with its kind in `kind`.
uint32_t classify(const hpdp_handle *state, const uint8_t *p, uwide available, uint32_t *kind) {
    // All 120 bytes are required first, because the prefix test reads bytes 80 to 87 and
    // take_block reads up to byte 115. A partial answer leaves the handle untouched, so the call
    // can be repeated with more bytes.
    if (available < SQ_FILTER_HPDP_MAXIMUM_HEADER_SIZE)
        return SQ_FILTER_HEADER_PARTIAL;
    *kind = kind_of_words(p);
    if (*kind == KIND_NONE) {
        // A tail has no signature and is known only by the count. With a used length of 7000 and a
        // data length of 6500 the tail is 500 bytes, and unknown words are taken as the tail when
        // exactly 500 bytes of the block remain.
        if (state->trailing != 0 && state->remaining == state->trailing_length)
            *kind = KIND_TRAILING;
        else if (kind_of_words(p + PREFIX_LENGTH) == KIND_BLOCK)
            *kind = KIND_PREFIX;
        else
            return SQ_FILTER_HEADER_NONE;
    }
    if (*kind == KIND_BLOCK && read_be32(p + 32) != BLOCK_VERSION)
        return SQ_FILTER_HEADER_NONE;
    if (*kind >= KIND_RECORD_0 && *kind <= KIND_RECORD_9 && read_be32(p + 12) != RECORD_VERSION)
        return SQ_FILTER_HEADER_NONE;
    // take_block consumes an extension together with its block header, so one met on its own is
    // not a header start.
    if (*kind == KIND_EXTENSION)
        return SQ_FILTER_HEADER_NONE;
    return SQ_FILTER_HEADER_METADATA;
}

// A block header (120 bytes readable): sets the block's remaining length.
uint32_t take_block(hpdp_handle *state, const uint8_t *p, int64_t position, sq_filter_header_result *result) {
    reset(state);
    const uint32_t block_size = read_be32(p + 40);
    // The block size counts the 80-byte prefix before this header. The lower limit also keeps the
    // subtractions below from wrapping: 8192 leaves 8112 bytes, and 7968 after an extended header.
    if (block_size < SQ_FILTER_HPDP_MINIMUM_BLOCK || block_size > SQ_FILTER_HPDP_MAXIMUM_BLOCK)
        return SQ_FILTER_HEADER_NONE;
    const uint32_t data = block_size - PREFIX_LENGTH;
    // Without an extension the rest of the block is reported as one header, so nothing remains and
    // the next header is at the block's end.
    uint32_t header_length = data;
    if (kind_of_words(p + PREFIX_LENGTH) == KIND_EXTENSION) {
        const uint32_t used = read_be32(p + 108);
        const uint32_t data_length = read_be32(p + 112);
        if (data < used || used < data_length)
            return SQ_FILTER_HEADER_NONE;
        if (data_length < used) {
            state->trailing = 1;
            state->trailing_length = used - data_length;
        }
        header_length = EXTENDED_HEADER_LENGTH;
    }
    state->remaining = data - header_length;
    result->header_length = header_length;
    result->next_header_offset = position + header_length;
    return SQ_FILTER_HEADER_METADATA;
}

// A record header of `kind` (120 bytes readable): uses up the record's rounded length.
uint32_t take_record(hpdp_handle *state, uint32_t kind, const uint8_t *p, int64_t position,
                     sq_filter_header_result *result) {
    const uint32_t length = read_be32(p + 20);
    if (length > UINT32_MAX - 7)
        return SQ_FILTER_HEADER_NONE;
    // Records occupy multiples of 8 bytes: length 100 becomes 104, with a 4-byte padding marker at
    // position + 100. The check above keeps the + 7 from wrapping.
    const uint32_t rounded = (length + 7) & ~uint32_t{7};
    // For types 2 and 3 just the first 88 bytes are metadata; the other types handled here are
    // metadata over their whole length.
    const bool header_only = kind == KIND_RECORD_2 || kind == KIND_RECORD_3;
    if (state->remaining < rounded || (header_only && rounded < RECORD_HEADER_LENGTH))
        return SQ_FILTER_HEADER_NONE;
    if (length != rounded) {
        result->marker_type = SQ_FILTER_MARKER_PADDING;
        result->marker_offset = position + length;
        result->marker_length = rounded - length;
    }
    result->header_length = header_only ? RECORD_HEADER_LENGTH : length;
    if (kind == KIND_RECORD_5) {
        result->boundary_flag = 1;
        result->boundary_offset = position;
    }
    state->remaining -= rounded;
    result->next_header_offset = position + rounded;
    return SQ_FILTER_HEADER_METADATA;
}

uint32_t hpdp_create(log_t *, const char *, uwide, void *, void **handle) {
    if (handle == nullptr)
        return SQ_FILTER_FAILED;
    auto *state = static_cast<hpdp_handle *>(mem_try_alloc(sizeof(hpdp_handle)));
    if (state == nullptr)
        return SQ_FILTER_FAILED;
    reset(state);
    *handle = state;
    return 0;
}

uint32_t hpdp_process_header(void *handle, log_t *, sq_filter_header_result *result, void *, int64_t position,
                             const uint8_t *header, uwide available) {
    auto *state = static_cast<hpdp_handle *>(handle);
    if (state == nullptr || result == nullptr || header == nullptr)
        return SQ_FILTER_FAILED;
    uint32_t kind = KIND_NONE;
    uint32_t code = classify(state, header, available, &kind);
    if (code == SQ_FILTER_HEADER_METADATA) {
        switch (kind) {
        case KIND_BLOCK:
            code = take_block(state, header, position, result);
            break;
        case KIND_RECORD_6:
            // The record fills the rest of the block.
            result->header_length = state->remaining;
            result->next_header_offset = position + state->remaining;
            reset(state);
            break;
        // The count is left alone here, since the block header after the prefix resets it.
        case KIND_PREFIX:
            result->header_length = PREFIX_LENGTH;
            result->next_header_offset = position + PREFIX_LENGTH;
            break;
        case KIND_TRAILING:
            result->header_length = state->trailing_length;
            result->next_header_offset = position + state->trailing_length;
            reset(state);
            break;
        default:
            code = take_record(state, kind, header, position, result);
            break;
        }
    }
    // Dropping the state keeps the counts of a lost block from being applied to whatever comes
    // next. The function still returns 0: "not a header" is an answer in result->code, while
    // SQ_FILTER_FAILED is for NULL arguments.
    if (code == SQ_FILTER_HEADER_NONE) {
        reset(state);
        sq_filter_result_reset(result);
    }
    result->code = code;
    return 0;
}

uint32_t hpdp_additional_info(void *, log_t *, void *, uint32_t, uint32_t, sq_filter_marker *) {
    return SQ_FILTER_FAILED;
}

// The handle holds lengths and no stream positions, so there is nothing to adjust.
uint32_t hpdp_advance_offsets(void *handle, log_t *, void *, int64_t) {
    return handle == nullptr ? SQ_FILTER_FAILED : 0;
}

// The magic is the first 8 bytes of the block header, so the header starts where the magic is
// found; -1 reports a NULL handle or buffer.
int64_t hpdp_get_magic_offset(void *handle, log_t *, void *, uwide, const uint8_t *buffer, uwide) {
    return handle == nullptr || buffer == nullptr ? -1 : 0;
}

uint32_t hpdp_destroy(void *handle, log_t *, void *) {
    mem_free(handle);
    return 0;
}

}  // namespace

void sq_filter_hpdp_fill(sq_filter_registration *registration) {
    (void)AS_MODULE;
    sq_filter_set_text(registration->name, "hpdp");
    registration->type_id = SQ_FILTER_HPDP_TYPE;
    sq_filter_set_text(registration->version, "V6.0");
    registration->magic_kind = 1;
    // A caller may reuse one registration for several filters, as sq_filter_library_initialise
    // does, so bytes of a longer magic could remain behind these 8.
    std::memset(registration->magic, 0, sizeof registration->magic);
    std::memcpy(registration->magic, MAGIC, sizeof MAGIC);
    registration->magic_length = sizeof MAGIC;
    registration->maximum_header_size = SQ_FILTER_HPDP_MAXIMUM_HEADER_SIZE;
    registration->create = hpdp_create;
    registration->process_header = hpdp_process_header;
    registration->additional_info = hpdp_additional_info;
    registration->advance_offsets = hpdp_advance_offsets;
    registration->get_magic_offset = hpdp_get_magic_offset;
    registration->destroy = hpdp_destroy;
}
