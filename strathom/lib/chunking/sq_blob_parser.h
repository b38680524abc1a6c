// BLOB parser: turns the byte stream of one BLOB, handed over buffer by buffer, into
// parsed chunklets (chunking/sq_parsed_chunklet.h). It owns a chunklet pipeline that
// cuts and hashes on a background thread, optionally runs the master filter so that
// metadata regions of recognised backup formats are lifted out of the stream into
// META_DATA chunklets (serialised meta data records, blob/sq_meta_data.h) and the
// filter's boundary markers force chunklet boundaries, and optionally marks
// single-byte pattern chunklets.
//
// Stream bookkeeping: the caller keeps one buffer per BLOB. Each call hands over the
// buffer, the bytes at its front left over from the previous call (carried, already
// counted in the stream offset) and the new bytes behind them. The parser returns
// chunklets until it cannot safely cut further; `sq_blob_parser_finish` reports how
// many bytes of the buffer were consumed, and the caller moves the rest to the front.
// Only the final call consumes everything.
//
// One thread drives a parser; the pipeline's thread reads the buffer concurrently, so
// the caller must not change the buffer between start and finish. Chunklets handed
// out point into the caller's buffer, the parser's filtered copy of it, or META_DATA
// buffers, all valid until the next start. Broken invariants are assertions of
// module "sq_blob_parser".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "chunking/sq_parsed_chunklet.h"

struct array_t;
struct chunklet_parser_t;
struct chunklets_t;
struct errstack_t;
struct log_t;
struct sg_instance;
struct sq_master_filter;
struct sq_meta_data_array_t;
struct sq_pattern_chunklet_matcher;
struct sq_settings;

constexpr uint32_t SQ_BLOB_PARSER_MAGIC1 = 0xE4761C9A;
constexpr uint32_t SQ_BLOB_PARSER_MAGIC2 = 0x88D534BA;
constexpr uint32_t SQ_BLOB_PARSER_DEAD1 = 0x1B89E365;
constexpr uint32_t SQ_BLOB_PARSER_DEAD2 = 0x772ACB45;

// Chunklets the pipeline's thread cuts and hashes per pass.
constexpr uint64_t SQ_BLOB_PARSER_HASH_BLOCK_COUNT = 64;
// Bytes of one buffer from which it is cut on the pipeline's background thread (started
// then); a shorter buffer is cut on the caller's thread, sooner than a thread starts.
constexpr uint64_t SQ_BLOB_PARSER_BACKGROUND_FROM = 1 << 20;
// Smallest capacity of the locations array.
constexpr uwide SQ_BLOB_PARSER_LOCATIONS_CAPACITY = 512;

// "BLOB parser" in the object-type registry.
struct sq_blob_parser {
    uint32_t magic1;
    log_t *log;                     // not owned, may be NULL
    uint64_t maximum_length;        // MaximumChunkletLength
    uint64_t boundary_distance;     // MinimumFilterChunkletLength
    uint64_t hash_width;            // of the store's hash signature type
    int32_t signature_type;
    chunklets_t *pipeline;          // background-parse mode; owned
    const sq_pattern_chunklet_matcher *matcher;  // not owned, may be NULL
    uint32_t next_index;            // next pipeline chunklet to hand out
    uint64_t stream_offset;         // stream position just after the bytes handed over
    uint64_t high_water;            // largest stream offset reached
    uint8_t filtering;              // filter mode other than 1
    sq_master_filter *master;       // only when filtering; owned
    uint8_t *filtered;              // the buffer without its metadata regions; owned
    uint64_t filtered_capacity;
    array_t *meta_chunklets;        // sq_parsed_chunklet of this call; their data owned
    sq_meta_data_array_t *records;  // metadata records emitted by this call; owned
    uint64_t emitted_position;      // stream position just after the last region emitted
    uint64_t meta_returned;         // META_DATA chunklets handed out
    uint64_t data_chunklets_returned;
    uint8_t active;                 // a buffer is being handed out
    array_t *locations;             // sq_filter_location, buffer-relative offsets
    uint64_t cursor;                // first location not yet counted into an unfiltered length
    array_t *boundaries;            // u64 forced boundaries within the parse data
    sg_instance *digest;            // META_DATA digests; owned
    const uint8_t *buffer;          // the caller's buffer of the current call
    const uint8_t *parse_data;      // the filtered buffer or the caller's buffer
    uint64_t handed_out;            // bytes of the parse data handed out
    uint64_t parse_length;
    uint64_t buffer_length;         // carried + new
    uint64_t safe_end;              // buffer bytes this call may consume
    uint8_t final;
    uint64_t data_bytes_returned;
    uint64_t consumed;              // buffer bytes consumed by the chunklets handed out
    uint8_t detected_filter_type;   // 1 until a metadata region is seen
    uint8_t verify_patterns;
    // The last filter step found nothing: the next call cuts its buffer as it is while
    // the filter scans it, and cuts again only when the filter finds something.
    uint8_t cut_ahead;
    uint32_t magic2;
};

// Asserts "NULL.", "Mag1.", "Mag2."; every operation starts with it.
void sq_blob_parser_check(const sq_blob_parser *parser);

// A new parser into `*out` (NULL before, the caller destroys it) over the borrowed
// chunk `parser_object` and `matcher` (NULL: no pattern chunklets), which must
// outlive it. `filter_mode` 1 is unfiltered, 3 auto detect, another value a directed
// filter's type id; `option_text` (may be NULL) is the filter argument, copied. The
// filter library must have been started for filtering to find anything. A pipeline
// that cannot be made is returned with code 10009.
[[nodiscard]] errstack_t *sq_blob_parser_create(const sq_settings *settings, chunklet_parser_t *parser_object,
                                                const sq_pattern_chunklet_matcher *matcher, bool verify_patterns,
                                                log_t *log, int filter_mode, const char *option_text,
                                                sq_blob_parser **out);
// Waits for the pipeline and frees everything the parser owns.
void sq_blob_parser_destroy(sq_blob_parser *parser);

// Starts one buffer of `carried` + `added` bytes (`final`: it ends the BLOB). Asserts
// "Not all previous parsed chunklets returned." while the previous call's chunklets are
// still being handed out. NULL, or the filtered buffer's allocation error (10008).
[[nodiscard]] errstack_t *sq_blob_parser_start(sq_blob_parser *parser, const void *buffer, uint64_t carried,
                                               uint64_t added, bool final);
// The next chunklet of the call into `*chunklet` (valid until the next start), or
// false (record zeroed) when the call has no more.
bool sq_blob_parser_next(sq_blob_parser *parser, sq_parsed_chunklet *chunklet);
// Whether sq_blob_parser_next answers now, without waiting for the pipeline's cut or
// hashes (a false answer may wait only for the pipeline's cut of the call's bytes).
bool sq_blob_parser_ready(sq_blob_parser *parser);
// Waits for the pipeline; the bytes of the buffer consumed by this call.
uint64_t sq_blob_parser_finish(sq_blob_parser *parser);

// A seek: when `offset` differs from the stream offset, forgets the filter's pending
// state and the locations found so far and moves the stream offset there.
void sq_blob_parser_set_offset(sq_blob_parser *parser, uint64_t offset);
uint64_t sq_blob_parser_get_offset(const sq_blob_parser *parser);
// Waits for the pipeline; the largest stream offset reached.
uint64_t sq_blob_parser_high_water(sq_blob_parser *parser);
// 1 until the first metadata region is seen, then that region's filter type.
uint8_t sq_blob_parser_filter_type(const sq_blob_parser *parser);
// Waits until the pipeline has cut and hashed the current buffer.
void sq_blob_parser_wait(sq_blob_parser *parser);

// Room a caller's buffer must keep for bytes the parser may leave unconsumed:
// 3 x MaximumChunkletLength - 38 (the maximum itself when below 20).
uint64_t sq_settings_unparsed_reserve(const sq_settings *settings);
