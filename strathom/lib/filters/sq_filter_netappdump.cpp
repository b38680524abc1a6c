/*
 * Checks each 1024-byte record, reports it as metadata and places the next header after the data
 * records it counts. For inode and address records it also adds up the data of the current file in
 * the handle, to find the run in which the file ends. netappdump_process_header leaves the record
 * checks to classify, which also stores the type and restarts the count at an inode, and then uses
 * both for the boundary and the padding. Records must therefore be offered in stream order.
 */
#include "filters/sq_filter_netappdump.h"

#include <cstring>

#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_filter_netappdump";

namespace {

constexpr uint8_t MAGIC[4] = {0x00, 0x00, 0xEA, 0x6C};
constexpr uwide OFFSET_FILE_SIZE = 40;
constexpr uwide OFFSET_COUNT = 160;
constexpr uint32_t TYPE_TAPE = 1;
constexpr uint32_t TYPE_INODE = 2;
constexpr uint32_t TYPE_ADDRESS = 4;
constexpr uint32_t TYPE_BITS = 5;
constexpr uint32_t TYPE_LAST = 7;

struct netappdump_handle {
    uint32_t record_type;
    uint64_t data_seen;  // data bytes of the current file counted so far
};

uint32_t read_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t read_be64(const uint8_t *p) { return uint64_t{read_be32(p)} << 32 | read_be32(p + 4); }

void reset(netappdump_handle *state) {
    state->record_type = 0;
    state->data_seen = 0;
}

// Judges a whole record (1024 bytes readable): metadata with the data record count
// in `count`, or none (the handle reset where the format says so).
uint32_t classify(netappdump_handle *state, const uint8_t *record, uint32_t *count) {
    const uint32_t type = read_be32(record);
    if (type < TYPE_TAPE || type > TYPE_LAST) {
        reset(state);
        return SQ_FILTER_HEADER_NONE;
    }
    // Stored before the magic and checksum tests, so a record refused for its magic still leaves
    // its type, and for an inode a count of 0, in the handle.
    state->record_type = type;
    if (type == TYPE_INODE)
        state->data_seen = 0;
    if (std::memcmp(record + SQ_FILTER_NETAPPDUMP_MAGIC_OFFSET, MAGIC, sizeof MAGIC) != 0)
        return SQ_FILTER_HEADER_NONE;
    *count = 0;
    // These two types are taken with a count of 0, so the next header follows at once.
    if (type != TYPE_TAPE && type != TYPE_BITS) {
        *count = read_be32(record + OFFSET_COUNT);
        if ((*count & 0x80000000u) != 0) {
            reset(state);
            return SQ_FILTER_HEADER_NONE;
        }
    }
    uint32_t sum = 0;
    for (uwide i = 0; i < SQ_FILTER_NETAPPDUMP_RECORD_SIZE; i += 4)
        sum += read_be32(record + i);
    if (sum != SQ_FILTER_NETAPPDUMP_CHECKSUM) {
        reset(state);
        return SQ_FILTER_HEADER_NONE;
    }
    return SQ_FILTER_HEADER_METADATA;
}

uint32_t netappdump_create(log_t *, const char *, uwide, void *, void **handle) {
    if (handle == nullptr)
        return SQ_FILTER_FAILED;
    auto *state = static_cast<netappdump_handle *>(mem_try_alloc(sizeof(netappdump_handle)));
    if (state == nullptr)
        return SQ_FILTER_FAILED;
    reset(state);
    *handle = state;
    return 0;
}

uint32_t netappdump_process_header(void *handle, log_t *, sq_filter_header_result *result, void *,
                                   int64_t position, const uint8_t *header, uwide available) {
    auto *state = static_cast<netappdump_handle *>(handle);
    if (state == nullptr || result == nullptr || header == nullptr)
        return SQ_FILTER_FAILED;
    // classify reads the whole record, so nothing is judged or counted until all 1024 bytes are
    // there.
    if (available < SQ_FILTER_NETAPPDUMP_RECORD_SIZE) {
        result->code = SQ_FILTER_HEADER_PARTIAL;
        return 0;
    }
    uint32_t count = 0;
    result->code = classify(state, header, &count);
    if (result->code != SQ_FILTER_HEADER_METADATA)
        return 0;

    // count < 2^31, so the data length stays below 2^41.
    const int64_t end = position + SQ_FILTER_NETAPPDUMP_RECORD_SIZE;
    const uint64_t data = uint64_t{count} * SQ_FILTER_NETAPPDUMP_RECORD_SIZE;
    result->header_length = SQ_FILTER_NETAPPDUMP_RECORD_SIZE;
    result->next_header_offset = end + int64_t(data);
    // Other types have no file size to follow: a boundary is set where their data ends, and none
    // when there is no data.
    if (state->record_type != TYPE_INODE && state->record_type != TYPE_ADDRESS) {
        if (count > 0) {
            result->boundary_flag = 1;
            result->boundary_offset = result->next_header_offset;
        }
        return 0;
    }

    const uint64_t seen = state->data_seen;
    const uint64_t file_size = read_be64(header + OFFSET_FILE_SIZE);
    // Refuses a sum that wraps in 64 bits and a file size below what was already counted; past
    // this point file_size - seen cannot wrap.
    if (seen + data < seen || file_size < seen) {
        reset(state);
        result->code = SQ_FILTER_HEADER_NONE;
        return 0;
    }
    // Example: an inode with file size 3000 and count 2 brings 2048 bytes, so the file goes on. An
    // address record with count 1 raises the sum to 3072: the file ends 952 bytes into its data
    // and 72 bytes are padding.
    state->data_seen = seen + data;
    if (state->data_seen < file_size)
        return 0;
    // The file ends within these blocks: the rest of them is padding.
    state->data_seen = 0;
    const uint64_t padding = seen + data - file_size;
    // The marker length has 32 bits. data_seen is already 0 here, so clearing the type completes
    // the reset.
    if (padding > UINT32_MAX) {
        state->record_type = 0;
        result->code = SQ_FILTER_HEADER_NONE;
        return 0;
    }
    const int64_t file_end = end + int64_t(file_size - seen);  // file_size - seen <= data
    // An empty file gets its boundary right after the inode record, as file_size - seen is 0.
    result->boundary_flag = 1;
    result->boundary_offset = file_end;
    if (padding > 0) {
        result->marker_type = SQ_FILTER_MARKER_PADDING;
        result->marker_offset = file_end;
        result->marker_length = uint32_t(padding);
    }
    return 0;
}

uint32_t netappdump_additional_info(void *, log_t *, void *, uint32_t, uint32_t, sq_filter_marker *) {
    return SQ_FILTER_FAILED;
}

// The handle counts bytes and holds no position, so there is nothing to shift.
uint32_t netappdump_advance_offsets(void *handle, log_t *, void *, int64_t) {
    return handle == nullptr ? SQ_FILTER_FAILED : 0;
}

int64_t netappdump_get_magic_offset(void *handle, log_t *, void *, uwide, const uint8_t *buffer, uwide) {
    return handle == nullptr || buffer == nullptr ? -1 : int64_t{SQ_FILTER_NETAPPDUMP_MAGIC_OFFSET};
}

uint32_t netappdump_destroy(void *handle, log_t *, void *) {
    mem_free(handle);
    return 0;
}

}  // namespace

void sq_filter_netappdump_fill(sq_filter_registration *registration) {
    (void)AS_MODULE;
    sq_filter_set_text(registration->name, "netappdump");
    registration->type_id = SQ_FILTER_NETAPPDUMP_TYPE;
    sq_filter_set_text(registration->version, "7.2.4");
    registration->magic_kind = 1;
    // Clears the whole field, as only its first 4 bytes are written next.
    std::memset(registration->magic, 0, sizeof registration->magic);
    std::memcpy(registration->magic, MAGIC, sizeof MAGIC);
    registration->magic_length = sizeof MAGIC;
    registration->maximum_header_size = SQ_FILTER_NETAPPDUMP_RECORD_SIZE;
    registration->create = netappdump_create;
    registration->process_header = netappdump_process_header;
    registration->additional_info = netappdump_additional_info;
    registration->advance_offsets = netappdump_advance_offsets;
    registration->get_magic_offset = netappdump_get_magic_offset;
    registration->destroy = netappdump_destroy;
}
