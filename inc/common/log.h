// The daemon log: a level-filtered, time-stamped text file in the daemon's log directory,
// kept as a ring of numbered files ("kestovafs0.log" .. "kestovafsN.log") whose current
// number is stored in an index file ("kestovafsIndex.txt"). Several processes may share
// the directory: the index file's lock keeps their rotations apart.
//
// One logger per process (the default logger). Writing is thread-safe: the logger's mutex
// serialises the time stamp, the line and the rotation check.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// Levels.
enum pgn_log_level : int {
    PGN_LOG_EMERGENCY = 0,
    PGN_LOG_ALERT = 1,
    PGN_LOG_CRITICAL = 2,
    PGN_LOG_ERROR = 3,
    PGN_LOG_WARNING = 4,
    PGN_LOG_NOTICE = 5,
    PGN_LOG_INFO = 6,
    PGN_LOG_DEBUG = 7,
    PGN_LOG_TRACE = 8,
    PGN_LOG_TRACE1 = 9,
};

inline constexpr int64_t PGN_LOG_DEFAULT_SIZE_LIMIT = 104857600;
inline constexpr int PGN_LOG_DEFAULT_FILE_LIMIT = 10;

struct pgn_logger_t {
    FILE *current = nullptr;     // lines are appended here; null when opening failed
    FILE *previous = nullptr;    // the file current before the last switch
    std::atomic<int> level{-1};  // highest level written; negative means PGN_LOG_ERROR
    std::string directory;       // always ends with '/'
    std::string base_name;       // "kestovafs"
    int64_t size_limit = INT64_MAX;  // a file at or above this size is rotated
    int file_limit = -1;         // the ring holds file_limit + 1 files; negative: no rotation
    int write_counter = 0;       // lines since the last rotation check
    std::mutex lock;             // serialises writing and rotation in the process
};

// Returns the name of a level ("ERROR"), "UNKNOWN" outside 0..9. Thread-safe.
const char *pgn_log_level_name(int level);

// Creates the logger for `directory` (created with its parents when missing): reads the
// index file (creating it with 0 when empty or unreadable), appends to that log file and
// deletes the plain "kestovafs.log". Returns the logger (owned by the caller, freed with
// pgn_log_close), or null with errno set when no log file could be opened.
pgn_logger_t *pgn_log_open(const std::string &directory);

// Closes both files and frees the logger; clears the default logger when it was this one.
// Null is ignored.
void pgn_log_close(pgn_logger_t *logger);

// The process-wide default logger (null before set-up and after close).
pgn_logger_t *pgn_log_default();
void pgn_log_set_default(pgn_logger_t *logger);

// Settings, applied by the configuration at start-up. Thread-safe.
void pgn_log_set_level(pgn_logger_t *logger, int level);
// The level setting; negative when none was set.
int pgn_log_get_level(const pgn_logger_t *logger);
void pgn_log_set_file_limit(pgn_logger_t *logger, int file_limit);
void pgn_log_set_size_limit(pgn_logger_t *logger, int64_t size_limit);

// Writes one line: "LEVEL\t - YYYYmmdd HH:MM:SS.mmm pid:tid file:line " and the message,
// which carries its own line feed. Nothing when the logger is null, the level is above the
// logger's (ERROR when unset) or there is no current file. Thread-safe.
void pgn_log(int level, const char *file, int line, pgn_logger_t *logger, const char *format,
             ...) __attribute__((format(printf, 5, 6)));
void pgn_log_write(int level, const char *file, int line, pgn_logger_t *logger,
                   const char *format, va_list args) __attribute__((format(printf, 5, 0)));

// Logs to the default logger with the caller's file and line.
#define PGN_LOG(level, ...) pgn_log((level), __FILE__, __LINE__, pgn_log_default(), __VA_ARGS__)

// Steps of the ring, exposed for the tests and the configuration.

// Stores in *name the path of log file n (the plain "kestovafs.log" for a negative n).
// Returns 0 or ENAMETOOLONG.
int pgn_log_file_name(const pgn_logger_t *logger, std::string *name, int64_t n);

// Opens and locks the index file (blocking lock), reads its number into *number, writing 0
// when it holds none. Returns 0 with *index open, or an errno value with *index null.
int pgn_log_open_index(const pgn_logger_t *logger, FILE **index, unsigned *number);
// Rewrites the number at offset 0 ("%u "). Returns 0 or an errno value.
int pgn_log_write_index(FILE *index, unsigned number);
// Flushes, unlocks and closes the index. Returns 0 or an errno value.
int pgn_log_close_index(FILE *index);

// Rotation check, run after every written line; REQUIRES: logger->lock held.
void pgn_log_rotate(pgn_logger_t *logger);
