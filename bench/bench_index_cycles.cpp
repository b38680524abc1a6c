// Chunklet index cycles per cache mode, over an index data array in a temporary
// directory (direct I/O where the file system allows it): lookups of absent hashes in
// Hybrid cycles with the bitmap's false-positive rate at two fills, present-hash disk
// lookups (one bucket read each), Memory and Compact lookups, Hybrid inserts with their
// write-cache spills, and the memory one Hybrid cycle holds. Baseline: std::unordered_map.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/tl_metrics.h"
#include "bench_support.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "index/sq_compact_cycle.h"
#include "index/sq_cycle.h"
#include "index/sq_disk_cycle.h"
#include "index/sq_hybrid_cycle.h"
#include "index/sq_memory_cycle.h"
#include "settings/sq_settings.h"

namespace {

// Most of the benchmarks here build a Store, which fills one cycle in memory and writes it through
// an index data array. The Hybrid, Memory and Compact ones then load that cycle into a holder
// before the timed loop and unload it before the Store's destructor closes the array, while the
// Disk one passes the context and the cycle number and needs no holder. Hashes are computed from a
// counter, so the loops know which ones were inserted without keeping a table. The reported rates
// come from the Store's own statistics, which start anew with every Store.
constexpr uint32_t kCycle = 0;

// The multiplier is odd, so multiplication modulo 2^64 maps different i to different hashes.
// Counting from i + 1 keeps i = 0 from giving the hash 0.
uint64_t present_hash(uint64_t i) { return 0x9E37'79B9'7F4A'7C15ull * (i + 1); }
// A second odd multiplier gives a sequence that is again free of repeats but unrelated to
// `present_hash`; i = 0 gives 0xC2B2AE3D27D4EB50.
uint64_t absent_hash(uint64_t i) { return 0xC2B2'AE3D'27D4'EB4Full * (i + 1) + 1; }

// Accepts whichever candidate it is asked about, so no chunklet comparison enters the timing. The
// null return means success.
errstack_t *match_any(void *, log_t *, const uint8_t *, uint32_t, uint8_t *matched) {
    *matched = 1;
    return nullptr;
}

// Settings, statistics and an index data array holding cycle 0 filled to `fill` per cent.
struct Store {
    sq_settings *settings = sq_settings_create();
    sq_statistics_t *stats = sq_statistics_create();
    tl_disk_array_t *array = nullptr;
    uint64_t entries = 0;
    // Holds the Store's raw pointers, so it must not be used after the Store is gone.
    sq_cycle_context_t context{};

    explicit Store(int64_t fill) {
        tl_bench_set_up();
        // Many Stores are built in one process, so the metrics are initialised only when no
        // registry exists yet.
        if (tl::metrics::registry() == nullptr)
            tl_metrics_initialise();
        const std::string prefix = tl_bench_temp_path(("index_data_" + std::to_string(fill)).c_str());
        const uint32_t block = static_cast<uint32_t>(sq_cycle_get_size(settings));
        bool repaired = false;
        // The two open calls differ only in the flag before `repaired`: direct I/O is tried first,
        // and a failure here is not fatal.
        errstack_t *error = sq_wrap_disk_array_open(stats, nullptr, &array, nullptr, prefix.c_str(), ".dat", 1, 1, block,
                                                    0, true, &repaired);
        if (error != nullptr) {  // no direct I/O here
            // The error belongs to the caller and is released before the retry. Any failure leads
            // here; one that has another cause than direct I/O can still surface in the second
            // call.
            es_destroy(error);
            tl_bench_must(sq_wrap_disk_array_open(stats, nullptr, &array, nullptr, prefix.c_str(), ".dat", 1, 1,
                                                  block, 0, false, &repaired));
        }
        // Multiplies before dividing, because `fill / 100` alone would be 0 in integers for 50 or
        // 90.
        entries = sq_cycle_capacity_from_settings(settings) * static_cast<uint64_t>(fill) / 100;
        sq_cycle_t *cycle = sq_cycle_create(settings, kCycle, 0, 0);
        // Cluster numbers run from 1 to 1000 and start over, so 0 is not used: i = 999 gives 1000
        // and i = 1000 gives 1.
        for (uint64_t i = 0; i < entries; ++i)
            sq_cycle_insert(cycle, nullptr, static_cast<uint32_t>(i % 1000 + 1), present_hash(i));
        tl_bench_must(sq_cycle_write(array, nullptr, stats, cycle));
        sq_cycle_destroy(cycle);
        // Comes last because `array` has its value only after the open.
        context = {nullptr, settings, stats, nullptr, array};
    }
    ~Store() {
        // The close still takes the statistics, so they are destroyed after it.
        tl_bench_must(sq_wrap_disk_array_close(stats, nullptr, array));
        sq_statistics_destroy(stats);
        sq_settings_destroy(settings);
    }
    // The data pointer starts null and is set by the load function of the chosen mode. The
    // threshold is 90 per cent of the capacity, so a Store with a fill of 90 holds just that many
    // entries.
    sq_cycle_holder_t holder() const {
        return {kCycle, 0, sq_cycle_capacity_from_settings(settings) * 90 / 100, nullptr};
    }
};

void BM_HybridAbsentLookup(benchmark::State &state) {
    Store store(state.range(0));
    sq_cycle_holder_t holder = store.holder();
    tl_bench_must(sq_hybrid_cycle_load(&holder, &store.context, nullptr));
    uint8_t bucket[512];
    uint64_t i = 0;
    for (auto _ : state) {
        bool found = false;
        uint32_t cluster = 0;
        // Zeroed for each lookup, so that nothing carries over from the one before.
        sq_cycle_lookup_context_t where{};
        tl_bench_must(sq_hybrid_cycle_lookup(&holder, &store.context, nullptr, nullptr, absent_hash(i++), match_any,
                                             nullptr, bucket, &where, &found, &cluster));
        benchmark::DoNotOptimize(found);
    }
    const auto tests = static_cast<double>(sq_statistics_get(store.stats, SQ_STAT_BITMAP_TEST_COUNT));
    // No looked-up hash was inserted, so every bitmap hit is a false positive: 2 hits in 100 tests
    // give 0.02.
    state.counters["false_positive_rate"] = sq_statistics_get(store.stats, SQ_STAT_BITMAP_HIT_COUNT) / tests;
    state.counters["bucket_reads_per_lookup"] =
        static_cast<double>(sq_statistics_get(store.stats, SQ_STAT_BUCKET_READ_COUNT)) / static_cast<double>(i);
    state.SetItemsProcessed(static_cast<int64_t>(i));
    sq_hybrid_cycle_unload(&holder);
}

// Nothing is loaded beforehand: the lookup reaches the cycle through the array in the context, and
// `bucket` is the buffer reused for the reads.
void BM_DiskPresentLookup(benchmark::State &state) {
    Store store(state.range(0));
    uint8_t bucket[512];
    uint64_t i = 0;
    for (auto _ : state) {
        uint8_t matched = 0;
        uint32_t cluster = 0;
        sq_cycle_lookup_context_t where{};
        // The modulo keeps the index among the inserted hashes; after `entries` lookups the
        // sequence starts again.
        tl_bench_must(sq_disk_cycle_lookup(&store.context, nullptr, kCycle, nullptr, present_hash(i++ % store.entries),
                                           match_any, nullptr, &matched, &cluster, &where, bucket));
        benchmark::DoNotOptimize(matched);
    }
    state.counters["bucket_reads_per_lookup"] =
        static_cast<double>(sq_statistics_get(store.stats, SQ_STAT_BUCKET_READ_COUNT)) / static_cast<double>(i);
    state.SetItemsProcessed(static_cast<int64_t>(i));
}

// Memory (0) and Compact (1) lookups, half of them of present hashes.
void BM_InMemoryLookup(benchmark::State &state) {
    Store store(state.range(1));
    sq_cycle_holder_t holder = store.holder();
    const bool compact = state.range(0) == 1;
    // The same flag has to choose load, lookup and unload, since the load decides what the
    // holder's data pointer refers to.
    tl_bench_must(compact ? sq_compact_cycle_load(&holder, &store.context, nullptr)
                          : sq_memory_cycle_load(&holder, &store.context, nullptr));
    uint64_t i = 0;
    for (auto _ : state) {
        uint8_t matched = 0;
        uint32_t cluster = 0;
        sq_cycle_lookup_context_t where{};
        // Odd i take a present hash and even i an absent one: 0 is absent, 1 present, 2 absent.
        const uint64_t hash = (i & 1) != 0 ? present_hash(i % store.entries) : absent_hash(i);
        ++i;
        tl_bench_must(compact ? sq_compact_cycle_lookup(&holder, &store.context, nullptr, hash, match_any, nullptr,
                                                        &matched, &cluster, &where)
                              : sq_memory_cycle_lookup(&holder, &store.context, nullptr, hash, match_any, nullptr,
                                                       &matched, &cluster, &where));
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(static_cast<int64_t>(i));
    state.SetLabel(compact ? "compact" : "memory");
    compact ? sq_compact_cycle_unload(&holder) : sq_memory_cycle_unload(&holder);
}

// Inserts the absent sequence, so each hash is new to the cycle. Spills happen inside the loop,
// and the time per insert is therefore an average over cheap inserts and those that write.
void BM_HybridInsert(benchmark::State &state) {
    Store store(state.range(0));
    sq_cycle_holder_t holder = store.holder();
    tl_bench_must(sq_hybrid_cycle_load(&holder, &store.context, nullptr));
    uint64_t i = 0;
    for (auto _ : state)  // a fixed count keeps the cycle below full
        tl_bench_must(sq_hybrid_cycle_insert(&holder, &store.context, 5, absent_hash(i++)));
    state.counters["cycle_writes"] = static_cast<double>(sq_statistics_get(store.stats, SQ_STAT_CYCLE_WRITE_COUNT));
    // Has to be read before the unload, while `holder.data` still points to the cycle.
    state.counters["hybrid_cycle_bytes"] =
        static_cast<double>(sq_hybrid_cycle_memory_size(static_cast<sq_hybrid_cycle_t *>(holder.data)));
    state.SetItemsProcessed(state.iterations());
    sq_hybrid_cycle_unload(&holder);
}

// Memory one Hybrid cycle holds (write cache + bitmap), averaged over many cycle numbers.
void BM_HybridCycleMemory(benchmark::State &state) {
    tl_bench_set_up();
    sq_settings *settings = sq_settings_create();
    // Thousandths allow 67.5 per cent in integers: a capacity of 1000 would give 675.
    const uint64_t threshold = sq_cycle_capacity_from_settings(settings) * 675 / 1000;
    uwide total = 0;
    uint32_t n = 0;
    for (auto _ : state) {
        sq_hybrid_cycle_t *hybrid = sq_hybrid_cycle_create(settings, n++, threshold);
        total += sq_hybrid_cycle_memory_size(hybrid);
        // The unload function takes a holder, so the bare cycle is wrapped in one just to be
        // released.
        sq_cycle_holder_t holder{n, 0, threshold, hybrid};
        sq_hybrid_cycle_unload(&holder);
    }
    state.counters["bytes_per_cycle"] = static_cast<double>(total) / n;
    sq_settings_destroy(settings);
}

void BM_UnorderedMapLookup(benchmark::State &state) {
    std::unordered_map<uint64_t, uint32_t> map;
    // For the argument 90 this is 3866940 / 100, rounded down to 38669 entries.
    const uint64_t entries = 42966 * static_cast<uint64_t>(state.range(0)) / 100;
    for (uint64_t i = 0; i < entries; ++i)
        map.emplace(present_hash(i), static_cast<uint32_t>(i % 1000 + 1));
    uint64_t i = 0;
    for (auto _ : state) {
        // The same alternation of absent and present hashes as in `BM_InMemoryLookup`, so that the
        // two compare like for like.
        const uint64_t hash = (i & 1) != 0 ? present_hash(i % entries) : absent_hash(i);
        ++i;
        benchmark::DoNotOptimize(map.find(hash));
    }
    state.SetItemsProcessed(static_cast<int64_t>(i));
}

}  // namespace

BENCHMARK(BM_HybridAbsentLookup)->Arg(50)->Arg(90);
BENCHMARK(BM_DiskPresentLookup)->Arg(50)->Arg(90);
// The first argument picks Memory (0) or Compact (1), the second is the fill in per cent.
BENCHMARK(BM_InMemoryLookup)->Args({0, 90})->Args({1, 90});
// Without a fixed count the library would choose the number of iterations by time, and each
// iteration adds an entry to the same cycle.
BENCHMARK(BM_HybridInsert)->Arg(50)->Iterations(20000);
BENCHMARK(BM_HybridCycleMemory);
BENCHMARK(BM_UnorderedMapLookup)->Arg(90);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
