// Liberate in BLOBs/s over a store without reference counts: N BLOBs of 4 chunklets
// (2,000, or TL_BENCH_LIBERATE_BLOBS: each stored BLOB waits for its clusters to be
// durable, so larger stores take long to prepare)
// (512 bytes, half of them shared by several BLOBs) are stored once, outside the
// timing; every iteration is one liberate run over all clusters with compaction
// skipped, so the runs do the same work. Reported: BLOBs read into the filter per
// second, the batches run and the bytes of the filter's bitmaps for one batch.
// LiberateClusterCount is the second argument (all clusters in one batch, or four
// batches).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_store.h"
#include "bench_store_blobs.h"
#include "bench_support.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "blob/sq_store_parsed.h"
#include "chunking/sq_parsed_chunklet.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "hash/signature.h"
#include "maintenance/sq_chunklet_filter.h"
#include "maintenance/sq_flush.h"
#include "maintenance/sq_liberate.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

namespace {

struct Prepared {
    sq_strathom *store = nullptr;
    uint64_t blobs = 0;
};

Prepared &prepared(uint64_t blobs) {
    static Prepared p;
    if (p.store != nullptr && p.blobs == blobs)
        return p;
    if (p.store == nullptr) {
        tl_bench_set_up();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        tl_bench_must(sq_library_initialise());
    } else {
        tl_bench_must(sq_strathom_close(p.store, false, bench_log()));
        sq_strathom_free(p.store);
    }
    const std::string root = tl_bench_temp_path(("liberate" + std::to_string(blobs)).c_str()) + "/";
    sq_settings *settings = bench_small_store_settings();
    sq_settings_set_integer(settings, SQ_SETTINGS_REFERENCE_COUNTING, 0);
    tl_bench_must(sq_strathom_create_store(root.c_str(), settings, bench_log()));
    sq_settings_destroy(settings);
    tl_bench_must(sq_strathom_open_store(root.c_str(), bench_log(), &p.store, nullptr));
    bench_store_shared_blobs(p.store, blobs);
    p.blobs = blobs;
    return p;
}

void BM_LiberateRun(benchmark::State &state) {
    Prepared &p = prepared(static_cast<uint64_t>(state.range(0)));
    sq_transaction *transaction = nullptr;
    tl_bench_must(sq_transaction_start(p.store, bench_log(), &transaction));
    const uint32_t clusters = sq_cluster_view_get_highest_cluster(sq_transaction_get_cluster_view(transaction));
    const int64_t per_batch = state.range(1) == 1 ? clusters : (clusters + 3) / 4;
    sq_settings_set_integer(sq_strathom_get_settings(p.store), SQ_SETTINGS_LIBERATE_CLUSTER_COUNT, per_batch);
    sq_liberate_status_t status{};
    for (auto _ : state) {
        sq_liberate_t *l = sq_liberate_create();
        tl_bench_must(sq_liberate_start(l, transaction, bench_log(), nullptr, nullptr, true));
        tl_bench_must(sq_liberate_finish(l));
        sq_liberate_get_progress(l, &status);
        sq_liberate_destroy(l);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * p.blobs));
    state.counters["clusters"] = clusters;
    state.counters["batches"] = static_cast<double>(status.batches);
    state.counters["filter bytes"] =
        static_cast<double>(sq_chunklet_filter_get_memory(sq_strathom_get_chunklet_filter(p.store)));
    tl_bench_must(sq_transaction_finish(transaction, bench_log()));
}
// TL_BENCH_LIBERATE_BLOBS sets the BLOB count (a large store prepares fastest with
// TMPDIR on a tmpfs).
int64_t blob_count() {
    const char *env = std::getenv("TL_BENCH_LIBERATE_BLOBS");
    return env != nullptr ? std::strtoll(env, nullptr, 10) : 2000;
}

BENCHMARK(BM_LiberateRun)
    ->ArgNames({"blobs", "batches"})
    ->Args({blob_count(), 1})
    ->Args({blob_count(), 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
