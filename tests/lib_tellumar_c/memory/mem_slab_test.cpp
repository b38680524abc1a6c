/*
 * Tests a slab that divides one region into equal frames and gives out runs of neighbouring
 * frames, taking the first gap that is long enough. A run is known by its first frame, so a free
 * needs just an address in that frame and returns the run's length. Frames have to be freed before
 * the slab is destroyed, and the slab before the region goes. The last test plays random steps
 * against ModelSlab, a plain search over flags, and demands the same addresses.
 */
#include "memory/mem_slab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "memory/block.h"
#include "support/assert_capture.h"

namespace mem_slab_test {

namespace {

// A region of `size` bytes and a slab over it with `frame` byte frames.
struct SlabFixture {
    // Must stay ahead of slab: members are initialised in this order, and the slab is created over
    // region.data(). There is no destructor, so each test destroys the slab itself.
    std::vector<uint8_t> region;
    mem_slab_t *slab;

    SlabFixture(uwide size, uwide frame) : region(size), slab(mem_slab_create(region.data(), size, frame)) {}
    uint8_t *frame_at(uwide i) { return region.data() + i * slab->frame_size; }
};

// First fit over a vector of flags: the model the slab must agree with.
struct ModelSlab {
    std::vector<bool> used;
    // The bound start + n <= size keeps used[start + k] in range and gives -1 at once for n above
    // the size. With flags 1 0 0 1 and n = 2, start 0 stops at k = 0, start 1 reaches k = 2, and
    // frames 1 and 2 are marked. n must not be 0, which would return 0 where the slab asserts.
    int64_t alloc(uwide n) {
        for (uwide start = 0; start + n <= used.size(); ++start) {
            uwide k = 0;
            while (k < n && !used[start + k])
                ++k;
            if (k == n) {
                for (k = 0; k < n; ++k)
                    used[start + k] = true;
                return static_cast<int64_t>(start);
            }
        }
        return -1;
    }
};

}  // namespace

TEST(MemSlabTest, ThousandBytesOf256ByteFramesHoldThreeFrames) {
    SlabFixture f(1000, 256);
    EXPECT_EQ(mem_slab_frame_count(f.slab), 3u);
    EXPECT_EQ(mem_slab_region_size(f.slab), 1000u);
    EXPECT_EQ(mem_slab_frame_size(f.slab), 256u);
    std::vector<void *> frames;
    for (int i = 0; i < 3; ++i)
        frames.push_back(mem_slab_alloc_frames(f.slab, 1));
    EXPECT_EQ(frames, (std::vector<void *>{f.frame_at(0), f.frame_at(1), f.frame_at(2)}));
    EXPECT_EQ(mem_slab_alloc_frames(f.slab, 1), nullptr);  // the last 232 bytes stay unused
    EXPECT_EQ(mem_slab_used_frames(f.slab), 3u);
    EXPECT_EQ(mem_slab_free_frames(f.slab), 0u);
    // Containment goes by the region's bytes, tail included, not by the 768 bytes that the frames
    // fill.
    EXPECT_TRUE(mem_slab_contains(f.slab, f.region.data() + 999));
    EXPECT_FALSE(mem_slab_contains(f.slab, f.region.data() + 1000));
    // The tail lies in the region but holds no frame: no run starts there.
    EXPECT_ASSERTION(mem_slab_free(f.slab, f.region.data() + 800), "Frame not found.");
    for (void *p : frames)
        EXPECT_EQ(mem_slab_free(f.slab, p), 1u);
    mem_slab_destroy(f.slab, nullptr);
}

TEST(MemSlabTest, FirstFitReusesAFreedRun) {
    SlabFixture f(5 * 64, 64);
    void *a = mem_slab_alloc_frames(f.slab, 2);
    void *b = mem_slab_alloc_frames(f.slab, 1);
    void *c = mem_slab_alloc_frames(f.slab, 2);
    EXPECT_EQ(a, f.frame_at(0));
    EXPECT_EQ(b, f.frame_at(2));
    EXPECT_EQ(c, f.frame_at(3));
    EXPECT_EQ(mem_slab_free(f.slab, a), 2u);
    // Frames 0 and 1 are the only free ones at this point, so a run of three fails.
    EXPECT_EQ(mem_slab_alloc_frames(f.slab, 3), nullptr);
    EXPECT_EQ(mem_slab_alloc_frames(f.slab, 2), f.frame_at(0));
    EXPECT_EQ(mem_slab_allocation_size(f.slab, f.frame_at(0)), 128u);
    EXPECT_EQ(mem_slab_alloc_frames(f.slab, 6), nullptr);
    for (uwide i : {0, 2, 3})
        mem_slab_free(f.slab, f.frame_at(i));
    // The three runs freed side by side serve as one gap of five, with no merge call in between.
    EXPECT_EQ(mem_slab_alloc_frames(f.slab, 5), f.frame_at(0));
    mem_slab_free(f.slab, f.frame_at(0));
    mem_slab_destroy(f.slab, nullptr);
}

TEST(MemSlabTest, FreeingTakesAnyAddressInTheRunsFirstFrame) {
    SlabFixture f(8 * 32, 32);
    void *run = mem_slab_alloc_frames(f.slab, 3);
    // Frame 1 belongs to the run but does not start it, so the free is refused; offset 31 below is
    // the last byte of frame 0 and is accepted.
    EXPECT_ASSERTION(mem_slab_free(f.slab, f.frame_at(1) + 5), "Frame not found.");
    EXPECT_EQ(mem_slab_free(f.slab, static_cast<uint8_t *>(run) + 31), 3u);
    EXPECT_EQ(mem_slab_used_frames(f.slab), 0u);
    mem_slab_destroy(f.slab, nullptr);
}

TEST(MemSlabTest, BytesRoundUpToFrames) {
    SlabFixture f(10 * 100, 100);
    const std::pair<uwide, uwide> cases[] = {{1, 1}, {100, 1}, {101, 2}, {1000, 10}};
    for (const auto &[bytes, frames] : cases) {
        void *p = mem_slab_alloc(f.slab, bytes);
        ASSERT_NE(p, nullptr) << bytes;
        EXPECT_EQ(mem_slab_allocation_size(f.slab, p), frames * 100) << bytes;
        EXPECT_EQ(mem_slab_free(f.slab, p), frames);
    }
    // 1001 bytes need 11 frames, more than the slab has, which is an ordinary null, whereas 0
    // bytes is misuse.
    EXPECT_EQ(mem_slab_alloc(f.slab, 1001), nullptr);
    EXPECT_ASSERTION(mem_slab_alloc(f.slab, 0), "Zero frames requested.");
    mem_slab_destroy(f.slab, nullptr);
}

TEST(MemSlabTest, MisuseIsAnAssertion) {
    std::vector<uint8_t> region(100);
    EXPECT_ASSERTION(mem_slab_create(region.data(), 100, 0), "Frame size 0.");
    EXPECT_ASSERTION(mem_slab_create(region.data(), 100, 101), "Frame count invalid.");
    EXPECT_ASSERTION(mem_slab_create(nullptr, 100, 10), "Region is NULL.");

    SlabFixture f(4 * 16, 16);
    void *p = mem_slab_alloc_frames(f.slab, 1);
    uint8_t outside = 0;
    EXPECT_ASSERTION(mem_slab_free(f.slab, &outside), "Invalid slab frame: ");
    EXPECT_ASSERTION(mem_slab_next_allocated(f.slab, &outside), "Invalid slab frame: ");
    EXPECT_ASSERTION(mem_slab_allocation_size(f.slab, f.frame_at(2)), "Frame not found.");
    EXPECT_ASSERTION(mem_slab_destroy(f.slab, nullptr), "Destroying slab with 1 allocated frame(s).");
    mem_slab_free(f.slab, p);
    // Frame 0 once started a run, so the message differs from that for frame 2 above, where none
    // ever started.
    EXPECT_ASSERTION(mem_slab_free(f.slab, p), "Frame not allocated.");  // double free

    EXPECT_ASSERTION(mem_slab_used_frames(nullptr), "Is NULL.");
    mem_slab_t broken = *f.slab;
    broken.magic1 = 0;
    EXPECT_ASSERTION(mem_slab_used_frames(&broken), "MAG1.");
    broken.magic1 = MEM_SLAB_MAGIC1;
    broken.magic2 = 0;
    EXPECT_ASSERTION(mem_slab_used_frames(&broken), "MAG2.");
    mem_slab_destroy(f.slab, nullptr);
}

TEST(MemSlabTest, AStaleRunStartInsideALiveRunIsNotFreed) {
    SlabFixture f(4 * 16, 16);
    void *a = mem_slab_alloc_frames(f.slab, 1);
    void *b = mem_slab_alloc_frames(f.slab, 1);  // a run once started at frame 1
    mem_slab_free(f.slab, a);
    mem_slab_free(f.slab, b);
    void *run = mem_slab_alloc_frames(f.slab, 2);  // frames 0 and 1
    ASSERT_EQ(run, f.frame_at(0));
    // Frame 1 did start a run earlier and is in use now, but as the second frame of the run at 0.
    // Neither fact, nor both together, proves that a live run starts there.
    EXPECT_ASSERTION(mem_slab_free(f.slab, b), "Frame not allocated.");
    EXPECT_EQ(mem_slab_used_frames(f.slab), 2u);
    EXPECT_EQ(mem_slab_free(f.slab, run), 2u);
    mem_slab_destroy(f.slab, nullptr);
}

TEST(MemSlabTest, CheckRecountsTheBitmap) {
    SlabFixture f(4 * 16, 16);
    void *p = mem_slab_alloc_frames(f.slab, 1);
    f.slab->used_frames = 2;
    mem_slab_check(f.slab, TL_CHECK_LIGHT);  // counts are not compared
    EXPECT_ASSERTION(mem_slab_check(f.slab, TL_CHECK_MEDIUM), "Allocated frame count is wrong: 1 vs. 2.");
    // Put back to the true count, so that the free brings it to 0 before the destroy.
    f.slab->used_frames = 1;
    mem_slab_free(f.slab, p);
    mem_slab_destroy(f.slab, nullptr);
}

TEST(MemSlabTest, NextAllocatedVisitsEveryFrameOfEveryRun) {
    SlabFixture f(10 * 8, 8);
    mem_slab_alloc_frames(f.slab, 1);              // 0
    void *gap = mem_slab_alloc_frames(f.slab, 2);  // 1, 2
    mem_slab_alloc_frames(f.slab, 3);              // 3, 4, 5
    mem_slab_free(f.slab, gap);
    std::vector<void *> seen;
    for (void *p = mem_slab_next_allocated(f.slab, nullptr); p != nullptr; p = mem_slab_next_allocated(f.slab, p))
        seen.push_back(p);
    EXPECT_EQ(seen, (std::vector<void *>{f.frame_at(0), f.frame_at(3), f.frame_at(4), f.frame_at(5)}));
    // The last byte of the region is accepted as a place to continue from, and no frame follows
    // it.
    EXPECT_EQ(mem_slab_next_allocated(f.slab, f.frame_at(9) + 7), nullptr);
    mem_slab_free(f.slab, f.frame_at(0));
    mem_slab_free(f.slab, f.frame_at(3));
    mem_slab_destroy(f.slab, nullptr);
}

TEST(MemSlabTest, BlockFormsHandTheRegionOverAndBack) {
    block_t *block = block_create_zeroed(300);
    mem_slab_t *slab = mem_slab_create_on_block(block, 100);
    EXPECT_EQ(mem_slab_frame_count(slab), 3u);
    EXPECT_EQ(mem_slab_alloc_frames(slab, 1), block_address(block));
    mem_slab_free(slab, block_address(block));
    block_t back{};
    // Destroying the slab leaves the region alive: back gets its address and length, and the
    // memory is released through block afterwards.
    mem_slab_destroy(slab, &back);
    EXPECT_EQ(back.address, block_address(block));
    EXPECT_EQ(back.length, 300u);
    block_destroy(block);
}

TEST(MemSlabTest, AgreesWithAFirstFitModel) {
    constexpr uwide kFrames = 200;
    // The five bytes over are too few for another frame, which keeps the slab at the model's 200.
    SlabFixture f(kFrames * 16 + 5, 16);
    ModelSlab model{std::vector<bool>(kFrames)};
    std::vector<std::pair<uwide, uwide>> live;  // first frame, length
    // The fixed seed makes the steps repeatable, so a reported step number can be reached again.
    std::mt19937 random(7);
    for (int step = 0; step < 20000; ++step) {
        if (live.empty() || random() % 2 == 0) {
            uwide n = 1 + random() % 8;
            int64_t expected = model.alloc(n);
            void *p = mem_slab_alloc_frames(f.slab, n);
            ASSERT_EQ(p, expected < 0 ? nullptr : f.frame_at(static_cast<uwide>(expected))) << step;
            if (p != nullptr)
                live.emplace_back(static_cast<uwide>(expected), n);
        } else {
            size_t k = random() % live.size();
            auto [first, n] = live[k];
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
            ASSERT_EQ(mem_slab_free(f.slab, f.frame_at(first) + random() % 16), n);
            for (uwide i = 0; i < n; ++i)
                model.used[first + i] = false;
        }
    }
    mem_slab_check(f.slab, TL_CHECK_FULL);
    for (auto [first, n] : live)
        mem_slab_free(f.slab, f.frame_at(first));
    mem_slab_destroy(f.slab, nullptr);
}

}  // namespace mem_slab_test
