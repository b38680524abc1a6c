// A BLOB tree with helpers that make, store, find and query BLOBs whose tag is one
// repeated byte and whose chunklets (100 bytes each) lie in consecutive clusters.
#pragma once

#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree_instances.h"
#include "strathom/lib/blob/blob_tree_fixture.h"

namespace tl_test {

class BlobTreeInstancesTest : public BlobTreeTest {
protected:
    std::vector<uint8_t> tag(uint8_t byte) const { return std::vector<uint8_t>(tag_width(), byte); }

    // A finished, unsaved BLOB of `chunklets` chunklets in clusters `cluster`,
    // `cluster` + 1, ... (the caller stores or destroys it).
    sq_blob_t *make_blob(uint8_t tag_byte, uint32_t chunklets, uint32_t cluster) {
        sq_blob_t *blob = nullptr;
        EXPECT_TRUE(ok(sq_blob_tree_new_blob(tree_, log_, 8, false, &blob)));
        if (blob == nullptr)
            return nullptr;
        for (uint32_t i = 0; i < chunklets; ++i) {
            uint8_t hash[8];
            for (int b = 0; b < 8; ++b)
                hash[b] = static_cast<uint8_t>(cluster + i + b * 3);
            EXPECT_TRUE(ok(sq_blob_add_chunklet(blob, i * 100ull, cluster + i, 0, hash, 8, 100, 100, 0, log_)));
        }
        sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_PARTIAL, false);
        sq_blob_set_tag(blob, tag(tag_byte).data());
        return blob;
    }
    // Stores and destroys the BLOB.
    void store(sq_blob_t *blob) {
        ASSERT_NE(blob, nullptr);
        EXPECT_TRUE(ok(sq_blob_tree_store_blob(tree_, nullptr, false, blob, SQ_BLOB_LOCK_WRITE, log_)));
        sq_blob_destroy(blob);
    }
    // The best instance not flagged "Possibly Corrupt", or NULL.
    sq_blob_t *find(uint8_t tag_byte, uint32_t lock_type = SQ_BLOB_LOCK_READ) {
        bool mismatch = false;
        sq_blob_t *blob = nullptr;
        EXPECT_TRUE(ok(sq_blob_tree_find_blob(tree_, tag(tag_byte).data(), lock_type, false, SQ_BLOB_FIND_COMPLETE,
                                              log_, &mismatch, &blob)));
        return blob;
    }
    sq_blob_tree_query_t query(uint8_t tag_byte) {
        sq_blob_tree_query_t q{};
        EXPECT_TRUE(ok(sq_blob_tree_query_tag(tree_, tag(tag_byte).data(), SQ_BLOB_LOCK_READ, log_, &q)));
        return q;
    }
    uint32_t first_cluster(sq_blob_t *blob) {
        sq_blob_chunklet_t *chunklet = sq_blob_new_chunklet(blob);
        EXPECT_TRUE(ok(sq_blob_get_chunklet(blob, 0, log_, chunklet)));
        const uint32_t cluster = sq_blob_chunklet_get_cluster(chunklet);
        sq_blob_chunklet_destroy(chunklet);
        return cluster;
    }
    // The sub-tree a new BLOB is placed in.
    uint32_t new_blob_sub_tree() {
        sq_blob_t *blob = nullptr;
        EXPECT_TRUE(ok(sq_blob_tree_new_blob(tree_, log_, 8, false, &blob)));
        if (blob == nullptr)
            return UINT32_MAX;
        const uint32_t number = sq_blob_get_sub_tree_number(blob);
        sq_blob_destroy(blob);
        return number;
    }
};

}  // namespace tl_test
