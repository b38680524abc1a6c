// A storage server stand-in for tests and benchmarks: the TCP server frame on the
// loopback address whose connection function greets, then serves the connection's
// transactions in the order the transaction table allows (Hello, SelectServer,
// Authenticate, SelectCompression, SelectDifference, Open, Close, Ping,
// TransactionStart, TransactionFinish, End). A call
// out of order gets error 10010 on its error channels; "Authenticate" out of order,
// an unknown name or a half that gives up ends the connection. After a successful
// "Authenticate" the frame's pre-authentication limits are lifted
// (`server_client_authenticated`).
//
// Local stores are opened through an installed engine whose stores hold nothing but
// fresh settings (`install_settings_engine`); sessions need real stores
// (SQ_HANDLE_STRATHOM_ENGINE). A session still present when a connection ends is
// dropped with its store reference.
//
// No GoogleTest here: benchmarks include it too.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "base/diagnost.h"
#include "base/errstack.h"
#include "engine/sq_config.h"
#include "engine/sq_server_access.h"
#include "engine/sq_server_state.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_trans.h"
#include "engine/sq_trans_authenticate.h"
#include "engine/sq_trans_compress.h"
#include "engine/sq_trans_difference.h"
#include "engine/sq_trans_end.h"
#include "engine/sq_trans_hello.h"
#include "engine/sq_trans_interactive.h"
#include "engine/sq_trans_open.h"
#include "engine/sq_trans_ping.h"
#include "files/o_stream.h"
#include "handle/sq_handle.h"
#include "net/clientsv.h"
#include "net/server.h"
#include "net/transact.h"
#include "settings/sq_settings.h"
#include "text/rope.h"
#include "trans/sq_trans_transaction.h"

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
    DispatchServer(sq_config *config, log_t *log) : config_(config), log_(log) {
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
        server_->user_data = this;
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

    std::atomic<int> authenticated{0};  // successful "Authenticate" calls
    std::atomic<int> refused{0};        // calls out of order
    std::atomic<int> connections{0};    // connection functions that returned

private:
    static errstack_t *close_store(void *context) {
        auto *call = static_cast<Call *>(context);
        return sq_server_access_close_store(call->self->state_->access, call->transaction, call->server);
    }

    struct Call {
        DispatchServer *self;
        transact_t *transaction;
        sq_virtual_server *server;
    };

    // The row's handler; SQ_SERVER_RESULT_ABORT for kinds the stand-in does not serve.
    int32_t dispatch(uint32_t kind, transact_t *transaction, log_t *log, sq_virtual_server **server,
                     sq_session_handle **session) {
        uint32_t compression = 0;
        int32_t differencing = 0;
        sq_handle *store = nullptr;
        Call call{this, transaction, *server};
        switch (kind) {
        case SQ_TRANS_HELLO:
            return sq_trans_hello_server(transaction, log);
        case SQ_TRANS_SELECT_SERVER:
            return sq_trans_select_server_server(transaction, log, config_, server);
        case SQ_TRANS_AUTHENTICATE:
            return sq_trans_authenticate_server(transaction, log, (*server)->security_list);
        case SQ_TRANS_SELECT_COMPRESSION:
            return sq_trans_select_compression_server(transaction, log, rope_get_string((*server)->compression),
                                                      &compression);
        case SQ_TRANS_SELECT_DIFFERENCE:
            return sq_trans_select_difference_server(transaction, log, rope_get_string(state_->differencing),
                                                     &differencing);
        case SQ_TRANS_OPEN:
            return sq_trans_open_server(transaction, log, *server, state_, &store);
        case SQ_TRANS_CLOSE:
            return sq_trans_close_server(transaction, log, close_store, &call);
        case SQ_TRANS_PING:
            return sq_trans_ping_server(transaction, log);
        case SQ_TRANS_TRANSACTION_START:
            return sq_trans_transaction_start_server(transaction, log, state_->access, *server, &store, session);
        case SQ_TRANS_TRANSACTION_FINISH:
            return sq_trans_transaction_finish_server(transaction, log, state_->access, *server, session);
        case SQ_TRANS_END:
            return sq_trans_end_server(transaction, log);
        default:
            return SQ_SERVER_RESULT_ABORT;
        }
    }

    // Answers a call out of order on the row's error channels.
    void refuse(transact_t *transaction, log_t *log, uint32_t kind, const char *name) {
        ++refused;
        const sq_server_transaction_t *row = sq_server_transaction_row(kind);
        errstack_t *error = es_create(SQ_ERROR_SESSION,
                                      "Invalid transaction order, \"%s\" cannot be called in this sequence.", name);
        (void)sq_trans_server_reply(transaction, log, error, static_cast<uint32_t>(row->error_code_channel),
                                    static_cast<uint32_t>(row->error_text_channel));
        tr_end(transaction);
        tr_wait_end(transaction);
        tr_finish(transaction);
    }

    void loop(cs_t *connection, log_t *log, server_thread_arg_t *record) {
        transact_t *transaction = transact_create(connection);
        sq_virtual_server *server = nullptr;
        sq_session_handle *session = nullptr;
        uint32_t state = SQ_STATE_NEW;
        try {
            for (;;) {
                tr_wait_channel_end(transaction, 0);
                char name[256];
                const uint64_t length = transact_read_available(transaction, 0, name, sizeof name - 1);
                name[length] = '\0';
                const uint32_t kind = sq_server_transaction_from_wire_name(name);
                if (kind == SQ_TRANS_UNKNOWN)
                    break;
                if (!sq_server_transaction_allowed(kind, state)) {
                    if (kind == SQ_TRANS_AUTHENTICATE)  // no error channels to answer on
                        break;
                    refuse(transaction, log, kind, name);
                    continue;
                }
                const int32_t result = dispatch(kind, transaction, log, &server, &session);
                if (result == SQ_SERVER_RESULT_ABORT)
                    break;
                if (result != SQ_SERVER_RESULT_OK)
                    continue;
                if (kind == SQ_TRANS_AUTHENTICATE) {
                    server_client_authenticated(connection, record);
                    ++authenticated;
                }
                state = sq_server_transaction_next_state(kind, state);
                if (state == SQ_STATE_ENDED)
                    break;
            }
        } catch (const tl::TransactError &) {
        }
        sq_trans_transaction_drop_session(log, state_->access, server, &session);
        if (server != nullptr)
            sq_config_disconnect(config_, server);
        transact_destroy(transaction);
    }

    static void serve(server_t *frame, cs_t *connection, log_t *log, server_thread_arg_t *record) {
        auto *self = static_cast<DispatchServer *>(frame->user_data);
        if (sq_trans_interactive_session(connection, log) == SQ_SERVER_RESULT_OK)
            self->loop(connection, log, record);
        ++self->connections;
    }

    sq_config *config_;
    log_t *log_;
    sq_server_state_t *state_ = nullptr;
    server_t *server_ = nullptr;
    o_stream_t *initerr_ = nullptr;
    dg_tuple_t *diag_ = nullptr;
    std::thread runner_;
    errstack_t *result_ = nullptr;
    std::atomic<bool> returned_{false};
};

}  // namespace tl_test
