// BLOB order and range iterators over 4,000 BLOBs in 2 sub-trees, stored in an order
// unrelated to their tags: making the disk-order list, and opening every BLOB (Read
// lock) through the order iterator, through a range iterator without and with its
// read-ahead buffer. The baseline opens the same BLOBs in tag order through a live
// BLOB iterator, as a walk without the list would.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/tl_metrics.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_order_iterator.h"
#include "blob/sq_blob_tree.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "bench_blob_tree.h"
#include "bench_support.h"

namespace {

constexpr uint64_t kBlobs = 4000;
constexpr uint32_t kSubTrees = 2;
using Populated = bench_blob_tree_t;

Populated &populated() {
    static Populated p;
    if (p.tree == nullptr)
        bench_populate_blob_tree(p, "order/", kSubTrees, kBlobs, 65536);
    return p;
}

void check_walked(uint64_t walked) {
    if (walked != kBlobs)
        std::abort();
}

sq_blob_order_iterator_t *make_order(Populated &p) {
    sq_blob_order_iterator_t *order = nullptr;
    tl_bench_must(sq_blob_order_iterator_create_all(p.tree, p.log, &order));
    return order;
}

// Opens and frees BLOBs from `next` until it gives none; checks that all were seen.
template <typename Next>
void open_each(Next next) {
    uint64_t walked = 0;
    for (;;) {
        sq_blob_t *blob = nullptr;
        tl_bench_must(next(&blob));
        if (blob == nullptr)
            break;
        sq_blob_destroy(blob);
        ++walked;
    }
    check_walked(walked);
}

void BM_order_list(benchmark::State &state) {
    Populated &p = populated();
    for (auto _ : state) {
        sq_blob_order_iterator_t *order = make_order(p);
        check_walked(sq_blob_order_iterator_get_count(order));
        sq_blob_order_iterator_destroy(order);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlobs));
}

void BM_order_open_all(benchmark::State &state) {
    Populated &p = populated();
    sq_blob_order_iterator_t *order = make_order(p);
    for (auto _ : state) {
        for (uint64_t i = 0; i < kBlobs; ++i) {
            sq_blob_t *blob = nullptr;
            tl_bench_must(sq_blob_order_iterator_get(order, i, p.log, &blob));
            sq_blob_destroy(blob);
        }
    }
    sq_blob_order_iterator_destroy(order);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlobs));
}

// state.range(0): read-ahead buffer bytes (0: none).
void BM_range_open_all(benchmark::State &state) {
    Populated &p = populated();
    sq_blob_order_iterator_t *order = make_order(p);
    uint64_t loaded = 0;
    for (auto _ : state) {
        sq_blob_range_iterator_t *range =
            sq_blob_range_iterator_create(p.tree, order, 0, kBlobs, static_cast<uint64_t>(state.range(0)));
        open_each([&](sq_blob_t **blob) { return sq_blob_range_iterator_next(range, p.log, blob); });
        uint64_t bytes = 0;
        sq_blob_range_iterator_destroy(range, nullptr, nullptr, &bytes);
        loaded += bytes;
    }
    sq_blob_order_iterator_destroy(order);
    state.counters["loaded_per_walk"] = static_cast<double>(loaded) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlobs));
}

// Baseline: the same BLOBs opened in tag order.
void BM_tag_order_open_all(benchmark::State &state) {
    Populated &p = populated();
    for (auto _ : state) {
        sq_blob_iterator_t *it = sq_blob_tree_iterate_from(p.tree, nullptr, SQ_BLOB_LOCK_READ);
        open_each([&](sq_blob_t **blob) { return sq_blob_iterator_next(it, p.log, blob); });
        sq_blob_iterator_destroy(it);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlobs));
}

BENCHMARK(BM_order_list)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_order_open_all)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_range_open_all)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tag_order_open_all)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
