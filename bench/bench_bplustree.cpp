// On-disk B+ tree: inserts of N random keys (default 1,000,000; TL_BENCH_TREE_KEYS
// overrides) with a flush after every 1,000 inserts and with one flush at the end,
// then point lookups and 100-element range scans on the loaded tree; std::map does
// the same work in memory for scale. Files go to TMPDIR.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "base/errstack.h"
#include "memory/block.h"
#include "storage/bplustree.h"
#include "threads/tl_thread.h"

namespace {

// Keys, user data and nodes have fixed sizes here. The key width is used for creating the tree,
// opening it and filling every key block, so it has to stay the same in all three places.
constexpr uint32_t kNodeSize = 4096;
constexpr uint32_t kKeyWidth = 16;
constexpr uint32_t kUserWidth = 8;
constexpr uint32_t kLeafCache = 32768;  // room for every leaf of 1M keys: no early flush
constexpr uint32_t kInternalCache = 1024;
constexpr int kScanLength = 100;

// The environment is read again at each call. The loaded tree and map are filled using one reading
// and probed using another, so the variable must keep its value while the program runs.
uint64_t key_count() {
    const char *text = std::getenv("TL_BENCH_TREE_KEYS");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 1000000;
}

// Key i: a mixed 64-bit number then i, both big-endian, so keys arrive in random
// order and are all distinct.
struct Key {
    uint8_t bytes[kKeyWidth];
};

Key make_key(uint64_t i) {
    // Adding 1 keeps index 0 from giving an all-zero product. Both odd multiplications and both
    // xor-shifts can be inverted, so different indexes keep different mixed numbers.
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    Key key;
    // The highest byte goes first: b = 0 shifts by 56, b = 7 by 0. For i = 258, bytes 14 and 15
    // become 1 and 2, and the rest of the second half is zero.
    for (int b = 0; b < 8; ++b) {
        key.bytes[b] = static_cast<uint8_t>(x >> (56 - 8 * b));
        key.bytes[8 + b] = static_cast<uint8_t>(i >> (56 - 8 * b));
    }
    return key;
}

// Bytes compare as unsigned and the numbers are big-endian, so the map sorts by mixed number, then
// by index.
bool operator<(const Key &a, const Key &b) { return std::memcmp(a.bytes, b.bytes, kKeyWidth) < 0; }

bplustree_t *create_tree(const std::string &path) {
    tl_bench_set_up();
    // Files left by an earlier run under the same path must go before the new tree is created.
    bplustree_delete_files(path.c_str());
    uint64_t size = 0;
    tl_bench_must(bplustree_create(nullptr, nullptr, path.c_str(), kNodeSize, kKeyWidth, kUserWidth, nullptr, nullptr, &size));
    bplustree_t *tree = nullptr;
    tl_bench_must(bplustree_open(&tree, nullptr, nullptr, path.c_str(), kKeyWidth, kLeafCache, kInternalCache, "bench tree",
                        nullptr));
    return tree;
}

// Delayed mode lets inserts share a flush; an explicit flush in immediate mode then
// writes everything modified.
void flush_now(bplustree_t *tree) {
    bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_IMMEDIATE);
    tl_bench_must(bplustree_flush(tree, nullptr, nullptr));
    // Delayed mode is set on return whatever the mode was before, so the inserts that follow share
    // a flush again.
    bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_DELAYED);
}

// Stores index i as the value of key i, which is what the lookups check. The tree is left flushed
// and in immediate mode.
void insert_keys(bplustree_t *tree, uint64_t n, uint64_t flush_every) {
    bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_DELAYED);
    uint8_t user[kUserWidth] = {};
    block_t user_block;
    block_init(&user_block, user, sizeof(user));
    for (uint64_t i = 0; i < n; ++i) {
        Key key = make_key(i);
        block_t key_block;
        block_init(&key_block, key.bytes, kKeyWidth);
        uint32_t serial = 0;
        tl_bench_must(bplustree_insert(tree, &key_block, &user_block, i, nullptr, &serial));
        // The zero test comes first because it guards the modulo. With 1000, flushes follow i =
        // 999, 1999 and so on.
        if (flush_every != 0 && (i + 1) % flush_every == 0)
            flush_now(tree);
    }
    flush_now(tree);
    bplustree_set_flush_mode(tree, BPLUSTREE_FLUSH_IMMEDIATE);
}

// range(0): inserts between flushes, 0 for one flush at the end.
void BM_TreeInsert(benchmark::State &state) {
    const uint64_t n = key_count();
    for (auto _ : state) {
        state.PauseTiming();
        bplustree_t *tree = create_tree(tl_bench_temp_path("insert"));
        state.ResumeTiming();
        insert_keys(tree, n, static_cast<uint64_t>(state.range(0)));
        state.PauseTiming();
        // Closing and deleting are not timed, but the last flush is, since it happens inside
        // insert_keys.
        tl_bench_must(bplustree_close(tree, nullptr, nullptr));
        bplustree_delete_files(tl_bench_temp_path("insert").c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
// One iteration already inserts every key, so the count is fixed at one.
BENCHMARK(BM_TreeInsert)->Arg(1000)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// The loaded tree shared by the lookup and scan benchmarks.
bplustree_t *loaded_tree() {
    // Built on the first call and then shared, so callers must not close it. They call this before
    // their timing loop, which keeps the loading out of the figures.
    static bplustree_t *tree = [] {
        bplustree_t *t = create_tree(tl_bench_temp_path("loaded"));
        insert_keys(t, key_count(), 0);
        return t;
    }();
    return tree;
}

void BM_TreeFind(benchmark::State &state) {
    bplustree_t *tree = loaded_tree();
    const uint64_t n = key_count();
    uint64_t i = 0;
    for (auto _ : state) {
        Key key = make_key(i);
        block_t key_block;
        block_init(&key_block, key.bytes, kKeyWidth);
        uint64_t value = 0;
        bool found = false;
        tl_bench_must(bplustree_find_value(tree, &key_block, nullptr, &value, &found));
        if (!found || value != i)
            std::abort();
        // Stepping by a prime visits every index before repeating unless n is a multiple of 7919.
        // With n = 1,000,000, index 997,794 is followed by 5,713.
        i = (i + 7919) % n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeFind);

void BM_TreeScan(benchmark::State &state) {
    bplustree_t *tree = loaded_tree();
    const uint64_t n = key_count();
    uint64_t i = 0;
    int64_t elements = 0;
    for (auto _ : state) {
        Key key = make_key(i);
        block_t key_block;
        block_init(&key_block, key.bytes, kKeyWidth);
        bplustree_iterator_t *iterator = nullptr;
        tl_bench_must(bplustree_iterator_create(tree, BPLUSTREE_ITERATE_ALL, BPLUSTREE_FORWARD, &key_block, nullptr,
                                       &iterator));
        // The end test must run before the value is read. A scan starting near the highest key
        // yields fewer than 100 elements, so they are counted one by one.
        for (int k = 0; k < kScanLength && !bplustree_iterator_at_end(iterator); ++k) {
            benchmark::DoNotOptimize(bplustree_iterator_get_value(iterator));
            tl_bench_must(bplustree_iterator_next(iterator, nullptr));
            ++elements;
        }
        bplustree_iterator_destroy(iterator);
        i = (i + 7919) % n;
    }
    state.SetItemsProcessed(elements);
}
BENCHMARK(BM_TreeScan);

// Carries the same value and user bytes as a tree record, so both sides store equal payloads.
struct MapValue {
    uint64_t value;
    uint8_t user[kUserWidth];
};

void BM_MapInsert(benchmark::State &state) {
    const uint64_t n = key_count();
    for (auto _ : state) {
        std::map<Key, MapValue> map;
        for (uint64_t i = 0; i < n; ++i)
            map.emplace(make_key(i), MapValue{i, {}});
        benchmark::DoNotOptimize(map.size());
        // Freeing the nodes is left out of the time; the map's destructor then finds it empty.
        state.PauseTiming();
        map.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_MapInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

const std::map<Key, MapValue> &loaded_map() {
    static const std::map<Key, MapValue> map = [] {
        std::map<Key, MapValue> m;
        for (uint64_t i = 0; i < key_count(); ++i)
            m.emplace(make_key(i), MapValue{i, {}});
        return m;
    }();
    return map;
}

void BM_MapFind(benchmark::State &state) {
    const auto &map = loaded_map();
    const uint64_t n = key_count();
    uint64_t i = 0;
    for (auto _ : state) {
        auto it = map.find(make_key(i));
        if (it == map.end() || it->second.value != i)
            std::abort();
        i = (i + 7919) % n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapFind);

void BM_MapScan(benchmark::State &state) {
    const auto &map = loaded_map();
    const uint64_t n = key_count();
    uint64_t i = 0;
    int64_t elements = 0;
    for (auto _ : state) {
        // The probed key is in the map, so the scan starts exactly at it.
        auto it = map.lower_bound(make_key(i));
        for (int k = 0; k < kScanLength && it != map.end(); ++k, ++it) {
            benchmark::DoNotOptimize(it->second.value);
            ++elements;
        }
        i = (i + 7919) % n;
    }
    state.SetItemsProcessed(elements);
}
BENCHMARK(BM_MapScan);

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
