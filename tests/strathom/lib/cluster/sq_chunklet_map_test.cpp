// The chunklet map against a std::multimap model, its sizing, its wrapped runs and
// its count under many threads.
#include "cluster/sq_chunklet_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "chunklet_map_stripes.h"
#include "containers/array.h"
#include "support/assert_capture.h"
#include "threads/tl_mutex_array.h"

namespace sq_chunklet_map_test {

namespace {

// Returns a map the caller must destroy. The check on the error is an EXPECT because ASSERT cannot
// be used in a function that returns a value, so a failed create is recorded and the caller still
// goes on with the pointer it gets.
sq_chunklet_map_t *make_map(uint64_t capacity) {
    sq_chunklet_map_t *map = nullptr;
    errstack_t *error = sq_chunklet_map_create(capacity, nullptr, &map);
    EXPECT_EQ(error, nullptr);
    return map;
}

// Copies the looked-up values out of a temporary array, sized by the count the lookup returns, so
// the array must hold that many entries. The order of the lookup is kept, which lets tests compare
// probe order as well as content.
std::vector<uint32_t> values_of(sq_chunklet_map_t *map, uint64_t key) {
    array_t *values = array_create(sizeof(uint32_t));
    const uint64_t n = sq_chunklet_map_get(map, key, values);
    std::vector<uint32_t> out(n);
    for (uint64_t i = 0; i < n; ++i)
        out[i] = *static_cast<uint32_t *>(array_get(values, static_cast<uwide>(i)));
    array_destroy(values);
    return out;
}

}  // namespace

TEST(ChunkletMapTest, SlotCountKeepsTheLoadAtThreeQuarters) {
    struct Case {
        uint64_t capacity, slots;
    };
    // The expected slots are capacity * 4 / 3 rounded up: 3 gives exactly 4, 4 gives 5.33 and so
    // 6, 300 gives 400. Capacity 0 is the exception and still gets one slot.
    for (const Case &c : std::array<Case, 5>{{{0, 1}, {1, 2}, {3, 4}, {4, 6}, {300, 400}}}) {
        EXPECT_EQ(sq_chunklet_map_slot_count(c.capacity), c.slots) << c.capacity;
        sq_chunklet_map_t *map = make_map(c.capacity);
        EXPECT_EQ(map->slots, c.slots);
        EXPECT_GE(sq_chunklet_map_memory_size(map), c.slots * 12);
        EXPECT_EQ(sq_chunklet_map_predict_memory_size(c.capacity), sq_chunklet_map_memory_size(map));
        sq_chunklet_map_destroy(map);
    }
}

TEST(ChunkletMapTest, SameKeyKeepsEveryValueOnceInProbeOrder) {
    sq_chunklet_map_t *map = make_map(16);
    // The result is the number of values the key had before the call: 0 at first, then 1 both for
    // the repeated 7 and for the new 9. It does not tell whether the pair was stored; the count of
    // 2 below does.
    EXPECT_EQ(sq_chunklet_map_put(map, 42, 7), 0u);
    EXPECT_EQ(sq_chunklet_map_put(map, 42, 7), 1u);  // present: not stored again
    EXPECT_EQ(sq_chunklet_map_put(map, 42, 9), 1u);
    EXPECT_EQ(values_of(map, 42), (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(sq_chunklet_map_count(map), 2u);
    // A remove must match key and value together. 42 has no value 8 and 43 has no values, so both
    // calls return 0 and leave the count alone.
    EXPECT_EQ(sq_chunklet_map_remove(map, 42, 8), 0u);
    EXPECT_EQ(sq_chunklet_map_remove(map, 43, 7), 0u);
    EXPECT_EQ(sq_chunklet_map_count(map), 2u);
    EXPECT_ASSERTION(sq_chunklet_map_put(map, 1, 0), "Invalid cluster number.");
    EXPECT_ASSERTION(sq_chunklet_map_remove(map, 1, 0), "Invalid cluster number.");
    sq_chunklet_map_destroy(map);
}

TEST(ChunkletMapTest, MatchesAMultimapThroughPutsAndRemoves) {
    // Few keys on a small table: long runs, many wraps and backward shifts.
    constexpr uint64_t capacity = 60;
    sq_chunklet_map_t *map = make_map(capacity);
    chunklet_map_test::limit_stripes_under_tsan(map);  // 80 slots, one stripe each
    std::set<std::pair<uint64_t, uint32_t>> model;
    std::mt19937_64 random(25);
    for (int step = 0; step < 20000; ++step) {
        // Keys are 0 to 39 or 79 to 118, and 79 is the last index of the 80 slots. With three
        // values that makes 240 possible pairs, four times the capacity, so the size check below
        // is needed to keep the table from overfilling.
        const uint64_t key = random() % 40 + (random() % 2) * 79;  // homes near both ends
        const auto value = static_cast<uint32_t>(random() % 3 + 1);
        // A put is tried only while the model has room; at 60 pairs the step becomes a remove
        // instead. Putting a pair that is already there changes neither side, since the model is a
        // set.
        if (random() % 2 == 0 && model.size() < capacity) {
            sq_chunklet_map_put(map, key, value);
            model.insert({key, value});
        } else {
            EXPECT_EQ(sq_chunklet_map_remove(map, key, value), model.erase({key, value}));
        }
        // The scan also covers keys that are never put, 40 to 78 and 119, which must read as
        // empty. Multisets ignore the order of the values but still show one that is returned
        // twice.
        if (step % 97 == 0)
            for (uint64_t k = 0; k < 120; ++k) {
                std::multiset<uint32_t> want, got;
                for (auto it = model.lower_bound({k, 0}); it != model.end() && it->first == k; ++it)
                    want.insert(it->second);
                for (uint32_t v : values_of(map, k))
                    got.insert(v);
                ASSERT_EQ(got, want) << "key " << k << " step " << step;
            }
    }
    EXPECT_EQ(sq_chunklet_map_count(map), model.size());
    uint64_t seen = 0, announced = 0;
    struct Walk {
        uint64_t *seen, *announced;
    } walk{&seen, &announced};
    // The callbacks are plain functions without captures, so both counters reach them through the
    // context pointer. The first callback gets the announced number of pairs, the second runs per
    // pair and returns true to go on.
    sq_chunklet_map_iterate(
        map, &walk, [](void *c, uint64_t n) { *static_cast<Walk *>(c)->announced = n; },
        [](void *c, uint64_t, uint32_t) {
            ++*static_cast<Walk *>(c)->seen;
            return true;
        });
    EXPECT_EQ(seen, model.size());
    EXPECT_EQ(announced, model.size());
    sq_chunklet_map_destroy(map);
}

TEST(ChunkletMapTest, WrappedRunTakesStripeZeroFirst) {
    sq_chunklet_map_t *map = make_map(3);  // 4 slots, one stripe each
    for (uint32_t v = 1; v <= 3; ++v)
        sq_chunklet_map_put(map, 3, v);  // slots 3, 0, 1
    EXPECT_EQ(values_of(map, 3), (std::vector<uint32_t>{1, 2, 3}));

    // Hold stripe 0 elsewhere: the lookup must wait for it while holding nothing, so
    // stripe 3 (its home) stays free.
    tl_mutex_t *zero = tl_mutex_array_get(map->mutexes, 0);
    tl_mutex_t *three = tl_mutex_array_get(map->mutexes, 3);
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        tl_mutex_lock(zero);
        holding = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tl_mutex_unlock(zero);
    });
    // The holder sets the flag after it has the lock, so once this loop ends stripe 0 is surely
    // taken and the reader cannot slip through before it.
    while (!holding)
        std::this_thread::yield();
    std::thread reader([&] { EXPECT_EQ(values_of(map, 3).size(), 3u); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must finish before stripe 0 is released: after that the reader may rightly hold stripe 3 and
    // a try could fail. Until then, a failed try means the reader waits for stripe 0 with its home
    // stripe in hand.
    std::thread prober([&] {
        for (int i = 0; i < 100; ++i) {
            const bool got = tl_mutex_try_lock(three);
            if (got)
                tl_mutex_unlock(three);
            EXPECT_TRUE(got);
        }
    });
    prober.join();
    release = true;
    holder.join();
    reader.join();
    EXPECT_EQ(sq_chunklet_map_remove(map, 3, 1), 1u);  // slot 3 refilled from slot 0
    // The run was 1, 2, 3 in slots 3, 0, 1. Closing the gap moves 2 into slot 3, and the lookup
    // still finds the rest in the old order.
    EXPECT_EQ(values_of(map, 3), (std::vector<uint32_t>{2, 3}));
    sq_chunklet_map_destroy(map);
}

TEST(ChunkletMapTest, CountIsNewPutsMinusRemovesUnderManyThreads) {
    constexpr int threads = 8;
    constexpr uint64_t per_thread = 1500;
    // The capacity is 8 * 1500 = 12000, one place per operation, so the map has room even if each
    // operation stored a new pair.
    sq_chunklet_map_t *map = make_map(threads * per_thread);
    chunklet_map_test::limit_stripes_under_tsan(map);  // iterate takes every stripe
    std::vector<std::thread> workers;
    std::atomic<int64_t> expected{0};
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Keys are shared across threads, values are the thread's own: each
            // thread's model of its pairs is exact.
            std::mt19937_64 random(t);
            std::set<uint64_t> mine;
            const auto value = static_cast<uint32_t>(t + 1);
            for (uint64_t i = 0; i < per_thread; ++i) {
                const uint64_t key = random() % 4000;
                if (random() % 3 == 0) {
                    EXPECT_EQ(sq_chunklet_map_remove(map, key, value), mine.erase(key));
                } else {
                    sq_chunklet_map_put(map, key, value);
                    mine.insert(key);
                }
            }
            for (uint64_t key : mine) {
                // Other threads may still be changing the same key, so the full list is not
                // predictable here. The thread's own value is, because no other thread puts or
                // removes it.
                const std::vector<uint32_t> found = values_of(map, key);
                EXPECT_NE(std::find(found.begin(), found.end(), value), found.end());
            }
            expected += static_cast<int64_t>(mine.size());
        });
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(sq_chunklet_map_count(map), static_cast<uint64_t>(expected.load()));
    uint64_t survivors = 0;
    sq_chunklet_map_iterate(map, &survivors, nullptr, [](void *c, uint64_t, uint32_t) {
        ++*static_cast<uint64_t *>(c);
        return true;
    });
    EXPECT_EQ(survivors, static_cast<uint64_t>(expected.load()));
    sq_chunklet_map_destroy(map);
}

}  // namespace sq_chunklet_map_test
