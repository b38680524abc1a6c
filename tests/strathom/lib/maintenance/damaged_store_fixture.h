// Fixture of the repair and cluster verify tests: a real store in which a test fills
// clusters of its own choosing (each chunklet entered in the chunklet index), damages
// chunklet bytes in the body files on disk, and reads chunklets back from disk after
// the store wrote what it changed.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body_tree.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_access.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "maintenance/sq_flush.h"
#include "support/store_fixture.h"
#include "text/rope.h"

namespace damaged_store {

using tl_test::Bytes;
using tl_test::ok;

// One overwrite of chunklet bytes in a body file: `bytes` at `at` bytes into the data
// of `data`'s element in `cluster`.
struct Damage {
    uint32_t cluster;
    Bytes data;
    uint32_t at = 100;
    std::string bytes = "DAMAGE";
};

class DamagedStoreTest : public tl_test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        create_and_open();
        begin();
    }
    void TearDown() override {
        end();
        StoreTest::TearDown();
    }
    // A transaction in a shared-write operation, and its cluster view.
    void begin() {
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction_)));
        ASSERT_TRUE(ok(sq_transaction_begin_operation(transaction_, log_, SQ_ACCESS_SHARED_WRITE, 0,
                                                      SQ_ACCESS_WAIT)));
        view_ = sq_transaction_get_cluster_view(transaction_);
    }
    void end() {
        if (transaction_ == nullptr)
            return;
        sq_transaction_end_operation(transaction_);
        EXPECT_TRUE(ok(sq_transaction_finish(transaction_, log_)));
        transaction_ = nullptr;
        view_ = nullptr;
    }
    sq_cluster_cache_t *cache() { return sq_strathom_get_cluster_cache(store_); }
    Bytes hash(const Bytes &data) { return tl_test::hash_of(store_, data); }

    void index(const Bytes &data, uint32_t cluster) {
        sq_index_t *index = sq_strathom_get_index(store_);
        const Bytes h = hash(data);
        sq_cycle_lock_t lock{};
        ASSERT_TRUE(ok(sq_index_lock_cycle(index, log_, h.data(), &lock)));
        EXPECT_TRUE(ok(sq_index_insert(index, log_, &lock, cluster, h.data())));
        sq_index_unlock_cycle(index, log_, &lock);
    }
    // Fills a fresh cluster with `chunklets` (reference count `references`, each
    // indexed unless `indexed` is false) and gives it back as not reusable, so that
    // the next fill takes another cluster. Its number.
    // `more` (may be empty) changes the cluster before it is given back.
    uint32_t fill(const std::vector<Bytes> &chunklets, uint32_t references = 1, bool indexed = true,
                  const std::function<void(sq_cluster_t *)> &more = {}) {
        sq_cluster_t *cluster = nullptr;
        bool has = false;
        const Bytes first = hash(chunklets.front());
        EXPECT_TRUE(ok(sq_cluster_view_get_store_cluster(view_, log_, first.data(), false, &cluster, &has)));
        if (cluster == nullptr)
            return 0;
        const uint32_t number = sq_cluster_get_number(cluster);
        for (const Bytes &data : chunklets) {
            const Bytes h = hash(data);
            const auto length = static_cast<uint32_t>(data.size());
            EXPECT_TRUE(sq_cluster_add_stored(cluster, sq_strathom_get_statistics(store_), 0, data.data(), length,
                                              length, h.data(), 0, references, log_));
        }
        if (more)
            more(cluster);
        EXPECT_TRUE(ok(sq_cluster_view_release_cluster(view_, log_, cluster)));
        if (indexed)
            for (const Bytes &data : chunklets)
                index(data, number);
        return number;
    }
    // Writes what the view and the store changed and drops the clean cached clusters,
    // so that the next check-out reads the files.
    void write_and_drop() {
        EXPECT_TRUE(ok(sq_cluster_view_write_modified(view_, log_)));
        EXPECT_TRUE(ok(sq_strathom_flush(store_, SQ_FLUSH_ALL, log_)));
        sq_cluster_cache_drop_unmodified(cache());
    }
    std::string body_file(uint32_t cluster) {
        rope_t *path = sq_cluster_body_tree_get_path(sq_cluster_cache_get_body_storage(cache()), cluster);
        std::string text = rope_get_string(path);
        rope_destroy(path);
        return text;
    }
    // The row of `data` in `cluster` (SQ_CLUSTER_NOT_FOUND when absent).
    sq_cluster_chunklet_entry_t row_of(uint32_t cluster, const Bytes &data, uint32_t *row = nullptr) {
        sq_cluster_t *held = nullptr;
        sq_cluster_chunklet_entry_t entry{};
        EXPECT_TRUE(ok(sq_cluster_cache_check_out(cache(), log_, cluster, 0, &held)));
        const Bytes h = hash(data);
        const uint32_t found = sq_cluster_find_chunklet(held, h.data());
        if (found != SQ_CLUSTER_NOT_FOUND)
            sq_cluster_get_chunklet(held, found, &entry);
        if (row != nullptr)
            *row = found;
        EXPECT_TRUE(ok(sq_cluster_cache_check_in(cache(), log_, held, 0)));
        return entry;
    }
    uint32_t flags_of(uint32_t cluster, const Bytes &data) { return row_of(cluster, data).flags; }
    // Writes what the store holds, then overwrites the files.
    void damage_all(const std::vector<Damage> &damages) {
        write_and_drop();
        std::vector<uint32_t> offsets;
        for (const Damage &d : damages)
            offsets.push_back(row_of(d.cluster, d.data).body_offset);
        sq_cluster_cache_drop_unmodified(cache());
        for (size_t i = 0; i < damages.size(); ++i) {
            std::fstream body(body_file(damages[i].cluster), std::ios::in | std::ios::out | std::ios::binary);
            ASSERT_TRUE(body.good());
            body.seekp(static_cast<std::streamoff>(offsets[i]) + 4 + damages[i].at);
            body.write(damages[i].bytes.data(), static_cast<std::streamsize>(damages[i].bytes.size()));
        }
    }
    void damage(uint32_t cluster, const Bytes &data, uint32_t at = 100, const std::string &bytes = "DAMAGE") {
        damage_all({Damage{cluster, data, at, bytes}});
    }
    // Flags the rows whose data fails its check, as a verify would.
    void find_damage(uint32_t cluster) {
        sq_cluster_t *held = nullptr;
        ASSERT_TRUE(ok(sq_cluster_view_check_out(view_, log_, cluster,
                                                 SQ_CLUSTER_CACHE_COMPLETE | SQ_CLUSTER_CACHE_RELOAD, &held)));
        bool rebuilt = false;
        errstack_t *error = sq_cluster_view_verify_cluster(view_, log_, nullptr, held, true, &rebuilt);
        if (error != nullptr) {
            EXPECT_EQ(es_get_code(error), SQ_ERROR_CORRUPT) << es_text(error, ES_STYLE_ONE_LINE);
            es_destroy(error);
        }
        EXPECT_TRUE(ok(sq_cluster_view_check_in(view_, log_, held, 0)));
    }
    // How `data` reads back from the files of `cluster` (`flush`: write what the store
    // changed first).
    tl_test::Readback read_back(uint32_t cluster, const Bytes &data, bool flush = true) {
        if (flush)
            write_and_drop();
        return tl_test::read_chunklet(store_, log_, cluster, data);
    }
    std::vector<Bytes> chunklets(uint32_t first, uint32_t count, uint32_t length = 2000) {
        std::vector<Bytes> out;
        for (uint32_t i = 0; i < count; ++i)
            out.push_back(tl_test::chunklet(first + i, length));
        return out;
    }

    sq_transaction *transaction_ = nullptr;
    sq_cluster_view_t *view_ = nullptr;
};

}  // namespace damaged_store
