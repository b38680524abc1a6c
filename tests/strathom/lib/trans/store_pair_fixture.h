// A real store with stored BLOBs (the retrieve-stream fixture), a local session on it
// made through an engine handle over the already open store, and a client and a
// server transaction over a loopback connection pair: server halves run on a thread of
// their own against the session while the test writes raw channels as a client.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/progparam.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_param.h"
#include "engine/sq_strathom.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle.h"
#include "handle/sq_session_handle.h"
#include "lib_tellumar_c/net/transact_test_support.h"
#include "net/tl_secure_socket.h"
#include "net/transact.h"
#include "../blob/retrieve_stream_fixture.h"

namespace tl_test {

class StorePairTest : public RetrieveStreamStoreTest, public TransactionPair {
protected:
    void SetUp() override {
        RetrieveStreamStoreTest::SetUp();
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        (void)tl_secure_socket_initialise();
        start();
        ASSERT_FALSE(HasFatalFailure());
        open_store_ = store_;
        sq_handle_set_local_engine(&OPEN_STORE_ENGINE);
        handle_ = sq_handle_create(SQ_HANDLE_LOCAL, nullptr, "test", nullptr);
        sq_connect_info_t *info = sq_connect_info_create();
        info->type = SQ_HANDLE_LOCAL;
        rope_set_string(info->root_directory, root_.c_str());
        ASSERT_TRUE(ok(sq_handle_connect(handle_, info)));
        sq_connect_info_destroy(info);
        ASSERT_TRUE(ok(sq_handle_open(handle_, SQ_OPEN_RECOVER_FOREGROUND, 0, log_)));
        ASSERT_TRUE(ok(sq_session_handle_create(handle_, log_, &session_)));
        open_transactions();
    }
    void TearDown() override {
        close_transactions();
        if (session_ != nullptr) {
            EXPECT_TRUE(ok(sq_session_handle_destroy(session_, log_)));
        }
        if (handle_ != nullptr) {
            EXPECT_TRUE(ok(sq_handle_close(handle_, true, true, log_)));
            sq_handle_destroy(handle_);
        }
        sq_handle_set_local_engine(nullptr);
        tl_secure_socket_finalise();
        RetrieveStreamStoreTest::TearDown();
    }

    // Writes each (channel, bytes) and ends the channel.
    void send(const std::vector<std::pair<uint32_t, std::string>> &channels) {
        for (const auto &[channel, bytes] : channels)
            tr_write_end(client_, channel, bytes.data(), bytes.size());
    }
    // Every byte waiting on `channel` of the client.
    std::string take(uint32_t channel) {
        std::string bytes(transact_get_available(client_, channel), '\0');
        bytes.resize(transact_read_available(client_, channel, bytes.data(), bytes.size()));
        return bytes;
    }
    // The client's end: the EOT, the server's EOT, the error reply and the finish.
    errstack_t *finish() {
        errstack_t *error = nullptr;
        try {
            tr_end(client_);
            tr_wait_end(client_);
            error = sq_trans_error_read(client_, 0, 1);
            tr_finish(client_);
        } catch (const tl::TransactError &) {
            if (error == nullptr)
                error = sq_trans_exception_error(client_);
        }
        return error;
    }
    static std::string be(uint64_t value, int width) {
        std::string bytes(static_cast<size_t>(width), '\0');
        for (int i = 0; i < width; ++i)
            bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (width - 1 - i)));
        return bytes;
    }
    static uint64_t be(const std::string &bytes) {
        uint64_t value = 0;
        for (char c : bytes)
            value = value << 8 | static_cast<uint8_t>(c);
        return value;
    }
    std::string tag_text(uint8_t byte) const {
        const Bytes bytes = tag(byte);
        return std::string(bytes.begin(), bytes.end());
    }

    sq_handle *handle_ = nullptr;
    sq_session_handle *session_ = nullptr;

private:
    // Handles of the test open the fixture's store, which stays the fixture's.
    static inline sq_strathom *open_store_ = nullptr;
    static errstack_t *engine_open(const char *, uint32_t, uint32_t, log_t *, void **store) {
        *store = open_store_;
        return nullptr;
    }
    static errstack_t *engine_close(void *, bool, log_t *) { return nullptr; }
    static const sq_settings *engine_settings(void *store) {
        return sq_strathom_get_settings(static_cast<sq_strathom *>(store));
    }
    static sq_strathom *engine_itself(void *store) { return static_cast<sq_strathom *>(store); }
    static constexpr sq_handle_local_engine_t OPEN_STORE_ENGINE{engine_open, engine_close, engine_settings, engine_itself};
};

}  // namespace tl_test
