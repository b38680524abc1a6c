// A real store with one started transaction, and BLOBs built for reading: chunklets
// stored in the store's clusters through the transaction's view, listed in a BLOB
// under a tag of one repeated byte and recorded in the BLOB tree.
#pragma once

#include <cstring>
#include <vector>

#include "blob/sq_blob.h"
#include "blob/sq_blob_chunklet.h"
#include "blob/sq_blob_header.h"
#include "blob/sq_blob_lock.h"
#include "blob/sq_blob_tree.h"
#include "blob/sq_blob_tree_instances.h"
#include "blob/sq_retrieve_queue.h"
#include "blob/sq_retrieve_stream.h"
#include "support/store_fixture.h"

namespace tl_test {

// One entry of a BLOB being built: data (stored in a cluster), a pattern run, or data
// listed with a partial hash no cluster holds (a damaged entry).
struct Piece {
    Bytes data;
    uint32_t pattern = 0;
    uint64_t pattern_length = 0;
    bool damaged = false;
    bool meta = false;  // the data is serialised meta data records
    int64_t extent = -1;  // BLOB bytes it stands for; -1: its length (meta data: 0)
};

class RetrieveStreamStoreTest : public StoreTest {
protected:
    void TearDown() override {
        if (stream_ != nullptr)
            sq_retrieve_stream_close(stream_);
        if (transaction_ != nullptr) {
            EXPECT_TRUE(ok(sq_transaction_finish(transaction_, log_)));
        }
        StoreTest::TearDown();
    }
    void start() {
        create_and_open();
        ASSERT_TRUE(ok(sq_transaction_start(store_, log_, &transaction_)));
    }
    Bytes tag(uint8_t byte) const { return Bytes(sq_strathom_get_tag_width(store_), byte); }

    // Stores the pieces and a BLOB of them under tag `tag_byte` (flagged "Filtered" when
    // `filtered`); returns the stored bytes of the data pieces in order (for a filtered
    // BLOB the caller puts the meta data in).
    Bytes store_blob(uint8_t tag_byte, const std::vector<Piece> &pieces, bool filtered = false) {
        sq_blob_tree_t *tree = sq_strathom_get_blob_tree(store_);
        const uint64_t width = sq_strathom_get_hash_width(store_);
        sq_blob_t *blob = nullptr;
        EXPECT_TRUE(ok(sq_blob_tree_new_blob(tree, log_, width, false, &blob)));
        if (blob == nullptr)
            return {};
        Bytes whole;
        uint64_t offset = 0;
        for (const Piece &piece : pieces) {
            Bytes hash(width, 0);
            uint32_t cluster = 0;
            uint64_t length = piece.data.size();
            uint8_t flags = 0;
            if (piece.pattern_length != 0) {
                length = piece.pattern_length;
                flags = SQ_BLOB_CHUNKLET_PATTERN;
                for (uint64_t i = 0; i < length; ++i)
                    whole.push_back(static_cast<uint8_t>(piece.pattern >> (8 * (i & 3))));
            } else {
                Bytes full = hash_of(store_, piece.data);
                std::memcpy(hash.data(), full.data(), std::min<size_t>(width, full.size()));
                EXPECT_TRUE(ok(store_chunklet(transaction_, log_, piece.data, &cluster)));
                if (piece.damaged)
                    hash[0] ^= 0xFF;
                if (piece.meta)
                    flags = SQ_BLOB_CHUNKLET_META_DATA;
                else
                    whole.insert(whole.end(), piece.data.begin(), piece.data.end());
            }
            const auto stored = static_cast<uint32_t>(length);
            const uint32_t extent =
                piece.extent >= 0 ? static_cast<uint32_t>(piece.extent) : (piece.meta ? 0 : stored);
            EXPECT_TRUE(ok(sq_blob_add_chunklet(blob, offset, cluster, piece.pattern, hash.data(), width, stored,
                                                extent, flags, log_)));
            offset += extent;
        }
        if (filtered)
            sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_FILTERED, true);
        sq_blob_set_flag(blob, log_, SQ_BLOB_FLAG_PARTIAL, false);
        sq_blob_set_tag(blob, tag(tag_byte).data());
        EXPECT_TRUE(ok(sq_blob_tree_store_blob(tree, sq_transaction_get_cluster_view(transaction_), false, blob,
                                               SQ_BLOB_LOCK_WRITE, log_)));
        sq_blob_destroy(blob);
        EXPECT_TRUE(ok(sq_transaction_commit(transaction_, log_)));
        return whole;
    }
    // `count` chunklets of `length` bytes, seeds from `seed` on.
    static std::vector<Piece> data_pieces(uint32_t seed, uint32_t count, uint32_t length) {
        std::vector<Piece> pieces;
        for (uint32_t i = 0; i < count; ++i)
            pieces.push_back(Piece{chunklet(seed + i, length)});
        return pieces;
    }
    void open_stream(uint8_t tag_byte, uint32_t mode = SQ_RETRIEVE_STREAM_UNBUFFERED,
                     tl_observe_t *observe = nullptr) {
        const Bytes t = tag(tag_byte);
        ASSERT_TRUE(ok(sq_retrieve_stream_open(transaction_, log_, t.data(), t.size(), mode, observe, &stream_)));
    }
    // Reads `length` bytes at the position.
    Bytes read(uint64_t length) {
        Bytes out(length, 0xEE);
        uint64_t got = 0;
        EXPECT_TRUE(ok(sq_retrieve_stream_read(stream_, log_, out.data(), length, &got)));
        out.resize(got);
        return out;
    }
    // Jobs added to the store's retrieve queue so far.
    uint64_t jobs() const { return sq_strathom_get_retrieve_queue(store_)->next_job; }

    sq_transaction *transaction_ = nullptr;
    sq_retrieve_stream_t *stream_ = nullptr;
};

}  // namespace tl_test
