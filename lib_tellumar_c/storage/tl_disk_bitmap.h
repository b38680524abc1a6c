// Disk bitmap: a large persistent bitmap cut into fixed-size runs.
//
// Files (for a caller's name N):
//   "N.dat"         an array file of blocks of R + 16 bytes: run n's byte image
//                   (bits n x 8R ... n x 8R + 8R - 1, see bits/tl_bitmap.h) and the MD5
//                   digest of those R bytes. The run count is the data in whole blocks.
//   "N_counts.dat"  the set-bit count of every run as little-endian u64s, run 0
//                   first, then the MD5 digest of those bytes.
// The caller works on one run at a time in a `tl_bitmap_t` of 8R bits. Runs never
// written read as the default (all clear or all set). A damaged run is reported with
// code 50014; a damaged, short or missing counts file is rebuilt from the runs on
// open, resetting damaged runs to the default.
//
// Results: NULL or a new error stack owned by the caller. `iostat` and `log` may be
// NULL everywhere. No lock: the owner serialises every call. Misuse is an assertion
// of module "tl_disk_bitmap".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct errstack_t;
struct file_t;
struct iostat_t;
struct log_t;
struct sq_statistics_t;
struct tl_array_file_t;
struct tl_bitmap_t;

constexpr uint32_t TL_DISK_BITMAP_MAGIC1 = 0xD699C778;
constexpr uint32_t TL_DISK_BITMAP_MAGIC2 = 0x829895D7;
constexpr uint32_t TL_DISK_BITMAP_DEAD1 = 0x29663887;
constexpr uint32_t TL_DISK_BITMAP_DEAD2 = 0x7D676A28;

// "disk bitmap" in the object-type registry. Fields belong to this module.
struct tl_disk_bitmap_t {
    uint32_t magic1;
    uint32_t run_bytes;      // R: run length in bits / 8
    uint8_t default_value;   // 1: new runs are all set
    tl_array_file_t *data;   // blocks of R + 16 bytes
    file_t *counts_file;     // NULL while closed
    bool counts_dirty;       // counts changed since the counts file was last written
    array_t *counts;         // u64 set bits per run
    uint32_t magic2;
};

// Asserts "Disk bitmap is NULL.", "MAG1.", "MAG2.".
void tl_disk_bitmap_check(const tl_disk_bitmap_t *bitmap);

// Run length in bits for a data block size: (size - 16) x 8 above 15, else 0.
uint64_t tl_disk_bitmap_run_bits(uint64_t block_size);

// Opens the bitmap `name`, creating both files when the data file is missing
// (`*created`). A partial last run is cut off (`*trimmed`); `*bytes_created` is the
// size of a new counts file (16). Asserts "run_length not byte aligned." and
// "run_length too large." (a block of R + 16 bytes must fit 32 bits).
[[nodiscard]] errstack_t *tl_disk_bitmap_create(const char *name, uint64_t run_length, bool default_value,
                                                bool direct, iostat_t *io, log_t *log, tl_disk_bitmap_t **out,
                                                bool *created, bool *trimmed, uint64_t *bytes_created);
// Syncs, writes the counts, closes and frees (also after errors; the first wins).
[[nodiscard]] errstack_t *tl_disk_bitmap_destroy(tl_disk_bitmap_t *bitmap, iostat_t *io, log_t *log);

// An empty data file and a new counts file; `*bytes` is 16 on success, else 0.
[[nodiscard]] errstack_t *tl_disk_bitmap_create_files(const char *name, iostat_t *io, log_t *log, uint64_t *bytes);
// Deletes both files; the first error wins.
[[nodiscard]] errstack_t *tl_disk_bitmap_delete_files(const char *name);
// Whether the data file exists.
[[nodiscard]] errstack_t *tl_disk_bitmap_exists(const char *name, iostat_t *io, log_t *log, bool *exists);
// Renames data and counts files; refuses when both names exist or (with
// `must_exist`) neither does. `*renamed` tells whether anything was renamed.
[[nodiscard]] errstack_t *tl_disk_bitmap_rename(const char *old_name, const char *new_name, iostat_t *io,
                                                log_t *log, bool must_exist, bool *renamed);

// Reads run n into `run` (8R bits), writing default runs up to n first when they do
// not exist; `*bytes_grown` counts R + 24 per run written. A short or damaged run is
// error 50014 "Disk bitmap \"%s\" run %llu is corrupt with \"%s\".". Asserts
// "Bitmap is NULL." and "Bitmap wrong size.".
[[nodiscard]] errstack_t *tl_disk_bitmap_read_run(tl_disk_bitmap_t *bitmap, tl_bitmap_t *run, uint64_t n,
                                                  iostat_t *io, log_t *log, uint64_t *bytes_grown);
// Writes `run` as run n (default runs fill any gap before it).
[[nodiscard]] errstack_t *tl_disk_bitmap_write_run(tl_disk_bitmap_t *bitmap, const tl_bitmap_t *run, uint64_t n,
                                                   iostat_t *io, uint64_t *bytes_grown);
// Flush: data file, then the counts rewritten and flushed when a count changed since
// their last write. Sync: flush, then both files synced (a file with nothing written
// since its last sync is not synced again). The first error wins.
[[nodiscard]] errstack_t *tl_disk_bitmap_flush(tl_disk_bitmap_t *bitmap, iostat_t *io, log_t *log);
[[nodiscard]] errstack_t *tl_disk_bitmap_sync(tl_disk_bitmap_t *bitmap, iostat_t *io, log_t *log);
// Lowers the data file's capacity (and data) to `runs` blocks when it is above.
[[nodiscard]] errstack_t *tl_disk_bitmap_truncate(tl_disk_bitmap_t *bitmap, uint64_t runs, iostat_t *io);

uint64_t tl_disk_bitmap_get_run_bits(const tl_disk_bitmap_t *bitmap);   // 8R
uint64_t tl_disk_bitmap_get_run_count(const tl_disk_bitmap_t *bitmap);  // whole blocks of data
uint64_t tl_disk_bitmap_get_count(const tl_disk_bitmap_t *bitmap, uint64_t n);  // 0 beyond the counts
uint64_t tl_disk_bitmap_get_disk_size(const tl_disk_bitmap_t *bitmap);

// ---- Engine wrappers ----------------------------------------------------------------
// Each runs the operation with an iostat of its own, adds it to `stats` (may be NULL),
// and on failure maps the code for the store's files and appends "Internal reference
// #%s." with `reference`; byte out-parameters are then 0 and create yields no object.

[[nodiscard]] errstack_t *sq_wrap_disk_bitmap_create(sq_statistics_t *stats, log_t *log, const char *reference,
                                                     const char *name, uint64_t run_length, bool default_value,
                                                     bool direct, tl_disk_bitmap_t **out, bool *created,
                                                     bool *trimmed, uint64_t *bytes_created);
// A NULL bitmap does nothing.
[[nodiscard]] errstack_t *sq_wrap_disk_bitmap_destroy(sq_statistics_t *stats, log_t *log, const char *reference,
                                                      tl_disk_bitmap_t *bitmap);
[[nodiscard]] errstack_t *sq_wrap_disk_bitmap_create_files(sq_statistics_t *stats, log_t *log,
                                                           const char *reference, const char *name,
                                                           uint64_t *bytes);
[[nodiscard]] errstack_t *sq_wrap_disk_bitmap_read_run(sq_statistics_t *stats, log_t *log, const char *reference,
                                                       tl_disk_bitmap_t *bitmap, tl_bitmap_t *run, uint64_t n,
                                                       uint64_t *bytes_grown);
[[nodiscard]] errstack_t *sq_wrap_disk_bitmap_write_run(sq_statistics_t *stats, log_t *log, const char *reference,
                                                        tl_disk_bitmap_t *bitmap, const tl_bitmap_t *run,
                                                        uint64_t n, uint64_t *bytes_grown);
[[nodiscard]] errstack_t *sq_wrap_disk_bitmap_sync(sq_statistics_t *stats, log_t *log, const char *reference,
                                                   tl_disk_bitmap_t *bitmap);
[[nodiscard]] errstack_t *sq_wrap_disk_bitmap_flush(sq_statistics_t *stats, log_t *log, const char *reference,
                                                    tl_disk_bitmap_t *bitmap);
// `*bytes` is the change of data length (negative when data was cut; 0 on failure).
[[nodiscard]] errstack_t *sq_wrap_disk_bitmap_truncate(sq_statistics_t *stats, log_t *log, const char *reference,
                                                       tl_disk_bitmap_t *bitmap, uint64_t runs, int64_t *bytes);
// Only maps the code.
[[nodiscard]] errstack_t *sq_wrap_disk_bitmap_delete_files(const char *name);
