// Cluster: the unit in which the store keeps unique chunklet data. A cluster owns one
// cluster header (the chunklet entry table and the partial-hash table) and, while it
// is complete, its body in memory: a sequence of elements, one per row, packed from
// offset 0 in row order.
//
// Body elements (all integers little-endian):
// - stored element: u32 length L, then L bytes of chunklet data (L + 4 bytes);
// - compressed element: u32 0xFFFFFFFF, then a compressed block (compress header
//   version 2 and compressed bytes) that decompresses to exactly a stored element.
// A body prepared for writing is rounded up to a multiple of OptimumBlockTransferSize
// with 0xFE bytes; compaction fills its in-memory body with 0xFD first.
//
// A cluster has no lock: it is used by one thread at a time while checked out.
// Misuse is an assertion of module "sq_cluster" with the messages quoted below.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "cluster/sq_cluster_header.h"
#include "compress/tl_compress_set.h"

struct array_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sg_instance;
struct sq_cluster_body_t;
struct sq_cluster_chunklet_entry_t;
struct sq_cluster_chunklets_t;
struct sq_cluster_context_t;
struct sq_cluster_header_t;
struct sq_cluster_rebuild_counts_t;
struct sq_operation_statistics_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;

constexpr uint32_t SQ_CLUSTER_MAGIC1 = 0xF51798A7;
constexpr uint32_t SQ_CLUSTER_MAGIC2 = 0xD1F31B43;
constexpr uint32_t SQ_CLUSTER_DEAD1 = 0x0AE86758;
constexpr uint32_t SQ_CLUSTER_DEAD2 = 0x2E0CE4BC;

// Strengths of `sq_cluster_check`.
constexpr uint32_t SQ_CLUSTER_CHECK_NONE = 0;               // nothing
constexpr uint32_t SQ_CLUSTER_CHECK_LIGHT = TL_CHECK_MEDIUM;  // record, header, body presence
constexpr uint32_t SQ_CLUSTER_CHECK_FULL = TL_CHECK_FULL;     // also every row and placeholder

// Compression algorithm argument of the adds that means "the cluster's own".
constexpr uint32_t SQ_CLUSTER_OWN_COMPRESSION = 11;

// Body element marker of a compressed element, and the header of every element.
constexpr uint32_t SQ_CLUSTER_COMPRESSED_MARKER = 0xFFFFFFFF;
constexpr uint32_t SQ_CLUSTER_ELEMENT_HEADER_SIZE = 4;
// Fill bytes: rounding pads with 0xFE, compaction pre-fills with 0xFD.
constexpr uint8_t SQ_CLUSTER_PAD_BYTE = 0xFE;
constexpr uint8_t SQ_CLUSTER_COMPACT_FILL_BYTE = 0xFD;

// Answers of `sq_cluster_check_room`.
constexpr int SQ_CLUSTER_ROOM_NONE = 0;
constexpr int SQ_CLUSTER_ROOM_YES = 1;
constexpr int SQ_CLUSTER_ROOM_AFTER_COMPACTION = 2;

// "cluster" in the object-type registry. Fields are read directly only by the
// cluster's own modules (reads, references, compaction, reconstruction, repair).
struct sq_cluster_t {
    uint32_t magic1;
    uint8_t complete;          // 1 while the body is attached
    uint8_t verified;          // set by a successful verification, cleared by every change
    uint8_t compact_clusters;  // StoreCompactClusters is 1
    sq_cluster_header_t *header;      // owned
    uint64_t recorded_body_size;      // body bytes on disk as last loaded or written
    uint64_t added_pre;               // serialised bytes added since last cleared, before compression
    uint64_t added_post;              // ... and after compression
    sq_cluster_body_t *body;          // owned while complete, else NULL
    uint64_t body_length;             // data end while filling, rounded length once prepared
    sq_settings *settings;            // borrowed
    sq_states *states;                // borrowed
    uint64_t body_unit;               // OptimumBlockTransferSize
    uint64_t fat_bytes;               // ClusterBodySize * ClusterFatChunkletPercent_ / 100
    uint64_t max_chunklet_length;     // MaximumChunkletLength
    uint64_t max_body_size;           // ClusterBodySize rounded down to the unit (at least one unit)
    uint8_t *scratch;                 // MaximumChunkletLength + 4 bytes, exactly while complete
    uint32_t compression_function;    // CompressionFunction, 0 = off
    int32_t fat_rows;                 // capacity * ClusterFatChunkletPercent_ / 100
    uint32_t magic2;
};

// ---- Life cycle ------------------------------------------------------------------

// A new cluster (the caller's, `sq_cluster_destroy`) for `number`; complete gives it an
// empty body and a zeroed scratch buffer. Settings and states are borrowed. Never fails.
sq_cluster_t *sq_cluster_create(uint32_t number, bool complete, sq_settings *settings, sq_states *states);
// Re-initialises an incomplete cluster for `number` ("Cannot reset a complete cluster.").
void sq_cluster_reset(sq_cluster_t *cluster, uint32_t number, bool complete);
// Attaches `body` (read from disk; the cluster owns it on success). A body whose length
// is neither the body length nor its rounded value is SQ_ERROR_CORRUPT without
// `repair`; with `repair` the header is rebuilt from the body (`counts` may be NULL).
// On error the body stays the caller's and the cluster is incomplete.
[[nodiscard]] errstack_t *sq_cluster_complete(sq_cluster_t *cluster, log_t *log, sq_statistics_t *statistics,
                                              sq_cluster_body_t *body, bool repair, sq_cluster_rebuild_counts_t *counts);
// A rewrite writes the cluster's new header before it replaces the body file, and a
// crash between the two leaves the older body under the new header. When the complete
// cluster's body holds every row's chunklet where the rewrite took it from (see
// sq_cluster_body_redo_rewrite, each one hashed), the body becomes the rewritten one,
// marked modified so that it is written whole, and true. False, the body untouched,
// otherwise (also when memory runs out).
bool sq_cluster_redo_rewrite(sq_cluster_t *cluster, log_t *log);
// Hands the body to the caller; the cluster becomes incomplete ("Cluster is not complete.").
sq_cluster_body_t *sq_cluster_detach_body(sq_cluster_t *cluster);
// Copies `source` into `destination` (same settings, same completeness), keeping the
// destination's own header, body and scratch. Only a body allocation can fail.
[[nodiscard]] errstack_t *sq_cluster_copy(sq_cluster_t *destination, log_t *log, const sq_cluster_t *source);
void sq_cluster_destroy(sq_cluster_t *cluster);
// Header memory of a fresh incomplete cluster plus the cluster record.
uint64_t sq_cluster_memory_estimate(sq_settings *settings, sq_states *states);
// The most rows a cluster of these settings and states holds.
uint32_t sq_cluster_max_chunklets(sq_settings *settings, sq_states *states);

// ---- Adding ----------------------------------------------------------------------

// Appends a chunklet of `length` bytes as a stored element, compressed with
// `algorithm` (SQ_CLUSTER_OWN_COMPRESSION = the cluster's own) unless compression is
// off or the flags hold 0x100 or 0x10000. False, nothing changed, when the partial
// hash is present or there is no room. `statistics` and `log` may be NULL.
bool sq_cluster_add_stored(sq_cluster_t *cluster, sq_statistics_t *statistics, uint32_t algorithm, const void *data,
                           uint32_t length, uint32_t input_length, const uint8_t *hash, uint32_t flags,
                           uint32_t reference_count, log_t *log);
// Appends an already compressed block (flags must hold 0x20) as a compressed element.
bool sq_cluster_add_compressed(sq_cluster_t *cluster, sq_statistics_t *statistics, const void *block,
                               uint32_t length, uint32_t input_length, uint32_t block_size, const uint8_t *hash,
                               uint32_t flags, uint32_t reference_count, log_t *log);
// Appends a whole element (`serialised_length` bytes, header included) as it is.
bool sq_cluster_add_element(sq_cluster_t *cluster, const void *element, uint32_t stored_length,
                            uint32_t input_length, uint32_t serialised_length, const uint8_t *hash, uint32_t flags,
                            uint32_t reference_count);
// Adds a row without data (serialised length 0, flag 0x2) at the data end; false with a
// warning when the hash is present or the table is full.
bool sq_cluster_add_data_placeholder(sq_cluster_t *cluster, log_t *log, uint32_t stored_length,
                                     const uint8_t *hash, bool meta_data, uint32_t reference_count);
// The room test of an add of a `length`-byte chunklet (serialised length + 4).
bool sq_cluster_can_add(sq_cluster_t *cluster, const uint8_t *hash, uint32_t length);
// `sq_cluster_add_stored` without its entry checks and without statistics (used when
// a row is re-encoded with new data).
bool sq_cluster_add_stored_unchecked(sq_cluster_t *cluster, uint32_t algorithm, const void *data, uint32_t length,
                                     uint32_t input_length, const uint8_t *hash, uint32_t flags,
                                     uint32_t reference_count);
// Compresses the last row in place with `algorithm` from the stored element in the
// scratch buffer; the post-compression serialised length is returned.
uint64_t sq_cluster_compress_last(sq_cluster_t *cluster, sq_statistics_t *statistics, uint32_t algorithm,
                                  uint32_t length);

// ---- State and tests -------------------------------------------------------------

bool sq_cluster_is_complete(const sq_cluster_t *cluster);
uint32_t sq_cluster_get_number(const sq_cluster_t *cluster);
sq_cluster_header_t *sq_cluster_get_header(const sq_cluster_t *cluster);
sq_cluster_chunklets_t *sq_cluster_get_chunklets(const sq_cluster_t *cluster);
uint32_t sq_cluster_get_chunklet_count(const sq_cluster_t *cluster);
uint32_t sq_cluster_get_placeholder_count(const sq_cluster_t *cluster);
uint32_t sq_cluster_get_unreferenced_count(const sq_cluster_t *cluster);
void sq_cluster_get_chunklet(const sq_cluster_t *cluster, uint32_t row, sq_cluster_chunklet_entry_t *entry);
void sq_cluster_get_placeholder(const sq_cluster_t *cluster, uint32_t index, sq_cluster_chunklet_entry_t *entry);
// Row index of the full hash, or SQ_CLUSTER_NOT_FOUND.
uint32_t sq_cluster_find_chunklet(const sq_cluster_t *cluster, const uint8_t *hash);
uint32_t sq_cluster_find_partial_hash(const sq_cluster_t *cluster, uint64_t partial_hash);

// The attached body ("Cluster is not complete." otherwise); the cluster keeps it.
sq_cluster_body_t *sq_cluster_get_body(const sq_cluster_t *cluster);
uint64_t sq_cluster_get_body_length(const sq_cluster_t *cluster);
void sq_cluster_set_body_length(sq_cluster_t *cluster, uint64_t length);
uint64_t sq_cluster_get_recorded_body_size(const sq_cluster_t *cluster);
void sq_cluster_set_recorded_body_size(sq_cluster_t *cluster, uint64_t size);
void sq_cluster_get_added_bytes(const sq_cluster_t *cluster, uint64_t *pre, uint64_t *post);
void sq_cluster_clear_added_bytes(sq_cluster_t *cluster);
bool sq_cluster_is_verified(const sq_cluster_t *cluster);
void sq_cluster_set_verified(sq_cluster_t *cluster, bool verified);

bool sq_cluster_is_modified(const sq_cluster_t *cluster);
uint8_t sq_cluster_get_modified(const sq_cluster_t *cluster);
// ORs `bits` into the header's modified state and clears verified.
void sq_cluster_mark_modified(sq_cluster_t *cluster, uint8_t bits);
void sq_cluster_mark_unmodified(sq_cluster_t *cluster);

uint32_t sq_cluster_get_integrity_tag(const sq_cluster_t *cluster);
void sq_cluster_set_integrity_tag(sq_cluster_t *cluster, uint32_t tag);
uint64_t sq_cluster_get_generation(const sq_cluster_t *cluster);
// Returns the generation and stores it + 1.
uint64_t sq_cluster_next_generation(sq_cluster_t *cluster);

// Sets or clears one flag bit of a row (the header marks itself changed when it changes).
void sq_cluster_set_chunklet_flags(sq_cluster_t *cluster, uint32_t row, uint32_t bit, bool set);
// A new array (the caller's) of the hashes of unreferenced, indexed rows.
array_t *sq_cluster_get_unreferenced_hashes(const sq_cluster_t *cluster);

// Offset + serialised length of the last row, 0 without rows ("Cluster is too big.").
uint64_t sq_cluster_get_data_end(const sq_cluster_t *cluster);
// Maximum body size minus the data end.
uint64_t sq_cluster_get_free_bytes(const sq_cluster_t *cluster);
uint64_t sq_cluster_get_live_bytes(const sq_cluster_t *cluster);
uint64_t sq_cluster_get_last_referenced_end(const sq_cluster_t *cluster);
uint32_t sq_cluster_count_corrupt(const sq_cluster_t *cluster);
bool sq_cluster_test_and_clear_newly_corrupt(sq_cluster_t *cluster);
bool sq_cluster_has_corrupt(const sq_cluster_t *cluster);

// Whether compaction may reclaim unreferenced rows now.
bool sq_cluster_reclaim_allowed(const sq_cluster_t *cluster);
// Room for `rows` rows and `bytes` body bytes, unreferenced ones counted free with `reclaim`.
bool sq_cluster_has_room(const sq_cluster_t *cluster, uint32_t rows, uint64_t bytes, bool reclaim);
bool sq_cluster_is_reusable(const sq_cluster_t *cluster);
bool sq_cluster_is_reusable_and_sound(const sq_cluster_t *cluster);
bool sq_cluster_is_full(const sq_cluster_t *cluster);
// The header summary plus 0x01 when not reusable or holding a corrupt row.
uint8_t sq_cluster_get_summary(const sq_cluster_t *cluster);

// Rounds the body up to the body unit with 0xFE bytes; returns the number of units.
uint64_t sq_cluster_round_body(sq_cluster_t *cluster);
// Resizes the body buffer to the body length unless it is that or its rounded value.
[[nodiscard]] errstack_t *sq_cluster_fit_body(sq_cluster_t *cluster, log_t *log);

// SQ_CLUSTER_CHECK_NONE, _LIGHT or _FULL; any other is "Unknown checking strength.".
void sq_cluster_check(const sq_cluster_t *cluster, uint32_t strength);

// True when all `bits` are set (`all`) or none is set (not `all`).
bool sq_cluster_flags_test(uint8_t value, uint8_t bits, bool all);
// `value` with `bits` set or cleared.
uint8_t sq_cluster_flags_apply(uint8_t value, uint8_t bits, bool set);

// --- reads, references, compaction ---
// (declarations of sq_cluster_read.cpp, sq_cluster_refs.cpp, sq_cluster_compact.cpp)

// One wanted chunklet of a read (caller storage).
struct sq_cluster_read_request_t {
    void *buffer;
    uint64_t capacity;
    uint32_t row;
    uint8_t compressed;  // out: 1 when the stored block was returned
    uint32_t flags;      // out: the row's flag word
    uint32_t length;     // out: bytes written
};

// Serves each request in order from `segment` (the body bytes from `segment_offset`,
// `segment_length` long): plain rows are hashed, compressed rows whose algorithm is in
// `decompress` (or names none of 1 to 10) are decompressed and hashed, other compressed
// rows are returned as their block, checked by its CRCs. Consecutive requests for one
// row check it once. Stops at the first error: NULL or the caller's stack, code 6 for
// damaged or flagged (0x2) rows; rows whose data fails its hash gain 0x2. `context`
// may be NULL (one is made for the call). Asserts a request whose row lies outside the
// segment ("Chunklet not in segment [1]./[2].") or whose buffer is too small.
[[nodiscard]] errstack_t *sq_cluster_header_get_chunklets_data(sq_cluster_header_t *header, log_t *log,
                                                               tl_compress_set_t decompress,
                                                               sq_cluster_context_t *context, const uint8_t *segment,
                                                               uint64_t segment_offset, uint64_t segment_length,
                                                               sq_cluster_read_request_t *requests, uint32_t count);
// The same over the whole body of a complete cluster ("Cluster is not complete.").
[[nodiscard]] errstack_t *sq_cluster_get_chunklets_data(sq_cluster_t *cluster, log_t *log,
                                                        tl_compress_set_t decompress, sq_cluster_context_t *context,
                                                        sq_cluster_read_request_t *requests, uint32_t count);
// Reads row `row`'s data (stored length bytes) into `buffer`, decompressing any block.
[[nodiscard]] errstack_t *sq_cluster_get_chunklet_data(sq_cluster_t *cluster, log_t *log,
                                                       sq_cluster_context_t *context, uint32_t row, void *buffer,
                                                       uint64_t capacity);
// Checks every row of a complete cluster, stopping at the first bad one: element
// headers, block CRCs (or, with `full`, decompression and hashes of compressed rows)
// and hashes of plain rows. NULL or the caller's stack (code 6 for damage, logged as
// "Cluster %u contains corrupt data. %s"). Flags rows as the checks find them bad.
[[nodiscard]] errstack_t *sq_cluster_verify_chunklets(sq_cluster_t *cluster, log_t *log,
                                                      sq_cluster_context_t *context, bool full);
// Decompresses `block` into the context's scratch buffer; `*length` the element's
// length. Damage (and a block claiming more than the scratch holds) is code 6 with the
// scratch zeroed; other decompressor codes come back unchanged.
[[nodiscard]] errstack_t *sq_cluster_header_decompress(sq_cluster_header_t *header, log_t *log,
                                                       sq_cluster_context_t *context, const void *block,
                                                       uint64_t block_size, uint64_t *length);
// NULL when `decompressed_length` >= `stored_length` + 4; otherwise code 6 ("F42968B5"),
// the row gains 0x2 and a log (may be NULL) gets a warning.
[[nodiscard]] errstack_t *sq_cluster_header_check_length(sq_cluster_header_t *header, log_t *log, uint32_t row,
                                                         uint64_t stored_length, uint64_t decompressed_length);
// Hashes `length` bytes with `signature` and compares with row `row`'s hash: a match
// clears the row's 0x2 (header marked changed when it was set) and returns NULL; a
// mismatch is code 6, flags the row and warns on `log` (may be NULL). `stop` lets the
// diagnostic switch VerifyChunkletsOnRead_ report the failure as well.
[[nodiscard]] errstack_t *sq_cluster_header_check_hash(sq_cluster_header_t *header, log_t *log,
                                                       sg_instance *signature, uint32_t row, const void *data,
                                                       uint64_t length, bool compressed, bool stop);

// Reference counts. `statistics` and `log` may be NULL (no statistics, no warnings).
// A row at or beyond the row count asserts "Chunklet number (%u) must be less than the
// number of chunklets (%u).". Counts at or above ChunkletTenureThreshold_ are sticky.

// The override-aware count of `row`.
uint32_t sq_cluster_get_reference_count(const sq_cluster_t *cluster, uint32_t row);
// Stores `count`; a change marks the header changed and moves the statistics of a
// count crossing zero or the tenure threshold.
void sq_cluster_set_reference_count(sq_cluster_t *cluster, sq_statistics_t *statistics, log_t *log, uint32_t row,
                                    uint32_t count);
// Adds `increment`, capped at the tenure threshold; returns the new count.
uint32_t sq_cluster_increment_reference_count(sq_cluster_t *cluster, sq_statistics_t *statistics, log_t *log,
                                              uint32_t row, uint32_t increment);
// Subtracts `decrement`; returns the new count. A decrement above the count gives 0,
// a warning and `*suspect_flagged` (may be NULL) true, and marks the whole cluster
// suspect when the row was not yet. `operation` (may be NULL) is marked valid and
// counts a dying chunklet's bytes.
uint32_t sq_cluster_decrement_reference_count(log_t *log, sq_cluster_t *cluster, sq_statistics_t *statistics,
                                              uint32_t row, uint32_t decrement,
                                              sq_operation_statistics_t *operation, bool *suspect_flagged);
// The same three on a header.
void sq_cluster_header_set_reference_count(sq_cluster_header_t *header, sq_statistics_t *statistics, log_t *log,
                                           uint32_t row, uint32_t count);
uint32_t sq_cluster_header_increment_reference_count(sq_cluster_header_t *header, sq_statistics_t *statistics,
                                                     log_t *log, uint32_t row, uint32_t increment);
uint32_t sq_cluster_header_decrement_reference_count(log_t *log, sq_cluster_header_t *header,
                                                     sq_statistics_t *statistics, uint32_t row, uint32_t decrement,
                                                     sq_operation_statistics_t *operation, bool *suspect_flagged);
// Flags every row suspect (0x20000) and, the first time in the store, sets the state
// SQ_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT with a warning that counts are untrusted.
void sq_cluster_header_mark_suspect(sq_cluster_header_t *header, log_t *log);

// Compaction and truncation. Unreferenced rows (suspect rows count as referenced
// unless CompactChunkletsWithSuspectReferences is 1) become top placeholders;
// `*reclaimed` (may be NULL) receives their serialised bytes; `statistics` and `log`
// may be NULL. An active reference-count override stays active.

// Rewrites a complete cluster with only its referenced elements, packed from 0 in
// their old order (space after them 0xFD); marks it 0x16 when a body was recorded on
// disk, else 0x6. Only the body copy can fail (code 10008, cluster unchanged).
// Asserts "Cannot compact an incomplete cluster.".
[[nodiscard]] errstack_t *sq_cluster_compact(sq_cluster_t *cluster, sq_statistics_t *statistics, uint64_t *reclaimed,
                                             log_t *log);
// Drops the unreferenced tail of an incomplete cluster (header only, marked 0x2).
// Asserts "Not truncation." unless truncatable and "Cluster is complete.".
void sq_cluster_truncate(sq_cluster_t *cluster, sq_statistics_t *statistics, uint64_t *reclaimed, log_t *log);
// Compacts a complete cluster; truncates an incomplete one, which must be truncatable
// ("Cannot truncate.").
[[nodiscard]] errstack_t *sq_cluster_compact_or_truncate(sq_cluster_t *cluster, sq_statistics_t *statistics,
                                                         uint64_t *reclaimed, log_t *log);
// True when the body is unchanged in memory and the unreferenced rows, at least one,
// all follow the referenced ones.
bool sq_cluster_is_truncatable(const sq_cluster_t *cluster);
// A truncation writes the shorter header before it cuts the body, and a crash between
// the two leaves a body longer than its header says. True when the `length` bytes of
// `body` past the cluster's data end are whole elements of chunklets the header keeps
// as top placeholders (each one hashed), then padding only: cutting them loses nothing.
bool sq_cluster_body_tail_was_dropped(const sq_cluster_t *cluster, const uint8_t *body, uint64_t length);
// A rewrite of a complete cluster writes the new header before it replaces the body
// file, and a crash between the two leaves the older body under the new header. True
// when `body` (`length` bytes) holds each stored row's element (hashed, of the row's
// serialised length) in row order, with only elements of chunklets the header keeps as
// top placeholders before, between and after them, then padding: `out` (`out_length`
// bytes, at least the data end) is then the body the rewrite wrote, padded with 0xFE.
bool sq_cluster_body_redo_rewrite(const sq_cluster_t *cluster, const uint8_t *body, uint64_t length, uint8_t *out,
                                  uint64_t out_length);
// Where a truncation of the cluster would cut its body (the offset of the first
// unreferenced row), or UINT64_MAX when the cluster is not truncatable.
uint64_t sq_cluster_cut_point(const sq_cluster_t *cluster);
// True when rows await a recount (0x40000) while the online reference-count verify is
// preparing or rebuilding: callers skip such clusters.
bool sq_cluster_must_defer_compaction(const sq_cluster_t *cluster);
// --- end of reads, references, compaction ---

// --- reconstruction and repair ---
// (declarations of sq_cluster_rebuild.cpp, sq_cluster_repair.cpp)

// Counts of one rebuild, supplied by the caller (added to, never reset).
struct sq_cluster_rebuild_counts_t {
    int32_t found;    // elements found in the body
    int32_t missing;  // old rows not found in the body
    int32_t unknown;  // body elements unknown to the old header (they get the tenure count)
};

// Verifies every row of a complete cluster (not an analysis pool) and rebuilds the
// header from the body when that finds corruption; other clusters are just marked
// verified. `context` may be NULL (a temporary one is made). NULL, or the caller's
// stack: code 6 when the rebuild met damage or old rows were not found (the rebuilt
// header is in place and usable), any other code when verification or the rebuild
// failed otherwise (the old header stays). Ends with the full check.
[[nodiscard]] errstack_t *sq_cluster_verify(sq_cluster_t *cluster, log_t *log, sq_cluster_context_t *context,
                                            bool full);
// The same with statistics (may be NULL) and `counts` (may be NULL); with
// `skip_verification` the rebuild runs at once (completion with repair). A code-6
// result is also logged as a partial reconstruction at Warning.
[[nodiscard]] errstack_t *sq_cluster_verify_or_rebuild(sq_cluster_t *cluster, log_t *log,
                                                       sq_statistics_t *statistics, sq_cluster_context_t *context,
                                                       sq_cluster_rebuild_counts_t *counts, bool full,
                                                       bool skip_verification);
// For a cluster whose header could not be read: resets the incomplete `cluster` for
// `number` and completes it with `body` (read from disk) and repair, so every element
// becomes a row. On success the cluster owns the body; on error the body is destroyed
// here and the caller's stack returned. Asserts "Cannot reset a complete cluster.".
// `damaged` (may be NULL) is the unreadable serialised header, `damaged_length` bytes:
// when only its row digest failed, the referenced chunklets it lists that the body no
// longer holds come back as corrupt data placeholders, so that the loss is reported.
[[nodiscard]] errstack_t *sq_cluster_reconstruct_header(log_t *log, uint32_t number, sq_cluster_body_t *body,
                                                        sq_cluster_t *cluster, sq_statistics_t *statistics,
                                                        const uint8_t *damaged, uwide damaged_length);

// Room to repair `row` of a complete cluster with an element of `element_size` bytes:
// SQ_CLUSTER_ROOM_YES (in place, or by a rebuild for a compressed row), _AFTER_COMPACTION
// or _NONE (only data placeholders can lack room). Asserts "Cluster is not complete.".
int sq_cluster_check_room(sq_cluster_t *cluster, uint32_t row, uint64_t element_size);
// Writes `length` bytes of good data for corrupt row `*row` of a complete cluster and
// clears its flag 0x2; a data placeholder moves to the last row (`*row` follows it).
// False, with a Warning "Failed to repair chunklet in cluster %u. %s", when there is no
// room, the rebuild of a compressed row fails or the data does not hash to the row;
// the cluster is then unchanged. Asserts "Length is different!" for another length.
bool sq_cluster_repair_chunklet(sq_cluster_t *cluster, log_t *log, uint32_t *row, const void *data,
                                uint32_t length);
// Decompresses `block` (a compressed block of a stored element of `length` data bytes)
// and repairs `*row` with its data; false when the block does not decode to length + 4.
bool sq_cluster_repair_chunklet_from_block(sq_cluster_t *cluster, log_t *log, uint32_t *row, const void *block,
                                           uint32_t block_size, uint32_t length);
// The same (the name callers of the chunklet matcher use).
bool sq_cluster_repair_chunklet_compressed(sq_cluster_t *cluster, log_t *log, uint32_t *row, const void *block,
                                           uint32_t block_size, uint32_t length);
// Repairs the row holding `hash` (rows may have moved by compaction). `*repaired` is
// true when the row now holds good data (also when it was no longer corrupt), `*row`
// its index, else 0xFFFFFFFF (a vanished row is logged at Warning).
void sq_cluster_repair_by_hash(sq_cluster_t *cluster, log_t *log, uint32_t *row, const uint8_t *hash,
                               const void *data, uint32_t length, bool *repaired);
// --- end of reconstruction and repair ---
