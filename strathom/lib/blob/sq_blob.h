// BLOB object: the in-memory handle on one BLOB instance of a BLOB tree, either a new
// BLOB being stored (not yet written) or an instance stored in a BLOB sub-tree. It
// holds a private copy of the instance's header, a window onto its chunklet list, the
// BLOB store through which it reads and writes its record, the BLOB-space record and
// lock of its tag, and the BLOB map for BLOBs stored out of offset order.
//
// Everything that changes a BLOB goes through this object. It tracks what changed in
// memory, writes the header and the pending chunklets when saved, and reloads the
// header when another holder of the same tag changed the stored instance: whoever
// changes a stored instance raises its record's change count and remembers the new
// value; every other copy compares its remembered value at its next lock.
//
// Chunklet numbers of the public operations are in offset order; for a "Non-linear"
// BLOB the map translates them into stored numbers.
//
// Concurrency: the "BLOB struct mutex" serialises every public operation on one
// object; it is released while the object waits for a tag lock. Objects of one tag
// coordinate only through their BLOB record (its lock and change count). Operations
// on two BLOBs (compare, copy) hold at most one BLOB mutex at a time.
//
// Results: NULL or a new error stack owned by the caller. Sub-tree errors (code 17
// for a sub-tree out of service among them) pass through unchanged. Broken
// invariants are assertions of module "sq_blob"; operations marked (D) assert "BLOB
// is deleted." on a deleted BLOB. Stored chunklet lists that break the offset rules
// are code 6 for that BLOB, never assertions.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "containers/link.h"
#include "threads/tl_mutex.h"

struct errstack_t;
struct hash_table_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct sq_blob_bplus_tree_t;
struct sq_blob_chunklet_list_t;
struct sq_blob_chunklet_t;
struct sq_blob_header_t;
struct sq_blob_map_t;
struct sq_blob_record_t;
struct sq_blob_space_t;
struct sq_blob_store_t;
struct sq_blob_tag_t;
struct sq_blob_prepared_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;
struct tl_quarantine_event_t;

constexpr uint32_t SQ_BLOB_MAGIC1 = 0xD54EBD59;
constexpr uint32_t SQ_BLOB_MAGIC2 = 0xCDFA0AA0;
constexpr uint32_t SQ_BLOB_DEAD1 = 0x2AB142A6;
constexpr uint32_t SQ_BLOB_DEAD2 = 0x3205F55F;
// Bytes of window memory per chunklet beyond its hash.
constexpr uint64_t SQ_BLOB_WINDOW_ENTRY_OVERHEAD = 24;

// "BLOB" in the object-type registry.
struct sq_blob_t {
    uint32_t magic1;
    uint8_t header_modified;
    uint8_t chunklets_modified;
    uint8_t unsaved;  // a change is not on stable storage yet; unlocking then asserts
    uint8_t deleted;
    const sq_settings *settings;     // borrowed
    sq_statistics_t *statistics;     // borrowed
    sq_blob_header_t *header;        // owned copy
    // Cursors of the offset lookups (chunklet access).
    uint64_t cursor_number;          // chunklet found last by offset (offset order)
    uint64_t cursor_offset;          // its start offset
    uint64_t nth_cursor;             // stored number the n-th-at-offset walk is at
    uint64_t nth_cursor_offset;      // offset of the chunklets it counts
    uint64_t cursor_count;           // chunklets counted at that offset
    uint8_t range_valid;
    uint64_t range_index;
    uint64_t range_start;
    uint64_t range_end;
    uint64_t range_first;
    uint64_t range_last;
    uint64_t nth_offset;             // offset and n of the previous n-th request (n 0: none)
    uint64_t nth_n;
    uint64_t window_start;           // stored number of the window's first chunklet
    uint64_t window_capacity;
    sq_blob_chunklet_list_t *window;
    uint8_t written;                 // the BLOB has a record in its sub-tree
    sq_blob_space_t *space;          // borrowed
    sq_blob_bplus_tree_t *sub_tree;  // borrowed
    sq_blob_store_t *store;          // owned; NULL until written
    uint64_t tag_width;
    uint8_t *held_tag;               // tag under which `record` is referenced
    sq_blob_record_t *record;        // referenced while written
    uint32_t changes_seen;
    uint32_t lock_type;
    sq_blob_map_t *map;
    tl_mutex_t mutex;                // "BLOB struct mutex"
    link_t filter_link;              // the chunklet filter's list of BLOBs being stored
    sq_blob_prepared_t *prepared;    // owned; the first record stored ahead (sq_blob_prepare_first_write)
    uint8_t sequence_taken;          // the sequence number was taken for the record stored ahead
    uint8_t record_left;             // a failed first write's element may still be in the index on disk
    uint32_t magic2;
};

// Asserts "BLOB is NULL.", "BLOB mag1.", "BLOB mag2." in that order.
void sq_blob_check(const sq_blob_t *blob);

// ---- Creation and end -----------------------------------------------------------------

// A new, unwritten BLOB (the caller's) for `sub_tree`: an empty V3 header with a zero
// tag and both reference counts 1; flag "Full hash" when `hash_width` > 8, or when it
// is 0 and BLOBStoresFullHash is 1; "Support non-linear" when `non_linear`; then
// "Partial". Unlocked, no record, no store. Settings, statistics, space and sub-tree
// are borrowed and must outlive the BLOB.
sq_blob_t *sq_blob_create_new(const sq_settings *settings, sq_statistics_t *statistics, log_t *log,
                              sq_blob_space_t *space, sq_blob_bplus_tree_t *sub_tree, uint64_t hash_width,
                              bool non_linear);
// A BLOB for an instance found in a sub-tree. It takes over `header`, `store`, the
// record's reference (taken under the header's tag) and a lock of `lock_type` already
// held on it; it is written. NULL arguments assert "NULL BLOB B+ tree object.", "NULL
// BLOB space object.", "NULL BLOB record.", "NULL BLOB BLOB header.", "NULL BLOB store
// object.".
sq_blob_t *sq_blob_open(const sq_settings *settings, sq_statistics_t *statistics, sq_blob_space_t *space,
                        sq_blob_record_t *record, uint32_t lock_type, sq_blob_bplus_tree_t *sub_tree,
                        sq_blob_header_t *header, sq_blob_store_t *store);
// The allocation both use (takes over `header` and `store`, which may be NULL): window,
// map, mutex, held tag copied from the header; nothing written, no record, Unlocked.
sq_blob_t *sq_blob_create(const sq_settings *settings, sq_statistics_t *statistics, sq_blob_space_t *space,
                          sq_blob_bplus_tree_t *sub_tree, sq_blob_header_t *header, sq_blob_store_t *store);
// Frees the BLOB without saving anything: releases a held lock and the record's
// reference, closes the store (nothing is deleted on disk). NULL header asserts
// "NULL BLOB header object.".
void sq_blob_destroy(sq_blob_t *blob);

// ---- Header reads (under the mutex) ---------------------------------------------------

uint32_t sq_blob_get_flags(sq_blob_t *blob);
bool sq_blob_test_flag(sq_blob_t *blob, uint32_t flag);  // (D)
uint32_t sq_blob_get_reference_count(sq_blob_t *blob);  // (D)
uint32_t sq_blob_get_chunklet_reference_count(sq_blob_t *blob);  // (D)
uint32_t sq_blob_get_serial_number(sq_blob_t *blob);  // (D)
uint64_t sq_blob_get_length(sq_blob_t *blob);  // (D)
uint64_t sq_blob_get_chunklet_count(sq_blob_t *blob);  // (D)
uint64_t sq_blob_get_metadata_chunklet_count(sq_blob_t *blob);  // (D)
uint64_t sq_blob_get_metadata_length(sq_blob_t *blob);  // (D)
uint64_t sq_blob_get_non_linear_segment_count(sq_blob_t *blob);
uint64_t sq_blob_get_sequence_number(sq_blob_t *blob);
uint32_t sq_blob_get_unique_clusters(sq_blob_t *blob);
uint32_t sq_blob_get_lowest_cluster(sq_blob_t *blob);
uint32_t sq_blob_get_highest_cluster(sq_blob_t *blob);
// Copies the header's tag (tag-width bytes) into `tag`.
void sq_blob_get_tag(sq_blob_t *blob, sq_blob_tag_t *tag);
uint64_t sq_blob_get_tag_length(sq_blob_t *blob);
// The first 8 tag bytes as a big-endian u64 (zero-padded for narrower tags).
uint64_t sq_blob_get_tag_prefix(sq_blob_t *blob);

// ---- Other reads ----------------------------------------------------------------------

// The store order (disk address of the record's first data); -1 when not written.
int64_t sq_blob_get_store_order(sq_blob_t *blob);
uint32_t sq_blob_get_sub_tree_number(sq_blob_t *blob);
bool sq_blob_sub_tree_is_corrupt(sq_blob_t *blob);
// The sub-tree that holds (or will hold) the record (borrowed).
sq_blob_bplus_tree_t *sq_blob_get_sub_tree(sq_blob_t *blob);
bool sq_blob_is_written(sq_blob_t *blob);
bool sq_blob_is_deleted(sq_blob_t *blob);
uint32_t sq_blob_get_lock_type(sq_blob_t *blob);
// A copy of the header (the caller's).
sq_blob_header_t *sq_blob_copy_header(sq_blob_t *blob);
// Appends the names of `flags` ("Normal", or names joined by "|") to `rope`.
void sq_blob_flags_to_text(uint32_t flags, rope_t *rope);
// The header's printed form with the sub-tree number and the caller's figures.
void sq_blob_print(sq_blob_t *blob, o_stream_t *stream, uint64_t newly_added, uint32_t lowest, uint32_t highest,
                   uint32_t unique, bool verbose);
// The chunklet filter's link (the filter guards its list).
link_t *sq_blob_get_filter_link(sq_blob_t *blob);

// ---- Changes (each (D); a real change marks the header modified and the BLOB unsaved) --

// Sets or clears one header flag ("Unknown BLOB flag." for another value).
void sq_blob_set_flag(sq_blob_t *blob, log_t *log, uint32_t flag, bool value);
// Replaces the header's tag (tag-width bytes); always marks modified.
void sq_blob_set_tag(sq_blob_t *blob, const void *tag);
// Reference counts, with the tenure count SQ_STAT_TENURE_BLOBS kept: a BLOB count at
// or above BLOBTenureThreshold_ (T) is tenured. Set moves the tenure count when the
// BLOB count crosses T; add saturates each count at T (statistic +1 when the BLOB
// count reaches T); subtract leaves a tenured count unchanged and asserts
// "Attempting to set BLOB reference count to less than zero [1]." ([2] for the
// chunklet count) when a decrement exceeds a count.
void sq_blob_set_references(sq_blob_t *blob, log_t *log, uint32_t blob_count, uint32_t chunklet_count);
void sq_blob_add_references(sq_blob_t *blob, log_t *log, uint32_t blob_increment, uint32_t chunklet_increment);
void sq_blob_subtract_references(sq_blob_t *blob, uint32_t blob_decrement, uint32_t chunklet_decrement);
// Sets the three cluster values when any differs, then adds the BLOB's length and
// unique-cluster count to the BLOB size statistics and sets "New stats".
void sq_blob_set_cluster_statistics(sq_blob_t *blob, log_t *log, uint32_t unique, uint32_t lowest,
                                    uint32_t highest);
// Takes the next BLOB sequence number (state 13) into the header.
void sq_blob_set_sequence_from_states(sq_blob_t *blob, sq_states *states);
// The sub-tree's next sequence tag (16 bytes into `tag`).
void sq_blob_next_sequence_tag(sq_blob_t *blob, uint8_t *tag);

// ---- Persistence and locks ------------------------------------------------------------

// (D) Writes pending chunklets and the header (a first write creates the record, or
// moves a Partial record from the zero tag to the real one), flushes the sub-tree and
// raises the record's change count. A complete BLOB (neither "Partial" nor
// "Cancelled") with a hole asserts "BLOB has holes.".
[[nodiscard]] errstack_t *sq_blob_save(sq_blob_t *blob, log_t *log);

// Stores the record a first write of the BLOB would create, as the header and the
// chunklets stand now, ahead of that write (sq_blob_bplus_tree_prepare), so that its
// sync runs beside the caller's next steps; the first write uses it when nothing
// changed meanwhile, and frees it otherwise, as do delete and destroy. Nothing is done
// for a BLOB written already or with a record stored ahead.
[[nodiscard]] errstack_t *sq_blob_prepare_first_write(sq_blob_t *blob, log_t *log);
// Gives `gate` to the record stored ahead, for its first write to run once that write's
// index flush returned (sq_blob_prepared_set_gate): false when there is no such record,
// and the caller must wait for what the gate waits for before the write.
typedef errstack_t *(*sq_blob_commit_gate_t)(void *argument);
bool sq_blob_set_commit_gate(sq_blob_t *blob, sq_blob_commit_gate_t gate, void *argument);
// Sets or clears header flag `flag` of `blob` (locking it for Write, saving and
// unlocking) unless it already has that value; the lock's or the save's error.
[[nodiscard]] errstack_t *sq_blob_update_flag(sq_blob_t *blob, log_t *log, uint32_t flag, bool value);
// (D) Writes a changed header of a written BLOB without pending chunklets; `defer`
// skips the sub-tree flush and leaves the BLOB unsaved until a save, `force` writes an
// unchanged header. Raises the change count even after an error.
[[nodiscard]] errstack_t *sq_blob_update_header(sq_blob_t *blob, bool defer, bool force, log_t *log);
// (D) Reads the header again from the record of the same serial number; code 5 "BLOB
// has been deleted." when there is none any more.
[[nodiscard]] errstack_t *sq_blob_reload(sq_blob_t *blob, log_t *log);
// (D) Deletes the stored instance (when there is one) and marks the BLOB deleted in
// every case; the BLOB can then only be destroyed.
[[nodiscard]] errstack_t *sq_blob_delete(sq_blob_t *blob, log_t *log);
// (D) Waits for the tag lock of `lock_type` (the BLOB mutex released meanwhile) and
// reloads the header when another holder changed the instance (a reload error
// releases the lock). Asserts "BLOB is already locked for %s.", "lock_type indicate
// to unlock the BLOB, use unlock function." and "Locking a BLOB that is not written to
// disk yet.".
[[nodiscard]] errstack_t *sq_blob_lock(sq_blob_t *blob, log_t *log, uint32_t lock_type);
// As lock without waiting; `*locked` tells whether it was granted ("NULL p_is_locked.").
[[nodiscard]] errstack_t *sq_blob_try_lock(sq_blob_t *blob, log_t *log, uint32_t lock_type, bool *locked);
// Unlocks `old_type` and locks `new_type` (another holder may come between); a reload
// error is returned with the new lock held.
[[nodiscard]] errstack_t *sq_blob_change_lock(sq_blob_t *blob, log_t *log, uint32_t old_type, uint32_t new_type);
// Releases the held lock. An unsaved change asserts "Unlocking a BLOB with
// modification not being saved.".
void sq_blob_unlock(sq_blob_t *blob);
// Whether both BLOBs hold the same header identity and chunklet list (read pairwise,
// one mutex at a time).
[[nodiscard]] errstack_t *sq_blob_compare(sq_blob_t *blob, sq_blob_t *other, log_t *log, bool *identical);
// Attaches the BLOB's header and its store's disk blocks to a quarantine event (a
// text for a BLOB never written). The first error wins.
[[nodiscard]] errstack_t *sq_blob_quarantine(tl_quarantine_event_t *event, sq_blob_t *blob, log_t *log);

// ---- Chunklet access ------------------------------------------------------------------

// (D) Adds one chunklet at the end of the stored order: `hash_width` bytes of `hash`
// (at least the window's width, "Chunklet hash width is incompatible."), covering
// [offset, offset + second_length). A full window is flushed first (the first flush
// of a new BLOB creates its record); an error leaves the chunklet out. The range must
// be free ("Overlaps are not supported."; test with sq_blob_range_is_free).
[[nodiscard]] errstack_t *sq_blob_add_chunklet(sq_blob_t *blob, uint64_t offset, uint32_t cluster,
                                               uint32_t pattern, const void *hash, uint64_t hash_width,
                                               uint32_t length, uint32_t second_length, uint8_t flags, log_t *log);
// (D) Appends every entry of `list` (the map is rebuilt later when needed).
[[nodiscard]] errstack_t *sq_blob_append_chunklets(sq_blob_t *blob, const sq_blob_chunklet_list_t *list,
                                                   log_t *log);
// Appends chunklets first..first + count - 1 (offset order) of `source` to `blob`,
// holding one of the two mutexes at a time. Asserts "Source BLOB is deleted." and
// "Destination BLOB is deleted.".
[[nodiscard]] errstack_t *sq_blob_copy_chunklets(sq_blob_t *blob, sq_blob_t *source, uint64_t first,
                                                 uint64_t count, log_t *log);
// (D) Chunklet `number` (offset order) into `record` (emptied on error). Asserts
// "Chunklet number out of bounds." and "Chunklet pointer is NULL.".
[[nodiscard]] errstack_t *sq_blob_get_chunklet(sq_blob_t *blob, uint64_t number, log_t *log,
                                               sq_blob_chunklet_t *record);
// (D) The stored number of chunklet `number` (offset order).
[[nodiscard]] errstack_t *sq_blob_get_stored_number(sq_blob_t *blob, uint64_t number, log_t *log,
                                                    uint64_t *stored);
// The extent of chunklet `number` (its second length, or the distance to the next
// offset). Code 6 when the stored offsets do not allow one.
[[nodiscard]] errstack_t *sq_blob_get_chunklet_length(sq_blob_t *blob, uint64_t number, log_t *log,
                                                      uint64_t *length);
// (D) Appends chunklets first..first + count - 1 to `list` (same hash width).
[[nodiscard]] errstack_t *sq_blob_read_chunklets(sq_blob_t *blob, uint64_t first, uint64_t count, log_t *log,
                                                 sq_blob_chunklet_list_t *list);
// A new list (the caller's) with every chunklet into `*list`, which must hold NULL
// ("Output container required.", "NULL output container required."). A deleted BLOB
// gives an empty list. On error `*list` stays NULL.
[[nodiscard]] errstack_t *sq_blob_read_all_chunklets(sq_blob_t *blob, log_t *log,
                                                     sq_blob_chunklet_list_t **list);
// (D) The chunklet (offset order) holding byte `offset` and the offset inside it; the
// BLOB length gives (chunklet count, 0). "Offset not in BLOB." asserts beyond the
// length; stored offsets that leave `offset` in a hole are code 6.
[[nodiscard]] errstack_t *sq_blob_find_offset(sq_blob_t *blob, uint64_t offset, log_t *log, uint64_t *number,
                                              uint64_t *inner);
// (D) The `n`-th chunklet (from 1) covering `offset` of a "Support non-linear" BLOB
// into `record`; `*more` when a zero-extent chunklet may be followed by another at the
// offset. Requests come in order: n 1 for a new offset, else 1 or the previous n + 1.
[[nodiscard]] errstack_t *sq_blob_find_nth_at_offset(sq_blob_t *blob, uint64_t offset, uint64_t n, log_t *log,
                                                     bool *more, sq_blob_chunklet_t *record);
// (D) True when no chunklet added so far overlaps [offset, offset + length).
bool sq_blob_range_is_free(sq_blob_t *blob, uint64_t offset, uint64_t length);
// (D) The first gap of the chunklets added so far at or after `offset`.
bool sq_blob_find_hole(sq_blob_t *blob, uint64_t offset, uint64_t *start, uint64_t *length);
// (D) Whether a chunklet added so far covers `offset`.
bool sq_blob_offset_is_mapped(sq_blob_t *blob, uint64_t offset);
// (D) For a "Filtered" BLOB: the run of meta data chunklets that precede chunklet
// `number` (walking back from it); (0, 0) when none or not filtered.
[[nodiscard]] errstack_t *sq_blob_find_meta_run(sq_blob_t *blob, uint64_t number, log_t *log, uint64_t *first,
                                                uint64_t *count);
// The smallest and largest cluster number other than 0, and each distinct cluster
// into `clusters` (u32 keys, values of at most 64 bytes set to zero; emptied first)
// while it holds fewer than 262144. NULL arguments assert "Parameter is NULL.".
[[nodiscard]] errstack_t *sq_blob_get_cluster_range(sq_blob_t *blob, log_t *log, uint32_t *lowest,
                                                    uint32_t *highest, hash_table_t *clusters);
// Chunklets carrying entry flag "newly added".
[[nodiscard]] errstack_t *sq_blob_count_new_chunklets(sq_blob_t *blob, log_t *log, uint64_t *count);
// An empty record / list (the caller's) of the BLOB's hash width (and non-linear support).
sq_blob_chunklet_t *sq_blob_new_chunklet(sq_blob_t *blob);
sq_blob_chunklet_list_t *sq_blob_new_chunklet_list(sq_blob_t *blob);
uint64_t sq_blob_get_hash_width(sq_blob_t *blob);
uint64_t sq_blob_get_window_capacity(sq_blob_t *blob);
// The chunklets the window keeps room for whatever it holds (its memory reserve).
uint64_t sq_blob_get_window_reserve(sq_blob_t *blob);
uint64_t sq_blob_get_window_start(sq_blob_t *blob);
