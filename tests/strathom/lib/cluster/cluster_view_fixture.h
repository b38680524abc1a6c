// Fixture of the cluster view tests: the header-log fixture plus the rest of a
// cluster store (cluster table, allocator, creator, queue and cache over them), a
// master journal with one session journal, and a view. Chunklets are up to 4 KiB in
// 64 KiB bodies; hashes are real digests of their data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_allocation.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_queue.h"
#include "cluster/sq_cluster_table.h"
#include "cluster/sq_cluster_view.h"
#include "cluster_cache_parts_fixture.h"
#include "containers/array.h"
#include "engine/sq_session_journal.h"
#include "hash/signature.h"
#include "maintenance/sq_journal.h"
#include "maintenance/sq_master_journal.h"

namespace cluster_view {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kMaxChunklet = 4096;

// Stacks a view and its journals on the store parts of the base fixture. SetUp creates the files
// once and opens the store; close_store and open_store can then be paired within a test to reopen
// it on the same files. Chunklets go in through store, which hashes the data, lets the view choose
// a cluster, adds the data if it is new and checks the cluster back in.
class ViewTest : public cluster_parts::CacheStoreTest {
protected:
    void SetUp() override {
        // The base creates settings_ and the first pool, so the settings below can only be changed
        // after it.
        CacheStoreTest::SetUp();
        sq_settings_set_integer(settings_, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, 1024);
        sq_settings_set_integer(settings_, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, 1);
        sq_settings_set_integer(settings_, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, kMaxChunklet);
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 2);
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_ALLOCATE_BATCH_COUNT, 3);
        // The pool's clusters were made before the chunklet sizes above: make them anew.
        sq_cluster_pool_destroy(pool_, log_);
        // If the create below fails, SetUp returns early and the base TearDown still destroys
        // pool_; clearing it keeps the freed pool from being passed there again.
        pool_ = nullptr;
        ASSERT_EQ(sq_cluster_pool_create(settings_, states_, 4, log_, &pool_), nullptr);
        signature_ = sg_create(sq_settings_get_hash_signature_type(settings_));
        // The tree and the log files must exist before open_store, since opening the header log
        // takes tree_ and the files made by create_log.
        open_tree();
        create_log();
        ASSERT_EQ(sq_cluster_table_create_files(statistics_, log_, root_.c_str()), nullptr);
        std::filesystem::create_directories(root_ + "journal");
        open_store();
    }
    void TearDown() override {
        // Runs while the log, pool and settings still exist; the base TearDown then destroys
        // those.
        close_store();
        sg_destroy(signature_);
        CacheStoreTest::TearDown();
    }

    void open_store() {
        cluster_parts::parts_options options;
        options.header_capacity = 8;
        options.with_allocator = true;
        options.with_creator = true;
        open_store_parts(options);
        // A failed ASSERT inside open_store_parts returns from that function only, so without this
        // test the code would go on with a null cache_.
        if (HasFatalFailure())
            return;
        // The session journal is given this adapter over the cache, so it is deleted only after
        // the journal is destroyed and before the cache is.
        clusters_ = new sq_cluster_view_journal_clusters_t(cache_);
        ASSERT_EQ(sq_master_journal_open(log_, root_.c_str(), settings_, statistics_, states_,
                                         (root_ + "states.dat").c_str(), nullptr, &master_),
                  nullptr);
        ASSERT_EQ(sq_session_journal_create(settings_, log_, clusters_, master_, &journal_), nullptr);
        // Comes last because it needs both the cache and the journal, and for the same reason
        // close_store takes it down first.
        ASSERT_EQ(sq_cluster_view_create(log_, cache_, settings_, statistics_, states_, journal_, &view_), nullptr);
    }
    void close_store() {
        // Each part is tested for null and cleared once closed, so this also works after an
        // open_store that stopped halfway, or a second time from TearDown.
        if (view_ != nullptr) {
            // Modified clusters are written and the view completed while the cache, queue and
            // journal below it are still open.
            EXPECT_EQ(sq_cluster_view_write_modified(view_, log_), nullptr);
            EXPECT_EQ(sq_cluster_view_complete(view_, log_), nullptr);
            sq_cluster_view_destroy(view_);
            view_ = nullptr;
        }
        if (journal_ != nullptr) {
            // Flushed only once the view is gone, so that whatever the view recorded while
            // completing is included.
            EXPECT_EQ(sq_session_journal_flush(journal_, log_), nullptr);
            EXPECT_EQ(sq_session_journal_destroy(journal_, log_), nullptr);
            journal_ = nullptr;
        }
        if (master_ != nullptr) {
            EXPECT_EQ(sq_master_journal_close(master_, log_), nullptr);
            master_ = nullptr;
        }
        delete clusters_;
        clusters_ = nullptr;
        close_store_parts();
    }

    // Distinct random chunklet data of `length` bytes.
    static Bytes chunklet(uint32_t seed, uint32_t length) {
        std::mt19937 random(seed);
        Bytes data(length);
        // Takes the low byte of one generator draw per position, so equal seeds give equal data,
        // and a shorter chunklet is a prefix of a longer one: seed 5 at 10 bytes starts seed 5 at
        // 20.
        for (auto &b : data)
            b = static_cast<uint8_t>(random());
        return data;
    }
    Bytes hash_of(const Bytes &data) {
        Bytes hash(sg_width(signature_));
        sg_digest_buffer(signature_, data.data(), data.size(), hash.data());
        return hash;
    }
    // Stores one chunklet through the view: the cluster that holds it (or took it).
    uint32_t store(const Bytes &data) {
        const Bytes hash = hash_of(data);
        sq_cluster_t *cluster = nullptr;
        bool has = false;
        // Looks the hash up and hands back a checked-out cluster. When has is true the cluster
        // already holds the data, so nothing is added and no reference is counted here.
        errstack_t *error = sq_cluster_view_get_store_cluster(view_, log_, hash.data(), true, &cluster, &has);
        EXPECT_EQ(error, nullptr);
        if (error != nullptr) {
            es_destroy(error);
            // No cluster was handed out, so there is none to check in; 0 stands for the failure,
            // which the EXPECT above has already recorded.
            return 0;
        }
        if (!has) {
            EXPECT_TRUE(sq_cluster_add_stored(cluster, statistics_, 0, data.data(), static_cast<uint32_t>(data.size()),
                                              static_cast<uint32_t>(data.size()), hash.data(), 0, 1, log_));
        }
        // Read before the check-in, after which the cluster is no longer this function's to use.
        // The check-in happens whether the chunklet was found or added.
        const uint32_t number = sq_cluster_get_number(cluster);
        EXPECT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr);
        return number;
    }
    // Copies the numbers out of the view's own array, so the result stays as it was when later
    // stores allocate more. The store must be open, as view_ is read directly.
    std::vector<uint32_t> allocated() const {
        std::vector<uint32_t> out;
        for (uwide i = 0; i < array_get_length(view_->allocated); ++i)
            out.push_back(*static_cast<uint32_t *>(array_get(view_->allocated, i)));
        return out;
    }
    int64_t stat(int32_t id) { return sq_statistics_get(statistics_, id); }

    sg_instance *signature_ = nullptr;
    sq_cluster_view_journal_clusters_t *clusters_ = nullptr;
    sq_master_journal_t *master_ = nullptr;
    sq_session_journal *journal_ = nullptr;
    sq_cluster_view_t *view_ = nullptr;
};

}  // namespace cluster_view
