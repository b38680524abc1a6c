// Directories and named entries of the host (POSIX): directory streams, status
// queries with or without following links, entry times, the current directory,
// removing directories, and the opens and link copies beneath the file-system
// helpers. The descriptor reads, writes and closes are those of plat_file.h.
//
// Every call reports failure through its result and leaves the reason in errno.
// Descriptors are opened close-on-exec; interrupted calls are retried. Any thread;
// a directory stream is used by one thread at a time.
//
// A test hook makes chosen calls fail with a chosen error.
#pragma once

#include <cstddef>
#include <cstdint>

// An open directory stream (opaque).
struct plat_dir_t;

// One entry of a directory stream.
struct plat_dir_entry_t {
    char name[256];        // NUL-terminated (NAME_MAX is 255)
    uint8_t is_directory;  // 1 for a directory; a symbolic link is never one
};

// Opens a stream on the directory `path`, or NULL.
plat_dir_t *plat_dir_open(const char *path);
// The next entry ("." and ".." included): 1 with `*entry` filled, 0 at the end, -1
// on failure.
int plat_dir_read(plat_dir_t *dir, plat_dir_entry_t *entry);
// Closes the stream; it is gone even when this answers false.
bool plat_dir_close(plat_dir_t *dir);

// Results of `plat_dir_stat`.
enum : uint32_t {
    PLAT_DIR_STAT_OK = 0,
    PLAT_DIR_STAT_MISSING = 1,  // ENOENT or ENOTDIR
    PLAT_DIR_STAT_ERROR = 2,
};

struct plat_dir_status_t {
    uint64_t device;
    uint64_t inode;
    uint32_t mode;
    uint64_t link_count;
    uint32_t user_id;
    uint32_t group_id;
    uint64_t raw_device;
    int64_t size;
    int64_t access_ns;        // nanoseconds since 1970
    int64_t modification_ns;
    int64_t change_ns;
    int64_t birth_ns;         // the creation time, or -1 where the system keeps none
    bool is_directory;
    bool is_regular;
    bool is_link;
};

// Status of `path`, of a symbolic link itself unless `follow`. One of the
// PLAT_DIR_STAT_ values.
uint32_t plat_dir_stat(const char *path, bool follow, plat_dir_status_t *status);

// The current directory into `buffer` of `size` bytes: 0, or the errno (ERANGE when
// it does not fit).
int plat_dir_get_current_directory(char *buffer, size_t size);

// Removes the empty directory `path`. False on failure.
bool plat_dir_remove_directory(const char *path);

// Opens `path` for reading without blocking on a FIFO and, unless `follow`, refusing
// a symbolic link (ELOOP). The descriptor (blocking again), or -1.
int plat_dir_open_source(const char *path, bool follow);
// Opens `path` for writing, created (mode 0666 less the umask) or emptied. The
// descriptor, or -1.
int plat_dir_open_destination(const char *path);
// Creates `path` when missing (owner read and write) or opens it as it is, for
// reading and writing. The descriptor, or -1.
int plat_dir_create_file(const char *path);

// Makes `destination` a symbolic link with the target of the link `source`. False on
// failure.
bool plat_dir_copy_link(const char *source, const char *destination);

// ---- Test hook ---------------------------------------------------------------------------

enum plat_dir_op : uint32_t {
    PLAT_DIR_OP_OPEN,    // plat_dir_open
    PLAT_DIR_OP_READ,    // plat_dir_read
    PLAT_DIR_OP_CLOSE,   // plat_dir_close (the stream is closed all the same)
    PLAT_DIR_OP_STAT,    // plat_dir_stat
    PLAT_DIR_OP_RMDIR,   // plat_dir_remove_directory
    PLAT_DIR_OP_CREATE,  // plat_dir_open_source, _open_destination, _create_file, _copy_link
    PLAT_DIR_OP_COUNT,
};

// After `skip` further calls of `op`, the next `count` calls fail with `error`. One
// rule per kind; count 0 removes it. Tests only; set it while no other thread uses
// directories.
void plat_dir_test_fail(plat_dir_op op, int error, uint32_t skip, uint32_t count);
