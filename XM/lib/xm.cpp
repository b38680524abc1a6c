// XM library core: error names, logging switches and hook, socket options.
#include "xm.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Turns error codes into names, passes log messages to one callback and holds the library's
// options. A negative code is looked up in the name tables by its distance from a family's first
// code. xm_log_init sets the switches and installs forward as the log function; the xm_log
// functions then go through emit to forward, which formats the text and calls the callback.
// xm_session_log calls the callback directly. Messages are dropped while no callback is stored for
// these paths.
const char *const kFileNames[] = {
    "FILE_ERR_NOMEM", "FILE_ERR_OPEN", "FILE_ERR_STAT",  "FILE_ERR_NOTFILE",
    "FILE_ERR_NOFILE", "FILE_ERR_AOPEN", "FILE_ERR_IO",  "FILE_ERR_AIO",
    "FILE_ERR_HDRIO", "FILE_ERR_DELETE", "FILE_ERR_NOSPC",
};

const char *const kPcacheNames[] = {
    "PCACHE_ERR_NOMEM", "PCACHE_ERR_NOPAGE", "PCACHE_ERR_PGSTATE",
};

const char *const kXcommNames[] = {
    "XCOMM_ERR_NOMEM",     "XCOMM_ERR_ENDP",          "XCOMM_ERR_SOCKET",
    "XCOMM_ERR_SOCKOPT",   "XCOMM_ERR_BIND",          "XCOMM_ERR_NAME",
    "XCOMM_ERR_CONN",      "XCOMM_ERR_LISTEN",        "XCOMM_ERR_BADSEL",
    "XCOMM_ERR_INTR",      "XCOMM_ERR_TIMEOUT",       "XCOMM_ERR_NOCONN",
    "XCOMM_ERR_FD",        "XCOMM_ERR_BUSY",          "XCOMM_ERR_BADMSG",
    "XCOMM_ERR_NOSUP",     "XCOMM_ERR_SEQ",           "XCOMM_ERR_NOMSG",
    "XCOMM_ERR_ACCEPT",    "XCOMM_ERR_SEND",          "XCOMM_ERR_RCV",
    "XCOMM_ERR_AUTH",      "XCOMM_ERR_DROPPED",       "XCOMM_ERR_NEGOTIATE",
    "XCOMM_ERR_VERSION",   "XCOMM_ERR_DOS_ATTACK",    "XCOMM_ERR_PARTIAL_WRITE",
    "XCOMM_ERR_THROTTLE",  "XCOMM_ERR_CONN_REFUSED",  "XCOMM_ERR_CLOSED",
};

const char *const kXmNames[] = {
    "XM_ERR_NOMEM",   "XM_ERR_AIO",    "XM_ERR_NOPAGE",      "XM_ERR_NOMSG",
    "XM_ERR_UNKNOWN", "XM_ERR_NOFILES", "XM_ERR_BADFILE",    "XM_ERR_BADMSG",
    "XM_ERR_PAGESZ",  "XM_ERR_NOSESS", "XM_ERR_PERM",        "XM_ERR_NOSPC",
    "XM_ERR_INVALID_LEN", "XM_ERR_INVALID_ARGS",
};

// Codes count downwards from `first`: names[i] belongs to code first - i. With first -701,
// names[2] is the name of -703.
struct Family {
    int first;  // the family's first code, e.g. -701
    const char *const *names;
    int count;
};

template <size_t N>
constexpr Family family(int first, const char *const (&names)[N]) {
    return Family{first, names, static_cast<int>(N)};
}

const Family kFamilies[] = {
    family(FILE_ERR_NOMEM, kFileNames),
    family(PCACHE_ERR_NOMEM, kPcacheNames),
    family(XCOMM_ERR_NOMEM, kXcommNames),
    family(XM_ERR_NOMEM, kXmNames),
};

// The number of names has to equal the span of codes: for -701 to -703 that is 1 + 703 - 701 = 3.
// Only the number is checked, so the names must be kept in code order by hand.
static_assert(sizeof(kFileNames) / sizeof(kFileNames[0]) == 1 - FILE_ERR_NOSPC + FILE_ERR_NOMEM);
static_assert(sizeof(kXcommNames) / sizeof(kXcommNames[0]) ==
              1 - XCOMM_ERR_CLOSED + XCOMM_ERR_NOMEM);
static_assert(sizeof(kXmNames) / sizeof(kXmNames[0]) == 1 - XM_ERR_INVALID_ARGS + XM_ERR_NOMEM);

// Process-wide state, written at start-up and read afterwards; atomics keep concurrent
// readers well defined.
std::atomic<bool> g_debug{false};
std::atomic<bool> g_debug2{false};
std::atomic<int> g_trace{0};
std::atomic<xm_log_callback_t> g_callback{nullptr};
std::atomic<xm_log_fn_t> g_log_fn{nullptr};

// Indexed by option id, so the defaults stand in id order; xm_set_option and xm_get_option check
// the id before they index.
std::atomic<int> g_options[8] = {0, 5242880, 2097152, -1, -1, -1, -1, 120};
std::atomic<int> g_data_checksums{0};
std::atomic<int> g_read_ahead_size{16};

constexpr size_t kLogBuffer = 1024;

// Formats into 1024 bytes and hands the text to the stored callback.
void forward(int level, const char *file, int line, const char *format, va_list args) {
    xm_log_callback_t cb = g_callback.load(std::memory_order_acquire);
    if (cb == nullptr) return;
    char text[kLogBuffer];
    std::vsnprintf(text, sizeof text, format, args);  // cuts longer text
    // The text goes through "%s" so that a percent sign in it is not read as a format again. The
    // first argument is null because no session is known here.
    cb(nullptr, level, file, line, "%s", text);
}

void emit(int level, const char *file, int line, const char *format, va_list args) {
    xm_log_fn_t fn = g_log_fn.load(std::memory_order_acquire);
    if (fn != nullptr) fn(level, file, line, format, args);
}

}  // namespace

// Positive codes are errno values; their text may sit in a per-thread buffer that the next such
// call on the same thread overwrites. Zero ends as "undefined", like a negative code outside the
// families.
const char *xm_error_name(int code) {
    if (code > 0) {
        thread_local char text[256];
        // GNU strerror_r returns the text, which may or may not be our buffer.
        return strerror_r(code, text, sizeof text);
    }
    for (const Family &f : kFamilies) {
        int index = f.first - code;
        if (index >= 0 && index < f.count) return f.names[index];
    }
    return "undefined";
}

int xm_log_init(int verbosity, xm_log_callback_t callback) {
    // Set once at start-up, from all-off: the switches follow the verbosity.
    g_debug = verbosity >= 7;
    g_debug2 = verbosity >= 8;
    g_trace = verbosity >= 8 ? 1 : 0;
    // Stored before xm_log_open publishes forward: a thread that loads forward with acquire then
    // also sees this callback, not the null from before.
    g_callback.store(callback, std::memory_order_release);
    return xm_log_open(nullptr, nullptr, forward);
}

int xm_log_open(const char *log_file, const char *out_file, xm_log_fn_t log_fn) {
    // Output to files is refused, and the log function set earlier stays in place.
    if (log_file != nullptr || out_file != nullptr) return XM_ERR_INVALID_ARGS;
    g_log_fn.store(log_fn, std::memory_order_release);
    return 0;
}

bool xm_debug_on() { return g_debug.load(std::memory_order_relaxed); }
bool xm_debug2_on() { return g_debug2.load(std::memory_order_relaxed); }
int xm_trace_threshold() { return g_trace.load(std::memory_order_relaxed); }

void xm_log_debug(const char *file, int line, const char *format, ...) {
    if (!xm_debug_on()) return;
    va_list args;
    va_start(args, format);
    emit(XM_LEVEL_DEBUG, file, line, format, args);
    va_end(args);
}

void xm_log(int severity, const char *file, int line, const char *format, ...) {
    // A severity other than warning or notice goes out as an error.
    int level = XM_LEVEL_ERROR;
    if (severity == XM_SEV_WARNING) level = XM_LEVEL_WARNING;
    else if (severity == XM_SEV_NOTICE) level = XM_LEVEL_NOTICE;
    va_list args;
    va_start(args, format);
    emit(level, file, line, format, args);
    va_end(args);
}

void xm_log_info(const char *file, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    emit(XM_LEVEL_INFO, file, line, format, args);
    va_end(args);
}

// Tests no switch itself, unlike xm_log_debug, and goes out at the same debug level.
void xm_log_debug2(const char *file, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    emit(XM_LEVEL_DEBUG, file, line, format, args);
    va_end(args);
}

void xm_log_trace(int threshold, const char *file, int line, const char *format, ...) {
    // Read once, so both tests see the same value. Zero turns tracing off whatever the threshold;
    // at 1, thresholds up to 1 pass.
    int trace = xm_trace_threshold();
    if (trace == 0 || trace < threshold) return;
    va_list args;
    va_start(args, format);
    emit(XM_LEVEL_TRACE, file, line, format, args);
    va_end(args);
}

void xm_session_log(const xm_session_t *session, const char *file, int line, int level,
                    const char *format, ...) {
    // Goes past g_log_fn, because a log function has no parameter for the session's user_data.
    xm_log_callback_t cb = g_callback.load(std::memory_order_acquire);
    if (cb == nullptr) return;
    char text[kLogBuffer];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    cb(session != nullptr ? session->user_data : nullptr, level, file, line, "%s", text);
}

int xm_set_option(int id, const void *value, int size) {
    // Stays 0 when size or value is unusable, so the message below, written before the checks,
    // then shows val=0.
    int v = 0;
    if (size == static_cast<int>(sizeof v) && value != nullptr) std::memcpy(&v, value, sizeof v);
    xm_log_info(__FILE__, __LINE__, "opt=%d, val=%d\n", id, v);
    if (size != static_cast<int>(sizeof v) || value == nullptr) {
        xm_log(XM_SEV_ERROR, __FILE__, __LINE__, "valsize=%d, not supported\n", size);
        return XM_ERR_INVALID_LEN;
    }
    if (id < XM_OPT_RCVBUF || id > XM_OPT_REPLY_TIMEOUT || (id == XM_OPT_REPLY_TIMEOUT && v < 1)) {
        xm_log(XM_SEV_ERROR, __FILE__, __LINE__, "opt=%d, not supported\n", id);
        return XM_ERR_INVALID_LEN;
    }
    // Folded to 0 or 1, so a value of 5 reads back as 1.
    if (id == XM_OPT_NODELAY) v = v != 0 ? 1 : 0;
    g_options[id].store(v, std::memory_order_relaxed);
    return 0;
}

int xm_get_option(int id) {
    // -1 can also be a stored value, so the result alone does not tell an unknown id from an
    // option set to -1.
    if (id < XM_OPT_RCVBUF || id > XM_OPT_REPLY_TIMEOUT) return -1;
    return g_options[id].load(std::memory_order_relaxed);
}

void xm_set_data_checksums(int flag) { g_data_checksums = flag; }
int xm_data_checksums() { return g_data_checksums; }
void xm_set_read_ahead_size(int size) { g_read_ahead_size = size; }
int xm_read_ahead_size() { return g_read_ahead_size; }
