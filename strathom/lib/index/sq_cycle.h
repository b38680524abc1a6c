// Index cycles: the fixed-size hash tables of the chunklet index. A cycle owns every
// partial hash whose top mask-bits bits equal its prefix; it is one block of the index
// data disk array, and the same bytes are its in-memory image, read and written whole
// or one 512-byte bucket at a time.
//
// Image (little-endian): a 512-byte header (u32 cycle number, u32 mask bit count,
// u64 prefix, u32 bucket count B, zeros), then B buckets of 512 bytes: a count byte
// c (0 to 42), 7 zero bytes, and 42 slots of {u64 partial hash, u32 cluster}; slots
// 0..c-1 are used in arrival order, the rest zero. An entry lives in its home bucket
// (low 32 bits of the hash mod B) or, when that was full, in the first later bucket
// (wrapping) that was not full. Counts above 42 read as 42 and are written back as 42.
//
// A cycle has no lock: its owner holds the cycle lock or owns it alone. I/O results
// are NULL or a new error stack owned by the caller. Misuse (a NULL cycle, cluster 0,
// a bad sift method or strength, a run larger than its buffer) is an assertion of
// module "sq_cycle".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "index/sq_index_types.h"

struct array_t;
struct errstack_t;
struct log_t;
struct sq_blob_budget_t;
struct sq_settings;
struct sq_statistics_t;
struct tl_buffered_disk_array_t;
struct tl_disk_array_t;
struct tl_random_t;

constexpr uint32_t SQ_CYCLE_BUCKET_SIZE = 512;
constexpr uint32_t SQ_CYCLE_BUCKET_ENTRIES = 42;
constexpr uint32_t SQ_CYCLE_SLOT_SIZE = 12;
constexpr uint32_t SQ_CYCLE_SLOT_OFFSET = 8;  // slot j at 8 + 12 j of its bucket
constexpr uint32_t SQ_CYCLE_NOT_FOUND = 0xFFFFFFFF;

constexpr uint32_t SQ_CYCLE_BUFFER_MAGIC1 = 0xB1AC08D3;
constexpr uint32_t SQ_CYCLE_BUFFER_MAGIC2 = 0xDD454E73;
constexpr uint32_t SQ_CYCLE_BUFFER_DEAD1 = 0x4E53F72C;
constexpr uint32_t SQ_CYCLE_BUFFER_DEAD2 = 0x22BAB18C;

// The image: the header; the buckets follow it in the same block.
struct sq_cycle_t {
    uint8_t header[SQ_CYCLE_BUCKET_SIZE];
};

// A run of cycles for bulk reads and writes ("cycle buffer" in the registry).
struct sq_cycle_buffer_t {
    uint32_t magic1;
    uint64_t cycle_bytes;  // (B + 1) x 512
    uint64_t capacity;     // cycles
    uint8_t *data;         // capacity x cycle_bytes, zero-filled, 512-aligned
    uint32_t magic2;
};

// ---- Geometry from the settings (IndexCycleSize_) ---------------------------------
uint32_t sq_cycle_bucket_count_from_settings(const sq_settings *settings);
uint64_t sq_cycle_capacity_from_settings(const sq_settings *settings);  // B x 42
uint64_t sq_cycle_get_size(const sq_settings *settings);               // (B + 1) x 512
// Home bucket of `hash` among `buckets` buckets.
inline uint32_t sq_cycle_home_of(uint32_t buckets, uint64_t hash) {
    return static_cast<uint32_t>(hash & 0xFFFFFFFFu) % buckets;
}
uint32_t sq_cycle_home_bucket_from_settings(const sq_settings *settings, uint64_t hash);
// (IndexCycleMinSplitThreshold_ + IndexCycleMaxSplitThreshold_) x 0.375 / 100.
double sq_cycle_expected_fullness(const sq_settings *settings);
// True when bits 32 to 39 of `hash` AND `frequency_mask` AND 0xFF are not zero.
bool sq_cycle_hash_is_skipped(uint64_t frequency_mask, uint64_t hash);

// ---- Life --------------------------------------------------------------------------
// A new zeroed cycle of the configured size with its header set (the caller's,
// `sq_cycle_destroy`); registers the metrics "index cycle read" and "index cycle write".
sq_cycle_t *sq_cycle_create(const sq_settings *settings, uint32_t number, uint32_t mask_bits, uint64_t prefix);
// A new zeroed image of `buckets` buckets (compact cycles keep their entries in such
// an image sized to the entry count); the caller's.
sq_cycle_t *sq_cycle_create_buckets(uint32_t buckets, uint32_t number, uint32_t mask_bits, uint64_t prefix);
// Zero-fills the whole image and sets the header ("Cycle is NULL!" for NULL).
void sq_cycle_reset(sq_cycle_t *cycle, const sq_settings *settings, uint32_t number, uint32_t mask_bits,
                    uint64_t prefix);
void sq_cycle_destroy(sq_cycle_t *cycle);
// Copies the source image over the target's (B + 1) x 512 bytes.
void sq_cycle_copy(sq_cycle_t *target, const sq_cycle_t *source);
// The repair a read applies: number = `number`, mask bits clamped to 32, B from the
// settings, prefix cut to the mask bits; every bucket count above 42 becomes 42 and the
// slots past each count are zeroed.
void sq_cycle_fix_header(const sq_settings *settings, sq_cycle_t *cycle, uint32_t number);

// ---- Header and buckets --------------------------------------------------------------
uint32_t sq_cycle_get_number(const sq_cycle_t *cycle);
void sq_cycle_set_number(sq_cycle_t *cycle, uint32_t number);
uint32_t sq_cycle_get_mask_bits(const sq_cycle_t *cycle);
void sq_cycle_set_mask_bits(sq_cycle_t *cycle, uint32_t bits);
uint64_t sq_cycle_get_prefix(const sq_cycle_t *cycle);
void sq_cycle_set_prefix(sq_cycle_t *cycle, uint64_t prefix);
uint32_t sq_cycle_get_bucket_count(const sq_cycle_t *cycle);
uint64_t sq_cycle_get_capacity(const sq_cycle_t *cycle);
uint8_t *sq_cycle_get_bucket(sq_cycle_t *cycle, uint32_t k);
const uint8_t *sq_cycle_get_bucket_const(const sq_cycle_t *cycle, uint32_t k);
uint32_t sq_cycle_home_bucket(const sq_cycle_t *cycle, uint64_t hash);
uint32_t sq_cycle_next_bucket(const sq_cycle_t *cycle, uint32_t k);
// Sum of the clamped bucket counts.
uint64_t sq_cycle_get_entry_count(const sq_cycle_t *cycle);

// ---- One bucket ------------------------------------------------------------------------
// The count, clamped to 42.
uint32_t sq_cycle_bucket_get_count(const uint8_t *bucket);
bool sq_cycle_bucket_is_full(const uint8_t *bucket);
sq_index_entry_t sq_cycle_bucket_get_entry(const uint8_t *bucket, uint32_t slot);
void sq_cycle_bucket_set_entry(uint8_t *bucket, uint32_t slot, uint64_t hash, uint32_t cluster);
// Clamps a count above 42 to 42 (written back) and zeroes the slots past the count.
void sq_cycle_bucket_normalise(uint8_t *bucket);
// Appends the pair; a full bucket has slot 0 overwritten (Debug "Adding entry to full
// index bucket. Clobbering old entry."). `log` may be NULL.
void sq_cycle_bucket_add(uint8_t *bucket, log_t *log, uint32_t cluster, uint64_t hash);
// Removes the first used slot equal to the pair, moving later slots down; false when
// absent (Debug "Error deleting cycle entry, entry is missing." when `report`).
bool sq_cycle_bucket_remove(uint8_t *bucket, log_t *log, uint32_t cluster, uint64_t hash, bool report);
// Moves slot `slot` behind the other used entries.
void sq_cycle_bucket_move_to_end(uint8_t *bucket, uint32_t slot);
// First used slot of bucket `i` whose home lies outside the cyclic range (g + 1) mod B
// .. i; -1 when none.
int sq_cycle_bucket_find_movable(const sq_cycle_t *cycle, const uint8_t *bucket, uint32_t i, uint32_t g);

// ---- Entries ---------------------------------------------------------------------------
// Inserts by probing; a completely full cycle has slot 0 of the home bucket replaced.
void sq_cycle_insert(sq_cycle_t *cycle, log_t *log, uint32_t cluster, uint64_t hash);
void sq_cycle_insert_many(sq_cycle_t *cycle, log_t *log, const sq_index_entry_t *entries, uwide count);
// Bucket holding the pair, or SQ_CYCLE_NOT_FOUND.
uint32_t sq_cycle_find_entry(const sq_cycle_t *cycle, uint32_t cluster, uint64_t hash);
// A new array (the caller's) of the u32 clusters stored under `hash`, in probe order.
array_t *sq_cycle_lookup(const sq_cycle_t *cycle, uint64_t hash);
// Removes the pair and shifts back the entries whose probe chain passed it; false when
// absent (Debug message when `report`).
bool sq_cycle_delete(sq_cycle_t *cycle, log_t *log, uint32_t cluster, uint64_t hash, bool report);
uwide sq_cycle_delete_many(sq_cycle_t *cycle, log_t *log, const sq_index_entry_t *entries, uwide count, bool report);
// Lays the entries out afresh; returns their number.
uint64_t sq_cycle_rehash(sq_cycle_t *cycle, log_t *log, const sq_settings *settings);
// Thins the cycle by IndexSiftMethod_ and IndexSiftStrength_; returns the number of
// entries removed. `*lossy` tells whether entries that pass the frequency test went.
uint64_t sq_cycle_sift(sq_cycle_t *cycle, log_t *log, const sq_settings *settings, tl_random_t *random, bool *lossy);
// Makes `first` hold the entries of both cycles, sifting while their total exceeds
// `threshold` (which must be below the capacity: "Invalid split threshold!").
void sq_cycle_merge(sq_cycle_t *first, sq_cycle_t *second, log_t *log, const sq_settings *settings,
                    tl_random_t *random, uint64_t threshold, bool *lossy);

// ---- I/O on the index data array ---------------------------------------------------------
// Reads block `number` into `cycle` and repairs the header (`sq_cycle_fix_header`). A
// short read inside the data logs Warning "Index file appears to have been truncated.".
[[nodiscard]] errstack_t *sq_cycle_read(tl_disk_array_t *array, log_t *log, sq_statistics_t *stats,
                                        const sq_settings *settings, sq_cycle_t *cycle, uint32_t number);
// Writes the cycle to the block of its own number; SQ_STAT_DISK grows by the growth.
[[nodiscard]] errstack_t *sq_cycle_write(tl_disk_array_t *array, log_t *log, sq_statistics_t *stats,
                                         const sq_cycle_t *cycle);
// Reads bucket `k` of cycle `number` into `bucket` (512 bytes), normalised, charging one
// "IndexBucketReads" to `budget` (may be NULL).
[[nodiscard]] errstack_t *sq_cycle_read_bucket(tl_disk_array_t *array, log_t *log, sq_statistics_t *stats,
                                               sq_blob_budget_t *budget, uint8_t *bucket, uint32_t number,
                                               uint32_t k);
[[nodiscard]] errstack_t *sq_cycle_write_bucket(tl_disk_array_t *array, log_t *log, sq_statistics_t *stats,
                                                const uint8_t *bucket, uint32_t number, uint32_t k);
// `count` consecutive cycles from `first` through a buffered view, into / from the buffer.
[[nodiscard]] errstack_t *sq_cycle_read_run(tl_buffered_disk_array_t *view, log_t *log, sq_statistics_t *stats,
                                            const sq_settings *settings, sq_cycle_buffer_t *buffer, uint32_t first,
                                            uint32_t count);
[[nodiscard]] errstack_t *sq_cycle_write_run(tl_buffered_disk_array_t *view, log_t *log, sq_statistics_t *stats,
                                             sq_cycle_buffer_t *buffer, uint32_t first, uint32_t count);
// Writes the buffer's first `count` cycles one by one in ascending cycle number.
[[nodiscard]] errstack_t *sq_cycle_write_sorted(tl_disk_array_t *array, log_t *log, sq_statistics_t *stats,
                                                sq_cycle_buffer_t *buffer, uint64_t count);

// ---- Cycle buffers -----------------------------------------------------------------------
// A zero-filled buffer of `count` cycles in `*out`; out of memory is code 10008 with
// `reference` and `*out` NULL.
[[nodiscard]] errstack_t *sq_cycle_buffer_create(log_t *log, const char *reference, const sq_settings *settings,
                                                 uint64_t count, sq_cycle_buffer_t **out);
// Cycle `i`; asserts "Request for cycle at index %llu, but buffer only has room for %llu.".
sq_cycle_t *sq_cycle_buffer_get(sq_cycle_buffer_t *buffer, uint64_t i);
void sq_cycle_buffer_destroy(sq_cycle_buffer_t *buffer);
// Asserts "Cycle buffer is NULL.", "Cycle buffer magic 1.", "Cycle buffer magic 2.",
// "Cycle buffer has no buffer." in this order.
void sq_cycle_buffer_check(const sq_cycle_buffer_t *buffer);
