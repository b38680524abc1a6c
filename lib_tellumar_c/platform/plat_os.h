// Process, console, system-information, event and signal services of the host, and
// the directory-handle operations of the registry store. Functions that fail return
// the errno of the failure (0 on success) unless they say otherwise. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t PLAT_OS_PATH_MAX = 4096;  // PATH_MAX, terminator included

// ---- Environment and directories --------------------------------------------

// The variable's value (owned by the environment; copy it at once), or NULL.
const char *plat_os_getenv(const char *name);
// The current directory into `buffer`; ERANGE when `size` is too small.
int plat_os_getcwd(char *buffer, size_t size);
int plat_os_chdir(const char *path);
// The absolute path of `path` without symbolic links, "." or ".." into `buffer`
// (PLAT_OS_PATH_MAX bytes); ENOTDIR unless it names a directory.
int plat_os_real_directory(const char *path, char *buffer);

// ---- Time and sleeping ----------------------------------------------------------

// Sleeps `nanoseconds` (interruptions are resumed).
void plat_os_sleep_ns(uint64_t nanoseconds);
// Resolution of the wall clock in nanoseconds.
int plat_os_clock_resolution_ns(uint64_t *nanoseconds);
// Processor time of the process in clock ticks (clock()), -1 when unavailable.
int64_t plat_os_processor_clock();

// ---- Processes and system -------------------------------------------------------

uint64_t plat_os_process_id();
uint64_t plat_os_parent_process_id();
// True when process `pid` exists and is not a zombie; else false with errno ESRCH.
bool plat_os_process_is_running(uint32_t pid);
// Sends SIGTERM (`hard`) or SIGINT to process `pid`.
int plat_os_send_termination(uint32_t pid, bool hard);
// Waits without limit until process `pid` has exited (or become a zombie).
void plat_os_wait_process_exit(uint32_t pid);
[[noreturn]] void plat_os_exit(int status);
// The host name, NUL-terminated within `size` bytes (cut to fit).
int plat_os_host_name(char *buffer, size_t size);
// The kernel release text of uname() into `buffer`.
int plat_os_kernel_release(char *buffer, size_t size);
// The processor the calling thread runs on, 0 when unknown.
uint32_t plat_os_current_cpu();
// Hardware threads the system reports online, at least 1.
uint32_t plat_os_hardware_threads();

// ---- Console -------------------------------------------------------------------

// One byte of standard input, or -1 at the end of input or on failure.
int plat_os_read_char();
// Turns terminal echo of standard input off; `*saved` (opaque) restores it. False
// (with nothing to restore) when standard input is not a terminal.
struct plat_os_console_state_t {
    uint8_t bytes[128];
};
bool plat_os_console_echo_off(plat_os_console_state_t *saved);
void plat_os_console_restore(const plat_os_console_state_t *saved);

// ---- Events --------------------------------------------------------------------
// An event is a descriptor that is set or not; waiting on an auto-reset event clears
// it, waiting on a manual-reset one does not. Setting is async-signal-safe.

// A new event, not set; -1 (with errno) on failure.
int plat_event_create();
int plat_event_set(int event);
void plat_event_close(int event);
// Waits up to `timeout_ms` (negative: without limit) until one of `count` events
// (at most 4) is set. Returns its index (clearing it when `auto_reset`), -1 on
// timeout, -2 on failure (errno set).
int plat_event_wait(const int *events, size_t count, int64_t timeout_ms, bool auto_reset);

// ---- Signals as console events ------------------------------------------------------

// Events passed to a console handler.
enum : uint32_t {
    PLAT_CONSOLE_INTERRUPT = 0,  // SIGINT
    PLAT_CONSOLE_BREAK = 1,      // SIGQUIT
    PLAT_CONSOLE_CLOSE = 2,      // SIGHUP
    PLAT_CONSOLE_SHUTDOWN = 6,   // SIGTERM
};
typedef bool (*plat_console_handler_t)(uint32_t event);
// Routes SIGINT, SIGQUIT, SIGHUP and SIGTERM to `handler` (which must be
// async-signal-safe), keeping the previous dispositions. False when refused.
bool plat_os_install_console_handler(plat_console_handler_t handler);
// Restores the dispositions kept by the install.
void plat_os_remove_console_handler();

// ---- Directory handles (registry store) --------------------------------------------

// Creates every missing directory of the absolute `path` with `mode`.
int plat_os_make_directories(const char *path, uint32_t mode);
// Opens directory `path` (following links) into `*fd`.
int plat_os_dir_open(const char *path, int *fd);
// Opens directory `name` inside `dir` without following a symbolic link; with
// `create`, makes it first (mode 0700) when missing.
int plat_os_dir_open_at(int dir, const char *name, bool create, int *fd);
int plat_os_dir_close(int fd);
// Reads file `name` inside `dir` (not following a link) into `buffer` of `size`
// bytes; `*length` is its length. EFBIG when the file holds more than `size` bytes.
int plat_os_file_read_at(int dir, const char *name, void *buffer, size_t size, size_t *length);
// Replaces file `name` inside `dir` atomically by the bytes (a new file of mode 0600
// written, synced and renamed over it).
int plat_os_file_replace_at(int dir, const char *name, const void *data, size_t length);
// Calls `visit` for each entry of `dir` except "." and "..", until it returns false.
int plat_os_dir_each(int dir, bool (*visit)(void *context, const char *name, bool is_directory), void *context);
// Removes the file (or with `directory` the empty directory) `name` inside `dir`.
int plat_os_remove_at(int dir, const char *name, bool directory);
