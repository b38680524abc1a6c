// A BLOB tree over sub-trees in a temporary directory, with the settings, states,
// statistics and log it borrows, and helpers that damage a sub-tree.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_tree.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "maintenance/sq_work_queue.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/errstack_checks.h"
#include "support/log_capture.h"
#include "threads/tl_thread.h"

namespace tl_test {

class BlobTreeTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
        tl_metrics_initialise();
        settings_ = sq_settings_create();
        sq_settings_set_integer(settings_, SQ_SETTINGS_HASH_FUNCTION, 1);  // sha1: 20-byte tags
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TAG, sequence_tags() ? 2 : 0);
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE, 256);
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS, 64);
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE, 4096);
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 4);
        states_ = sq_states_create();
        statistics_ = sq_statistics_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_level(log_, LOG_FACILITY_STREAM, LOG_LEVEL_DEBUG_3);
        captured_.attach(log_);
        root_ = path("blobs/");
    }

    void TearDown() override {
        close();
        if (queue_ != nullptr)
            sq_work_queue_destroy(queue_);
        log_destroy(log_);
        sq_statistics_destroy(statistics_);
        sq_states_destroy(states_);
        sq_settings_destroy(settings_);
        tl_metrics_finalise();
        tl_thread_finalise();
        TempDirTest::TearDown();
    }

    virtual bool sequence_tags() const { return false; }

    // A new store's sub-trees.
    void create_files(uint32_t count) {
        ASSERT_TRUE(ok(sq_blob_tree_create_sub_trees(root_.c_str(), count, settings_, states_, log_, statistics_)));
    }
    errstack_t *create() {
        return sq_blob_tree_create(&tree_, queue_, 0, log_, 1, root_.c_str(), settings_, statistics_, states_, 64);
    }
    void open() {
        ASSERT_TRUE(ok(create()));
        ASSERT_TRUE(ok(sq_blob_tree_open(tree_)));
    }
    // Terminates the work queue (repairs end) before the tree closes.
    void close() {
        if (queue_ != nullptr && !queue_terminated_) {
            sq_work_queue_terminate(queue_, log_);
            queue_terminated_ = true;
        }
        if (tree_ != nullptr)
            sq_blob_tree_close(tree_);
        tree_ = nullptr;
    }
    void start_work_queue(int64_t threads = 2) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_WORK_QUEUE_THREAD_COUNT, threads);
        ASSERT_TRUE(ok(sq_work_queue_create(settings_, statistics_, log_, &queue_)));
    }

    std::string sub_tree_dir(uint32_t number) const {
        char name[16];
        snprintf(name, sizeof name, "%08X/", number);
        return root_ + name;
    }
    // Removes the index files of a sub-tree: opening it then finds it corrupt.
    void damage_index(uint32_t number) const {
        for (const auto &entry : std::filesystem::directory_iterator(sub_tree_dir(number)))
            if (entry.path().filename().string().rfind("blob_index", 0) == 0)
                std::filesystem::remove_all(entry.path());
    }
    // Waits (up to a minute: repairs rebuild sub-trees on the work queue's threads, slow
    // in a sanitizer build on a busy machine) until no repair job is outstanding.
    bool wait_repairs() {
        for (int i = 0; i < 6000; ++i) {
            if (sq_blob_tree_repair_jobs_equal(tree_, 0) && !sq_blob_tree_is_degraded(tree_))
                return true;
            usleep(10000);
        }
        return false;
    }

    uwide tag_width() const { return sq_settings_get_tag_width(settings_); }

    sq_settings *settings_ = nullptr;
    sq_states *states_ = nullptr;
    sq_statistics_t *statistics_ = nullptr;
    log_t *log_ = nullptr;
    CapturedLog captured_;
    std::string root_;
    sq_blob_tree_t *tree_ = nullptr;
    sq_work_queue_t *queue_ = nullptr;
    bool queue_terminated_ = false;
};

}  // namespace tl_test
