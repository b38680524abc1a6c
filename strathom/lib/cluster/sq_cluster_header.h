// Cluster header: everything the store knows about a cluster without reading its
// body: number, integrity tag, generation, the chunklet entry table, a table from
// partial hash (first 8 hash bytes, little-endian) to row index for constant-time
// membership tests, and a modified state telling the cluster cache what to write.
//
// Also the serialised cluster header, the self-checking form that fills one slot of
// the cluster header log after its 64-byte entry header: summary (88 bytes) and its
// MD5, reference counts and their MD5, rows, placeholders, zero fill and the MD5 of
// rows, placeholders and fill.
//
// A header has no lock; it is used by one thread at a time under the cluster cache's
// discipline. Misuse is an assertion of module "sq_cluster_header"; loading bytes
// from disk reports damage as SQ_ERROR_CORRUPT instead.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "cluster/sq_cluster_chunklets.h"

struct array_t;
struct errstack_t;
struct hash_table_t;
struct log_t;
struct sq_cluster_t;
struct sq_settings;
struct sq_states;
struct tl_quarantine_event_t;

constexpr uint32_t SQ_CLUSTER_HEADER_MAGIC1 = 0x978B5573;
constexpr uint32_t SQ_CLUSTER_HEADER_MAGIC2 = 0xA58E2743;
constexpr uint32_t SQ_CLUSTER_HEADER_DEAD1 = 0x6874AA8C;
constexpr uint32_t SQ_CLUSTER_HEADER_DEAD2 = 0x5A71D8BC;

// Modified state: 1 unmodified, else an OR of the change bits.
enum : uint8_t {
    SQ_CLUSTER_UNMODIFIED = 0x1,
    SQ_CLUSTER_MODIFIED_HEADER = 0x2,
    SQ_CLUSTER_MODIFIED_BODY = 0x4,
    SQ_CLUSTER_MODIFIED_STORAGE_PENDING = 0x8,
    SQ_CLUSTER_MODIFIED_BODY_REWRITTEN = 0x10,
};

// Answer of the lookups for an absent chunklet.
constexpr uint32_t SQ_CLUSTER_NOT_FOUND = 0xFFFFFFFF;

// "cluster header" in the object-type registry.
struct sq_cluster_header_t {
    uint32_t magic1;
    uint8_t modified;
    uint32_t number;
    uint32_t integrity_tag;
    uint64_t generation;
    hash_table_t *partial_hashes;      // partial hash (8 bytes) -> row (u32); rows in use only
    sq_cluster_chunklets_t *chunklets;  // owned
    sq_settings *settings;             // borrowed
    sq_states *states;                 // borrowed
    uint32_t signature_type;           // of HashFunction, at creation
    uint32_t compression_function;     // CompressionFunction, at creation
    uint32_t magic2;
};

// ---- Life cycle ----------------------------------------------------------------------

// A new header (the caller's, `sq_cluster_header_destroy`) for cluster `number`: empty
// table and hash table for the store's capacity, integrity tag from the state
// SQ_STATES_INTEGRITY_TAG, unmodified. Settings and states are borrowed.
sq_cluster_header_t *sq_cluster_header_create(uint32_t number, sq_settings *settings, sq_states *states);
// Takes the integrity tag from the state again, becomes unmodified with the new
// number, clears the hash table and resets the chunklet table.
void sq_cluster_header_reinitialise(sq_cluster_header_t *header, sq_states *states, uint32_t number);
// Resets the chunklet table and clears the hash table; number, tag, generation and
// modified state stay.
void sq_cluster_header_clear(sq_cluster_header_t *header);
// Copies every field of `source` into `destination`, which keeps its own hash table
// and chunklet table (their contents are replaced by copies). The same header asserts
// "Source and destination are the same!".
void sq_cluster_header_copy(sq_cluster_header_t *destination, const sq_cluster_header_t *source);
// Destroys both tables, stamps the dead magic words, frees.
void sq_cluster_header_destroy(sq_cluster_header_t *header);
// Asserts "Cluster Header is NULL.", "Cluster Header MAG1.", "Cluster Header MAG2.",
// then (TL_CHECK_MEDIUM and up) the member tables; TL_CHECK_FULL also checks that
// every row's partial hash maps to it ("Partial hash table is inconsistent.").
void sq_cluster_header_check(const sq_cluster_header_t *header, uint32_t strength);
// Chunklet table + hash table + the record, in bytes.
uwide sq_cluster_header_memory_size(const sq_cluster_header_t *header);

// ---- State -------------------------------------------------------------------------------

uint32_t sq_cluster_header_get_number(const sq_cluster_header_t *header);
uint8_t sq_cluster_header_get_modified(const sq_cluster_header_t *header);
// Stores the state as given (for the cluster and the cache).
void sq_cluster_header_set_modified_raw(sq_cluster_header_t *header, uint8_t state);
// State != 1.
bool sq_cluster_header_is_modified(const sq_cluster_header_t *header);
// state = (state without 0x1) | bits; bits equal to 1 assert "Bad modified type.".
void sq_cluster_header_mark_modified(sq_cluster_header_t *header, uint8_t bits);
// state = 1.
void sq_cluster_header_mark_unmodified(sq_cluster_header_t *header);
// Setters mark the header changed (0x2) only when the value changes.
uint32_t sq_cluster_header_get_integrity_tag(const sq_cluster_header_t *header);
void sq_cluster_header_set_integrity_tag(sq_cluster_header_t *header, uint32_t tag);
uint64_t sq_cluster_header_get_generation(const sq_cluster_header_t *header);
void sq_cluster_header_set_generation(sq_cluster_header_t *header, uint64_t generation);
uint32_t sq_cluster_header_get_signature_type(const sq_cluster_header_t *header);
uint32_t sq_cluster_header_get_compression_function(const sq_cluster_header_t *header);
sq_settings *sq_cluster_header_get_settings(const sq_cluster_header_t *header);
sq_states *sq_cluster_header_get_states(const sq_cluster_header_t *header);

// ---- Lookup ---------------------------------------------------------------------------------

// Row of the partial hash, or SQ_CLUSTER_NOT_FOUND. A stored row not below n asserts
// "Out of bounds.".
uint32_t sq_cluster_header_find_partial_hash(const sq_cluster_header_t *header, uint64_t partial_hash);
// Row whose full hash (the signature type's width, at least 8 bytes at `hash`)
// equals `hash`, or SQ_CLUSTER_NOT_FOUND.
uint32_t sq_cluster_header_find_chunklet(const sq_cluster_header_t *header, const uint8_t *hash);

// ---- Rows -------------------------------------------------------------------------------------

// Appends a row (sq_cluster_chunklets_add) and maps its partial hash to it; a
// partial hash already present asserts "Chunklet already present in map.".
void sq_cluster_header_add(sq_cluster_header_t *header, uint32_t stored_length, uint32_t input_length,
                           uint32_t body_offset, uint32_t serialised_length, const uint8_t *hash, uint32_t flags,
                           uint32_t reference_count);
// The same add with serialised length 0 and flags (flags without 0x400) | 0x2: a
// row in use whose data is missing.
void sq_cluster_header_add_data_placeholder(sq_cluster_header_t *header, uint32_t stored_length,
                                            uint32_t input_length, uint32_t body_offset, const uint8_t *hash,
                                            uint32_t flags, uint32_t reference_count);
// A top placeholder (sq_cluster_chunklets_add_placeholder); not in the hash table.
void sq_cluster_header_add_placeholder(sq_cluster_header_t *header, uint32_t stored_length, uint32_t input_length,
                                       const uint8_t *hash, uint32_t flags);
void sq_cluster_header_get_row(const sq_cluster_header_t *header, uint32_t i, sq_cluster_chunklet_entry_t *entry);
void sq_cluster_header_get_placeholder(const sq_cluster_header_t *header, uint32_t j,
                                       sq_cluster_chunklet_entry_t *entry);
// The table, owned by the header.
sq_cluster_chunklets_t *sq_cluster_header_get_chunklets(const sq_cluster_header_t *header);
uint32_t sq_cluster_header_get_count(const sq_cluster_header_t *header);
uint32_t sq_cluster_header_get_capacity(const sq_cluster_header_t *header);
uint32_t sq_cluster_header_get_placeholder_count(const sq_cluster_header_t *header);
uint32_t sq_cluster_header_get_corrupt_count(const sq_cluster_header_t *header);
bool sq_cluster_header_has_room(const sq_cluster_header_t *header, uint32_t k, bool reclaim);
// Sets or clears one flag bit of row i (< n, "Chunklet is out of bounds."); a real
// change marks the header changed (0x2). Counts and tallies are kept.
void sq_cluster_header_set_flag(sq_cluster_header_t *header, uint32_t i, uint32_t bit, bool set);
// Moves data placeholder `*index` to the last row, shifting the rows after it down
// by one, and sets `*index` to n - 1. Asserts "Chunklet index out of range." and "Not
// a placeholder chunklet.".
void sq_cluster_header_move_placeholder_to_end(sq_cluster_header_t *header, uint32_t *index);
// Loads a table part (see sq_cluster_chunklets_load) and maps every row's partial
// hash. NULL, or a new stack (the caller's) with code SQ_ERROR_CORRUPT for a table
// part that cannot be loaded or two rows sharing a partial hash ("Chunklet already
// present in map."); the header is then cleared.
[[nodiscard]] errstack_t *sq_cluster_header_load_rows(sq_cluster_header_t *header, const uint8_t *part,
                                                      uwide length, uint32_t count, uint32_t placeholder_count);

// ---- Decisions over the rows (CompactChunkletsWithSuspectReferences) ---------------------

// sq_cluster_chunklets_is_referenced judging suspects by count when the setting is 1.
bool sq_cluster_header_is_referenced(const sq_cluster_header_t *header, uint32_t i);
// Non-suspect tallies when the setting is 0, both tallies together otherwise.
uint32_t sq_cluster_header_get_unreferenced_count(const sq_cluster_header_t *header);
uint64_t sq_cluster_header_get_unreferenced_length(const sq_cluster_header_t *header);
// 0x02 unreferenced rows, 0x04 skipped compression, 0x08 dedupe, 0x10 corrupt, 0x40
// recount pending.
uint8_t sq_cluster_header_get_summary(const sq_cluster_header_t *header);
// A new array (the caller's) of hash-width elements: the hash of every unreferenced
// row without flag 0x1000, in row order.
array_t *sq_cluster_header_unreferenced_hashes(const sq_cluster_header_t *header);
// From the last row down, the first row referenced (suspects judged by count when the
// setting is 0) gives offset + serialised length; 0 when none.
uint64_t sq_cluster_header_last_referenced_end(const sq_cluster_header_t *header);
bool sq_cluster_header_test_and_clear_newly_corrupt(sq_cluster_header_t *header);
// After a rebuild: newly corrupt when `older` was, or when a corrupt row here was not
// a corrupt row (by partial hash) in `older`. Clears `older`'s flag.
void sq_cluster_header_update_newly_corrupt(sq_cluster_header_t *header, sq_cluster_header_t *older);

// ---- Serialised header ----------------------------------------------------------------------------

// Offsets in the serialised header.
enum : uint32_t {
    SQ_CLUSTER_SERIALISED_NUMBER = 0,
    SQ_CLUSTER_SERIALISED_COUNT = 4,
    SQ_CLUSTER_SERIALISED_INTEGRITY_TAG = 8,
    SQ_CLUSTER_SERIALISED_PLACEHOLDERS = 12,
    SQ_CLUSTER_SERIALISED_GENERATION = 16,
    SQ_CLUSTER_SERIALISED_BODY_LENGTH = 24,
    SQ_CLUSTER_SERIALISED_SUMMARY_DIGEST = 88,
};

// Slot size E of the header log (entry header included); the serialised header is
// E - 64 bytes.
uint32_t sq_cluster_header_slot_size(const sq_settings *settings, sq_states *states);
// Writes the serialised header of `cluster` into `destination` of `length` bytes,
// which must be E - 64 ("Serialised header buffer has the wrong size."). Checks the
// cluster fully when ClusterHeaderExtraChecking is 1, lightly otherwise; caches the
// main digest in the table.
void sq_cluster_header_write_summary(sq_cluster_t *cluster, uint8_t *destination, uwide length);
// Checks the three digests of a serialised header of `length` bytes (E - 64 of the
// current settings; another length fails as "header summary"). Returns the cluster
// number, or 0 with `*failed_part` (may be NULL) set to "header summary", "chunklet
// reference" or "chunklet main" for the first part that failed.
uint32_t sq_cluster_header_check_serialised(const sq_settings *settings, sq_states *states,
                                            const uint8_t *serialised, uwide length, const char **failed_part);
// Whether the two row digests of a serialised header of `length` bytes (E - 64) hold
// under the row count its summary gives, whatever the summary's own digest says: the
// rows and reference counts of a header whose summary was damaged can still be read.
bool sq_cluster_header_rows_intact(const sq_settings *settings, sq_states *states, const uint8_t *serialised,
                                   uwide length);
// Loads a checked serialised header into an incomplete cluster (reset for the number
// at offset 0). NULL, or a new stack (the caller's) with code SQ_ERROR_CORRUPT: counts
// beyond the capacity or rows breaking the row rules, "Body for cluster %u is not
// large enough for the chunklets in the header. ..." for a body length below the
// data end. The cluster is then to be discarded by the caller.
[[nodiscard]] errstack_t *sq_cluster_load_serialised(sq_cluster_t *cluster, const uint8_t *serialised,
                                                     uwide length);
// Attaches "<prefix> cluster header <n>" (a zeroed slot with the serialised header at
// byte 64) and, for a complete cluster, "<prefix> cluster body <n>" (the rounded body)
// to the quarantine event. NULL, or the first error (the caller's) with "Error
// attaching %s to quarantine event." pushed.
[[nodiscard]] errstack_t *sq_cluster_attach_to_quarantine(sq_cluster_t *cluster, tl_quarantine_event_t *event,
                                                          log_t *log, const char *prefix);
