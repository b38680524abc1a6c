// QNP4 source on a server: the server half of "QNP4Source", with which a client
// pulls one of this server's BLOBs. The pull request (601) on channel 6 names the
// BLOB; the server looks it up and answers 602, or refuses with a 701 carrying the
// error (a request naming no BLOB is refused without looking anything up). After a
// 602 the server replicates the BLOB to the client, which acts as the QNP4 target:
// a tag request first (content-derived tags), then menus, chunklet data and menu
// replies until the client has stored it.
//
// The requester's menu size and pending-menu count are taken within bounds (0 means
// the defaults), so that a peer cannot make the source build unbounded menus.
//
// Runs on the thread serving the transaction. Error stacks returned are the caller's.
#pragma once

#include <cstdint>

struct errstack_t;
struct log_t;
struct sq_session_handle;
struct transact_t;

// Largest menu and pending-menu count a requester gets.
constexpr uint32_t SQ_QNP4_SOURCE_MENU_SIZE_MAX = 65536;
constexpr uint32_t SQ_QNP4_SOURCE_PENDING_MAX = 256;
// What the source keeps back of ReplicateSourceBufferSize for itself.
constexpr uint64_t SQ_QNP4_SOURCE_BUFFER_RESERVE = 393216;

// The source buffer of a store: ReplicateSourceBufferSize less the reserve (never
// below 0).
uint64_t sq_qnp4_source_buffer_size(const struct sq_settings *settings);

// The server half: 0 (SQ_SERVER_RESULT_OK) once the client holds the BLOB, or 2 (the
// connection ends) after logging the failure.
int32_t sq_trans_qnp4_source_server(sq_session_handle *session, transact_t *transaction, log_t *log);
