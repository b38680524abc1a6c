// Base fixture of the chunklet index tests: settings (a small cycle size unless a test
// sets another before `open_array`), statistics, a captured log, a temporary directory
// and the index data disk array in it, plus an independent encoder of cycle images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "index/sq_cycle.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "support/errstack_checks.h"
#include "support/log_capture.h"

namespace index_fixture {

using Bytes = std::vector<uint8_t>;
using Entry = std::pair<uint64_t, uint32_t>;

// The (hash, cluster) pairs of every used slot of `cycle`.
inline std::multiset<Entry> entries_of(const sq_cycle_t *cycle) {
    std::multiset<Entry> out;
    for (uint32_t k = 0; k < sq_cycle_get_bucket_count(cycle); ++k) {
        const uint8_t *bucket = sq_cycle_get_bucket_const(cycle, k);
        for (uint32_t j = 0; j < sq_cycle_bucket_get_count(bucket); ++j) {
            const sq_index_entry_t e = sq_cycle_bucket_get_entry(bucket, j);
            out.emplace(e.hash, e.cluster);
        }
    }
    return out;
}

// 8 buckets of 42: small enough to fill by hand.
constexpr int64_t kSmallCycle = 9 * 512;

class IndexTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        if (tl::metrics::registry() == nullptr)
            tl_metrics_initialise();
        settings_ = sq_settings_create();
        sq_settings_set_integer(settings_, SQ_SETTINGS_INDEX_CYCLE_SIZE, kSmallCycle);
        // Indexes keep the size they are created with unless a test sets a minimum.
        sq_settings_set_integer(settings_, SQ_SETTINGS_INDEX_MIN_SIZE, 0);
        stats_ = sq_statistics_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_level(log_, 0xFF, 0);
        captured_.attach(log_);
    }

    void TearDown() override {
        for (sq_cycle_t *cycle : cycles_)
            sq_cycle_destroy(cycle);
        if (array_ != nullptr) {
            EXPECT_TRUE(tl_test::ok(sq_wrap_disk_array_close(stats_, log_, array_)));
        }
        log_destroy(log_);
        sq_statistics_destroy(stats_);
        sq_settings_destroy(settings_);
        TempDirTest::TearDown();
    }

    void set(uint64_t number, int64_t value) { sq_settings_set_integer(settings_, number, value); }
    int64_t stat(int32_t id) const { return sq_statistics_get(stats_, id); }
    uint32_t buckets() const { return sq_cycle_bucket_count_from_settings(settings_); }

    // Opens (creating) the index data array with blocks of the configured cycle size.
    void open_array() {
        bool repaired = false;
        ASSERT_TRUE(tl_test::ok(sq_wrap_disk_array_open(stats_, log_, &array_, nullptr, path("index_data").c_str(),
                                                        ".dat", 1, 1, static_cast<uint32_t>(sq_cycle_get_size(settings_)),
                                                        0, false, &repaired)));
    }
    std::string data_file() const { return path("index_data.dat"); }

    // A cycle destroyed at tear-down.
    sq_cycle_t *cycle(uint32_t number = 0, uint32_t bits = 0, uint64_t prefix = 0) {
        cycles_.push_back(sq_cycle_create(settings_, number, bits, prefix));
        return cycles_.back();
    }

    // A hash whose home bucket is `home` (low half) with `high` as its top half.
    static uint64_t hash_at(uint32_t home, uint32_t high, uint32_t buckets_count, uint32_t round = 0) {
        return (uint64_t{high} << 32) | (home + uint64_t{buckets_count} * round);
    }

    // Fills bucket `home` of `c` to full with distinct hashes homed there.
    void fill_bucket(sq_cycle_t *c, uint32_t home, uint32_t high_base = 0x1000) {
        for (uint32_t j = 0; j < 42; ++j)
            sq_cycle_insert(c, nullptr, 100 + j, hash_at(home, high_base + j, buckets()));
    }

    sq_settings *settings_ = nullptr;
    sq_statistics_t *stats_ = nullptr;
    log_t *log_ = nullptr;
    tl_test::CapturedLog captured_;
    tl_disk_array_t *array_ = nullptr;
    std::vector<sq_cycle_t *> cycles_;
};

// Independent encoder of a cycle image: header fields and (hash, cluster) slots.
struct CycleImage {
    Bytes bytes;
    explicit CycleImage(uint32_t bucket_count) : bytes((bucket_count + 1) * 512u, 0) {}
    void put(size_t at, uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    void header(uint32_t number, uint32_t bits, uint64_t prefix, uint32_t bucket_count) {
        put(0, number, 4);
        put(4, bits, 4);
        put(8, prefix, 8);
        put(16, bucket_count, 4);
    }
    void slot(uint32_t bucket, uint32_t j, uint64_t hash, uint32_t cluster) {
        const size_t base = (bucket + 1) * 512u;
        put(base + 8 + 12 * j, hash, 8);
        put(base + 16 + 12 * j, cluster, 4);
        if (bytes[base] < j + 1)
            bytes[base] = static_cast<uint8_t>(j + 1);
    }
};

}  // namespace index_fixture
