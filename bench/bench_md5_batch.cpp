// Batch MD5 over a pass of 16 KiB chunklets: the lane-parallel batch (the
// processor's best path: AVX-512 with two interleaved vectors of sixteen messages,
// else AVX2 with two interleaved vector groups of eight) against OpenSSL's MD5 one chunklet at a time,
// against the AVX2 path alone, and against the batch's serial fallback. Bytes per second count every chunklet byte digested.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "base/tl_cpu_features.h"
#include "bench_support.h"
#include "hash/md5_isal.h"

namespace {

constexpr size_t kChunklet = 16 << 10;

struct Pass {
    std::vector<uint8_t> data;
    std::vector<uint8_t> digests;
    std::vector<sg_batch_record> records;

    explicit Pass(size_t count) : data(tl_bench_buffer(count * kChunklet)), digests(count * 16), records(count) {
        for (size_t k = 0; k < count; ++k)
            records[k] = {data.data() + k * kChunklet, kChunklet, digests.data() + 16 * k};
    }
};

void BM_Md5BatchOurs(benchmark::State &state) {
    if ((tl_cpu_features() & TL_CPU_FEATURE_AVX2) == 0)
        state.SkipWithError("no AVX2 on this processor");
    Pass pass(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        md5_isal_digest_batch(pass.records.data(), pass.records.size());
        benchmark::DoNotOptimize(pass.digests.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pass.data.size()));
}

void BM_Md5BatchAvx2Path(benchmark::State &state) {
    if ((tl_cpu_features() & TL_CPU_FEATURE_AVX2) == 0)
        state.SkipWithError("no AVX2 on this processor");
    Pass pass(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        md5_isal_digest_batch_for(TL_CPU_FEATURE_AVX2, pass.records.data(), pass.records.size());
        benchmark::DoNotOptimize(pass.digests.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pass.data.size()));
}

void BM_Md5BatchSerialFallback(benchmark::State &state) {
    Pass pass(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        md5_isal_digest_batch_for(0, pass.records.data(), pass.records.size());
        benchmark::DoNotOptimize(pass.digests.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pass.data.size()));
}

void BM_Md5OpenSslOneAtATime(benchmark::State &state) {
    Pass pass(static_cast<size_t>(state.range(0)));
    const EVP_MD *md5 = EVP_md5();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        for (const sg_batch_record &record : pass.records) {
            unsigned int size = 0;
            EVP_DigestInit_ex(ctx, md5, nullptr);
            EVP_DigestUpdate(ctx, record.data, record.length);
            EVP_DigestFinal_ex(ctx, record.digest, &size);
        }
        benchmark::DoNotOptimize(pass.digests.data());
    }
    EVP_MD_CTX_free(ctx);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pass.data.size()));
}

// Batches of `count` chunklets of mixed lengths, 8 to 32 KiB as the chunk parser's
// default settings cut them (a fixed draw), as the storage server checks what has
// arrived; on the path of feature mask range(1) (0: the processor's best).
void BM_Md5BatchMixed(benchmark::State &state) {
    const auto count = static_cast<size_t>(state.range(0));
    const auto features = static_cast<uint32_t>(state.range(1));
    if (features != 0 && (tl_cpu_features_wide() & features) != features)
        state.SkipWithError("the processor lacks this path");
    std::vector<uint8_t> data(tl_bench_buffer(count * (32 << 10)));
    std::vector<uint8_t> digests(count * 16);
    std::vector<sg_batch_record> records(count);
    uint64_t seed = 88172645463325252ull;
    size_t at = 0;
    for (size_t k = 0; k < count; ++k) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        const size_t length = (8 << 10) + seed % (24 << 10);
        records[k] = {data.data() + at, length, digests.data() + 16 * k};
        at += length;
    }
    for (auto _ : state) {
        if (features == 0)
            md5_isal_digest_batch(records.data(), count);
        else
            md5_isal_digest_batch_for(features, records.data(), count);
        benchmark::DoNotOptimize(digests.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * at));
}

}  // namespace

// 8 chunklets fill one AVX2 group, 16 both (or one AVX-512 vector), 32 both AVX-512
// vectors; 64 is one pipeline pass.
BENCHMARK(BM_Md5BatchOurs)->Arg(8)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_Md5BatchAvx2Path)->Arg(16)->Arg(64);
BENCHMARK(BM_Md5BatchSerialFallback)->Arg(8)->Arg(64);
BENCHMARK(BM_Md5OpenSslOneAtATime)->Arg(8)->Arg(16)->Arg(64);
// One lane alone, one group, and runs of what has arrived, up to 64.
BENCHMARK(BM_Md5BatchMixed)
    ->ArgsProduct({{1, 2, 3, 4, 8, 16, 32, 64}, {0}})
    ->Args({8, TL_CPU_FEATURE_AVX2})
    ->Args({16, TL_CPU_FEATURE_AVX2})
    ->Args({64, TL_CPU_FEATURE_AVX2});

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
