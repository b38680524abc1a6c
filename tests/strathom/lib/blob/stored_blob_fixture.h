// A real store (tests/support/store_fixture.h) with helpers that store chunklets in
// its clusters through a transaction and record them as BLOBs in its BLOB tree, as
// the store path does: one chunklet after another from offset 0.
#pragma once

#include <cstring>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "support/store_fixture.h"

namespace tl_test {

class StoredBlobTest : public StoreTest {
protected:
    void TearDown() override {
        if (transaction_ != nullptr) {
            EXPECT_TRUE(ok(sq_transaction_finish(transaction_, log_)));
        }
        transaction_ = nullptr;
        StoreTest::TearDown();
    }
    void start() {
        create_and_open();
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction_)));
    }
    sq_blob_tree_t *tree() const { return sq_strathom_get_blob_tree(store_); }
    std::vector<uint8_t> tag(uint8_t byte) const {
        return std::vector<uint8_t>(sq_strathom_get_tag_width(store_), byte);
    }

    // Stores `chunklets` and records them as BLOB `tag_byte`. `full_hash`: the BLOB
    // keeps whole hashes, else only partial ones. `missing`: one more entry, of data
    // its cluster never held, in the last chunklet's cluster. Chunklets at the
    // indexes of `patterns` are recorded as patterns of their first four bytes,
    // without data.
    void store_blob(uint8_t tag_byte, const std::vector<Bytes> &chunklets, bool full_hash = true,
                    bool missing = false, const std::vector<size_t> &patterns = {}) {
        const uint64_t width = full_hash ? sq_strathom_get_hash_width(store_) : 8;
        sq_blob_t *blob = nullptr;
        ASSERT_TRUE(ok(sq_blob_tree_new_blob(tree(), log_, width, false, &blob)));
        uint64_t offset = 0;
        uint32_t lowest = UINT32_MAX, highest = 0;
        std::vector<uint32_t> clusters;
        for (size_t i = 0; i < chunklets.size(); ++i) {
            const Bytes &data = chunklets[i];
            const Bytes hash = hash_of(store_, data);
            const auto length = static_cast<uint32_t>(data.size());
            if (std::find(patterns.begin(), patterns.end(), i) != patterns.end()) {
                uint32_t pattern = 0;
                memcpy(&pattern, data.data(), 4);
                ASSERT_TRUE(ok(sq_blob_add_chunklet(blob, offset, 0, pattern, hash.data(), width, length, length,
                                                    SQ_BLOB_CHUNKLET_PATTERN, log_)));
                offset += length;
                continue;
            }
            uint32_t cluster = 0;
            ASSERT_TRUE(ok(store_chunklet(transaction_, log_, data, &cluster)));
            ASSERT_TRUE(ok(sq_blob_add_chunklet(blob, offset, cluster, 0, hash.data(), width, length, length, 0, log_)));
            offset += length;
            lowest = std::min(lowest, cluster);
            highest = std::max(highest, cluster);
            if (std::find(clusters.begin(), clusters.end(), cluster) == clusters.end())
                clusters.push_back(cluster);
        }
        if (missing) {
            const Bytes never = chunklet(0xDEAD, 100);
            const Bytes hash = hash_of(store_, never);
            ASSERT_TRUE(ok(sq_blob_add_chunklet(blob, offset, highest, 0, hash.data(), width, 100, 100, 0, log_)));
        }
        ASSERT_TRUE(ok(sq_transaction_commit(transaction_, log_)));
        if (!chunklets.empty())
            sq_blob_set_cluster_statistics(blob, log_, static_cast<uint32_t>(clusters.size()), lowest, highest);
        sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_PARTIAL, false);
        sq_blob_set_tag(blob, tag(tag_byte).data());
        ASSERT_TRUE(ok(sq_blob_tree_store_blob(tree(), nullptr, false, blob, SQ_BLOB_LOCK_WRITE, log_)));
        sq_blob_destroy(blob);
    }

    sq_transaction *transaction_ = nullptr;
};

}  // namespace tl_test
