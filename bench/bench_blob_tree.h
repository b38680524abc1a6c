// Shared by the BLOB tree benchmarks: a BLOB tree of many one-chunklet BLOBs whose
// tags are scattered over the tag space, so that tag order is not store order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/tl_metrics.h"
#include "bench_support.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_tree.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

inline constexpr uint64_t kBenchTagWidth = 20;

// Tag `i`: its first 8 bytes scattered, the next 8 the index itself.
inline std::vector<uint8_t> bench_scattered_tag(uint64_t i) {
    std::vector<uint8_t> tag(kBenchTagWidth, 0);
    const uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    std::memcpy(tag.data(), &x, sizeof x);
    std::memcpy(tag.data() + 8, &i, sizeof i);
    return tag;
}

struct bench_blob_tree_t {
    sq_settings *settings = nullptr;
    sq_states *states = nullptr;
    sq_statistics_t *statistics = nullptr;
    log_t *log = nullptr;
    sq_blob_tree_t *tree = nullptr;
};

// Makes `p` a tree in temporary folder `name` of `sub_trees` sub-trees holding
// `blobs` BLOBs of one 8 KiB chunklet, BLOB i tagged bench_scattered_tag(i). Records go
// straight into the sub-trees (round robin), flushed once at the end. A
// `chunklet_buffer_size` other than 0 is set in the tree's settings.
inline void bench_populate_blob_tree(bench_blob_tree_t &p, const std::string &name, uint32_t sub_trees,
                                     uint64_t blobs, int64_t chunklet_buffer_size = 0) {
    if (tl::metrics::registry() == nullptr)
        tl_metrics_initialise();
    tl_bench_set_up();
    p.settings = sq_settings_create();
    sq_settings_set_integer(p.settings, SQ_SETTINGS_HASH_FUNCTION, 1);
    sq_settings_set_integer(p.settings, SQ_SETTINGS_BLOB_TAG, 0);
    sq_settings_set_integer(p.settings, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 4);
    if (chunklet_buffer_size != 0)
        sq_settings_set_integer(p.settings, SQ_SETTINGS_CHUNKLET_BUFFER_SIZE, chunklet_buffer_size);
    p.states = sq_states_create();
    p.statistics = sq_statistics_create();
    p.log = log_create(nullptr, nullptr, nullptr);
    const std::string root = tl_bench_temp_path(name.c_str());
    tl_bench_must(sq_blob_tree_create_sub_trees(root.c_str(), sub_trees, p.settings, p.states, p.log, p.statistics));
    tl_bench_must(
        sq_blob_tree_create(&p.tree, nullptr, 0, p.log, 1, root.c_str(), p.settings, p.statistics, p.states, 1024));
    tl_bench_must(sq_blob_tree_open(p.tree));
    for (uint64_t i = 0; i < blobs; ++i) {
        sq_blob_header_t *header = sq_blob_header_create(p.settings);
        sq_blob_header_set_tag(header, bench_scattered_tag(i).data());
        sq_blob_header_add_chunklet(header, 0, 0, 8192, 8192);
        sq_blob_header_set_sequence(header, i + 1);
        sq_blob_store_t *store = nullptr;
        tl_bench_must(sq_blob_bplus_tree_store(sq_blob_tree_get_sub_tree(p.tree, static_cast<uint32_t>(i % sub_trees)),
                                               header, nullptr, p.log, &store));
        sq_blob_store_close(store);
        sq_blob_header_destroy(header);
    }
    tl_bench_must(sq_blob_tree_flush(p.tree, p.log, SQ_BLOB_BPLUS_TREE_FLUSH_ALL));
}
