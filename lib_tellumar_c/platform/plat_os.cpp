/*
 * Gives the rest of the program its operating system services: environment, time, processes,
 * console, events, signals and files below directory handles. Most calls hand back 0 or an errno
 * value, while a few answer a bool, a descriptor or an index instead. Events are eventfd counters,
 * set by a write and waited for with poll. The console handler is the one part with state shared
 * between calls: installing saves the previous signal actions and removing puts them back, so the
 * two must be paired. The registry store functions take an open directory and a name relative to
 * it, and replace a file by renaming a finished temporary one over it.
 */
#include "platform/plat_os.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// ---- Environment and directories --------------------------------------------

const char *plat_os_getenv(const char *name) { return std::getenv(name); }

int plat_os_getcwd(char *buffer, size_t size) { return getcwd(buffer, size) != nullptr ? 0 : errno; }

int plat_os_chdir(const char *path) { return chdir(path) == 0 ? 0 : errno; }

// `buffer` must hold PATH_MAX bytes, since realpath is given no size. It keeps the resolved path
// even when the answer is ENOTDIR.
int plat_os_real_directory(const char *path, char *buffer) {
    if (realpath(path, buffer) == nullptr)
        return errno;
    struct stat status;
    if (stat(buffer, &status) != 0)
        return errno;
    return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

// ---- Time and sleeping ----------------------------------------------------------

void plat_os_sleep_ns(uint64_t nanoseconds) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(nanoseconds / 1000000000u);
    left.tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
    // nanosleep stores the time still to go in `left`, so a signal resumes the sleep instead of
    // restarting it. 1500000000 ns starts as 1 s and 500000000 ns.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int plat_os_clock_resolution_ns(uint64_t *nanoseconds) {
    struct timespec resolution;
    if (clock_getres(CLOCK_REALTIME, &resolution) != 0)
        return errno;
    *nanoseconds = static_cast<uint64_t>(resolution.tv_sec) * 1000000000u + static_cast<uint64_t>(resolution.tv_nsec);
    return 0;
}

// Processor time used by the process in CLOCKS_PER_SEC units, not time of day; it hardly moves
// while the process sleeps.
int64_t plat_os_processor_clock() { return static_cast<int64_t>(std::clock()); }

// ---- Processes and system -------------------------------------------------------

uint64_t plat_os_process_id() { return static_cast<uint64_t>(getpid()); }

uint64_t plat_os_parent_process_id() { return static_cast<uint64_t>(getppid()); }

// The state letter of /proc/<pid>/stat (after the command name in parentheses),
// or 0 when it cannot be read.
static char process_state(uint32_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[512];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return 0;
    text[got] = 0;
    // The command name may itself hold ')', so the last one counts: in "42 (a) b) S 1" it is the
    // one before " S", and the letter two places on is the state.
    const char *close_paren = std::strrchr(text, ')');
    if (close_paren == nullptr || close_paren[1] != ' ')
        return 0;
    return close_paren[2];
}

// A zombie or dead process counts as not running, although its pid still answers kill. Whenever
// the answer is false, errno is ESRCH.
bool plat_os_process_is_running(uint32_t pid) {
    // kill takes 0 as the caller's own process group, and larger values would turn negative, which
    // also address groups.
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) {
        errno = ESRCH;
        return false;
    }
    // Signal 0 only tests for existence. EPERM means that the process exists but belongs to
    // someone else.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
        errno = ESRCH;
        return false;
    }
    // A state that cannot be read comes back as 0 and leaves the process counted as running.
    char state = process_state(pid);
    if (state == 'Z' || state == 'X') {
        errno = ESRCH;
        return false;
    }
    return true;
}

// Both signals can be caught or ignored by the target, so 0 means sent, not ended;
// `plat_os_wait_process_exit` does the waiting.
int plat_os_send_termination(uint32_t pid, bool hard) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX))
        return ESRCH;
    return kill(static_cast<pid_t>(pid), hard ? SIGTERM : SIGINT) == 0 ? 0 : errno;
}

void plat_os_wait_process_exit(uint32_t pid) {
    // A pidfd becomes readable when the process exits, a zombie included.
    long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd >= 0) {
        struct pollfd item = {static_cast<int>(fd), POLLIN, 0};
        while (poll(&item, 1, -1) < 0 && errno == EINTR) {
        }
        close(static_cast<int>(fd));
        return;
    }
    // Reached when no pidfd could be had, because the kernel lacks the call or the process is
    // already gone. It looks again every 10 ms, and pid 0 ends it at once.
    while (plat_os_process_is_running(pid))
        plat_os_sleep_ns(10000000);
}

// Runs the atexit handlers and static destructors and flushes stdio, so it does not belong in a
// signal handler.
void plat_os_exit(int status) { std::exit(status); }

int plat_os_host_name(char *buffer, size_t size) {
    if (size == 0)
        return EINVAL;
    if (gethostname(buffer, size) != 0) {
        // Kept in a local so that the error survives until the return, with `buffer` left as an
        // empty string.
        int error = errno;
        buffer[0] = 0;
        return error;
    }
    buffer[size - 1] = 0;
    return 0;
}

int plat_os_kernel_release(char *buffer, size_t size) {
    struct utsname names;
    if (uname(&names) != 0)
        return errno;
    std::snprintf(buffer, size, "%s", names.release);
    return 0;
}

// Only a hint: the thread may move to another CPU before the caller uses the number. A failure
// looks the same as CPU 0.
uint32_t plat_os_current_cpu() {
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<uint32_t>(cpu);
}

uint32_t plat_os_hardware_threads() {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1u : static_cast<uint32_t>(online);
}

// ---- Console -------------------------------------------------------------------

int plat_os_read_char() {
    // Unsigned, so that byte 0xFF is returned as 255 and not mixed up with -1, which stands for
    // end of input and for errors.
    unsigned char c;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got == 1)
            return c;
        if (got < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

// Both console functions below copy a whole termios to or from these bytes.
static_assert(sizeof(struct termios) <= sizeof(plat_os_console_state_t::bytes), "termios fits the saved state");

// When standard input is no terminal, `saved` is not filled, so restore only after this has
// answered true.
bool plat_os_console_echo_off(plat_os_console_state_t *saved) {
    struct termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
        return false;
    std::memcpy(saved->bytes, &mode, sizeof mode);
    // Only the echo goes; line editing and the interrupt keys keep working.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    return tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
}

void plat_os_console_restore(const plat_os_console_state_t *saved) {
    struct termios mode;
    std::memcpy(&mode, saved->bytes, sizeof mode);
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

// ---- Events --------------------------------------------------------------------

int plat_event_create() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// Adds one to the event's counter. Several sets before a wait merge into one: after three, a
// single read takes the value 3 and leaves 0.
int plat_event_set(int event) {
    uint64_t one = 1;
    for (;;) {
        ssize_t put = write(event, &one, sizeof one);
        if (put == static_cast<ssize_t>(sizeof one))
            return 0;
        if (put < 0 && errno == EINTR)
            continue;
        // A full counter is still set.
        return put < 0 && errno != EAGAIN ? errno : 0;
    }
}

void plat_event_close(int event) {
    if (event >= 0)
        close(event);
}

// Unlike the time of day, this clock does not jump when someone sets the system time, so deadlines
// built on it hold.
static int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Answers the index of a set event, -1 on timeout or -2 with errno. When several are set the
// lowest index wins, and with `auto_reset` only that one is cleared. A negative timeout waits
// without end, and 0 just looks.
int plat_event_wait(const int *events, size_t count, int64_t timeout_ms, bool auto_reset) {
    if (count == 0 || count > 4) {
        errno = EINVAL;
        return -2;
    }
    // Fixed once, so that interruptions and lost races below do not lengthen the wait.
    int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    struct pollfd items[4];
    for (;;) {
        for (size_t i = 0; i < count; ++i)
            items[i] = {events[i], POLLIN, 0};
        int wait_ms = -1;
        if (deadline >= 0) {
            int64_t left = deadline - monotonic_ms();
            if (left < 0)
                left = 0;
            // poll takes an int. A wait of 30 days, 2592000000 ms, is cut to 2147483647; poll then
            // reports a timeout, the deadline is found not yet reached, and the loop waits for the
            // rest.
            wait_ms = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
        }
        int ready = poll(items, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -2;
        }
        if (ready == 0) {
            if (deadline >= 0 && monotonic_ms() >= deadline)
                return -1;
            continue;
        }
        for (size_t i = 0; i < count; ++i) {
            if ((items[i].revents & (POLLERR | POLLNVAL)) != 0) {
                errno = EBADF;
                return -2;
            }
            if ((items[i].revents & POLLIN) == 0)
                continue;
            if (!auto_reset)
                return static_cast<int>(i);
            uint64_t value;
            // Events made by `plat_event_create` do not block, so a counter already emptied by
            // another thread fails here instead of hanging the wait.
            if (read(events[i], &value, sizeof value) == static_cast<ssize_t>(sizeof value))
                return static_cast<int>(i);
            // Another waiter took it first: keep waiting.
        }
    }
}

// ---- Signals as console events ------------------------------------------------------

namespace {

struct console_signal_t {
    int signal;
    uint32_t event;
};

// The position in this table is also the index into `previous_actions`.
constexpr console_signal_t CONSOLE_SIGNALS[] = {
    {SIGINT, PLAT_CONSOLE_INTERRUPT},
    {SIGQUIT, PLAT_CONSOLE_BREAK},
    {SIGHUP, PLAT_CONSOLE_CLOSE},
    {SIGTERM, PLAT_CONSOLE_SHUTDOWN},
};
constexpr size_t CONSOLE_SIGNAL_COUNT = sizeof CONSOLE_SIGNALS / sizeof CONSOLE_SIGNALS[0];

// Atomic because a signal may read it on one thread while another installs or removes the handler.
std::atomic<plat_console_handler_t> console_handler{nullptr};
struct sigaction previous_actions[CONSOLE_SIGNAL_COUNT];
// True exactly while `previous_actions` holds actions to put back. It is a plain bool, so install
// and remove must not run at the same time.
bool actions_saved = false;

// Runs in signal context, so the installed handler may only do what is async-signal-safe, such as
// `plat_event_set`. errno is put back because the interrupted code may be about to read it.
void on_console_signal(int signal) {
    int saved_errno = errno;
    plat_console_handler_t handler = console_handler.load();
    for (const console_signal_t &entry : CONSOLE_SIGNALS)
        if (entry.signal == signal && handler != nullptr)
            handler(entry.event);
    errno = saved_errno;
}

}  // namespace

// Refuses a second handler until the first is removed; otherwise the saved actions would be
// overwritten with our own.
bool plat_os_install_console_handler(plat_console_handler_t handler) {
    if (actions_saved)
        return false;
    // Stored before the first sigaction, so that a signal arriving right after it already finds
    // the handler.
    console_handler.store(handler);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_console_signal;
    // Restarts a blocking read the signal interrupted. poll and nanosleep still return EINTR,
    // which is why their loops check for it.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < CONSOLE_SIGNAL_COUNT; ++i) {
        if (sigaction(CONSOLE_SIGNALS[i].signal, &action, &previous_actions[i]) != 0) {
            // All or nothing: if the third signal fails, i is 2 and the actions of entries 0 and 1
            // are put back.
            for (size_t j = 0; j < i; ++j)
                sigaction(CONSOLE_SIGNALS[j].signal, &previous_actions[j], nullptr);
            console_handler.store(nullptr);
            return false;
        }
    }
    actions_saved = true;
    return true;
}

void plat_os_remove_console_handler() {
    if (!actions_saved)
        return;
    // The old actions return before the handler is cleared; a signal caught late finds nullptr,
    // which `on_console_signal` tolerates.
    for (size_t i = 0; i < CONSOLE_SIGNAL_COUNT; ++i)
        sigaction(CONSOLE_SIGNALS[i].signal, &previous_actions[i], nullptr);
    actions_saved = false;
    console_handler.store(nullptr);
}

// ---- Directory handles (registry store) --------------------------------------------

int plat_os_make_directories(const char *path, uint32_t mode) {
    size_t length = std::strlen(path);
    if (length == 0 || length >= PLAT_OS_PATH_MAX)
        return length == 0 ? ENOENT : ENAMETOOLONG;
    char prefix[PLAT_OS_PATH_MAX];
    std::memcpy(prefix, path, length + 1);
    // Cuts the path at each '/' and at its end. For "/a/b" it makes "/a" at i = 2 and "/a/b" at i
    // = 4; starting at 1 skips the root. Directories made before a failure stay.
    for (size_t i = 1; i <= length; ++i) {
        if (prefix[i] != '/' && prefix[i] != 0)
            continue;
        char kept = prefix[i];
        prefix[i] = 0;
        if (mkdir(prefix, static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
            return errno;
        prefix[i] = kept;
    }
    return 0;
}

int plat_os_dir_open(const char *path, int *fd) {
    *fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return *fd >= 0 ? 0 : errno;
}

int plat_os_dir_open_at(int dir, const char *name, bool create, int *fd) {
    *fd = -1;
    // A directory that already exists is accepted and keeps its own mode.
    if (create && mkdirat(dir, name, 0700) != 0 && errno != EEXIST)
        return errno;
    *fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd >= 0)
        return 0;
    // A symbolic link opened with O_NOFOLLOW | O_DIRECTORY: not a directory here.
    return errno == ELOOP ? ENOTDIR : errno;
}

int plat_os_dir_close(int fd) { return close(fd) == 0 ? 0 : errno; }

// Reads a whole regular file or fails: `*length` stays 0 on any error, although `buffer` may
// already hold part of the content.
int plat_os_file_read_at(int dir, const char *name, void *buffer, size_t size, size_t *length) {
    *length = 0;
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? EINVAL : errno;
    struct stat status;
    int error = fstat(fd, &status) != 0 ? errno : S_ISREG(status.st_mode) ? 0 : S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    if (error != 0) {
        close(fd);
        return error;
    }
    size_t total = 0;
    auto *out = static_cast<char *>(buffer);
    for (;;) {
        char spare;
        // With the buffer full, one more byte is asked for to tell an exact fit from a longer
        // file. With size 4, a 4-byte file then reads 0 and succeeds, while a 5-byte file reads 1
        // and gives EFBIG.
        ssize_t got = total < size ? read(fd, out + total, size - total) : read(fd, &spare, 1);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            close(fd);
            return error;
        }
        if (got == 0)
            break;
        if (total >= size) {
            close(fd);
            return EFBIG;
        }
        total += static_cast<size_t>(got);
    }
    close(fd);
    *length = total;
    return 0;
}

// write may take only part of the data, so it goes on from where the last call stopped.
static int write_all(int fd, const void *data, size_t length) {
    const auto *in = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t put = write(fd, in, length);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        in += put;
        length -= static_cast<size_t>(put);
    }
    return 0;
}

// Readers opening `name` see the old content or the new, never a half-written file, because the
// data is complete before the rename.
int plat_os_file_replace_at(int dir, const char *name, const void *data, size_t length) {
    char temporary[32];
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        uint32_t unique = 0;
        // Without random bytes the name comes from the pid and the attempt, so each retry still
        // tries a different one.
        if (getrandom(&unique, sizeof unique, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof unique))
            unique = static_cast<uint32_t>(getpid()) * 2654435761u + static_cast<uint32_t>(attempt);
        std::snprintf(temporary, sizeof temporary, ".reg-%08x.tmp", unique);
        // O_EXCL refuses a name already taken, which sends the loop to its next attempt; any other
        // error ends the call.
        fd = openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return errno;
    }
    if (fd < 0)
        return EEXIST;
    int error = write_all(fd, data, length);
    // The data must reach the disk before the rename, or a crash could leave `name` pointing at
    // missing content.
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && renameat(dir, temporary, dir, name) != 0)
        error = errno;
    if (error != 0) {
        unlinkat(dir, temporary, 0);
        return error;
    }
    // Asks for the rename itself to be stored. The new content is already visible, and the answer
    // is 0 whatever this gives.
    fsync(dir);
    return 0;
}

int plat_os_dir_each(int dir, bool (*visit)(void *context, const char *name, bool is_directory), void *context) {
    // Opening "." gives a separate read position, which dup would share with `dir`, so each call
    // lists from the start. Once fdopendir succeeds, closedir closes this descriptor too.
    int copy = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return errno;
    DIR *stream = fdopendir(copy);
    if (stream == nullptr) {
        int error = errno;
        close(copy);
        return error;
    }
    int error = 0;
    for (;;) {
        // readdir returns nullptr both at the end and on an error; only errno tells them apart.
        errno = 0;
        struct dirent *entry = readdir(stream);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        bool is_directory = entry->d_type == DT_DIR;
        // Some file systems do not report the type. A link is not followed, and an entry that
        // cannot be examined counts as no directory.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status;
            is_directory = fstatat(dir, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        }
        // A false from `visit` ends the listing early with result 0. The name lives in the
        // stream's storage, so `visit` must copy it to keep it.
        if (!visit(context, entry->d_name, is_directory))
            break;
    }
    closedir(stream);
    return error;
}

// `directory` must match what the entry is, and a directory has to be empty. A symbolic link is
// removed itself, not its target.
int plat_os_remove_at(int dir, const char *name, bool directory) {
    return unlinkat(dir, name, directory ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}
