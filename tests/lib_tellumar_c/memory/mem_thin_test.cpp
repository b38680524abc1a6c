/*
 * Tests the thin memory implementation, which adds a 16-byte header to each block and counts
 * header plus size against one limit. Many tests measure by difference from a starting count,
 * since the default bank may already hold other blocks. MemThinTest works on the default bank,
 * OwnBankTest swaps in a bank of its own to record emergency calls, and MemThinBanks removes the
 * set-up's bank to watch the first and last bank come and go. The limit, the default bank and
 * g_log are shared by the tests, so the fixtures reset what they use.
 */
#include "memory/mem_thin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "memory/usebanks.h"
#include "support/assert_capture.h"

namespace mem_thin_test {

namespace {

mem_bank_t *bank() { return mem_get_default_bank(); }
uint64_t bytes() { return mem_bank_bytes_allocated(bank()); }

// Restores the unlimited limit however a test ends.
class MemThinTest : public testing::Test {
protected:
    void TearDown() override { mem_thin_set_limit(UINT64_MAX); }
};

}  // namespace

TEST_F(MemThinTest, LimitCountsTheHeaderAndAllowsAnExactTotal) {
    constexpr uint64_t L = 1000;
    const uint64_t before = bytes();
    // An earlier test may have pushed the peak past before + L, and the peak does not fall again,
    // so the larger value is expected.
    const uint64_t peak = std::max(mem_bank_peak_bytes(bank()), before + L);
    mem_thin_set_limit(before + L);

    // With its header the block counts exactly L, 984 + 16 = 1000; reaching the limit is allowed.
    void *block = mem_try_alloc(L - 16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(mem_thin_bank_get_status(bank()), MEM_STATUS_OK);
    EXPECT_EQ(bytes(), before + L);
    EXPECT_EQ(mem_bank_peak_bytes(bank()), peak);

    // Even zero bytes need a 16-byte header, which no longer fits.
    EXPECT_EQ(mem_try_alloc(0), nullptr);
    EXPECT_EQ(mem_thin_bank_get_status(bank()), MEM_STATUS_SOFT);
    EXPECT_EQ(bytes(), before + L);

    mem_free(block);
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(mem_bank_peak_bytes(bank()), peak);

    // A request larger than the whole limit is refused the same way.
    EXPECT_EQ(mem_try_alloc_large(2 * L), nullptr);
    EXPECT_EQ(mem_thin_bank_get_status(bank()), MEM_STATUS_SOFT);
    EXPECT_EQ(bytes(), before);
}

TEST_F(MemThinTest, SizesThatOverflowWithTheHeaderAreHardFailures) {
    const uint64_t before = bytes();
    // UWIDE_MAX - 15 is the smallest size that overflows: adding 16 wraps to exactly 0.
    for (uwide size : {UWIDE_MAX, UWIDE_MAX - 15}) {
        EXPECT_EQ(mem_try_alloc(size), nullptr) << size;
        EXPECT_EQ(mem_thin_bank_get_status(bank()), MEM_STATUS_HARD) << size;
        EXPECT_EQ(bytes(), before) << size;
    }
    // The same sizes passed to a resize are refused as over the limit.
    void *block = mem_alloc(8);
    void *const kept = block;
    EXPECT_FALSE(mem_try_realloc(&block, UWIDE_MAX));
    EXPECT_EQ(mem_thin_bank_get_status(bank()), MEM_STATUS_SOFT);
    EXPECT_EQ(block, kept);
    EXPECT_EQ(bytes(), before + 24);
    mem_free(block);
}

TEST_F(MemThinTest, HeaderGivesSizeAndKeepsLargeFlagAcrossResize) {
    void *plain = mem_alloc(10);
    void *large = mem_alloc_large(10);
    EXPECT_EQ(mem_block_size(plain), 10u);
    EXPECT_FALSE(mem_block_is_large(plain));
    EXPECT_TRUE(mem_block_is_large(large));
    std::memcpy(large, "0123456789", 10);
    // Takes the pointer's address because the block may move; the flag and the first ten bytes
    // must move with it.
    mem_realloc(&large, 100000);
    EXPECT_EQ(mem_block_size(large), 100000u);
    EXPECT_TRUE(mem_block_is_large(large));
    EXPECT_EQ(std::memcmp(large, "0123456789", 10), 0);
    mem_free(plain);
    mem_free(large);
}

TEST_F(MemThinTest, ZeroedBlocksAreZeroAlsoWhereFreedBytesWereReused) {
    // Small blocks come back from the heap's free lists, large ones from fresh pages:
    // both must read as zero after a block of the same size was filled and freed.
    for (uwide size : {uwide{1}, uwide{48}, uwide{4096}, uwide{1} << 20, uwide{20} << 20}) {
        for (int round = 0; round < 2; ++round) {
            void *dirty = mem_alloc(size);
            std::memset(dirty, 0xA5, size);
            mem_free(dirty);
            const uint64_t before = bytes();
            auto *block = static_cast<uint8_t *>(mem_alloc_zeroed(size));
            ASSERT_NE(block, nullptr) << size;
            EXPECT_EQ(mem_block_size(block), size);
            // The flag tells which function allocated the block, not how big it is; 20 MiB from
            // here is still not large.
            EXPECT_FALSE(mem_block_is_large(block));
            EXPECT_EQ(bytes(), before + size + 16) << size;
            EXPECT_TRUE(std::all_of(block, block + size, [](uint8_t b) { return b == 0; })) << size;
            mem_free(block);
            EXPECT_EQ(bytes(), before) << size;
        }
    }
}

TEST_F(MemThinTest, ResizeToTheSameSizeTouchesNothing) {
    void *block = mem_alloc(100);
    void *const kept = block;
    const uint64_t before = bytes();
    const uint64_t peak = mem_bank_peak_bytes(bank());
    mem_thin_set_limit(before);  // any counting at all would now be refused

    EXPECT_TRUE(mem_try_realloc(&block, 100));
    EXPECT_EQ(block, kept);
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(mem_bank_peak_bytes(bank()), peak);
    mem_realloc(&block, 100);
    EXPECT_EQ(bytes(), before);
    mem_free(block);
}

TEST_F(MemThinTest, ResizeCountsOldAndNewBlockAgainstTheLimit) {
    void *block = mem_alloc(100);
    std::memset(block, 0x5A, 100);
    const uint64_t before = bytes();

    // The old block stays counted until the new one exists, so the resize needs 200 + 16 bytes on
    // top of before, and a limit one byte short of that must refuse it.
    mem_thin_set_limit(before + 216 - 1);
    void *const kept = block;
    EXPECT_FALSE(mem_try_realloc(&block, 200));
    EXPECT_EQ(mem_thin_bank_get_status(bank()), MEM_STATUS_SOFT);
    EXPECT_EQ(block, kept);
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(mem_block_size(block), 100u);

    mem_thin_set_limit(before + 216);
    ASSERT_TRUE(mem_try_realloc(&block, 200));
    EXPECT_EQ(mem_thin_bank_get_status(bank()), MEM_STATUS_OK);
    // The new 216 bytes come in and the old 116 go out.
    EXPECT_EQ(bytes(), before + 100);
    EXPECT_GE(mem_bank_peak_bytes(bank()), before + 216);
    EXPECT_EQ(static_cast<unsigned char *>(block)[99], 0x5A);
    mem_free(block);
}

namespace {

struct EmergencyLog {
    std::vector<uint64_t> reasons;
    uint64_t size = 0;
    uint64_t request = 0;
    int reclaims_granted = 0;  // answers true this many times
};
// The emergency function gets no context pointer, so the log is global; OwnBankTest clears it in
// its set-up.
EmergencyLog g_log;

// True asks for another try and false gives up. After a refused reclaim the allocator calls once
// more with the exhausted reason, which gets false here whatever grants are left.
bool record_emergency(uint64_t reason, mem_bank_t *, uint64_t size, uint64_t request) {
    g_log.reasons.push_back(reason);
    g_log.size = size;
    g_log.request = request;
    if (reason == MEM_REASON_RECLAIM && g_log.reclaims_granted > 0) {
        --g_log.reclaims_granted;
        return true;
    }
    return false;
}

// Lifting the limit before answering true is what makes the repeated request succeed. With the
// limit unchanged, the request would fail and ask again each time.
bool reclaim_by_lifting_limit(uint64_t reason, mem_bank_t *b, uint64_t size, uint64_t request) {
    record_emergency(reason, b, size, request);
    mem_thin_set_limit(UINT64_MAX);
    return true;
}

// A default bank of the test's own with the given emergency function; the set-up's
// bank comes back afterwards.
class OwnBankTest : public MemThinTest {
protected:
    void SetUp() override {
        saved_ = mem_get_default_bank();
        // The set-up's bank is already there, so this one does not become the default by itself
        // and leaves the limit alone.
        mem_thin_bank_init(&bank_, "test");
        mem_set_default_bank(&bank_);
        g_log = {};
    }
    void TearDown() override {
        // Restored before bank_ is finalised, so the default does not point at a dead bank.
        mem_set_default_bank(saved_);
        mem_thin_bank_finalise(&bank_);
        MemThinTest::TearDown();
    }

    mem_bank_t bank_{};
    mem_bank_t *saved_ = nullptr;
};

}  // namespace

TEST_F(OwnBankTest, ReclaimIsRetriedUntilRefusedThenExhaustionAsserts) {
    mem_bank_set_emergency_function(&bank_, record_emergency);
    g_log.reclaims_granted = 2;
    mem_thin_set_limit(0);
    EXPECT_ASSERTION(mem_alloc(40), "Out of memory.");
    // Two reclaims are granted and the third is refused, then comes the exhausted call; each grant
    // leads to a new try, which fails again under limit 0.
    EXPECT_EQ(g_log.reasons, (std::vector<uint64_t>{MEM_REASON_RECLAIM, MEM_REASON_RECLAIM, MEM_REASON_RECLAIM,
                                                    MEM_REASON_EXHAUSTED}));
    EXPECT_EQ(g_log.size, 40u);
    EXPECT_EQ(g_log.request, 56u);
    EXPECT_EQ(mem_bank_bytes_allocated(&bank_), 0u);
}

TEST_F(OwnBankTest, ResizePassesSizesWithHeaderToTheEmergencyFunction) {
    mem_bank_set_emergency_function(&bank_, record_emergency);
    void *block = mem_alloc(10);
    mem_thin_set_limit(mem_bank_bytes_allocated(&bank_));
    EXPECT_ASSERTION(mem_realloc(&block, 100), "Out of memory.");
    EXPECT_EQ(g_log.reasons, (std::vector<uint64_t>{MEM_REASON_RECLAIM, MEM_REASON_EXHAUSTED}));
    // A resize reports the new size with its header, 100 + 16 = 116, and a request 16 above that,
    // while a plain allocation reports the bare size.
    EXPECT_EQ(g_log.size, 116u);
    EXPECT_EQ(g_log.request, 132u);
    EXPECT_EQ(mem_block_size(block), 10u);
    mem_thin_set_limit(UINT64_MAX);
    mem_free(block);
}

TEST_F(OwnBankTest, SuccessfulReclaimLetsTheRequestThrough) {
    mem_bank_set_emergency_function(&bank_, reclaim_by_lifting_limit);
    mem_thin_set_limit(0);
    void *block = mem_bank_alloc(&bank_, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(g_log.reasons, std::vector<uint64_t>{MEM_REASON_RECLAIM});
    EXPECT_EQ(mem_bank_bytes_allocated(&bank_), 80u);
    mem_free(block);
    EXPECT_TRUE(mem_bank_is_empty(&bank_));
}

TEST_F(OwnBankTest, WithoutEmergencyFunctionExhaustionAssertsAtOnce) {
    mem_thin_set_limit(0);
    EXPECT_ASSERTION(mem_alloc(1), "Out of memory.");
    EXPECT_EQ(mem_thin_bank_get_status(&bank_), MEM_STATUS_SOFT);
}

TEST_F(OwnBankTest, SecondEmergencyFunctionAsserts) {
    mem_bank_set_emergency_function(&bank_, record_emergency);
    EXPECT_ASSERTION(mem_bank_set_emergency_function(&bank_, record_emergency),
                     "Emergency function stack not supported!");
}

TEST_F(MemThinTest, StatisticsAndFixedAnswers) {
    void *block = mem_alloc(1000);
    mem_bank_statistics_t stats{};
    mem_bank_get_statistics(bank(), &stats);
    EXPECT_EQ(stats.bytes_allocated, bytes());
    EXPECT_GE(stats.peak_bytes, stats.bytes_allocated);
    EXPECT_GT(stats.working_set, 0u);
    // The thin implementation answers with bytes here, not with a number of blocks.
    EXPECT_EQ(mem_bank_block_count(bank()), bytes());
    EXPECT_EQ(mem_usable_size(12345), 12345u);
    EXPECT_STREQ(mem_implementation_name(), "thin");
    EXPECT_EQ(mem_first_block(), nullptr);
    EXPECT_EQ(mem_get_static_bank(), mem_get_default_bank());
    mem_free(block);
}

// Root-bank bookkeeping, on banks of the test's own after the set-up's bank is gone.
class MemThinBanks : public testing::Test {
protected:
    // Leaves no root bank, so that the tests see what the first one does; tear-down builds the
    // set-up's bank again for the tests that follow.
    void SetUp() override { usebanks_finalise(); }
    void TearDown() override { ASSERT_TRUE(usebanks_initialise(0, UINT64_MAX)); }
};

TEST_F(MemThinBanks, FinalisingMoreBanksThanInitialisedAsserts) {
    mem_bank_t bank{};
    mem_thin_bank_init(&bank, "bank");
    mem_thin_bank_finalise(&bank);
    EXPECT_EQ(bank.magic1, MEM_BANK_DEAD1);
    EXPECT_EQ(bank.magic2, MEM_BANK_DEAD2);
    // The count of root banks is already 0, and that is what gets reported even though the magics
    // are dead as well.
    EXPECT_ASSERTION(mem_thin_bank_finalise(&bank), "All root banks are already finalised.");
}

TEST_F(MemThinBanks, FirstRootBankBecomesDefaultAndLiftsTheLimit) {
    mem_thin_set_limit(12345);
    mem_bank_t first{};
    mem_bank_t second{};
    mem_thin_bank_init(&first, "first");
    mem_thin_bank_init(&second, "second");
    EXPECT_EQ(mem_get_default_bank(), &first);
    // Initialising the first bank has replaced the 12345 set above, so a limit must be set after
    // the first bank exists.
    EXPECT_EQ(mem_thin_get_limit(), UINT64_MAX);
    EXPECT_EQ(mem_thin_bank_get_status(&second), MEM_STATUS_OK);
    EXPECT_TRUE(mem_bank_is_empty(&second));
    mem_thin_bank_finalise(&second);
    mem_thin_bank_finalise(&first);
    EXPECT_EQ(mem_get_default_bank(), nullptr);
}

TEST_F(MemThinTest, CountersAndPeakHoldAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kBlocks = 200;
    constexpr uwide kSize = 48;
    constexpr uint64_t kEach = kBlocks * (kSize + 16);
    const uint64_t before = bytes();
    const uint64_t peak_before = mem_bank_peak_bytes(bank());
    // The main thread is counted in both barriers. It reads the counters after all threads hold
    // their blocks and before any of them frees one, so the sum stands still at 4 * 12800 = 51200
    // above before.
    std::barrier all_holding(kThreads + 1);
    std::barrier may_free(kThreads + 1);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<void *> blocks;
            for (int i = 0; i < kBlocks; ++i) {
                // Churn between the kept blocks so that counter updates interleave.
                void *scratch = mem_alloc(kSize * 3);
                // While this resize runs, the thread's scratch counts 144 + 16 for the old block
                // and 240 + 16 for the new one, together 416, which is the 8 * kSize + 32 in the
                // bound on the peak.
                mem_realloc(&scratch, kSize * 5);
                mem_free(scratch);
                blocks.push_back(mem_alloc(kSize));
            }
            all_holding.arrive_and_wait();
            may_free.arrive_and_wait();
            for (void *b : blocks)
                mem_free(b);
        });
    }
    all_holding.arrive_and_wait();
    // Deliberately not a fatal check: returning from here would strand the threads at may_free and
    // destroy them while still joinable, which ends the program.
    EXPECT_EQ(bytes(), before + kThreads * kEach);
    const uint64_t peak = mem_bank_peak_bytes(bank());
    EXPECT_GE(peak, before + kThreads * kEach);
    // Each thread adds at most one scratch block (old and new during a resize) on top.
    EXPECT_LE(peak, std::max(peak_before, before + kThreads * (kEach + 8 * kSize + 32)));
    may_free.arrive_and_wait();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(mem_bank_peak_bytes(bank()), peak);
}

}  // namespace mem_thin_test
