// The engine wrappers: the storage engine's only way into the base library's file,
// directory, lock, thread and allocation operations.
//
// Each wrapper performs one base operation and adds up to three things: it counts the
// operation in the store statistics (`sq_statistics_t`, NULL counts nothing) or in an
// `iostat_t` (NULL counts nothing), it converts the base library's codes into the
// engine's (`sq_wrap_error_classify`), and it adds a context text where the base
// operation gives none. Resource wrappers turn a NULL from a creator into an error
// stack with a fixed code and text, and set their out-parameter to NULL.
//
// Argument order, where present: statistics or iostat, log (may be NULL), store flag
// (true: the file belongs to the store itself; it selects the code mapping), then the
// base operation's own arguments and out-parameters.
//
// Results: NULL or a new error stack owned by the caller (unless noted). The layer
// holds no state; every wrapper is reentrant and counting uses atomic counters.
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "files/filetype.h"

struct array_t;
struct condition_t;
struct dirread_t;
struct errstack_t;
struct file_allocation_entry_t;
struct file_t;
struct hash_thread_t;
struct iostat_t;
struct log_t;
struct mutex_shared_t;
struct mutex_space_t;
struct mutex_variable_t;
struct read_thread_t;
struct rope_t;
struct sq_statistics_t;
struct tl_array_file_t;
struct tl_buffered_disk_array_piece_t;
struct tl_buffered_disk_array_t;
struct tl_disk_array_buffer_t;
struct tl_disk_array_t;
struct tl_file_parallel_t;
struct tl_mutex_t;
struct tl_shared_memory_t;
struct tl_thread_t;
struct write_thread_t;

typedef void (*tl_thread_function_t)(void *argument);

// ---- Error codes ------------------------------------------------------------------

// Replaces the code of `stack` for the engine: 50007 (disk full) becomes 10014 for the
// store's files and 10015 for others; 50010 becomes 10009; 50014 becomes 6; any other
// code 10007 (store) or 11 (other). Returns `stack`; NULL passes through.
errstack_t *sq_wrap_error_classify(errstack_t *stack, bool store);

// ---- Store-statistics wrappers --------------------------------------------------------
// Counter ids: 12 open, 13 seek, 14 read, 15 write, 16 rename, 17 delete, 18 bytes read,
// 19 bytes written, 64 truncate, 153/155/156/157/158/159 allocation counters.
// Failures are classified unless noted.

// `file_open`; counts 12 on success. With FILE_CREATE a failure adds "Error creating
// file \"%s\".".
[[nodiscard]] errstack_t *sq_wrap_file_open(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                            uint32_t flags, file_t **file);
// `file_exists`; counts 12.
[[nodiscard]] errstack_t *sq_wrap_file_exists(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                              bool *exists);
// `file_is_directory`; counts 12. The failure point "DIR_MISSING" reports absent
// without asking. A failure gets code 10007.
[[nodiscard]] errstack_t *sq_wrap_directory_exists(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                                   bool *exists);
// `file_sync_directory`; counts 12.
[[nodiscard]] errstack_t *sq_wrap_directory_sync(sq_statistics_t *stats, log_t *log, bool store, const char *path);
// `file_probe_kind`; counts 12 twice before the call; the error is passed on unchanged.
[[nodiscard]] errstack_t *sq_wrap_file_probe_kind(sq_statistics_t *stats, log_t *log, const char *name, uwide length,
                                                  ft_k *kind);
// `file_create` (FT_DIRECTORY or FT_FILE); counts 12. An existing entry (50006) is code 2.
[[nodiscard]] errstack_t *sq_wrap_path_create(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                              uwide length, ft_k kind);
// `file_delete` of a file; counts 17. FT_DIRECTORY asserts "Wrapper does not capture
// dir delete stats.".
[[nodiscard]] errstack_t *sq_wrap_path_delete(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                              uwide length, ft_k kind);
// `file_copy`; counts 12 twice, and 17 once when the destination already exists (it is
// replaced), before the copy.
[[nodiscard]] errstack_t *sq_wrap_file_copy(sq_statistics_t *stats, log_t *log, bool store, const rope_t *source,
                                            const rope_t *destination);
// Renames, replacing an existing destination, directories synced; counts 16 before.
// Failure: system text, "Internal reference #5BD2D47A.", "Error renaming file from
// \"%s\" to \"%s\".".
[[nodiscard]] errstack_t *sq_wrap_file_rename(sq_statistics_t *stats, log_t *log, bool store, const char *from,
                                              const char *to);
// As `sq_wrap_file_rename` without the directory syncs (`os_file_move_unsynced`).
[[nodiscard]] errstack_t *sq_wrap_file_rename_unsynced(sq_statistics_t *stats, log_t *log, bool store,
                                                       const char *from, const char *to);
// The directory syncs `sq_wrap_file_rename` does after the rename, for a rename done by
// `sq_wrap_file_rename_unsynced` whose durability may come later: once this succeeds
// the rename is as durable as a synced one. Failure: system text, "Error syncing the
// rename from \"%s\" to \"%s\".".
[[nodiscard]] errstack_t *sq_wrap_file_sync_rename(sq_statistics_t *stats, log_t *log, bool store, const char *from,
                                                   const char *to);
// `file_seek`; counts 13 always.
[[nodiscard]] errstack_t *sq_wrap_file_seek(sq_statistics_t *stats, log_t *log, bool store, file_t *file,
                                            uint64_t offset, uint32_t origin);
// `file_read`; counts 14 and 18 (+bytes) always; `*bytes` is set only on success.
[[nodiscard]] errstack_t *sq_wrap_file_read(sq_statistics_t *stats, log_t *log, bool store, file_t *file,
                                            void *buffer, uint32_t n, uint32_t *bytes);
// `file_read_at` (the file's position stays); counts as `sq_wrap_file_read`.
[[nodiscard]] errstack_t *sq_wrap_file_read_at(sq_statistics_t *stats, log_t *log, bool store, file_t *file,
                                               uint64_t offset, void *buffer, uint32_t n, uint32_t *bytes);
// `file_read_line` into the empty `rope`; counts 14 and 18 (+rope length) always.
// Failure adds "Maximum line length reached (%llu) on line %llu." and "Error reading
// from file \"%s\".".
[[nodiscard]] errstack_t *sq_wrap_file_read_line(sq_statistics_t *stats, log_t *log, bool store, file_t *file,
                                                 uint64_t line_number, rope_t *rope, uwide maximum);
// `file_read_rope`; counts 12 +1, 18 +length, 14 +(length >> 20) + 1, always.
[[nodiscard]] errstack_t *sq_wrap_file_read_rope(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                                 uint32_t mode, rope_t *rope);
// Reads up to `n` bytes at `offset` of the file at `path` (opened with `flags` |
// FILE_RDONLY | FILE_BINARY). A missing file is success with 0 bytes and the Warning
// "File \"%s\" is missing."; fewer bytes than asked log "File \"%s\" is truncated.".
[[nodiscard]] errstack_t *sq_wrap_file_read_part(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                                 uint64_t offset, uint32_t n, uint32_t flags, void *buffer,
                                                 uint32_t *bytes);
// `sq_wrap_iostat_file_load` with its own iostat, added to `stats` on success only.
// `*missing` (may be NULL) is set when the file does not exist (code 50005 before
// classification).
[[nodiscard]] errstack_t *sq_wrap_file_load(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                            uint32_t maximum, uint32_t flags, bool *missing, void *buffer,
                                            uint32_t *length);
// `file_write`; counts 15 and 19 (+bytes written) always.
[[nodiscard]] errstack_t *sq_wrap_file_write(sq_statistics_t *stats, log_t *log, bool store, file_t *file,
                                             const void *data, uint32_t n);
// `file_write_string` with a newline; counts 15 and 19 (+text length) always.
[[nodiscard]] errstack_t *sq_wrap_file_write_string(sq_statistics_t *stats, log_t *log, bool store, file_t *file,
                                                    const char *text);
// `sq_wrap_file_write_all` (written through to disk); counts 12, 15 and 19 always.
[[nodiscard]] errstack_t *sq_wrap_file_write_whole(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                                   uint32_t flags, const void *data, uint32_t n, uint32_t *written);
// `tl_safe_replace` of `path` with `n` bytes; counts 12, 15 and 19 (+bytes written)
// always and the rename count once the rename was tried.
[[nodiscard]] errstack_t *sq_wrap_file_replace(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                               const void *data, uint32_t n);
// `file_set_length_by_name`; counts 64 always.
[[nodiscard]] errstack_t *sq_wrap_file_truncate(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                                uint64_t length);
// `file_create_allocated` of a plain file without zero fill; counts 153 and 159 always.
[[nodiscard]] errstack_t *sq_wrap_file_create_allocated(sq_statistics_t *stats, log_t *log, bool store,
                                                        const char *path, uint64_t size, bool expand);
// `file_create_allocated_list` (files made are deleted again when one fails); counts
// 156 +1, 157 +count, 159 +total size always.
[[nodiscard]] errstack_t *sq_wrap_file_create_bulk(sq_statistics_t *stats, log_t *log, bool store,
                                                   const file_allocation_entry_t *list, uwide count);
// `file_unallocate`; counts 155 and 158 always. `*present` is cleared for a missing
// file (code 50005 before classification).
[[nodiscard]] errstack_t *sq_wrap_file_shrink(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                              uint64_t *released, bool *present);
// `pid_file_lock`. Success leaves the locked file open in `*file`; another holder is
// code 10002 with the lock file's path or the holder's process id.
[[nodiscard]] errstack_t *sq_wrap_pid_lock(sq_statistics_t *stats, log_t *log, bool store, const char *path,
                                           file_t **file);
// `pid_file_unlock_delete`; counts 17 on success.
[[nodiscard]] errstack_t *sq_wrap_pid_unlock(sq_statistics_t *stats, log_t *log, bool store, file_t *file);
// `read_thread_wait`; counts 14 and 18 on success; a failure gets code 11.
[[nodiscard]] errstack_t *sq_wrap_read_thread_next(sq_statistics_t *stats, log_t *log, read_thread_t *thread,
                                                   uint64_t *bytes, bool *end);
// `write_thread_wait`; counts 15 and 19 (+`write_thread_get_length`) on success.
[[nodiscard]] errstack_t *sq_wrap_write_thread_wait(sq_statistics_t *stats, log_t *log, bool store,
                                                    write_thread_t *thread);

// ---- I/O-counting wrappers (no classification) ------------------------------------------

// `file_open`; other +1 on success.
[[nodiscard]] errstack_t *sq_wrap_iostat_file_open(iostat_t *io, log_t *log, const char *path, uint32_t flags,
                                                   file_t **file);
// `tl_file_parallel_open`; other +1 on success.
[[nodiscard]] errstack_t *sq_wrap_iostat_parallel_file_open(iostat_t *io, log_t *log, const char *path,
                                                            uint32_t flags, tl_file_parallel_t **file);
// `file_exists`; other +1 always.
[[nodiscard]] errstack_t *sq_wrap_iostat_file_exists(iostat_t *io, log_t *log, const char *path, bool *exists);
// `file_is_directory`; counts nothing.
[[nodiscard]] errstack_t *sq_wrap_iostat_directory_exists(iostat_t *io, log_t *log, const char *path,
                                                          bool *exists);
// `file_get_allocation`; other +1 before.
[[nodiscard]] errstack_t *sq_wrap_iostat_file_get_allocation(iostat_t *io, log_t *log, const char *path,
                                                             uint64_t *allocated);
// `file_get_size_by_name`; other +1 before.
[[nodiscard]] errstack_t *sq_wrap_iostat_file_get_size(iostat_t *io, log_t *log, const char *name, uwide length,
                                                       bool follow, uint64_t *size);
// `file_read_all`; other +1, reads +(length >> 20) + 1, read bytes +length, always.
// Failure adds "Error loading from file \"%s\".".
[[nodiscard]] errstack_t *sq_wrap_iostat_file_load(iostat_t *io, log_t *log, const char *path, uint32_t maximum,
                                                   uint32_t flags, void *buffer, uint32_t *length);
// `file_read`; reads +1 and its bytes always. Failure adds "Error reading from file
// \"%s\".".
[[nodiscard]] errstack_t *sq_wrap_iostat_file_read(iostat_t *io, log_t *log, file_t *file, void *buffer,
                                                   uint32_t n, uint32_t *bytes);
// `tl_file_parallel_read_at`; reads +1, its bytes and seeks +1 always. Failure adds
// "Error reading from file \"%s\".".
[[nodiscard]] errstack_t *sq_wrap_iostat_parallel_file_read(iostat_t *io, log_t *log, tl_file_parallel_t *file,
                                                            void *buffer, uint64_t offset, uwide n, uwide *bytes);
// `file_seek`; seeks +1 always.
[[nodiscard]] errstack_t *sq_wrap_iostat_file_seek(iostat_t *io, log_t *log, file_t *file, uint64_t offset,
                                                   uint32_t origin);
// `file_write`; writes +1 and the bytes written, always.
[[nodiscard]] errstack_t *sq_wrap_iostat_file_write(iostat_t *io, log_t *log, file_t *file, const void *data,
                                                    uint32_t n);
[[nodiscard]] errstack_t *sq_wrap_iostat_file_write_2(iostat_t *io, log_t *log, file_t *file, const void *data,
                                                      uint32_t n);
// `tl_file_parallel_write_at` (a gap after the end is zero-filled); on success writes
// +1 with the bytes written (zero fill included) and seeks +1.
[[nodiscard]] errstack_t *sq_wrap_iostat_parallel_file_write(iostat_t *io, log_t *log, tl_file_parallel_t *file,
                                                             const void *data, uint64_t offset, uwide n);
// `tl_file_parallel_zero_range`; on success writes +1 with the bytes and seeks +1.
[[nodiscard]] errstack_t *sq_wrap_iostat_parallel_file_zero(iostat_t *io, log_t *log, tl_file_parallel_t *file,
                                                            uint64_t offset, uint64_t n, bool extend,
                                                            uint64_t *new_length);
// `tl_file_parallel_set_length`; on success an extension of (1, growth) and seeks +1.
[[nodiscard]] errstack_t *sq_wrap_iostat_parallel_file_set_length(iostat_t *io, log_t *log,
                                                                  tl_file_parallel_t *file, uint64_t length,
                                                                  int64_t growth);
// `tl_file_parallel_extend_unwritten` to `new_length`; on success an extension of
// (1, new - old) and seeks +1.
[[nodiscard]] errstack_t *sq_wrap_iostat_parallel_file_extend_unwritten(iostat_t *io, log_t *log,
                                                                        tl_file_parallel_t *file,
                                                                        uint64_t new_length, uint64_t old_length);
// `tl_file_parallel_extend_allocation`; an existing allocation of (1, new - old) always.
[[nodiscard]] errstack_t *sq_wrap_iostat_parallel_file_extend(iostat_t *io, log_t *log, tl_file_parallel_t *file,
                                                              uint64_t new_length, uint64_t old_length);
// `tl_file_parallel_release_allocation`; an unallocation of (1, old - new) always.
[[nodiscard]] errstack_t *sq_wrap_iostat_parallel_file_release(iostat_t *io, log_t *log, tl_file_parallel_t *file,
                                                               uint64_t new_length, uint64_t old_length);
// `file_create_allocated`; on success an extension of (1, size) when `expand`, and a
// new allocation of (1, size).
[[nodiscard]] errstack_t *sq_wrap_iostat_file_create_allocated(iostat_t *io, log_t *log, const char *path,
                                                               uint64_t size, ft_k kind, bool expand, bool zero);

// ---- Resource wrappers ---------------------------------------------------------------------
// A NULL from the creator is an error stack with the listed code and texts; `*out` is
// then NULL.

// `tl_mutex_create_v`; 10009 "Out of memory or other system resources.", "Error
// creating mutex.".
[[nodiscard]] errstack_t *sq_wrap_mutex_create(log_t *log, tl_mutex_t **out, int32_t rank, const char *format, ...)
    TL_PRINTF(4, 5);
// `mutex_shared_create`; 10009, "Error creating shared mutex.".
[[nodiscard]] errstack_t *sq_wrap_mutex_shared_create(log_t *log, mutex_shared_t **out, const char *name,
                                                      int32_t rank);
// `mutex_shared_create` without rank; 50010 "Internal reference #AB5CD5AE", then the
// two texts.
[[nodiscard]] errstack_t *sq_wrap_mutex_shared_create_internal(log_t *log, const char *name, mutex_shared_t **out);
// `mutex_space_create`; 10009, "Error creating mutex space.".
[[nodiscard]] errstack_t *sq_wrap_mutex_space_create(log_t *log, const char *name, uint64_t lock_name_size,
                                                     uint64_t expected, int32_t rank, uint8_t kind,
                                                     mutex_space_t **out);
// `mutex_variable_create`; 10009, "Error creating mutex variable.".
[[nodiscard]] errstack_t *sq_wrap_mutex_variable_create(log_t *log, uint64_t value, const char *name,
                                                        mutex_variable_t **out);
// The same with 50010 and "Internal reference #2B5CD5A1." first.
[[nodiscard]] errstack_t *sq_wrap_mutex_variable_create_internal(log_t *log, uint64_t value, const char *name,
                                                                 mutex_variable_t **out);
// `condition_create`; 50010 "Internal reference #AB5CD5BE", "Out of memory or other
// system resources.", "Error creating conditional variable.".
[[nodiscard]] errstack_t *sq_wrap_condition_create(log_t *log, tl_mutex_t *mutex, condition_t **out);
// `sq_wrap_condition_create` with the error's code set to 10009.
[[nodiscard]] errstack_t *sq_wrap_condition_start(log_t *log, tl_mutex_t *mutex, condition_t **out);
// `tl_thread_create` named `name` (the argument is also the thread's user value);
// 50010 "Internal reference #A417BACD.", "Out of memory or other system resources.",
// "Error launching thread.". The caller joins the thread.
[[nodiscard]] errstack_t *sq_wrap_thread_launch(log_t *log, tl_thread_function_t entry, void *argument,
                                                const char *name, tl_thread_t **out);
// `sq_wrap_thread_launch` with the error's code set to 10009.
[[nodiscard]] errstack_t *sq_wrap_thread_start(log_t *log, tl_thread_function_t entry, void *argument,
                                               const char *name, tl_thread_t **out);
// `hash_thread_create` for signature `type`; its error with code 10009.
[[nodiscard]] errstack_t *sq_wrap_hash_thread_create(log_t *log, int type, hash_thread_t **out);
// `read_thread_create` / `write_thread_create` over the caller's open file; their
// error with code 10009.
[[nodiscard]] errstack_t *sq_wrap_read_thread_create(log_t *log, file_t *file, read_thread_t **out);
[[nodiscard]] errstack_t *sq_wrap_write_thread_create(log_t *log, file_t *file, write_thread_t **out);
// `tl_shared_memory_attach` / `tl_shared_memory_unmap`; their error with the caller's
// `code`.
[[nodiscard]] errstack_t *sq_wrap_shared_memory_attach(log_t *log, int32_t code, const rope_t *name, uint32_t type,
                                                       uint32_t access, tl_shared_memory_t **out);
[[nodiscard]] errstack_t *sq_wrap_shared_memory_unmap(log_t *log, int32_t code, tl_shared_memory_t *segment);
// Allocations; a failure is `sq_error_out_of_memory` (code 10008) with `name` as the
// reference and the size asked (aligned forms: n + alignment).
[[nodiscard]] errstack_t *sq_wrap_memory_allocate(log_t *log, const char *name, uwide n, void **out);
[[nodiscard]] errstack_t *sq_wrap_memory_allocate_aligned_small(log_t *log, const char *name, uwide n,
                                                                uwide alignment, void **out);
[[nodiscard]] errstack_t *sq_wrap_memory_allocate_aligned(log_t *log, const char *name, uwide n, uwide alignment,
                                                          void **out);
// Resizes an aligned block in place of `*block`; on failure `*block` is unchanged.
[[nodiscard]] errstack_t *sq_wrap_memory_reallocate_aligned(log_t *log, const char *name, void **block, uwide n);
[[nodiscard]] errstack_t *sq_wrap_memory_allocate_huge(log_t *log, const char *name, uwide n, void **out);
// `array_try_create_length`; failure with size element_size x count.
[[nodiscard]] errstack_t *sq_wrap_array_create(log_t *log, const char *name, uwide element_size, uwide count,
                                               array_t **out);

// ---- Pass-through wrappers (no counting) -------------------------------------------------------

// `file_close`; classified.
[[nodiscard]] errstack_t *sq_wrap_file_close(bool store, file_t *file);
// `file_close`, the error unchanged.
[[nodiscard]] errstack_t *sq_wrap_file_close_quiet(file_t *file);
// `file_close`; classified, then "Error closing file \"%s\".".
[[nodiscard]] errstack_t *sq_wrap_file_close_named(bool store, file_t *file);
// The console object 0 stdout, 1 stdin, 2 stderr. Failure: code 11, system text,
// "Internal reference #E2144136.", "Error opening console.".
[[nodiscard]] errstack_t *sq_wrap_console_open(uint32_t which, file_t **file);
// `file_delete`; failure adds "Internal reference #D41231BA." and "Error deleting
// file \"%s\".".
[[nodiscard]] errstack_t *sq_wrap_file_delete(const char *path, uwide length, ft_k kind);
// `file_rename` of two NUL-terminated names.
[[nodiscard]] errstack_t *sq_wrap_file_rename_kind(const char *from, const char *to, ft_k kind);
// `file_create` of a NUL-terminated path.
[[nodiscard]] errstack_t *sq_wrap_path_create_text(const char *path, ft_k kind);
// Creates every missing directory of the directory text `path` (ending with '/').
[[nodiscard]] errstack_t *sq_wrap_directory_create(const char *path);
// The total size of the files under a directory tree (path made absolute first).
[[nodiscard]] errstack_t *sq_wrap_directory_size(log_t *log, const char *path, uint64_t *total);
// `file_write_all`, synced to disk before the close (forced write-through).
[[nodiscard]] errstack_t *sq_wrap_file_write_all(const char *path, uint32_t flags, const void *data, uint32_t n,
                                                 uint32_t *written);
// `file_get_allocation`; classified; `*present` cleared for a missing file.
[[nodiscard]] errstack_t *sq_wrap_file_get_size(bool store, const char *path, uint64_t *allocated, uint64_t *size,
                                                bool *present);
[[nodiscard]] errstack_t *sq_wrap_file_get_length(file_t *file, uint64_t *length);
[[nodiscard]] errstack_t *sq_wrap_file_flush(file_t *file);
[[nodiscard]] errstack_t *sq_wrap_file_sync(file_t *file);
[[nodiscard]] errstack_t *sq_wrap_file_set_length_and_close(file_t *file, uint64_t length);
// `file_lock`: `*state` 0 locked, 1 held by another, 2 failed (preset to 2).
[[nodiscard]] errstack_t *sq_wrap_file_lock(file_t *file, uint32_t *state);
[[nodiscard]] errstack_t *sq_wrap_file_unlock(file_t *file);
// Directory listing (files/dirread.h); classified.
[[nodiscard]] errstack_t *sq_wrap_dirread_open(bool store, dirread_t *listing, const char *directory, uwide length);
[[nodiscard]] errstack_t *sq_wrap_dirread_next(bool store, dirread_t *listing, rope_t *name, bool *end,
                                               ft_k *kind);
[[nodiscard]] errstack_t *sq_wrap_dirread_close(bool store, dirread_t *listing);
// Parallel files and array files (storage/).
[[nodiscard]] errstack_t *sq_wrap_parallel_file_close(tl_file_parallel_t *file);
[[nodiscard]] errstack_t *sq_wrap_parallel_file_rename(tl_file_parallel_t *file, const char *new_name);
[[nodiscard]] errstack_t *sq_wrap_parallel_file_get_length(tl_file_parallel_t *file, uint64_t *length);
[[nodiscard]] errstack_t *sq_wrap_parallel_file_flush(tl_file_parallel_t *file);
[[nodiscard]] errstack_t *sq_wrap_parallel_file_sync(tl_file_parallel_t *file);
[[nodiscard]] errstack_t *sq_wrap_parallel_file_flush_sync(tl_file_parallel_t *file);
[[nodiscard]] errstack_t *sq_wrap_array_file_rename(tl_array_file_t *file, const char *new_name);
// `compress_buffer_decompress` / `compress_buffer_verify`, unchanged.
[[nodiscard]] errstack_t *sq_wrap_compressed_decompress(const void *block, uwide block_size, void *destination,
                                                        uwide capacity, uwide *size);
[[nodiscard]] errstack_t *sq_wrap_compressed_verify(const void *block, uwide block_size, uwide expected);
// True when the MD5 digest of the `n` bytes equals `digest`.
bool sq_wrap_checksum_check(const void *data, uwide n, const uint8_t digest[16]);
bool sq_wrap_checksum_verify(const void *data, uwide n, const uint8_t digest[16]);
// `mem_alloc` / `mem_free`.
void *sq_wrap_memory_alloc(uwide n);
void sq_wrap_memory_free(void *block);
// `ms_check_terminate`: code 50013 when a termination was requested.
[[nodiscard]] errstack_t *sq_wrap_termination_check();
// NULL unless a hard termination was requested; else code `code`, "Internal reference
// #%s." (`reference`), "Hard terminating, operation cancelled.".
[[nodiscard]] errstack_t *sq_wrap_hard_termination_check(int32_t code, const char *reference);

// ---- Disk array timed wrappers ----------------------------------------------------------
// Each runs the disk array or buffered disk array operation of the same name with an
// iostat of its own, adds that to `stats` (may be NULL) and on failure classifies the
// error as the store's own (`sq_wrap_error_classify` with the flag set) and, where the
// comment names one, appends "Internal reference #<site>.". `log` may be NULL.

[[nodiscard]] errstack_t *sq_wrap_disk_array_create(sq_statistics_t *stats, log_t *log, const char *affinity,
                                                    const char *prefix, const char *suffix, uint32_t file_count,
                                                    uint64_t blocks_per_run, uint32_t block_size,
                                                    uint64_t block_count, bool *directory_created);
// `*out` is set only on success.
[[nodiscard]] errstack_t *sq_wrap_disk_array_open(sq_statistics_t *stats, log_t *log, tl_disk_array_t **out,
                                                  const char *affinity, const char *prefix, const char *suffix,
                                                  uint32_t file_count, uint64_t blocks_per_run, uint32_t block_size,
                                                  uint64_t growth_step, bool direct, bool *repaired);
// A NULL array is no error.
[[nodiscard]] errstack_t *sq_wrap_disk_array_close(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array);
[[nodiscard]] errstack_t *sq_wrap_disk_array_exists(sq_statistics_t *stats, log_t *log, const char *prefix,
                                                    const char *suffix, uint32_t file_count, bool *exists);
[[nodiscard]] errstack_t *sq_wrap_disk_array_delete(sq_statistics_t *stats, log_t *log, const char *prefix,
                                                    const char *suffix, uint32_t file_count);
// No statistics.
[[nodiscard]] errstack_t *sq_wrap_disk_array_rename(const char *old_prefix, const char *new_prefix,
                                                    const char *suffix, uint32_t file_count);
// B3A41DE0.
[[nodiscard]] errstack_t *sq_wrap_disk_array_read_blocks(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                                         uint64_t first, uint64_t count, bool *short_read,
                                                         void *buffer, uint64_t *bytes_read);
// 495C349B.
[[nodiscard]] errstack_t *sq_wrap_disk_array_read_partial(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                                          uint64_t block, uint32_t offset, bool *short_read,
                                                          void *buffer, uwide length);
// 146F590E.
[[nodiscard]] errstack_t *sq_wrap_disk_array_read_buffer(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                                         tl_disk_array_buffer_t *buffer, bool *short_read);
// 164B8B93. `*extension` (may be NULL): the bytes by which the member files grew (0 on
// failure).
[[nodiscard]] errstack_t *sq_wrap_disk_array_write_blocks(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                                          uint64_t first, uint64_t count, const void *buffer,
                                                          uint64_t *extension);
// 675DC012.
[[nodiscard]] errstack_t *sq_wrap_disk_array_write_partial(sq_statistics_t *stats, log_t *log,
                                                           tl_disk_array_t *array, uint64_t block, uint32_t offset,
                                                           const void *buffer, uwide length);
// F516478D. Clears existing blocks only (the extend flag is clear).
[[nodiscard]] errstack_t *sq_wrap_disk_array_zero_blocks(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                                         uint64_t first, uint64_t count);
// `*freed`: the data blocks removed.
[[nodiscard]] errstack_t *sq_wrap_disk_array_truncate(sq_statistics_t *stats, log_t *log, tl_disk_array_t *array,
                                                      uint64_t block_count, uint64_t *freed);
// No statistics.
[[nodiscard]] errstack_t *sq_wrap_disk_array_flush(tl_disk_array_t *array);
uint64_t sq_wrap_disk_array_get_size(tl_disk_array_t *array);
uint64_t sq_wrap_disk_array_get_block_count(tl_disk_array_t *array);
uint64_t sq_wrap_disk_array_get_capacity(tl_disk_array_t *array);
// The array's own rope.
const rope_t *sq_wrap_disk_array_get_prefix(tl_disk_array_t *array);
// A new rope the caller destroys; `*offset` is the block's byte offset in that file.
rope_t *sq_wrap_disk_array_get_block_path(tl_disk_array_t *array, uint64_t block, uint64_t *offset);

// Buffered disk arrays (no statistics for these six).
tl_buffered_disk_array_t *sq_wrap_buffered_disk_array_create(tl_disk_array_t *array, uint32_t cache_blocks,
                                                             uint32_t fixup);
void sq_wrap_buffered_disk_array_destroy(tl_buffered_disk_array_t *view);
void sq_wrap_buffered_disk_array_set_padding(tl_buffered_disk_array_t *view, const void *pattern, uint32_t length);
uwide sq_wrap_buffered_disk_array_memory_size(tl_buffered_disk_array_t *view);
void sq_wrap_buffered_disk_array_drop_cache(tl_buffered_disk_array_t *view);
uint64_t sq_wrap_buffered_disk_array_get_capacity(tl_buffered_disk_array_t *view);
// 34B6FCA8.
[[nodiscard]] errstack_t *sq_wrap_buffered_disk_array_read_blocks(sq_statistics_t *stats, log_t *log,
                                                                  tl_buffered_disk_array_t *view, uint32_t flags,
                                                                  uint64_t first, uint32_t count, bool *short_read,
                                                                  void *buffer);
// DE1AFA2D. `*extension` as for `sq_wrap_disk_array_write_blocks`.
[[nodiscard]] errstack_t *sq_wrap_buffered_disk_array_write_blocks(sq_statistics_t *stats, log_t *log,
                                                                   tl_buffered_disk_array_t *view, uint32_t flags,
                                                                   uint64_t first, uint32_t count, const void *data,
                                                                   uint64_t *extension);
// 6791813E.
[[nodiscard]] errstack_t *sq_wrap_buffered_disk_array_write_vector(sq_statistics_t *stats, log_t *log,
                                                                   tl_buffered_disk_array_t *view, uint32_t flags,
                                                                   uint64_t first,
                                                                   const tl_buffered_disk_array_piece_t *pieces,
                                                                   uwide piece_count, uint64_t *extension);
// 45A5A1DC; no statistics.
[[nodiscard]] errstack_t *sq_wrap_buffered_disk_array_flush(tl_buffered_disk_array_t *view);
