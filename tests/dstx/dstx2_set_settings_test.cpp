// "SetSettings" end to end: a client asks the storage server program on loopback to
// change settings of its store, and stores through the exported interface show what
// the store now runs with: a run-time setting takes effect at once, while an array
// with a refused value, a create-time setting or one read only when the store opens
// is answered with its code and changes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <vector>
#include <string>

#include "dstx2.h"
#include "dstx2_blob_reader.h"
#include "dstx2_handle_fixture.h"
#include "dstx2_message.h"
#include "dstx2_server.h"
#include "engine/sq_trans_status.h"
#include "settings/sq_settings_array.h"
#include "settings/sq_settings_field.h"

namespace dstx2_set_settings_test {

namespace {

using dstx_test::kPassword;
using dstx_test::StorageServer;

class Dstx2SetSettings : public dstx_test::HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        server_ = std::make_unique<StorageServer>(dir_);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NO_FATAL_FAILURE(dstx_test::open_remote_session(m_, server_->port(), "secure", &handle_, &session_));
    }
    void TearDown() override {
        dstx_test::close_remote_session(m_, &handle_, &session_);
        server_.reset();
        HandleTest::TearDown();
    }

    // Stores `size` bytes through the exported interface over StreamBLOB (a refused
    // store keeps the connection): the status, the failure's text in `*text`.
    uint32_t store(size_t size, uint8_t seed, std::string *text = nullptr) {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
        dstx_store *store = nullptr;
        EXPECT_EQ(dstx2_store_create(session_, 0, &store, m_.out()), 0u) << m_.str();
        EXPECT_EQ(dstx2_store_start(store, 0, m_.out()), 0u) << m_.str();
        dstx_buffer *buffer = nullptr;
        EXPECT_EQ(dstx2_buffer_create(0, &buffer, nullptr), 0u);
        EXPECT_EQ(dstx2_buffer_attach_memory(buffer, data.data(), data.size(), 0, nullptr), 0u);
        uint32_t status = dstx2_store_buffer(store, buffer, 0, 0, m_.out());
        std::string said = m_.take();
        const uint32_t finished = dstx2_store_finish(store, 0, m_.out());
        if (status == 0) {
            status = finished;
            said = m_.take();
        }
        m_.reset();
        if (text != nullptr) *text = said;
        EXPECT_EQ(dstx2_buffer_destroy(buffer, 0, nullptr), 0u);
        EXPECT_EQ(dstx2_store_destroy(store, 0, m_.out()), 0u) << m_.str();
        return status;
    }
    // Asks for the change of `array` on a session of its own: the server's answer.
    errstack_t *set_settings(dstx_test::EngineBlobReader &client, const sq_settings_array *array) {
        errstack_t *error = nullptr;
        client.with_session(server_->port(), "secure", kPassword, [&](sq_session_handle *session, log_t *) {
            error = sq_trans_set_settings(sq_client_get_transaction(sq_session_handle_get_client(session)), array);
        });
        return error;
    }

    std::unique_ptr<StorageServer> server_;
    dstx_handle *handle_ = nullptr;
    dstx_session *session_ = nullptr;
};

// The disk limit (MaxDisk) is a run-time setting whose effect the exported interface
// shows: once set below the store's usage, stores are refused.
TEST_F(Dstx2SetSettings, RunTimeSettingsChangeAtOnceAndRefusalsChangeNothing) {
    dstx_test::EngineBlobReader client;
    ASSERT_EQ(store(1u << 20, 1), 0u);
    const std::string limited = "Strathom disk usage limit exceeded";
    struct Case {
        const char *what;
        uint32_t number;  // set beside MaxDisk 1
        int64_t value;
        int32_t code;      // 0: accepted
        const char *text;  // in the refusal
    };
    const Case cases[] = {
        {"refused value", SQ_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 150, 9, "The settings provided are invalid."},
        {"create-time setting", SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH, 65536, 9,
         "Create-time settings are fixed and cannot be modified: MaximumChunkletLength is different."},
        {"setting read at open", SQ_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 4194304, 7,
         "RetrieveMaxGapSize can only be changed locally."},
        {"run-time settings", SQ_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 40, 0, ""},
    };
    uint8_t seed = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sq_settings_array *array = sq_settings_array_create();
        sq_settings_array_set_integer(array, SQ_SETTINGS_MAX_DISK, 1);
        sq_settings_array_set_integer(array, c.number, c.value);
        errstack_t *error = set_settings(client, array);
        sq_settings_array_destroy(array);
        std::string text;
        if (c.code != 0) {
            // Nothing of the array was applied: the store takes data as before.
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(es_get_code(error), c.code);
            const std::string said = es_text(error, ES_STYLE_LINES);
            EXPECT_NE(said.find(c.text), std::string::npos) << said;
            es_destroy(error);
            EXPECT_EQ(store(1u << 20, seed++, &text), 0u) << text;
            continue;
        }
        ASSERT_TRUE(tl_test::ok(error));
        EXPECT_NE(store(1u << 20, seed++, &text), 0u);
        EXPECT_NE(text.find(limited), std::string::npos) << text;
        // Lifted again, the store takes data at once.
        array = sq_settings_array_create();
        sq_settings_array_set_integer(array, SQ_SETTINGS_MAX_DISK, 0);
        EXPECT_TRUE(tl_test::ok(set_settings(client, array)));
        sq_settings_array_destroy(array);
        EXPECT_EQ(store(1u << 20, seed++, &text), 0u) << text;
    }
}

}  // namespace

}  // namespace dstx2_set_settings_test
