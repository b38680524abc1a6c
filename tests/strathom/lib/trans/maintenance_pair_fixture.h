// The store pair (a real store, a local session on it, a loopback transaction pair)
// plus the client end wrapped as a connected client of a remote engine handle and a
// remote session on it, so that client halves and the handle layer's remote branches
// run against the server halves on the local session, or against a scripted peer.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/sq_client.h"
#include "engine/sq_server_features.h"
#include "settings/sq_settings.h"
#include "store_pair_fixture.h"
#include "text/rope.h"

namespace tl_test {

class MaintenancePairTest : public StorePairTest {
protected:
    void SetUp() override {
        StorePairTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        wrap();
    }
    void TearDown() override {
        if (running_.valid())
            running_.wait();
        unwrap();
        StorePairTest::TearDown();
    }

    // The features the wrapped client believes its server has (comma-separated names).
    void set_features(const char *names) {
        sq_server_features_destroy(client_wrapper_->features);
        rope_t *list = rope_create(names);
        client_wrapper_->features = sq_server_features_create(nullptr, 0, list);
        rope_destroy(list);
    }
    // A fresh connection pair, wrapped again (also after drop_client_end).
    void reconnect_wrapped() {
        unwrap();
        if (client_ != nullptr)
            transact_destroy(client_);
        transact_destroy(server_);
        pair_.close();
        pair_.open();
        client_ = transact_create(pair_.client);
        server_ = transact_create(pair_.server);
        wrap();
    }
    // A raw client exchange: `channels` written and ended, then the client's end.
    errstack_t *raw(const std::vector<std::pair<uint32_t, std::string>> &channels) {
        send(channels);
        return finish();
    }

    // The client's end goes away (the server's stays for the half still running).
    void drop_client_end() {
        unwrap();
        transact_destroy(client_);
        client_ = nullptr;
        if (errstack_t *error = cs_destroy(pair_.client))
            es_destroy(error);
        pair_.client = nullptr;
    }

    sq_client_t *client_wrapper_ = nullptr;
    sq_handle remote_handle_{};
    sq_session_handle remote_{};

private:
    void wrap() {
        rope_t *all = rope_create(
            "SQ_SERVER_FEATURES_DELETE_OPERATION_STATISTICS,SQ_SERVER_FEATURES_QUERY_BLOB_LENGTH,"
            "SQ_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL");
        sq_server_features_t *features = sq_server_features_create(nullptr, 0, all);
        rope_destroy(all);
        sq_settings *settings = sq_settings_create();
        sq_settings_copy(sq_session_handle_get_settings(session_), settings);
        client_wrapper_ =
            sq_client_create_connected(pair_.client, client_, nullptr, features, nullptr, 0, settings);
        remote_handle_ = sq_handle{};
        remote_handle_.magic = SQ_HANDLE_MAGIC1;
        remote_handle_.magic2 = SQ_HANDLE_MAGIC2;
        remote_handle_.type = SQ_HANDLE_REMOTE;
        remote_handle_.client = client_wrapper_;
        remote_ = sq_session_handle{};
        remote_.magic = SQ_SESSION_HANDLE_MAGIC1;
        remote_.magic2 = SQ_SESSION_HANDLE_MAGIC2;
        remote_.type = SQ_SESSION_HANDLE_REMOTE;
        remote_.handle = &remote_handle_;
        remote_.client = client_wrapper_;
    }
    // The pair stays the fixture's: the wrapper lets go of it before it is freed.
    void unwrap() {
        if (client_wrapper_ == nullptr)
            return;
        // A client that never disconnects keeps its features: they are freed here.
        sq_server_features_destroy(client_wrapper_->features);
        client_wrapper_->features = nullptr;
        client_wrapper_->transaction = nullptr;
        client_wrapper_->connection = nullptr;
        client_wrapper_->connected = 0;
        sq_client_destroy(client_wrapper_);
        client_wrapper_ = nullptr;
    }
};

}  // namespace tl_test
