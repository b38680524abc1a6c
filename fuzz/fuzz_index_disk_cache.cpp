// libFuzzer target over the chunklet index's disk input: "index_cache.dat" files and
// index cycle images, damaged or hostile.
//
// Byte 0 steers the run, the rest is the file:
//  - bit 0: the file is an index data file of small cycles, read cycle by cycle and
//    worked on (lookups, inserts, deletes with shift-back, sift, rehash, a bitmap);
//    otherwise it is an index disk cache file;
//  - bit 1: the header digest is recomputed first, so that inputs reach the header rules;
//  - bit 2: every slot digest is recomputed first (slot size from the header);
//  - bit 3: slots are read in one batch, else taken one by one (bit 4: kept).
// Nothing may assert, crash or read outside its buffers; an open may fail only with the
// unknown-version code.
#include "fuzz_support.h"
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "base/tl_metrics.h"
#include "base/tl_random.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "hash/sf_md5.h"
#include "index/sq_bitmap.h"
#include "index/sq_cycle.h"
#include "index/sq_disk_cache_cycle.h"
#include "index/sq_index_disk_cache.h"
#include "memory/usebanks.h"
#include "settings/sq_settings.h"

namespace {

constexpr uint32_t kCycleBuckets = 4;
constexpr uint32_t kMostSlots = 64;

struct Setup {
    std::string dir;
    sq_settings *settings;
    sq_statistics_t *stats;
};

Setup start() {
    Setup s{fuzz_start("fuzz_index"), sq_settings_create(), sq_statistics_create()};
    sq_settings_set_integer(s.settings, SQ_SETTINGS_INDEX_CYCLE_SIZE, (kCycleBuckets + 1) * 512);
    sq_settings_set_integer(s.settings, SQ_SETTINGS_BITMAP_SIZE, 64);
    sq_settings_set_integer(s.settings, SQ_SETTINGS_INDEX_SIFT_STRENGTH, 30);
    return s;
}

void reseal(std::vector<uint8_t> &bytes, uint8_t flags) {
    if ((flags & 2) != 0 && bytes.size() >= 160)
        sf_md5_digest_buffer(bytes.data(), 144, bytes.data() + 144);
    if ((flags & 4) == 0 || bytes.size() < 160)
        return;
    const uint32_t slot = en_get_le32(bytes.data() + 8);
    if (slot < 44 || slot > 1u << 20)
        return;
    for (uint64_t at = slot; at + 44 <= bytes.size(); at += slot)
        sf_md5_digest_buffer(bytes.data() + at, 28, bytes.data() + at + 28);
}

void check_record(sq_disk_cache_cycle_t *record) {
    sq_disk_cache_cycle_check(record);
    for (uint64_t i = 0; i < record->new_count; ++i)
        require(record->new_entries[i].cluster != 0);
    for (uint64_t i = 0; i < record->deleted_count; ++i)
        require(record->deleted_entries[i].cluster != 0);
    sq_disk_cache_cycle_release(record);
}

void run_disk_cache(const Setup &s, uint8_t flags) {
    sq_index_disk_cache_t *cache = nullptr;
    errstack_t *error = sq_index_disk_cache_create(s.settings, s.stats, nullptr, s.dir.c_str(), &cache);
    if (error != nullptr) {
        require(es_get_code(error) == SQ_ERROR_VERSION_TOO_NEW);
        es_destroy(error);
        return;
    }
    if ((flags & 8) != 0) {
        sq_index_disk_cache_buffer_t *buffer = sq_index_disk_cache_buffer_create(s.settings, 8);
        for (uint32_t first = 0; first < kMostSlots; first += 8) {
            require(sq_index_disk_cache_read_batch(cache, nullptr, first, 8, false, buffer) == nullptr);
            for (uint32_t k = 0; k < 8; ++k) {
                sq_disk_cache_cycle_t record;
                sq_index_disk_cache_buffer_get_cycle(buffer, nullptr, k, &record);
                check_record(&record);
            }
        }
        sq_index_disk_cache_buffer_destroy(buffer);
    } else {
        for (uint32_t n = 0; n < kMostSlots; ++n) {
            sq_disk_cache_cycle_t record;
            require(sq_index_disk_cache_take_cycle(cache, nullptr, n, (flags & 16) != 0, &record) == nullptr);
            check_record(&record);
        }
    }
    require(sq_index_disk_cache_destroy(cache, nullptr) == nullptr);
}

void run_cycles(const Setup &s, size_t bytes) {
    tl_disk_array_t *array = nullptr;
    bool repaired = false;
    const uint32_t block = (kCycleBuckets + 1) * 512;
    require(sq_wrap_disk_array_open(s.stats, nullptr, &array, nullptr, (s.dir + "index_data").c_str(), ".dat", 1, 1,
                                    block, 0, false, &repaired) == nullptr);
    sq_cycle_t *cycle = sq_cycle_create(s.settings, 0, 0, 0);
    tl_random_t *random = tl_random_create(1);
    sq_bitmap_t bitmap;
    sq_bitmap_create(&bitmap, s.settings, 100);
    for (uint32_t n = 0; n < bytes / block + 1 && n < 8; ++n) {
        require(sq_cycle_read(array, nullptr, s.stats, s.settings, cycle, n) == nullptr);
        require(sq_cycle_get_mask_bits(cycle) <= 32);
        require(sq_cycle_get_entry_count(cycle) <= kCycleBuckets * 42);
        sq_bitmap_load_cycle(&bitmap, nullptr, cycle);
        const uint8_t *first = sq_cycle_get_bucket_const(cycle, 0);
        if (sq_cycle_bucket_get_count(first) > 0) {
            const sq_index_entry_t e = sq_cycle_bucket_get_entry(first, 0);
            array_destroy(sq_cycle_lookup(cycle, e.hash));
            require(sq_bitmap_test(&bitmap, static_cast<uint32_t>(e.hash)) || e.cluster == 0);
            if (e.cluster != 0)
                sq_cycle_delete(cycle, nullptr, e.cluster, e.hash, false);
        }
        sq_cycle_insert(cycle, nullptr, 7, 0x1234);
        uint8_t bucket[512];
        require(sq_cycle_read_bucket(array, nullptr, s.stats, nullptr, bucket, n, n % kCycleBuckets) == nullptr);
        require(sq_cycle_bucket_get_count(bucket) <= 42);
        bool lossy = false;
        sq_cycle_sift(cycle, nullptr, s.settings, random, &lossy);
        sq_cycle_rehash(cycle, nullptr, s.settings);
    }
    sq_bitmap_destroy(&bitmap);
    tl_random_destroy(random);
    sq_cycle_destroy(cycle);
    require(sq_wrap_disk_array_close(s.stats, nullptr, array) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Setup setup = start();
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    std::vector<uint8_t> bytes(data + 1, data + size);
    if ((flags & 1) != 0) {
        fuzz_write_file(setup.dir + "index_data.dat", bytes);
        run_cycles(setup, bytes.size());
        std::remove((setup.dir + "index_data.dat").c_str());
    } else {
        reseal(bytes, flags);
        fuzz_write_file(setup.dir + "index_cache.dat", bytes);
        run_disk_cache(setup, flags);
        std::remove((setup.dir + "index_cache.dat").c_str());
    }
    return 0;
}
