// Frame allocation from a slab (first fit over a bitmap, runs in a hash table) and
// from a memory cache (free list inside the frames) against the C heap, for one
// frame at a time and for a batch of frames taken and then given back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "memory/mem_cache.h"
#include "memory/mem_slab.h"

namespace {

constexpr uwide kFrame = 256;
constexpr uwide kFrames = 81920;  // the error-stack pool's shape

// One frame allocated and freed, with `state.range(0)` frames held at the front of
// the slab so the first-fit search has that many used frames to pass.
void BM_slab_alloc_free(benchmark::State &state) {
    std::vector<uint8_t> region(kFrames * kFrame);
    mem_slab_t *slab = mem_slab_create(region.data(), region.size(), kFrame);
    std::vector<void *> held;
    for (int64_t i = 0; i < state.range(0); ++i)
        held.push_back(mem_slab_alloc_frames(slab, 1));
    for (auto _ : state) {
        void *frame = mem_slab_alloc_frames(slab, 1);
        benchmark::DoNotOptimize(frame);
        mem_slab_free(slab, frame);
    }
    state.SetItemsProcessed(state.iterations());
    for (void *frame : held)
        mem_slab_free(slab, frame);
    mem_slab_destroy(slab, nullptr);
}

void BM_cache_get_put(benchmark::State &state) {
    mem_cache_t *cache = mem_cache_create(kFrame);
    uwide bytes = mem_cache_slab_bytes_for(cache, kFrames);
    std::vector<uint8_t> region(bytes);
    mem_cache_add_slab(cache, region.data(), bytes);
    std::vector<void *> held;
    for (int64_t i = 0; i < state.range(0); ++i)
        held.push_back(mem_cache_get(cache));
    for (auto _ : state) {
        void *frame = mem_cache_get(cache);
        benchmark::DoNotOptimize(frame);
        mem_cache_put(cache, frame);
    }
    state.SetItemsProcessed(state.iterations());
    for (void *frame : held)
        mem_cache_put(cache, frame);
    mem_cache_remove_empty_slab(cache);
    mem_cache_destroy(cache);
}

void BM_malloc_free(benchmark::State &state) {
    std::vector<void *> held;
    for (int64_t i = 0; i < state.range(0); ++i)
        held.push_back(std::malloc(kFrame));
    for (auto _ : state) {
        void *frame = std::malloc(kFrame);
        benchmark::DoNotOptimize(frame);
        std::free(frame);
    }
    state.SetItemsProcessed(state.iterations());
    for (void *frame : held)
        std::free(frame);
}

// `state.range(0)` frames taken one by one, then all given back.
void BM_slab_batch(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> region(kFrames * kFrame);
    mem_slab_t *slab = mem_slab_create(region.data(), region.size(), kFrame);
    std::vector<void *> frames(n);
    for (auto _ : state) {
        for (void *&frame : frames)
            frame = mem_slab_alloc_frames(slab, 1);
        for (void *frame : frames)
            mem_slab_free(slab, frame);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
    mem_slab_destroy(slab, nullptr);
}

void BM_malloc_batch(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<void *> frames(n);
    for (auto _ : state) {
        for (void *&frame : frames)
            frame = std::malloc(kFrame);
        benchmark::DoNotOptimize(frames.data());
        for (void *frame : frames)
            std::free(frame);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(BM_slab_alloc_free)->Arg(0)->Arg(1000)->Arg(60000);
BENCHMARK(BM_cache_get_put)->Arg(0)->Arg(1000)->Arg(60000);
BENCHMARK(BM_malloc_free)->Arg(0)->Arg(1000)->Arg(60000);
BENCHMARK(BM_slab_batch)->Arg(64)->Arg(4096);
BENCHMARK(BM_malloc_batch)->Arg(64)->Arg(4096);

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
