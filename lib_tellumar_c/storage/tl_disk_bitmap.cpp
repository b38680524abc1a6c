/*
 * Stores a bitmap as fixed-size runs in a data file, each followed by its MD5 digest, and the
 * number of set bits per run in a second file that ends in a digest of its own. Creation opens
 * both files and loads the counts, rebuilding them from the runs when that file cannot be used.
 * Reading or writing a run first makes it addressable through `ensure_run`, then moves one block
 * and updates the count in memory. `counts_dirty` carries such changes to the next flush, on which
 * sync and destroy build. The `sq_wrap` functions add statistics and error classification around
 * these calls.
 */
#include "storage/tl_disk_bitmap.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_progress.h"
#include "bits/tl_bitmap.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "files/filemisc.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "storage/io_stat.h"
#include "storage/tl_array_file.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "tl_disk_bitmap";

namespace {

// Size of an MD5 digest in bytes; one trails each run and one ends the counts file.
constexpr uwide DIGEST = 16;
constexpr uwide NAME_SIZE = 261;     // 260 characters and the terminator
constexpr uint32_t IO_CHUNK = 1u << 20;  // counts move through the file in pieces

struct Names {
    char data[NAME_SIZE];
    char counts[NAME_SIZE];
};

// Both paths come from one base name, so "x" gives "x.dat" and "x_counts.dat".
void make_names(const char *name, Names *names) {
    TL_ASSERT(name != nullptr, "Name is NULL.");
    int a = snprintf(names->data, NAME_SIZE, "%s.dat", name);
    int b = snprintf(names->counts, NAME_SIZE, "%s_counts.dat", name);
    // Testing the length of the counts name covers both, as its ending is the longer one.
    TL_ASSERT(a >= 0 && b >= 0 && static_cast<uwide>(b) < NAME_SIZE, "Name too long.");
}

void log_line(log_t *log, log_level level, const char *format, const char *a, const char *b) TL_PRINTF(3, 0);
// Passes two strings whatever the format, so a message with one value ends in an extra `%s` and
// hands in "" for it.
void log_line(log_t *log, log_level level, const char *format, const char *a, const char *b) {
    if (log != nullptr)
        log_printf(log, level, AS_MODULE, "", __LINE__, format, a, b);
}

// Bytes of one run on disk: a run of 4096 bits takes 512 + 16 = 528. The data file uses this as
// its block size, so run n is block n.
uint64_t block_size(const tl_disk_bitmap_t *bitmap) { return uint64_t{bitmap->run_bytes} + DIGEST; }

// The data file's name as a heap rope's text; the caller destroys the rope.
rope_t *data_name(const tl_disk_bitmap_t *bitmap) { return tl_array_file_get_name(bitmap->data); }

// Sets the dirty flag only on a real change, so reading runs whose counts already match causes no
// rewrite of the counts file. Setting a run past the end lengthens the list, and skipped entries
// stay 0.
void set_count(tl_disk_bitmap_t *bitmap, uint64_t n, uint64_t count) {
    uwide length = array_get_length(bitmap->counts);
    if (n >= length) {
        array_resize(bitmap->counts, n + 1);  // new elements are zero
        bitmap->counts_dirty = true;
    } else if (*static_cast<uint64_t *>(array_get(bitmap->counts, n)) == count) {
        return;
    }
    array_set(bitmap->counts, n, &count);
    bitmap->counts_dirty = true;
}

// Writes `count` runs from `first`, each of the default value.
errstack_t *write_default_runs(tl_disk_bitmap_t *bitmap, iostat_t *io, uint64_t first, uint64_t count) {
    uwide bits = uwide{bitmap->run_bytes} * 8;
    tl_bitmap_t *scratch = tl_bitmap_create(bits);
    if (bitmap->default_value != 0)
        tl_bitmap_set_all(scratch);
    // Default runs are identical, so the block and its digest are built once and written `count`
    // times.
    auto *block = static_cast<uint8_t *>(mem_alloc(block_size(bitmap)));
    tl_bitmap_store_bytes(scratch, block, bitmap->run_bytes);
    sf_md5_digest_buffer(block, bitmap->run_bytes, block + bitmap->run_bytes);
    uint64_t set = bitmap->default_value != 0 ? bits : 0;
    errstack_t *error = nullptr;
    for (uint64_t n = first; n < first + count && error == nullptr; ++n) {
        error = tl_array_file_write_blocks(bitmap->data, io, n, 1, block);
        // The count follows a successful write only, so after a failure midway the list describes
        // just the runs that reached the file.
        if (error == nullptr)
            set_count(bitmap, n, set);
    }
    mem_free(block);
    tl_bitmap_destroy(scratch);
    return error;
}

// Makes run n addressable and writes default runs for the missing ones before it
// (and n itself with `include`).
errstack_t *ensure_run(tl_disk_bitmap_t *bitmap, iostat_t *io, uint64_t n, bool include, uint64_t *grown) {
    *grown = 0;
    // Keeps n x block size, and the sizes derived from it, within 64 bits.
    TL_ASSERT(n < UINT64_MAX / block_size(bitmap) - 1, "Run %" PRIu64 " out of range.", n);
    uint64_t capacity = tl_array_file_get_capacity(bitmap->data);
    if (n >= capacity) {
        // Capacity must reach n + 1 runs: with capacity 4 and n = 6, it grows by 3.
        errstack_t *error = tl_array_file_grow(bitmap->data, io, static_cast<int64_t>(n - capacity + 1), true);
        if (error != nullptr)
            return error;
    }
    uint64_t runs = tl_array_file_get_block_count(bitmap->data);
    if (n < runs)
        return nullptr;
    // With 4 stored runs and n = 6, runs 4 and 5 are missing, plus run 6 when it is included.
    // Filling them keeps each stored run readable with a matching digest.
    uint64_t count = n - runs + (include ? 1 : 0);
    if (count == 0)
        return nullptr;
    errstack_t *error = write_default_runs(bitmap, io, runs, count);
    // Each added run costs its block plus 8 bytes for its entry in the counts file. After an error
    // `*grown` stays 0.
    if (error == nullptr)
        *grown = count * (block_size(bitmap) + 8);
    return error;
}

// The caller's bitmap must match the run exactly in bytes and bits, because whole runs are copied
// in and out with no partial handling.
void check_run(const tl_disk_bitmap_t *bitmap, const tl_bitmap_t *run) {
    TL_ASSERT(run != nullptr, "Bitmap is NULL.");
    if (run != nullptr)
        TL_ASSERT(tl_bitmap_byte_size(run) == bitmap->run_bytes && tl_bitmap_size(run) == uwide{bitmap->run_bytes} * 8,
                  "Bitmap wrong size.");
}

// Builds the whole image in memory so that one digest can cover it, then writes it from the start
// of the file. Three counts give 3 x 8 + 16 = 40 bytes. The file is not shortened here; destroy
// sets its final length.
errstack_t *write_counts(tl_disk_bitmap_t *bitmap, iostat_t *io, log_t *log) {
    TL_ASSERT(bitmap->counts_file != nullptr, "Counts file not open.");
    uwide n = array_get_length(bitmap->counts);
    uwide bytes = n * 8;
    auto *image = static_cast<uint8_t *>(mem_alloc(bytes + DIGEST));
    for (uwide i = 0; i < n; ++i) {
        uint64_t value = *static_cast<uint64_t *>(array_get(bitmap->counts, i));
        // Stores the lowest byte first whatever the machine's byte order: 258 becomes 2, 1 and six
        // zeros. `read_counts` reverses this.
        for (int b = 0; b < 8; ++b)
            image[i * 8 + static_cast<uwide>(b)] = static_cast<uint8_t>(value >> (8 * b));
    }
    sf_md5_digest_buffer(image, bytes, image + bytes);
    errstack_t *error = sq_wrap_iostat_file_seek(io, log, bitmap->counts_file, 0, FILE_BEGIN);
    for (uwide done = 0; error == nullptr && done < bytes + DIGEST;) {
        auto piece = static_cast<uint32_t>(std::min<uwide>(IO_CHUNK, bytes + DIGEST - done));
        error = sq_wrap_iostat_file_write(io, log, bitmap->counts_file, image + done, piece);
        done += piece;
    }
    mem_free(image);
    // Cleared only after the last piece is written, so a failed attempt is repeated by the next
    // flush.
    if (error == nullptr)
        bitmap->counts_dirty = false;
    return error;
}

// Writes a counts file holding no counts: the digest of zero bytes.
errstack_t *write_empty_counts(const char *path) {
    errstack_t *error = file_delete(path, strlen(path), FT_FILE);
    if (error != nullptr)
        es_destroy(error);  // a missing old file is the usual case
    uint8_t digest[DIGEST];
    sf_md5_digest_buffer(nullptr, 0, digest);
    file_t *file = nullptr;
    error = file_open(&file, path, FILE_WRONLY | FILE_CREATE | FILE_BINARY);
    if (error != nullptr)
        return error;
    int64_t written = 0;
    error = file_write(file, digest, DIGEST, &written);
    // The close is an argument and so runs even when the write failed, which keeps the handle from
    // leaking.
    return es_keep_first(error, file_close(file));
}

// Falls back to a new, empty counts file when the existing one cannot be opened. `*fresh` then
// tells the caller that the counts have to be rebuilt from the data file.
errstack_t *open_counts(tl_disk_bitmap_t *bitmap, const char *path, log_t *log, bool *fresh) {
    TL_ASSERT(bitmap->counts_file == nullptr, "Counts file already open.");
    *fresh = false;
    errstack_t *first = file_open(&bitmap->counts_file, path, FILE_RDWR | FILE_BINARY);
    if (first == nullptr)
        return nullptr;
    errstack_t *error = write_empty_counts(path);
    if (error == nullptr)
        error = file_open(&bitmap->counts_file, path, FILE_RDWR | FILE_BINARY);
    // The replacement worked, so the first error becomes a log warning. If it fails too, the first
    // error is returned, since it names the original cause.
    if (error == nullptr) {
        es_destroy(first);
        *fresh = true;
        log_line(log, LOG_LEVEL_WARNING, "Error opening bitmap counts file \"%s\", new file created.%s", path, "");
        return nullptr;
    }
    es_destroy(error);
    es_push(first, "Error opening bitmap counts file \"%s\", unable to create new file.", path);
    return first;
}

// Recounts by reading each run: `tl_disk_bitmap_read_run` stores the count as a side effect, so
// the loop never sets one itself. The list must start empty so that no old entry survives.
errstack_t *rebuild_counts(tl_disk_bitmap_t *bitmap, iostat_t *io, log_t *log) {
    TL_ASSERT(array_get_length(bitmap->counts) == 0, "Counts array not empty.");
    uint64_t runs = tl_array_file_get_block_count(bitmap->data);
    tl_progress_t *progress = tl_progress_create(log, "Rebuilding bitmap count", runs, nullptr);
    tl_progress_start(progress);
    tl_bitmap_t *scratch = tl_bitmap_create(uwide{bitmap->run_bytes} * 8);
    errstack_t *error = nullptr;
    for (uint64_t n = 0; n < runs && error == nullptr; ++n) {
        uint64_t grown = 0;
        error = tl_disk_bitmap_read_run(bitmap, scratch, n, io, log, &grown);
        // n stays below the stored run count, so the read has nothing to add.
        TL_ASSERT(grown == 0, "Disk bitmap should not grow.");
        // 50014 is the code `tl_disk_bitmap_read_run` gives a run with a short read or a wrong
        // digest. Such a run is overwritten with the default value, losing its bits, and the
        // rebuild goes on; other errors end it.
        if (error != nullptr && es_get_code(error) == 50014) {
            errstack_t *rewrite = write_default_runs(bitmap, io, n, 1);
            if (rewrite == nullptr) {
                if (log != nullptr)
                    log_printf_error_stack(log, LOG_LEVEL_WARNING, error, AS_MODULE, "", __LINE__,
                                           "Corruption encountered while recalculating bitmap count. Reset bitmap "
                                           "run to default.");
                es_destroy(error);
                error = nullptr;
            } else {
                // If the reset fails, its text is added to the corruption error, so one stack
                // reports both.
                es_push(error, "%s", es_text(rewrite, ES_STYLE_ONE_LINE));
                es_destroy(rewrite);
            }
        }
        if (error == nullptr)
            tl_progress_update(progress, n + 1);
    }
    tl_bitmap_destroy(scratch);
    tl_progress_finish(progress, error);
    tl_progress_destroy(progress);
    // A partial list would look like valid counts, so a failed rebuild leaves none.
    if (error != nullptr)
        array_clear(bitmap->counts);
    return error;
}

// Reads the counts file whole; `*damaged` on a file that does not hold a valid image.
errstack_t *read_counts(tl_disk_bitmap_t *bitmap, iostat_t *io, log_t *log, bool *damaged) {
    *damaged = false;
    uint64_t length = 0;
    errstack_t *error = file_get_length(bitmap->counts_file, &length);
    if (error != nullptr)
        return error;
    TL_ASSERT(length != UWIDE_MAX, "Counts file too large.");
    // Bound the length before using it: a valid file holds at most one count per run
    // of the data file, so a longer one is damaged and never read into memory.
    uint64_t runs = tl_array_file_get_block_count(bitmap->data);
    // With 3 runs in the data file, 40 bytes are accepted. 36 is not a multiple of 8, and 48 would
    // hold 4 counts, so both are damaged. The digest is itself 16 bytes, so the multiple-of-8 test
    // works on the full length.
    if (length < DIGEST || length % 8 != 0 || (length - DIGEST) / 8 > runs) {
        *damaged = true;
        return nullptr;
    }
    error = sq_wrap_iostat_file_seek(io, log, bitmap->counts_file, 0, FILE_BEGIN);
    if (error != nullptr)
        return error;
    auto *image = static_cast<uint8_t *>(mem_alloc(length));
    uwide done = 0;
    while (error == nullptr && done < length) {
        auto piece = static_cast<uint32_t>(std::min<uint64_t>(IO_CHUNK, length - done));
        uint32_t got = 0;
        error = sq_wrap_iostat_file_read(io, log, bitmap->counts_file, image + done, piece, &got);
        done += got;
        // A file that ends early leaves `done` below `length`, which is reported as damage below
        // rather than as an error.
        if (got < piece)
            break;
    }
    if (error == nullptr) {
        uwide bytes = length - DIGEST;
        // The list is filled only after the digest matches, so a damaged image never reaches
        // `counts`.
        if (done < length || !sf_md5_matches(image, bytes, image + bytes)) {
            *damaged = true;
        } else {
            array_resize(bitmap->counts, bytes / 8);
            for (uwide i = 0; i < bytes / 8; ++i) {
                uint64_t value = 0;
                // Starts at the highest byte because `write_counts` puts the lowest one first.
                for (int b = 7; b >= 0; --b)
                    value = (value << 8) | image[i * 8 + static_cast<uwide>(b)];
                array_set(bitmap->counts, i, &value);
            }
        }
    }
    mem_free(image);
    return error;
}

// Accepts the stored counts when they read back intact and no rebuild was asked for. An access
// error, a damaged image or a fresh file all lead to the same rebuild, and `first` remembers the
// reason in case that fails as well.
errstack_t *load_counts(tl_disk_bitmap_t *bitmap, iostat_t *io, log_t *log, const char *path, bool rebuild) {
    TL_ASSERT(bitmap->counts_file != nullptr, "Counts file not open.");
    bool damaged = false;
    errstack_t *first = read_counts(bitmap, io, log, &damaged);
    if (first != nullptr) {
        if (log != nullptr)
            log_printf(log, LOG_LEVEL_WARNING, AS_MODULE, "", __LINE__, "Bitmap counts file \"%s\" access error: %s.",
                       path, es_text(first, ES_STYLE_ONE_LINE));
    } else if (damaged) {
        first = es_create(-1, "Bitmap counts file \"%s\" corrupt.", path);
        log_line(log, LOG_LEVEL_WARNING, "Bitmap counts file \"%s\" corrupt.%s", path, "");
    } else if (!rebuild) {
        return nullptr;
    }
    array_clear(bitmap->counts);
    // Set by hand because a data file without runs never reaches `set_count`, yet the flush below
    // must still replace the bad image.
    bitmap->counts_dirty = true;
    errstack_t *error = rebuild_counts(bitmap, io, log);
    if (error == nullptr)
        error = tl_disk_bitmap_flush(bitmap, io, log);
    // Both syncs are arguments, so both files are synced even if one of them fails.
    if (error == nullptr)
        error = es_keep_first(tl_array_file_sync(bitmap->data), sq_wrap_file_sync(bitmap->counts_file));
    // A successful rebuild cures the original problem, so its error is dropped after having been
    // logged.
    if (error == nullptr) {
        if (first != nullptr)
            es_destroy(first);
        return nullptr;
    }
    // The reason for the rebuild comes before the error that stopped it; `first` is NULL when only
    // a fresh file triggered the rebuild.
    return es_keep_first(first, error);
}

errstack_t *exists(const char *path, iostat_t *io, log_t *log, bool *present) {
    return sq_wrap_iostat_file_exists(io, log, path, present);
}

}  // namespace

void tl_disk_bitmap_check(const tl_disk_bitmap_t *bitmap) {
    TL_ASSERT(bitmap != nullptr, "Disk bitmap is NULL.");
    if (bitmap == nullptr)
        return;
    TL_ASSERT(bitmap->magic1 == TL_DISK_BITMAP_MAGIC1, "MAG1.");
    TL_ASSERT(bitmap->magic2 == TL_DISK_BITMAP_MAGIC2, "MAG2.");
}

// Inverse of the block size calculation: 528 bytes hold (528 - 16) x 8 = 4096 bits. Sizes below 16
// cannot hold a digest and give 0 instead of wrapping around.
uint64_t tl_disk_bitmap_run_bits(uint64_t size) { return size > 15 ? (size - 16) * 8 : 0; }

// `run_length` counts bits. The steps build on each other: the data file must be open before the
// counts are loaded, because its block count bounds the counts file and drives a rebuild. On
// failure `*out` stays NULL and the other results are reset.
errstack_t *tl_disk_bitmap_create(const char *name, uint64_t run_length, bool default_value, bool direct,
                                  iostat_t *io, log_t *log, tl_disk_bitmap_t **out, bool *created, bool *trimmed,
                                  uint64_t *bytes_created) {
    TL_ASSERT(run_length % 8 == 0, "run_length not byte aligned.");
    // The block of R + 16 bytes must fit the array file's 32-bit block size.
    TL_ASSERT(run_length <= 0x7FFFFFFFFull && run_length / 8 + DIGEST <= UINT32_MAX, "run_length too large.");
    *out = nullptr;
    *created = false;
    *trimmed = false;
    *bytes_created = 0;
    Names names;
    make_names(name, &names);

    auto *bitmap = static_cast<tl_disk_bitmap_t *>(mem_alloc(sizeof(tl_disk_bitmap_t)));
    bitmap->magic1 = TL_DISK_BITMAP_MAGIC1;
    bitmap->run_bytes = static_cast<uint32_t>(run_length / 8);
    bitmap->default_value = default_value ? 1 : 0;
    // Both handles are NULL before the first step that can fail, which lets the error path below
    // hand a half-built object to `tl_disk_bitmap_destroy`.
    bitmap->data = nullptr;
    bitmap->counts_file = nullptr;
    bitmap->counts_dirty = false;
    bitmap->counts = array_create(sizeof(uint64_t));
    bitmap->magic2 = TL_DISK_BITMAP_MAGIC2;

    bool present = false;
    errstack_t *error = exists(names.data, io, log, &present);
    if (error == nullptr && !present) {
        errstack_t *made = tl_disk_bitmap_create_files(name, io, log, bytes_created);
        if (made != nullptr) {
            if (log != nullptr)
                log_printf(log, LOG_LEVEL_DEBUG, AS_MODULE, "", __LINE__, "Unable to create new disk bitmap file: %s",
                           es_text(made, ES_STYLE_ONE_LINE));
            es_destroy(made);
            // The caller learns only that the file does not exist; the reason it could not be made
            // goes to the debug log.
            error = es_create(-1, "File %s does not exist.", names.data);
        } else {
            *created = true;
        }
    }
    auto block = static_cast<uint32_t>(block_size(bitmap));
    // Direct I/O is a request only: it is dropped when the array file module rules it out for this
    // block size, which includes the 16 digest bytes.
    if (error == nullptr)
        error = tl_array_file_create(names.data, block, direct && tl_array_file_direct_io_possible(block), true, io,
                                     &bitmap->data);
    // Comes before the counts are loaded, as both their check and a rebuild take the number of
    // runs from this file.
    if (error == nullptr) {
        uint64_t removed = 0;
        error = tl_array_file_trim_partial_block(bitmap->data, io, trimmed, &removed);
    }
    bool fresh = false;
    if (error == nullptr)
        error = open_counts(bitmap, names.counts, log, &fresh);
    if (error == nullptr)
        error = load_counts(bitmap, io, log, names.counts, fresh);
    // Destroy closes whatever was opened. Its own error is discarded so that the caller sees the
    // one that stopped the creation.
    if (error != nullptr) {
        errstack_t *ignored = tl_disk_bitmap_destroy(bitmap, io, log);
        if (ignored != nullptr)
            es_destroy(ignored);
        *created = false;
        *trimmed = false;
        *bytes_created = 0;
        return error;
    }
    *out = bitmap;
    return nullptr;
}

// Also accepts the half-built object of a failed creation, hence the NULL tests. Each later step
// runs even after an earlier error, and the object is freed in any case, so the caller must not
// use it again whatever is returned.
errstack_t *tl_disk_bitmap_destroy(tl_disk_bitmap_t *bitmap, iostat_t *io, log_t *log) {
    tl_disk_bitmap_check(bitmap);
    errstack_t *error = nullptr;
    // Sync touches both files, so it is left out unless both are open.
    if (bitmap->data != nullptr && bitmap->counts_file != nullptr)
        error = tl_disk_bitmap_sync(bitmap, io, log);
    if (bitmap->data != nullptr)
        error = es_keep_first(error, tl_array_file_destroy(bitmap->data, io, log));
    // Ends the file right after the current image. Since `write_counts` never shortens the file,
    // an older, longer image could leave bytes behind it, and `read_counts` expects the digest in
    // the last 16 bytes.
    if (bitmap->counts_file != nullptr)
        error = es_keep_first(error, file_set_length_and_close(bitmap->counts_file,
                                                               array_get_length(bitmap->counts) * 8 + DIGEST));
    array_destroy(bitmap->counts);
    bitmap->magic1 = TL_DISK_BITMAP_DEAD1;
    bitmap->magic2 = TL_DISK_BITMAP_DEAD2;
    mem_free(bitmap);
    return error;
}

// Makes the pair of files without keeping them open. The block size of 512 serves only this
// temporary object; `tl_disk_bitmap_create` opens the data file again with the real size.
errstack_t *tl_disk_bitmap_create_files(const char *name, iostat_t *io, log_t *log, uint64_t *bytes) {
    *bytes = 0;
    Names names;
    make_names(name, &names);
    tl_array_file_t *file = nullptr;
    errstack_t *error = tl_array_file_create(names.data, 512, false, false, io, &file);
    if (error != nullptr)
        return error;
    error = tl_array_file_create_file(file, io, names.data, 512, 0, nullptr, log);
    // The temporary object is destroyed whether or not the file could be made.
    error = es_keep_first(error, tl_array_file_destroy(file, io, log));
    if (error == nullptr)
        error = write_empty_counts(names.counts);
    // The new pair holds no runs, so the digest in the counts file is all that was written.
    if (error == nullptr)
        *bytes = DIGEST;
    return error;
}

errstack_t *tl_disk_bitmap_delete_files(const char *name) {
    Names names;
    make_names(name, &names);
    errstack_t *error = file_delete(names.data, strlen(names.data), FT_FILE);
    // The counts file is deleted even when deleting the data file failed, and the first error is
    // returned.
    return es_keep_first(error, file_delete(names.counts, strlen(names.counts), FT_FILE));
}

// Only the data file decides; a missing counts file can be rebuilt from it.
errstack_t *tl_disk_bitmap_exists(const char *name, iostat_t *io, log_t *log, bool *present) {
    Names names;
    make_names(name, &names);
    return exists(names.data, io, log, present);
}

// Looks at all four possible files before moving one, so conflicts are found while nothing has
// changed.
errstack_t *tl_disk_bitmap_rename(const char *old_name, const char *new_name, iostat_t *io, log_t *log,
                                  bool must_exist, bool *renamed) {
    *renamed = false;
    Names from;
    Names to;
    make_names(old_name, &from);
    make_names(new_name, &to);
    // tl_disk_bitmap_check_names: which of the four files exist.
    bool old_data = false, old_counts = false, new_data = false, new_counts = false;
    errstack_t *error = exists(from.data, io, log, &old_data);
    if (error == nullptr)
        error = exists(from.counts, io, log, &old_counts);
    if (error == nullptr)
        error = exists(to.data, io, log, &new_data);
    if (error == nullptr)
        error = exists(to.counts, io, log, &new_counts);
    if (error != nullptr)
        return error;
    // Each file may sit under either name, so a rename that stopped halfway can be repeated: with
    // the data already under the new name and the counts under the old one, the call passes and
    // moves only the counts.
    if (must_exist && ((!old_data && !new_data) || (!old_counts && !new_counts)))
        return es_create(-1, "No disk bitmap named [%s] or [%s] exists.", old_name, new_name);
    // Having the same file under both names is refused, as one of them would have to be
    // overwritten.
    if ((old_data && new_data) || (old_counts && new_counts))
        return es_create(-1, "Disk bitmaps [%s] and [%s] both exist.", old_name, new_name);
    if (old_data) {
        error = file_rename(from.data, strlen(from.data), to.data, strlen(to.data), FT_FILE);
        if (error != nullptr) {
            es_push(error, "Error renaming disk bitmap data [%s] to [%s].", from.data, to.data);
            return error;
        }
        *renamed = true;
    }
    if (old_counts) {
        // A failure here does not move the data file back; `*renamed` stays true if that file was
        // moved.
        error = file_rename(from.counts, strlen(from.counts), to.counts, strlen(to.counts), FT_FILE);
        if (error != nullptr) {
            es_push(error, "Error renaming disk bitmap counts [%s] to [%s].", from.counts, to.counts);
            return error;
        }
        *renamed = true;
    }
    return nullptr;
}

// Reading past the last run extends the file with default runs up to and including n, so a read
// can write and use disk space. `run` is filled only when the block passes its checks.
errstack_t *tl_disk_bitmap_read_run(tl_disk_bitmap_t *bitmap, tl_bitmap_t *run, uint64_t n, iostat_t *io,
                                    log_t *log, uint64_t *bytes_grown) {
    (void)log;
    tl_disk_bitmap_check(bitmap);
    check_run(bitmap, run);
    errstack_t *error = ensure_run(bitmap, io, n, true, bytes_grown);
    if (error != nullptr)
        return error;
    auto *block = static_cast<uint8_t *>(mem_alloc(block_size(bitmap)));
    bool short_read = true;  // consent; comes back telling whether one happened
    error = tl_array_file_read_blocks(bitmap->data, io, n, 1, &short_read, block);
    if (error == nullptr) {
        const char *cause = nullptr;
        // A short read is tested first because its missing bytes are zeros, which would otherwise
        // most likely show up as a plain checksum mismatch.
        if (short_read)
            cause = "short read";
        else if (!sq_wrap_checksum_verify(block, bitmap->run_bytes, block + bitmap->run_bytes))
            cause = "checksum mismatch";
        if (cause == nullptr) {
            tl_bitmap_load_bytes(run, block, bitmap->run_bytes);
            // The count is taken again from the bits just read, so a stored count that disagrees
            // is corrected in memory and written by the next flush.
            set_count(bitmap, n, tl_bitmap_count_set(run));
        } else {
            rope_t *name = data_name(bitmap);
            // `rebuild_counts` recognises corruption by this code, so the two must change
            // together.
            error = es_create(50014, "Disk bitmap \"%s\" run %llu is corrupt with \"%s\".", rope_get_string(name),
                              static_cast<unsigned long long>(n), cause);
            rope_destroy(name);
        }
    }
    mem_free(block);
    return error;
}

// Fills the gap below n with default runs but not n itself, which is written right after with its
// real content.
errstack_t *tl_disk_bitmap_write_run(tl_disk_bitmap_t *bitmap, const tl_bitmap_t *run, uint64_t n, iostat_t *io,
                                     uint64_t *bytes_grown) {
    tl_disk_bitmap_check(bitmap);
    check_run(bitmap, run);
    errstack_t *error = ensure_run(bitmap, io, n, false, bytes_grown);
    if (error != nullptr)
        return error;
    auto *block = static_cast<uint8_t *>(mem_alloc(block_size(bitmap)));
    tl_bitmap_store_bytes(run, block, bitmap->run_bytes);
    // The digest covers the run bytes only and sits directly behind them, where the read looks for
    // it.
    sf_md5_digest_buffer(block, bitmap->run_bytes, block + bitmap->run_bytes);
    error = tl_array_file_write_blocks(bitmap->data, io, n, 1, block);
    mem_free(block);
    // Updated after the write has succeeded, so a failed write leaves the old count in place.
    if (error == nullptr)
        set_count(bitmap, n, tl_bitmap_count_set(run));
    return error;
}

errstack_t *tl_disk_bitmap_flush(tl_disk_bitmap_t *bitmap, iostat_t *io, log_t *log) {
    tl_disk_bitmap_check(bitmap);
    errstack_t *error = tl_array_file_flush(bitmap->data);
    // Counts unchanged since their last write stay as they are on disk: the file is
    // neither rewritten nor, having had no write, synced again.
    const bool dirty = bitmap->counts_dirty;
    errstack_t *counts = dirty ? write_counts(bitmap, io, log) : nullptr;
    // Skipped if writing the counts failed, since that error is the one to report.
    if (counts == nullptr && dirty)
        counts = sq_wrap_file_flush(bitmap->counts_file);
    // The counts are handled even if flushing the data failed; the data file's error comes first.
    return es_keep_first(error, counts);
}

// Flush has to come first, as it is the step that writes changed counts to their file. Both syncs
// run whatever failed before them.
errstack_t *tl_disk_bitmap_sync(tl_disk_bitmap_t *bitmap, iostat_t *io, log_t *log) {
    errstack_t *error = tl_disk_bitmap_flush(bitmap, io, log);
    error = es_keep_first(error, tl_array_file_sync(bitmap->data));
    return es_keep_first(error, sq_wrap_file_sync(bitmap->counts_file));
}

errstack_t *tl_disk_bitmap_truncate(tl_disk_bitmap_t *bitmap, uint64_t runs, iostat_t *io) {
    tl_disk_bitmap_check(bitmap);
    uint64_t capacity = tl_array_file_get_capacity(bitmap->data);
    if (runs >= capacity)
        return nullptr;
    // Shrinking is growth by a negative number of blocks: capacity 10 and `runs` 4 give -6.
    return tl_array_file_grow(bitmap->data, io, -static_cast<int64_t>(capacity - runs), true);
}

uint64_t tl_disk_bitmap_get_run_bits(const tl_disk_bitmap_t *bitmap) {
    tl_disk_bitmap_check(bitmap);
    return uint64_t{bitmap->run_bytes} * 8;
}

uint64_t tl_disk_bitmap_get_run_count(const tl_disk_bitmap_t *bitmap) {
    tl_disk_bitmap_check(bitmap);
    return tl_array_file_get_block_count(bitmap->data);
}

uint64_t tl_disk_bitmap_get_count(const tl_disk_bitmap_t *bitmap, uint64_t n) {
    tl_disk_bitmap_check(bitmap);
    // A run without an entry reports 0 instead of failing, so the caller needs no range check.
    if (n >= array_get_length(bitmap->counts))
        return 0;
    return *static_cast<uint64_t *>(array_get(bitmap->counts, n));
}

uint64_t tl_disk_bitmap_get_disk_size(const tl_disk_bitmap_t *bitmap) {
    tl_disk_bitmap_check(bitmap);
    // The counts part is calculated from the list in memory, so it includes entries not yet
    // flushed.
    return tl_array_file_get_length(bitmap->data) + 8 * uint64_t{array_get_length(bitmap->counts)} + DIGEST;
}

// ---- Engine wrappers ----------------------------------------------------------------

namespace {

// Counts the iostat into the statistics and marks a failure for the engine.
errstack_t *finish(sq_statistics_t *stats, log_t *log, const char *reference, iostat_t *io, errstack_t *error) {
    if (stats != nullptr)
        sq_statistics_add_io_stats(stats, log, io);
    iostat_finalise(io);
    if (error != nullptr) {
        sq_wrap_error_classify(error, true);
        // A missing reference is shown as eight zeros, so the line keeps its form.
        es_push(error, "Internal reference #%s.", reference != nullptr ? reference : "00000000");
    }
    return error;
}

}  // namespace

errstack_t *sq_wrap_disk_bitmap_create(sq_statistics_t *stats, log_t *log, const char *reference, const char *name,
                                       uint64_t run_length, bool default_value, bool direct, tl_disk_bitmap_t **out,
                                       bool *created, bool *trimmed, uint64_t *bytes_created) {
    iostat_t io;
    iostat_initialise(&io);
    errstack_t *error = tl_disk_bitmap_create(name, run_length, default_value, direct, &io, log, out, created,
                                              trimmed, bytes_created);
    return finish(stats, log, reference, &io, error);
}

errstack_t *sq_wrap_disk_bitmap_destroy(sq_statistics_t *stats, log_t *log, const char *reference,
                                        tl_disk_bitmap_t *bitmap) {
    // NULL is accepted here, unlike in the wrapped function, which asserts on it.
    if (bitmap == nullptr)
        return nullptr;
    iostat_t io;
    iostat_initialise(&io);
    return finish(stats, log, reference, &io, tl_disk_bitmap_destroy(bitmap, &io, log));
}

errstack_t *sq_wrap_disk_bitmap_create_files(sq_statistics_t *stats, log_t *log, const char *reference,
                                             const char *name, uint64_t *bytes) {
    iostat_t io;
    iostat_initialise(&io);
    return finish(stats, log, reference, &io, tl_disk_bitmap_create_files(name, &io, log, bytes));
}

errstack_t *sq_wrap_disk_bitmap_read_run(sq_statistics_t *stats, log_t *log, const char *reference,
                                         tl_disk_bitmap_t *bitmap, tl_bitmap_t *run, uint64_t n,
                                         uint64_t *bytes_grown) {
    iostat_t io;
    iostat_initialise(&io);
    errstack_t *error = tl_disk_bitmap_read_run(bitmap, run, n, &io, log, bytes_grown);
    // The file may have grown before the read failed, for instance on a corrupt run, so the growth
    // is cleared and a failed call reports none.
    if (error != nullptr)
        *bytes_grown = 0;
    return finish(stats, log, reference, &io, error);
}

errstack_t *sq_wrap_disk_bitmap_write_run(sq_statistics_t *stats, log_t *log, const char *reference,
                                          tl_disk_bitmap_t *bitmap, const tl_bitmap_t *run, uint64_t n,
                                          uint64_t *bytes_grown) {
    iostat_t io;
    iostat_initialise(&io);
    errstack_t *error = tl_disk_bitmap_write_run(bitmap, run, n, &io, bytes_grown);
    // Gap runs may have been added before the write of run n failed; as in the read wrapper, that
    // growth is not reported.
    if (error != nullptr)
        *bytes_grown = 0;
    return finish(stats, log, reference, &io, error);
}

errstack_t *sq_wrap_disk_bitmap_sync(sq_statistics_t *stats, log_t *log, const char *reference,
                                     tl_disk_bitmap_t *bitmap) {
    iostat_t io;
    iostat_initialise(&io);
    return finish(stats, log, reference, &io, tl_disk_bitmap_sync(bitmap, &io, log));
}

errstack_t *sq_wrap_disk_bitmap_flush(sq_statistics_t *stats, log_t *log, const char *reference,
                                      tl_disk_bitmap_t *bitmap) {
    iostat_t io;
    iostat_initialise(&io);
    return finish(stats, log, reference, &io, tl_disk_bitmap_flush(bitmap, &io, log));
}

errstack_t *sq_wrap_disk_bitmap_truncate(sq_statistics_t *stats, log_t *log, const char *reference,
                                         tl_disk_bitmap_t *bitmap, uint64_t runs, int64_t *bytes) {
    iostat_t io;
    iostat_initialise(&io);
    // Has to be read before `finish`, which finalises `io`.
    errstack_t *error = tl_disk_bitmap_truncate(bitmap, runs, &io);
    *bytes = error == nullptr ? static_cast<int64_t>(iostat_get_extension_bytes(&io)) : 0;
    return finish(stats, log, reference, &io, error);
}

// Deleting takes no statistics, so the error is only classified and gets no reference line.
errstack_t *sq_wrap_disk_bitmap_delete_files(const char *name) {
    return sq_wrap_error_classify(tl_disk_bitmap_delete_files(name), true);
}
