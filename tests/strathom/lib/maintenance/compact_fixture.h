// Fixture of the compaction and online reference verify tests: a real store
// (damaged_store_fixture.h) whose clusters hold referenced chunklets next to
// chunklets without references, and a look into the chunklet index.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/sq_statistics.h"
#include "index/sq_cycle_lock.h"
#include "index/sq_index.h"
#include "maintenance/sq_compact.h"
#include "settings/sq_settings_field.h"
#include "strathom/lib/maintenance/damaged_store_fixture.h"

namespace compact_test {

using tl_test::Bytes;
using tl_test::ok;

// One filled cluster: its number, the chunklets still referenced and those not.
struct Filled {
    uint32_t number = 0;
    std::vector<Bytes> kept;
    std::vector<Bytes> dropped;
};

class CompactTest : public damaged_store::DamagedStoreTest {
protected:
    // `count` clusters of `kept` referenced and `dropped` unreferenced chunklets each:
    // the kept ones first (a truncation can drop the rest), or with `interleaved` an
    // unreferenced chunklet before each referenced one while they last (only a rewrite
    // of the body can drop them).
    std::vector<Filled> fill_mixed(uint32_t count, uint32_t kept, uint32_t dropped, uint32_t length = 1000,
                                   bool interleaved = false) {
        std::vector<Filled> out;
        uint32_t seed = 1000;
        for (uint32_t i = 0; i < count; ++i) {
            Filled f;
            f.kept = chunklets(seed, kept, length);
            f.dropped = chunklets(seed + kept, dropped, length);
            seed += kept + dropped;
            std::vector<Bytes> all;
            if (interleaved) {
                for (size_t j = 0; j < std::max(f.kept.size(), f.dropped.size()); ++j) {
                    if (j < f.dropped.size())
                        all.push_back(f.dropped[j]);
                    if (j < f.kept.size())
                        all.push_back(f.kept[j]);
                }
            } else {
                all = f.kept;
                all.insert(all.end(), f.dropped.begin(), f.dropped.end());
            }
            f.number = fill(all, 1, true, [&](sq_cluster_t *cluster) {
                for (const Bytes &data : f.dropped) {
                    const Bytes h = hash(data);
                    sq_cluster_set_reference_count(cluster, sq_strathom_get_statistics(store_), log_,
                                                   sq_cluster_find_chunklet(cluster, h.data()), 0);
                }
            });
            out.push_back(f);
        }
        write_and_drop();
        return out;
    }
    // Whether the chunklet index maps `data` to `cluster`.
    bool indexed(const Bytes &data, uint32_t cluster) {
        sq_index_t *index = sq_strathom_get_index(store_);
        const Bytes h = hash(data);
        sq_cycle_lock_t lock{};
        EXPECT_TRUE(ok(sq_index_lock_cycle(index, log_, h.data(), &lock)));
        struct Want {
            uint32_t cluster;
            bool seen;
        } want{cluster, false};
        auto match = [](void *d, log_t *, const uint8_t *, uint32_t c, uint8_t *matched) -> errstack_t * {
            auto *w = static_cast<Want *>(d);
            if (c == w->cluster)
                w->seen = true;
            *matched = 0;
            return nullptr;
        };
        uint8_t matched = 0;
        uint32_t found = 0;
        EXPECT_TRUE(ok(sq_index_lookup_full(index, log_, &lock, nullptr, h.data(), match, &want, &matched, &found)));
        sq_index_unlock_cycle(index, log_, &lock);
        return want.seen;
    }
    // Reads every chunklet back from the files: the kept ones intact and indexed, the
    // dropped ones gone from their cluster and (with `index`) from the index.
    void expect_compacted(const std::vector<Filled> &clusters, bool index = true) {
        sq_cluster_cache_drop_unmodified(cache());
        for (const Filled &f : clusters) {
            for (const Bytes &data : f.kept) {
                EXPECT_EQ(tl_test::read_chunklet(store_, log_, f.number, data), tl_test::Readback::intact);
                EXPECT_TRUE(indexed(data, f.number));
            }
            for (const Bytes &data : f.dropped) {
                EXPECT_NE(tl_test::read_chunklet(store_, log_, f.number, data), tl_test::Readback::intact);
                if (index) {
                    EXPECT_FALSE(indexed(data, f.number));
                }
            }
        }
    }
    // A fresh transaction of the test's own (the fixture's one ended).
    sq_transaction *own_transaction() {
        end();
        sq_transaction *transaction = nullptr;
        EXPECT_TRUE(ok(sq_transaction_start(store_, log_, &transaction)));
        return transaction;
    }
    void finish(sq_transaction *transaction) { EXPECT_TRUE(ok(sq_transaction_finish(transaction, log_))); }
    void set(uint64_t number, int64_t value) { sq_settings_set_integer(sq_strathom_get_settings(store_), number, value); }
};

}  // namespace compact_test
