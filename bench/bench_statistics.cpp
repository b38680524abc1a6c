// Store statistics under the store path's load: every stream adds to one shared table
// for each chunklet it stores (input chunklets and bytes, then the four data counters
// of the cluster). Threads(1) is the uncontended cost; Threads(8) is eight streams at
// once, as in a store of eight BLOBs. The baseline does the same six adds into plain
// counters of the thread's own, the floor that no shared table can beat.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_support.h"
#include "engine/sq_statistics.h"

namespace {

sq_statistics_t *g_table = nullptr;

void BM_StatisticsAdd(benchmark::State &state) {
    if (state.thread_index() == 0)
        g_table = sq_statistics_create();
    for (auto _ : state) {
        sq_statistics_add_2(g_table, nullptr, SQ_STAT_INPUT_CHUNKLETS, 1, SQ_STAT_INPUT_BYTES, 8192);
        sq_statistics_add_4(g_table, nullptr, SQ_STAT_SERIALISED_PRE_DATA_BYTES, 8196,
                            SQ_STAT_SERIALISED_POST_DATA_BYTES, 8196, SQ_STAT_DATA_CHUNKLETS, 1, SQ_STAT_DATA_BYTES,
                            8192);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        if (sq_statistics_get(g_table, SQ_STAT_INPUT_CHUNKLETS) <= 0)
            state.SkipWithError("nothing counted");
        sq_statistics_destroy(g_table);
    }
}

void BM_ThreadOwnCounters(benchmark::State &state) {
    int64_t counters[6] = {};
    for (auto _ : state) {
        counters[0] += 1;
        counters[1] += 8192;
        counters[2] += 8196;
        counters[3] += 8196;
        counters[4] += 1;
        counters[5] += 8192;
        benchmark::DoNotOptimize(counters);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StatisticsAdd)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ThreadOwnCounters)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
