// Strand system repair: rebuilds a strand system's index from its disk heap.
//
// The heap's own repair (storage/tl_disk_heap_repair.h) scans the heap file for the
// first data list of every chain and hands its bytes to the owner's callback, which
// says whether it is a strand and supplies its key and user data; those are inserted
// into a fresh index N_index_rec, which replaces N_index at finish. A first data list
// that fails only its checksum (a rewrite of the first segment torn by a crash) has no
// bytes to give: its key and user data are those of the previous index's element at
// its address (logged at Warning); without one the strand stays in the heap
// unindexed. A report then compares the previous index with the new one key by key,
// logging the keys lost and added (at most `max_logged` lines, then one notice).
//
// Calling order: create, start (state 1), step from any number of threads until it
// returns true (states 2 to 6), finish, destroy. A repair may be started again after
// finish. From start to finish the system uses the new index and keeps the previous
// one; strands and iterators become stale at start and at finish.
//
// States: 0 created, 1 scanning the heap, 2 scan finished, 3 index recovered and
// flushed, 4 reporting, 5 report finished, 6 finished (also after a failure).
//
// Results: NULL or a new error stack owned by the caller (codes of storage/tl_strand.h).
// Errors of scanning and reporting are kept in the repair and returned by finish,
// which then goes back to the previous index. Thread safety: step may run on several
// threads at once (the repair mutex "%s strand repair mutex" guards state and
// counters); start, finish and destroy must not overlap steps. Misuse is an assertion
// of module "tl_strand_repair".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct block_t;
struct bplustree_iterator_t;
struct errstack_t;
struct iostat_t;
struct log_t;
struct rope_t;
struct tl_disk_heap_repair_t;
struct tl_mutex_t;
struct tl_progress_t;
struct tl_strand_system_t;

constexpr uint32_t TL_STRAND_REPAIR_MAGIC1 = 0x78C4F896;
constexpr uint32_t TL_STRAND_REPAIR_MAGIC2 = 0xB8C1BA5F;
constexpr uint32_t TL_STRAND_REPAIR_DEAD1 = 0x873B0769;
constexpr uint32_t TL_STRAND_REPAIR_DEAD2 = 0x473E45A0;

enum : int32_t {
    TL_STRAND_REPAIR_CREATED = 0,
    TL_STRAND_REPAIR_SCANNING = 1,
    TL_STRAND_REPAIR_SCANNED = 2,
    TL_STRAND_REPAIR_RECOVERED = 3,
    TL_STRAND_REPAIR_REPORTING = 4,
    TL_STRAND_REPAIR_REPORTED = 5,
    TL_STRAND_REPAIR_FINISHED = 6,
};

// Owner callback, called for each first data list the heap scan finds (possibly on
// several threads at once): `*is_strand` arrives clear; to index the chain the owner
// sets it and fills the empty `key` and `user_data` blocks (block_alloc; freed by the
// repair) with exactly the index's widths ("Callback returned incorrect key size.",
// "Callback returned incorrect user data size." assert otherwise). `data` is the
// first segment's bytes, `address` its disk address, `linked` the address of the
// second segment (0 for a one-segment strand). An error stops the repair. Chains the
// owner does not mark stay in the heap unindexed. Not called for a first segment that
// fails only its checksum.
typedef errstack_t *(*tl_strand_repair_callback_t)(void *user, bool *is_strand, block_t *key, block_t *user_data,
                                                    const block_t *data, uint64_t address, uint64_t linked,
                                                    log_t *log);

// "strand system repair" in the object-type registry. Fields belong to this module.
struct tl_strand_repair_t {
    uint32_t magic1;
    tl_strand_system_t *system;
    int32_t state;
    array_t *addresses;              // u64 scratch list of the report
    tl_progress_t *progress;         // "Reporting %s repair"
    bplustree_iterator_t *new_walk;  // over the new index
    bplustree_iterator_t *old_walk;  // over the previous index; NULL when absent or failed
    uint8_t old_walk_failed;         // the previous index's walk broke off
    uint64_t max_logged;             // keys logged one by one
    uint64_t report_total;           // the heap's first data lists at report start
    uint64_t original;               // previous-index elements seen
    uint64_t recovered;              // new-index elements seen
    uint64_t not_recovered;
    uint64_t added;
    tl_mutex_t *mutex;
    uint64_t callers;                // threads inside a step
    char *stash_setting1;            // copies (at most 8 characters), or NULL
    char *stash_setting2;
    rope_t *index_path;              // N_index_rec
    uint32_t node_size;
    uint32_t key_width;
    uint32_t user_data_width;
    uint32_t leaf_cache;
    uint32_t internal_cache;
    tl_disk_heap_repair_t *heap_repair;
    iostat_t *index_iostat;
    iostat_t *heap_iostat;
    tl_strand_repair_callback_t callback;
    void *callback_user;
    errstack_t *error;               // accumulated
    uint8_t swapped;                 // the new index is the system's, the old one held
    uint32_t magic2;
};

// Asserts "NULL repair object.", "Strand system repair magic numbers invalid.", "No
// disk heap repair object.", then checks the system.
void tl_strand_repair_check(const tl_strand_repair_t *repair);

// A repair of `system` in state 0 (the system must outlive it). Stash settings are
// the new index's data and journal affinities (copied; may be NULL). Asserts "NULL
// callback.".
tl_strand_repair_t *tl_strand_repair_create(tl_strand_system_t *system, const char *stash_setting1,
                                            const char *stash_setting2, uint32_t node_size, uint32_t key_width,
                                            uint32_t user_data_width, uint32_t leaf_cache, uint32_t internal_cache,
                                            tl_strand_repair_callback_t callback, void *callback_user,
                                            uint64_t max_logged, iostat_t *index_iostat, iostat_t *heap_iostat,
                                            log_t *log);
// Creates and opens N_index_rec (an old one is deleted first), starts the heap repair
// and puts the new index in place (generation + 1). State 0 or 6 only ("Repair is not
// create or previous repair not finished."). A failing index leaves the state as it
// was; a failing heap repair start ends in state 6 (the previous index stays).
// `tolerate_read_errors` goes to the heap repair.
[[nodiscard]] errstack_t *tl_strand_repair_start(tl_strand_repair_t *repair, bool tolerate_read_errors, log_t *log);
// One step of the current state with batch size `count` (blocks while scanning,
// entries while reporting; not 0). `*busy` is set when the step could not run because
// other callers are inside. Returns true once the state is 6 (also for 0 and 6).
bool tl_strand_repair_step(tl_strand_repair_t *repair, uint64_t count, log_t *log, bool *busy);
// The heap scan's bytes done and remaining (0 and 1 outside the scan).
void tl_strand_repair_get_progress(tl_strand_repair_t *repair, uint64_t *done, uint64_t *remaining);
// Moves the new index over N_index, or on any error (accumulated, or of the move)
// goes back to the previous index; generation + 1; state 6. Finishing before the
// scan was finalised cancels the repair (251). No step may run ("Finalise strand
// system repair with %llu outstanding callers."). Returns the accumulated error,
// else the move's.
[[nodiscard]] errstack_t *tl_strand_repair_finish(tl_strand_repair_t *repair, log_t *log);
// Frees the repair. Not while its indexes are swapped ("Strand system repair
// destroyed before finish.") nor while the heap scan runs (heap repair assertion).
void tl_strand_repair_destroy(tl_strand_repair_t *repair);
