// Files of the host (POSIX descriptors): the system calls beneath the file package.
//
// Every call reports failure through its result and leaves the reason in the
// thread's last system error (errno), which the caller turns into an error stack at
// once. Descriptors are opened close-on-exec. Interrupted calls are retried. Any
// thread; a descriptor is used by one thread at a time unless the caller locks.
//
// A test hook can make chosen calls fail with a chosen error (optionally after
// writing part of the data) and counts the calls of each kind; the fault rules of
// plat_file_fault.h choose calls by path, count and chance, also in a child program.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Primitives named by the file package -------------------------------------------

// Access rights of `os_file_create`.
enum : uint32_t {
    PLAT_FILE_ACCESS_READ = 0x1,
    PLAT_FILE_ACCESS_WRITE = 0x2,
};

// Creation dispositions of `os_file_create`.
enum : uint32_t {
    PLAT_FILE_OPEN_EXISTING = 1,  // fail when missing
    PLAT_FILE_OPEN_ALWAYS = 2,    // create when missing
    PLAT_FILE_CREATE_ALWAYS = 3,  // create, emptying an existing file
    PLAT_FILE_CREATE_NEW = 4,     // create; fail when the file exists
};

// Attributes of `os_file_create`.
enum : uint32_t {
    PLAT_FILE_ATTRIBUTE_RANDOM = 0x1,  // random-access read-ahead hint
    PLAT_FILE_ATTRIBUTE_DIRECT = 0x2,  // bypass the page cache (O_DIRECT) where the
                                       // file system allows it, else buffered
};

// Opens `path` with the access, disposition and attributes above; new files get mode
// 0666 less the umask. The descriptor, or -1. A directory is refused (EISDIR); a
// FIFO never blocks the open (without a partner: ENXIO for writing).
int os_file_create(const char *path, uint32_t access, uint32_t disposition, uint32_t attributes);

// Writes `n` bytes at the current position, retrying short writes; the count
// written (all of `n` unless the system failed), 0 on failure.
uint32_t os_file_write(int fd, const void *data, uint32_t n);

// Renames `from` to `to`, replacing an existing `to`, and syncs the directories of
// both names. 0 on success, -1 on failure (EXDEV when they lie on different devices).
int os_file_move(const char *from, const char *to);
// As `os_file_move` without the directory syncs: after a crash the directory may still
// hold the old file under `to`, whole. For replacements whose loss a reopen tolerates.
int os_file_move_unsynced(const char *from, const char *to);

// Creates one directory (mode 0777 less the umask). 0 or -1.
int os_file_create_directory(const char *path);

// The C library's open with `flags` (O_* values) and permission `mode`: the
// descriptor or -1.
int os_file_open(const char *path, int flags, int mode);

// Opens `relative` (a name below the directory `root`, '/'-separated) with `flags`
// (O_* values; O_NOFOLLOW and O_NONBLOCK are added for the open itself) and `mode`,
// walking one component at a time without following symbolic links. The descriptor,
// or -1. Refused, with errno EXDEV whatever lies behind the name: a ".." component,
// an absolute or empty name, a symbolic link anywhere on the way, a final file that
// is not a regular file (FIFO, socket, device, directory) or that has more than one
// hard link (it may be a file outside `root`), and a walk through the
// directory `avoid` (may be NULL; also when `root` is that directory). Names missing
// below `root` are ENOENT as usual.
int plat_file_open_beneath(const char *root, const char *relative, int flags, int mode, const char *avoid);
// Renames the entry `relative` (walked as by plat_file_open_beneath) to `new_name` in
// the same directory, never replacing an existing entry (errno EEXIST). `new_name` is
// one plain component (else errno EXDEV). True on success.
bool plat_file_rename_beneath(const char *root, const char *relative, const char *new_name, const char *avoid);
// Removes the entry `relative` (walked as by plat_file_open_beneath; a symbolic link
// is removed itself). True on success.
bool plat_file_remove_beneath(const char *root, const char *relative, const char *avoid);

// Closes a descriptor: 0 or -1.
int os_file_close(int fd);

// Clears the last error, then writes until all `n` bytes are written or a write
// fails. The bytes written; the failing write's value (-1) when nothing was written
// and `n` is not 0.
int64_t os_file_write_all(int fd, const void *data, size_t n);

// ---- Descriptor operations ------------------------------------------------------------

// Reads up to `n` bytes at the current position; stops early only at the end of
// the file (or where a pipe or terminal has no more data ready). The count, or -1.
int64_t plat_file_read(int fd, void *buffer, uint32_t n);

// Writes `n` bytes at the current position, retrying short writes. True when all
// were written; false with `*written` set to the bytes that were.
bool plat_file_write(int fd, const void *data, uint32_t n, uint32_t *written);

// Positioned forms of the two above: the transfer starts at `offset`; the position is
// neither used nor moved. The read stops early only at the end of the file; the count,
// or -1. The write is as `plat_file_write`. Counted and hooked as reads and writes.
int64_t plat_file_read_at(int fd, void *buffer, uint32_t n, uint64_t offset);
bool plat_file_write_at(int fd, const void *data, uint32_t n, uint64_t offset, uint32_t *written);

// One piece of a vectored transfer: `length` bytes at `base`.
struct plat_file_piece_t {
    void *base;
    uint64_t length;
};

// Reads the pieces in order from `offset` on (positioned, the position is not used),
// up to IOV_MAX pieces a call; stops early only at the end of the file. The count, or
// -1. Counted and hooked as reads.
int64_t plat_file_read_vector_at(int fd, const plat_file_piece_t *pieces, uint32_t count, uint64_t offset);

// Writes the pieces in order at `offset` (positioned), retrying short writes. True
// when all were written; false with `*written` set to the bytes that were. Counted and
// hooked as writes (a failing one first writes up to the rule's partial bytes).
bool plat_file_write_vector_at(int fd, const plat_file_piece_t *pieces, uint32_t count, uint64_t offset,
                               uint64_t *written);

// Moves the position: `whence` 0 begin, 1 current, 2 end; the offset is signed for
// the latter two. Stores the new position. False on failure.
bool plat_file_seek(int fd, int64_t offset, uint32_t whence, uint64_t *position);

// The file's length. False on failure.
bool plat_file_length(int fd, uint64_t *length);

// Sets the length (ftruncate). False on failure.
bool plat_file_truncate(int fd, uint64_t length);

// Makes the file's data and length durable (fdatasync: its times may lag). False on
// failure.
bool plat_file_sync(int fd);

// Open-file-description lock of [offset, offset + length), exclusive, without waiting.
// 0 locked, 1 held by another descriptor (also one of this process), -1 failure.
int plat_file_lock(int fd, uint64_t offset, uint64_t length);
// Releases such a lock. False on failure.
bool plat_file_unlock(int fd, uint64_t offset, uint64_t length);

// Reserves disk space for [0, length) without changing the file's length
// (fallocate with FALLOC_FL_KEEP_SIZE). 0, or the error number (EOPNOTSUPP where the
// file system cannot). Hooked as truncations.
int plat_file_reserve(int fd, uint64_t length);
// Allocates every hole of [0, length), the length growing to it when shorter
// (fallocate with mode 0). 0 or the error number. Hooked as truncations.
int plat_file_allocate(int fd, uint64_t length);
// Gives back the space of [offset, offset + length) inside the file: the range reads as
// zeros afterwards and the length stays (fallocate PUNCH_HOLE with KEEP_SIZE). 0, or the
// error number (EOPNOTSUPP where the file system cannot). Hooked as truncations.
int plat_file_punch(int fd, uint64_t offset, uint64_t length);
// Gives back the space held beyond the first `keep` bytes: punches [keep, end) and
// sets the length again (which frees blocks reserved past the end where punching
// stops at the length). 0 or the error number. Hooked as truncations.
int plat_file_release_beyond(int fd, uint64_t keep, uint64_t end);

// Closes the descriptor; it is gone even when this answers false.
bool plat_file_close(int fd);

// The standard descriptors 0, 1, 2.
int plat_file_standard(uint32_t which);
// True for the standard output and standard error descriptors.
bool plat_file_is_standard_output(int fd);

// Renames the open file `fd`, found at `from`, to `to` (replacing `to`). Fails with
// ENOENT when `from` no longer names the file of `fd`. The directories are not
// synced: see `plat_file_sync_rename`.
bool plat_file_rename_open(int fd, const char *from, const char *to);

// Swaps the files named `a` and `b` in one step (renameat2 with RENAME_EXCHANGE): each
// name then leads to the file the other did; neither file is written or freed. The
// directories are not synced. Fails with EINVAL or ENOSYS where the file system or the
// kernel cannot exchange (the caller renames instead), ENOENT when either name is
// missing. Counted and hooked as a rename.
bool plat_file_exchange(const char *a, const char *b);

// Whether `path` (a symbolic link not followed) names the open file `fd`: `*named`
// false also when nothing is there. False on failure. Counted and hooked as a status.
bool plat_file_is_named(int fd, const char *path, bool *named);

// After a rename of `from` to `to`: fsync of the directory of `to` and, when it
// differs, of the directory of `from`. False on failure.
bool plat_file_sync_rename(const char *from, const char *to);

// Fills the trailing "XXXXXX" of `path_template` with a name not in use and creates
// the file for reading and writing (mode 0600). The descriptor, or -1. `*named` is
// false when no name could be made (a bad template or every name taken), true when
// a name was made but opening failed.
int plat_file_create_temporary(char *path_template, bool *named);

// ---- Names -------------------------------------------------------------------------------

enum : uint32_t {
    PLAT_FILE_STAT_OK = 0,
    PLAT_FILE_STAT_MISSING = 1,  // ENOENT or ENOTDIR
    PLAT_FILE_STAT_ERROR = 2,
};

struct plat_file_status_t {
    uint64_t size;
    uint64_t allocated;  // bytes the file system holds for the file (st_blocks x 512)
    uint64_t device;
    bool is_directory;
    bool is_regular;
    uint32_t permissions;  // the permission bits (0777 and the set-id and sticky bits)
    uint64_t links;        // hard links to the file
};

// Status of `path`, following links. One of the PLAT_FILE_STAT_ values.
uint32_t plat_file_stat(const char *path, plat_file_status_t *status);
// Makes every file and directory the process creates from now on private to its
// owner (file creation mask 077), whatever mask it was started with.
void plat_file_create_private();

// The last modification time of the open file `fd` in nanoseconds since 1970. False
// on failure.
bool plat_file_modification_time(int fd, int64_t *nanoseconds);
// Whether the open file `fd` still has a name (its link count is not 0): a descriptor
// kept open across writes writes to a file nobody will read once the name was removed
// or replaced. False on failure.
bool plat_file_is_linked(int fd, bool *linked);
// The canonical absolute form of an existing `path` (links and "." / ".." resolved)
// into `out` of `size` bytes. False when it does not resolve or does not fit.
bool plat_file_real_path(const char *path, char *out, size_t size);

// fsync of the directory `path`. False on failure.
bool plat_file_sync_directory(const char *path);

// fsync of the directory that holds `path` ("." for a name without '/'). False on
// failure.
bool plat_file_sync_parent(const char *path);

// Deletes a file or an empty directory (the C library's remove). False on failure.
bool plat_file_remove(const char *path);

// Deletes `path`: a directory with everything below it, anything else by itself.
// Symbolic links are removed, never followed. False at the first failure.
bool plat_file_remove_tree(const char *path);

// ---- Volumes -----------------------------------------------------------------------------

struct plat_volume_t {
    uint64_t block_size;  // the allocation unit (fragment size)
    uint64_t free_bytes;  // available to an unprivileged caller
    uint64_t device;      // the device number of the file system
};

// Queries the file system holding `path`; a missing path is looked up through its
// nearest existing parent directory. False on failure.
bool plat_volume_query(const char *path, plat_volume_t *volume);

// ---- Test hook ---------------------------------------------------------------------------

enum plat_file_op : uint32_t {
    PLAT_FILE_OP_OPEN,
    PLAT_FILE_OP_READ,
    PLAT_FILE_OP_WRITE,
    PLAT_FILE_OP_SEEK,
    PLAT_FILE_OP_LENGTH,
    PLAT_FILE_OP_TRUNCATE,
    PLAT_FILE_OP_SYNC,       // fsync of files and directories
    PLAT_FILE_OP_LOCK,
    PLAT_FILE_OP_CLOSE,
    PLAT_FILE_OP_STAT,
    PLAT_FILE_OP_RENAME,
    PLAT_FILE_OP_MKDIR,
    PLAT_FILE_OP_REMOVE,
    PLAT_FILE_OP_VOLUME,
    PLAT_FILE_OP_COUNT,
};

// After `skip` further calls of `op`, the next `count` calls fail with `error`. A
// failing write first writes up to `partial` bytes for real. One rule per kind;
// count 0 removes it. Tests only; set it while no other thread uses files.
void plat_file_test_fail(plat_file_op op, int error, uint32_t skip, uint32_t count, uint32_t partial);

// System calls made of each kind since the process started.
uint64_t plat_file_test_calls(plat_file_op op);

// Volume queries report at most `bytes` free until called again with UINT64_MAX (the
// default: no limit). Tests only.
void plat_volume_test_limit_free(uint64_t bytes);
