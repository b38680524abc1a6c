// Volume information: the allocation unit, free space and identity of the file
// system that holds a path, and a plain file removal.
//
// No shared state: every operation works on its arguments and the file system; safe
// from any thread. Record queries never assert: they answer false or return error
// stacks (NULL for success, otherwise owned by the caller).
#pragma once

#include <cstdint>

struct errstack_t;

// Volume information record (caller storage).
struct fs_info_t {
    uint8_t valid;        // 1 once loaded
    uint64_t block_size;  // the volume's allocation unit in bytes
    uint64_t free_bytes;  // bytes available to the caller
    uint64_t serial;      // the volume's identity (its device number)
};

// Zeroes the record; false for NULL.
bool fs_info_clear(fs_info_t *info);

// Fills the record for the volume holding `path` (an existing path, or a missing one
// below an existing directory) and answers true; false leaves it as it was.
bool fs_info_load(fs_info_t *info, const char *path);

// True when already valid, else `fs_info_load`; false for NULL.
bool fs_info_ensure(fs_info_t *info, const char *path);

// True when both records are valid and name the same volume.
bool fs_info_same_volume(const fs_info_t *a, const fs_info_t *b);

// True when the record is valid and `path` lies on its volume.
bool fs_info_path_on_volume(const fs_info_t *info, const char *path);

// The allocation unit of the volume holding `path`; on failure the referenced error
// "#27A96FB0" then "Unable to determine the file system block size." and size 0.
[[nodiscard]] errstack_t *fs_get_block_size(const char *path, uint64_t *size);

// Free bytes of the volume holding the directory `path`. Not an existing directory:
// error -1 "No such directory %s."; a failing query: error -1 with the system's text;
// either then gets "Unable to determine space available on file system at %s.".
[[nodiscard]] errstack_t *fs_get_free_space(const char *path, uint64_t *bytes);

// Deletes a file with the C library; true on success.
bool fs_remove(const char *path);
