// hash_table_t (both kinds) against std::unordered_map on one million random 8-byte
// keys with 8-byte values: inserting into an empty table (growth included), finding
// every key, and removing every key. Finds and removals take the keys in another
// order than the insertions, so that neither container walks its memory in
// allocation order. One item is one key. The paired benchmarks run a table's finds
// and the map's in alternating batches over the same probes (bench_paired.h), all
// hits or all misses; their "ratio" is the figure to hold against the target.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "containers/hash_table.h"
#include "bench_paired.h"
#include "bench_support.h"

namespace {

// Runs the same three operations, insert, find and remove, on hash_table_t and on
// std::unordered_map with the same key sets. keys() fixes the order of insertion, probes() holds
// those keys shuffled for finds and removals, and absent() supplies keys for misses; all three are
// built once from fixed seeds, so runs are comparable. filled_table and filled_map prepare full
// containers for the benchmarks that need one. Where an iteration needs a freshly filled
// container, or destroys one, the timer is paused for it.
constexpr size_t KEY_COUNT = 1000000;

// The full 64-bit outputs of the generator serve as keys, so duplicates among the million are very
// unlikely.
const std::vector<uint64_t> &keys() {
    static const std::vector<uint64_t> all = [] {
        std::mt19937_64 random(20240611);
        std::vector<uint64_t> k(KEY_COUNT);
        for (uint64_t &key : k)
            key = random();
        return k;
    }();
    return all;
}

// The same keys, shuffled.
const std::vector<uint64_t> &probes() {
    static const std::vector<uint64_t> all = [] {
        std::vector<uint64_t> k = keys();
        std::shuffle(k.begin(), k.end(), std::mt19937_64(7));
        return k;
    }();
    return all;
}

// Each value is a copy of its key, and both are passed by address. The caller owns the table and
// releases it with hash_table_destroy.
hash_table_t *filled_table(uint32_t kind) {
    hash_table_t *table = hash_table_create(kind, 0, sizeof(uint64_t), sizeof(uint64_t));
    for (const uint64_t &key : keys())
        hash_table_insert(table, &key, &key);
    return table;
}

std::unordered_map<uint64_t, uint64_t> filled_map() {
    std::unordered_map<uint64_t, uint64_t> map;
    for (uint64_t key : keys())
        map[key] = key;
    return map;
}

void BM_hash_table_insert(benchmark::State &state, uint32_t kind) {
    for (auto _ : state) {
        hash_table_t *table = hash_table_create(kind, 0, sizeof(uint64_t), sizeof(uint64_t));
        for (const uint64_t &key : keys())
            hash_table_insert(table, &key, &key);
        // Using the count keeps the compiler from dropping the insertions as unused work.
        benchmark::DoNotOptimize(hash_table_count(table));
        state.PauseTiming();
        hash_table_destroy(table);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * KEY_COUNT));
}

void BM_unordered_map_insert(benchmark::State &state) {
    for (auto _ : state) {
        // On the heap so that its destruction can sit between PauseTiming and ResumeTiming; a
        // local object would be destroyed at the end of the body, with the timer running.
        auto *map = new std::unordered_map<uint64_t, uint64_t>;
        for (uint64_t key : keys())
            (*map)[key] = key;
        benchmark::DoNotOptimize(map->size());
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * KEY_COUNT));
}

void BM_hash_table_find(benchmark::State &state, uint32_t kind) {
    // Finds take no keys out, so one filled table serves all iterations and is built before the
    // timer starts.
    hash_table_t *table = filled_table(kind);
    for (auto _ : state) {
        for (const uint64_t &key : probes())
            benchmark::DoNotOptimize(hash_table_find(table, &key));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * KEY_COUNT));
    hash_table_destroy(table);
}

void BM_unordered_map_find(benchmark::State &state) {
    std::unordered_map<uint64_t, uint64_t> map = filled_map();
    for (auto _ : state) {
        for (uint64_t key : probes())
            benchmark::DoNotOptimize(map.find(key));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * KEY_COUNT));
}

void BM_hash_table_remove(benchmark::State &state, uint32_t kind) {
    for (auto _ : state) {
        state.PauseTiming();
        // The removals empty the table, so each iteration needs a new full one, built while the
        // timer is paused.
        hash_table_t *table = filled_table(kind);
        state.ResumeTiming();
        for (const uint64_t &key : probes())
            hash_table_remove(table, &key);
        benchmark::DoNotOptimize(hash_table_count(table));
        state.PauseTiming();
        hash_table_destroy(table);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * KEY_COUNT));
}

void BM_unordered_map_remove(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto *map = new std::unordered_map<uint64_t, uint64_t>(filled_map());
        state.ResumeTiming();
        for (uint64_t key : probes())
            map->erase(key);
        benchmark::DoNotOptimize(map->size());
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * KEY_COUNT));
}

// Keys that none of the tables holds, as many as the probes.
const std::vector<uint64_t> &absent() {
    static const std::vector<uint64_t> all = [] {
        // Another seed gives a different sequence. A key shared with keys() is very unlikely:
        // 10^12 pairs over 2^64, about 1.8 * 10^19, possible values give some 5 * 10^-8 matches on
        // average.
        std::mt19937_64 random(99);
        std::vector<uint64_t> k(KEY_COUNT);
        for (uint64_t &key : k)
            key = random();
        return k;
    }();
    return all;
}

void BM_find_paired(benchmark::State &state, uint32_t kind, bool hits) {
    hash_table_t *table = filled_table(kind);
    std::unordered_map<uint64_t, uint64_t> map = filled_map();
    // This local hides the function keys() from here on, so the loops below walk the probes or the
    // absent keys.
    const std::vector<uint64_t> &keys = hits ? probes() : absent();
    // Both lambdas make the same lookups in the same order, the table's passed first and the map's
    // second, and DoNotOptimize keeps the unused results from being optimised away.
    tl_bench_paired(
        state, keys.size(),
        [&] {
            for (const uint64_t &key : keys)
                benchmark::DoNotOptimize(hash_table_find(table, &key));
        },
        [&] {
            for (uint64_t key : keys)
                benchmark::DoNotOptimize(map.find(key));
        });
    hash_table_destroy(table);
}

// The iteration count is fixed at 15 instead of being chosen by the library. The table kind and
// the hit flag are bound here, and the second argument becomes part of the name, as in
// BM_find_paired/linear_hit.
BENCHMARK_CAPTURE(BM_find_paired, linear_hit, HASH_TABLE_LINEAR, true)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_find_paired, marked_hit, HASH_TABLE_MARKED, true)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_find_paired, linear_miss, HASH_TABLE_LINEAR, false)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_find_paired, marked_miss, HASH_TABLE_MARKED, false)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_hash_table_insert, linear, HASH_TABLE_LINEAR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_hash_table_insert, marked, HASH_TABLE_MARKED)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_map_insert)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_hash_table_find, linear, HASH_TABLE_LINEAR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_hash_table_find, marked, HASH_TABLE_MARKED)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_map_find)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_hash_table_remove, linear, HASH_TABLE_LINEAR)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_hash_table_remove, marked, HASH_TABLE_MARKED)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_map_remove)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
