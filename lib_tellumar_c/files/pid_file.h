// PID files: a file that a server locks while it runs and that holds its process
// ID, so that a second instance can tell whether the first is still running.
//
// The PID record is the first 50 bytes of the file: the process ID as decimal ASCII
// digits, then NUL bytes up to 50 bytes. The lock is the file package's exclusive,
// non-blocking open-file-description lock, so two processes (or two handles of one
// process) can never both hold it. All file work goes through the engine wrappers.
//
// Results: NULL or an error stack owned by the caller. Any thread; one file object
// is used by one thread at a time.
#pragma once

#include <cstdint>

struct errstack_t;
struct file_t;
struct log_t;

// Bytes of the PID record.
constexpr uint32_t PID_FILE_RECORD_SIZE = 50;

// Lock statuses of `pid_file_lock`.
enum : uint32_t {
    PID_FILE_STALE = 0,    // locked elsewhere, but the recorded process is not running
    PID_FILE_RUNNING = 1,  // locked by a running process, whose PID is returned
    PID_FILE_LOCKED = 2,   // this process holds the lock and wrote its PID
    PID_FILE_ERROR = 3,    // failed: an error stack is returned
};

// Opens (creating when missing) and locks the PID file `path`. Status
// PID_FILE_LOCKED: `*file` is the open, locked file (release it with
// `pid_file_unlock` or `pid_file_unlock_delete`). PID_FILE_RUNNING: `*pid` is the
// holder's process ID. PID_FILE_STALE: the holder is gone. PID_FILE_ERROR: the
// error is returned. `*file` is NULL unless locked.
[[nodiscard]] errstack_t *pid_file_lock(const char *path, log_t *log, uint32_t *status, uint64_t *pid,
                                        file_t **file);

// Releases the lock and closes the file (which stays on disk). Failures: "Error
// unlocking PID file.", "Error closing PID file.". The object is gone either way.
[[nodiscard]] errstack_t *pid_file_unlock(file_t *file, log_t *log);

// The same, then deletes the file when nothing failed.
[[nodiscard]] errstack_t *pid_file_unlock_delete(file_t *file, log_t *log);
