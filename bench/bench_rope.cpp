// Rope appends against std::string appends. A rope keeps no spare capacity, so
// every append resizes its buffer; std::string grows geometrically.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "text/rope.h"

namespace {

constexpr size_t kTarget = 1 << 20;  // build a 1 MB text
// Holds 16 characters before the terminator, so a piece argument may not exceed 16.
const char kPiece[] = "0123456789abcdef";

// Builds the full text from an empty rope in each iteration, so creating and destroying the rope
// are timed too. Pieces of 1 byte mean 1,048,576 appends, pieces of 16 mean 65,536.
void BM_RopeAppendBytes(benchmark::State &state) {
    const auto piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        rope_t *rope = rope_create(nullptr);
        for (size_t n = 0; n < kTarget; n += piece)
            rope_append_bytes(rope, kPiece, piece);
        benchmark::DoNotOptimize(rope_get_data(rope));
        rope_destroy(rope);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTarget));
}

// Starts from an empty string each time, so regrowth is paid again in every iteration, as it is
// for the rope.
void BM_StdStringAppend(benchmark::State &state) {
    const auto piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::string text;
        for (size_t n = 0; n < kTarget; n += piece)
            text.append(kPiece, piece);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTarget));
}

// Each formatted piece is 16 characters.
void BM_RopeAppendPrintf(benchmark::State &state) {
    for (auto _ : state) {
        rope_t *rope = rope_create(nullptr);
        // "entry " is 6 characters, the padded number 8 and ", " 2. The 65,536 pieces therefore
        // add up to kTarget exactly.
        for (uint32_t i = 0; i * 16 < kTarget; ++i)
            rope_append_printf(rope, "entry %08x, ", i);
        benchmark::DoNotOptimize(rope_get_data(rope));
        rope_destroy(rope);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTarget));
}

void BM_StdStringAppendSnprintf(benchmark::State &state) {
    for (auto _ : state) {
        std::string text;
        char piece[32];
        for (uint32_t i = 0; i * 16 < kTarget; ++i) {
            // Returns 16 without the terminator, well within the 32-byte buffer.
            int n = snprintf(piece, sizeof piece, "entry %08x, ", i);
            text.append(piece, static_cast<size_t>(n));
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTarget));
}

}  // namespace

// Both sizes divide kTarget, which keeps the reported byte count exact.
BENCHMARK(BM_RopeAppendBytes)->Arg(1)->Arg(16);
BENCHMARK(BM_StdStringAppend)->Arg(1)->Arg(16);
BENCHMARK(BM_RopeAppendPrintf);
BENCHMARK(BM_StdStringAppendSnprintf);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
