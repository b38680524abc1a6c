// Disk arrays: one dense sequence of fixed-size blocks kept in one array file or
// striped over 2 to 255 array files "%04u<suffix>" in one directory.
//
// Logical block L lies in member f = (L / d) mod N at file block
// (L mod d) + d x (L / (N x d)), d being the blocks per run. The array adds naming,
// striping, merging of adjacent blocks into one vectored call per member, growth of all
// members in step, shape repair at open, truncation and quarantine of damaged blocks.
//
// Results: NULL or a new error stack owned by the caller; member-file errors pass up
// unchanged. `iostat` may be NULL. Concurrency: the growth mutex guards capacity, the
// stored block count and every capacity change; block I/O takes no lock (callers that
// write the same blocks from several threads serialise themselves). Misuse is an
// assertion of module "tl_disk_array".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct iostat_t;
struct log_t;
struct rope_t;
struct tl_array_file_queue_t;
struct tl_disk_array_buffer_t;
struct tl_mutex_t;
struct tl_quarantine_event_t;

constexpr uint32_t TL_DISK_ARRAY_MAGIC1 = 0xD931FAC6;
constexpr uint32_t TL_DISK_ARRAY_MAGIC2 = 0xEAF4C214;
constexpr uint32_t TL_DISK_ARRAY_DEAD1 = 0x26CE0539;
constexpr uint32_t TL_DISK_ARRAY_DEAD2 = 0x150B3DEB;

// Most blocks of one merged read or write batch.
constexpr uint32_t TL_DISK_ARRAY_BATCH = 32;

// "disk array" in the object-type registry. Fields belong to this module.
struct tl_disk_array_t {
    uint32_t magic1;
    uint64_t growth_step;          // blocks per member; 0: capacity never preallocated
    uint64_t capacity;             // logical blocks the members' capacities hold
    array_t *files;                // tl_array_file_t pointers, element i = member i
    tl_array_file_queue_t *queue;  // N >= 2 only
    rope_t *prefix;                // file name without suffix, or the directory
    rope_t *suffix;
    uint32_t file_count;
    uint64_t blocks_per_run;
    tl_mutex_t *growth_mutex;      // "Disk Array Growth Mutex (<prefix>)"
    uint64_t block_count;          // stored: sum of the members' block counts
    uint32_t block_size;
    uint32_t direct;
    uint32_t magic2;
};

// TL_CHECK_LIGHT: "NULL.", "MAG1", "MAG2"; MEDIUM adds "p_files NULL.", "p_files bad
// size.", "Growth mutex is NULL."; FULL recounts the block count against the stored one.
void tl_disk_array_check(const tl_disk_array_t *array, uint32_t depth);

// Creates the member directory (N >= 2, when missing: `*directory_created`) and every
// member file, empty with room for ceil(K / N) rounded up to d blocks, tagged with
// `affinity` (1 to 4 characters, or NULL). Stops at the first error.
[[nodiscard]] errstack_t *tl_disk_array_create(const char *affinity, const char *prefix, const char *suffix,
                                               iostat_t *iostat, uint32_t file_count, uint64_t blocks_per_run,
                                               uint32_t block_size, uint64_t block_count, bool *directory_created,
                                               log_t *log);
// Opens the members (recreating missing ones), repairs the striped shape (trailing zero
// blocks of the last run are dropped, half-written runs completed with zeros) and sets
// the capacities. `*repaired` tells whether anything was created or extended. On
// failure `*out` is NULL and nothing stays open.
[[nodiscard]] errstack_t *tl_disk_array_open(tl_disk_array_t **out, const char *affinity, const char *prefix,
                                             const char *suffix, uint32_t file_count, uint64_t blocks_per_run,
                                             uint32_t block_size, uint64_t growth_step, bool direct,
                                             iostat_t *iostat, bool *repaired, log_t *log);
// Closes every member and frees the object; the first close error is returned.
[[nodiscard]] errstack_t *tl_disk_array_close(tl_disk_array_t *array, iostat_t *iostat, log_t *log);

// `*exists` when every member file exists.
[[nodiscard]] errstack_t *tl_disk_array_exists(const char *prefix, const char *suffix, uint32_t file_count,
                                               iostat_t *iostat, log_t *log, bool *exists);
// Deletes the single file or the member directory with its contents (a symbolic link
// in its place is removed alone, with a Warning). Missing names are no error.
[[nodiscard]] errstack_t *tl_disk_array_delete(const char *prefix, const char *suffix, uint32_t file_count,
                                               iostat_t *iostat, log_t *log);
// Renames the single file or the member directory.
[[nodiscard]] errstack_t *tl_disk_array_rename(const char *old_prefix, const char *new_prefix, const char *suffix,
                                               uint32_t file_count);

// Reads `count` blocks. `*short_read` comes in as consent to short reads inside a
// member's data and goes out raised when one happened (those bytes are zeros); blocks
// beyond a member's data read as zeros. `*bytes_read` is count x block size, 0 on error.
[[nodiscard]] errstack_t *tl_disk_array_read_blocks(tl_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                                    uint64_t count, bool *short_read, void *buffer,
                                                    uint64_t *bytes_read);
// Reads `length` bytes at `offset` of one block (asserts "Attempt to read outside block.").
[[nodiscard]] errstack_t *tl_disk_array_read_partial(tl_disk_array_t *array, iostat_t *iostat, uint64_t block,
                                                     uint32_t offset, bool *short_read, void *buffer, uwide length);
// Writes `count` (>= 1) blocks; blocks between the stored count and `first` are written
// as zeros first so that the array stays dense. The stored count is always recounted.
[[nodiscard]] errstack_t *tl_disk_array_write_blocks(tl_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                                     uint64_t count, const void *buffer);
// Writes into one block (asserts "Attempt to write outside single block."), filling
// the gap below it as `tl_disk_array_write_blocks` does.
[[nodiscard]] errstack_t *tl_disk_array_write_partial(tl_disk_array_t *array, iostat_t *iostat, uint64_t block,
                                                      uint32_t offset, const void *buffer, uwide length);
// Gives back the disk space of `length` bytes from byte `offset` of one block (asserts
// "Attempt to release outside single block."); they read as zeros afterwards, the
// member's length stays. Nothing where the file system cannot free a range.
[[nodiscard]] errstack_t *tl_disk_array_release_partial(tl_disk_array_t *array, uint64_t block, uint32_t offset,
                                                        uwide length);
// Gives back the disk space of `count` whole blocks from `first`, one call per stretch
// that lies contiguously in one member; as `tl_disk_array_release_partial` otherwise.
[[nodiscard]] errstack_t *tl_disk_array_release_blocks(tl_disk_array_t *array, uint64_t first, uint64_t count);
// Zeroes blocks; without `extend` nothing beyond a member's data is written.
[[nodiscard]] errstack_t *tl_disk_array_zero_blocks(tl_disk_array_t *array, iostat_t *iostat, uint64_t first,
                                                    uint64_t count, bool extend);
// Shrinks data (K below the stored count) or capacity to `block_count`; nothing when it
// is at or above the capacity. `*freed` is the number of data blocks removed.
[[nodiscard]] errstack_t *tl_disk_array_truncate(tl_disk_array_t *array, iostat_t *iostat, uint64_t block_count,
                                                 uint64_t *freed);
// Syncs every member; all are done and the first error is returned.
[[nodiscard]] errstack_t *tl_disk_array_flush(tl_disk_array_t *array);

// Queries under the growth mutex.
uint64_t tl_disk_array_get_capacity(tl_disk_array_t *array);
uint64_t tl_disk_array_get_block_count(tl_disk_array_t *array);
uint64_t tl_disk_array_get_size(tl_disk_array_t *array);
// Stored values; the ropes stay the array's.
uint32_t tl_disk_array_get_block_size(const tl_disk_array_t *array);
uint32_t tl_disk_array_get_file_count(const tl_disk_array_t *array);
const rope_t *tl_disk_array_get_prefix(const tl_disk_array_t *array);
const rope_t *tl_disk_array_get_suffix(const tl_disk_array_t *array);

// Member number of `block` and its byte offset in that member.
uint32_t tl_disk_array_locate_block(const tl_disk_array_t *array, uint64_t block, uint64_t *offset);
// A new rope (the caller destroys it) with the member's path; `*offset` as above.
rope_t *tl_disk_array_get_block_path(const tl_disk_array_t *array, uint64_t block, uint64_t *offset);
// Per-file share of `block_count` logical blocks held by member `file`.
uint64_t tl_disk_array_file_share(const tl_disk_array_t *array, uint64_t block_count, uint32_t file);

// Recreates members deleted while open, in order, stopping at the first that reports
// nothing to do; `*reconstructed` is the last member's answer.
[[nodiscard]] errstack_t *tl_disk_array_reconstruct(tl_disk_array_t *array, iostat_t *iostat, bool *reconstructed);
// Attaches the block's run with one neighbour block on each side to `event`, with an
// extraction command in the description.
[[nodiscard]] errstack_t *tl_disk_array_quarantine_block(tl_disk_array_t *array, tl_quarantine_event_t *event,
                                                         uint64_t block, const char *message, log_t *log);

// One vectored member call of a merged read or write.
struct tl_disk_array_call_t {
    uint32_t batch;  // batch number (batches hold TL_DISK_ARRAY_BATCH blocks)
    uint32_t file;
    uint64_t first;  // block within the member
    uint64_t blocks;
};
// The member calls that a read or write of `count` blocks from `first` issues, in order;
// at most `max` are stored in `calls`, the number of calls is returned.
uwide tl_disk_array_plan(const tl_disk_array_t *array, uint64_t first, uint64_t count, tl_disk_array_call_t *calls,
                         uwide max);

// The array's member file `file` (internal use of the buffer modules).
struct tl_array_file_t *tl_disk_array_get_file(const tl_disk_array_t *array, uint32_t file);
// Ensures capacity for logical block `block` under the growth mutex.
[[nodiscard]] errstack_t *tl_disk_array_grow_for(tl_disk_array_t *array, iostat_t *iostat, uint64_t block);
// Recounts the stored block count under the growth mutex.
void tl_disk_array_recount(tl_disk_array_t *array);
