// Check-out and check-in of cached clusters, in operations/s, on 1 to 8 threads,
// each thread walking its own 64 clusters of a cache holding them all. The baseline
// does the same lookups in a map under one std::mutex with a per-entry std::mutex.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/tl_metrics.h"
#include "bench_support.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body_tree.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_pool.h"
#include "cluster/sq_cluster_queue.h"
#include "engine/sq_states.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"

namespace {

// Thread 0 builds the shared cache before its loop and takes it down afterwards, while all threads
// check clusters out and in between those points. This rests on Google Benchmark holding the
// threads together at the start and the end of the timed loop. EmptyLog takes the place of a
// header log on disk and answers reads with clusters from the pool. The baseline keeps its entries
// in a global map that is filled once and stays for later runs.
constexpr uint32_t kPerThread = 64;
constexpr int kMaxThreads = 8;

// Headers read as empty clusters; nothing is ever written.
class EmptyLog final : public sq_cluster_queue_header_log_t {
public:
    explicit EmptyLog(sq_cluster_pool_t *pool) : pool_(pool) {}
    uint64_t entry_size() override { return 4096; }
    errstack_t *serialise(log_t *, sq_cluster_t *, uint8_t **block) override {
        *block = static_cast<uint8_t *>(mem_alloc(4096));
        return nullptr;
    }
    errstack_t *rebuild(log_t *, const uint8_t *, sq_cluster_t **) override { return nullptr; }
    errstack_t *append(log_t *, const sq_cluster_header_log_item_t *, uint64_t) override { return nullptr; }
    errstack_t *read(log_t *, uint32_t cluster, sq_cluster_t **out) override {
        *out = sq_cluster_pool_get(pool_, cluster, false);
        return nullptr;
    }
    errstack_t *sync(log_t *) override { return nullptr; }

private:
    sq_cluster_pool_t *pool_;
};

struct shared_t {
    sq_settings *settings = nullptr;
    sq_states *states = nullptr;
    sq_cluster_pool_t *pool = nullptr;
    EmptyLog *header_log = nullptr;
    sq_cluster_body_tree_t *tree = nullptr;
    sq_cluster_queue_t *queue = nullptr;
    sq_cluster_cache_t *cache = nullptr;
};
// Only thread 0 assigns these pointers, outside the timed loop; the other threads read them inside
// it.
shared_t g;

void BM_CacheCheckOutIn(benchmark::State &state) {
    if (state.thread_index() == 0) {
        tl_bench_set_up();
        // The benchmark function is entered again for each thread count, so a static keeps this to
        // one call.
        static const bool metrics = [] {
            tl_metrics_initialise();  // the cluster pool records its time
            return true;
        }();
        (void)metrics;
        g.settings = sq_settings_create();
        g.states = sq_states_create();
        tl_bench_must(sq_cluster_pool_create(g.settings, g.states, 16, nullptr, &g.pool));
        g.header_log = new EmptyLog(g.pool);
        const std::string root = tl_bench_temp_path("cache") + "/";
        // The tree is made on disk only when its directory is not there yet; otherwise the one
        // left behind is opened.
        if (!std::filesystem::exists(root + "cluster_bodies")) {
            std::filesystem::create_directories(root);
            tl_bench_must(sq_cluster_body_tree_create_on_disk(nullptr, nullptr, root.c_str()));
        }
        tl_bench_must(sq_cluster_body_tree_create(nullptr, nullptr, g.settings, g.states, nullptr, root.c_str(), &g.tree));
        tl_bench_must(sq_cluster_queue_create(nullptr, g.tree, g.header_log, nullptr, g.settings, g.states, &g.queue));
        tl_bench_must(sq_cluster_cache_create(g.pool, g.queue, kPerThread * kMaxThreads, &g.cache));
    }
    // Numbers start at 1 and the ranges do not overlap: thread 0 walks 1 to 64, thread 2 walks 129
    // to 192 and thread 7 walks 449 to 512.
    const uint32_t base = static_cast<uint32_t>(state.thread_index()) * kPerThread + 1;
    uint32_t i = 0;
    for (auto _ : state) {
        sq_cluster_t *cluster = nullptr;
        tl_bench_must(sq_cluster_cache_check_out(g.cache, nullptr, base + i % kPerThread, 0, &cluster));
        tl_bench_must(sq_cluster_cache_check_in(g.cache, nullptr, cluster, 0));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    // The objects go in the reverse order of their creation, since the cache was given the queue,
    // and the queue was given the tree and the header log.
    if (state.thread_index() == 0) {
        tl_bench_must(sq_cluster_cache_destroy(g.cache, nullptr));
        tl_bench_must(sq_cluster_queue_destroy(g.queue, nullptr));
        delete g.header_log;
        tl_bench_must(sq_cluster_body_tree_destroy(g.tree, nullptr, true));
        sq_cluster_pool_destroy(g.pool, nullptr);
        sq_states_destroy(g.states);
        sq_settings_destroy(g.settings);
    }
}

struct plain_entry_t {
    std::mutex lock;
    uint32_t uses = 0;
};
std::mutex g_plain_mutex;
std::unordered_map<uint32_t, plain_entry_t> g_plain;

void BM_MapAndMutexes(benchmark::State &state) {
    // operator[] creates the missing entries; on later runs it finds them all and changes nothing.
    if (state.thread_index() == 0) {
        for (uint32_t n = 1; n <= kPerThread * kMaxThreads; ++n)
            g_plain[n];
    }
    const uint32_t base = static_cast<uint32_t>(state.thread_index()) * kPerThread + 1;
    uint32_t i = 0;
    for (auto _ : state) {
        plain_entry_t *entry = nullptr;
        {
            // The pointer stays valid after the mutex is released, because an unordered_map does
            // not move its elements and nothing here erases one.
            std::lock_guard<std::mutex> hold(g_plain_mutex);
            entry = &g_plain.at(base + i % kPerThread);
        }
        entry->lock.lock();
        {
            // The uses field is guarded by the map mutex, not by the entry's own lock. No thread
            // waits for an entry lock while it holds the map mutex, so taking the two in this
            // order cannot deadlock.
            std::lock_guard<std::mutex> hold(g_plain_mutex);
            ++entry->uses;
        }
        entry->lock.unlock();
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CacheCheckOutIn)->ThreadRange(1, kMaxThreads)->UseRealTime();
BENCHMARK(BM_MapAndMutexes)->ThreadRange(1, kMaxThreads)->UseRealTime();

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
