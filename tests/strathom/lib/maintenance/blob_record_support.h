// Hand-made BLOBs of the maintenance tests: a BLOB recorded straight into the BLOB
// tree over chunklets in clusters of the test's choosing (no store path, so a test
// can name clusters and counts the store path would not), and a BLOB read back whole.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "blob/sq_retrieve_stream.h"
#include "support/store_fixture.h"

namespace tl_test {

// A chunklet a hand-made BLOB refers to, and the cluster it names.
struct BlobChunklet {
    Bytes data;
    uint32_t cluster;
};

// The tag of the store's width whose every byte is `byte`.
inline Bytes tag_of(const sq_strathom *store, uint8_t byte) { return Bytes(sq_strathom_get_tag_width(store), byte); }

// Records a complete BLOB under `tag` over `chunklets` (whole hashes, one after
// another) through `view` (nullptr: none); `references`, when given, are both its
// counts.
inline void record_blob(sq_strathom *store, log_t *log, sq_cluster_view_t *view, const Bytes &tag,
                        const std::vector<BlobChunklet> &chunklets, std::optional<uint32_t> references = {}) {
    sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store);
    const uint64_t width = sq_strathom_get_hash_width(store);
    sq_blob_t *blob = nullptr;
    ASSERT_TRUE(ok(sq_blob_tree_new_blob(tree, log, width, false, &blob)));
    uint64_t offset = 0;
    for (const BlobChunklet &c : chunklets) {
        const Bytes hash = hash_of(store, c.data);
        const auto length = static_cast<uint32_t>(c.data.size());
        ASSERT_TRUE(ok(sq_blob_add_chunklet(blob, offset, c.cluster, 0, hash.data(), width, length, length, 0, log)));
        offset += length;
    }
    sq_blob_set_flag(blob, log, SQ_BLOB_FLAG_PARTIAL, false);
    if (references)
        sq_blob_set_references(blob, log, *references, *references);
    sq_blob_set_tag(blob, tag.data());
    ASSERT_TRUE(ok(sq_blob_tree_store_blob(tree, view, false, blob, SQ_BLOB_LOCK_WRITE, log)));
    sq_blob_destroy(blob);
}

// Reads the BLOB under `tag` whole through `transaction`: its error (nullptr on
// success) and in `out` the bytes, of which `length` are expected (room is left for
// more, so that a read past the end shows).
inline errstack_t *read_blob(sq_transaction *transaction, log_t *log, const Bytes &tag, size_t length, Bytes *out) {
    sq_retrieve_stream_t *stream = nullptr;
    errstack_t *error = sq_retrieve_stream_open(transaction, log, tag.data(), tag.size(),
                                                SQ_RETRIEVE_STREAM_UNBUFFERED, nullptr, &stream);
    if (error != nullptr)
        return error;
    out->assign(length + 64, 0xEE);
    uint64_t got = 0;
    error = sq_retrieve_stream_read(stream, log, out->data(), out->size(), &got);
    out->resize(got);
    sq_retrieve_stream_close(stream);
    return error;
}

}  // namespace tl_test
