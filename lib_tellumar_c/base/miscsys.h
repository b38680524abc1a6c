// Process-level operating-system services (prefix `ms_`): environment and
// directories, sleeping, process and system information, console input, the
// process-wide termination state with its monitor thread and console (signal)
// handler, per-thread stop flags, 64-bit random seeds, and account look-up.
//
// On Linux the soft and hard termination events of a process are its SIGINT and
// SIGTERM: `ms_signal_termination` sends them, and while the termination monitor
// runs, the process's handler turns them (and SIGQUIT, SIGHUP) into the monitor's
// events. Accounts come from the system's user and group databases; an unknown
// account or group is an error, never id 0. Logging on as another account and
// switching users answer "unsupported" (code 50008).
//
// Misuse is an assertion of module "miscsys". Unless an operation says otherwise it
// keeps no state and may be called from any thread.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct dg_tuple_t;
struct errstack_t;
struct rope_t;

// ---- Constants ----------------------------------------------------------------

// Termination severities of `ms_signal_termination`.
enum : int32_t {
    MS_SEVERITY_SOFT = 56,  // "soft", "SIGINT": the soft event
    MS_SEVERITY_HARD = 89,  // "hard", "SIGTERM": the hard event
    MS_SEVERITY_KILL = 93,  // "kill", "SIGKILL": the hard event
};

// Names of the two termination events, followed by the decimal process id.
#define MS_EVENT_SOFT_NAME "StrathomEventSoft"
#define MS_EVENT_HARD_NAME "StrathomEventHard"

// Options of `ms_read_line`.
enum : uint32_t {
    MS_READ_ECHO = 23,    // echo the characters typed
    MS_READ_HIDDEN = 77,  // console echo off (passwords), at most 100 characters
};
constexpr uwide MS_READ_HIDDEN_MAX = 100;

// Console events of `ms_console_control_handler`. Linux signals arrive as:
// SIGINT interrupt, SIGQUIT break, SIGHUP close, SIGTERM shutdown.
enum : uint32_t {
    MS_CONSOLE_INTERRUPT = 0,
    MS_CONSOLE_BREAK = 1,
    MS_CONSOLE_CLOSE = 2,
    MS_CONSOLE_LOGOFF = 5,
    MS_CONSOLE_SHUTDOWN = 6,
};

// Buffer sizes of `ms_get_host_name` and of the account record texts.
constexpr uwide MS_HOST_NAME_SIZE = 100;
constexpr uwide MS_ACCOUNT_TEXT_SIZE = 256;

// Bounds of `ms_get_current_directory`.
constexpr uwide MS_CWD_INITIAL_SIZE = 2048;
constexpr uwide MS_CWD_MAX_SIZE = 999999;

// ---- Environment and directories --------------------------------------------
// Every output rope must be empty on entry, else "Argument rope is non-empty." is
// asserted. Error stacks returned here belong to the caller.

// True, with the value in `rope`, when the variable exists and is not empty.
bool ms_get_environment(const char *name, rope_t *rope);

// The process's current directory. Code -1 with the system's text when it cannot be
// read; a path that needs more than 999,999 bytes asserts "CWD is over a meg!".
[[nodiscard]] errstack_t *ms_get_current_directory(rope_t *rope);

// Changes the process's current directory (process-wide: not for use while other
// threads resolve relative paths). Code -1 "Nul in pathname." for a path holding a
// NUL byte; code -1 with the system's text when the change is refused.
[[nodiscard]] errstack_t *ms_set_current_directory(const char *path, uwide length);

// The temporary directory, always ending with "/": the value of "TEMP_DIR" when set,
// else TMPDIR when it is an absolute path, else "/tmp". Code -1 "Can't convert temp
// dir path \"%s\"." when TEMP_DIR is not an absolute path within PATH_MAX, code -1
// "Temporary path name too long." when TMPDIR reaches PATH_MAX.
[[nodiscard]] errstack_t *ms_get_temp_directory(rope_t *rope);

// The absolute, symbolic-link-free form of the directory `path` (without a final
// "/" except for the root). The current directory is not changed. Any failure (not
// a directory, missing, NUL in the path) is code -1 "Can't normalize path." after
// the system's text.
[[nodiscard]] errstack_t *ms_absolute_directory(const char *path, uwide length, rope_t *rope);

// ---- Sleeping -------------------------------------------------------------------

// Sleeps at least `milliseconds` on the monotonic clock; 0 returns at once. A count
// whose microseconds overflow 64 bits asserts "Overflow.".
void ms_sleep_ms(uint64_t milliseconds);
// Sleeps at least `microseconds` on the monotonic clock; 0 returns at once.
void ms_sleep_us(uint64_t microseconds);

// Interruptible sleep. Without a running termination monitor: `ms_sleep_ms`, NULL.
// With one: waits at most `milliseconds` (above 0xFFFFFFFE asserts "Pause interval
// must not be more than %u, not %llu.") for termination and returns
// `ms_check_terminate`. The monitor must not be stopped while a pause runs.
[[nodiscard]] errstack_t *ms_pause(uint64_t milliseconds);

// ---- Processes and system ---------------------------------------------------------

uint64_t ms_get_process_id();
// The parent's process id, 0 when there is none.
uint64_t ms_get_parent_process_id();
// True when a process with that id exists and has not exited (a zombie has). An id
// beyond 32 bits asserts "PID overflow.".
bool ms_process_is_running(uint64_t pid);
// Exits the process with the tuple's worst category (`dg_worst`) as status.
[[noreturn]] void ms_exit_diagnostics(const dg_tuple_t *tuple);
// Sockets need no start-up on Linux: returns 0.
int ms_winsock_startup();
// Writes the host name into `buffer` (MS_HOST_NAME_SIZE bytes, cut to fit) and
// returns it; on failure prints "gethostname failed with %d\n" to standard output
// and leaves the buffer empty.
char *ms_get_host_name(char *buffer);

// Prints `prompt`, then reads one line of standard input into the empty `rope`
// (else asserts "Rope."), without the line end. MS_READ_ECHO reads to the line end
// or the end of input; MS_READ_HIDDEN turns terminal echo off, reads at most 100
// characters, restores the terminal and prints a line end. Input that ends before
// any character leaves the rope empty. Another option asserts "Echo option.".
void ms_read_line(const char *prompt, rope_t *rope, uint32_t option);

// Joins `count` arguments with single blanks into the empty `rope` (else asserts
// "Argument rope is not empty."); an argument holding a blank that is not already
// enclosed in double quotes is written enclosed in double quotes.
void ms_join_arguments(uwide count, const char *const *arguments, rope_t *rope);

// True when the extension (text after the last full stop, not at position 0) of the
// file name in `name` is one of 50 compressed-archive, image, audio and video
// extensions, ignoring case. An empty name asserts "ms_is_file_compressed: filename.".
bool ms_is_file_compressed(const rope_t *name);

// Physical memory currently available to the machine in bytes; all ones when it
// cannot be read.
uint64_t ms_available_memory();
// Resident set size of the process in bytes, 0 when it cannot be read.
uint64_t ms_process_memory_in_use();

// The system clock's resolution in milliseconds rounded to nearest. NULL `out`
// asserts "Tolerance argument must not be NULL."; a refusal returns the system error
// with the entry "Failed to retrieve system clock resolution.".
[[nodiscard]] errstack_t *ms_clock_resolution(uint64_t *out);

// Major, minor and third number of the running kernel's release ("6.1.0-18-amd64"
// gives 6, 1, 0; a missing third number is 0). False when fewer than two numbers
// can be read.
bool ms_windows_version(uint32_t *major, uint32_t *minor, uint32_t *third);
// Linux makes no workstation/server distinction: always true.
bool ms_is_server_os();
// The processor the calling thread runs on (0 when unknown).
uint32_t ms_get_processor_number();

// 8 bytes from the system's random source; 0 when it cannot be read.
uint64_t ms_random_u64();
// A 64-bit seed: the first 8 bytes, little-endian, of the MD5 of `ms_random_u64`,
// the current time stamp with microseconds, the low 4 bytes of the processor-time
// clock and the process id (each little-endian). A failed processor clock asserts
// "No clock.".
uint64_t ms_random_seed();

// ---- Termination --------------------------------------------------------------------
// The flags start clear and are only ever set (but by ms_clear_termination_requests).
// Any thread.

void ms_request_soft_termination(uint32_t code);
void ms_request_hard_termination(uint32_t code);
// Clears both flags and the code: for test programs, whose tests share one process and
// must not leave a termination requested for the tests after them. Nothing else calls it.
void ms_clear_termination_requests();
bool ms_is_terminating();
bool ms_is_soft_terminating();
bool ms_is_hard_terminating();
uint32_t ms_termination_code();
// No text for the received signal is kept: NULL.
const char *ms_termination_signal_text();

// NULL, or code 50013 with "Internal reference #E398BDE2." and "Hard terminating,
// operation cancelled." (hard flag), else "Internal reference #92D222CC." and "Soft
// terminating, operation cancelled." (soft flag), else the single entry "Operation
// has been terminated." (the calling thread's stop flag is set). Long operations call
// it between steps and pass the error up.
[[nodiscard]] errstack_t *ms_check_terminate();

// Starts the monitor: creates the soft, hard and signal events, the monitor thread
// (512 KiB stack) and installs the handler of SIGINT, SIGQUIT, SIGHUP and SIGTERM.
// Returns whether the handler was installed. A running monitor asserts "Must not
// already have a termination monitor thread.". Start and stop on one thread.
bool ms_termination_monitor_start();
// Restores the previous signal handling, stops the monitor (which sets the hard
// flag as it ends), joins it and closes the events. Without a monitor asserts
// "Termination monitor thread must exist.".
void ms_termination_monitor_stop();
// The monitor thread's body (argument unused): until stopped, the soft event sets
// the soft flag and the hard event the hard flag, then the signal event is set for
// good, which wakes every `ms_pause`.
void ms_termination_monitor_thread(void *argument);
// Console events: interrupt and break signal this process's soft event, close and
// shutdown its hard event; others are ignored. Async-signal-safe. Always true.
bool ms_console_control_handler(uint32_t event);

// Signals the event of `severity` (MS_SEVERITY_*) for process `pid` through
// `ms_signal_process_event`. Another severity asserts "Bad severity arg.", an id
// beyond 32 bits "PID overflow.".
bool ms_signal_termination(uint64_t pid, int32_t severity);
// The same for a severity name of the table ("soft", "SIGINT", "hard", "SIGTERM",
// "kill", "SIGKILL", any case); false, signalling nothing, for another name.
bool ms_signal_termination_by_name(uint64_t pid, const char *severity_name);
// Signals the named event ("StrathomEventSoft" or "StrathomEventHard" and the
// process id) of process `pid`: for this process, sets the monitor's event (false
// with ENOENT when no monitor runs); for another, sends SIGINT or SIGTERM and then
// waits without limit until that process has exited. True when the event was set.
// On failure the last system error is set: ESRCH when the process is not running,
// ENOENT for an unknown event name, else the error of sending.
bool ms_signal_process_event(uint64_t pid, const char *event_name);

// ---- Thread stop flags ----------------------------------------------------------------
// Per thread. Another thread asks a thread to stop by storing a non-zero byte through
// the registered pointer with `std::atomic_ref<uint8_t>`.

// Registers (NULL: removes) the calling thread's stop flag.
void ms_set_thread_stop_flag(uint8_t *flag);
uint8_t *ms_get_thread_stop_flag();
// True when the calling thread's registered byte is non-zero.
bool ms_thread_stop_requested();

// ---- Hooks with nothing to do on Linux ---------------------------------------------------

void ms_library_start_hook();
void ms_does_nothing(int value);

// ---- Accounts ---------------------------------------------------------------------------

// An account as the system's user database gives it. Texts are cut to 255
// characters; the password field is always empty (passwords are not readable).
struct ms_account_t {
    char name[MS_ACCOUNT_TEXT_SIZE];
    char password[MS_ACCOUNT_TEXT_SIZE];
    uint32_t uid;
    uint32_t gid;        // primary group
    char full_name[MS_ACCOUNT_TEXT_SIZE];
    char home_directory[MS_ACCOUNT_TEXT_SIZE];  // always ends with "/"
};

// Fills `record` for the account `name`. An unknown account is code 50005
// "Account \"%s\" does not exist."; a failing look-up is the system's error with
// "Failed to look up account \"%s\".". The record is zeroed on failure. Home directory
// fallbacks: the account's, the process account's, $HOME, "/".
[[nodiscard]] errstack_t *ms_lookup_account(const char *name, ms_account_t *record);
// The user id of account `name`, as `ms_lookup_account` reports failures.
[[nodiscard]] errstack_t *ms_get_user_id(const char *name, uint32_t *uid);
// The group id of group `name`: code 50005 "Group \"%s\" does not exist." when unknown.
[[nodiscard]] errstack_t *ms_get_group_id(const char *name, uint32_t *gid);
// New rope (the caller's) in `*name` with the name of group `gid`: code 50005
// "Group #%llu does not exist." when unknown.
[[nodiscard]] errstack_t *ms_lookup_group_name(uint64_t gid, rope_t **name);

// The number after a leading "#" when below 65536; -1 when it does not parse or is
// too large; 0 when the text does not start with "#" (a name to look up, not uid 0).
int64_t ms_parse_user_id(const char *text);

// NULL at once when `uid` is the process's own effective user id; switching to any
// other user is code 50008 "Switching to user #%llu is not supported.".
[[nodiscard]] errstack_t *ms_set_user(uint64_t uid);
// Changing the group is not supported: false.
bool ms_set_group(uint64_t gid);
// Nothing to enable on Linux (no operation here needs extra privilege): true.
bool ms_enable_privileges();
// True when the process has superuser powers (effective user id 0).
bool ms_has_tcb_privilege();
