// tl_cache_lib_t in pointer mode (as the B+ tree uses it) against an LRU made of
// std::unordered_map and std::list, for caches of 1 Ki and 64 Ki entries:
//   lookup  a hit in random order: take a reference and release it (the cache) or
//           find and splice to the front (the baseline);
//   insert  a new key into a full cache: evict the least recently used entry, then
//           add the key.
// One item is one lookup or one insertion. The paired benchmarks run both sides of
// a lookup in alternating batches on the same keys (bench_paired.h); their "ratio"
// is the figure to hold against the target.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <list>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_paired.h"
#include "bench_support.h"
#include "containers/tl_cache_lib.h"

namespace {

// A reproducible order of probes over keys 1..n.
std::vector<uint64_t> probes(uint64_t n) {
    std::mt19937_64 random(20240611);
    std::vector<uint64_t> keys(1 << 16);
    for (uint64_t &key : keys)
        key = random() % n + 1;
    return keys;
}

// Every key's item points at this one word: the cache only stores the pointer.
uint64_t payload;

tl_cache_lib_t *filled_cache(uint64_t n) {
    tl_cache_lib_t *cache = tl_cache_lib_create(true, 0, n, n);
    for (uint64_t key = 1; key <= n; ++key)
        tl_cache_lib_add(cache, key, &payload);
    return cache;
}

class LruBaseline {
public:
    explicit LruBaseline(uint64_t capacity) : capacity_(capacity) { index_.reserve(capacity); }

    void *get(uint64_t key) {
        auto found = index_.find(key);
        if (found == index_.end())
            return nullptr;
        order_.splice(order_.begin(), order_, found->second);
        return found->second->second;
    }

    void put(uint64_t key, void *item) {
        if (index_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, item);
        index_.emplace(key, order_.begin());
    }

private:
    using Order = std::list<std::pair<uint64_t, void *>>;
    uint64_t capacity_;
    Order order_;
    std::unordered_map<uint64_t, Order::iterator> index_;
};

LruBaseline filled_baseline(uint64_t n) {
    LruBaseline lru(n);
    for (uint64_t key = 1; key <= n; ++key)
        lru.put(key, &payload);
    return lru;
}

void BM_cache_lib_lookup(benchmark::State &state) {
    uint64_t n = static_cast<uint64_t>(state.range(0));
    tl_cache_lib_t *cache = filled_cache(n);
    std::vector<uint64_t> keys = probes(n);
    size_t i = 0;
    for (auto _ : state) {
        tl_cache_reference_t *reference = nullptr;
        tl_cache_lib_get_reference(cache, keys[i++ & 0xFFFF], &reference);
        benchmark::DoNotOptimize(tl_cache_lib_reference_get_item(reference));
        tl_cache_lib_reference_destroy(reference);
    }
    state.SetItemsProcessed(state.iterations());
    tl_cache_lib_destroy(cache);
}

void BM_lru_baseline_lookup(benchmark::State &state) {
    uint64_t n = static_cast<uint64_t>(state.range(0));
    LruBaseline lru = filled_baseline(n);
    std::vector<uint64_t> keys = probes(n);
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(lru.get(keys[i++ & 0xFFFF]));
    state.SetItemsProcessed(state.iterations());
}

void BM_cache_lib_insert(benchmark::State &state) {
    uint64_t n = static_cast<uint64_t>(state.range(0));
    tl_cache_lib_t *cache = filled_cache(n);
    uint64_t key = n;
    for (auto _ : state) {
        if (tl_cache_lib_is_full(cache)) {
            tl_cache_reference_t *lowest = nullptr;
            void *item = nullptr;
            tl_cache_lib_get_lowest(cache, false, &lowest);
            tl_cache_lib_drop_release(lowest, &item);
        }
        tl_cache_lib_add(cache, ++key, &payload);
    }
    state.SetItemsProcessed(state.iterations());
    tl_cache_lib_destroy(cache);
}

void BM_lru_baseline_insert(benchmark::State &state) {
    uint64_t n = static_cast<uint64_t>(state.range(0));
    LruBaseline lru = filled_baseline(n);
    uint64_t key = n;
    for (auto _ : state)
        lru.put(++key, &payload);
    state.SetItemsProcessed(state.iterations());
}

// The same probes over the same keys, all hits, alternating with the baseline.
void BM_cache_lookup_paired(benchmark::State &state) {
    uint64_t n = static_cast<uint64_t>(state.range(0));
    tl_cache_lib_t *cache = filled_cache(n);
    LruBaseline lru = filled_baseline(n);
    const std::vector<uint64_t> keys = probes(n);
    tl_bench_paired(
        state, keys.size(),
        [&] {
            for (uint64_t key : keys) {
                tl_cache_reference_t *reference = nullptr;
                tl_cache_lib_get_reference(cache, key, &reference);
                benchmark::DoNotOptimize(tl_cache_lib_reference_get_item(reference));
                tl_cache_lib_reference_destroy(reference);
            }
        },
        [&] {
            for (uint64_t key : keys)
                benchmark::DoNotOptimize(lru.get(key));
        });
    tl_cache_lib_destroy(cache);
}

}  // namespace

BENCHMARK(BM_cache_lookup_paired)->Arg(1 << 10)->Arg(1 << 16)->Iterations(200);
BENCHMARK(BM_cache_lib_lookup)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_lru_baseline_lookup)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_cache_lib_insert)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_lru_baseline_insert)->Arg(1 << 10)->Arg(1 << 16);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
