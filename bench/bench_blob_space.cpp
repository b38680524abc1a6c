// BLOB space: one holder's reference, Read lock, unlock and release of a tag, on 1 and
// 8 threads, each thread on a tag of its own or all on one shared tag; the baseline is
// a std::mutex-guarded std::unordered_map of std::shared_mutex records doing the same.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_space.h"
#include "bench_support.h"

namespace {

// Times a reference, shared lock, unlock and release cycle on a tag, against the BLOB space and a
// standard-library equivalent. Thread 0 creates the global object before the loop and destroys it
// after; the library's barriers at loop start and end keep other threads from using it too early
// or too late. Both benchmarks take their tags from tag_for.
constexpr uint64_t kWidth = 20;
sq_blob_space_t *g_space = nullptr;

// With shared set, the tag is 20 bytes of 0x11 in every thread.
std::array<uint8_t, kWidth> tag_for(const benchmark::State &state, bool shared) {
    std::array<uint8_t, kWidth> tag{};
    tag.fill(0x11);
    if (!shared)
        std::memcpy(tag.data(), &state, sizeof(void *));  // one tag per thread
    return tag;
}

void BM_blob_space_cycle(benchmark::State &state) {
    const bool shared = state.range(0) != 0;
    if (state.thread_index() == 0)
        g_space = sq_blob_space_create(64, kWidth);
    const auto tag = tag_for(state, shared);
    for (auto _ : state) {
        // The reference comes before the lock and is released only after the unlock, so the record
        // is held throughout.
        sq_blob_record_t *record = sq_blob_space_reference(g_space, tag.data());
        sq_blob_space_lock(g_space, record, tag.data(), SQ_BLOB_LOCK_READ);
        sq_blob_space_unlock(g_space, record, tag.data(), SQ_BLOB_LOCK_READ);
        sq_blob_space_release(g_space, record, tag.data());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        sq_blob_space_destroy(g_space);
}

// The mutex guards the map and the reference counts; each record's own lock is taken outside it.
struct Baseline {
    std::mutex mutex;
    struct Record {
        uint32_t references = 0;
        std::shared_mutex lock;
    };
    std::unordered_map<std::string, std::unique_ptr<Record>> tags;
};
Baseline *g_baseline = nullptr;

void BM_std_map_cycle(benchmark::State &state) {
    const bool shared = state.range(0) != 0;
    if (state.thread_index() == 0)
        g_baseline = new Baseline;
    const auto bytes = tag_for(state, shared);
    const std::string tag(bytes.begin(), bytes.end());
    for (auto _ : state) {
        Baseline::Record *record;
        {
            std::lock_guard<std::mutex> hold(g_baseline->mutex);
            auto &slot = g_baseline->tags[tag];
            // A new tag's slot starts as a null pointer, which marks that its record must be made.
            if (!slot)
                slot = std::make_unique<Baseline::Record>();
            record = slot.get();
            // Counted under the same hold as the lookup, so no other thread can erase the record
            // in between.
            ++record->references;
        }
        record->lock.lock_shared();
        record->lock.unlock_shared();
        {
            std::lock_guard<std::mutex> hold(g_baseline->mutex);
            // The last holder erases the record. A lone thread therefore creates and frees it in
            // each iteration, and that cost is timed.
            if (--record->references == 0)
                g_baseline->tags.erase(tag);
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        delete g_baseline;
}

// Runs four combinations, and real time makes the rates reflect elapsed time instead of CPU time.
BENCHMARK(BM_blob_space_cycle)->ArgName("shared")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_std_map_cycle)->ArgName("shared")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
