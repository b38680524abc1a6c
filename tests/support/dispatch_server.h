// The storage server on the loopback address for tests and benchmarks: the TCP
// server frame whose connection function is the storage server's connection loop
// (engine/sq_server.h), over a shared state of its own. After a successful
// "Authenticate" the loop lifts the frame's pre-authentication limits.
//
// Local stores are opened through an installed engine whose stores hold nothing but
// fresh settings (`install_settings_engine`).
//
// No GoogleTest here: benchmarks include it too.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>

#include "base/diagnost.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_config.h"
#include "engine/sq_server.h"
#include "engine/sq_server_access.h"
#include "engine/sq_server_state.h"
#include "files/o_stream.h"
#include "handle/sq_handle.h"
#include "net/clientsv.h"
#include "net/server.h"
#include "net/server_thread.h"
#include "settings/sq_settings.h"
#include "text/rope.h"
#include "threads/tl_mutex_hold.h"

namespace tl_test {

// ---- Stores holding only settings -----------------------------------------------------

inline errstack_t *settings_store_open(const char *, uint32_t, uint32_t, log_t *, void **store) {
    *store = sq_settings_create();
    return nullptr;
}
inline errstack_t *settings_store_close(void *store, bool, log_t *) {
    sq_settings_destroy(static_cast<sq_settings *>(store));
    return nullptr;
}
inline const sq_settings *settings_store_settings(void *store) { return static_cast<sq_settings *>(store); }

inline constexpr sq_handle_local_engine_t SETTINGS_ENGINE{settings_store_open, settings_store_close,
                                                           settings_store_settings};

inline void install_settings_engine() { sq_handle_set_local_engine(&SETTINGS_ENGINE); }

// ---- The server ---------------------------------------------------------------------

class DispatchServer {
public:
    // `config` and `log` are kept, not owned; both outlive the server.
    DispatchServer(sq_config *config, log_t *log) {
        state_ = sq_server_state_create(config, log);
        server_ = server_create();
        server_->log = log;
        initerr_ = o_stream_create();  // start-up messages are not wanted
        diag_ = dg_create();
        server_->initerr = initerr_;
        server_->diag = diag_;
        rope_set_string(server_->listen_ip, "127.0.0.1");
        rope_set_string(server_->server_ip, "*");
        rope_set_string(server_->client_ip, "*");
        server_->max_clients = 16;
        server_->accept_timeout_ms = 10000;
        server_->hard_timeout_s = 2;
        server_->connection_fn = serve;
        server_->user_data = state_;
        owner(server_, this);
        server_->require_authentication = true;
    }
    ~DispatchServer() {
        stop();
        sq_server_access_close_all(state_->access);
        sq_server_state_destroy(state_);
        server_destroy(server_);
        o_stream_destroy(initerr_);
        dg_destroy(diag_);
    }
    DispatchServer(const DispatchServer &) = delete;
    DispatchServer &operator=(const DispatchServer &) = delete;

    server_t *server() { return server_; }
    sq_server_state_t *state() { return state_; }

    // Runs the server on a thread of its own until `stop`; returns once it listens.
    void start() {
        runner_ = std::thread([this] {
            result_ = server_start(server_);
            returned_ = true;
        });
        while (server_get_bound_port(server_) == 0 && !returned_)
            std::this_thread::yield();
    }
    // Stops the accept loop and waits until every client has ended.
    void stop() {
        if (!runner_.joinable())
            return;
        server_stop(server_);
        runner_.join();
        if (result_ != nullptr)
            es_destroy(result_);
        result_ = nullptr;
    }
    uint16_t port() const { return server_get_bound_port(server_); }

    // Connections that authenticated, the ones still connected included.
    int authenticated() {
        int count = ended_authenticated_.load();
        server_thread_t *registry = server_->registry;
        if (registry == nullptr)
            return count;
        tl_mutex_hold hold(registry->mutex);
        for (uwide i = 0; i < array_get_length(registry->active); ++i)
            if ((*static_cast<server_thread_arg_t **>(array_get(registry->active, i)))->authenticate_by == 0)
                ++count;
        return count;
    }
    std::atomic<int> connections{0};  // connection functions that returned
    // Features left out of "Hello" (bit n = feature n): a server configured without them.
    void withhold_features(uint32_t bits) { std::atomic_ref<uint32_t>(state_->withheld_features).store(bits); }

private:
    static void serve(server_t *frame, cs_t *connection, log_t *log, server_thread_arg_t *record) {
        DispatchServer *self = owner(frame, nullptr);
        sq_server_connection_loop(frame, connection, log, record);
        if (record != nullptr) {
            tl_mutex_hold hold(record->registry->mutex);
            if (record->authenticate_by == 0) {
                ++self->ended_authenticated_;
                record->authenticate_by = 1;  // counted once: no longer as an active one
            }
        }
        ++self->connections;
    }
    // The stand-in of each frame (the frame's user data is the loop's shared state):
    // `self` registers, NULL looks up.
    static DispatchServer *owner(server_t *frame, DispatchServer *self) {
        static std::mutex mutex;
        static std::map<server_t *, DispatchServer *> owners;
        std::lock_guard<std::mutex> hold(mutex);
        if (self != nullptr)
            owners[frame] = self;
        return owners[frame];
    }

    sq_server_state_t *state_ = nullptr;
    server_t *server_ = nullptr;
    o_stream_t *initerr_ = nullptr;
    dg_tuple_t *diag_ = nullptr;
    std::thread runner_;
    errstack_t *result_ = nullptr;
    std::atomic<bool> returned_{false};
    std::atomic<int> ended_authenticated_{0};
};

}  // namespace tl_test
