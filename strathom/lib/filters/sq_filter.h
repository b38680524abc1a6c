// Format-filter framework: the registration record through which a format filter
// plugs in, the contract of its six callbacks, and the per-stream filter context
// that searches a stream buffer by buffer for the headers of registered backup
// formats and reports where metadata, boundaries and padding lie.
//
// Filters read untrusted streams: a filter never reads outside the bytes it is
// given, and every doubt about a header is the result "no header" (at most a Debug
// line saying that no data was lost). Broken invariants are assertions of module
// "sq_filter". A context is used by one thread at a time; the registrations and
// scanners it reads are built at library start-up and shared read-only.
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct log_t;
struct tl_scanner_t;

// ---- Results and codes (shared by the framework and every filter) ----------------

constexpr uint32_t SQ_FILTER_HEADER_NONE = 0x092F4D50;      // no header at this position
constexpr uint32_t SQ_FILTER_HEADER_METADATA = 0x0BF68050;  // the first header-length bytes are metadata
constexpr uint32_t SQ_FILTER_HEADER_PARTIAL = 0x096D8889;   // more bytes are needed to judge the header
constexpr uint32_t SQ_FILTER_HEADER_SKIP = 0x03B910A9;      // a header without metadata; only the next offset counts
constexpr uint32_t SQ_FILTER_FAILED = 0x03E4CAB2;           // a callback failed or has nothing (more) to give
constexpr uint32_t SQ_FILTER_MARKER_NONE = 0x0C6F0C38;
constexpr uint32_t SQ_FILTER_MARKER_METADATA = 0x0AEC17CE;
constexpr uint32_t SQ_FILTER_MARKER_BOUNDARY = 0x0B5604B6;
constexpr uint32_t SQ_FILTER_MARKER_PADDING = 0x0C9F3E94;   // a padding region, reported as metadata
constexpr uint32_t SQ_FILTER_MARKER_INVALID = 0x0267E4D3;

// Filter modes of a context; any other mode names a directed filter by type id.
constexpr int SQ_FILTER_MODE_UNFILTERED = 1;
constexpr int SQ_FILTER_MODE_AUTO_DETECT = 3;

// Results of `sq_filter_find_next`.
constexpr int SQ_FILTER_SCAN_NOTHING = 0;         // library not started, no data or length 0
constexpr int SQ_FILTER_SCAN_DONE = 1;            // the buffer was scanned
constexpr int SQ_FILTER_SCAN_PENDING = 2;         // a header is pending into the next buffer
constexpr int SQ_FILTER_SCAN_WINDOW_USED = 3;     // the scan window is used up, or filtering is off

// Location kinds.
constexpr uint32_t SQ_FILTER_LOCATION_BOUNDARY = 0;
constexpr uint32_t SQ_FILTER_LOCATION_METADATA = 1;
constexpr uint32_t SQ_FILTER_LOCATION_PARTIAL = 2;
constexpr uint32_t SQ_FILTER_LOCATION_UNCLASSIFIED = 3;

constexpr uwide SQ_FILTER_NAME_SIZE = 256;      // name and version buffers, terminator included
constexpr uwide SQ_FILTER_MAGIC_SIZE = 256;

// Version text of filters built into the library.
constexpr const char *SQ_FILTER_BUILTIN_VERSION = "<non DLL build>";

// Filled by a process-header callback. Offsets are relative to the start of the
// current buffer and may be negative or lie beyond its end.
struct sq_filter_header_result {
    uint32_t code;                // one of the four SQ_FILTER_HEADER_ codes
    uint32_t header_length;       // bytes of metadata from the header's position
    int64_t next_header_offset;   // where the next header of this stream starts
    uint8_t boundary_flag;        // a boundary is reported
    int64_t boundary_offset;
    uint32_t marker_type;         // one of the SQ_FILTER_MARKER_ values
    int64_t marker_offset;        // where the marker region starts
    uint32_t marker_length;
};

// One marker yielded by an additional-information callback.
struct sq_filter_marker {
    uint32_t type;    // SQ_FILTER_MARKER_ value
    int64_t offset;
    uint32_t length;
};

// ---- Callbacks ------------------------------------------------------------------
// Every callback gets the context's log (may be NULL) and the address of the
// context's 8-byte filter-private area (zeroed at context creation). They return 0
// for success and SQ_FILTER_FAILED otherwise unless stated.

// Makes the filter's per-stream handle (any value). `argument` (may be NULL) is the
// master filter's filter argument text of `argument_length` bytes.
typedef uint32_t (*sq_filter_create_fn)(log_t *log, const char *argument, uwide argument_length,
                                        void *filter_private, void **handle);
// Judges the header at `position` of the current buffer: `header` points at its first
// byte and `available` bytes from there are readable (never read more). Fills
// `result` (reset by the caller); SQ_FILTER_FAILED for NULL arguments or to stop
// filtering of this buffer.
typedef uint32_t (*sq_filter_process_header_fn)(void *handle, log_t *log, sq_filter_header_result *result,
                                                void *filter_private, int64_t position, const uint8_t *header,
                                                uwide available);
// Yields one more marker (0) or none (SQ_FILTER_FAILED). Position and buffer length
// are 32-bit values.
typedef uint32_t (*sq_filter_additional_info_fn)(void *handle, log_t *log, void *filter_private, uint32_t position,
                                                 uint32_t buffer_length, sq_filter_marker *marker);
// The stream moved on by one buffer of `buffer_length` bytes while a header is
// pending: the filter subtracts it from the buffer-relative offsets it keeps.
// Nonzero drops the pending header.
typedef uint32_t (*sq_filter_advance_offsets_fn)(void *handle, log_t *log, void *filter_private,
                                                 int64_t buffer_length);
// The offset of the magic within its header (the header starts at magic_position
// minus that offset), or a negative value when this is not a header. `buffer` may be
// NULL; `limit` bytes of it are readable.
typedef int64_t (*sq_filter_get_magic_offset_fn)(void *handle, log_t *log, void *filter_private,
                                                 uwide magic_position, const uint8_t *buffer, uwide limit);
// Frees the handle.
typedef uint32_t (*sq_filter_destroy_fn)(void *handle, log_t *log, void *filter_private);

// One per filter; filled by the filter's fill operation and copied into the registrar.
struct sq_filter_registration {
    char name[SQ_FILTER_NAME_SIZE];         // NUL-terminated, 1 to 255 characters, unique
    uint8_t type_id;                        // fixed per name by the reference list
    char version[SQ_FILTER_NAME_SIZE];      // NUL-terminated
    uint8_t magic_kind;                     // copied into every location the filter reports
    uint8_t magic[SQ_FILTER_MAGIC_SIZE];    // the bytes that mark a header
    uint8_t magic_length;                   // 0: no magic
    uint32_t maximum_header_size;           // most bytes needed to judge one header
    sq_filter_create_fn create;
    sq_filter_process_header_fn process_header;
    sq_filter_additional_info_fn additional_info;
    sq_filter_advance_offsets_fn advance_offsets;
    sq_filter_get_magic_offset_fn get_magic_offset;
    sq_filter_destroy_fn destroy;
};

// The records `sq_filter_find_next` appends to the caller's array.
struct sq_filter_location {
    uint32_t kind;          // SQ_FILTER_LOCATION_ value
    uint32_t filter_type;   // type id of the reporting filter
    int64_t offset;         // position in the buffer (negative: partial header begun earlier)
    uint64_t length;        // 0 for a boundary; for a partial header its bytes in this buffer
    uint8_t magic_kind;
};

constexpr uint32_t SQ_FILTER_MAGIC1 = 0xC977C1AE;
constexpr uint32_t SQ_FILTER_MAGIC2 = 0x9CFBCB28;
constexpr uint32_t SQ_FILTER_DEAD1 = 0x36883E51;
constexpr uint32_t SQ_FILTER_DEAD2 = 0x630434D7;

// Per-stream filter context ("filter" in the object-type registry).
struct sq_filter_t {
    uint32_t magic1;
    uint32_t scan_window;       // bytes to search before skipping (0: filtering off)
    uint32_t window_used;       // bytes searched in the current window
    uint32_t skip_length;       // bytes skipped once a window is used up
    uint32_t skipped;           // bytes skipped in the current skip
    int mode;                   // SQ_FILTER_MODE_ value or the directed filter's type id
    const sq_filter_registration *directed;   // persistent mode's filter, NULL: auto detect
    const sq_filter_registration *active;     // the filter following the stream
    const tl_scanner_t *active_scanner;       // the active filter's magic scanner; not owned
    void *handle;                             // the active filter's handle
    sq_filter_header_result result;  // last result; between buffers its next offset is the carried offset
    uint8_t *partial;                // partial-header bytes; owned
    uwide partial_size;              // largest maximum header size of all registrations
    uwide partial_held;              // bytes of the pending partial header that lie before this buffer
    uint64_t metadata_taken;         // metadata headers this context has taken
    uint8_t header_pending;          // a header position is known and not yet finished
    log_t *log;                      // Debug notices; may be NULL, not owned
    const char *argument;            // filter argument text for create callbacks; not owned
    uwide argument_length;
    uint64_t filter_private;         // passed by address to every callback
    uint64_t enable_mask;            // bit (type id mod 64) set: may be detected
    uint32_t magic_offset;           // the last get-magic-offset answer
    uint32_t magic2;
};

// ---- Framework operations ---------------------------------------------------------

// A new context (the caller destroys it). `mode` 1 is unfiltered, 3 auto detect
// (becomes 1 when no filter is registered), another value a directed filter's type
// id (unregistered: auto detect, with a Debug line). `argument` is borrowed for the
// context's life. `data` and `length` are not used.
sq_filter_t *sq_filter_create(const char *argument, uwide argument_length, int mode, uint32_t scan_window,
                              uint32_t skip_length, const void *data, uwide length, log_t *log);
// Scans one buffer of the stream and appends sq_filter_location records to
// `locations`. Returns one of the SQ_FILTER_SCAN_ values.
int sq_filter_find_next(sq_filter_t *filter, const uint8_t *buffer, uwide length, array_t *locations);
// Drops a pending header and resets the result; false when one was pending.
bool sq_filter_reset(sq_filter_t *filter);
void sq_filter_set_mask(sq_filter_t *filter, uint64_t mask);
uint64_t sq_filter_get_mask(const sq_filter_t *filter);
// Frees the partial buffer, destroys the active filter's handle, stamps the dead
// magic words and frees the record. NULL does nothing.
void sq_filter_destroy(sq_filter_t *filter);
// "unfiltered" for 1, a registered filter's name, or "unknown".
const char *sq_filter_type_name(uint32_t type_id);
// Asserts "Filter is NULL.", "Filter MAG1.", "Filter MAG2.".
void sq_filter_check(const sq_filter_t *filter);

// Enable-mask helpers: bit (type id mod 64).
uint64_t sq_filter_mask_all();
uint64_t sq_filter_mask_set(uint64_t mask, uint32_t type_id);
uint64_t sq_filter_mask_clear(uint64_t mask, uint32_t type_id);
bool sq_filter_mask_test(uint64_t mask, uint32_t type_id);

// Resets a header result: code none, no boundary, no marker, all offsets 0.
void sq_filter_result_reset(sq_filter_header_result *result);
// Copies at most 255 characters of `text` NUL-terminated into a name/version field.
void sq_filter_set_text(char (&field)[SQ_FILTER_NAME_SIZE], const char *text);
