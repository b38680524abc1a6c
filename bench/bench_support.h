// Shared parts of the benchmark programs: the main, which sets up the memory banks
// every module allocates from, runs the selected benchmarks, then finalises the
// banks; and the reproducible input buffers.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "memory/usebanks.h"

inline int tl_bench_main(int argc, char **argv) {
    if (!usebanks_initialise(0, UINT64_MAX)) {
        std::fprintf(stderr, "Unable to set up the memory banks.\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    usebanks_finalise();
    return 0;
}

// `length` reproducible pseudo-random bytes (xorshift32), the same in every program.
inline std::vector<uint8_t> tl_bench_buffer(size_t length) {
    std::vector<uint8_t> data(length);
    uint32_t x = 2463534242u;
    for (uint8_t &b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return data;
}
