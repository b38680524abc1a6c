// Chunklet entry table: a cluster's catalogue of chunklets. One fixed-size row per
// chunklet held in the cluster body (slots 0 .. n-1, in body order), placeholder rows
// for chunklets whose data has been compacted away (slots capacity-1 downwards), and
// one u32 reference count per slot kept in an array of its own. The three length
// fields of a row are 1 to 4 bytes wide, chosen once from MaximumChunkletLength; all
// row integers are little-endian. Running tallies (flag counts, unreferenced counts
// and lengths) let the cluster store decide about reuse, compaction and verification
// without walking the rows.
//
// A table has no lock; it belongs to one cluster header and is used by one thread at
// a time. The table reports no errors of its own: misuse is an assertion of module
// "Cluster_Chunklets". Only loading a serialised table (bytes from disk) returns an
// error stack.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "chunking/sq_chunklet_hash.h"
#include "hash/sf_md5.h"

struct errstack_t;
struct rope_t;
struct sq_settings;
struct sq_states;

constexpr uint32_t SQ_CLUSTER_CHUNKLETS_MAGIC1 = 0xC398691A;
constexpr uint32_t SQ_CLUSTER_CHUNKLETS_MAGIC2 = 0x89B8BAA8;
constexpr uint32_t SQ_CLUSTER_CHUNKLETS_DEAD1 = 0x3C6796E5;
constexpr uint32_t SQ_CLUSTER_CHUNKLETS_DEAD2 = 0x76474557;

// Row flag bits.
enum : uint32_t {
    SQ_CHUNKLET_FLAG_STORE_1 = 0x1,            // set by the store path; carried only
    SQ_CHUNKLET_FLAG_CORRUPT = 0x2,            // data failed a check or is missing; counted
    SQ_CHUNKLET_FLAG_REVERIFY = 0x8,           // store path's duplicate re-verification; carried
    SQ_CHUNKLET_FLAG_DUPLICATE_ACCOUNTED = 0x10,
    SQ_CHUNKLET_FLAG_COMPRESSED = 0x20,        // the body element is a compressed element
    SQ_CHUNKLET_FLAG_META_DATA = 0x80,
    SQ_CHUNKLET_FLAG_SKIPPED_COMPRESSION = 0x100,  // counted
    SQ_CHUNKLET_FLAG_DEDUPE = 0x200,           // counted
    SQ_CHUNKLET_FLAG_COMPACTED = 0x400,        // placeholder rows only
    SQ_CHUNKLET_FLAG_NOT_INDEXED = 0x1000,
    SQ_CHUNKLET_FLAG_BUDGET_LIMITED = 0x2000,
    SQ_CHUNKLET_FLAG_STORE_4000 = 0x4000,      // set by the store path; carried only
    SQ_CHUNKLET_FLAG_RECONSTRUCTED = 0x8000,
    SQ_CHUNKLET_FLAG_INCOMPRESSIBLE = 0x10000,
    SQ_CHUNKLET_FLAG_SUSPECT = 0x20000,        // the reference count is not trusted
    SQ_CHUNKLET_FLAG_RECOUNT = 0x40000,        // recount pending; counted
};

// Indices into the width record.
enum : uint32_t {
    SQ_CLUSTER_FIELD_REFERENCE_COUNT = 0,
    SQ_CLUSTER_FIELD_SERIALISED_LENGTH = 1,
    SQ_CLUSTER_FIELD_STORED_LENGTH = 2,
    SQ_CLUSTER_FIELD_INPUT_LENGTH = 3,
    SQ_CLUSTER_FIELD_FLAGS = 4,
    SQ_CLUSTER_FIELD_HASH = 5,
    SQ_CLUSTER_FIELD_COUNT = 6,
};

// Value of `sq_cluster_chunklets_set_reference_override` that switches it off.
constexpr uint64_t SQ_CLUSTER_REFERENCE_OVERRIDE_OFF = 0x8000000000000000ULL;

// Bytes of a serialised header before the table part (summary and its digest).
constexpr uwide SQ_CLUSTER_SERIALISED_SUMMARY_SIZE = 104;
// Bytes of the log entry header that precedes a serialised header in its slot.
constexpr uwide SQ_CLUSTER_LOG_ENTRY_HEADER_SIZE = 64;

// Widths in bytes of the six fields, in SQ_CLUSTER_FIELD_* order.
struct sq_cluster_chunklets_widths_t {
    uint32_t width[SQ_CLUSTER_FIELD_COUNT];
};

// A row passed in and out. `hash` is an embedded record (caller storage).
struct sq_cluster_chunklet_entry_t {
    uint32_t reference_count;
    uint32_t body_offset;
    uint32_t serialised_length;
    uint32_t stored_length;
    uint32_t input_length;
    uint32_t flags;
    sq_chunklet_hash hash;
};

// "cluster chunklets" in the object-type registry.
struct sq_cluster_chunklets_t {
    uint32_t magic1;
    sq_settings *settings;  // borrowed
    sq_states *states;      // borrowed
    uint32_t count;         // rows in use n
    uint32_t placeholder_count;
    uint32_t corrupt_count;
    uint32_t skipped_compression_count;
    uint32_t dedupe_count;
    uint32_t recount_count;
    uint32_t capacity;
    uint8_t newly_corrupt;
    uint32_t unreferenced_count;
    uint32_t unreferenced_suspect_count;
    uint64_t unreferenced_length;
    uint64_t unreferenced_suspect_length;
    sq_cluster_chunklets_widths_t widths;
    uint32_t position[SQ_CLUSTER_FIELD_COUNT - 1];  // row positions of fields 1 .. 5
    uint32_t entry_size;
    uint8_t *reference_counts;  // capacity u32 little-endian
    uint8_t *rows;              // capacity x entry size
    uint32_t *body_offsets;     // capacity; derived, never serialised
    uint8_t main_digest_valid;
    uint8_t main_digest[16];
    // The main digest's running state over the first `rows_hashed` serialised row
    // bytes (whole MD5 blocks of rows in use, none changed since): appending a row
    // leaves them, and the next serialise hashes on from there.
    uint32_t rows_hashed;
    sf_md5_context_t rows_context;
    uint8_t override_active;
    uint32_t override_value;    // 0xFFFFFFFF after a reset
    uint32_t magic2;
};

// ---- Settings-level helpers ------------------------------------------------------

// Maximum rows of a table for the store: from ClusterBodySize / MeanChunkletLength,
// doubled when the state SQ_STATES_INITIAL_COMPRESSION_FUNCTION is non-zero (the
// state is first recorded from CompressionFunction when it has no value). A result
// of 0xFFFFFFFF or more asserts "Chunklets type overflow.".
uint32_t sq_cluster_chunklets_capacity(const sq_settings *settings, sq_states *states);
// The six field widths for the settings.
void sq_cluster_chunklets_widths(const sq_settings *settings, sq_cluster_chunklets_widths_t *widths);
// Row size: widths 1 + 2 + 3 + 4 + 5 (the reference count is not in the row).
uint32_t sq_cluster_chunklets_entry_size(const sq_settings *settings);
// Bytes of one header log slot (64-byte entry header included): capacity x (4 +
// entry size) + 200, rounded up to ClusterHeaderRoundUpSize_.
uint32_t sq_cluster_chunklets_slot_size(const sq_settings *settings, sq_states *states);
// Width of a field for its largest value: 1 up to 0xFF, 2 up to 0xFFFF, 3 up to
// 0xFFFFFF, else 4.
uint32_t sq_cluster_chunklets_field_width(uint32_t largest);
// Writes `value` into `width` little-endian bytes. A value that does not fit asserts
// "Field is out of bounds."; a width outside 1 .. 4 "Unsupported field size.".
void sq_cluster_chunklets_write_field(uint8_t *destination, uint32_t width, uint32_t value);
// Reads `width` little-endian bytes (same assertion for a bad width).
uint32_t sq_cluster_chunklets_read_field(const uint8_t *source, uint32_t width);

// ---- Life cycle --------------------------------------------------------------------

// A new empty table (the caller's, `sq_cluster_chunklets_destroy`) with zeroed arrays
// of the store's capacity; settings and states are borrowed and must outlive it.
sq_cluster_chunklets_t *sq_cluster_chunklets_create(sq_settings *settings, sq_states *states);
// A new table (the caller's) with identical contents.
sq_cluster_chunklets_t *sq_cluster_chunklets_duplicate(const sq_cluster_chunklets_t *table);
// Copies every field and the whole arrays of `source` into `destination`, which keeps
// its own arrays. REQUIRES: both made from the same settings (equal capacity and
// entry size; otherwise the assertion "Tables have different layouts.").
void sq_cluster_chunklets_copy(sq_cluster_chunklets_t *destination, const sq_cluster_chunklets_t *source);
// Counts, tallies, newly-corrupt and digest-valid flags to 0, override off; the
// arrays keep their bytes.
void sq_cluster_chunklets_reset(sq_cluster_chunklets_t *table);
// Stamps the dead magic words and frees the arrays and the record.
void sq_cluster_chunklets_destroy(sq_cluster_chunklets_t *table);
// Asserts "Cluster_Chunklets is NULL.", "Cluster_Chunklets MAG1.", "Cluster_Chunklets
// MAG2.", then "Invalid chunklet count." (n + p > capacity) and "Unreferenced
// chunklet count exceeds chunklet count.". TL_CHECK_FULL also recounts the flag
// counts and tallies against the rows ("Chunklet counts are inconsistent.").
void sq_cluster_chunklets_check(const sq_cluster_chunklets_t *table, uint32_t strength);

// ---- Rows ----------------------------------------------------------------------------

// Appends a row at slot n. Asserts "Chunklet array is full." (n = capacity), "Must
// not set compacted flag." (0x400), "Field is out of bounds." for a length that does
// not fit its field. When n + p = capacity the newest placeholder gives up its slot.
// `hash` holds the store's hash width of bytes.
void sq_cluster_chunklets_add(sq_cluster_chunklets_t *table, uint32_t reference_count, uint32_t stored_length,
                              uint32_t input_length, uint32_t body_offset, uint32_t serialised_length,
                              uint32_t flags, const uint8_t *hash);
// Adds a placeholder row (flags lose 0x20 and 0x100, gain 0x2 and 0x400) below the
// existing ones; silently does nothing when n + p = capacity.
void sq_cluster_chunklets_add_placeholder(sq_cluster_chunklets_t *table, uint32_t stored_length,
                                          uint32_t input_length, uint32_t flags, const uint8_t *hash);
// Row i < n ("Chunklet is out of bounds."), the reference count override-aware.
void sq_cluster_chunklets_get(const sq_cluster_chunklets_t *table, uint32_t i, sq_cluster_chunklet_entry_t *entry);
// Placeholder j < p ("Chunklet is out of bounds."), j = 0 the top slot; reference
// count, body offset and serialised length read as 0.
void sq_cluster_chunklets_get_placeholder(const sq_cluster_chunklets_t *table, uint32_t j,
                                          sq_cluster_chunklet_entry_t *entry);
// Overwrites row i (< n), its reference count and body offset; no count or tally
// changes. Clears the digest-valid flag.
void sq_cluster_chunklets_set(sq_cluster_chunklets_t *table, uint32_t i, const sq_cluster_chunklet_entry_t *entry);
// Overwrites row i (< n) keeping every count and tally right.
void sq_cluster_chunklets_update(sq_cluster_chunklets_t *table, uint32_t i,
                                 const sq_cluster_chunklet_entry_t *entry);
// Stores the flag word of row i, keeping counts and tallies (callers check i).
void sq_cluster_chunklets_set_flags(sq_cluster_chunklets_t *table, uint32_t i, uint32_t flags);
// Stores the reference count of row i, keeping the tallies (callers check i). Leaves
// the cached main digest valid.
void sq_cluster_chunklets_set_reference_count(sq_cluster_chunklets_t *table, uint32_t i, uint32_t count);
// SQ_CLUSTER_REFERENCE_OVERRIDE_OFF switches the override off; a value above
// 0xFFFFFFFF asserts "Reference count override must be within the UINT32 range.";
// any other value makes every read of a reference count yield it.
void sq_cluster_chunklets_set_reference_override(sq_cluster_chunklets_t *table, uint64_t value);

// ---- Accessors (unchecked, i < n assumed) ----------------------------------------------

const uint8_t *sq_cluster_chunklets_get_hash(const sq_cluster_chunklets_t *table, uint32_t i);
// First 8 hash bytes read as a little-endian u64.
uint64_t sq_cluster_chunklets_get_partial_hash(const sq_cluster_chunklets_t *table, uint32_t i);
uint32_t sq_cluster_chunklets_get_flags(const sq_cluster_chunklets_t *table, uint32_t i);
// True when all of `flags` are set.
bool sq_cluster_chunklets_test_flags(const sq_cluster_chunklets_t *table, uint32_t i, uint32_t flags);
// Override-aware.
uint32_t sq_cluster_chunklets_get_reference_count(const sq_cluster_chunklets_t *table, uint32_t i);
uint32_t sq_cluster_chunklets_get_offset(const sq_cluster_chunklets_t *table, uint32_t i);
uint32_t sq_cluster_chunklets_get_serialised_length(const sq_cluster_chunklets_t *table, uint32_t i);
uint32_t sq_cluster_chunklets_get_stored_length(const sq_cluster_chunklets_t *table, uint32_t i);
uint32_t sq_cluster_chunklets_get_input_length(const sq_cluster_chunklets_t *table, uint32_t i);
// Serialised length - 4.
uint32_t sq_cluster_chunklets_get_element_data_length(const sq_cluster_chunklets_t *table, uint32_t i);
// Stored length + 4.
uint32_t sq_cluster_chunklets_get_element_length(const sq_cluster_chunklets_t *table, uint32_t i);
// Serialised length 0 and flag 0x2: a row in use whose data is missing.
bool sq_cluster_chunklets_is_data_placeholder(const sq_cluster_chunklets_t *table, uint32_t i);
// Serialised length of a compressed row; asserts "Chunklet is not compressed.".
uint32_t sq_cluster_chunklets_get_compressed_serialised_length(const sq_cluster_chunklets_t *table, uint32_t i);
// A new rope (the caller's) with row i's hash in upper-case hexadecimal.
rope_t *sq_cluster_chunklets_hash_text(const sq_cluster_chunklets_t *table, uint32_t i);
// The store's hash width in bytes (field 5).
uint32_t sq_cluster_chunklets_get_hash_width(const sq_cluster_chunklets_t *table);
uint32_t sq_cluster_chunklets_get_entry_size(const sq_cluster_chunklets_t *table);

// ---- Counts (checked) ---------------------------------------------------------------------

uint32_t sq_cluster_chunklets_get_count(const sq_cluster_chunklets_t *table);
uint32_t sq_cluster_chunklets_get_capacity(const sq_cluster_chunklets_t *table);
uint32_t sq_cluster_chunklets_get_placeholder_count(const sq_cluster_chunklets_t *table);
uint32_t sq_cluster_chunklets_get_corrupt_count(const sq_cluster_chunklets_t *table);
uint32_t sq_cluster_chunklets_get_skipped_compression_count(const sq_cluster_chunklets_t *table);
uint32_t sq_cluster_chunklets_get_dedupe_count(const sq_cluster_chunklets_t *table);
uint32_t sq_cluster_chunklets_get_recount_count(const sq_cluster_chunklets_t *table);
// The unreferenced count, plus the suspect count unless `non_suspect_only`.
uint32_t sq_cluster_chunklets_get_unreferenced_count(const sq_cluster_chunklets_t *table, bool non_suspect_only);
// The unreferenced serialised length, plus the suspect length unless `non_suspect_only`.
uint64_t sq_cluster_chunklets_get_unreferenced_length(const sq_cluster_chunklets_t *table, bool non_suspect_only);
// Returns the newly-corrupt flag and clears it.
bool sq_cluster_chunklets_test_and_clear_newly_corrupt(sq_cluster_chunklets_t *table);
void sq_cluster_chunklets_set_newly_corrupt(sq_cluster_chunklets_t *table, bool value);
// For code that moves rows itself: the serialised rows from row `first` on may have
// changed, so the main digest is taken again.
void sq_cluster_chunklets_rows_changed(sq_cluster_chunklets_t *table, uint32_t first);

// ---- Decisions ------------------------------------------------------------------------------

// A suspect row (0x20000) is referenced unless `judge_suspects_by_count`; otherwise
// a row is referenced when its (override-aware) count is non-zero. REQUIRES: i < n.
bool sq_cluster_chunklets_is_referenced(const sq_cluster_chunklets_t *table, uint32_t i,
                                        bool judge_suspects_by_count);
// True when capacity >= n + k - (reclaim ? unreferenced count : 0). With reclaim an
// unreferenced count above n asserts "Too many unreferenced chunklets.".
bool sq_cluster_chunklets_has_room(const sq_cluster_chunklets_t *table, uint32_t k, bool reclaim);
// capacity x (entry size + 8) plus the record.
uwide sq_cluster_chunklets_memory_size(const sq_cluster_chunklets_t *table);
// Rebuilds offsets, flag counts and tallies from the rows 0 .. n-1 (counts and
// tallies must start at 0, as after a load).
void sq_cluster_chunklets_recount(sq_cluster_chunklets_t *table);

// ---- Serialised table part -------------------------------------------------------------------
// The table part is the serialised header from byte 104 to its end (S - 104 bytes):
// 4n reference-count bytes, their MD5, n rows, p placeholder rows (newest first),
// zero fill, and the MD5 of rows + placeholders + fill in the last 16 bytes.

// Writes the table part into `part` of `length` bytes (S - 104). Active overrides
// are not written. Rows that would end beyond length - 16 assert "Wrote too much
// data.". The main digest is taken from the cache when valid, else computed and
// cached.
void sq_cluster_chunklets_serialise(sq_cluster_chunklets_t *table, uint8_t *part, uwide length);
// Checks the two digests of a table part of `length` bytes holding `count` rows.
// True when both match; otherwise false and `*failed_part` (may be NULL) becomes
// "chunklet reference" or "chunklet main". A count whose reference bytes do not fit
// the part is reported as "chunklet reference".
bool sq_cluster_chunklets_verify_serialised(const uint8_t *part, uwide length, uint32_t count,
                                            const char **failed_part);
// Loads a checked table part with `count` rows and `placeholder_count` placeholders
// into the table: reference counts, rows, placeholders, recount, and the main digest
// cached when the fill is zero (a write then gives the same bytes).
// NULL, or a new stack (the caller's) with code SQ_ERROR_CORRUPT when the counts do
// not fit the table's capacity or the part, or a row breaks the row rules (stored
// length above MaximumChunkletLength, placeholder flags in a row in use, compressed
// with skipped compression, a placeholder without 0x400|0x2); the table is then reset.
[[nodiscard]] errstack_t *sq_cluster_chunklets_load(sq_cluster_chunklets_t *table, const uint8_t *part,
                                                    uwide length, uint32_t count, uint32_t placeholder_count);
// For reading what a damaged table part still tells: writes to `out` (`length` bytes)
// the part without the rows that break the row rules, so that it loads with
// sq_cluster_chunklets_load and `*kept` rows and `*kept_placeholders` placeholders.
// The digests are not recomputed. Returns the rows dropped, or UINT32_MAX when the
// counts do not fit the table or the part (nothing to salvage).
uint32_t sq_cluster_chunklets_salvage(const sq_cluster_chunklets_t *table, const uint8_t *part, uwide length,
                                      uint32_t count, uint32_t placeholder_count, uint8_t *out, uint32_t *kept,
                                      uint32_t *kept_placeholders);
