// The file caches alone: write-behind coalescing of small sequential writes into 16 MiB back-end
// writes, and read-ahead serving 4 KiB sequential reads from one window, each beside the plain
// memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pgnracache.h"

namespace {

constexpr uint64_t kCacheSize = 16 << 20;
constexpr uint64_t kImage = 256 << 20;

int sink_write(const void *data, uint64_t, uint64_t length, void *cookie) {
    auto *calls = static_cast<uint64_t *>(cookie);
    benchmark::DoNotOptimize(data);
    *calls += length > 0;
    return 0;
}

int source_read(void *buffer, uint64_t offset, uint64_t length, void *, uint64_t *read) {
    *read = offset >= kImage ? 0 : std::min(length, kImage - offset);
    std::memset(buffer, int(offset >> 20), *read);
    return 0;
}

// Sequential writes of range(0) bytes through the write-behind cache.
void BM_write_behind_coalescing(benchmark::State &state) {
    const auto piece = uint64_t(state.range(0));
    std::vector<uint8_t> data(piece, 0x5A);
    uint64_t calls = 0;
    write_behind_cache_t *cache = write_behind_cache_create(kCacheSize, sink_write, &calls);
    uint64_t offset = 0;
    for (auto _ : state) {
        write_behind_cache_write_gp(cache, data.data(), offset, piece);
        offset += piece;
    }
    write_behind_cache_flush(cache);
    write_behind_cache_free(cache);
    state.SetBytesProcessed(int64_t(offset));
    state.counters["backend_writes"] = double(calls);
}

// The baseline: copying the same pieces into a 16 MiB buffer.
void BM_memcpy_baseline(benchmark::State &state) {
    const auto piece = uint64_t(state.range(0));
    std::vector<uint8_t> data(piece, 0x5A), buffer(kCacheSize);
    uint64_t fill = 0, total = 0;
    for (auto _ : state) {
        if (fill + piece > kCacheSize) fill = 0;
        std::memcpy(buffer.data() + fill, data.data(), piece);
        benchmark::DoNotOptimize(buffer.data());
        fill += piece;
        total += piece;
    }
    state.SetBytesProcessed(int64_t(total));
}

// Sequential 4 KiB reads through the read-ahead cache (back-end fills included).
void BM_read_ahead_sequential(benchmark::State &state) {
    read_ahead_cache_t *cache = read_ahead_cache_create(kCacheSize, source_read, nullptr);
    std::vector<uint8_t> buffer(4096);
    uint64_t offset = 0, total = 0;
    for (auto _ : state) {
        uint64_t got = 0;
        read_ahead_cache_read_gp(cache, buffer.data(), offset, buffer.size(), &got);
        benchmark::DoNotOptimize(buffer.data());
        total += got;
        offset = got == 0 ? 0 : offset + got;
    }
    read_ahead_cache_free(cache);
    state.SetBytesProcessed(int64_t(total));
}

}  // namespace

BENCHMARK(BM_write_behind_coalescing)->Arg(4096)->Arg(65536)->Arg(131072);
BENCHMARK(BM_memcpy_baseline)->Arg(4096)->Arg(65536)->Arg(131072);
BENCHMARK(BM_read_ahead_sequential);
BENCHMARK_MAIN();
