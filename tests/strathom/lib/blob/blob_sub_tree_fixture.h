// A BLOB sub-tree in a temporary directory with the store objects it borrows, and
// helpers that make headers and chunklet lists.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_metrics.h"
#include "blob/sq_blob_bplus_tree.h"
#include "blob/sq_blob_bplus_tree_maintenance.h"
#include "blob/sq_blob_chunklet_list.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_space.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/errstack_checks.h"
#include "support/log_capture.h"

namespace tl_test {

// Base for tests of one sub-tree. SetUp builds the borrowed objects but no tree; open,
// open_unavailable or open_repairing creates it. close drops the tree while leaving the files, so
// a test can open the same directory again as after a restart.
class BlobSubTreeTest : public TempDirTest {
protected:
    static constexpr uint32_t kNumber = 0x2A;

    // The order matters: the tag width is read from the settings when the space is created, so the
    // hash function and tag kind must be set before that.
    void SetUp() override {
        TempDirTest::SetUp();
        tl_metrics_initialise();  // reads of chunklets record their time
        settings_ = sq_settings_create();
        sq_settings_set_integer(settings_, SQ_SETTINGS_HASH_FUNCTION, 1);  // sha1: 20-byte tags
        // Read once during SetUp, so a derived fixture chooses its tag kind by overriding
        // sequence_tags; changing it later has no effect on the space already created.
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_TAG, sequence_tags() ? 2 : 0);
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE, 256);
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS, 64);
        sq_settings_set_integer(settings_, SQ_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE, 4096);
        states_ = sq_states_create();
        statistics_ = sq_statistics_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        captured_.attach(log_);
        space_ = sq_blob_space_create(16, sq_settings_get_tag_width(settings_));
        // The directory name is kNumber in eight hexadecimal digits, so the two must change
        // together.
        directory_ = path("blobs/0000002A/");
    }

    // The tree borrows the space, statistics, states and settings, so it goes first while they
    // still exist. It is null if the test never created it or has closed it.
    void TearDown() override {
        if (tree_ != nullptr)
            sq_blob_bplus_tree_destroy(tree_, log_);
        sq_blob_space_destroy(space_);
        log_destroy(log_);
        sq_statistics_destroy(statistics_);
        sq_states_destroy(states_);
        sq_settings_destroy(settings_);
        tl_metrics_finalise();
        TempDirTest::TearDown();
    }

    virtual bool sequence_tags() const { return false; }

    // A static function so that it can serve as a C callback; object is the this pointer given to
    // sq_blob_bplus_tree_create.
    static void on_corruption(void *object, uint32_t, log_t *) {
        ++static_cast<BlobSubTreeTest *>(object)->handler_calls_;
    }

    // Creates the sub-tree object and opens it (creating the files on first use).
    void open() {
        // An existing tree is opened again rather than replaced. As with the other helpers, a
        // failed ASSERT leaves only this function, and the test body carries on.
        if (tree_ == nullptr) {
            ASSERT_TRUE(ok(sq_blob_bplus_tree_create(&tree_, log_, kNumber, directory_.c_str(), settings_, states_,
                                                     statistics_, space_, 0, on_corruption, this)));
        }
        ASSERT_TRUE(ok(sq_blob_bplus_tree_open(tree_, log_)));
    }
    // Creates the sub-tree object and expects opening it to find it out of service.
    void open_unavailable() {
        // Call this with no tree held, at the start or after close, because tree_ is overwritten.
        ASSERT_TRUE(ok(sq_blob_bplus_tree_create(&tree_, log_, kNumber, directory_.c_str(), settings_, states_,
                                                 statistics_, space_, 0, on_corruption, this)));
        // The caller owns the returned error, so it is destroyed once its code has been checked.
        errstack_t *error = sq_blob_bplus_tree_open(tree_, log_);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(es_get_code(error), 17) << es_text(error, ES_STYLE_ONE_LINE);
        es_destroy(error);
        EXPECT_TRUE(sq_blob_bplus_tree_is_corrupt(tree_));
    }
    // Creates the sub-tree object and opens it, repairing it when it comes back out of
    // service (as after a crash).
    void open_repairing() {
        // Needs tree_ to be null beforehand, for the same reason as open_unavailable.
        ASSERT_TRUE(ok(sq_blob_bplus_tree_create(&tree_, log_, kNumber, directory_.c_str(), settings_, states_,
                                                 statistics_, space_, 0, on_corruption, this)));
        errstack_t *error = sq_blob_bplus_tree_open(tree_, log_);
        // No error means the files were in order and no repair is run. Code 17 leads to a repair;
        // a different code ends the helper with its text.
        if (error != nullptr) {
            ASSERT_EQ(es_get_code(error), 17) << es_text(error, ES_STYLE_ONE_LINE);
            es_destroy(error);
            repair();
        }
    }
    // Setting the pointer to null lets open create a new object and keeps TearDown from destroying
    // this one twice.
    void close() {
        sq_blob_bplus_tree_destroy(tree_, log_);
        tree_ = nullptr;
    }
    // Makes the files without a tree object, from the same number and settings that a later open
    // will use.
    void create_files() {
        ASSERT_TRUE(ok(sq_blob_bplus_tree_create_files(directory_.c_str(), kNumber, settings_, log_, statistics_)));
    }

    uwide tag_width() const { return sq_settings_get_tag_width(settings_); }

    // Repairs the sub-tree from start to finish.
    void repair() {
        // The steps go in a fixed order: create, start, batches, finish, destroy. The object works
        // on tree_, which must therefore exist already.
        sq_blob_bplus_tree_repair_t *repair = sq_blob_bplus_tree_repair_create(tree_);
        ASSERT_TRUE(ok(sq_blob_bplus_tree_repair_start(repair, log_)));
        // Each call does one batch and returns true once nothing is left, so the loop body stays
        // empty.
        while (!sq_blob_bplus_tree_repair_batch(repair, log_, nullptr)) {
        }
        ASSERT_TRUE(ok(sq_blob_bplus_tree_repair_finish(repair, log_)));
        sq_blob_bplus_tree_repair_destroy(repair);
    }

    // Stores BLOB `seed` counting `chunklets` entries, with a first segment of
    // `entries` entries (none when 0), and closes it.
    void store_blob(uint8_t seed, uint64_t chunklets, uint64_t entries) {
        sq_blob_header_t *header = header_for(seed, chunklets);
        // chunklets and entries are separate: store_blob(1, 10, 4) makes a header counting 10 with
        // only entries 0 to 3 in the first segment.
        sq_blob_chunklet_list_t *list = entries == 0 ? nullptr : list_of(0, entries);
        sq_blob_store_t *store = nullptr;
        ASSERT_TRUE(ok(sq_blob_bplus_tree_store(tree_, header, list, log_, &store)));
        // The store handle has to be closed here, whereas the header and list stay ours after the
        // store and are destroyed below.
        sq_blob_store_close(store);
        sq_blob_header_destroy(header);
        if (list != nullptr)
            sq_blob_chunklet_list_destroy(list);
    }

    // Returns a header that the caller must destroy. The tag repeats seed in each byte, so
    // different seeds give different BLOBs and the same seed finds the same one.
    sq_blob_header_t *header_for(uint8_t seed, uint64_t chunklets = 0) {
        sq_blob_header_t *header = sq_blob_header_create(settings_);
        std::vector<uint8_t> tag(tag_width(), seed);
        sq_blob_header_set_tag(header, tag.data());
        // Chunklet i starts from i * 100, the same figure list_of uses for entry i, so header and
        // lists describe matching chunklets.
        for (uint64_t i = 0; i < chunklets; ++i)
            sq_blob_header_add_chunklet(header, i * 100, 0, 100, 100);
        return header;
    }

public:
    // `count` entries numbered from `from`, hash width 8.
    static sq_blob_chunklet_list_t *list_of(uint64_t from, uint64_t count) {
        // The caller destroys the list. Starting at from lets a test build a later segment:
        // list_of(4, 6) continues list_of(0, 4) with entries 4 to 9.
        sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(8, false);
        for (uint64_t i = from; i < from + count; ++i) {
            // Byte b is i + b cut to 8 bits, so entry 3 has the bytes 3 to 10. Entries 256 apart
            // get the same hash, which matters to tests that look entries up by it.
            uint8_t hash[8];
            for (int b = 0; b < 8; ++b)
                hash[b] = static_cast<uint8_t>(i + b);
            sq_blob_chunklet_list_append(list, i * 100, hash, 8, static_cast<uint32_t>(i + 1), 0, 100, 100, 0);
        }
        return list;
    }

protected:
    // directory_ ends in a slash, so the file name is simply appended; it is empty until SetUp has
    // run.
    std::string index_path() const { return directory_ + "blob_index"; }
    std::string data_path() const { return directory_ + "blob_data.dat"; }

    sq_settings *settings_ = nullptr;
    sq_states *states_ = nullptr;
    sq_statistics_t *statistics_ = nullptr;
    log_t *log_ = nullptr;
    CapturedLog captured_;
    sq_blob_space_t *space_ = nullptr;
    // Null means that no tree is held; TearDown and open both decide by this.
    sq_blob_bplus_tree_t *tree_ = nullptr;
    std::string directory_;
    // Counts the calls of on_corruption. Being atomic, it stays exact even if the callback runs on
    // another thread.
    std::atomic<int> handler_calls_{0};
};

}  // namespace tl_test
