/*
 * Carries three exchanges: the connection list of a virtual server, a change of store settings and
 * a defragmentation. "Status" and "SetSettings" use the calls that throw on a package failure and
 * put their error on channels 0 and 1. "defrag" uses calls that return error stacks and packs its
 * error on channel 0, so errors of the transport and of the operation are kept apart there. The
 * status walk runs under the server state's mutex, settings changes under a lock of their own, and
 * both store operations need a local session on the connection.
 */
#include "engine/sq_trans_status.h"

#include <cstddef>
#include <mutex>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/tl_observe.h"
#include "engine/sq_config.h"
#include "engine/sq_connection.h"
#include "engine/sq_server_access.h"
#include "engine/sq_server_state.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_strathom.h"
#include "engine/sq_trans.h"
#include "handle/sq_handle_defrag.h"
#include "handle/sq_session_handle.h"
#include "log/log.h"
#include "net/tl_trans_observe.h"
#include "net/transact.h"
#include "settings/sq_settings_array.h"
#include "text/rope.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "sq_trans_status";

namespace {

// The channel on which older servers answered "Status".
constexpr uint32_t OLD_STATUS_CHANNEL = 5;

const char *server_state_text() {
    // The hard state is tested first, so it is the one reported if both are set. The assertion
    // then checks that no termination is left that neither test knows.
    if (ms_is_hard_terminating())
        return "Hard Terminating";
    if (ms_is_soft_terminating())
        return "Soft Terminating";
    TL_ASSERT(!ms_is_terminating(), "Received unknown termination signal.");
    return "Running";
}

bool same_server(const sq_connection_t *record, const sq_virtual_server *server) {
    // The name comes back as a rope this function must destroy. A connection without a name
    // matches no virtual server and is left out of the list.
    rope_t *name = sq_connection_get_virtual_server_name(record);
    if (name == nullptr)
        return false;
    const bool same = rope_compare(name, server->id) == 0;
    rope_destroy(name);
    return same;
}

// Sends one connection's object as a list element; the first failure.
errstack_t *send_object(transact_t *transaction, tl_observe_t *observe) {
    // Refreshing and serialising come before the first write, so a failure there sends nothing for
    // this connection. Afterwards the length, the block and the marker go out in that order.
    errstack_t *error = tl_observe_refresh(observe);
    rope_t *block = nullptr;
    uint32_t length = 0;
    if (error == nullptr)
        error = tl_trans_observe_serialise(observe, &length, &block);
    if (error == nullptr) {
        tl_trans_observe_set_channels(transaction);
        error = transact_write_be32(transaction, TL_TRANS_OBSERVE_LENGTH_CHANNEL, length);
        if (error == nullptr)
            error = transact_write(transaction, TL_TRANS_OBSERVE_BLOCK_CHANNEL, rope_get_string(block), length);
        // The marker goes out even when the block failed, so the peer's list ends.
        error = es_keep_first(error, transact_write_u8(transaction, TL_TRANS_OBSERVE_MARKER_CHANNEL, 1));
    }
    if (block != nullptr)
        rope_destroy(block);
    return error;
}

// Passing the list head itself yields the first node, which is how the status walk starts; NULL
// ends it.
link_t *next_node(sq_server_state_t *state, link_t *node) { return link_next(&state->connections, node); }

// Replies with `error` (NULL: success) in the packed form and ends the exchange.
int32_t defrag_reply(transact_t *transaction, log_t *log, errstack_t *error) {
    // The error must be written before it is logged and freed. The result depends on the transport
    // alone: a failed defragmentation that was reported properly still returns SQ_SERVER_RESULT_OK
    // and keeps the connection.
    errstack_t *failed = sq_trans_error_write_packed(transaction, 0, error);
    if (error != nullptr) {
        sq_trans_log_error(log, error);
        es_destroy(error);
    }
    if (failed == nullptr)
        failed = transact_end(transaction);
    if (failed == nullptr)
        failed = transact_finish(transaction);
    if (failed == nullptr)
        return SQ_SERVER_RESULT_OK;
    sq_trans_log_error(log, failed);
    es_destroy(failed);
    return SQ_SERVER_RESULT_ABORT;
}

errstack_t *no_session(const char *name) {
    return es_create(SQ_ERROR_SESSION, "\"%s\" needs an open session on this connection.", name);
}


}  // namespace

errstack_t *sq_trans_status(transact_t *transaction, array_t *list) {
    errstack_t *error = nullptr;
    try {
        tr_write_string(transaction, 0, "Status");
        tr_end(transaction);
        tr_wait_end(transaction);
        error = sq_trans_error_read(transaction, 0, 1);
        if (error == nullptr) {
            // The old channel is tested before the new one, because such a server leaves the new
            // one empty and would otherwise look like a lost connection. If both are empty the
            // throw goes to the handler below, which reports a package failure and skips
            // tr_finish().
            if (transact_get_available(transaction, OLD_STATUS_CHANNEL) != 0)
                error = es_create(-1,
                                  "Cannot process Strathom v2.7 or earlier server status.\nIn order to receive "
                                  "status, please install Strathom v2.8 or greater.");
            else if (transact_get_available(transaction, TL_TRANS_OBSERVE_LENGTH_CHANNEL) == 0)
                throw tl::TransactError();
            else
                error = tl_trans_observe_receive_list(list, transaction);
        }
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        // An error from the reply or the list is kept in preference to the package failure that
        // followed it.
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
    }
    return error;
}

int32_t sq_trans_status_server(sq_server_state_t *state, transact_t *transaction, log_t *log,
                               const sq_virtual_server *server) {
    tl_trans_observe_set_channels(transaction);
    tr_wait_end(transaction);
    tl_observe_t *own = transact_get_observe(transaction);
    // Set before the walk, so that this connection's object carries the current values when the
    // walk reaches it.
    tl_observe_set_value(own, SQ_STATUS_STORE_OPEN,
                         sq_server_access_is_store_open(state->access, server) ? "Yes" : "No", 0);
    tl_observe_set_value(own, SQ_STATUS_SERVER_STATE, server_state_text(), 0);
    errstack_t *error = nullptr;
    {
        // Held across the whole walk, including the writes to the client, and released before the
        // reply. The first object that fails ends the walk.
        tl_mutex_hold hold(state->mutex);
        for (link_t *node = next_node(state, &state->connections); node != nullptr && error == nullptr;
             node = next_node(state, node)) {
            sq_connection_t *record = sq_connection_of_node(node);
            if (same_server(record, server))
                error = send_object(transaction, transact_get_observe(record->transaction));
        }
    }
    // Written after the objects because the walk decides the error. The client still reads it
    // first, which works because the objects use other channels.
    const bool failed = sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    return failed ? SQ_SERVER_RESULT_ABORT : SQ_SERVER_RESULT_OK;
}

errstack_t *sq_trans_set_settings(transact_t *transaction, const sq_settings_array *array) {
    errstack_t *error = nullptr;
    try {
        tr_write_string(transaction, 0, "SetSettings");
        error = sq_settings_array_send(array, transaction);
        // When sending the array failed, the transaction is finished here and no reply is awaited;
        // the local error is the result.
        if (error != nullptr)
            tr_finish(transaction);
    } catch (const tl::TransactError &) {
        if (error == nullptr)
            error = sq_trans_exception_error(transaction);
        return error;
    }
    return error != nullptr ? error : sq_trans_client_reply(transaction);
}

int32_t sq_trans_set_settings_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    tr_wait_end(transaction);
    errstack_t *error = nullptr;
    // Without a local session the array is not read and the client gets the session error. The
    // connection survives that, as it does a failed change.
    if (session == nullptr || sq_session_handle_get_type(session) != SQ_SESSION_HANDLE_TYPE_LOCAL) {
        error = no_session("SetSettings");
    } else {
        // Connections share their store: one change at a time goes through its
        // scratch settings and its settings file.
        static std::mutex changing;
        sq_settings_array *array = sq_settings_array_create();
        // Received before the lock is taken, so a slow client does not hold up changes from other
        // connections.
        error = sq_settings_array_receive(array, transaction);
        if (error == nullptr) {
            std::lock_guard<std::mutex> hold(changing);
            error = sq_strathom_set_settings_remote(sq_session_handle_get_host_strathom(session), array, log);
        }
        sq_settings_array_destroy(array);
    }
    (void)sq_trans_server_reply(transaction, log, error, 0, 1);
    tr_end(transaction);
    tr_finish(transaction);
    return SQ_SERVER_RESULT_OK;
}

errstack_t *sq_trans_defrag(transact_t *transaction, int32_t subtree) {
    errstack_t *error = transact_write_string_end(transaction, 0, "defrag");
    // The sub-tree travels as its 32-bit pattern, so -1 is sent as 0xFFFFFFFF. This step and those
    // below run only while no step has failed.
    if (error == nullptr)
        error = transact_write_be32(transaction, 1, static_cast<uint32_t>(subtree));
    if (error == nullptr)
        error = transact_end(transaction);
    if (error == nullptr)
        error = transact_wait_end(transaction);
    errstack_t *received = nullptr;
    if (error == nullptr)
        error = sq_trans_error_read_packed(transaction, 0, &received);
    if (error == nullptr)
        error = transact_finish(transaction);
    // `error` is a failure of the exchange, `received` the server's verdict. The first wins and
    // the second is then freed; otherwise the verdict is returned, NULL meaning success.
    if (error != nullptr) {
        if (received != nullptr)
            es_destroy(received);
        return error;
    }
    return received;
}

int32_t sq_trans_defrag_server(transact_t *transaction, log_t *log, sq_session_handle *session) {
    errstack_t *failed = transact_wait_end(transaction);
    uint32_t subtree = 0;
    if (failed == nullptr)
        failed = transact_read_be32_available(transaction, 1, &subtree);
    // A request that could not be read gets no reply; it is logged and the connection is given up.
    if (failed != nullptr) {
        sq_trans_log_error(log, failed);
        es_destroy(failed);
        return SQ_SERVER_RESULT_ABORT;
    }
    // The connection's session is local: the engine defragments the sub-tree.
    errstack_t *error = nullptr;
    // The session is checked after the request was read in full, so a refusal can go back through
    // defrag_reply() like an engine error.
    if (session == nullptr || sq_session_handle_get_type(session) != SQ_SESSION_HANDLE_TYPE_LOCAL)
        error = no_session("defrag");
    else
        error = sq_session_handle_defrag(session, log, subtree);
    return defrag_reply(transaction, log, error);
}
