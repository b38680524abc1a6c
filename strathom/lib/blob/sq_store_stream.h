// Store stream: writes one BLOB into a local store from bytes the caller hands over
// in pieces. The bytes go through a BLOB parser (optional format filter, chunk
// boundaries, hashes); the parsed chunklets go to a parsed store through the
// store-parsed handle, and the tag calculator follows along. Writes need not be
// contiguous: a seek leaves a hole that is filled with zero chunklets before the tag
// is taken (a non-linear BLOB, which needs BLOBTag not 0 and BLOBStoresFullHash not
// 0). A stitch copies a segment of a BLOB already stored by reference, through the
// stream's stitch master (present exactly when BLOBTag is not 0).
//
// Calling order: open (or create); any mix of writes, seeks and stitches; get-tag
// (optional) and finish, or cancel; destroy. After get-tag no data may be added
// (code 7 "Writing BLOB data after the tag has been retrieved is not supported.").
// After a failed tag computation or stitch the stream is in error, and after a failed
// parse its parsed store is: writes, stitches, get-tag and finish then fail with code
// 10017 "Attempt to continue on error." (an error of this store alone, never an
// assertion); cancel (which gives back what the failed store still holds) and
// destroy are left.
//
// Unbuffered writes: the caller keeps what was not stored and presents it again at
// the front of its next unbuffered write; any other call with such bytes pending is
// an assertion.
//
// Concurrency: one thread at a time; no lock of its own. Results: NULL or an error
// stack owned by the caller. Misuse is an assertion of module "sq_store_stream".
#pragma once

#include <cstdint>

#include "handle/sq_store_options.h"

struct chunklet_parser_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sg_instance;
struct sq_blob_parser;
struct sq_blob_tree_t;
struct sq_handle_store_parsed;
struct sq_operation_statistics_t;
struct sq_session_handle;
struct sq_stitch_master_t;
struct sq_store_parsed_summary_t;
struct sq_strathom;
struct sq_tag_calculator;
struct tl_observe_t;

constexpr uint32_t SQ_STORE_STREAM_MAGIC1 = 0xD000E012;
constexpr uint32_t SQ_STORE_STREAM_MAGIC2 = 0xEF0304C0;
constexpr uint32_t SQ_STORE_STREAM_DEAD1 = 0x2FFF1FED;
constexpr uint32_t SQ_STORE_STREAM_DEAD2 = 0x10FCFB3F;

// Filter type of a stream without format filtering.
constexpr uint64_t SQ_STREAM_FILTER_NONE = 1;

// What a stream is opened with: how its bytes are parsed and shifted.
struct sq_stream_options_t {
    uint64_t filter_type;        // 1: no format filtering; else the BLOB parser's filter mode
    const char *filter_option;   // the BLOB parser's filter argument (may be NULL; copied)
    uint64_t data_shift;         // added to every 16-bit element written (mod 65536); 0: none
};

// "stream store" in the object-type registry. Fields belong to this module.
struct sq_store_stream_t {
    uint32_t magic1;
    sq_session_handle *session;         // borrowed: the engine handle it was opened on
    sq_strathom *store;
    sq_stream_options_t options;        // filter_option is the stream's own copy
    sq_handle_store_parsed *parsed;     // owned
    sq_blob_parser *parser;             // owned
    bool pending;                       // an unbuffered write left bytes the caller still holds
    sq_blob_tree_t *blob_tree;
    uint64_t tag_type;                  // BLOBTag
    rope_t *tail;                       // bytes the parser has not consumed yet; owned
    tl_observe_t *observe;              // borrowed, may be NULL
    sg_instance *signature;             // hashes zero chunklets; owned
    uint8_t *zero;                      // hole chunk size zero bytes, made on first use; owned
    bool error;
    uint8_t *tag;                       // the tag once computed (tag width bytes); owned
    uint64_t write_offset;              // BLOB offset of the caller's next byte
    uint64_t parse_offset;              // bytes up to here were handed to the parser
    uint32_t hole_chunk_size;           // MaximumChunkletLength
    sq_tag_calculator *calculator;      // owned
    sq_stitch_master_t *stitches;       // owned; exactly when BLOBTag is not 0
    chunklet_parser_t *chunk_parser;    // owned: the BLOB parser's chunk parser
    uint32_t magic2;
};

// Asserts "Store stream is NULL", "Store stream Mag1.", "Buffer is NULL.", "Store
// stream Mag2.", and the stitch master's presence against BLOBTag ("Stitch master
// object is NULL." / "Stitch master object is not NULL.").
void sq_store_stream_check(const sq_store_stream_t *stream);

// Fills `options` from the handle layer's store attributes (filter type and
// argument, shift word).
void sq_stream_options_from_attributes(const sq_store_attributes_t *attributes, sq_stream_options_t *options);

// ---- Life --------------------------------------------------------------------------

// Opens a store-parsed handle on the local `session` with `store_options` (the filter
// skipped option set when the filter type is 1) and creates the stream on it into
// `*out`. A failure cancels and closes the store-parsed handle and returns its error.
// A session that is not local asserts "Invalid handle type passed in.".
[[nodiscard]] errstack_t *sq_store_stream_open(sq_session_handle *session, log_t *log,
                                               const sq_stream_options_t *options,
                                               const sq_store_options_t *store_options, tl_observe_t *observe,
                                               sq_store_stream_t **out);
// The stream over an open store-parsed handle, which it takes over on success (on
// failure the handle stays the caller's, to cancel and close). `observe` (may be NULL) gains "Stream
// Type" ("Store"), "Length" and "Offset".
[[nodiscard]] errstack_t *sq_store_stream_create(sq_session_handle *session, sq_strathom *store, log_t *log,
                                                 sq_handle_store_parsed *parsed,
                                                 const sq_stream_options_t *options, bool check_data,
                                                 tl_observe_t *observe, sq_store_stream_t **out);
// Deregisters the observations, cancels the stitch master of a stream in error (or
// of one neither finished nor cancelled, whose parsed store is then cancelled too)
// and frees everything. The deregistration's error, or NULL.
[[nodiscard]] errstack_t *sq_store_stream_destroy(sq_store_stream_t *stream, log_t *log);

// ---- Data ----------------------------------------------------------------------------

// Buffered write of `length` bytes at the write offset (`final`: the BLOB's last).
// With a data shift the bytes are shifted in place (the caller's buffer changes).
[[nodiscard]] errstack_t *sq_store_stream_write(sq_store_stream_t *stream, log_t *log, void *data, uint64_t length,
                                                bool final);
// Unbuffered write: `data` holds `presented` bytes left over from the previous call
// followed by `length` new ones; `*stored` receives how many of them were stored.
[[nodiscard]] errstack_t *sq_store_stream_write_unbuffered(sq_store_stream_t *stream, log_t *log, void *data,
                                                           uint64_t presented, uint64_t length, bool final,
                                                           uint64_t *stored);
// Stitch: appends `length` bytes (0: to its end) of the stored BLOB `source_tag` from
// `source_offset` at the write offset; `*stored` bytes were added, `*corrupt` when
// corrupt source data was copied (only with `allow_corrupt`). Code 7 without a stitch
// master or with a data shift.
[[nodiscard]] errstack_t *sq_store_stream_write_blob(sq_store_stream_t *stream, log_t *log, const void *source_tag,
                                                     bool allow_corrupt, uint64_t source_offset, uint64_t length,
                                                     uint64_t *stored, bool *corrupt);
void sq_store_stream_set_offset(sq_store_stream_t *stream, uint64_t offset);
uint64_t sq_store_stream_get_offset(const sq_store_stream_t *stream);
// The largest of the parsed store's length, the parser's highest offset and the
// stitch master's highest deferred end.
uint64_t sq_store_stream_get_length(const sq_store_stream_t *stream);
// The parsed store checks its held cluster in.
[[nodiscard]] errstack_t *sq_store_stream_flush(sq_store_stream_t *stream, log_t *log);

// ---- End -----------------------------------------------------------------------------

// Cancels pending stitches, then the parsed store (asserts "Attempt to continue on
// error." on a stream in error whose parsed store already ended).
[[nodiscard]] errstack_t *sq_store_stream_cancel(sq_store_stream_t *stream, log_t *log);
// Computes the tag (tag width bytes into `tag`): parses the tail as final, writes the
// deferred stitches, fills the holes. Later calls copy it.
[[nodiscard]] errstack_t *sq_store_stream_get_tag(sq_store_stream_t *stream, log_t *log, void *tag);
// Gets the tag, then finishes the parsed store under it; logs the stored BLOB.
[[nodiscard]] errstack_t *sq_store_stream_finish(sq_store_stream_t *stream, log_t *log, void *tag);

// ---- Queries -------------------------------------------------------------------------

void sq_store_stream_get_statistics(const sq_store_stream_t *stream, sq_operation_statistics_t *out);
// The counts of a finished store and its stitches (`stitches` may be NULL) as the
// stored-BLOB log lines give them; `text` holds at least 512 bytes.
void sq_store_stream_format_counts(char *text, const sq_store_parsed_summary_t &summary,
                                   const sq_stitch_master_t *stitches);
// The parsed store has finished, been cancelled or failed.
bool sq_store_stream_is_ended(const sq_store_stream_t *stream);
// Size of a stream buffer: `size` / 2 with `halve`, else `size` / 3, rounded down to a
// multiple of `unit` and then of the huge-page size.
uint64_t sq_store_stream_get_buffer_size(uint64_t size, uint64_t unit, bool halve);
