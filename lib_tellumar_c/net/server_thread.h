// Client thread registry of the TCP server: one "server_thread" per admitted client
// runs the server's connection function; when it returns, its record moves from the
// active to the ended list, where the "server_cleaner" thread destroys the client's
// connection, joins the thread and frees the record.
//
// The registry also keeps the authentication deadline of each client of a server that
// requires authentication: `server_thread_drop_late` shuts down the socket of a client
// that has not authenticated in time, which ends its blocked reads.
//
// Concurrency: the "server thread mutex" guards both lists, the counters and the
// deadlines; the functions below take it themselves and may be called from any
// thread. Misuse is an assertion of module "server_thread".
#pragma once

#include <cstdint>

#include "base/tl_types.h"

struct array_t;
struct condition_t;
struct cs_t;
struct log_t;
struct server_t;
struct server_thread_arg_t;
struct tl_mutex_t;
struct tl_thread_t;

constexpr uint32_t SERVER_THREAD_MAGIC1 = 0x8f485b72;
constexpr uint32_t SERVER_THREAD_MAGIC2 = 0x9ab6647d;
constexpr uint32_t SERVER_THREAD_DEAD1 = 0x70b7a48d;
constexpr uint32_t SERVER_THREAD_DEAD2 = 0x65499b82;
constexpr uint32_t SERVER_THREAD_ARG_MAGIC1 = 0x4d7fd19a;
constexpr uint32_t SERVER_THREAD_ARG_MAGIC2 = 0xbaa23845;
constexpr uint32_t SERVER_THREAD_ARG_DEAD1 = 0xb2802e65;
constexpr uint32_t SERVER_THREAD_ARG_DEAD2 = 0x455dc7ba;

// The server's connection function: serves one admitted client. `record` is the
// client's thread record, NULL when the server runs connections on its accepting
// thread (MaxClients 0). The connection stays the framework's.
typedef void (*server_connection_fn_t)(server_t *server, cs_t *connection, log_t *log, server_thread_arg_t *record);

struct server_thread_t {
    uint32_t magic1;
    array_t *active;             // server_thread_arg_t * whose connection function runs
    array_t *ended;              // server_thread_arg_t * whose connection function returned
    tl_mutex_t *mutex;           // "server thread mutex"
    uint64_t connections;        // number of the last connection started; 0 at first
    condition_t *condition;      // signalled when a record ends and when the registry stops
    log_t *log;                  // the server log (not owned)
    uint32_t active_count;       // running client threads
    tl_thread_t *cleaner;        // "server_cleaner"
    uint64_t hard_timeout_s;     // deadline given to each client on a termination
    server_t *server;
    bool stopping;
    uint64_t authenticate_ms;    // time a client has to authenticate; 0 = no limit
    uint32_t magic2;
};

struct server_thread_arg_t {
    uint32_t magic1;
    server_thread_t *registry;
    tl_thread_t *thread;
    server_connection_fn_t function;
    cs_t *connection;
    uint64_t authenticate_by;    // monotonic milliseconds; 0 = authenticated or no limit
    uint32_t magic2;
};

// Starts the registry and its cleaner thread. `hard_timeout_s` is the deadline each
// client gets when the registry stops on a termination request; `authenticate_ms`
// (0: none) the time each client has to call `server_thread_authenticated`. A
// cleaner that cannot be launched is an assertion ("Null cleaner thread.").
server_thread_t *server_thread_start(log_t *log, uint64_t hard_timeout_s, server_t *server,
                                     uint64_t authenticate_ms = 0);
// Hands `connection` (taken over) to a new "server_thread" running `function`. A
// failed launch is logged at Severe and costs only this connection.
void server_thread_start_client(server_thread_t *registry, cs_t *connection, server_connection_fn_t function);
// The number of running client threads (read under the mutex).
uint32_t server_thread_count(server_thread_t *registry);
// The number of records in the active list.
uint32_t server_thread_list_length(server_thread_t *registry);
// Marks the client of `record` as authenticated: its deadline no longer applies.
// NULL is ignored (a connection served on the accepting thread has no record).
void server_thread_authenticated(server_thread_arg_t *record);
// Shuts down the socket of every client whose authentication deadline has passed,
// logging each at Warning; its connection function then sees its reads fail. The
// accept loop calls it about once a second. Returns the number of clients dropped.
uint32_t server_thread_drop_late(server_thread_t *registry);
// Stops the registry: on a termination request every active client is logged as
// "Terminating client." and gets the hard deadline; then waits until every client
// thread has ended, joins the cleaner and frees the registry.
void server_thread_stop(server_thread_t *registry);

// `full` also checks the mutex and the cleaner.
void server_thread_check(const server_thread_t *registry, bool full);
void server_thread_arg_check(const server_thread_arg_t *record);
