/*
 * Wraps platform calls for the environment, directories, sleeping, console input, memory and
 * version queries, random seeds, accounts and program termination. Functions that return an
 * errstack_t give nullptr on success, and text results mostly go into a rope that the caller must
 * hand over empty. Termination has its own path: a console event or ms_signal_process_event sets
 * the soft or hard event, the monitor thread turns it into a flag and then sets signal_event,
 * which wakes ms_pause. Long-running work polls ms_check_terminate, which turns a raised flag into
 * a cancellation error. The monitor has to be started before its events exist.
 */
#include "base/miscsys.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/diagnost.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "hash/sf_md5.h"
#include "memory/mem_thin.h"
#include "platform/plat_account.h"
#include "platform/plat_memory.h"
#include "platform/plat_os.h"
#include "platform/plat_random.h"
#include "platform/plat_thread.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "miscsys";

static constexpr bool same(uint32_t a, uint32_t b) { return a == b; }
// console_handler passes the platform's event number straight to ms_console_control_handler, so a
// mismatch here would pick the wrong event or none.
static_assert(same(MS_CONSOLE_INTERRUPT, PLAT_CONSOLE_INTERRUPT) && same(MS_CONSOLE_BREAK, PLAT_CONSOLE_BREAK) &&
                  same(MS_CONSOLE_CLOSE, PLAT_CONSOLE_CLOSE) && same(MS_CONSOLE_SHUTDOWN, PLAT_CONSOLE_SHUTDOWN),
              "console events keep their numbers across the platform seam");
static_assert(MS_ACCOUNT_TEXT_SIZE == PLAT_ACCOUNT_TEXT_SIZE, "account texts have one size");

namespace {

// Termination state. Each flag has one kind of writer (requester or monitor) and any
// number of readers; atomics keep the reads well defined.
std::atomic<uint8_t> soft_flag{0};
std::atomic<uint8_t> hard_flag{0};
// Written by the request functions, not by the monitor: after a console event the flag is set
// while the code keeps its earlier value.
std::atomic<uint32_t> termination_code{0};

// The monitor's events (-1 while no monitor runs). The signal handler reads them.
std::atomic<int> soft_event{-1};
std::atomic<int> hard_event{-1};
// Set by the monitor after it has raised a flag; ms_pause waits on it so that a termination cuts
// the pause short.
std::atomic<int> signal_event{-1};
// Tells the monitor that the next hard event is its order to end. It has to be set before that
// event.
std::atomic<uint8_t> monitor_stop{0};
std::atomic<bool> monitor_running{false};
plat_thread_handle_t monitor_handle = 0;

constexpr uwide MONITOR_STACK_SIZE = 0x80000;  // 512 KiB

// Borrowed pointer, one per thread. The byte must outlive its registration, or the thread must set
// nullptr first, because ms_thread_stop_requested reads through it.
thread_local uint8_t *thread_stop_flag = nullptr;

void assert_empty(const rope_t *rope) {
    TL_ASSERT(rope != nullptr && rope_is_empty(rope), "Argument rope is non-empty.");
}

// Code -1 with the system's text of `error`.
errstack_t *system_text_error(int error) { return es_create(-1, "%s", os_error_text(error)); }

// A NUL-terminated copy of `length` bytes (the caller frees it).
char *terminated_copy(const char *bytes, uwide length) {
    auto *copy = static_cast<char *>(mem_alloc(length + 1));
    // The callers accept a null path with length 0, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (length > 0)
        std::memcpy(copy, bytes, length);
    copy[length] = 0;
    return copy;
}

}  // namespace

// ---- Environment and directories --------------------------------------------

bool ms_get_environment(const char *name, rope_t *rope) {
    assert_empty(rope);
    TL_ASSERT(name != nullptr, "Variable name is NULL.");
    const char *value = plat_os_getenv(name);
    // A variable set to the empty string counts as unset. The rope is left untouched on false, and
    // on true it holds at least one character.
    if (value == nullptr || value[0] == 0)
        return false;
    rope_set_string(rope, value);
    return true;
}

// Tries growing buffers: ERANGE means the path did not fit, so the size doubles and the call is
// repeated. Other errors end the loop at once.
errstack_t *ms_get_current_directory(rope_t *rope) {
    assert_empty(rope);
    uwide size = MS_CWD_INITIAL_SIZE;
    for (;;) {
        auto *buffer = static_cast<char *>(mem_alloc(size));
        int error = plat_os_getcwd(buffer, size);
        if (error == 0)
            rope_set_string(rope, buffer);
        // One release serves the three outcomes: success, retry and failure. It must come after
        // the rope has taken the text.
        mem_free(buffer);
        if (error == 0)
            return nullptr;
        if (error != ERANGE)
            return system_text_error(error);
        size *= 2;
        // Checked after doubling, so a buffer above the limit is not allocated while assertions
        // are active.
        TL_ASSERT(size <= MS_CWD_MAX_SIZE, "CWD is over a meg!");
    }
}

// Changes the directory of the whole process, so relative paths used by other threads change their
// meaning too.
errstack_t *ms_set_current_directory(const char *path, uwide length) {
    TL_ASSERT(path != nullptr || length == 0, "Path is NULL.");
    // The system call stops at the first NUL, so "a", NUL, "b" would silently change into "a".
    // Such a path is refused instead.
    if (length > 0 && std::memchr(path, 0, length) != nullptr)
        return es_create(-1, "Nul in pathname.");
    char *copy = terminated_copy(path, length);
    int error = plat_os_chdir(copy);
    mem_free(copy);
    return error == 0 ? nullptr : system_text_error(error);
}

// TEMP_DIR is strict: if it is set but relative or too long, the call fails and nothing else is
// tried. TMPDIR is lenient: a missing or relative value gives way to "/tmp". The caller's rope is
// filled only on success, since the work is done in a private rope.
errstack_t *ms_get_temp_directory(rope_t *rope) {
    assert_empty(rope);
    rope_t *value = rope_create(nullptr);
    errstack_t *error = nullptr;
    if (ms_get_environment("TEMP_DIR", value)) {
        // The directory form: absolute, ending with "/", within the path limit.
        if (rope_get_byte(value, 0) != '/' || rope_get_length(value) + 1 >= PLAT_OS_PATH_MAX)
            error = es_create(-1, "Can't convert temp dir path \"%s\".", rope_get_string(value));
    } else {
        rope_clear(value);
        if (!ms_get_environment("TMPDIR", value) || rope_get_byte(value, 0) != '/')
            rope_set_string(value, "/tmp");
        // The extra 1 reserves room for the slash added below. With a limit of 100, a 98-character
        // path passes and may grow to 99, while one of 99 characters is refused.
        if (rope_get_length(value) + 1 >= PLAT_OS_PATH_MAX)
            error = es_create(-1, "Temporary path name too long.");
    }
    if (error == nullptr) {
        // The value cannot be empty here, as ms_get_environment rejects empty values and the
        // fallback is "/tmp", so the index does not wrap. "/tmp" becomes "/tmp/", and a path that
        // already ends in a slash stays as it is.
        if (rope_get_byte(value, rope_get_length(value) - 1) != '/')
            rope_append_char(value, '/');
        rope_set_rope(rope, value);
    }
    rope_destroy(value);
    return error;
}

// Errors found here and errors from the system share one errno value, so both leave through the
// same exit with the system's text plus a line of context. The rope stays empty on failure.
errstack_t *ms_absolute_directory(const char *path, uwide length, rope_t *rope) {
    assert_empty(rope);
    TL_ASSERT(path != nullptr || length == 0, "Path is NULL.");
    int failure = 0;
    if (length == 0)
        failure = ENOENT;
    else if (std::memchr(path, 0, length) != nullptr)
        failure = EINVAL;
    else if (length >= PLAT_OS_PATH_MAX)
        failure = ENAMETOOLONG;
    if (failure == 0) {
        // realpath gives what changing into the directory and reading the current
        // directory back gives, without touching the process-wide current directory.
        char *copy = terminated_copy(path, length);
        // The resolved path is written without a size argument, so the buffer has to have the full
        // path limit.
        auto *resolved = static_cast<char *>(mem_alloc(PLAT_OS_PATH_MAX));
        failure = plat_os_real_directory(copy, resolved);
        if (failure == 0)
            rope_set_string(rope, resolved);
        mem_free(resolved);
        mem_free(copy);
    }
    if (failure == 0)
        return nullptr;
    errstack_t *error = system_text_error(failure);
    es_push(error, "Can't normalize path.");
    return error;
}

// ---- Sleeping -------------------------------------------------------------------

void ms_sleep_ms(uint64_t milliseconds) {
    if (milliseconds == 0)
        return;
    // The product below would wrap for larger values and turn a very long sleep into a short one.
    TL_ASSERT(milliseconds <= UINT64_MAX / 1000, "Overflow.");
    ms_sleep_us(milliseconds * 1000);
}

void ms_sleep_us(uint64_t microseconds) {
    if (microseconds == 0)
        return;
    uint64_t now = datetime_clock_ns();
    // Both steps saturate instead of wrapping: first microseconds to nanoseconds, then the sum
    // with the current clock. 2000 microseconds give a span of 2000000, and a span too large for
    // the clock gives the latest possible target rather than one already past.
    uint64_t span = microseconds > UINT64_MAX / 1000 ? UINT64_MAX : microseconds * 1000;
    uint64_t target = span > UINT64_MAX - now ? UINT64_MAX : now + span;
    // The monotonic clock decides; a sleep cut short by a signal sleeps again.
    while (now < target) {
        plat_os_sleep_ns(target - now);
        now = datetime_clock_ns();
    }
}

// Without a monitor this is a plain sleep that returns nullptr even if a termination flag is set.
// With one, it waits for signal_event or the end of the interval, and the flags then decide the
// result.
errstack_t *ms_pause(uint64_t milliseconds) {
    if (!monitor_running.load()) {
        ms_sleep_ms(milliseconds);
        return nullptr;
    }
    TL_ASSERT(milliseconds <= 0xFFFFFFFEu, "Pause interval must not be more than %u, not %llu.", 0xFFFFFFFEu,
              static_cast<unsigned long long>(milliseconds));
    int event = signal_event.load();
    int result = plat_event_wait(&event, 1, static_cast<int64_t>(milliseconds), false);
    // The wait covers one event, so its index 0 is the sole event result; -1 is the other accepted
    // outcome. Both lead to the same flag check.
    TL_ASSERT(result == 0 || result == -1, "Unexpected value (%u) received from WaitForMultipleObjects().",
              static_cast<unsigned>(result));
    return ms_check_terminate();
}

// ---- Processes and system -------------------------------------------------------

uint64_t ms_get_process_id() { return plat_os_process_id(); }

uint64_t ms_get_parent_process_id() { return plat_os_parent_process_id(); }

bool ms_process_is_running(uint64_t pid) {
    TL_ASSERT(pid <= UINT32_MAX, "PID overflow.");
    return plat_os_process_is_running(static_cast<uint32_t>(pid));
}

void ms_exit_diagnostics(const dg_tuple_t *tuple) { plat_os_exit(static_cast<int>(dg_worst(tuple))); }

int ms_winsock_startup() { return 0; }

// The buffer must have room for MS_HOST_NAME_SIZE bytes. A failure is printed to standard output
// and shows to the caller as an empty string.
char *ms_get_host_name(char *buffer) {
    int error = plat_os_host_name(buffer, MS_HOST_NAME_SIZE);
    if (error != 0) {
        std::printf("gethostname failed with %d\n", error);
        buffer[0] = 0;
    }
    return buffer;
}

// Both modes stop at end of input as well as at a newline, so an empty rope can mean an empty line
// or no input at all.
void ms_read_line(const char *prompt, rope_t *rope, uint32_t option) {
    TL_ASSERT(option == MS_READ_ECHO || option == MS_READ_HIDDEN, "Echo option.");
    TL_ASSERT(rope != nullptr && rope_is_empty(rope), "Rope.");
    if (prompt != nullptr)
        std::fputs(prompt, stdout);
    // The prompt usually has no newline and could otherwise stay in the stdio buffer while the
    // read is already waiting.
    std::fflush(stdout);
    if (option == MS_READ_ECHO) {
        for (int c = plat_os_read_char(); c >= 0 && c != '\n'; c = plat_os_read_char())
            rope_append_char(rope, static_cast<char>(c));
    } else {
        plat_os_console_state_t saved;
        bool echo_off = plat_os_console_echo_off(&saved);
        // The line end ends the read and is not kept; a line longer than the limit
        // keeps all its first 100 characters (the rest stays unread).
        for (uwide count = 0; count < MS_READ_HIDDEN_MAX; ++count) {
            int c = plat_os_read_char();
            if (c < 0 || c == '\n')
                break;
            rope_append_char(rope, static_cast<char>(c));
        }
        // The saved state is used only if switching the echo off succeeded; otherwise there is
        // nothing to put back.
        if (echo_off)
            plat_os_console_restore(&saved);
        // With the echo off, the user's Enter does not move the cursor, so the line break is
        // written here.
        std::fputs("\n", stdout);
        std::fflush(stdout);
    }
    uwide length = rope_get_length(rope);
    // Drops the carriage return of a CR LF line end: "abc\r" is returned as "abc". In hidden mode
    // that character has already counted towards the limit.
    if (length > 0 && rope_get_byte(rope, length - 1) == '\r')
        rope_truncate(rope, length - 1);
}

// Joins with single spaces and puts quotes around arguments that contain a space. The arguments a
// b and c give "a b" c. A null argument counts as empty but keeps its separator.
void ms_join_arguments(uwide count, const char *const *arguments, rope_t *rope) {
    TL_ASSERT(rope != nullptr && rope_is_empty(rope), "Argument rope is not empty.");
    for (uwide i = 0; i < count; ++i) {
        const char *argument = arguments[i] != nullptr ? arguments[i] : "";
        uwide length = std::strlen(argument);
        // The length test keeps a lone quote character from counting as both the opening and the
        // closing quote. Text already in quotes is not wrapped a second time.
        bool quoted = length > 1 && argument[0] == '"' && argument[length - 1] == '"';
        bool enclose = std::strchr(argument, ' ') != nullptr && !quoted;
        if (i > 0)
            rope_append_char(rope, ' ');
        if (enclose)
            rope_append_char(rope, '"');
        rope_append_bytes(rope, argument, length);
        if (enclose)
            rope_append_char(rope, '"');
    }
}

static const char *const COMPRESSED_EXTENSIONS[] = {
    "ace", "arc",  "arj", "avi", "bz",  "bz2",  "bzip2", "cab", "dd",  "gif", "gz",  "hpk", "hqx",
    "jar", "jfif", "jpe", "jpeg", "jpg", "lha", "lzh",   "lzw", "m1v", "m3u", "mov", "mpa", "mp2",
    "mp3", "mpe",  "mpeg", "mpg", "mpv2", "ogg", "pak",  "pcx", "png", "qt",  "qti", "qt3", "ra",
    "ram", "rar",  "rm",  "rpm", "sea", "sit",  "tgz",   "war", "z",   "zip", "zoo",
};
static_assert(sizeof COMPRESSED_EXTENSIONS / sizeof COMPRESSED_EXTENSIONS[0] == 50, "50 extensions");

// Judges by the text after the last dot, ignoring case, without opening the file. For "a.tar.GZ"
// the dot is at 5, the extension starts at 6 and "GZ" matches "gz".
bool ms_is_file_compressed(const rope_t *name) {
    TL_ASSERT(name != nullptr && !rope_is_empty(name), "ms_is_file_compressed: filename.");
    int64_t dot = rope_find_last_char(name, '.');
    // A dot at position 0 marks a hidden file rather than an extension, so ".zip" is not taken as
    // compressed.
    if (dot <= 0)
        return false;
    uwide start = static_cast<uwide>(dot) + 1;
    uwide length = rope_get_length(name) - start;
    const char *extension = rope_get_string(name) + start;
    // The comparison below works on NUL-terminated text, so "zip" followed by a NUL and more bytes
    // would match wrongly without this test.
    if (std::memchr(extension, 0, length) != nullptr)
        return false;
    for (const char *known : COMPRESSED_EXTENSIONS)
        if (tl_string_equal(extension, known, TL_CASE_INSENSITIVE))
            return true;
    return false;
}

uint64_t ms_available_memory() {
    uint64_t bytes = plat_available_physical_memory();
    // A reading of 0 is turned into the largest value, so callers comparing against it see no
    // limit instead of no memory.
    return bytes != 0 ? bytes : UINT64_MAX;
}

uint64_t ms_process_memory_in_use() { return plat_process_working_set(); }

errstack_t *ms_clock_resolution(uint64_t *out) {
    TL_ASSERT(out != nullptr, "Tolerance argument must not be NULL.");
    uint64_t nanoseconds = 0;
    int error = plat_os_clock_resolution_ns(&nanoseconds);
    if (error != 0)
        return es_create_os_code(error, "Failed to retrieve system clock resolution.");
    // The result is in whole milliseconds: adding 5000 units, half a millisecond, rounds to the
    // nearest. 15625000 ns make 156250 units, then 161250 * 100 / 1000000 = 16. A resolution of 1
    // ns comes out as 0.
    uint64_t increment = nanoseconds / 100;  // 100-nanosecond units
    *out = (increment + 5000) * 100 / 1000000;
    return nullptr;
}

// Reads up to three dotted numbers from the start of the kernel release and ignores what follows.
// "6.8.0-45-generic" gives 6, 8, 0, and "6.1-rc1" gives 6, 1, 0. At least two numbers are needed,
// and the outputs are written only on success.
bool ms_windows_version(uint32_t *major, uint32_t *minor, uint32_t *third) {
    TL_ASSERT(major != nullptr && minor != nullptr && third != nullptr, "Version output is NULL.");
    char release[256];
    if (plat_os_kernel_release(release, sizeof release) != 0)
        return false;
    uint32_t numbers[3] = {0, 0, 0};
    uwide found = 0;
    const char *at = release;
    while (found < 3 && *at >= '0' && *at <= '9') {
        uint64_t number = 0;
        for (; *at >= '0' && *at <= '9'; ++at) {
            number = number * 10 + static_cast<uint64_t>(*at - '0');
            // Testing after each digit keeps the 64-bit value small enough that the next
            // multiplication by 10 cannot wrap.
            if (number > UINT32_MAX)
                return false;
        }
        numbers[found++] = static_cast<uint32_t>(number);
        if (*at != '.')
            break;
        ++at;
    }
    if (found < 2)
        return false;
    *major = numbers[0];
    *minor = numbers[1];
    *third = numbers[2];
    return true;
}

bool ms_is_server_os() { return true; }

uint32_t ms_get_processor_number() { return plat_os_current_cpu(); }

// Returns 0 when the random source fails, with no separate error. ms_random_seed mixes in the
// time, processor clock and process id, which still vary its input in that case.
uint64_t ms_random_u64() {
    uint64_t value = 0;
    return plat_random_fill(&value, sizeof value) == 0 ? value : 0;
}

uint64_t ms_random_seed() {
    uint64_t random = ms_random_u64();
    datetime_tv_t now;
    datetime_tv_now(&now);
    int64_t clock = plat_os_processor_clock();
    TL_ASSERT(clock != -1, "No clock.");
    uint64_t pid = ms_get_process_id();

    // Packed in a fixed little-endian layout without padding: 8 + 4 + 4 + 4 + 8 = 28 bytes.
    // Changing a field's width means moving the later offsets and the array size.
    uint8_t input[28];
    en_put_le(input, random, 8);
    en_put_le(input + 8, now.datetime, 4);
    en_put_le(input + 12, now.microseconds, 4);
    en_put_le(input + 16, static_cast<uint64_t>(clock), 4);
    en_put_le(input + 20, pid, 8);
    uint8_t digest[SF_MD5_DIGEST_SIZE];
    sf_md5_digest_buffer(input, sizeof input, digest);
    uint64_t seed = 0;
    // Takes the first eight digest bytes as a little-endian number, so the seed does not depend on
    // the machine's byte order. Bytes 01 02 followed by six zeros give 0x0201.
    for (int i = 7; i >= 0; --i)
        seed = (seed << 8) | digest[i];
    return seed;
}

// ---- Termination --------------------------------------------------------------------

void ms_request_soft_termination(uint32_t code) {
    // The code goes in before the flag, so a thread that sees the flag does not read a code from
    // before this request. signal_event is not set here, so a thread already in ms_pause notices
    // the flag when its interval ends.
    termination_code.store(code);
    soft_flag.store(1);
}

void ms_request_hard_termination(uint32_t code) {
    termination_code.store(code);
    hard_flag.store(1);
}

void ms_clear_termination_requests() {
    // The flags go down before the code, the reverse of a request, so that a raised flag is not
    // seen beside a code just cleared. Per-thread stop flags are left alone.
    soft_flag.store(0);
    hard_flag.store(0);
    termination_code.store(0);
}

bool ms_is_terminating() { return soft_flag.load() != 0 || hard_flag.load() != 0; }
bool ms_is_soft_terminating() { return soft_flag.load() != 0; }
bool ms_is_hard_terminating() { return hard_flag.load() != 0; }
uint32_t ms_termination_code() { return termination_code.load(); }
const char *ms_termination_signal_text() { return nullptr; }

// Hard wins over soft, and both win over the calling thread's own stop flag. Nothing is reset, so
// repeated calls keep failing until the flags are cleared. The caller receives a new error each
// time.
errstack_t *ms_check_terminate() {
    if (hard_flag.load() != 0) {
        errstack_t *error = es_create(TL_ERROR_CANCELLED, "Internal reference #E398BDE2.");
        es_push(error, "Hard terminating, operation cancelled.");
        return error;
    }
    if (soft_flag.load() != 0) {
        errstack_t *error = es_create(TL_ERROR_CANCELLED, "Internal reference #92D222CC.");
        es_push(error, "Soft terminating, operation cancelled.");
        return error;
    }
    if (ms_thread_stop_requested())
        return es_create(TL_ERROR_CANCELLED, "Operation has been terminated.");
    return nullptr;
}

// Appends the decimal process id to the prefix. ms_signal_process_event builds the same names
// again to recognise them, so both sides must keep using this function.
static void event_name(char *buffer, size_t size, const char *prefix, uint64_t pid) {
    std::snprintf(buffer, size, "%s%llu", prefix, static_cast<unsigned long long>(pid));
}

static bool console_handler(uint32_t event) { return ms_console_control_handler(event); }

// Must not be called while a monitor runs. The result tells only whether the console handler was
// installed; the thread is running even on false, so ms_termination_monitor_stop is still due.
bool ms_termination_monitor_start() {
    TL_ASSERT(!monitor_running.load(), "Must not already have a termination monitor thread.");
    char soft_name[64];
    char hard_name[64];
    event_name(soft_name, sizeof soft_name, MS_EVENT_SOFT_NAME, ms_get_process_id());
    event_name(hard_name, sizeof hard_name, MS_EVENT_HARD_NAME, ms_get_process_id());
    int soft = plat_event_create();
    TL_ASSERT(soft >= 0, "Event creation for %s failed.", soft_name);
    int hard = plat_event_create();
    TL_ASSERT(hard >= 0, "Event creation for %s failed.", hard_name);
    int signal = plat_event_create();
    TL_ASSERT(signal >= 0, "Expect to succeed creating signal_event.");
    // The events are published before the thread starts, because it copies two of them at once,
    // and before the handler is installed, because the handler ignores an event that is still -1.
    soft_event.store(soft);
    hard_event.store(hard);
    signal_event.store(signal);
    monitor_stop.store(0);

    uint32_t id = 0;
    bool started = plat_thread_create(MONITOR_STACK_SIZE, "term_monitor", ms_termination_monitor_thread, nullptr,
                                      &monitor_handle, &id);
    TL_ASSERT(started, "Can't start the termination monitor thread.");
    monitor_running.store(true);
    return plat_os_install_console_handler(console_handler);
}

void ms_termination_monitor_thread(void *argument) {
    (void)argument;
    // The order matters: the wait returns an index into this array, so 0 means soft and 1 means
    // hard.
    int events[2] = {soft_event.load(), hard_event.load()};
    // Ends only on the hard event that stop sets after the stop flag: ending on the flag
    // alone could leave that event unseen and the hard flag unset.
    for (;;) {
        int result = plat_event_wait(events, 2, -1, true);
        if (result == 0)
            soft_flag.store(1);
        else if (result == 1)
            hard_flag.store(1);
        else
            TL_FAIL("Unexpected value (%u) received from WaitForMultipleObjects().", static_cast<unsigned>(result));
        // Comes after the flag is stored, so a thread woken in ms_pause finds the flag set when it
        // calls ms_check_terminate.
        int error = plat_event_set(signal_event.load());
        TL_ASSERT(error == 0, "Expect SetEvent(signal_event) to succeed. GetLastError()=%u.",
                  static_cast<unsigned>(error));
        if (result == 1 && monitor_stop.load() != 0)
            return;
    }
}

// Ending the monitor goes through the hard event, so hard_flag is set afterwards. Code that
// continues past this call sees a hard termination until ms_clear_termination_requests runs.
void ms_termination_monitor_stop() {
    plat_os_remove_console_handler();
    TL_ASSERT(monitor_running.load(), "Termination monitor thread must exist.");
    // The flag precedes the event: woken the other way round, the thread could miss the flag and
    // go back to waiting, and the join would hang.
    monitor_stop.store(1);
    plat_event_set(hard_event.load());
    plat_thread_join(monitor_handle);
    monitor_handle = 0;
    monitor_running.store(false);
    // Closed only after the join, as the thread waits on these events until it ends. The exchange
    // puts -1 in place before the close, so later readers find no event.
    plat_event_close(soft_event.exchange(-1));
    plat_event_close(hard_event.exchange(-1));
    plat_event_close(signal_event.exchange(-1));
}

bool ms_console_control_handler(uint32_t event) {
    // Runs in a signal handler: only atomic loads and the event's write().
    int target = -1;
    if (event == MS_CONSOLE_INTERRUPT || event == MS_CONSOLE_BREAK)
        target = soft_event.load();
    else if (event == MS_CONSOLE_CLOSE || event == MS_CONSOLE_SHUTDOWN)
        target = hard_event.load();
    if (target >= 0)
        plat_event_set(target);
    // Reports the event as handled even when its number is unknown or no monitor is running;
    // nothing is set in those cases.
    return true;
}

// Turns the severity into an event name for ms_signal_process_event. Kill uses the same name as
// hard, so the two act alike from here on.
bool ms_signal_termination(uint64_t pid, int32_t severity) {
    const char *prefix = nullptr;
    if (severity == MS_SEVERITY_SOFT)
        prefix = MS_EVENT_SOFT_NAME;
    else if (severity == MS_SEVERITY_HARD || severity == MS_SEVERITY_KILL)
        prefix = MS_EVENT_HARD_NAME;
    if (prefix == nullptr) {
        TL_FAIL("Bad severity arg.");
        return false;
    }
    TL_ASSERT(pid <= UINT32_MAX, "PID overflow.");
    char name[64];
    event_name(name, sizeof name, prefix, pid);
    return ms_signal_process_event(pid, name);
}

// Matches without regard to case, so "sigterm" means hard. An unknown or null name returns false
// without setting a system error code.
bool ms_signal_termination_by_name(uint64_t pid, const char *severity_name) {
    struct severity_name_t {
        const char *name;
        int32_t severity;
    };
    static constexpr severity_name_t NAMES[] = {
        {"soft", MS_SEVERITY_SOFT}, {"SIGINT", MS_SEVERITY_SOFT},  {"hard", MS_SEVERITY_HARD},
        {"SIGTERM", MS_SEVERITY_HARD}, {"kill", MS_SEVERITY_KILL}, {"SIGKILL", MS_SEVERITY_KILL},
    };
    if (severity_name == nullptr)
        return false;
    for (const severity_name_t &entry : NAMES)
        if (tl_string_equal(severity_name, entry.name, TL_CASE_INSENSITIVE))
            return ms_signal_termination(pid, entry.severity);
    return false;
}

// For the own process this sets the monitor's event and returns at once; for another it sends a
// termination and then waits for the exit. On false the reason is in the system error code: ENOENT
// for a name or event that does not exist, ESRCH for a process that is not running.
bool ms_signal_process_event(uint64_t pid, const char *event_name_text) {
    // The event name picks the signal; its process id must be the target's.
    char soft_name[64];
    char hard_name[64];
    event_name(soft_name, sizeof soft_name, MS_EVENT_SOFT_NAME, pid);
    event_name(hard_name, sizeof hard_name, MS_EVENT_HARD_NAME, pid);
    bool hard = false;
    if (event_name_text != nullptr && std::strcmp(event_name_text, hard_name) == 0) {
        hard = true;
    } else if (event_name_text == nullptr || std::strcmp(event_name_text, soft_name) != 0) {
        os_error_set(ENOENT);
        return false;
    }
    // The range test must come first: 4294967297 cast to 32 bits would become process 1.
    if (pid > UINT32_MAX || !plat_os_process_is_running(static_cast<uint32_t>(pid))) {
        os_error_set(ESRCH);
        return false;
    }
    if (pid == ms_get_process_id()) {
        // Our own events exist only while the monitor runs.
        int event = hard ? hard_event.load() : soft_event.load();
        if (event < 0) {
            os_error_set(ENOENT);
            return false;
        }
        int error = plat_event_set(event);
        if (error != 0) {
            os_error_set(error);
            return false;
        }
        return true;
    }
    int error = plat_os_send_termination(static_cast<uint32_t>(pid), hard);
    if (error != 0) {
        os_error_set(error);
        return false;
    }
    // The outcome of the wait is not examined, so true means that the termination was sent. The
    // own process took the branch above, since it could not wait for its own exit.
    plat_os_wait_process_exit(static_cast<uint32_t>(pid));
    return true;
}

// ---- Thread stop flags ----------------------------------------------------------------

void ms_set_thread_stop_flag(uint8_t *flag) { thread_stop_flag = flag; }

uint8_t *ms_get_thread_stop_flag() { return thread_stop_flag; }

bool ms_thread_stop_requested() {
    uint8_t *flag = thread_stop_flag;
    // atomic_ref lets the owner keep a plain byte while another thread sets it; that thread must
    // write it atomically as well. Relaxed order is enough because no other data is handed over
    // with the flag.
    return flag != nullptr && std::atomic_ref<uint8_t>(*flag).load(std::memory_order_relaxed) != 0;
}

// ---- Hooks ------------------------------------------------------------------------------

void ms_library_start_hook() {}

void ms_does_nothing(int value) { (void)value; }

// ---- Accounts ---------------------------------------------------------------------------

namespace {

constexpr size_t SCRATCH_LIMIT = 1 << 20;

// Runs a database look-up with a scratch buffer that grows while it is too small.
template <typename Lookup>
int with_scratch(Lookup lookup) {
    // The buffer is released before the result is returned, so a look-up must copy out what its
    // caller needs and leave no pointers into it.
    size_t size = PLAT_ACCOUNT_SCRATCH_SIZE;
    for (;;) {
        auto *scratch = static_cast<char *>(mem_alloc(size));
        int error = lookup(scratch, size);
        mem_free(scratch);
        // ERANGE is the one error worth a retry. The limit is tested on the size just tried, so
        // the last attempt has at least 1 MiB, after which ERANGE goes back to the caller.
        if (error != ERANGE || size >= SCRATCH_LIMIT)
            return error;
        size *= 2;
    }
}

// Cuts text that is too long and terminates it in either case. The target must have
// MS_ACCOUNT_TEXT_SIZE bytes.
void copy_text(char *to, const char *from) { std::snprintf(to, MS_ACCOUNT_TEXT_SIZE, "%s", from); }

}  // namespace

errstack_t *ms_lookup_account(const char *name, ms_account_t *record) {
    TL_ASSERT(name != nullptr, "Account name is NULL.");
    TL_ASSERT(record != nullptr, "Account record is NULL.");
    // Cleared before the look-up, so a failed call leaves a zeroed record rather than old data.
    std::memset(record, 0, sizeof *record);
    plat_account_t account;
    int error = with_scratch([&](char *scratch, size_t size) {
        return plat_account_by_name(name, &account, scratch, size);
    });
    if (error == ENOENT)
        return es_create(TL_ERROR_NOT_FOUND, "Account \"%s\" does not exist.", name);
    if (error != 0)
        return es_create_os_code(error, "Failed to look up account \"%s\".", name);

    copy_text(record->name, account.name);
    copy_text(record->full_name, account.full_name);
    record->uid = account.uid;
    record->gid = account.gid;

    // Home directory fallbacks: the account's, the process account's, $HOME, "/".
    copy_text(record->home_directory, account.home);
    if (record->home_directory[0] == 0) {
        plat_account_t self;
        // A failure here is not reported; the directory stays empty and the next fallback takes
        // over.
        if (with_scratch([&](char *scratch, size_t size) {
                return plat_account_by_uid(plat_account_effective_uid(), &self, scratch, size);
            }) == 0)
            copy_text(record->home_directory, self.home);
    }
    if (record->home_directory[0] == 0) {
        const char *home = plat_os_getenv("HOME");
        if (home != nullptr)
            copy_text(record->home_directory, home);
    }
    if (record->home_directory[0] == 0)
        copy_text(record->home_directory, "/");
    size_t length = std::strlen(record->home_directory);
    // The fallbacks guarantee at least one character, so length - 1 is a valid index. If the text
    // fills the field, its last character gives way to the slash: in a field of 8, "/abcdef"
    // becomes "/abcde/".
    if (record->home_directory[length - 1] != '/') {
        if (length == MS_ACCOUNT_TEXT_SIZE - 1)
            --length;
        record->home_directory[length] = '/';
        record->home_directory[length + 1] = 0;
    }
    return nullptr;
}

errstack_t *ms_get_user_id(const char *name, uint32_t *uid) {
    TL_ASSERT(uid != nullptr, "User id output is NULL.");
    ms_account_t record;
    errstack_t *error = ms_lookup_account(name, &record);
    // The output is written only on success, so the caller's value survives an error.
    if (error == nullptr)
        *uid = record.uid;
    return error;
}

errstack_t *ms_get_group_id(const char *name, uint32_t *gid) {
    TL_ASSERT(name != nullptr, "Group name is NULL.");
    TL_ASSERT(gid != nullptr, "Group id output is NULL.");
    int error = with_scratch([&](char *scratch, size_t size) { return plat_group_by_name(name, gid, scratch, size); });
    if (error == ENOENT)
        return es_create(TL_ERROR_NOT_FOUND, "Group \"%s\" does not exist.", name);
    if (error != 0)
        return es_create_os_code(error, "Failed to look up group \"%s\".", name);
    return nullptr;
}

// On success the caller receives a newly created rope; on failure the output is nullptr.
errstack_t *ms_lookup_group_name(uint64_t gid, rope_t **name) {
    TL_ASSERT(name != nullptr, "Group name output is NULL.");
    *name = nullptr;
    char text[MS_ACCOUNT_TEXT_SIZE];
    // An id beyond 32 bits is reported as missing without a look-up, since the cast would wrap it
    // to some other group's id.
    int error = gid > UINT32_MAX ? ENOENT : with_scratch([&](char *scratch, size_t size) {
        return plat_group_by_gid(static_cast<uint32_t>(gid), text, sizeof text, scratch, size);
    });
    if (error == ENOENT)
        return es_create(TL_ERROR_NOT_FOUND, "Group #%llu does not exist.", static_cast<unsigned long long>(gid));
    if (error != 0)
        return es_create_os_code(error, "Failed to look up group #%llu.", static_cast<unsigned long long>(gid));
    *name = rope_create(text);
    return nullptr;
}

// Accepts "#" followed by a number below 65536: "#1000" gives 1000, "#70000" gives -1. Text
// without the "#" gives 0, the same result as "#0", so a caller that must tell them apart has to
// check the first character.
int64_t ms_parse_user_id(const char *text) {
    if (text == nullptr || text[0] != '#')
        return 0;
    uint64_t number = 0;
    if (tl_string_to_u64(text + 1, &number) != nullptr || number >= 65536)
        return -1;
    return static_cast<int64_t>(number);
}

// Succeeds only if the process already runs under that id; no switch is attempted.
errstack_t *ms_set_user(uint64_t uid) {
    if (uid == plat_account_effective_uid())
        return nullptr;
    return es_create(TL_ERROR_UNSUPPORTED, "Switching to user #%llu is not supported.",
                     static_cast<unsigned long long>(uid));
}

bool ms_set_group(uint64_t gid) {
    (void)gid;
    return false;
}

bool ms_enable_privileges() { return true; }

bool ms_has_tcb_privilege() { return plat_account_effective_uid() == 0; }
