// Memory cache: hands out single fixed-size frames from any number of caller
// regions ("slabs"), each with a free list threaded through its free frames.
//
// Regions can be added while the cache is in use and removed once empty; the cache
// never owns them. The bookkeeping lives in the free frames themselves: a free
// frame's first 8 bytes link to the next free frame of its slab (0 for the last);
// a frame handed out has its first 8 bytes set to the slab's frame area start minus
// one until its user overwrites them. No lock: the user serialises all calls.
// Every operation first runs `mem_cache_check` (module "mem_cache").
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;

constexpr uint32_t MEM_CACHE_MAGIC1 = 0x5CE33457;
constexpr uint32_t MEM_CACHE_MAGIC2 = 0xBB3CBEA2;
constexpr uint32_t MEM_CACHE_DEAD1 = 0xA31CCBA8;
constexpr uint32_t MEM_CACHE_DEAD2 = 0x44C3415D;
constexpr uint32_t MEM_CACHE_SLAB_MAGIC1 = 0xBC1DA946;
constexpr uint32_t MEM_CACHE_SLAB_MAGIC2 = 0xEA6D695A;

// One region of a cache (64 bytes, stored by value in the cache's array).
struct mem_cache_slab_t {
    uint32_t magic1;
    uint8_t *region;      // as given by the caller
    uint8_t *frames;      // frame area start: region rounded up to a multiple of 8
    uint8_t *free_head;   // first free frame, NULL when none
    uwide region_length;
    uwide frame_count;    // (region end - frames) / frame size
    uwide used_frames;
    uint32_t magic2;
};

struct mem_cache_t {
    uint32_t magic1;
    uwide frame_size;           // the requested size rounded up to a multiple of 8
    array_t *slabs;             // mem_cache_slab_t by value
    mem_cache_slab_t *current;  // slab the next frame comes from; NULL when all are full
    uint32_t magic2;
};

// Asserts "Is NULL.", "MAG1.", "MAG2.", "Slabs array is NULL."; slab records with
// "Is NULL.", "Mag1", "Mag2", "Slab data is NULL.".
void mem_cache_check(const mem_cache_t *cache);

// A new empty cache owned by the caller. Asserts "Frame size is too small." when the
// size rounded up to a multiple of 8 is below 8.
mem_cache_t *mem_cache_create(uwide frame_size);
// Asserts "Destroying cache with %llu allocated slab(s)." while any slab remains.
void mem_cache_destroy(mem_cache_t *cache);

// Region bytes that hold `n` frames at any alignment: n * frame size + 7.
uwide mem_cache_slab_bytes_for(const mem_cache_t *cache, uwide n);
// Adds [region, region + length) as a slab with all its frames free. Asserts "Slab
// already added." and "No frames can be stored on this slab.".
void mem_cache_add_slab(mem_cache_t *cache, void *region, uwide length);
// Removes the first slab without used frames and returns its region (the caller
// frees it), or NULL when every slab is in use; either way then selects the current
// slab afresh (the first with a free frame).
void *mem_cache_remove_empty_slab(mem_cache_t *cache);

// A free frame, or NULL when no slab has one.
void *mem_cache_get(mem_cache_t *cache);
// Returns a frame. Asserts "Invalid slab frame: %p." when no slab's frame area holds
// it or the address is not on a frame boundary, and "Frame not handed out: %p." for
// a frame of a slab with no used frames or the slab's first free frame (a double put).
void mem_cache_put(mem_cache_t *cache, void *frame);

// True when `address` lies in some slab's frame area on a frame boundary.
bool mem_cache_is_frame(const mem_cache_t *cache, const void *address);
// The next frame in use after `frame` (the first for NULL), slabs in array order and
// frames in address order; NULL when none. A frame whose first word is 0 or points
// into its slab's frame area counts as free only when its slab's free list holds it.
// Asserts "Invalid slab frame: %p." when no slab holds `frame`.
void *mem_cache_next_used(const mem_cache_t *cache, const void *frame);
// The slab record whose frame area holds `frame` and (when given) its index, or NULL.
// The record is valid until the next add or remove.
mem_cache_slab_t *mem_cache_find_slab(const mem_cache_t *cache, const void *frame, uwide *index);

uwide mem_cache_frame_size(const mem_cache_t *cache);
uwide mem_cache_frame_count(const mem_cache_t *cache);  // over all slabs
uwide mem_cache_slab_count(const mem_cache_t *cache);
uwide mem_cache_free_frames(const mem_cache_t *cache);
uwide mem_cache_used_frames(const mem_cache_t *cache);
uwide mem_cache_total_bytes(const mem_cache_t *cache);  // sum of region lengths
