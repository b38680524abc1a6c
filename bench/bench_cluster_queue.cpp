// Cluster body writes through the cluster queue, in MB/s, with 1 and 4 workers and
// direct or buffered I/O: 64 bodies of 1 MiB over 16 clusters, then a flush. The
// baseline writes the same bodies with plain pwrite + fdatasync, one file each.
// Beside them, range reads of 24 KiB (a chunklet as a random read of a file asks for it)
// at random in 64 or 512 bodies of 256 KiB, from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "base/tl_metrics.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_body_tree.h"
#include "cluster/sq_cluster_queue.h"
#include "engine/sq_states.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"

namespace {

// BM_QueueBodyWrites hands bodies to a queue on top of a body tree and flushes it inside the
// timing, so an iteration covers 64 MiB queued and written out. NullLog gives the queue the header
// log it asks for without adding any header I/O. BM_PwriteFdatasync writes the same volume
// synchronously from one thread. BM_BodyRangeReads fills a tree directly, without a queue, and
// then times only the range reads. The queue benchmark leaves its tree on disk for later entries,
// while the read benchmark removes its own.
constexpr uint64_t kBody = 1 << 20;
constexpr uint32_t kClusters = 16;
constexpr uint32_t kWrites = 64;

// Header writes are not measured here: a log that takes them and keeps nothing.
class NullLog final : public sq_cluster_queue_header_log_t {
public:
    uint64_t entry_size() override { return 4096; }
    errstack_t *serialise(log_t *, sq_cluster_t *, uint8_t **block) override {
        *block = static_cast<uint8_t *>(mem_alloc(4096));
        return nullptr;
    }
    errstack_t *rebuild(log_t *, const uint8_t *, sq_cluster_t **) override { return nullptr; }
    errstack_t *append(log_t *, const sq_cluster_header_log_item_t *, uint64_t) override { return nullptr; }
    errstack_t *read(log_t *, uint32_t, sq_cluster_t **) override { return nullptr; }
    errstack_t *sync(log_t *) override { return nullptr; }
};

void BM_QueueBodyWrites(benchmark::State &state) {
    tl_bench_set_up();
    const int64_t workers = state.range(0);
    const bool direct = state.range(1) != 0;
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE, kBody);
    // Eight bodies, or 8 MiB, against the 64 MiB that one iteration writes.
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_QUEUE_SIZE, 8 * kBody);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, workers);
    sq_settings_set_integer(settings, SQ_SETTINGS_DIRECT_IO, direct ? 1 : 0);
    sq_states *states = sq_states_create();
    // The name holds both arguments, for example queue_4_1 for four workers with direct I/O, so
    // each combination has a tree of its own.
    const std::string root = tl_bench_temp_path(("queue_" + std::to_string(workers) + "_" +
                                                 std::to_string(direct)).c_str()) + "/";
    if (!std::filesystem::exists(root + "cluster_bodies")) {
        std::filesystem::create_directories(root);
        tl_bench_must(sq_cluster_body_tree_create_on_disk(nullptr, nullptr, root.c_str()));
    }
    sq_cluster_body_tree_t *tree = nullptr;
    tl_bench_must(sq_cluster_body_tree_create(nullptr, nullptr, settings, states, nullptr, root.c_str(), &tree));
    // Makes the directories for clusters 1 to 16 ahead of the loop, which keeps that work out of
    // the timing.
    tl_bench_must(sq_cluster_body_tree_ensure_directories(tree, nullptr, kClusters));
    // This object lives on the stack and the queue holds its address, so the queue has to be
    // destroyed before the function returns.
    NullLog header_log;
    sq_cluster_queue_t *queue = nullptr;
    tl_bench_must(sq_cluster_queue_create(nullptr, tree, &header_log, nullptr, settings, states, &queue));
    std::vector<sq_cluster_t *> clusters;
    for (uint32_t n = 1; n <= kClusters; ++n)
        clusters.push_back(sq_cluster_create(n, false, settings, states));
    const std::vector<uint8_t> data = tl_bench_buffer(kBody);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kWrites; ++i) {
            sq_cluster_body_t *body = nullptr;
            // Every write gets a fresh body: nothing here destroys it once the queue has been
            // given it, whereas BM_BodyRangeReads destroys its bodies itself after a direct tree
            // write. The allocation and the copy are part of the measured time.
            tl_bench_must(sq_cluster_body_create_sized(nullptr, "bench", kBody, &body));
            memcpy(sq_cluster_body_get_data(body), data.data(), kBody);
            // Each cluster comes round four times per iteration; cluster number 1, at index 0, is
            // written at i = 0, 16, 32 and 48.
            sq_cluster_t *cluster = clusters[i % kClusters];
            sq_cluster_set_body_length(cluster, kBody);
            tl_bench_must(sq_cluster_queue_write_body(queue, nullptr, cluster, body, false, false, true));
        }
        // Without the flush the loop would time little more than the handing over, as bodies could
        // still be waiting in the queue when it ended.
        tl_bench_must(sq_cluster_queue_flush(queue));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWrites * kBody));
    // The queue goes first because it was given the tree, the header log and the clusters that are
    // released after it.
    tl_bench_must(sq_cluster_queue_destroy(queue, nullptr));
    for (sq_cluster_t *cluster : clusters)
        sq_cluster_destroy(cluster);
    tl_bench_must(sq_cluster_body_tree_destroy(tree, nullptr, true));
    sq_states_destroy(states);
    sq_settings_destroy(settings);
}

void BM_PwriteFdatasync(benchmark::State &state) {
    tl_bench_set_up();
    const std::string root = tl_bench_temp_path("plain") + "/";
    std::filesystem::create_directories(root);
    const std::vector<uint8_t> data = tl_bench_buffer(kBody);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kWrites; ++i) {
            const std::string path = root + std::to_string(i % kClusters) + ".dat";
            // There is no O_TRUNC, so once a file has its 1 MiB, later writes overwrite those
            // bytes and do not extend it.
            const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            // A short write counts as a failure. The sync comes after every body, 64 times per
            // iteration, whereas the queue is flushed once.
            if (fd < 0 || pwrite(fd, data.data(), kBody, 0) != static_cast<ssize_t>(kBody) || fdatasync(fd) != 0)
                state.SkipWithError("pwrite failed");
            close(fd);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWrites * kBody));
}

void BM_BodyRangeReads(benchmark::State &state) {
    tl_bench_set_up();
    // A static, so the metrics are initialised once although the function is entered for more than
    // one body count.
    [[maybe_unused]] static const bool metrics = [] {
        tl_metrics_initialise();  // range reads time themselves
        return true;
    }();
    constexpr uint64_t kSmallBody = 256 << 10;
    constexpr uint64_t kRange = 24 << 10;
    const auto count = static_cast<uint32_t>(state.range(0));
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE, kSmallBody);
    // Buffered I/O, so that the bodies written below can be read back from memory.
    sq_settings_set_integer(settings, SQ_SETTINGS_DIRECT_IO, 0);
    sq_states *states = sq_states_create();
    const std::string root = tl_bench_temp_path(("ranges_" + std::to_string(count)).c_str()) + "/";
    std::filesystem::create_directories(root);
    tl_bench_must(sq_cluster_body_tree_create_on_disk(nullptr, nullptr, root.c_str()));
    sq_cluster_body_tree_t *tree = nullptr;
    tl_bench_must(sq_cluster_body_tree_create(nullptr, nullptr, settings, states, nullptr, root.c_str(), &tree));
    const std::vector<uint8_t> data = tl_bench_buffer(kSmallBody);
    for (uint32_t n = 1; n <= count; ++n) {
        tl_bench_must(sq_cluster_body_tree_ensure_directories(tree, nullptr, n));
        sq_cluster_body_t *body = nullptr;
        tl_bench_must(sq_cluster_body_create_sized(nullptr, "bench", kSmallBody, &body));
        memcpy(sq_cluster_body_get_data(body), data.data(), kSmallBody);
        int64_t change = static_cast<int64_t>(kSmallBody);
        tl_bench_must(sq_cluster_body_tree_write(tree, nullptr, n, body, false, &change));
        // The tree write leaves the body with the caller, which frees it here before making the
        // next one.
        sq_cluster_body_destroy(body);
    }
    std::vector<uint8_t> out(kRange);
    // The fixed seed gives every run with the same body count the same sequence of reads.
    std::mt19937_64 random(5);
    for (auto _ : state) {
        const auto cluster = static_cast<uint32_t>(1 + random() % count);
        // Rounds down to a multiple of 4096. The draw is below 262,144 - 24,576 = 237,568, so the
        // highest offset is 57 * 4096 = 233,472 and that read ends at 258,048, still inside the
        // body.
        const uint64_t offset = random() % (kSmallBody - kRange) / 4096 * 4096;
        uint64_t read = 0;
        tl_bench_must(sq_cluster_body_tree_read_range(tree, nullptr, cluster, offset, kRange, out.data(), &read));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    tl_bench_must(sq_cluster_body_tree_destroy(tree, nullptr, true));
    // The tree is created above without looking for an old one, so the directory is removed to let
    // the next entry start from nothing.
    std::filesystem::remove_all(root);
    sq_states_destroy(states);
    sq_settings_destroy(settings);
}

}  // namespace

BENCHMARK(BM_QueueBodyWrites)->ArgsProduct({{1, 4}, {0, 1}})->ArgNames({"workers", "direct"})->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PwriteFdatasync)->UseRealTime()->Unit(benchmark::kMillisecond);
// Without UseRealTime the rate is worked out from CPU time, not from the clock as in the two write
// benchmarks.
BENCHMARK(BM_BodyRangeReads)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
