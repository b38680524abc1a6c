// Source BLOB: one stored BLOB opened for reading (through a retrieve parsed inside
// the caller's store operation) so that segments of it can be copied into a parsed
// store by reference. Chunklets wholly inside a segment are referenced where they are
// and never read; the one or two cut by the segment's edges are read, trimmed,
// rehashed and stored as new chunklets. A whole source copied to offset 0 of the new
// BLOB is referenced chunklet for chunklet, META_DATA chunklets included; in any other
// segment of a Filtered source the META_DATA chunklets are rewritten (their records cut
// to the segment and moved to their offsets in the new BLOB) and an edge chunklet with
// meta data interleaved is trimmed by its records.
//
// One thread at a time (the owning stitch master's). Results: NULL or an error stack
// owned by the caller. Misuse is an assertion of module "sq_source_blob".
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_handle_store_parsed;
struct sq_session_handle;
struct sq_tag_calculator;

constexpr uint32_t SQ_SOURCE_BLOB_MAGIC1 = 0x05F62496;
constexpr uint32_t SQ_SOURCE_BLOB_MAGIC2 = 0x03317392;

// "source blob" in the object-type registry; opaque.
struct sq_source_blob_t;

// Asserts "Source BLOB is NULL", "Source BLOB Mag1.", "No retrieve parsed object.",
// "Source BLOB Mag2.".
void sq_source_blob_check(const sq_source_blob_t *source);

// Opens the BLOB `tag` of the local session's store into `*out` ("NULL pointer
// expected in create." unless NULL). Code 5 for a BLOB the store does not hold.
[[nodiscard]] errstack_t *sq_source_blob_open(sq_session_handle *session, log_t *log, const void *tag,
                                              sq_source_blob_t **out);
void sq_source_blob_close(sq_source_blob_t *source);

// Copies `length` bytes (0: to the end) from `offset` into the parsed store at its
// offset. `*copied`: the bytes the new BLOB gained; `*corrupt`: corrupt source data
// was copied (only with `allow_corrupt`; else code 6 "Source BLOB is corrupt.").
// Code 8 for a segment that is not in the source; code 7 for a segment cutting a
// multi-byte pattern chunklet; code 6 for damaged source chunklets or meta data.
[[nodiscard]] errstack_t *sq_source_blob_copy(sq_source_blob_t *source, log_t *log, sq_handle_store_parsed *parsed,
                                              sq_tag_calculator *calculator, uint64_t offset, uint64_t length,
                                              bool allow_corrupt, uint64_t *copied, bool *corrupt);
const void *sq_source_blob_get_tag(const sq_source_blob_t *source);
bool sq_source_blob_has_tag(const sq_source_blob_t *source, const void *tag);
// Adds its chunklet reads and chunklets copied to the two counters.
void sq_source_blob_add_counters(const sq_source_blob_t *source, uint64_t *reads, uint64_t *copied);
