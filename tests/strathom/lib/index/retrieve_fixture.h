// Fixture of the read-path and matcher tests: the cluster-view fixture (a real cluster
// cache over the cluster store, with a session journal) plus the store's chunklet
// extractor connected to the cache, a quarantine area, an optional chunklet index,
// and a store record that carries them the way an open store does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../cluster/cluster_view_fixture.h"
#include "base/tl_kvparam.h"
#include "chunking/sq_parsed_chunklet.h"
#include "cluster/sq_cluster_cache.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_transaction.h"
#include "index/sq_chunklet_extractor.h"
#include "index/sq_chunklet_quarantine.h"
#include "index/sq_cycle.h"
#include "index/sq_index.h"
#include "storage/tl_quarantine.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace retrieve_fixture {

using cluster_view::Bytes;
using tl_test::ok;

// A read-only transaction record on `store` (may be NULL) with nothing opened: what the
// quarantine and the read path take from a transaction.
inline sq_transaction bare_transaction(sq_strathom *store) {
    sq_transaction transaction{};
    transaction.magic1 = SQ_TRANSACTION_MAGIC1;
    transaction.store = store;
    transaction.read_only = true;
    transaction.magic2 = SQ_TRANSACTION_MAGIC2;
    return transaction;
}

// The BLOB a chunklet quarantine reports on, describing itself with the values it is
// made with; `fail_preserve` makes preserving fail.
class QuarantineBlob final : public sq_chunklet_quarantine_blob_t {
public:
    QuarantineBlob(std::string tag, uint32_t serial, uint64_t sequence, uint32_t tree)
        : tag_(std::move(tag)), serial_(serial), sequence_(sequence), tree_(tree) {}
    void describe(rope_t *tag, uint32_t *serial, uint64_t *sequence, uint32_t *tree) override {
        rope_set_string(tag, tag_.c_str());
        *serial = serial_;
        *sequence = sequence_;
        *tree = tree_;
    }
    errstack_t *dump(log_t *, rope_t *text) override {
        rope_append_string(text, ("dump of BLOB " + tag_ + "\n").c_str());
        return nullptr;
    }
    errstack_t *preserve(log_t *, tl_quarantine_event_t *) override {
        return fail_preserve ? es_create(SQ_ERROR_FILE_IO, "Preserving failed.") : nullptr;
    }
    bool fail_preserve = false;

private:
    std::string tag_;
    uint32_t serial_;
    uint64_t sequence_;
    uint32_t tree_;
};

class RetrieveTest : public cluster_view::ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        if (HasFatalFailure())
            return;
        tl_kvparam_initialise();
        extractor_threads("2");
        extractor_ = sq_chunklet_extractor_create(log_, settings_);
        sq_cluster_cache_set_extractor(cache_, sq_chunklet_extractor_as_cache_extractor(extractor_));
        store_ = sq_strathom_new((dir_ + "/").c_str());
        store_->statistics = statistics_;
        store_->states = states_;
        store_->hash_width = sq_settings_get_hash_width(settings_);
        ASSERT_TRUE(ok(tl_quarantine_create(log_, (dir_ + "/quarantine/").c_str(), int64_t{1} << 30,
                                            TL_QUARANTINE_EVENTS_UNLIMITED, &store_->quarantine)));
    }
    void TearDown() override {
        close_store();
        if (store_ != nullptr) {
            if (store_->index != nullptr) {
                EXPECT_TRUE(ok(sq_index_destroy(store_->index, log_)));
            }
            if (store_->quarantine != nullptr)
                tl_quarantine_destroy(store_->quarantine);
            store_->index = nullptr;
            store_->quarantine = nullptr;
            store_->statistics = nullptr;
            store_->states = nullptr;
            sq_strathom_free(store_);
        }
        sq_chunklet_extractor_destroy(extractor_);
        tl_kvparam_finalise();
        ViewTest::TearDown();
    }

    // Loads "chunklet_extractor.thread_count" = `value` (the extractor follows).
    void extractor_threads(const std::string &value) {
        const std::string file = path("params.ini");
        std::ofstream(file) << "[chunklet_extractor]\nthread_count=" << value << "\n";
        ASSERT_TRUE(ok(tl_kvparam_load(file.c_str())));
    }
    // A chunklet index of two cycles in cache mode `mode` (2: Memory, 0: Disk).
    void open_index(uint32_t mode) {
        ASSERT_TRUE(ok(sq_index_create(&store_->index, log_, statistics_, states_, (dir_ + "/index/").c_str(),
                                       settings_, mode)));
        bool created = false;
        ASSERT_TRUE(ok(sq_index_open(store_->index, log_, 2 * sq_cycle_get_size(settings_), &created)));
    }
    // Stores the chunklets and writes the clusters back; their clusters in order.
    std::vector<uint32_t> store_all(const std::vector<Bytes> &chunklets) {
        std::vector<uint32_t> clusters;
        for (const Bytes &data : chunklets)
            clusters.push_back(store(data));
        EXPECT_EQ(sq_cluster_view_write_modified(view_, log_), nullptr);
        return clusters;
    }
    static uint64_t partial(const Bytes &hash) {
        uint64_t value = 0;
        std::memcpy(&value, hash.data(), sizeof(value));
        return value;
    }
    // A plain parsed chunklet over `data` with `hash`.
    sq_parsed_chunklet parsed(const Bytes &data, const Bytes &hash) {
        sq_parsed_chunklet chunklet{};
        sq_parsed_chunklet_init_checked(&chunklet, data.data(), static_cast<uint32_t>(data.size()), 0,
                                        static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()), 0,
                                        0, 0, hash.data(), hash.size());
        return chunklet;
    }
    sq_cluster_t *check_out(uint32_t number, uint32_t flags = 0) {
        sq_cluster_t *cluster = nullptr;
        EXPECT_EQ(sq_cluster_view_check_out(view_, log_, number, flags, &cluster), nullptr);
        return cluster;
    }
    void check_in(sq_cluster_t *cluster) { EXPECT_EQ(sq_cluster_view_check_in(view_, log_, cluster, 0), nullptr); }

    sq_chunklet_extractor_t *extractor_ = nullptr;
    sq_strathom *store_ = nullptr;
};

}  // namespace retrieve_fixture
