// The storage server: the engine side of the storage transaction protocol. It runs
// the generic TCP server under the name "Strathom"; on each client's thread the
// connection loop greets, then reads one transaction name after another, checks it
// against the transaction table and the connection's state, calls the row's server
// half and moves the connection to the row's next state, until "End", a broken
// exchange or a lost connection.
//
// Authorisation is the server's: a call out of order is refused with 10010 on the
// row's error channels (the state is kept); a local-only kind from another address
// gets 10024 and the connection ends; while the process terminates only the kinds
// needed to finish cleanly are served (10017 otherwise, and the connection ends).
// "Authenticate" out of order cannot be answered and ends the connection, as an
// unknown name does.
//
// Concurrency: one thread per connection; "sq_server mutex" of the shared state
// guards the connection list, which the terminate operations and "Status" walk.
// `sq_server_stop` and `sq_server_get_port` may be called from any thread. Results
// are NULL or an error stack owned by the caller.
#pragma once

#include <cstdint>

struct cs_t;
struct dg_tuple_t;
struct errstack_t;
struct log_t;
struct o_stream_t;
struct server_t;
struct server_thread_arg_t;
struct sq_config;
struct sq_connection_t;
struct sq_handle_local_engine_t;
struct sq_server_state_t;
struct transact_t;

// The deadline a terminated connection gets, in seconds.
constexpr uint32_t SQ_SERVER_TERMINATE_SECONDS = 30;
// At a stop, how long a connection with a session open must have waited for its next
// request to be ended at once, and how long the stop looks for such connections.
constexpr uint64_t SQ_SERVER_IDLE_IN_SESSION_MS = 1000;
constexpr uint64_t SQ_SERVER_STOP_IDLE_WAIT_MS = 3000;
// Longest transaction name read from channel 0.
constexpr uint64_t SQ_SERVER_NAME_MAX = 255;

// One run of the storage server: the generic server, its log and the shared state.
struct sq_server_t {
    server_t *frame;            // owned; its user data is `state`
    sq_server_state_t *state;   // owned
    log_t *log;                 // the server log, owned
    bool started;               // the serve step ran
    o_stream_t *own_initerr;    // made when the caller gave none (discards)
    dg_tuple_t *own_diag;       // made when the caller gave none
};

// ---- Running -----------------------------------------------------------------------

// Builds a server from the master record of `config` (kept, not owned): listen and
// filter addresses, port, limits, directories, time-outs, log levels, log and PID
// files. `initerr` and `diag` may be NULL (start-up messages are then dropped, a
// diagnostic tuple of its own is used). `*out` is always set (destroy it with `sq_server_destroy`); the first
// failure of the set-up is returned and the server must not then be served.
[[nodiscard]] errstack_t *sq_server_create(o_stream_t *initerr, dg_tuple_t *diag, o_stream_t *log_stream,
                                           sq_config *config, sq_server_t **out);
// Serves on the calling thread until a termination of the process or
// `sq_server_stop`; returns the generic server's result.
[[nodiscard]] errstack_t *sq_server_serve(sq_server_t *server);
// Logs at Warning each of the configuration file `config_path` (NULL: not checked)
// and the store directories of `config` that users other than the owner can read
// (the one holds the passwords, the others the stored bytes), and each virtual server
// whose Security credentials lost blanks in loading. Returns the number of warnings.
uint32_t sq_server_warn_config(sq_server_t *server, const sq_config *config, const char *config_path);
// Closes every store still open, logs the stop banner when it served, and frees
// everything (the PID file is released and deleted).
void sq_server_destroy(sq_server_t *server);
// Create, serve, destroy; the first error.
[[nodiscard]] errstack_t *sq_server_run(o_stream_t *initerr, dg_tuple_t *diag, o_stream_t *log_stream,
                                        sq_config *config);
// Any thread: ends the accept loop without a process termination.
void sq_server_stop(sq_server_t *server);
// Any thread: the listening port, 0 while not listening.
uint16_t sq_server_get_port(const sq_server_t *server);

// The engine the server program installs for local handles
// (`sq_handle_set_local_engine`): real stores opened with recovery and closed with
// their states saved. REQUIRES: the engine library is initialised.
const sq_handle_local_engine_t *sq_server_store_engine();

// ---- Connections -------------------------------------------------------------------

// The generic server's connection function; the frame's user data is the shared state.
void sq_server_connection_loop(server_t *server, cs_t *connection, log_t *log, server_thread_arg_t *thread);
// Dispatches the current kind of `record` (its state already checked); the handler's
// result (SQ_SERVER_RESULT_*). Raises tl::TransactError when the connection fails.
int32_t sq_server_dispatch(log_t *log, server_t *server, sq_server_state_t *state, sq_connection_t *record);
// Answers `error` (kept by the caller) for `kind`: "Cancelled" on channel 0 for the
// QNP4 kinds, else the row's error channels. 0, or 2 when the reply failed.
int32_t sq_server_send_error(transact_t *transaction, log_t *log, uint32_t kind, const errstack_t *error);
// The row's error channels: one packed record when both are the same channel, else
// code and text; then the EOT exchange and the finish. 0, or 2 when a step failed.
int32_t sq_server_send_error_channels(transact_t *transaction, log_t *log, const errstack_t *error, uint32_t kind);
// NULL when the client's peer address is the server's own local address (ports not
// compared), else 10024 "Transaction %s from %s is not allowed." with
// `display_name` and the peer's host name ("Unknown" when it has none).
[[nodiscard]] errstack_t *sq_server_check_local(transact_t *transaction, const char *display_name);
// As sq_server_check_local, also passing when both addresses are loop-back addresses
// (127.0.0.0/8, ::1) of this host: the check of the colocated file calls
// (StoreLocalBLOB, RetrieveLocalBLOB), which only need client and server to share the
// machine's files.
[[nodiscard]] errstack_t *sq_server_check_colocated(transact_t *transaction, const char *display_name);
// Client-limit callback: "QNIP-EXHAUSTED\r" and a newline on the connection.
void sq_server_client_limit_reply(cs_t *connection);
// Memory-limit callback: a non-zero limit becomes the process memory limit.
void sq_server_set_memory_limit(uint64_t bytes);

// Gives the live connection `id` (not 0, else asserts "No connection identifier
// supplied.") the terminate deadline; 8 "Connection identifier [%llu] not found."
// when none has it.
[[nodiscard]] errstack_t *sq_server_terminate_connection(sq_server_state_t *state, uint64_t id);
// Gives every live connection but `own` the terminate deadline.
void sq_server_terminate_other_connections(sq_server_state_t *state, uint64_t own);
// Number of live connections in the list (under the mutex).
uint64_t sq_server_connection_count(sq_server_state_t *state);
