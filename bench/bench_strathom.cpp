// Opening and closing a store, and the latency of a local transaction.
// The store holds a 1 GiB index and 10,000 clusters (64 KiB bodies, headers written
// through transactions). Open is timed up to the first index lookup, and up to the
// first cluster read; close alone is timed on a freshly opened store. The open after a
// clean stop of a 2,000-cluster store is timed with its header log index loaded and
// with that index rebuilt whole. A transaction
// starts, stores one new 4 KiB chunklet through its cluster view in an operation and
// finishes (a durable commit). The baseline is the floor of a durable commit:
// rewriting one small file with pwrite + fdatasync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "bench_store.h"
#include "bench_support.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_header.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_access.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "hash/signature.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "log/log.h"
#include "settings/sq_settings.h"

namespace {

constexpr uint32_t kClusters = 10000;
constexpr int64_t kMiB = 1 << 20;

errstack_t *change_cluster(sq_strathom *store, uint32_t number, uint32_t tag) {
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store);
    sq_cluster_t *cluster = nullptr;
    errstack_t *error = sq_cluster_cache_check_out(cache, bench_log(), number, 0, &cluster);
    if (error != nullptr)
        return error;
    sq_cluster_set_integrity_tag(cluster, tag);
    sq_cluster_mark_modified(cluster, SQ_CLUSTER_MODIFIED_HEADER);
    return sq_cluster_cache_check_in(cache, bench_log(), cluster, 0);
}

// The store of `clusters` clusters, made once per run (the 1 GiB index only for the
// full-size one).
const std::string &store_root(uint32_t clusters = kClusters) {
    static std::map<uint32_t, std::string> roots;
    if (auto found = roots.find(clusters); found != roots.end())
        return found->second;
    const uint32_t kClusters = clusters;
    std::string &root = roots[clusters];
    root = [kClusters] {
        static bool initialised = false;
        if (!initialised) {
            es_initialise();
            tl_thread_initialise();
            tl_metrics_initialise();
            tl_kvparam_initialise();
            tl_bench_must(sq_library_initialise());
            initialised = true;
        }
        std::string made = tl_bench_temp_path(("store" + std::to_string(kClusters)).c_str()) + "/";
        sq_settings *settings = bench_small_store_settings();
        if (kClusters == ::kClusters)
            sq_settings_set_integer(settings, SQ_SETTINGS_INDEX_MIN_SIZE, 1024 * kMiB);
        sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY, 256 * kMiB);
        tl_bench_must(sq_strathom_create_store(made.c_str(), settings, bench_log()));
        sq_settings_destroy(settings);
        sq_strathom *store = nullptr;
        tl_bench_must(sq_strathom_open_store(made.c_str(), bench_log(), &store, nullptr));
        for (uint32_t first = 1; first <= kClusters; first += 500) {
            sq_transaction *transaction = nullptr;
            tl_bench_must(sq_transaction_start(store, bench_log(), &transaction));
            tl_bench_must(sq_transaction_begin_operation(transaction, bench_log(), SQ_ACCESS_SHARED_WRITE, 0,
                                                         SQ_ACCESS_WAIT));
            for (uint32_t n = first; n < first + 500 && n <= kClusters; ++n)
                tl_bench_must(change_cluster(store, n, n));
            // Made through the cache, not the view: written back here.
            tl_bench_must(sq_cluster_cache_flush(sq_strathom_get_cluster_cache(store), bench_log()));
            sq_transaction_end_operation(transaction);
            tl_bench_must(sq_transaction_finish(transaction, bench_log()));
        }
        tl_bench_must(sq_strathom_close(store, true, bench_log()));
        sq_strathom_free(store);
        return made;
    }();
    return root;
}

sq_strathom *open_store(uint32_t clusters = kClusters) {
    sq_strathom *store = nullptr;
    tl_bench_must(sq_strathom_open_store(store_root(clusters).c_str(), bench_log(), &store, nullptr));
    return store;
}

void close_store(sq_strathom *store) {
    tl_bench_must(sq_strathom_close(store, true, bench_log()));
    sq_strathom_free(store);
}

errstack_t *match_any(void *, log_t *, const uint8_t *, uint32_t, uint8_t *matched) {
    *matched = 1;
    return nullptr;
}

void BM_OpenToFirstLookup(benchmark::State &state) {
    store_root();
    std::vector<uint8_t> hash(64, 0x5A);  // the widest hash
    for (auto _ : state) {
        sq_strathom *store = open_store();
        sq_index_t *index = sq_strathom_get_index(store);
        sq_cycle_lock_t lock{};
        tl_bench_must(sq_index_lock_cycle(index, bench_log(), hash.data(), &lock));
        uint8_t matched = 0;
        uint32_t cluster = 0;
        tl_bench_must(sq_index_lookup_full(index, bench_log(), &lock, nullptr, hash.data(), match_any, nullptr,
                                           &matched, &cluster));
        sq_index_unlock_cycle(index, bench_log(), &lock);
        state.PauseTiming();
        close_store(store);
        state.ResumeTiming();
    }
}

void BM_OpenToFirstRead(benchmark::State &state) {
    store_root();
    for (auto _ : state) {
        sq_strathom *store = open_store();
        sq_cluster_t *cluster = nullptr;
        sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store);
        tl_bench_must(sq_cluster_cache_check_out(cache, bench_log(), kClusters / 2, 0, &cluster));
        tl_bench_must(sq_cluster_cache_check_in(cache, bench_log(), cluster, 0));
        state.PauseTiming();
        close_store(store);
        state.ResumeTiming();
    }
}

void BM_Close(benchmark::State &state) {
    store_root();
    for (auto _ : state) {
        state.PauseTiming();
        sq_strathom *store = open_store();
        state.ResumeTiming();
        close_store(store);
    }
}

// The open after a clean stop of a store of 2,000 clusters, with its header log index
// loaded as it was left (rebuild 0) and rebuilt whole from every header (rebuild 1, the
// index file removed before each open).
void BM_OpenAfterCleanStop(benchmark::State &state) {
    constexpr uint32_t kSmall = 2000;
    const bool rebuild = state.range(0) != 0;
    const std::string root = store_root(kSmall);
    for (auto _ : state) {
        state.PauseTiming();
        if (rebuild)
            for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
                if (entry.path().filename().string().rfind("cluster_header_index", 0) == 0)
                    std::filesystem::remove(entry.path());
        state.ResumeTiming();
        sq_strathom *store = open_store(kSmall);
        state.PauseTiming();
        close_store(store);
        state.ResumeTiming();
    }
}

void BM_TransactionStartCommit(benchmark::State &state) {
    store_root();
    sq_strathom *store = open_store();
    sg_instance *signature = sg_create(sq_strathom_get_hash_signature_type(store));
    std::vector<uint8_t> data(4096), hash(sg_width(signature));
    std::mt19937_64 random(state.iterations());
    for (auto _ : state) {
        sq_transaction *transaction = nullptr;
        tl_bench_must(sq_transaction_start(store, bench_log(), &transaction));
        tl_bench_must(
            sq_transaction_begin_operation(transaction, bench_log(), SQ_ACCESS_SHARED_WRITE, 0, SQ_ACCESS_WAIT));
        for (auto &b : data)
            b = static_cast<uint8_t>(random());
        sg_digest_buffer(signature, data.data(), data.size(), hash.data());
        sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
        sq_cluster_t *cluster = nullptr;
        bool has = false;
        tl_bench_must(sq_cluster_view_get_store_cluster(view, bench_log(), hash.data(), true, &cluster, &has));
        if (!has && !sq_cluster_add_stored(cluster, sq_strathom_get_statistics(store), 0, data.data(), 4096, 4096,
                                           hash.data(), 0, 1, bench_log()))
            std::abort();
        tl_bench_must(sq_cluster_view_check_in(view, bench_log(), cluster, 0));
        sq_transaction_end_operation(transaction);
        tl_bench_must(sq_transaction_finish(transaction, bench_log()));
    }
    sg_destroy(signature);
    close_store(store);
}

void BM_PwriteFdatasync(benchmark::State &state) {
    const std::string path = tl_bench_temp_path("commit_floor.dat");
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
    const std::vector<uint8_t> bytes = tl_bench_buffer(356);
    for (auto _ : state) {
        if (pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) || fdatasync(fd) != 0)
            std::abort();
    }
    ::close(fd);
}

}  // namespace

BENCHMARK(BM_OpenToFirstLookup)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenToFirstRead)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Close)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenAfterCleanStop)->Arg(0)->Arg(1)->ArgNames({"rebuild"})->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_TransactionStartCommit)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PwriteFdatasync)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
