// A store fixture whose tests start storage_server children on loopback: the
// program's parameters, the secure sockets and a "None" credential set up for them;
// servers of their own under the test directory, each with a store it creates; a
// client with a session on one of them; a BLOB read back through a local session.
// Tests are skipped where the program is not built.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/progparam.h"
#include "blob/sq_retrieve_stream.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "handle/sq_session_handle.h"
#include "net/tl_secure_socket.h"
#include "support/storage_server_child.h"
#include "support/store_fixture.h"

namespace tl_test {

// The BLOB of `tag` read whole through the local `session` (what could be read when
// a read fails, which fails the test).
inline std::vector<uint8_t> read_session_blob(sq_session_handle *session, const std::vector<uint8_t> &tag,
                                              log_t *log) {
    std::vector<uint8_t> out;
    sq_retrieve_stream_t *stream = nullptr;
    EXPECT_TRUE(ok(sq_retrieve_stream_open(sq_session_handle_get_transaction(session), log, tag.data(), tag.size(),
                                           SQ_RETRIEVE_STREAM_UNBUFFERED, nullptr, &stream)));
    if (stream != nullptr) {
        out.resize(sq_retrieve_stream_get_length(stream));
        uint64_t got = 0;
        EXPECT_TRUE(ok(sq_retrieve_stream_read(stream, log, out.data(), out.size(), &got)));
        out.resize(got);
        sq_retrieve_stream_close(stream);
    }
    return out;
}

class StorageServerChildTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (!children_.available())
            GTEST_SKIP() << "storage_server is not built: " << children_.program();
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        (void)tl_secure_socket_initialise();
        secure_ = true;
        ASSERT_TRUE(ok(sq_credential_create("", "", &credential_)));
    }
    // Drops the fixture's client and kills the servers still running.
    void TearDown() override {
        drop_client();
        children_.stop_all();
        if (credential_ != nullptr)
            sq_credential_destroy(credential_);
        if (secure_)
            tl_secure_socket_finalise();
        StoreTest::TearDown();
    }

    // Starts a server for virtual server "a" (no security) configured under `name` of
    // the test directory, over a store it creates in `store` (default: "store/" beside
    // its configuration) with the default settings, or with `settings` ("name value"
    // lines) when given. Its configuration and instance are appended to `configs_` and
    // `instances_`; returns its port (0 when it never listened).
    uint16_t start_server(const std::string &name, const std::string &settings = "", const std::string &store = "") {
        const std::string base = path(name);
        configs_.push_back(write_storage_server_config(base, "None", store));
        std::string settings_file;
        if (!settings.empty()) {
            settings_file = base + "/store.settings";
            std::ofstream(settings_file) << "=====(BeginStrathomSettingsV2)=====\n"
                                         << settings << "=====(EndStrathomSettingsV2)=====\n";
        }
        instances_.push_back(children_.start(configs_.back(), true, settings_file));
        return instances_.back().port;
    }
    // Stops the server started `index`-th by its own --stop and expects both it and the
    // stopping run to exit cleanly: its stores are closed and may be opened locally.
    void stop_server(size_t index) {
        EXPECT_EQ(children_.run({"-c", configs_[index], "--stop"}), 0);
        EXPECT_EQ(children_.wait_exit(instances_[index]), 0);
    }

    // `data` stored over QNP4 into the server at `port` on a connection of its own; the
    // BLOB's tag in `*tag`.
    errstack_t *store_over_qnp4(uint16_t port, const std::vector<uint8_t> &data, std::vector<uint8_t> *tag) {
        uint64_t written = 0;
        return qnp4_store_into(port, credential_, data, log_, tag, &written);
    }

    // `client_` with a session on the server at `port` (see connect_session).
    errstack_t *connect(uint16_t port) { return connect_session(port, credential_, log_, &client_); }
    // Ends the connection of `client_` without a word, if there is one.
    void drop_client() {
        if (client_ != nullptr)
            tl_test::drop_client(client_);
        client_ = nullptr;
    }
    transact_t *transaction() { return sq_client_get_transaction(client_); }

    StorageServerChildren children_;
    std::vector<std::string> configs_;
    std::vector<StorageServerChildren::Instance> instances_;
    sq_credential_t *credential_ = nullptr;
    sq_client_t *client_ = nullptr;
    bool secure_ = false;
};

}  // namespace tl_test
