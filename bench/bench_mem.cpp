// Allocation through the memory bank (header, byte counter, limit test, peak) against
// the plain C heap it stands on, for a few block sizes, on one thread and on four
// threads sharing the bank's counters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "memory/mem_thin.h"
#include "bench_support.h"

namespace {

void BM_mem_alloc_free(benchmark::State &state) {
    const auto size = static_cast<uwide>(state.range(0));
    for (auto _ : state) {
        void *block = mem_alloc(size);
        benchmark::DoNotOptimize(block);
        mem_free(block);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_malloc_free(benchmark::State &state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *block = std::malloc(size);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int64_t size : {16, 256, 4096, 65536})
        b->Arg(size);
    b->ThreadRange(1, 4);
}

BENCHMARK(BM_mem_alloc_free)->Apply(sizes);
BENCHMARK(BM_malloc_free)->Apply(sizes);

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
