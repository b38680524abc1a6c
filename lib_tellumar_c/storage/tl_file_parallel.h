// Parallel files: an open file that several threads use at once through positioned
// reads and writes.
//
// Every transfer is a positioned call of the file layer (text files go through the
// file's position), made under a per-file lock, so that a write and the zero fill of
// the gap before it cannot interleave with other transfers. It also tracks whether
// the file holds unflushed or unsynchronised writes, so that flush and sync do work
// only when needed.
//
// Results: NULL or a new error stack owned by the caller; errors of the file layer
// come back unchanged. Concurrency: every operation may run from any thread except
// close, which the owner calls when no operation runs. Name, rename and length take
// no lock; sync runs its fsync outside the lock (so that transfers go on meanwhile,
// and syncs of several threads share one fsync); the other operations hold the lock
// exclusively for their whole duration.
// Misuse is an assertion of module "tl_file_parallel".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct errstack_t;
struct file_piece_t;
struct file_t;
struct log_t;
struct mutex_shared_t;
struct rope_t;

constexpr uint32_t TL_FILE_PARALLEL_MAGIC1 = 0xC6A15084;
constexpr uint32_t TL_FILE_PARALLEL_MAGIC2 = 0xD634FA10;
constexpr uint32_t TL_FILE_PARALLEL_DEAD1 = 0x395EAF7B;
constexpr uint32_t TL_FILE_PARALLEL_DEAD2 = 0x29CB05EF;

// Write states.
enum : uint32_t {
    TL_FILE_PARALLEL_CLEAN = 0,    // nothing written since the last sync
    TL_FILE_PARALLEL_FLUSHED = 1,  // written and flushed, not yet synchronised
    TL_FILE_PARALLEL_DIRTY = 2,    // written since the last flush
};

// "file parallel" in the object-type registry. Fields belong to this module.
struct tl_file_parallel_t {
    uint32_t magic1;
    file_t *file;            // owned
    rope_t *lock_name;       // "File Parallel Mutex - File %s", owned
    mutex_shared_t *lock;    // taken exclusively by every locking operation
    uint32_t state;          // TL_FILE_PARALLEL_*, read without the lock by fast checks
    uint64_t writes;         // counts the changes (under the lock), so that a sync run
                             // outside the lock knows whether one came in meanwhile
    uint64_t reached;        // the file is at least this long (under the lock): a write
                             // that starts no further needs neither gap fill nor length
    uint32_t magic2;
};

// Asserts "NULL Parallel File!", "Corrupt magic1!", "Corrupt magic2!" in this order.
void tl_file_parallel_check(const tl_file_parallel_t *file);

// Opens `path` with `flags` (files/file.h) and stores a new object in `*out` (close
// it with `tl_file_parallel_close`); on failure `*out` is NULL.
[[nodiscard]] errstack_t *tl_file_parallel_open(log_t *log, tl_file_parallel_t **out, const char *path,
                                                uint32_t flags);
// Closes the file and frees the object even when the close fails.
[[nodiscard]] errstack_t *tl_file_parallel_close(tl_file_parallel_t *file);

// The file's path (owned by the object).
const char *tl_file_parallel_get_name(const tl_file_parallel_t *file);
// Renames the open file (`file_rename_from_handle`).
[[nodiscard]] errstack_t *tl_file_parallel_rename(tl_file_parallel_t *file, const char *new_name);

// Reads up to `n` bytes at `offset` into `buffer`; `*bytes` is the number read (fewer
// only at the end of the file), 0 on failure.
[[nodiscard]] errstack_t *tl_file_parallel_read_at(tl_file_parallel_t *file, void *buffer, uint64_t offset,
                                                   uwide n, uwide *bytes);
// Writes `n` bytes at `offset`; a gap after the file's end is filled with zero bytes
// first. `*written` is the zero bytes plus the data bytes (0 after an error).
[[nodiscard]] errstack_t *tl_file_parallel_write_at(tl_file_parallel_t *file, const void *data, uwide n,
                                                    uint64_t offset, uint64_t *written);
// Vectored forms of the two above: the pieces lie back to back from `offset`, moved by
// one positioned system call per up to IOV_MAX pieces. `*bytes` as for the read;
// `*written` as for the write (a gap after the end is zero-filled first).
[[nodiscard]] errstack_t *tl_file_parallel_read_vector_at(tl_file_parallel_t *file, const file_piece_t *pieces,
                                                          uint32_t count, uint64_t offset, uint64_t *bytes);
[[nodiscard]] errstack_t *tl_file_parallel_write_vector_at(tl_file_parallel_t *file, const file_piece_t *pieces,
                                                           uint32_t count, uint64_t offset, uint64_t *written);
// Writes zero bytes over [offset, offset + n). Without `extend` the range is cut at the
// file's length (nothing is written at or beyond it); with `extend` it is written in
// full. `*written` is the zero bytes written, `*new_length` the file's new length.
[[nodiscard]] errstack_t *tl_file_parallel_zero_range(tl_file_parallel_t *file, uint64_t offset, uint64_t n,
                                                      bool extend, uint64_t *written, uint64_t *new_length);
// Gives back the disk space of [offset, offset + n): it reads as zeros, the length stays.
// The write state is left as it was: a lost release only leaves the space allocated.
[[nodiscard]] errstack_t *tl_file_parallel_release_range(tl_file_parallel_t *file, uint64_t offset, uint64_t n);
// The file's length.
[[nodiscard]] errstack_t *tl_file_parallel_get_length(tl_file_parallel_t *file, uint64_t *length);
// Truncates, or extends with zero bytes.
[[nodiscard]] errstack_t *tl_file_parallel_set_length(tl_file_parallel_t *file, uint64_t length);
// Extends without writing (`file_extend_unwritten`): the range added reads as zeros
// and takes disk blocks only when written.
[[nodiscard]] errstack_t *tl_file_parallel_extend_unwritten(tl_file_parallel_t *file, uint64_t length);
// Allocation changes of the file's path (files/file.h); `length` is not passed on.
[[nodiscard]] errstack_t *tl_file_parallel_extend_allocation(tl_file_parallel_t *file, uint64_t length);
[[nodiscard]] errstack_t *tl_file_parallel_release_allocation(tl_file_parallel_t *file, uint64_t length);
// Flush: only when dirty. Sync: only when not clean; a dirty file stays dirty (a
// flush must come first), a flushed one becomes clean. Both reach the disk.
[[nodiscard]] errstack_t *tl_file_parallel_flush(tl_file_parallel_t *file);
[[nodiscard]] errstack_t *tl_file_parallel_sync(tl_file_parallel_t *file);
// Flush and sync in one: a file that is not clean reaches the disk with a single
// system sync (a flush already is one on this platform) and becomes clean.
[[nodiscard]] errstack_t *tl_file_parallel_flush_sync(tl_file_parallel_t *file);
// When the path no longer exists, recreates the file there from the open handle and
// sets `*reconstructed` (the state becomes clean).
[[nodiscard]] errstack_t *tl_file_parallel_reconstruct(tl_file_parallel_t *file, bool *reconstructed);
