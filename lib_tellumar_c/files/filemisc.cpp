/*
 * Answers questions about paths on disk and creates, deletes, copies and totals files and whole
 * directory trees. Public functions check their arguments, copy names given by length into ropes
 * and hand the work to the static helpers or the platform layer. Trees are handled by recursion:
 * copying and totalling move one shared `dirpath_t` down and up again, while deleting alternates
 * between `file_delete` and `delete_tree`. Results are NULL or an error stack, and the first error
 * is kept over those of later cleanup. System errors live in the thread's errno, so a reason has
 * to be fetched before another call can overwrite it.
 */
#include "files/filemisc.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "base/assertion.h"
#include "base/errstack.h"
#include "files/dirpath.h"
#include "files/o_stream.h"
#include "files/path_syntax.h"
#include "files/pathname.h"
#include "memory/mem_thin.h"
#include "platform/plat_dir.h"
#include "platform/plat_file.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "filemisc";

namespace {

// Extensions without their dot, compared by `file_name_is_compressed` over the whole length and
// without regard to case. The order has no meaning, as the search goes through the table from the
// front.
constexpr const char *kCompressedExtensions[] = {
    "ace", "arc", "arj", "avi", "bz",  "bz2", "bzip2", "cab", "dd",  "gif", "gz",  "hpk",  "hqx",
    "jar", "jfif", "jpe", "jpeg", "jpg", "lha", "lzh", "lzw", "m1v", "m3u", "mov", "mpa", "mp2",
    "mp3", "mpe", "mpeg", "mpg", "mpv2", "ogg", "pak", "pcx", "png", "qt",  "qti", "qt3", "ra",
    "ram", "rar", "rm",  "rpm", "sea", "sit", "tgz", "war", "z",   "zip", "zoo",
};
// Ties the table to its expected size, so a lost comma that joins two literals stops the build.
// Change the number together with the table.
static_assert(sizeof kCompressedExtensions / sizeof kCompressedExtensions[0] == 50);

// The length is tested first because callers may pass a NULL name with length 0, and `memchr` must
// not be given a null pointer even for zero bytes.
bool has_nul(const char *text, uwide length) { return length != 0 && std::memchr(text, '\0', length) != nullptr; }

// The thread's last system error as an error stack of code -1: the system's text
// (when there is a reason), then `message`.
errstack_t *error_with_reason(int reason, const char *message) {
    // Reason 0 means the system gave no cause, so the message stands alone instead of following a
    // meaningless system text.
    if (reason == 0)
        return es_create(-1, "%s", message);
    errstack_t *error = es_create(-1, "%s", os_error_text(reason));
    es_push(error, "%s", message);
    return error;
}

// Status of a directory text: its final '/' is left out of the query, so that a
// file standing there is seen as a file (with the '/' the system answers "not a
// directory" as if nothing were there).
uint32_t stat_directory_text(const char *text, uwide length, plat_dir_status_t *status) {
    // The copy gives the text its own terminator, so a caller can pass the front part of a longer
    // path, and stripping leaves the caller's text as it was.
    rope_t *name = rope_create_bytes(text, length);
    rope_strip_trailing_separators(name);
    // Links are followed here, so a symbolic link to a directory counts as a directory.
    uint32_t found = plat_dir_stat(rope_get_string(name), true, status);
    rope_destroy(name);
    return found;
}

errstack_t *not_a_directory(const char *path) {
    return es_create(TL_ERROR_PARSE, "File \"%s\" is not a directory.", path);
}

// ---- Copying ------------------------------------------------------------------------

struct copy_options_t {
    bool follow;  // the source may be a symbolic link to the file
    bool sync;    // the destination's data reaches the disk before it is closed
};

// Copies bytes from one descriptor to the other in pieces of `FILE_COPY_PIECE` until a read gives
// 0. An error in the loop only breaks out of it, so the buffer and both descriptors are released
// on one common path. After a failure the destination stays on disk with what was written so far;
// removing it is up to the caller.
errstack_t *copy_file(const char *source, const char *destination, copy_options_t options) {
    int input = plat_dir_open_source(source, options.follow);
    if (input == -1) {
        // The reason is taken before the message is built, since the allocation for the rope may
        // change errno.
        int reason = errno;
        rope_t *message = rope_create_printf("Error opening file \"%s\".", source);
        errstack_t *error = error_with_reason(reason, rope_get_string(message));
        rope_destroy(message);
        return error;
    }
    int output = plat_dir_open_destination(destination);
    if (output == -1) {
        // Saved before the input is closed, because that close may replace the reason the
        // destination could not be opened.
        int reason = errno;
        plat_file_close(input);
        rope_t *message = rope_create_printf("Error opening file \"%s\".", destination);
        errstack_t *error = error_with_reason(reason, rope_get_string(message));
        rope_destroy(message);
        return error;
    }
    auto *buffer = static_cast<uint8_t *>(mem_alloc(FILE_COPY_PIECE));
    errstack_t *error = nullptr;
    for (;;) {
        int64_t count = plat_file_read(input, buffer, static_cast<uint32_t>(FILE_COPY_PIECE));
        if (count < 0) {
            error = es_create_os("Error reading copy source file \"%s\".", source);
            // Puts -1 in place of the code taken from the system, matching the failed opens above;
            // the system's text stays in the stack.
            es_set_code(error, -1);
            break;
        }
        if (count == 0)
            break;
        // A piece shorter than the buffer is normal at the end of the file, so the write takes
        // `count` and not the buffer size.
        uint32_t written = 0;
        if (!plat_file_write(output, buffer, static_cast<uint32_t>(count), &written)) {
            error = es_create_os("Error writing copy destination file \"%s\".", destination);
            es_set_code(error, -1);
            break;
        }
    }
    mem_free(buffer);
    // The sync needs the open descriptor and therefore comes before the close. It is skipped after
    // a failed read or write, where the copy is incomplete anyway.
    if (error == nullptr && options.sync && !plat_file_sync(output))
        error = es_create_os("Error syncing copy destination file \"%s\".", destination);
    // A failing close of the destination may be the last buffered bytes not reaching
    // the disk: it fails the copy. The source was only read.
    if (!plat_file_close(output) && error == nullptr) {
        // The close stands first in the condition, so the descriptor is released after an earlier
        // error too, and that earlier error remains the one reported.
        error = es_create_os("Error closing copy destination file \"%s\".", destination);
        es_set_code(error, -1);
    }
    plat_file_close(input);
    return error;
}

// Copies one entry of a tree: a symbolic link as a link, anything else by its bytes
// (never through a link).
errstack_t *copy_tree_entry(const char *source, const char *destination) {
    plat_dir_status_t status;
    // The query does not follow links, otherwise a link would be reported as its target and copied
    // as a file.
    uint32_t found = plat_dir_stat(source, false, &status);
    if (found != PLAT_DIR_STAT_OK)
        return es_create_os("Error identifying presence of \"%s\".", source);
    if (status.is_link) {
        if (!plat_dir_copy_link(source, destination))
            return es_create_os("Error copying symbolic link \"%s\" to \"%s\".", source, destination);
        return nullptr;
    }
    // Follow is off because the query above saw no link at this name. Sync is off, so a copied
    // tree is not forced to disk file by file.
    return copy_file(source, destination, {false, false});
}

// The limit is printed as one less than `DIRPATH_MAX_DEPTH` because callers refuse to descend when
// depth + 1 reaches it. With a maximum of 100, a step from depth 98 to 99 is allowed and one from
// 99 is refused with "deeper than 99 levels".
errstack_t *too_deep(const char *directory) {
    return es_create(-1, "Directory tree below \"%s\" is deeper than %llu levels.", directory,
                     static_cast<unsigned long long>(DIRPATH_MAX_DEPTH - 1));
}

// Shared by all levels of one recursive copy. The two roots stay fixed and only `position` moves;
// since both roots end in '/', the relative path can be appended to either without a separator.
struct tree_copy_t {
    rope_t *source;       // ends with '/'
    rope_t *destination;  // ends with '/'
    dirpath_t *position;  // relative components only
};

// Copies the level at the tracked position and everything below it.
errstack_t *copy_level(tree_copy_t &copy) {
    // Both directory names are built from the same relative position. With roots "a/" and "b/" and
    // the position at "x/", this level reads "a/x/" and fills "b/x/"; at the start the position is
    // empty and the level is the root itself.
    rope_t *relative = rope_create(nullptr);
    dirpath_get_relative(copy.position, relative);
    rope_t *from = rope_copy(copy.source);
    rope_append_rope(from, relative);
    rope_t *to = rope_copy(copy.destination);
    rope_append_rope(to, relative);

    dirread_t *listing = dirread_create();
    // The source is opened before the destination directory is made, so a level that cannot be
    // read leaves no empty directory behind.
    errstack_t *error = dirread_open(listing, rope_get_string(from), rope_get_length(from));
    if (error == nullptr) {
        // Makes this level's directory before anything is put in it. If this fails the loop is not
        // entered, but the listing is still closed below.
        error = file_create(rope_get_string(to), rope_get_length(to), FT_DIRECTORY);
        rope_t *name = rope_create(nullptr);
        while (error == nullptr) {
            bool end = false;
            ft_k kind = 0;
            // The same rope serves every entry, so it is emptied before each read.
            rope_clear(name);
            error = dirread_next(listing, name, &end, false, &kind);
            if (error != nullptr) {
                es_push(error, "%s.", rope_get_string(from));
                break;
            }
            if (end)
                break;
            if (kind == FT_DIRECTORY) {
                // Tested before the push, so leaving here needs no matching pop.
                if (dirpath_get_depth(copy.position) + 1 >= DIRPATH_MAX_DEPTH) {
                    error = too_deep(rope_get_string(copy.source));
                    break;
                }
                dirpath_push(copy.position, rope_get_string(name), rope_get_length(name));
                error = copy_level(copy);
                // The pop also runs when the lower level failed. Each level thus hands the
                // position back as it found it, which the next sibling relies on to build its
                // path.
                dirpath_pop(copy.position);
            } else {
                // `from` and `to` end in '/', so the entry name is appended directly. Copies are
                // used because the two ropes are needed again for the next entry.
                rope_t *source_file = rope_copy(from);
                rope_append_rope(source_file, name);
                rope_t *destination_file = rope_copy(to);
                rope_append_rope(destination_file, name);
                error = copy_tree_entry(rope_get_string(source_file), rope_get_string(destination_file));
                rope_destroy(destination_file);
                rope_destroy(source_file);
            }
        }
        rope_destroy(name);
        // The listing is closed whether or not the loop failed; a close error counts only when
        // nothing went wrong before it.
        error = es_keep_first(error, dirread_close(listing));
    }
    dirread_destroy(listing);
    rope_destroy(to);
    rope_destroy(from);
    rope_destroy(relative);
    return error;
}

// Checks the status of a copy-tree end point (never through a link): missing,
// a directory, or an error stack.
enum class presence_t { missing, directory, other, failed };

// Does not follow links, so a symbolic link to a directory is `other` and is refused as an end
// point of a tree copy. For `failed` the reason is still in errno, and the caller must build its
// error before making another system call.
presence_t probe(const char *path) {
    plat_dir_status_t status;
    switch (plat_dir_stat(path, false, &status)) {
    case PLAT_DIR_STAT_OK:
        return status.is_directory ? presence_t::directory : presence_t::other;
    case PLAT_DIR_STAT_MISSING:
        return presence_t::missing;
    default:
        return presence_t::failed;
    }
}

// ---- Totals -----------------------------------------------------------------------------

errstack_t *total_level(dirpath_t *dirpath, uint64_t *total) {
    // Adds the sizes of this level's entries to `*total`, which all levels share, and calls itself
    // for each subdirectory. Files of 100 and 50 bytes beside a directory holding one of 30 give
    // 180. Directories add nothing themselves, and a file with two names in the tree is counted
    // twice. After an error `*total` holds the sum reached so far.
    rope_t *directory = rope_create(nullptr);
    dirpath_get_full(dirpath, directory);
    dirread_t *listing = dirread_create();
    errstack_t *error = dirread_open(listing, rope_get_string(directory), rope_get_length(directory));
    if (error == nullptr) {
        rope_t *name = rope_create(nullptr);
        for (;;) {
            bool end = false;
            ft_k kind = 0;
            rope_clear(name);
            error = dirread_next(listing, name, &end, false, &kind);
            if (error != nullptr || end)
                break;
            if (kind == FT_DIRECTORY) {
                // The same depth limit as in copying, again checked before the push so that the
                // position stays balanced.
                if (dirpath_get_depth(dirpath) + 1 >= DIRPATH_MAX_DEPTH) {
                    error = too_deep(rope_get_string(directory));
                    break;
                }
                dirpath_push(dirpath, rope_get_string(name), rope_get_length(name));
                error = total_level(dirpath, total);
                // Undone even after an error, so the caller's `dirpath` ends where it started.
                dirpath_pop(dirpath);
            } else {
                rope_t *file = rope_create(nullptr);
                dirpath_get_file(dirpath, rope_get_string(name), rope_get_length(name), file);
                file_status_t status;
                // Links are not followed: a symbolic link adds its own size, not that of its
                // target, and a link to nowhere is no error.
                error = file_stat(rope_get_string(file), rope_get_length(file), false, &status);
                if (error == nullptr)
                    *total += static_cast<uint64_t>(status.size);
                rope_destroy(file);
            }
            if (error != nullptr)
                break;
        }
        rope_destroy(name);
        error = es_keep_first(error, dirread_close(listing));
    }
    dirread_destroy(listing);
    rope_destroy(directory);
    return error;
}

// ---- Deleting ---------------------------------------------------------------------------

errstack_t *delete_tree(const char *name) {
    // Empties the directory through `file_delete`, which returns here for subdirectories, and then
    // removes the directory itself, as the system removes only empty ones. The name is made
    // absolute and normalised first, so that entries can be appended to it directly.
    rope_t *absolute = pathname_absolute(name);
    rope_t *directory = rope_create(nullptr);
    const char *complaint =
        dirpath_normalise_directory(rope_get_string(absolute), rope_get_length(absolute), directory);
    rope_destroy(absolute);
    if (complaint != nullptr) {
        rope_destroy(directory);
        // The complaint is read after both ropes are gone, so it must not point into either of
        // them.
        return es_create(-1, "%s", complaint);
    }
    dirread_t *listing = dirread_create();
    errstack_t *error = dirread_open(listing, rope_get_string(directory), rope_get_length(directory));
    if (error == nullptr) {
        rope_t *entry = rope_create(nullptr);
        for (;;) {
            bool end = false;
            ft_k kind = 0;
            rope_clear(entry);
            error = dirread_next(listing, entry, &end, false, &kind);
            if (error != nullptr || end)
                break;
            rope_t *child = rope_copy(directory);
            rope_append_rope(child, entry);
            // The kind comes from the listing and decides whether the entry is removed at once or
            // emptied first.
            error = file_delete(rope_get_string(child), rope_get_length(child), kind);
            rope_destroy(child);
            // The first failure ends the work. Entries already deleted stay deleted, and the
            // directory remains with the rest.
            if (error != nullptr)
                break;
        }
        rope_destroy(entry);
        error = es_keep_first(error, dirread_close(listing));
    }
    // The listing is closed and destroyed before the directory it reads is removed.
    dirread_destroy(listing);
    rope_destroy(directory);
    if (error != nullptr)
        return error;
    if (!plat_dir_remove_directory(name)) {
        rope_t *message = rope_create_printf("Error removing directory \"%s\".", name);
        error = error_with_reason(errno, rope_get_string(message));
        rope_destroy(message);
    }
    return error;
}

}  // namespace

// ---- Existence, kind, status -------------------------------------------------------

errstack_t *file_is_directory(const char *path, bool *is_directory) {
    // Three outcomes: a directory gives true, a missing path gives false without error, and
    // anything else standing there is an error. Links are followed, so a link to a directory gives
    // true.
    TL_ASSERT(path != nullptr, "File name is NULL.");
    *is_directory = false;
    plat_dir_status_t status;
    switch (plat_dir_stat(path, true, &status)) {
    case PLAT_DIR_STAT_OK:
        if (!status.is_directory)
            return not_a_directory(path);
        *is_directory = true;
        return nullptr;
    case PLAT_DIR_STAT_MISSING:
        return nullptr;
    default:
        return es_create_os("Error identifying presence of \"%s\".", path);
    }
}

// The yes-or-no form: a NULL path, a missing one, a non-directory and a failed query all give
// false, so the result cannot tell absence from an error.
bool file_is_existing_directory(const char *path) {
    plat_dir_status_t status;
    return path != nullptr && plat_dir_stat(path, true, &status) == PLAT_DIR_STAT_OK && status.is_directory;
}

// Asks about the name itself without following it, so a link whose target is gone still gives
// true. A missing path is false and no error.
errstack_t *file_is_symbolic_link(const char *path, bool *is_link) {
    TL_ASSERT(path != nullptr, "File name is NULL.");
    *is_link = false;
    plat_dir_status_t status;
    switch (plat_dir_stat(path, false, &status)) {
    case PLAT_DIR_STAT_OK:
        *is_link = status.is_link;
        return nullptr;
    case PLAT_DIR_STAT_MISSING:
        return nullptr;
    default:
        return es_create_os("Error identifying presence of \"%s\".", path);
    }
}

errstack_t *file_create_symbolic_link(const char *path, const char *target) {
    (void)path;
    (void)target;
    // Fails for any arguments. Links inside a copied tree do not pass through here;
    // `copy_tree_entry` makes them with `plat_dir_copy_link`.
    return es_create(TL_ERROR_UNSUPPORTED, "Symbolic link not supported.");
}

// Each output may be NULL when the caller does not want it. On false none of them has been
// written.
bool file_get_times(const char *path, bool unused, uint64_t *creation, uint64_t *last_write,
                    uint64_t *last_access) {
    (void)unused;
    plat_dir_status_t status;
    if (path == nullptr || plat_dir_stat(path, true, &status) != PLAT_DIR_STAT_OK)
        return false;
    // A negative birth time means none is known, and the time of the last status change stands in.
    // With `birth_ns` -1 and `change_ns` 500 the result is 500.
    if (creation != nullptr)
        *creation = static_cast<uint64_t>(status.birth_ns >= 0 ? status.birth_ns : status.change_ns);
    if (last_write != nullptr)
        *last_write = static_cast<uint64_t>(status.modification_ns);
    if (last_access != nullptr)
        *last_access = static_cast<uint64_t>(status.access_ns);
    return true;
}

bool file_stat_raw(const char *path, bool follow, file_status_t *status) {
    TL_ASSERT(status != nullptr, "buffer is NULL.");
    TL_ASSERT(path != nullptr, "file name is NULL.");
    // Repeats the two assertions as plain tests, so that a NULL does not reach the query if
    // execution goes on after an assertion.
    if (status == nullptr || path == nullptr)
        return false;
    return dirread_stat(path, follow, status);
}

errstack_t *file_stat(const char *name, uwide length, bool follow, file_status_t *status) {
    TL_ASSERT(name != nullptr || length == 0, "File name is NULL.");
    rope_t *path = rope_create_bytes(name, length);
    errstack_t *error = nullptr;
    // Checked because the system reads a name only up to its first NUL: the three bytes "a", NUL,
    // "b" would otherwise give the status of the file "a".
    if (has_nul(name, length)) {
        error = es_create(TL_ERROR_PARSE, "Nul found in file name \"%s\".", rope_get_string(path));
    } else {
        // Cleared so that the value read after a failure belongs to this query and not to an older
        // call.
        os_error_clear();
        if (!dirread_stat(rope_get_string(path), follow, status)) {
            int reason = os_error_get();
            TL_ASSERT(reason != 0, "file_stat() failed with no error.");
            error = es_create_os_code(reason, "Can't stat file \"%s\".", rope_get_string(path));
        }
    }
    rope_destroy(path);
    return error;
}

errstack_t *file_get_size_by_name(const char *name, uwide length, bool follow, uint64_t *size) {
    *size = 0;
    // Left unset by a failed query, so the size is taken from it only on success; the caller then
    // keeps the 0 stored above.
    file_status_t status;
    errstack_t *error = file_stat(name, length, follow, &status);
    if (error == nullptr)
        *size = static_cast<uint64_t>(status.size);
    return error;
}

errstack_t *file_print_status(const char *path, log_t *log, bool unused, o_stream_t *stream) {
    (void)log;
    (void)unused;
    TL_ASSERT(path != nullptr, "File name must not be NULL.");
    if (path == nullptr)
        return es_create(-1, "File name must not be NULL.");
    file_status_t status;
    // The status is read before the first line is printed, so a failure leaves the stream without
    // partial output. Links are followed.
    if (!dirread_stat(path, true, &status)) {
        errstack_t *error = es_create_os("Error calling stat() on file \"%s\".", path);
        es_push(error, "Error printing status for \"%s\".", path);
        return error;
    }
    // Widens each field to `long long`, since the status fields may differ in type and a variadic
    // `%lld` must receive exactly that width.
    auto value = [](auto field) { return static_cast<long long>(field); };
    o_stream_printf(stream, "File \"%s\":\n", path);
    o_stream_printf(stream, "  st_dev:   %llxh/%lldd\n", static_cast<unsigned long long>(status.device),
                    value(status.device));
    o_stream_printf(stream, "  st_ino:   %lld\n", value(status.inode));
    // Octal, the usual notation for permissions: a regular file with mode 0644 appears as 100644,
    // the leading digits being the file type.
    o_stream_printf(stream, "  st_mode:  %llo\n", static_cast<unsigned long long>(status.mode));
    o_stream_printf(stream, "  st_nlink: %lld\n", value(status.link_count));
    o_stream_printf(stream, "  st_uid:   %lld\n", value(status.user_id));
    o_stream_printf(stream, "  st_gid:   %lld\n", value(status.group_id));
    o_stream_printf(stream, "  st_rdev:  %lld\n", value(status.raw_device));
    o_stream_printf(stream, "  st_size:  %lld\n", value(status.size));
    o_stream_printf(stream, "  st_atime: %lld\n", value(status.access_time));
    o_stream_printf(stream, "  st_mtime: %lld\n", value(status.modification_time));
    o_stream_printf(stream, "  st_ctime: %lld\n", value(status.change_time));
    return nullptr;
}

errstack_t *file_length_in_blocks(const char *path, log_t *log, uint64_t *blocks) {
    (void)path;
    (void)log;
    *blocks = 0;
    // Fails without looking at the path, with the count set to 0. For sizes in bytes use
    // `file_get_size_by_name`.
    return es_create(-1, "file_length_in_blocks is not implemented in this platform");
}

errstack_t *dirpath_total_blocks(dirpath_t *dirpath, log_t *log, uint64_t *blocks) {
    (void)dirpath;
    (void)log;
    *blocks = 0;
    // Fails in the same way; `dirpath_total_size` gives the total of a tree in bytes.
    return es_create(-1, "file_length_in_blocks is not implemented in this platform");
}

// Judges by the text after the last dot and does not open the file. For "a.tar.GZ" the dot is at
// 5, the extension has 8 - 5 - 1 = 2 characters and matches "gz".
bool file_name_is_compressed(const rope_t *name) {
    TL_ASSERT(name != nullptr && !rope_is_empty(name), "filename.");
    if (name == nullptr || rope_is_empty(name))
        return false;
    // Position 0 is refused along with a missing dot, so ".zip" counts as a name without an
    // extension.
    int64_t stop = rope_find_last_char(name, '.');
    if (stop <= 0)
        return false;
    const char *extension = rope_get_string(name) + stop + 1;
    uwide length = rope_get_length(name) - static_cast<uwide>(stop) - 1;
    // The lengths must agree first, since `strncasecmp` alone would accept "gz" for the start of a
    // longer extension. A name ending in a dot has length 0 and matches nothing.
    for (const char *known : kCompressedExtensions)
        if (std::strlen(known) == length && strncasecmp(known, extension, length) == 0)
            return true;
    return false;
}

// Compares the bytes of the two texts without asking the file system, so "a/b" and "a//b" differ,
// as do two links to one file.
errstack_t *file_same_name(const char *a, const char *b, bool *same) {
    TL_ASSERT(a != nullptr, "First file is NULL.");
    TL_ASSERT(b != nullptr, "Second file is NULL.");
    TL_ASSERT(same != nullptr, "p_same is NULL.");
    if (a != nullptr && b != nullptr && same != nullptr)
        *same = std::strcmp(a, b) == 0;
    return nullptr;
}

void rope_strip_trailing_separators(rope_t *rope) {
    // Shortens the rope in place: "a/b//" becomes "a/b", and an empty rope stays empty.
    uwide length = rope_get_length(rope);
    // A lone root stays: without it the name would mean the current directory.
    while (length > PATH_ROOT_LENGTH && path_is_separator(rope_get_string(rope)[length - 1]))
        --length;
    rope_truncate(rope, length);
}

// ---- Creating, deleting, copying ---------------------------------------------------

errstack_t *file_create(const char *name, uwide length, ft_k kind) {
    // Makes a directory or an empty file; every other valid kind is answered with an error. The
    // kind is checked before the name is touched.
    if (!ft_valid(kind)) {
        TL_FAIL("ft_k.");
        return es_create(TL_ERROR_INVALID_ARGUMENT, "ft_k.");
    }
    TL_ASSERT(name != nullptr || length == 0, "File name is NULL.");
    if (has_nul(name, length))
        return es_create(-1, "File name contains a NUL (0) byte.");
    rope_t *path = rope_create_bytes(name, length);
    const char *text = rope_get_string(path);
    errstack_t *error = nullptr;
    switch (kind) {
    case FT_DIRECTORY:
        // The code from the system is kept here, unlike for files below:
        // `file_create_directory_path` compares it with `TL_ERROR_EXISTS` to recognise a directory
        // made by someone else.
        if (os_file_create_directory(text) != 0)
            error = es_create_os("Error creating directory \"%s\".", text);
        break;
    case FT_FILE: {
        // Cleared first so that a 0 read after a failure truly means no reason was given, which
        // selects the "Unspecified error" text.
        os_error_clear();
        int fd = plat_dir_create_file(text);
        if (fd == -1) {
            int reason = os_error_get();
            error = reason != 0 ? es_create(-1, "Could not create file. Error was \"%s\".", os_error_text(reason))
                                : es_create(-1, "Unspecified error creating file.");
        } else {
            os_error_clear();
            // The descriptor was needed only to make the file. A failed close is reported, but the
            // file is not removed.
            if (!plat_file_close(fd)) {
                int reason = os_error_get();
                error = reason != 0
                            ? es_create(-1, "Could not close created file. Error was \"%s\".", os_error_text(reason))
                            : es_create(-1, "Unspecified error closing created file.");
            }
        }
        break;
    }
    case FT_SYMBOLIC_LINK:
        error = es_create(-1, "This platform does not support symbolic links.");
        break;
    case FT_VOLATILE_FILE:
        error = es_create(-1, "The creation of volatile files is not supported.");
        break;
    case FT_SOCKET:
        error = es_create(-1, "The creation of sockets is not supported.");
        break;
    default:
        // Reached only when `ft_valid` accepts a kind that has no case above, so a new kind needs
        // a case here as well.
        TL_FAIL("ft_k (case).");
        error = es_create(TL_ERROR_INVALID_ARGUMENT, "ft_k (case).");
        break;
    }
    rope_destroy(path);
    return error;
}

errstack_t *file_create_directory_path(const rope_t *path) {
    TL_ASSERT(path != nullptr, "Path is NULL.");
    const char *given = rope_get_string(path);
    // The absolute form is used for the walk and the given text for the first query and its
    // messages.
    rope_t *full = pathname_absolute(given);
    const char *text = rope_get_string(full);
    uwide length = rope_get_length(full);
    errstack_t *error = nullptr;
    const char *complaint = dirpath_validate_root(text, length);
    if (complaint != nullptr) {
        error = es_create(-1, "Invalid directory name \"%s\". %s", text, complaint);
        rope_destroy(full);
        return error;
    }
    plat_dir_status_t status;
    // An existing directory ends the work at once, without the walk. Anything but a missing path
    // is settled here too.
    switch (stat_directory_text(given, std::strlen(given), &status)) {
    case PLAT_DIR_STAT_OK:
        error = status.is_directory ? nullptr : not_a_directory(given);
        rope_destroy(full);
        return error;
    case PLAT_DIR_STAT_MISSING:
        break;
    default:
        error = es_create_os("Error identifying presence of \"%s\".", given);
        rope_destroy(full);
        return error;
    }
    // The walk starts at the second '/', the end of the first component, because the root cannot
    // be created. In "/a/b/" these are the positions 0 and 2.
    const char *first = std::strchr(text, PATH_SEPARATOR);
    const char *second = first == nullptr ? nullptr : std::strchr(first + 1, PATH_SEPARATOR);
    // With fewer than two separators there is no closed component below the root, and the path is
    // refused.
    if (second == nullptr) {
        error = es_create(-1, "Missing root directory \"%s\".", text);
        rope_destroy(full);
        return error;
    }
    rope_t *prefix = rope_create(nullptr);
    // Goes from separator to separator and treats the text up to each as one directory. "/a/b/c/"
    // yields "/a/", "/a/b/" and "/a/b/c/", parents first. Text after the last '/' is not created.
    for (uwide end = static_cast<uwide>(second - text); end < length && error == nullptr; ++end) {
        if (!path_is_separator(text[end]))
            continue;
        rope_set_bytes(prefix, text, end + 1);
        // Points into `prefix` and is valid only until the rope is refilled for the next
        // component.
        const char *at = rope_get_string(prefix);
        uint32_t found = stat_directory_text(at, end + 1, &status);
        if (found == PLAT_DIR_STAT_OK) {
            if (!status.is_directory) {
                error = not_a_directory(at);
                // The `continue` that follows ends the loop, since its condition also requires
                // that no error is set.
                es_push(error, "Unable to create directory \"%s\".", text);
            }
            continue;
        }
        if (found != PLAT_DIR_STAT_MISSING) {
            error = es_create_os("Error identifying presence of \"%s\".", at);
            es_push(error, "Unable to create directory \"%s\".", text);
            continue;
        }
        // The directory is made under its name without the final '/'.
        error = file_create(at, end, FT_DIRECTORY);
        if (error != nullptr) {
            // Made meanwhile by another creator is as good as made here.
            if (es_get_code(error) == TL_ERROR_EXISTS && stat_directory_text(at, end + 1, &status) == PLAT_DIR_STAT_OK &&
                status.is_directory) {
                es_destroy(error);
                error = nullptr;
            }
            continue;
        }
        // The new entry must survive a crash like what is put below it.
        if (!plat_file_sync_parent(at)) {
            error = es_create_os("Error syncing directory of \"%s\".", at);
            es_push(error, "Unable to create directory \"%s\".", text);
        }
    }
    rope_destroy(prefix);
    rope_destroy(full);
    return error;
}

// Final separators are dropped first: with one, the system would resolve a link to its directory
// and the test for a link below would miss it. `kind` is taken from the caller, so a directory
// passed as a file does not go through `delete_tree`.
errstack_t *file_delete(const char *name, uwide length, ft_k kind) {
    TL_ASSERT(name != nullptr || length == 0, "File name is NULL.");
    rope_t *path = rope_create_bytes(name, length);
    rope_strip_trailing_separators(path);
    if (!ft_valid(kind)) {
        rope_destroy(path);
        TL_FAIL("ft_k.");
        return es_create(TL_ERROR_INVALID_ARGUMENT, "ft_k.");
    }
    if (rope_has_nul(path)) {
        rope_destroy(path);
        return es_create(-1, "File name contains a NUL (0) byte.");
    }
    const char *text = rope_get_string(path);
    errstack_t *error = nullptr;
    plat_dir_status_t status;
    // A symbolic link is removed itself; the tree it points to is never touched.
    bool link = kind == FT_DIRECTORY && plat_dir_stat(text, false, &status) == PLAT_DIR_STAT_OK && status.is_link;
    // A link named as a directory takes the second branch and is removed like a file. When the
    // status query failed, `link` is false and `delete_tree` reports what is wrong.
    if (kind == FT_DIRECTORY && !link)
        error = delete_tree(text);
    else if (!plat_file_remove(text))
        error = es_create_os("Error deleting file \"%s\".", text);
    rope_destroy(path);
    return error;
}

errstack_t *file_copy(const char *source, uwide source_length, const char *destination, uwide destination_length) {
    TL_ASSERT(source != nullptr || source_length == 0, "Source is NULL.");
    TL_ASSERT(destination != nullptr || destination_length == 0, "Destination is NULL.");
    // A NUL would cut the name short and make the copy use a different file.
    if (has_nul(source, source_length))
        return es_create(-1, "Source filename contains a nul.");
    if (has_nul(destination, destination_length))
        return es_create(-1, "Destination filename contains a nul.");
    rope_t *from = rope_create_bytes(source, source_length);
    rope_t *to = rope_create_bytes(destination, destination_length);
    // Follows a link at the source, so the target's bytes are copied, and leaves writing to disk
    // to the system.
    errstack_t *error = copy_file(rope_get_string(from), rope_get_string(to), {true, false});
    rope_destroy(to);
    rope_destroy(from);
    return error;
}

// Differs from `file_copy` in syncing the data before the close. The directory entry of the
// destination is not synced here.
errstack_t *file_copy_durable(const char *source, const char *destination) {
    return copy_file(source, destination, {true, true});
}

errstack_t *file_copy_tree(const char *source, uwide source_length, const char *destination,
                           uwide destination_length) {
    TL_ASSERT(source != nullptr || source_length == 0, "Source is NULL.");
    TL_ASSERT(destination != nullptr || destination_length == 0, "Destination is NULL.");
    if (has_nul(source, source_length))
        return es_create(-1, "Source filename contains a nul.");
    if (has_nul(destination, destination_length))
        return es_create(-1, "Destination filename contains a nul.");
    rope_t *from = rope_create_bytes(source, source_length);
    rope_t *to = rope_create_bytes(destination, destination_length);
    // Without final separators "a/" and "a" compare equal below, and the probes see a link itself
    // instead of its target.
    rope_strip_trailing_separators(from);
    rope_strip_trailing_separators(to);
    const char *from_text = rope_get_string(from);
    const char *to_text = rope_get_string(to);
    errstack_t *error = nullptr;
    if (rope_equal(from, to, false))
        error = es_create(-1, "Can't copy %s to itself", from_text);
    if (error == nullptr) {
        switch (probe(from_text)) {
        case presence_t::missing:
            error = es_create(TL_ERROR_NOT_FOUND, "Source path %s does not exist.", from_text);
            break;
        case presence_t::other:
            error = not_a_directory(from_text);
            break;
        case presence_t::failed:
            error = es_create_os("Error identifying presence of \"%s\".", from_text);
            break;
        case presence_t::directory:
            break;
        }
    }
    // The destination has to be missing. The cleanup at the end depends on this, because it
    // deletes the whole destination after a failed copy.
    if (error == nullptr) {
        switch (probe(to_text)) {
        case presence_t::directory:
            error = es_create(TL_ERROR_EXISTS, "Destination path %s already exists.", to_text);
            break;
        case presence_t::other:
            error = not_a_directory(to_text);
            break;
        case presence_t::failed:
            error = es_create_os("Error identifying presence of \"%s\".", to_text);
            break;
        case presence_t::missing:
            break;
        }
    }
    if (error == nullptr) {
        // A destination inside the source would be copied into itself without end.
        rope_t *inner = pathname_absolute(from_text);
        rope_t *outer = pathname_absolute(to_text);
        // The added '/' limits the match to whole components: from "/a/b" the destination "/a/b/c"
        // is refused, while "/a/bc" is accepted. The length test keeps `memcmp` from reading past
        // a shorter destination.
        rope_append_char(inner, PATH_SEPARATOR);
        if (rope_get_length(outer) >= rope_get_length(inner) &&
            std::memcmp(rope_get_data(outer), rope_get_data(inner), rope_get_length(inner)) == 0)
            error = es_create(-1, "Can't copy %s into itself (%s)", from_text, to_text);
        rope_destroy(outer);
        rope_destroy(inner);
    }
    if (error == nullptr) {
        // The roots are copies because they receive a final '/', while the plain names are still
        // needed for the cleanup. The position starts empty, so the first level creates the
        // destination directory itself.
        tree_copy_t copy{rope_copy(from), rope_copy(to), dirpath_create()};
        // Tested first because the root directory keeps its '/' when stripped and would otherwise
        // get a second one.
        if (!path_is_separator(rope_get_string(copy.source)[rope_get_length(copy.source) - 1]))
            rope_append_char(copy.source, PATH_SEPARATOR);
        if (!path_is_separator(rope_get_string(copy.destination)[rope_get_length(copy.destination) - 1]))
            rope_append_char(copy.destination, PATH_SEPARATOR);
        error = copy_level(copy);
        dirpath_destroy(copy.position);
        rope_destroy(copy.destination);
        rope_destroy(copy.source);
        // Removes the partial copy. The copy's own error is kept even if this deletion fails as
        // well.
        if (error != nullptr)
            error = es_keep_first(error, file_delete(to_text, rope_get_length(to), FT_DIRECTORY));
    }
    rope_destroy(to);
    rope_destroy(from);
    return error;
}

// Counts bytes of file length below the directory, starting from 0 whatever `*total` held.
// `dirpath` is moved during the walk and returned to its position, so no other thread may use it
// meanwhile.
errstack_t *dirpath_total_size(dirpath_t *dirpath, log_t *log, uint64_t *total) {
    (void)log;
    dirpath_check(dirpath);
    *total = 0;
    return total_level(dirpath, total);
}
