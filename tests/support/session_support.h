// Sessions in tests: a local engine handle opened on a store through the Strathom
// engine, a store behind a stand-in server for fixtures that are not store fixtures,
// and the connect information of a remote handle for the stand-in server.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/tl_kvparam.h"
#include "base/tl_metrics.h"
#include "engine/sq_connect_info.h"
#include "engine/sq_qnp.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "handle/sq_handle.h"
#include "handle/sq_session_handle.h"
#include "settings/sq_settings.h"
#include "support/errstack_checks.h"
#include "support/store_fixture.h"
#include "text/rope.h"
#include "threads/tl_thread.h"

namespace tl_test {

// Installs the Strathom engine and opens the store at `root` through a new local
// handle (the caller closes and destroys it, then installs no engine again).
inline void open_local_handle(const std::string &root, log_t *log, sq_handle **out) {
    sq_handle_set_local_engine(&SQ_HANDLE_STRATHOM_ENGINE);
    *out = sq_handle_create(SQ_HANDLE_LOCAL, nullptr, "test", nullptr);
    sq_connect_info_t *info = sq_connect_info_create();
    info->type = SQ_HANDLE_LOCAL;
    rope_set_string(info->root_directory, root.c_str());
    ASSERT_TRUE(ok(sq_handle_connect(*out, info)));
    sq_connect_info_destroy(info);
    ASSERT_TRUE(ok(sq_handle_open(*out, SQ_OPEN_RECOVER_FOREGROUND, 0, log)));
}

// Starts the engine library and creates a small store at `root` that servers open
// through the Strathom engine (installed here). `stop_store_engine` undoes it.
inline void start_store_engine(const std::string &root, log_t *log) {
    tl_thread_initialise();
    tl_metrics_initialise();
    tl_kvparam_initialise();
    ASSERT_TRUE(ok(sq_library_initialise()));
    sq_settings *settings = sq_settings_create();
    small_store_settings(settings);
    ASSERT_TRUE(ok(sq_strathom_create_store(root.c_str(), settings, log)));
    sq_settings_destroy(settings);
    sq_handle_set_local_engine(&SQ_HANDLE_STRATHOM_ENGINE);
}

inline void stop_store_engine() {
    sq_handle_set_local_engine(nullptr);
    sq_library_finalise();
    tl_kvparam_finalise();
    tl_metrics_finalise();
}

// Connect information for the virtual server `server` of a stand-in on loopback
// `port`, asking for QNP4. The caller destroys it; the credential stays the caller's.
inline sq_connect_info_t *loopback_info(uint16_t port, const char *server, sq_credential_t *credential) {
    sq_connect_info_t *info = sq_connect_info_create();
    info->type = SQ_HANDLE_REMOTE;
    rope_set_string(info->host, "127.0.0.1");
    rope_set_string(info->server_name, server);
    info->port = port;
    info->credential = credential;
    info->differencing = SQ_QNP_4;
    return info;
}

// A store fixture whose store is opened through a local engine handle, with one local
// session on it.
class LocalSessionStoreTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(ok(create()));
        open_local_handle(root_, log_, &handle_);
        ASSERT_NE(handle_, nullptr);
        ASSERT_TRUE(ok(sq_session_handle_create(handle_, log_, &session_)));
    }
    void TearDown() override {
        if (session_ != nullptr) {
            EXPECT_TRUE(ok(sq_session_handle_destroy(session_, log_)));
        }
        if (handle_ != nullptr) {
            EXPECT_TRUE(ok(sq_handle_close(handle_, true, true, log_)));
            sq_handle_destroy(handle_);
        }
        sq_handle_set_local_engine(nullptr);
        StoreTest::TearDown();
    }

    sq_handle *handle_ = nullptr;
    sq_session_handle *session_ = nullptr;
};

}  // namespace tl_test
