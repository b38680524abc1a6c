/*
 * Reads one directory entry by entry through the platform's directory stream, and separately
 * copies the platform's status of a path into a record of fixed fields. A listing goes from closed
 * to open in dirread_open, hands out names and kinds in dirread_next and returns to closed in
 * dirread_close. dirread_check guards these steps with two magic numbers and the open state the
 * step expects. The entry last read lives inside the listing, and its pending flag says whether
 * that entry still has to be handed out.
 */
#include "files/dirread.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "files/path_syntax.h"
#include "memory/mem_thin.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "dirread";

namespace {

bool is_dot_entry(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

void dirread_check(const dirread_t *listing, bool open) {
    TL_ASSERT(listing != nullptr, "Argument is NULL!");
    // An assertion handler may return, so this return keeps the magic numbers from being read
    // through a null pointer.
    if (listing == nullptr)
        return;
    TL_ASSERT(listing->magic1 == DIRREAD_MAGIC1, "Bad header magic number.");
    TL_ASSERT(listing->magic2 == DIRREAD_MAGIC2, "Bad trailer magic number.");
    TL_ASSERT((listing->open != 0) == open, "Incorrect open status.");
}

dirread_t *dirread_create() {
    auto *listing = static_cast<dirread_t *>(mem_alloc(sizeof(dirread_t)));
    // Zeroing leaves search null and pending and open at 0, which is the closed state dirread_open
    // asks for.
    std::memset(listing, 0, sizeof *listing);
    listing->magic1 = DIRREAD_MAGIC1;
    listing->magic2 = DIRREAD_MAGIC2;
    return listing;
}

void dirread_destroy(dirread_t *listing) {
    TL_ASSERT(listing != nullptr, "Argument is NULL!");
    if (listing == nullptr)
        return;
    // The listing's own state is passed as the expected one, so this call checks the magic numbers
    // whether it is open or closed.
    dirread_check(listing, listing->open != 0);
    if (listing->open) {
        errstack_t *error = dirread_close(listing);
        if (error != nullptr) {
            es_destroy(error);
            TL_FAIL("Attempt to close, failed.");
        }
    }
    listing->magic1 = 0;
    listing->magic2 = 0;
    mem_free(listing);
}

errstack_t *dirread_open(dirread_t *listing, const char *directory, uwide length) {
    dirread_check(listing, false);
    TL_ASSERT(directory != nullptr || length == 0, "Directory is NULL.");
    if (length != 0 && std::memchr(directory, '\0', length) != nullptr)
        return es_create(-1, "Directory name contains a NUL (0) byte.");
    // The length test has to come first: for an empty text, length - 1 would wrap to a huge index.
    if (length == 0 || !path_is_separator(directory[length - 1]))
        return es_create(-1, "Directory path invalid (does not end with a /).");
    rope_t *text = rope_create_bytes(directory, length);
    plat_dir_t *search = plat_dir_open(rope_get_string(text));
    errstack_t *error = nullptr;
    if (search == nullptr) {
        error = es_create_os("Error opening directory file (or empty device).");
    } else {
        // The first entry is read at once, as the system's search does when it
        // starts, and handed out by the first `dirread_next`.
        int found = plat_dir_read(search, &listing->found);
        if (found < 0) {
            // The error is built before the stream is closed, so that the close cannot replace the
            // system's reason.
            error = es_create_os("Error opening directory file (or empty device).");
            plat_dir_close(search);
        } else {
            // A first read that found nothing (0) still opens the listing; dirread_next then reads
            // again and reports the end.
            listing->search = search;
            listing->pending = found > 0 ? 1 : 0;
            listing->open = 1;
        }
    }
    rope_destroy(text);
    return error;
}

errstack_t *dirread_next(dirread_t *listing, rope_t *name, bool *end, bool unused, ft_k *kind) {
    (void)unused;
    dirread_check(listing, true);
    TL_ASSERT(rope_is_empty(name), " Argument rope is non-empty.");
    *end = false;
    // Passes over dot entries. With ".", "a" and ".." in the stream, the first pass takes the
    // pending "." and drops it, and the second reads "a" and leaves the loop.
    for (;;) {
        if (listing->pending) {
            listing->pending = 0;
        } else {
            int found = plat_dir_read(listing->search, &listing->found);
            if (found < 0)
                return es_create(-1, "Error obtaining next filename within directory.");
            if (found == 0) {
                *end = true;
                return nullptr;
            }
        }
        if (!is_dot_entry(listing->found.name))
            break;
    }
    rope_set_string(name, listing->found.name);
    *kind = listing->found.is_directory ? FT_DIRECTORY : FT_FILE;
    return nullptr;
}

errstack_t *dirread_close(dirread_t *listing) {
    dirread_check(listing, true);
    bool closed = plat_dir_close(listing->search);
    // These fields are reset whatever the close answered, so the listing can be opened again or
    // destroyed after a failure.
    listing->search = nullptr;
    listing->pending = 0;
    listing->open = 0;
    if (!closed)
        return es_create(-1, "Error closing directory.");
    return nullptr;
}

bool dirread_stat(const char *path, bool follow, file_status_t *status) {
    TL_ASSERT(status != nullptr, "Buffer is NULL.");
    TL_ASSERT(path != nullptr, "File name is NULL.");
    if (status == nullptr || path == nullptr)
        return false;
    plat_dir_status_t system_status;
    // A failed query returns before the first assignment, so the caller's record keeps its old
    // contents.
    if (plat_dir_stat(path, follow, &system_status) != PLAT_DIR_STAT_OK)
        return false;
    status->device = system_status.device;
    status->inode = system_status.inode;
    status->mode = system_status.mode;
    status->link_count = system_status.link_count;
    status->user_id = system_status.user_id;
    status->group_id = system_status.group_id;
    status->raw_device = system_status.raw_device;
    status->size = system_status.size;
    // Integer division drops the fraction of a second: 1999999999 ns becomes 1.
    status->access_time = system_status.access_ns / 1000000000;
    status->modification_time = system_status.modification_ns / 1000000000;
    status->change_time = system_status.change_ns / 1000000000;
    return true;
}
