// Client thread registry of the TCP server: one "server_thread" per admitted client
// runs the server's connection function; when it returns, its record moves from the
// active to the ended list, where the "server_cleaner" thread destroys the client's
// connection, joins the thread and frees the record.
//
// The registry also keeps the authentication deadline of each client of a server that
// requires authentication: `server_thread_drop_late` shuts down the socket of a client
// that has not authenticated in time, which ends its blocked reads.
//
// Such a server also admits its clients through `server_thread_admit`, so that
// clients that have not logged in yet ("anonymous") cannot fill the table: together
// they hold at most MaxClients less a reserve (a quarter of MaxClients, 1 to 8), and
// those from one address other than loop-back at most half of that. When a limit or
// the table itself is full, the anonymous client that has waited longest (at least
// `SERVER_THREAD_IDLE_MS`) is dropped to make room; only when none has waited that
// long is the newcomer refused. The ends of anonymous connections and the drops are
// not logged one by one: `server_thread_report` writes their counts once a minute.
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

// An anonymous client younger than this is not dropped to make room for another.
constexpr uint64_t SERVER_THREAD_IDLE_MS = 2000;
// Interval of the summary of anonymous connection churn.
constexpr uint64_t SERVER_THREAD_REPORT_MS = 60000;

// Counts of anonymous connection churn since the last summary.
struct server_thread_churn_t {
    uint64_t since_ms;           // start of the interval (monotonic)
    uint64_t ended;              // anonymous connections that ended by themselves
    uint64_t failed;             // ... of them with a read or write error
    uint64_t late;               // dropped for not authenticating in time
    uint64_t evicted;            // dropped to make room for a newcomer
    uint64_t refused;            // newcomers refused for lack of room
    char last_peer[64];          // the peer of the last one counted
};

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
    uint32_t closing_count;      // active clients whose socket the registry shut down
    server_thread_churn_t churn;
    uint32_t magic2;
};

struct server_thread_arg_t {
    uint32_t magic1;
    server_thread_t *registry;
    tl_thread_t *thread;
    server_connection_fn_t function;
    cs_t *connection;
    uint64_t authenticate_by;    // monotonic milliseconds; 0 = authenticated or no limit
    uint64_t started_ms;         // monotonic milliseconds of the admission
    bool anonymous;              // has not authenticated (only when authentication is required)
    bool closing;                // the registry shut its socket down
    log_t *log;                  // the client's log ("[n]"); NULL until its thread runs
    char peer[64];               // numeric peer text
    uint32_t magic2;
};

// What `server_thread_admit` decided for a newcomer.
enum server_thread_admission_t : uint32_t {
    SERVER_THREAD_ADMITTED = 0,
    SERVER_THREAD_FULL = 1,            // MaxClients clients, none of them an idle anonymous one
    SERVER_THREAD_NO_ANONYMOUS_ROOM = 2,  // the anonymous limits are reached, none idle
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
// Decides whether `connection` (just accepted, not yet handed on) may start with
// `max_clients` (not 0) as the limit; may drop an idle anonymous client to make room
// (see above). Without required authentication only the table's size counts.
server_thread_admission_t server_thread_admit(server_thread_t *registry, cs_t *connection,
                                              uint32_t max_clients);
// Counts one refused newcomer into the churn summary; returns how many were refused
// before it in the current interval (the caller logs its own line for the first).
uint64_t server_thread_count_refused(server_thread_t *registry, cs_t *connection);
// Marks the client of `record` as authenticated: its deadline no longer applies, and
// its "(%s) connected." line, held back while it was anonymous, is written.
// NULL is ignored (a connection served on the accepting thread has no record).
void server_thread_authenticated(server_thread_arg_t *record);
// True when the client of `record` has not authenticated on a server that requires
// it; such a client's ordinary end is counted (`server_thread_count_ended`) rather
// than logged. False for NULL.
bool server_thread_is_anonymous(server_thread_arg_t *record);
// Counts the end of an anonymous client, `failed` when its connection recorded an error.
void server_thread_count_ended(server_thread_arg_t *record, bool failed);
// Writes the churn summary at Warning when `SERVER_THREAD_REPORT_MS` have passed
// since the last one (or at once with `now`) and anything was counted. The accept
// loop calls it about once a second.
void server_thread_report(server_thread_t *registry, bool now);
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
