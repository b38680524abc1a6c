// Cluster tree verify throughput in clusters/s: a store of 256 full clusters (64 KiB
// bodies of 3,900-byte random chunklets, read afresh from the files for every cluster)
// verified with and without decompression and hash checks, on 1 and 8 verify threads.
// The baseline is the floor of the same walk: reading every body file with plain
// POSIX calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_store.h"
#include "bench_support.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body_tree.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_iterator.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "hash/signature.h"
#include "log/log.h"
#include "maintenance/sq_flush.h"
#include "maintenance/sq_verify_cluster_tree.h"
#include "maintenance/sq_verify_thread.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/rope.h"

namespace {

// Sixteen chunklets of 3,900 bytes come to 62,400 bytes, just under the 65,536 of a 64 KiB body; a
// seventeenth would make 66,300. Change the count and the length together, or the clusters are no
// longer full.
constexpr uint32_t kClusters = 256;
constexpr uint32_t kPerCluster = 16;
constexpr uint32_t kLength = 3900;

// The opened store and the numbers of the clusters fill() put in it. Both benchmarks walk these
// same numbers, which is what makes their rates comparable.
struct Store {
    sq_strathom *store = nullptr;
    std::vector<uint32_t> numbers;
};

// Fills kClusters clusters through one transaction and writes them.
void fill(Store &s) {
    sq_transaction *transaction = nullptr;
    tl_bench_must(sq_transaction_start(s.store, bench_log(), &transaction));
    tl_bench_must(sq_transaction_begin_operation(transaction, bench_log(), SQ_ACCESS_SHARED_WRITE, 0,
                                                 SQ_ACCESS_WAIT));
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
    sg_instance *signature = sg_create(sq_strathom_get_hash_signature_type(s.store));
    // One buffer of 15,974,400 random bytes covers the whole store, so each chunklet is its own
    // slice and none is stored twice from the same place.
    std::vector<uint8_t> data = tl_bench_buffer(kLength * kPerCluster * kClusters);
    std::vector<uint8_t> hash(sg_width(signature));
    for (uint32_t c = 0; c < kClusters; ++c) {
        sq_cluster_t *cluster = nullptr;
        bool has = false;
        // Cluster c starts 62,400 bytes after the one before: c = 2 begins at 124,800.
        const uint8_t *first = data.data() + size_t(c) * kPerCluster * kLength;
        // The view is asked for a cluster with the digest of its first chunklet. The loop below
        // then reuses the same hash buffer, so the digest must not be needed after the call that
        // gets the cluster.
        sg_digest_buffer(signature, first, kLength, hash.data());
        tl_bench_must(sq_cluster_view_get_store_cluster(view, bench_log(), hash.data(), false, &cluster, &has));
        for (uint32_t i = 0; i < kPerCluster; ++i) {
            const uint8_t *chunklet = first + size_t(i) * kLength;
            sg_digest_buffer(signature, chunklet, kLength, hash.data());
            // A refused chunklet ends the process, because a cluster with fewer than 16 would
            // change the work behind every reported rate.
            if (!sq_cluster_add_stored(cluster, nullptr, 0, chunklet, kLength, kLength, hash.data(), 0, 1, nullptr))
                std::abort();
        }
        // The number is taken while the cluster is still held; after the release the pointer is no
        // longer ours to use.
        s.numbers.push_back(sq_cluster_get_number(cluster));
        tl_bench_must(sq_cluster_view_release_cluster(view, bench_log(), cluster));
    }
    sg_destroy(signature);
    // Clusters are written while the operation is still open, then the transaction is finished and
    // the store flushed. BM_ReadBodyFiles opens the body files by path, so they have to exist once
    // fill() returns.
    tl_bench_must(sq_cluster_view_write_modified(view, bench_log()));
    sq_transaction_end_operation(transaction);
    tl_bench_must(sq_transaction_finish(transaction, bench_log()));
    tl_bench_must(sq_strathom_flush(s.store, SQ_FLUSH_ALL, bench_log()));
}

// The static is built on the first call, so the library is initialised and the store filled once
// per process, however often the benchmark library re-enters the functions to settle on an
// iteration count.
Store &store() {
    static Store s = [] {
        Store made;
        tl_bench_set_up();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        tl_bench_must(sq_library_initialise());
        const std::string root = tl_bench_temp_path("store") + "/";
        sq_settings *settings = bench_small_store_settings();
        tl_bench_must(sq_strathom_create_store(root.c_str(), settings, bench_log()));
        sq_settings_destroy(settings);
        tl_bench_must(sq_strathom_open_store(root.c_str(), bench_log(), &made.store, nullptr));
        fill(made);
        return made;
    }();
    return s;
}

void BM_VerifyClusterTree(benchmark::State &state) {
    Store &s = store();
    const bool full = state.range(0) != 0;
    // The store is shared by all argument sets, so the thread count is set at every entry;
    // otherwise the value of the previous run would stay in force.
    sq_settings_set_integer(sq_strathom_get_settings(s.store), SQ_SETTINGS_VERIFY_THREAD_COUNT, state.range(1));
    // Only the third flag varies: full = 1 sets it, full = 0 leaves all three off.
    const sq_verify_pass_t pass{false, false, full};
    sq_transaction *transaction = nullptr;
    tl_bench_must(sq_transaction_start(s.store, bench_log(), &transaction));
    tl_bench_must(sq_transaction_begin_operation(transaction, bench_log(), SQ_ACCESS_SHARED_READ, 0,
                                                 SQ_ACCESS_WAIT));
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
    for (auto _ : state) {
        // The array and iterator are made anew for each pass, since a walk uses its iterator up.
        // Their cost, 256 appends, is inside the timing.
        array_t *numbers = array_create(sizeof(uint32_t));
        for (uint32_t n : s.numbers)
            array_append(numbers, &n);
        sq_cluster_iterator_t *iterator =
            sq_cluster_iterator_create_for_array(sq_cluster_view_get_highest_cluster(view), numbers);
        tl_bench_must(sq_verify_cluster_tree(s.store, bench_log(), view, iterator, nullptr, &pass, nullptr, nullptr));
        sq_cluster_iterator_destroy(iterator);
    }
    sq_transaction_end_operation(transaction);
    tl_bench_must(sq_transaction_finish(transaction, bench_log()));
    state.SetItemsProcessed(int64_t(state.iterations()) * kClusters);
    state.counters["clusters/s"] =
        benchmark::Counter(double(state.iterations()) * kClusters, benchmark::Counter::kIsRate);
}
// Wall-clock time is needed because verify threads do work that the calling thread's CPU time
// would not show.
BENCHMARK(BM_VerifyClusterTree)->ArgNames({"full", "threads"})->Args({1, 1})->Args({1, 8})->Args({0, 1})->Args({0, 8})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The I/O floor: every body file read with open, read and close.
void BM_ReadBodyFiles(benchmark::State &state) {
    Store &s = store();
    sq_cluster_body_tree_t *bodies = sq_cluster_cache_get_body_storage(sq_strathom_get_cluster_cache(s.store));
    std::vector<std::string> files;
    for (uint32_t n : s.numbers) {
        // The path is copied into a std::string before the rope is destroyed. Paths are collected
        // ahead of the loop so that only file calls are timed.
        rope_t *path = sq_cluster_body_tree_get_path(bodies, n);
        files.emplace_back(rope_get_string(path));
        rope_destroy(path);
    }
    // At 131,072 bytes the buffer holds more than a 64 KiB body, so a file normally takes one read
    // for its data and one more that returns 0.
    std::vector<uint8_t> buffer(1 << 17);
    for (auto _ : state) {
        for (const std::string &file : files) {
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd < 0)
                std::abort();
            while (::read(fd, buffer.data(), buffer.size()) > 0) {
            }
            ::close(fd);
        }
    }
    state.counters["clusters/s"] =
        benchmark::Counter(double(state.iterations()) * kClusters, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadBodyFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
