// A remote session over a loopback transaction pair for the handle tests: the client
// end wrapped in a connected client (settings with BLOBTag 0, so tags are the data's
// MD5, 32 channels), a session made by hand on it, and random bytes with their MD5
// from OpenSSL.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "engine/sq_client.h"
#include "handle/sq_session_handle.h"
#include "memory/mem_huge_pool.h"
#include "net/clientsv.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/file_bytes.h"
#include "threads/tl_thread.h"
#include "../engine/trans_test_support.h"

namespace tl_test {

inline std::vector<uint8_t> random_bytes(size_t length, uint32_t seed) {
    std::vector<uint8_t> data(length);
    uint32_t x = seed | 1;
    for (uint8_t &b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 11);
    }
    return data;
}

inline std::vector<uint8_t> md5_of(const std::vector<uint8_t> &data) { return openssl_md5(data.data(), data.size()); }

class RemoteSessionTest : public TransPairTest {
protected:
    void SetUp() override {
        tl_thread_initialise();
        // File copies take their buffers from the huge-page pool (off: heap blocks).
        if (!mem_huge_pool_is_initialised())
            own_huge_pool_ = mem_huge_pool_initialise();
        TransPairTest::SetUp();
        transact_set_channel_count(client_, 32);
        transact_set_channel_count(server_, 32);
        sq_settings *settings = sq_settings_create();
        sq_settings_set_integer(settings, SQ_SETTINGS_BLOB_TAG, 0);
        adjust_settings(settings);
        connection_ = sq_client_create_connected(pair_.client, client_, nullptr, nullptr, nullptr, 0, settings);
        session_ = sq_session_handle{};
        session_.magic = SQ_SESSION_HANDLE_MAGIC1;
        session_.magic2 = SQ_SESSION_HANDLE_MAGIC2;
        session_.type = SQ_SESSION_HANDLE_REMOTE;
        session_.client = connection_;
    }
    void TearDown() override {
        if (running_.valid())
            running_.wait();
        connection_->transaction = nullptr;
        connection_->connection = nullptr;
        connection_->connected = 0;
        sq_client_destroy(connection_);
        TransPairTest::TearDown();
        if (own_huge_pool_)
            mem_huge_pool_finalise();
        tl_thread_finalise();
    }
    // Settings changes of a test before the client takes them.
    virtual void adjust_settings(sq_settings *) {}

    sq_client_t *connection_ = nullptr;
    sq_session_handle session_{};
    bool own_huge_pool_ = false;
};

}  // namespace tl_test
