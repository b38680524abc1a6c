// File description: a file, or a byte range of one, that a file copy reads or writes
// (storing a file as a BLOB, retrieving a BLOB to a file, the file ranges of
// replication and of the colocated store and retrieve). The caller owns it and the
// path text it points to.
//
// Plain data; the helpers are pure and may be called from any thread.
#pragma once

#include <cstdint>

// Modification time meaning "not recorded".
constexpr int64_t SQ_FILE_DESCRIPTION_NO_TIME = INT64_MIN;
// Block size the exported calls default to, and the unit direct I/O needs.
constexpr uint32_t SQ_FILE_DESCRIPTION_BLOCK_SIZE = 512;
// Length of `sq_write_file_from_local_file`'s "to the end".
constexpr uint64_t SQ_FILE_DESCRIPTION_TO_END = UINT64_MAX;

struct sq_file_description_t {
    const char *path;           // "-": standard input (store) or standard output (retrieve)
    uint64_t offset;            // first byte read, or where the first byte goes
    uint64_t length;            // bytes to take; 0: up to the end of the file
    uint32_t block_size;        // unit of buffer sizes and of direct I/O
    bool direct;                // open with FILE_DIRECT when offset and length allow
    bool socket_allowed;        // a file this process opens gets FILE_SOCKET_ALLOWED; the
                                // target of a "WriteFile" is synced before the write ends
    bool truncate;              // retrieve only: cut a longer file at offset + length
    int64_t modification_time;  // nanoseconds since 1970, or SQ_FILE_DESCRIPTION_NO_TIME
};

// The whole file at `path` (borrowed): offset 0, length 0, block size 512, no flags,
// no modification time.
void sq_file_description_init(sq_file_description_t *description, const char *path);
// True for the path "-" (standard input or output).
bool sq_file_description_is_console(const sq_file_description_t *description);
// True when the direct flag is set and both the file offset and `length` (the bytes
// the copy moves) are multiples of 512: only then is a file opened with FILE_DIRECT.
bool sq_file_description_direct_allowed(const sq_file_description_t *description, uint64_t length);
// The open flags of a file copy's file beyond its access flags: FILE_DIRECT when
// allowed for `length`, FILE_SOCKET_ALLOWED with the second flag.
uint32_t sq_file_description_open_flags(const sq_file_description_t *description, uint64_t length);
// The byte count a copy takes from a file of `size` bytes: none when the offset lies
// at or past the end (never a wrapped length), else the description's length cut to
// what the file holds after the offset (all of it for length 0).
uint64_t sq_file_description_range(const sq_file_description_t *description, uint64_t size);
// True when a retrieve must truncate a file of `size` bytes: the truncate flag is set
// and the file is longer than offset + `length`.
bool sq_file_description_needs_truncate(const sq_file_description_t *description, uint64_t size, uint64_t length);
