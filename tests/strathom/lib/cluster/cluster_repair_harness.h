// Shared fixture of the reconstruction and repair tests: a small store (64 KiB
// bodies, chunklets up to 4 KiB, 512-byte units), a log whose messages are kept,
// chunklet makers, and an independent reader of a cluster's body that decodes
// elements itself (so the tests do not rely on the cluster's own reads).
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
#include "support/errstack_checks.h"

namespace cluster_test {

constexpr uint32_t NUMBER = 7;
constexpr uint32_t MAX_CHUNKLET = 4096;
constexpr uint32_t BODY_SIZE = 65536;
constexpr uint32_t TENURE = 0xFFFFFFFF;

using Bytes = std::vector<uint8_t>;

inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

class ClusterRepairTest : public ::testing::Test {
protected:
    void SetUp() override {
        es_initialise();
        settings_ = sq_settings_create();
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_BODY_SIZE, BODY_SIZE);
        sq_settings_set_integer(settings_, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, 1024);
        sq_settings_set_integer(settings_, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, 1);
        sq_settings_set_integer(settings_, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, MAX_CHUNKLET);
        sq_settings_set_integer(settings_, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE, 512);
        states_ = sq_states_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_callback(log_, &ClusterRepairTest::keep, this);
        signature_ = sg_create(sq_settings_get_hash_signature_type(settings_));
    }

    void TearDown() override {
        for (sq_cluster_t *cluster : clusters_) sq_cluster_destroy(cluster);
        sg_destroy(signature_);
        log_destroy(log_);
        sq_states_destroy(states_);
        sq_settings_destroy(settings_);
    }

    static void keep(void *context, log_level, const char *, const char *, const char *, const char *, int,
                     const char *message) {
        static_cast<ClusterRepairTest *>(context)->messages_.emplace_back(message);
    }

    // Number of kept log messages containing `text`.
    int logged(const std::string &text) const {
        int n = 0;
        for (const std::string &m : messages_) n += m.find(text) != std::string::npos;
        return n;
    }

    void set_compression(uint32_t function) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_COMPRESSION_FUNCTION, function);
    }

    Bytes hash_of(const Bytes &data) {
        Bytes hash(sg_width(signature_));
        sg_digest_buffer(signature_, data.data(), data.size(), hash.data());
        return hash;
    }

    // Compressible text-like bytes, or random (incompressible) ones.
    static Bytes chunklet(uint32_t seed, uint32_t length, bool compressible) {
        std::mt19937 random(seed);
        Bytes data(length);
        for (uint32_t i = 0; i < length; i++) {
            data[i] = compressible ? uint8_t("abcabcabd"[(i / 7 + seed) % 9]) : uint8_t(random());
        }
        if (length > 0) data[0] = uint8_t(seed);  // distinct chunklets
        if (length > 1) data[1] = uint8_t(seed >> 8);
        return data;
    }

    sq_cluster_t *new_cluster(bool complete = true) {
        sq_cluster_t *cluster = sq_cluster_create(NUMBER, complete, settings_, states_);
        clusters_.push_back(cluster);
        return cluster;
    }

    void forget(sq_cluster_t *cluster) { std::erase(clusters_, cluster); }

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
            if (get_le32(element) != 0xFFFFFFFF) return false;
            Bytes scratch(MAX_CHUNKLET + 4);
            uwide length = 0;
            errstack_t *error = compress_buffer_decompress(element + 4, entry.serialised_length - 4, scratch.data(),
                                                           scratch.size(), &length);
            if (error != nullptr) {
                es_destroy(error);
                return false;
            }
            if (length < 4 || get_le32(scratch.data()) != entry.stored_length || length != entry.stored_length + 4)
                return false;
            out->assign(scratch.begin() + 4, scratch.begin() + 4 + entry.stored_length);
            return true;
        }
        if (get_le32(element) != entry.stored_length || entry.serialised_length != entry.stored_length + 4)
            return false;
        out->assign(element + 4, element + 4 + entry.stored_length);
        return true;
    }

    // Raw reference count of a row (the table keeps them as little-endian words).
    static uint32_t references(const sq_cluster_t *cluster, uint32_t row) {
        return get_le32(sq_cluster_get_chunklets(cluster)->reference_counts + 4 * row);
    }

    sq_settings *settings_ = nullptr;
    sq_states *states_ = nullptr;
    log_t *log_ = nullptr;
    sg_instance *signature_ = nullptr;
    std::vector<sq_cluster_t *> clusters_;
    std::vector<std::string> messages_;
};

}  // namespace cluster_test
