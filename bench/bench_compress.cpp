// Block compression throughput: compress and decompress MB/s of every algorithm on
// 64 KiB of text, random bytes, zeros and a mix of the three, with memcpy and plain
// zlib (`compress2` / `uncompress`) as baselines in the same run. The "ratio"
// counter is body size / source size.
//
// The "Dispatcher/" rows run the same data through the block dispatcher
// (`compress_buffer_compress` / `compress_buffer_decompress`), header, CRCs and
// stored fallback included, for every algorithm id that compresses; their "ratio" is
// block size / source size and "stored" is 1 when the dispatcher fell back to a
// stored copy. The memcpy rows are the floor for the stored path.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "compress/cf_bzip2.h"
#include "compress/cf_lzjb.h"
#include "compress/cf_null.h"
#include "compress/cf_rlc.h"
#include "compress/cf_toofast.h"
#include "compress/cf_zlib.h"
#include "compress/compress.h"

namespace {

using Bytes = std::vector<uint8_t>;
using compress_fn = bool (*)(const void *, uwide, void *, uwide, uwide *);
using decompress_fn = bool (*)(const void *, uwide, void *, uwide);

constexpr size_t kLength = 64 << 10;

struct Algorithm {
    const char *name;
    compress_fn compress;
    decompress_fn decompress;
};

// Plain zlib at level 1, as the baseline for the wrappers.
bool zlib_plain_compress(const void *s, uwide n, void *d, uwide cap, uwide *out) {
    uLongf size = cap;
    if (compress2(static_cast<Bytef *>(d), &size, static_cast<const Bytef *>(s), n, 1) != Z_OK)
        return false;
    *out = size;
    return true;
}
bool zlib_plain_decompress(const void *b, uwide n, void *d, uwide expected) {
    uLongf size = expected;
    return uncompress(static_cast<Bytef *>(d), &size, static_cast<const Bytef *>(b), n) == Z_OK;
}
bool memcpy_compress(const void *s, uwide n, void *d, uwide, uwide *out) {
    std::memcpy(d, s, n);
    *out = n;
    return true;
}
bool memcpy_decompress(const void *b, uwide n, void *d, uwide) {
    std::memcpy(d, b, n);
    return true;
}

const Algorithm kAlgorithms[] = {
    {"memcpy", memcpy_compress, memcpy_decompress},
    {"zlib_level1", zlib_plain_compress, zlib_plain_decompress},
    {"RLC", cf_rlc_block_compress, cf_rlc_block_decompress},
    {"GZip", cf_zlib_gzip_compress, cf_zlib_decompress},
    {"FastGZip", cf_zlib_fast_gzip_compress, cf_zlib_decompress},
    {"BZip2", cf_bzip2_compress, cf_bzip2_decompress},
    {"Null", cf_null_compress, cf_null_decompress},
    {"LZJB", cf_lzjb_compress, cf_lzjb_decompress},
    {"Toofast", cf_toofast_compress, cf_toofast_decompress},
};

Bytes make_text(size_t n, std::mt19937_64 &gen) {
    static const char *const words[] = {"the ", "chunklet ", "store ", "of ", "backup ", "data\n",
                                        "cluster ", "a ", "header ", "index ", "log ", "2026-12-13 "};
    Bytes out;
    while (out.size() < n)
        for (const char *w = words[gen() % 12]; *w != '\0'; ++w)
            out.push_back(static_cast<uint8_t>(*w));
    out.resize(n);
    return out;
}

Bytes make_data(const std::string &kind) {
    std::mt19937_64 gen(1);
    Bytes data(kLength, 0);
    if (kind == "text")
        return make_text(kLength, gen);
    if (kind == "random") {
        for (auto &b : data)
            b = static_cast<uint8_t>(gen());
    } else if (kind == "mixed") {  // 4 KiB pieces of text, random and zeros in turn
        const Bytes text = make_text(kLength, gen);
        for (size_t i = 0; i < kLength; ++i) {
            const size_t piece = (i / 4096) % 3;
            data[i] = piece == 0 ? text[i] : piece == 1 ? static_cast<uint8_t>(gen()) : 0;
        }
    }
    return data;
}

void run_compress(benchmark::State &state, const Algorithm &a, const Bytes &source) {
    Bytes body(source.size() * 2 + 1024);
    uwide size = 0;
    bool ok = true;
    for (auto _ : state) {
        ok = a.compress(source.data(), source.size(), body.data(), body.size(), &size);
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["ratio"] = ok ? static_cast<double>(size) / static_cast<double>(source.size()) : 1.0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

void run_decompress(benchmark::State &state, const Algorithm &a, const Bytes &source) {
    Bytes body(source.size() * 2 + 1024);
    uwide size = 0;
    if (!a.compress(source.data(), source.size(), body.data(), body.size(), &size)) {
        state.SkipWithError("does not shrink");
        return;
    }
    Bytes out(source.size());
    for (auto _ : state) {
        if (!a.decompress(body.data(), size, out.data(), out.size())) {
            state.SkipWithError("decompression failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

const uint32_t kDispatcherIds[] = {COMPRESS_NONE,  COMPRESS_RLC,   COMPRESS_GZIP,    COMPRESS_BZIP2,
                                   COMPRESS_FAST_GZIP, COMPRESS_NULL, COMPRESS_LZ_JB, COMPRESS_TOOFAST,
                                   COMPRESS_PLAYBACK_LZ_JB};

void run_dispatcher_compress(benchmark::State &state, uint32_t id, const Bytes &source) {
    Bytes block(source.size() * 2 + 1024);
    uwide size = 0;
    for (auto _ : state) {
        if (compress_buffer_compress(id, 2, source.data(), source.size(), block.data(), block.size(), &size) !=
            nullptr) {
            state.SkipWithError("compression failed");
            break;
        }
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(source.size());
    state.counters["stored"] = block[1] == 0 ? 1 : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

void run_dispatcher_decompress(benchmark::State &state, uint32_t id, const Bytes &source) {
    Bytes block(source.size() * 2 + 1024);
    uwide size = 0;
    if (compress_buffer_compress(id, 2, source.data(), source.size(), block.data(), block.size(), &size) !=
        nullptr) {
        state.SkipWithError("compression failed");
        return;
    }
    Bytes out(source.size());
    uwide length = 0;
    for (auto _ : state) {
        if (compress_buffer_decompress(block.data(), size, out.data(), out.size(), &length) != nullptr) {
            state.SkipWithError("decompression failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["stored"] = block[1] == 0 ? 1 : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

}  // namespace

int main(int argc, char **argv) {
    static std::vector<std::pair<std::string, Bytes>> data;
    for (const char *kind : {"text", "random", "zeros", "mixed"})
        data.emplace_back(kind, make_data(kind));
    for (const Algorithm &a : kAlgorithms) {
        for (const auto &[kind, bytes] : data) {
            const Bytes *source = &bytes;
            benchmark::RegisterBenchmark((std::string("Compress/") + a.name + "/" + kind).c_str(),
                                         [&a, source](benchmark::State &s) { run_compress(s, a, *source); });
            benchmark::RegisterBenchmark((std::string("Decompress/") + a.name + "/" + kind).c_str(),
                                         [&a, source](benchmark::State &s) { run_decompress(s, a, *source); });
        }
    }
    for (const uint32_t id : kDispatcherIds) {
        for (const auto &[kind, bytes] : data) {
            const Bytes *source = &bytes;
            const std::string name = std::string(compress_name(id)) + "/" + kind;
            benchmark::RegisterBenchmark(("Dispatcher/Compress/" + name).c_str(),
                                         [id, source](benchmark::State &s) { run_dispatcher_compress(s, id, *source); });
            benchmark::RegisterBenchmark(("Dispatcher/Decompress/" + name).c_str(), [id, source](benchmark::State &s) {
                run_dispatcher_decompress(s, id, *source);
            });
        }
    }
    return tl_bench_main(argc, argv);
}
