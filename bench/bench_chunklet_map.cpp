// Chunklet map operations per second on 1 to 8 threads: a mix of puts, lookups and
// removes on random keys of one shared map, against a std::unordered_multimap guarded
// by one std::mutex.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <unordered_map>

#include "bench_support.h"
#include "cluster/sq_chunklet_map.h"
#include "containers/array.h"

namespace {

// Both benchmarks run the same mix: each thread draws a key index and then an operation from a
// generator seeded by its thread index, so two of the four outcomes are lookups, one is a put and
// one a remove. A thread puts and removes only its own value, thread index plus one, so threads
// meet on keys but do not take out each other's entries. Neither container is emptied between
// runs, so a later thread count starts with the entries left by the earlier ones.
constexpr uint64_t kCapacity = 1 << 20;
constexpr uint64_t kKeys = kCapacity / 2;

// The function-local static is built once even when several threads arrive together; the others
// wait until it is ready.
sq_chunklet_map_t *shared_map() {
    static sq_chunklet_map_t *map = [] {
        tl_bench_set_up();
        sq_chunklet_map_t *made = nullptr;
        tl_bench_must(sq_chunklet_map_create(kCapacity, nullptr, &made));
        return made;
    }();
    return map;
}

void BM_ChunkletMap(benchmark::State &state) {
    sq_chunklet_map_t *map = shared_map();
    std::mt19937_64 random(static_cast<uint64_t>(state.thread_index()) + 1);
    array_t *found = array_create(sizeof(uint32_t));
    const auto value = static_cast<uint32_t>(state.thread_index() + 1);
    for (auto _ : state) {
        // Evaluated from left to right: the index is below 524,288, and multiplying by an odd
        // constant modulo 2^64 keeps distinct indexes distinct while spreading them over 64 bits.
        const uint64_t key = random() % kKeys * 0x9E3779B97F4A7C15ull;
        switch (random() % 4) {
        case 0:
            sq_chunklet_map_put(map, key, value);
            break;
        case 1:
            sq_chunklet_map_remove(map, key, value);
            break;
        default:
            array_clear(found);
            benchmark::DoNotOptimize(sq_chunklet_map_get(map, key, found));
        }
    }
    array_destroy(found);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

std::mutex baseline_mutex;
std::unordered_multimap<uint64_t, uint32_t> baseline;

void BM_MutexMultimap(benchmark::State &state) {
    std::mt19937_64 random(static_cast<uint64_t>(state.thread_index()) + 1);
    const auto value = static_cast<uint32_t>(state.thread_index() + 1);
    for (auto _ : state) {
        const uint64_t key = random() % kKeys * 0x9E3779B97F4A7C15ull;
        const uint64_t op = random() % 4;
        std::lock_guard<std::mutex> hold(baseline_mutex);
        auto [first, last] = baseline.equal_range(key);
        // A multimap would take the same pair twice, so this search is what keeps each key and
        // value pair in it at most once.
        auto same = std::find_if(first, last, [&](const auto &entry) { return entry.second == value; });
        if (op == 0) {
            if (same == last)
                baseline.emplace(key, value);
        } else if (op == 1) {
            if (same != last)
                baseline.erase(same);
        } else {
            benchmark::DoNotOptimize(std::distance(first, last));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_ChunkletMap)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MutexMultimap)->ThreadRange(1, 8)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
