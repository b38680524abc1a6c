// Disk array throughput on a temporary directory: sequential and random block reads and
// writes through the disk array (one file, and four striped files), through the buffered
// disk array (one call per member, members in parallel), and the baseline of one plain
// file read and written at positions through the file module (seek, then read or write).
// The files stay in the page cache; the numbers measure the layers' own cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "bench_support.h"
#include "files/file.h"
#include "storage/tl_buffered_disk_array.h"
#include "storage/tl_disk_array.h"
#include "threads/tl_thread.h"

namespace {

constexpr uint32_t kBlock = 4096;
// Must stay a multiple of the blocks per call (64 and 1): the index then wraps to exactly 0, and
// no call reaches past the last block.
constexpr uint64_t kBlocks = 4096;  // 16 MiB per array or file

// Ends the program on any error, so the benchmarks need no error paths. The text is printed before
// the error is destroyed. Since abort runs no destructors, the temporary directory stays behind in
// that case.
void must(errstack_t *error) {
    if (error == nullptr)
        return;
    std::fprintf(stderr, "%s\n", es_text(error, ES_STYLE_ONE_LINE));
    es_destroy(error);
    std::abort();
}

// A fresh temporary directory, removed with the object.
struct TempDir {
    std::string path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench_disk_array_XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
        // writable buffer.
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path = pattern;
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal, as suits a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Block numbers: in order, or a reproducible shuffle (xorshift).
std::vector<uint64_t> order(bool random) {
    std::vector<uint64_t> out(kBlocks);
    // The fixed seed gives the same sequence in each run. It must not be zero, because xorshift
    // would then yield zero for ever.
    uint32_t x = 2463534242u;
    for (uint64_t i = 0; i < kBlocks; ++i) {
        if (random) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Each entry is a separate draw, so a block may come up twice and another not at all.
            // The first draw is 723471715, which gives block 3427.
            out[i] = x % kBlocks;
        } else {
            out[i] = i;
        }
    }
    return out;
}

// An open disk array of `files` members filled with kBlocks blocks.
struct Array {
    // Declared first, so it is destroyed last: the array is closed in the destructor body before
    // its files are removed.
    TempDir dir;
    tl_disk_array_t *array = nullptr;
    explicit Array(uint32_t files) {
        tl_thread_initialise();
        std::string prefix = dir.path + "/array";
        bool flag = false;
        // Creating makes the member files and opening is a separate step, so the array used below
        // is the one from the open call.
        must(tl_disk_array_create(nullptr, prefix.c_str(), ".dat", nullptr, files, 1, kBlock, kBlocks, &flag,
                                  nullptr));
        must(tl_disk_array_open(&array, nullptr, prefix.c_str(), ".dat", files, 1, kBlock, 0, false, nullptr, &flag,
                                nullptr));
        // Fills every block once, so that later reads find written data and later writes replace
        // blocks instead of extending the files.
        std::vector<uint8_t> data = tl_bench_buffer(kBlocks * kBlock);
        must(tl_disk_array_write_blocks(array, nullptr, 0, kBlocks, data.data()));
    }
    ~Array() {
        // The close comes before the thread module is finalised, mirroring the constructor, which
        // initialises threads before it touches the array.
        must(tl_disk_array_close(array, nullptr, nullptr));
        tl_thread_finalise();
    }
};

// state.range(0): member files; state.range(1): blocks per call; state.range(2): random.
void BM_DiskArrayRead(benchmark::State &state) {
    Array a(static_cast<uint32_t>(state.range(0)));
    const uint64_t per = static_cast<uint64_t>(state.range(1));
    const std::vector<uint64_t> blocks = order(state.range(2) != 0);
    std::vector<uint8_t> buffer(per * kBlock);
    uint64_t i = 0;
    for (auto _ : state) {
        bool short_read = false;
        uint64_t bytes = 0;
        // Rounds down to a multiple of per, so a call never straddles the end: with per 64, block
        // 130 becomes 128. For single blocks the number is unchanged.
        uint64_t first = blocks[i] / per * per;
        must(tl_disk_array_read_blocks(a.array, nullptr, first, per, &short_read, buffer.data(), &bytes));
        // A sequential pass with per 64 visits 0, 64 and so on up to 4032, then (4032 + 64) % 4096
        // starts again at 0, making 64 calls per pass.
        i = (i + per) % kBlocks;
    }
    // Counts the bytes asked for: 64 blocks per call make 262144 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per * kBlock));
}

// Same walk over the blocks as the read benchmark. The buffer is filled once before the loop, so
// the timing holds the write calls and not the making of data.
void BM_DiskArrayWrite(benchmark::State &state) {
    Array a(static_cast<uint32_t>(state.range(0)));
    const uint64_t per = static_cast<uint64_t>(state.range(1));
    const std::vector<uint64_t> blocks = order(state.range(2) != 0);
    std::vector<uint8_t> buffer = tl_bench_buffer(per * kBlock);
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t first = blocks[i] / per * per;
        must(tl_disk_array_write_blocks(a.array, nullptr, first, per, buffer.data()));
        i = (i + per) % kBlocks;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per * kBlock));
}

void BM_BufferedDiskArrayRead(benchmark::State &state) {
    Array a(static_cast<uint32_t>(state.range(0)));
    // The view works on the array owned by a, so it is destroyed at the end of this function,
    // before a closes that array.
    tl_buffered_disk_array_t *view = tl_buffered_disk_array_create(a.array, 0, kBlock);
    const uint32_t per = static_cast<uint32_t>(state.range(1));
    const std::vector<uint64_t> blocks = order(state.range(2) != 0);
    std::vector<uint8_t> buffer(uwide{per} * kBlock);
    uint64_t i = 0;
    for (auto _ : state) {
        bool short_read = false;
        uint64_t first = blocks[i] / per * per;
        must(tl_buffered_disk_array_read_blocks(view, nullptr, 0, first, per, &short_read, buffer.data()));
        i = (i + per) % kBlocks;
    }
    tl_buffered_disk_array_destroy(view);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per * kBlock));
}

// Takes the same arguments and block order as BM_DiskArrayWrite, so the difference between
// matching rows is the cost or gain of going through the buffered view.
void BM_BufferedDiskArrayWrite(benchmark::State &state) {
    Array a(static_cast<uint32_t>(state.range(0)));
    tl_buffered_disk_array_t *view = tl_buffered_disk_array_create(a.array, 0, kBlock);
    const uint32_t per = static_cast<uint32_t>(state.range(1));
    const std::vector<uint64_t> blocks = order(state.range(2) != 0);
    std::vector<uint8_t> buffer = tl_bench_buffer(uwide{per} * kBlock);
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t first = blocks[i] / per * per;
        must(tl_buffered_disk_array_write_blocks(view, nullptr, 0, first, per, buffer.data()));
        i = (i + per) % kBlocks;
    }
    tl_buffered_disk_array_destroy(view);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per * kBlock));
}

// Baseline: one plain file of the same size, positioned reads and writes.
struct PlainFile {
    // Declared before the file for the same reason as in Array: the directory is removed only
    // after the destructor body has closed the file.
    TempDir dir;
    file_t *file = nullptr;
    PlainFile() {
        std::string name = dir.path + "/plain.dat";
        must(file_open(&file, name.c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY));
        std::vector<uint8_t> data = tl_bench_buffer(kBlocks * kBlock);
        // No seek is needed here, because each write moves the position on to the next block.
        for (uint64_t b = 0; b < kBlocks; ++b) {
            int64_t written = 0;
            must(file_write(file, data.data() + b * kBlock, kBlock, &written));
        }
    }
    ~PlainFile() { must(file_close(file)); }
};

// range(0) is not used, as there is always one file; it stays in the arguments so that the
// positions of the other two match the array benchmarks.
void BM_PlainFileRead(benchmark::State &state) {
    PlainFile p;
    const uint64_t per = static_cast<uint64_t>(state.range(1));
    const std::vector<uint64_t> blocks = order(state.range(2) != 0);
    std::vector<uint8_t> buffer(per * kBlock);
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t first = blocks[i] / per * per;
        uint32_t count = 0;
        // The offset is in bytes: block 128 is at 524288. Each iteration needs the seek, because
        // the previous read moved the position, and its cost is part of the measured time.
        must(file_seek(p.file, first * kBlock, 0));
        must(file_read(p.file, buffer.data(), static_cast<uint32_t>(per * kBlock), &count));
        i = (i + per) % kBlocks;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per * kBlock));
}

void BM_PlainFileWrite(benchmark::State &state) {
    PlainFile p;
    const uint64_t per = static_cast<uint64_t>(state.range(1));
    const std::vector<uint64_t> blocks = order(state.range(2) != 0);
    std::vector<uint8_t> buffer = tl_bench_buffer(per * kBlock);
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t first = blocks[i] / per * per;
        int64_t written = 0;
        // Seeks even in sequential order, where the position is already right except at the wrap,
        // so both orders pay for the same two calls.
        must(file_seek(p.file, first * kBlock, 0));
        must(file_write(p.file, buffer.data(), static_cast<uint32_t>(per * kBlock), &written));
        i = (i + per) % kBlocks;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per * kBlock));
}

// {files, blocks per call, random}: sequential runs of 64 blocks, random single blocks.
void Cases(benchmark::internal::Benchmark *b) {
    // Gives four rows: {1,64,0}, {1,1,1}, {4,64,0} and {4,1,1}. Random order is paired only with
    // single blocks, since rounding to runs of 64 would leave just 64 starting points.
    for (int64_t files : {1, 4}) {
        b->Args({files, 64, 0});
        b->Args({files, 1, 1});
    }
    b->ArgNames({"files", "blocks", "random"});
}

// The same two access patterns with one file, to be read against the files:1 rows of the array
// benchmarks.
void PlainCases(benchmark::internal::Benchmark *b) {
    b->Args({1, 64, 0});
    b->Args({1, 1, 1});
    b->ArgNames({"files", "blocks", "random"});
}

}  // namespace

BENCHMARK(BM_DiskArrayRead)->Apply(Cases);
BENCHMARK(BM_DiskArrayWrite)->Apply(Cases);
BENCHMARK(BM_BufferedDiskArrayRead)->Apply(Cases);
BENCHMARK(BM_BufferedDiskArrayWrite)->Apply(Cases);
BENCHMARK(BM_PlainFileRead)->Apply(PlainCases);
BENCHMARK(BM_PlainFileWrite)->Apply(PlainCases);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
