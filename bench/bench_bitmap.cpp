// Bitmap counting and searching on a 64 Mbit bitmap. Counting runs on the hardware
// path (POPCNT) and the portable parallel bit count; std::bitset is the baseline.
// Run search is compared with a plain bit-by-bit scan of std::vector<bool>.
#include <benchmark/benchmark.h>

#include <bitset>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "base/tl_cpu_features.h"
#include "bench_support.h"
#include "bits/tl_bitmap.h"

namespace {

constexpr uwide kBits = uwide{64} << 20;

// Half the bits set at random.
tl_bitmap_t *random_bitmap() {
    tl_bitmap_t *b = tl_bitmap_create(kBits);
    std::mt19937_64 gen(1);
    uint64_t *w = tl_bitmap_words(b);
    for (uwide k = 0; k < kBits / 64; ++k)
        w[k] = gen();
    return b;
}

void count_with(benchmark::State &state, uint8_t flag) {
    if (flag == 1 && (tl_cpu_features() & TL_CPU_FEATURE_POPCNT) == 0) {
        state.SkipWithError("no POPCNT on this processor");
        return;
    }
    tl_bitmap_t *b = random_bitmap();
    b->popcount = flag;
    for (auto _ : state)
        benchmark::DoNotOptimize(tl_bitmap_count_set(b));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBits));
    tl_bitmap_destroy(b);
}

void BM_CountSetHardware(benchmark::State &state) { count_with(state, 1); }
void BM_CountSetPortable(benchmark::State &state) { count_with(state, 0); }

// An unaligned range: partial words at both ends.
void BM_CountSetRangeHardware(benchmark::State &state) {
    tl_bitmap_t *b = random_bitmap();
    for (auto _ : state)
        benchmark::DoNotOptimize(tl_bitmap_count_set_range(b, 3, kBits - 10));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kBits - 10)));
    tl_bitmap_destroy(b);
}

void BM_StdBitsetCount(benchmark::State &state) {
    auto bits = std::make_unique<std::bitset<kBits>>();
    std::mt19937_64 gen(1);
    for (uwide i = 0; i < kBits; i += 1 + gen() % 3)
        bits->set(i);
    for (auto _ : state)
        benchmark::DoNotOptimize(bits->count());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBits));
}

// All bits set except one clear run of `run` bits near the end: the search walks the
// whole bitmap.
constexpr uwide kRun = 1000;
constexpr uwide kRunStart = kBits - 5000;

void BM_FindRunClear(benchmark::State &state) {
    tl_bitmap_t *b = tl_bitmap_create(kBits);
    tl_bitmap_set_all(b);
    tl_bitmap_clear_range(b, kRunStart, kRun);
    for (auto _ : state) {
        uwide first = 0;
        benchmark::DoNotOptimize(tl_bitmap_find_run(b, false, kRun, &first));
        benchmark::DoNotOptimize(first);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRunStart));
    tl_bitmap_destroy(b);
}

// Searching a random bitmap for a run of 20 clear bits: many short runs to step over.
void BM_FindRunRandom(benchmark::State &state) {
    tl_bitmap_t *b = random_bitmap();
    uwide found = 0;
    tl_bitmap_find_run(b, false, 20, &found);
    for (auto _ : state) {
        uwide first = 0;
        benchmark::DoNotOptimize(tl_bitmap_find_run(b, false, 20, &first));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * found));
    tl_bitmap_destroy(b);
}

void BM_VectorBoolFindRunClear(benchmark::State &state) {
    std::vector<bool> bits(kBits, true);
    for (uwide i = kRunStart; i < kRunStart + kRun; ++i)
        bits[i] = false;
    for (auto _ : state) {
        uwide length = 0, first = UWIDE_MAX;
        for (uwide i = 0; i < kBits; ++i) {
            length = bits[i] ? 0 : length + 1;
            if (length == kRun) {
                first = i + 1 - kRun;
                break;
            }
        }
        benchmark::DoNotOptimize(first);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRunStart));
}

}  // namespace

BENCHMARK(BM_CountSetHardware)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountSetPortable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountSetRangeHardware)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdBitsetCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindRunClear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindRunRandom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VectorBoolFindRunClear)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
