/*
 * Divides a caller's memory region into equal frames and hands out contiguous runs of them. Two
 * structures work in step: a bitmap with one bit per frame says what is taken, and a hash table
 * maps a run's first frame index to its length, so a free needs only the address. Allocation finds
 * a gap in the bitmap, marks it and records the length; free looks the length up, clears the bits
 * and zeroes the entry, while a counter follows the set bits. No mutex is taken here, so callers
 * must serialise their changes. The region stays the caller's and must outlive the slab.
 */
#include "memory/mem_slab.h"

#include "base/assertion.h"
#include "bits/tl_bitmap.h"
#include "containers/hash_table.h"
#include "memory/block.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "mem_slab";

namespace {

// Inverting the live values guarantees that a destroyed record matches neither magic word.
constexpr uint32_t kDead1 = ~MEM_SLAB_MAGIC1;
constexpr uint32_t kDead2 = ~MEM_SLAB_MAGIC2;

// Asserts each condition and also returns the outcome, so callers still back out with 0 or NULL if
// a failed assertion returns.
bool light_check(const mem_slab_t *slab) {
    TL_ASSERT(slab != nullptr, "Is NULL.");
    if (slab == nullptr)
        return false;
    TL_ASSERT(slab->magic1 == MEM_SLAB_MAGIC1, "MAG1.");
    TL_ASSERT(slab->magic2 == MEM_SLAB_MAGIC2, "MAG2.");
    return slab->magic1 == MEM_SLAB_MAGIC1 && slab->magic2 == MEM_SLAB_MAGIC2;
}

bool inside(const mem_slab_t *slab, const void *address) {
    auto *p = static_cast<const uint8_t *>(address);
    // The lower bound is tested first, because a negative difference would turn into a huge
    // unsigned one. The range covers the whole region, including a tail too short for a frame:
    // 10,000 bytes in 4,096-byte frames give 2 frames, and offset 9,000 is inside but maps to
    // index 2, where no run is ever recorded.
    return p >= slab->region && static_cast<uwide>(p - slab->region) < slab->region_size;
}

uwide frame_index(const mem_slab_t *slab, const void *address) {
    // Rounds down, so an address anywhere in a frame gives that frame's index: offset 5,000 with
    // 4,096-byte frames is frame 1. The address must already have passed the range test.
    return static_cast<uwide>(static_cast<const uint8_t *>(address) - slab->region) / slab->frame_size;
}

// First fit: the lowest start of n clear bits. Each probe is bounded by n, so a
// mostly free slab is not scanned to its end for the run's length.
bool find_free_run(const mem_slab_t *slab, uwide n, uwide *first) {
    const uwide count = slab->frame_count;
    uwide position = 0;
    // Example with 8 frames, of which 0, 1 and 4 are used, and n = 3: the first clear bit is 2,
    // the probe of frames 3 and 4 hits 4, and the search resumes at 5. Frames 5 to 7 are clear, so
    // the answer is 5.
    while (position < count && count - position >= n) {
        uwide start = 0;
        if (!tl_bitmap_find_next(slab->used, false, position, count - position, &start) || count - start < n)
            return false;
        uwide taken = 0;
        // A single frame needs no probe, which would have length 0.
        if (n == 1 || !tl_bitmap_find_next(slab->used, true, start + 1, n - 1, &taken)) {
            *first = start;
            return true;
        }
        // No run of n can start between the failed start and the used frame, so the search skips
        // past it.
        position = taken + 1;
    }
    return false;
}

// Length of the run recorded at `index`; 0 when none is recorded or it was freed.
uwide recorded_run(const mem_slab_t *slab, uwide index) {
    const auto *length = static_cast<const uwide *>(hash_table_find(slab->runs, &index));
    return length != nullptr ? *length : 0;
}

}  // namespace

mem_slab_t *mem_slab_create(void *region, uwide region_size, uwide frame_size) {
    TL_ASSERT(frame_size != 0, "Frame size 0.");
    TL_ASSERT(region != nullptr || region_size == 0, "Region is NULL.");
    uwide frame_count = frame_size != 0 ? region_size / frame_size : 0;
    TL_ASSERT(frame_count != 0, "Frame count invalid.");
    // Repeats the asserted conditions, so that bad arguments yield NULL before anything is
    // allocated even if an assertion returns.
    if (frame_count == 0 || region == nullptr)
        return nullptr;

    auto *slab = static_cast<mem_slab_t *>(mem_alloc(sizeof(mem_slab_t)));
    slab->magic1 = MEM_SLAB_MAGIC1;
    slab->region = static_cast<uint8_t *>(region);
    slab->region_size = region_size;
    slab->frame_size = frame_size;
    slab->used = tl_bitmap_create(frame_count);
    slab->frame_count = frame_count;
    slab->used_frames = 0;
    // Keys are frame indexes, so the table never holds more than frame_count entries.
    slab->runs = hash_table_create(HASH_TABLE_LINEAR, frame_count, sizeof(uwide), sizeof(uwide));
    slab->magic2 = MEM_SLAB_MAGIC2;
    // The full check counts the bitmap against a used count of 0, which confirms that the new
    // bitmap starts clear.
    mem_slab_check(slab, TL_CHECK_FULL);
    return slab;
}

mem_slab_t *mem_slab_create_on_block(const block_t *block, uwide frame_size) {
    block_check(block);
    return mem_slab_create(block_address(block), block_length(block), frame_size);
}

void *mem_slab_alloc_frames(mem_slab_t *slab, uwide n) {
    if (!light_check(slab))
        return nullptr;
    TL_ASSERT(n != 0, "Zero frames requested.");
    // A quick refusal that does not promise success: with every other one of 8 frames used, 4 are
    // free and n = 2 passes here, yet no two adjoin and the search below fails.
    if (n == 0 || n > slab->frame_count - slab->used_frames)
        return nullptr;
    uwide first = 0;
    if (!find_free_run(slab, n, &first))
        return nullptr;
    tl_bitmap_set_range(slab->used, first, n);
    slab->used_frames += n;
    hash_table_insert(slab->runs, &first, &n);  // replaces a run freed earlier at this frame
    return slab->region + first * slab->frame_size;
}

void *mem_slab_alloc(mem_slab_t *slab, uwide bytes) {
    if (!light_check(slab))
        return nullptr;
    // Rounds up by quotient and remainder, since adding frame size minus one first could overflow
    // for huge requests. With 4,096-byte frames, 4,096 bytes take 1 frame and 4,097 take 2; 0
    // bytes give 0 frames, which the next call asserts on.
    uwide frames = bytes / slab->frame_size + (bytes % slab->frame_size != 0 ? 1 : 0);
    return mem_slab_alloc_frames(slab, frames);
}

uwide mem_slab_free(mem_slab_t *slab, void *address) {
    if (!light_check(slab))
        return 0;
    TL_ASSERT(inside(slab, address), "Invalid slab frame: %p.", address);
    if (!inside(slab, address))
        return 0;
    uwide index = frame_index(slab, address);
    // Points at the length inside the table, so it can be zeroed in place; nothing may be inserted
    // or removed until that is done.
    auto *length = static_cast<uwide *>(hash_table_find(slab->runs, &index));
    TL_ASSERT(length != nullptr, "Frame not found.");
    if (length == nullptr)
        return 0;
    uwide n = *length;
    // A freed run keeps its entry with length 0, so a second free, or an address in
    // a frame where a run once started but that now belongs to another run, fails
    // here instead of freeing someone else's frames.
    bool allocated = n != 0 && tl_bitmap_count_set_range(slab->used, index, n) == n;
    TL_ASSERT(allocated, "Frame not allocated.");
    if (!allocated)
        return 0;
    tl_bitmap_clear_range(slab->used, index, n);
    slab->used_frames -= n;
    *length = 0;
    return n;
}

uwide mem_slab_allocation_size(const mem_slab_t *slab, const void *address) {
    if (!light_check(slab))
        return 0;
    TL_ASSERT(inside(slab, address), "Invalid slab frame: %p.", address);
    if (!inside(slab, address))
        return 0;
    // Only an address in a run's first frame finds a length. A later frame of the run has no live
    // entry and asserts, as does a run already freed.
    uwide n = recorded_run(slab, frame_index(slab, address));
    TL_ASSERT(n != 0, "Frame not found.");
    return n * slab->frame_size;
}

bool mem_slab_contains(const mem_slab_t *slab, const void *address) {
    return light_check(slab) && inside(slab, address);
}

void *mem_slab_next_allocated(const mem_slab_t *slab, const void *address) {
    if (!light_check(slab))
        return nullptr;
    uwide start = 0;
    if (address != nullptr) {
        TL_ASSERT(inside(slab, address), "Invalid slab frame: %p.", address);
        if (!inside(slab, address))
            return nullptr;
        // Steps by frame, not by run: a run of 3 frames at index 2 is reported as frames 2, 3 and
        // 4 in turn.
        start = frame_index(slab, address) + 1;
    }
    if (start >= slab->frame_count)
        return nullptr;
    uwide next = 0;
    if (!tl_bitmap_find_next(slab->used, true, start, slab->frame_count - start, &next))
        return nullptr;
    return slab->region + next * slab->frame_size;
}

uwide mem_slab_region_size(const mem_slab_t *slab) { return light_check(slab) ? slab->region_size : 0; }
uwide mem_slab_frame_size(const mem_slab_t *slab) { return light_check(slab) ? slab->frame_size : 0; }
uwide mem_slab_frame_count(const mem_slab_t *slab) { return light_check(slab) ? slab->frame_count : 0; }
uwide mem_slab_used_frames(const mem_slab_t *slab) { return light_check(slab) ? slab->used_frames : 0; }
uwide mem_slab_free_frames(const mem_slab_t *slab) {
    return light_check(slab) ? slab->frame_count - slab->used_frames : 0;
}

void mem_slab_check(const mem_slab_t *slab, uint32_t check_strength) {
    if (!light_check(slab) || check_strength == TL_CHECK_LIGHT)
        return;
    // Walks the whole bitmap, so the cost grows with the frame count; the light strength stops
    // after the magic words.
    uwide counted = tl_bitmap_count_set(slab->used);
    TL_ASSERT(counted == slab->used_frames, "Allocated frame count is wrong: %llu vs. %llu.",
              static_cast<unsigned long long>(counted), static_cast<unsigned long long>(slab->used_frames));
}

void mem_slab_destroy(mem_slab_t *slab, block_t *block) {
    mem_slab_check(slab, TL_CHECK_FULL);
    if (slab == nullptr)
        return;
    // Frames still in use would leave their holders with memory that the caller may now reuse or
    // free.
    TL_ASSERT(slab->used_frames == 0, "Destroying slab with %llu allocated frame(s).",
              static_cast<unsigned long long>(slab->used_frames));
    tl_bitmap_destroy(slab->used);
    hash_table_destroy(slab->runs);
    if (block != nullptr)
        block_init(block, slab->region, slab->region_size);
    // The region is not freed here: a given block has just received its address and length, and
    // without one the caller must have kept them, as the record is about to go.
    slab->magic1 = kDead1;
    slab->magic2 = kDead2;
    mem_free(slab);
}
