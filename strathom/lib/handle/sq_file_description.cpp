/*
 * Answers the questions a file copy asks about its byte range: how to open the file, how much to
 * take and whether to cut it. Nothing here opens or changes a file; callers pass in its size.
 */
#include "handle/sq_file_description.h"

#include <cstring>

#include "files/file.h"

void sq_file_description_init(sq_file_description_t *description, const char *path) {
    description->path = path;
    description->offset = 0;
    description->length = 0;
    description->block_size = SQ_FILE_DESCRIPTION_BLOCK_SIZE;
    description->direct = false;
    description->socket_allowed = false;
    description->truncate = false;
    description->modification_time = SQ_FILE_DESCRIPTION_NO_TIME;
}

bool sq_file_description_is_console(const sq_file_description_t *description) {
    return description->path != nullptr && std::strcmp(description->path, "-") == 0;
}

bool sq_file_description_direct_allowed(const sq_file_description_t *description, uint64_t length) {
    // Tests the constant, not the description's block_size, and the caller's byte count, not the
    // description's length: offset 1024 with 4096 bytes passes, with 4100 it does not.
    return description->direct && description->offset % SQ_FILE_DESCRIPTION_BLOCK_SIZE == 0 &&
           length % SQ_FILE_DESCRIPTION_BLOCK_SIZE == 0;
}

uint32_t sq_file_description_open_flags(const sq_file_description_t *description, uint64_t length) {
    uint32_t flags = 0;
    if (sq_file_description_direct_allowed(description, length))
        flags |= FILE_DIRECT;
    if (description->socket_allowed)
        flags |= FILE_SOCKET_ALLOWED;
    return flags;
}

uint64_t sq_file_description_range(const sq_file_description_t *description, uint64_t size) {
    // Must precede the subtraction, which would wrap for an offset past the end. With offset 1000
    // and size 1500, length 0 or 900 gives 500 and length 200 gives 200.
    if (description->offset >= size)
        return 0;
    const uint64_t available = size - description->offset;
    if (description->length == 0)
        return available;
    return description->length < available ? description->length : available;
}

bool sq_file_description_needs_truncate(const sq_file_description_t *description, uint64_t size, uint64_t length) {
    if (!description->truncate)
        return false;
    const uint64_t end = description->offset + length;
    return end >= description->offset && size > end;  // an end that wraps truncates nothing
}
