// Slab allocator: hands out runs of one or more contiguous fixed-size frames from
// one caller-supplied region, first fit, without touching the heap per allocation.
//
// Used frames are tracked in a bitmap (one bit per frame) and each run's length in
// a hash table made at creation (first frame index -> frame count). The slab borrows
// the region and never frees it; a remainder at the end of the region smaller than
// a frame is never used. The slab has no lock: its user serialises all calls.
// Every operation first asserts "Is NULL.", "MAG1.", "MAG2." (module "mem_slab").
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct tl_bitmap_t;
struct hash_table_t;
struct block_t;

constexpr uint32_t MEM_SLAB_MAGIC1 = 0x669691F3;
constexpr uint32_t MEM_SLAB_MAGIC2 = 0xCEBE578E;

struct mem_slab_t {
    uint32_t magic1;
    uint8_t *region;       // borrowed
    uwide region_size;     // bytes
    uwide frame_size;      // bytes
    tl_bitmap_t *used;     // bit set: frame allocated
    uwide frame_count;     // region_size / frame_size
    uwide used_frames;
    hash_table_t *runs;    // linear probing; first frame index -> run length
    uint32_t magic2;
};

// A new slab over [region, region + region_size), owned by the caller. Asserts
// "Frame size 0." and "Frame count invalid." (the region holds no whole frame).
mem_slab_t *mem_slab_create(void *region, uwide region_size, uwide frame_size);
// The same over the block's bytes.
mem_slab_t *mem_slab_create_on_block(const block_t *block, uwide frame_size);

// Address of the lowest run of `n` contiguous free frames, now allocated, or NULL
// when there is none. Asserts "Zero frames requested." for n = 0.
void *mem_slab_alloc_frames(mem_slab_t *slab, uwide n);
// The same for the frames that hold `bytes` (rounded up; 0 asserts as above).
void *mem_slab_alloc(mem_slab_t *slab, uwide bytes);
// Frees the run whose first frame holds `address` (any address inside that frame)
// and returns its frame count. Asserts "Invalid slab frame: %p." (outside the
// region), "Frame not found." (no run ever started at that frame) and "Frame not
// allocated." (the run there was freed, e.g. a double free, or is not wholly
// allocated).
uwide mem_slab_free(mem_slab_t *slab, void *address);
// Bytes of the allocated run starting at the frame holding `address`. Asserts
// "Invalid slab frame: %p." and "Frame not found." (no allocated run starts there).
uwide mem_slab_allocation_size(const mem_slab_t *slab, const void *address);
// True when `address` lies inside the region.
bool mem_slab_contains(const mem_slab_t *slab, const void *address);
// The next allocated frame after the one holding `address` (from frame 0 for NULL),
// frame by frame, or NULL. Asserts "Invalid slab frame: %p." outside the region.
void *mem_slab_next_allocated(const mem_slab_t *slab, const void *address);

uwide mem_slab_region_size(const mem_slab_t *slab);
uwide mem_slab_frame_size(const mem_slab_t *slab);
uwide mem_slab_frame_count(const mem_slab_t *slab);
uwide mem_slab_used_frames(const mem_slab_t *slab);
uwide mem_slab_free_frames(const mem_slab_t *slab);

// Above TL_CHECK_LIGHT also asserts "Allocated frame count is wrong: %llu vs. %llu."
// when the bitmap's set bits differ from the used count.
void mem_slab_check(const mem_slab_t *slab, uint32_t check_strength);
// Full check; asserts "Destroying slab with %llu allocated frame(s)." while frames
// are allocated. Frees the slab's bookkeeping; when `block` is given it receives the
// region (address, size). The caller frees the region.
void mem_slab_destroy(mem_slab_t *slab, block_t *block);
