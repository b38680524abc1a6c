// Test helper: reads a stored BLOB back through the engine's own remote retrieve
// stream (StreamBLOB), independent of the exported interface under test. It starts
// this test program's own copy of the base and engine libraries (the interface keeps
// its copy inside dstx64), so use it once per test process.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/progparam.h"
#include "base/tellumarlib.h"
#include "engine/sq_client.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "engine/sq_qnp.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_trans_authenticate.h"
#include "handle/sq_handle.h"
#include "handle/sq_handle_retrieve_stream.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "memory/usebanks.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace dstx_test {

class EngineBlobReader {
public:
    EngineBlobReader() {
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        progparam_fini(&block);
        // The test main and fixture started the first stages on their own; the
        // library starts them all in its order.
        es_finalise();
        if (usebanks_is_initialised()) usebanks_finalise();
        started_ = tellumarlib_initialise();
        engine_ = started_ && tl_test::ok(sq_library_initialise());
    }
    ~EngineBlobReader() {
        if (engine_) sq_library_finalise();
        if (started_) tellumarlib_finalise();
        // The library's end took the memory banks down: the next test of the process
        // finds them as the test main set them up.
        if (!usebanks_is_initialised()) usebanks_initialise(0, UINT64_MAX);
    }
    EngineBlobReader(const EngineBlobReader &) = delete;
    EngineBlobReader &operator=(const EngineBlobReader &) = delete;

    // Runs `work` on a started session of virtual server `id` on loopback `port`
    // (password credential); fails the test when the session cannot be had.
    template <typename Work>
    void with_session(int32_t port, const char *id, const char *password, Work work) {
        EXPECT_TRUE(engine_);
        if (!engine_) return;
        log_t *log = log_create(nullptr, "reader", nullptr);
        sq_credential_t *credential = sq_credential_create_password(SQ_SECURITY_SHA256_AES256, password);
        sq_connect_info_t *info = sq_connect_info_create();
        info->type = SQ_HANDLE_REMOTE;
        rope_set_string(info->host, "127.0.0.1");
        rope_set_string(info->server_name, id);
        info->port = static_cast<uint16_t>(port);
        info->credential = credential;
        info->differencing = SQ_QNP_4;
        sq_handle *handle = sq_handle_create(SQ_HANDLE_REMOTE, nullptr, "reader", nullptr);
        sq_session_handle *session = nullptr;
        bool ready = tl_test::ok(sq_handle_connect(handle, info)) &&
                  tl_test::ok(sq_handle_open(handle, SQ_OPEN_RECOVER_FOREGROUND, 0, log)) &&
                  tl_test::ok(sq_session_handle_create(handle, log, &session)) &&
                  tl_test::ok(sq_session_handle_transaction_start(session));
        EXPECT_TRUE(ready);
        if (ready) {
            work(session, log);
            EXPECT_TRUE(tl_test::ok(sq_session_handle_transaction_finish(session)));
        }
        if (session != nullptr) {
            EXPECT_TRUE(tl_test::ok(sq_session_handle_destroy(session, log)));
        }
        if (ready) {
            EXPECT_TRUE(tl_test::ok(sq_handle_close(handle, true, true, log)));
        }
        if (sq_client_is_connected(sq_handle_get_client(handle))) {
            EXPECT_TRUE(tl_test::ok(sq_handle_disconnect(handle)));
        }
        sq_handle_destroy(handle);
        sq_connect_info_destroy(info);
        sq_credential_destroy(credential);
        log_destroy(log);
    }

    // The BLOB `tag` of virtual server `id` on loopback `port` (password credential);
    // fails the test and returns what was read on any error.
    std::vector<uint8_t> read(int32_t port, const char *id, const char *password, const std::vector<uint8_t> &tag) {
        std::vector<uint8_t> data;
        with_session(port, id, password,
                     [&](sq_session_handle *session, log_t *log) { data = read_in(session, log, tag); });
        return data;
    }
    // The BLOB `tag` read in a session of with_session (many reads can share one); fails
    // the test and returns what was read on any error.
    static std::vector<uint8_t> read_in(sq_session_handle *session, log_t *log, const std::vector<uint8_t> &tag) {
        std::vector<uint8_t> data;
        sq_handle_retrieve_stream *stream = nullptr;
        if (!tl_test::ok(
                sq_handle_retrieve_stream_open(session, log, tag.data(), tag.size(), 0, false, nullptr, &stream))) {
            ADD_FAILURE() << "open failed";
            return data;
        }
        std::vector<uint8_t> chunk(1u << 20);
        const uint64_t length = sq_handle_retrieve_stream_get_length(stream);
        while (data.size() < length) {
            uint64_t count = 0;
            if (!tl_test::ok(sq_handle_retrieve_stream_read(stream, log, chunk.data(), chunk.size(), &count))) {
                ADD_FAILURE() << "read failed";
                break;
            }
            if (count == 0) break;
            data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
        }
        EXPECT_TRUE(tl_test::ok(sq_handle_retrieve_stream_close(stream, log)));
        return data;
    }

private:
    bool started_ = false;
    bool engine_ = false;
};

}  // namespace dstx_test
