// Index disk cache: the file "index_cache.dat" in the index directory in which the
// pending changes of index cycles are parked, one fixed-size slot per cycle, instead
// of rewriting whole cycles. The file exists only while some slot may hold changes
// not yet taken back; when the last is taken the file is closed and deleted.
//
// File (little-endian), blocks of S = 12 E + 44 bytes (E the largest write cache
// capacity when the file was made): block 0 the header {u32 version (2 written, 1 and 2
// read), u32 flag 1, u32 S, u32 E, 128 zero bytes, MD5 of bytes 0..143, zeros}; block
// n + 1 the slot of cycle n {u32 n, u32 new count a, u32 deleted count b, 16 zero bytes,
// MD5 of bytes 0..27, a new entries, b deleted entries, zeros}, entries {u64 hash,
// u32 cluster != 0}. The file's bytes are never trusted: a bad header deletes the file
// with a Warning and the open succeeds; a bad slot reads as empty with the Warning
// "Index disk cache cycle %u is corrupt.".
//
// One mutex guards the object and every file access (only `can_hold` reads without
// it). Results are NULL or a new error stack owned by the caller; file I/O errors pass
// up through the store's file wrappers. Misuse is an assertion of module
// "sq_index_disk_cache".
#pragma once

#include <cstdint>

#include "index/sq_index_types.h"

struct errstack_t;
struct file_t;
struct log_t;
struct rope_t;
struct sq_disk_cache_cycle_t;
struct sq_index_write_cache_t;
struct sq_settings;
struct sq_statistics_t;
struct tl_bitmap_t;
struct tl_mutex_t;

constexpr uint32_t SQ_INDEX_DISK_CACHE_MAGIC1 = 0xE0B1B806;
constexpr uint32_t SQ_INDEX_DISK_CACHE_MAGIC2 = 0xDFE20584;
constexpr uint32_t SQ_INDEX_DISK_CACHE_DEAD1 = 0x1F4E47F9;
constexpr uint32_t SQ_INDEX_DISK_CACHE_DEAD2 = 0x201DFA7B;
constexpr uint32_t SQ_INDEX_DISK_CACHE_BUFFER_MAGIC1 = 0xD61F0057;
constexpr uint32_t SQ_INDEX_DISK_CACHE_BUFFER_MAGIC2 = 0xE29DA83F;
constexpr uint32_t SQ_INDEX_DISK_CACHE_BUFFER_DEAD1 = 0x29E0FFA8;
constexpr uint32_t SQ_INDEX_DISK_CACHE_BUFFER_DEAD2 = 0x1D6257C0;

constexpr uint32_t SQ_INDEX_DISK_CACHE_VERSION = 2;
constexpr uint32_t SQ_INDEX_DISK_CACHE_HEADER_SIZE = 160;
constexpr uint32_t SQ_INDEX_DISK_CACHE_SLOT_HEADER_SIZE = 44;

// "index disk cache" in the registry. Fields belong to this module.
struct sq_index_disk_cache_t {
    uint32_t magic1;
    const sq_settings *settings;
    sq_statistics_t *stats;
    tl_mutex_t *mutex;  // "index disk cache mutex": every field below
    rope_t *path;       // "%sindex_cache.dat"
    uint64_t file_size; // as counted in SQ_STAT_DISK
    file_t *file;       // NULL while there is no file
    uint64_t position;  // of the open file, to spare seeks
    uint32_t version;
    uint32_t slot_size;
    uint32_t entries_per_slot;
    uint32_t slot_count;
    tl_bitmap_t *pending;  // bit n: slot n may hold changes not yet taken back
    uint32_t pending_count;
    uint32_t magic2;
};

// "index disk cache buffer" in the registry: the slots of a run of cycles.
struct sq_index_disk_cache_buffer_t {
    uint32_t magic1;
    uint32_t entries_per_slot;
    uint32_t slot_size;
    uint32_t version;
    uint32_t capacity;  // slots
    uint32_t first;     // first cycle of the batch; 0xFFFFFFFF before the first use
    tl_bitmap_t *present;
    uint8_t *data;      // capacity x slot size, 512-aligned
    uint32_t magic2;
};

// A new object in `*out` for the index directory `directory` (ending with '/'); opens
// the file when it exists. A corrupt header is logged at Warning and the file deleted;
// an unknown version is code 10004. On an error `*out` is NULL.
[[nodiscard]] errstack_t *sq_index_disk_cache_create(const sq_settings *settings, sq_statistics_t *stats, log_t *log,
                                                     const char *directory, sq_index_disk_cache_t **out);
// Closes an open file (it stays on disk) and frees the object.
[[nodiscard]] errstack_t *sq_index_disk_cache_destroy(sq_index_disk_cache_t *cache, log_t *log);
// Parks the write cache's pending entries in slot `cycle` (an empty slot when there are
// none); the write cache is not changed.
[[nodiscard]] errstack_t *sq_index_disk_cache_save_cycle(sq_index_disk_cache_t *cache, log_t *log, uint32_t cycle,
                                                         const sq_index_write_cache_t *write_cache);
// Fills `record` (initialised here) with slot `cycle`'s parked entries; unless `keep`,
// the slot counts as taken back. On an error the record's arrays are freed.
[[nodiscard]] errstack_t *sq_index_disk_cache_take_cycle(sq_index_disk_cache_t *cache, log_t *log, uint32_t cycle,
                                                         bool keep, sq_disk_cache_cycle_t *record);
// Reads the pending slots of cycles first .. first + count - 1 into `buffer`; unless
// `keep`, they count as taken back.
[[nodiscard]] errstack_t *sq_index_disk_cache_read_batch(sq_index_disk_cache_t *cache, log_t *log, uint32_t first,
                                                         uint32_t count, bool keep,
                                                         sq_index_disk_cache_buffer_t *buffer);
// Counts every slot as taken back: the file is closed and deleted. For a caller that
// has made what the slots held durable elsewhere.
[[nodiscard]] errstack_t *sq_index_disk_cache_clear(sq_index_disk_cache_t *cache, log_t *log);
// True when a slot can take `count` entries (the open file's E, else the settings').
bool sq_index_disk_cache_can_hold(const sq_index_disk_cache_t *cache, uint64_t count);
// Makes what was parked durable (nothing without a file).
[[nodiscard]] errstack_t *sq_index_disk_cache_sync(sq_index_disk_cache_t *cache);
// True when there is no file or no slot is pending.
bool sq_index_disk_cache_is_empty(sq_index_disk_cache_t *cache);
uint64_t sq_index_disk_cache_get_size(sq_index_disk_cache_t *cache);
// Asserts "Index disk cache is NULL.", "Index disk cache mag1.", "Index disk cache mag2.".
void sq_index_disk_cache_check(const sq_index_disk_cache_t *cache);

// ---- Batch buffers -------------------------------------------------------------------
// A buffer of `capacity` slots of the current settings' slot size (the caller's).
sq_index_disk_cache_buffer_t *sq_index_disk_cache_buffer_create(const sq_settings *settings, uint32_t capacity);
// Initialises `record` with the buffer's order and, when slot `k` was read, parses it as
// the slot of cycle first + k (a corrupt slot reads as empty with the Warning). `k`
// beyond the capacity asserts "Request for index disk cache cycle at index %u, but
// buffer only has room for %u.".
void sq_index_disk_cache_buffer_get_cycle(sq_index_disk_cache_buffer_t *buffer, log_t *log, uint32_t k,
                                          sq_disk_cache_cycle_t *record);
void sq_index_disk_cache_buffer_destroy(sq_index_disk_cache_buffer_t *buffer);
// Asserts "Index disk cache buffer is NULL.", "Index disk cache buffer buffer magic 1.",
// "Index disk cache buffer magic 2.", "Index disk cache buffer has no buffer.".
void sq_index_disk_cache_buffer_check(const sq_index_disk_cache_buffer_t *buffer);

// Slot size and entries per slot of the current settings.
uint32_t sq_index_disk_cache_entries_per_slot(const sq_settings *settings);
uint32_t sq_index_disk_cache_slot_size(const sq_settings *settings);
