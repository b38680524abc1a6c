// Disk heap: variable-length byte strings ("data lists") in one file of fixed-size
// blocks.
//
// File (all integers big-endian): a 124-byte header sealed by the MD5 of its first
// 108 bytes, then blocks of B bytes; block k lies at 124 + k x B. A data list is a
// chain of block spans (runs of consecutive blocks); its first span carries a
// data-list header with the total length, the span count, a link to the next data
// list of the user's chain and the MD5 of the whole data. Free blocks are listed in
// free-list spans stored in the same file and chained from the header; only the
// current (newest) free list is held in memory.
//
// States: unavailable (made or closed) -> readable (file open, header accepted) ->
// writable (free list loaded). Operations that change the heap require writable and
// otherwise assert "Not writable for ..."; reads need an open file (132).
//
// Results: NULL or a new error stack owned by the caller, with the module's codes
// below (base file errors are re-coded: 50007 -> 181, 50010 -> 182, else the
// operation's own code). Concurrency: the heap has no lock of its own; its user
// serialises every call on one heap. Reads may run in parallel with each other (the
// repair does so); the registered read buffers and the statistics are safe for that.
// Misuse is an assertion of module "tl_disk_heap".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/tl_types.h"
#include "threads/mutex_shared.h"

struct array_t;
struct block_t;
struct errstack_t;
struct iostat_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct tl_disk_heap_stats_t;
struct tl_file_parallel_t;
struct tl_quarantine_event_t;

constexpr uint32_t TL_DISK_HEAP_MAGIC1 = 0xA6C7526F;
constexpr uint32_t TL_DISK_HEAP_MAGIC2 = 0x30EFF921;
constexpr uint32_t TL_DISK_HEAP_DEAD1 = 0x5938AD90;
constexpr uint32_t TL_DISK_HEAP_DEAD2 = 0xCF1006DE;
constexpr uint32_t TL_DISK_HEAP_VERSION = 2;
constexpr uint64_t TL_DISK_HEAP_HEADER_SIZE = 124;

// States.
enum : uint32_t {
    TL_DISK_HEAP_UNAVAILABLE = 0x58762341,
    TL_DISK_HEAP_READABLE = 0x2837CACE,
    TL_DISK_HEAP_WRITABLE = 0x1010324E,
};

// Error codes carried in the module's error stacks.
enum : int32_t {
    TL_DISK_HEAP_ERROR_STRUCTURE = 121,   // header, free list, sizes
    TL_DISK_HEAP_ERROR_DATA = 122,        // data span or data-list header, checksum
    TL_DISK_HEAP_ERROR_READ = 132,        // read failure, short read, file not open
    TL_DISK_HEAP_ERROR_BLOCK_SIZE = 133,  // stored block size differs
    TL_DISK_HEAP_ERROR_EXISTS = 141,      // creation over an existing file
    TL_DISK_HEAP_ERROR_WRITE = 142,       // write, flush, sync or close failure
    TL_DISK_HEAP_ERROR_OPEN = 151,        // file cannot be created or opened
    TL_DISK_HEAP_ERROR_CALLER = 161,      // bad caller address or other misuse
    TL_DISK_HEAP_ERROR_CANCELLED = 171,
    TL_DISK_HEAP_ERROR_DISK_FULL = 181,
    TL_DISK_HEAP_ERROR_RESOURCES = 182,
};

// One run of free blocks.
struct tl_disk_heap_free_run_t {
    uint64_t address;  // first block
    uint32_t blocks;
};

// A free list in memory: entries sorted by address, never overlapping.
struct tl_disk_heap_free_list_t {
    uint64_t address;   // its own span; 0 while it has none
    uint32_t blocks;    // m, blocks of its span
    uint32_t capacity;  // C(m)
    uint64_t next;      // next (older) free list of the chain, 0 = none
    array_t *entries;   // tl_disk_heap_free_run_t
    // What the file is known to hold for this list (kept by this module): the span
    // last written or loaded and the payload bytes in use then, the rest zero; a
    // rewrite of the same span then only writes the blocks whose bytes change.
    // `written_bytes` 0 = unknown.
    uint64_t written_address;
    uint32_t written_blocks;
    uint64_t written_bytes;
};

// A range of the file written since the last sync that succeeded.
struct tl_disk_heap_written_t {
    uint64_t address;
    uint64_t length;
    uint64_t sequence;  // order of the write; a sync covers the writes before it began
};

// A registered read buffer (memory is the caller's).
struct tl_disk_heap_buffer_t {
    uint8_t *data;
    uint64_t length;
    uint64_t bytes_read;  // valid bytes, from the registration's read
    uint64_t start;       // file address of data[0]
    std::atomic<uint64_t> hits;
    std::atomic<uint64_t> bytes_served;
    mutex_shared_t lock;  // "Disk Heap Buffer"
};

// "disk heap" in the object-type registry. Fields belong to this module and to
// tl_disk_heap_repair.
struct tl_disk_heap_t {
    uint32_t magic1;
    uint32_t version;
    rope_t *path;
    uint32_t state;
    tl_disk_heap_stats_t *statistics;  // owned
    rope_t *description;
    tl_file_parallel_t *file;  // NULL while closed
    uint32_t block_size;
    int32_t growth_given;      // 0 = none
    uint32_t growth_blocks;
    uint32_t extension_step;
    uint64_t file_size;
    uint64_t first_data_list;
    uint32_t free_list_span_blocks;
    uint64_t current_free_list;
    tl_disk_heap_free_list_t *loaded;  // owned; NULL while none is loaded
    uint64_t allocated_blocks;
    uint64_t initial_data_lists;
    uint64_t subsequent_data_lists;
    uint64_t user_data_bytes;
    uint64_t unused_space;
    uint64_t free_lists;
    iostat_t *io;               // not owned, may be NULL
    array_t *buffers;           // tl_disk_heap_buffer_t *, owned
    mutex_shared_t buffer_lock; // "Disk Heap Buffer Array"
    // Failed writes and syncs. Linux reports a failed write-back once: after a failed
    // write or sync, pages written since the last good sync may be lost while later
    // syncs return 0. The heap then stays failed (its syncs fail) until a change or a
    // flush writes again every range written since the last good sync.
    std::mutex sync_lock;                          // one sync at a time
    std::mutex written_lock;                       // guards the three fields below
    std::vector<tl_disk_heap_written_t> written;   // since the last good sync
    uint64_t write_sequence;
    bool written_overflow;                         // too many kept: the whole file counts
    std::atomic<uint64_t> failures;                // failed writes and syncs so far
    std::atomic<bool> failed;
    // Taken anew from a process-wide count after every change of the file's bytes or
    // of the open file: a read window taken under an earlier value is stale.
    std::atomic<uint64_t> content_version;
    uint32_t magic2;
};

// Bytes of the file kept by one reader around the data list it read last, so that the
// next data list of its chain is served without a read when it lies within them: the
// data lists of one chain are stored last to first into one allocation, the linked
// ones in the blocks below the first. Owned by the reader (zero-initialised, freed
// with tl_disk_heap_window_release); valid only while the heap's bytes and open file
// are those it was read from.
struct tl_disk_heap_window_t {
    uint8_t *bytes;  // NULL while empty (mem_free)
    uint64_t start;  // file address of bytes[0]
    uint64_t length;
    const tl_disk_heap_t *heap;
    uint64_t version;  // the heap's content_version before the read
};
// The most a window holds; a heap of larger blocks reads without one.
constexpr uint64_t TL_DISK_HEAP_WINDOW_BYTES = 8192;
void tl_disk_heap_window_release(tl_disk_heap_window_t *window);

// Asserts "Disk heap NULL.", "Disk heap MAG1 incorrect.", "Disk heap MAG2 incorrect."
// and, for a state value not listed above, "Bad state value %d".
void tl_disk_heap_check(const tl_disk_heap_t *heap);

// ---- Object and file ------------------------------------------------------------------

// A heap object in the unavailable state (destroy with `tl_disk_heap_destroy`).
// `growth_blocks` 0 takes the stored value or the default 10 x ceil(2^20 / B);
// `span_blocks` 0 takes 100. `io` (may be NULL) must outlive the heap. Asserts "Disk
// block size is 0.".
tl_disk_heap_t *tl_disk_heap_create(const char *description, uint32_t block_size, int32_t growth_blocks,
                                    uint32_t span_blocks, iostat_t *io, const char *path);
// Closes an open heap (a failure is logged at Information and dropped) and frees it.
void tl_disk_heap_destroy(tl_disk_heap_t *heap, log_t *log);

// Makes a new heap file with its first free list and leaves it closed; `*file_size`
// is its length. An existing file is 141 and is left untouched. Asserts "Block data
// size too small." (below 84), "Block data size must be a multiple of %llu." and
// "Heap size pointer NULL.".
[[nodiscard]] errstack_t *tl_disk_heap_file_create(const char *path, iostat_t *io, uint32_t block_size,
                                                   int32_t growth_blocks, uint32_t span_blocks, log_t *log,
                                                   uint64_t *file_size);
// True when no file of that name exists (a failing test gives false).
bool tl_disk_heap_file_absent(const char *path);
// The file's length by name; a missing file is 0 and success.
[[nodiscard]] errstack_t *tl_disk_heap_file_get_size(const char *path, iostat_t *io, log_t *log, uint64_t *size);

// Opens the file, reads the header and loads the current free list. A rejected
// header (121) or a size mismatch (121) leaves the heap readable; a damaged free
// list leaves it readable; a block size mismatch (133) leaves it unavailable.
[[nodiscard]] errstack_t *tl_disk_heap_load(tl_disk_heap_t *heap, log_t *log);
bool tl_disk_heap_is_readable(const tl_disk_heap_t *heap);
bool tl_disk_heap_is_writable(const tl_disk_heap_t *heap);
// Recorded file size; requires readable.
uint64_t tl_disk_heap_get_file_size(const tl_disk_heap_t *heap);
// Initial data lists; requires writable.
uint64_t tl_disk_heap_get_initial_count(const tl_disk_heap_t *heap);

// Flushes and syncs the file (with `write_free_list` the free list first); a file
// removed while open is rebuilt from the handle and reopened. Requires writable.
[[nodiscard]] errstack_t *tl_disk_heap_flush(tl_disk_heap_t *heap, log_t *log, bool write_free_list);
// Syncs what was written to the file so far, nothing else (no free list, no rebuild
// of a removed file): callable beside readers, while writes go on. Requires writable.
// Fails (142 "... not on disk since an earlier failure.") while the heap is failed,
// and, with `since` other than TL_DISK_HEAP_ANY_FAILURES, when a write or sync failed
// after `tl_disk_heap_failure_count` gave `since`: the caller's writes made before
// may be lost even though this sync succeeded.
constexpr uint64_t TL_DISK_HEAP_ANY_FAILURES = ~uint64_t{0};
[[nodiscard]] errstack_t *tl_disk_heap_sync(tl_disk_heap_t *heap, log_t *log, uint64_t since);
// Failed writes and syncs of the heap so far.
uint64_t tl_disk_heap_failure_count(const tl_disk_heap_t *heap);
// True after a failed write or sync until a rewrite and sync mended it.
bool tl_disk_heap_is_failed(const tl_disk_heap_t *heap);
// Mends a failed heap: rewrites every range written since the last good sync (read
// back from the file), the header and the loaded free list when writable, so that the
// next sync that succeeds takes them to the disk.
// Nothing to do for a heap that is not failed. The store operations and the flush
// call it first, so a disk that recovers (space freed again) lets them succeed
// without a reopen. Needs the caller's serialisation, as every change does.
[[nodiscard]] errstack_t *tl_disk_heap_mend(tl_disk_heap_t *heap, log_t *log);
// Corrects the recorded size from the file (logged at Warning) and walks the free
// lists. With `read_failure_is_corruption` a final 132 becomes 121. Requires writable.
[[nodiscard]] errstack_t *tl_disk_heap_verify(tl_disk_heap_t *heap, bool read_failure_is_corruption, log_t *log);
// Writes header and free list when writable, closes the file; the heap becomes
// unavailable (also after a failure). The first error is returned.
[[nodiscard]] errstack_t *tl_disk_heap_close(tl_disk_heap_t *heap, log_t *log);
// Closes and deletes the file (the delete's error is dropped).
[[nodiscard]] errstack_t *tl_disk_heap_close_and_delete(tl_disk_heap_t *heap, log_t *log);

// ---- Read buffers ------------------------------------------------------------------------

// Reads [address, address + length) into the caller's `memory` (a short read is
// accepted) and registers it; later reads are served from it and writes update it.
// The memory must stay valid until `tl_disk_heap_buffer_remove`.
[[nodiscard]] errstack_t *tl_disk_heap_buffer_add(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                                  uint64_t length, void *memory);
// Unregisters the buffer of `memory`, handing back its counters (either may be NULL).
// An unknown pointer is 50003 "No such buffer in disk heap.".
[[nodiscard]] errstack_t *tl_disk_heap_buffer_remove(tl_disk_heap_t *heap, const void *memory, uint64_t *hits,
                                                     uint64_t *bytes_served);

// ---- Data lists --------------------------------------------------------------------------
// Addresses given here are the caller's: one that is not the first span of a data list
// is 161; damage found at or behind it is 122.

// Stores `length` bytes as one initial data list linked to `linked` (0 = none) and
// gives its address. Requires writable.
[[nodiscard]] errstack_t *tl_disk_heap_store(tl_disk_heap_t *heap, log_t *log, const void *data, uint64_t length,
                                             uint64_t linked, uint64_t *address);
// Stores `blocks` (array of block_t) as one chain with every block taken in advance:
// block 0 initial, each linked to the next; `addresses` (array of u64, same length)
// receives each data list's address. Requires writable.
[[nodiscard]] errstack_t *tl_disk_heap_store_array(tl_disk_heap_t *heap, log_t *log, const array_t *blocks,
                                                   array_t *addresses);
// Appends a subsequent data list to the unlinked data list at `*address` and replaces
// `*address` with the new one's. Requires writable.
[[nodiscard]] errstack_t *tl_disk_heap_store_incremental(tl_disk_heap_t *heap, log_t *log, uint64_t *address,
                                                         const void *data, uint64_t length);
// Reads a whole data list with its checksum verified; `*data` (mem_free) and
// `*length` are the caller's, NULL and 0 on failure.
[[nodiscard]] errstack_t *tl_disk_heap_read(tl_disk_heap_t *heap, log_t *log, uint64_t address, uint8_t **data,
                                            uint64_t *length);
// The same, also giving the linked address; with `event` the bytes read are attached
// to the quarantine event.
[[nodiscard]] errstack_t *tl_disk_heap_read_linked(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                                   uint8_t **data, uint64_t *length, uint64_t *linked,
                                                   tl_quarantine_event_t *event);
// The same through the reader's `window`: the first block is read with the blocks
// around it (at most TL_DISK_HEAP_WINDOW_BYTES), and a later read of a data list that
// lies within them costs no read of the file. Checks and results as read_linked.
[[nodiscard]] errstack_t *tl_disk_heap_read_linked_window(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                                          tl_disk_heap_window_t *window, uint8_t **data,
                                                          uint64_t *length, uint64_t *linked);
// True when the data list at `address` reads whole (span headers, block markers and
// length as recorded) and only its bytes fail their checksum, as a write torn within
// its blocks leaves it; false for a list that reads well, other damage or a failed read.
bool tl_disk_heap_fails_checksum_only(tl_disk_heap_t *heap, log_t *log, uint64_t address);
// Reads the data list at the header's first data list address (0: 161).
[[nodiscard]] errstack_t *tl_disk_heap_read_first(tl_disk_heap_t *heap, log_t *log, uint8_t **data,
                                                  uint64_t *length);
// Rewrites a data list where its spans lie; the data must reach the last block of
// every reused span (else 161 "Too little data during overwrite"), more data takes new
// spans, data ending at a span boundary frees the old tail. With `keep_link` the old
// linked address stays. Requires writable.
[[nodiscard]] errstack_t *tl_disk_heap_overwrite(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                                 const void *data, uint64_t length, bool keep_link);
[[nodiscard]] errstack_t *tl_disk_heap_overwrite_first(tl_disk_heap_t *heap, log_t *log, const void *data,
                                                       uint64_t length);
// Frees one data list (its link is not followed); its first block is zeroed.
[[nodiscard]] errstack_t *tl_disk_heap_delete(tl_disk_heap_t *heap, log_t *log, uint64_t address);
// Frees an initial data list and every data list linked after it; `*initial_dropped`
// tells whether the count of initial data lists dropped.
[[nodiscard]] errstack_t *tl_disk_heap_delete_incremental(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                                          bool *initial_dropped);
// Succeeds when `address` is the first span of a data list. Requires readable.
[[nodiscard]] errstack_t *tl_disk_heap_verify_is_start(tl_disk_heap_t *heap, log_t *log, uint64_t address);
// As verify_is_start, and the data list must be an initial one (161 "Not an initial
// data list." otherwise): what an index that names whole items points at.
[[nodiscard]] errstack_t *tl_disk_heap_verify_reference(tl_disk_heap_t *heap, log_t *log, uint64_t address);
// As verify_is_start, handing back what the data-list header records: the data's
// length and the linked address (its data is not read, nor its checksum tested).
[[nodiscard]] errstack_t *tl_disk_heap_read_list_header(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                                        uint64_t *length, uint64_t *linked);

// ---- Dumps ---------------------------------------------------------------------------------

// The statistics report.
void tl_disk_heap_dump_statistics(tl_disk_heap_t *heap, o_stream_t *stream);
// Header values, every free list and the statistics report. Requires writable.
[[nodiscard]] errstack_t *tl_disk_heap_dump(tl_disk_heap_t *heap, log_t *log, o_stream_t *stream);
// Every free list of the chain. Requires writable.
[[nodiscard]] errstack_t *tl_disk_heap_dump_free_lists(tl_disk_heap_t *heap, log_t *log, o_stream_t *stream);

// ---- Shared with tl_disk_heap_repair (not for other callers) ---------------------------------

// A span recovered while reading a data list.
struct tl_disk_heap_span_record_t {
    uint64_t address;
    uint64_t blocks;
    uint64_t data_bytes;
    bool has_header;  // first span of a data list
    bool initial;
};

// C(m): entries a free-list span of m blocks could hold.
uint32_t tl_disk_heap_free_list_capacity(uint32_t block_size, uint32_t m);
// Reads `length` bytes at `address` (kind data, no caller address; short reads are
// errors unless `count` is given).
[[nodiscard]] errstack_t *tl_disk_heap_read_raw(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                                uint64_t length, uint8_t **data, uint64_t *count);
// Reads one data list as `tl_disk_heap_read_linked` without the caller-address flag,
// appending a record per span to `records` (may be NULL). With `torn` (may be NULL) a
// list that reads whole and fails only its checksum is no error: `*torn` is set,
// `*data` is NULL, `*length` and `*linked` are what its header records, and every
// span is recorded.
[[nodiscard]] errstack_t *tl_disk_heap_read_recording(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                                      uint8_t **data, uint64_t *length, uint64_t *linked,
                                                      array_t *records, bool *torn);
// Makes the in-memory header again (version 2, block size and file size kept,
// growth from the constructor or the default, addresses and counters 0).
void tl_disk_heap_reset_header(tl_disk_heap_t *heap);
[[nodiscard]] errstack_t *tl_disk_heap_write_header(tl_disk_heap_t *heap, log_t *log);
// Writes `length` zero bytes at `address` (0 for the header, else a block address).
[[nodiscard]] errstack_t *tl_disk_heap_write_zeros(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                                   uint64_t length);
// Frees [address, address + blocks x B) into the loaded free list, starting a new
// free-list span when it is full.
[[nodiscard]] errstack_t *tl_disk_heap_free_blocks(tl_disk_heap_t *heap, log_t *log, uint64_t address,
                                                   uint64_t blocks);
// Takes up to `wanted` blocks from the free list (see the pick rule).
[[nodiscard]] errstack_t *tl_disk_heap_allocate(tl_disk_heap_t *heap, log_t *log, bool write, uint32_t wanted,
                                                bool prefer_largest, uint64_t *address, uint32_t *got);
[[nodiscard]] errstack_t *tl_disk_heap_write_free_list(tl_disk_heap_t *heap, log_t *log);
// Extends the file by one step and gives the new blocks a free list of their own.
[[nodiscard]] errstack_t *tl_disk_heap_first_free_list(tl_disk_heap_t *heap, log_t *log);
// Replaces the loaded free list by an empty one.
void tl_disk_heap_replace_free_list(tl_disk_heap_t *heap, uint64_t address, uint32_t blocks, uint64_t next);
// Sets the file's length and records it.
[[nodiscard]] errstack_t *tl_disk_heap_set_file_length(tl_disk_heap_t *heap, log_t *log, uint64_t length);
