/*
 * Takes the lock on a PID file before touching its contents. A process that gets the lock writes
 * its own ID; one that finds it held reads the recorded ID and checks whether that process runs.
 * The open file passes to the caller only in the locked state and is closed otherwise. Both
 * release functions share one routine that unlocks, closes and, on request, deletes.
 */
#include "files/pid_file.h"

#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "memory/mem_thin.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "pid_file";

namespace {

// The PID file is the store's own lock file.
constexpr bool STORE_FILE = true;

errstack_t *write_record(log_t *log, file_t *file) {
    // The zeroed array is written at its full size, so a shorter ID leaves no digits of a longer
    // earlier one behind.
    char record[PID_FILE_RECORD_SIZE] = {};
    std::snprintf(record, sizeof record, "%llu", static_cast<unsigned long long>(ms_get_process_id()));
    errstack_t *error = sq_wrap_file_write(nullptr, log, STORE_FILE, file, record, PID_FILE_RECORD_SIZE);
    if (error == nullptr)
        error = sq_wrap_file_flush(file);
    if (error != nullptr)
        es_push(error, "Error writing PID to PID file.");
    return error;
}

errstack_t *read_record(log_t *log, file_t *file, uint64_t *pid) {
    // The extra byte keeps record[count] in range when all 50 bytes are read.
    char record[PID_FILE_RECORD_SIZE + 1] = {};
    uint32_t count = 0;
    errstack_t *error = sq_wrap_file_read(nullptr, log, STORE_FILE, file, record, PID_FILE_RECORD_SIZE, &count);
    if (error != nullptr) {
        es_push(error, "Error reading PID from PID file.");
        return error;
    }
    record[count] = '\0';  // the text also ends at the first NUL
    // A record that ends with a line break is accepted too: "123\n" is parsed as "123".
    char *line_end = std::strchr(record, '\n');
    if (line_end != nullptr)
        *line_end = '\0';
    uint32_t value = 0;
    const char *complaint = tl_string_to_u32(record, &value);
    if (complaint != nullptr) {
        error = es_create(-1, "%s", complaint);
        es_push(error, "Error reading from file \"%s\".", file_get_name(file));
        es_push(error, "Error parsing PID from PID file.");
        return error;
    }
    *pid = value;
    return nullptr;
}

errstack_t *release(file_t *file, log_t *log, bool remove) {
    (void)log;
    TL_ASSERT(file != nullptr, "PID file is NULL.");
    // The name is copied because it is needed for the delete, after the file object is gone.
    uwide length = std::strlen(file_get_name(file));
    char *name = static_cast<char *>(mem_alloc(length + 1));
    std::memcpy(name, file_get_name(file), length + 1);

    errstack_t *error = sq_wrap_file_unlock(file);
    if (error != nullptr)
        es_push(error, "Error unlocking PID file.");
    // The close runs even when the unlock failed, so the object does not stay open; the two
    // possible errors are then reduced to one.
    errstack_t *closing = sq_wrap_file_close(STORE_FILE, file);
    if (closing != nullptr)
        es_push(closing, "Error closing PID file.");
    error = es_keep_first(error, closing);
    // Deleting needs both earlier steps to have succeeded; after a failure the file stays on disk.
    if (remove && error == nullptr)
        error = sq_wrap_file_delete(name, length, FT_FILE);
    mem_free(name);
    return error;
}

}  // namespace

errstack_t *pid_file_lock(const char *path, log_t *log, uint32_t *status, uint64_t *pid, file_t **file) {
    TL_ASSERT(path != nullptr && status != nullptr && pid != nullptr && file != nullptr, "NULL argument.");
    *status = PID_FILE_ERROR;
    *pid = 0;
    *file = nullptr;

    file_t *opened = nullptr;
    errstack_t *error = sq_wrap_file_open(nullptr, log, STORE_FILE, path, FILE_RDWR | FILE_CREATE | FILE_TEXT, &opened);
    if (error != nullptr) {
        es_push(error, "Error opening PID file.");
        return error;
    }

    uint32_t state = 2;
    bool took_lock = false;
    error = sq_wrap_file_lock(opened, &state);
    if (error != nullptr) {
        es_push(error, "Error locking PID file.");
    } else if (state == FILE_LOCK_ACQUIRED) {
        took_lock = true;
        // If writing fails, the status stays PID_FILE_ERROR and the cleanup below gives the lock
        // back.
        error = write_record(log, opened);
        if (error == nullptr)
            *status = PID_FILE_LOCKED;
    } else if (state == FILE_LOCK_HELD) {
        uint64_t holder = 0;
        // An unreadable or unparsable record is an error, not a stale file, since nothing is then
        // known about the holder.
        error = read_record(log, opened, &holder);
        if (error == nullptr) {
            if (ms_process_is_running(holder)) {
                *status = PID_FILE_RUNNING;
                *pid = holder;
            } else {
                *status = PID_FILE_STALE;
            }
        }
    }

    // Ownership of the open file moves to the caller here; the other outcomes fall through to the
    // close.
    if (*status == PID_FILE_LOCKED) {
        *file = opened;
        return nullptr;
    }
    // This is reached with the lock held only when writing the record failed. Errors of the
    // cleanup are destroyed so that the caller gets the first cause.
    if (took_lock) {
        errstack_t *ignored = sq_wrap_file_unlock(opened);
        if (ignored != nullptr)
            es_destroy(ignored);
    }
    errstack_t *ignored = sq_wrap_file_close(STORE_FILE, opened);
    if (ignored != nullptr)
        es_destroy(ignored);
    // Running and stale return NULL. A lock state that is neither acquired nor held, with no
    // error, would be caught here.
    TL_ASSERT(*status != PID_FILE_ERROR || error != nullptr, "pid_file_lock: Inconsistent error status returned.");
    return error;
}

errstack_t *pid_file_unlock(file_t *file, log_t *log) { return release(file, log, false); }

errstack_t *pid_file_unlock_delete(file_t *file, log_t *log) { return release(file, log, true); }
