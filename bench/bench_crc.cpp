// CRC throughput: CRC-32C ours (SSE4.2 instruction, and the table routine) against
// ISA-L's crc32_iscsi; CRC-32 ours (the signature path, ISA-L's carry-less fold on
// processors with PCLMULQDQ, and the table routine) against zlib's crc32.
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "base/tl_cpu_features.h"
#include "bench_support.h"
#include "hash/sf_crc32.h"
#include "hash/tl_sf_crc32c.h"

namespace {

// The routine comes in as a template parameter, so its lambda can be inlined and adds no indirect
// call to the small sizes. The buffer is made before the loop and is not timed.
template <typename Fn>
void run(benchmark::State &state, Fn fn) {
    const auto data = tl_bench_buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint32_t crc = fn(data.data(), data.size());
        // Without this the compiler could drop the computation, since nothing reads the result.
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32cOurs(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n) { return tl_sf_crc32c_compute(p, n); });
}

void BM_Crc32cOursTable(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n) { return ~tl::crc32c(0, p, static_cast<uint32_t>(n)); });
}

void BM_Crc32cIsal(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n) {
        // ISA-L declares the buffer as non-const although it only reads it, hence the cast. The
        // length is an int, which the largest size here, 1 << 20, fits easily.
        return crc32_iscsi(const_cast<uint8_t *>(p), static_cast<int>(n), 0xFFFFFFFF);
    });
}

void BM_Crc32Ours(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n) { return sf_crc32_compute(p, n); });
}

void BM_Crc32OursTable(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n) { return tl::crc32(0, p, static_cast<uint32_t>(n)); });
}

void BM_Crc32Zlib(benchmark::State &state) {
    run(state, [](const uint8_t *p, size_t n) {
        // The leading :: selects zlib's function. It returns an unsigned long, 64 bits on Linux,
        // of which the CRC fills the low 32.
        return static_cast<uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
    });
}

}  // namespace

// 16 bytes shows mostly the cost per call, 1 MiB the steady rate. Keep the sizes the same in all
// six lines so that the rows compare.
BENCHMARK(BM_Crc32cOurs)->Arg(16)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Crc32cOursTable)->Arg(16)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Crc32cIsal)->Arg(16)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Crc32Ours)->Arg(16)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Crc32OursTable)->Arg(16)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Crc32Zlib)->Arg(16)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
