// The daemon's directories, plug-in configuration file and settings.
#include "pgnconfig.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "com_util.h"
#include "pgnracache.h"
#include "xcomm_ssl.h"
#include "xm.h"

namespace {

// Finds the daemon's directories, opens its log and loads the plug-in configuration file into one
// shared settings object. Setup opens the logger first, so that bad lines can be reported, then
// parses the file line by line: a key is looked up in a table and its value checked and stored.
// Once the file is read, the settings are pushed to the logger, the xm library and the TLS layer.
// Settings changed later through the mutable accessor reach those only when setup runs again.
pgn_settings_t g_settings;

#define CONF_LOG(logger, level, ...) pgn_log((level), __FILE__, __LINE__, (logger), __VA_ARGS__)

// The XDG variable is used exactly as set; only if it is missing is the default path put below
// HOME. With HOME=/home/u and no XDG_DATA_HOME, the data directory is /home/u/.local/share. Throws
// if neither variable is set.
std::string env_or_home(const char *xdg, const char *below_home) {
    if (const char *v = std::getenv(xdg); v != nullptr) return v;
    if (const char *home = std::getenv("HOME"); home != nullptr) return std::string(home) + below_home;
    throw std::runtime_error("Unable to determine the home directory");
}

// A name's position is its numeric log level, "ERROR" being 3 and "DEBUG" 7, so the order must not
// change.
constexpr const char *kLevelNames[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING",
                                       "NOTICE",    "INFO",  "DEBUG",    "TRACE", "TRACE1"};

// Compares whole names, ignoring case. An unknown name gives -1, which apply() takes as "leave the
// logger's level alone".
int level_from_name(const std::string &value) {
    for (int i = 0; i < int(std::size(kLevelNames)); i++) {
        if (strcasecmp(value.c_str(), kLevelNames[i]) == 0) return i;
    }
    return -1;
}

// Cache sizes are given in MiB: negative ignored, 0..30 taken, more capped at 30 MiB.
void set_cache_size(int *setting, int mib) {
    // Values above 30 are cut before the multiplication, so the largest product is 31457280 and an
    // int cannot overflow.
    if (mib < 0) return;
    *setting = (mib > 30 ? 30 : mib) * 1048576;
}

// A keep-alive value in [1, max]; anything else logs the invalid-value line.
void set_ranged(pgn_logger_t *logger, int *setting, int value, int max, const char *key) {
    // A rejected value leaves the setting as it was, whether that is the default or the value of
    // an earlier line.
    if (value >= 1 && value <= max) {
        *setting = value;
    } else {
        CONF_LOG(logger, PGN_LOG_ERROR, "%s: %s has invalid value, ignoring.\n", "ost_parse_line", key);
    }
}

// A new setting needs an enumerator here, a row in kKeys and a case in store(). Silent is shared
// by names that are accepted without any effect or message.
enum class Key {
    DebugLevel, OpdupTimeout, IoPath, OpdupMbytes, LogLimit, LogFileLimit, WriteCacheSize,
    ReadCacheSize, CacheMemoryLimitMb, ServerReadBuffered, CompDataChecksums, DataConnectionBusyTimeout,
    ServerEncryption, EncryptionRequired, TcpRcvbuf, TcpSndbuf, XmcReadAheadSizeMb,
    ReconnectAllowed, TcpNodelay, UsePoll, AdminAlertTime, LegacyBackupOpt, AdminAlertLimit,
    TcpKeepidle, TcpKeepcnt, TcpKeepintvl, PathOptimizationBlacklist, PathOptimizationProbeTimeoutMs,
    MiReplyTimeout, TlsVerifyHostname, PasswordKeyFile, StorageBuiltinPasswords, WriteBehindBackground,
    ReadAheadPrefetch, ReadAheadSecondConnection, ReadAheadThirdConnection, ReadRandomConnections,
    StorageConnectionPool, StorageSessionPerBlob, StorageConnectTimeoutMs,
    StorageReadIdleTimeoutMs, AttributeTimeoutMs, Silent,
};

struct KeyRow {
    const char *name;
    Key key;
};

// Compared in this order, a key matching the first name it begins with. The newer keys come
// before the silently accepted names, one of which ("PASSWORD") PASSWORD_KEY_FILE begins with.
constexpr KeyRow kKeys[] = {
    {"DEBUG_LEVEL", Key::DebugLevel},
    {"OPDUP_TIMEOUT", Key::OpdupTimeout},
    {"IO_PATH", Key::IoPath},
    {"OPDUP_MBYTES", Key::OpdupMbytes},
    {"LOG_LIMIT", Key::LogLimit},
    {"LOG_FILE_LIMIT", Key::LogFileLimit},
    {"WRITE_CACHE_SIZE", Key::WriteCacheSize},
    {"READ_CACHE_SIZE", Key::ReadCacheSize},
    {"CACHE_MEMORY_LIMIT_MB", Key::CacheMemoryLimitMb},
    {"SERVER_READ_BUFFERED", Key::ServerReadBuffered},
    {"COMP_DATA_CHECKSUMS", Key::CompDataChecksums},
    {"DATA_CONNECTION_BUSY_TIMEOUT", Key::DataConnectionBusyTimeout},
    {"SERVER_ENCRYPTION", Key::ServerEncryption},
    {"ENCRYPTION_REQUIRED", Key::EncryptionRequired},
    {"TCP_RCVBUF", Key::TcpRcvbuf},
    {"TCP_SNDBUF", Key::TcpSndbuf},
    {"XMC_READ_AHEAD_SIZE_MB", Key::XmcReadAheadSizeMb},
    {"RECONNECT_ALLOWED", Key::ReconnectAllowed},
    {"TCP_NODELAY", Key::TcpNodelay},
    {"USE_POLL", Key::UsePoll},
    {"ADMIN_ALERT_TIME", Key::AdminAlertTime},
    {"LEGACY_BACKUP_OPT", Key::LegacyBackupOpt},
    {"ADMIN_ALERT_LIMIT", Key::AdminAlertLimit},
    {"TCP_KEEPIDLE", Key::TcpKeepidle},
    {"TCP_KEEPCNT", Key::TcpKeepcnt},
    {"TCP_KEEPINTVL", Key::TcpKeepintvl},
    {"PATH_OPTIMIZATION_BLACKLIST", Key::PathOptimizationBlacklist},
    {"PATH_OPTIMIZATION_PROBE_TIMEOUT_MS", Key::PathOptimizationProbeTimeoutMs},
    {"MI_REPLY_TIMEOUT", Key::MiReplyTimeout},
    {"TLS_VERIFY_HOSTNAME", Key::TlsVerifyHostname},
    {"PASSWORD_KEY_FILE", Key::PasswordKeyFile},
    {"STORAGE_BUILTIN_PASSWORDS", Key::StorageBuiltinPasswords},
    {"WRITE_BEHIND_BACKGROUND", Key::WriteBehindBackground},
    {"READ_AHEAD_PREFETCH", Key::ReadAheadPrefetch},
    {"READ_AHEAD_SECOND_CONNECTION", Key::ReadAheadSecondConnection},
    {"READ_AHEAD_THIRD_CONNECTION", Key::ReadAheadThirdConnection},
    {"READ_RANDOM_CONNECTIONS", Key::ReadRandomConnections},
    {"STORAGE_CONNECTION_POOL", Key::StorageConnectionPool},
    {"STORAGE_SESSION_PER_BLOB", Key::StorageSessionPerBlob},
    {"STORAGE_CONNECT_TIMEOUT_MS", Key::StorageConnectTimeoutMs},
    {"STORAGE_READ_IDLE_TIMEOUT_MS", Key::StorageReadIdleTimeoutMs},
    {"ATTRIBUTE_TIMEOUT_MS", Key::AttributeTimeoutMs},
    {"LOG_LEVEL", Key::Silent},
    {"LOG_PATH", Key::Silent},
    {"LOG_NAME", Key::Silent},
    {"LOG_TIMEOUT", Key::Silent},
    {"WSA_MAJOR_VERSION", Key::Silent},
    {"WSA_MINOR_VERSION", Key::Silent},
    {"MNT_TIMEOUT", Key::Silent},
    {"LOG_DIRECTORY", Key::Silent},
    {"REMOTE", Key::Silent},
    {"USERNAME", Key::Silent},
    {"PASSWORD", Key::Silent},
    {"TLS_CREDENTIALS", Key::Silent},
    {"LOG_SOURCE_DB_OVERRIDE", Key::Silent},
    {"DB_INSTANCE_OVERRIDE", Key::Silent},
    {"SERVER_ID_GLOBAL_OVERRIDE", Key::Silent},
    {"SERVER_ID_RESTORE_OVERRIDE", Key::Silent},
};

// Matches by prefix and by case. The key arrives with any spaces before the '=', so "TCP_NODELAY "
// still finds its row. Returns null if no name fits.
const KeyRow *find_key(const std::string &key) {
    for (const auto &row : kKeys) {
        // compare() looks at no more characters than the key has, so a key shorter than the name,
        // or an empty one, does not match.
        if (key.compare(0, std::strlen(row.name), row.name) == 0) return &row;
    }
    return nullptr;
}

// Checks one value and puts it into g_settings. Out-of-range numbers are dropped, some silently
// and some with a log line, and a key given twice generally ends with its last accepted value.
void store(pgn_logger_t *logger, const KeyRow &row, const std::string &value) {
    pgn_settings_t &s = g_settings;
    // Text that does not start with a number gives 0, so for the on/off settings tested with n !=
    // 0 a word such as "yes" means off.
    const int n = std::atoi(value.c_str());
    switch (row.key) {
    case Key::DebugLevel: s.debug_level = level_from_name(value); break;
    case Key::IoPath: pgn_check_io_path(logger, value.c_str()); break;
    case Key::LogLimit:
        // Limits up to 32767 are ignored without a message, and the previous limit stays.
        if (n > 32767) s.log_limit = n;
        break;
    case Key::LogFileLimit:
        if (n > 0) s.log_file_limit = n;
        break;
    case Key::WriteCacheSize: set_cache_size(&s.write_cache_size, n); break;
    case Key::ReadCacheSize: set_cache_size(&s.read_cache_size, n); break;
    case Key::CacheMemoryLimitMb: set_ranged(logger, &s.cache_memory_limit_mb, n, 1 << 20, row.name); break;
    case Key::ServerReadBuffered: s.server_read_buffered = n != 0; break;
    // Can only switch checksums on; a later line with 0 does not undo it.
    case Key::CompDataChecksums:
        if (n > 0) s.comp_data_checksums = 1;
        break;
    case Key::DataConnectionBusyTimeout:
        if (n >= 0) s.data_connection_busy_timeout = n;
        break;
    // The socket options are stored unchecked, because set_xm_option() later skips negative
    // values.
    case Key::TcpRcvbuf: s.tcp_rcvbuf = n; break;
    case Key::TcpSndbuf: s.tcp_sndbuf = n; break;
    case Key::TcpNodelay: s.tcp_nodelay = n; break;
    case Key::XmcReadAheadSizeMb:
        if (n >= 0 && n <= 32) s.xmc_read_ahead_size_mb = n;
        break;
    case Key::ReconnectAllowed:
    case Key::UsePoll:
        CONF_LOG(logger, PGN_LOG_WARNING, "Ignoring obsolete parameter \"%s\".\n", row.name);
        break;
    case Key::AdminAlertTime: s.admin_alert_time = n; break;
    case Key::AdminAlertLimit: s.admin_alert_limit = n; break;
    case Key::TcpKeepidle: set_ranged(logger, &s.tcp_keepidle, n, 276446, row.name); break;
    case Key::TcpKeepcnt: set_ranged(logger, &s.tcp_keepcnt, n, 1215752191, row.name); break;
    case Key::TcpKeepintvl: set_ranged(logger, &s.tcp_keepintvl, n, 276446, row.name); break;
    case Key::PathOptimizationBlacklist: pgn_parse_server_blacklist(value); break;
    case Key::PathOptimizationProbeTimeoutMs: pgn_parse_probe_timeout(value); break;
    case Key::MiReplyTimeout: set_ranged(logger, &s.mi_reply_timeout, n, INT_MAX, row.name); break;
    case Key::TlsVerifyHostname: s.tls_verify_hostname = n != 0; break;
    case Key::PasswordKeyFile: s.password_key_file = value; break;
    case Key::StorageBuiltinPasswords: s.storage_builtin_passwords = n != 0; break;
    case Key::WriteBehindBackground: s.write_behind_background = n != 0; break;
    case Key::ReadAheadPrefetch: s.read_ahead_prefetch = n != 0; break;
    case Key::ReadAheadSecondConnection: s.read_ahead_second_connection = n != 0; break;
    case Key::ReadAheadThirdConnection: s.read_ahead_third_connection = n != 0; break;
    case Key::ReadRandomConnections:
        // 0 is handled apart because set_ranged() accepts nothing below 1.
        if (n == 0) s.read_random_connections = 0;
        else set_ranged(logger, &s.read_random_connections, n, int(PGNRACACHE_RANDOM_BACK_ENDS) - 2, row.name);
        break;
    case Key::StorageConnectionPool:
        if (n == 0) s.storage_connection_pool = 0;  // no reuse
        else set_ranged(logger, &s.storage_connection_pool, n, 64, row.name);
        break;
    case Key::StorageSessionPerBlob: s.storage_session_per_blob = n != 0; break;
    case Key::StorageConnectTimeoutMs:  // 0: no limit
        if (n == 0) s.storage_connect_timeout_ms = 0;
        else set_ranged(logger, &s.storage_connect_timeout_ms, n, INT_MAX, row.name);
        break;
    case Key::StorageReadIdleTimeoutMs:  // 0: no limit
        if (n == 0) s.storage_read_idle_timeout_ms = 0;
        else set_ranged(logger, &s.storage_read_idle_timeout_ms, n, INT_MAX, row.name);
        break;
    case Key::AttributeTimeoutMs: {  // 0 (nothing kept) to a day, digits only
        char *end = nullptr;
        errno = 0;
        // strtoll() would also take leading blanks, a sign or trailing text, so the checks below
        // demand a digit first and nothing after the number. "500" is stored, while "-5", "+5",
        // "500ms" and an empty value are logged and ignored. The limit of 86400000 also keeps the
        // cast to int in range.
        const long long ms = std::strtoll(value.c_str(), &end, 10);
        if (std::isdigit(static_cast<unsigned char>(value[0])) && *end == '\0' && errno == 0 && ms <= 86400000)
            s.attribute_timeout_ms = int(ms);
        else
            CONF_LOG(logger, PGN_LOG_ERROR, "%s: %s has invalid value, ignoring.\n", "ost_parse_line", row.name);
        break;
    }
    // These names are recognised so that they do not count as invalid options, but their values
    // are not used.
    case Key::OpdupTimeout:
    case Key::OpdupMbytes:
    case Key::ServerEncryption:
    case Key::EncryptionRequired:
    case Key::LegacyBackupOpt:
    case Key::Silent:
        break;
    }
}

// A negative value means "not configured" and leaves the library's own setting in place; 0 is
// passed on.
void set_xm_option(int id, int value) {
    if (value >= 0) xm_set_option(id, &value, sizeof value);
}

// Pushes the stored settings to the libraries. It runs after the whole file is read, so only the
// final value of a repeated key takes effect.
void apply(pgn_logger_t *logger) {
    const pgn_settings_t &s = g_settings;
    if (s.comp_data_checksums > 0) xm_set_data_checksums(1);
    if (s.xmc_read_ahead_size_mb >= 0) xm_set_read_ahead_size(s.xmc_read_ahead_size_mb);
    set_xm_option(XM_OPT_NODELAY, s.tcp_nodelay);
    set_xm_option(XM_OPT_SNDBUF, s.tcp_sndbuf);
    set_xm_option(XM_OPT_RCVBUF, s.tcp_rcvbuf);
    set_xm_option(XM_OPT_KEEPINTVL, s.tcp_keepintvl);
    set_xm_option(XM_OPT_KEEPCNT, s.tcp_keepcnt);
    set_xm_option(XM_OPT_KEEPIDLE, s.tcp_keepidle);
    set_xm_option(XM_OPT_REPLY_TIMEOUT, s.mi_reply_timeout);
    xcomm_ssl_set_default_host_check(s.tls_verify_hostname != 0);
    // Has to come before the level is read back below, so that the xm library starts with the
    // configured level.
    if (s.debug_level >= 0) pgn_log_set_level(logger, s.debug_level);
    pgn_log_set_file_limit(logger, s.log_file_limit);
    pgn_log_set_size_limit(logger, s.log_limit);
    const int level = pgn_log_get_level(logger);
    // If the logger reports a negative level, the xm library is set to log at error level.
    xm_log_init(level >= 0 ? level : PGN_LOG_ERROR, pgn_xm_log_callback);
}

}  // namespace

const pgn_settings_t &pgn_settings() { return g_settings; }
pgn_settings_t &pgn_settings_mutable() { return g_settings; }
// Restores the default values in memory only; what apply() has already handed to the libraries
// stays in force.
void pgn_settings_reset() { g_settings = pgn_settings_t{}; }

std::string pgn_data_home() { return env_or_home("XDG_DATA_HOME", "/.local/share"); }
std::string pgn_config_home() { return env_or_home("XDG_CONFIG_HOME", "/.config"); }
std::string pgn_log_dir() { return pgn_data_home() + "/" + "kestovafs" + "/log"; }
std::string pgn_config_dir() { return pgn_config_home() + "/" + "kestovafs"; }
std::string pgn_config_file() { return pgn_config_dir() + "/ZENTAVOPlugin.conf"; }

// Ties the log's lifetime to a scope, so it is closed on early returns and exceptions too.
pgn_logging_scope::~pgn_logging_scope() { pgn_close_logging(); }

// Both paths are worked out before the logger is opened, so a missing home directory throws with
// its own message and nothing has to be closed.
void pgn_start_logging() {
    const std::string config_file = pgn_config_file();
    pgn_setup_logging(pgn_log_dir(), config_file);
}

// Throws std::runtime_error if the log cannot be opened or a later step fails. After a later
// failure the logger is still the default one, so pgn_close_logging() can find it.
void pgn_setup_logging(const std::string &log_dir, const std::string &config_file) {
    pgn_logger_t *logger = pgn_log_open(log_dir);
    if (logger == nullptr) {
        throw std::runtime_error("Unable to initialize logger: Unable to setup logging at " + log_dir + ".");
    }
    pgn_log_set_default(logger);
    try {
        // A configuration file that cannot be opened is not an error: the current settings are
        // applied as they are.
        if (FILE *f = std::fopen(config_file.c_str(), "r"); f != nullptr) {
            char line[128];
            for (;;) {
                std::memset(line, 0, sizeof line);
                // Takes at most 126 characters at a time, so a setting including its newline has
                // to fit into that.
                if (std::fgets(line, 127, f) == nullptr) break;
                // Only a '#' or ';' in the first column marks a comment; after leading spaces the
                // line goes to the parser.
                if (line[0] == '#' || line[0] == ';') continue;
                ost_parse_line(logger, line);
            }
            std::fclose(f);
        }
        apply(logger);
    } catch (const std::exception &e) {
        throw std::runtime_error(std::string("Unable to initialize logger: ") + e.what());
    }
}

void pgn_close_logging() {
    if (pgn_logger_t *logger = pgn_log_default(); logger != nullptr) pgn_log_close(logger);
}

// Splits "KEY = value" at the first '=' and stores the value. Blank lines and lines without '='
// are skipped silently, while an unknown key is logged. For "TCP_KEEPIDLE = 60 \r\n" the key is
// "TCP_KEEPIDLE " and the value "60".
void ost_parse_line(pgn_logger_t *logger, char *line) {
    char *p = line;
    while (*p == ' ') p++;
    if (*p == '\0') return;
    char *eq = std::strchr(p, '=');
    if (eq == nullptr) return;
    const std::string key(p, eq);
    char *v = eq + 1;
    while (*v == ' ') v++;
    // Applies only if the text ends here. With a newline after the '=' parsing goes on and an
    // empty value is stored, which counts as 0 for numeric settings.
    if (*v == '\0') return;

    const KeyRow *row = find_key(key);
    if (row == nullptr) {
        CONF_LOG(logger, PGN_LOG_ERROR, "%s: Invalid option: %s\n", "ost_parse_line", key.c_str());
        return;
    }
    // The blacklist may contain spaces, so it runs to the end of the line. Other values end at the
    // first space, which means a PASSWORD_KEY_FILE path cannot contain one.
    const char *stops = row->key == Key::PathOptimizationBlacklist ? "\r\n" : " \r\n";
    const std::string value(v, std::strcspn(v, stops));
    store(logger, *row, value);
}

// Accepts only 1 and 4; anything else is logged and the earlier setting stays.
void pgn_check_io_path(pgn_logger_t *logger, const char *value) {
    char *end = nullptr;
    // strtol() sets errno on overflow but does not clear it, so an old ERANGE would otherwise
    // reject a good number.
    errno = 0;
    const long n = std::strtol(value, &end, 10);
    // end still equals value when no digits were found. Text after a number is not checked, so
    // "4x" counts as 4.
    if (end == value || errno == ERANGE) {
        CONF_LOG(logger, PGN_LOG_ERROR, "Unable to parse \"%s\" as a numeric value for %s, ignoring.\n",
                 value, "IO_PATH");
        return;
    }
    if (n != 1 && n != 4) {
        CONF_LOG(logger, PGN_LOG_ERROR, "\"%ld\" is not a supported value for %s, ignoring.\n", n,
                 "IO_PATH");
        return;
    }
    g_settings.io_path = int(n);
}

// Collects the reason for a rejection from the range check or from the exceptions of stoll(), so
// that one log line serves all cases. 0 and negative numbers are refused, while "250ms" is read as
// 250.
void pgn_parse_probe_timeout(const std::string &value) {
    const char *reason = nullptr;
    long long n = 0;
    try {
        n = std::stoll(value);
        if (n <= 0) reason = "Value must be greater than zero";
    } catch (const std::out_of_range &) {
        reason = "stoll argument out of range";
    } catch (const std::invalid_argument &) {
        reason = "invalid stoll argument";
    }
    if (reason != nullptr) {
        PGN_LOG(PGN_LOG_ERROR,
                "QPO: Unable to parse \"%s\" as an acceptable value for "
                "PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (%s.)\n",
                value.c_str(), reason);
        return;
    }
    g_settings.path_optimization_probe_timeout_ms = n;
}

// Replaces the whole list, so a second blacklist line does not add to the first. A "*" among other
// entries makes them redundant: "a", "*" and "b" become just "*".
void pgn_parse_server_blacklist(const std::string &value) {
    std::vector<std::string> items = com_split_list(value);
    if (items.size() >= 2 && std::find(items.begin(), items.end(), "*") != items.end()) {
        items = {"*"};
    }
    g_settings.path_optimization_blacklist = std::move(items);
}

// Passes the xm library's log messages to the daemon's log, with their own file and line. Without
// user data it falls back to the default logger.
void pgn_xm_log_callback(void *user_data, int level, const char *file, int line,
                         const char *format, ...) {
    auto *logger = static_cast<pgn_logger_t *>(user_data);
    va_list args;
    va_start(args, format);
    pgn_log_write(level, file, line, logger != nullptr ? logger : pgn_log_default(), format, args);
    va_end(args);
}
