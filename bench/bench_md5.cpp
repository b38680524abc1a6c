// MD5 throughput: the library's own RFC 1321 implementation against OpenSSL's MD5
// (EVP one-shot, which on x86-64 runs OpenSSL's assembly block function).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "hash/sf_md5.h"

namespace {

// Each function hashes one buffer of range(0) bytes again and again; the buffer is made before the
// timed loop, so its cost stays out. Both take the same sizes and report bytes the same way, so
// their rates divide into a speed ratio.
void BM_Md5Ours(benchmark::State &state) {
    const auto data = tl_bench_buffer(static_cast<size_t>(state.range(0)));
    uint8_t digest[16];
    for (auto _ : state) {
        sf_md5_digest_buffer(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Md5OpenSsl(benchmark::State &state) {
    const auto data = tl_bench_buffer(static_cast<size_t>(state.range(0)));
    // Looked up once outside the loop, so that the loop times only the one-shot digest.
    const EVP_MD *md5 = EVP_md5();
    uint8_t digest[16];
    unsigned int size = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &size, md5, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Md5Ours)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_Md5OpenSsl)->Arg(16 << 10)->Arg(1 << 20);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
