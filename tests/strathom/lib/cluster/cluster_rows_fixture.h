// Fixture of the read, reference-count and compaction tests: the small store of the
// base fixture, with element and block makers and reads through the cluster.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_context.h"
#include "cluster/sq_cluster_header.h"
#include "compress/compress.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "hash/signature.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "cluster_store_fixture.h"

namespace cluster_rows {

using cluster_fixture::Bytes;
using cluster_fixture::kBodySize;
using cluster_fixture::kMaxChunklet;

constexpr uint32_t kNumber = 9;

class RowsTest : public cluster_fixture::ClusterStoreTest {
protected:
    sq_cluster_t *new_cluster(bool complete = true, uint32_t number = kNumber) { return make_cluster(number, complete); }

    // Adds through the store path (compressed when the store compresses and it shrinks).
    void add(sq_cluster_t *cluster, const Bytes &data, uint32_t references = 1, uint32_t flags = 0,
             uint32_t input_length = 0) {
        const Bytes hash = hash_of(data);
        const uint32_t input = input_length != 0 ? input_length : uint32_t(data.size()) + 7;
        ASSERT_TRUE(sq_cluster_add_stored(cluster, nullptr, SQ_CLUSTER_OWN_COMPRESSION, data.data(),
                                          uint32_t(data.size()), input, hash.data(), flags, references, nullptr));
    }

    // Adds a compressed element whose block is given (the hash is that of `data`).
    bool add_block(sq_cluster_t *cluster, const Bytes &data, const Bytes &block, uint32_t references = 1) {
        const Bytes hash = hash_of(data);
        return sq_cluster_add_compressed(cluster, nullptr, block.data(), uint32_t(data.size()),
                                         uint32_t(data.size()), uint32_t(block.size()), hash.data(),
                                         SQ_CHUNKLET_FLAG_COMPRESSED, references, nullptr);
    }

    // A version-2 block of `element` compressed with `algorithm`.
    static Bytes compress(const Bytes &element, uint32_t algorithm) {
        Bytes block(element.size() + 64);
        uwide size = 0;
        errstack_t *error = compress_buffer_compress(algorithm, 2, element.data(), element.size(), block.data(),
                                                     block.size(), &size);
        EXPECT_EQ(error, nullptr);
        block.resize(size);
        return block;
    }

    // The stored element of `data`: u32 length, then the bytes.
    static Bytes element_of(const Bytes &data) {
        Bytes element(4 + data.size());
        en_put_le32(element.data(), uint32_t(data.size()));
        if (!data.empty())
            std::memcpy(element.data() + 4, data.data(), data.size());
        return element;
    }

    static sq_cluster_chunklet_entry_t row(const sq_cluster_t *cluster, uint32_t i) {
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_get_chunklet(cluster, i, &entry);
        return entry;
    }
    static sq_cluster_chunklet_entry_t placeholder(const sq_cluster_t *cluster, uint32_t j) {
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_get_placeholder(cluster, j, &entry);
        return entry;
    }
    static uint8_t *body(const sq_cluster_t *cluster) {
        return sq_cluster_body_get_data(sq_cluster_get_body(cluster));
    }

    // Reads row i through the cluster (all algorithms decompressed).
    errstack_t *read(sq_cluster_t *cluster, uint32_t i, Bytes *out) {
        out->assign(kMaxChunklet + 4, 0);
        sq_cluster_read_request_t request = {};
        request.buffer = out->data();
        request.capacity = out->size();
        request.row = i;
        errstack_t *error = sq_cluster_get_chunklets_data(cluster, log_, ~tl_compress_set_t{0}, context(), &request, 1);
        if (error == nullptr)
            out->resize(request.length);
        return error;
    }

    // Text of a stack (oldest entry first) for matching, and the stack destroyed.
    static std::string take_text(errstack_t *error) {
        if (error == nullptr)
            return "";
        std::string text = es_text(error, ES_STYLE_WIRE);
        text += " [code " + std::to_string(es_get_code(error)) + "]";
        es_destroy(error);
        return text;
    }
};

}  // namespace cluster_rows
