// The chunklet index object end to end, per cache mode (Hybrid, Memory, Compact, Disk):
// inserts through cycle locks with the splits they cause, then lookups of present and
// absent chunklets on 1 and 4 threads. Baseline: std::unordered_map<uint64_t, uint32_t>
// of the same entries. N entries from TL_BENCH_INDEX_ENTRIES (default 2,000,000; Disk
// mode indexes a tenth). Reported with the inserts: the index memory per entry
// (`sq_index_get_memory_usage`), the resident-set growth per entry, and both scaled to
// one TiB of unique data at the default 16 KiB mean chunklet (67.1 M entries), in GB.
// BM_IndexStorePath/threads:N: the index part of storing a new chunklet as the parsed
// store does it (lock by hash, complete lookup, insert where the lookup ended, unlock)
// on N threads at once over one Hybrid index of 256 cycles (128 MiB, as a store with
// IndexMinSize 128 MiB starts), TL_BENCH_INDEX_STORE_ENTRIES per thread (default
// 100,000): the figure that global mutexes on that path hold down.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unistd.h>

#include "base/tl_metrics.h"
#include "bench_support.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "index/sq_cycle.h"
#include "index/sq_cycle_cache.h"
#include "index/sq_index.h"
#include "settings/sq_settings.h"

namespace {

constexpr double kEntriesPerTiB = 67.1e6;

uint64_t entries_for(uint32_t mode) {
    const char *text = std::getenv("TL_BENCH_INDEX_ENTRIES");
    const uint64_t n = text != nullptr ? std::strtoull(text, nullptr, 10) : 2000000;
    return mode == SQ_CACHE_MODE_DISK ? n / 10 : n;
}

std::array<uint8_t, 20> chunklet(uint64_t i, bool present) {
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull + (present ? 0 : 0x5DEECE66Dull);
    x ^= x >> 29;
    std::array<uint8_t, 20> h{};
    for (int b = 0; b < 8; ++b)
        h[b] = static_cast<uint8_t>(x >> (8 * b));
    return h;
}
uint32_t cluster_of(uint64_t i) { return static_cast<uint32_t>(i % 1000000 + 1); }

errstack_t *match_any(void *, log_t *, const uint8_t *, uint32_t, uint8_t *matched) {
    *matched = 1;
    return nullptr;
}

uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    uint64_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// One index per mode, opened once and filled by the insert benchmark.
struct Index {
    sq_settings *settings = sq_settings_create();
    sq_statistics_t *stats = sq_statistics_create();
    sq_states *states = sq_states_create();
    sq_index_t *index = nullptr;
    uint64_t entries = 0;

    explicit Index(uint32_t mode) {
        tl_bench_set_up();
        if (tl::metrics::registry() == nullptr)
            tl_metrics_initialise();
        const std::string directory = tl_bench_temp_path(("index_" + std::to_string(mode) + "/").c_str());
        tl_bench_must(sq_index_create(&index, nullptr, stats, states, directory.c_str(), settings, mode));
        bool created = false;
        tl_bench_must(sq_index_open(index, nullptr, sq_cycle_get_size(settings), &created));
    }
};

Index &index_of(uint32_t mode) {
    static std::array<Index *, SQ_CACHE_MODE_COUNT> indexes{};
    static std::mutex mutex;
    std::lock_guard<std::mutex> hold(mutex);
    if (indexes[mode] == nullptr)
        indexes[mode] = new Index(mode);
    return *indexes[mode];
}

void BM_IndexInsert(benchmark::State &state) {
    const auto mode = static_cast<uint32_t>(state.range(0));
    Index &ix = index_of(mode);
    const uint64_t n = entries_for(mode);
    const uint64_t rss = resident_bytes();
    for (auto _ : state) {
        for (uint64_t i = ix.entries; i < n; ++i) {
            const auto h = chunklet(i, true);
            sq_cycle_lock_t lock{};
            tl_bench_must(sq_index_lock_cycle(ix.index, nullptr, h.data(), &lock));
            tl_bench_must(sq_index_insert(ix.index, nullptr, &lock, cluster_of(i), h.data()));
            sq_index_unlock_cycle(ix.index, nullptr, &lock);
        }
        ix.entries = n;
    }
    tl_bench_must(sq_index_flush(ix.index, nullptr));
    sq_index_memory_usage_t usage{};
    sq_index_get_memory_usage(ix.index, &usage);
    const double per_entry = static_cast<double>(usage.total) / static_cast<double>(n);
    const double rss_per_entry = static_cast<double>(resident_bytes() - rss) / static_cast<double>(n);
    state.counters["cycles"] = sq_index_get_cycle_count(ix.index);
    state.counters["index_bytes_per_entry"] = per_entry;
    state.counters["rss_bytes_per_entry"] = rss_per_entry;
    state.counters["GB_RAM_per_TiB"] = per_entry * kEntriesPerTiB / 1e9;
    state.counters["GB_RSS_per_TiB"] = rss_per_entry * kEntriesPerTiB / 1e9;
    state.counters["GB_disk_per_TiB"] =
        static_cast<double>(sq_index_get_disk_size(ix.index)) / static_cast<double>(n) * kEntriesPerTiB / 1e9;
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.SetLabel(sq_cache_mode_name(mode));
}

errstack_t *match_none(void *, log_t *, const uint8_t *, uint32_t, uint8_t *matched) {
    *matched = 0;
    return nullptr;
}

// A fresh Hybrid index of 256 cycles for each run of the store path.
struct StorePathIndex {
    sq_settings *settings = sq_settings_create();
    sq_statistics_t *stats = sq_statistics_create();
    sq_states *states = sq_states_create();
    sq_index_t *index = nullptr;

    StorePathIndex() {
        tl_bench_set_up();
        if (tl::metrics::registry() == nullptr)
            tl_metrics_initialise();
        const std::string directory = tl_bench_temp_path("index_store_path/");
        std::filesystem::remove_all(directory);
        tl_bench_must(sq_index_create(&index, nullptr, stats, states, directory.c_str(), settings, SQ_CACHE_MODE_HYBRID));
        bool created = false;
        tl_bench_must(sq_index_open(index, nullptr, 256 * sq_cycle_get_size(settings), &created));
    }
    ~StorePathIndex() {
        tl_bench_must(sq_index_destroy(index, nullptr));
        sq_states_destroy(states);
        sq_statistics_destroy(stats);
        sq_settings_destroy(settings);
    }
};

void BM_IndexStorePath(benchmark::State &state) {
    static StorePathIndex *shared = nullptr;
    if (state.thread_index() == 0)
        shared = new StorePathIndex();
    const char *text = std::getenv("TL_BENCH_INDEX_STORE_ENTRIES");
    const uint64_t each = text != nullptr ? std::strtoull(text, nullptr, 10) : 100000;
    const auto threads = static_cast<uint64_t>(state.threads());
    const auto t = static_cast<uint64_t>(state.thread_index());
    for (auto _ : state) {
        sq_index_t *index = shared->index;
        for (uint64_t k = 0; k < each; ++k) {
            const uint64_t i = (1ull << 40) + k * threads + t;
            const auto h = chunklet(i, true);
            sq_cycle_lock_t lock{};
            tl_bench_must(sq_index_lock_cycle(index, nullptr, h.data(), &lock));
            uint8_t matched = 0;
            uint32_t cluster = 0;
            tl_bench_must(
                sq_index_lookup_full(index, nullptr, &lock, nullptr, h.data(), match_none, nullptr, &matched, &cluster));
            tl_bench_must(sq_index_insert_at_lookup(index, nullptr, &lock, cluster_of(i), h.data()));
            sq_index_unlock_cycle(index, nullptr, &lock);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(each));
    if (state.thread_index() == 0) {
        state.counters["cycles"] = sq_index_get_cycle_count(shared->index);
        delete shared;
        shared = nullptr;
    }
}

void BM_IndexLookup(benchmark::State &state) {
    const auto mode = static_cast<uint32_t>(state.range(0));
    const bool present = state.range(1) != 0;
    Index &ix = index_of(mode);
    const uint64_t n = ix.entries > 0 ? ix.entries : 1;
    uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
    uint64_t hits = 0;
    for (auto _ : state) {
        const auto h = chunklet(i++ % n, present);
        sq_cycle_lock_t lock{};
        tl_bench_must(sq_index_lock_cycle(ix.index, nullptr, h.data(), &lock));
        uint8_t matched = 0;
        uint32_t cluster = 0;
        tl_bench_must(
            sq_index_lookup_full(ix.index, nullptr, &lock, nullptr, h.data(), match_any, nullptr, &matched, &cluster));
        sq_index_unlock_cycle(ix.index, nullptr, &lock);
        hits += matched;
    }
    state.counters["hit_rate"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(sq_cache_mode_name(mode)) + (present ? " present" : " absent"));
}

// Baseline: the same entries in a hash map (insert, then present and absent lookups).
void BM_UnorderedMap(benchmark::State &state) {
    const uint64_t n = entries_for(SQ_CACHE_MODE_HYBRID);
    std::unordered_map<uint64_t, uint32_t> map;
    auto key = [](const std::array<uint8_t, 20> &h) {
        uint64_t k = 0;
        for (int b = 7; b >= 0; --b)
            k = (k << 8) | h[b];
        return k;
    };
    const uint64_t rss = resident_bytes();
    for (uint64_t i = 0; i < n; ++i)
        map.emplace(key(chunklet(i, true)), cluster_of(i));
    const double per_entry = static_cast<double>(resident_bytes() - rss) / static_cast<double>(n);
    uint64_t i = 0;
    uint64_t hits = 0;
    const bool present = state.range(0) != 0;
    for (auto _ : state) {
        hits += map.count(key(chunklet(i++ % n, present)));
    }
    state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.counters["rss_bytes_per_entry"] = per_entry;
    state.counters["GB_RSS_per_TiB"] = per_entry * kEntriesPerTiB / 1e9;
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(present ? "present" : "absent");
}

void modes(benchmark::internal::Benchmark *b) {
    for (const uint32_t mode : {SQ_CACHE_MODE_HYBRID, SQ_CACHE_MODE_MEMORY, SQ_CACHE_MODE_COMPACT, SQ_CACHE_MODE_DISK})
        b->Arg(mode);
}
void lookups(benchmark::internal::Benchmark *b) {
    for (const uint32_t mode : {SQ_CACHE_MODE_HYBRID, SQ_CACHE_MODE_MEMORY, SQ_CACHE_MODE_COMPACT, SQ_CACHE_MODE_DISK})
        for (const int present : {1, 0})
            b->Args({mode, present});
}

}  // namespace

// The baseline first, so that its resident-set growth is measured on a fresh heap.
BENCHMARK(BM_UnorderedMap)->Arg(1)->Arg(0);
BENCHMARK(BM_IndexInsert)->Apply(modes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexLookup)->Apply(lookups)->Threads(1)->Threads(4);
BENCHMARK(BM_IndexStorePath)->Threads(1)->Threads(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
