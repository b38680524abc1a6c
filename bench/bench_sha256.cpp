// SHA-256 throughput: a signature instance of type 23 (reset, feed, retrieve per
// buffer, as the chunklet road uses it) against OpenSSL's EVP one-shot SHA-256.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "hash/signature.h"

namespace {

// The instance is created once and reused for every buffer, so its creation is not part of the
// measured time.
void BM_Sha256Signature(benchmark::State &state) {
    const auto data = tl_bench_buffer(static_cast<size_t>(state.range(0)));
    sg_instance *instance = sg_create(SG_SHA256);
    // A SHA-256 digest is 32 bytes long.
    uint8_t digest[32];
    for (auto _ : state) {
        sg_digest_buffer(instance, data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    sg_destroy(instance);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The algorithm is looked up once before the loop. The one-shot call still sets up and releases
// its own digest context for each buffer, and that cost is included.
void BM_Sha256OpenSsl(benchmark::State &state) {
    const auto data = tl_bench_buffer(static_cast<size_t>(state.range(0)));
    const EVP_MD *sha256 = EVP_sha256();
    uint8_t digest[32];
    unsigned int size = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &size, sha256, nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Both benchmarks use 4 KiB, 16 KiB and 1 MiB, so their results can be compared size by size; the
// small buffers show the cost per call most clearly.
BENCHMARK(BM_Sha256Signature)->Arg(4 << 10)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sha256OpenSsl)->Arg(4 << 10)->Arg(16 << 10)->Arg(1 << 20);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
