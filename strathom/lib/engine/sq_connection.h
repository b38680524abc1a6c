// Server-side connection record: what the storage server keeps for one client while
// its transaction loop runs: the transaction on the client connection, the selected
// virtual server, compression and differencing method, the open store, the session,
// the remote client of a replication, the connection state and the kind being
// dispatched, and the terminate flag that other connections set through
// `sq_connection_set_deadline`.
//
// Concurrency: a record is used by its own connection thread; only the deadline and
// the terminate flag are set by other threads (under "sq_server mutex", which keeps
// the record alive while they do). "connection" in the object-type registry; misuse
// is an assertion of module "sq_connection".
#pragma once

#include <atomic>
#include <cstdint>

#include "containers/link.h"

struct cs_t;
struct errstack_t;
struct log_t;
struct rope_t;
struct sq_client_t;
struct sq_handle;
struct sq_session_handle;
struct sq_virtual_server;
struct transact_t;

constexpr uint32_t SQ_CONNECTION_MAGIC1 = 0xd2b14ecd;
constexpr uint32_t SQ_CONNECTION_MAGIC2 = 0xad44f842;
constexpr uint32_t SQ_CONNECTION_DEAD1 = 0x2d4eb132;
constexpr uint32_t SQ_CONNECTION_DEAD2 = 0x52bb07bd;

// Descriptions of the two observations of a connection.
constexpr const char *SQ_CONNECTION_OBSERVE_SERVER = "Virtual Server ID";
constexpr const char *SQ_CONNECTION_OBSERVE_KIND = "Server Transaction Type";

struct sq_connection_t {
    uint32_t magic1;
    transact_t *transaction;       // owned
    sq_virtual_server *server;     // admitted by SelectServer; NULL before
    uint32_t compression;
    int32_t differencing;
    sq_handle *store;              // the registry's handle of the open store; NULL before Open
    sq_session_handle *session;    // NULL outside a session
    std::atomic<int32_t> kind;     // kind being dispatched; 1 ("Idle") between transactions
    std::atomic<bool> ended_idle;  // the server's stop ended it while it waited for a request
    std::atomic<bool> idle_in_session;     // waiting for a request with a session open
    std::atomic<uint64_t> idle_since_ms;   // clock (`datetime_clock_ms`) when it began to wait
    sq_client_t *remote;           // NULL before RemoteConnect
    uint32_t state;                // one SQ_STATE_* bit
    log_t *transaction_log;        // child log of the transaction being dispatched
    uint8_t terminate;             // the creating thread's stop flag
    link_t node;                   // in the server state's connection list
    uint32_t magic2;
};

// A new record with its transaction on `connection` (not taken over); the terminate
// flag becomes the calling thread's stop flag.
sq_connection_t *sq_connection_create(cs_t *connection);
// Clears the fields, writes the dead magic words, destroys the transaction, frees the
// record and removes the calling thread's stop flag when it is the record's.
void sq_connection_destroy(sq_connection_t *record);
// Asserts "sq_connection_check: Connection is null.", "... Mag1.", "... Mag2.".
void sq_connection_check(const sq_connection_t *record);
// A new rope (the caller's) with the selected virtual server's ID, NULL when none.
rope_t *sq_connection_get_virtual_server_name(const sq_connection_t *record);
// The client connection's identifier (`cs_get_id`).
uint64_t sq_connection_get_id(const sq_connection_t *record);
// Gives the client connection a deadline of `seconds` and sets the terminate flag.
void sq_connection_set_deadline(sq_connection_t *record, uint32_t seconds);
// Registers "Virtual Server ID" and "Server Transaction Type" on the transaction's
// observation object; the errors of both registrations combined (the caller's).
[[nodiscard]] errstack_t *sq_connection_observe_register(sq_connection_t *record);
// Removes both observations; errors are dropped.
void sq_connection_observe_deregister(sq_connection_t *record);
// The record whose list node is `node`.
sq_connection_t *sq_connection_of_node(link_t *node);
