/*
 * Builds a server from its configuration, serves client connections and shuts them down.
 * sq_server_create registers callbacks with the network frame; sq_server_connection_loop then
 * gives a connection a record in the state's ring, and serve_transactions reads transaction names,
 * checks their order and calls sq_server_dispatch. Results steer that loop: OK advances the
 * record's protocol state, ABORT ends the connection, and another result keeps the state for the
 * next request. The ring is shared with the stop and the terminate functions and is guarded by the
 * state's mutex. Call create, serve and destroy in that order, and destroy even after a failed
 * create.
 */
#include "engine/sq_server.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "base/assertion.h"
#include "base/diagnost.h"
#include "base/errstack.h"
#include "base/miscsys.h"
#include "engine/sq_config.h"
#include "engine/sq_connection.h"
#include "engine/sq_misc.h"
#include "engine/sq_server_access.h"
#include "engine/sq_server_state.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_strathom.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_trans.h"
#include "engine/sq_trans_authenticate.h"
#include "engine/sq_trans_compress.h"
#include "engine/sq_trans_difference.h"
#include "engine/sq_trans_dump.h"
#include "engine/sq_trans_end.h"
#include "engine/sq_trans_failure.h"
#include "engine/sq_trans_hello.h"
#include "trans/sq_trans_compact.h"
#include "trans/sq_trans_delete.h"
#include "trans/sq_trans_flush.h"
#include "trans/sq_trans_liberate.h"
#include "trans/sq_trans_local_blob.h"
#include "trans/sq_trans_query.h"
#include "trans/sq_trans_report.h"
#include "trans/sq_trans_verify.h"
#include "trans/sq_trans_verify2.h"
#include "trans/sq_trans_verify_cluster.h"
#include "trans/sq_trans_store_parsed.h"
#include "trans/sq_trans_stream_server.h"
#include "trans/sq_trans_channels.h"
#include "trans/sq_trans_transaction.h"
#include "trans/sq_trans_write_file.h"
#include "engine/sq_trans_interactive.h"
#include "engine/sq_trans_open.h"
#include "engine/sq_trans_ping.h"
#include "engine/sq_trans_server_set.h"
#include "engine/sq_trans_status.h"
#include "engine/sq_trans_terminate.h"
#include "files/o_stream.h"
#include "handle/sq_handle.h"
#include "log/log.h"
#include "memory/mem_huge_pool.h"
#include "memory/mem_thin.h"
#include "memory/usebanks.h"
#include "net/clientsv.h"
#include "net/server.h"
#include "net/server_thread.h"
#include "net/tl_net_addr.h"
#include "net/tl_network_log.h"
#include "net/tl_socket.h"
#include "net/transact.h"
#include "platform/plat_file.h"
#include "qnp4/sq_qnp4_source.h"
#include "qnp4/sq_qnp4_target.h"
#include "handle/sq_session_handle.h"
#include "trans/sq_trans_remote_connect.h"
#include "trans/sq_trans_replicate.h"
#include "trans/sq_trans_replicate_blob_v2.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"
#include "threads/tl_mutex_hold.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "sq_server";

namespace {

constexpr const char *SERVER_NAME = "Strathom";

// ---- Set-up -------------------------------------------------------------------------

const char *text_or(const rope_t *rope, const char *fallback) {
    return rope != nullptr ? rope_get_string(rope) : fallback;
}

// A setting missing from the configuration leaves the target's text alone, so whatever
// server_create put there stays in force.
void copy_text(rope_t *into, const rope_t *from) {
    if (from != nullptr)
        rope_set_string(into, rope_get_string(from));
}

// Gives a new rope, or null when the path is missing, empty or turned down by
// sq_config_is_not_none. Null therefore means "no such file" to the code that uses the result.
rope_t *optional_file(const rope_t *value) {
    if (value == nullptr || rope_get_length(value) == 0 || !sq_config_is_not_none(rope_get_string(value)))
        return nullptr;
    return rope_create(rope_get_string(value));
}

// ---- Connections --------------------------------------------------------------------

bool allowed_while_terminating(uint32_t kind) {
    // Covers what a client needs to connect, ask for status, finish an open session and leave,
    // plus Terminate itself. sq_server_dispatch refuses a kind outside this list once termination
    // has begun.
    switch (kind) {
    case SQ_TRANS_HELLO:
    case SQ_TRANS_SELECT_SERVER:
    case SQ_TRANS_SELECT_DIFFERENCE:
    case SQ_TRANS_STATUS:
    case SQ_TRANS_TRANSACTION_START:
    case SQ_TRANS_TRANSACTION_FINISH:
    case SQ_TRANS_AUTHENTICATE:
    case SQ_TRANS_SELECT_COMPRESSION:
    case SQ_TRANS_END:
    case SQ_TRANS_TERMINATE:
        return true;
    default:
        return false;
    }
}

// The channels a kind's server half needs before it runs, its error channels
// included. The handshake and the smallest kinds name theirs, so that a client that
// agreed on few channels can still connect, ping and end; every other half's fixed
// channels lie below the count a connection starts with. StreamBLOB adapts to wider
// counts by itself, and the replication pair checks the count it needs itself.
uint32_t channels_needed(uint32_t kind) {
    switch (kind) {
    case SQ_TRANS_REPLICATE_BLOB:
    case SQ_TRANS_REPLICATE_BLOB_V2:
        return 1;
    case SQ_TRANS_PING:
    case SQ_TRANS_END:
        return 2;
    case SQ_TRANS_SELECT_SERVER:
    case SQ_TRANS_SELECT_COMPRESSION:
    case SQ_TRANS_SELECT_DIFFERENCE:
        return 3;
    case SQ_TRANS_AUTHENTICATE:
        // These are counts, not channel numbers. A client that agreed on 4 channels gets past the
        // compression choice, which needs 3, but is turned away here because 4 is less than 6.
        return 6;
    case SQ_TRANS_HELLO:
        return SQ_TRANS_HELLO_CHANNELS;
    default:
        return TRANSACT_DEFAULT_CHANNELS;
    }
}

// A client that agreed on fewer channels than the request needs sent a malformed
// request: reading or writing beyond them would end the server. The connection ends.
int32_t refuse_narrow(sq_connection_t *record, log_t *log, uint32_t kind) {
    char text[128];
    std::snprintf(text, sizeof text, "Too few transaction channels (%u) for %s.",
                  transact_get_channel_count(record->transaction), sq_server_transaction_display_name(kind));
    // The rows without error channels are exchanges the client does not end first:
    // waiting for its EOT could hang, so they are closed without a reply.
    if (sq_server_transaction_row(kind)->error_code_channel < 0) {
        log_printf(log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__, "%s", text);
        return SQ_SERVER_RESULT_ABORT;
    }
    // The client's side is taken in to its end before the reply goes out; only rows with error
    // channels get this far.
    tr_wait_end(record->transaction);
    return sq_trans_refuse_malformed(record->transaction, log, text);
}

// Answers `error` (freed here) for the record's current kind and gives `result`, or
// SQ_SERVER_RESULT_ABORT when the reply itself failed.
int32_t refuse(sq_connection_t *record, log_t *log, errstack_t *error, int32_t result) {
    const int32_t sent = sq_server_send_error(record->transaction, log, static_cast<uint32_t>(record->kind.load()), error);
    es_destroy(error);
    // `result` is what the caller wants after a delivered reply. A request out of order passes
    // FAILED, so the loop goes on to the next name; a refusal during termination passes ABORT, so
    // the connection ends although the client was answered.
    return sent == SQ_SERVER_RESULT_OK ? result : SQ_SERVER_RESULT_ABORT;
}

// The rows whose server halves this server does not offer yet: after the client's
// EOT, code 7 on the row's error channels; the state is kept. The QNP4 rows have
// no error channels: "Cancelled", and the exchange ends.
int32_t unavailable(sq_connection_t *record, log_t *log) {
    const auto kind = static_cast<uint32_t>(record->kind.load());
    errstack_t *error = es_create(SQ_ERROR_UNSUPPORTED, "Strathom feature is not supported.");
    es_push(error, "Transaction \"%s\" is not available on this server.", sq_server_transaction_display_name(kind));
    if (kind == SQ_TRANS_QNP4_SERVER || kind == SQ_TRANS_QNP4_SOURCE) {
        (void)sq_server_send_error(record->transaction, log, kind, error);
        es_destroy(error);
        return SQ_SERVER_RESULT_ABORT;
    }
    // FAILED keeps the connection, so the client's request has to be consumed to its end first;
    // what is left of it must not be in the way of the next transaction.
    tr_wait_end(record->transaction);
    return refuse(record, log, error, SQ_SERVER_RESULT_FAILED);
}

// Carries close_store's arguments through the single `void *` that sq_trans_close_server passes
// on. It lives on sq_server_dispatch's stack and borrows its three pointers, so it is valid only
// during that call.
struct CloseCall {
    sq_connection_t *record;
    sq_server_state_t *state;
    log_t *log;
};

// A connection's close ends its own use of the store. While other connections hold the
// store it stays open for them: their use is no reason to fail this one's close.
errstack_t *close_store(void *context) {
    auto *call = static_cast<CloseCall *>(context);
    errstack_t *error = sq_server_access_close_store(call->state->access, call->record->transaction, call->record->server);
    // Busy is forgiven only when this connection has no session of its own. With one open, the
    // error goes back to the client, because then the connection itself is still using the store.
    if (error != nullptr && es_get_code(error) == SQ_ERROR_BUSY && call->record->session == nullptr) {
        log_printf(call->log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "%s Left open for them.",
                   es_text(error, ES_STYLE_ONE_LINE));
        es_destroy(error);
        error = nullptr;
    }
    // Cleared after a real close and after a forgiven busy one. A reported error leaves the
    // reference set, so the record still names the store that was not closed.
    if (error == nullptr)
        call->record->store = nullptr;
    return error;
}

// The flag is a plain byte in the state, so it is reached through atomic_ref: connections read it
// while end_idle_connections may be writing it.
bool stopping(sq_server_state_t *state) { return std::atomic_ref<uint8_t>(state->stopping).load() != 0; }

// Reads the next transaction name (at most 255 bytes) into `name`; false, without
// waiting, once the server stops and no session is open: a connection between requests
// holds nothing a client was promised. One with a session open may be sending its next
// request at once: the stop ends it only once it has waited a while
// (`end_idle_connections`).
bool read_name(sq_server_state_t *state, sq_connection_t *record, char *name) {
    // Published before the stop is looked at: a stop that begins meanwhile finds the
    // connection idle and ends it.
    record->idle_in_session.store(record->session != nullptr);
    record->idle_since_ms.store(datetime_clock_ms());
    // Stored last on purpose. A kind of IDLE is what makes end_idle_connections look at the two
    // idle fields; if it were visible earlier, the stop could judge this connection by the
    // timestamp of a previous wait and end it at once.
    record->kind.store(static_cast<int32_t>(SQ_TRANS_IDLE));
    if (stopping(state) && record->session == nullptr)
        return false;
    transact_touch(record->transaction);
    // Channel 0 must be complete before the read below, which takes only what has already arrived
    // and could otherwise return part of a name.
    tr_wait_channel_end(record->transaction, 0);
    const uint64_t length = transact_read_available(record->transaction, 0, name, SQ_SERVER_NAME_MAX);
    // The caller's buffer has SQ_SERVER_NAME_MAX + 1 bytes. A name of the full 255 bytes puts the
    // terminator at index 255, the last one.
    name[length] = '\0';
    return true;
}

// The server's stop: a connection that waits for its next request has its socket shut
// down, so that it ends now rather than at its deadline (its session, if any, ends as a
// finish would). One with a session open is ended once it has waited
// SQ_SERVER_IDLE_IN_SESSION_MS, which a client in the middle of its work does not; the
// stop looks again for at most SQ_SERVER_STOP_IDLE_WAIT_MS. A connection in the middle
// of a request keeps its deadline.
void end_idle_connections(server_t *server) {
    auto *state = static_cast<sq_server_state_t *>(server->user_data);
    // Raised before the ring is walked, while read_name publishes its idle state before it reads
    // the flag. Whichever comes first, one side sees the other: the walk finds the idle record or
    // the connection finds the flag.
    std::atomic_ref<uint8_t>(state->stopping).store(1);
    const uint64_t start = datetime_clock_ms();
    for (;;) {
        bool waiting = false;
        // One clock reading serves the whole pass, so the records and the overall limit are judged
        // by the same moment.
        const uint64_t now = datetime_clock_ms();
        {
            // The hold has its own scope so that the mutex is free during the sleep below and
            // connections can unlink themselves. While it is held, no record in the ring can be
            // destroyed, because sq_server_connection_loop unlinks under the same mutex first.
            tl_mutex_hold hold(state->mutex);
            // The ring's head is a bare link inside the state, not a record, so the walk starts
            // behind it and ends on coming back to it.
            for (link_t *node = state->connections.next; node != &state->connections; node = node->next) {
                sq_connection_t *record = sq_connection_of_node(node);
                // Passes over connections that are busy with a request and those already shut down
                // in an earlier pass.
                if (record->kind.load() != static_cast<int32_t>(SQ_TRANS_IDLE) || record->ended_idle.load())
                    continue;
                const uint64_t since = record->idle_since_ms.load();
                // A session idle since 5000 is spared while `now` is below 5000 plus the limit; at
                // exactly that sum the test fails and the connection is ended. One spared record
                // is enough to ask for another pass.
                if (record->idle_in_session.load() && now < since + SQ_SERVER_IDLE_IN_SESSION_MS) {
                    waiting = true;
                    continue;
                }
                // Set before the shutdown, which wakes the connection's own thread with an error.
                // That thread reads this flag to tell an ordered stop from a lost client; set
                // afterwards, it could come too late and a false failure would be logged.
                record->ended_idle.store(true);
                (void)tl_socket_shutdown(transact_get_connection(record->transaction)->socket, 2);
            }
        }
        // Another pass is needed only for sessions still within their grace time. Because `now`
        // dates from the start of the pass, the stop can exceed its limit by about one 50 ms sleep
        // and one walk.
        if (!waiting || now >= start + SQ_SERVER_STOP_IDLE_WAIT_MS)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Takes over `error`: it is logged and freed, so the caller must not touch it again.
void log_and_drop(log_t *log, errstack_t *error) {
    sq_trans_log_error(log, error);
    es_destroy(error);
}

// Releases what the connection holds, whatever the road. `broken`: the connection
// failed, so a transaction log still set is destroyed too.
void release(sq_server_state_t *state, sq_connection_t *record, bool broken, log_t *log) {
    record->kind.store(static_cast<int32_t>(SQ_TRANS_IDLE));
    transact_touch(record->transaction);
    // A session left open goes with its store reference, before the virtual server;
    // the remote connection first, since it may hold a session of its own there.
    sq_trans_remote_connect_drop(&record->remote);
    sq_trans_transaction_drop_session(log, state->access, record->server, &record->session);
    // Null when no virtual server was selected. Dropping the session above still needs this
    // pointer, so it is given back and cleared only now.
    if (record->server != nullptr) {
        sq_config_disconnect(state->config, record->server);
        record->server = nullptr;
    }
    // A server half that throws skips the clean-up in serve_transactions and leaves its child log
    // set. On the regular road that log is already destroyed and the field null.
    if (broken && record->transaction_log != nullptr) {
        log_destroy_child(record->transaction_log);
        record->transaction_log = nullptr;
    }
    // Runs on both roads, even when the connection failed before it was registered or when
    // registering gave an error, so it has to accept a record that was not registered.
    sq_connection_observe_deregister(record);
}

// A client of a thread record that has not logged in: its failures are churn.
bool anonymous(server_thread_arg_t *thread) { return server_thread_is_anonymous(thread); }

// Steps 4 to 9 of the loop; returns the connection's result.
int32_t serve_transactions(server_t *server, sq_server_state_t *state, sq_connection_t *record, log_t *log,
                           server_thread_arg_t *thread) {
    int32_t result = SQ_SERVER_RESULT_ABORT;
    for (;;) {
        char name[SQ_SERVER_NAME_MAX + 1];
        // A stop between requests is an orderly end: OK here keeps the caller from logging an
        // aborted connection.
        if (!read_name(state, record, name))
            return SQ_SERVER_RESULT_OK;
        const uint32_t kind = sq_server_transaction_from_wire_name(name);
        // Replaces IDLE, so from here on the stop leaves this connection alone. The dispatch and
        // the refusal helpers take the kind from the record, not from an argument, so it must be
        // set before they are called.
        record->kind.store(static_cast<int32_t>(kind));
        // An unknown name ends the connection without a reply. The severe line is kept for clients
        // that have logged in and does not contain the name; the name itself goes out at debug
        // level only.
        if (kind == SQ_TRANS_UNKNOWN) {
            if (!anonymous(thread))
                log_printf(log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__, "Unknown transaction.");
            log_printf(log, LOG_LEVEL_DEBUG, __FILE__, "", __LINE__, "Unable to resolve transaction \"%s\".", name);
            return SQ_SERVER_RESULT_ABORT;
        }
        if (!sq_server_transaction_allowed(kind, record->state)) {
            errstack_t *error = es_create(SQ_ERROR_SESSION,
                                          "Invalid transaction order, \"%s\" cannot be called in this sequence.", name);
            if (sq_server_transaction_row(kind)->error_code_channel < 0) {
                // Authenticate cannot be answered; the QNP4 kinds get "Cancelled". Their
                // exchanges cannot be resumed after a refusal: the connection ends.
                sq_trans_log_error(log, error);
                if (kind != SQ_TRANS_AUTHENTICATE)
                    (void)sq_server_send_error(record->transaction, log, kind, error);
                es_destroy(error);
                return SQ_SERVER_RESULT_ABORT;
            }
            // A delivered refusal leaves record->state as it was, and the client may go on with a
            // transaction that is permitted there. `error` is used up by the call.
            if (refuse(record, log, error, SQ_SERVER_RESULT_FAILED) == SQ_SERVER_RESULT_ABORT)
                return SQ_SERVER_RESULT_ABORT;
            continue;
        }
        // Worked out from the state in which the request was admitted, but stored only after the
        // half has succeeded.
        const uint32_t next = sq_server_transaction_next_state(kind, record->state);
        const char *display = sq_server_transaction_display_name(kind);
        // Kept in the record and not in a local, so that release can still find and destroy it
        // when the half leaves by an exception.
        record->transaction_log = log_create_child(log, "(%s)", display);
        tl_network_log_line(record->transaction_log, LOG_LEVEL_DEBUG, "Start transaction '%s'.", display);
        result = sq_server_dispatch(record->transaction_log, server, state, record);
        tl_network_log_line(record->transaction_log, LOG_LEVEL_DEBUG, "End transaction '%s'.", display);
        log_destroy_child(record->transaction_log);
        record->transaction_log = nullptr;
        if (result == SQ_SERVER_RESULT_ABORT)
            return result;
        // A failed transaction changes nothing in the protocol state. For Authenticate this also
        // means that server_client_authenticated is not reached, so a failed login does not count
        // as one.
        if (result != SQ_SERVER_RESULT_OK)
            continue;
        if (kind == SQ_TRANS_AUTHENTICATE)
            server_client_authenticated(transact_get_connection(record->transaction), thread);
        record->state = next;
        // The regular way out of the loop: a transaction that succeeded led to the final state,
        // and the result is OK.
        if (next == SQ_STATE_ENDED)
            return result;
    }
}

// Asking for the write error hands over an error stack that must be freed, even though only its
// presence matters here.
bool has_write_error(cs_t *connection) {
    errstack_t *error = cs_get_write_error(connection);
    if (error == nullptr)
        return false;
    es_destroy(error);
    return true;
}

// Takes over `error` and ignores null, so a getter's result can be passed straight in. `format`
// must hold exactly one %s, which receives the error as one line.
void log_connection_error(log_t *log, const char *format, errstack_t *error) {
    if (error == nullptr)
        return;
    char text[ES_TEXT_SIZE];
    uwide length = 0;
    es_format(error, text, sizeof text, &length, ES_STYLE_ONE_LINE);
    log_printf(log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__, format, text);
    es_destroy(error);
}

}  // namespace

// ---- Running ---------------------------------------------------------------------------

const sq_handle_local_engine_t *sq_server_store_engine() { return &SQ_HANDLE_STRATHOM_ENGINE; }

// Sets `*out` before the steps that can give an error, so the caller owns a server to destroy
// whatever is returned. An error comes from attaching the log file or from sizing the huge page
// pool; by then the frame is fully set up. The configuration is passed on to the state as a
// pointer, and the dispatch reads it there while serving, so keep it alive until the server is
// destroyed.
errstack_t *sq_server_create(o_stream_t *initerr, dg_tuple_t *diag, o_stream_t *log_stream, sq_config *config,
                             sq_server_t **out) {
    auto *server = static_cast<sq_server_t *>(mem_alloc(sizeof(sq_server_t)));
    *out = server;
    server->started = false;
    // The two `own_` fields are set only for objects created here. Null marks one the caller
    // supplied, which sq_server_destroy must leave alone.
    server->own_initerr = initerr == nullptr ? o_stream_create() : nullptr;
    server->own_diag = diag == nullptr ? dg_create() : nullptr;
    if (initerr == nullptr)
        initerr = server->own_initerr;
    if (diag == nullptr)
        diag = server->own_diag;
    server->frame = server_create();
    // Construction follows the dependencies: the log is built on `diag`, the state takes the log,
    // and the frame is then given both. sq_server_destroy goes the opposite way.
    server->log = log_create(diag, SERVER_NAME, log_stream);
    server->state = sq_server_state_create(config, server->log);
    server_t *frame = server->frame;
    frame->log = server->log;
    rope_set_string(frame->name, SERVER_NAME);
    frame->background = ms_has_tcb_privilege() ? 1 : 0;
    frame->initerr = initerr;
    frame->diag = diag;
    copy_text(frame->listen_ip, config->listen_ip);
    copy_text(frame->server_ip, config->server_ip);
    copy_text(frame->client_ip, config->client_ip);
    frame->port = config->port_number;
    frame->port_timeout = config->port_retry_timeout_number;
    frame->max_clients.store(config->max_clients_number);
    // A configured 0 stands for "no limit" and is translated, so the frame does not receive a
    // literal limit of zero.
    frame->max_memory = config->memory_limit_number == 0 ? SERVER_NO_MEMORY_LIMIT : config->memory_limit_number;
    copy_text(frame->server_dir, config->server_dir);
    frame->accept_timeout_ms = config->timeout_number;
    frame->hard_timeout_s = config->hard_termination_timeout_number;
    frame->superuser = config->needs_super_flag ? 1 : 0;
    copy_text(frame->user, config->user);
    copy_text(frame->group, config->group);
    log_set_facility_level(server->log, LOG_FACILITY_FILE, config->log_file_level);
    log_set_facility_level(server->log, LOG_FACILITY_STREAM, config->log_stream_level);
    log_set_facility_level(server->log, LOG_FACILITY_EVENTLOG, config->log_system_level);
    tl_network_log_set_level(static_cast<log_level>(config->network_log_level));
    errstack_t *error = nullptr;
    frame->log_file = optional_file(config->log_file);
    // A log file that cannot be attached does not cut the set-up short. The error is held back
    // while the remaining fields are filled in, and is returned at the end.
    if (frame->log_file != nullptr)
        error = log_attach_file(server->log, rope_get_string(frame->log_file));
    frame->pid_file = optional_file(config->pid_file);
    frame->connection_fn = sq_server_connection_loop;
    frame->memory_limit_fn = sq_server_set_memory_limit;
    frame->client_limit_fn = sq_server_client_limit_reply;
    frame->periodic_fn = nullptr;
    frame->stopping_fn = end_idle_connections;
    // The callbacks have no other way to reach the state: sq_server_connection_loop and
    // end_idle_connections cast this pointer back to sq_server_state_t, so it must not be given
    // another type.
    frame->user_data = server->state;
    frame->require_authentication = true;
    // Skipped after a log file error, so that the first error is the one returned and is not
    // overwritten. A configured 0 leaves the pool's size alone.
    if (error == nullptr && config->huge_page_memory_limit_number != 0)
        error = mem_huge_pool_set_size(config->huge_page_memory_limit_number);
    return error;
}

errstack_t *sq_server_serve(sq_server_t *server) {
    char version[SQ_MISC_VERSION_TEXT_SIZE];
    sq_misc_version_text(version);
    log_printf(server->log, LOG_LEVEL_NOTICE, __FILE__, "", __LINE__, "%s %s", SERVER_NAME, version);
    server_log_start(server->frame);
    log_flush(server->log);
    // Set once the start line is logged and before server_start, so that sq_server_destroy writes
    // the matching stop line even when starting fails.
    server->started = true;
    // Occupies the calling thread for as long as the server runs; sq_server_run relies on this
    // when it destroys the server directly afterwards.
    return server_start(server->frame);
}

// Logs and counts, but refuses nothing. An exposed configuration file together with one virtual
// server that has both blanks in a credential and an exposed store directory gives 3.
uint32_t sq_server_warn_config(sq_server_t *server, const sq_config *config, const char *config_path) {
    uint32_t warnings = 0;
    // Group and others may read (or, for a directory, enter) the path.
    auto exposed = [](const char *path, uint32_t *permissions) {
        plat_file_status_t status{};
        // A null path, or one whose status cannot be read, counts as not exposed and leaves
        // `*permissions` unchanged.
        if (path == nullptr || plat_file_stat(path, &status) != PLAT_FILE_STAT_OK)
            return false;
        *permissions = status.permissions & 0777;
        // Octal 0044 picks the read bits of group and others; a directory adds their execute bits,
        // giving 0055. A file of mode 640 leaves 0040 and is reported, one of mode 600 leaves 0. A
        // directory of mode 711 leaves 0011 and is reported, one of mode 700 is not.
        return (status.permissions & (status.is_directory ? 0055u : 0044u)) != 0;
    };
    uint32_t permissions = 0;
    if (exposed(config_path, &permissions)) {
        log_printf(server->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "The server configuration \"%s\" can be read by other users (mode %03o), and it holds the "
                   "passwords of the virtual servers: make it private (mode 600).",
                   config_path, permissions);
        ++warnings;
    }
    for (const sq_virtual_server *virtual_server = config->servers; virtual_server != nullptr;
         virtual_server = virtual_server->next) {
        // Comes before the directory test, whose `continue` statements would otherwise skip it for
        // servers without a store directory or with a private one.
        if (virtual_server->security_blanks_removed) {
            log_printf(server->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "The Security value of virtual server \"%s\" has blanks inside a credential: they were "
                       "removed, so clients must give the password without them.",
                       rope_get_string(virtual_server->id));
            ++warnings;
        }
        if (virtual_server->sqrootdir == nullptr)
            continue;
        const char *root = rope_get_string(virtual_server->sqrootdir);
        if (!exposed(root, &permissions))
            continue;
        log_printf(server->log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                   "The store directory \"%s\" of virtual server \"%s\" can be read by other users (mode %03o), "
                   "and it holds the stored data: make it private (mode 700).",
                   root, rope_get_string(virtual_server->id), permissions);
        ++warnings;
    }
    return warnings;
}

void sq_server_destroy(sq_server_t *server) {
    // Stores are closed first, while the frame, the state and the log they may need still exist.
    // The log goes after the frame and the state, which both hold it, and the owned diagnostics
    // last, since the log was built on them. Serving must be over before this is called.
    sq_server_access_close_all(server->state->access);
    if (server->started)
        server_log_stop(server->frame);
    server_destroy(server->frame);
    sq_server_state_destroy(server->state);
    log_destroy(server->log);
    if (server->own_initerr != nullptr)
        o_stream_destroy(server->own_initerr);
    if (server->own_diag != nullptr)
        dg_destroy(server->own_diag);
    mem_free(server);
}

// Covers the whole life of a server in one blocking call. The caller gets no handle, so anyone who
// needs sq_server_stop or the bound port has to use the separate functions.
errstack_t *sq_server_run(o_stream_t *initerr, dg_tuple_t *diag, o_stream_t *log_stream, sq_config *config) {
    sq_server_t *server = nullptr;
    errstack_t *error = sq_server_create(initerr, diag, log_stream, config, &server);
    if (error == nullptr)
        error = sq_server_serve(server);
    sq_server_destroy(server);
    return error;
}

// Meant for a thread other than the one inside sq_server_serve, which is occupied until the server
// ends.
void sq_server_stop(sq_server_t *server) { server_stop(server->frame); }

uint16_t sq_server_get_port(const sq_server_t *server) { return server_get_bound_port(server->frame); }

// ---- Connections ------------------------------------------------------------------------

void sq_server_connection_loop(server_t *server, cs_t *connection, log_t *log, server_thread_arg_t *thread) {
    auto *state = static_cast<sq_server_state_t *>(server->user_data);
    bool exception = false;
    // Only a successful opening exchange gets a record and enters the transaction loop. Otherwise
    // control drops to the closing bookkeeping at the end, which does not use a record.
    if (sq_trans_interactive_session(connection, log) == SQ_SERVER_RESULT_OK) {
        sq_connection_t *record = sq_connection_create(connection);
        int32_t result = SQ_SERVER_RESULT_ABORT;
        {
            // From here other threads can find the record, so it has to be complete before it is
            // linked. Inserting before the head appends it at the ring's end.
            tl_mutex_hold hold(state->mutex);
            link_insert_before(&state->connections, &record->node);
        }
        try {
            // An error the transaction already carries is turned into the exception that later
            // failures raise, so both take the same clean-up road.
            if (transact_has_error(record->transaction))
                throw tl::TransactError();
            // Failing to register is logged and no more: the connection is served without its
            // observations.
            if (errstack_t *error = sq_connection_observe_register(record)) {
                log_printf_error_stack(log, LOG_LEVEL_ERROR, error, __FILE__, "", __LINE__, "%s", "Error registering the connection observations.");
                es_destroy(error);
            }
            result = serve_transactions(server, state, record, log, thread);
            // Inside the try as well, so a TransactError raised here leads to a second release in
            // the handler. Steps there clear what they give back, and a new step must likewise
            // bear being repeated.
            release(state, record, false, log);
        } catch (const tl::TransactError &) {
            exception = true;
            errstack_t *error = sq_trans_exception_error(record->transaction);
            // A connection the stop ended between requests lost nothing: no error.
            if (record->ended_idle.load()) {
                result = SQ_SERVER_RESULT_OK;
                es_destroy(error);
            } else if (anonymous(thread))
                es_destroy(error);
            else
                log_and_drop(log, error);
            release(state, record, true, log);
        }
        // When serve_transactions threw, `result` still has its initial ABORT, so a broken
        // connection is reported here too. The handler has changed it to OK if the stop ended the
        // connection.
        if (result == SQ_SERVER_RESULT_ABORT && !anonymous(thread))
            log_printf(log, LOG_LEVEL_SEVERE, __FILE__, "", __LINE__, "The connection was aborted.");
        {
            // The record leaves the ring under the mutex and is destroyed only afterwards. Code
            // that walks the ring touches records only while holding the mutex, so it cannot be
            // left with a freed one.
            tl_mutex_hold hold(state->mutex);
            link_remove(&record->node);
        }
        sq_connection_destroy(record);
    }
    if (anonymous(thread)) {
        // Connections that never logged in are counted for the periodic summary, not
        // logged one by one.
        server_thread_count_ended(thread, exception || cs_has_read_error(connection) || has_write_error(connection));
        return;
    }
    // After an exception the handler has already dealt with the cause, so the socket's own errors
    // are fetched and logged only on the regular road.
    if (!exception) {
        log_connection_error(log, "Error reading connection to client (cs_read_error). %s", cs_get_read_error(connection));
        log_connection_error(log, "Error writing connection to client (cs_write_error). %s",
                             cs_get_write_error(connection));
    }
    log_flush(log);
    tl_network_log_line(log, LOG_LEVEL_INFORMATION, "Disconnected.");
}

// Runs the server half for record->kind and returns its result to serve_transactions. Halves that
// set the connection up receive addresses of the record's fields, and later ones receive the
// values: TransactionStart is given &record->session, and DeleteBLOB is then handed that session.
// The order check must have been made before the call, as nothing here repeats it.
int32_t sq_server_dispatch(log_t *log, server_t *server, sq_server_state_t *state, sq_connection_t *record) {
    sq_connection_check(record);
    transact_t *transaction = record->transaction;
    transact_touch(transaction);
    const auto kind = static_cast<uint32_t>(record->kind.load());
    TL_ASSERT(kind != SQ_SERVER_TRANSACTION_COUNT, "SQ_SERVER_TRANSACTION_COUNT should not be used.");
    const sq_server_transaction_t *row = sq_server_transaction_row(kind);
    // Must be the first of the gates. The refusals below write to the row's error channels, which
    // a connection with too few channels may not have; refuse_narrow answers without relying on
    // them.
    if (transact_get_channel_count(transaction) < channels_needed(kind))
        return refuse_narrow(record, log, kind);
    if (row->local_only != 0)
        if (errstack_t *error = sq_server_check_local(transaction, row->display_name))
            return refuse(record, log, error, SQ_SERVER_RESULT_ABORT);
    // The client is told why before ABORT ends the connection. A session still open is then closed
    // by release.
    if (ms_is_terminating() && !allowed_while_terminating(kind)) {
        errstack_t *error = es_create(SQ_ERROR_CANCELLED, "Cannot process request, %s Terminating",
                                      ms_is_hard_terminating() ? "Hard" : "Soft");
        return refuse(record, log, error, SQ_SERVER_RESULT_ABORT);
    }
    // Null until SelectServer has filled in record->server. The cases below dereference it without
    // a test and depend on the order check to keep them from running earlier.
    const sq_virtual_server *vserver = record->server;
    switch (kind) {
    case SQ_TRANS_HELLO:
        // Relaxed ordering is enough, because the mask is a single word that is read by itself and
        // no other data is published through it.
        return sq_trans_hello_server_withholding(
            transaction, log, std::atomic_ref<uint32_t>(state->withheld_features).load(std::memory_order_relaxed));
    case SQ_TRANS_SELECT_SERVER:
        return sq_trans_select_server_server(transaction, log, state->config, &record->server);
    case SQ_TRANS_AUTHENTICATE:
        return sq_trans_authenticate_server(transaction, log, vserver->security_list);
    case SQ_TRANS_SELECT_COMPRESSION:
        return sq_trans_select_compression_server(transaction, log, text_or(vserver->compression, ""),
                                                  &record->compression);
    case SQ_TRANS_SELECT_DIFFERENCE:
        return sq_trans_select_difference_server(transaction, log, rope_get_string(state->differencing),
                                                 &record->differencing);
    case SQ_TRANS_OPEN:
        return sq_trans_open_server(transaction, log, vserver, state, &record->store);
    // The transaction half handles the exchange and is given close_store as a function to call, so
    // the rule about busy stores stays in this file.
    case SQ_TRANS_CLOSE: {
        CloseCall call{record, state, log};
        return sq_trans_close_server(transaction, log, close_store, &call);
    }
    case SQ_TRANS_PING:
        return sq_trans_ping_server(transaction, log);
    case SQ_TRANS_TRANSACTION_START:
        return sq_trans_transaction_start_server(transaction, log, state->access, vserver, &record->store,
                                                 &record->session);
    case SQ_TRANS_TRANSACTION_FINISH:
        return sq_trans_transaction_finish_server(transaction, log, state->access, vserver, &record->session);
    case SQ_TRANS_END:
        return sq_trans_end_server(transaction, log);
    case SQ_TRANS_STATUS:
        return sq_trans_status_server(state, transaction, log, vserver);
    case SQ_TRANS_SET_SETTINGS:
        return sq_trans_set_settings_server(transaction, log, record->session);
    case SQ_TRANS_SERVER_SET:
        return sq_trans_server_set_server(transaction, server, record->server, log);
    case SQ_TRANS_SERVER_GET:
        return sq_trans_server_get_server(transaction, server, state, log);
    case SQ_TRANS_SERVER_REOPEN_LOGS:
        return sq_trans_server_reopen_logs_server(transaction, server, log);
    case SQ_TRANS_DEFRAG:
        return sq_trans_defrag_server(transaction, log, record->session);
    case SQ_TRANS_FAILURE_SET:
        return sq_trans_failure_set_server(transaction, log);
    case SQ_TRANS_FAILURE_UNSET:
        return sq_trans_failure_unset_server(transaction, log);
    case SQ_TRANS_TERMINATE:
        return sq_trans_terminate_server(state, transaction, log);
    case SQ_TRANS_DELETE_BLOB:
        return sq_trans_delete_blob_server(transaction, log, record->session);
    case SQ_TRANS_FLUSH:
        return sq_trans_flush_server(transaction, log, record->session);
    case SQ_TRANS_LIBERATE:
        return sq_trans_liberate_server(transaction, log, record->session);
    case SQ_TRANS_COMPACT:
        return sq_trans_compact_server(transaction, log, record->session);
    case SQ_TRANS_QUERY_ALL_BLOBS:
        return sq_trans_query_all_blobs_server(transaction, log, record->session);
    case SQ_TRANS_QUERY_BLOB:
        return sq_trans_query_blob_server(transaction, log, record->session);
    case SQ_TRANS_QUERY_BLOB_LENGTH:
        return sq_trans_query_blob_length_server(transaction, log, record->session);
    case SQ_TRANS_STREAM_BLOB:
        return sq_trans_stream_blob_server(transaction, log, record->session, state->access, state->config,
                                           record->compression);
    case SQ_TRANS_STORE_PARSED_TAG:
        return sq_trans_store_parsed_tag_server(transaction, log, record->session);
    case SQ_TRANS_WRITE_FILE:
        return sq_trans_write_file_server(transaction, log, vserver->file_write_root, record->compression,
                                          vserver->sqrootdir);
    case SQ_TRANS_STORE_LOCAL_BLOB:
    case SQ_TRANS_RETRIEVE_LOCAL_BLOB:
        // The colocated pair names files on the server's machine: its own host only.
        if (errstack_t *error = sq_server_check_colocated(transaction, row->display_name))
            return refuse(record, log, error, SQ_SERVER_RESULT_ABORT);
        return kind == SQ_TRANS_STORE_LOCAL_BLOB
                   ? sq_trans_store_local_blob_server(transaction, log, record->session, vserver)
                   : sq_trans_retrieve_local_blob_server(transaction, log, record->session, vserver);
    // Both kinds share one server half; the last argument tells it which was asked for.
    case SQ_TRANS_REPORT:
    case SQ_TRANS_REPORT_SET:
        return sq_trans_report_server(transaction, log, record->session, sq_server_get_start_time(state),
                                      kind == SQ_TRANS_REPORT_SET);
    case SQ_TRANS_BLOB_REPORT:
        return sq_trans_blob_report_server(transaction, log, record->session);
    case SQ_TRANS_CONNECTIONS_REPORT:
        return sq_trans_connections_report_server(transaction, log, state->config);
    case SQ_TRANS_DUMP:
        return sq_trans_dump_server(transaction, log, record->session);
    case SQ_TRANS_VERIFY:
        return sq_trans_verify_server(transaction, log, record->session);
    case SQ_TRANS_VERIFY2:
        return sq_trans_verify2_server(transaction, log, record->session);
    case SQ_TRANS_VERIFY_BLOB:
        return sq_trans_verify_blob_server(transaction, log, record->session);
    case SQ_TRANS_VERIFY_CLUSTER:
        return sq_trans_verify_cluster_server(transaction, log, record->session);
    case SQ_TRANS_REMOTE_CONNECT:
        // The remote connection is opened with the settings of the local session if there is one;
        // null says that no session is open.
        return sq_trans_remote_connect_server(transaction, state->config->timeout_number, log, vserver, state->config,
                                              record->session != nullptr
                                                  ? sq_session_handle_get_settings(record->session)
                                                  : nullptr,
                                              &record->remote);
    case SQ_TRANS_REMOTE_DISCONNECT:
        // Connect and Disconnect take the address of record->remote because they may change it.
        // The halves that follow take the pointer's value and only work with the connection it
        // names.
        return sq_trans_remote_disconnect_server(transaction, log, &record->remote);
    case SQ_TRANS_OPEN_REMOTE_SESSION:
        return sq_trans_open_remote_session_server(transaction, log, record->remote);
    case SQ_TRANS_CLOSE_REMOTE_SESSION:
        return sq_trans_close_remote_session_server(transaction, log, record->remote);
    case SQ_TRANS_REPLICATE_BLOB:
        return sq_trans_replicate_blob_server(transaction, log, record->session, record->remote);
    case SQ_TRANS_REPLICATE_BLOB_V2:
        return sq_trans_replicate_blob_v2_server(transaction, log, record->session, vserver, record->remote);
    case SQ_TRANS_QNP4_SERVER:
        return sq_trans_qnp4_target_server(record->session, transaction, log);
    case SQ_TRANS_QNP4_SOURCE:
        return sq_trans_qnp4_source_server(record->session, transaction, log);
    // Kinds without an exchange to run: the connection ends and no reply is sent. Unknown is
    // already turned away in serve_transactions.
    case SQ_TRANS_UNKNOWN:
    case SQ_TRANS_IDLE:
    case SQ_TRANS_MUNGE:
    case SQ_TRANS_TUNNEL:
        return SQ_SERVER_RESULT_ABORT;
    default:
        // A kind with no case above is answered as unsupported. A new server half needs its case
        // in this switch, an entry in channels_needed if the default count does not fit, and one
        // in allowed_while_terminating if it must work during termination.
        return unavailable(record, log);
    }
}

namespace {

// Null means allowed; an error belongs to the caller. A client on the server's own machine is
// recognised by its address being equal to the one at the server's end of the same connection.
errstack_t *check_same_host(transact_t *transaction, const char *display_name, bool any_loopback) {
    cs_t *connection = transact_get_connection(transaction);
    const tl_net_addr_t *peer_address = cs_get_peer_address(connection);
    const tl_net_addr_t *local_address = cs_get_local_address(connection);
    if (tl_net_addr_equal(peer_address, local_address))
        return nullptr;
    // Both ends must be loopback addresses, but they may differ. Without `any_loopback`, such a
    // pair is rejected when the two are not equal.
    if (any_loopback && tl_net_addr_is_loopback(peer_address) && tl_net_addr_is_loopback(local_address))
        return nullptr;
    rope_t *peer = rope_create("Unknown");
    // The name serves only the message, so a failed lookup is dropped and does not replace the
    // error being built.
    if (errstack_t *unnamed = tl_net_addr_to_text(cs_get_peer_address(connection), TL_NET_ADDR_NAME, peer))
        es_destroy(unnamed);
    errstack_t *error = es_create(SQ_ERROR_CONNECTION_REJECTED, "Transaction %s from %s is not allowed.", display_name,
                                  rope_get_string(peer));
    rope_destroy(peer);
    return error;
}

}  // namespace

// The strict form, for rows marked local_only: two different loopback addresses do not pass.
errstack_t *sq_server_check_local(transact_t *transaction, const char *display_name) {
    return check_same_host(transaction, display_name, false);
}

// The wider form, for the local BLOB pair, accepts two loopback addresses that differ.
errstack_t *sq_server_check_colocated(transact_t *transaction, const char *display_name) {
    return check_same_host(transaction, display_name, true);
}

// Borrows `error`, which the caller still has to free. For the QNP4 kinds a failed write is logged
// but OK is returned all the same, so callers have to end those connections themselves;
// unavailable and serve_transactions do so by returning ABORT.
int32_t sq_server_send_error(transact_t *transaction, log_t *log, uint32_t kind, const errstack_t *error) {
    if (kind == SQ_TRANS_QNP4_SERVER || kind == SQ_TRANS_QNP4_SOURCE) {
        if (errstack_t *failed = transact_write_string_end(transaction, 0, "Cancelled"))
            log_and_drop(log, failed);
        return SQ_SERVER_RESULT_OK;
    }
    // Callers must sort Authenticate out beforehand, as serve_transactions does when it finds a
    // row without error channels.
    TL_ASSERT(kind != SQ_TRANS_AUTHENTICATE, "Authenticate has no error channels.");
    return sq_server_send_error_channels(transaction, log, error, kind);
}

// Sends the reply and completes the exchange: this side's end, the wait for the client's end, then
// the finish. After OK the connection is ready for another transaction name; ABORT means it can no
// longer be used.
int32_t sq_server_send_error_channels(transact_t *transaction, log_t *log, const errstack_t *error, uint32_t kind) {
    const sq_server_transaction_t *row = sq_server_transaction_row(kind);
    TL_ASSERT(row->error_code_channel >= 0, "Transaction kind has no error channels.");
    // sq_trans_log_error takes a stack that is not const, while the caller's is const, hence the
    // copy for logging. The reply below uses the original.
    errstack_t *copy = es_copy(error);
    sq_trans_log_error(log, copy);
    es_destroy(copy);
    const auto code_channel = static_cast<uint32_t>(row->error_code_channel);
    // Equal channel numbers select the packed form: a row with 1 and 1 sends code and text
    // together on channel 1, while one with 1 and 2 sends them apart on the two channels.
    if (row->error_code_channel == row->error_text_channel) {
        errstack_t *failed = sq_trans_error_write_packed(transaction, code_channel, error);
        // Each step runs only if those before it succeeded, so `failed` holds the first error and
        // is not overwritten by a later one.
        if (failed == nullptr)
            failed = transact_end(transaction);
        if (failed == nullptr)
            failed = transact_wait_end(transaction);
        if (failed == nullptr)
            failed = transact_finish(transaction);
        if (failed == nullptr)
            return SQ_SERVER_RESULT_OK;
        log_printf_error_stack(log, LOG_LEVEL_ERROR, failed, __FILE__, "", __LINE__, "%s", "Error sending the error reply.");
        es_destroy(failed);
        return SQ_SERVER_RESULT_ABORT;
    }
    // The calls in this branch report failure by exception. It is caught here so that both forms
    // of reply give the caller a result code.
    try {
        sq_trans_error_write(transaction, error, code_channel, static_cast<uint32_t>(row->error_text_channel));
        tr_end(transaction);
        tr_wait_end(transaction);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        return SQ_SERVER_RESULT_ABORT;
    }
    return SQ_SERVER_RESULT_OK;
}

void sq_server_client_limit_reply(cs_t *connection) {
    o_stream_t *stream = cs_get_output_stream(connection);
    // Written straight to the connection's stream, as a client turned away at the limit has no
    // transaction to answer on. The text brings its own carriage return, ahead of the line end
    // that o_stream_write_line adds.
    o_stream_write_line(stream, "QNIP-EXHAUSTED\r");
    o_stream_flush(stream);
}

void sq_server_set_memory_limit(uint64_t bytes) {
    // Zero is ignored and leaves the limit now in force unchanged.
    if (bytes != 0)
        usebanks_set_memory_limit(bytes);
}

// Gives the connection a deadline of SQ_SERVER_TERMINATE_SECONDS and does not close it from this
// thread; the connection's own thread then cleans up. The mutex keeps the record from being
// destroyed between finding it and setting the deadline.
errstack_t *sq_server_terminate_connection(sq_server_state_t *state, uint64_t id) {
    TL_ASSERT(id != 0, "No connection identifier supplied.");
    tl_mutex_hold hold(state->mutex);
    // Starting from the head gives the first record, and link_next returns null once the ring has
    // come round, so the head is not mistaken for a record.
    for (link_t *node = link_next(&state->connections, &state->connections); node != nullptr;
         node = link_next(&state->connections, node)) {
        sq_connection_t *record = sq_connection_of_node(node);
        if (sq_connection_get_id(record) == id) {
            sq_connection_set_deadline(record, SQ_SERVER_TERMINATE_SECONDS);
            return nullptr;
        }
    }
    // Also the answer when the connection existed but has already ended and left the ring.
    return es_create(SQ_ERROR_INVALID_ARGUMENT, "Connection identifier [%llu] not found.",
                     static_cast<unsigned long long>(id));
}

// With connections 3, 5 and 8 and `own` 5, the deadline is set for 3 and 8, and 5 can carry on. An
// `own` that matches no record spares none of them.
void sq_server_terminate_other_connections(sq_server_state_t *state, uint64_t own) {
    tl_mutex_hold hold(state->mutex);
    for (link_t *node = link_next(&state->connections, &state->connections); node != nullptr;
         node = link_next(&state->connections, node)) {
        sq_connection_t *record = sq_connection_of_node(node);
        if (sq_connection_get_id(record) != own)
            sq_connection_set_deadline(record, SQ_SERVER_TERMINATE_SECONDS);
    }
}

uint64_t sq_server_connection_count(sq_server_state_t *state) {
    tl_mutex_hold hold(state->mutex);
    // Two connections make a ring of three links, so 3 - 1 gives 2; an empty ring still counts its
    // head and gives 0, not an underflow. The figure can be out of date as soon as the mutex is
    // released.
    return link_count(&state->connections) - 1;  // the ring counts its head
}
