/*
 * Keeps damaged files and memory images as evidence inside one size-limited directory.
 * tl_quarantine_create measures what the directory already holds and seeds two atomic counters,
 * bytes used and event directories, that later calls share. An event makes its own subdirectory;
 * preserve and attach then run the same path: reserve quota, open a numbered description file,
 * move or write the data, and give the reservation back if the data did not arrive. Captures hold
 * the quarantine's lock in shared mode, so the quota rests on compare and swap. Events point at
 * their quarantine without owning it and must be destroyed before it.
 */
#include "storage/tl_quarantine.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/progparam.h"
#include "engine/sq_wrapper.h"
#include "files/dirtree_walker.h"
#include "files/file.h"
#include "files/filemisc.h"
#include "files/o_stream.h"
#include "log/log.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "threads/mutex_shared.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "tl_quarantine";

namespace {

constexpr const char *PRESERVE_KIND = "preserve";
constexpr const char *ATTACH_KIND = "attach";

// A macro and not a function, so that __LINE__ is the line of the caller. With a NULL log the
// message arguments are not evaluated at all, so they must have no side effects that the caller
// needs.
#define QUARANTINE_LOG(log, level, ...)                                      \
    do {                                                                     \
        if ((log) != nullptr)                                                \
            log_printf((log), (level), AS_MODULE, "", __LINE__, __VA_ARGS__); \
    } while (0)

// The error stays with the caller: preserve and attach return it after logging, and
// tl_quarantine_event_destroy frees it afterwards.
void log_error(log_t *log, log_level level, errstack_t *error) {
    if (log != nullptr)
        log_error_stack(log, level, AS_MODULE, "", __LINE__, error);
}

// Filter for dirtree_walk: it passes directories alone, which is the condition count_directory
// asserts.
bool match_directory(const rope_t *, ft_k kind, void *) { return kind == FT_DIRECTORY; }

int count_directory(log_t *, const rope_t *, ft_k kind, void *user) {
    TL_ASSERT(kind == FT_DIRECTORY, "Only directory paths should be passed to this function.");
    // `user` is the plain int64_t that tl_quarantine_create hands to the walk. It need not be
    // atomic, because it is copied into the shared counter after the walk has ended.
    ++*static_cast<int64_t *>(user);
    return DIRTREE_CONTINUE;
}

// One capture's description file, written through a text output stream.
struct capture_t {
    tl_file_path_t data_path;  // the ".dat" file
    file_t *file = nullptr;    // the ".txt" file, NULL when it could not be opened
    // Created only after the description file was opened, so close_capture can decide by `file`
    // alone whether there is a stream to finish.
    o_stream_t *stream = nullptr;
};

// Takes up `size` bytes of the quota for `event`. Concurrent reservations never pass
// the quota: the usage only moves by compare and swap.
errstack_t *tl_quarantine_event_reserve(tl_quarantine_event_t *event, uint64_t size) {
    tl_quarantine_t *quarantine = event->quarantine;
    int64_t usage = atomic64_get(&quarantine->usage);
    // A size above INT64_MAX turns negative here, and the `wanted >= 0` test below then refuses it
    // as a full disk instead of letting it lower the usage.
    auto wanted = static_cast<int64_t>(size);
    // Subtracting from the quota avoids adding two large numbers that could overflow. With quota
    // 1000 and usage 900, a request for 100 passes (900 <= 900) and one for 101 is refused (900 >
    // 899).
    while (wanted >= 0 && usage <= quarantine->quota - wanted) {
        int64_t found = atomic64_compare_exchange(&quarantine->usage, usage, usage + wanted);
        // The exchange returns the value it found, which equals `usage` only if the swap took
        // place. Otherwise another capture moved the counter, and the quota test is repeated with
        // the value found.
        if (found == usage) {
            // A plain addition is enough, since an event is used by one thread at a time. The sum
            // is what tl_quarantine_event_destroy reports.
            event->bytes += size;
            return nullptr;
        }
        usage = found;
    }
    return es_create(TL_ERROR_DISK_FULL,
                     "Cannot reserve %lld bytes of quarantine quota. Current disk usage is %lld, quota is %lld.",
                     static_cast<long long>(wanted), static_cast<long long>(usage),
                     static_cast<long long>(quarantine->quota));
}

// Undoes a reservation whose data never arrived. It must be called at most once per successful
// reserve and with the same size, or the two assertions below catch the underflow.
void tl_quarantine_event_release(tl_quarantine_event_t *event, uint64_t size) {
    tl_quarantine_t *quarantine = event->quarantine;
    int64_t after = atomic64_add_fetch(&quarantine->usage, -static_cast<int64_t>(size));
    TL_ASSERT(after >= 0, "Quarantine disk usage underflow.");
    TL_ASSERT(event->bytes >= size, "Quarantine event disk usage underflow.");
    event->bytes -= size;
}

// Begins capture k = captures: forms the data path and opens the description file
// with a text stream on it.
errstack_t *tl_quarantine_event_open_capture(tl_quarantine_event_t *event, log_t *log, const char *kind,
                                             capture_t *capture) {
    // The number is used up before anything can fail, so names are not repeated within an event. A
    // nonzero count also keeps tl_quarantine_event_destroy from deleting a directory that may hold
    // files.
    uint32_t k = event->captures++;
    // The longest result is ten digits, a dash and "preserve", 19 characters. Number 0 of kind
    // "attach" gives "00-attach", and number 100 simply takes three digits.
    char base[64];
    std::snprintf(base, sizeof base, "%02u-%s", k, kind);
    // Formed before the description file is opened, so that the callers can name the data path in
    // their error text even when that open fails.
    tl_file_path_set(&capture->data_path, tl_file_path_get(&event->directory));
    tl_file_path_append_text(&capture->data_path, base);
    tl_file_path_append_text(&capture->data_path, ".dat");

    tl_file_path_t text_path;
    tl_file_path_initialise(&text_path, tl_file_path_get(&event->directory));
    tl_file_path_append_text(&text_path, base);
    tl_file_path_append_text(&text_path, ".txt");
    errstack_t *error = sq_wrap_iostat_file_open(nullptr, log, tl_file_path_get(&text_path),
                                                 FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY,
                                                 &capture->file);
    tl_file_path_finalise(&text_path);
    if (error == nullptr) {
        capture->stream = o_stream_create();
        os_att_file(capture->stream, capture->file);
    }
    return error;
}

// Counts the description file in the usage (outside the quota) and closes it.
void close_capture(tl_quarantine_event_t *event, capture_t *capture) {
    // Preserve and attach call this on their failure paths too, where no description file may have
    // been opened.
    if (capture->file == nullptr)
        return;
    o_stream_flush(capture->stream);
    uint64_t length = o_stream_get_count(capture->stream);
    // Added without looking at the quota, because the text is already on disk. With quota 1000 and
    // usage 990, a 200 byte description brings the usage to 1190, and further reservations fail
    // until it drops.
    atomic64_add(&event->quarantine->usage, static_cast<int64_t>(length));
    event->bytes += length;
    o_stream_destroy(capture->stream);
    // The outcome of the capture was settled before this point, so a failed close is dropped and
    // does not turn a finished capture into an error.
    errstack_t *ignored = sq_wrap_file_close_quiet(capture->file);
    if (ignored != nullptr)
        es_destroy(ignored);
    capture->stream = nullptr;
    capture->file = nullptr;
}

// Frees memory alone: the directory on disk and the quarantine's counters are the caller's
// business. The dead marks go in first, so a stale pointer that still sees them fails
// tl_quarantine_event_check.
void free_event(tl_quarantine_event_t *event) {
    event->magic1 = TL_QUARANTINE_EVENT_DEAD1;
    event->magic2 = TL_QUARANTINE_EVENT_DEAD2;
    rope_destroy(event->directory_name);
    rope_destroy(event->description);
    tl_file_path_finalise(&event->directory);
    mem_free(event);
}

}  // namespace

// The two marks are the first and last fields of the object, so a write running over either end of
// it is likely to show up here.
void tl_quarantine_check(const tl_quarantine_t *quarantine) {
    if (quarantine == nullptr)
        TL_FAIL("Quarantine is NULL.");
    else if (quarantine->magic1 != TL_QUARANTINE_MAGIC1)
        TL_FAIL("Quarantine MAG1.");
    else if (quarantine->magic2 != TL_QUARANTINE_MAGIC2)
        TL_FAIL("Quarantine MAG2.");
}

void tl_quarantine_event_check(const tl_quarantine_event_t *event) {
    if (event == nullptr)
        TL_FAIL("Quarantine event is NULL.");
    else if (event->magic1 != TL_QUARANTINE_EVENT_MAGIC1)
        TL_FAIL("Quarantine event MAG1.");
    else if (event->magic2 != TL_QUARANTINE_EVENT_MAGIC2)
        TL_FAIL("Quarantine event MAG2.");
}

errstack_t *tl_quarantine_create(log_t *log, const char *directory, int64_t quota, int64_t event_limit,
                                 tl_quarantine_t **quarantine) {
    TL_ASSERT(quarantine != nullptr && directory != nullptr, "NULL argument.");
    *quarantine = nullptr;
    TL_ASSERT(event_limit >= TL_QUARANTINE_EVENTS_UNLIMITED,
              "Must be non-negative or equal to TL_QUARANTINE_EVENTS_UNLIMITED.");

    auto *object = static_cast<tl_quarantine_t *>(mem_alloc(sizeof(tl_quarantine_t)));
    object->magic1 = TL_QUARANTINE_MAGIC1;
    // The path is made absolute so that a later change of working directory does not move the
    // quarantine. The separator comes last, which lets event names be appended directly.
    tl_file_path_initialise(&object->directory, directory);
    tl_file_path_make_absolute(&object->directory);
    tl_file_path_canonicalise(&object->directory);
    tl_file_path_add_separator(&object->directory);
    object->quota = quota;
    atomic64_init(&object->usage, 0);
    // NULL until the mutex exists; the failure path below uses this to tell whether there is a
    // lock to destroy.
    object->lock = nullptr;
    atomic64_init(&object->events, 0);
    object->event_limit = event_limit;
    object->magic2 = TL_QUARANTINE_MAGIC2;
    const char *path = tl_file_path_get(&object->directory);

    errstack_t *error = sq_wrap_directory_create(path);
    if (error == nullptr)
        error = sq_wrap_mutex_shared_create_internal(log, "Quarantine top-level quota.", &object->lock);
    uint64_t usage = 0;
    if (error == nullptr) {
        // The size wrapper takes the directory's name without its final '/'.
        rope_t *name = rope_create(path);
        // "/q/" becomes "/q", while the root directory "/" has length 1 and is left as it is,
        // since cutting it would leave an empty name.
        if (rope_get_length(name) > 1)
            rope_truncate(name, rope_get_length(name) - 1);
        error = sq_wrap_directory_size(log, rope_get_string(name), &usage);
        rope_destroy(name);
    }
    int64_t events = 0;
    if (error == nullptr) {
        rope_t *root = rope_create(path);
        int walked = dirtree_walk(root, log, match_directory, count_directory, &events);
        rope_destroy(root);
        // count_directory itself returns DIRTREE_CONTINUE, so a stop can only come from the walk
        // failing.
        if (walked == DIRTREE_STOP)
            error = es_create(TL_ERROR_OUT_OF_RESOURCES, "Error traversing the directory %s.", path);
    }
    if (error != nullptr) {
        es_push(error, "Error creating quarantine manager.");
        if (object->lock != nullptr)
            mutex_shared_destroy(object->lock);
        object->magic1 = TL_QUARANTINE_DEAD1;
        object->magic2 = TL_QUARANTINE_DEAD2;
        tl_file_path_finalise(&object->directory);
        mem_free(object);
        return error;
    }
    // The measured values go in before the object is handed out, so other threads do not see the
    // initial zeros.
    atomic64_set(&object->usage, static_cast<int64_t>(usage));
    atomic64_set(&object->events, events);
    // Too many events is a warning and not an error: existing evidence can still be managed. With
    // a limit of 10 and 12 found, tl_quarantine_event_create counts to 13 and refuses.
    if (event_limit != TL_QUARANTINE_EVENTS_UNLIMITED && events > event_limit)
        QUARANTINE_LOG(log, LOG_LEVEL_WARNING, "Quarantine event limit %lld is already exceeded, found %lld events.",
                       static_cast<long long>(event_limit), static_cast<long long>(events));
    *quarantine = object;
    return nullptr;
}

// Releases memory and the lock only. The captured files stay on disk, and the next
// tl_quarantine_create on the same directory measures them again.
void tl_quarantine_destroy(tl_quarantine_t *quarantine) {
    tl_quarantine_check(quarantine);
    mutex_shared_destroy(quarantine->lock);
    quarantine->magic1 = TL_QUARANTINE_DEAD1;
    quarantine->magic2 = TL_QUARANTINE_DEAD2;
    tl_file_path_finalise(&quarantine->directory);
    mem_free(quarantine);
}

// A snapshot that includes reservations of captures still running, so it can be ahead of what is
// on disk.
uint64_t tl_quarantine_get_usage(const tl_quarantine_t *quarantine) {
    tl_quarantine_check(quarantine);
    return static_cast<uint64_t>(atomic64_get(&quarantine->usage));
}

errstack_t *tl_quarantine_event_create(tl_quarantine_t *quarantine, log_t *log, const char *description,
                                       tl_quarantine_event_t **event) {
    (void)log;  // nothing is logged when an event cannot be made
    tl_quarantine_check(quarantine);
    TL_ASSERT(event != nullptr, "NULL argument.");
    *event = nullptr;
    auto *object = static_cast<tl_quarantine_event_t *>(mem_alloc(sizeof(tl_quarantine_event_t)));
    object->magic1 = TL_QUARANTINE_EVENT_MAGIC1;
    object->quarantine = quarantine;
    // The name and the directory path start out empty, and tl_quarantine_event_destroy takes an
    // empty path to mean that there is no directory to delete.
    object->directory_name = rope_create(nullptr);
    object->description = rope_create(description);
    object->captures = 0;
    object->bytes = 0;
    tl_file_path_initialise(&object->directory, nullptr);
    object->magic2 = TL_QUARANTINE_EVENT_MAGIC2;

    errstack_t *error = nullptr;
    // Counting first and testing afterwards keeps two threads from sharing the last place. With a
    // limit of 5 and 4 events they get 5 and 6: the first goes on, the second fails and takes its
    // count back below.
    int64_t count = atomic64_add_fetch(&quarantine->events, 1);
    if (quarantine->event_limit != TL_QUARANTINE_EVENTS_UNLIMITED && quarantine->event_limit < count) {
        error = es_create(TL_ERROR_OUT_OF_RESOURCES, "Exceeded limit for creating quarantine events.");
    } else {
        // The clock is read once, so between attempts only the trailing number `n` changes and
        // each attempt has a new name.
        datetime_tv_t now;
        datetime_tv_now(&now);
        struct tm local{};
        datetime_unpack(now.datetime, &local);
        for (unsigned long long n = 0;; ++n) {
            // struct tm counts years from 1900 and months from 0, hence the two additions.
            rope_printf(object->directory_name, "%s-%llu-%04d%02d%02d%02d%02d%02d-%06u-%llu",
                        progparam_program_name(), static_cast<unsigned long long>(ms_get_process_id()),
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec, now.microseconds, n);
            tl_file_path_set(&object->directory, tl_file_path_get(&quarantine->directory));
            tl_file_path_append_text(&object->directory, rope_get_string(object->directory_name));
            tl_file_path_add_separator(&object->directory);
            error = sq_wrap_path_create_text(tl_file_path_get(&object->directory), FT_DIRECTORY);
            // Only a name that is already taken leads to another attempt. Other errors, such as a
            // missing permission, would repeat forever and leave the loop at once.
            if (error == nullptr || es_get_code(error) != TL_ERROR_EXISTS)
                break;
            es_destroy(error);
            error = nullptr;
        }
    }
    if (error != nullptr) {
        // No directory was made: the event is dropped without touching the disk.
        rope_clear(object->directory_name);
        tl_file_path_clear(&object->directory);
        free_event(object);
        atomic64_add(&quarantine->events, -1);
        return error;
    }
    *event = object;
    return nullptr;
}

errstack_t *tl_quarantine_event_preserve(tl_quarantine_event_t *event, log_t *log, const char *item_description,
                                         const char *path) {
    tl_quarantine_event_check(event);
    TL_ASSERT(item_description != nullptr && path != nullptr, "NULL argument.");
    tl_quarantine_t *quarantine = event->quarantine;
    const char *event_description = rope_get_string(event->description);
    capture_t capture;
    tl_file_path_initialise(&capture.data_path, nullptr);
    bool formed = false;

    uint64_t size = 0;
    // The size found here is the amount reserved and, if the move fails, the amount released.
    errstack_t *error = sq_wrap_iostat_file_get_size(nullptr, log, path, std::strlen(path), true, &size);
    if (error == nullptr) {
        // Shared mode lets captures of different events run side by side; the reservation does not
        // depend on the lock for its correctness.
        mutex_shared_lock(quarantine->lock, MUTEX_SHARED_LOCK_SHARED);
        error = tl_quarantine_event_reserve(event, size);
        // These two flags decide who pays for the bytes: they are given back only if they were
        // reserved and the file did not move.
        bool reserved = error == nullptr;
        bool moved = false;
        if (error == nullptr) {
            error = tl_quarantine_event_open_capture(event, log, PRESERVE_KIND, &capture);
            formed = true;
        }
        if (error == nullptr) {
            o_stream_printf(capture.stream, "Preserving %s (\"%s\") for event \"%s\".\n", item_description, path,
                            event_description);
            // The status of the original has to be written before the rename, since nothing is
            // left at `path` afterwards.
            error = file_print_status(path, log, false, capture.stream);
        }
        if (error == nullptr) {
            error = sq_wrap_file_rename_kind(path, tl_file_path_get(&capture.data_path), FT_FILE);
            moved = error == nullptr;
        }
        // Records the file at its new place. If this fails the error is returned, yet `moved` is
        // already true, so the file stays in the quarantine and its bytes stay counted.
        if (error == nullptr)
            error = file_print_status(tl_file_path_get(&capture.data_path), log, false, capture.stream);
        if (reserved && !moved)
            tl_quarantine_event_release(event, size);
        // Runs after failures as well: a description that was begun remains as a record and is
        // counted even when the data was released just above.
        close_capture(event, &capture);
        mutex_shared_unlock(quarantine->lock, MUTEX_SHARED_LOCK_SHARED);
    }

    if (error != nullptr) {
        // Before open_capture ran, the data path is empty, so the shorter message leaves it out.
        if (formed)
            es_push(error, "Error preserving %s (\"%s\") at \"%s\" for event \"%s\".", item_description, path,
                    tl_file_path_get(&capture.data_path), event_description);
        else
            es_push(error, "Error preserving %s (\"%s\") for event \"%s\".", item_description, path,
                    event_description);
        log_error(log, LOG_LEVEL_NOTICE, error);
    } else {
        QUARANTINE_LOG(log, LOG_LEVEL_NOTICE, "Preserved %s (\"%s\") at \"%s\" for event \"%s\".", item_description,
                       path, tl_file_path_get(&capture.data_path), event_description);
    }
    tl_file_path_finalise(&capture.data_path);
    return error;
}

errstack_t *tl_quarantine_event_attach(tl_quarantine_event_t *event, log_t *log, const char *item_description,
                                       const void *data, uint32_t size) {
    tl_quarantine_event_check(event);
    TL_ASSERT(item_description != nullptr, "NULL argument.");
    // NULL data is accepted for an empty image, which still becomes a numbered capture and
    // reserves 0 bytes.
    TL_ASSERT(data != nullptr || size == 0, "Data is NULL.");
    tl_quarantine_t *quarantine = event->quarantine;
    const char *event_description = rope_get_string(event->description);
    capture_t capture;
    tl_file_path_initialise(&capture.data_path, nullptr);
    bool formed = false;

    mutex_shared_lock(quarantine->lock, MUTEX_SHARED_LOCK_SHARED);
    // Same order as in preserve: the quota is taken before a file is made, so a refused
    // reservation leaves no file and does not use up a capture number.
    errstack_t *error = tl_quarantine_event_reserve(event, size);
    bool reserved = error == nullptr;
    bool written = false;
    if (error == nullptr) {
        error = tl_quarantine_event_open_capture(event, log, ATTACH_KIND, &capture);
        formed = true;
    }
    if (error == nullptr) {
        o_stream_printf(capture.stream, "Attaching \"%s\" for event \"%s\".\n", item_description,
                        event_description);
        uint32_t count = 0;
        error = sq_wrap_file_write_all(tl_file_path_get(&capture.data_path), FILE_BINARY, data, size, &count);
        written = error == nullptr;
    }
    // A failed write gives its whole reservation back; the description file is counted separately
    // by close_capture.
    if (reserved && !written)
        tl_quarantine_event_release(event, size);
    close_capture(event, &capture);
    mutex_shared_unlock(quarantine->lock, MUTEX_SHARED_LOCK_SHARED);

    if (error != nullptr) {
        if (formed)
            es_push(error, "Error attaching %s at \"%s\" for event \"%s\".", item_description,
                    tl_file_path_get(&capture.data_path), event_description);
        else
            es_push(error, "Error attaching %s for event \"%s\".", item_description, event_description);
        log_error(log, LOG_LEVEL_NOTICE, error);
    } else {
        QUARANTINE_LOG(log, LOG_LEVEL_NOTICE, "Attached %s at \"%s\" for event \"%s\".", item_description,
                       tl_file_path_get(&capture.data_path), event_description);
    }
    tl_file_path_finalise(&capture.data_path);
    return error;
}

void tl_quarantine_event_destroy(tl_quarantine_event_t *event, log_t *log, uint64_t *bytes) {
    tl_quarantine_event_check(event);
    // Points into the event's own path object, so it must not be used once free_event has run.
    const char *directory = tl_file_path_get(&event->directory);
    // The count covers captures begun, not captures that succeeded. An event whose reservations
    // were all refused still has 0 here, and its empty directory is removed.
    if (event->captures == 0 && directory[0] != '\0') {
        const char *event_description = rope_get_string(event->description);
        errstack_t *error =
            sq_wrap_file_delete(directory, tl_file_path_get_length(&event->directory), FT_DIRECTORY);
        if (error != nullptr) {
            es_push(error, "Error deleting quarantine directory at \"%s\" for event \"%s\".", directory,
                    event_description);
            log_error(log, LOG_LEVEL_WARNING, error);
            // This function has no error result, so a directory that cannot be deleted is logged
            // and the event is freed regardless.
            es_destroy(error);
        } else {
            event->bytes = 0;
            QUARANTINE_LOG(log, LOG_LEVEL_NOTICE,
                           "Deleting quarantine directory at \"%s\" for event \"%s\". No files were captured.",
                           directory, event_description);
        }
    }
    // Has to be read before free_event releases the event.
    if (bytes != nullptr)
        *bytes = event->bytes;
    free_event(event);
}
