// Session handles: the per-session view of an engine handle on which every operation
// of the handle layer runs. A local session owns one local transaction on the
// engine handle's open Strathom (started at create, finished at destroy); a remote
// session holds the engine handle's client connection with the differencing protocol
// and the compression agreed at connect, and brackets the server's session with
// "TransactionStart" and "TransactionFinish".
//
// No table of functions: every operation switches on the session's type word; an
// operation of the other kind asserts with the message named at it and then answers
// NULL, false or 0. Misuse is an assertion of module "sq_session_handle".
//
// Concurrency: a session is used by one thread at a time (the exported interface and
// the server's connection thread serialise). Returned error stacks are the caller's.
#pragma once

#include <cstdint>

struct dg_tuple_t;
struct errstack_t;
struct log_t;
struct o_stream_t;
struct sq_blob_t;
struct sq_blob_tag_t;
struct sq_client_t;
struct sq_handle;
struct sq_retrieve_queue_t;
struct sq_settings;
struct sq_strathom;
struct sq_transaction;
struct tl_observe_t;

constexpr uint32_t SQ_SESSION_HANDLE_MAGIC1 = 0xE67D40E9;
constexpr uint32_t SQ_SESSION_HANDLE_MAGIC2 = 0xD2C1BD64;
constexpr uint32_t SQ_SESSION_HANDLE_DEAD1 = 0x1982BF16;
constexpr uint32_t SQ_SESSION_HANDLE_DEAD2 = 0x2D3E429B;

constexpr uint32_t SQ_SESSION_HANDLE_TYPE_LOCAL = 0x0B856030;
constexpr uint32_t SQ_SESSION_HANDLE_REMOTE = 0x0C8D50E0;

// "session handle" in the object-type registry. Fields belong to this module.
struct sq_session_handle {
    uint32_t magic;
    sq_handle *handle;            // the engine handle it was made from (not owned)
    uint32_t type;                // SQ_SESSION_HANDLE_TYPE_LOCAL or SQ_SESSION_HANDLE_REMOTE
    sq_transaction *transaction;  // local: started at create (owned); else NULL
    sq_client_t *client;          // remote: the engine handle's client (not owned); else NULL
    int32_t differencing;         // remote: the agreed differencing protocol (0 or 4)
    int32_t compression;          // remote: the agreed compression method
    uint32_t magic2;
};

// A new session on `handle` in `*out` (cleared first). Local: starts a transaction on
// the handle's open Strathom with `log`; its error ("Error starting new transaction."
// on top) is returned and nothing is made. Remote: takes the client, the agreed
// differencing protocol and compression; nothing can fail. Another handle type
// asserts "Invlaid handle type.".
[[nodiscard]] errstack_t *sq_session_handle_create(sq_handle *handle, log_t *log, sq_session_handle **out);
// Frees the session in every case. Local: the transaction's finish error (commit
// included); remote: NULL.
[[nodiscard]] errstack_t *sq_session_handle_destroy(sq_session_handle *session, log_t *log);
// Asserts "NULL session handle", "Corrupt Magic 1", "Corrupt Magic 2" in this order.
void sq_session_handle_check(const sq_session_handle *session);

// Remote: "TransactionStart" / "TransactionFinish" on the client's transaction and
// their error (10021 "Network connection lost." when the connection failed; a failed
// finish also "Unable to finish the current transaction."). Local: nothing, NULL.
[[nodiscard]] errstack_t *sq_session_handle_transaction_start(sq_session_handle *session);
[[nodiscard]] errstack_t *sq_session_handle_transaction_finish(sq_session_handle *session);
// Ends a session's operation: an `error` (taken over, may be NULL) is written to
// `stream` ("E: " or "S: ", counted in `counters`, which may be NULL) and freed. After
// a lost connection (10021) NULL without any traffic; otherwise a remote session runs
// "TransactionFinish" and returns its error, a local one returns NULL.
[[nodiscard]] errstack_t *sq_session_handle_finish_after_error(sq_session_handle *session, errstack_t *error,
                                                               o_stream_t *stream, dg_tuple_t *counters);

// ---- Local only -------------------------------------------------------------------

// Takes the Strathom's access lock for an operation (SQ_ACCESS_* mode, kind and how):
// the transaction's error (10010 "Already in operation." while one runs). Remote
// asserts "Cannot start operation on remote session handle!".
[[nodiscard]] errstack_t *sq_session_handle_start_operation(sq_session_handle *session, log_t *log, uint32_t mode,
                                                            uint32_t kind, uint32_t how);
// Remote asserts "Cannot check operation on remote session handle!".
bool sq_session_handle_in_operation(const sq_session_handle *session);
// Releases the lock. Remote asserts "Cannot finish operation on remote session handle!".
void sq_session_handle_finish_operation(sq_session_handle *session);
// Adds `delta` to statistic `id` of the Strathom. Remote asserts "Cannot add
// statisitics to remote session handle!".
void sq_session_handle_add_statistic(sq_session_handle *session, log_t *log, int32_t id, int64_t delta);
// The BLOB of `tag` in `*blob` (the caller's, locked with `lock_type`) and its Strathom
// in `*strathom`. Not held: code 5 naming the tag, and `*strathom` is not written.
// Remote asserts "Cannot find BLOB on remote session handle!" and writes NULL to both.
[[nodiscard]] errstack_t *sq_session_handle_find_blob(sq_session_handle *session, const sq_blob_tag_t *tag,
                                                      uint32_t lock_type, log_t *log, sq_blob_t **blob,
                                                      sq_strathom **strathom);
// The transaction ("Not a local session handle!").
sq_transaction *sq_session_handle_get_transaction(const sq_session_handle *session);
// The transaction's observe object for progress and cancellation (may be NULL).
// Remote asserts "Cannot set observe on remote session handle!".
void sq_session_handle_set_observe(sq_session_handle *session, tl_observe_t *observe);
// The Strathom's retrieve queue. Remote asserts "Cannot get retrieve queue on remote
// session handle!".
sq_retrieve_queue_t *sq_session_handle_get_retrieve_queue(const sq_session_handle *session);

// ---- Remote only ------------------------------------------------------------------

// True when the server's feature set holds `feature`. Local asserts "Cannot check
// supported features on a local session handle".
bool sq_session_handle_has_server_feature(const sq_session_handle *session, uint32_t feature);
// The client ("Not a remote session handle!").
sq_client_t *sq_session_handle_get_client(const sq_session_handle *session);
int32_t sq_session_handle_get_differencing_protocol(const sq_session_handle *session);
int32_t sq_session_handle_get_compression(const sq_session_handle *session);

// ---- Either kind, through the engine handle --------------------------------------

sq_handle *sq_session_handle_get_handle(const sq_session_handle *session);
uint32_t sq_session_handle_get_type(const sq_session_handle *session);
// Local engine handles only (sq_handle_get_host_strathom).
sq_strathom *sq_session_handle_get_host_strathom(const sq_session_handle *session);
const sq_settings *sq_session_handle_get_settings(const sq_session_handle *session);
uint64_t sq_session_handle_get_tag_length(const sq_session_handle *session);
// The engine handle's log.
log_t *sq_session_handle_get_log(const sq_session_handle *session);
