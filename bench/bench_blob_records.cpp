// BLOB records in a BLOB sub-tree: store one BLOB (tagged header and a chunklet-list
// segment of 1,000 or 100,000 entries), find it by its tag and read its entries back;
// the baseline stores, opens and reads the same bytes as a plain strand of the strand
// system, without headers, digests or the sub-tree's bookkeeping.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/tl_metrics.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_chunklet_list.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_space.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "memory/block.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "storage/tl_strand.h"
#include "bench_support.h"

namespace {

// Times storing, finding and reading back one record per iteration, in a BLOB sub-tree and in a
// plain strand system. Each benchmark sets up its system in a fresh directory and builds its input
// list before the timed loop, then tears both down after it. Inside the loop a growing serial
// number gives each record a new tag, so records pile up during a run and lookups meet a growing
// store. Failures are meant to stop the program: library results pass through tl_bench_must, and a
// wrong entry count or a corruption report aborts.
void on_corruption(void *, uint32_t, log_t *) { std::abort(); }

// A fresh directory for each run of a benchmark (the library runs each several times).
std::string fresh_directory(const char *kind, uint64_t entries) {
    // Counts across both benchmarks. Serial numbers restart at 1 in each run, so a reused
    // directory would already hold the same tags.
    static int runs = 0;
    return tl_bench_temp_path((std::string(kind) + std::to_string(entries) + "_" + std::to_string(++runs) + "/").c_str());
}

// Builds the same entries for both benchmarks; the caller destroys the list.
sq_blob_chunklet_list_t *make_list(uint64_t count) {
    sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(20, true);
    sq_blob_chunklet_list_set_capacity(list, count);
    std::vector<uint8_t> hash = tl_bench_buffer(20);
    for (uint64_t i = 0; i < count; ++i) {
        // Overwrites the first 8 of the 20 hash bytes with the index, so no two entries share a
        // hash.
        std::memcpy(hash.data(), &i, sizeof i);
        // Offsets advance by 8192 per entry, and i / 500 + 1 changes after 500 entries: 0 to 499
        // give 1, 500 to 999 give 2, so 100,000 entries reach 200.
        sq_blob_chunklet_list_append(list, i * 8192, hash.data(), 20, static_cast<uint32_t>(i / 500 + 1), 0, 8192,
                                     8192, 0);
    }
    return list;
}

void BM_blob_store_find_read(benchmark::State &state) {
    // The library calls this function several times in one process, so the registry is made only
    // if it does not exist yet.
    if (tl::metrics::registry() == nullptr)
        tl_metrics_initialise();  // reads of chunklets record their time
    tl_bench_set_up();
    const uint64_t entries = static_cast<uint64_t>(state.range(0));
    sq_settings *settings = sq_settings_create();
    sq_settings_set_integer(settings, SQ_SETTINGS_HASH_FUNCTION, 1);
    sq_settings_set_integer(settings, SQ_SETTINGS_BLOB_TAG, 0);
    sq_statistics_t *statistics = sq_statistics_create();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    sq_blob_space_t *space = sq_blob_space_create(16, 20);
    const std::string directory = fresh_directory("records_", entries);
    // The files must exist before the tree object is created over them and opened.
    tl_bench_must(sq_blob_bplus_tree_create_files(directory.c_str(), 1, settings, log, statistics));
    sq_blob_bplus_tree_t *tree = nullptr;
    // Only its address is handed over; on_corruption uses none of its arguments, so the value does
    // not matter.
    int handler_object = 0;
    tl_bench_must(sq_blob_bplus_tree_create(&tree, log, 1, directory.c_str(), settings, nullptr, statistics, space, 0,
                                            on_corruption, &handler_object));
    tl_bench_must(sq_blob_bplus_tree_open(tree, log));
    sq_blob_chunklet_list_t *list = make_list(entries);
    sq_blob_chunklet_list_t *back = sq_blob_chunklet_list_create(20, true);
    uint64_t serial = 0;
    for (auto _ : state) {
        sq_blob_header_t *header = sq_blob_header_create(settings);
        sq_blob_header_set_flag(header, SQ_BLOB_FLAG_FULL_HASH, true, nullptr);
        sq_blob_header_set_flag(header, SQ_BLOB_FLAG_SUPPORT_NON_LINEAR, true, nullptr);
        std::vector<uint8_t> tag(20, 0);
        // Incremented before the copy, so the first tag carries 1 and no tag is all zeros.
        ++serial;
        std::memcpy(tag.data(), &serial, sizeof serial);
        sq_blob_header_set_tag(header, tag.data());
        sq_blob_store_t *store = nullptr;
        tl_bench_must(sq_blob_bplus_tree_store(tree, header, list, log, &store));
        // Closed here so that the read below goes through a handle found by tag, not the one left
        // from storing.
        sq_blob_store_close(store);
        // Points into tag without owning it, so tag must outlive the iterator's use of the key.
        block_t key{tag.data(), tag.size()};
        sq_blob_bplus_tree_iterator_t *it = nullptr;
        tl_bench_must(sq_blob_bplus_tree_iterator_create(tree, SQ_BLOB_BPLUS_TREE_ITERATE_KEY, false, &key, log, &it));
        tl_bench_must(sq_blob_bplus_tree_iterator_open_store(it, log, &store));
        sq_blob_bplus_tree_iterator_destroy(it);
        uint64_t first = 0;
        // The bounds are inclusive: 0 to 999 for 1,000 entries. An argument of 0 would make
        // entries - 1 wrap around.
        tl_bench_must(sq_blob_store_read_chunklets(store, entries - 1, &first, log, back));
        // back is reused between iterations, so this check also relies on a read replacing the
        // earlier entries instead of adding to them.
        if (sq_blob_chunklet_list_get_count(back) != entries)
            std::abort();
        sq_blob_store_close(store);
        sq_blob_header_destroy(header);
    }
    state.SetItemsProcessed(state.iterations());
    // Counts the list's disk size once per iteration, although it is both written and read.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sq_blob_chunklet_list_disk_size(list)));
    sq_blob_chunklet_list_destroy(back);
    sq_blob_chunklet_list_destroy(list);
    // The tree goes first because it was given the space, log, statistics and settings destroyed
    // after it.
    sq_blob_bplus_tree_destroy(tree, log);
    sq_blob_space_destroy(space);
    log_destroy(log);
    sq_statistics_destroy(statistics);
    sq_settings_destroy(settings);
}

void BM_plain_strand(benchmark::State &state) {
    tl_bench_set_up();
    const uint64_t entries = static_cast<uint64_t>(state.range(0));
    const std::string directory = fresh_directory("strands_", entries);
    std::filesystem::create_directories(directory);
    uint64_t size = 0;
    // The 20 and 104 equal the key and user data sizes of the strands made below.
    tl_bench_must(tl_strand_system_create(directory.c_str(), nullptr, nullptr, "plain", 20, 104, 8192, 1024, 10240,
                                          100, nullptr, nullptr, nullptr, &size));
    tl_strand_system_t *system = nullptr;
    tl_bench_must(tl_strand_system_open(&system, directory.c_str(), nullptr, "plain", 20, "plain", 1024, 256, 1024,
                                        10240, 100, nullptr, nullptr, nullptr));
    sq_blob_chunklet_list_t *list = make_list(entries);
    block_t segment{};
    // Serialised once, outside the timed loop; the BLOB benchmark hands over the unserialised list
    // in each iteration.
    sq_blob_chunklet_list_serialise(list, &segment);
    std::vector<uint8_t> first(140, 1), user(104, 2);
    uint64_t serial = 0;
    for (auto _ : state) {
        std::vector<uint8_t> tag(20, 0);
        ++serial;
        std::memcpy(tag.data(), &serial, sizeof serial);
        block_t key{tag.data(), tag.size()}, user_data{user.data(), user.size()}, head{first.data(), first.size()};
        array_t *blocks = array_create(sizeof(block_t));
        // The 140-byte head goes first, so the segment starts at offset 140, where the read below
        // begins.
        array_append(blocks, &head);
        array_append(blocks, &segment);
        tl_strand_t *strand = nullptr;
        tl_bench_must(tl_strand_create_flushed(system, &key, &user_data, blocks, nullptr, &strand));
        tl_bench_must(tl_strand_system_flush(system, false, nullptr, &size));
        tl_strand_close(strand);
        // Must leave the bytes behind the blocks alone, since segment is used again in the next
        // iteration.
        array_destroy(blocks);
        tl_bench_must(tl_strand_open(system, &key, nullptr, &strand));
        // Set afresh for each read because the call takes it by pointer.
        uint64_t offset = first.size();
        block_t data{};
        tl_bench_must(tl_strand_read_at(strand, nullptr, &offset, &data, nullptr));
        benchmark::DoNotOptimize(data.address);
        // The read hands its buffer to the caller, so it is freed in each iteration.
        block_free_data(&data);
        tl_strand_close(strand);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sq_blob_chunklet_list_disk_size(list)));
    block_free_data(&segment);
    sq_blob_chunklet_list_destroy(list);
    tl_bench_must(tl_strand_system_close(system, nullptr, &size));
}

BENCHMARK(BM_blob_store_find_read)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_plain_strand)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return tl_bench_main(argc, argv); }
