// Fixture of the read, reference-count and compaction tests: a small store (64 KiB
// bodies, chunklets up to 4 KiB, 512-byte units, MD5 hashes), a log whose warnings are
// kept, statistics, and chunklet makers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_metrics.h"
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

namespace cluster_rows {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNumber = 9;
constexpr uint32_t kMaxChunklet = 4096;
constexpr uint32_t kBodySize = 65536;

inline uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

class RowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        es_initialise();
        tl_metrics_initialise();  // reads record their time
        settings_ = sq_settings_create();
        sq_settings_set_integer(settings_, SQ_SETTINGS_CLUSTER_BODY_SIZE, kBodySize);
        sq_settings_set_integer(settings_, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, 1024);
        sq_settings_set_integer(settings_, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, 1);
        sq_settings_set_integer(settings_, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, kMaxChunklet);
        sq_settings_set_integer(settings_, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE, 512);
        states_ = sq_states_create();
        statistics_ = sq_statistics_create();
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_callback(log_, &RowsTest::keep, this);
        signature_ = sg_create(sq_settings_get_hash_signature_type(settings_));
    }

    void TearDown() override {
        for (sq_cluster_t *cluster : clusters_)
            sq_cluster_destroy(cluster);
        sq_cluster_context_destroy(context_);
        sg_destroy(signature_);
        log_destroy(log_);
        sq_statistics_destroy(statistics_);
        sq_states_destroy(states_);
        sq_settings_destroy(settings_);
        tl_metrics_finalise();
    }

    static void keep(void *context, log_level level, const char *, const char *, const char *, const char *, int,
                     const char *message) {
        if (level == LOG_LEVEL_WARNING)
            static_cast<RowsTest *>(context)->warnings_.emplace_back(message);
    }

    // Kept warnings containing `text`.
    int warned(const std::string &text) const {
        int n = 0;
        for (const std::string &w : warnings_)
            n += w.find(text) != std::string::npos;
        return n;
    }

    void set_compression(uint32_t function) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_COMPRESSION_FUNCTION, function);
    }

    sq_cluster_context_t *context() {
        if (context_ == nullptr)
            context_ = sq_cluster_context_create(settings_);
        return context_;
    }

    Bytes hash_of(const Bytes &data) {
        Bytes hash(sg_width(signature_));
        sg_digest_buffer(signature_, data.data(), data.size(), hash.data());
        return hash;
    }

    // Distinct chunklets: compressible text-like bytes, or random ones.
    static Bytes chunklet(uint32_t seed, uint32_t length, bool compressible) {
        std::mt19937 random(seed);
        Bytes data(length);
        for (uint32_t i = 0; i < length; ++i)
            data[i] = compressible ? uint8_t("abcabcabd"[(i / 7 + seed) % 9]) : uint8_t(random());
        if (length > 0)
            data[0] = uint8_t(seed);
        if (length > 1)
            data[1] = uint8_t(seed >> 8);
        return data;
    }

    sq_cluster_t *new_cluster(bool complete = true, uint32_t number = kNumber) {
        sq_cluster_t *cluster = sq_cluster_create(number, complete, settings_, states_);
        clusters_.push_back(cluster);
        return cluster;
    }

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
        put_le32(element.data(), uint32_t(data.size()));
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
    // Raw reference count of a row.
    static uint32_t stored_count(const sq_cluster_t *cluster, uint32_t i) {
        return get_le32(sq_cluster_get_chunklets(cluster)->reference_counts + 4 * i);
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

    sq_settings *settings_ = nullptr;
    sq_states *states_ = nullptr;
    sq_statistics_t *statistics_ = nullptr;
    log_t *log_ = nullptr;
    sg_instance *signature_ = nullptr;
    sq_cluster_context_t *context_ = nullptr;
    std::vector<sq_cluster_t *> clusters_;
    std::vector<std::string> warnings_;
};

}  // namespace cluster_rows
