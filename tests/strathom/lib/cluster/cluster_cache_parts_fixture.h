// Fixture of the tests that run a cluster cache over the rest of a cluster store:
// the header-log fixture plus the cluster table, an optional allocator and creator,
// the write-behind queue and the cache over them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "cluster/sq_cluster_allocation.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_queue.h"
#include "cluster/sq_cluster_table.h"
#include "cluster_header_log_fixture.h"

namespace cluster_parts {

// What `open_store_parts` makes beside the table, queue and cache.
struct parts_options {
    uint32_t header_capacity = 4;
    bool check_table_files = false;
    bool with_allocator = false;
    bool with_creator = false;
    sq_cluster_cache_extractor_t *extractor = nullptr;
    sq_integrity_t *integrity = nullptr;
    tl_quarantine_t *quarantine = nullptr;
};

class CacheStoreTest : public cluster_log::HeaderLogTest {
protected:
    // Opens the header log (already created), then the table, allocator, creator,
    // queue and cache over them.
    void open_store_parts(const parts_options &options) {
        ASSERT_EQ(open_log(), nullptr);
        const uint32_t highest = sq_cluster_header_log_get_highest_cluster(chl_);
        ASSERT_EQ(sq_cluster_table_open(statistics_, log_, root_.c_str(), settings_, states_,
                                        options.check_table_files, highest, &table_),
                  nullptr);
        if (options.with_allocator) {
            ASSERT_EQ(sq_cluster_allocator_create(table_, statistics_, log_, settings_, highest, &allocator_), nullptr);
        }
        if (options.with_creator) {
            ASSERT_EQ(sq_cluster_creator_create(settings_, states_, statistics_, log_,
                                                sq_cluster_header_log_get_cluster_count(chl_), highest, tree_,
                                                pool_, &creator_),
                      nullptr);
        }
        adapter_ = new sq_cluster_header_log_adapter_t(chl_);
        ASSERT_EQ(sq_cluster_queue_create(log_, tree_, adapter_, statistics_, settings_, states_, &queue_), nullptr);
        sq_cluster_cache_parts_t parts{};
        parts.pool = pool_;
        parts.queue = queue_;
        parts.header_capacity = options.header_capacity;
        parts.settings = settings_;
        parts.states = states_;
        parts.statistics = statistics_;
        parts.bodies = tree_;
        parts.header_log = chl_;
        parts.table = table_;
        parts.allocator = allocator_;
        parts.creator = creator_;
        parts.extractor = options.extractor;
        parts.integrity = options.integrity;
        parts.quarantine = options.quarantine;
        ASSERT_EQ(sq_cluster_cache_create_with(&parts, &cache_), nullptr);
    }
    // Closes what `open_store_parts` opened, in reverse order, then the header log.
    void close_store_parts() {
        if (cache_ != nullptr) {
            EXPECT_EQ(sq_cluster_cache_destroy(cache_, log_), nullptr);
        }
        cache_ = nullptr;
        if (queue_ != nullptr) {
            EXPECT_EQ(sq_cluster_queue_destroy(queue_, log_), nullptr);
        }
        queue_ = nullptr;
        delete adapter_;
        adapter_ = nullptr;
        if (creator_ != nullptr)
            sq_cluster_creator_destroy(creator_);
        creator_ = nullptr;
        if (allocator_ != nullptr)
            sq_cluster_allocator_destroy(allocator_);
        allocator_ = nullptr;
        if (table_ != nullptr) {
            EXPECT_EQ(sq_cluster_table_close(table_), nullptr);
        }
        table_ = nullptr;
        close_log();
    }

    sq_cluster_table_t *table_ = nullptr;
    sq_cluster_allocator_t *allocator_ = nullptr;
    sq_cluster_creator_t *creator_ = nullptr;
    sq_cluster_header_log_adapter_t *adapter_ = nullptr;
    sq_cluster_queue_t *queue_ = nullptr;
    sq_cluster_cache_t *cache_ = nullptr;
};

}  // namespace cluster_parts
