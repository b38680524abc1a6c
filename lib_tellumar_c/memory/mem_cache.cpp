/*
 * Hands out fixed-size frames from memory regions that the caller supplies and gets back. Each
 * region has a slab record in the cache's array, and its free frames form a linked list threaded
 * through their own first words. mem_cache_get takes from the slab in current, and mem_cache_put
 * finds the owning slab by address and pushes the frame back. current points into the array, so it
 * is chosen again after a record is added or removed. Before mem_cache_destroy, each region must
 * be taken out with mem_cache_remove_empty_slab, which needs its frames returned first. No lock is
 * taken here.
 */
#include "memory/mem_cache.h"

#include <cstring>

#include "base/assertion.h"
#include "containers/array.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "mem_cache";

static_assert(sizeof(mem_cache_slab_t) == 64, "slab records are 64-byte array elements");

namespace {

constexpr uwide kAlign = 8;
// Bitwise complements, so a retired mark can never equal the live one.
constexpr uint32_t kSlabDead1 = ~MEM_CACHE_SLAB_MAGIC1;
constexpr uint32_t kSlabDead2 = ~MEM_CACHE_SLAB_MAGIC2;

// The first word of a frame: a free frame's link, or the handed-out mark.
uint8_t *link_of(const uint8_t *frame) {
    uint8_t *link;
    std::memcpy(&link, frame, sizeof link);
    return link;
}

void set_link(uint8_t *frame, uint8_t *link) { std::memcpy(frame, &link, sizeof link); }

// The answer turns on the region alone; the two magics are only asserted.
bool slab_check(const mem_cache_slab_t *slab) {
    TL_ASSERT(slab != nullptr, "Is NULL.");
    if (slab == nullptr)
        return false;
    TL_ASSERT(slab->magic1 == MEM_CACHE_SLAB_MAGIC1, "Mag1");
    TL_ASSERT(slab->magic2 == MEM_CACHE_SLAB_MAGIC2, "Mag2");
    TL_ASSERT(slab->region != nullptr, "Slab data is NULL.");
    return slab->region != nullptr;
}

// Repeats the tests of mem_cache_check as a result, so callers stop even when the assertion
// handler returns.
bool checked(const mem_cache_t *cache) {
    mem_cache_check(cache);
    return cache != nullptr && cache->magic1 == MEM_CACHE_MAGIC1 && cache->magic2 == MEM_CACHE_MAGIC2 &&
           cache->slabs != nullptr;
}

mem_cache_slab_t *slab_at(const mem_cache_t *cache, uwide i) {
    return static_cast<mem_cache_slab_t *>(array_get(cache->slabs, i));
}

uwide slab_count(const mem_cache_t *cache) { return array_get_length(cache->slabs); }

// The end of the last whole frame, not of the region. Left-over bytes behind it belong to no
// frame, so in_area rejects them.
uint8_t *area_end(const mem_cache_t *cache, const mem_cache_slab_t *slab) {
    return slab->frames + slab->frame_count * cache->frame_size;
}

bool in_area(const mem_cache_t *cache, const mem_cache_slab_t *slab, const void *address) {
    auto *p = static_cast<const uint8_t *>(address);
    return p >= slab->frames && p < area_end(cache, slab);
}

// The address must already be known to lie in the area; one below frames would turn into a huge
// unsigned offset.
bool on_boundary(const mem_cache_t *cache, const mem_cache_slab_t *slab, const void *address) {
    return static_cast<uwide>(static_cast<const uint8_t *>(address) - slab->frames) % cache->frame_size == 0;
}

// The first slab in array order with a free frame, else none.
void select_current(mem_cache_t *cache) {
    cache->current = nullptr;
    for (uwide i = 0; i < slab_count(cache); ++i) {
        mem_cache_slab_t *slab = slab_at(cache, i);
        if (slab_check(slab) && slab->free_head != nullptr) {
            cache->current = slab;
            return;
        }
    }
}

// Whether a frame of `slab` is in use: a first word that is neither 0 nor a link into
// the area means in use; otherwise the free list decides.
bool frame_in_use(const mem_cache_t *cache, const mem_cache_slab_t *slab, const uint8_t *frame) {
    // A frame's user may have stored 0 or a pointer into the area in the first word, so those
    // values prove nothing and the list must be searched. Any other value settles the question
    // without a walk.
    uint8_t *link = link_of(frame);
    if (link != nullptr && !in_area(cache, slab, link))
        return true;  // free frames only hold links inside the area, or 0
    // The list holds at most the slab's free frames; the bound keeps a list broken by
    // misuse (a double put deeper in the list makes a cycle) from hanging the walk.
    uwide steps = slab->frame_count - slab->used_frames;
    for (const uint8_t *free = slab->free_head; free != nullptr && steps != 0; free = link_of(free), --steps) {
        if (free == frame)
            return false;
    }
    return true;
}

}  // namespace

void mem_cache_check(const mem_cache_t *cache) {
    TL_ASSERT(cache != nullptr, "Is NULL.");
    if (cache == nullptr)
        return;
    TL_ASSERT(cache->magic1 == MEM_CACHE_MAGIC1, "MAG1.");
    TL_ASSERT(cache->magic2 == MEM_CACHE_MAGIC2, "MAG2.");
    TL_ASSERT(cache->slabs != nullptr, "Slabs array is NULL.");
}

mem_cache_t *mem_cache_create(uwide frame_size) {
    // Rounds up to a multiple of 8: 20 becomes 27 & ~7 = 24. This keeps consecutive frames
    // aligned, and the minimum of 8 leaves room for the link.
    uwide rounded = (frame_size + kAlign - 1) & ~(kAlign - 1);  // an absurd size wraps to 0 and fails below
    TL_ASSERT(rounded >= kAlign, "Frame size is too small.");
    if (rounded < kAlign)
        return nullptr;
    auto *cache = static_cast<mem_cache_t *>(mem_alloc(sizeof(mem_cache_t)));
    cache->magic1 = MEM_CACHE_MAGIC1;
    cache->frame_size = rounded;
    cache->slabs = array_create(sizeof(mem_cache_slab_t));
    cache->current = nullptr;
    cache->magic2 = MEM_CACHE_MAGIC2;
    return cache;
}

void mem_cache_destroy(mem_cache_t *cache) {
    if (!checked(cache))
        return;
    uwide slabs = slab_count(cache);
    // Slabs still attached hold regions that belong to the caller, so the cache is left intact
    // instead of losing track of them.
    TL_ASSERT(slabs == 0, "Destroying cache with %llu allocated slab(s).", static_cast<unsigned long long>(slabs));
    if (slabs != 0)
        return;
    array_destroy(cache->slabs);
    cache->slabs = nullptr;
    cache->current = nullptr;
    // Overwritten before the release so that a stale pointer fails the magic tests for as long as
    // the memory is not reused.
    cache->magic1 = MEM_CACHE_DEAD1;
    cache->magic2 = MEM_CACHE_DEAD2;
    mem_free(cache);
}

uwide mem_cache_slab_bytes_for(const mem_cache_t *cache, uwide n) {
    // The extra 7 bytes cover the worst start address. Ten frames of 24 ask for 247 bytes; a
    // region starting at remainder 1 skips 7 and still holds 240 / 24 = 10.
    return checked(cache) ? n * cache->frame_size + (kAlign - 1) : 0;
}

void mem_cache_add_slab(mem_cache_t *cache, void *region, uwide length) {
    if (!checked(cache))
        return;
    TL_ASSERT(region != nullptr, "Slab data is NULL.");
    if (region == nullptr)
        return;
    // Adding a region twice would put the same frames on two free lists and hand each of them out
    // twice.
    for (uwide i = 0; i < slab_count(cache); ++i) {
        const mem_cache_slab_t *slab = slab_at(cache, i);
        slab_check(slab);
        TL_ASSERT(slab->region != region, "Slab already added.");
        if (slab->region == region)
            return;
    }

    auto *start = static_cast<uint8_t *>(region);
    // Bytes up to the next multiple of 8: remainder 3 gives 5, and the outer modulo turns 8 into 0
    // for an aligned start. With length 100 and frames of 24 that leaves 95 / 24 = 3 frames.
    uwide skip = (kAlign - reinterpret_cast<uintptr_t>(start) % kAlign) % kAlign;
    uwide count = length > skip ? (length - skip) / cache->frame_size : 0;
    TL_ASSERT(count != 0, "No frames can be stored on this slab.");
    if (count == 0)
        return;

    mem_cache_slab_t slab{};
    slab.magic1 = MEM_CACHE_SLAB_MAGIC1;
    slab.region = start;
    slab.frames = start + skip;
    slab.free_head = slab.frames;
    slab.region_length = length;
    slab.frame_count = count;
    slab.used_frames = 0;
    slab.magic2 = MEM_CACHE_SLAB_MAGIC2;
    for (uwide i = 0; i < count; ++i) {  // lowest address first
        uint8_t *frame = slab.frames + i * cache->frame_size;
        set_link(frame, i + 1 < count ? frame + cache->frame_size : nullptr);
    }
    array_append(cache->slabs, &slab);  // may move the records: select again
    select_current(cache);
}

void *mem_cache_remove_empty_slab(mem_cache_t *cache) {
    if (!checked(cache))
        return nullptr;
    for (uwide i = 0; i < slab_count(cache); ++i) {
        mem_cache_slab_t *slab = slab_at(cache, i);
        if (!slab_check(slab) || slab->used_frames != 0)
            continue;
        // Read out before array_remove, after which slab may refer to another record or to none.
        // The region goes back to the caller, who can repeat the call until it returns NULL.
        void *region = slab->region;
        slab->magic1 = kSlabDead1;
        slab->magic2 = kSlabDead2;
        array_remove(cache->slabs, i);
        select_current(cache);
        return region;
    }
    select_current(cache);
    return nullptr;
}

void *mem_cache_get(mem_cache_t *cache) {
    if (!checked(cache) || cache->current == nullptr)
        return nullptr;
    mem_cache_slab_t *slab = cache->current;
    if (!slab_check(slab))
        return nullptr;
    uint8_t *frame = slab->free_head;
    TL_ASSERT(frame != nullptr, "Current slab does not have free frames.");
    if (frame == nullptr)
        return nullptr;
    // The link must be read before the mark below overwrites it. The assertion ties count and list
    // together: once the last frame is taken, no link may remain.
    uint8_t *next = link_of(frame);
    ++slab->used_frames;
    TL_ASSERT(slab->used_frames < slab->frame_count || next == nullptr, "Pointer invalid.");
    slab->free_head = next;
    set_link(frame, slab->frames - 1);  // an address outside the area: "handed out"
    if (slab->free_head == nullptr)
        select_current(cache);
    return frame;
}

void mem_cache_put(mem_cache_t *cache, void *frame) {
    if (!checked(cache))
        return;
    mem_cache_slab_t *slab = mem_cache_find_slab(cache, frame, nullptr);
    bool valid = slab != nullptr && on_boundary(cache, slab, frame);
    TL_ASSERT(valid, "Invalid slab frame: %p.", frame);
    if (!valid)
        return;
    // A full check would walk the free list; these catch the usual double put cheaply.
    bool handed_out = slab->used_frames != 0 && frame != slab->free_head;
    TL_ASSERT(handed_out, "Frame not handed out: %p.", frame);
    if (!handed_out)
        return;
    auto *p = static_cast<uint8_t *>(frame);
    // Pushed at the head, so the frame returned last is the first this slab hands out again.
    set_link(p, slab->free_head);
    slab->free_head = p;
    --slab->used_frames;
    // Needed only when all slabs were full; otherwise current still has a free frame and is kept,
    // even if this slab comes earlier in the array.
    if (cache->current == nullptr)
        select_current(cache);
}

bool mem_cache_is_frame(const mem_cache_t *cache, const void *address) {
    mem_cache_slab_t *slab = checked(cache) ? mem_cache_find_slab(cache, address, nullptr) : nullptr;
    return slab != nullptr && on_boundary(cache, slab, address);
}

void *mem_cache_next_used(const mem_cache_t *cache, const void *frame) {
    if (!checked(cache))
        return nullptr;
    uwide first_slab = 0;
    const uint8_t *after = nullptr;
    if (frame != nullptr) {
        const mem_cache_slab_t *slab = mem_cache_find_slab(cache, frame, &first_slab);
        TL_ASSERT(slab != nullptr, "Invalid slab frame: %p.", frame);
        if (slab == nullptr)
            return nullptr;
        after = static_cast<const uint8_t *>(frame);
    }
    for (uwide i = first_slab; i < slab_count(cache); ++i) {
        const mem_cache_slab_t *slab = slab_at(cache, i);
        if (!slab_check(slab) || slab->used_frames == 0)
            continue;
        uwide k = 0;
        // Resumes behind the given frame, in its own slab only; later slabs start at 0. With
        // 24-byte frames, offset 48 gives 48 / 24 + 1 = 3. Only the address is used, so a walk can
        // go on from a frame already put back while its slab remains attached.
        if (after != nullptr && i == first_slab)
            k = static_cast<uwide>(after - slab->frames) / cache->frame_size + 1;
        for (; k < slab->frame_count; ++k) {
            uint8_t *candidate = slab->frames + k * cache->frame_size;
            if (frame_in_use(cache, slab, candidate))
                return candidate;
        }
    }
    return nullptr;
}

// Scans the slabs in array order. index is written only on success, and the returned record
// pointer is good only until a slab is added or removed.
mem_cache_slab_t *mem_cache_find_slab(const mem_cache_t *cache, const void *frame, uwide *index) {
    if (!checked(cache))
        return nullptr;
    for (uwide i = 0; i < slab_count(cache); ++i) {
        mem_cache_slab_t *slab = slab_at(cache, i);
        if (slab_check(slab) && in_area(cache, slab, frame)) {
            if (index != nullptr)
                *index = i;
            return slab;
        }
    }
    return nullptr;
}

uwide mem_cache_frame_size(const mem_cache_t *cache) { return checked(cache) ? cache->frame_size : 0; }

uwide mem_cache_slab_count(const mem_cache_t *cache) { return checked(cache) ? slab_count(cache) : 0; }

namespace {

template <typename Field>
uwide sum_over_slabs(const mem_cache_t *cache, Field field) {
    if (!checked(cache))
        return 0;
    uwide sum = 0;
    for (uwide i = 0; i < slab_count(cache); ++i)
        sum += field(*slab_at(cache, i));
    return sum;
}

}  // namespace

uwide mem_cache_frame_count(const mem_cache_t *cache) {
    return sum_over_slabs(cache, [](const mem_cache_slab_t &s) { return s.frame_count; });
}

uwide mem_cache_free_frames(const mem_cache_t *cache) {
    return sum_over_slabs(cache, [](const mem_cache_slab_t &s) { return s.frame_count - s.used_frames; });
}

uwide mem_cache_used_frames(const mem_cache_t *cache) {
    return sum_over_slabs(cache, [](const mem_cache_slab_t &s) { return s.used_frames; });
}

// Counts whole regions, including skipped start bytes and unused tails, so it can exceed frame
// count times frame size.
uwide mem_cache_total_bytes(const mem_cache_t *cache) {
    return sum_over_slabs(cache, [](const mem_cache_slab_t &s) { return s.region_length; });
}
