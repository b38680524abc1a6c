// Leveled logs: a `log_t` writes each message to up to three sinks (facilities):
// an output stream, the event log under a source name, and a log file, plus an
// optional callback that sees every message. Each facility has its own threshold
// (messages below it are not written there) and its own field mask that chooses
// what precedes the message on a line. Stream and file fold runs of identical
// lines into "The last message was repeated %u times.". Every message is counted
// by level in an optional diagnostic tuple.
//
// A child log writes through its parent's sinks with a text prefix of its own
// ("parent child" for a child of a child). Level and field changes on a log reach
// all its descendants; sink and callback changes do not.
//
// Concurrency: any thread may write to any log. All writing, flushing and
// configuration (except `log_set_stream` and `log_detach_stream`) runs under the
// "log mutex" that a log shares with its descendants; the callback runs under it
// and must not write to the same family of logs.
//
// Misuse (NULL arguments, levels, facilities or fields out of range, destroying a
// log with children or a parent) is an assertion of module "log". Output errors
// never reach callers of `log_printf`; only `log_attach_file` and `log_reopen_file`
// return error stacks.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/tl_types.h"
#include "containers/link.h"
#include "low/low_log.h"

struct dg_tuple_t;
struct errstack_t;
struct file_t;
struct o_stream_t;
struct rope_t;
struct tl_mutex_t;

// Facilities (bits of an unsigned 8-bit facility mask).
enum : uint8_t {
    LOG_FACILITY_STREAM = 2,
    LOG_FACILITY_EVENTLOG = 4,
    LOG_FACILITY_FILE = 8,
};

// Field mask bits (unsigned 16-bit; valid masks are below 128).
enum : uint16_t {
    LOG_FIELD_NAME = 0x01,      // the child log's prefix
    LOG_FIELD_FUNCTION = 0x02,
    LOG_FIELD_FILE = 0x04,
    LOG_FIELD_LINE = 0x08,
    LOG_FIELD_THREAD = 0x10,
    LOG_FIELD_LEVEL = 0x20,
    LOG_FIELD_TIME = 0x40,
};

constexpr uint32_t LOG_MAGIC1 = 0xFFD0C5F3;
constexpr uint32_t LOG_MAGIC2 = 0xC4F8B10E;
constexpr uint32_t LOG_DEAD1 = 0x002F3A0C;
constexpr uint32_t LOG_DEAD2 = 0x3B074EF1;

// Magic of the context record that carries a log and a level to the per-line
// routine of `log_stack_trace`.
constexpr uint32_t LOG_STACK_TRACE_MAGIC = 0x0E7C3640;

// Size of the message and line buffers, terminator included (511 characters).
constexpr size_t LOG_LINE_SIZE = 512;
constexpr uint32_t LOG_DEFAULT_REPEAT_LIMIT = 1000000;

// Defaults of a new log.
constexpr uint16_t LOG_DEFAULT_STREAM_FIELDS = 0x21;    // prefix, level
constexpr uint16_t LOG_DEFAULT_EVENTLOG_FIELDS = 0x61;  // level and time ignored there
constexpr uint16_t LOG_DEFAULT_FILE_FIELDS = 0x61;      // prefix, level, time

// Receives every message not dropped at level 11, whatever the thresholds: the
// context given with it, the level, the event-log source name or NULL, the prefix
// or NULL, the source file, function and line of the call, and the formatted
// message alone (no fields). Runs under the log mutex.
typedef void (*log_callback_t)(void *context, log_level level, const char *source, const char *prefix,
                               const char *file, const char *function, int line, const char *message);

// "log" in the object-type registry. The fields belong to this module.
struct log_t {
    uint32_t magic1;
    uint32_t stream_level;      // threshold, default 11 (Silence)
    uint16_t stream_fields;
    uint32_t eventlog_level;
    uint16_t eventlog_fields;
    uint32_t file_level;
    uint16_t file_fields;
    tl_mutex_t *mutex;          // "log mutex", shared with all descendants
    rope_t *source;             // event-log source name or NULL (shared with children)
    dg_tuple_t *tuple;          // borrowed, or NULL
    o_stream_t *stream;         // or NULL
    uint8_t stream_owned;       // destroy also destroys the stream
    file_t *file;               // owned by the root log, or NULL
    log_callback_t callback;
    void *callback_context;
    log_t *parent;              // set in child logs
    uint64_t child_count;
    link_t children;            // list head of the children's links
    link_t link;                // this log's place in its parent's list
    rope_t *prefix;             // a child's prefix text, or NULL
    char stream_last[LOG_LINE_SIZE];
    char file_last[LOG_LINE_SIZE];
    uint32_t stream_last_level;  // LOG_LEVEL_NONE initially
    uint32_t stream_repeats;
    uint32_t file_last_level;
    uint32_t file_repeats;
    uint32_t repeat_limit;
    uint32_t magic2;
};

// ---- Creation and destruction ---------------------------------------------------

// A new log (the caller destroys it with `log_destroy`): all thresholds 11, default
// fields, `stream` attached but not owned, `source` copied. With a source name, also
// registers it as an event-log source in the registry (failures dropped; the log is
// created whatever happens there). `tuple` is borrowed.
log_t *log_create(dg_tuple_t *tuple, const char *source, o_stream_t *stream);
// A new log whose stream is a new stream to standard output, owned by the log.
log_t *log_create_console(const char *source);
// A child of `parent` (end it with `log_destroy_child`) whose prefix is the formatted
// text (at most 511 characters), after the parent's prefix and a blank when the
// parent has one. Takes the parent's mutex.
log_t *log_create_child(log_t *parent, const char *format, ...) TL_PRINTF(2, 3);
// A child of `parent` whose lines read as the parent's (its prefix, nothing added):
// a log of its own for a callback that sees one task's messages.
log_t *log_create_twin(log_t *parent);
// Flushes, frees the source name, closes the file (error dropped), destroys an owned
// stream and the mutex, and frees the log. Asserts "Trying to destroy child log." on
// a child and "Children of log exist." while children live.
void log_destroy(log_t *log);
// Flushes the child and unlinks and frees it. Asserts "Log still has children.".
void log_destroy_child(log_t *child);
// Asserts "NULL log object.", "Corrupt magic 1.", "Corrupt magic 2." in this order.
void log_check(const log_t *log);
// The parent of a child log, else the log itself.
log_t *log_get_root(log_t *log);

// ---- Sinks -------------------------------------------------------------------------

// Attaches `stream` (owned by the log when `owned`) and returns the previous stream,
// which the caller disposes of. Takes no lock: use on a log no other thread writes.
o_stream_t *log_set_stream(log_t *log, o_stream_t *stream, bool owned);
// Returns the stream and clears it and the owned flag. Takes no lock.
o_stream_t *log_detach_stream(log_t *log);
// Closes any attached file, then opens `file_name` for appending (created when
// missing, text mode, buffered); the file then belongs to the log. NULL or an error
// stack (the caller's; "Error attaching log file." on an open failure, no file
// attached then). A NULL name asserts "filename cannot be NULL.".
[[nodiscard]] errstack_t *log_attach_file(log_t *log, const char *file_name);
// Closes the attached file (error dropped) and clears it.
void log_detach_file(log_t *log);
// Reopens the attached file by its name with the same flags, so that a file moved
// aside is continued in a new file of the old name. NULL when no file is attached.
[[nodiscard]] errstack_t *log_reopen_file(log_t *log);
// Sets the event-log source name (does not register it). NULL asserts "NULL
// identifier passed!".
void log_set_event_source(log_t *log, const char *name);
void log_clear_event_source(log_t *log);
void log_set_callback(log_t *log, log_callback_t callback, void *context);
void log_clear_callback(log_t *log);
// The callback and context set on `log` (NULL when none).
void log_get_callback(log_t *log, log_callback_t *callback, void **context);

// ---- Levels, fields and repeats ------------------------------------------------------

// Sets the threshold of each facility in `facilities` (bits 2, 4, 8; others ignored)
// in the log and all its descendants. A level above 11 asserts "Unknown log level
// specified.".
void log_set_level(log_t *log, uint8_t facilities, uint32_t level);
// The same for one facility; another value asserts "Unknown log facility specified.".
void log_set_facility_level(log_t *log, uint8_t facility, uint32_t level);
// A facility's threshold; another facility asserts "Unknown log facility
// specified." and gives 12.
uint32_t log_get_level(log_t *log, uint8_t facility);
// Sets the field mask of each named facility in the log and its descendants. Asserts
// "Must only pass valid log facilities." for bits 0x01, 0x10 to 0x80 and "Must only
// pass valid log fields." for a mask of 128 or more.
void log_set_fields(log_t *log, uint8_t facilities, uint16_t fields);
// A facility's field mask; 0 for any other facility.
uint16_t log_get_fields(log_t *log, uint8_t facility);
// Repeats of one line after which the pending run is written out (default 1,000,000).
void log_set_repeat_limit(log_t *log, uint32_t count);
// The level named `text` ignoring case ("Warning" -> 6), else 12.
log_level log_level_from_name(const char *text);
// "Debug_3" .. "Silence"; another value asserts "Unknown log level." and gives "".
const char *log_level_name(log_level level);

// ---- Writing ----------------------------------------------------------------------------
// Call sites pass their source file name, an empty function name and the line.

// Writes one message (at most 511 characters) to every facility whose threshold it
// reaches, counts it in the tuple and hands it to the callback. Level 11 is dropped
// at once.
void log_printf(log_t *log, log_level level, const char *file, const char *function, int line,
                const char *format, ...) TL_PRINTF(6, 7);
void log_vprintf(log_t *log, log_level level, const char *file, const char *function, int line,
                 const char *format, va_list args) TL_PRINTF(6, 0);
// As log_printf for modules whose log argument is optional: a NULL log writes
// nothing. `module` stands in the file field.
void log_printf_optional(log_t *log, log_level level, const char *module, const char *format, ...) TL_PRINTF(4, 5);
// Logs the stack's one-line text. Asserts "NULL log object passed." and "NULL error
// stack passed.". The stack stays the caller's.
void log_error_stack(log_t *log, log_level level, const char *file, const char *function, int line,
                     errstack_t *stack);
// Logs the formatted text followed by " Error: " and the stack's one-line text.
void log_printf_error_stack(log_t *log, log_level level, errstack_t *stack, const char *file,
                            const char *function, int line, const char *format, ...) TL_PRINTF(7, 8);
// Logs each line of the calling thread's stack trace as one message at `level`.
void log_stack_trace(log_t *log, log_level level);
// Writes the pending repeat summaries of stream and file and flushes both (file
// errors dropped).
void log_flush(log_t *log);

// The registry component used for an event-log source: `name` with every character
// other than letters, digits, '-', '_', '.' and blank replaced by '_' (so a program
// name never reaches outside its own key), into `buffer` of LOG_LINE_SIZE bytes.
void log_safe_source_name(const char *name, char *buffer);
