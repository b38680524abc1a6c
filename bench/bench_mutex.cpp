// Lock and unlock of the owner-tracking tl_mutex_t (a recursive platform lock plus
// the holder's id and locked flag) against std::mutex, uncontended on one thread and
// contended by two threads taking turns on one lock around a tiny critical section.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>

#include "threads/tl_mutex.h"
#include "bench_support.h"

namespace {

tl_mutex_t g_tl_mutex;
std::mutex g_std_mutex;
uint64_t g_counter = 0;  // guarded by whichever mutex the benchmark takes

void BM_tl_mutex_lock_unlock(benchmark::State &state) {
    // Thread 0 sets up before and tears down after the loop; the loop's start and end
    // are barriers for all threads of the run.
    if (state.thread_index() == 0)
        tl_mutex_init(&g_tl_mutex, "bench mutex", TL_MUTEX_RANK_NONE);
    for (auto _ : state) {
        tl_mutex_lock(&g_tl_mutex);
        benchmark::DoNotOptimize(++g_counter);
        tl_mutex_unlock(&g_tl_mutex);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        tl_mutex_deinit(&g_tl_mutex);
}

void BM_std_mutex_lock_unlock(benchmark::State &state) {
    for (auto _ : state) {
        g_std_mutex.lock();
        benchmark::DoNotOptimize(++g_counter);
        g_std_mutex.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

// Threads(1): uncontended; Threads(2): two threads contending for the one lock.
BENCHMARK(BM_tl_mutex_lock_unlock)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_std_mutex_lock_unlock)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
