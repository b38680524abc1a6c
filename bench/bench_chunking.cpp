// Chunking throughput: Flex5 cutting a random stream into chunklets, alone and with
// an MD5 digest of every chunklet (the library's MD5 and OpenSSL's). Baselines in
// the same program: the byte-at-a-time Flex5 scan against the four-at-a-time one,
// and the Fixed parser (no content test at all); and the yardstick of a rolling-hash
// chunker: a Gear loop (one table look-up, shift and add per byte, a mask test) with
// the same minimum, maximum and mean. "Flex5 + batch MD5" cuts a pass of 64
// chunklets, then digests the pass with the lane-parallel batch, all on one thread;
// its peer is OpenSSL's MD5 of the whole stream.
//
// The "Paired" rows run each of those two comparisons as alternating rounds in one
// process over the same stream (bench_paired.h): "ratio" is the median of ours /
// yardstick time per round, "speedup" its inverse, and the GB/s counters the medians
// of each side. They are the figures to hold against a target on a loaded machine.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/tl_cpu_features.h"
#include "bench_paired.h"
#include "bench_support.h"
#include "chunking/chunklet_parser.h"
#include "chunking/pf_fixed.h"
#include "chunking/pf_flex5.h"
#include "hash/md5_isal.h"
#include "hash/sf_md5.h"

namespace {

constexpr size_t kStreamSize = 16 << 20;

const std::vector<uint8_t> &stream() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kStreamSize);
        uint64_t s = 0x243F6A8885A308D3ull;
        for (size_t i = 0; i < bytes.size(); i += 8) {
            uint64_t z = (s += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            memcpy(bytes.data() + i, &z, 8);
        }
        return bytes;
    }();
    return data;
}

// range(0): 0 for 512/2048/8192 (the parser defaults), 1 for 8192/16384/32768.
chunklet_parser_t *make(chunklet_parse_function function, int64_t lengths) {
    chunklet_parser_t *parser = chunklet_parser_create(function);
    if (function == pf_fixed) {
        chunklet_parser_set_expected(parser, lengths == 0 ? 2048 : 16384);
        return parser;
    }
    chunklet_parser_set_minimum(parser, lengths == 0 ? 512 : 8192);
    chunklet_parser_set_maximum(parser, lengths == 0 ? 8192 : 32768);
    chunklet_parser_set_expected(parser, lengths == 0 ? 2048 : 16384);
    return parser;
}

enum Digest { kNone, kOurMd5, kOpenSslMd5 };

void run(benchmark::State &state, chunklet_parse_function function, Digest digest) {
    const std::vector<uint8_t> &data = stream();
    chunklet_parser_t *parser = make(function, state.range(0));
    const EVP_MD *md5 = EVP_md5();
    uint8_t out[16];
    unsigned int size = 0;
    uint64_t chunklets = 0;
    for (auto _ : state) {
        uint64_t at = 0;
        while (at < data.size()) {
            uint64_t length = chunklet_parser_parse(parser, data.data() + at, data.size() - at);
            if (digest == kOurMd5)
                sf_md5_digest_buffer(data.data() + at, length, out);
            else if (digest == kOpenSslMd5)
                EVP_Digest(data.data() + at, length, out, &size, md5, nullptr);
            benchmark::DoNotOptimize(out);
            at += length;
            ++chunklets;
        }
    }
    chunklet_parser_destroy(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.SetItemsProcessed(static_cast<int64_t>(chunklets));
}

// The Gear table: 256 random 64-bit words.
const uint64_t *gear_table() {
    static const std::vector<uint64_t> table = [] {
        std::vector<uint64_t> t(256);
        uint64_t s = 0x13198A2E03707344ull;
        for (uint64_t &g : t) {
            uint64_t z = (s += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            g = z ^ (z >> 31);
        }
        return t;
    }();
    return table.data();
}

// Cuts at the first position past the minimum where the top bits of the Gear hash
// under `mask` are all zero, never past the maximum. Its loop is aligned to a cache
// line: left to the linker's layout it may straddle one and run at half speed, which
// would flatter whatever is compared with it.
__attribute__((noinline, aligned(64))) uint64_t gear_cut(const uint64_t *gear, const uint8_t *data, uint64_t n, uint64_t minimum, uint64_t maximum,
                  uint64_t mask) {
    if (n <= minimum)
        return n;
    const uint64_t end = n < maximum ? n : maximum;
    uint64_t h = 0;
    __asm__ volatile(".p2align 6");
    for (uint64_t i = minimum; i < end; ++i) {
        h = (h << 1) + gear[data[i]];
        if ((h & mask) == 0)
            return i + 1;
    }
    return end;
}

// Minimum, maximum and Gear mask matching the parser lengths of `make`: about one
// cut in (expected - minimum) bytes, 11 or 13 top bits.
struct GearLengths {
    uint64_t minimum, maximum, mask;
};

GearLengths gear_lengths(int64_t lengths) {
    if (lengths == 0)
        return {512, 8192, 0x7FFull << 53};
    return {8192, 32768, 0x1FFFull << 51};
}

// Cuts the whole stream; returns the number of chunklets.
uint64_t gear_cut_stream(const std::vector<uint8_t> &data, const GearLengths &g) {
    const uint64_t *gear = gear_table();
    uint64_t chunklets = 0;
    for (uint64_t at = 0; at < data.size(); ++chunklets) {
        const uint64_t length = gear_cut(gear, data.data() + at, data.size() - at, g.minimum, g.maximum, g.mask);
        benchmark::DoNotOptimize(length);
        at += length;
    }
    return chunklets;
}

uint64_t parser_cut_stream(chunklet_parser_t *parser, const std::vector<uint8_t> &data) {
    uint64_t chunklets = 0;
    for (uint64_t at = 0; at < data.size(); ++chunklets) {
        const uint64_t length = chunklet_parser_parse(parser, data.data() + at, data.size() - at);
        benchmark::DoNotOptimize(length);
        at += length;
    }
    return chunklets;
}

// Cuts a pass of up to 64 chunklets, digests it with the lane-parallel batch, and
// so on to the end of the stream, all on this thread.
struct CutAndHash {
    static constexpr size_t kPass = 64;
    chunklet_parser_t *parser;
    std::vector<uint8_t> digests = std::vector<uint8_t>(16 * kPass);
    sg_batch_record records[kPass] = {};

    explicit CutAndHash(chunklet_parser_t *owned) : parser(owned) {}
    ~CutAndHash() { chunklet_parser_destroy(parser); }
    CutAndHash(const CutAndHash &) = delete;
    CutAndHash &operator=(const CutAndHash &) = delete;

    uint64_t run(const std::vector<uint8_t> &data) {
        uint64_t chunklets = 0;
        uint64_t at = 0;
        while (at < data.size()) {
            size_t count = 0;
            while (count < kPass && at < data.size()) {
                const uint64_t length = chunklet_parser_parse(parser, data.data() + at, data.size() - at);
                records[count] = {data.data() + at, length, digests.data() + 16 * count};
                ++count;
                at += length;
            }
            md5_isal_digest_batch(records, count);
            benchmark::DoNotOptimize(digests.data());
            chunklets += count;
        }
        return chunklets;
    }
};

void md5_openssl_stream(const std::vector<uint8_t> &data) {
    uint8_t out[16];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out, &size, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(out);
}

// The paired medians per byte, as GB/s, and the yardstick / ours speed-up.
void paired_counters(benchmark::State &state) {
    state.counters["ours_GBps"] = 1 / state.counters["ours_ns"];
    state.counters["yardstick_GBps"] = 1 / state.counters["yardstick_ns"];
    state.counters["speedup"] = 1 / state.counters["ratio"];
}

void BM_GearYardstick(benchmark::State &state) {
    const std::vector<uint8_t> &data = stream();
    const GearLengths g = gear_lengths(state.range(0));
    uint64_t chunklets = 0;
    for (auto _ : state)
        chunklets += gear_cut_stream(data, g);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.SetItemsProcessed(static_cast<int64_t>(chunklets));
}

void BM_Paired_Flex5_02_VsGear(benchmark::State &state) {
    const std::vector<uint8_t> &data = stream();
    const GearLengths g = gear_lengths(state.range(0));
    chunklet_parser_t *parser = make(pf_flex5_02, state.range(0));
    tl_bench_paired(
        state, data.size(), [&] { parser_cut_stream(parser, data); }, [&] { gear_cut_stream(data, g); });
    chunklet_parser_destroy(parser);
    paired_counters(state);
}

void BM_Paired_Flex5_02_BatchMd5_VsOpenSslStream(benchmark::State &state) {
    const std::vector<uint8_t> &data = stream();
    CutAndHash ours(make(pf_flex5_02, state.range(0)));
    tl_bench_paired(
        state, data.size(), [&] { ours.run(data); }, [&] { md5_openssl_stream(data); });
    paired_counters(state);
}

void BM_Flex5_02_BatchMd5(benchmark::State &state) {
    const std::vector<uint8_t> &data = stream();
    CutAndHash ours(make(pf_flex5_02, state.range(0)));
    uint64_t chunklets = 0;
    for (auto _ : state)
        chunklets += ours.run(data);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.SetItemsProcessed(static_cast<int64_t>(chunklets));
}

void BM_Md5Alone_OpenSslStream(benchmark::State &state) {
    const std::vector<uint8_t> &data = stream();
    for (auto _ : state)
        md5_openssl_stream(data);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The first-stage scan alone by each path (range(0): a feature mask, 0 for the
// portable loop), candidate after candidate from the minimum of each chunklet, with
// the 512/2048/8192 lengths: how much each vector width buys.
void BM_Flex5_ScanPath(benchmark::State &state) {
    const uint32_t path = static_cast<uint32_t>(state.range(0));
    if ((tl_cpu_features_wide() & path) != path) {
        state.SkipWithError("path not offered by this processor");
        return;
    }
    const std::vector<uint8_t> &data = stream();
    chunklet_parser_t *parser = make(pf_flex5_02, 0);
    pf_flex5_state_t *flex5 = static_cast<pf_flex5_state_t *>(parser->state);
    uint64_t candidates = 0;
    for (auto _ : state) {
        for (uwide at = 0; data.size() - at > flex5->maximum; ++candidates)
            at += pf_flex5_scan_for(path, flex5, data.data() + at, flex5->minimum, flex5->maximum);
    }
    chunklet_parser_destroy(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    state.SetItemsProcessed(static_cast<int64_t>(candidates));
}

void BM_Fixed(benchmark::State &state) { run(state, pf_fixed, kNone); }
void BM_Flex5_01_ByteScan(benchmark::State &state) { run(state, pf_flex5_01, kNone); }
void BM_Flex5_02_WordScan(benchmark::State &state) { run(state, pf_flex5_02, kNone); }
void BM_Flex5_02_OurMd5(benchmark::State &state) { run(state, pf_flex5_02, kOurMd5); }
void BM_Flex5_02_OpenSslMd5(benchmark::State &state) { run(state, pf_flex5_02, kOpenSslMd5); }
void BM_Md5Alone_Ours(benchmark::State &state) {
    const std::vector<uint8_t> &data = stream();
    uint8_t out[16];
    for (auto _ : state) {
        for (size_t at = 0; at < data.size(); at += 16384) {
            sf_md5_digest_buffer(data.data() + at, 16384, out);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_Fixed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flex5_01_ByteScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flex5_02_WordScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flex5_02_OurMd5)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flex5_02_OpenSslMd5)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5Alone_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flex5_ScanPath)->Arg(0)->Arg(TL_CPU_FEATURE_AVX2)->Arg(TL_CPU_FEATURE_AVX512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GearYardstick)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flex5_02_BatchMd5)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5Alone_OpenSslStream)->Unit(benchmark::kMillisecond);
// An odd number of rounds, each of 16 MiB per side.
BENCHMARK(BM_Paired_Flex5_02_VsGear)->Arg(0)->Arg(1)->Iterations(41)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paired_Flex5_02_BatchMd5_VsOpenSslStream)->Arg(0)->Arg(1)->Iterations(41)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
