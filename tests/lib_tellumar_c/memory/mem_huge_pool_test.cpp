/*
 * Tests the huge page pool and the page layer beneath it on the path where no huge pages can be
 * had, so that blocks come from the aligned heap instead. The fixture starts the pool for each of
 * its tests, with size 0, and records event log entries in g_events, which tells a silent fallback
 * from one that warns. The last test calls the page layer directly, without the pool.
 */
#include "memory/mem_huge_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/progparam.h"
#include "memory/mem_aligned.h"
#include "memory/mem_huge_page.h"
#include "platform/plat_eventlog.h"
#include "support/assert_capture.h"

namespace mem_huge_pool_test {

namespace {

std::vector<std::string> g_events;

// A plain function that leaves its context argument unused, so it writes to the shared g_events;
// the fifth string is the one compared with the warning text.
void capture(const plat_event_t *event, void *) { g_events.emplace_back(event->strings[4]); }

class HugePoolTest : public testing::Test {
protected:
    void SetUp() override {
        // The error stack is not taken down with the fixture, so it may already be up from an
        // earlier test.
        if (!es_is_initialised()) es_initialise();
        static progparam_t params;
        progparam_init(&params);
        params.program_name = "tltest";
        params.event_source = "tltest";
        progparam_apply(&params);
        g_events.clear();
        plat_eventlog_set_hook(capture, nullptr);
        ASSERT_TRUE(mem_huge_pool_initialise());
    }
    void TearDown() override {
        // A test that stopped between its finalise and the new initialise leaves no pool to
        // finalise.
        if (mem_huge_pool_is_initialised())
            mem_huge_pool_finalise();
        plat_eventlog_set_hook(nullptr, nullptr);
    }
};

TEST_F(HugePoolTest, OffPoolGivesAlignedHeapBlocks) {
    EXPECT_EQ(mem_huge_pool_get_size(), 0u);
    // With the pool off, try_alloc fails, while alloc and try_alloc_aligned turn to the heap.
    EXPECT_EQ(mem_huge_pool_try_alloc(10000), nullptr);
    void *block = mem_huge_pool_alloc(10000);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
    EXPECT_FALSE(mem_huge_pool_owns(block));
    EXPECT_EQ(mem_huge_pool_block_size(block), 10000u);
    mem_huge_pool_free(block);
    void *other = mem_huge_pool_try_alloc_aligned(1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(other) % 4096, 0u);
    mem_huge_pool_free(other);
    mem_huge_pool_free(nullptr);
    EXPECT_EQ(mem_huge_pool_frame_count(), 0u);
    EXPECT_EQ(mem_huge_pool_free_frames(), 0u);
    EXPECT_EQ(mem_huge_pool_used_frames(), 0u);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(HugePoolTest, OversizeRequestWarnsOnceAndFallsBack) {
    ASSERT_EQ(mem_huge_pool_set_size(1 << 20), nullptr);
    const std::string warning =
        "Attempt to allocate size larger than huge page memory pool. Perhaps more huge pages are needed? "
        "Current allocation: 1048576B, Requested allocation: 2097152B.";
    void *first = mem_huge_pool_alloc(2 << 20);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0], warning);
    void *second = mem_huge_pool_alloc(2 << 20);
    EXPECT_EQ(g_events.size(), 1u);
    EXPECT_EQ(mem_huge_pool_block_size(first), 2u << 20);
    mem_huge_pool_free(first);
    mem_huge_pool_free(second);
    EXPECT_EQ(mem_huge_pool_get_size(), 1u << 20);  // still on: the request was only too large
}

TEST_F(HugePoolTest, NoHugePagesSwitchThePoolOff) {
    ASSERT_EQ(mem_huge_pool_set_size(1 << 20), nullptr);
    void *block = mem_huge_pool_alloc(4096);
    ASSERT_NE(block, nullptr);
    // The request fits the pool, but the lack of huge pages sets the size to 0 and yields a heap
    // block; unlike the oversize case, this logs nothing.
    EXPECT_EQ(mem_huge_pool_get_size(), 0u);
    EXPECT_FALSE(mem_huge_pool_owns(block));
    mem_huge_pool_free(block);
    EXPECT_EQ(mem_huge_pool_try_alloc(4096), nullptr);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(HugePoolTest, LifecycleAndMagic) {
    EXPECT_ASSERTION(mem_huge_pool_initialise(), "Huge pool already initialised.");
    mem_huge_pool_finalise();
    EXPECT_ASSERTION(mem_huge_pool_get_size(), "Huge pool not initialised.");
    ASSERT_TRUE(mem_huge_pool_initialise());
}

TEST(HugePageTest, LayerWithoutHugePages) {
    if (!es_is_initialised()) es_initialise();
    errstack_t *error = mem_huge_page_set_limit(0);  // nothing is reserved
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(mem_huge_page_try_alloc(4096), nullptr);
    EXPECT_EQ(mem_huge_page_bytes_reserved(), 0u);
    // Where the try form returns null, this one asserts; a zero size asserts even in the try form.
    EXPECT_ASSERTION(mem_huge_page_alloc(4096), "Can't allocate huge page memory of size 4096.");
    EXPECT_ASSERTION(mem_huge_page_try_alloc(0), "Can't allocate 0 bytes.");
    void *realloc_block = nullptr;
    EXPECT_ASSERTION(mem_huge_page_realloc(&realloc_block, 10), "Can't re-allocate memory.");

    void *a = mem_huge_page_alloc_aligned(5000);
    void *b = mem_huge_page_try_alloc_aligned(100);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
    // The count is the sum of the sizes asked for, 5000 + 100, not rounded to pages.
    EXPECT_EQ(mem_huge_page_bytes_allocated(), 5100u);
    EXPECT_EQ(mem_huge_page_block_size(a), 5000u);
    EXPECT_GE(mem_huge_page_usable_size(5000), 5000u);
    mem_huge_page_free(a);
    EXPECT_EQ(mem_huge_page_bytes_allocated(), 100u);
    mem_huge_page_free(b);
    EXPECT_EQ(mem_huge_page_bytes_allocated(), 0u);
    EXPECT_FALSE(mb_hp_leak_dump());
}

}  // namespace

}  // namespace mem_huge_pool_test
