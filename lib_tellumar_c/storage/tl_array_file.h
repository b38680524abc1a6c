// Array files: a file seen as a sequence of fixed-size blocks.
//
// Block n occupies bytes n x block size to (n + 1) x block size - 1; the file has no
// header, padding or checksum of its own, and its data length may end inside a block.
// Over a parallel file (storage/tl_file_parallel.h) the array file adds block
// addressing with bounds checks against a capacity, optional direct I/O, zero-filling
// of reads that run past the data, bookkeeping of length and capacity in an `iostat_t`
// (which may be NULL everywhere) and recovery of a file deleted while open.
//
// Results: NULL or a new error stack owned by the caller. Concurrency: the object
// takes no lock. Writes that change length or capacity and the capacity operations
// must be serialised by the caller; positioned reads and writes of disjoint ranges may
// run in parallel. Misuse (closed file, ranges out of bounds, unsuitable block size
// for direct I/O, NULL pointers) is an assertion of module "tl_array_file".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct iostat_t;
struct log_t;
struct rope_t;
struct tl_file_parallel_t;

constexpr uint32_t TL_ARRAY_FILE_MAGIC1 = 0xC7957EAC;
constexpr uint32_t TL_ARRAY_FILE_MAGIC2 = 0xAB8A7BEB;
constexpr uint32_t TL_ARRAY_FILE_DEAD1 = 0x386A8153;
constexpr uint32_t TL_ARRAY_FILE_DEAD2 = 0x54758414;

// "array file" in the object-type registry. Fields belong to this module.
struct tl_array_file_t {
    uint32_t magic1;
    uint32_t block_size;
    rope_t *name;               // the file's path
    tl_file_parallel_t *file;   // NULL while closed
    uint64_t length;            // data length in bytes as last known
    uint64_t capacity;          // bytes that I/O may address
    uint8_t direct;             // opened for direct I/O
    uint32_t magic2;
};

// One piece of a vector read or write: `blocks` whole blocks at `buffer`.
struct tl_array_file_vector_t {
    void *buffer;
    uint64_t blocks;
};

// Asserts "NULL.", "MAG1", "MAG2" in this order.
void tl_array_file_check(const tl_array_file_t *file);

// True when direct I/O may be used with `block_size` (a multiple of 512).
bool tl_array_file_direct_io_possible(uint32_t block_size);

// A new closed object for `name` (opened at once with `open_now`; a failed open frees
// it again). Asserts "NULL handle." for a NULL `out`.
[[nodiscard]] errstack_t *tl_array_file_create(const char *name, uint32_t block_size, bool direct, bool open_now,
                                               iostat_t *io, tl_array_file_t **out);
// Closes an open file and frees the object; the close's error is returned.
[[nodiscard]] errstack_t *tl_array_file_destroy(tl_array_file_t *file, iostat_t *io, log_t *log);

// Opens the file (asserts "Already open."); capacity and length come from the file's
// allocation and length. Direct I/O asserts "Direct IO unsupported." unless the block
// size is a multiple of 512; where the file system refuses it the file is buffered.
[[nodiscard]] errstack_t *tl_array_file_open(tl_array_file_t *file, iostat_t *io, bool direct);
// Flushes and syncs (errors dropped), recreates a file deleted while open (logging
// "Successfully reconstructed \"%s\"." at Warning), and closes. Asserts "Array file is
// not open.". Length becomes 0; capacity keeps its value.
[[nodiscard]] errstack_t *tl_array_file_close(tl_array_file_t *file, iostat_t *io, log_t *log);
bool tl_array_file_is_open(const tl_array_file_t *file);

// Creates the file `name` (made absolute) of `block_count` blocks. With an 8-byte
// `affinity` tag the file's affinity is set (an unsupported affinity is logged at
// Notice and ignored) and its allocation extended.
[[nodiscard]] errstack_t *tl_array_file_create_file(tl_array_file_t *file, iostat_t *io, const char *name,
                                                    uint32_t block_size, uint64_t block_count, const char *affinity,
                                                    log_t *log);
// Deletes the file of a closed object (asserts "Array file open.").
[[nodiscard]] errstack_t *tl_array_file_delete(tl_array_file_t *file);
[[nodiscard]] errstack_t *tl_array_file_exists(tl_array_file_t *file, iostat_t *io, bool *exists);
// Renames through the open handle, or by path while closed; the object takes the name.
[[nodiscard]] errstack_t *tl_array_file_rename(tl_array_file_t *file, const char *new_name);

// Reads. `*short_read` comes in as consent to short reads inside the data and goes out
// telling whether one happened. Reads past the data length are zero-filled; a short
// read inside the data without consent is error -1 "Short read.".
[[nodiscard]] errstack_t *tl_array_file_read_blocks(tl_array_file_t *file, iostat_t *io, uint64_t first,
                                                    uint64_t count, bool *short_read, void *buffer);
// Reads each piece at consecutive blocks; stops at the first error or (with consent)
// at the first piece that came back short inside the data.
[[nodiscard]] errstack_t *tl_array_file_read_vector(tl_array_file_t *file, iostat_t *io, uint64_t first,
                                                    const tl_array_file_vector_t *list, uwide list_length,
                                                    bool *short_read);
[[nodiscard]] errstack_t *tl_array_file_read_bytes(tl_array_file_t *file, iostat_t *io, uint64_t block,
                                                   uint32_t offset, bool *short_read, void *buffer, uwide length);

// Writes; a gap after the file's end is zero-filled. Length and capacity grow to the
// write's end.
[[nodiscard]] errstack_t *tl_array_file_write_blocks(tl_array_file_t *file, iostat_t *io, uint64_t first,
                                                     uint64_t count, const void *data);
[[nodiscard]] errstack_t *tl_array_file_write_vector(tl_array_file_t *file, iostat_t *io, uint64_t first,
                                                     const tl_array_file_vector_t *list, uwide list_length);
[[nodiscard]] errstack_t *tl_array_file_write_bytes(tl_array_file_t *file, iostat_t *io, uint64_t block,
                                                    uint32_t offset, const void *data, uwide length);
// Gives back the disk space of `length` bytes from byte `offset` of block `block`; they
// read as zeros afterwards. The length stays; bytes past it are nothing to give back.
[[nodiscard]] errstack_t *tl_array_file_release_bytes(tl_array_file_t *file, uint64_t block, uint32_t offset,
                                                      uwide length);
// Writes zero blocks; without `extend` nothing is written beyond the data length.
[[nodiscard]] errstack_t *tl_array_file_zero_blocks(tl_array_file_t *file, iostat_t *io, uint64_t first,
                                                    uint64_t count, bool extend);

// Capacity in blocks changes by `delta` (not below 0); with `allocate` the file's
// allocation follows. Allocation failures other than a full disk (50007) are ignored.
[[nodiscard]] errstack_t *tl_array_file_grow(tl_array_file_t *file, iostat_t *io, int64_t delta, bool allocate);
// Capacity becomes the larger of the data length and `blocks` blocks.
[[nodiscard]] errstack_t *tl_array_file_set_capacity(tl_array_file_t *file, iostat_t *io, uint64_t blocks);
// Cuts the file to `blocks` blocks; nothing when it holds fewer whole blocks.
[[nodiscard]] errstack_t *tl_array_file_truncate(tl_array_file_t *file, iostat_t *io, uint64_t blocks);
// Removes a partial last block: `*trimmed` and the `*removed` bytes.
[[nodiscard]] errstack_t *tl_array_file_trim_partial_block(tl_array_file_t *file, iostat_t *io, bool *trimmed,
                                                           uint64_t *removed);

// Flush; sync flushes first (the first error wins). Both reach the disk.
[[nodiscard]] errstack_t *tl_array_file_flush(tl_array_file_t *file);
[[nodiscard]] errstack_t *tl_array_file_sync(tl_array_file_t *file);

// Queries on the last known values.
uint64_t tl_array_file_get_capacity(const tl_array_file_t *file);        // blocks
uint64_t tl_array_file_get_block_count(const tl_array_file_t *file);     // whole blocks of data
uint64_t tl_array_file_get_length(const tl_array_file_t *file);          // bytes
uint64_t tl_array_file_get_capacity_bytes(const tl_array_file_t *file);
uint32_t tl_array_file_get_block_size(const tl_array_file_t *file);
// A new rope with the name; the caller destroys it.
rope_t *tl_array_file_get_name(const tl_array_file_t *file);
// The named file's allocation in blocks (also while closed).
[[nodiscard]] errstack_t *tl_array_file_get_allocated_blocks(tl_array_file_t *file, iostat_t *io, uint64_t *blocks);
// Reads the file's current length: `*count` whole blocks, `*complete` when no partial
// block is left. Asserts "Passed NULL count pointer." / "Passed NULL complete pointer.".
[[nodiscard]] errstack_t *tl_array_file_refresh_length(tl_array_file_t *file, uint64_t *count, bool *complete);
// Asserts "Direct IO unsupported." when direct and `size` is not a multiple of 512.
void tl_array_file_set_block_size(tl_array_file_t *file, uint32_t size);
// When the file was deleted while open: recreates it from the handle and reopens it.
[[nodiscard]] errstack_t *tl_array_file_reconstruct(tl_array_file_t *file, iostat_t *io, bool *reconstructed);
// The highest block at or below `start` that holds a non-zero byte, else UWIDE_MAX
// (also after an error, which is returned).
[[nodiscard]] errstack_t *tl_array_file_find_last_nonzero_block(tl_array_file_t *file, iostat_t *io,
                                                                uint64_t start, uint64_t *block);
