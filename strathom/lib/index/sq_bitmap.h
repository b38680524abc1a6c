// Mask bitmap: the Bloom-style filter of a Hybrid index cycle. Every partial hash
// indexed in the cycle sets a fixed number of bits (setting BitmapSetBitCount_) chosen
// from the low 28 bits of its low half; a lookup whose bits are not all set knows that
// the hash is not in the cycle. The bits are one plain byte array (most significant
// bit first) or, with a bitmap compression function, 1 to 16 runs held as compressible
// bitmaps, a key's run being its top four bits modulo the run count.
//
// A bitmap belongs to one cycle and is used under that cycle's lock. All failures are
// assertions of module "sq_bitmap" (bad settings or misuse); the only condition that is
// reported and survived is a run that does not compress (a Warning).
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct bitmap_t;
struct log_t;
struct sq_cycle_t;
struct sq_settings;

constexpr uint32_t SQ_BITMAP_MAGIC1 = 0xE24943FA;
constexpr uint32_t SQ_BITMAP_MAGIC2 = 0xD23C831A;
constexpr uint32_t SQ_BITMAP_DEAD1 = 0x1DB6BC05;
constexpr uint32_t SQ_BITMAP_DEAD2 = 0x2DC37CE5;
// Bytes counted beside the data in `sq_bitmap_memory_size`.
constexpr uwide SQ_BITMAP_OVERHEAD = 32;

// Embedded in its owner. Fields belong to this module.
struct sq_bitmap_t {
    uint32_t magic1;
    uint32_t bits_per_run;
    uint32_t compression;  // 0 plain, else a bitmap code (1 RLC, 2 Tanaka)
    uint8_t *bytes;        // plain form: bits_per_run / 8 bytes
    bitmap_t *runs;        // compressed form: run_count compressible bitmaps
    uint16_t run_count;
    uint16_t set_bit_count;
    uint32_t magic2;
};

// Bytes of the bitmap of a cycle whose split threshold is `threshold` entries: grows
// linearly with the threshold, averaging BitmapSize_ over the split range; 0 when
// BitmapSize_ is 0 (no bitmap).
uint64_t sq_bitmap_get_size(const sq_settings *settings, uint64_t threshold);
// Initialises `bitmap` (caller storage, all bits clear) and returns the run count.
// Asserts "Bits per run is zero.", "Bad run count." (a plain bitmap of several runs)
// and "SQ_INDEX_MASK_RUN_BITS too small for run count.".
uint32_t sq_bitmap_create(sq_bitmap_t *bitmap, const sq_settings *settings, uint64_t threshold);
// Frees the data and stamps the dead magics.
void sq_bitmap_destroy(sq_bitmap_t *bitmap);
// Asserts "Mask bitmap is NULL.", "Mask bitmap mag1.", "Mask bitmap mag2.".
void sq_bitmap_check(const sq_bitmap_t *bitmap);
// Clears every bit (compressed runs start again uncompressed).
void sq_bitmap_clear(sq_bitmap_t *bitmap);
// Sets the bits of `key` (the low half of a partial hash).
void sq_bitmap_add(sq_bitmap_t *bitmap, uint32_t key);
// True when every bit of `key` is set: the hash may be in the cycle.
bool sq_bitmap_test(const sq_bitmap_t *bitmap, uint32_t key);
// Sets the bits of `key`; true when all were set already.
bool sq_bitmap_test_and_set(sq_bitmap_t *bitmap, uint32_t key);
// Rebuilds the bitmap from every used slot of `cycle`, then compresses each run
// (Warning "Couldn't compress bitmap run. Perhaps the index is too dense?" for a run
// that stays uncompressed). `log` may be NULL.
void sq_bitmap_load_cycle(sq_bitmap_t *bitmap, log_t *log, const sq_cycle_t *cycle);
// Bytes held: the data plus SQ_BITMAP_OVERHEAD.
uwide sq_bitmap_memory_size(const sq_bitmap_t *bitmap);
// The compressible bitmap of run `run`. Asserts "Bitmap is not compressed." and "Run
// number too high.".
bitmap_t *sq_bitmap_get_run(sq_bitmap_t *bitmap, uint32_t run);
// The bit positions of `key` in its run, `positions` holding room for the set-bit
// count; returns the run. For tests and diagnostics.
uint32_t sq_bitmap_positions(const sq_bitmap_t *bitmap, uint32_t key, uint32_t *positions);
