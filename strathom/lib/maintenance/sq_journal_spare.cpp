#include "maintenance/sq_journal_spare.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "base/errstack.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "platform/plat_file.h"

namespace {

void count(sq_statistics_t *statistics, log_t *log, int32_t id, int64_t delta) {
    if (statistics != nullptr && delta > 0)
        sq_statistics_add(statistics, log, id, delta);
}

// A stack from the error number (a full volume keeps its out-of-disk code) naming the file.
errstack_t *failed(const char *what, const char *path, int error_number = errno) {
    errstack_t *error = es_create_os_code(error_number, "Internal reference #6C1A93E4.");
    es_push(error, "Error %s \"%s\".", what, path);
    return sq_wrap_error_classify(error, true);
}

void close_descriptor(int &fd) {
    if (fd != -1)
        (void)plat_file_close(fd);
    fd = -1;
}

// A failed move changed no name. The written file is let go all the same: should the
// temporary path no longer lead to it, the next write opens that path again rather than
// fail the same way for ever.
errstack_t *not_moved(sq_journal_spare_t *spare, errstack_t *error) {
    close_descriptor(spare->file);
    return sq_wrap_error_classify(error, true);
}

}  // namespace

errstack_t *sq_journal_spare_write(sq_journal_spare_t *spare, sq_statistics_t *statistics, log_t *log,
                                   const char *temporary, const char *path, const void *data, uint32_t n) {
    if (spare->unsure) {
        // Until the directory is synced a crash may bring back a name change: the file
        // at the temporary path may be the journal then.
        if (!plat_file_sync_parent(path))
            return failed("syncing the directory of", path);
        spare->unsure = false;
    }
    // A temporary file deleted meanwhile (a load of the same journal deletes it) is let
    // go: the exchange would not find it.
    bool linked = true;
    if (spare->file != -1 && (!plat_file_is_linked(spare->file, &linked) || !linked))
        close_descriptor(spare->file);
    if (spare->file == -1) {
        // Opened as it is (never through a symbolic link put in its place): a file held
        // there is no journal, and is written over in place and cut to the new length.
        spare->file = os_file_open(temporary, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
        if (spare->file == -1)
            return failed("opening file", temporary);
        count(statistics, log, SQ_STAT_OPEN_COUNT, 1);
        if (!plat_file_length(spare->file, &spare->length)) {
            errstack_t *error = failed("looking at file", temporary);
            close_descriptor(spare->file);
            return error;
        }
    }
    uint32_t written = 0;
    const char *what = nullptr;
    int error_number = 0;
    if (!plat_file_write_at(spare->file, data, n, 0, &written)) {
        what = "writing file";
        error_number = errno;
    }
    count(statistics, log, SQ_STAT_WRITE_COUNT, 1);
    count(statistics, log, SQ_STAT_WRITE_BYTES, written);
    // A longer file left by an earlier, longer journal is cut to the new length.
    if (what == nullptr && spare->length > n) {
        count(statistics, log, SQ_STAT_TRUNCATE_COUNT, 1);
        if (!plat_file_truncate(spare->file, n)) {
            what = "truncating file";
            error_number = errno;
        }
    }
    if (what == nullptr && !plat_file_sync(spare->file)) {
        what = "syncing file";
        error_number = errno;
    }
    if (what != nullptr) {
        // What the file holds now is unknown: the next write opens it again.
        errstack_t *error = failed(what, temporary, error_number);
        close_descriptor(spare->file);
        return error;
    }
    spare->length = n;
    return nullptr;
}

errstack_t *sq_journal_spare_move(sq_journal_spare_t *spare, sq_statistics_t *statistics, log_t *log,
                                  const char *temporary, const char *path, bool keep, bool check) {
    spare->moved = SQ_JOURNAL_SPARE_NOT_MOVED;
    if (check && spare->file != -1) {
        // Unknown is not moved: a second exchange would bring the old journal back.
        bool named = false;
        if (!plat_file_is_named(spare->file, path, &named)) {
            spare->moved = SQ_JOURNAL_SPARE_UNKNOWN;
            return failed("looking at the journal file", path);
        }
        if (named) {
            spare->moved = SQ_JOURNAL_SPARE_FOUND;
            return nullptr;
        }
    }
    count(statistics, log, SQ_STAT_RENAME_COUNT, 1);
    if (keep && !spare->exchange_refused) {
        if (plat_file_exchange(temporary, path)) {
            spare->moved = SQ_JOURNAL_SPARE_EXCHANGED;
            return nullptr;
        }
        // Refused by the file system (or no journal to swap with yet): renamed instead.
        if (errno == EINVAL || errno == ENOSYS) {
            spare->exchange_refused = true;
        } else if (errno != ENOENT) {
            errstack_t *error = es_create_os("Internal reference #6C1A93E5.");
            es_push(error, "Error exchanging file \"%s\" with \"%s\".", temporary, path);
            return not_moved(spare, error);
        }
    }
    if (os_file_move_unsynced(temporary, path) != 0) {
        errstack_t *error = es_create_os("Internal reference #5BD2D47A.");
        es_push(error, "Error renaming file from \"%s\" to \"%s\".", temporary, path);
        return not_moved(spare, error);
    }
    spare->moved = SQ_JOURNAL_SPARE_RENAMED;
    return nullptr;
}

void sq_journal_spare_moved(sq_journal_spare_t *spare, bool durable) {
    switch (spare->moved) {
    case SQ_JOURNAL_SPARE_EXCHANGED:
        std::swap(spare->file, spare->journal);
        std::swap(spare->length, spare->journal_length);
        break;
    case SQ_JOURNAL_SPARE_RENAMED:
    case SQ_JOURNAL_SPARE_FOUND:
        close_descriptor(spare->journal);
        spare->journal = std::exchange(spare->file, -1);
        spare->journal_length = spare->length;
        break;
    case SQ_JOURNAL_SPARE_UNKNOWN:
        close_descriptor(spare->journal);
        close_descriptor(spare->file);
        break;
    default:
        return;
    }
    // A rename left nothing at the temporary path: the next write creates a new file,
    // whatever a crash brings back.
    if ((!durable && spare->moved != SQ_JOURNAL_SPARE_RENAMED) || spare->moved == SQ_JOURNAL_SPARE_UNKNOWN)
        spare->unsure = true;
    spare->moved = SQ_JOURNAL_SPARE_NOT_MOVED;
}

void sq_journal_spare_release(sq_journal_spare_t *spare) {
    close_descriptor(spare->file);
    close_descriptor(spare->journal);
}

void sq_journal_spare_close(sq_journal_spare_t *spare, const char *temporary) {
    sq_journal_spare_release(spare);
    if (!spare->unsure)
        (void)plat_file_remove(temporary);
}
