// BLOB B+ tree: one BLOB sub-tree, a strand system named "blob" in its own directory
// in which every BLOB is one strand. The strand's key is the BLOB's tag, its index
// user data the short header (104 bytes, zero-filled), its data the tagged header
// followed by one data list per chunklet-list segment. A BLOB is identified by its tag
// together with the disk address of its first data.
//
// The sub-tree keeps a corruption state: errors of the strand system that mean damage
// or missing files put it out of service (code 17, "temporarily unavailable due to
// corruption") until a repair (blob/sq_blob_bplus_tree_maintenance) ends; the
// corruption handler of the owner is called once per episode, with no lock held.
//
// Concurrency: the shared lock "BLOB B+ tree mutex" is taken shared for strand reads
// and iteration and exclusive for writes, deletes, flushes and the corruption
// bookkeeping. A new BLOB's store returns once a flush shared with the stores of the
// moment has committed its index element (sq_blob_bplus_tree_flush_to): the index
// commits once per group, not once per BLOB. An open BLOB store and an iterator are
// used by one thread at a time; BLOB-level exclusion is the BLOB space's. Results: NULL or a new error stack owned
// by the caller. Misuse is an assertion of module "sq_blob_bplus_tree".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "storage/bplustree.h"
#include "threads/atomic.h"
#include "threads/mutex_shared.h"

class tl_sync_group_t;

struct array_t;
struct block_t;
struct errstack_t;
struct iostat_t;
struct log_t;
struct rope_t;
struct sq_blob_chunklet_list_t;
struct sq_blob_header_t;
struct sq_blob_space_t;
struct sq_settings;
struct sq_states;
struct sq_statistics_t;
struct tl_mutex_t;
struct tl_progress_t;
struct tl_quarantine_event_t;
struct tl_strand_iterator_t;
struct tl_strand_order_iterator_t;
struct tl_strand_system_t;
struct tl_strand_t;
struct sq_blob_prepared_t;

constexpr uint32_t SQ_BLOB_BPLUS_TREE_MAGIC1 = 0xB3FF8710;
constexpr uint32_t SQ_BLOB_BPLUS_TREE_MAGIC2 = 0xA08FC523;
constexpr uint32_t SQ_BLOB_BPLUS_TREE_DEAD1 = 0x4C0078EF;
constexpr uint32_t SQ_BLOB_BPLUS_TREE_DEAD2 = 0x5F703ADC;
constexpr uint32_t SQ_BLOB_STORE_MAGIC1 = 0xF9F06F7E;
constexpr uint32_t SQ_BLOB_STORE_MAGIC2 = 0xE819115B;
constexpr uint32_t SQ_BLOB_STORE_DEAD1 = 0x060F9081;
constexpr uint32_t SQ_BLOB_STORE_DEAD2 = 0x17E6EEA4;
constexpr uint32_t SQ_BLOB_BPLUS_TREE_ITERATOR_MAGIC1 = 0xAF50C5B9;
constexpr uint32_t SQ_BLOB_BPLUS_TREE_ITERATOR_MAGIC2 = 0x593FC86C;
constexpr uint32_t SQ_BLOB_BPLUS_TREE_ITERATOR_DEAD1 = 0x50AF3A46;
constexpr uint32_t SQ_BLOB_BPLUS_TREE_ITERATOR_DEAD2 = 0xA6C03793;

// Name of the strand system inside a sub-tree directory.
constexpr const char *SQ_BLOB_BPLUS_TREE_STRANDS = "blob";
// Metric timing sq_blob_store_read_chunklets (the metrics registry must exist).
constexpr const char *SQ_BLOB_READ_CHUNKLETS_METRIC = "blob tree read chunklets";
// Strands the repair logs one by one.
constexpr uint64_t SQ_BLOB_BPLUS_TREE_REPAIR_REPORT_CAP = 1000;

// A sub-tree's report: whether it is in service, and the index's figures (levels,
// node and journal cache memory, cache hits, misses and churn) while its files are open.
struct sq_blob_bplus_tree_report_t {
    bool healthy;
    bool index_reported;
    bplustree_info_t index;
};

// Called (no lock held) once per corruption episode with the owner's object, the
// sub-tree number and a log.
typedef void (*sq_blob_bplus_tree_corruption_t)(void *object, uint32_t number, log_t *log);

// Iterator styles.
enum : uint32_t {
    SQ_BLOB_BPLUS_TREE_ITERATE_ALL = 1,       // key order, from a key or the start
    SQ_BLOB_BPLUS_TREE_ITERATE_KEY = 2,       // only strands of the given key
    SQ_BLOB_BPLUS_TREE_ITERATE_DISTINCT = 3,  // first strand of each key
    SQ_BLOB_BPLUS_TREE_ITERATE_SCAN = 4,      // as 1; the sub-tree counts as scanned meanwhile
};

// Flush modes (passed to the strand system: 1 also flushes the heap's free lists).
enum : uint32_t {
    SQ_BLOB_BPLUS_TREE_FLUSH_DATA = 0,
    SQ_BLOB_BPLUS_TREE_FLUSH_ALL = 1,
};

// "BLOB B+ tree" in the object-type registry.
struct sq_blob_bplus_tree_t {
    uint32_t magic1;
    uint32_t number;
    rope_t *name;       // "BLOB sub-tree 0x%08X"
    rope_t *directory;  // D, with a trailing '/'
    bool sequence_tags;
    uint64_t tag_width;
    uint64_t last_sequence;
    tl_strand_system_t *strands;  // NULL while closed
    iostat_t *index_iostat;
    iostat_t *data_iostat;
    log_t *log;
    sq_statistics_t *statistics;
    const sq_settings *settings;
    sq_states *states;
    mutex_shared_t lock;  // "BLOB B+ tree mutex"
    uint64_t disk_size;   // last accounted in SQ_STAT_DISK
    bool quick_verified;
    bool fully_verified;
    uint32_t corruption;  // 0 healthy, else 203, 211, 311, 331, 332, 333 or 351
    bool handler_called;
    uint64_t repair_report_cap;
    sq_blob_bplus_tree_corruption_t handler;
    void *handler_object;
    uint32_t repair_option;
    rope_t *temp_directory;
    rope_t *defrag_directory;
    sq_blob_space_t *space;
    // Defragmentation state (guarded by defrag_mutex).
    tl_mutex_t *defrag_mutex;  // "BLOB sub-tree defrag mutex"
    tl_progress_t *defrag_progress;
    uint64_t defrag_threads;
    tl_strand_system_t *defrag_strands;
    tl_strand_order_iterator_t *defrag_order;
    log_t *defrag_log;
    errstack_t *defrag_error;
    uint64_t scans;  // style-4 iterators open
    // Counts new BLOBs (under the exclusive lock) so that BLOBs stored at about the
    // same time share one flush of the strand system. A new BLOB's index element waits
    // in the index's cache for that flush (the group commit).
    tl_sync_group_t *flush_group;
    // Under the exclusive lock: the count up to which a shared flush made the new BLOBs
    // durable, and the counts (lost_from, lost_through] whose elements a failed change
    // may have taken out of the cache again (the index rolls back to its last commit):
    // their stores fail even when a later flush succeeds, and look their elements up.
    uint64_t durable_ticket;
    // Set under the exclusive lock by a shared flush: the index's data-file sync that
    // flush started (`tl_strand_system_index_sync_ticket`). The next flush waits for it
    // before taking the lock, so that nobody waits behind that sync under the lock.
    atomic64_t index_sync_ticket;
    uint64_t lost_from;
    uint64_t lost_through;
    // Raised (under the exclusive lock) each time the strand system is opened: data
    // stored ahead of a BLOB's index element (sq_blob_bplus_tree_prepare) belongs to
    // the opening that stored it.
    uint64_t openings;
    // Taken with the lock held shared by the store of a new BLOB's data ahead of its
    // index element (sq_blob_bplus_tree_prepare): one at a time, beside readers.
    tl_mutex_t *prepare_mutex;  // "BLOB sub-tree prepare mutex"
    // Under the exclusive lock: a counted change may have written to the heap since
    // the last flush that synced it. A new BLOB's data is synced before its element
    // is indexed and does not count, so a group of new BLOBs is committed without a
    // sync of the heap.
    bool heap_unsynced;
    uint32_t magic2;
};

// One open BLOB ("BLOB store" in the object-type registry).
struct sq_blob_store_t {
    uint32_t magic1;
    tl_strand_t *strand;
    uint64_t known_length;   // strand bytes covered by the tagged header and known segments
    uint64_t known_entries;  // entries in the known segments
    sq_blob_header_t *header;  // owned copy
    uint64_t hash_width;
    bool extended;
    sq_blob_bplus_tree_t *tree;
    array_t *segments;  // uint64_t entry count of each known segment, in order
    // The sub-tree's count of changes at the last change made through this store: the
    // shared flush up to it makes the BLOB's own changes durable, without waiting for
    // those other BLOBs made since.
    uint64_t ticket;
    uint32_t magic2;
};

// "BLOB B+ tree iterator" in the object-type registry.
struct sq_blob_bplus_tree_iterator_t {
    uint32_t magic1;
    sq_blob_bplus_tree_t *tree;
    tl_strand_iterator_t *strands;
    uint32_t saw_corruption;  // an operation failed with code 17
    uint32_t style;
    uint32_t magic2;
};

// Assert "BLOB B+ tree is NULL.", "BLOB B+ tree MAG1.", "BLOB B+ tree MAG2." (and the
// store's and iterator's counterparts).
void sq_blob_bplus_tree_check(const sq_blob_bplus_tree_t *tree);
void sq_blob_store_check(const sq_blob_store_t *store);
void sq_blob_bplus_tree_iterator_check(const sq_blob_bplus_tree_iterator_t *iterator);

// ---- Sub-tree life ------------------------------------------------------------------------

// Builds the object for directory `directory` without touching the disk. The
// statistics, states and settings are borrowed. Handler and object are required
// ("NULL corruption handler function.", "NULL object for corruption function.").
[[nodiscard]] errstack_t *sq_blob_bplus_tree_create(sq_blob_bplus_tree_t **tree, log_t *log, uint32_t number,
                                                    const char *directory, const sq_settings *settings,
                                                    sq_states *states, sq_statistics_t *statistics,
                                                    sq_blob_space_t *space, uint32_t repair_option,
                                                    sq_blob_bplus_tree_corruption_t handler, void *handler_object);
// Creates a new, empty sub-tree on disk in `directory` (code 2 "%s already exists."
// when it exists; a missing parent is recreated with a Warning). Its size goes to
// SQ_STAT_DISK when `statistics` is given.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_create_files(const char *directory, uint32_t number,
                                                          const sq_settings *settings, log_t *log,
                                                          sq_statistics_t *statistics);
// True when none of the strand system's files exists in `directory`.
bool sq_blob_bplus_tree_files_absent(const char *directory);
// Resolves the directories, opens the strand system, upgrades narrow user data and
// restores the sequence counter. A corruption found here leaves the object with the
// sub-tree (code 17); other failures leave it closed.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_open(sq_blob_bplus_tree_t *tree, log_t *log);
// Closes the files and frees the object (no defragmentation may be outstanding).
void sq_blob_bplus_tree_destroy(sq_blob_bplus_tree_t *tree, log_t *log);
// Flushes the strand system: with SQ_BLOB_BPLUS_TREE_FLUSH_DATA every change made so
// far, shared with concurrent flushes and skipped when a flush since the last change
// covered it (sq_blob_bplus_tree_flush_to); with SQ_BLOB_BPLUS_TREE_FLUSH_ALL at once,
// the heap's free lists too.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_flush(sq_blob_bplus_tree_t *tree, uint32_t mode, log_t *log);
[[nodiscard]] errstack_t *sq_blob_bplus_tree_empty_caches(sq_blob_bplus_tree_t *tree, log_t *log);
// Heap plus index size (by file name while closed).
[[nodiscard]] errstack_t *sq_blob_bplus_tree_get_size(sq_blob_bplus_tree_t *tree, uint64_t *size);
// Strands in the heap; 0 (logged at Information) while closed or corrupt.
uint64_t sq_blob_bplus_tree_get_blob_count(sq_blob_bplus_tree_t *tree, log_t *log);
// Clears `report` ("Report information pointer NULL."), marks it healthy when the
// sub-tree is open and not corrupt (else logs "... report is incomplete." at
// Information) and, when index and data heap are both open, copies the index's figures.
void sq_blob_bplus_tree_report(sq_blob_bplus_tree_t *tree, sq_blob_bplus_tree_report_t *report, log_t *log);
uint32_t sq_blob_bplus_tree_get_number(const sq_blob_bplus_tree_t *tree);
bool sq_blob_bplus_tree_is_open(const sq_blob_bplus_tree_t *tree);
bool sq_blob_bplus_tree_is_corrupt(const sq_blob_bplus_tree_t *tree);
bool sq_blob_bplus_tree_is_usable(const sq_blob_bplus_tree_t *tree);
bool sq_blob_bplus_tree_is_scanned(const sq_blob_bplus_tree_t *tree);
// Next sequence tag (16 bytes: 4 zero, number and sequence big-endian). Asserts "BLOB
// tag is not the sequence tag." unless the sub-tree uses sequence tags.
void sq_blob_bplus_tree_next_sequence_tag(sq_blob_bplus_tree_t *tree, uint8_t *tag);

// Pass-throughs to the data heap's read buffers; removing returns its two counters.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_add_heap_buffer(sq_blob_bplus_tree_t *tree, log_t *log, uint64_t start,
                                                             uint64_t length, void *memory);
[[nodiscard]] errstack_t *sq_blob_bplus_tree_remove_heap_buffer(sq_blob_bplus_tree_t *tree, const void *memory,
                                                                uint64_t *hits, uint64_t *bytes_served);

// ---- BLOBs --------------------------------------------------------------------------------

// Stores a new BLOB: its tagged header (written as version 3) and, when given, one
// segment of `list`; `*store` is the open BLOB (the caller closes it).
[[nodiscard]] errstack_t *sq_blob_bplus_tree_store(sq_blob_bplus_tree_t *tree, sq_blob_header_t *header,
                                                   const sq_blob_chunklet_list_t *list, log_t *log,
                                                   sq_blob_store_t **store);
// Stores a new BLOB's strand data (as sq_blob_bplus_tree_store would) ahead of its
// index element and starts the heap's sync on the sync thread, so that the sync runs
// beside the caller's next steps. The data is named by nothing until
// sq_blob_bplus_tree_store_prepared indexes it, which first waits for that sync;
// sq_blob_prepared_discard frees it instead. `*prepared` is NULL when the sub-tree
// cannot take a change (the error says why).
[[nodiscard]] errstack_t *sq_blob_bplus_tree_prepare(sq_blob_bplus_tree_t *tree, sq_blob_header_t *header,
                                                     const sq_blob_chunklet_list_t *list, log_t *log,
                                                     sq_blob_prepared_t **prepared);
// As sq_blob_bplus_tree_store, using the data of `prepared` (consumed; NULL allowed)
// when it holds exactly the bytes this store writes and its sync succeeded; otherwise
// the prepared data is freed and the BLOB stored as usual. A failed sync fails the
// store. A failed store takes its element out of the index again when it finds it
// there (by key, serial and address); `*left` (when given) is set when that removal is
// not known to be on disk (the flush that removes it failed, or the sub-tree could not
// be asked), so that the element may still come back.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_store_prepared(sq_blob_bplus_tree_t *tree, sq_blob_header_t *header,
                                                            const sq_blob_chunklet_list_t *list,
                                                            sq_blob_prepared_t *prepared, log_t *log,
                                                            sq_blob_store_t **store, bool *left);
// Waits for the prepared data's sync and frees the data (NULL ignored).
void sq_blob_prepared_discard(sq_blob_prepared_t *prepared, log_t *log);
// A wait that must end well before a new BLOB is reported stored, but that need not
// end before its index element goes to disk: the store that consumes `prepared` runs
// it once the flush that committed the element returned, so that what it waits for
// and the flush run side by side. Its error fails the store, which takes the element
// out of the index again, as after a failed flush. A store that fails before that
// point does not run it. Returns NULL, or an error stack the store owns.
typedef errstack_t *(*sq_blob_commit_gate_t)(void *argument);
void sq_blob_prepared_set_gate(sq_blob_prepared_t *prepared, sq_blob_commit_gate_t gate, void *argument);
// Writes a changed header: the data copy unless only the BLOB reference count changed
// and StoreBlobReferenceCountsInHeap is not 1, the index copy when it changed at all.
[[nodiscard]] errstack_t *sq_blob_store_update_header(sq_blob_store_t *store, sq_blob_header_t *header, bool defer,
                                                      log_t *log);
// Rewrites both copies, moving the strand to the header's tag (a new serial).
[[nodiscard]] errstack_t *sq_blob_store_replace_header(sq_blob_store_t *store, sq_blob_header_t *header, log_t *log);
// Writes `list` as the segment starting at entry `first`, which must begin a segment
// (else 10007 "Unsupported partial chunklet list write.").
[[nodiscard]] errstack_t *sq_blob_store_write_chunklets(sq_blob_store_t *store, uint64_t first,
                                                        const sq_blob_chunklet_list_t *list, log_t *log);
// Fills the empty `list` with the segment holding entry `entry`; `*first` is the
// index of its first entry. A list left empty means the BLOB has no such entry. Timed
// under SQ_BLOB_READ_CHUNKLETS_METRIC.
[[nodiscard]] errstack_t *sq_blob_store_read_chunklets(sq_blob_store_t *store, uint64_t entry, uint64_t *first,
                                                       log_t *log, sq_blob_chunklet_list_t *list);
// Makes every change made through the store durable by the shared flush up to its
// last one (sq_blob_bplus_tree_flush_to); nothing to do when a flush covered it.
[[nodiscard]] errstack_t *sq_blob_store_flush(sq_blob_store_t *store, log_t *log);
// The changes made through `from` become `to`'s to flush (a store opened anew over the
// same BLOB).
void sq_blob_store_inherit(sq_blob_store_t *to, const sq_blob_store_t *from);
// Deletes the BLOB's strand and closes the store in every case.
[[nodiscard]] errstack_t *sq_blob_store_delete(sq_blob_store_t *store, log_t *log, bool *deleted);
// Disk address of the strand's first data (UINT64_MAX when none).
uint64_t sq_blob_store_get_address(const sq_blob_store_t *store);
uint64_t sq_blob_store_get_hash_width(const sq_blob_store_t *store);
// A copy of the store's header (the caller's).
sq_blob_header_t *sq_blob_store_copy_header(const sq_blob_store_t *store);
void sq_blob_store_close(sq_blob_store_t *store);
// Attaches the BLOB's index node, its header copies and every data block it reads to
// a quarantine event, for diagnosis (each failed attachment is logged at Error).
// Code 17 while the sub-tree is corrupt.
[[nodiscard]] errstack_t *sq_blob_store_quarantine(tl_quarantine_event_t *event, sq_blob_store_t *store,
                                                   log_t *log);

// ---- Iterators ----------------------------------------------------------------------------

// Code 17 while closed or corrupt. Reverse order only for style 2.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_iterator_create(sq_blob_bplus_tree_t *tree, uint32_t style,
                                                             bool reverse, const block_t *key, log_t *log,
                                                             sq_blob_bplus_tree_iterator_t **iterator);
bool sq_blob_bplus_tree_iterator_at_end(const sq_blob_bplus_tree_iterator_t *iterator);
[[nodiscard]] errstack_t *sq_blob_bplus_tree_iterator_next(sq_blob_bplus_tree_iterator_t *iterator, log_t *log);
[[nodiscard]] errstack_t *sq_blob_bplus_tree_iterator_refresh(sq_blob_bplus_tree_iterator_t *iterator,
                                                              log_t *log);
const block_t *sq_blob_bplus_tree_iterator_get_key(const sq_blob_bplus_tree_iterator_t *iterator);
uint32_t sq_blob_bplus_tree_iterator_get_serial(const sq_blob_bplus_tree_iterator_t *iterator);
// The header from the index user data, key and serial (no strand opened).
[[nodiscard]] errstack_t *sq_blob_bplus_tree_iterator_read_header(sq_blob_bplus_tree_iterator_t *iterator,
                                                                  log_t *log, sq_blob_header_t **header);
// Opens the current strand as a store.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_iterator_open_store(sq_blob_bplus_tree_iterator_t *iterator,
                                                                 log_t *log, sq_blob_store_t **store);
bool sq_blob_bplus_tree_iterator_saw_corruption(const sq_blob_bplus_tree_iterator_t *iterator);
bool sq_blob_bplus_tree_iterator_sub_tree_is_corrupt(const sq_blob_bplus_tree_iterator_t *iterator);
void sq_blob_bplus_tree_iterator_destroy(sq_blob_bplus_tree_iterator_t *iterator);

// ---- Shared with the store and maintenance modules ------------------------------------------

// Frees an error that the caller drops on purpose; NULL is fine.
void sq_blob_bplus_tree_drop_error(errstack_t *error);
// The engine code of a strand-system module code (10000 for unknown ones).
int32_t sq_blob_bplus_tree_map_code(int32_t code);
// Code 17 with "BLOB sub-tree 0x%08X files not open. %s" or "... is temporarily
// unavailable due to corruption. %s" and the site's reference; NULL when usable.
// Lock held by the caller.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_unavailable(sq_blob_bplus_tree_t *tree, const char *reference);
// Makes every change counted up to `ticket` durable by a flush of the strand system
// shared with the other threads that want one (the group commit): run by the first
// caller that finds none running, under the exclusive lock; the others wait for it;
// none when one already covered the ticket. A failed flush fails every caller it
// covered. Takes the lock itself.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_flush_to(sq_blob_bplus_tree_t *tree, uint64_t ticket,
                                                      const char *reference, log_t *log);
// Flushes the strand system at once (exclusive lock held, sub-tree usable): the
// changes counted so far are then durable, and shared flushes wanted for them are
// skipped.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_flush_held(sq_blob_bplus_tree_t *tree, const char *reference,
                                                        log_t *log);
// Notes that a change failed (exclusive lock held): the index rolled back to its last
// flush, and the new BLOBs counted since the last shared flush may be gone with it.
void sq_blob_bplus_tree_note_loss(sq_blob_bplus_tree_t *tree);
// True when the new BLOB counted as `ticket` may have been taken out by such a
// rollback (exclusive or shared lock held).
bool sq_blob_bplus_tree_was_lost(const sq_blob_bplus_tree_t *tree, uint64_t ticket);
// Notes `error` of a data operation in the corruption state (exclusive lock held) and
// returns it with the engine code. NULL stays NULL.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_note_error(sq_blob_bplus_tree_t *tree, errstack_t *error,
                                                        const char *reference, log_t *log);
// Releases the exclusive lock and calls the corruption handler when an episode began.
void sq_blob_bplus_tree_unlock(sq_blob_bplus_tree_t *tree, log_t *log);
// Adds the size change and I/O counts to the statistics (exclusive lock held).
void sq_blob_bplus_tree_account(sq_blob_bplus_tree_t *tree, log_t *log);
// Opens the strand system in D (exclusive lock held); see sq_blob_bplus_tree_open.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_open_files(sq_blob_bplus_tree_t *tree, log_t *log);
// Closes the strand system with its size accounting (exclusive lock held).
void sq_blob_bplus_tree_close_files(sq_blob_bplus_tree_t *tree, log_t *log);
// The strand system's source of first segments (tl_strand_first_source_t, no
// context): a BLOB's first segment is its tagged header, made again from the short
// header in the index element (of its own version) and the tag; code 6 when that is
// no header or not `length` bytes long.
[[nodiscard]] errstack_t *sq_blob_bplus_tree_first_segment(void *context, const block_t *key,
                                                           const block_t *user_data, uint64_t length,
                                                           uint8_t **bytes);
// Directory of the sub-tree, defragmentation and temporary directories (borrowed).
const char *sq_blob_bplus_tree_directory(const sq_blob_bplus_tree_t *tree);
