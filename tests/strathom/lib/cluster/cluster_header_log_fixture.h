// Fixture of the cluster header log tests: the body-tree fixture plus a cluster
// pool and a small log (thresholds and capacity of a few slots), with helpers
// that append clusters whose integrity tag marks the version written.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_header.h"
#include "cluster/sq_cluster_header_index.h"
#include "cluster/sq_cluster_header_log.h"
#include "cluster/sq_cluster_pool.h"
#include "cluster_tree_fixture.h"
#include "memory/mem_thin.h"
#include "threads/tl_thread.h"

namespace cluster_log {

// The capture descriptions of each event under a quarantine directory, one string per
// event (the descriptions joined by newlines).
inline std::vector<std::string> captured_events(const std::string &directory) {
    std::vector<std::string> events;
    for (const auto &event : std::filesystem::directory_iterator(directory)) {
        if (!event.is_directory())
            continue;
        std::string texts;
        for (const auto &file : std::filesystem::directory_iterator(event.path()))
            if (file.path().extension() == ".txt") {
                const std::vector<uint8_t> bytes = tl_test::read_file(file.path().string());
                texts.append(bytes.begin(), bytes.end()).push_back('\n');
            }
        events.push_back(texts);
    }
    return events;
}

class HeaderLogTest : public cluster_tree::TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        tl_thread_initialise();
        entry_ = sq_cluster_header_slot_size(settings_, states_);
        configure(8, 2, 16);
        ASSERT_EQ(sq_cluster_pool_create(settings_, states_, 4, log_, &pool_), nullptr);
    }
    void TearDown() override {
        close_log();
        sq_cluster_pool_destroy(pool_, log_);
        tl_thread_finalise();
        TreeTest::TearDown();
    }
    // Thresholds and minimum capacity in slots.
    void configure(uint64_t low, uint64_t critical, uint64_t minimum) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, low * entry_);
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, critical * entry_);
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY, minimum * entry_);
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, 8 * entry_);
        sq_settings_set_integer(settings_, SQ_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 2 * entry_);
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 4096);
    }
    // A log of 12 low and 3 critical slots sized for its clusters alone, holding
    // clusters 1..`cold` written once at version = number: the tail keeps reaching
    // them, so they have to move.
    void open_tight_log(uint32_t cold) {
        configure(12, 3, 4);
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_HEADER_RATIO, 100);
        create_log();
        ASSERT_EQ(open_log(), nullptr);
        std::vector<std::pair<uint32_t, uint32_t>> batch;
        for (uint32_t c = 1; c <= cold; ++c)
            batch.push_back({c, c});
        if (!batch.empty()) {
            ASSERT_EQ(append(batch), nullptr);
        }
    }
    void create_log() {
        ASSERT_EQ(sq_cluster_header_log_create_on_disk(statistics_, log_, settings_, states_, root_.c_str()), nullptr);
        ASSERT_EQ(sq_cluster_header_index_create_file(statistics_, log_, root_.c_str()), nullptr);
    }
    errstack_t *open_log() {
        return sq_cluster_header_log_open(tree_, pool_, quarantine_, log_, settings_, states_, statistics_,
                                          root_.c_str(), &chl_);
    }
    void close_log() {
        if (chl_ != nullptr) {
            EXPECT_EQ(sq_cluster_header_log_close(chl_, log_), nullptr);
        }
        chl_ = nullptr;
    }
    // Appends one batch: cluster numbers with the version each is written at.
    errstack_t *append(const std::vector<std::pair<uint32_t, uint32_t>> &batch,
                       std::vector<sq_cluster_header_log_item_t> *out = nullptr) {
        std::vector<sq_cluster_header_log_item_t> items;
        for (const auto &[number, version] : batch) {
            sq_cluster_t *cluster = sq_cluster_pool_get(pool_, number, false);
            sq_cluster_set_integrity_tag(cluster, version);
            items.push_back({number, 0, sq_cluster_header_log_make_entry(chl_, cluster), 0, 0});
            sq_cluster_pool_put(pool_, cluster);
        }
        errstack_t *error = sq_cluster_header_log_append(chl_, log_, items.data(), items.size());
        for (auto &item : items)
            mem_free(item.block);
        if (out != nullptr)
            *out = items;
        return error;
    }
    // The version read back for a cluster; 0 for an empty (never written) one.
    uint32_t version_of(uint32_t number) {
        sq_cluster_t *cluster = nullptr;
        errstack_t *error = sq_cluster_header_log_read_cluster(chl_, log_, number, &cluster);
        EXPECT_EQ(error, nullptr);
        if (error != nullptr) {
            es_destroy(error);
            return 0xFFFFFFFF;
        }
        EXPECT_EQ(sq_cluster_get_number(cluster), number);
        const uint32_t version = sq_cluster_get_integrity_tag(cluster);
        sq_cluster_pool_put(pool_, cluster);
        return version;
    }
    // Every cluster reads back the newest version written, before and after a reopen.
    void expect_newest_across_reopen(const std::map<uint32_t, uint32_t> &newest) {
        for (const auto &[c, v] : newest)
            EXPECT_EQ(version_of(c), v) << c;
        close_log();
        ASSERT_EQ(open_log(), nullptr);
        for (const auto &[c, v] : newest)
            EXPECT_EQ(version_of(c), v) << c;
    }
    std::vector<uint8_t> slot_bytes(uint64_t slot) {
        std::vector<uint8_t> bytes(entry_);
        EXPECT_EQ(sq_cluster_header_log_read_slots(chl_, log_, slot, 1, bytes.data()), nullptr);
        return bytes;
    }

    uint64_t entry_ = 0;
    sq_cluster_pool_t *pool_ = nullptr;
    sq_cluster_header_log_t *chl_ = nullptr;
    tl_quarantine_t *quarantine_ = nullptr;  // borrowed by the log; the test frees it
};

}  // namespace cluster_log
