// libFuzzer target over the index tree's disk input: "index_tree.dat" files and cycle
// images repaired against a tree.
//
// Byte 0 steers the run, the rest is the input:
//  - bit 0: the input is a cycle image of small cycles (header and buckets, cut or
//    zero-padded to size) repaired against a tree of 1 + byte 1 mod 8 cycles, as the
//    cycle numbered by its header modulo that count; otherwise it is a tree file;
//  - bit 1: the tree file's digest is recomputed first, so that inputs reach the body;
//  - bit 2: the tree file is put beside a built chunklet index, which is opened.
// Nothing may assert, crash or read outside its buffers; a loaded tree must save and
// answer lookups, a repaired cycle must hold only entries its leaf owns. An index whose
// tree file did not load rebuilds the tree from its cycles: it agrees with every cycle
// header and finds every entry.
#include "fuzz_support.h"
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "base/tl_types.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "hash/sf_md5.h"
#include "index/sq_cycle.h"
#include "engine/sq_states.h"
#include "index/sq_cycle_cache.h"
#include "index/sq_index.h"
#include "index/sq_index_cache.h"
#include "index/sq_index_tree.h"
#include "memory/usebanks.h"
#include "settings/sq_settings.h"

namespace {

constexpr uint32_t kCycleBuckets = 4;
constexpr uint64_t kIndexEntries = 300;

struct Setup {
    std::string dir;
    sq_settings *settings;
    sq_statistics_t *stats;
};

Setup start() {
    Setup s{fuzz_start("fuzz_index_tree"), sq_settings_create(), sq_statistics_create()};
    sq_settings_set_integer(s.settings, SQ_SETTINGS_INDEX_CYCLE_SIZE, (kCycleBuckets + 1) * 512);
    return s;
}

void run_tree_file(const Setup &s, sq_index_tree_t *tree, std::vector<uint8_t> bytes, bool reseal) {
    if (reseal && bytes.size() > 16)
        sf_md5_digest_buffer(bytes.data(), bytes.size() - 16, bytes.data() + bytes.size() - 16);
    fuzz_write_file(s.dir + "index_tree.dat", bytes);
    bool loaded = false;
    errstack_t *error = sq_index_tree_load(tree, nullptr, &loaded);
    require(error == nullptr);
    if (!loaded) {
        require(sq_index_tree_get_cycle_count(tree) == 0);
        return;
    }
    sq_index_tree_check(tree, TL_CHECK_FULL);
    for (uint64_t hash : {uint64_t{0}, ~uint64_t{0}, uint64_t{0x5555555555555555}}) {
        const uint32_t cycle = sq_index_tree_find_cycle(tree, hash);
        require(sq_index_tree_owns(tree, cycle, hash));
    }
    bool ordered = false;
    array_t *order = sq_index_tree_get_order(tree, &ordered);
    sq_index_tree_renumber(tree, order);
    array_destroy(order);
    require(sq_index_tree_save(tree, nullptr, false) == nullptr);
}

void run_cycle(const Setup &s, sq_index_tree_t *tree, const std::vector<uint8_t> &bytes, uint8_t count) {
    sq_index_tree_build(tree, 1 + count % 8);
    sq_cycle_t *cycle = sq_cycle_create(s.settings, 0, 0, 0);
    const uint64_t size = sq_cycle_get_size(s.settings);
    if (!bytes.empty())
        std::memcpy(cycle, bytes.data(), std::min<uint64_t>(size, bytes.size()));
    sq_cycle_fix_header(s.settings, cycle, sq_cycle_get_number(cycle) % sq_index_tree_get_cycle_count(tree));
    sq_index_tree_repair_cycle(tree, nullptr, cycle, true, 1000);
    const uint32_t number = sq_cycle_get_number(cycle);
    require(sq_index_tree_get_entry_count(tree, number) == sq_cycle_get_entry_count(cycle));
    for (uint32_t k = 0; k < sq_cycle_get_bucket_count(cycle); ++k) {
        const uint8_t *bucket = sq_cycle_get_bucket_const(cycle, k);
        for (uint32_t j = 0; j < sq_cycle_bucket_get_count(bucket); ++j)
            require(sq_index_tree_owns(tree, number, sq_cycle_bucket_get_entry(bucket, j).hash));
    }
    require(!sq_index_tree_repair_cycle(tree, nullptr, cycle, true, 1000));
    sq_cycle_destroy(cycle);
}

// The chunklet hash of entry `i`: partial hashes spread over the whole range.
void hash_of(uint64_t i, uint8_t *hash) {
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    std::memset(hash, 0, 20);
    for (int b = 0; b < 8; ++b)
        hash[b] = static_cast<uint8_t>(x >> (8 * b));
}

errstack_t *match_cluster(void *data, log_t *, const uint8_t *, uint32_t cluster, uint8_t *matched) {
    *matched = *static_cast<uint32_t *>(data) == cluster ? 1 : 0;
    return nullptr;
}

// Directory "index/" of the setup's directory: a Disk mode index of several cycles
// holding kIndexEntries entries (entry i in cluster i + 1).
std::string build_index(const Setup &s, sq_states *states) {
    const std::string dir = s.dir + "index/";
    sq_index_t *index = nullptr;
    bool created = false;
    require(sq_index_create(&index, nullptr, s.stats, states, dir.c_str(), s.settings, SQ_CACHE_MODE_DISK) == nullptr);
    require(sq_index_open(index, nullptr, sq_cycle_get_size(s.settings), &created) == nullptr);
    for (uint64_t i = 0; i < kIndexEntries; ++i) {
        uint8_t hash[20];
        hash_of(i, hash);
        sq_cycle_lock_t lock{};
        require(sq_index_lock_cycle(index, nullptr, hash, &lock) == nullptr);
        require(sq_index_insert(index, nullptr, &lock, static_cast<uint32_t>(i + 1), hash) == nullptr);
        sq_index_unlock_cycle(index, nullptr, &lock);
    }
    require(sq_index_get_cycle_count(index) > 2);
    require(sq_index_destroy(index, nullptr) == nullptr);
    return dir;
}

void run_index(const Setup &s, std::vector<uint8_t> bytes, bool reseal) {
    static sq_states *states = sq_states_create();
    static const std::string dir = build_index(s, states);
    if (reseal && bytes.size() > 16)
        sf_md5_digest_buffer(bytes.data(), bytes.size() - 16, bytes.data() + bytes.size() - 16);
    fuzz_write_file(dir + "index_tree.dat", bytes);
    bool loads = false;
    {
        sq_index_tree_t *probe = sq_index_tree_create(s.stats, s.settings, dir.c_str());
        require(sq_index_tree_load(probe, nullptr, &loads) == nullptr);
        sq_index_tree_destroy(probe);
    }
    sq_index_t *index = nullptr;
    bool created = false;
    require(sq_index_create(&index, nullptr, s.stats, states, dir.c_str(), s.settings, SQ_CACHE_MODE_DISK) == nullptr);
    require(sq_index_open(index, nullptr, sq_cycle_get_size(s.settings), &created) == nullptr);
    require(!created);
    sq_index_tree_t *tree = sq_index_get_tree(index);
    sq_index_tree_check(tree, TL_CHECK_FULL);
    if (!loads) {
        tl_disk_array_t *array = sq_index_cache_get_context(sq_index_get_cache(index))->array;
        sq_cycle_t *image = sq_cycle_create(s.settings, 0, 0, 0);
        for (uint32_t n = 0; n < sq_index_get_cycle_count(index); ++n) {
            require(sq_cycle_read(array, nullptr, s.stats, s.settings, image, n) == nullptr);
            require(sq_cycle_get_mask_bits(image) == sq_index_tree_get_mask_bits(tree, n));
            require(sq_cycle_get_prefix(image) == sq_index_tree_get_prefix(tree, n));
        }
        sq_cycle_destroy(image);
        for (uint64_t i = 0; i < kIndexEntries; ++i) {
            uint8_t hash[20];
            hash_of(i, hash);
            sq_cycle_lock_t lock{};
            require(sq_index_lock_cycle(index, nullptr, hash, &lock) == nullptr);
            auto wanted = static_cast<uint32_t>(i + 1);
            uint8_t matched = 0;
            uint32_t cluster = 0;
            require(sq_index_lookup_full(index, nullptr, &lock, nullptr, hash, match_cluster, &wanted, &matched,
                                         &cluster) == nullptr);
            sq_index_unlock_cycle(index, nullptr, &lock);
            require(matched == 1 && cluster == wanted);
        }
    }
    require(sq_index_destroy(index, nullptr) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Setup setup = start();
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    sq_index_tree_t *tree = sq_index_tree_create(setup.stats, setup.settings, setup.dir.c_str());
    if ((flags & 1) != 0)
        run_cycle(setup, tree, std::vector<uint8_t>(data + 2, data + size), data[1]);
    else if ((flags & 4) != 0)
        run_index(setup, std::vector<uint8_t>(data + 1, data + size), (flags & 2) != 0);
    else
        run_tree_file(setup, tree, std::vector<uint8_t>(data + 1, data + size), (flags & 2) != 0);
    sq_index_tree_destroy(tree);
    return 0;
}
