// libFuzzer target over the index tree's disk input: "index_tree.dat" files and cycle
// images repaired against a tree.
//
// Byte 0 steers the run, the rest is the input:
//  - bit 0: the input is a cycle image of small cycles (header and buckets, cut or
//    zero-padded to size) repaired against a tree of 1 + byte 1 mod 8 cycles, as the
//    cycle numbered by its header modulo that count; otherwise it is a tree file;
//  - bit 1: the tree file's digest is recomputed first, so that inputs reach the body.
// Nothing may assert, crash or read outside its buffers; a loaded tree must save and
// answer lookups, a repaired cycle must hold only entries its leaf owns.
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
#include "index/sq_index_tree.h"
#include "memory/usebanks.h"
#include "settings/sq_settings.h"

namespace {

constexpr uint32_t kCycleBuckets = 4;

struct Setup {
    std::string dir;
    sq_settings *settings;
    sq_statistics_t *stats;
};

Setup start() {
    require(usebanks_initialise(0, UINT64_MAX));
    es_initialise();
    tl_metrics_initialise();
    char pattern[] = "/tmp/fuzz_index_tree_XXXXXX";
    require(mkdtemp(pattern) != nullptr);
    Setup s{std::string(pattern) + "/", sq_settings_create(), sq_statistics_create()};
    sq_settings_set_integer(s.settings, SQ_SETTINGS_INDEX_CYCLE_SIZE, (kCycleBuckets + 1) * 512);
    return s;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    require(f != nullptr);
    if (!bytes.empty())
        require(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    std::fclose(f);
}

void run_tree_file(const Setup &s, sq_index_tree_t *tree, std::vector<uint8_t> bytes, bool reseal) {
    if (reseal && bytes.size() > 16)
        sf_md5_digest_buffer(bytes.data(), bytes.size() - 16, bytes.data() + bytes.size() - 16);
    write_file(s.dir + "index_tree.dat", bytes);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Setup setup = start();
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    sq_index_tree_t *tree = sq_index_tree_create(setup.stats, setup.settings, setup.dir.c_str());
    if ((flags & 1) != 0)
        run_cycle(setup, tree, std::vector<uint8_t>(data + 2, data + size), data[1]);
    else
        run_tree_file(setup, tree, std::vector<uint8_t>(data + 1, data + size), (flags & 2) != 0);
    sq_index_tree_destroy(tree);
    return 0;
}
