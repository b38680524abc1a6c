// The huge pool ("huge pool"): large I/O buffers of the library. With a pool size
// set, the first request reserves one region of that size from huge-page memory and
// later buffers are runs of 4,096-byte frames of a slab over it; when the pool is off,
// too small or cannot be reserved, buffers are 4,096-byte-aligned heap blocks. This
// platform has no huge-page memory, so the first request within a non-zero size
// switches the pool off for good.
//
// One pool per process (start-up stage 14). Every operation takes the mutex "Huge
// Pool Mutex" around slab work; any thread. Misuse is an assertion of module
// "mem_huge_pool".
#pragma once

#include <cstdint>

#include "base/tl_types.h"
#include "threads/tl_mutex.h"

struct errstack_t;
struct mem_slab_t;

constexpr uint32_t MEM_HUGE_POOL_MAGIC1 = 0xFBFF585B;
constexpr uint32_t MEM_HUGE_POOL_MAGIC2 = 0xA82EF6A0;
constexpr uint32_t MEM_HUGE_POOL_DEAD1 = 0x0400A7A4;
constexpr uint32_t MEM_HUGE_POOL_DEAD2 = 0x57D1095F;
constexpr uwide MEM_HUGE_POOL_FRAME_SIZE = 4096;

struct mem_huge_pool_t {
    uint32_t magic1;
    tl_mutex_t mutex;   // "Huge Pool Mutex"
    mem_slab_t *slab;   // over the reserved region; NULL until reserved
    uint64_t size;      // pool size in bytes, 0 = off
    uint8_t warned;     // the over-size warning was written
    uint32_t magic2;
};

// Creates the pool (off). False, with nothing kept, when its mutex cannot be made.
// Asserts "Huge pool already initialised." when it exists.
bool mem_huge_pool_initialise();
// Destroys the slab and frees its region when one exists, then the pool.
void mem_huge_pool_finalise();
// True between initialise and finalise.
bool mem_huge_pool_is_initialised();

// Sets the pool size, then the huge-page limit to the same value; that call's error
// stack or NULL.
[[nodiscard]] errstack_t *mem_huge_pool_set_size(uint64_t bytes);
uint64_t mem_huge_pool_get_size();

// A pool block of at least `bytes`, or NULL (pool off, too small, not reservable or
// no free run). The first request larger than the pool writes a warning once.
void *mem_huge_pool_try_alloc(uwide bytes);
// The pool block, else a 4,096-byte-aligned heap block (never fails).
void *mem_huge_pool_alloc(uwide bytes);
// The pool block, else a 4,096-byte-aligned heap block or NULL.
void *mem_huge_pool_try_alloc_aligned(uwide bytes);
// Returns a block of either kind. NULL is ignored.
void mem_huge_pool_free(void *block);
// True when the block lies in the pool's region.
bool mem_huge_pool_owns(const void *block);
// The slab allocation's size for a pool block, else the aligned block's size.
uwide mem_huge_pool_block_size(const void *block);

// The slab's figures under the mutex; 0 without a slab.
uwide mem_huge_pool_free_frames();
uwide mem_huge_pool_frame_count();
uwide mem_huge_pool_used_frames();
