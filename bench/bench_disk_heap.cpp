// Disk heap store and read throughput for items of 1 KiB to 64 KiB, against the same
// bytes appended to and read back from one plain file (the baseline: no spans, no
// checksum, no free list).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "base/errstack.h"
#include "files/file.h"
#include "memory/mem_thin.h"
#include "storage/tl_disk_heap.h"
#include "storage/tl_file_parallel.h"
#include "threads/tl_thread.h"

namespace {

// The file creation and the heap object opened on that file both receive this block size.
constexpr uint32_t kBlock = 4096;
// At the largest size of 64 KiB this makes 16 MiB of items.
constexpr int kItems = 256;  // items per benchmark file

// Google Benchmark may call a benchmark function several times while it settles the iteration
// count, so each call removes the previous file and starts from an empty heap. The file is created
// first, then the heap object naming the same path, then the load. The caller owns the heap and
// ends it with close_and_delete followed by destroy.
tl_disk_heap_t *open_heap() {
    tl_bench_set_up();
    std::string path = tl_bench_temp_path("heap.dat");
    std::filesystem::remove(path);
    uint64_t size = 0;
    tl_bench_must(tl_disk_heap_file_create(path.c_str(), nullptr, kBlock, 0, 0, nullptr, &size));
    tl_disk_heap_t *heap = tl_disk_heap_create("bench heap", kBlock, 0, 0, nullptr, path.c_str());
    tl_bench_must(tl_disk_heap_load(heap, nullptr));
    return heap;
}

void BM_HeapStore(benchmark::State &state) {
    const auto data = tl_bench_buffer(static_cast<size_t>(state.range(0)));
    tl_disk_heap_t *heap = open_heap();
    std::vector<uint64_t> addresses;
    for (auto _ : state) {
        uint64_t address = 0;
        tl_bench_must(tl_disk_heap_store(heap, nullptr, data.data(), data.size(), 0, &address));
        addresses.push_back(address);
        if (addresses.size() == kItems) {  // keep the file bounded: free and reuse
            // Only stores are measured, so the 256 deletes after every 256th store run with the
            // clock stopped.
            state.PauseTiming();
            for (uint64_t a : addresses)
                tl_bench_must(tl_disk_heap_delete(heap, nullptr, a));
            // Without this the size would go past kItems, the test above would not match again,
            // and freed addresses would stay in the list.
            addresses.clear();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    tl_bench_must(tl_disk_heap_close_and_delete(heap, nullptr));
    tl_disk_heap_destroy(heap, nullptr);
}

void BM_HeapRead(benchmark::State &state) {
    const auto data = tl_bench_buffer(static_cast<size_t>(state.range(0)));
    tl_disk_heap_t *heap = open_heap();
    std::vector<uint64_t> addresses(kItems);
    // The heap is filled before the timed loop, so reads find kItems items at addresses of their
    // own.
    for (auto &a : addresses)
        tl_bench_must(tl_disk_heap_store(heap, nullptr, data.data(), data.size(), 0, &a));
    size_t i = 0;
    for (auto _ : state) {
        uint8_t *out = nullptr;
        uint64_t length = 0;
        // The index wraps: iteration 256 reads addresses[0] again. Each read hands back a buffer
        // that is freed here, so the measured time includes that release.
        tl_bench_must(tl_disk_heap_read(heap, nullptr, addresses[i++ % kItems], &out, &length));
        benchmark::DoNotOptimize(out);
        mem_free(out);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    tl_bench_must(tl_disk_heap_close_and_delete(heap, nullptr));
    tl_disk_heap_destroy(heap, nullptr);
}

tl_file_parallel_t *open_plain() {
    tl_bench_set_up();
    std::string path = tl_bench_temp_path("plain.dat");
    std::filesystem::remove(path);
    tl_file_parallel_t *file = nullptr;
    // FILE_CREATE is needed because the line above has just removed any earlier file.
    tl_bench_must(tl_file_parallel_open(nullptr, &file, path.c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY | FILE_RANDOM));
    return file;
}

void BM_PlainFileWrite(benchmark::State &state) {
    const auto data = tl_bench_buffer(static_cast<size_t>(state.range(0)));
    tl_file_parallel_t *file = open_plain();
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t written = 0;
        // Offsets wrap after kItems writes, which bounds the file. With 4096-byte items, i = 255
        // writes at 1,044,480 and i = 256 writes at 0 again, so later rounds overwrite existing
        // data.
        tl_bench_must(tl_file_parallel_write_at(file, data.data(), data.size(), (i++ % kItems) * data.size(), &written));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    tl_bench_must(tl_file_parallel_close(file));
}

void BM_PlainFileRead(benchmark::State &state) {
    const auto data = tl_bench_buffer(static_cast<size_t>(state.range(0)));
    tl_file_parallel_t *file = open_plain();
    // Every slot the timed loop can reach is written first, so no read falls beyond the end of the
    // file.
    for (uint64_t i = 0; i < kItems; ++i) {
        uint64_t written = 0;
        tl_bench_must(tl_file_parallel_write_at(file, data.data(), data.size(), i * data.size(), &written));
    }
    // One buffer serves all the reads, so no allocation is timed here.
    std::vector<uint8_t> out(data.size());
    uint64_t i = 0;
    for (auto _ : state) {
        uwide got = 0;
        tl_bench_must(tl_file_parallel_read_at(file, out.data(), (i++ % kItems) * data.size(), out.size(), &got));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    tl_bench_must(tl_file_parallel_close(file));
}

// A multiplier of 4 gives the sizes 1, 4, 16 and 64 KiB, the same for all four benchmarks so that
// their rates can be compared.
BENCHMARK(BM_HeapStore)->RangeMultiplier(4)->Range(1 << 10, 64 << 10);
BENCHMARK(BM_HeapRead)->RangeMultiplier(4)->Range(1 << 10, 64 << 10);
BENCHMARK(BM_PlainFileWrite)->RangeMultiplier(4)->Range(1 << 10, 64 << 10);
BENCHMARK(BM_PlainFileRead)->RangeMultiplier(4)->Range(1 << 10, 64 << 10);

}  // namespace

int main(int argc, char **argv) {
    int result = tl_bench_main(argc, argv);
    // The name x serves only to find the directory of the temporary files. It is removed after the
    // benchmarks have returned and closed theirs.
    std::filesystem::remove_all(std::filesystem::path(tl_bench_temp_path("x")).parent_path());
    return result;
}
