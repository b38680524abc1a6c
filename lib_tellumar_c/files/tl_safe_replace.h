// Replacing a small file whole so that a crash leaves either the old or the new
// contents, never a torn file: the bytes go to "<path>.new" beside it, are synced,
// and the rename over `path` (with the directory synced) makes them current.
//
// Results: NULL for success or a new error stack owned by the caller; the codes are
// those of the file package (50007 disk full, ...). Any thread; callers serialise
// replacements of one path.
#pragma once

#include <cstdint>

struct errstack_t;

// How far a replacement got, for callers that count file operations.
struct tl_safe_replace_report_t {
    uint32_t written;  // bytes written to "<path>.new"
    bool renamed;      // the rename was tried (the write and its sync succeeded)
};

// Writes `length` bytes of `data` to "<path>.new" (created or emptied, binary),
// syncs it, renames it over `path` and syncs the directory. On any failure
// "<path>.new" is deleted and `path` keeps its old contents (unless only the
// directory sync after the rename failed). Write failures carry the file package's
// texts; a failed rename is "Error renaming file from \"%s\" to \"%s\".".
// `report` may be NULL. A NULL path asserts "NULL path.".
[[nodiscard]] errstack_t *tl_safe_replace(const char *path, const void *data, uint32_t length,
                                          tl_safe_replace_report_t *report);
