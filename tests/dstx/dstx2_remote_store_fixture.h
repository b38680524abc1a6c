// A storage_server child and one remote session on it, with whole-BLOB store and
// retrieve through the exported interface: the fixture of the tests that damage, fault or
// configure a store and then check what still reads back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "dstx2.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_server.h"

namespace dstx_test {

class RemoteStoreTest : public HandleTest {
protected:
    using Bytes = std::vector<uint8_t>;
    static constexpr uint64_t kPlainStore = DSTX2_FLAG_FILTER_METADATA | DSTX2_FLAG_SKIP_COMPACT;

    void TearDown() override {
        close();
        server_.reset();
        HandleTest::TearDown();
    }
    void open() {
        ASSERT_NO_FATAL_FAILURE(open_remote_session(m_, server_->port(), "secure", &handle_, &session_));
        ASSERT_EQ(dstx2_session_get_tag_length(session_, &width_, m_.out()), 0u) << m_.str();
    }
    void close() { close_remote_session(m_, &handle_, &session_); }

    // Stores `data` as one BLOB: its tag (length byte first) and the unique bytes it added.
    Bytes store(const Bytes &data, uint64_t *unique) {
        return store_whole_blob(m_, session_, width_, kPlainStore, data, unique);
    }
    // The BLOB of `tag` whole; empty when it cannot be read.
    Bytes retrieve(const Bytes &tag) {
        dstx_retrieve *retrieve = nullptr;
        Bytes data;
        if (dstx2_retrieve_create(session_, 0, &retrieve, m_.out()) != 0) return data;
        uint64_t length = 0;
        uint32_t status = dstx2_retrieve_start(retrieve, reinterpret_cast<const dstx_tag *>(tag.data()), 0, m_.out());
        if (status == 0) status = dstx2_retrieve_get_length(retrieve, 0, &length, m_.out());
        if (status == 0) {
            data.assign(length, 0);
            dstx_buffer *buffer = nullptr;
            EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
            EXPECT_EQ(dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, nullptr), 0u);
            uint64_t got = 0, left = 0;
            status = dstx2_retrieve_buffer(retrieve, buffer, 0, 0, &got, &left, m_.out());
            if (got != length) status = 1;
            EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        }
        if (status == 0) status = dstx2_retrieve_finish(retrieve, 0, m_.out());
        (void)dstx2_retrieve_destroy(retrieve, 0, nullptr);
        if (status != 0) data.clear();
        return data;
    }

    std::unique_ptr<StorageServer> server_;
    dstx_handle *handle_ = nullptr;
    dstx_session *session_ = nullptr;
    int32_t width_ = 0;
};

}  // namespace dstx_test
