// Fixture of the body tree and queue tests: a temporary clusters directory, small
// store settings (64 KiB bodies, 512-byte units), statistics, a captured log and a
// body tree over them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_body_tree.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "support/errstack_checks.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"

namespace cluster_tree {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kBody = 65536;

// Keeps a body tree over a temporary directory. SetUp stops short of the tree, so tree_ is null
// until the test calls open_tree, and settings changed before that call are in place when the tree
// is created. TearDown closes a tree that is still open.
class TreeTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        // The base runs first because root_ is built from its dir_.
        TempDirTest::SetUp();
        tl_metrics_initialise();  // reads record their time
        settings_ = sq_settings_create();
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_BODY_SIZE, kBody);
        sq_settings_set_integer(settings_, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE, 512);
        states_ = sq_states_create();
        statistics_ = sq_statistics_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        captured_.attach(log_);
        // The trailing slash is needed: file names are appended to root_ by plain concatenation,
        // as in open_tree.
        root_ = dir_ + "/clusters/";
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        // The tree goes first, as closing it uses log_ and it was created over the settings,
        // states and statistics freed below.
        close_tree();
        log_destroy(log_);
        sq_statistics_destroy(statistics_);
        sq_states_destroy(states_);
        sq_settings_destroy(settings_);
        tl_metrics_finalise();
        TempDirTest::TearDown();
    }
    void open_tree() {
        // The files are made only once, so open_tree also works on a directory that already holds
        // a tree, and keeps its content.
        if (!std::filesystem::exists(root_ + "cluster_bodies")) {
            ASSERT_EQ(sq_cluster_body_tree_create_on_disk(statistics_, log_, root_.c_str()), nullptr);
        }
        ASSERT_EQ(sq_cluster_body_tree_create(nullptr, log_, settings_, states_, statistics_, root_.c_str(), &tree_),
                  nullptr);
    }
    // Replaces the tree object but keeps the directory, so later reads depend on what reached the
    // disk. It has no creation step, so open_tree must have run before.
    void reopen_tree() {
        close_tree();
        ASSERT_EQ(sq_cluster_body_tree_create(nullptr, log_, settings_, states_, statistics_, root_.c_str(), &tree_),
                  nullptr);
    }
    void close_tree() {
        // Makes a second close harmless, such as the one in TearDown after a test has closed the
        // tree itself.
        if (tree_ != nullptr) {
            EXPECT_EQ(sq_cluster_body_tree_destroy(tree_, log_, true), nullptr);
        }
        tree_ = nullptr;
    }
    // A body of `units` 512-byte units filled with `fill`.
    static sq_cluster_body_t *body_of(uint64_t units, uint8_t fill) {
        // The fixture keeps no record of the body, so its release is up to the test. With units =
        // 3 the body is 1536 bytes long.
        sq_cluster_body_t *body = nullptr;
        EXPECT_EQ(sq_cluster_body_create_sized(nullptr, "test", units * 512, &body), nullptr);
        memset(sq_cluster_body_get_data(body), fill, units * 512);
        return body;
    }
    // Takes the directory from the open tree, so tree_ must not be null here or in on_disk.
    std::string dat(uint32_t cluster) { return sq_cluster_body_tree_path_file(tree_->path, cluster, false); }
    // Reads the file directly rather than through the tree, so a test sees the bytes as they were
    // written.
    Bytes on_disk(uint32_t cluster) { return tl_test::read_file(dat(cluster)); }
    int64_t stat(int32_t id) { return sq_statistics_get(statistics_, id); }

    sq_settings *settings_ = nullptr;
    sq_states *states_ = nullptr;
    sq_statistics_t *statistics_ = nullptr;
    log_t *log_ = nullptr;
    tl_test::CapturedLog captured_;
    std::string root_;
    sq_cluster_body_tree_t *tree_ = nullptr;
};

}  // namespace cluster_tree
