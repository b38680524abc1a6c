/*
 * Puts file, lock, thread, memory and disk array calls behind uniform wrappers; those returning an
 * errstack_t use NULL for success. A store-statistics wrapper calls the library, adds to the
 * caller's sq_statistics_t and translates the library's error code through sq_wrap_error_classify.
 * The I/O-counting wrappers add to an iostat_t instead and hand the code back untranslated, so
 * callers can still test it. Disk array calls join the two: a temporary iostat_t collects the I/O
 * and disk_array_finish moves it into the statistics. No mutable state lives here; counters,
 * handles and results all belong to the caller.
 */
#include "engine/sq_wrapper.h"

#include <cstdarg>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tellumarlib.h"
#include "compress/compress.h"
#include "containers/array.h"
#include "engine/sq_error.h"
#include "engine/sq_statistics.h"
#include "files/dirpath.h"
#include "files/dirread.h"
#include "files/file.h"
#include "files/tl_safe_replace.h"
#include "files/filemisc.h"
#include "files/pathname.h"
#include "files/pid_file.h"
#include "hash/hash_thread.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "memory/mem_aligned.h"
#include "memory/mem_huge_pool.h"
#include "memory/mem_thin.h"
#include "os/tl_shared_memory.h"
#include "platform/plat_file.h"
#include "storage/io_stat.h"
#include "storage/read_thread.h"
#include "storage/tl_array_file.h"
#include "storage/tl_buffered_disk_array.h"
#include "storage/tl_disk_array.h"
#include "storage/tl_disk_array_buffer.h"
#include "storage/tl_file_parallel.h"
#include "storage/write_thread.h"
#include "text/rope.h"
#include "threads/condition.h"
#include "threads/mutex_shared.h"
#include "threads/mutex_space.h"
#include "threads/mutex_variable.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"

static constexpr const char *AS_MODULE = "sq_wrapper";

namespace {

constexpr const char *kResources = "Out of memory or other system resources.";
// The largest int32_t value, handed to mutex_shared_create by
// sq_wrap_mutex_shared_create_internal, whose callers supply no rank of their own.
constexpr int32_t kNoRank = 0x7FFFFFFF;

// Adds to one store counter; a NULL table counts nothing, byte counts below 0 count 0.
void count(sq_statistics_t *stats, log_t *log, int32_t id, int64_t delta) {
    // A delta of 0 skips the call altogether, while a negative one still reaches
    // sq_statistics_add, but as 0. A write that reports -1 bytes therefore never lowers a total.
    // Callers can pass a NULL table freely, so the wrappers need no check of their own before
    // counting.
    if (stats != nullptr && delta != 0)
        sq_statistics_add(stats, log, id, delta < 0 ? 0 : delta);
}

// Short local name for the public function. It changes the stack in place and returns the same
// pointer, which lets callers either return its result or ignore it and go on using their own
// variable.
errstack_t *classify(errstack_t *error, bool store) { return sq_wrap_error_classify(error, store); }

// A creator's NULL as a new stack: optional reference, the resource text, `what`.
errstack_t *resource_error(int32_t code, const char *reference, const char *what) {
    // Both the reference and the resource text go through "%s", so a percent sign inside them is
    // printed rather than read as a format. The bottom entry is the reference if there is one,
    // otherwise the resource text; `what` ends up last in both cases. With a reference the stack
    // has three entries, without one it has two.
    errstack_t *error = reference != nullptr ? es_create(code, "%s", reference) : es_create(code, "%s", kResources);
    if (reference != nullptr)
        es_push(error, "%s", kResources);
    es_push(error, "%s", what);
    return error;
}

// Overwrites the code whatever it was, in contrast to classify, which chooses by the old code.
// NULL passes through, so a call's result can be wrapped directly without first testing for
// success.
errstack_t *recode(errstack_t *error, int32_t code) {
    if (error != nullptr)
        es_set_code(error, code);
    return error;
}

}  // namespace

// ---- Error codes -------------------------------------------------------------------------

errstack_t *sq_wrap_error_classify(errstack_t *stack, bool store) {
    // NULL means success and stays NULL, which is why the wrappers can end with an unconditional
    // call to this function.
    if (stack == nullptr)
        return nullptr;
    int32_t code;
    // Translates library codes into the engine's codes, with `store` choosing between two results
    // in the first and last case. For example 50007 becomes 10014 for a store file and 10015
    // otherwise, while 50010 becomes 10009 either way. Apply it once per stack: a second pass
    // would find 10014, match no case and turn it into 10007. Any test for a library code such as
    // 50005 has to come before it, since the default case overwrites that code.
    switch (es_get_code(stack)) {
        case 50007: code = store ? 10014 : 10015; break;
        case 50010: code = 10009; break;
        case 50014: code = 6; break;
        default: code = store ? 10007 : 11; break;
    }
    es_set_code(stack, code);
    return stack;
}

// ---- Store-statistics wrappers -------------------------------------------------------------

errstack_t *sq_wrap_file_open(sq_statistics_t *stats, log_t *log, bool store, const char *path, uint32_t flags,
                              file_t **file) {
    // Only a successful open is counted, unlike many wrappers below that count the attempt. The
    // extra message is added just when FILE_CREATE was requested; for other opens the stack keeps
    // what file_open put there.
    errstack_t *error = file_open(file, path, flags);
    if (error == nullptr) {
        count(stats, log, SQ_STAT_OPEN_COUNT, 1);
        return nullptr;
    }
    if (flags & FILE_CREATE)
        es_push(error, "Error creating file \"%s\".", path);
    return classify(error, store);
}

errstack_t *sq_wrap_file_exists(sq_statistics_t *stats, log_t *log, bool store, const char *path, bool *exists) {
    // The check is booked as one open, whether it succeeds, fails or finds nothing.
    errstack_t *error = file_exists(path, exists);
    count(stats, log, SQ_STAT_OPEN_COUNT, 1);
    return classify(error, store);
}

errstack_t *sq_wrap_directory_exists(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                     bool *exists) {
    (void)store;
    // Counted ahead of the failure point, so a run with DIR_MISSING triggered shows the same open
    // count as a normal one. That failure point makes the directory look absent and reports
    // success, without touching the file system.
    count(stats, log, SQ_STAT_OPEN_COUNT, 1);
    if (failure_point_is_triggered(nullptr, "DIR_MISSING")) {
        *exists = false;
        return nullptr;
    }
    // Every failure becomes 10007 regardless of the library code, so `store` has no influence
    // here. With classify, a 50014 would have come out as 6 instead.
    return recode(file_is_directory(path, exists), 10007);
}

errstack_t *sq_wrap_directory_sync(sq_statistics_t *stats, log_t *log, bool store, const char *path) {
    // Syncing a directory is booked as an open, and the attempt counts even when it fails.
    errstack_t *error = file_sync_directory(path);
    count(stats, log, SQ_STAT_OPEN_COUNT, 1);
    return classify(error, store);
}

errstack_t *sq_wrap_file_probe_kind(sq_statistics_t *stats, log_t *log, const char *name, uwide length,
                                    ft_k *kind) {
    // One probe is booked as two opens, before its outcome is known. The error goes back with its
    // library code intact, so a caller that needs an engine code must translate it.
    count(stats, log, SQ_STAT_OPEN_COUNT, 2);
    return file_probe_kind(name, length, false, kind);
}

errstack_t *sq_wrap_path_create(sq_statistics_t *stats, log_t *log, bool store, const char *path, uwide length,
                                ft_k kind) {
    errstack_t *error = file_create(path, length, kind);
    count(stats, log, SQ_STAT_OPEN_COUNT, 1);
    // 50006 is singled out and becomes 2, so callers can tell it from other failures; classify has
    // no case for it and would fold it into 10007 or 11. The other codes take the usual
    // translation, and a NULL error falls through to classify, which returns NULL.
    if (error != nullptr && es_get_code(error) == 50006)
        return recode(error, 2);
    return classify(error, store);
}

errstack_t *sq_wrap_path_delete(sq_statistics_t *stats, log_t *log, bool store, const char *path, uwide length,
                                ft_k kind) {
    // Directories must not be deleted through this wrapper, because its delete counter is meant
    // for files. sq_wrap_file_delete has no such restriction, but it counts nothing and leaves the
    // code untranslated.
    TL_ASSERT(kind != FT_DIRECTORY, "Wrapper does not capture dir delete stats.");
    errstack_t *error = file_delete(path, length, kind);
    count(stats, log, SQ_STAT_DELETE_COUNT, 1);
    return classify(error, store);
}

errstack_t *sq_wrap_file_copy(sq_statistics_t *stats, log_t *log, bool store, const rope_t *source,
                              const rope_t *destination) {
    const char *to = rope_get_string(destination);
    // Two opens stand for the source and the destination. The counting has to happen before
    // file_copy runs: afterwards the destination would exist in any case, and the probe could no
    // longer tell a fresh copy from an overwritten file. Copying onto an existing file thus gives
    // two opens and one deletion; copying to a new name gives two opens only.
    count(stats, log, SQ_STAT_OPEN_COUNT, 2);
    // The copy empties an existing destination: that counts as its deletion.
    if (file_can_open(to))
        count(stats, log, SQ_STAT_DELETE_COUNT, 1);
    errstack_t *error = file_copy(rope_get_string(source), rope_get_length(source), to, rope_get_length(destination));
    return classify(error, store);
}

errstack_t *sq_wrap_file_rename(sq_statistics_t *stats, log_t *log, bool store, const char *from, const char *to) {
    // The attempt is counted before the move, so a failed rename shows in the statistics too.
    // os_file_move signals success with 0, the opposite sense of plat_file_sync_rename further
    // down.
    count(stats, log, SQ_STAT_RENAME_COUNT, 1);
    if (os_file_move(from, to) == 0)
        return nullptr;
    errstack_t *error = es_create_os("Internal reference #5BD2D47A.");
    es_push(error, "Error renaming file from \"%s\" to \"%s\".", from, to);
    return classify(error, store);
}

// Same counting, messages and translation as sq_wrap_file_rename; the difference is the call to
// os_file_move_unsynced. sq_wrap_file_sync_rename takes the same pair of names for the syncing
// step.
errstack_t *sq_wrap_file_rename_unsynced(sq_statistics_t *stats, log_t *log, bool store, const char *from,
                                         const char *to) {
    count(stats, log, SQ_STAT_RENAME_COUNT, 1);
    if (os_file_move_unsynced(from, to) == 0)
        return nullptr;
    errstack_t *error = es_create_os("Internal reference #5BD2D47A.");
    es_push(error, "Error renaming file from \"%s\" to \"%s\".", from, to);
    return classify(error, store);
}

errstack_t *sq_wrap_file_sync_rename(sq_statistics_t *stats, log_t *log, bool store, const char *from,
                                     const char *to) {
    // Booked as an open and not as a rename, since the rename itself is counted by the wrapper
    // that performs it. A rename without sync followed by this call gives one rename and one open.
    count(stats, log, SQ_STAT_OPEN_COUNT, 1);
    // Here a true result means success, whereas the two move functions above return 0 for it. Keep
    // the two tests apart when copying code between these wrappers.
    if (plat_file_sync_rename(from, to))
        return nullptr;
    errstack_t *error = es_create_os("Internal reference #5BD2D47B.");
    es_push(error, "Error syncing the rename from \"%s\" to \"%s\".", from, to);
    return classify(error, store);
}

errstack_t *sq_wrap_file_seek(sq_statistics_t *stats, log_t *log, bool store, file_t *file, uint64_t offset,
                              uint32_t origin) {
    // The seek is counted whether or not it succeeds.
    errstack_t *error = file_seek(file, offset, origin);
    count(stats, log, SQ_STAT_SEEK_COUNT, 1);
    return classify(error, store);
}

errstack_t *sq_wrap_file_read(sq_statistics_t *stats, log_t *log, bool store, file_t *file, void *buffer,
                              uint32_t n, uint32_t *bytes) {
    // The result goes into a local first, so that bytes delivered before a failure are still
    // counted while the caller's *bytes stays unwritten on error. Callers may read *bytes only
    // after a NULL return. sq_wrap_iostat_file_read differs here: it stores the count in both
    // cases.
    uint32_t got = 0;
    errstack_t *error = file_read(file, buffer, n, &got);
    count(stats, log, SQ_STAT_READ_COUNT, 1);
    count(stats, log, SQ_STAT_READ_BYTES, got);
    if (error != nullptr)
        return classify(error, store);
    *bytes = got;
    return nullptr;
}

errstack_t *sq_wrap_file_read_at(sq_statistics_t *stats, log_t *log, bool store, file_t *file, uint64_t offset,
                                 void *buffer, uint32_t n, uint32_t *bytes) {
    // Works like sq_wrap_file_read with an explicit offset: partial bytes are counted, and *bytes
    // is written on success alone. No seek is counted, because the position is part of the read
    // call.
    uint32_t got = 0;
    errstack_t *error = file_read_at(file, buffer, n, offset, &got);
    count(stats, log, SQ_STAT_READ_COUNT, 1);
    count(stats, log, SQ_STAT_READ_BYTES, got);
    if (error != nullptr)
        return classify(error, store);
    *bytes = got;
    return nullptr;
}

errstack_t *sq_wrap_file_read_line(sq_statistics_t *stats, log_t *log, bool store, file_t *file,
                                   uint64_t line_number, rope_t *rope, uwide maximum) {
    errstack_t *error = file_read_line(file, rope, maximum);
    count(stats, log, SQ_STAT_READ_COUNT, 1);
    count(stats, log, SQ_STAT_READ_BYTES, static_cast<int64_t>(rope_get_length(rope)));
    if (error == nullptr)
        return nullptr;
    es_push(error, "Maximum line length reached (%llu) on line %llu.", static_cast<unsigned long long>(maximum),
            static_cast<unsigned long long>(line_number));
    es_push(error, "Error reading from file \"%s\".", file_get_name(file));
    return classify(error, store);
}

errstack_t *sq_wrap_file_read_rope(sq_statistics_t *stats, log_t *log, bool store, const char *path, uint32_t mode,
                                   rope_t *rope) {
    errstack_t *error = file_read_rope(path, mode, rope);
    // The length is taken after the read and drives both counters. The read count is the number of
    // whole 1048576-byte units plus one: 100 bytes give 1 read, 2621440 bytes give 2 + 1 = 3, and
    // an empty result still gives 1.
    uwide length = rope_get_length(rope);
    count(stats, log, SQ_STAT_OPEN_COUNT, 1);
    count(stats, log, SQ_STAT_READ_BYTES, static_cast<int64_t>(length));
    count(stats, log, SQ_STAT_READ_COUNT, static_cast<int64_t>((length >> 20) + 1));
    return classify(error, store);
}

errstack_t *sq_wrap_file_read_part(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                   uint64_t offset, uint32_t n, uint32_t flags, void *buffer, uint32_t *bytes) {
    *bytes = 0;
    file_t *file = nullptr;
    // The read-only and binary flags are added to whatever the caller passes. *bytes has already
    // been set to 0, so every early return below leaves a defined count.
    errstack_t *error = file_open(&file, path, flags | FILE_RDONLY | FILE_BINARY);
    if (error != nullptr) {
        // The code before classification says whether the file is simply missing.
        bool missing = es_get_code(error) == 50005;
        if (flags & FILE_CREATE)
            es_push(error, "Error creating file \"%s\".", path);
        // The return value can be dropped because classify alters the stack in place. The missing
        // test had to be taken first, since 50005 has no case of its own and becomes 10007 or 11
        // here.
        classify(error, store);
        if (!missing)
            return error;
        // A missing file is not an error for the caller: it gets NULL and a byte count of 0, plus
        // a warning if a log was given. The stack is destroyed here because nobody else will
        // receive it.
        if (log != nullptr)
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "File \"%s\" is missing.", path);
        es_destroy(error);
        return nullptr;
    }
    count(stats, log, SQ_STAT_OPEN_COUNT, 1);
    // An offset of 0 needs no seek, as a newly opened file is already at its start, and so no seek
    // is counted. After a failed seek the read is skipped, but the close at the end still runs.
    if (offset != 0) {
        error = classify(file_seek(file, offset, FILE_BEGIN), store);
        count(stats, log, SQ_STAT_SEEK_COUNT, 1);
    }
    if (error == nullptr) {
        uint32_t got = 0;
        // The read does its own counting and translates its own error, so the result must not be
        // classified again.
        error = sq_wrap_file_read(stats, log, store, file, buffer, n, &got);
        if (error == nullptr) {
            // A short read is reported in the log but still succeeds. Asking for 50 bytes and
            // getting 20 returns NULL with *bytes at 20, so callers that need the full amount have
            // to compare the count themselves.
            if (got != n && log != nullptr)
                log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__, "File \"%s\" is truncated.", path);
            *bytes = got;
        }
    }
    // The file is closed on success and failure alike, and its close error is merged with any
    // earlier one. Both stacks carry translated codes by this point, so none is translated here.
    return es_keep_first(error, sq_wrap_file_close(store, file));
}

errstack_t *sq_wrap_file_load(sq_statistics_t *stats, log_t *log, bool store, const char *path, uint32_t maximum,
                              uint32_t flags, bool *missing, void *buffer, uint32_t *length) {
    if (missing != nullptr)
        *missing = false;
    // A local iostat gathers the open and the reads, letting this wrapper reuse the I/O-counting
    // loader instead of repeating its arithmetic. It must be finalised on both paths, hence the
    // single exit below.
    iostat_t io;
    iostat_initialise(&io);
    errstack_t *error = sq_wrap_iostat_file_load(&io, log, path, maximum, flags, buffer, length);
    if (error == nullptr) {
        // The collected I/O reaches the store statistics only after a successful load; the numbers
        // of a failed one are dropped with the local iostat.
        if (stats != nullptr)
            sq_statistics_add_io_stats(stats, log, &io);
    } else {
        // The loader leaves the library code in place, which makes this test possible. It has to
        // precede classify, which replaces 50005. `missing` is optional, and a missing file is
        // still returned as an error, in contrast to sq_wrap_file_read_part.
        if (missing != nullptr && es_get_code(error) == 50005)
            *missing = true;
        classify(error, store);
    }
    iostat_finalise(&io);
    return error;
}

errstack_t *sq_wrap_file_write(sq_statistics_t *stats, log_t *log, bool store, file_t *file, const void *data,
                               uint32_t n) {
    // The library reports the amount as a signed number. The count helper turns a negative value
    // into 0, so such a write is booked as one write of 0 bytes.
    int64_t written = 0;
    errstack_t *error = file_write(file, data, n, &written);
    count(stats, log, SQ_STAT_WRITE_COUNT, 1);
    count(stats, log, SQ_STAT_WRITE_BYTES, written);
    return classify(error, store);
}

errstack_t *sq_wrap_file_write_string(sq_statistics_t *stats, log_t *log, bool store, file_t *file,
                                      const char *text) {
    // The byte counter takes strlen(text), not an amount reported by the library, so `text` must
    // be a valid terminated string and its full length is booked whatever the outcome.
    errstack_t *error = file_write_string(file, true, text);
    count(stats, log, SQ_STAT_WRITE_COUNT, 1);
    count(stats, log, SQ_STAT_WRITE_BYTES, static_cast<int64_t>(strlen(text)));
    return classify(error, store);
}

errstack_t *sq_wrap_file_write_whole(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                     uint32_t flags, const void *data, uint32_t n, uint32_t *written) {
    // The amount is kept in a local because `written` may be NULL while the statistics need it
    // regardless. On failure the caller still learns how much was written.
    uint32_t done = 0;
    errstack_t *error = sq_wrap_file_write_all(path, flags, data, n, &done);
    if (written != nullptr)
        *written = done;
    count(stats, log, SQ_STAT_OPEN_COUNT, 1);
    count(stats, log, SQ_STAT_WRITE_COUNT, 1);
    count(stats, log, SQ_STAT_WRITE_BYTES, done);
    return classify(error, store);
}

errstack_t *sq_wrap_file_replace(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                 const void *data, uint32_t n) {
    // Zero-initialised, so that a call failing before it fills in the report counts 0 bytes and no
    // rename. The open and the write are booked in any case, the rename only when the report says
    // that it took place.
    tl_safe_replace_report_t report{};
    errstack_t *error = tl_safe_replace(path, data, n, &report);
    count(stats, log, SQ_STAT_OPEN_COUNT, 1);
    count(stats, log, SQ_STAT_WRITE_COUNT, 1);
    count(stats, log, SQ_STAT_WRITE_BYTES, report.written);
    if (report.renamed)
        count(stats, log, SQ_STAT_RENAME_COUNT, 1);
    return classify(error, store);
}

errstack_t *sq_wrap_file_truncate(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                  uint64_t length) {
    // The attempt is counted, not the number of bytes cut off or added.
    errstack_t *error = file_set_length_by_name(path, length);
    count(stats, log, SQ_STAT_TRUNCATE_COUNT, 1);
    return classify(error, store);
}

errstack_t *sq_wrap_file_create_allocated(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                          uint64_t size, bool expand) {
    // The requested size is booked as allocated without regard to the outcome. The I/O-counting
    // counterpart, sq_wrap_iostat_file_create_allocated, records its numbers on success only.
    errstack_t *error = file_create_allocated(path, size, FT_FILE, expand, false, false);
    count(stats, log, SQ_STAT_ALLOC_NEW_COUNT, 1);
    count(stats, log, SQ_STAT_ALLOC_BYTES, static_cast<int64_t>(size));
    return classify(error, store);
}

errstack_t *sq_wrap_file_create_bulk(sq_statistics_t *stats, log_t *log, bool store,
                                     const file_allocation_entry_t *list, uwide count_of_files) {
    // Sizes are summed up front because the list call returns no total. Files of 4096, 0 and 8192
    // bytes are booked as one bulk allocation, three files and 12288 bytes. The parameter is
    // called count_of_files because one named `count` would hide the counting helper used below.
    uint64_t total = 0;
    for (uwide i = 0; i < count_of_files; ++i)
        total += list[i].size;
    errstack_t *error = file_create_allocated_list(list, count_of_files, false, nullptr);
    count(stats, log, SQ_STAT_BULK_ALLOC_COUNT, 1);
    count(stats, log, SQ_STAT_BULK_ALLOC_FILES_COUNT, static_cast<int64_t>(count_of_files));
    count(stats, log, SQ_STAT_ALLOC_BYTES, static_cast<int64_t>(total));
    return classify(error, store);
}

errstack_t *sq_wrap_file_shrink(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                uint64_t *released, bool *present) {
    // The freed amount lands in a local so that it can be counted even if the caller passes NULL
    // for `released`. *present starts as true and turns false only on code 50005; after any other
    // error it stays true, so it means "not found to be missing" and not "successfully shrunk".
    uint64_t freed = 0;
    if (present != nullptr)
        *present = true;
    errstack_t *error = file_unallocate(path, &freed);
    if (released != nullptr)
        *released = freed;
    count(stats, log, SQ_STAT_UNALLOC_COUNT, 1);
    count(stats, log, SQ_STAT_UNALLOC_BYTES, static_cast<int64_t>(freed));
    if (error != nullptr && present != nullptr && es_get_code(error) == 50005)
        *present = false;
    return classify(error, store);
}

errstack_t *sq_wrap_pid_lock(sq_statistics_t *stats, log_t *log, bool store, const char *path, file_t **file) {
    // Starting from PID_FILE_ERROR sends a call that never sets the status into the default
    // branch, where an error stack is expected. The caller's file pointer is cleared for the same
    // reason: it holds a defined value on each path.
    uint32_t status = PID_FILE_ERROR;
    uint64_t pid = 0;
    *file = nullptr;
    errstack_t *error = pid_file_lock(path, log, &status, &pid, file);
    // Taking the lock is booked as one open and one record read for every outcome. The record
    // write is added only in the branch that actually obtained the lock.
    count(stats, log, SQ_STAT_OPEN_COUNT, 1);
    count(stats, log, SQ_STAT_READ_COUNT, 1);
    count(stats, log, SQ_STAT_READ_BYTES, PID_FILE_RECORD_SIZE);
    // The status, not the error stack, decides the result. A stale or running holder comes back
    // from the library without an error, so this function builds one itself with code 10002,
    // already an engine code that must not be classified. The assertions guard this split: an
    // error alongside those two states would be lost, and a missing one in the default branch
    // would look like success.
    switch (status) {
        case PID_FILE_STALE:
            TL_ASSERT(error == nullptr, "Error stack is not NULL [2].");
            return es_create(10002,
                             "The Strathom lock file is currently still locked, but it appears\nthat the Strathom "
                             "is no longer open. Either wait for the\noperating system to free the lock or delete "
                             "the lock file\n\"%s\".",
                             path);
        case PID_FILE_RUNNING:
            TL_ASSERT(error == nullptr, "Error stack is not NULL [1].");
            return es_create(10002,
                             "It appears that the Strathom is currently opened by a process with a\nprocess ID of "
                             "%llu. Please wait until that process has closed the\nStrathom.",
                             static_cast<unsigned long long>(pid));
        case PID_FILE_LOCKED:
            TL_ASSERT(error == nullptr, "Error stack is not NULL [3].");
            count(stats, log, SQ_STAT_WRITE_COUNT, 1);
            count(stats, log, SQ_STAT_WRITE_BYTES, PID_FILE_RECORD_SIZE);
            return nullptr;
        default:
            TL_ASSERT(error != nullptr, "Error stack is NULL [4].");
            return classify(error, store);
    }
}

errstack_t *sq_wrap_pid_unlock(sq_statistics_t *stats, log_t *log, bool store, file_t *file) {
    // The deletion is counted only when the unlock succeeded, since the lock file is removed as
    // part of that same call.
    errstack_t *error = pid_file_unlock_delete(file, log);
    if (error == nullptr)
        count(stats, log, SQ_STAT_DELETE_COUNT, 1);
    return classify(error, store);
}

errstack_t *sq_wrap_read_thread_next(sq_statistics_t *stats, log_t *log, read_thread_t *thread, uint64_t *bytes,
                                     bool *end) {
    // Any failure becomes 11, the code classify gives by default for files outside the store;
    // there is no `store` argument to choose otherwise. On success the byte count written by the
    // thread call is booked as one read.
    errstack_t *error = read_thread_wait(thread, bytes, end);
    if (error != nullptr)
        return recode(error, 11);
    count(stats, log, SQ_STAT_READ_COUNT, 1);
    count(stats, log, SQ_STAT_READ_BYTES, static_cast<int64_t>(*bytes));
    return nullptr;
}

errstack_t *sq_wrap_write_thread_wait(sq_statistics_t *stats, log_t *log, bool store, write_thread_t *thread) {
    // A failed wait counts nothing. After a successful one the length is asked of the thread
    // object, so the object must still exist when this wrapper runs.
    errstack_t *error = write_thread_wait(thread);
    if (error != nullptr)
        return classify(error, store);
    count(stats, log, SQ_STAT_WRITE_COUNT, 1);
    count(stats, log, SQ_STAT_WRITE_BYTES, write_thread_get_length(thread));
    return nullptr;
}

// ---- I/O-counting wrappers ----------------------------------------------------------------------

errstack_t *sq_wrap_iostat_file_open(iostat_t *io, log_t *log, const char *path, uint32_t flags, file_t **file) {
    (void)log;
    // Like the other wrappers in this group it returns the library's own code, so a caller can
    // still look for 50005 and must translate the code itself if an engine code is needed. The
    // open is counted on success only.
    errstack_t *error = file_open(file, path, flags);
    if (error == nullptr)
        iostat_add_other(io, 1);
    return error;
}

errstack_t *sq_wrap_iostat_parallel_file_open(iostat_t *io, log_t *log, const char *path, uint32_t flags,
                                              tl_file_parallel_t **file) {
    errstack_t *error = tl_file_parallel_open(log, file, path, flags);
    if (error == nullptr)
        iostat_add_other(io, 1);
    return error;
}

errstack_t *sq_wrap_iostat_file_exists(iostat_t *io, log_t *log, const char *path, bool *exists) {
    (void)log;
    errstack_t *error = file_exists(path, exists);
    iostat_add_other(io, 1);
    return error;
}

errstack_t *sq_wrap_iostat_directory_exists(iostat_t *io, log_t *log, const char *path, bool *exists) {
    (void)io;
    (void)log;
    // Counts nothing, although the neighbouring file check books one operation. The iostat
    // parameter keeps the signature in line with the rest of the group.
    return file_is_directory(path, exists);
}

errstack_t *sq_wrap_iostat_file_get_allocation(iostat_t *io, log_t *log, const char *path, uint64_t *allocated) {
    (void)log;
    // Counted before the query, so a failure is included. The file length comes back as well, but
    // this wrapper has no use for it; sq_wrap_file_get_size returns both values.
    iostat_add_other(io, 1);
    uint64_t length = 0;
    return file_get_allocation(path, allocated, &length);
}

errstack_t *sq_wrap_iostat_file_get_size(iostat_t *io, log_t *log, const char *name, uwide length, bool follow,
                                         uint64_t *size) {
    (void)log;
    iostat_add_other(io, 1);
    return file_get_size_by_name(name, length, follow, size);
}

errstack_t *sq_wrap_iostat_file_load(iostat_t *io, log_t *log, const char *path, uint32_t maximum, uint32_t flags,
                                     void *buffer, uint32_t *length) {
    (void)log;
    uint32_t got = 0;
    // The I/O is booked even if the load fails. The read count follows the rule of
    // sq_wrap_file_read_rope: 1048576 bytes give 1 + 1 = 2 reads, one byte fewer gives 1. *length
    // is written on success only, so a caller must not read it after an error.
    errstack_t *error = file_read_all(path, maximum, flags, buffer, &got);
    iostat_add_other(io, 1);
    iostat_add_reads(io, (got >> 20) + 1, got);
    if (error != nullptr) {
        es_push(error, "Error loading from file \"%s\".", path);
        return error;
    }
    *length = got;
    return nullptr;
}

errstack_t *sq_wrap_iostat_file_read(iostat_t *io, log_t *log, file_t *file, void *buffer, uint32_t n,
                                     uint32_t *bytes) {
    (void)log;
    uint32_t got = 0;
    errstack_t *error = file_read(file, buffer, n, &got);
    // Both the counter and the caller's *bytes receive the amount even after an error, which lets
    // a caller see how far the read came. The message then adds the file name without changing the
    // library code checks that callers rely on.
    iostat_add_reads(io, 1, got);
    *bytes = got;
    if (error != nullptr)
        es_push(error, "Error reading from file \"%s\".", file_get_name(file));
    return error;
}

errstack_t *sq_wrap_iostat_parallel_file_read(iostat_t *io, log_t *log, tl_file_parallel_t *file, void *buffer,
                                              uint64_t offset, uwide n, uwide *bytes) {
    (void)log;
    uwide got = 0;
    errstack_t *error = tl_file_parallel_read_at(file, buffer, offset, n, &got);
    // A positioned read is booked as one read and one seek, because the offset travels with the
    // call and no separate seek wrapper is involved. As in the plain read, the amount is stored on
    // failure too.
    iostat_add_reads(io, 1, got);
    iostat_add_seeks(io, 1);
    *bytes = got;
    if (error != nullptr)
        es_push(error, "Error reading from file \"%s\".", tl_file_parallel_get_name(file));
    return error;
}

errstack_t *sq_wrap_iostat_file_seek(iostat_t *io, log_t *log, file_t *file, uint64_t offset, uint32_t origin) {
    (void)log;
    errstack_t *error = file_seek(file, offset, origin);
    iostat_add_seeks(io, 1);
    return error;
}

errstack_t *sq_wrap_iostat_file_write(iostat_t *io, log_t *log, file_t *file, const void *data, uint32_t n) {
    (void)log;
    int64_t written = 0;
    errstack_t *error = file_write(file, data, n, &written);
    // The clamp is needed before the cast: -1 converted to uint64_t would become
    // 18446744073709551615 and ruin the byte total. The write itself is counted regardless of the
    // outcome.
    iostat_add_writes(io, 1, written < 0 ? 0 : static_cast<uint64_t>(written));
    return error;
}

// Forwards to sq_wrap_iostat_file_write, so counting and errors are identical under both names.
errstack_t *sq_wrap_iostat_file_write_2(iostat_t *io, log_t *log, file_t *file, const void *data, uint32_t n) {
    return sq_wrap_iostat_file_write(io, log, file, data, n);
}

errstack_t *sq_wrap_iostat_parallel_file_write(iostat_t *io, log_t *log, tl_file_parallel_t *file,
                                               const void *data, uint64_t offset, uwide n) {
    (void)log;
    uint64_t written = 0;
    errstack_t *error = tl_file_parallel_write_at(file, data, n, offset, &written);
    // Positioned writes are booked only when they succeed, unlike the positioned read above and
    // the plain write. Each success is one write plus one seek.
    if (error == nullptr) {
        iostat_add_writes(io, 1, written);
        iostat_add_seeks(io, 1);
    }
    return error;
}

errstack_t *sq_wrap_iostat_parallel_file_zero(iostat_t *io, log_t *log, tl_file_parallel_t *file, uint64_t offset,
                                              uint64_t n, bool extend, uint64_t *new_length) {
    (void)log;
    uint64_t written = 0;
    // The written amount is reported by the library, and that is what gets counted, not the
    // requested `n`. As with positioned writes, a failure leaves the iostat untouched.
    errstack_t *error = tl_file_parallel_zero_range(file, offset, n, extend, &written, new_length);
    if (error == nullptr) {
        iostat_add_writes(io, 1, written);
        iostat_add_seeks(io, 1);
    }
    return error;
}

errstack_t *sq_wrap_iostat_parallel_file_set_length(iostat_t *io, log_t *log, tl_file_parallel_t *file,
                                                    uint64_t length, int64_t growth) {
    (void)log;
    errstack_t *error = tl_file_parallel_set_length(file, length);
    if (error == nullptr) {
        // The growth is supplied by the caller instead of being worked out here. It must be 0 or
        // more, because the cast would turn a negative value into an enormous unsigned one.
        iostat_add_extension(io, 1, static_cast<uint64_t>(growth));
        iostat_add_seeks(io, 1);
    }
    return error;
}

errstack_t *sq_wrap_iostat_parallel_file_extend_unwritten(iostat_t *io, log_t *log, tl_file_parallel_t *file,
                                                          uint64_t new_length, uint64_t old_length) {
    (void)log;
    errstack_t *error = tl_file_parallel_extend_unwritten(file, new_length);
    if (error == nullptr) {
        // Unsigned subtraction, so new_length must not be below old_length. Going from 8192 to
        // 12288 books an extension of 4096 bytes.
        iostat_add_extension(io, 1, new_length - old_length);
        iostat_add_seeks(io, 1);
    }
    return error;
}

errstack_t *sq_wrap_iostat_parallel_file_extend(iostat_t *io, log_t *log, tl_file_parallel_t *file,
                                                uint64_t new_length, uint64_t old_length) {
    (void)log;
    errstack_t *error = tl_file_parallel_extend_allocation(file, new_length);
    // Booked as allocation on an existing file and not as an extension, with the attempt counted
    // even on failure. The same ordering of lengths applies: new_length must be at least
    // old_length.
    iostat_add_existing_allocation(io, 1, new_length - old_length);
    return error;
}

errstack_t *sq_wrap_iostat_parallel_file_release(iostat_t *io, log_t *log, tl_file_parallel_t *file,
                                                 uint64_t new_length, uint64_t old_length) {
    (void)log;
    errstack_t *error = tl_file_parallel_release_allocation(file, new_length);
    // The operands are swapped compared with the extending wrappers, because the file gives space
    // back: from 12288 down to 8192 books 4096 bytes. Here old_length must be the larger or equal
    // one.
    iostat_add_unallocation(io, 1, old_length - new_length);
    return error;
}

errstack_t *sq_wrap_iostat_file_create_allocated(iostat_t *io, log_t *log, const char *path, uint64_t size,
                                                 ft_k kind, bool expand, bool zero) {
    (void)log;
    errstack_t *error = file_create_allocated(path, size, kind, expand, false, zero);
    if (error == nullptr) {
        // With `expand` the same size is booked twice, under extension and under new allocation;
        // without it, as new allocation alone. Anyone adding up the two figures has to allow for
        // that.
        if (expand)
            iostat_add_extension(io, 1, size);
        iostat_add_new_allocation(io, 1, size);
    }
    return error;
}

// ---- Resource wrappers ---------------------------------------------------------------------------

errstack_t *sq_wrap_mutex_create(log_t *log, tl_mutex_t **out, int32_t rank, const char *format, ...) {
    (void)log;
    va_list args;
    va_start(args, format);
    *out = tl_mutex_create_v(rank, format, args);
    va_end(args);
    return *out != nullptr ? nullptr : resource_error(10009, nullptr, "Error creating mutex.");
}

errstack_t *sq_wrap_mutex_shared_create(log_t *log, mutex_shared_t **out, const char *name, int32_t rank) {
    (void)log;
    *out = mutex_shared_create(name, rank);
    return *out != nullptr ? nullptr : resource_error(10009, nullptr, "Error creating shared mutex.");
}

// Variant without a rank argument. Its failure carries the library-style code 50010 and a
// reference, so a caller can still pass the stack through classify, which makes it 10009, the code
// that sq_wrap_mutex_shared_create sets directly.
errstack_t *sq_wrap_mutex_shared_create_internal(log_t *log, const char *name, mutex_shared_t **out) {
    (void)log;
    *out = mutex_shared_create(name, kNoRank);
    return *out != nullptr ? nullptr
                           : resource_error(50010, "Internal reference #AB5CD5AE", "Error creating shared mutex.");
}

errstack_t *sq_wrap_mutex_space_create(log_t *log, const char *name, uint64_t lock_name_size, uint64_t expected,
                                       int32_t rank, uint8_t kind, mutex_space_t **out) {
    (void)log;
    *out = mutex_space_create(name, lock_name_size, expected, rank, kind);
    return *out != nullptr ? nullptr : resource_error(10009, nullptr, "Error creating mutex space.");
}

errstack_t *sq_wrap_mutex_variable_create(log_t *log, uint64_t value, const char *name, mutex_variable_t **out) {
    (void)log;
    *out = mutex_variable_create(value, name);
    return *out != nullptr ? nullptr : resource_error(10009, nullptr, "Error creating mutex variable.");
}

// Creates the same object as sq_wrap_mutex_variable_create; only the failure differs, with 50010
// and a reference in place of 10009.
errstack_t *sq_wrap_mutex_variable_create_internal(log_t *log, uint64_t value, const char *name,
                                                   mutex_variable_t **out) {
    (void)log;
    *out = mutex_variable_create(value, name);
    return *out != nullptr
               ? nullptr
               : resource_error(50010, "Internal reference #2B5CD5A1.", "Error creating mutex variable.");
}

errstack_t *sq_wrap_condition_create(log_t *log, tl_mutex_t *mutex, condition_t **out) {
    (void)log;
    *out = condition_create(mutex);
    return *out != nullptr
               ? nullptr
               : resource_error(50010, "Internal reference #AB5CD5BE", "Error creating conditional variable.");
}

// Wraps the creator above and replaces its 50010 with 10009, keeping the messages. Use this one
// where the error goes straight to an engine caller, and the other where the code is still to be
// translated.
errstack_t *sq_wrap_condition_start(log_t *log, tl_mutex_t *mutex, condition_t **out) {
    return recode(sq_wrap_condition_create(log, mutex, out), 10009);
}

errstack_t *sq_wrap_thread_launch(log_t *log, tl_thread_function_t entry, void *argument, const char *name,
                                  tl_thread_t **out) {
    (void)log;
    *out = tl_thread_create(entry, argument, "%s", name);
    return *out != nullptr ? nullptr
                           : resource_error(50010, "Internal reference #A417BACD.", "Error launching thread.");
}

errstack_t *sq_wrap_thread_start(log_t *log, tl_thread_function_t entry, void *argument, const char *name,
                                 tl_thread_t **out) {
    // Same pairing as for conditions: launch reports 50010, start turns that into 10009.
    return recode(sq_wrap_thread_launch(log, entry, argument, name, out), 10009);
}

// The three creators from here on return an error stack of their own, so no NULL test or resource
// text is needed. Whatever code they report, the caller sees 10009.
errstack_t *sq_wrap_hash_thread_create(log_t *log, int type, hash_thread_t **out) {
    return recode(hash_thread_create(out, log, type), 10009);
}

errstack_t *sq_wrap_read_thread_create(log_t *log, file_t *file, read_thread_t **out) {
    return recode(read_thread_create(out, log, file), 10009);
}

errstack_t *sq_wrap_write_thread_create(log_t *log, file_t *file, write_thread_t **out) {
    return recode(write_thread_create(out, log, file), 10009);
}

errstack_t *sq_wrap_shared_memory_attach(log_t *log, int32_t code, const rope_t *name, uint32_t type,
                                         uint32_t access, tl_shared_memory_t **out) {
    (void)log;
    // The caller picks the code for every failure, since attaching can mean different things at
    // different sites. The library's original code is lost, while its messages remain on the
    // stack.
    return recode(tl_shared_memory_attach(name, type, access, out), code);
}

errstack_t *sq_wrap_shared_memory_unmap(log_t *log, int32_t code, tl_shared_memory_t *segment) {
    (void)log;
    return recode(tl_shared_memory_unmap(segment), code);
}

errstack_t *sq_wrap_memory_allocate(log_t *log, const char *name, uwide n, void **out) {
    (void)log;
    *out = mem_try_alloc(n);
    // A failed allocation leaves *out at NULL and returns an error naming the purpose and the
    // size. No memory counters are touched.
    return *out != nullptr ? nullptr : sq_error_out_of_memory(name, false, n);
}

errstack_t *sq_wrap_memory_allocate_aligned_small(log_t *log, const char *name, uwide n, uwide alignment,
                                                  void **out) {
    (void)log;
    *out = mem_aligned_try_alloc(n, alignment);
    // The error reports the size plus the alignment: 4096 bytes aligned to 512 are reported as
    // 4608. The sum is used for the message only; the allocator is given the two values
    // separately.
    return *out != nullptr ? nullptr : sq_error_out_of_memory(name, false, n + alignment);
}

errstack_t *sq_wrap_memory_allocate_aligned(log_t *log, const char *name, uwide n, uwide alignment, void **out) {
    (void)log;
    *out = mem_aligned_try_alloc_large(n, alignment);
    return *out != nullptr ? nullptr : sq_error_out_of_memory(name, false, n + alignment);
}

errstack_t *sq_wrap_memory_reallocate_aligned(log_t *log, const char *name, void **block, uwide n) {
    (void)log;
    // The block pointer is passed by address because growing or shrinking may move the memory.
    // After success callers must use the updated *block and discard copies of the old address.
    return mem_aligned_try_realloc(block, n) ? nullptr : sq_error_out_of_memory(name, false, n);
}

errstack_t *sq_wrap_memory_allocate_huge(log_t *log, const char *name, uwide n, void **out) {
    (void)log;
    *out = mem_huge_pool_try_alloc_aligned(n);
    return *out != nullptr ? nullptr : sq_error_out_of_memory(name, false, n);
}

errstack_t *sq_wrap_array_create(log_t *log, const char *name, uwide element_size, uwide count_of_elements,
                                 array_t **out) {
    (void)log;
    *out = array_try_create_length(element_size, count_of_elements);
    return *out != nullptr ? nullptr : sq_error_out_of_memory(name, false, element_size * count_of_elements);
}

// ---- Pass-through wrappers -----------------------------------------------------------------------

errstack_t *sq_wrap_file_close(bool store, file_t *file) { return classify(file_close(file), store); }

errstack_t *sq_wrap_file_close_quiet(file_t *file) { return file_close(file); }

errstack_t *sq_wrap_file_close_named(bool store, file_t *file) {
    // The name is put into a rope before closing, because the message is built afterwards, when
    // the file object can no longer be asked. The rope is released on both paths.
    rope_t *name = rope_create(file_get_name(file));
    errstack_t *error = classify(file_close(file), store);
    if (error != nullptr)
        es_push(error, "Error closing file \"%s\".", rope_get_string(name));
    rope_destroy(name);
    return error;
}

errstack_t *sq_wrap_console_open(uint32_t which, file_t **file) {
    *file = nullptr;
    // FILE_CONSOLE_STDERR is the highest accepted number. Beyond it *file stays NULL and the error
    // already has the engine code 11, so it needs no translation.
    if (which > FILE_CONSOLE_STDERR) {
        // The console objects cannot fail to exist; an unknown number is the one failure.
        errstack_t *error = es_create(11, "Unknown console %u.", which);
        es_push(error, "Internal reference #E2144136.");
        es_push(error, "Error opening console.");
        return error;
    }
    *file = file_console(which);
    return nullptr;
}

errstack_t *sq_wrap_file_delete(const char *path, uwide length, ft_k kind) {
    errstack_t *error = file_delete(path, length, kind);
    // Adds the path to the stack but keeps the library code and counts nothing.
    // sq_wrap_path_delete is the variant that does both counting and translation.
    if (error != nullptr) {
        es_push(error, "Internal reference #D41231BA.");
        es_push(error, "Error deleting file \"%s\".", path);
    }
    return error;
}

errstack_t *sq_wrap_file_rename_kind(const char *from, const char *to, ft_k kind) {
    // Lengths are measured here, so both names must be terminated strings. Neither the rename
    // counter nor the error translation of sq_wrap_file_rename applies.
    return file_rename(from, strlen(from), to, strlen(to), kind);
}

errstack_t *sq_wrap_path_create_text(const char *path, ft_k kind) { return file_create(path, strlen(path), kind); }

errstack_t *sq_wrap_directory_create(const char *path) {
    rope_t *rope = rope_create(path);
    errstack_t *error = file_create_directory_path(rope);
    rope_destroy(rope);
    return error;
}

errstack_t *sq_wrap_directory_size(log_t *log, const char *path, uint64_t *total) {
    *total = 0;
    // The path goes through three stages: made absolute, normalised into `directory`, then
    // validated as a root. Both ropes live until the end of the function because the dirpath is
    // built from their text, and they are destroyed on every path.
    rope_t *absolute = pathname_absolute(path);
    rope_t *directory = rope_create("");
    const char *complaint = dirpath_normalise_directory(rope_get_string(absolute), rope_get_length(absolute),
                                                        directory);
    errstack_t *error = nullptr;
    // A non-NULL complaint means normalising failed, and the short circuit then skips validating a
    // directory that was never properly filled. A true result from the validation means rejection.
    // Either way the error has code -1, and *total keeps the 0 set at the start.
    if (complaint != nullptr || dirpath_validate_root(rope_get_string(directory), rope_get_length(directory))) {
        error = es_create(-1, "%s", complaint != nullptr ? complaint : "Illegal absolute path.");
        es_push(error, "Error measuring directory \"%s\".", path);
    } else {
        dirpath_t *dirpath = dirpath_create();
        dirpath_set_root(dirpath, rope_get_string(directory), rope_get_length(directory));
        error = dirpath_total_size(dirpath, log, total);
        dirpath_destroy(dirpath);
    }
    rope_destroy(directory);
    rope_destroy(absolute);
    return error;
}

errstack_t *sq_wrap_file_write_all(const char *path, uint32_t flags, const void *data, uint32_t n,
                                   uint32_t *written) {
    // A local takes the amount so that `written` may be NULL. The count is passed on after a
    // failure as well, which sq_wrap_file_write_whole relies on for its statistics.
    uint32_t done = 0;
    errstack_t *error = file_write_all(path, flags, true, data, n, &done);
    if (written != nullptr)
        *written = done;
    return error;
}

errstack_t *sq_wrap_file_get_size(bool store, const char *path, uint64_t *allocated, uint64_t *size,
                                  bool *present) {
    if (present != nullptr)
        *present = true;
    errstack_t *error = file_get_allocation(path, allocated, size);
    // Tested before classify replaces the code. As in sq_wrap_file_shrink, *present is false only
    // for 50005, and the missing file is still returned as an error. Nothing is counted.
    if (error != nullptr && present != nullptr && es_get_code(error) == 50005)
        *present = false;
    return classify(error, store);
}

errstack_t *sq_wrap_file_get_length(file_t *file, uint64_t *length) { return file_get_length(file, length); }

errstack_t *sq_wrap_file_flush(file_t *file) { return file_flush(file); }

errstack_t *sq_wrap_file_sync(file_t *file) { return file_sync(file); }

errstack_t *sq_wrap_file_set_length_and_close(file_t *file, uint64_t length) {
    return file_set_length_and_close(file, length);
}

errstack_t *sq_wrap_file_lock(file_t *file, uint32_t *state) {
    *state = FILE_LOCK_FAILED;
    // *state is preset to FILE_LOCK_FAILED, so a caller that looks at it after an early error does
    // not find a stray value that reads as a held lock.
    return file_lock(file, state);
}

errstack_t *sq_wrap_file_unlock(file_t *file) { return file_unlock(file); }

// Open, next and close work on one caller-owned listing and must be used in that order. Each
// translates its errors with the `store` flag, so the caller should pass the same flag throughout;
// no statistics are kept for listings.
errstack_t *sq_wrap_dirread_open(bool store, dirread_t *listing, const char *directory, uwide length) {
    return classify(dirread_open(listing, directory, length), store);
}

errstack_t *sq_wrap_dirread_next(bool store, dirread_t *listing, rope_t *name, bool *end, ft_k *kind) {
    return classify(dirread_next(listing, name, end, false, kind), store);
}

errstack_t *sq_wrap_dirread_close(bool store, dirread_t *listing) {
    return classify(dirread_close(listing), store);
}

errstack_t *sq_wrap_parallel_file_close(tl_file_parallel_t *file) { return tl_file_parallel_close(file); }

errstack_t *sq_wrap_parallel_file_rename(tl_file_parallel_t *file, const char *new_name) {
    return tl_file_parallel_rename(file, new_name);
}

errstack_t *sq_wrap_parallel_file_get_length(tl_file_parallel_t *file, uint64_t *length) {
    return tl_file_parallel_get_length(file, length);
}

errstack_t *sq_wrap_parallel_file_flush(tl_file_parallel_t *file) { return tl_file_parallel_flush(file); }

errstack_t *sq_wrap_parallel_file_sync(tl_file_parallel_t *file) { return tl_file_parallel_sync(file); }

errstack_t *sq_wrap_parallel_file_flush_sync(tl_file_parallel_t *file) { return tl_file_parallel_flush_sync(file); }

errstack_t *sq_wrap_array_file_rename(tl_array_file_t *file, const char *new_name) {
    return tl_array_file_rename(file, new_name);
}

errstack_t *sq_wrap_compressed_decompress(const void *block, uwide block_size, void *destination, uwide capacity,
                                          uwide *size) {
    return compress_buffer_decompress(block, block_size, destination, capacity, size);
}

errstack_t *sq_wrap_compressed_verify(const void *block, uwide block_size, uwide expected) {
    return compress_buffer_verify(block, block_size, expected);
}

// Compares an MD5 digest of `n` bytes with the 16 given bytes and answers true on a match. The
// result is a plain bool, so the caller has to raise its own error. sq_wrap_checksum_verify
// performs the same comparison.
bool sq_wrap_checksum_check(const void *data, uwide n, const uint8_t digest[16]) {
    return sf_md5_matches(data, n, digest);
}

bool sq_wrap_checksum_verify(const void *data, uwide n, const uint8_t digest[16]) {
    return sf_md5_matches(data, n, digest);
}

void *sq_wrap_memory_alloc(uwide n) { return mem_alloc(n); }

void sq_wrap_memory_free(void *block) { mem_free(block); }

errstack_t *sq_wrap_termination_check() { return ms_check_terminate(); }

errstack_t *sq_wrap_hard_termination_check(int32_t code, const char *reference) {
    // Only a hard termination produces an error here; the code and the reference come from the
    // call site, so the stack shows which operation was cancelled. The reference is passed without
    // its "#", which the format adds.
    if (!ms_is_hard_terminating())
        return nullptr;
    errstack_t *error = es_create(code, "Internal reference #%s.", reference);
    es_push(error, "Hard terminating, operation cancelled.");
    return error;
}

// ---- Disk array timed wrappers ----------------------------------------------------------

namespace {

// Carries the call's I/O into the store statistics and, on failure, classifies the error
// as the store's own and appends the site's reference (none when `reference` is NULL).
errstack_t *disk_array_finish(sq_statistics_t *stats, log_t *log, const iostat_t *io, const char *reference,
                              errstack_t *error) {
    // The I/O is booked before the error is looked at, so work done by a failed call is counted as
    // well. Callers often pass the array call itself as the last argument: it runs before this
    // body starts, and since `io` is a pointer, its totals are complete when read here.
    if (stats != nullptr)
        sq_statistics_add_io_stats(stats, log, io);
    if (error != nullptr) {
        if (reference != nullptr)
            es_push(error, "Internal reference #%s.", reference);
        sq_wrap_error_classify(error, true);
    }
    return error;
}

// An iostat on the stack for one disk array call.
struct stack_io {
    iostat_t io;
    // Construction and destruction pair initialise with finalise, so each return path of a wrapper
    // cleans up. Copying is deleted because two objects finalising the same iostat would release
    // it twice. The object outlives disk_array_finish, which needs the counters intact.
    stack_io() { iostat_initialise(&io); }
    ~stack_io() { iostat_finalise(&io); }
    stack_io(const stack_io &) = delete;
    stack_io &operator=(const stack_io &) = delete;
};

// An iostat on the heap for one buffered disk array call.
struct heap_io {
    iostat_t *io = iostat_create();
    // Declaring the copy constructor, even as deleted, suppresses the implicit default
    // constructor, so it has to be asked for explicitly. The member initialiser then creates the
    // iostat, and the destructor frees it.
    heap_io() = default;
    ~heap_io() { iostat_destroy(io); }
    heap_io(const heap_io &) = delete;
    heap_io &operator=(const heap_io &) = delete;
};

}  // namespace

errstack_t *sq_wrap_disk_array_create(sq_statistics_t *stats, log_t *log, const char *affinity, const char *prefix,
                                      const char *suffix, uint32_t file_count, uint64_t blocks_per_run,
                                      uint32_t block_size, uint64_t block_count, bool *directory_created) {
    stack_io s;
    // The I/O of creating the files reaches the statistics even if creation fails halfway. With a
    // NULL reference no site entry is pushed, but the code is still translated as a store error.
    return disk_array_finish(stats, log, &s.io, nullptr,
                             tl_disk_array_create(affinity, prefix, suffix, &s.io, file_count, blocks_per_run,
                                                  block_size, block_count, directory_created, log));
}

errstack_t *sq_wrap_disk_array_open(sq_statistics_t *stats, log_t *log, tl_disk_array_t **out, const char *affinity,
                                    const char *prefix, const char *suffix, uint32_t file_count,
                                    uint64_t blocks_per_run, uint32_t block_size, uint64_t growth_step, bool direct,
                                    bool *repaired) {
    stack_io s;
    tl_disk_array_t *array = nullptr;
    errstack_t *error = tl_disk_array_open(&array, affinity, prefix, suffix, file_count, blocks_per_run, block_size,
                                           growth_step, direct, &s.io, repaired, log);
    // The caller's *out is written on success only and otherwise keeps its former value, so it
    // must not be taken as NULL after a failure. The local also keeps an unfinished array pointer
    // from reaching the caller.
    if (error == nullptr)
        *out = array;
    return disk_array_finish(stats, log, &s.io, nullptr, error);
}

errstack_t *sq_wrap_disk_array_close(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array) {
    // Closing NULL is accepted and counts nothing, so cleanup code can call this for an array that
    // was never opened.
    if (array == nullptr)
        return nullptr;
    stack_io s;
    return disk_array_finish(stats, log, &s.io, nullptr, tl_disk_array_close(array, &s.io, log));
}

errstack_t *sq_wrap_disk_array_exists(sq_statistics_t *stats, log_t *log, const char *prefix, const char *suffix,
                                      uint32_t file_count, bool *exists) {
    stack_io s;
    return disk_array_finish(stats, log, &s.io, nullptr,
                             tl_disk_array_exists(prefix, suffix, file_count, &s.io, log, exists));
}

errstack_t *sq_wrap_disk_array_delete(sq_statistics_t *stats, log_t *log, const char *prefix, const char *suffix,
                                      uint32_t file_count) {
    stack_io s;
    return disk_array_finish(stats, log, &s.io, nullptr, tl_disk_array_delete(prefix, suffix, file_count, &s.io, log));
}

errstack_t *sq_wrap_disk_array_rename(const char *old_prefix, const char *new_prefix, const char *suffix,
                                      uint32_t file_count) {
    // The rename call takes no iostat, so there is nothing to book and disk_array_finish is
    // bypassed. The error is still translated as a store error.
    return sq_wrap_error_classify(tl_disk_array_rename(old_prefix, new_prefix, suffix, file_count), true);
}

errstack_t *sq_wrap_disk_array_read_blocks(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                           uint64_t first, uint64_t count, bool *short_read, void *buffer,
                                           uint64_t *bytes_read) {
    stack_io s;
    // The reference marks this call site on the error stack. The parameter `count` hides the
    // counting helper of the same name in this function; the I/O is booked through
    // disk_array_finish instead.
    return disk_array_finish(stats, log, &s.io, "B3A41DE0",
                             tl_disk_array_read_blocks(array, &s.io, first, count, short_read, buffer, bytes_read));
}

errstack_t *sq_wrap_disk_array_read_partial(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                            uint64_t block, uint32_t offset, bool *short_read, void *buffer,
                                            uwide length) {
    stack_io s;
    return disk_array_finish(stats, log, &s.io, "495C349B",
                             tl_disk_array_read_partial(array, &s.io, block, offset, short_read, buffer, length));
}

errstack_t *sq_wrap_disk_array_read_buffer(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                           tl_disk_array_buffer_t *buffer, bool *short_read) {
    stack_io s;
    return disk_array_finish(stats, log, &s.io, "146F590E",
                             tl_disk_array_read_buffer(array, &s.io, buffer, short_read));
}

errstack_t *sq_wrap_disk_array_write_blocks(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                            uint64_t first, uint64_t count, const void *buffer,
                                            uint64_t *extension) {
    stack_io s;
    errstack_t *error = tl_disk_array_write_blocks(array, &s.io, first, count, buffer);
    // The growth caused by this write is read from the iostat while it is still alive, and set to
    // 0 after a failure even if the array had already grown. The statistics still receive the true
    // numbers through disk_array_finish. `extension` is optional.
    if (extension != nullptr)
        *extension = error == nullptr ? iostat_get_extension_bytes(&s.io) : 0;
    return disk_array_finish(stats, log, &s.io, "164B8B93", error);
}

errstack_t *sq_wrap_disk_array_write_partial(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                             uint64_t block, uint32_t offset, const void *buffer, uwide length) {
    stack_io s;
    return disk_array_finish(stats, log, &s.io, "675DC012",
                             tl_disk_array_write_partial(array, &s.io, block, offset, buffer, length));
}

errstack_t *sq_wrap_disk_array_zero_blocks(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                           uint64_t first, uint64_t count) {
    stack_io s;
    return disk_array_finish(stats, log, &s.io, "F516478D",
                             tl_disk_array_zero_blocks(array, &s.io, first, count, false));
}

errstack_t *sq_wrap_disk_array_truncate(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                        uint64_t block_count, uint64_t *freed) {
    stack_io s;
    return disk_array_finish(stats, log, &s.io, nullptr, tl_disk_array_truncate(array, &s.io, block_count, freed));
}

errstack_t *sq_wrap_disk_array_flush(tl_disk_array_t *array) {
    // Flushing takes no iostat, so only the code is translated; NULL passes straight through.
    return sq_wrap_error_classify(tl_disk_array_flush(array), true);
}

uint64_t sq_wrap_disk_array_get_size(tl_disk_array_t *array) { return tl_disk_array_get_size(array); }

uint64_t sq_wrap_disk_array_get_block_count(tl_disk_array_t *array) { return tl_disk_array_get_block_count(array); }

uint64_t sq_wrap_disk_array_get_capacity(tl_disk_array_t *array) { return tl_disk_array_get_capacity(array); }

const rope_t *sq_wrap_disk_array_get_prefix(tl_disk_array_t *array) { return tl_disk_array_get_prefix(array); }

rope_t *sq_wrap_disk_array_get_block_path(tl_disk_array_t *array, uint64_t block, uint64_t *offset) {
    return tl_disk_array_get_block_path(array, block, offset);
}

tl_buffered_disk_array_t *sq_wrap_buffered_disk_array_create(tl_disk_array_t *array, uint32_t cache_blocks,
                                                             uint32_t fixup) {
    return tl_buffered_disk_array_create(array, cache_blocks, fixup);
}

void sq_wrap_buffered_disk_array_destroy(tl_buffered_disk_array_t *view) { tl_buffered_disk_array_destroy(view); }

void sq_wrap_buffered_disk_array_set_padding(tl_buffered_disk_array_t *view, const void *pattern, uint32_t length) {
    tl_buffered_disk_array_set_padding(view, pattern, length);
}

uwide sq_wrap_buffered_disk_array_memory_size(tl_buffered_disk_array_t *view) {
    return tl_buffered_disk_array_memory_size(view);
}

void sq_wrap_buffered_disk_array_drop_cache(tl_buffered_disk_array_t *view) {
    tl_buffered_disk_array_drop_cache(view);
}

uint64_t sq_wrap_buffered_disk_array_get_capacity(tl_buffered_disk_array_t *view) {
    return tl_buffered_disk_array_get_capacity(view);
}

errstack_t *sq_wrap_buffered_disk_array_read_blocks(sq_statistics_t *stats, log_t *log,
                                                    tl_buffered_disk_array_t *view, uint32_t flags, uint64_t first,
                                                    uint32_t count, bool *short_read, void *buffer) {
    // Buffered calls follow the pattern of the plain disk array calls, with the iostat on the
    // heap. `h` is destroyed after disk_array_finish has returned, so h.io is valid throughout.
    heap_io h;
    return disk_array_finish(stats, log, h.io, "34B6FCA8",
                             tl_buffered_disk_array_read_blocks(view, h.io, flags, first, count, short_read, buffer));
}

errstack_t *sq_wrap_buffered_disk_array_write_blocks(sq_statistics_t *stats, log_t *log,
                                                     tl_buffered_disk_array_t *view, uint32_t flags, uint64_t first,
                                                     uint32_t count, const void *data, uint64_t *extension) {
    heap_io h;
    errstack_t *error = tl_buffered_disk_array_write_blocks(view, h.io, flags, first, count, data);
    // Same rule as for unbuffered writes: the extension is the number of bytes this call added to
    // the files, or 0 on error. Read it before `h` goes out of scope.
    if (extension != nullptr)
        *extension = error == nullptr ? iostat_get_extension_bytes(h.io) : 0;
    return disk_array_finish(stats, log, h.io, "DE1AFA2D", error);
}

errstack_t *sq_wrap_buffered_disk_array_write_vector(sq_statistics_t *stats, log_t *log,
                                                     tl_buffered_disk_array_t *view, uint32_t flags, uint64_t first,
                                                     const tl_buffered_disk_array_piece_t *pieces, uwide piece_count,
                                                     uint64_t *extension) {
    heap_io h;
    // Writes a list of pieces starting at block `first` in one call, so the whole list yields one
    // set of I/O figures, one extension value and one error.
    errstack_t *error = tl_buffered_disk_array_write_vector(view, h.io, flags, first, pieces, piece_count);
    if (extension != nullptr)
        *extension = error == nullptr ? iostat_get_extension_bytes(h.io) : 0;
    return disk_array_finish(stats, log, h.io, "6791813E", error);
}

errstack_t *sq_wrap_buffered_disk_array_flush(tl_buffered_disk_array_t *view) {
    errstack_t *error = tl_buffered_disk_array_flush(view);
    // The reference is pushed by hand because no iostat is involved and disk_array_finish is not
    // used. The NULL test is needed for the push only, as the translation accepts NULL.
    if (error != nullptr)
        es_push(error, "Internal reference #45A5A1DC.");
    return sq_wrap_error_classify(error, true);
}
