// Shared main of the benchmark programs: sets up the memory banks every module
// allocates from, runs the selected benchmarks, then finalises the banks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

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
