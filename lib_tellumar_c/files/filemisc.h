// File-system helpers: operations on named directory entries rather than open
// files. Existence, kind and status; creating and deleting files and whole
// directory trees; creating every missing directory of a path; copying a file or a
// directory tree; the total bytes of a tree. Renaming by name is `file_rename` of
// the file package (files/file.h); listings are in files/dirread.h and walks in
// files/dirtree_walker.h.
//
// Names are byte ranges with a length or NUL-terminated texts in the syntax of
// files/path_syntax.h; kinds are the `ft_k` codes. Results are NULL or an error
// stack owned by the caller: code -1 with the given message, or an OS error (the
// system's text, then the message; code 50005 not found, 50006 exists, 50007 disk
// full, else 50000). Misuse is an assertion of module "filemisc".
//
// Tree operations never follow symbolic links: a link met inside a tree is deleted
// or copied as a link. No shared state; the tree operations see the directory as
// the system lists it while they run.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "files/dirread.h"
#include "files/filetype.h"

struct dirpath_t;
struct errstack_t;
struct log_t;
struct o_stream_t;
struct rope_t;

// Bytes copied per read and write by `file_copy`.
constexpr uwide FILE_COPY_PIECE = 0x80000;

// ---- Existence, kind, status -------------------------------------------------------

// `*is_directory` true for an existing directory; a missing path is false and no
// error; an existing non-directory is error 50003 "File \"%s\" is not a
// directory."; another failure OS error "Error identifying presence of \"%s\".".
[[nodiscard]] errstack_t *file_is_directory(const char *path, bool *is_directory);
// True when `path` exists and is a directory.
bool file_is_existing_directory(const char *path);
// `*is_link` true when `path` itself is a symbolic link; a missing path is false and
// no error; another failure OS error "Error identifying presence of \"%s\".".
[[nodiscard]] errstack_t *file_is_symbolic_link(const char *path, bool *is_link);
// Unsupported: error 50008 "Symbolic link not supported.".
[[nodiscard]] errstack_t *file_create_symbolic_link(const char *path, const char *target);

// False when no entry matches `path`; otherwise true and the times (each out may be
// NULL) in nanoseconds since 1970: creation (the birth time where the file system
// keeps one, else the status-change time), last write, last access. `unused` has no
// effect.
bool file_get_times(const char *path, bool unused, uint64_t *creation, uint64_t *last_write,
                    uint64_t *last_access);

// `dirread_stat` with the assertions "buffer is NULL." and "file name is NULL.".
bool file_stat_raw(const char *path, bool follow, file_status_t *status);
// The status of the `length` bytes at `name`. A NUL byte is error 50003 "Nul found in
// file name \"%s\"."; a failing query an error from the system's error number with
// "Can't stat file \"%s\".".
[[nodiscard]] errstack_t *file_stat(const char *name, uwide length, bool follow, file_status_t *status);
// `file_stat`, then the size.
[[nodiscard]] errstack_t *file_get_size_by_name(const char *name, uwide length, bool follow, uint64_t *size);
// Writes "File \"%s\":\n" and one line per status field to `stream`. A failing query
// is an OS error "Error calling stat() on file \"%s\"." then "Error printing status
// for \"%s\".". A NULL path asserts "File name must not be NULL.". `log` and
// `unused` have no effect.
[[nodiscard]] errstack_t *file_print_status(const char *path, log_t *log, bool unused, o_stream_t *stream);

// Unsupported: error -1 "file_length_in_blocks is not implemented in this platform".
[[nodiscard]] errstack_t *file_length_in_blocks(const char *path, log_t *log, uint64_t *blocks);
[[nodiscard]] errstack_t *dirpath_total_blocks(dirpath_t *dirpath, log_t *log, uint64_t *blocks);

// True when the text after the last full stop (not a full stop at the first
// character) is one of the 50 compressed-data extensions, ignoring case. An empty
// rope asserts "filename.".
bool file_name_is_compressed(const rope_t *name);
// `*same` true when the texts are equal (exact bytes: names are case-sensitive
// here). Asserts "First file is NULL.", "Second file is NULL.", "p_same is NULL.";
// always NULL.
[[nodiscard]] errstack_t *file_same_name(const char *a, const char *b, bool *same);
// Removes every final '/' except a lone root "/".
void rope_strip_trailing_separators(rope_t *rope);

// ---- Creating, deleting, copying ---------------------------------------------------

// Creates one entry: FT_DIRECTORY a directory ("Error creating directory \"%s\"."),
// FT_FILE a file with owner read and write permission (an existing file is opened as
// it is and left unchanged). Other kinds are errors -1; an invalid kind asserts
// "ft_k.". A NUL byte is error -1 "File name contains a NUL (0) byte.".
[[nodiscard]] errstack_t *file_create(const char *name, uwide length, ft_k kind);

// Creates every missing directory of the directory text in `path` (ending with '/';
// relative to the current directory unless absolute). Each directory made is synced
// into its parent. An existing non-directory on the way is error 50003 "File \"%s\"
// is not a directory." then "Unable to create directory \"%s\".".
[[nodiscard]] errstack_t *file_create_directory_path(const rope_t *path);

// Deletes a file, or with FT_DIRECTORY the whole tree below the name and the
// directory itself (final '/' are ignored; a symbolic link is removed, not followed).
// The first error ends the work; what was deleted before stays deleted.
[[nodiscard]] errstack_t *file_delete(const char *name, uwide length, ft_k kind);

// Copies one file's bytes to `destination` (created or emptied). Errors -1: "Source
// filename contains a nul.", "Destination filename contains a nul.", "Error opening
// file \"%s\".", "Error reading copy source file \"%s\".", "Error writing copy
// destination file \"%s\".", "Error closing copy destination file \"%s\".".
[[nodiscard]] errstack_t *file_copy(const char *source, uwide source_length, const char *destination,
                                    uwide destination_length);

// `file_copy` of two NUL-terminated names whose destination data is synced to disk
// before it is closed ("Error syncing copy destination file \"%s\"."): the copy step
// of a rename across file systems.
[[nodiscard]] errstack_t *file_copy_durable(const char *source, const char *destination);

// Copies the directory tree `source` to the new directory `destination` (which must
// not exist). Symbolic links are copied as links. After a failure the destination
// tree is deleted and the copy's error returned.
[[nodiscard]] errstack_t *file_copy_tree(const char *source, uwide source_length, const char *destination,
                                         uwide destination_length);

// The sum of the sizes of all files below the dirpath's full directory into
// `*total`. The first error stops the walk; what was added before stays added.
[[nodiscard]] errstack_t *dirpath_total_size(dirpath_t *dirpath, log_t *log, uint64_t *total);
