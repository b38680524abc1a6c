// The daemon's directories, its plug-in configuration file "ZENTAVOPlugin.conf" (KEY=VALUE
// lines) and the settings read from it, some of which are pushed into the daemon log and the
// XM message-transport library at start-up.
//
// Settings are process-wide, written only while the file is read at start-up (on the only
// thread) and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log.h"

struct pgn_settings_t {
    int debug_level = -1;  // 0..9, negative: not set
    int io_path = 4;
    int64_t log_limit = 104857600;
    int log_file_limit = 10;
    int write_cache_size = 16777216;
    int read_cache_size = 16777216;
    int cache_memory_limit_mb = 0;  // the caches of all open files together; 0: an eighth of the memory (256-1,024)
    int server_read_buffered = 1;  // retrieves ask the server to read ahead, unless the daemon prefetches
    int comp_data_checksums = 0;
    int data_connection_busy_timeout = 300;
    int tcp_rcvbuf = -1;
    int tcp_sndbuf = -1;
    int tcp_nodelay = 1;  // MI over TLS costs 40-80 ms a call without it
    int tcp_keepidle = -1;
    int tcp_keepcnt = -1;
    int tcp_keepintvl = -1;
    int xmc_read_ahead_size_mb = -1;
    int admin_alert_time = 300;
    int admin_alert_limit = 1;
    std::vector<std::string> path_optimization_blacklist;
    int64_t path_optimization_probe_timeout_ms = 1000;
    int mi_reply_timeout = 120;       // seconds an MI reply, negotiation or handshake may take
    int tls_verify_hostname = 1;      // 0: the peer certificate's chain is checked alone
    std::string password_key_file;    // key for encrypted password values; empty: none
    int storage_builtin_passwords = 0;
    int write_behind_background = 1;  // full write-behind buffers are stored on a helper thread
    int read_ahead_prefetch = 1;      // windows are read on a helper thread, the next one ahead
    int read_ahead_second_connection = 1;  // with prefetch: the next window over a second connection
    int read_ahead_third_connection = 1;   // with a second: the window after it over a third
    // With the second connection: more connections, each made at its first use, over which
    // random reads hopping between BLOBs keep one BLOB's retrieve open each.
    int read_random_connections = 10;
    // Storage connections: the connect and each answer of its handshake, and the
    // longest wait for the next byte of an answer afterwards (0: none); milliseconds.
    int storage_connect_timeout_ms = 60000;
    int storage_read_idle_timeout_ms = 0;
    int storage_connection_pool = 4;  // idle storage connections kept for the next opens; 0: none
    // 1: every BLOB gets a storage session of its own (started before its store, finished before
    // its extent is recorded). 0: a BLOB is durable once its store finishes, and the session goes
    // on to the file's next BLOB and, through the kept connections, to later files.
    int storage_session_per_blob = 0;
    // Milliseconds the kernel keeps names, missing names and attributes, and the daemon what it
    // answers them from; -1: the kernel's own times (1 s, missing names not kept by the kernel).
    // Longer times save round trips when this mount is the share's only writer: a change made
    // beside it may show only that much later.
    int attribute_timeout_ms = -1;
};

// The process-wide settings.
const pgn_settings_t &pgn_settings();
// Writable view, for start-up and the tests.
pgn_settings_t &pgn_settings_mutable();
// Puts every setting back to its default (tests).
void pgn_settings_reset();

// The data and configuration homes: $XDG_DATA_HOME, else $HOME/.local/share;
// $XDG_CONFIG_HOME, else $HOME/.config. Throw std::runtime_error "Unable to determine the
// home directory" when neither variable is set.
std::string pgn_data_home();
std::string pgn_config_home();
// <data home>/kestovafs/log and <configuration home>/kestovafs; nothing is created.
std::string pgn_log_dir();
std::string pgn_config_dir();
// <configuration directory>/ZENTAVOPlugin.conf.
std::string pgn_config_file();

// Ends the daemon log when its scope ends.
class pgn_logging_scope {
 public:
    pgn_logging_scope() = default;
    ~pgn_logging_scope();
    pgn_logging_scope(const pgn_logging_scope &) = delete;
    pgn_logging_scope &operator=(const pgn_logging_scope &) = delete;
};

// Opens the daemon log in pgn_log_dir and reads pgn_config_file (pgn_setup_logging). Throws
// std::runtime_error as pgn_setup_logging does.
void pgn_start_logging();

// Creates the daemon log for `log_dir` and makes it the default log, reads the configuration
// file (a missing file is no error), applies the settings to the log and the XM library and
// hands XM the log's level and pgn_xm_log_callback. Throws std::runtime_error "Unable to
// initialize logger: %s".
void pgn_setup_logging(const std::string &log_dir, const std::string &config_file);

// Closes and frees the default log and clears it; nothing when there is none.
void pgn_close_logging();

// Parses one read of a line (a 128-byte buffer, NUL-terminated) and stores its setting; bad
// values and unknown keys are logged at ERROR through `logger` and change nothing.
void ost_parse_line(pgn_logger_t *logger, char *line);

// IO_PATH: a decimal number, 1 or 4.
void pgn_check_io_path(pgn_logger_t *logger, const char *value);
// PATH_OPTIMIZATION_PROBE_TIMEOUT_MS: a whole number greater than 0.
void pgn_parse_probe_timeout(const std::string &value);
// PATH_OPTIMIZATION_BLACKLIST: comma-separated names; "*" among several makes the list "*".
void pgn_parse_server_blacklist(const std::string &value);

// The XM library's log callback: forwards to `user_data` as a daemon logger, or to the
// default log when it is null.
void pgn_xm_log_callback(void *user_data, int level, const char *file, int line,
                         const char *format, ...) __attribute__((format(printf, 5, 6)));
