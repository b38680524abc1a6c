// A real store with BLOBs for the verify tests: BLOB instances made one by one, with
// their reference counts and header flags chosen, and tag texts as the log writes them.
#pragma once

#include <string>

#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree_instances.h"
#include "strathom/lib/blob/stored_blob_fixture.h"

namespace tl_test {

class VerifyStoreTest : public StoredBlobTest {
protected:
    // Stores one chunklet of `seed` and records it as a new instance of BLOB
    // `tag_byte`: flagged "References required", so that it never folds into an
    // instance already stored, plus `flags`, with `references` BLOB references.
    // `broken`: the entry names, in the same cluster and with the same length, a
    // chunklet the cluster never held.
    void store_instance(uint8_t tag_byte, uint32_t seed, uint32_t references = 1, uint32_t flags = 0,
                        bool broken = false) {
        const Bytes data = chunklet(seed, 2000);
        const Bytes hash = hash_of(store_, data);
        const uint64_t width = sq_strathom_get_hash_width(store_);
        uint32_t cluster = 0;
        ASSERT_TRUE(ok(store_chunklet(transaction_, log_, data, &cluster)));
        ASSERT_TRUE(ok(sq_transaction_commit(transaction_, log_)));
        sq_blob_t *blob = nullptr;
        ASSERT_TRUE(ok(sq_blob_tree_new_blob(tree(), log_, width, false, &blob)));
        const auto length = static_cast<uint32_t>(data.size());
        const Bytes named = broken ? hash_of(store_, chunklet(seed + 0x10000, 2000)) : hash;
        ASSERT_TRUE(ok(sq_blob_add_chunklet(blob, 0, cluster, 0, named.data(), width, length, length, 0, log_)));
        sq_blob_set_cluster_statistics(blob, log_, 1, cluster, cluster);
        sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_PARTIAL, false);
        sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_REFERENCES_REQUIRED, true);
        for (uint32_t bit = 1; bit != 0; bit <<= 1)
            if ((flags & bit) != 0)
                sq_blob_set_flag(blob, log_, bit, true);
        sq_blob_set_references(blob, log_, references, references);
        sq_blob_set_tag(blob, tag(tag_byte).data());
        ASSERT_TRUE(ok(sq_blob_tree_store_blob(tree(), nullptr, false, blob, SQ_BLOB_LOCK_WRITE, log_)));
        sq_blob_destroy(blob);
    }
    // The tag of `tag_byte` as the log writes it.
    std::string tag_text(uint8_t tag_byte) const {
        static const char digits[] = "0123456789ABCDEF";
        std::string text;
        for (uint64_t i = 0; i < sq_strathom_get_tag_width(store_); ++i) {
            text += digits[tag_byte >> 4];
            text += digits[tag_byte & 15];
        }
        return text;
    }
};

}  // namespace tl_test
