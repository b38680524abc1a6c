// Base fixture of the cluster tests: a small store (64 KiB bodies, chunklets up to
// 4 KiB, 512-byte units, the default hash), statistics, a captured log, chunklet
// makers, and clusters destroyed at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_endian.h"
#include "base/tl_metrics.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_body.h"
#include "cluster/sq_cluster_chunklets.h"
#include "cluster/sq_cluster_context.h"
#include "engine/sq_states.h"
#include "engine/sq_statistics.h"
#include "hash/signature.h"
#include "log/log.h"
#include "settings/sq_settings.h"
#include "support/log_capture.h"

namespace cluster_fixture {

using Bytes = std::vector<uint8_t>;

// SetUp passes this on as the longest chunklet length, and the derived fixtures size their read
// buffers from it plus 4 bytes for the length word, so the setting and those buffers stay in step.
constexpr uint32_t kMaxChunklet = 4096;
// Holds 15 incompressible chunklets of full length: with its 4-byte length word each takes 4100
// bytes, so 15 come to 61500 and a 16th would pass 65536.
constexpr uint32_t kBodySize = 65536;

// Owns the objects a cluster test needs, and SetUp and TearDown bracket their lifetimes. Clusters
// from make_cluster are created with settings_ and states_ and stay on a list until TearDown
// destroys them or forget takes them off.
class ClusterStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The error stack state outlasts a single test, as TearDown does not finalise it, so later
        // tests in the same process find it initialised.
        if (!es_is_initialised()) es_initialise();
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
        captured_.attach(log_);
        // Comes after the settings, which choose the digest type; hash_of relies on this instance
        // for both width and digest.
        signature_ = sg_create(sq_settings_get_hash_signature_type(settings_));
    }

    void TearDown() override {
        // Clusters go before the settings and states they were created with. One that the test has
        // already destroyed must have been passed to forget, or it would be destroyed twice here.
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

    // Captured lines holding `text`: of one level, or of any.
    int logged(const std::string &text, int level = -1) {
        // The captured lines are guarded by this mutex, since other threads may log while they are
        // being counted.
        std::lock_guard<std::mutex> hold(captured_.mutex);
        int n = 0;
        for (const auto &[l, t] : captured_.lines)
            n += (level < 0 || static_cast<int>(l) == level) && t.find(text) != std::string::npos;
        return n;
    }
    int warned(const std::string &text) { return logged(text, LOG_LEVEL_WARNING); }

    void set_compression(uint32_t function) {
        sq_settings_set_integer(settings_, SQ_SETTINGS_COMPRESSION_FUNCTION, function);
    }

    // Created at the first call and shared by later ones, so it takes settings_ as the test has
    // left them by then; TearDown destroys it.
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
        // The pattern index moves on every 7 bytes, giving runs: with seed 1, bytes 7 to 13 are
        // all 'c' (index 1 + 1). The pattern repeats after 63 bytes.
        for (uint32_t i = 0; i < length; ++i)
            data[i] = compressible ? uint8_t("abcabcabd"[(i / 7 + seed) % 9]) : uint8_t(random());
        // Seeds equal modulo 9, such as 1 and 10, give the same runs, so the low 16 bits of the
        // seed go into the first two bytes to tell them apart. At length 1 only the low 8 bits
        // remain, and seeds 1 and 257 give equal data.
        if (length > 0)
            data[0] = uint8_t(seed);
        if (length > 1)
            data[1] = uint8_t(seed >> 8);
        return data;
    }

    // A cluster destroyed at tear-down (unless forgotten).
    sq_cluster_t *make_cluster(uint32_t number, bool complete) {
        sq_cluster_t *cluster = sq_cluster_create(number, complete, settings_, states_);
        clusters_.push_back(cluster);
        return cluster;
    }
    // Only drops the pointer from the list; the cluster itself lives on and is then the caller's
    // to destroy.
    void forget(sq_cluster_t *cluster) { std::erase(clusters_, cluster); }

    // Raw reference count of a row (the table keeps them as little-endian words).
    static uint32_t stored_count(const sq_cluster_t *cluster, uint32_t row) {
        // Counts are 4 bytes wide, so row 3 starts at offset 12. The row is not checked against
        // the table's length.
        return en_get_le32(sq_cluster_get_chunklets(cluster)->reference_counts + 4 * row);
    }

    sq_settings *settings_ = nullptr;
    sq_states *states_ = nullptr;
    sq_statistics_t *statistics_ = nullptr;
    log_t *log_ = nullptr;
    sg_instance *signature_ = nullptr;
    sq_cluster_context_t *context_ = nullptr;
    std::vector<sq_cluster_t *> clusters_;
    tl_test::CapturedLog captured_;
};

}  // namespace cluster_fixture
