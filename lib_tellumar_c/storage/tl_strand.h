// Strand system: variable-length byte streams ("strands"), each identified by a
// fixed-width key and carrying a fixed-width block of user data.
//
// The bytes of a strand live in a disk heap (storage/tl_disk_heap.h) as a chain of
// linked data lists, one per segment; the first segment is an initial data list, so
// the heap counts strands and a heap repair finds them. The key, the user data and
// the address of the first segment live in a B+ tree (storage/bplustree.h), the
// index. For a system named N in directory D the files are D/N_data.dat (heap),
// D/N_index (index, i.e. N_index.dat and N_index_journal.dat), D/N_index_rec (an
// index being rebuilt: its presence blocks opening) and N_index_user_data_upgrade
// (temporary index of a user-data upgrade).
//
// An open strand (tl_strand_t) keeps an offset map {strand offset, segment address};
// its last entry is the end marker {length known so far, next unread segment address,
// 0 once the end of the chain is known}. Strands and iterators remember the system's
// generation, which rises whenever the index or heap underneath is replaced or
// reopened; an object of another generation is stale (371) and must be reopened.
//
// Results: NULL or a new error stack owned by the caller. Heap codes are converted
// (tl_strand_map_heap_error); index codes pass through. Thread safety: the system's
// shared mutex guards it (reads shared; changes exclusive); a strand or strand
// iterator object must be used by one thread at a time. Misuse is an assertion of
// module "tl_strand".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "storage/bplustree.h"
#include "storage/tl_disk_heap.h"
#include "threads/atomic.h"
#include "threads/mutex_shared.h"

struct array_t;
struct block_t;
struct errstack_t;
struct iostat_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct tl_disk_heap_t;
struct tl_quarantine_event_t;

constexpr uint32_t TL_STRAND_SYSTEM_MAGIC1 = 0xD52EE7E8;
constexpr uint32_t TL_STRAND_SYSTEM_MAGIC2 = 0xC5F2C0CF;
constexpr uint32_t TL_STRAND_SYSTEM_DEAD1 = 0x2AD11817;
constexpr uint32_t TL_STRAND_SYSTEM_DEAD2 = 0x3A0D3F30;
constexpr uint32_t TL_STRAND_MAGIC1 = 0x9AA852CA;
constexpr uint32_t TL_STRAND_MAGIC2 = 0xF5F681CD;
constexpr uint32_t TL_STRAND_DEAD1 = 0x6557AD35;
constexpr uint32_t TL_STRAND_DEAD2 = 0x0A097E32;
constexpr uint32_t TL_STRAND_ITERATOR_MAGIC1 = 0xCB010253;
constexpr uint32_t TL_STRAND_ITERATOR_MAGIC2 = 0xC9FACC14;
constexpr uint32_t TL_STRAND_ITERATOR_DEAD1 = 0x34FEFDAC;
constexpr uint32_t TL_STRAND_ITERATOR_DEAD2 = 0x360533EB;

// Own error codes (index codes 203, 211..214, 221..224, 231, 232, 241, 251 pass through).
enum : int32_t {
    TL_STRAND_ERROR_INDEX_NOT_OPEN = 203,      // "Strand system index not open. %s"
    TL_STRAND_ERROR_CORRUPT = 211,             // also "...detected unfinished index repair."
    TL_STRAND_ERROR_DISK_FULL = 223,
    TL_STRAND_ERROR_RESOURCES = 224,
    TL_STRAND_ERROR_NOT_FOUND = 231,           // "Strand system does not contain key."
    TL_STRAND_ERROR_TERMINATED = 251,
    TL_STRAND_ERROR_CREATE = 301,              // heap 151
    TL_STRAND_ERROR_CLOSE = 302,               // heap 152
    TL_STRAND_ERROR_BLOCK_SIZE = 303,          // heap 133
    TL_STRAND_ERROR_HEAP = 311,                // any other heap code
    TL_STRAND_ERROR_DATA = 312,                // heap 122
    TL_STRAND_ERROR_HEAP_NOT_OPEN = 321,       // heap 132
    TL_STRAND_ERROR_WRITE = 322,               // heap 142
    TL_STRAND_ERROR_INDEX_EXISTS = 331,        // index existence test failed
    TL_STRAND_ERROR_DATA_EXISTS = 332,         // data file existence test failed
    TL_STRAND_ERROR_SHORT = 341,               // empty strand / existing data too short
    TL_STRAND_ERROR_DATA_NOT_OPEN = 351,       // "Strand system data not open. %s"
    TL_STRAND_ERROR_SIZE = 361,                // "Old first data is a different size."
    TL_STRAND_ERROR_STALE = 371,               // "Strand is stale. %s"
    TL_STRAND_ERROR_INCONSISTENT = 391,        // "Inconsistent strand." and misaligned writes
};

// The owner's source of a strand's first segment: `*bytes` = a new allocation
// (mem_free) of exactly `length` bytes, what the first segment of the strand with
// `key` and index `user_data` must hold; an error (with `*bytes` NULL) when it cannot
// make them. Called by readers in parallel.
typedef errstack_t *(*tl_strand_first_source_t)(void *context, const block_t *key, const block_t *user_data,
                                                uint64_t length, uint8_t **bytes);

// One offset-map entry of an open strand.
struct tl_strand_map_entry_t {
    uint64_t offset;
    uint64_t address;
};

// "strand system" in the object-type registry. Fields belong to tl_strand and the
// strand repair module (which swaps `index`/`previous_index` under the exclusive lock).
struct tl_strand_system_t {
    uint32_t magic1;
    bplustree_t *index;           // NULL when not open
    bplustree_t *previous_index;  // held while a repair runs
    mutex_shared_t mutex;         // "%s mutex" (description)
    tl_disk_heap_t *heap;
    uint32_t heap_block_size;
    int32_t heap_growth;
    uint32_t heap_span_blocks;    // the heap's third setting, passed unchanged
    uint32_t key_width;
    uint32_t leaf_cache;
    uint32_t internal_cache;
    atomic32_t open_strands;
    atomic32_t generation;
    uint8_t repair_in_progress;
    rope_t *directory;
    rope_t *name;
    rope_t *description;
    rope_t *mutex_name;
    iostat_t *index_iostat;
    iostat_t *heap_iostat;
    tl_strand_first_source_t first_source;  // NULL: none
    void *first_source_context;
    uint32_t magic2;
};

// "strand". Fields belong to tl_strand.
struct tl_strand_t {
    uint32_t magic1;
    tl_strand_system_t *system;
    bplustree_t *index;           // the index the strand was found in
    int32_t generation;
    array_t *map;                 // tl_strand_map_entry_t
    block_t *key;
    uint32_t serial;              // 0: not indexed
    block_t *user_data;
    // The blocks around the data list read last: the chain's next data list usually
    // lies there, so a short strand costs one read. Used like the map, by one caller
    // at a time.
    tl_disk_heap_window_t window;
    uint32_t magic2;
};

// "strand iterator". Walks the index in key order; during a repair the new index,
// then the previous one. Fields belong to tl_strand.
struct tl_strand_iterator_t {
    uint32_t magic1;
    tl_strand_system_t *system;
    errstack_t *deferred;               // held back until the walk ends
    bplustree_iterator_t *current;      // over the current index
    bplustree_iterator_t *previous;     // over the previous index (repair only)
    bplustree_iterator_t *active;       // one of the two
    int32_t generation;
    uint32_t magic2;
};

// Asserts "Strand system is NULL.", "Strand system MAG1.", "Strand system MAG2.".
void tl_strand_system_check(const tl_strand_system_t *system);
// Asserts "NULL strand pointer.", "Strand Mag1.", "Strand Mag2.", "NULL strand system pointer.".
void tl_strand_check(const tl_strand_t *strand);

// ---- Files by name ------------------------------------------------------------------------
// `directory` is a directory text (with or without a trailing '/'), `name` the system's name.
// Stash settings 1 and 2 are the index stash's data and journal affinities (may be NULL).
// Heap settings: block data size, growth blocks, span blocks (see tl_disk_heap_create).

// Creates the index N_index, then the heap file N_data.dat. `*size` = heap file size +
// index size. Asserts "Size pointer NULL.".
[[nodiscard]] errstack_t *tl_strand_system_create(const char *directory, const char *stash_setting1,
                                                  const char *stash_setting2, const char *name, uint32_t key_width,
                                                  uint32_t user_data_width, uint32_t node_size,
                                                  uint32_t heap_block_size, int32_t heap_growth,
                                                  uint32_t heap_span_blocks, iostat_t *index_iostat,
                                                  iostat_t *heap_iostat, log_t *log, uint64_t *size);
// True when N_index, N_index_rec and N_data.dat are all absent.
bool tl_strand_system_absent(const char *directory, const char *name);
// Whether N_data.dat exists (failing test: 223, 224 or 332). Asserts "p_does_exist is NULL.".
[[nodiscard]] errstack_t *tl_strand_system_data_exists(const char *directory, const char *name, iostat_t *io,
                                                       log_t *log, bool *exists);
// Whether the index N_index exists (failing test: 331).
[[nodiscard]] errstack_t *tl_strand_system_index_exists(const char *directory, const char *name, iostat_t *io,
                                                        log_t *log, bool *exists);
// When N_data.dat is missing: deletes the index files, creates an empty heap file,
// sets `*created` and logs "%s was missing, recreated." at Warning. Asserts "Passed
// NULL was created pointer.".
[[nodiscard]] errstack_t *tl_strand_system_recreate_data(const char *directory, const char *name,
                                                         uint32_t heap_block_size, int32_t heap_growth,
                                                         uint32_t heap_span_blocks, iostat_t *io, log_t *log,
                                                         bool *created);
// Size of N_data.dat (0 when missing) plus the index files' size.
[[nodiscard]] errstack_t *tl_strand_system_get_size_by_name(const char *directory, const char *name,
                                                            uint64_t *size, iostat_t *io, log_t *log);
// A new text "<directory>/<name><suffix>" (caller destroys the rope).
rope_t *tl_strand_system_path(const char *directory, const char *name, const char *suffix);

// ---- System object --------------------------------------------------------------------------

// Opens heap and index. `*system` is set whenever an object was made, also when an
// error is returned (then the caller repairs, tests tl_strand_system_is_open, or
// closes). An existing N_index_rec leaves the index unopened with 211. `key_width` 0
// accepts the stored width. Asserts "Passed null handle.".
[[nodiscard]] errstack_t *tl_strand_system_open(tl_strand_system_t **system, const char *directory,
                                                const char *stash_setting2, const char *name, uint32_t key_width,
                                                const char *description, uint32_t leaf_cache,
                                                uint32_t internal_cache, uint32_t heap_block_size,
                                                int32_t heap_growth, uint32_t heap_span_blocks,
                                                iostat_t *index_iostat, iostat_t *heap_iostat, log_t *log);
// Registers the owner's source of first segments (NULL: none; kept over reopens). A
// first segment whose data list fails only its checksum, as a rewrite in place torn by
// a crash leaves it, is then read as the source makes it (for the recorded length, the
// chain going on at the recorded link) and logged at Warning; nothing is written until
// the next update of the first segment rewrites it. Without a source, or when the
// source fails, the read fails as before.
void tl_strand_system_set_first_source(tl_strand_system_t *system, tl_strand_first_source_t source, void *context);
// Closes index and heap and frees the system; `*final_size` = heap + index size. Asserts
// "Pointer p_final_size is NULL.", "Strand system still refers to a corrupt index.",
// "Attempting to close strand system with open strands.".
[[nodiscard]] errstack_t *tl_strand_system_close(tl_strand_system_t *system, log_t *log, uint64_t *final_size);
// True when heap and index are both open; false for NULL.
bool tl_strand_system_is_open(tl_strand_system_t *system);
bool tl_strand_system_is_ready(tl_strand_system_t *system);
// `*key` = a new copy of the greatest key, NULL for an empty index.
[[nodiscard]] errstack_t *tl_strand_system_get_last_key(tl_strand_system_t *system, log_t *log, block_t **key);
// Number of index elements.
[[nodiscard]] errstack_t *tl_strand_system_count(tl_strand_system_t *system, log_t *log, uint64_t *count);
// The heap's count of initial data lists when writable, else 0.
uint64_t tl_strand_system_get_strand_count_hint(tl_strand_system_t *system);
// The index's widths, 0 when no index is open.
uint32_t tl_strand_system_get_key_width(tl_strand_system_t *system);
uint32_t tl_strand_system_get_user_data_width(tl_strand_system_t *system);
// Heap + index size when open and not repairing, else by name. Asserts "NULL p_size.".
[[nodiscard]] errstack_t *tl_strand_system_get_size(tl_strand_system_t *system, uint64_t *size);
// The index's information record (zeros when not open).
void tl_strand_system_get_index_statistics(tl_strand_system_t *system, bplustree_info_t *info);
// Forward the heap's read-buffer registration (tl_disk_heap_buffer_add/remove).
[[nodiscard]] errstack_t *tl_strand_system_register_buffer(tl_strand_system_t *system, log_t *log, uint64_t start,
                                                           uint64_t length, void *memory);
[[nodiscard]] errstack_t *tl_strand_system_release_buffer(tl_strand_system_t *system, const void *memory,
                                                          uint64_t *hits, uint64_t *bytes_served);
// Flushes the index, then the heap (free lists with the flag); `*new_size` = heap + index
// size. Asserts "Pointer p_new_size is NULL.".
[[nodiscard]] errstack_t *tl_strand_system_flush(tl_strand_system_t *system, bool flush_free_lists, log_t *log,
                                                 uint64_t *new_size);
// `tl_strand_system_flush` (without the free lists) in two halves, so that other
// threads read strands, and store data not yet indexed, while the index's journal is
// flushed: `begin` (exclusive) flushes the heap when `sync_heap` (the caller knows
// whether changes wrote to it since its last flush) and writes the index's journal,
// `*pending` telling whether an index commit was begun; `end` (only when pending,
// without the system's lock) flushes that journal and writes the index's nodes
// (`bplustree_flush_begin`/`_end`). Between the two the caller keeps out every change
// of the index and whatever would replace or close it (a lock of its own).
[[nodiscard]] errstack_t *tl_strand_system_flush_begin(tl_strand_system_t *system, log_t *log, bool sync_heap,
                                                       bool *pending);
[[nodiscard]] errstack_t *tl_strand_system_flush_end(tl_strand_system_t *system, log_t *log);
// The index's pending data-file sync (`bplustree_data_sync_ticket`); 0 when not open.
uint64_t tl_strand_system_index_sync_ticket(tl_strand_system_t *system);
// Reopens the heap and the index (opens the index afresh when it was closed). Generation + 1.
[[nodiscard]] errstack_t *tl_strand_system_reopen(tl_strand_system_t *system, const char *stash_setting2,
                                                  log_t *log);
// Detaches the index (no flush) and closes the heap. Generation + 1.
[[nodiscard]] errstack_t *tl_strand_system_close_files(tl_strand_system_t *system, log_t *log);
[[nodiscard]] errstack_t *tl_strand_system_empty_caches(tl_strand_system_t *system, log_t *log);
// Rebuilds the index with user-data width `new_width` (not below the old), converting
// each element's user data through `callback` (NULL: copy and zero-pad); `*node_size`
// = the new index's node size. Generation + 1.
[[nodiscard]] errstack_t *tl_strand_system_upgrade_user_data(tl_strand_system_t *system, const char *stash_setting1,
                                                             const char *stash_setting2, uint64_t *node_size,
                                                             uint32_t new_width, uint32_t leaf_cache,
                                                             uint32_t internal_cache, log_t *log,
                                                             const char *description,
                                                             bplustree_upgrade_callback_t callback);
// Heap and index verification (implemented with the repair operations).
[[nodiscard]] errstack_t *tl_strand_system_verify(tl_strand_system_t *system, bool heap_flag, bool skip_references,
                                                  log_t *log);
[[nodiscard]] errstack_t *tl_strand_system_dump(tl_strand_system_t *system, log_t *log, o_stream_t *stream);
[[nodiscard]] errstack_t *tl_strand_system_dump_free_list(tl_strand_system_t *system, log_t *log,
                                                          o_stream_t *stream);
[[nodiscard]] errstack_t *tl_strand_system_dump_heap_statistics(tl_strand_system_t *system, log_t *log,
                                                                o_stream_t *stream);

// ---- Shared with the repair module ----------------------------------------------------------

// Converts a heap error in place: 122 312, 132 321, 133 303, 142 322, 151 301, 152 302,
// 161 `code_for_161`, 171 251, 181 223, 182 224, other 311. NULL stays NULL.
[[nodiscard]] errstack_t *tl_strand_map_heap_error(errstack_t *error, int32_t code_for_161);
// NULL when heap and index are open, else 351 / 203 with `reference` (e.g. "Internal
// reference #CE8DE5DC."). Lock held by the caller.
[[nodiscard]] errstack_t *tl_strand_system_require_open(tl_strand_system_t *system, const char *reference);
// Raises the generation (strands and iterators of the old one become stale).
void tl_strand_system_bump_generation(tl_strand_system_t *system);

// ---- Strands --------------------------------------------------------------------------------

// Stores `blocks` (array of block_t, at least one, none empty) as one chain and
// indexes it; with `flush` the heap is flushed first. `*strand` = the open strand.
// Asserts "Handle pp_strand is NULL.".
[[nodiscard]] errstack_t *tl_strand_create(tl_strand_system_t *system, bool flush, const block_t *key,
                                           const block_t *user_data, const array_t *blocks, log_t *log,
                                           tl_strand_t **strand);
[[nodiscard]] errstack_t *tl_strand_create_flushed(tl_strand_system_t *system, const block_t *key,
                                                   const block_t *user_data, const array_t *blocks, log_t *log,
                                                   tl_strand_t **strand);
[[nodiscard]] errstack_t *tl_strand_create_unflushed(tl_strand_system_t *system, const block_t *key,
                                                     const block_t *user_data, const array_t *blocks, log_t *log,
                                                     tl_strand_t **strand);
// A strand in two steps, so that its data's sync can overlap other work: the data is
// stored first, unsynced and named by nothing (`tl_strand_system_store_data`: one
// chain as `tl_strand_create` stores it; `addresses` gets one u64 per block and
// `*generation` the system's generation), synced when convenient
// (`tl_strand_system_sync_data`, which syncs the heap under the shared lock), and
// indexed once synced (`tl_strand_create_stored`, with the same key, user data,
// blocks and addresses). Data never indexed is freed again with
// `tl_strand_system_drop_data`. Both later steps fail with 371 (stale) when the
// system's generation moved on: the heap that held the data was replaced or reopened.
// `*failures` (when given) receives the heap's count of failed writes and syncs after
// the store; the sync, given it, fails when another failure came since, which may
// have lost the data although the sync itself succeeded (TL_DISK_HEAP_ANY_FAILURES:
// no such check).
[[nodiscard]] errstack_t *tl_strand_system_store_data(tl_strand_system_t *system, const array_t *blocks, log_t *log,
                                                      array_t *addresses, int32_t *generation, uint64_t *failures);
[[nodiscard]] errstack_t *tl_strand_system_sync_data(tl_strand_system_t *system, log_t *log, uint64_t failures);
[[nodiscard]] errstack_t *tl_strand_create_stored(tl_strand_system_t *system, const block_t *key,
                                                  const block_t *user_data, const array_t *blocks,
                                                  const array_t *addresses, int32_t generation, log_t *log,
                                                  tl_strand_t **strand);
[[nodiscard]] errstack_t *tl_strand_system_drop_data(tl_strand_system_t *system, uint64_t first_address,
                                                     int32_t generation, log_t *log);
// Opens the first strand with `key`; 231 when none. Asserts "Passed NULL handle.".
[[nodiscard]] errstack_t *tl_strand_open(tl_strand_system_t *system, const block_t *key, log_t *log,
                                         tl_strand_t **strand);
// Frees the strand (NULL ignored).
void tl_strand_close(tl_strand_t *strand);
bool tl_strand_is_stale(const tl_strand_t *strand);
// The strand's own copies (valid while the strand is open).
const block_t *tl_strand_get_key(const tl_strand_t *strand);
uint32_t tl_strand_get_serial(const tl_strand_t *strand);
const block_t *tl_strand_get_user_data(const tl_strand_t *strand);
// Length known so far and whether the whole chain is known (also returned).
bool tl_strand_get_length(const tl_strand_t *strand, uint64_t *length, bool *whole);
// Address of the first segment; UINT64_MAX when none.
uint64_t tl_strand_get_first_address(const tl_strand_t *strand);
// Reads the segment holding `*offset`: `*offset` becomes its start and `*data` is set
// to a new allocation with its bytes (the caller's, block_free_data; what `*data`
// described before is not freed). `event` may be NULL.
[[nodiscard]] errstack_t *tl_strand_read_at(tl_strand_t *strand, log_t *log, uint64_t *offset, block_t *data,
                                            tl_quarantine_event_t *event);
// Appends every segment, in order, as a new block_t * (the caller's: block_destroy)
// to the empty `blocks` (element size sizeof(block_t *)); rebuilds the map. On error
// `blocks` is left empty.
[[nodiscard]] errstack_t *tl_strand_read_all(tl_strand_t *strand, log_t *log, array_t *blocks,
                                             tl_quarantine_event_t *event);
// Overwrites the segment starting at `offset` (same length) or appends at the end.
[[nodiscard]] errstack_t *tl_strand_write_at(tl_strand_t *strand, log_t *log, uint64_t offset,
                                             const block_t *data);
// Replaces the user data (NULL: kept) and/or overwrites the first segment in place
// (NULL: kept). `defer` is passed to bplustree_update.
[[nodiscard]] errstack_t *tl_strand_update(tl_strand_t *strand, const block_t *user_data, const block_t *first,
                                           bool defer, log_t *log);
// Replaces the index element and the first segment, keeping the rest of the chain.
[[nodiscard]] errstack_t *tl_strand_replace_first(tl_strand_t *strand, const block_t *key, const block_t *user_data,
                                                  const block_t *first, log_t *log, bool allow_other_size);
// Removes the index element and the chain. When `*deleted` the strand has been closed.
[[nodiscard]] errstack_t *tl_strand_delete(tl_strand_t *strand, log_t *log, bool *deleted);
// Attaches the leaf holding the strand's element to `event`; `*user_data` (must be NULL)
// gets a copy of the stored user data when found.
[[nodiscard]] errstack_t *tl_strand_quarantine(tl_quarantine_event_t *event, tl_strand_t *strand,
                                               block_t **user_data, log_t *log);

// ---- Strand iterator (key order) --------------------------------------------------------

void tl_strand_iterator_check(const tl_strand_iterator_t *iterator);
// Style and direction as bplustree_iterator_create; `key` may be NULL. Asserts
// "Passed null handle.".
[[nodiscard]] errstack_t *tl_strand_iterator_create(tl_strand_iterator_t **iterator, tl_strand_system_t *system,
                                                    uint32_t style, uint32_t direction, const block_t *key,
                                                    log_t *log);
bool tl_strand_iterator_is_stale(const tl_strand_iterator_t *iterator);
// True when stale or at the end.
bool tl_strand_iterator_at_end(const tl_strand_iterator_t *iterator);
[[nodiscard]] errstack_t *tl_strand_iterator_next(tl_strand_iterator_t *iterator, log_t *log);
[[nodiscard]] errstack_t *tl_strand_iterator_resync(tl_strand_iterator_t *iterator, log_t *log, bool *updated);
// Opens the strand of the current element (it belongs to the index it was found in).
[[nodiscard]] errstack_t *tl_strand_iterator_open_strand(tl_strand_iterator_t *iterator, tl_strand_t **strand);
// The current element's fields (borrowed).
const block_t *tl_strand_iterator_get_key(const tl_strand_iterator_t *iterator);
uint64_t tl_strand_iterator_get_address(const tl_strand_iterator_t *iterator);
uint32_t tl_strand_iterator_get_serial(const tl_strand_iterator_t *iterator);
const block_t *tl_strand_iterator_get_user_data(const tl_strand_iterator_t *iterator);
void tl_strand_iterator_destroy(tl_strand_iterator_t *iterator);
