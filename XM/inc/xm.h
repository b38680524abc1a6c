// XM library core: error codes and their names, the library's logging with its hook
// into the daemon's log, and the socket options that the daemon's configuration sets.
//
// Options, debug switches and the log hook are process-wide values written once at
// start-up, before any connection exists, and only read afterwards; every function
// here may be called from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>

// ---------------------------------------------------------------------------------
// Error codes: negative ints in four families. The FILE and PCACHE families and the
// codes the transport never produces exist only as names.

inline constexpr int FILE_ERR_NOMEM = -501;
inline constexpr int FILE_ERR_OPEN = -502;
inline constexpr int FILE_ERR_STAT = -503;
inline constexpr int FILE_ERR_NOTFILE = -504;
inline constexpr int FILE_ERR_NOFILE = -505;
inline constexpr int FILE_ERR_AOPEN = -506;
inline constexpr int FILE_ERR_IO = -507;
inline constexpr int FILE_ERR_AIO = -508;
inline constexpr int FILE_ERR_HDRIO = -509;
inline constexpr int FILE_ERR_DELETE = -510;
inline constexpr int FILE_ERR_NOSPC = -511;

inline constexpr int PCACHE_ERR_NOMEM = -601;
inline constexpr int PCACHE_ERR_NOPAGE = -602;
inline constexpr int PCACHE_ERR_PGSTATE = -603;

inline constexpr int XCOMM_ERR_NOMEM = -701;
inline constexpr int XCOMM_ERR_ENDP = -702;
inline constexpr int XCOMM_ERR_SOCKET = -703;
inline constexpr int XCOMM_ERR_SOCKOPT = -704;
inline constexpr int XCOMM_ERR_BIND = -705;
inline constexpr int XCOMM_ERR_NAME = -706;
inline constexpr int XCOMM_ERR_CONN = -707;
inline constexpr int XCOMM_ERR_LISTEN = -708;
inline constexpr int XCOMM_ERR_BADSEL = -709;
inline constexpr int XCOMM_ERR_INTR = -710;
inline constexpr int XCOMM_ERR_TIMEOUT = -711;
inline constexpr int XCOMM_ERR_NOCONN = -712;
inline constexpr int XCOMM_ERR_FD = -713;
inline constexpr int XCOMM_ERR_BUSY = -714;
inline constexpr int XCOMM_ERR_BADMSG = -715;
inline constexpr int XCOMM_ERR_NOSUP = -716;
inline constexpr int XCOMM_ERR_SEQ = -717;
inline constexpr int XCOMM_ERR_NOMSG = -718;
inline constexpr int XCOMM_ERR_ACCEPT = -719;
inline constexpr int XCOMM_ERR_SEND = -720;
inline constexpr int XCOMM_ERR_RCV = -721;
inline constexpr int XCOMM_ERR_AUTH = -722;
inline constexpr int XCOMM_ERR_DROPPED = -723;
inline constexpr int XCOMM_ERR_NEGOTIATE = -724;
inline constexpr int XCOMM_ERR_VERSION = -725;
inline constexpr int XCOMM_ERR_DOS_ATTACK = -726;
inline constexpr int XCOMM_ERR_PARTIAL_WRITE = -727;
inline constexpr int XCOMM_ERR_THROTTLE = -728;
inline constexpr int XCOMM_ERR_CONN_REFUSED = -729;
inline constexpr int XCOMM_ERR_CLOSED = -730;

inline constexpr int XM_ERR_NOMEM = -801;
inline constexpr int XM_ERR_AIO = -802;
inline constexpr int XM_ERR_NOPAGE = -803;
inline constexpr int XM_ERR_NOMSG = -804;
inline constexpr int XM_ERR_UNKNOWN = -805;
inline constexpr int XM_ERR_NOFILES = -806;
inline constexpr int XM_ERR_BADFILE = -807;
inline constexpr int XM_ERR_BADMSG = -808;
inline constexpr int XM_ERR_PAGESZ = -809;
inline constexpr int XM_ERR_NOSESS = -810;
inline constexpr int XM_ERR_PERM = -811;
inline constexpr int XM_ERR_NOSPC = -812;
inline constexpr int XM_ERR_INVALID_LEN = -813;
inline constexpr int XM_ERR_INVALID_ARGS = -814;

// Returns the name of an error code ("XCOMM_ERR_BUSY" for -714); a positive code gets the
// C library's text for that errno value; 0, -1 to -500 and unknown codes give "undefined".
// The text stays valid until the calling thread's next call. Thread-safe.
const char *xm_error_name(int code);

// ---------------------------------------------------------------------------------
// Logging. Levels are those of the daemon log.

inline constexpr int XM_LEVEL_ERROR = 3;
inline constexpr int XM_LEVEL_WARNING = 4;
inline constexpr int XM_LEVEL_NOTICE = 5;
inline constexpr int XM_LEVEL_INFO = 6;
inline constexpr int XM_LEVEL_DEBUG = 7;
inline constexpr int XM_LEVEL_TRACE = 8;

// Severity classes of xm_log: warning, error, notice, fatal (logged as error).
inline constexpr int XM_SEV_WARNING = 0;
inline constexpr int XM_SEV_ERROR = 1;
inline constexpr int XM_SEV_NOTICE = 2;
inline constexpr int XM_SEV_FATAL = 3;

// The daemon's log callback: (user data, level, source file, line, format, values). The XM
// library always calls it with the format "%s" and one preformatted text. The same type
// serves the ost_mi session's log callback.
typedef void (*xm_log_callback_t)(void *user_data, int level, const char *file, int line,
                                  const char *format, ...);

// The library's internal log function (installed by xm_log_open).
typedef void (*xm_log_fn_t)(int level, const char *file, int line, const char *format,
                            va_list args);

// Sets the verbosity (7 or more turns debug on; 8 or more also detailed debug and trace
// threshold 1) and stores the callback (may be null: no output), installing the forwarder
// as the log function. Returns 0 or the code of xm_log_open.
int xm_log_init(int verbosity, xm_log_callback_t callback);

// Stores the log function; both file names must be null (XM_ERR_INVALID_ARGS otherwise).
int xm_log_open(const char *log_file, const char *out_file, xm_log_fn_t log_fn);

// State of the switches, so that callers skip formatting lines that go nowhere.
bool xm_debug_on();
bool xm_debug2_on();
int xm_trace_threshold();

// Level 7, only while debug is on.
void xm_log_debug(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Severity class 0..3 (XM_SEV_...) mapped to levels 4, 3, 5, 3; always.
void xm_log(int severity, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// Level 6; always.
void xm_log_info(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Level 7; always: callers call it only while xm_debug2_on().
void xm_log_debug2(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Level 8 while the trace threshold is set and not below `threshold`.
void xm_log_trace(int threshold, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// A log source that carries the user data handed back to the callback.
struct xm_session {
    void *user_data;
};
typedef struct xm_session xm_session_t;

// Formats into 1024 bytes (longer text cut) and calls the stored callback with the
// session's user data (null without a session); nothing while no callback is stored.
void xm_session_log(const xm_session_t *session, const char *file, int line, int level,
                    const char *format, ...) __attribute__((format(printf, 5, 6)));

#define XM_LOG_DEBUG(...)                                   \
    do {                                                    \
        if (xm_debug_on()) xm_log_debug(__FILE__, __LINE__, __VA_ARGS__); \
    } while (0)
#define XM_LOG_DEBUG2(...)                                  \
    do {                                                    \
        if (xm_debug2_on()) xm_log_debug2(__FILE__, __LINE__, __VA_ARGS__); \
    } while (0)
#define XM_LOG_TRACE(threshold, ...) xm_log_trace((threshold), __FILE__, __LINE__, __VA_ARGS__)
#define XM_LOG_INFO(...) xm_log_info(__FILE__, __LINE__, __VA_ARGS__)
#define XM_LOG_NOTICE(...) xm_log(XM_SEV_NOTICE, __FILE__, __LINE__, __VA_ARGS__)
#define XM_LOG_WARN(...) xm_log(XM_SEV_WARNING, __FILE__, __LINE__, __VA_ARGS__)
#define XM_LOG_ERR(...) xm_log(XM_SEV_ERROR, __FILE__, __LINE__, __VA_ARGS__)

// ---------------------------------------------------------------------------------
// Options, one int each.

inline constexpr int XM_OPT_RCVBUF = 1;     // SO_RCVBUF bytes; default 5242880; 0 = leave
inline constexpr int XM_OPT_SNDBUF = 2;     // SO_SNDBUF bytes; default 2097152; 0 = leave
inline constexpr int XM_OPT_NODELAY = 3;    // TCP_NODELAY 0/1; default -1 = leave
inline constexpr int XM_OPT_KEEPIDLE = 4;   // keep-alive time, ms; default -1
inline constexpr int XM_OPT_KEEPCNT = 5;    // keep-alive probe count; default -1
inline constexpr int XM_OPT_KEEPINTVL = 6;  // keep-alive interval, ms; default -1
// Seconds a client waits for the negotiation reply, the TLS handshake and each MI reply before
// it closes the connection; default 120; values below 1 are refused.
inline constexpr int XM_OPT_REPLY_TIMEOUT = 7;

// Stores option `id` (1..7) from a 4-byte int at `value` (id 3 stored as 0 or 1).
// Returns 0, or XM_ERR_INVALID_LEN for a size other than 4, an unknown id or a reply time
// limit below 1.
int xm_set_option(int id, const void *value, int size);

// Returns the stored value of option `id` (1..7); -1 for an unknown id.
int xm_get_option(int id);

// Stored settings that nothing else reads (defaults 0 and 16).
void xm_set_data_checksums(int flag);
int xm_data_checksums();
void xm_set_read_ahead_size(int size);
int xm_read_ahead_size();
