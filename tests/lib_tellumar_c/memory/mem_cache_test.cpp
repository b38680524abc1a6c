/*
 * Tests a cache that cuts caller-supplied memory regions, called slabs, into frames of one size
 * and hands them out singly. A typical test creates a cache, adds slabs over Region buffers, takes
 * and returns frames, and checks addresses and counts. The test keeps ownership of the region
 * memory, so a slab has to leave the cache before its Region dies. Order matters at the end:
 * return the frames, remove the slabs that have become empty, then destroy the cache, which
 * asserts while slabs remain.
 */
#include "memory/mem_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "support/assert_capture.h"

namespace mem_cache_test {

namespace {

// 8-aligned backing store so a region can start at any chosen misalignment.
struct Region {
    // start points into the heap buffer of words, so a copied Region would still point into the
    // original's buffer, while a moved one takes its buffer along.
    std::vector<uint64_t> words;
    uint8_t *start;
    // The two spare words cover the bytes lost by the division and the shift by misalign, each at
    // most 7. With 31 bytes at misalign 7 there are 3 + 2 words, or 40 bytes, for the 38 needed.
    Region(uwide bytes, uwide misalign) : words(bytes / 8 + 2) {
        start = reinterpret_cast<uint8_t *>(words.data()) + misalign;
    }
};

uint8_t *first_word(void *frame) {
    uint8_t *word;
    std::memcpy(&word, frame, sizeof word);
    return word;
}

// Stops at the first null, which also comes when the slabs left still have frames in use; a
// destroy after that asserts.
void remove_all(mem_cache_t *cache) {
    while (mem_cache_remove_empty_slab(cache) != nullptr) {
    }
}

}  // namespace

TEST(MemCacheTest, FrameSizeRoundsUpToEight) {
    const std::pair<uwide, uwide> cases[] = {{1, 8}, {8, 8}, {9, 16}, {100, 104}};
    for (const auto &[asked, size] : cases) {
        mem_cache_t *cache = mem_cache_create(asked);
        EXPECT_EQ(mem_cache_frame_size(cache), size);
        // Seven bytes are added because a region may start up to seven bytes before a multiple of
        // eight: three frames of 16 need 48 + 7 = 55.
        EXPECT_EQ(mem_cache_slab_bytes_for(cache, 3), 3 * size + 7);
        mem_cache_destroy(cache);
    }
    EXPECT_ASSERTION(mem_cache_create(0), "Frame size is too small.");
    EXPECT_ASSERTION(mem_cache_create(UWIDE_MAX), "Frame size is too small.");
}

TEST(MemCacheTest, FramesStartAtTheFirstMultipleOfEight) {
    mem_cache_t *cache = mem_cache_create(24);
    for (uwide misalign = 0; misalign < 8; ++misalign) {
        for (uwide n : {1, 2, 7}) {
            uwide bytes = mem_cache_slab_bytes_for(cache, n);
            Region region(bytes, misalign);
            mem_cache_add_slab(cache, region.start, bytes);
            EXPECT_EQ(mem_cache_frame_count(cache), n) << misalign << " " << n;
            mem_cache_slab_t *slab = mem_cache_find_slab(cache, region.start + (8 - misalign) % 8, nullptr);
            ASSERT_NE(slab, nullptr);
            EXPECT_EQ(slab->frames - region.start, static_cast<ptrdiff_t>((8 - misalign) % 8));
            // The removal returns the address given to the add, not that of the first frame, and
            // must come before region goes out of scope.
            EXPECT_EQ(mem_cache_remove_empty_slab(cache), region.start);
        }
    }
    // Three bytes past a multiple of eight: the first frame is five bytes in.
    Region region(100, 3);
    mem_cache_add_slab(cache, region.start, 100);
    EXPECT_EQ(mem_cache_get(cache), region.start + 5);
    EXPECT_EQ(mem_cache_frame_count(cache), 3u);  // (100 - 5) / 24
    mem_cache_put(cache, region.start + 5);
    remove_all(cache);
    mem_cache_destroy(cache);
}

TEST(MemCacheTest, FramesComeInAddressOrderAndCarryTheHandedOutMark) {
    mem_cache_t *cache = mem_cache_create(16);
    EXPECT_EQ(mem_cache_get(cache), nullptr);  // no slab
    Region region(64, 0);
    mem_cache_add_slab(cache, region.start, 64);
    for (uwide i = 0; i < 4; ++i) {
        void *frame = mem_cache_get(cache);
        EXPECT_EQ(frame, region.start + 16 * i);
        // The mark is the address just before the region, which is no frame's address, so it
        // differs from a link to a free frame.
        EXPECT_EQ(first_word(frame), region.start - 1);
    }
    EXPECT_EQ(mem_cache_get(cache), nullptr);
    EXPECT_EQ(cache->current, nullptr);
    EXPECT_EQ(mem_cache_used_frames(cache), 4u);
    EXPECT_EQ(mem_cache_free_frames(cache), 0u);
    mem_cache_put(cache, region.start + 32);
    EXPECT_EQ(mem_cache_get(cache), region.start + 32);  // last in, first out
    for (uwide i = 0; i < 4; ++i)
        mem_cache_put(cache, region.start + 16 * i);
    remove_all(cache);
    mem_cache_destroy(cache);
}

TEST(MemCacheTest, TwoSlabsFillInArrayOrder) {
    mem_cache_t *cache = mem_cache_create(8);
    Region one(16, 0), two(16, 0);
    mem_cache_add_slab(cache, one.start, 16);
    mem_cache_add_slab(cache, two.start, 16);
    EXPECT_EQ(mem_cache_slab_count(cache), 2u);
    EXPECT_EQ(mem_cache_total_bytes(cache), 32u);
    EXPECT_EQ(mem_cache_get(cache), one.start);
    EXPECT_EQ(mem_cache_get(cache), one.start + 8);
    EXPECT_EQ(mem_cache_get(cache), two.start);
    // A slab is current: a frame returned to the first slab does not change that.
    mem_cache_put(cache, one.start);
    EXPECT_EQ(mem_cache_get(cache), two.start + 8);
    // No slab is current: a frame returned to the first makes it current again.
    EXPECT_EQ(mem_cache_get(cache), one.start);
    EXPECT_EQ(cache->current, nullptr);
    mem_cache_put(cache, one.start + 8);
    EXPECT_EQ(mem_cache_get(cache), one.start + 8);

    EXPECT_EQ(mem_cache_remove_empty_slab(cache), nullptr);  // both in use
    for (uint8_t *frame : {one.start, one.start + 8})
        mem_cache_put(cache, frame);
    // The message counts slabs, not frames in use: the first slab is already empty here. The cache
    // stays usable after the caught assertion, as the next lines show.
    EXPECT_ASSERTION(mem_cache_destroy(cache), "Destroying cache with 2 allocated slab(s).");
    EXPECT_EQ(mem_cache_remove_empty_slab(cache), one.start);
    EXPECT_EQ(mem_cache_slab_count(cache), 1u);
    EXPECT_EQ(mem_cache_get(cache), nullptr);  // the second slab is still full
    for (uint8_t *frame : {two.start, two.start + 8})
        mem_cache_put(cache, frame);
    EXPECT_EQ(mem_cache_remove_empty_slab(cache), two.start);
    mem_cache_destroy(cache);
}

// The refused removal is what moves the current slab. Three gets take one.start, one.start + 8 and
// two.start; without the removal, the next get would give two.start + 8 even though one.start has
// come back.
TEST(MemCacheTest, RemovingSelectsTheCurrentSlabAfresh) {
    mem_cache_t *cache = mem_cache_create(8);
    Region one(16, 0), two(16, 0);
    mem_cache_add_slab(cache, one.start, 16);
    mem_cache_add_slab(cache, two.start, 16);
    for (int i = 0; i < 3; ++i)
        (void)mem_cache_get(cache);  // the second slab is current now
    mem_cache_put(cache, one.start);
    EXPECT_EQ(mem_cache_remove_empty_slab(cache), nullptr);  // both in use
    EXPECT_EQ(mem_cache_get(cache), one.start);               // the first slab is current again
    for (uint8_t *frame : {one.start, one.start + 8, two.start})
        mem_cache_put(cache, frame);
    remove_all(cache);
    mem_cache_destroy(cache);
}

// A double put spoils both the list and the count. The used count falls from 4 to 1 over three
// puts, though frames 2 and 3 are both still out, and frames 0 and 1 end up linked to each other.
TEST(MemCacheTest, NextUsedEndsOnAFreeListBrokenByADoublePut) {
    mem_cache_t *cache = mem_cache_create(8);
    Region region(32, 0);
    mem_cache_add_slab(cache, region.start, 32);
    std::vector<uint8_t *> frames;
    for (int i = 0; i < 4; ++i)
        frames.push_back(static_cast<uint8_t *>(mem_cache_get(cache)));
    std::memset(frames[2], 0, 8);  // in use, holding what a free frame's last link holds
    mem_cache_put(cache, frames[0]);
    mem_cache_put(cache, frames[1]);
    mem_cache_put(cache, frames[0]);  // not the head: the cheap check lets it pass, the list loops
    // A walk that followed the links until null would never end here, so the search for used
    // frames has to stop by other means.
    EXPECT_EQ(mem_cache_next_used(cache, nullptr), frames[2]);
    EXPECT_EQ(mem_cache_next_used(cache, frames[2]), frames[3]);
    mem_cache_put(cache, frames[2]);  // the used count, off by the double put, reaches 0
    // Frame 3 was never returned, yet the slab goes, because the decision rests on the used count.
    EXPECT_EQ(mem_cache_remove_empty_slab(cache), region.start);
    mem_cache_destroy(cache);
}

// Three slabs of 48 bytes hold three frames of 16 each, so frames 0 to 2 lie in one, 3 to 5 in two
// and 6 to 8 in three.
TEST(MemCacheTest, NextUsedFindsFramesWhateverTheyHold) {
    mem_cache_t *cache = mem_cache_create(16);
    Region one(48, 0), two(48, 0), three(48, 0);
    for (Region *r : {&one, &two, &three})
        mem_cache_add_slab(cache, r->start, 48);
    std::vector<uint8_t *> frames;
    for (int i = 0; i < 9; ++i)
        frames.push_back(static_cast<uint8_t *>(mem_cache_get(cache)));
    // Keep frames 1 (overwritten with 0), 2 (with a link-like value into its own
    // area) and 7 (untouched); return the rest. Slab one then has a free frame 0.
    std::memset(frames[1], 0, 16);
    // Frame 2 now looks like a free frame whose link leads to frame 0, which really is free a few
    // lines on; a search that trusted the content would skip it.
    std::memcpy(frames[2], &frames[0], sizeof frames[0]);
    for (int i : {0, 3, 4, 5, 6, 8})
        mem_cache_put(cache, frames[i]);
    std::vector<void *> used;
    for (void *p = mem_cache_next_used(cache, nullptr); p != nullptr; p = mem_cache_next_used(cache, p))
        used.push_back(p);
    EXPECT_EQ(used, (std::vector<void *>{frames[1], frames[2], frames[7]}));
    // Frame 4 has been returned by now: the question is whether the address starts a frame of some
    // slab, not whether that frame is in use.
    EXPECT_TRUE(mem_cache_is_frame(cache, frames[4]));
    EXPECT_FALSE(mem_cache_is_frame(cache, frames[4] + 8));
    EXPECT_FALSE(mem_cache_is_frame(cache, one.start + 48));
    uwide index = 9;
    EXPECT_EQ(mem_cache_find_slab(cache, frames[7] + 3, &index), mem_cache_find_slab(cache, three.start, nullptr));
    EXPECT_EQ(index, 2u);
    for (int i : {1, 2, 7})
        mem_cache_put(cache, frames[i]);
    EXPECT_EQ(mem_cache_next_used(cache, nullptr), nullptr);
    remove_all(cache);
    mem_cache_destroy(cache);
}

TEST(MemCacheTest, MisuseIsAnAssertion) {
    mem_cache_t *cache = mem_cache_create(8);
    Region region(32, 0), small(16, 1);
    mem_cache_add_slab(cache, region.start, 32);
    EXPECT_ASSERTION(mem_cache_add_slab(cache, region.start, 32), "Slab already added.");
    // From one byte past a multiple of eight, 7 of the 14 bytes go to alignment and the 7 left are
    // too few for an 8-byte frame.
    EXPECT_ASSERTION(mem_cache_add_slab(cache, small.start, 14), "No frames can be stored on this slab.");
    mem_cache_add_slab(cache, small.start, 15);  // 7 bytes to the boundary, then one frame
    EXPECT_EQ(mem_cache_frame_count(cache), 5u);

    uint64_t outside = 0;
    EXPECT_ASSERTION(mem_cache_put(cache, &outside), "Invalid slab frame: ");
    EXPECT_ASSERTION(mem_cache_put(cache, region.start + 4), "Invalid slab frame: ");
    EXPECT_ASSERTION(mem_cache_put(cache, region.start), "Frame not handed out: ");  // nothing used yet
    void *a = mem_cache_get(cache);
    void *b = mem_cache_get(cache);
    mem_cache_put(cache, b);
    EXPECT_ASSERTION(mem_cache_put(cache, b), "Frame not handed out: ");  // double put
    EXPECT_EQ(mem_cache_get(cache), b);
    EXPECT_ASSERTION(mem_cache_next_used(cache, &outside), "Invalid slab frame: ");

    EXPECT_ASSERTION(mem_cache_get(nullptr), "Is NULL.");
    // A shallow copy that shares the slabs with cache, so it must never be destroyed. The magics
    // are spoiled one at a time and restored in between, so that each assertion has a single
    // cause.
    mem_cache_t broken = *cache;
    broken.magic1 = 0;
    EXPECT_ASSERTION(mem_cache_get(&broken), "MAG1.");
    broken.magic1 = MEM_CACHE_MAGIC1;
    broken.magic2 = 0;
    EXPECT_ASSERTION(mem_cache_get(&broken), "MAG2.");
    broken.magic2 = MEM_CACHE_MAGIC2;
    broken.slabs = nullptr;
    EXPECT_ASSERTION(mem_cache_get(&broken), "Slabs array is NULL.");
    cache->current->magic2 = 0;
    EXPECT_ASSERTION(mem_cache_get(cache), "Mag2");
    cache->current->magic2 = MEM_CACHE_SLAB_MAGIC2;

    mem_cache_put(cache, a);
    mem_cache_put(cache, b);
    remove_all(cache);
    mem_cache_destroy(cache);
}

TEST(MemCacheTest, ManyFramesAreHandedOutOnce) {
    mem_cache_t *cache = mem_cache_create(40);
    std::vector<Region> regions;
    regions.reserve(4);
    for (int i = 0; i < 4; ++i) {
        regions.emplace_back(mem_cache_slab_bytes_for(cache, 100), static_cast<uwide>(i));
        mem_cache_add_slab(cache, regions.back().start, mem_cache_slab_bytes_for(cache, 100));
    }
    EXPECT_EQ(mem_cache_frame_count(cache), 400u);
    std::set<void *> seen;
    for (void *p; (p = mem_cache_get(cache)) != nullptr;) {
        EXPECT_TRUE(seen.insert(p).second);
        EXPECT_TRUE(mem_cache_is_frame(cache, p));
        // This also wipes the handed-out mark, so the walk and the puts below cannot depend on it.
        std::memset(p, 0xAB, 40);  // users own the whole frame
    }
    EXPECT_EQ(seen.size(), 400u);
    uwide walked = 0;
    for (void *p = mem_cache_next_used(cache, nullptr); p != nullptr; p = mem_cache_next_used(cache, p))
        ++walked;
    EXPECT_EQ(walked, 400u);
    for (void *p : seen)
        mem_cache_put(cache, p);
    EXPECT_EQ(mem_cache_used_frames(cache), 0u);
    remove_all(cache);
    mem_cache_destroy(cache);
}

}  // namespace mem_cache_test
