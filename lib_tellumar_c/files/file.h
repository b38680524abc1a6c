// The file package: the library's one way of opening and using a file on disk.
//
// A `file_t` wraps a system file descriptor, opened with a word of `FILE_` flags
// that says how the file is accessed, created and buffered. Operations read, write,
// seek, change the length, flush to disk (fsync), lock a byte range, rename through
// the handle, and a set of whole-file operations open, work on and close a file by
// name. Text mode writes CR LF for every LF and drops every CR when reading. The
// three console streams are static objects of the same type.
//
// Results: NULL for success or a new error stack owned by the caller. Failures of a
// system call carry the system's text as their first entry and the code of
// `os_error_to_code` (50005 not found, 50006 exists, 50007 disk full, else 50000).
// Misuse (bad flags, a bad object, an unknown console or seek origin) is an
// assertion of module "file".
//
// Concurrency: a `file_t` has no lock; the caller serialises all use of one object.
// Different objects may be used from different threads at once, also on the same
// file. The console objects are shared statics.
//
// Allocation helpers (creating files at a size, measuring allocation, syncing a
// directory) are at the end; the volume queries are in files/fs_info.h.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "files/filetype.h"

struct errstack_t;
struct rope_t;

// ---- Open flags ---------------------------------------------------------------

enum : uint32_t {
    FILE_RDWR = 0x1,             // read and write access
    FILE_RDONLY = 0x2,           // read access
    FILE_WRONLY = 0x4,           // write access
    FILE_CREATE = 0x8,           // create the file when missing
    FILE_TRUNC = 0x10,           // with FILE_CREATE: empty an existing file
    FILE_APPEND = 0x20,          // position at the end after opening
    FILE_TEXT = 0x40,            // text mode (CR LF on disk, LF in memory)
    FILE_BINARY = 0x80,          // binary mode
    FILE_RANDOM = 0x100,         // buffer hint: random access
    FILE_BUFFERED = 0x200,       // buffer hint: buffered (no effect on opening)
    FILE_UNBUFFERED = 0x400,     // buffer hint: unbuffered (no effect on opening)
    FILE_DIRECT = 0x800,         // buffer hint: bypass the system cache (O_DIRECT)
    FILE_NONBLOCK = 0x1000,      // no effect on opening
    FILE_SOCKET_ALLOWED = 0x2000,  // no effect on opening
    FILE_EXCL = 0x4000,          // with FILE_CREATE: fail when the file exists
};

// Origins of `file_seek`.
enum : uint32_t {
    FILE_BEGIN = 0,
    FILE_CURRENT = 1,
    FILE_END = 2,
};

// Consoles of `file_console`.
enum : uint32_t {
    FILE_CONSOLE_STDOUT = 0,
    FILE_CONSOLE_STDIN = 1,
    FILE_CONSOLE_STDERR = 2,
};

// Status values of `file_lock`.
enum : uint32_t {
    FILE_LOCK_ACQUIRED = 0,  // this object now holds the lock
    FILE_LOCK_HELD = 1,      // another handle holds it (no error)
    FILE_LOCK_FAILED = 2,    // the system failed (error returned)
};

// The lock's byte range: from 1 GiB, 1 GiB long.
constexpr uint64_t FILE_LOCK_OFFSET = 0x40000000;
constexpr uint64_t FILE_LOCK_LENGTH = 0x40000000;

// Bytes of the shared zero block: the largest piece of a zero-filling write.
constexpr uint32_t FILE_ZERO_BLOCK_SIZE = 0x4000;

// Bytes moved per system call by whole-file reads and reconstruction.
constexpr uint32_t FILE_CHUNK_SIZE = 0x100000;

constexpr uint32_t FILE_MAGIC1 = 0xD809AF12;
constexpr uint32_t FILE_MAGIC2 = 0xE2C58A96;
constexpr uint32_t FILE_DEAD1 = 0x27F650ED;
constexpr uint32_t FILE_DEAD2 = 0x1D3A7569;

// An open file ("file" in the object-type registry). The fields belong to the
// file package; other modules use the operations below.
class tl_sync_group_t;

struct file_t {
    uint32_t magic1;
    char *name;      // heap copy of the opened path; a constant for consoles
    int handle;      // the system's descriptor; never -1 while the object lives
    uint8_t text;    // 1 when opened with FILE_TEXT
    uint8_t locked;  // 1 while this object holds its lock
    ft_k kind;       // FT_FILE, or FT_VOLATILE_FILE for the consoles
    // Counts the writes and shares syncs between threads; NULL for the consoles.
    tl_sync_group_t *sync_group;
    uint32_t magic2;
};

// ---- The object -----------------------------------------------------------------

// Asserts "File is NULL.", "File Mag1.", "File handle is invalid.", "File Mag2." in
// this order. Every operation on an object runs it first.
void file_check(const file_t *file);

// Validates `flags` (bad combinations assert, see file.cpp) and opens `path`. On
// success stores a new object in `*file` (close it with `file_close`) and returns
// NULL; on failure `*file` is NULL and the error is "Error opening file \"%s\".".
// With FILE_DIRECT the system cache is bypassed where the file system allows it
// (callers then use buffers, offsets and lengths aligned to the sector size).
[[nodiscard]] errstack_t *file_open(file_t **file, const char *path, uint32_t flags);

// Opens the object's path again with new flags. On success the object keeps its
// identity and takes over the new descriptor and settings, and the result is the
// close error of the old descriptor, if any; on failure the object is untouched.
[[nodiscard]] errstack_t *file_reopen(file_t *file, uint32_t flags);

// Closes the descriptor and frees the object, even when the close fails ("Error
// closing file \"%s\"."). A console object is left as it is and NULL returned.
[[nodiscard]] errstack_t *file_close(file_t *file);

// The static console object for `which` (FILE_CONSOLE_*), refilled on every call.
// Any other value asserts "Unknown console." and yields stdout.
file_t *file_console(uint32_t which);

// Replaces the trailing "XXXXXX" of `path_template` (changed in place) by a name not
// in use and opens it with FILE_RDWR | FILE_CREATE | FILE_EXCL | FILE_BINARY. A
// failure to make a name is "Error generating temporary file name.".
[[nodiscard]] errstack_t *file_create_temporary(char *path_template, file_t **file);

// The object's name (owned by the object).
const char *file_get_name(const file_t *file);

// True when the object was opened with FILE_TEXT.
bool file_is_text(const file_t *file);

// A new rope (the caller destroys it) with the names of the set flags in value order
// separated by " | "; empty for 0; unknown bits are ignored.
rope_t *file_get_flag_names(uint32_t flags);

// Unsupported: code 50008 "Setting file affinity is not supported." then "Error
// setting affinity %.8s for file \"%s\".". `affinity` holds up to 8 bytes.
[[nodiscard]] errstack_t *file_set_affinity(file_t *file, const char *affinity);

// Library start-up and shutdown (stage 5). Not thread-safe.
void file_initialise_globals();
void file_finalise_globals();

// ---- Reading and writing ----------------------------------------------------------
// Lengths of single transfers are 32-bit; callers split larger transfers.

// Reads up to `length` bytes at the current position into `buffer`; `*count` is the
// number kept (0 at the end of the file). Text mode drops every CR and reads again
// into the space so freed. Failure: "Error reading from file \"%s\".".
[[nodiscard]] errstack_t *file_read(file_t *file, void *buffer, uint32_t length, uint32_t *count);

// One byte as 0 to 255, or -2 at the end of the file; text mode skips CR bytes.
// Failure: "Error reading character from file \"%s\"." and -1.
[[nodiscard]] errstack_t *file_read_char(file_t *file, int32_t *value);

// Appends one line (with its LF) of at most `maximum` bytes to the empty `rope`
// (asserts "Rope is not empty."). `maximum` bytes without LF is error -1 "Maximum
// line length (%llu) reached." with the bytes left in the rope. At the end of the
// file the rope stays empty and the result is NULL.
[[nodiscard]] errstack_t *file_read_line(file_t *file, rope_t *rope, uwide maximum);

// Writes `length` bytes at the current position (text mode: CR LF for every LF).
// `*count` is the number of source bytes consumed, -1 when nothing could be written
// ("Error writing to file \"%s\"."); a short write is "Error writing file -
// intended to write %llu bytes but wrote %lli bytes to file \"%s\".".
[[nodiscard]] errstack_t *file_write(file_t *file, const void *data, uint32_t length, int64_t *count);

// Positioned forms of `file_read` and `file_write`: the transfer starts at byte
// `offset` of the file (bytes on disk in text mode); the position is neither used nor
// moved. The read stops early only at the end of the file. Counts, conversions and
// messages as those.
[[nodiscard]] errstack_t *file_read_at(file_t *file, void *buffer, uint32_t length, uint64_t offset,
                                       uint32_t *count);
[[nodiscard]] errstack_t *file_write_at(file_t *file, const void *data, uint32_t length, uint64_t offset,
                                        int64_t *count);

// Writes the NUL-terminated `text`, then "\n" when `newline` is set and the text was
// written.
[[nodiscard]] errstack_t *file_write_string(file_t *file, bool newline, const char *text);

// One piece of a vectored transfer: `length` bytes at `base`.
struct file_piece_t {
    void *base;
    uint64_t length;
};

// Vectored positioned transfers of binary files (text mode asserts "Vectored I/O of a
// text file."): the pieces in order from `offset` on, the position is neither used
// nor moved. A read stops early only at the end of the file; `*count` is the bytes
// read. A write writes all or fails; `*count` is the bytes written. Failure: "Error
// reading from file \"%s\"." / "Error writing to file \"%s\".".
[[nodiscard]] errstack_t *file_read_vector_at(file_t *file, const file_piece_t *pieces, uint32_t pieces_count,
                                              uint64_t offset, uint64_t *count);
[[nodiscard]] errstack_t *file_write_vector_at(file_t *file, const file_piece_t *pieces, uint32_t pieces_count,
                                               uint64_t offset, uint64_t *count);

// Writes `count` zero bytes in pieces of at most 16 KiB; `*total` is the number
// written, -1 on failure.
[[nodiscard]] errstack_t *file_write_zeros(file_t *file, uwide count, int64_t *total);
// The same from byte `offset` on (positioned, as `file_write_at`).
[[nodiscard]] errstack_t *file_write_zeros_at(file_t *file, uwide count, uint64_t offset, int64_t *total);

// Moves the position to `offset` from FILE_BEGIN, FILE_CURRENT or FILE_END (the
// offset is taken as signed from the latter two); another origin asserts "Unknown
// seek position.". Failure: "Error seeking to byte %llu within file \"%s\".".
[[nodiscard]] errstack_t *file_seek(file_t *file, uint64_t offset, uint32_t origin);

// The current position. Failure: "Error determining offset in file \"%s\".".
[[nodiscard]] errstack_t *file_tell(file_t *file, uint64_t *offset);

// The length in bytes. Failure: "Error determining length of file \"%s\".".
[[nodiscard]] errstack_t *file_get_length(file_t *file, uint64_t *length);

// Truncates, or extends by writing zero bytes (never sparse); the position ends at
// the new end. Failures get "Error truncating file \"%s\".".
[[nodiscard]] errstack_t *file_set_length(file_t *file, uint64_t length);

// Gives back the disk space of [offset, offset + length); the range reads as zeros and
// the length stays. Nothing where the file system cannot free a range. Failures get
// "Error releasing range of file \"%s\".".
[[nodiscard]] errstack_t *file_release_range(file_t *file, uint64_t offset, uint64_t length);

// Extends the file to `length` without writing: the new range reads as zeros and takes
// disk blocks only as it is written. The position is unchanged. A length not above
// the current one changes nothing. Failure: "Error extending file \"%s\".".
[[nodiscard]] errstack_t *file_extend_unwritten(file_t *file, uint64_t length);

// `file_set_length`, then `file_close` (the object is freed); the first error wins.
[[nodiscard]] errstack_t *file_set_length_and_close(file_t *file, uint64_t length);

// Writes the file's data to disk (fsync). Succeeds without a system call for the
// console objects of standard output and error. Threads syncing the same object at
// once share one fsync, and a sync with no write through the object since the last
// one that succeeded is not repeated; each call returns after an fsync that began
// after its call did. Failure: "Error flushing file \"%s\".".
[[nodiscard]] errstack_t *file_flush(file_t *file);

// Makes the file durable (fsync, as `file_flush`). Failure: "Error syncing file
// \"%s\".".
[[nodiscard]] errstack_t *file_sync(file_t *file);

// Non-blocking exclusive lock of the range FILE_LOCK_OFFSET/FILE_LOCK_LENGTH, held
// by this object (an open-file-description lock: another object of the same file in
// this process sees it as held). `*status` is FILE_LOCK_ACQUIRED, FILE_LOCK_HELD
// (no error) or FILE_LOCK_FAILED ("Error locking file \"%s\"."). Asserts "This file
// handle is already locked." when this object holds the lock. The object must be
// open for writing.
[[nodiscard]] errstack_t *file_lock(file_t *file, uint32_t *status);

// Releases the lock; asserts "This file handle is not locked." when not held.
// Failure: "Error unlocking file \"%s\".".
[[nodiscard]] errstack_t *file_unlock(file_t *file);

// Renames the open file to `new_name` (an existing target is replaced) and takes
// the new name. A console is error 50008 "Cannot rename non-file."; failure: "Error
// renaming %s \"%s\" to \"%s\"." ("file", old, new). The object's name must still
// lead to the open file. The directories are then synced; a failure there is "Error
// syncing directory of \"%s\"." (new name), with the object already renamed.
[[nodiscard]] errstack_t *file_rename_from_handle(file_t *file, const char *new_name);

// When the object's path no longer exists, recreates the file there (with missing
// directories) from the open descriptor's contents, flushed and synced, and sets
// `*done`; otherwise `*done` is false. Failures get "Failed to reconstruct file.".
// The object stays open, positioned at its end.
[[nodiscard]] errstack_t *file_reconstruct(file_t *file, bool *done);

// ---- Whole-file operations by name --------------------------------------------------
// Each opens, works and closes; the error of the work wins over the close error.

// One read of up to `maximum` bytes (flags: `extra_flags` | FILE_RDONLY |
// FILE_BINARY). `*count` is set on success, 0 before. A NULL path asserts
// "file_name is NULL string".
[[nodiscard]] errstack_t *file_read_all(const char *path, uint32_t maximum, uint32_t extra_flags, void *buffer,
                                        uint32_t *count);

// Appends the whole file to the empty `rope` in `mode` FILE_TEXT or FILE_BINARY.
// Asserts "Data rope should be empty." and "File type must be either FILE_TEXT or
// FILE_BINARY.".
[[nodiscard]] errstack_t *file_read_rope(const char *path, uint32_t mode, rope_t *rope);

// Writes `data` at the start of the file opened with `flags` | FILE_RDWR |
// FILE_CREATE (a longer file keeps its tail unless `flags` has FILE_TRUNC); `sync`
// runs `file_sync`. `*count` is the bytes written (0 when none). Asserts "Must pass
// one of FILE_BINARY or FILE_TEXT." and "Pointer is NULL!" for NULL data with a
// non-zero length.
[[nodiscard]] errstack_t *file_write_all(const char *path, uint32_t flags, bool sync, const void *data,
                                         uint32_t length, uint32_t *count);

// Writes `data` at the end of the file, creating it when missing.
[[nodiscard]] errstack_t *file_append(const char *path, const void *data, uint32_t length);

// Reads exactly `length` bytes at `offset`; fewer is error -1 "Error reading %llu
// bytes at offset %llu within file \"%s\".".
[[nodiscard]] errstack_t *file_read_span(const char *path, uint64_t offset, uint32_t length, void *buffer);

// Writes `length` bytes at `offset` of an existing file.
[[nodiscard]] errstack_t *file_write_span(const char *path, uint64_t offset, uint32_t length, const void *data);

// `file_set_length` of an existing file by name.
[[nodiscard]] errstack_t *file_set_length_by_name(const char *path, uint64_t length);

// Overwrites the file's whole length with zero bytes; `*count` as `file_write_zeros`.
[[nodiscard]] errstack_t *file_zero_contents(const char *path, int64_t *count);

// `*exists` is true when the path's status can be read; a missing path is false and
// no error; other failures: "Error identifying presence of \"%s\".". A path ending
// in '/' asserts "File name must not end with path delimiter."; a NULL path is
// error -1 "file_exists(): Please use a non-NULL file name string address.".
[[nodiscard]] errstack_t *file_exists(const char *path, bool *exists);

// True when the file can be opened for reading (it is closed again).
bool file_can_open(const char *path);

// FT_DIRECTORY for an existing directory, else FT_FILE when the file can be opened,
// else error -1 "File not found.". `name` is `length` bytes, not NUL-terminated;
// `unused` has no effect.
[[nodiscard]] errstack_t *file_probe_kind(const char *name, uwide length, bool unused, ft_k *kind);

// Renames `old_name` to `new_name` (`old_length` / `new_length` bytes) as entry kind
// FT_FILE or FT_DIRECTORY, replacing an existing target, with the directories synced.
// Equal names (exact bytes) succeed at once. A NUL byte is error -1 "%s file
// name contains a NUL (0) byte." ("Old"/"New"); a name of PATH_MAX (4096)
// characters or more error -1 "%s file name string is too long.". Across file
// systems a file is copied, synced and the old name deleted; a directory there is
// error -1 "Rename directory across file systems is not supported.". Every error
// ends with "Error renaming %s \"%s\" to \"%s\"." (kind text, old, new). An invalid
// kind asserts "ft_k.".
[[nodiscard]] errstack_t *file_rename(const char *old_name, uwide old_length, const char *new_name, uwide new_length,
                                      ft_k kind);

// ---- File allocation ------------------------------------------------------------------
// The allocation of a file is the space the file system holds for it (st_blocks x
// 512), space reserved beyond the length included.

// One file of a list for `file_create_allocated_list` (caller storage).
struct file_allocation_entry_t {
    rope_t *path;   // the file's name
    uint64_t size;  // the length to give it
    ft_k kind;      // FT_DIRECTORY or FT_FILE; either makes a regular file
};

// Creates or empties `path` (FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY)
// and with `expand` gives it `size` zero bytes; without, it stays empty with `size`
// bytes of space reserved where the file system can (fallocate, keep size). `kind` 1 or 2 (else asserts "Invalid
// file type found."); `zero` without `expand` asserts "zero_data TRUE but
// expand_file FALSE."; `unused` has no effect. Failure adds "Creation and Allocation
// of file \"%s\" failed.".
[[nodiscard]] errstack_t *file_create_allocated(const char *path, uint64_t size, ft_k kind, bool expand, bool unused,
                                                bool zero);

// Creates every entry in order as `file_create_allocated` does; on a failure deletes
// the entries made before it and adds "Bulk file allocation failed.". `*total` (when
// not NULL) is the sum of the sizes of the entries created. The first entry's path
// must have a directory part (asserts "Empty pathname found.").
[[nodiscard]] errstack_t *file_create_allocated_list(const file_allocation_entry_t *entries, uwide count, bool expand,
                                                     uint64_t *total);

// Deletes entries first .. first + count - 1, last first, each by its kind (a file,
// or a directory tree); errors are dropped. Asserts "Too many elements." when the
// last index overflows.
void file_delete_list(const file_allocation_entry_t *entries, uwide first, uwide count);

// Allocates every hole of the file up to its length. A file system without
// allocation is code FILE_ERROR_UNSUPPORTED_ALLOCATION, "Operation unsupported.";
// every failure ends with "Error extending allocation for file \"%s\".".
[[nodiscard]] errstack_t *file_extend_allocation(const char *path);
constexpr int32_t FILE_ERROR_UNSUPPORTED_ALLOCATION = static_cast<int32_t>(0xCE61991Bu);

// Succeeds without effect.
[[nodiscard]] errstack_t *file_release_allocation(const char *path);

// Gives back the space held beyond the length rounded up to the volume's block size
// and reports what was freed in `*released`. Failures get "Error shrinking file
// \"%s\".".
[[nodiscard]] errstack_t *file_unallocate(const char *path, uint64_t *released);

// The file's allocation and length (both 0 on failure). A failing status query is
// the referenced error "#EBB61AC2"; a failing block-size query passes its error on.
[[nodiscard]] errstack_t *file_get_allocation(const char *path, uint64_t *allocation, uint64_t *length);

// Makes the directory's entries durable (fsync of the directory). Failure: "Error
// syncing directory \"%s\".".
[[nodiscard]] errstack_t *file_sync_directory(const char *path);
