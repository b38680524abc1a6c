// Disk heap repair: rebuilds a disk heap from its blocks alone.
//
// The scan looks at every block for the first span of an initial data list, follows
// each chain through its linked data lists, reads and verifies them (a first data list
// failing only its checksum, as a rewrite in place torn by a crash leaves it, does not
// drop its chain), lets the caller's callback decide whether to keep the chain, and
// marks the blocks of every kept chain in an on-disk bitmap (the heap's path followed
// by "_bitmap"). Finalising frees every unmarked block into new free lists and writes
// a header with recounted totals. From start until a successful finalise the heap's
// header on disk is blank, so an interrupted repair leaves a heap that must be
// repaired again.
//
// Calling order: create, start, process (from any number of threads, until it returns
// true), finalise, destroy. Start, finalise and destroy must not overlap process
// calls. The callback runs without the repair's mutex, possibly on several threads.
// Results: NULL or a new error stack owned by the caller (codes of tl_disk_heap.h).
// Misuse is an assertion of module "tl_disk_heap_repair".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct block_t;
struct errstack_t;
struct iostat_t;
struct log_t;
struct rope_t;
struct tl_bitmap_t;
struct tl_disk_bitmap_t;
struct tl_disk_heap_t;
struct tl_file_parallel_t;
struct tl_mutex_t;
struct tl_progress_t;

constexpr uint32_t TL_DISK_HEAP_REPAIR_MAGIC1 = 0x7FB4DEE3;
constexpr uint32_t TL_DISK_HEAP_REPAIR_MAGIC2 = 0x13FDCA5E;
constexpr uint32_t TL_DISK_HEAP_REPAIR_DEAD1 = 0x804B211C;
constexpr uint32_t TL_DISK_HEAP_REPAIR_DEAD2 = 0xEC0235A1;
constexpr uint64_t TL_DISK_HEAP_REPAIR_RUN_BITS = 81920;
constexpr uint64_t TL_DISK_HEAP_REPAIR_BATCH = 10240;

// Called for every chain read without error with the first data list's data (freed by
// the repair afterwards), the chain's address and the first data list's linked
// address. `data` is NULL when the first data list failed only its checksum (its spans,
// length and link whole, the rest of the chain read and verified): its bytes cannot be
// trusted. `*keep` arrives set; clearing it drops the chain; an error stops the repair.
typedef errstack_t *(*tl_disk_heap_repair_callback)(void *user, bool *keep, const block_t *data, uint64_t address,
                                                     uint64_t linked, tl_disk_heap_t *heap, log_t *log);

struct tl_disk_heap_repair_segment_t {
    uint64_t start;
    uint64_t end;
    uint64_t position;
    uint32_t taken;
};

// "disk heap repair" in the object-type registry. Fields belong to this module.
struct tl_disk_heap_repair_t {
    uint32_t magic1;
    rope_t *name;             // "%s repair" with the heap's description
    uint32_t callers;         // threads inside process
    uint32_t state;           // 0 made, 1 started, 2 finalised
    bool tolerate_read_errors;
    tl_disk_heap_t *heap;     // not owned
    uint32_t block_size;
    uint64_t header_size;     // 124
    uint64_t scan_end;        // 124 + whole blocks of the file x B
    iostat_t *io;
    errstack_t *recorded;     // first error of any caller
    tl_disk_heap_repair_callback callback;
    void *user;
    tl_progress_t *progress;
    tl_mutex_t *mutex;
    uint64_t scanned;         // from 124
    tl_disk_heap_repair_segment_t *segments;
    uint64_t segment_size;
    uint32_t segment_count;
    rope_t *bitmap_name;
    tl_disk_bitmap_t *disk_bitmap;
    tl_bitmap_t *run_bitmap;  // exists exactly while started
    uint64_t run_length;
    uint64_t current_run;
    uint64_t batch_threshold;
    array_t *batch;           // tl_disk_heap_span_record_t
    uint64_t lowest_first_span;
    uint32_t initial_data_lists;
    uint32_t subsequent_data_lists;
    uint64_t recovered_data_bytes;
    uint64_t blocks_added;
    uint64_t recovered_blocks;
    uint64_t freed_blocks;
    uint64_t statistics[26];
    uint32_t magic2;
};

// Asserts "NULL heap repair object." and "Disk heap repair magic numbers.".
void tl_disk_heap_repair_check(const tl_disk_heap_repair_t *repair);

// A repair of `heap` in state 0 (the heap must outlive it; callback may be NULL).
tl_disk_heap_repair_t *tl_disk_heap_repair_create(tl_disk_heap_t *heap, tl_disk_heap_repair_callback callback,
                                                  void *user, iostat_t *io, log_t *log);
// Loads what it can of the heap, blanks its header, makes the bitmap and segments.
[[nodiscard]] errstack_t *tl_disk_heap_repair_start(tl_disk_heap_repair_t *repair, bool tolerate_read_errors,
                                                    log_t *log);
// Scans at most `blocks` blocks of one free segment. True when nothing more is to be
// scanned (done, or stopped by an error); `*too_many` is set when every remaining
// segment is held by other callers.
bool tl_disk_heap_repair_process(tl_disk_heap_repair_t *repair, uint64_t blocks, log_t *log, bool *too_many);
// Bytes scanned (counted from 124) and remaining; 0 and 1 before start.
void tl_disk_heap_repair_get_progress(tl_disk_heap_repair_t *repair, uint64_t *scanned, uint64_t *remaining);
// Frees the unmarked blocks and writes the new header; the heap becomes writable on
// success. An incomplete scan is 171 "Repair has been cancelled.".
[[nodiscard]] errstack_t *tl_disk_heap_repair_finalise(tl_disk_heap_repair_t *repair, log_t *log);
// Allowed in states 0 and 2 without a recorded error.
void tl_disk_heap_repair_destroy(tl_disk_heap_repair_t *repair);

// Lists in `*addresses` (array of u64, the caller's; NULL on failure) the first spans
// of initial data lists in min(blocks x B, end - start) bytes at `start`.
[[nodiscard]] errstack_t *tl_disk_heap_scan_first_blocks(tl_file_parallel_t *file, log_t *log, uint64_t end,
                                                         uint64_t start, uint64_t blocks, uint32_t block_size,
                                                         bool tolerate_read_errors, iostat_t *io,
                                                         array_t **addresses);
