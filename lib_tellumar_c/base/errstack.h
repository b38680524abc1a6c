// Error stacks: the error result of every fallible operation of the library.
//
// An operation returns NULL for success or a new error stack: one internal error
// code and 1 to 20 text entries, oldest first. Ownership rule: a function that
// receives a non-NULL stack from a callee owns it and must either return it (with
// or without added entries or a changed code) or destroy it with `es_destroy`.
//
// Every stack and every entry is a 256-byte frame of one process-wide pool of
// 20 MiB made at library start-up (`es_initialise`), so error paths take no memory
// from the memory banks; only the cached text of `es_text` is a heap rope. Any
// thread may create and destroy stacks (the pool is guarded by the mutex
// "errstack"); a single stack has no lock and belongs to the thread holding it.
//
// No operation here returns an error: misuse (NULL, broken magic, a 21st entry,
// pool exhaustion, NULL output arguments) is an assertion of module "errstack".
//
// The operating-system error helpers (`os_error_*`) work on Linux's errno, and the
// exception class `tl::ErrorStack` (base/tl_error_stack_wrap.h) is included at the end.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/tl_types.h"

struct rope_t;

constexpr uint32_t ES_MAGIC1 = 0xBBF97D80;
constexpr uint32_t ES_MAGIC2 = 0xC72B193F;
constexpr uint32_t ES_DEAD1 = 0x4406827F;
constexpr uint32_t ES_DEAD2 = 0x38D4E6C0;

constexpr uwide ES_MAX_ENTRIES = 20;
constexpr uwide ES_FRAME_SIZE = 256;             // a record or an entry, terminator included
constexpr uwide ES_ENTRY_MAX = ES_FRAME_SIZE - 1; // characters an entry keeps whole
constexpr uwide ES_POOL_SIZE = 20971520;         // 81,920 frames
constexpr uwide ES_TEXT_SIZE = 5180;             // buffer of `es_text`, terminator included

// Text styles of `es_format` / `es_text` (see es_format).
enum : uint32_t {
    ES_STYLE_LINES = 1,     // newest first, one indented line each, final newline
    ES_STYLE_WIRE = 2,      // oldest first, separated by "\n-\n"; what `es_parse` reads
    ES_STYLE_ONE_LINE = 3,  // newest first, separated by single blanks
    ES_STYLE_LINES_NO_NEWLINE = 4,  // style 1 without the final newline
};

// Internal error codes. Family 1: the storage engine's general conditions.
enum : int32_t {
    SQ_ERROR_NONE = 0,  // no error (treated as success)
    SQ_ERROR_INTERNAL = 1,
    SQ_ERROR_EXISTS = 2,
    SQ_ERROR_NOT_FOUND = 3,
    SQ_ERROR_BAD_DIRECTORY = 4,
    SQ_ERROR_BLOB_NOT_FOUND = 5,
    SQ_ERROR_CORRUPT = 6,
    SQ_ERROR_UNSUPPORTED = 7,
    SQ_ERROR_INVALID_ARGUMENT = 8,
    SQ_ERROR_BAD_SETTING = 9,
    SQ_ERROR_BAD_SETTINGS = 10,
    SQ_ERROR_FILE_IO = 11,
    SQ_ERROR_HASH_COLLISION = 12,
    // 13 has no name: a condition that the exported interface treats as success.
    SQ_ERROR_FILE_CHANGED = 14,
    SQ_ERROR_BEYOND_END_OF_FILE = 15,
    SQ_ERROR_SHARED_MEMORY_CHANGED = 16,
    SQ_ERROR_UNAVAILABLE = 17,
};

// Family 2: store, resource and protocol conditions.
enum : int32_t {
    SQ_ERROR_STORE_INTERNAL = 10000,
    SQ_ERROR_STORE_CORRUPT = 10001,
    SQ_ERROR_CONCURRENT_ACCESS = 10002,
    SQ_ERROR_STORE_NOT_FOUND = 10003,
    SQ_ERROR_VERSION_TOO_NEW = 10004,
    SQ_ERROR_VERSION_TOO_OLD = 10005,
    SQ_ERROR_OUT_OF_RESOURCES = 10006,
    SQ_ERROR_STORE_IO = 10007,
    SQ_ERROR_OUT_OF_MEMORY = 10008,
    SQ_ERROR_RESOURCE_LIMIT = 10009,
    SQ_ERROR_SESSION = 10010,
    SQ_ERROR_SETTINGS_REJECTED = 10011,
    SQ_ERROR_BAD_TAG = 10012,
    SQ_ERROR_DISK_LIMIT = 10013,
    SQ_ERROR_OUT_OF_DISK = 10014,
    SQ_ERROR_OUT_OF_DISK_FILE = 10015,
    SQ_ERROR_FULL = 10016,
    SQ_ERROR_CANCELLED = 10017,
    SQ_ERROR_TAG_LENGTH = 10018,
    SQ_ERROR_BUSY = 10019,
    SQ_ERROR_HARDWARE = 10020,
    SQ_ERROR_NETWORK = 10021,
    SQ_ERROR_PROTOCOL_VERSION = 10022,
    SQ_ERROR_NETWORK_BUSY = 10023,
    SQ_ERROR_CONNECTION_REJECTED = 10024,
    SQ_ERROR_VIRTUAL_SERVER_DISABLED = 10025,
    SQ_ERROR_BAD_NETWORK_ARGUMENT = 10026,
    SQ_ERROR_AUTHENTICATION = 10027,
    SQ_ERROR_SECURITY_METHOD = 10028,
    SQ_ERROR_REPLICATION_NETWORK = 10029,
    SQ_ERROR_PROTOCOL = 10031,
    SQ_ERROR_TIMEOUT = 10032,
    SQ_ERROR_UNKNOWN_SETTINGS = 10033,
};

// Family 3: the base library's operating-system and resource conditions.
enum : int32_t {
    TL_ERROR_GENERAL = 50000,  // every system error without a closer match
    TL_ERROR_DLL = 50001,
    TL_ERROR_INVALID_ARGUMENT = 50002,
    TL_ERROR_PARSE = 50003,
    TL_ERROR_NETWORK = 50004,
    TL_ERROR_NOT_FOUND = 50005,  // ENOENT, ENOTDIR
    TL_ERROR_EXISTS = 50006,     // EEXIST
    TL_ERROR_DISK_FULL = 50007,  // ENOSPC, EDQUOT
    TL_ERROR_UNSUPPORTED = 50008,
    TL_ERROR_FAILURE_POINT = 50009,  // text "Failure point triggered"
    TL_ERROR_OUT_OF_RESOURCES = 50010,  // ENOMEM
    TL_ERROR_SYSTEM = 50011,
    TL_ERROR_NOT_CONFIGURED = 50012,
    TL_ERROR_CANCELLED = 50013,
    TL_ERROR_CORRUPT = 50014,
    TL_ERROR_PRIVILEGE = 50016,
    TL_ERROR_AUTHENTICATION = 50017,
};

// Code of a stack rebuilt from text (`es_parse`).
constexpr int32_t ES_CODE_PARSED = -1;

// One 256-byte pool frame. The stack owns its entries and its cached rope.
struct errstack_t {
    uint32_t magic1;
    int32_t code;
    uwide count;                     // 1 to 20 (0 only while being made)
    char *entries[ES_MAX_ENTRIES];   // oldest first; frames of at most 255 characters, no CR/LF
    rope_t *text;                    // cache of `es_text`, NULL until first used
    uint32_t magic2;
};

// ---- Creating -------------------------------------------------------------
// Each returns a new stack owned by the caller; none fails. An entry is the
// snprintf text, cut to 252 characters plus "..." when it would need 256 or more
// (just "..." when formatting fails), with every run of CR and LF replaced by one
// blank.

[[nodiscard]] errstack_t *es_create(int32_t code, const char *format, ...) TL_PRINTF(2, 3);
[[nodiscard]] errstack_t *es_vcreate(int32_t code, const char *format, va_list args) TL_PRINTF(2, 0);

// From the thread's last system error (errno, read before anything else): code
// `os_error_to_code(errno)`, entry 1 the system's text, entry 2 the formatted text.
[[nodiscard]] errstack_t *es_create_os(const char *format, ...) TL_PRINTF(1, 2);
// The same from the last socket error (errno on Linux).
[[nodiscard]] errstack_t *es_create_socket(const char *format, ...) TL_PRINTF(1, 2);
// The same for a given error number.
[[nodiscard]] errstack_t *es_create_os_code(int error, const char *format, ...) TL_PRINTF(2, 3);
[[nodiscard]] errstack_t *es_vcreate_os_code(int error, const char *format, va_list args) TL_PRINTF(2, 0);

// Entry 1 "Internal reference %s." (callers pass "#" and eight hexadecimal digits),
// entry 2 the system's text of the last (or given) error; code from that error.
[[nodiscard]] errstack_t *es_create_reference(const char *reference);
[[nodiscard]] errstack_t *es_create_reference_os_code(int error, const char *reference);

// A new stack with the same code and entries.
[[nodiscard]] errstack_t *es_copy(const errstack_t *stack);

// ---- Adding and reading ---------------------------------------------------

// Appends an entry; returns its text (owned by the stack). A 21st entry asserts
// "Error stack full!".
const char *es_push(errstack_t *stack, const char *format, ...) TL_PRINTF(2, 3);
const char *es_vpush(errstack_t *stack, const char *format, va_list args) TL_PRINTF(2, 0);
// Pushes onto `stack` (keeping its code) when not NULL, else creates one with `code`.
[[nodiscard]] errstack_t *es_push_or_create(errstack_t *stack, int32_t code, const char *format, ...)
    TL_PRINTF(3, 4);

int32_t es_get_code(const errstack_t *stack);
// 0 for NULL.
int32_t es_get_code_or_zero(const errstack_t *stack);
void es_set_code(errstack_t *stack, int32_t code);

// Joins two results either of which may be NULL; takes ownership of both and
// returns the kept one (the other is destroyed):
// the first when not NULL, else the second.
[[nodiscard]] errstack_t *es_keep_first(errstack_t *first, errstack_t *second);
// When both exist: the second only if it has `code` and the first does not.
[[nodiscard]] errstack_t *es_keep_with_code(errstack_t *first, errstack_t *second, int32_t code);
// When both exist: the second only if the first has `code` and the second does not.
[[nodiscard]] errstack_t *es_keep_without_code(errstack_t *first, errstack_t *second, int32_t code);

// Same code, same count and byte-for-byte equal entries.
bool es_equal(const errstack_t *a, const errstack_t *b);

// Asserts "Error stack is NULL.", "Error stack magic1.", "Error stack magic2.",
// "Error stack too deep." in this order. Every operation on a stack runs it first.
void es_check(const errstack_t *stack);

// Checks, stamps the dead magic words and returns every frame to the pool; frees the
// cached text.
void es_destroy(errstack_t *stack);

// ---- Text forms -----------------------------------------------------------

// Renders into `buffer` of `size` bytes (at least 1): at most size - 1 characters,
// always NUL-terminated; stores the text's length in `*length`. Size 0 asserts
// "Buffer size is 0.".
//   style 1: newest first, "\n" between and after; the second line indented by 5
//            blanks, each further line by 2 more (7, 9, ...);
//   style 2: oldest first, "\n-\n" between (the wire form);
//   style 3: newest first, " " between;
//   style 4: style 1 without the final newline;
//   others:  oldest first, nothing between, final newline.
// Asserts "NULL stored pointer.", "NULL buffer." and, for an entry holding a newline,
// "Newline character found in error stack entry.".
void es_format(const errstack_t *stack, char *buffer, uwide size, uwide *length, uint32_t style);
// 5180 for styles 1 to 4, else 0.
uwide es_text_size(uint32_t style);
// Renders into the stack's cached rope (at most 5179 characters) and returns its
// text, valid until the next `es_text` on the stack or its destruction. Other
// styles assert "Unknown error stack text format." (the result is then "").
const char *es_text(errstack_t *stack, uint32_t style);
// Style 1 to the standard error stream.
void es_print(const errstack_t *stack);
// Rebuilds a stack from its style-2 text (code -1; caller owns it): one entry per
// piece between "\n-\n" separators, no empty last entry after a final separator, one
// empty entry for an empty text. The text comes from a peer: pieces after the 20th
// are dropped. Styles 1, 3, 4 assert "Unimplemented deserialisation." and others
// "Unknown error stack text format."; both return NULL. NULL text asserts "NULL text.".
[[nodiscard]] errstack_t *es_parse(uint32_t style, const char *text);

// ---- Pool -----------------------------------------------------------------

// Library start-up stage 3: makes the pool and the mutex "errstack". A second call
// asserts "errstack package already initialised.". Not thread-safe. Making a stack
// before it ran asserts "errstack package not initialised." (tests call it first).
void es_initialise();
// Whether the pool is made (es_initialise ran and es_finalise has not since).
bool es_is_initialised();
// Runs the leak dump, takes back every frame still in use and frees the pool.
// Stacks still held by anyone are invalid afterwards. Not thread-safe.
void es_finalise();
// Frames in use times 256, and frames in use.
uwide es_bytes_in_use();
uwide es_frames_in_use();
// Writes every live stack to the event log (warning); true when one was found.
bool es_leak_dump();
// Dump callback of the "error stack" object type: runs the check only.
void es_dump(const void *stack, char *text);

// ---- Operating-system errors ----------------------------------------------

// 0 -> 0; ENOENT, ENOTDIR -> 50005; EEXIST -> 50006; ENOSPC, EDQUOT -> 50007;
// ENOMEM -> 50010; every other number 50000.
int32_t os_error_to_code(int error);
// "Failure point triggered" for 50009; otherwise the system's text for the number,
// "<<OS did not provide an error message>>" when there is none and "<<OS returned
// an empty error message>>" when it is empty. The text lives in a per-thread buffer
// until the next call on the thread: copy it at once.
const char *os_error_text(int error);
// The thread's last system error (errno) and last socket error (also errno).
int os_error_get();
void os_error_set(int error);
void os_error_clear();
int os_error_get_socket();
void os_error_set_socket(int error);
void os_error_clear_socket();

#include "base/tl_error_stack_wrap.h"
