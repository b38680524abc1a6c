// The index cache: check-out through the mutex pool, cycles added and removed, the
// per-mode counters, the roll-over to cheaper modes and its reports, the memory estimate.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "index/sq_index_cache.h"
#include "platform/plat_file.h"
#include "strathom/lib/index/index_fixture.h"
#include "support/assert_capture.h"

namespace sq_index_cache_test {

namespace {

using index_fixture::IndexTest;
using tl_test::ok;

// Accepts whichever candidate it is given, so tests that care which entry was found compare the
// cluster as well.
errstack_t *match_any(void *, log_t *, const uint8_t *, uint32_t, uint8_t *matched) {
    *matched = 1;
    return nullptr;
}

// Compared with the captured log as whole messages, so a change of wording in the index cache has
// to be repeated here.
constexpr const char *kToHybrid =
    "Running low on memory. Rolling index cache mode from memory to hybrid mode. Unknown reason.";
constexpr const char *kToDisk = "Running low on memory. Rolling index cache mode from hybrid to disk mode. Unknown reason.";

class IndexCacheTest : public IndexTest {
protected:
    // Four mutexes make cycles whose numbers are equal modulo 4 share one, such as 0 and 4. Two
    // attempts per sweep and a delay of 20 milliseconds keep the sweeps short enough to wait for.
    void SetUp() override {
        IndexTest::SetUp();
        set(SQ_SETTINGS_INDEX_MUTEX_COUNT, 4);
        set(SQ_SETTINGS_INDEX_SWEEP_COUNT, 2);
        set(SQ_SETTINGS_INDEX_SWEEP_DELAY, 20);
        open_array();
        context_ = {log_, settings_, stats_, nullptr, array_};
    }
    // Disarms the injected failures first, because a failed assertion can leave a test while they
    // are still armed, and the cleanup after it uses files too.
    void TearDown() override {
        plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
        plat_file_test_fail(PLAT_FILE_OP_READ, 0, 0, 0, 0);
        if (cache_ != nullptr)
            sq_index_cache_destroy(cache_);
        IndexTest::TearDown();
    }
    // A cache of `count` empty cycles in `mode`, each holding one entry.
    void make(uint32_t mode, uint32_t count) {
        // The assertions below return from this helper only, so a test goes on after a failure
        // here with fewer cycles than it asked for.
        cache_ = sq_index_cache_create(&context_, mode);
        for (uint32_t n = 0; n < count; ++n) {
            // The empty cycle has to be in the array first, since adding with the flag set to true
            // loads it from there.
            ASSERT_TRUE(ok(sq_cycle_write(array_, log_, stats_, cycle(n))));
            ASSERT_TRUE(ok(sq_index_cache_add_cycle(cache_, 0, 40, true, nullptr)));
            sq_cycle_cache_t *c = sq_index_cache_check_out(cache_, n);
            ASSERT_TRUE(ok(sq_cycle_cache_insert(c, &context_, 100 + n, hash_of(n), bucket_)));
            sq_index_cache_check_in(cache_, c);
        }
    }
    // Puts the number above bit 40, so cycle 2 gets 0x20000000003. Numbers below 2^24 give
    // distinct hashes; higher bits would be shifted out.
    static uint64_t hash_of(uint32_t n) { return (uint64_t{n} << 40) | 3; }
    uint32_t count(uint32_t mode) { return sq_index_cache_get_mode_cycle_count(cache_, mode); }
    // True only if the lookup yields the cluster that make() stored for this cycle. The check-out
    // waits for the cycle's mutex and, as a side effect, logs a roll-over that has not been
    // reported yet.
    bool finds(uint32_t n) {
        sq_cycle_cache_t *c = sq_index_cache_check_out(cache_, n);
        bool found = false;
        uint32_t cluster = 0;
        sq_cycle_lookup_context_t lookup{};
        EXPECT_TRUE(ok(sq_cycle_cache_lookup(c, &context_, nullptr, nullptr, hash_of(n), match_any, nullptr, &found,
                                             &cluster, &lookup, bucket_)));
        sq_index_cache_check_in(cache_, c);
        return found && cluster == 100 + n;
    }
    // Holds cycle `n` on another thread until `release` is called.
    struct Holder {
        std::atomic<bool> held{false}, done{false};
        std::thread thread;
        // Returns only once the cycle is checked out, so whatever the caller does next meets a
        // busy mutex. The thread keeps a pointer to this object, which must stay in place until
        // release().
        void start(sq_index_cache_t *cache, uint32_t n) {
            thread = std::thread([this, cache, n] {
                // Check-out and check-in happen on the same thread, which therefore is the one
                // that locks and unlocks the mutex.
                sq_cycle_cache_t *c = sq_index_cache_check_out(cache, n);
                held = true;
                while (!done)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                sq_index_cache_check_in(cache, c);
            });
            while (!held)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Has to run before the object is destroyed, because destroying a std::thread that is
        // still joinable terminates the program.
        void release() {
            done = true;
            thread.join();
        }
    };

    sq_cycle_context_t context_{};
    sq_index_cache_t *cache_ = nullptr;
    uint8_t bucket_[512] = {};
};

}  // namespace

TEST_F(IndexCacheTest, MemoryIndexRollsOneCyclePerRequestThenToDisk) {
    make(SQ_CACHE_MODE_MEMORY, 3);
    EXPECT_EQ(count(SQ_CACHE_MODE_MEMORY), 3u);
    // Each request moves one cycle: the counts for Memory and Hybrid go from 3 and 0 to 2 and 1,
    // then 1 and 2, then 0 and 3.
    for (uint32_t step = 1; step <= 3; ++step) {
        EXPECT_TRUE(sq_index_cache_release_memory(cache_));
        EXPECT_EQ(count(SQ_CACHE_MODE_MEMORY), 3 - step);
        EXPECT_EQ(count(SQ_CACHE_MODE_HYBRID), step);
        // The mode of the whole cache changes with the first cycle rolled, while others are still
        // in Memory mode.
        EXPECT_EQ(sq_index_cache_get_mode(cache_), SQ_CACHE_MODE_HYBRID);
        // The release itself logs nothing. In step 1 the count is still 0 until finds() checks a
        // cycle out; from step 2 on it stays at 1, so the notice is not repeated for each cycle.
        EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, kToHybrid), step == 1 ? 0u : 1u) << "reported at the next check-out";
        EXPECT_TRUE(finds(step - 1));
        EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, kToHybrid), 1u);
    }
    // Three more requests succeed, now from Hybrid to Disk, so three cycles allow six successful
    // releases in all.
    for (uint32_t step = 1; step <= 3; ++step) {
        EXPECT_TRUE(sq_index_cache_release_memory(cache_));
        EXPECT_EQ(count(SQ_CACHE_MODE_DISK), step);
        EXPECT_EQ(sq_index_cache_get_mode(cache_), SQ_CACHE_MODE_DISK);
        EXPECT_TRUE(finds(step - 1));
    }
    EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, kToDisk), 1u);
    EXPECT_EQ(captured_.count(LOG_LEVEL_NOTICE, kToHybrid), 1u);
    // A new cycle now starts in Disk mode.
    ASSERT_TRUE(ok(sq_cycle_write(array_, log_, stats_, cycle(3))));
    ASSERT_TRUE(ok(sq_index_cache_add_cycle(cache_, 0, 40, false, nullptr)));
    EXPECT_EQ(count(SQ_CACHE_MODE_DISK), 4u);
    // With all four cycles in Disk mode there is no cheaper mode left to roll to.
    EXPECT_FALSE(sq_index_cache_release_memory(cache_));
    EXPECT_EQ(sq_index_cache_get_source_mode(cache_), SQ_CACHE_MODE_DISK);
}

TEST_F(IndexCacheTest, DiskAndExtendedReleaseNothingWithoutSleeping) {
    // A sweep that slept would take at least one delay of thirty seconds; without it the
    // call takes microseconds. Ten seconds lies well between, with room for a sanitizer
    // build on a busy machine.
    set(SQ_SETTINGS_INDEX_SWEEP_DELAY, 30000);
    for (const uint32_t mode : {SQ_CACHE_MODE_DISK, SQ_CACHE_MODE_EXTENDED}) {
        make(mode, 2);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(sq_index_cache_release_memory(cache_));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(count(mode), 2u);
        // Destroyed and cleared here so that the next round can make its own cache and TearDown
        // does not destroy this one again.
        sq_index_cache_destroy(cache_);
        cache_ = nullptr;
    }
}

TEST_F(IndexCacheTest, BusyCyclesAreSkippedAndTheSourceReachesDisk) {
    make(SQ_CACHE_MODE_MEMORY, 1);
    Holder holder;
    holder.start(cache_, 0);
    const auto start = std::chrono::steady_clock::now();
    // The only cycle is busy for the whole call, so no attempt can roll it and nothing is
    // released.
    EXPECT_FALSE(sq_index_cache_release_memory(cache_));
    // Two sweeps (Memory, then Hybrid) of two attempts each, one delay apart.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(sq_index_cache_get_source_mode(cache_), SQ_CACHE_MODE_DISK);
    // The source mode has moved on to Disk although the skipped cycle is still in Memory mode: it
    // tells where sweeps look, not what each cycle is.
    EXPECT_EQ(count(SQ_CACHE_MODE_MEMORY), 1u);
    // Try-check-out gives up at once, also for a cycle sharing the mutex.
    EXPECT_EQ(sq_index_cache_try_check_out(cache_, 0), nullptr);
    // Adds cycles 1 to 4 while mutex 0 is held, so adding must not wait for it. Cycle 4 shares
    // that mutex, as 4 % 4 = 0, and cycle 1 does not.
    ASSERT_TRUE(ok(sq_index_cache_add_cycle(cache_, 0, 40, false, nullptr)));
    ASSERT_TRUE(ok(sq_index_cache_add_cycle(cache_, 0, 40, false, nullptr)));
    ASSERT_TRUE(ok(sq_index_cache_add_cycle(cache_, 0, 40, false, nullptr)));
    ASSERT_TRUE(ok(sq_index_cache_add_cycle(cache_, 0, 40, false, nullptr)));
    EXPECT_EQ(sq_index_cache_try_check_out(cache_, 4), nullptr);
    sq_cycle_cache_t *free_cycle = sq_index_cache_try_check_out(cache_, 1);
    ASSERT_NE(free_cycle, nullptr);
    sq_index_cache_check_in(cache_, free_cycle);
    // Needed before finds(), whose check-out of cycle 0 would otherwise wait forever.
    holder.release();
    EXPECT_TRUE(finds(0));
}

TEST_F(IndexCacheTest, FailedWriteBackKeepsTheCycleAndItsEntries) {
    set(SQ_SETTINGS_INDEX_SWEEP_COUNT, 1);
    make(SQ_CACHE_MODE_MEMORY, 1);
    // Fails writes from the first one on, so the single attempt of the sweep cannot store the
    // cycle's entry.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, EIO, 0, 100, 0);
    EXPECT_FALSE(sq_index_cache_release_memory(cache_));
    // Disarmed before the checks so that they see only what the failed roll-over left behind.
    plat_file_test_fail(PLAT_FILE_OP_WRITE, 0, 0, 0, 0);
    EXPECT_EQ(count(SQ_CACHE_MODE_MEMORY), 1u);
    // The entry was never written to the array, so finding it shows that the copy in memory was
    // kept.
    EXPECT_TRUE(finds(0));
    EXPECT_TRUE(captured_.contains("could not be written back"));
}

TEST_F(IndexCacheTest, AddCycleKeepsACycleWhoseLoadFailed) {
    make(SQ_CACHE_MODE_MEMORY, 1);
    ASSERT_TRUE(ok(sq_cycle_write(array_, log_, stats_, cycle(1))));
    plat_file_test_fail(PLAT_FILE_OP_READ, EIO, 0, 100, 0);
    errstack_t *error = sq_index_cache_add_cycle(cache_, 0, 40, true, nullptr);
    plat_file_test_fail(PLAT_FILE_OP_READ, 0, 0, 0, 0);
    EXPECT_NE(error, nullptr);
    // The caller owns the returned error and has to free it.
    es_destroy(error);
    // The cycle is added despite the error, which keeps cycle numbers in step with the array; it
    // is merely not loaded.
    EXPECT_EQ(sq_index_cache_get_cycle_count(cache_), 2u);
    sq_cycle_cache_t *c = sq_index_cache_check_out(cache_, 1);
    EXPECT_FALSE(sq_cycle_cache_is_loaded(c));
    sq_index_cache_check_in(cache_, c);
    // Removes the cycle that was never loaded and then the loaded one; the mode count has to come
    // down to 0 for both.
    sq_index_cache_remove_last_cycle(cache_);
    sq_index_cache_remove_last_cycle(cache_);
    EXPECT_EQ(count(SQ_CACHE_MODE_MEMORY), 0u);
    // The cache is empty from here on, so even cycle number 0 is too high for the check-out below.
    EXPECT_ASSERTION(sq_index_cache_remove_last_cycle(cache_), "There are no cycles in the index cache.");
    EXPECT_ASSERTION(sq_index_cache_check_out(cache_, 0), "Cycle number too high.");
    EXPECT_ASSERTION(sq_index_cache_get_mode_cycle_count(cache_, 5),
                     "sq_index_cache_get_mode_cycle_count: Unknown index cache mode.");
}

TEST_F(IndexCacheTest, HoldingTwoCongruentCyclesAsserts) {
    make(SQ_CACHE_MODE_DISK, 5);
    sq_cycle_cache_t *first = sq_index_cache_check_out(cache_, 0);
    // Cycles 0 and 4 share mutex 0, which this thread already holds. Waiting for it would never
    // end, so the check-out asserts, while the try variant below just returns null.
    EXPECT_ASSERTION(sq_index_cache_check_out(cache_, 4), "Attempt to lock locked mutex index cache mutex pool 0.");
    EXPECT_EQ(sq_index_cache_try_check_out(cache_, 4), nullptr);
    sq_index_cache_check_in(cache_, first);
}

TEST_F(IndexCacheTest, MemoryEstimateFollowsTheModes) {
    make(SQ_CACHE_MODE_MEMORY, 2);
    sq_cycle_memory_estimate_t estimate{};
    sq_index_cache_estimate_memory(cache_, &estimate);
    EXPECT_EQ(estimate.cycle_data, 2 * sq_cycle_get_size(settings_));
    // Each loaded cycle costs its data plus a fixed object size.
    EXPECT_EQ(estimate.total, 2 * (sq_cycle_get_size(settings_) + SQ_CYCLE_CACHE_OBJECT_SIZE));
    set(SQ_SETTINGS_INDEX_SWEEP_COUNT, 1);
    // Two cycles take two steps each, Memory to Hybrid and Hybrid to Disk, hence four releases.
    EXPECT_TRUE(sq_index_cache_release_memory(cache_));
    EXPECT_TRUE(sq_index_cache_release_memory(cache_));
    EXPECT_TRUE(sq_index_cache_release_memory(cache_));
    EXPECT_TRUE(sq_index_cache_release_memory(cache_));
    // Cleared so that nothing from the first estimate can show up in the second, where only the
    // fixed objects remain.
    estimate = {};
    sq_index_cache_estimate_memory(cache_, &estimate);
    EXPECT_EQ(estimate.total, 2 * SQ_CYCLE_CACHE_OBJECT_SIZE);
}

TEST_F(IndexCacheTest, CheckOutFindsItsCycleWhileCyclesAreAdded) {
    cache_ = sq_index_cache_create(&context_, SQ_CACHE_MODE_DISK);
    // One cycle has to exist before the readers start, because they take a remainder by the cycle
    // count.
    ASSERT_TRUE(ok(sq_index_cache_add_cycle(cache_, 0, 40, false, nullptr)));
    constexpr uint32_t kCycles = 700;  // well past the first segments of the table
    std::atomic<bool> adding{true};
    std::thread adder([&] {
        for (uint32_t n = 1; n < kCycles; ++n)
            EXPECT_TRUE(ok(sq_index_cache_add_cycle(cache_, 0, 40, false, nullptr)));
        adding = false;
    });
    std::vector<std::thread> readers;
    for (uint32_t t = 0; t < 3; ++t)
        readers.emplace_back([&, t] {
            // Runs on after the adder has finished until k reaches a multiple of 64, so the full
            // table is read as well.
            for (uint32_t k = t; adding || k % 64 != 0; ++k) {
                // Jumps around the cycles present at this moment: k = 2 with 100 cycles gives
                // 15838 % 100 = 38. The count only grows here, so the number stays valid for the
                // check-out.
                const uint32_t n = k * 7919 % sq_index_cache_get_cycle_count(cache_);
                sq_cycle_cache_t *c =
                    k % 2 == 0 ? sq_index_cache_check_out(cache_, n) : sq_index_cache_try_check_out(cache_, n);
                // Only the try variant may give null, when another reader has the mutex. Each
                // reader holds one cycle at a time, so it never meets a mutex of its own.
                if (c == nullptr)
                    continue;
                EXPECT_EQ(sq_cycle_cache_get_number(c), n);
                sq_index_cache_check_in(cache_, c);
            }
        });
    adder.join();
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(sq_index_cache_get_cycle_count(cache_), kCycles);
}

TEST_F(IndexCacheTest, DeferredCountsReachTheTakerNeverOlderThanOneTaken) {
    cache_ = sq_index_cache_create(&context_, SQ_CACHE_MODE_DISK);
    constexpr uint32_t kCycles = 300;
    constexpr uint64_t kRounds = 300;
    constexpr uint32_t kHolders = 6;
    for (uint32_t n = 0; n < kCycles; ++n)
        ASSERT_TRUE(ok(sq_index_cache_add_cycle(cache_, 0, 40, false, nullptr)));
    // Each cycle has one holder at a time, as its cycle lock makes it: here one thread
    // per residue class, deferring rising counts while another thread takes them.
    std::vector<uint64_t> taken(kCycles, 0);
    const auto take = [&] {
        // The callback captures nothing and gets its state through the data pointer. Counts start
        // at 1 and taken at 0, so the strict comparison holds for the first one and fails if a
        // count is delivered twice.
        sq_index_cache_take_deferred_counts(
            cache_,
            [](void *data, uint32_t n, uint64_t count) {
                auto &last = *static_cast<std::vector<uint64_t> *>(data);
                EXPECT_GT(count, last[n]) << "cycle " << n << " taken twice or older than before";
                last[n] = count;
            },
            &taken);
    };
    std::atomic<uint32_t> running{kHolders};
    std::vector<std::thread> holders;
    for (uint32_t t = 0; t < kHolders; ++t)
        holders.emplace_back([&, t] {
            for (uint64_t r = 1; r <= kRounds; ++r)
                for (uint32_t n = t; n < kCycles; n += kHolders)
                    sq_index_cache_defer_count(cache_, n, r);
            // Lowered only after the thread's last deferral, so the taker keeps going while counts
            // can still arrive.
            --running;
        });
    std::thread taker([&] {
        while (running > 0)
            take();
    });
    for (std::thread &holder : holders)
        holder.join();
    taker.join();
    // Collects what was deferred after the taker's last pass. Both joins come first, since taken
    // has no lock and may be used by one thread at a time.
    take();
    for (uint32_t n = 0; n < kCycles; ++n)
        EXPECT_EQ(taken[n], kRounds) << n;
    bool called = false;
    sq_index_cache_take_deferred_counts(
        cache_, [](void *data, uint32_t, uint64_t) { *static_cast<bool *>(data) = true; }, &called);
    // Counts are handed out once: with nothing deferred since, the callback is not called.
    EXPECT_FALSE(called);
}

}  // namespace sq_index_cache_test
