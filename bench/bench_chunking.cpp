// Chunking throughput: Flex5 cutting a random stream into chunklets, alone and with
// an MD5 digest of every chunklet (the library's MD5 and OpenSSL's). Baselines in
// the same program: the byte-at-a-time Flex5 scan against the four-at-a-time one,
// and the Fixed parser (no content test at all).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "chunking/chunklet_parser.h"
#include "chunking/pf_fixed.h"
#include "chunking/pf_flex5.h"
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

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
