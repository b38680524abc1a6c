// Fixture of the reconstruction and repair tests: the small store of the base fixture,
// and an independent reader of a cluster's body that decodes elements itself (so the
// tests do not rely on the cluster's own reads).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_header.h"
#include "compress/compress.h"
#include "engine/sq_states.h"
#include "hash/signature.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "cluster_store_fixture.h"
#include "support/errstack_checks.h"

namespace cluster_test {

constexpr uint32_t NUMBER = 7;
constexpr uint32_t MAX_CHUNKLET = cluster_fixture::kMaxChunklet;
constexpr uint32_t BODY_SIZE = cluster_fixture::kBodySize;
constexpr uint32_t TENURE = 0xFFFFFFFF;

using cluster_fixture::Bytes;

class ClusterRepairTest : public cluster_fixture::ClusterStoreTest {
protected:
    sq_cluster_t *new_cluster(bool complete = true) { return make_cluster(NUMBER, complete); }

    // Adds a chunklet through the store path (compressed when the store compresses and
    // it shrinks).
    void add(sq_cluster_t *cluster, const Bytes &data, uint32_t references = 1, uint32_t flags = 0) {
        Bytes hash = hash_of(data);
        ASSERT_TRUE(sq_cluster_add_stored(cluster, nullptr, SQ_CLUSTER_OWN_COMPRESSION, data.data(),
                                          uint32_t(data.size()), uint32_t(data.size()), hash.data(), flags,
                                          references, nullptr));
    }

    static Bytes body_bytes(const sq_cluster_t *cluster) {
        const sq_cluster_body_t *body = sq_cluster_get_body(cluster);
        const uint8_t *data = sq_cluster_body_get_data(body);
        return Bytes(data, data + sq_cluster_body_get_length(body));
    }

    // Replaces the body buffer (and the body length) of a complete cluster.
    static void set_body(sq_cluster_t *cluster, const Bytes &bytes) {
        sq_cluster_body_t *body = sq_cluster_get_body(cluster);
        sq_cluster_body_resize(body, bytes.size());
        if (!bytes.empty()) std::memcpy(sq_cluster_body_get_data(body), bytes.data(), bytes.size());
        sq_cluster_set_body_length(cluster, bytes.size());
    }

    // Decodes the element of row i from the body independently: its data bytes, or
    // false when the element is missing or does not decode.
    static bool element_data(const sq_cluster_t *cluster, uint32_t row, Bytes *out) {
        sq_cluster_chunklet_entry_t entry;
        sq_cluster_get_chunklet(cluster, row, &entry);
        Bytes body = body_bytes(cluster);
        if (entry.serialised_length < 5 || uint64_t(entry.body_offset) + entry.serialised_length > body.size())
            return false;
        const uint8_t *element = body.data() + entry.body_offset;
        if (entry.flags & SQ_CHUNKLET_FLAG_COMPRESSED) {
            if (en_get_le32(element) != 0xFFFFFFFF) return false;
            Bytes scratch(MAX_CHUNKLET + 4);
            uwide length = 0;
            errstack_t *error = compress_buffer_decompress(element + 4, entry.serialised_length - 4, scratch.data(),
                                                           scratch.size(), &length);
            if (error != nullptr) {
                es_destroy(error);
                return false;
            }
            if (length < 4 || en_get_le32(scratch.data()) != entry.stored_length || length != entry.stored_length + 4)
                return false;
            out->assign(scratch.begin() + 4, scratch.begin() + 4 + entry.stored_length);
            return true;
        }
        if (en_get_le32(element) != entry.stored_length || entry.serialised_length != entry.stored_length + 4)
            return false;
        out->assign(element + 4, element + 4 + entry.stored_length);
        return true;
    }

};

}  // namespace cluster_test
