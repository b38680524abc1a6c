// QNP4 target: the server half of a "QNP4Server" transaction, in which a client (a
// QNP4 client store stream, or another Strathom pushing a BLOB) stores one BLOB into
// this server's store by sending menus of chunklet hashes first and data only for
// the chunklets the store lacks. Here: the target's side of the options exchange,
// the receive loop that drives a menu server (qnp4/sq_qnp4_menu_server.h), and the
// tag server with which a source settles a BLOB by its tag alone.
//
// Message flow: the client's 402 on channel 6 and the name on channel 0; the version
// text "QNP4Server_V<n>" on channel 0 (ended, then reset) and the 401 on channel 6;
// then tag requests (channel 3), menus (4) and chunklet data (5) until the BLOB is
// committed, settled by its tag, or cancelled.
//
// Everything runs on the thread serving the transaction. Error stacks returned are
// the caller's.
#pragma once

#include <cstdint>

#include "handle/sq_store_options.h"

struct errstack_t;
struct log_t;
struct sq_blob_tag_t;
struct sq_session_handle;
struct tl_observe_t;
struct transact_t;

// The highest layout the target speaks.
constexpr uint32_t SQ_QNP4_TARGET_VERSION_MAX = 5;

// The target's options exchange: a 402 waiting on channel 6 gives the client's
// flags and version (at most 5; a failed read answers "Cancelled" on channel 0 and
// is returned), none means an older client (version 2, flags 0). Then "QNP4Server_V"
// with the version on channel 0 (ended, channel reset) and the 401 with
// `pending_menus`, `menu_size` and compress header version 2 on channel 6.
[[nodiscard]] errstack_t *sq_qnp4_target_hello(transact_t *transaction, log_t *log, uint32_t pending_menus,
                                               uint32_t menu_size, uint32_t *flags, uint32_t *version);
// The parsed store's options from the 402 flags: skip compaction from bit 0, and
// from version 5 skip compression from bit 1 and the source flag from bit 2; the
// initial reference count 1.
void sq_qnp4_target_options(uint32_t flags, uint32_t version, sq_store_options_t *options);

// Answers the tag requests waiting on `channel`: a held BLOB gains the requested
// references (when UpdateReplicatedBlobReferenceCounts is 1 and `update_references`,
// which a pull whose caller keeps the counts clears) and is settled; a
// missing one of length 0 is stored empty and settled; otherwise the source is told
// to send its menus. `*settled` counts the requests settled; `tag` (initialised)
// receives the last requested tag; `*source_corrupt` the last request's corrupt
// flag.
// With `observe`, "Update Reference Counts on Target" says whether a request asked
// for references, and a settled BLOB's operation statistics are observed as its
// source observes them (input: the length times the references gained). With
// `settled_length`, the lengths of the settled BLOBs are added to it.
[[nodiscard]] errstack_t *sq_qnp4_tag_server_run(sq_session_handle *session, transact_t *transaction,
                                                 uint32_t channel, log_t *log, uint32_t version, uint64_t *settled,
                                                 bool *source_corrupt, sq_blob_tag_t *tag,
                                                 bool update_references = true, tl_observe_t *observe = nullptr,
                                                 uint64_t *settled_length = nullptr);
// Stores an empty BLOB under `tag` (the store's tag width).
[[nodiscard]] errstack_t *sq_qnp4_tag_server_store_empty(sq_session_handle *session, const sq_blob_tag_t *tag,
                                                         log_t *log);

// Receives one BLOB as target on a local session: until it is committed, settled
// by its tag or cancelled, or the source ends the transaction. `result_tag`
// (initialised) receives the BLOB's tag as far as known. On failure the error names
// the BLOB ("Failed to replicate BLOB %s.") or "Failed to replicate.".
// `update_references` as for the tag server. With `observe`: "Start Time", "QNP
// version", and "Actual Rx (bytes)", "Actual Tx (bytes)" (the connection's bytes since
// the start) and "Pre-dedup Tx (bytes)" (input bytes of the chunklets stored) live
// while the BLOB arrives and set to their final values at the end; the menu server
// publishes its options and operation statistics there too.
[[nodiscard]] errstack_t *sq_qnp4_target_receive(sq_session_handle *session, transact_t *transaction,
                                                 uint32_t pending_menus, uint32_t menu_size,
                                                 const sq_store_options_t *options, uint32_t version,
                                                 sq_blob_tag_t *result_tag, log_t *log,
                                                 bool update_references = true, tl_observe_t *observe = nullptr);

// The server half of "QNP4Server" on the connection's session: the exchange, the
// receive loop with the store's QNP4PendingMenuCount_ and QNP4MenuCount_, then the
// end of the transaction. 0 (SQ_SERVER_RESULT_OK), or 2 (the connection ends) after
// logging the failure. A connection without a local session is refused the same way.
int32_t sq_trans_qnp4_target_server(sq_session_handle *session, transact_t *transaction, log_t *log);
