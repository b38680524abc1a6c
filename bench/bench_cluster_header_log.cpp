// Cluster header log appends in entries/s: batches of 16 headers over a roomy log
// (no moves) and over a log held in low space (live entries moved with every batch),
// with the write calls per batch counted by the platform hook. The baseline writes
// the same number of slots with plain pwritev into one file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_header.h"
#include "cluster/sq_cluster_header_index.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_pool.h"
#include "engine/sq_states.h"
#include "memory/mem_thin.h"
#include "platform/plat_file.h"
#include "settings/sq_settings.h"

namespace {

// BM_HeaderLogAppend builds a log on disk and appends ready-made header blocks in batches, with a
// flush after every 64 batches; its argument picks sizes that leave the log roomy or short of
// space. BM_PwritevSlots sends slots of the same size through a bare file descriptor, with one
// fdatasync for every 64 batches. The log's limits are set as multiples of the slot size, and both
// benchmarks get that size from the same two settings so that their entries/s can be compared.
constexpr uint32_t kBatch = 16;
constexpr uint32_t kBatches = 64;

void BM_HeaderLogAppend(benchmark::State &state) {
    tl_bench_set_up();
    const bool low_space = state.range(0) != 0;
    sq_settings *settings = sq_settings_create();
    // These two have to be set before the slot size is asked for, as that call takes the settings;
    // the baseline sets the same values to arrive at the same size.
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE, 65536);
    sq_settings_set_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, 4096);
    sq_states *states = sq_states_create();
    const uint64_t e = sq_cluster_header_slot_size(settings, states);
    // Low space: 400 cold clusters in a log of 400 + 64 slots; roomy: 4096 slots.
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_RATIO, 100);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, (low_space ? 64 : 8) * e);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 4 * e);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY, (low_space ? 1 : 4096) * e);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, 64 * e);
    const std::string root = tl_bench_temp_path(low_space ? "chl_low" : "chl_roomy") + "/";
    std::filesystem::create_directories(root);
    tl_bench_must(sq_cluster_header_log_create_on_disk(nullptr, nullptr, settings, states, root.c_str()));
    tl_bench_must(sq_cluster_header_index_create_file(nullptr, nullptr, root.c_str()));
    sq_cluster_pool_t *pool = nullptr;
    tl_bench_must(sq_cluster_pool_create(settings, states, 2, nullptr, &pool));
    sq_cluster_header_log_t *chl = nullptr;
    tl_bench_must(
        sq_cluster_header_log_open(nullptr, pool, nullptr, nullptr, settings, states, nullptr, root.c_str(), &chl));
    // This one cluster gives the contents of all 16 blocks; the items carry cluster numbers of
    // their own, and only those change from batch to batch.
    sq_cluster_t *cluster = sq_cluster_pool_get(pool, 1, false);
    std::vector<sq_cluster_header_log_item_t> items(kBatch);
    for (auto &item : items)
        item.block = sq_cluster_header_log_make_entry(chl, cluster);
    auto batch = [&](uint32_t first) {
        // Every field but the block is reset. The block pointer is read before the item is
        // overwritten, so the same 16 blocks serve all batches.
        for (uint32_t i = 0; i < kBatch; ++i)
            items[i] = {first + i, 0, items[i].block, 0, 0};
        tl_bench_must(sq_cluster_header_log_append(chl, nullptr, items.data(), kBatch));
    };
    // c runs from 1001 to 1385 in steps of 16, which makes 25 batches and 400 clusters, none of
    // them rewritten by the timed loop.
    if (low_space)
        for (uint32_t c = 1001; c < 1401; c += kBatch)
            batch(c);  // cold clusters the tail keeps reaching
    // Read after the cold clusters are in, so that their writes stay out of the counter.
    const uint64_t writes_before = plat_file_test_calls(PLAT_FILE_OP_WRITE);
    uint64_t batches = 0;
    for (auto _ : state) {
        // The first numbers are 1, 17 and so on up to 113, so clusters 1 to 128 are each rewritten
        // eight times per iteration.
        for (uint32_t b = 0; b < kBatches; ++b)
            batch(1 + (b % 8) * kBatch);
        tl_bench_must(sq_cluster_header_log_flush(chl, nullptr, false));
        batches += kBatches;
    }
    // Write calls made during the flush are counted too, spread over the batches.
    state.counters["writes/batch"] =
        static_cast<double>(plat_file_test_calls(PLAT_FILE_OP_WRITE) - writes_before) / static_cast<double>(batches);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatches * kBatch));
    for (auto &item : items)
        mem_free(item.block);
    sq_cluster_pool_put(pool, cluster);
    // The log is closed before the pool it was opened with is destroyed.
    tl_bench_must(sq_cluster_header_log_close(chl, nullptr));
    sq_cluster_pool_destroy(pool, nullptr);
    sq_states_destroy(states);
    sq_settings_destroy(settings);
    // The function creates its log unconditionally, so the directory is removed to let the next
    // entry start with an empty one.
    std::filesystem::remove_all(root);
}

void BM_PwritevSlots(benchmark::State &state) {
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE, 65536);
    sq_settings_set_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, 4096);
    sq_states *states = sq_states_create();
    const uint64_t e = sq_cluster_header_slot_size(settings, states);
    const std::string path = tl_bench_temp_path("pwritev.dat");
    const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    std::vector<uint8_t> data = tl_bench_buffer(kBatch * e);
    std::vector<iovec> vector(kBatch);
    // The vector entries point into data, which must not be resized while they are in use.
    for (uint32_t i = 0; i < kBatch; ++i)
        vector[i] = {data.data() + i * e, e};
    uint64_t slot = 0;
    for (auto _ : state) {
        for (uint32_t b = 0; b < kBatches; ++b) {
            if (pwritev(fd, vector.data(), kBatch, static_cast<off_t>(slot * e)) < 0)
                std::abort();
            // 4096 is a multiple of 16, so the wrap falls between batches; one round of the file
            // takes 256 batches, or four iterations.
            slot = (slot + kBatch) % 4096;
        }
        fdatasync(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatches * kBatch));
    close(fd);
    std::filesystem::remove(path);
    sq_states_destroy(states);
    sq_settings_destroy(settings);
}

}  // namespace

BENCHMARK(BM_HeaderLogAppend)->Arg(0)->Arg(1)->ArgNames({"low_space"})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PwritevSlots)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
