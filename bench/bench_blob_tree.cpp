// BLOB tree over 2,000 BLOBs (TL_BENCH_TREE_BLOBS) spread over 1 or 4 sub-trees
// (populating is bound by the disk; with TMPDIR on a tmpfs 1,000,000 BLOBs populate in
// about a minute per tree and need some 2.5 GB there): find (opened as a BLOB with a Read lock) and query of random tags, a live
// iterator's walk over all of them, and stores of a BLOB identical to a stored
// instance (one reference more each). The baseline finds the same tags directly in one
// sub-tree with its iterator, without the tree's tag locks, instance choice or BLOB
// object.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/tl_metrics.h"
#include "blob/sq_blob.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_iterator.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "memory/block.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "bench_blob_tree.h"
#include "bench_support.h"

namespace {

// BLOBs per tree: TL_BENCH_TREE_BLOBS (default 2,000; 1,000,000 for the published figures).
const uint64_t kBlobs = [] {
    const char *env = std::getenv("TL_BENCH_TREE_BLOBS");
    return env != nullptr ? std::max<uint64_t>(std::strtoull(env, nullptr, 10), 1) : 2000;
}();
// One populated tree per sub-tree count, made once per program run.
using Populated = bench_blob_tree_t;

Populated &populated(uint32_t sub_trees) {
    static Populated trees[5];
    Populated &p = trees[sub_trees];
    if (p.tree == nullptr)
        bench_populate_blob_tree(p, "tree" + std::to_string(sub_trees) + "/", sub_trees, kBlobs);
    return p;
}

void BM_tree_find(benchmark::State &state) {
    Populated &p = populated(static_cast<uint32_t>(state.range(0)));
    uint64_t i = 0;
    for (auto _ : state) {
        bool mismatch = false;
        sq_blob_t *blob = nullptr;
        tl_bench_must(sq_blob_tree_find_blob(p.tree, bench_scattered_tag(i++ * 7919 % kBlobs).data(), SQ_BLOB_LOCK_READ, false,
                                             SQ_BLOB_FIND_COMPLETE, p.log, &mismatch, &blob));
        if (blob == nullptr)
            std::abort();
        sq_blob_destroy(blob);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_tree_query(benchmark::State &state) {
    Populated &p = populated(static_cast<uint32_t>(state.range(0)));
    uint64_t i = 0;
    for (auto _ : state) {
        sq_blob_tree_query_t q{};
        tl_bench_must(sq_blob_tree_query_tag(p.tree, bench_scattered_tag(i++ * 7919 % kBlobs).data(), SQ_BLOB_LOCK_READ, p.log, &q));
        if (!q.exists)
            std::abort();
    }
    state.SetItemsProcessed(state.iterations());
}

// Baseline: the instance's store opened directly in its sub-tree.
void BM_sub_tree_find(benchmark::State &state) {
    Populated &p = populated(1);
    sq_blob_bplus_tree_t *sub_tree = sq_blob_tree_get_sub_tree(p.tree, 0);
    uint64_t i = 0;
    for (auto _ : state) {
        std::vector<uint8_t> tag = bench_scattered_tag(i++ * 7919 % kBlobs);
        block_t key{tag.data(), tag.size()};
        sq_blob_bplus_tree_iterator_t *it = nullptr;
        tl_bench_must(sq_blob_bplus_tree_iterator_create(sub_tree, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, p.log, &it));
        sq_blob_store_t *store = nullptr;
        tl_bench_must(sq_blob_bplus_tree_iterator_open_store(it, p.log, &store));
        sq_blob_store_close(store);
        sq_blob_bplus_tree_iterator_destroy(it);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_live_walk(benchmark::State &state) {
    Populated &p = populated(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        sq_blob_iterator_t *it = sq_blob_tree_iterate_from(p.tree, nullptr, SQ_BLOB_LOCK_UNLOCKED);
        uint64_t walked = 0;
        for (;;) {
            sq_blob_header_t *header = nullptr;
            uint64_t order = 0;
            tl_bench_must(sq_blob_iterator_next_header(it, p.log, &header, &order));
            if (header == nullptr)
                break;
            sq_blob_header_destroy(header);
            ++walked;
        }
        sq_blob_iterator_destroy(it);
        if (walked != kBlobs)
            std::abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBlobs));
}

void BM_identical_store(benchmark::State &state) {
    Populated &p = populated(static_cast<uint32_t>(state.range(0)));
    const std::vector<uint8_t> tag(kBenchTagWidth, 0xEE);
    uint8_t hash[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto store_one = [&] {
        sq_blob_t *blob = nullptr;
        tl_bench_must(sq_blob_tree_new_blob(p.tree, p.log, 8, false, &blob));
        tl_bench_must(sq_blob_add_chunklet(blob, 0, 7, 0, hash, 8, 8192, 8192, 0, p.log));
        sq_blob_set_flag(blob, p.log, SQ_BLOB_FLAG_PARTIAL, false);
        sq_blob_set_tag(blob, tag.data());
        tl_bench_must(sq_blob_tree_store_blob(p.tree, nullptr, false, blob, SQ_BLOB_LOCK_WRITE, p.log));
        sq_blob_destroy(blob);
    };
    store_one();  // the instance the others fold into
    for (auto _ : state)
        store_one();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_tree_find)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sub_tree_find)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_tree_query)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_live_walk)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_identical_store)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
