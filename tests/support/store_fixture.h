// Store fixture: how engine tests (and later the server program's tests) make
// stores: create one in a temporary directory with small settings (a test may
// change them before creating), open, close, reopen, store chunklets through a
// transaction and read them back, and run a writer in a child process that the
// platform's file hook stops at an injected point (the child kills itself with
// SIGKILL when the injected failure comes back as an error).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "cluster/sq_cluster.h"
#include "cluster/sq_cluster_cache.h"
#include "cluster/sq_cluster_context.h"
#include "cluster/sq_cluster_view.h"
#include "engine/sq_states.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_transaction.h"
#include "hash/signature.h"
#include "log/log.h"
#include "platform/plat_file.h"
#include "settings/sq_settings.h"
#include "support/crash_child.h"
#include "support/errstack_checks.h"
#include "support/log_capture.h"
#include "threads/tl_thread.h"

namespace tl_test {

using Bytes = std::vector<uint8_t>;

// Settings of a small store: 64 KiB cluster bodies holding chunklets of up to 4 KiB,
// a header log of a few MiB, an index of two cycles, one work queue thread.
inline void small_store_settings(sq_settings *settings) {
    constexpr int64_t MiB = 1 << 20;
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_BODY_SIZE, 65536);
    sq_settings_set_integer(settings, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH, 256);
    sq_settings_set_integer(settings, SQ_SETTINGS_MEAN_CHUNKLET_LENGTH, 1024);
    sq_settings_set_integer(settings, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, 4096);
    sq_settings_set_integer(settings, SQ_SETTINGS_MINIMUM_FILTER_CHUNKLET_LENGTH, 4096);
    sq_settings_set_integer(settings, SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE, 512);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 4 * MiB);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 2 * MiB);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY, 8 * MiB);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, MiB);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE, MiB / 2);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, MiB);
    sq_settings_set_integer(settings, SQ_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 4096);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 4096);
    sq_settings_set_integer(settings, SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 2);
    sq_settings_set_integer(settings, SQ_SETTINGS_WORK_QUEUE_THREAD_COUNT, 1);
}

// Chunklet data of the store tests: random bytes fixed by the seed.
inline Bytes chunklet(uint32_t seed, uint32_t length) {
    std::mt19937 random(seed);
    Bytes data(length);
    for (auto &b : data)
        b = static_cast<uint8_t>(random());
    return data;
}

// The digest of `data` under the store's hash function.
inline Bytes hash_of(const sq_strathom *store, const Bytes &data) {
    sg_instance *signature = sg_create(sq_strathom_get_hash_signature_type(store));
    Bytes hash(sg_width(signature));
    sg_digest_buffer(signature, data.data(), data.size(), hash.data());
    sg_destroy(signature);
    return hash;
}

// Stores `data` through the transaction's cluster view (unless a cluster already
// holds it); `*cluster` is the cluster that holds it.
[[nodiscard]] inline errstack_t *store_chunklet(sq_transaction *transaction, log_t *log, const Bytes &data,
                                                uint32_t *cluster) {
    sq_strathom *store = sq_transaction_get_strathom(transaction);
    sq_cluster_view_t *view = sq_transaction_get_cluster_view(transaction);
    const Bytes hash = hash_of(store, data);
    sq_cluster_t *target = nullptr;
    bool has = false;
    errstack_t *error = sq_cluster_view_get_store_cluster(view, log, hash.data(), true, &target, &has);
    if (error != nullptr)
        return error;
    const auto length = static_cast<uint32_t>(data.size());
    if (!has && !sq_cluster_add_stored(target, sq_strathom_get_statistics(store), 0, data.data(), length, length,
                                       hash.data(), 0, 1, log))
        error = es_create(6, "The chunklet did not fit the cluster the view chose.");
    *cluster = sq_cluster_get_number(target);
    return es_keep_first(error, sq_cluster_view_check_in(view, log, target, 0));
}

// How a chunklet reads back from a cluster of an open store.
enum class Readback { intact, absent, refused, wrong };

inline const char *readback_name(Readback r) {
    static const char *const names[] = {"intact", "absent", "refused", "wrong bytes"};
    return names[static_cast<int>(r)];
}

// Reads `data`'s chunklet out of `cluster` through the store's cluster cache: refused
// is a read that failed with code 6 (damage found); any other failure fails the test
// and counts as refused.
inline Readback read_chunklet(sq_strathom *store, log_t *log, uint32_t cluster, const Bytes &data) {
    sq_cluster_cache_t *cache = sq_strathom_get_cluster_cache(store);
    sq_cluster_t *held = nullptr;
    errstack_t *error = sq_cluster_cache_check_out(cache, log, cluster, SQ_CLUSTER_CACHE_COMPLETE, &held);
    Readback result = Readback::absent;
    if (error == nullptr && held != nullptr) {
        const Bytes hash = hash_of(store, data);
        const uint32_t row = sq_cluster_find_chunklet(held, hash.data());
        if (row != SQ_CLUSTER_NOT_FOUND) {
            sq_cluster_context_t *context = sq_cluster_context_create(sq_strathom_get_settings(store));
            Bytes got(data.size() + 64);
            error = sq_cluster_get_chunklet_data(held, log, context, row, got.data(), got.size());
            sq_cluster_context_destroy(context);
            if (error == nullptr)
                result = std::equal(data.begin(), data.end(), got.begin()) ? Readback::intact : Readback::wrong;
        }
        EXPECT_TRUE(ok(sq_cluster_cache_check_in(cache, log, held, 0)));
    }
    if (error != nullptr) {
        EXPECT_EQ(es_get_code(error), 6) << es_text(error, ES_STYLE_ONE_LINE);
        es_destroy(error);
        result = Readback::refused;
    }
    return result;
}

class StoreTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_thread_initialise();
        tl_metrics_initialise();
        tl_kvparam_initialise();
        ASSERT_TRUE(ok(sq_library_initialise()));
        log_ = log_create(nullptr, nullptr, nullptr);
        log_set_level(log_, 0xFF, 0);
        captured_.attach(log_);
        root_ = dir_ + "/store/";
        settings_ = sq_settings_create();
        small_store_settings(settings_);
    }
    void TearDown() override {
        close(true);
        sq_settings_destroy(settings_);
        log_destroy(log_);
        sq_library_finalise();
        tl_kvparam_finalise();
        tl_metrics_finalise();
        tl_thread_finalise();
        TempDirTest::TearDown();
    }

    errstack_t *create() { return sq_strathom_create_store(root_.c_str(), settings_, log_); }
    errstack_t *open() { return sq_strathom_open_store(root_.c_str(), log_, &store_, &unclean_); }
    // Closes and frees the open store (nothing when none is open).
    void close(bool save) {
        if (store_ == nullptr)
            return;
        EXPECT_TRUE(ok(sq_strathom_close(store_, save, log_)));
        sq_strathom_free(store_);
        store_ = nullptr;
    }
    void create_and_open() {
        ASSERT_TRUE(ok(create()));
        ASSERT_TRUE(ok(open()));
    }
    void reopen() {
        close(true);
        ASSERT_TRUE(ok(open()));
    }
    std::string file(const std::string &name) const { return root_ + name; }

    // Runs `work(report_fd)` in a child (the shared crash-child runner). Before it runs,
    // calls of `op` after `skip` more fail with EIO (a write after writing `partial`
    // bytes); the work calls `die_on` on each result, which kills the child (SIGKILL)
    // on an error. Returns the records the child wrote to the pipe, in order.
    template <typename Record, typename Work>
    std::vector<Record> run_child(plat_file_op op, uint32_t skip, uint32_t partial, Work work) {
        return crash_child::run_all<Record>([&](int fd) {
            plat_file_test_fail(op, EIO, skip, 1000000, partial);
            work(fd);
        });
    }
    // In a child: an error ends the process as a crash would.
    static void die_on(errstack_t *error) {
        if (error != nullptr)
            raise(SIGKILL);
    }
    template <typename Record>
    static void report(int fd, const Record &record) {
        crash_child::report(fd, record);
    }

    log_t *log_ = nullptr;
    CapturedLog captured_;
    std::string root_;
    sq_settings *settings_ = nullptr;
    sq_strathom *store_ = nullptr;
    bool unclean_ = false;
};

}  // namespace tl_test
