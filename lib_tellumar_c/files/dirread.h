// Directory listings: the entries of one directory, one by one, with their kind
// (FT_DIRECTORY for directories, FT_FILE for every other entry, symbolic links
// included: a listing never follows a link). "." and ".." are never returned.
//
// A listing is created closed, opened on a directory text ending with '/', read to
// its end, closed, and may be opened again. It belongs to one thread at a time.
// Results are NULL or an error stack owned by the caller; misuse (a bad object, the
// wrong open state, a non-empty result rope) is an assertion of module "dirread".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "files/filetype.h"
#include "platform/plat_dir.h"

struct errstack_t;
struct rope_t;

constexpr uint32_t DIRREAD_MAGIC1 = 9873;   // 0x00002691
constexpr uint32_t DIRREAD_MAGIC2 = 23608;  // 0x00005C38

// "dirread" in the object-type registry. The fields belong to this module.
struct dirread_t {
    uint32_t magic1;
    plat_dir_t *search;        // the system's directory stream while open
    plat_dir_entry_t found;    // the entry last read from the system
    uint8_t pending;           // `found` was read when opening and not returned yet
    uint8_t open;
    uint32_t magic2;
};

// Status record of `file_stat` and `dirread_stat` (caller storage), with the
// widths of this system.
struct file_status_t {
    uint64_t device;
    uint64_t inode;
    uint32_t mode;
    uint64_t link_count;
    uint32_t user_id;
    uint32_t group_id;
    uint64_t raw_device;
    int64_t size;
    int64_t access_time;        // seconds since 1970
    int64_t modification_time;
    int64_t change_time;
};

// Asserts "Argument is NULL!", "Bad header magic number.", "Bad trailer magic
// number.", then "Incorrect open status." unless the open state is `open`.
void dirread_check(const dirread_t *listing, bool open);

// A closed listing (free it with `dirread_destroy`).
dirread_t *dirread_create();
// Closes an open listing (a failure asserts "Attempt to close, failed.") and frees it.
void dirread_destroy(dirread_t *listing);

// Opens the listing (must be closed) on the `length` bytes at `directory`. A NUL byte
// is error -1 "Directory name contains a NUL (0) byte."; an empty text or
// one without final '/' error -1 "Directory path invalid (does not
// end with a /)."; a failing open an OS error "Error opening directory file (or
// empty device).".
[[nodiscard]] errstack_t *dirread_open(dirread_t *listing, const char *directory, uwide length);

// The next entry's name into the empty `name` (asserts " Argument rope is
// non-empty."), `*end` false and its kind in `*kind`; after the last entry `*end`
// true. A system failure is error -1 "Error obtaining next filename within
// directory.". `unused` has no effect.
[[nodiscard]] errstack_t *dirread_next(dirread_t *listing, rope_t *name, bool *end, bool unused, ft_k *kind);

// Ends the listing (it is closed even on failure: error -1 "Error closing
// directory.").
[[nodiscard]] errstack_t *dirread_close(dirread_t *listing);

// The status of `path` (of a symbolic link itself unless `follow`) into `status`;
// true when the query succeeded. Asserts "Buffer is NULL." and "File name is NULL.".
bool dirread_stat(const char *path, bool follow, file_status_t *status);
