// Paired rounds: one of our operations against its yardstick in the same process,
// batch after batch, alternating which side goes first (A B, B A, ...), so that a
// load spike on a shared machine falls on both sides instead of on one benchmark.
// Each benchmark iteration is one round of one batch per side. The counters are
// medians over the rounds: "ours_ns" and "yardstick_ns" per operation, and "ratio",
// the median of the per-round ratios ours / yardstick, the figure to compare with a
// target. Run pinned to one core (taskset -c N) with --benchmark_repetitions to see
// the spread between runs.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

inline double tl_bench_median(std::vector<double> values) {
    if (values.empty())
        return 0;
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    return values[middle];
}

// `ours` and `yardstick` each run one batch of `operations` operations per call.
template <typename Ours, typename Yardstick>
void tl_bench_paired(benchmark::State &state, size_t operations, Ours &&ours, Yardstick &&yardstick) {
    auto seconds = [](auto &&batch) {
        const auto start = std::chrono::steady_clock::now();
        batch();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // One untimed batch each, so that neither side pays the first cache misses.
    ours();
    yardstick();
    std::vector<double> ours_ns, yardstick_ns, ratios;
    bool ours_first = true;
    for (auto _ : state) {
        double a, b;
        if (ours_first) {
            a = seconds(ours);
            b = seconds(yardstick);
        } else {
            b = seconds(yardstick);
            a = seconds(ours);
        }
        ours_first = !ours_first;
        ours_ns.push_back(a * 1e9 / static_cast<double>(operations));
        yardstick_ns.push_back(b * 1e9 / static_cast<double>(operations));
        ratios.push_back(a / b);
    }
    state.counters["ours_ns"] = tl_bench_median(ours_ns);
    state.counters["yardstick_ns"] = tl_bench_median(yardstick_ns);
    state.counters["ratio"] = tl_bench_median(ratios);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * operations));
}
