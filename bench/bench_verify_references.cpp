// Reference recount and BLOB list verify over one store of N BLOBs of 4 chunklets
// (512 bytes, half of them shared by several BLOBs), stored once outside the timing.
// The recount runs with all clusters in one batch and in four batches (the second
// argument; ReferenceCountVerifyCacheSize is set to give that many), so the cost of
// reading every BLOB once per batch shows; the counts are right, so every run does the
// same work. The BLOB list verify reports references checked per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_store.h"
#include "bench_store_blobs.h"
#include "bench_support.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_store_parsed.h"
#include "chunking/sq_parsed_chunklet.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_view.h"
#include "containers/array.h"
#include "engine/sq_access.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "hash/signature.h"
#include "maintenance/sq_flush.h"
#include "maintenance/sq_verify_blobs.h"
#include "maintenance/sq_verify_references.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

namespace {

// Read from the default-constructed options rather than written as a number, so the rates follow
// the default if it changes.
constexpr uint32_t kPerBlob = bench_shared_blobs_t{}.per_blob;
constexpr uint64_t kBlobs = 2000;

// Creates, opens and fills the store on the first call and returns the same handle afterwards.
// Both benchmarks share it, so neither may leave it with different contents.
sq_strathom *store_once() {
    static sq_strathom *store = nullptr;
    if (store != nullptr)
        return store;
    tl_bench_set_up();
    tl_metrics_initialise();
    tl_kvparam_initialise();
    tl_bench_must(sq_library_initialise());
    const std::string root = tl_bench_temp_path("verify_references") + "/";
    sq_settings *settings = bench_small_store_settings();
    // Reference counting is set before the store is created, because these settings are handed to
    // the create call and destroyed right after it.
    sq_settings_set_integer(settings, SQ_SETTINGS_REFERENCE_COUNTING, 1);
    tl_bench_must(sq_strathom_create_store(root.c_str(), settings, bench_log()));
    sq_settings_destroy(settings);
    tl_bench_must(sq_strathom_open_store(root.c_str(), bench_log(), &store, nullptr));

    bench_store_shared_blobs(store, kBlobs);
    return store;
}

// Bytes of ReferenceCountVerifyCacheSize that make batches of `clusters` clusters.
int64_t cache_for(sq_strathom *store, uint64_t clusters) {
    // The size of one cluster's record is measured, not assumed: a probe array of 12-byte elements
    // with room for the largest possible chunklet count is created, sized and freed. The result
    // grows linearly with `clusters`, so three clusters need three times the bytes of one.
    const uint32_t m = sq_cluster_max_chunklets(sq_strathom_get_settings(store), sq_strathom_get_states(store));
    array_t *probe = array_create_min_capacity(12, m);
    const uint64_t per_record = array_memory_size(probe) + 113;
    array_destroy(probe);
    return static_cast<int64_t>(per_record * clusters);
}

// Times the recount under exclusive write access of the verify kind. The transaction and the cache
// setting stay outside the loop, so only the recount is measured.
void BM_Recount(benchmark::State &state) {
    sq_strathom *store = store_once();
    sq_transaction *transaction = nullptr;
    tl_bench_must(sq_transaction_start(store, bench_log(), &transaction));
    tl_bench_must(sq_transaction_begin_operation(transaction, bench_log(), SQ_ACCESS_EXCLUSIVE_WRITE,
                                                 SQ_ACCESS_KIND_VERIFY, SQ_ACCESS_WAIT));
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
    const uint32_t clusters = sq_cluster_view_get_highest_cluster(view);
    const uint64_t batches = static_cast<uint64_t>(state.range(0));
    // Rounding up keeps the number of batches from exceeding the one asked for: 10 clusters in 4
    // batches gives 13 / 4 = 3 a batch, so 3, 3, 3 and 1. Rounding down would give 2 a batch and
    // need five.
    sq_settings_set_integer(sq_strathom_get_settings(store), SQ_SETTINGS_REFERENCE_COUNT_VERIFY_CACHE_SIZE,
                            cache_for(store, (clusters + batches - 1) / batches));
    sq_verify_references_totals_t totals{};
    for (auto _ : state)
        tl_bench_must(sq_verify_references_on_list(store, bench_log(), view, true, nullptr, nullptr, &totals));
    // Items are references: 3 iterations over 2,000 BLOBs of 4 chunklets count as 24,000.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlobs * kPerBlob));
    state.counters["clusters"] = clusters;
    state.counters["batches"] = static_cast<double>(batches);
    // Sums the three kinds of difference the recount reports. The stored counts are right, so
    // anything but 0 here means the runs did not do equal work.
    state.counters["fixed"] = static_cast<double>(totals.high + totals.low + totals.orphans);
    sq_transaction_end_operation(transaction);
    tl_bench_must(sq_transaction_finish(transaction, bench_log()));
}
// The iteration count is fixed at 3, so the library does not repeat the function with growing
// counts to find one.
BENCHMARK(BM_Recount)->ArgNames({"batches"})->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BlobListVerify(benchmark::State &state) {
    sq_strathom *store = store_once();
    sq_transaction *transaction = nullptr;
    tl_bench_must(sq_transaction_start(store, bench_log(), &transaction));
    tl_bench_must(sq_transaction_begin_operation(transaction, bench_log(), SQ_ACCESS_SHARED_WRITE, 0,
                                                 SQ_ACCESS_WAIT));
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
    uint32_t status = 0;
    for (auto _ : state) {
        // Each pass needs a new iterator, as the verify walks it to the end. The lock mode given
        // here and the one passed to the verify must agree.
        sq_blob_iterator_t *iterator =
            sq_blob_tree_iterate_distinct(sq_strathom_get_blob_tree(store), nullptr, SQ_BLOB_LOCK_WRITE);
        // The last argument is true only for the run with fast = 1; everything else is the same in
        // both runs, so their difference is the cost of the slower check.
        tl_bench_must(sq_verify_blob_lists(bench_log(), view, iterator, SQ_BLOB_LOCK_WRITE, nullptr, nullptr, &status,
                                           state.range(0) == 1));
        sq_blob_iterator_destroy(iterator);
    }
    // References checked per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlobs * kPerBlob));
    // Starts at 0 and shows what the verify wrote to it, so a damaged store is visible beside the
    // timing instead of passing unnoticed.
    state.counters["corrupt"] = status;
    sq_transaction_end_operation(transaction);
    tl_bench_must(sq_transaction_finish(transaction, bench_log()));
}
BENCHMARK(BM_BlobListVerify)->ArgNames({"fast"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
